// The CTM class: the correlated topic model. The constructor checks the settings; fit builds
// the corpus and runs batch variational EM or stochastic variational inference with the
// interpreter lock released; transform, top words and coherence read the fitted globals; the
// eta members and posterior utilities are the logistic-normal ones of frame/eta_results.hpp;
// save/load use the model file of kind 5.
#include <nanobind/nanobind.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/ctm/ctm_state.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/ctm/fit_svi.hpp"
#include "models/ctm/posterior.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/eta_results.hpp"
#include "python/frame/model.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace {

// The state keeps copies of the settings in its first fields, so `save` writes it as it is.
struct PyCtm : ModelObject<CtmSettings, CtmState> {
  // The route a loaded unfitted record names (a fitted object answers from its state).
  std::optional<std::string> initialization;
};

// The closing numbers are the required and the positional argument counts: num_topics must be
// given, and the rest are keyword-only.
const ParamList kInit{"CTM", {"num_topics", "sigma_shrink", "seed", "init", "variational"}, 1, 1};
// These names must agree with the strings that fit looks up in its arguments and with the
// signature text given to def_fit.
const ParamList kFit{"CTM.fit",
                     {"data", "iters", "convergence_tol", "inference", "batch_size", "tau", "kappa", "beta_init",
                      "em_tol", "keep_eta_cov", "num_threads", "spectral_projection_threshold", "progress"},
                     1,
                     1};
const ParamList kTransform{"CTM.transform", {"data"}, 1, 1};
const ParamList kTopWords{"CTM.top_words", {"n", "topic", "weights"}, 0, 1};
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("CTM");
const ParamList kPosterior = MEROVA_POSTERIOR_PARAMS("CTM");
const ParamList kRecompute = MEROVA_RECOMPUTE_PARAMS("CTM");

// Used both as the default of convergence_tol and as the reference for deciding whether the caller
// changed it, so the two uses cannot drift apart.
constexpr double kDefaultTolerance = 1e-5;

CtmSettings construct(const BoundArgs& a) {
  CtmSettings s;
  // Converted and checked first, so a bad num_topics is reported ahead of errors in the other
  // arguments.
  s.num_topics = check_at_least_one("num_topics", to_i64("num_topics", a["num_topics"]));
  s.sigma_shrink = a.given_or("sigma_shrink", to_f64, 0.0);
  s.seed = a.given_or("seed", to_u64, std::uint64_t{13});
  const std::string init = a.given_or("init", to_string, std::string("spectral"));
  s.variational = a.given_or("variational", to_string, std::string("laplace"));
  // The flag is false for every text other than "spectral". That is why the next line passes the
  // text itself to the check: the flag alone cannot tell "random" from a misspelt name.
  s.init_spectral = init == "spectral";
  // An empty string from ctm_settings_error means the settings are valid; any other text becomes
  // the message of the ValueError.
  if (const std::string e = ctm_settings_error(s, init); !e.empty()) throw_value_error(e);
  return s;
}

