// merova._testkit: exposes the binding kit's helpers so pytest can check what Python sees
// of them without a model. Built only with MEROVA_BUILD_TESTS.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <set>
#include <unordered_map>

#include <chrono>
#include <cerrno>
#include <limits>
#include <new>
#include <thread>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fold_in.hpp"
#include "python/frame/members.hpp"
#include "python/frame/params.hpp"
#include "python/frame/group_labels.hpp"
#include "core/modelfile/records.hpp"
#include "models/labeled_lda/labeled_fit.hpp"
#include "models/detm/detm_fit.hpp"
#include "models/etm/etm_state.hpp"
#include "models/hierarchical/hdp.hpp"
#include "models/lda/lda_fit.hpp"
#include "models/neural/prodlda_fit.hpp"
#include "models/seeded_lda/seeded_fit.hpp"
#include "python/frame/model.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/borrow.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/progress.hpp"
#include "record_defaults.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/seeds.hpp"
#include "python/frame/warnings.hpp"

namespace nb = nanobind;
using namespace merova;
using namespace merova::py;

namespace {

// Stands in for a model object: `hold` changes it for a while with the lock released.
// A model built on the model-class template: fit stores the given topic-word matrix and
// id documents after `sleep` seconds without the lock.
struct ToySettings {
  // The default 2 is written in three places that have to agree: here, in the signature text given
  // to model_class, and as the fallback in the def_init body.
  std::uint64_t num_topics = 2;
};
// Everything a fit produces. Toy.fit and Toy.fit_transform each build a new one, the properties
// and views read it through fitted(), and fields() lists what an archive handles.
struct ToyState {
  Matrix topic_word;
  Corpus corpus;
};
// One list of members for whichever archive type it is instantiated with. The matrix comes before
// the corpus, and that order is part of the saved layout: swapping the two would change the
// meaning of existing files. The settings are not listed, which is why def_load below has to
// derive them from the state.
template <class Archive>
void fields(Archive& a, ToyState& s) {
  // The wrapper holds a pointer to the state's own matrix, so the archive works on s itself and
  // not on a copy.
  MatrixRows topic_word{&s.topic_word};
  a(topic_word, s.corpus);
}
// Adds nothing of its own: settings and fitted(), used in the bodies below, come from the
// template.
struct PyToy : ModelObject<ToySettings, ToyState> {};

// Toy.describe(data, n=2, *, progress=None, flag=False): the arguments of a method table as
// its body receives them; n converts first, then progress, then the documents.
struct DescribeArgs {
  Corpus corpus;
  // Has no initialiser here; the value for an omitted argument is the "2" in the table below, so
  // that text is the default that counts.
  std::uint64_t n;
  PyProgress progress;
  bool flag;
};
using DescribeKeys = KeywordTable<DescribeArgs, DescribeArgs>;
// The first number is how many arguments may be given by position, here data and n; progress and
// flag are keyword-only. The trailing 2 on data and the 1 on progress set the order of conversion,
// which differs from the order in the signature. A nullptr in the place of the default text marks
// an argument without a default.
const DescribeKeys kDescribe{
    {"Toy.describe", 2, "What the body received.", "tuple[int, int, bool, bool]", "ToyLabel"},
    {DescribeKeys::at<&DescribeArgs::corpus, nonempty_corpus_of>("data", nullptr, 2),
     {"n", "2", DescribeKeys::set<&DescribeArgs::n, to_u64>, nullptr},
     DescribeKeys::progress<&DescribeArgs::progress>(1),
     {"flag", "False", DescribeKeys::set<&DescribeArgs::flag, to_bool>, nullptr}}};

// Toy.scale(factor) changes the fit in place; Toy.fit_transform(topic_word) fits on a topic-word
// matrix (one copy, straight from NumPy) and answers its row sums.
struct ScaleArgs {
  double factor;
};
using ScaleKeys = KeywordTable<ScaleArgs, ScaleArgs>;
// The single argument has nullptr as its default text, so a call without factor is refused before
// the body runs.
const ScaleKeys kScale{{"Toy.scale", 1, "Multiplies the fitted topic-word matrix.", "None"},
                       {{"factor", nullptr, ScaleKeys::set<&ScaleArgs::factor, to_f64>, nullptr}}};
struct FitMatrixArgs {
  // Filled by to_matrix_arg and then moved into the new state by fit_transform, so the numbers are
  // not copied a second time.
  Matrix topic_word;
};
using FitMatrixKeys = KeywordTable<FitMatrixArgs, FitMatrixArgs>;
const FitMatrixKeys kFitTransform{
    {"Toy.fit_transform", 1, "Fits on a topic-word matrix; returns its row sums.", "list[float]"},
    {{"topic_word", nullptr, FitMatrixKeys::set<&FitMatrixArgs::topic_word, to_matrix_arg>, nullptr}}};

// The document converters of method tables beside the functions they stand for.
nb::object documents_by(const std::string& kind, const std::string& method, nb::handle data, bool table) {
  // Names the argument, the method and a label for the table converters. The plain functions get
  // the method name directly or, for the nonempty and training kinds, no name at all.
  const CallSite site{"data", method, "Label"};
  auto words = [](const Corpus& c) { return nb::cast(corpus_words(c)); };
  // Each kind runs one of two converters for the same job, chosen by table. A test can call twice
  // with the same data, once with true and once with false, and compare the results or the errors.
  if (kind == "corpus") return words(table ? corpus_of(site, data) : corpus_arg(data, method));
  if (kind == "nonempty") return words(table ? nonempty_corpus_of(site, data) : nonempty_corpus_arg(data));
  if (kind == "training") return words(table ? training_corpus_of(site, data) : training_corpus_arg(data));
  if (kind == "token_lists") return nb::cast(table ? token_lists_of(site, data) : token_lists_arg(data, method));
  throw InternalError("unknown documents converter");
}

// A small shared object for testing borrows across threads: flag guards value, and each method
// below takes a borrow before it touches value.
struct Borrowed {
  BorrowFlag flag;
  int value = 0;
};

// The defaults of every record a keyword table converts into, under their keywords: the tables
// the build finds in the sources (record_defaults.hpp, written by record_defaults.py), then the
// settings a table converts through a name of its own (a sampler, an initialisation), read here
// from the members they name (the LDA engines', DETM, ETM, HDP and the ProdLDA family's).
nb::dict record_defaults() {
  // Turns a braced list of keyword and value pairs into a new dict. The elements of an
  // initializer_list are const, so storing one takes another reference to the Python object. A
  // keyword listed twice would keep the later value.
  auto entries = [](std::initializer_list<std::pair<const char*, nb::object>> items) {
    nb::dict d;
    for (const auto& [key, value] : items) d[key] = value;
    return d;
  };
  // Declared without braces, unlike the records in record_defaults.hpp. For a const object this
  // compiles only if the type initialises its members itself, so a new scalar member without an
  // initialiser would be reported by the compiler here.
  const LdaSettings lda;
  const SeededSettings seeded;
  const LabeledSettings labeled;
  const LdaFitOptions lda_fit;
  const SeededFitOptions seeded_fit;
  const LabeledFitOptions labeled_fit;
  // Starts from the full set, and the assignments below then replace whole entries. Nothing is
  // merged: a keyword missing from the new dict is gone, even if the first one had it. All the
  // names assigned below exist already, so no table is added.
  nb::dict out = testkit::record_defaults_of_every_table();
  // Adds the two keywords that are not plain members. sampler is given by its name, and init is
  // derived from a flag: use_spectral_init true reads as "spectral", false as "random". alpha_sum
  // is None when the optional is empty.
  out["LDA"] = entries({{"alpha_sum", lda.alpha_sum ? nb::object(nb::float_(*lda.alpha_sum)) : nb::none()},
                        {"beta", nb::float_(lda.beta)},
                        {"optimize_interval", nb::int_(lda.optimize_interval)},
                        {"burn_in", nb::int_(lda.burn_in)},
                        {"seed", nb::int_(lda.seed)},
                        {"num_threads", nb::int_(lda.num_threads)},
                        {"sampler", nb::str(gibbs_sampler_name(lda.sampler))},
                        {"mh_steps", nb::int_(lda.mh_steps)},
                        {"use_symmetric_alpha", nb::bool_(lda.use_symmetric_alpha)},
                        {"init", nb::str(lda.use_spectral_init ? "spectral" : "random")}});
  out["LDA.fit"] = entries({{"iters", nb::int_(lda_fit.iters)},
                            {"num_samples", nb::int_(lda_fit.num_samples)},
                            {"sample_interval", nb::int_(lda_fit.sample_interval)},
                            {"progress_interval", nb::int_(lda_fit.progress_interval)},
                            {"keep_theta_draws", nb::bool_(lda_fit.keep_theta_draws)},
                            {"num_theta_draws", nb::int_(lda_fit.num_theta_draws)},
                            {"convergence_tol", nb::float_(lda_fit.convergence_tol)},
                            {"check_every", nb::int_(lda_fit.check_every)},
                            {"turbo_merge_every", nb::int_(lda_fit.turbo_merge_every)}});
  // Written out again for the sake of sampler, which is an engine value in the record and a name
  // in Python. The other keywords match the entry being replaced, so a new setting has to be added
  // here as well to be seen.
  out["SeededLDA"] = entries({{"residual", nb::int_(seeded.residual)},
                              {"alpha", nb::float_(seeded.alpha)},
                              {"beta", nb::float_(seeded.beta)},
                              {"weight", nb::float_(seeded.weight)},
                              {"seed", nb::int_(seeded.seed)},
                              {"seed_prior", nb::str(seeded.seed_prior.c_str())},
                              {"sampler", nb::str(gibbs_sampler_name(seeded.sampler))},
                              {"seed_match", nb::str(seeded.seed_match.c_str())},
                              {"case_insensitive", nb::bool_(seeded.case_insensitive)},
                              {"num_threads", nb::int_(seeded.num_threads)}});
  // For doc_topic_prior only the presence of a default is reported: an empty doc_alpha gives None,
  // and a filled one gives the word "set" instead of its contents. That is enough to tell whether
  // a None in the signature agrees with the record.
  out["SeededLDA.fit"] = entries({{"iters", nb::int_(seeded_fit.iters)},
                                  {"doc_topic_prior", seeded_fit.doc_alpha ? nb::object(nb::str("set")) : nb::none()},
                                  {"keep_theta_draws", nb::bool_(seeded_fit.keep_theta_draws)},
                                  {"num_theta_draws", nb::int_(seeded_fit.num_theta_draws)},
                                  {"convergence_tol", nb::float_(seeded_fit.convergence_tol)},
                                  {"check_every", nb::int_(seeded_fit.check_every)}});
  // Only Cvb0 is tested for, so any other value of the sampler reads as "sparse". A third sampler
  // would need a case of its own here, or it would be reported under the wrong name.
  out["LabeledLDA"] = entries({{"alpha", nb::float_(labeled.alpha)},
                               {"beta", nb::float_(labeled.beta)},
                               {"seed", nb::int_(labeled.seed)},
                               {"sampler", nb::str(labeled.sampler == LabeledSampler::Cvb0 ? "cvb0" : "sparse")},
                               {"num_threads", nb::int_(labeled.num_threads)}});
  out["LabeledLDA.fit"] = entries({{"iters", nb::int_(labeled_fit.iters)},
                                   {"num_samples", nb::int_(labeled_fit.num_samples)},
                                   {"sample_interval", nb::int_(labeled_fit.sample_interval)},
                                   {"progress_interval", nb::int_(labeled_fit.progress_interval)},
                                   {"keep_theta_draws", nb::bool_(labeled_fit.keep_theta_draws)},
                                   {"num_theta_draws", nb::int_(labeled_fit.num_theta_draws)},
                                   {"convergence_tol", nb::float_(labeled_fit.convergence_tol)},
                                   {"check_every", nb::int_(labeled_fit.check_every)}});
  // Works for an optional of any type nanobind can cast, so grad_clip and the tolerance of the fit
  // share it. The Python type follows from the type of the value inside.
  auto optional = [](const auto& value) { return value ? nb::object(nb::cast(*value)) : nb::none(); };
  const DetmSettings detm;
  const DetmFitOptions detm_fit;
  // Lists the DETM keywords that have a default to compare. num_topics is left out, and as the
  // whole entry is replaced it does not appear in the result.
  out["DETM"] = entries({{"delta", nb::float_(detm.delta)},
                         {"hidden_size", nb::int_(detm.hidden_size)},
                         {"eta_hidden_size", nb::int_(detm.eta_hidden_size)},
                         {"eta_nlayers", nb::int_(detm.eta_nlayers)},
                         {"batch_size", nb::int_(detm.batch_size)},
                         {"lr", nb::float_(detm.lr)},
                         {"wdecay", nb::float_(detm.wdecay)},
                         {"grad_clip", optional(detm.grad_clip)},
                         {"convergence_tol", nb::float_(detm.convergence_tol)},
                         {"seed", nb::int_(detm.seed)}});
  out["DETM.fit"] = entries({{"iters", nb::int_(detm_fit.iters)},
                             {"convergence_tol", optional(detm_fit.convergence_tol)}});
  const EtmSettings etm;
  // Has four keywords more than the entry it replaces: prior and the three that begin with
  // contrastive. num_topics is left out, as for DETM.
  out["ETM"] = entries({{"inference", nb::str(etm.inference.c_str())},
                        {"convergence_tol", nb::float_(etm.convergence_tol)},
                        {"sigma_shrink", nb::float_(etm.sigma_shrink)},
                        {"prior_variance", nb::float_(etm.prior_variance)},
                        {"max_inner", nb::int_(etm.max_inner)},
                        {"hidden_size", nb::int_(etm.hidden_size)},
                        {"batch_size", nb::int_(etm.batch_size)},
                        {"lr", nb::float_(etm.lr)},
                        {"wdecay", nb::float_(etm.wdecay)},
                        {"seed", nb::int_(etm.seed)},
                        {"prior", nb::str(etm.prior.c_str())},
                        {"contrastive", nb::bool_(etm.contrastive)},
                        {"contrastive_weight", nb::float_(etm.contrastive_weight)},
                        {"contrastive_temp", nb::float_(etm.contrastive_temp)}});
  const HdpSettings hdp;
  const HdpFitOptions hdp_fit;
  out["HDP"] = entries({{"alpha", nb::float_(hdp.alpha)},
                        {"gamma", nb::float_(hdp.gamma)},
                        {"beta", nb::float_(hdp.beta)},
                        {"seed", nb::int_(hdp.seed)},
                        {"resample_conc", nb::bool_(hdp.resample_conc)},
                        {"concentration_max", nb::float_(hdp.concentration_max)}});
  out["HDP.fit"] = entries({{"iters", nb::int_(hdp_fit.iters)},
                            {"progress_interval", nb::int_(hdp_fit.progress_interval)},
                            {"keep_theta_draws", nb::bool_(hdp_fit.keep_theta_draws)},
                            {"num_theta_draws", nb::int_(hdp_fit.num_theta_draws)}});
  const ProdldaSettings neural;
  // entries() runs anew for each name, so the three models get separate dicts with equal contents,
  // and a test that changes one does not change the others.
  for (const char* name : {"ProdLDA", "CombinedTM", "ZeroShotTM"})
    out[name] = entries({{"hidden_size", nb::int_(neural.hidden_size)},
                         {"alpha", nb::float_(neural.alpha)},
                         {"dropout", nb::float_(neural.dropout)},
                         {"batch_size", nb::int_(neural.batch_size)},
                         {"lr", nb::float_(neural.lr)},
                         {"convergence_tol", nb::float_(neural.convergence_tol)},
                         {"seed", nb::int_(neural.seed)},
                         {"prior", nb::str(neural.prior.c_str())},
                         {"contrastive", nb::bool_(neural.contrastive)},
                         {"contrastive_weight", nb::float_(neural.contrastive_weight)},
                         {"contrastive_temp", nb::float_(neural.contrastive_temp)}});
  return out;
}

// Accepts any iterable of iterables and checks no widths, so rows of different lengths are passed
// on as they are. nb::cast<double> also takes Python ints; an element it cannot convert ends the
// call with an exception.
std::vector<std::vector<double>> to_rows(nb::handle h) {
  std::vector<std::vector<double>> rows;
  for (nb::handle row : h) {
    std::vector<double> r;
    for (nb::handle x : row) r.push_back(nb::cast<double>(x));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

NB_MODULE(_testkit, m) {
  // The functions that throw on purpose, such as raise_error, raise_internal and raise_os_error,
  // depend on this translation to reach Python as the exceptions the tests look for.
  register_error_translation();

  m.def("format_number", &format_number);
  m.def("record_defaults", &record_defaults);
  // Takes a signed number, so 0 and -1 get as far as the check. With an unsigned parameter
  // nanobind would turn -1 away first, and the check's own message would never be seen.
  m.def("check_at_least_one", [](std::string name, std::int64_t v) { return check_at_least_one(name, v); });
  m.def("check_finite_positive", [](std::string name, double v) { return check_finite_positive(name, v); });
  m.def("check_finite_nonnegative", [](std::string name, double v) { return check_finite_nonnegative(name, v); });
  // The rows are converted completely before the check starts, so an element that is no number
  // fails in to_rows and not with the check's message.
  m.def("check_finite_rows", [](std::string name, nb::handle rows) { check_finite_rows(name, to_rows(rows)); });
  m.def("default_topic_names", &default_topic_names);
  m.def("compare_numeric_labels", [](std::string a, std::string b) { return compare_numeric_labels(a, b); });

  m.def("warn_user", &warn_user);
  m.def("warn_user_checked", &warn_user_checked);
  m.def("warn_theta_draws_memory", [](bool keep, std::uint64_t draws, std::uint64_t docs, std::uint64_t topics) {
    warn_theta_draws_memory(keep, draws, docs, topics);
  });

  // transform(iters=100, iterations=None) of a model, reduced to its sweep count.
  static constexpr ParamList kTransform{"Model.transform", {"iters", "iterations"}, 0};
  m.def("transform_sweeps", [](nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(kTransform, args, kwargs);
    // The fallback 100 applies only when iters is not given. The old keyword goes through get_opt
    // instead, which keeps "not given" apart from every number, and the helper then settles on one
    // sweep count.
    const std::int64_t iters = a.given_or("iters", to_i64, std::int64_t{100});
    return warn_iterations_deprecated(iters, a.get_opt("iterations", to_i64));
  });

  // f(a, b=None, *, c=None): the binder's interpreter-style messages.
  static constexpr ParamList kBind{"f", {"a", "b", "c"}, 1, 2};
  m.def("bind", [](nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(kBind, args, kwargs);
    nb::list out;
    // The result has three places in the order a, b, c. An omitted argument gives None, and so
    // does an argument passed as None, so this function cannot tell the two apart.
    for (const char* n : {"a", "b", "c"}) out.append(a.given(n) ? nb::borrow(a[n]) : nb::none());
    return out;
  });

  // Converts the value to C++ and back, so a test sees both the accepted inputs and the type that
  // comes out. The argument is called "x" in each case, and that is the name to expect in
  // messages.
  m.def("convert", [](std::string kind, nb::handle value) -> nb::object {
    if (kind == "bool") return nb::cast(to_bool("x", value));
    if (kind == "i64") return nb::cast(to_i64("x", value));
    if (kind == "u64") return nb::cast(to_u64("x", value));
    if (kind == "f64") return nb::cast(to_f64("x", value));
    if (kind == "str") return nb::cast(to_string("x", value));
    if (kind == "str_list") return nb::cast(to_string_list("x", value));
    // Reached by a kind not in the list; throwing keeps a misspelt kind in a test from passing as
    // a converted value.
    throw InternalError("unknown converter");
  });

  m.def("raise_error", [](std::string kind, std::string message) {
    // OSError is the last alternative and has no word of its own, so any string besides the four
    // tested ones leads to it, a misspelt one included.
    const ErrorKind k = kind == "value" ? ErrorKind::ValueError
                        : kind == "runtime" ? ErrorKind::RuntimeError
                        : kind == "type" ? ErrorKind::TypeError
                        : kind == "attribute" ? ErrorKind::AttributeError
                                              : ErrorKind::OSError;
    throw Error(k, message);
  });
  m.def("raise_internal", [](std::string message) { throw InternalError(message); });
  m.def("raise_os_error", [](int errnum) { throw_os_error(errnum); });
  // Throws the standard exception for a failed allocation directly, so that path can be tested
  // without using up memory.
  m.def("raise_bad_alloc", [] { throw std::bad_alloc(); });
  m.def("parallel_raise", [](int threads) {
    // The lock is taken back when this object is destroyed, which also happens while an exception
    // passes through. It is therefore held again before the error is turned into a Python one.
    nb::gil_scoped_release unlocked;
    parallel_for(1000, [](std::size_t i) {
      // One index out of 1000 fails, somewhere inside the range and not at its edge. With several
      // threads it can fail on a worker, and an exception that escaped a thread would end the
      // process, so parallel_for has to hand it to the caller.
      if (i == 517) throw_value_error("failed at 517");
    }, threads);
  });

  // A fit stand-in: `steps` iterations with the lock released, polling for interrupts every
  // iteration and reporting every `interval` (0: never) with {"ll": -iteration}, plus
  // {"count": iteration} as an integer when `count` is true; returns the iterations completed.
  static constexpr ParamList kFit{"fake_fit", {"steps", "progress", "interval", "sleep", "count"}, 1};
  m.def("fake_fit", [](nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(kFit, args, kwargs);
    // The arguments are converted before the lock is released, because conversion reads Python
    // objects. Inside the loop only C++ values remain.
    const std::uint64_t steps = a.given_or("steps", to_u64, std::uint64_t{0});
    const std::uint64_t interval = a.given_or("interval", to_u64, std::uint64_t{1});
    const double sleep = a.given_or("sleep", to_f64, 0.0);
    const bool count = a.given_or("count", to_bool, false);
    // Created before the block that releases the lock and destroyed after it, so both happen with
    // the lock held.
    PyProgress progress(resolve_progress(a["progress"], "FakeModel"));
    std::uint64_t done = 0;
    {
      nb::gil_scoped_release unlocked;
      // Counts from 1, so a report names the iteration just reached, and steps of 0 skips the loop
      // and returns 0.
      for (std::uint64_t it = 1; it <= steps; ++it) {
        if (sleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sleep));
        progress.poll();
        // interval is tested first, since a remainder by 0 is undefined. With 5 steps and an
        // interval of 2 the reports come at 2 and 4; the last step is not reported unless it is a
        // multiple.
        if (interval && it % interval == 0) {
          // The iteration is unsigned, so it is converted to double before the minus sign: 1 gives
          // -1.0, whereas negating the unsigned 1 would give 18446744073709551615. count is passed
          // without a conversion to double, so it stays an integer.
          if (count)
            progress.report(it, steps, {{"ll", -static_cast<double>(it)}, {"count", it}});
          else
            progress.report(it, steps, {{"ll", -static_cast<double>(it)}});
        }
        done = it;
      }
    }
    // Stands outside the inner block because turning the result into a Python int needs the lock
    // again.
    return done;
  });

  // The matrix converter under a name and an input kind.
  m.def("to_matrix", [](nb::handle value, std::string name, bool embeddings) {
    return to_numpy(to_matrix(value, name, embeddings ? MatrixInput::Embeddings : MatrixInput::Covariates));
  });
  // Marking data with none() lets Python's None through to the converters, so the answer to None
  // is theirs and not that of the binding layer.
  m.def("documents", &documents_by, nb::arg("kind"), nb::arg("method"), nb::arg("data").none(), nb::arg("table"));
  // (ragged, rows, cols, the values or None, the first row of another width or None) of a
  // read that leaves ragged rows to its caller.
  m.def("read_matrix", [](nb::handle value) {
    const MatrixRead read = read_matrix(value);
    // Exactly one of the last two places is filled: a regular read gives the array and then None,
    // a ragged one gives None and then the pair for the differing row.
    return nb::make_tuple(read.ragged, read.matrix.rows, read.matrix.cols,
                          read.ragged ? nb::none() : to_numpy(read.matrix),
                          read.ragged ? nb::object(nb::make_tuple(read.other_row.first, read.other_row.second))
                                      : nb::none());
  });
  // The finiteness check of such a read, ragged rows included.
  m.def("check_finite_read", [](std::string name, nb::handle value) { check_finite_read(name, read_matrix(value)); });
  m.def("check_beta_init", [](nb::handle value, std::size_t k, std::size_t v, bool svi) -> nb::object {
    // The result is optional, and an empty one goes back as None. k and v are the expected numbers
    // of the check and are passed by the test, since there is no model here to take them from.
    const std::optional<Matrix> m = check_beta_init(value, k, v, svi);
    return m ? nb::object(rows_to_lists(*m)) : nb::none();
  }, nb::arg("value").none(), nb::arg("k"), nb::arg("v"), nb::arg("svi"));
  m.def("parse_groups", [](nb::handle value) { return parse_groups(value); });
  m.def("parse_group_labels", [](nb::handle value) {
    EncodedLabels e = parse_group_labels(value);
    return nb::make_tuple(nb::cast(e.ids), e.labels ? nb::cast(*e.labels) : nb::none());
  });
  m.def("prevalence_anchor_label_message", &prevalence_anchor_label_message);
  m.def("flat_cell_indices", [](std::vector<std::uint64_t> outer, std::vector<std::string> labels,
                                std::uint64_t stride) {
    std::unordered_map<std::string, std::uint64_t> level_of;
    // Numbers the labels in order of first appearance. emplace leaves an existing key alone, so a
    // repeated label keeps its number: b, a, b gives b 0 and a 1, and the size of 2 offered for
    // the second b is dropped.
    for (const auto& l : labels) level_of.emplace(l, level_of.size());
    return flat_cell_indices(outer, labels, level_of, stride);
  });

  // The shared collapsed-Gibbs transform of a model with seed 13.
  static const FoldInKeys kFoldIn = MEROVA_FOLD_IN_KEYS("Model");
  m.def("fold_in", [](nb::handle topic_word, std::vector<std::string> vocab, std::vector<double> alpha,
                      nb::args args, nb::kwargs kwargs) {
    // The matrix, the vocabulary and alpha stand in for a fitted model and are taken by the
    // binding itself; all that follows goes through the parameter list a model's own transform
    // would use.
    auto a = bind_args(kFoldIn.params(), args, kwargs);
    const FoldInGiven given = kFoldIn.convert(a);
    return gibbs_fold_in_transform(given.data, vocab, to_matrix(topic_word), alpha, fold_in_options(given, 13));
  });

  m.def("parse_seed_dict", [](nb::handle value) {
    SeedDict d = parse_seed_dict(value);
    return nb::make_tuple(nb::cast(d.names), nb::cast(d.patterns));
  });

  // Top words and coherence over a topic-word matrix and a corpus given as id lists.
  m.def("top_word_indices", [](nb::handle weights, std::uint64_t n) {
    const Matrix tw = to_matrix(weights);
    // Every row counts as a topic, so the number of topics is taken from the matrix and cannot
    // disagree with it.
    return top_word_indices(tw, tw.rows, n);
  });
  m.def("top_words", [](nb::handle weights, std::vector<std::string> vocab, std::uint64_t n,
                        std::optional<std::uint64_t> topic, bool weighted) {
    const Matrix tw = to_matrix(weights);
    return top_words_result(tw, vocab, tw.rows, n, topic, weighted);
  });
  m.def("strip_weights", [](nb::handle result, bool weights) { return strip_weights(result, weights); });
  static constexpr ParamList kCoherence = MEROVA_COHERENCE_PARAMS("Model");
  m.def("coherence", [](nb::handle weights, std::vector<std::string> vocab,
                        std::vector<std::vector<std::uint32_t>> docs, nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(kCoherence, args, kwargs);
    CoherenceArgs c = parse_coherence_args(a);
    Corpus corpus;
    corpus.vocabulary = vocab;
    // Both counters need one zero per vocabulary word before the loop, because at() does not grow
    // a vector.
    corpus.doc_freqs.assign(vocab.size(), 0);
    corpus.word_counts.assign(vocab.size(), 0);
    for (const auto& d : docs) {
      // The set removes repeats, so doc_freqs counts documents and word_counts counts tokens. The
      // document [0, 0, 2] adds 1 to doc_freqs[0] but 2 to word_counts[0]. An id outside the
      // vocabulary makes at() throw instead of writing past the end.
      std::set<std::uint32_t> seen(d.begin(), d.end());
      for (auto id : seen) ++corpus.doc_freqs.at(id);
      for (auto id : d) ++corpus.word_counts.at(id);
    }
    corpus.docs = docs;
    const Matrix tw = to_matrix(weights);
    // The lists are cut to c.n words, and the same c.n goes to model_coherence, so the two agree
    // on the length of a list.
    const TopLists lists = top_word_indices(tw, tw.rows, c.n);
    return model_coherence(corpus, lists, tw.rows, c.n, c.coherence_type, c.texts);
  });

  static constexpr ParamList kToyInit{"Toy.__new__", {"num_topics"}, 0};
  static constexpr ParamList kToyFit{"Toy.fit", {"topic_word", "vocabulary", "docs", "sleep"}, 3};
  static constexpr ParamList kToyTop{"Toy.top_words", {"n", "topic", "weights"}, 0};
  static constexpr ParamList kToyCoherence = MEROVA_COHERENCE_PARAMS("Toy");
  auto toy = model_class<PyToy>(m, "Toy", "num_topics=2", "");
  def_init<PyToy>(toy, kToyInit, [](const BoundArgs& a) {
    ToySettings s;
    // Read as a signed number and then checked, so 0 or a negative count is refused by name before
    // it is stored in the unsigned field.
    s.num_topics = check_at_least_one("num_topics", a.given_or("num_topics", to_i64, std::int64_t{2}));
    return s;
  });
  // Builds a complete new state in a local variable and returns it, without writing to self. If a
  // conversion throws halfway, this body has changed nothing in the model.
  def_fit<PyToy>(toy, "fit", kToyFit, [](PyToy& self, const BoundArgs& a) {
    ToyState state;
    state.topic_word = to_matrix(a["topic_word"]);
    state.corpus.vocabulary = to_string_list("vocabulary", a["vocabulary"]);
    for (nb::handle doc : a["docs"]) state.corpus.docs.push_back(nb::cast<std::vector<std::uint32_t>>(doc));
    state.corpus.doc_freqs.assign(state.corpus.vocabulary.size(), 0);
    state.corpus.word_counts.assign(state.corpus.vocabulary.size(), 0);
    for (const auto& doc : state.corpus.docs) {
      // The name uses the size before the push, so the documents are called doc_0, doc_1 and so
      // on. Names and labels grow by one per document, which keeps both as long as docs.
      state.corpus.doc_names.push_back("doc_" + std::to_string(state.corpus.doc_names.size()));
      state.corpus.doc_labels.emplace_back();
      // Goes over the distinct ids for the document counts, while the line after it goes over all
      // ids for the token counts, as in the coherence function above.
      for (auto id : std::set<std::uint32_t>(doc.begin(), doc.end())) ++state.corpus.doc_freqs.at(id);
      for (auto id : doc) ++state.corpus.word_counts.at(id);
    }
    const double sleep = a.given_or("sleep", to_f64, 0.0);
    // By now the Python arguments have been copied into state, so nothing here touches them while
    // other threads run. The pause gives a test time to use the object during a fit.
    without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(sleep)); });
    return state;
  }, "def fit(self, topic_word, vocabulary, docs, sleep=0.0) -> typing_extensions.Self");
  // Reads the settings and not the fitted state, so the value does not depend on a fit.
  def_property<PyToy>(toy, props::num_topics, [](const PyToy& s) { return s.settings.num_topics; });
  def_reader<PyToy>(toy, kDescribe, [](const PyToy&, DescribeArgs& a) -> nb::object {
    // Sends one report with the lock still held, unlike fake_fit, which reports from code that has
    // released it.
    a.progress.report_locked(1, 1, {{"n", static_cast<std::int64_t>(a.n)}});
    return nb::make_tuple(a.corpus.docs.size(), a.n, a.progress.has_reporter(), a.flag);
  });
  def_writer<PyToy>(toy, kScale, [](PyToy& self, const ScaleArgs& a) -> nb::object {
    // Writes straight into the stored matrix, so topic_word, top_words and a later save all see
    // the scaled numbers. A factor of 0.5 turns a row of 2 and 4 into 1 and 2.
    for (double& x : self.fitted().topic_word.data) x *= a.factor;
    return nb::none();
  });
  // The first function makes the state from the arguments, the second computes the answer from
  // that state. The corpus is left empty, so a model fitted this way has no vocabulary and no
  // documents.
  def_fit_transform<PyToy>(
      toy, kFitTransform, [](PyToy&, FitMatrixArgs& a) { return ToyState{std::move(a.topic_word), Corpus{}}; },
      [](const ToyState& st) {
        // One sum per row, starting at 0.0: the rows [1, 2] and [3, 4] give [3.0, 7.0], and a
        // matrix without rows gives an empty list.
        std::vector<double> sums(st.topic_word.rows, 0.0);
        for (std::size_t r = 0; r < st.topic_word.rows; ++r)
          for (double x : st.topic_word.row(r)) sums[r] += x;
        return nb::cast(sums);
      });
  // A property declared with its type and docstring, and ones of a shared meaning, whose text
  // is the shared one.
  def_property<PyToy>(toy, "label", "str", "A fixed label.", [](const PyToy&) { return std::string("toy"); });
  def_property<PyToy>(toy, props::seed, [](const PyToy&) { return 7; });
  def_property<PyToy>(toy, props::topic_word, [](const PyToy& s) { return to_numpy(s.fitted().topic_word); });
  // A declaration that leaves out a property's type or docstring, or a method's result type,
  // refuses to register.
  toy.def_static("declare", [](std::string what) {
    // The results of these calls are dropped, since only the refusal matters. If a helper did not
    // throw, control would reach the valid declaration at the end and a string would come back,
    // which a test expecting an error would notice.
    if (what == "untyped property") property_text("x", nullptr, "A doc.");
    if (what == "undocumented property") property_text("x", "int", "");
    if (what == "untyped method") typed_signature("def x(self, n=10)");
    return typed_signature("def x(self, n=10) -> int");
  });
  auto toy_view = [](const PyToy& s) {
    const ToyState& st = s.fitted();
    // Holds pointers into the fitted state and no copies, so a view is good only as long as that
    // state is neither replaced nor destroyed. top_words and coherence make their own through this
    // one function.
    return TopicView{&st.topic_word, &st.corpus.vocabulary, st.topic_word.rows, &st.corpus};
  };
  def_top_words<PyToy>(toy, kToyTop, toy_view);
  def_coherence<PyToy>(toy, kToyCoherence, toy_view);
  // Save and load name the same kind and have to stay equal. The toy uses the kind of LDA and has
  // none of its own.
  def_save<PyToy>(toy, ModelKind::Lda);
  // The file holds no settings, so num_topics comes from the number of rows. A model fitted on a
  // matrix of 3 rows loads with num_topics 3, even if it was created with the default of 2.
  def_load<PyToy>(toy, ModelKind::Lda, [](const ToyState& st) { return ToySettings{st.topic_word.rows}; });
  register_class(m, toy, "Toy");

  nb::class_<Borrowed>(m, "Borrowed", nb::is_final())
      .def(nb::init<>())
      .def("hold", [](Borrowed& self, double seconds) {
        // Taken before the lock is released, and given back after it is held again, because locals
        // are destroyed in reverse order. The flag thus changes only under the lock, while the
        // borrow covers the sleep and the write to value.
        auto hold = self.flag.borrow_mut();
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        self.value += 1;
      })
      .def("mutate", [](Borrowed& self) {
        // Asks for the same exclusive borrow as hold, so a call from another thread during the
        // sleep meets a borrow that is still out.
        auto hold = self.flag.borrow_mut();
        self.value += 1;
      })
      .def_prop_ro("value", [](Borrowed& self) {
        // A shared borrow is enough for reading. It lasts until the number has been copied into
        // the return value.
        auto hold = self.flag.borrow();
        return self.value;
      });
}
