// The DMR class: Dirichlet-multinomial regression. The constructor checks the settings, fit
// converts the corpus, covariates and offset and runs the model's fit with the interpreter lock
// released, transform folds new documents in under their covariate priors, the properties
// read the fitted state, and save/load use the model file of kind 2.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/archive.hpp"
#include "models/dmr/covariate_prior.hpp"
#include "models/dmr/dmr_fit.hpp"
#include "models/dmr/dmr_state.hpp"
#include "models/gibbs/blocks.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/fold_in.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace dmr_binding {
namespace {

// Holds the regression model's settings and fitted state as one Python object, with keyword tables
// turning each call's arguments into a struct for a handler. fit's table works in numbered stages,
// because covariates and offset can be measured only against converted documents. The handler then
// moves the corpus into the sampler and passes the covariates by reference. Readers and transform
// work from the fitted state, whose effects matrix has an intercept column beyond the caller's
// covariates.
struct PyDmr : ModelObject<DmrSettings, DmrState> {};

// The fitted parts every reader needs; validate_record guarantees them in a fitted state.
const Corpus& corpus_of(const DmrState& s) { return *s.corpus; }

// The constructor's keywords as converted, before the checks.
struct DmrGiven : DmrSettings {
  // Kept as text because conversion does not judge it; construct passes it to
  // checked_dmr_settings, which returns settings with the sampler chosen. Until then the inherited
  // sampler field does not reflect the argument.
  std::string sampler_name;
};
using DmrKeys = KeywordTable<DmrGiven, DmrSettings>;
// Setters write to DmrGiven and reports read DmrSettings, which is why the sampler needs a report
// of its own that turns the enum back into its name. The closing list repeats the same eleven
// keywords in a slightly different order, prior_variance before alpha, so a keyword added or
// renamed above has to be matched there.
const DmrKeys kInit{
    "DMR",
    1,
    {
        {"num_topics", nullptr, DmrKeys::set_count<&DmrGiven::num_topics>, DmrKeys::report<&DmrSettings::num_topics>},
        {"beta", "0.01", DmrKeys::set<&DmrGiven::beta, to_f64>, DmrKeys::report<&DmrSettings::beta>},
        {"optimize_interval", "50", DmrKeys::set<&DmrGiven::optimize_interval, to_u64>,
         DmrKeys::report<&DmrSettings::optimize_interval>},
        {"burn_in", "200", DmrKeys::set<&DmrGiven::burn_in, to_u64>, DmrKeys::report<&DmrSettings::burn_in>},
        {"seed", "13", DmrKeys::set<&DmrGiven::seed, to_u64>, DmrKeys::report<&DmrSettings::seed>},
        {"alpha", "0.1", DmrKeys::set<&DmrGiven::alpha, to_f64>, DmrKeys::report<&DmrSettings::alpha>},
        {"prior_variance", "1.0", DmrKeys::set<&DmrGiven::prior_variance, to_f64>,
         DmrKeys::report<&DmrSettings::prior_variance>},
        {"alpha_epsilon", "1e-10", DmrKeys::set<&DmrGiven::alpha_epsilon, to_f64>,
         DmrKeys::report<&DmrSettings::alpha_epsilon>},
        {"lbfgs_iters", "20", DmrKeys::set<&DmrGiven::lbfgs_iters, to_u64>, DmrKeys::report<&DmrSettings::lbfgs_iters>},
        {"sampler", "\"sparse\"", DmrKeys::set<&DmrGiven::sampler_name, to_string>,
         [](const DmrSettings& s) -> nb::object { return nb::str(dmr_sampler_name(s.sampler)); }},
        {"num_threads", "1", DmrKeys::set<&DmrGiven::num_threads, to_u64>, DmrKeys::report<&DmrSettings::num_threads>},
    },
    {"num_topics", "beta", "optimize_interval", "burn_in", "seed", "prior_variance", "alpha", "alpha_epsilon",
     "lbfgs_iters", "sampler", "num_threads"}};
// The arguments of fit as converted: feature_names and the options; then, after the options'
// checks and in this order, the progress reporter, the documents, the covariates (given as
// `features` or as `covariates`, a row per document) and the offset.
struct DmrFitGiven : DmrFitOptions {
  Corpus corpus;
  // Record which keyword supplied the covariates, separately from the matrices, so the choice can
  // be checked at stage 3, before the documents and any matrix are converted.
  bool by_features = false, by_covariates = false;
  std::optional<Matrix> features, covariates, offset;
  PyProgress progress;
  std::optional<std::vector<std::string>> feature_names;
  std::uint64_t progress_interval_given = 50;  // the fit reports only to a reporter
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
};
using FitKeys = KeywordTable<DmrFitGiven, DmrFitGiven, PyDmr>;

// Zero is accepted and is the default of the keyword; negative, infinite and NaN tolerances are
// refused at the first stage.
void check_tolerance(const DmrFitGiven& a) { check_finite_nonnegative("convergence_tol", a.convergence_tol); }
// Topic estimates are averaged over samples, so a Gibbs sampler with none would have nothing to
// average. Cvb0 has no sampling phase and may be given 0. The check needs the model as well as the
// arguments because the sampler was chosen in the constructor.
void check_num_samples(const PyDmr& self, const DmrFitGiven& a) {
  if (a.num_samples == 0 && self.settings.sampler != DmrSampler::Cvb0)
    throw_value_error(
        "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); use num_samples=1 for the "
        "terminal Gibbs state");
}
// Leaves exactly one flag set, which covariates() depends on when it dereferences a matrix by flag
// alone.
void check_one_source(const DmrFitGiven& a) {
  if (a.by_features && a.by_covariates) throw_value_error("DMR.fit: pass either features= or covariates=, not both");
  if (!a.by_features && !a.by_covariates) throw_value_error("DMR.fit: features (or covariates) is required");
}
// The covariates under either keyword, one row per document ("features" in the messages).
std::optional<Matrix> covariates_of(const DmrFitGiven& a, const CallSite& site, nb::handle h) {
  if (h.is_none()) return std::nullopt;
  // The expected row count comes from the converted corpus, so this must run after stage 4. The
  // keyword actually used is passed along with the fixed label "features", which keeps the wording
  // the same for both spellings.
  MatrixRead read = float_matrix_arg(h, site.keyword, a.corpus.docs.size(), MatrixInput::Covariates, "features");
  if (read.ragged) throw_value_error("all feature rows must have the same length");
  return std::move(read.matrix);
}
// Looks at the flag and not at the optional, so it is usable only after stage 5 has filled the
// matrix. The reference points into the arguments and lives as long as they do.
const Matrix& covariates(const DmrFitGiven& a) { return a.by_features ? *a.features : *a.covariates; }
void check_feature_names(const DmrFitGiven& a) {
  // Counts the caller's columns only; the intercept is added later and takes no name here. Two
  // names for three columns fail with "feature_names has 2 entries but features has 3 columns",
  // while leaving the names out is allowed.
  const std::size_t cols = covariates(a).cols;
  if (a.feature_names && a.feature_names->size() != cols)
    throw_value_error(fmt("feature_names has {} entries but features has {} columns", a.feature_names->size(), cols));
}
std::optional<Matrix> offset_of(const PyDmr& self, const DmrFitGiven& a, const CallSite&, nb::handle h) {
  if (h.is_none()) return std::nullopt;
  const std::uint64_t d = a.corpus.docs.size(), k = self.settings.num_topics;
  MatrixRead off = read_matrix(h, "offset");
  Matrix& m = off.matrix;
  // The width is tested only when there are rows, since an empty input has no dependable width.
  // For 100 documents and 20 topics only a 100 x 20 matrix passes. Shape comes before the finite
  // check, so a matrix of the wrong shape is never scanned.
  if (m.rows != d || off.ragged || (m.rows > 0 && m.cols != k))
    throw_value_error(fmt("offset must have shape (num_docs={}, num_topics={})", d, k));
  PyProgress interrupts;  // a row per document
  check_finite_read("offset", off, &interrupts);
  // Gives an offset without rows the proper width of one column per topic, so that later code sees
  // a consistent 0 x K matrix.
  if (m.rows == 0) m.cols = k;
  return std::move(m);
}
// Trailing numbers give the order of work, not of the keywords: tolerance (1), num_samples and
// progress (2), one covariate source (3), documents (4), covariates (5), their names (6), offset
// (7). Stages 5 and 7 need the document count from stage 4, and stage 6 needs the column count
// from stage 5. Cheap mistakes are thus reported before a large corpus is converted.
const FitKeys kFit{
    {"DMR.fit", 2,
     "Fit on a Corpus or a list of token lists with document covariates (D x F); returns self."
     MEROVA_DOC_SAMPLING_PHASE("`topic_word` and `doc_topic`") " The \"cvb0\" sampler has no such "
     "phase." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&DmrFitGiven::corpus, nonempty_corpus_of>("data", nullptr, 4),
     FitKeys::noting<&DmrFitGiven::by_features>(FitKeys::at<&DmrFitGiven::features, covariates_of>("features", "None", 5)),
     {"feature_names", "None", FitKeys::set_opt<&DmrFitGiven::feature_names, to_string_list>, nullptr},
     {"iters", "1000", FitKeys::set<&DmrFitGiven::iters, to_u64>, nullptr},
     {"num_samples", "5", FitKeys::set<&DmrFitGiven::num_samples, to_u64>, nullptr},
     {"sample_interval", "25", FitKeys::set<&DmrFitGiven::sample_interval, to_u64>, nullptr},
     FitKeys::progress<&DmrFitGiven::progress>(2),
     {"progress_interval", "50", FitKeys::set<&DmrFitGiven::progress_interval_given, to_u64>, nullptr},
     {"keep_theta_draws", "True", FitKeys::set<&DmrFitGiven::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", FitKeys::set<&DmrFitGiven::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", FitKeys::set<&DmrFitGiven::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", FitKeys::set<&DmrFitGiven::check_every, to_u64>, nullptr},
     FitKeys::noting<&DmrFitGiven::by_covariates>(
         FitKeys::at<&DmrFitGiven::covariates, covariates_of>("covariates", "None", 5)),
     FitKeys::at<&DmrFitGiven::offset, offset_of>("offset", "None", 7),
     {"num_threads", "None", FitKeys::set_opt<&DmrFitGiven::num_threads_given, to_u64>, nullptr},
     FitKeys::check<check_tolerance>(1),
     FitKeys::check<check_num_samples>(2),
     FitKeys::check<check_one_source>(3),
     FitKeys::check<check_feature_names>(6)}};
// The shared fold-in's keywords with the new documents' covariates after `data`.
struct DmrTransformGiven : FoldInGiven {
  // None means that the new documents get the intercept-only prior. Row count, width and finite
  // values are not checked during conversion but in transform, which knows the documents and the
  // fitted width.
  std::optional<Matrix> features;
};
using TransformKeys = KeywordTable<DmrTransformGiven, DmrTransformGiven>;
const TransformKeys::Entry kTransformFeatures[] = {
    {"features", "None", TransformKeys::set_opt<&DmrTransformGiven::features, to_f64_array2>, nullptr}};
// Built from three groups so that `features` comes directly after `data` and the shared fold-in
// keywords follow. A change to either shared group also changes this signature.
const TransformKeys kTransform{{"DMR.transform", 2,
                             "Topic proportions of new documents under their covariate priors (the intercept alone "
                             "without `features`), with the fitted topics held fixed.",
                             kNdF64},
                            {kFoldInDataOf<DmrTransformGiven>, kTransformFeatures,
                             kFoldInKeywordsOf<DmrTransformGiven>}};
const TopWordsKeys kTopWords{
    {"DMR.top_words", 1,
     "The n most probable words of every topic (or of `topic`), optionally with their probabilities.",
     kTopWordsType},
    {kTopWordsKeywords}};

DmrSettings construct(DmrGiven& g) { return checked_dmr_settings(g, g.sampler_name); }

// p counts the intercept, as the caller passes x.cols + 1. The size is that of a square matrix of
// doubles over all weights: k = 200 and p = 50 give 10000 weights, 800000000 bytes, and 762 MB
// after the shift. The products saturate because a wrapped one could report a small size for a
// huge request.
std::string se_skip_message(std::uint64_t k, std::uint64_t p) {
  const std::uint64_t n = saturating_mul(k, p);
  return fmt("feature_effect_se is not computed: num_topics x columns = {} x {} = {} weights exceed the {} for "
             "which the information matrix is built (it would take {} MB); feature_effect_se will be None",
             k, p, n, kDmrMaxHessianParameters, saturating_mul(saturating_mul(n, n), 8) >> 20);
}

DmrState fit(PyDmr& self, DmrFitGiven& a) {
  // Copies only the options part of the arguments; the fields set below are then resolved on this
  // copy and leave the given values alone.
  DmrFitOptions o = a;
  std::optional<std::vector<std::string>> feature_names = std::move(a.feature_names);
  PyProgress& progress = a.progress;
  const DmrSettings& st = self.settings;
  // A thread count given to fit takes precedence for this run; None falls back to the
  // constructor's.
  o.num_threads = sampler_threads(a.num_threads_given, st.num_threads);
  // Without a reporter the interval becomes 0 whatever progress_interval was given, so the default
  // of 50 has no effect on a silent fit.
  o.progress_interval = progress.has_reporter() ? a.progress_interval_given : 0;

  Corpus corpus = std::move(a.corpus);
  // Read from the moved-to corpus, and before the fit below takes it; after that move its size
  // would no longer be dependable.
  const std::uint64_t d = corpus.docs.size(), k = st.num_topics;
  const Matrix& x = covariates(a);
  std::optional<Matrix> offset = std::move(a.offset);

  // Both warnings have to be issued here, while the interpreter lock is held, because raising a
  // Python warning runs Python code.
  warn_theta_draws_memory(o.keep_theta_draws, o.num_theta_draws, d, k);
  // The extra column is the intercept: 10 topics with 3 covariates make 10 x 4 = 40 weights. When
  // they are too many the fit still runs, only without standard errors. With optimize_interval = 0
  // the message is left out.
  o.standard_errors = dmr_hessian_fits(k, x.cols + 1);
  if (!o.standard_errors && st.optimize_interval > 0) warn_user_checked(se_skip_message(k, x.cols + 1));

  return without_gil([&] {
    return fit_dmr(std::move(corpus), st, o, x, std::move(feature_names), std::move(offset), progress);
  });
}

nb::object transform(const PyDmr& self, const DmrTransformGiven& a) {
  const FoldInOptions o = fold_in_options(a, self.settings.seed);
  const DmrState& s = self.fitted();
  const auto docs = docs_to_vocab_ids(a.data, corpus_of(s).vocabulary);
  // A null pointer is how dmr_transform is told to use the intercept alone, so absence must stay
  // distinct from a matrix without rows.
  const Matrix* x = a.features ? &*a.features : nullptr;
  Matrix no_rows;  // features without rows (for no documents), whatever their width
  if (x) {
    // The fitted effects have one column per training covariate plus the intercept, so 4 columns
    // mean that 3 features are expected here.
    const std::size_t f = s.feature_effects->cols - 1;
    if (x->rows != docs.size()) throw_value_error("features rows must match number of documents");
    // An empty input may arrive with any width, so it is replaced by a 0 x f matrix and then
    // passes the width test below. no_rows is declared outside this block because x still points
    // to it during the fold-in.
    if (x->rows == 0) {
      no_rows = Matrix(0, f);
      x = &no_rows;
    }
    if (x->cols != f)
      throw_value_error(fmt("features must have {} columns (the {} training covariates, no intercept)", f, f));
    // Rows are stored one after another, hence a stride of cols between rows and 1 within a row.
    // This follows the shape tests, so a misshapen input is reported as such first.
    check_finite_strided("features", x->data.data(), x->rows, x->cols, static_cast<std::ptrdiff_t>(x->cols), 1);
  }
  PyProgress interrupts;
  // Only C++ data is used while the lock is released; the result becomes a numpy array after it
  // has been taken back.
  Matrix theta = without_gil([&] { return dmr_transform(s, docs, x, o, interrupts); });
  return to_numpy(std::move(theta));
}

nb::object alpha_of(const DmrState& s) {
  // No covariates and a row count of 1 yield a 1 x K matrix, the prior from the intercepts alone.
  // Its single row is returned as a flat array with one value per topic. It is computed anew on
  // each read.
  const Matrix baseline = dmr_transform_alpha(*s.feature_effects, nullptr, 1, s.settings.alpha_epsilon);
  return new_numpy_array(baseline.data.data(), {baseline.cols});
}

// Points straight into the fitted state and carries no owner, because the matrix is stored there
// and not computed for the call. The view is valid only while that state is.
TopicView topic_view(const PyDmr& self) {
  const DmrState& s = self.fitted();
  const Corpus& c = corpus_of(s);
  return TopicView{&*s.topic_word, &c.vocabulary, static_cast<std::size_t>(s.settings.num_topics), &c};
}

nb::object top_words(const PyDmr& self, const TopWordsArgs& a) {
  const TopicView v = topic_view(self);
  // Topics count from 0, so with num_topics = 20 the last valid one is 19 and 20 is refused. The
  // test comes before the ranking, so a bad topic gets this message.
  if (a.topic && *a.topic >= v.num_topics)
    throw_value_error(fmt("topic {} out of range (num_topics={})", *a.topic, v.num_topics));
  return top_words_result(*v.topic_word, *v.vocabulary, v.num_topics, a.n, a.topic, a.weights);
}

}  // namespace

void add_class_dmr(nb::module_& m) {
  auto cls = model_class<PyDmr>(
      m, "DMR",
      kInit.signature(),
      "DMR: Dirichlet-multinomial regression, a topic model whose document-topic prior depends on document "
      "covariates through a log-linear regression, fitted by collapsed Gibbs sampling with the regression "
      "optimised between sweeps. `fit` takes a Corpus or token lists and a documents x covariates matrix "
      "(`features`) and yields `topic_word`, `doc_topic` and the covariates' effects on every topic "
      "(`feature_effects`, with standard errors).");
  def_init<PyDmr>(cls, kInit, construct);
  def_fit<PyDmr>(cls, kFit, fit);

  // top_words is switched off in the shared set because this class registers its own below, with
  // the range check on `topic`; leaving both on would define the name twice.
  def_common_members<PyDmr>(cls, kInit, topic_view,
                            {{"num_topics", [](const PyDmr& s) { return repr_value(s.settings.num_topics); }}},
                            {.topic_names = false, .top_words = false});
  def_property<PyDmr>(cls, props::topic_word,
                      [](const PyDmr& s) { return to_numpy(*s.fitted().topic_word); });
  def_property<PyDmr>(cls, props::doc_topic, [](const PyDmr& s) { return to_numpy(*s.fitted().doc_topic); });
  def_property<PyDmr>(cls, props::feature_effects,
                      [](const PyDmr& s) { return to_numpy(*s.fitted().feature_effects); });
  // None is a normal result, not an error: the matrix is absent when the model has too many
  // weights for the information matrix.
  def_property<PyDmr>(cls, props::feature_effect_se, [](const PyDmr& s) -> nb::object {
    const DmrState& st = s.fitted();
    return st.feature_effect_se ? to_numpy(*st.feature_effect_se) : nb::none();
  });
  def_property<PyDmr>(cls, props::feature_names,
                      [](const PyDmr& s) { return str_list(s.fitted().feature_names); });
  def_property<PyDmr>(cls, "alpha", kNdF64,
                      "The corpus-mean document-topic prior: exp of every topic's intercept, one value per topic. "
                      "Available after fit.",
                      [](const PyDmr& s) { return alpha_of(s.fitted()); });
  def_gibbs_results<PyDmr>(cls, {props::fit_history});
  def_property<PyDmr>(cls, props::vocabulary,
                      [](const PyDmr& s) { return str_list(corpus_of(s.fitted()).vocabulary); });
  def_property<PyDmr>(cls, props::doc_names,
                      [](const PyDmr& s) { return str_list(corpus_of(s.fitted()).doc_names); });
  // Measures the stored documents on each read and keeps their order, so entry i belongs to
  // doc_names[i]; a document with no tokens gives 0.
  def_property<PyDmr>(cls, props::doc_lengths, [](const PyDmr& s) {
    nb::list out;
    for (const auto& doc : corpus_of(s.fitted()).docs) out.append(nb::int_(doc.size()));
    return out;
  });

  def_reader<PyDmr>(cls, kTopWords, top_words);
  def_reader<PyDmr>(cls, kTransform, transform);

  def_save<PyDmr>(cls, ModelKind::Dmr);
  def_load<PyDmr>(cls, ModelKind::Dmr);

  register_class(m, cls, "DMR");
}

}  // namespace dmr_binding

// Has to name the inner namespace, since the plain name would resolve to this function and call
// itself forever.
void add_class_dmr(nb::module_& m) { dmr_binding::add_class_dmr(m); }

}  // namespace merova::py