// Works in three stages: convert the arguments, check them against the corpus and the settings,
// then run the chosen engine with the interpreter lock released. It returns the new state and does
// not write to self.
CtmState fit(PyCtm& self, const BoundArgs& a) {
  nb::handle data = a["data"];
  const std::uint64_t iters = a.given_or("iters", to_u64, std::uint64_t{500});
  const double convergence_tol = a.given_or("convergence_tol", to_f64, kDefaultTolerance);
  const std::string inference = a.given_or("inference", to_string, std::string("batch"));
  const std::uint64_t batch_size = a.given_or("batch_size", to_u64, std::uint64_t{256});
  const double tau = a.given_or("tau", to_f64, 64.0);
  const double kappa = a.given_or("kappa", to_f64, 0.7);
  // Kept as a raw handle for now, because its shape can be checked only once K and the vocabulary
  // size are known.
  nb::handle beta_init = a["beta_init"];
  const std::optional<double> em_tol = a.get_opt("em_tol", to_f64);
  const bool keep_eta_cov = a.given_or("keep_eta_cov", to_bool, true);
  const std::optional<std::uint64_t> threads = a.get_opt("num_threads", to_u64);
  const std::uint64_t projection = a.given_or("spectral_projection_threshold", to_u64, std::uint64_t{10000});
  nb::handle progress_arg = a["progress"];

  if (em_tol) warn_deprecated("CTM.fit(em_tol=) is deprecated; use convergence_tol= instead");
  // em_tol counts only while convergence_tol keeps its default (a NaN counts as given).
  const bool tol_given = !(std::fabs(convergence_tol - kDefaultTolerance) <= DBL_EPSILON);
  // With em_tol=1e-3 and convergence_tol left alone, the tolerance is 1e-3; with
  // convergence_tol=1e-4 as well, 1e-4 wins. Passing exactly 1e-5 cannot be told from the default,
  // so em_tol still wins there. Whichever value is chosen, an error names convergence_tol.
  const double tol = check_finite_nonnegative("convergence_tol", tol_given || !em_tol ? convergence_tol : *em_tol);

  Corpus corpus = corpus_arg(data, "fit");
  if (corpus.docs.empty()) throw_value_error("corpus contains no documents");
  // Differs from the check above: a list such as [[], []] has two documents but no words, and the
  // engines need at least one word to size the topic rows.
  if (corpus.vocabulary.empty()) throw_value_error("corpus has no words after tokenization (all documents are empty)");
  if (inference != "batch" && inference != "svi")
    throw_value_error(fmt("unknown inference {}; expected \"batch\" or \"svi\"", quote_escaped(inference)));
  const bool svi = inference == "svi";
  // Tau and kappa matter only to the stochastic engine, so batch mode ignores them and leaves
  // their values unchecked.
  if (svi) {
    // The step (t + tau)^-kappa must be a number in (0, 1].
    check_finite_nonnegative("tau", tau);
    // A negative kappa would make the step grow with t. With the defaults, the formula gives
    // 64^-0.7, about 0.054, at t = 0, and shrinks from there.
    check_finite_nonnegative("kappa", kappa);
  }

  // A loaded object keeps its stored settings unchecked; none is fitted with invalid ones.
  const CtmSettings settings = self.settings;
  // The stored flag is turned back into one of the two valid names, so this check can fail only on
  // the other settings.
  if (const std::string e = ctm_settings_error(settings, settings.init_spectral ? "spectral" : "random"); !e.empty())
    throw_value_error(e);
  // The generator is seeded anew on each call, so a second fit of the same object starts from the
  // same random stream instead of continuing the first.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  const std::size_t k = static_cast<std::size_t>(settings.num_topics), v = corpus.vocabulary.size();
  // Must come after K and V are known. Only the batch branch below reads the resulting rows.
  std::optional<Rows> beta_rows = check_beta_init(beta_init, k, v, svi);
  // Resolved while the interpreter lock is still held, because the argument is a Python object.
  PyProgress progress(resolve_progress(progress_arg, "CTM"));
  // None and 0 both give 0. Larger requests are clamped before the cast, so with a 32-bit int
  // 3000000000 becomes 2147483647 and not a negative number.
  const int num_threads = threads ? static_cast<int>(std::min<std::uint64_t>(*threads, INT_MAX)) : 0;
  const bool diagonal = settings.variational == "diagonal";

  // The Python arguments have been converted by now, so the body works on C++ values and the
  // progress object. The state is also assembled in here, which keeps that work outside the lock.
  return without_gil([&] {
    CtmFitResult result;
    if (svi) {
      CtmSviOptions o;
      o.num_topics = k;
      o.num_words = v;
      o.iters = iters;
      o.batch_size = batch_size;
      o.tau = tau;
      o.kappa = kappa;
      o.sigma_shrink = settings.sigma_shrink;
      // The same tolerance goes to both engines; the batch options call it em_tol, whether or not
      // the deprecated argument was used.
      o.convergence_tol = tol;
      o.init_spectral = settings.init_spectral;
      o.keep_eta_cov = keep_eta_cov;
      o.diagonal = diagonal;
      o.spectral_projection_threshold = projection;
      o.num_threads = num_threads;
      result = fit_ctm_svi(corpus.docs, o, rng, progress);
    } else {
      CtmBatchOptions o;
      o.num_topics = k;
      o.num_words = v;
      o.iters = iters;
      o.em_tol = tol;
      o.sigma_shrink = settings.sigma_shrink;
      o.init_spectral = settings.init_spectral;
      // Left unset when the caller gave no beta_init. The width V is passed along so that the
      // matrix columns line up with the vocabulary.
      if (beta_rows) o.beta_init = rows_to_matrix_width(*beta_rows, v);
      o.keep_eta_cov = keep_eta_cov;
      o.diagonal = diagonal;
      o.spectral_projection_threshold = projection;
      o.num_threads = num_threads;
      result = fit_ctm_batch(corpus.docs, o, rng, progress);
    }
    // The corpus is moved only after the engine has finished reading corpus.docs. From here on the
    // state owns it, for transform, coherence and the name properties.
    return ctm_state_of(settings, std::move(result), std::move(corpus), keep_eta_cov);
  });
}

