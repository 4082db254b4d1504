// The CTM class: the correlated topic model. The constructor checks the settings; fit builds
// the corpus and runs batch variational EM or stochastic variational inference with the
// interpreter lock released; transform, top words and coherence read the fitted globals; the
// eta members and posterior utilities are the logistic-normal ones of frame/eta_results.hpp;
// save/load use the model file of kind 5.
#include <nanobind/nanobind.h>

#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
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
#include "python/frame/eta_class.hpp"
#include "python/frame/eta_results.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace ctm_binding {
namespace {

// The state keeps copies of the settings in its first fields, so `save` writes it as it is.
struct PyCtm : EtaModelObject<CtmState> {};

// The fit's arguments as converted: the options; then, after the tolerance's check, the
// documents, the inference's check, beta_init (against the settings' topics) and progress.
struct CtmFitArgs {
  std::uint64_t iters;
  double convergence_tol;
  std::string inference;
  std::uint64_t batch_size;
  double tau, kappa;
  // Goes to fit_tolerance together with convergence_tol; the engines see the single value that
  // comes back in `tolerance`.
  std::optional<double> em_tol;
  bool keep_eta_cov;
  std::optional<std::uint64_t> num_threads;
  std::uint64_t spectral_projection_threshold = 10000;  // not shown in the signature
  // Converted after the options, in this order.
  double tolerance = 0.0;
  // Filled at step 2, because beta_init_of at step 3 sizes its check by this corpus's vocabulary.
  Corpus corpus;
  std::optional<Matrix> beta_init;
  PyProgress progress;
};
using FitKeys = KeywordTable<CtmFitArgs, CtmFitArgs, PyCtm>;
double tolerance_of(const CtmFitArgs& a) { return fit_tolerance("CTM.fit", a.convergence_tol, a.em_tol); }
Corpus ctm_corpus_of(const CallSite&, nb::handle data) {
  Corpus corpus = nonempty_corpus_arg(data);
  require_words(corpus);
  return corpus;
}
// The comparison is exact, so "SVI" is refused. tau and kappa are checked just for "svi", since a
// batch fit does not read them. With the defaults the step at t = 0 is 64^-0.7, about 0.054, and
// it shrinks as t grows.
void check_inference(const CtmFitArgs& a) {
  if (a.inference != "batch" && a.inference != "svi")
    throw_value_error(fmt("unknown inference {}; expected \"batch\" or \"svi\"", quote_escaped(a.inference)));
  if (a.inference == "svi") {
    // The step (t + tau)^-kappa must be a number in (0, 1].
    check_finite_nonnegative("tau", a.tau);
    check_finite_nonnegative("kappa", a.kappa);
  }
}
// The expected shape is K from the settings by V from the converted corpus. The last argument is
// true for "svi", whose options in fit take no starting topics.
std::optional<Matrix> beta_init_of(const PyCtm& self, const CtmFitArgs& a, const CallSite&, nb::handle h) {
  return check_beta_init(h, static_cast<std::size_t>(self.settings.num_topics), a.corpus.vocabulary.size(),
                         a.inference == "svi");
}
// The keywords stand in signature order, while the trailing numbers give the order of conversion:
// the tolerance at 1, the corpus and then the inference check at 2, beta_init at 3, progress at 4.
// beta_init must stay behind the corpus, or it would be measured against an empty vocabulary. The
// projection threshold shows "..." as its default; the value itself is the field's initializer.
const FitKeys kFit{
    {"CTM.fit", 1,
     "Fit on a Corpus or a list of token lists by batch variational EM (inference=\"batch\") or "
     "stochastic variational inference in minibatches (\"svi\"); returns self." MEROVA_DOC_SPECTRAL_SETUP},
    {FitKeys::at<&CtmFitArgs::corpus, ctm_corpus_of>("data", nullptr, 2),
     {"iters", "500", FitKeys::set<&CtmFitArgs::iters, to_u64>, nullptr},
     {"convergence_tol", "1e-05", FitKeys::set<&CtmFitArgs::convergence_tol, to_f64>, nullptr},
     {"inference", "'batch'", FitKeys::set<&CtmFitArgs::inference, to_string>, nullptr},
     {"batch_size", "256", FitKeys::set<&CtmFitArgs::batch_size, to_u64>, nullptr},
     {"tau", "64.0", FitKeys::set<&CtmFitArgs::tau, to_f64>, nullptr},
     {"kappa", "0.7", FitKeys::set<&CtmFitArgs::kappa, to_f64>, nullptr},
     FitKeys::at<&CtmFitArgs::beta_init, beta_init_of>("beta_init", "None", 3),
     {"em_tol", "None", FitKeys::set_opt<&CtmFitArgs::em_tol, to_f64>, nullptr},
     {"keep_eta_cov", "True", FitKeys::set<&CtmFitArgs::keep_eta_cov, to_bool>, nullptr},
     {"num_threads", "None", FitKeys::set_opt<&CtmFitArgs::num_threads, to_u64>, nullptr},
     {"spectral_projection_threshold", "...", FitKeys::set<&CtmFitArgs::spectral_projection_threshold, to_u64>,
      nullptr},
     FitKeys::progress<&CtmFitArgs::progress>(4),
     FitKeys::derived<&CtmFitArgs::tolerance, tolerance_of>(1),
     FitKeys::check<check_inference>(2)}};
struct TransformArgs {
  std::vector<std::vector<std::uint32_t>> docs;  // matched against the training vocabulary once the fit is checked
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PyCtm>;
// The word ids refer to the training vocabulary, not to one built from the new documents, because
// they select columns of topic_word in the E-step.
std::vector<std::vector<std::uint32_t>> docs_of(const PyCtm& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, fitted_corpus(self.fitted().corpus).vocabulary);
}
const TransformKeys kTransform{
    {"CTM.transform", 1,
     "Topic proportions of new documents (rows of K), each from its own Laplace E-step against the "
     "fitted topics, prior mean and covariance.",
     kNdF64},
    {TransformKeys::at<&TransformArgs::docs, docs_of>("data", nullptr)}};

// Reads self and returns a fresh state instead of writing to self, so an exception from the engine
// leaves the object as this function found it. The arguments are used up: the corpus and any
// beta_init are moved out of them.
CtmState fit(PyCtm& self, CtmFitArgs& a) {
  const double tol = a.tolerance;
  // Owned here so that it can later move into the state without a copy. From this line on the
  // vocabulary and documents must be read from the local corpus, as a.corpus has been emptied.
  Corpus corpus = std::move(a.corpus);
  const bool svi = a.inference == "svi";

  // A copy, so the work done with the lock released does not read the settings through the Python
  // object.
  const CtmSettings settings = self.settings;  // checked by the constructor or the load
  // Seeded anew at each fit, so a refit of the same object starts from the same random stream
  // instead of continuing the last one.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  const std::size_t k = static_cast<std::size_t>(settings.num_topics), v = corpus.vocabulary.size();
  std::optional<Matrix>& beta_init = a.beta_init;
  PyProgress& progress = a.progress;
  // The clamp comes before the cast: 5000000000 becomes INT_MAX, where a plain cast to a 32-bit
  // int would wrap to 705032704. None and an explicit 0 both reach the engine as 0.
  const int num_threads = a.num_threads ? static_cast<int>(std::min<std::uint64_t>(*a.num_threads, INT_MAX)) : 0;
  const bool diagonal = settings.variational == "diagonal";

  // Everything in this lambda runs without the interpreter lock, so it works on C++ values and
  // must not create or touch Python objects directly. Captures are by reference, which holds
  // because the call finishes before fit returns.
  return without_gil([&] {
    CtmFitResult result;
    if (svi) {
      CtmSviOptions o;
      o.num_topics = k;
      o.num_words = v;
      o.iters = a.iters;
      o.batch_size = a.batch_size;
      o.tau = a.tau;
      o.kappa = a.kappa;
      o.sigma_shrink = settings.sigma_shrink;
      // The same tolerance feeds both engines; it is called convergence_tol here and em_tol in the
      // batch options.
      o.convergence_tol = tol;
      o.init_spectral = settings.init_spectral;
      o.keep_eta_cov = a.keep_eta_cov;
      o.diagonal = diagonal;
      o.spectral_projection_threshold = a.spectral_projection_threshold;
      o.num_threads = num_threads;
      result = fit_ctm_svi(corpus.docs, o, rng, progress);
    } else {
      CtmBatchOptions o;
      o.num_topics = k;
      o.num_words = v;
      o.iters = a.iters;
      o.em_tol = tol;
      o.sigma_shrink = settings.sigma_shrink;
      o.init_spectral = settings.init_spectral;
      // Left unset when the caller gave no starting topics. The matrix is moved, so a.beta_init
      // must not be read after this.
      if (beta_init) o.beta_init = std::move(*beta_init);
      o.keep_eta_cov = a.keep_eta_cov;
      o.diagonal = diagonal;
      o.spectral_projection_threshold = a.spectral_projection_threshold;
      o.num_threads = num_threads;
      result = fit_ctm_batch(corpus.docs, o, rng, progress);
    }
    CtmState s;
    // Must follow the engine call, which reads corpus.docs; here the result and the corpus are
    // both given up to the state.
    hold_eta_fit(s, settings, std::move(result), std::move(corpus));
    return s;
  });
}

EtaCovRecompute recompute_job(const PyCtm& self) {
  const CtmState& s = self.fitted();
  // The state may hold no corpus; the job then gets a null pointer instead of a dereferenced empty
  // optional.
  return engine_eta_cov_job(s.corpus ? &*s.corpus : nullptr, eta_cov_inputs(s));
}

nb::object transform(const PyCtm& self, const TransformArgs& a) {
  const CtmState& s = self.fitted();
  const auto& docs = a.docs;
  const Matrix& tw = s.topic_word;
  PyProgress interrupts;
  // No progress argument exists for transform, so a default PyProgress is passed to the engine in
  // its place.
  Matrix theta = without_gil([&] { return transform_docs_parallel(tw, s.mu, s.sigma, docs, interrupts); });
  // Runs after the lock is held again, since building the array creates a Python object.
  return to_numpy(std::move(theta));
}

}  // namespace

