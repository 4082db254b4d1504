// The STS class, the structural topic and sentiment-discourse model: a logistic-normal topic
// model whose documents carry K-1 prevalence components and one sentiment component per topic
// that shifts that topic's words. fit checks its arguments in a fixed order, builds the corpus
// and the optional prevalence design, and runs the Laplace variational EM with the interpreter
// lock released; the read side copies out of the StsState; transform and _recompute_eta_cov
// run their documents in parallel; save/load use the model file of kind 7. Also the module
// function _sts_poisson_lasso, the Poisson lasso path of the kappa M-step on a caller's design.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/random/seed.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/sts/fit_sts.hpp"
#include "models/sts/poisson_lasso.hpp"
#include "models/sts/sts_doc.hpp"
#include "models/sts/sts_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/covariates.hpp"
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

namespace sts_binding {
namespace {

// Filled from the kLasso table before sts_poisson_lasso runs, so that function meets converted
// values and has only the shapes left to check.
struct LassoArgs {
  Rows x;
  std::vector<double> y, offset;
  std::uint64_t nlambda;
  double lambda_min_ratio;
};
using LassoKeys = KeywordTable<LassoArgs, LassoArgs>;
// The defaults stand here as text, "250" and "0.001", next to the setter that converts each
// keyword, so the function body holds no second copy. The closing nullptr of each entry is the
// slot that kInit fills with a report of a setting; these arguments belong to a single call and
// have nothing to report.
const LassoKeys kLasso{
    {"_sts_poisson_lasso", SIZE_MAX,
     "L1-penalised Poisson regression of `y` on the rows of `x` with per-row log `offset`, along a geometric "
     "path of `nlambda` penalties from the largest useful one down to `lambda_min_ratio` times it; returns the "
     "coefficients (float64 array) of the smallest AIC. No intercept is added."},
    {{"x", nullptr, LassoKeys::set<&LassoArgs::x, to_f64_rows>, nullptr},
     {"y", nullptr, LassoKeys::set<&LassoArgs::y, to_f64_list>, nullptr},
     {"offset", nullptr, LassoKeys::set<&LassoArgs::offset, to_f64_list>, nullptr},
     {"nlambda", "250", LassoKeys::set<&LassoArgs::nlambda, to_u64>, nullptr},
     {"lambda_min_ratio", "0.001", LassoKeys::set<&LassoArgs::lambda_min_ratio, to_f64>, nullptr}}};

// Copies the rows into one dense Matrix and hands it to the path solver. The work runs with the
// interpreter lock held, unlike fit and transform, which go through without_gil.
nb::object sts_poisson_lasso(LassoArgs& a) {
  const Rows& x = a.x;
  const std::vector<double>& y = a.y;
  const std::vector<double>& offset = a.offset;
  const std::uint64_t nlambda = a.nlambda;
  const double ratio = a.lambda_min_ratio;
  // Two comparisons cover three lengths: with 4 rows, 4 counts and 3 offsets the first passes and
  // the second throws.
  if (y.size() != x.size() || offset.size() != y.size())
    throw Error(ErrorKind::ValueError, "x, y, and offset must have the same number of rows");
  // x[0] may be read only when a row exists; an empty x gives p = 0 and a 0 x 0 design.
  const std::size_t p = x.empty() ? 0 : x[0].size();
  Matrix design(x.size(), p);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Has to precede the copy: the design row holds exactly p values, so a longer row would run
    // over its end and a shorter one would leave columns unset.
    if (x[i].size() != p) throw Error(ErrorKind::ValueError, "all rows of x must have equal length");
    std::copy(x[i].begin(), x[i].end(), design.row(i).begin());
  }
  // Declared before the budget built on it, so it is also destroyed after it.
  PyProgress interrupts;
  PollBudget polls(interrupts);
  return to_numpy(sts_poisson_lasso_path(design, y, offset, nlambda, ratio, polls));
}


// The settings, an optional fitted state, and the route a loaded unfitted record names.
struct PySts : ModelObject<StsSettings, StsState> {
  // Consulted by the `initialization` property only while there is no state; once a state exists,
  // its own value is reported instead.
  std::optional<std::string> initialization;
};

// The constructor's keywords as converted, before the checks.
struct StsGiven : StsSettings {
  // Kept as text beside the inherited init_spectral flag, which settings_arg sets after checking
  // the word.
  std::string init;
};
using StsKeys = KeywordTable<StsGiven, StsSettings>;
// Each entry pairs a setter on StsGiven with a report from StsSettings. The init word itself is
// not stored in the settings, so its report turns the flag back into "spectral" or "random"; a
// third route would need more than this bool.
const StsKeys kInit{
    "STS",
    1,
    {
        {"num_topics", nullptr, StsKeys::set_count<&StsGiven::num_topics>, StsKeys::report<&StsSettings::num_topics>},
        {"seed", "13", StsKeys::set<&StsGiven::seed, to_u64>, StsKeys::report<&StsSettings::seed>},
        {"init", "\"spectral\"", StsKeys::set<&StsGiven::init, to_string>,
         [](const StsSettings& s) -> nb::object { return nb::str(s.init_spectral ? "spectral" : "random"); }},
    }};
// The fit's arguments as converted: the options; then, after the tolerance's and the estimator's
// checks, the documents, the covariates (given as `prevalence` or as `covariates`) and progress.
struct StsFitArgs {
  // One value per document. The length can be compared only after the documents are converted,
  // which is why check_seeds runs at a later stage than the conversion.
  std::vector<double> sentiment_seed;
  // Read by design_of while it converts either covariate keyword, so it has to be converted before
  // them.
  std::optional<std::vector<std::string>> prevalence_names;
  std::uint64_t iters;
  double convergence_tol;
  // Stays optional so that an omitted estimator can be told from an explicit "lasso";
  // kappa_profile refuses a conflict with the reference only in the explicit case.
  std::optional<std::string> kappa_estimation;
  double kappa_ridge;
  std::optional<double> em_tol;
  bool keep_eta_cov;
  std::string reference;
  // Converted after the options' checks, in this order.
  bool by_prevalence = false, by_covariates = false;
  // Derived from convergence_tol and em_tol by tolerance_of; fit reads this value and not the two
  // keywords.
  double tolerance = 0.0;
  std::pair<KappaEstimator, bool> kappa;  // the estimator and the damping
  // Converted ahead of the two designs, which take their expected row count from it. fit moves it
  // out, so it is spent afterwards.
  Corpus corpus;
  std::optional<PrevalenceDesign> prevalence, covariates;
  PyProgress progress;
};
using FitKeys = KeywordTable<StsFitArgs, StsFitArgs>;
// The estimator and the damping of a fit from `kappa_estimation` (None: "lasso") and the
// reference profile, which fixes the estimator and refuses an explicit other one.
std::pair<KappaEstimator, bool> kappa_profile(const std::optional<std::string>& given, const std::string& reference) {
  // None becomes "lasso" before the name check, so an omitted estimator passes it. The name is
  // still provisional, as a reference may replace it below.
  const std::string name = given.value_or("lasso");
  if (name != "ridge" && name != "lasso" && name != "adjusted")
    throw_value_error(fmt("kappa_estimation must be \"ridge\", \"lasso\", or \"adjusted\", got {}", quote_escaped(name)));
  if (reference != "none" && reference != "paper" && reference != "cran")
    throw_value_error(fmt("reference must be \"none\", \"paper\", or \"cran\", got {}", quote_escaped(reference)));
  // "paper" fixes "lasso", "cran" fixes "adjusted", and "none" leaves a null pointer, meaning the
  // caller's choice stands.
  const char* fixed = reference == "paper" ? "lasso" : reference == "cran" ? "adjusted" : nullptr;
  // Tests `given` and not `name`: reference="cran" alone is accepted although `name` is then
  // "lasso", while reference="cran" with an explicit "lasso" throws. Naming the estimator that the
  // reference already fixes is allowed.
  if (fixed && given && *given != fixed)
    throw_value_error(fmt("reference={} uses the {} estimator; remove kappa_estimation={} or set it to {}",
                          quote_escaped(reference), quote_escaped(fixed), quote_escaped(*given),
                          quote_escaped(fixed)));
  const std::string used = fixed ? fixed : name;
  KappaEstimator e;
  // The last branch needs no test of its own, since the checks above leave "adjusted" as the only
  // other word. A new estimator name must be added here too, or it would silently become Adjusted.
  e.kind = used == "ridge" ? KappaEstimatorKind::Ridge
           : used == "lasso" ? KappaEstimatorKind::Lasso
                             : KappaEstimatorKind::Adjusted;
  // Damping follows the reference and not the estimator: kappa_estimation="adjusted" with
  // reference="none" runs undamped.
  return {e, reference == "cran"};
}
double tolerance_of(const StsFitArgs& a) { return fit_tolerance("STS.fit", a.convergence_tol, a.em_tol); }
// The flags are set by the `noting` entries of kFit. The check has stage 1 and the designs stage
// 4, so a call with both keywords is refused before the documents or either design are converted.
void check_one_design(const StsFitArgs& a) {
  if (a.by_prevalence && a.by_covariates) throw_value_error("STS.fit: pass either prevalence= or covariates=, not both");
}
// The words are checked first, then the ridge. kappa_ridge must be finite and nonnegative
// whichever estimator is chosen, so a bad value raises under "lasso" as well.
std::pair<KappaEstimator, bool> kappa_of(const StsFitArgs& a) {
  auto kappa = kappa_profile(a.kappa_estimation, a.reference);
  kappa.first.ridge = check_finite_nonnegative("kappa_ridge", a.kappa_ridge);
  return kappa;
}
// Runs require_words as part of the conversion, so a corpus it rejects fails before the seeds are
// counted or a design is built.
Corpus sts_corpus_of(const CallSite&, nb::handle data) {
  Corpus corpus = training_corpus_arg(data);
  require_words(corpus);
  return corpus;
}
void check_seeds(const StsFitArgs& a) {
  const std::vector<double>& seeds = a.sentiment_seed;
  const std::size_t d = a.corpus.docs.size();
  // Comes before the loop because the loop indexes the seeds by document: 3 documents with 2 seeds
  // must stop here and not read a third.
  if (seeds.size() != d)
    throw_value_error(fmt("sentiment_seed has {} values but corpus has {} documents", seeds.size(), d));
  // Stops at the first NaN or infinity and names its index, counted from 0.
  for (std::size_t i = 0; i < d; ++i)
    if (!std::isfinite(seeds[i]))
      throw_value_error(fmt("sentiment_seed contains a non-finite value (NaN or inf) at index {}", i));
}
// The prevalence design under either keyword, a row per document.
std::optional<PrevalenceDesign> design_of(const StsFitArgs& a, const CallSite&, nb::handle h) {
  // None means no design at all, not an empty one: fit then leaves the options' design unset and
  // the feature names empty.
  if (h.is_none()) return std::nullopt;
  return prevalence_design_arg(h, a.prevalence_names, a.corpus.docs.size());
}
// The entries' order gives the keywords' order, while the trailing numbers stage the work: the
// plain options first, then tolerance, design and estimator checks (1), documents (2), seed check
// (3), designs (4) and progress (5). A later stage reads what earlier ones stored, so lowering the
// designs' 4 below the documents' 2 would have design_of count the rows of an empty corpus.
const FitKeys kFit{
    {"STS.fit", 3,
     "Fit on a Corpus or a list of token lists with one sentiment seed per document (equal seeds form "
     "the groups of the word-deviation regressions) and optional prevalence covariates (one row per "
     "document); returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&StsFitArgs::corpus, sts_corpus_of>("data", nullptr, 2),
     {"sentiment_seed", nullptr, FitKeys::set<&StsFitArgs::sentiment_seed, to_f64_list>, nullptr},
     FitKeys::noting<&StsFitArgs::by_prevalence>(FitKeys::at<&StsFitArgs::prevalence, design_of>("prevalence", "None", 4)),
     {"prevalence_names", "None", FitKeys::set_opt<&StsFitArgs::prevalence_names, to_string_list>, nullptr},
     {"iters", "30", FitKeys::set<&StsFitArgs::iters, to_u64>, nullptr},
     {"convergence_tol", "1e-05", FitKeys::set<&StsFitArgs::convergence_tol, to_f64>, nullptr},
     {"kappa_estimation", "None", FitKeys::set_opt<&StsFitArgs::kappa_estimation, to_string>, nullptr},
     {"kappa_ridge", "0.001", FitKeys::set<&StsFitArgs::kappa_ridge, to_f64>, nullptr},
     {"em_tol", "None", FitKeys::set_opt<&StsFitArgs::em_tol, to_f64>, nullptr},
     FitKeys::noting<&StsFitArgs::by_covariates>(FitKeys::at<&StsFitArgs::covariates, design_of>("covariates", "None", 4)),
     {"keep_eta_cov", "True", FitKeys::set<&StsFitArgs::keep_eta_cov, to_bool>, nullptr},
     {"reference", "'none'", FitKeys::set<&StsFitArgs::reference, to_string>, nullptr},
     FitKeys::progress<&StsFitArgs::progress>(5),
     FitKeys::derived<&StsFitArgs::tolerance, tolerance_of>(1),
     FitKeys::check<check_one_design>(1),
     FitKeys::derived<&StsFitArgs::kappa, kappa_of>(1),
     FitKeys::check<check_seeds>(3)}};
struct TransformArgs {
  std::vector<std::vector<std::uint32_t>> ids;  // matched against the training vocabulary once the fit is checked
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PySts>;
// The single way the readers here reach the training corpus when they need its vocabulary or
// document names. It returns a reference, so the state has to outlive its use.
const Corpus& state_corpus(const StsState& s) { return fitted_corpus(s.corpus); }
// Needs the model because words become ids through the training vocabulary. self.fitted() is
// evaluated before the documents are looked up.
std::vector<std::vector<std::uint32_t>> ids_of(const PySts& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, state_corpus(self.fitted()).vocabulary);
}
const TransformKeys kTransform{
    {"STS.transform", 1,
     "Topic proportions of new documents (rows of K) under the fitted deviations and covariance, "
     "each from a zero prior mean; documents without known words get 1/K.",
     kNdF64},
    {TransformKeys::at<&TransformArgs::ids, ids_of>("data", nullptr)}};
struct LevelArgs {
  double level;
};
using LevelKeys = KeywordTable<LevelArgs, LevelArgs>;
const LevelKeys kTopicWordAt{
    {"STS.topic_word_at", 1, "The K x V topic-word distributions at sentiment `level` (0 gives topic_word).", kNdF64},
    {{"level", nullptr, LevelKeys::set<&LevelArgs::level, to_f64>, nullptr}}};

// checked_sts_settings goes first, so a setting it refuses is reported ahead of a bad init word.
StsSettings settings_arg(StsGiven& g) {
  StsSettings s = checked_sts_settings(g);
  const std::string& init = g.init;
  if (init != "spectral" && init != "random") throw_value_error("init must be 'spectral' or 'random'");
  // One comparison is enough, as the line above leaves only "spectral" and "random"; "random"
  // gives false.
  s.init_spectral = init == "spectral";
  return s;
}

// Receives arguments already converted and checked by kFit, settles the design and its names,
// checks the memory plan, and then runs the EM without the interpreter lock. The new state is
// returned and not written to `self` here, so an exception on the way leaves the object's state
// untouched by this function.
StsState fit(PySts& self, StsFitArgs& a) {
  const std::vector<double>& seeds = a.sentiment_seed;
  const auto& prevalence_names = a.prevalence_names;
  const bool keep_eta_cov = a.keep_eta_cov;

  const double tol = a.tolerance;
  const auto [estimator, cran_damping] = a.kappa;
  // From here on the local corpus is the valid one; a.corpus has been moved from. The sizes are
  // read now because the local is moved in turn once the EM ends.
  Corpus corpus = std::move(a.corpus);
  const std::size_t d = corpus.docs.size(), v = corpus.vocabulary.size();

  // by_prevalence alone decides, since check_one_design has ruled out both. With neither keyword
  // given, `covariates` is empty and so is the design.
  std::optional<PrevalenceDesign> design = a.by_prevalence ? std::move(a.prevalence) : std::move(a.covariates);
  std::vector<std::string> feature_names;
  if (design) {
    // The intercept's name goes in front of the covariates' own, so two covariates give three
    // names. Without a design the list stays empty.
    feature_names.push_back("(Intercept)");
    const std::vector<std::string> names =
        prevalence_names ? *prevalence_names : default_covariate_names(design->num_covariates);
    feature_names.insert(feature_names.end(), names.begin(), names.end());
  }
  PyProgress& progress = a.progress;

  const StsSettings settings = self.settings;  // checked by the constructor or the load
  // The fit's largest buffers, so a huge num_topics fails as MemoryError before any of them.
  const std::uint64_t k = settings.num_topics, l = saturating_mul(k, 2) - 1;
  MemoryPlan plan;
  // With K = 10 and V = 5000 this entry is 10 x 5000 x 64 = 3,200,000 bytes.
  plan.add("num_topics", {k, v}, 8 * sizeof(double));  // deviations, their copies, rows per thread
  plan.add("num_topics", {d, l}, 2 * sizeof(double));
  plan.add("num_topics", {l, l}, 8 * sizeof(double));
  // Usually the entry to watch, as it grows with the square of l: 1000 documents at l = 19 take
  // 1000 x 361 x 12 = 4,332,000 bytes. Without keep_eta_cov it is left out, and eta_cov can be
  // recomputed from the stored means.
  if (keep_eta_cov) plan.add("num_topics", {d, l, l}, sizeof(double) + sizeof(float));
  plan.check();
  // Seeded afresh from the settings on each call, so a second fit starts from the same random
  // stream and does not continue the first one's.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  StsFitOptions o;
  o.num_topics = static_cast<std::size_t>(settings.num_topics);
  o.num_words = v;
  o.iters = a.iters;
  o.tolerance = tol;
  if (design) o.design = std::move(design->design);
  o.seeds = seeds;
  o.kappa = estimator;
  o.init_spectral = settings.init_spectral;
  o.keep_eta_cov = keep_eta_cov;
  o.cran_damping = cran_damping;
  // The lock is released for the whole lambda, so nothing in it may touch a Python object
  // directly; `progress` was converted beforehand and is handed to the EM. All that is captured by
  // reference lives in this frame until the call returns.
  return without_gil([&] {
    // Must finish before the next call, which moves the corpus away: the EM reads corpus.docs by
    // reference. The result, the corpus and the feature names all pass into the state there and
    // may not be used afterwards.
    StsFitResult result = fit_sts(corpus.docs, o, rng, progress);
    StsState s;
    hold_sts_fit(s, settings, std::move(result), std::move(corpus), keep_eta_cov, std::move(feature_names));
    return s;
  });
}

// The deviations `kappa_topic` and `kappa_sentiment` of a state (its final ones, or the last
// E-step's) with its background, as the document pieces read them.
StsContent content_of(const StsState& s, const Matrix& kappa_topic, const Matrix& kappa_sentiment) {
  // Stores the addresses of the two matrices and does not copy them, so the arguments must outlive
  // the returned content; passing a temporary would leave it dangling. The callers here pass
  // members of a fitted state.
  return StsContent{&kappa_topic, &kappa_sentiment, s.background, static_cast<std::size_t>(s.settings.num_topics)};
}

// K-1 prevalence components plus K sentiment components: K = 5 gives 4 + 5 = 9.
std::size_t latent_size(const StsState& s) { return static_cast<std::size_t>(2 * s.settings.num_topics - 1); }

// The words were already matched to vocabulary ids by ids_of, so what remains needs no Python
// objects and runs without the lock. It uses the final deviations and Sigma, not the E-step copies
// that recompute_job prefers.
nb::object transform(const PySts& self, const TransformArgs& a) {
  const StsState& s = self.fitted();
  const Corpus& corpus = state_corpus(s);
  const auto& ids = a.ids;
  PyProgress interrupts;
  Matrix theta = without_gil([&] {
    // The vocabulary size has to be that of the training corpus, because the ids index the columns
    // of the fitted deviations.
    const std::vector<SparseDoc> docs = sparse_docs_of(ids, corpus.vocabulary.size(), 0);
    return sts_transform_docs(docs, content_of(s, s.kappa_topic, s.kappa_sentiment), s.sigma, interrupts);
  });
  return to_numpy(std::move(theta));
}

// The level is checked before the fit, so a NaN raises the level's error even on an unfitted
// model.
nb::object topic_word_at(const PySts& self, const LevelArgs& a) {
  check_finite("level", a.level);  // a NaN or infinite level would fill every row with NaN
  const StsState& s = self.fitted();
  return to_numpy(sts_topic_word_at(content_of(s, s.kappa_topic, s.kappa_sentiment), a.level));
}

// Every training document's Laplace covariance at its stored mean, under the last E-step's
// Sigma and deviations when the fit kept them (keep_eta_cov=False), else the final ones.
EtaCovRecompute recompute_job(const PySts& self) {
  const StsState& s = self.fitted();
  // Tested here and not inside the job, so a state without its corpus fails before a job is handed
  // out. The documents' words are needed again, since the stored means alone do not give the
  // covariances.
  if (!s.corpus) throw_runtime_error("no corpus retained; cannot recompute eta_cov");
  const std::size_t l = latent_size(s);
  // The job holds the state by reference and does its work only when called, so the state must
  // neither be replaced nor destroyed before then.
  return EtaCovRecompute{s.corpus->docs.size(), l, [&s, l](Progress& progress) {
                           // An E-step matrix with no rows marks one that was not kept, and the
                           // final matrix takes its place; the Sigma below is chosen the same way,
                           // by emptiness. The three belong to one E-step, so they have to be
                           // stored or left empty together, or the covariances would mix two
                           // iterations.
                           const StsContent content =
                               content_of(s, s.kappa_topic_estep.rows > 0 ? s.kappa_topic_estep : s.kappa_topic,
                                          s.kappa_sentiment_estep.rows > 0 ? s.kappa_sentiment_estep
                                                                           : s.kappa_sentiment);
                           const std::vector<SparseDoc> docs =
                               sparse_docs_of(s.corpus->docs, s.corpus->vocabulary.size(), 0);
                           const Matrix nu = sts_recompute_eta_cov(docs, s.eta_mean, content,
                                                                   s.sigma_estep.empty() ? s.sigma : s.sigma_estep,
                                                                   progress);
                           // The covariances are computed in double and narrowed to float only at
                           // the end, which keeps the rounding out of the computation itself. The
                           // order of the entries is unchanged.
                           std::vector<float> out(nu.data.size());
                           for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(nu.data[i]);
                           return out;
                         }};
}

// Columns [first, first + count) of the regression coefficients.
nb::object coefficient_columns(const StsState& s, std::size_t first, std::size_t count) {
  // gamma exists only for a fit with a design, so both effect properties raise here for a model
  // fitted without covariates.
  if (!s.gamma) throw_runtime_error("model was fit without a prevalence design");
  const Matrix& g = *s.gamma;
  // Keeps a row per row of gamma and narrows only the columns. No bounds are checked, so the
  // caller has to keep first + count within gamma's columns.
  Matrix out(g.rows, count);
  for (std::size_t r = 0; r < g.rows; ++r)
    std::copy_n(g.row(r).begin() + static_cast<std::ptrdiff_t>(first), count, out.row(r).begin());
  return to_numpy(std::move(out));
}

// The view points into the state and its corpus and copies neither, so it is valid only while that
// state is in place.
TopicView topic_view(const PySts& self) {
  const StsState& s = self.fitted();
  const Corpus& c = state_corpus(s);
  return TopicView{&s.topic_word, &c.vocabulary, static_cast<std::size_t>(s.settings.num_topics), &c};
}

// A null covariance pointer tells the shared eta code that the fit did not keep the covariances.
// The other fields refer to or are taken from the state, so the view should be built for each read
// and not stored.
EtaResultsView eta_view(const PySts& self) {
  const StsState& s = self.fitted();
  return EtaResultsView{s.settings.num_topics, &s.eta_mean, s.kept_eta_cov ? &*s.kept_eta_cov : nullptr, s.sigma,
                        s.last_bound, s.bound_history, s.converged};
}

// Binds the tables and functions above to the Python class. Properties that go through s.fitted()
// depend on a fit, while `initialization` can also be read without one.
void add_class_sts_members(nb::class_<PySts>& cls) {
  def_init<PySts>(cls, kInit, settings_arg);
  def_fit<PySts>(cls, kFit, fit);

  // topic_names is its own: its setter words a wrong count as "expected {K} topic names, got {n}".
  def_common_members<PySts>(cls, kInit, topic_view,
                            {{"num_topics", [](const PySts& s) { return repr_value(s.settings.num_topics); }}},
                            {.topic_names = false});
  // A state's own record wins over the object's. With neither present, as on a newly constructed
  // model, the property is None and does not raise.
  def_property<PySts>(cls, props::initialization, [](const PySts& s) -> nb::object {
    const std::optional<std::string>& i = s.state ? s.state->initialization : s.initialization;
    return i ? nb::object(py_str(*i)) : nb::none();
  });
  def_property<PySts>(cls, props::topic_word, [](const PySts& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PySts>(cls, props::doc_topic, [](const PySts& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PySts>(cls, "sentiment", kNdF64,
                      "The fitted sentiment of every topic in every training document, documents x topics. "
                      "Available after fit.",
                      [](const PySts& s) { return to_numpy(s.fitted().sentiment); });
  def_property<PySts>(cls, props::eta_mean,
                      [](const PySts& s) { return to_numpy(view_eta_mean(eta_view(s))); });
  def_property<PySts>(cls, props::eta_cov, [](const PySts& s) { return eta_cov_array(eta_view(s)); });
  // The first K-1 columns of gamma: for K = 5, columns 0 to 3. There is one fewer than there are
  // topics, as the prevalence part has K-1 components.
  def_property<PySts>(cls, props::prevalence_effects, [](const PySts& s) {
    const StsState& st = s.fitted();
    return coefficient_columns(st, 0, static_cast<std::size_t>(st.settings.num_topics - 1));
  });
  def_property<PySts>(cls, "sentiment_effects", kNdF64,
                      "Regression coefficients of the sentiment covariates on every topic's sentiment, covariates x "
                      "topics. Available after fit.",
                      [](const PySts& s) {
                        // The sentiment block starts right after the prevalence one: for K = 5,
                        // first = 4 and count = 5, columns 4 to 8. The two properties together
                        // cover the 2K-1 columns without overlap.
                        const StsState& st = s.fitted();
                        const std::size_t k = static_cast<std::size_t>(st.settings.num_topics);
                        return coefficient_columns(st, k - 1, k);
                      });
  def_property<PySts>(cls, props::bound, [](const PySts& s) { return nb::float_(s.fitted().last_bound); });
  def_property<PySts>(cls, props::bound_history, [](const PySts& s) {
    nb::list out;
    for (double b : s.fitted().bound_history) out.append(nb::float_(b));
    return out;
  });
  // Built from the same values as bound_history, so the two have to agree in length and order.
  def_property<PySts>(cls, props::fit_history,
                      [](const PySts& s) { return numbered_history(s.fitted().bound_history); });
  def_converged<PySts>(cls, [](const PySts& s) { return nb::bool_(s.fitted().converged); });
  def_property<PySts>(cls, props::feature_names,
                      [](const PySts& s) { return str_list(s.fitted().feature_names); });
  def_property<PySts>(cls, props::vocabulary,
                      [](const PySts& s) { return str_list(state_corpus(s.fitted()).vocabulary); });
  def_property<PySts>(cls, props::doc_names,
                      [](const PySts& s) { return str_list(state_corpus(s.fitted()).doc_names); });
  def_property_rw<PySts>(
      cls, props::topic_names, [](const PySts& s) { return str_list(s.fitted().topic_names); },
      [](PySts& s, nb::handle value) {
        std::vector<std::string> names = to_string_list("names", value);
        // Compared with the settings and not with the state, so a wrong count is refused whether
        // or not the model is fitted.
        if (names.size() != s.settings.num_topics)
          throw_value_error(fmt("expected {} topic names, got {}", s.settings.num_topics, names.size()));
        if (s.state) s.state->topic_names = std::move(names);
      });

  def_reader<PySts>(cls, kTopicWordAt, topic_word_at);
  def_reader<PySts>(cls, kTransform, transform);
  // The reader gets only the job; the covariances are computed when it is called.
  def_recompute_eta_cov<PySts>(cls, recompute_job);
  // Saving and loading name the same kind, which must stay so for a saved model to load again.
  def_save<PySts>(cls, ModelKind::Sts);
  def_load_record<PySts, StsState>(cls, ModelKind::Sts, eta_object_from_record<PySts>);
}

}  // namespace

// The signature text comes from kInit, so a changed default shows up in the help without an edit
// here. The members are added before the class is registered.
void add_class_sts(nb::module_& m) {
  auto cls = model_class<PySts>(m, "STS", kInit.signature(),
      "Structural topic and sentiment-discourse model: logistic-normal topic proportions whose prior means "
      "regress on optional prevalence covariates, and one sentiment component per topic and document that "
      "shifts the topic's words along learned deviations; fitted by Laplace variational EM with Poisson "
      "regression M-steps for the word deviations."
      " `fit` takes a Corpus or token lists with one sentiment seed per document and optional prevalence "
      "covariates, and yields `topic_word`, `doc_topic` and every document's topic sentiment (`sentiment`, "
      "documents x topics).");
  add_class_sts_members(cls);
  register_class(m, cls, "STS");
}

// The table is a template argument of the registration, so name, signature and help text come from
// kLasso and none is written out again.
void add_sts_functions(nb::module_& m) {
  add_function<kLasso, sts_poisson_lasso>(m);
}

}  // namespace sts_binding

// The qualification matters: without sts_binding:: the name would find this very function and
// recurse without end. These two wrappers give the outer namespace its entry points, while the
// rest stays inside sts_binding.
void add_class_sts(nb::module_& m) { sts_binding::add_class_sts(m); }
void add_sts_functions(nb::module_& m) { sts_binding::add_sts_functions(m); }

}  // namespace merova::py