// A fitted state always holds these (fit stores them, load refuses a fitted record without them).
const Corpus& corpus_of(const CtmState& s) {
  ensure(s.corpus.has_value(), "fitted CTM without its corpus");
  return *s.corpus;
}
const SavedMatrix& matrix_of(const std::optional<SavedMatrix>& m) {
  ensure(m.has_value(), "fitted CTM without one of its arrays");
  return *m;
}

// Holds pointers into the fitted state, so the view must not outlive it. Top words and coherence
// share this one.
TopicView topic_view(const PyCtm& self) {
  const CtmState& s = self.fitted();
  const Corpus& c = corpus_of(s);
  return TopicView{&matrix_of(s.topic_word), &c.vocabulary, static_cast<std::size_t>(s.num_topics), &c};
}

EtaResultsView eta_view(const PyCtm& self) {
  const CtmState& s = self.fitted();
  // The mean and the covariances are optional in the state; a null pointer tells the reader that
  // they are absent, as after a fit that did not keep them.
  return EtaResultsView{s.num_topics, s.eta_mean ? &*s.eta_mean : nullptr, s.eta_cov ? &*s.eta_cov : nullptr,
                        s.sigma, s.bound, s.bound_history, s.converged};
}

// The covariances at the last E-step's parameters when the fit kept them (keep_eta_cov=False),
// else at the final ones.
EtaCovRecompute recompute_job(const PyCtm& self) {
  const CtmState& s = self.fitted();
  EtaCovInputs in;
  in.num_topics = static_cast<std::size_t>(s.num_topics);
  // The topics and the covariance fall back separately: an absent topic_word_estep selects the
  // final topics, and an empty sigma_estep selects the final sigma.
  in.topic_word = s.topic_word_estep ? TopicRows(*s.topic_word_estep) : TopicRows(matrix_of(s.topic_word));
  in.mu = s.mu;
  in.sigma = s.sigma_estep.empty() ? std::span<const double>(s.sigma) : std::span<const double>(s.sigma_estep);
  in.eta_mean = s.eta_mean ? &*s.eta_mean : nullptr;
  in.diagonal = s.variational == "diagonal";
  // A missing corpus or eta_mean is passed on as null instead of being stopped here by corpus_of
  // or matrix_of.
  return engine_eta_cov_job(s.corpus ? &*s.corpus : nullptr, in);
}

nb::object transform(const PyCtm& self, const BoundArgs& a) {
  const CtmState& s = self.fitted();
  // Token ids have to refer to the columns of the fitted topic_word, so documents are mapped
  // through the fitted vocabulary. This reads Python objects and is therefore done before the lock
  // is released.
  const auto docs = docs_to_vocab_ids(a["data"], corpus_of(s).vocabulary);
  const SavedMatrix& tw = matrix_of(s.topic_word);
  // The topics, mu and sigma are used by reference from the fitted state, which must stay in place
  // until this call returns.
  Matrix theta = without_gil([&] { return transform_docs_parallel(tw, s.mu, s.sigma, docs); });
  // Creating the array needs the interpreter lock, so it happens after the unlocked part; moving
  // theta hands over its contents.
  return to_numpy(std::move(theta));
}

nb::object settings_dict(const CtmSettings& s) {
  nb::dict d;
  d["num_topics"] = nb::int_(s.num_topics);
  d["sigma_shrink"] = nb::float_(s.sigma_shrink);
  d["seed"] = nb::int_(s.seed);
  // The inverse of the mapping in construct: the flag becomes the word the constructor accepts.
  d["init"] = nb::str(s.init_spectral ? "spectral" : "random");
  d["variational"] = py_str(s.variational);
  return d;
}

std::unique_ptr<PyCtm> from_record(CtmState&& s, const std::string&) {
  auto object = std::make_unique<PyCtm>();
  // Settings and initialization are copied out first, since the record may be moved into the state
  // below. Both are set for unfitted records too.
  object->settings = ctm_settings_of(s);
  object->initialization = s.initialization;
  if (s.fitted) {
    // validate_record confirmed K against topic_word, so K default names can be made.
    if (s.topic_names.empty()) s.topic_names = default_topic_names(static_cast<std::size_t>(s.num_topics));
    // Runs only for a fitted record; otherwise the state stays empty and the object can answer
    // from its settings alone.
    object->state = std::move(s);
  }
  return object;
}

}  // namespace