// Creates the class object first, as each def_ call below attaches members to it, and registers it
// once they are all in place.
void add_class_ctm(nb::module_& m) {
  auto cls = model_class<PyCtm>(
      m, "CTM", kCtmKeywords.signature(),
      "Correlated topic model: each document's topic proportions are softmax(eta, 0) with eta drawn from a "
      "Gaussian of mean `mu` and full covariance, so topics may co-occur with positive or negative "
      "correlation. Fitted by variational EM with a per-document Laplace posterior (`variational=\"diagonal\"` "
      "keeps only its diagonal), or by stochastic variational inference."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words), `doc_topic` (documents x "
      "topics) and the topic correlations (`topic_correlation`).");
  def_eta_class_members<PyCtm>(cls, kCtmKeywords, ModelKind::Ctm);
  def_fit<PyCtm>(cls, kFit, fit);

  // ---- properties ----
  def_eta_results<PyCtm>(cls, eta_results_view<PyCtm>);
  def_recompute_eta_cov<PyCtm>(cls, recompute_job);

  // Both values come from the settings and not from the fitted state, so the repr also works
  // before a fit.
  def_repr<PyCtm>(cls, {{"num_topics", [](const PyCtm& s) { return repr_value(s.settings.num_topics); }},
                        {"variational", [](const PyCtm& s) { return quote_escaped(s.settings.variational); }}});

  // ---- new documents ----
  def_reader<PyCtm>(cls, kTransform, transform);

  register_class(m, cls, "CTM");
}

}  // namespace ctm_binding

// Forwards to the namespaced function, so names such as PyCtm, kFit and transform stay private to
// this binding and may be reused by another one.
void add_class_ctm(nb::module_& m) { ctm_binding::add_class_ctm(m); }

}  // namespace merova::py