void add_class_ctm(nb::module_& m) {
  // Marked final, so Python code cannot subclass it.
  auto cls = nb::class_<PyCtm>(
      m, "CTM", nb::is_final(),
      "CTM(num_topics, *, sigma_shrink=0.0, seed=13, init=\"spectral\", variational=\"laplace\")\n\n"
      "Correlated topic model: each document's topic proportions are softmax(eta, 0) with eta drawn from a "
      "Gaussian of mean `mu` and full covariance, so topics may co-occur with positive or negative "
      "correlation. Fitted by variational EM with a per-document Laplace posterior (`variational=\"diagonal\"` "
      "keeps only its diagonal), or by stochastic variational inference.");
  def_init<PyCtm>(cls, kInit, construct,
                  "def __init__(self, num_topics, *, sigma_shrink=0.0, seed=13, init='spectral', "
                  "variational='laplace')");
  // The signature text repeats the defaults used in fit and has to be kept in step with them; the
  // threshold shown as `...` is 10000.
  def_fit<PyCtm>(cls, "fit", kFit, fit,
                 "def fit(self, data, *, iters=500, convergence_tol=1e-05, inference='batch', batch_size=256, "
                 "tau=64.0, kappa=0.7, beta_init=None, em_tol=None, keep_eta_cov=True, num_threads=None, "
                 "spectral_projection_threshold=..., progress=None)",
                 "Fit on a Corpus or a list of token lists by batch variational EM (inference=\"batch\") or "
                 "stochastic variational inference in minibatches (\"svi\"); returns self.");

  // ---- properties ----
  def_property<PyCtm>(cls, "settings", [](const PyCtm& s) { return settings_dict(s.settings); });
  def_property<PyCtm>(cls, "seed", [](const PyCtm& s) { return nb::int_(s.settings.seed); });
  def_property<PyCtm>(cls, "num_topics", [](const PyCtm& s) { return nb::int_(s.settings.num_topics); });
  def_property<PyCtm>(cls, "variational", [](const PyCtm& s) { return py_str(s.settings.variational); });
  def_property<PyCtm>(cls, "initialization", [](const PyCtm& s) -> nb::object {
    // The state comes first because fit never updates the object's own member: once an object
    // loaded unfitted has been fitted, the loaded value is out of date. A newly constructed,
    // unfitted object has neither and gives None.
    const std::optional<std::string>& i = s.state ? s.state->initialization : s.initialization;
    return i ? nb::object(py_str(*i)) : nb::none();
  });
  def_property<PyCtm>(cls, "topic_word", [](const PyCtm& s) { return to_numpy(matrix_of(s.fitted().topic_word)); });
  def_property<PyCtm>(cls, "doc_topic", [](const PyCtm& s) { return to_numpy(matrix_of(s.fitted().doc_topic)); });
  def_property<PyCtm>(cls, "topic_correlation",
                      [](const PyCtm& s) { return to_numpy(matrix_of(s.fitted().topic_correlation)); });
  // Takes eta_view as a function, so the view is built from the current state and not from the one
  // at registration.
  def_eta_results<PyCtm>(cls, kPosterior, eta_view);
  def_recompute_eta_cov<PyCtm>(cls, kRecompute, recompute_job);
  def_property<PyCtm>(cls, "vocabulary", [](const PyCtm& s) { return str_list(corpus_of(s.fitted()).vocabulary); });
  def_property<PyCtm>(cls, "doc_names", [](const PyCtm& s) { return str_list(corpus_of(s.fitted()).doc_names); });
  def_topic_names<PyCtm>(cls);

  def_self<PyCtm>(cls, "__repr__", [](const PyCtm& s) {
    // Uses only the settings and is_fitted(), so printing an unfitted model works.
    return py_str(fmt("CTM(num_topics={}, variational={}, fitted={})", s.settings.num_topics,
                      quote_escaped(s.settings.variational), s.is_fitted() ? "true" : "false"));
  });

  // ---- new documents, top words, coherence ----
  def_reader<PyCtm>(cls, "transform", kTransform, transform, "def transform(self, data)",
                    "Topic proportions of new documents (rows of K), each from its own Laplace E-step against the "
                    "fitted topics, prior mean and covariance.");
  def_top_words<PyCtm>(cls, kTopWords, topic_view);
  def_coherence<PyCtm>(cls, kCoherence, topic_view);

  // ---- files ----
  def_save_record<PyCtm>(cls, ModelKind::Ctm, [](const PyCtm& s) -> const CtmState& { return s.fitted(); });
  // Uses the same kind as the save above. The record type is the state itself, which from_record
  // splits into settings and fit.
  def_load_record<PyCtm, CtmState>(cls, ModelKind::Ctm, from_record);

  register_class(m, cls, "CTM");
}

}  // namespace merova::py
