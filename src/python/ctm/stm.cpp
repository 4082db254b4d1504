// The STM class: the structural topic model, a CTM whose document prior means regress on
// prevalence covariates and whose topic-word rows vary by content group (optionally crossed
// with time periods). The constructor and settings are the CTM's; fit checks its arguments in
// a fixed order, builds the design and the grouping, and runs the batch engine with the
// interpreter lock released; transform, word_contrast, top words and coherence read the fitted
// globals; the eta members and posterior utilities are the logistic-normal ones; save/load use
// the model file of kind 6.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/ctm/posterior.hpp"
#include "models/ctm/stm_state.hpp"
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

namespace stm_binding {
namespace {

// Pairs the settings with an optional fitted state; `state` may be empty, and code that needs a
// fit goes through fitted().
struct PyStm : EtaModelObject<StmState> {};

// The fit's arguments as converted: the options; then, after the tolerance's check, the
// documents and the covariates' checks, the prevalence design (given as `prevalence` or as
// `covariates`), the content grouping, the priors' checks, beta_init and progress.
struct StmFitArgs {
  // Converted with the plain options, so the names are ready when design_of and levels_of pass
  // them on at steps 3 and 4.
  std::optional<std::vector<std::string>> prevalence_names;
  std::optional<std::vector<std::string>> content_names;
  double content_smooth, content_prior_var;
  std::string content_prior;
  std::uint64_t iters;
  double convergence_tol;
  std::string gamma_prior;
  double gamma_enet;
  std::optional<double> em_tol;
  bool keep_eta_cov;
  std::optional<std::uint64_t> num_threads;
  std::uint64_t spectral_projection_threshold = 10000;  // not shown in the signature
  // Converted after the options, in this order.
  bool by_prevalence = false, by_covariates = false, by_content = false, by_content_time = false;
  double tolerance = 0.0;
  Corpus corpus;
  // Two keywords for one design. check_one_design refuses both together, so fit can pick one by
  // its flag.
  std::optional<PrevalenceDesign> prevalence, covariates;
  // An intermediate value: levels_of fills it and grouping_of moves it out, so it is spent by the
  // time fit runs.
  ContentGrouping levels;  // the content levels, crossed with the periods into `grouping`
  std::optional<ContentGrouping> grouping;
  std::optional<Matrix> beta_init;
  PyProgress progress;
};
using FitKeys = KeywordTable<StmFitArgs, StmFitArgs, PyStm>;
double tolerance_of(const StmFitArgs& a) { return fit_tolerance("STM.fit", a.convergence_tol, a.em_tol); }
// Runs at step 1 on the flags alone, so the conflict is reported before the documents or either
// design are converted.
void check_one_design(const StmFitArgs& a) {
  if (a.by_prevalence && a.by_covariates) throw_value_error("STM.fit: pass either prevalence= or covariates=, not both");
}
// Periods without a content label still count as a content fit, so content_time alone is enough to
// turn on the grouping and its checks.
bool with_content(const StmFitArgs& a) { return a.by_content || a.by_content_time; }
Corpus stm_corpus_of(const CallSite&, nb::handle data) {
  Corpus corpus = nonempty_corpus_arg(data);
  require_words(corpus);
  return corpus;
}
// Passing at least one kind of covariate is required. The content settings are checked just when a
// content fit is asked for, and content_smooth just with periods, the one case where fit gives it
// weight. Zero is allowed for content_smooth and turns the tie between periods off;
// content_prior_var must be above zero, as the l1 weight in fit divides by it.
void check_covariates(const StmFitArgs& a) {
  if (!a.by_prevalence && !a.by_covariates && !with_content(a))
    throw_value_error("STM needs prevalence and/or content covariates; use CTM for neither");
  if (with_content(a)) {
    check_finite_positive("content_prior_var", a.content_prior_var);
    if (a.by_content_time) check_finite_nonnegative("content_smooth", a.content_smooth);
  }
}
// The prevalence design under either keyword, a row per document.
std::optional<PrevalenceDesign> design_of(const StmFitArgs& a, const CallSite&, nb::handle h) {
  // None gives an empty optional, which fit later takes as no regression on covariates.
  if (h.is_none()) return std::nullopt;
  // The document count comes from the corpus, so this has to run after step 2.
  return prevalence_design_arg(h, a.prevalence_names, a.corpus.docs.size());
}
// When content_time is given without content, the handle here is None and is still passed on, so
// content_levels_arg settles what a missing label column means. Without either keyword the result
// is an empty grouping that grouping_of ignores.
ContentGrouping levels_of(const StmFitArgs& a, const CallSite&, nb::handle h) {
  if (!with_content(a)) return {};
  return content_levels_arg(h, a.content_names, a.corpus.docs.size());
}
// Takes the arguments as non-const because it consumes a.levels. It therefore has to run after
// levels_of, and once; both sit at step 4, with content listed before content_time.
std::optional<ContentGrouping> grouping_of(StmFitArgs& a, const CallSite&, nb::handle h) {
  if (!with_content(a)) return std::nullopt;
  return content_grouping_arg(std::move(a.levels), h, a.corpus.docs.size());
}
// gamma_enet is tested just for the "l1" prior. The range test is written as a negation so that
// NaN fails it: both comparisons with NaN are false, and the negation turns that into the error. 0
// is refused and 1 is accepted.
void check_priors(const StmFitArgs& a) {
  if (a.content_prior != "l2" && a.content_prior != "l1")
    throw_value_error(fmt("content_prior must be \"l2\" or \"l1\", got {}", quote_escaped(a.content_prior)));
  if (a.gamma_prior != "pooled" && a.gamma_prior != "l1")
    throw_value_error(fmt("gamma_prior must be \"pooled\" or \"l1\", got {}", quote_escaped(a.gamma_prior)));
  if (a.gamma_prior == "l1" && !(a.gamma_enet > 0.0 && a.gamma_enet <= 1.0))
    throw_value_error("gamma_enet must be in (0, 1]");
}
// The last argument is a constant false, as the structural model runs on the batch engine and has
// no "svi" choice.
std::optional<Matrix> beta_init_of(const PyStm& self, const StmFitArgs& a, const CallSite&, nb::handle h) {
  return check_beta_init(h, static_cast<std::size_t>(self.settings.num_topics), a.corpus.vocabulary.size(), false);
}
// Conversion follows the trailing numbers, and list order within one number. Step 1 derives the
// tolerance and refuses two designs; step 2 reads the corpus and then checks that covariates were
// given; step 3 builds the design; step 4 makes the levels, crosses them with the periods and
// checks the priors; then come beta_init at 5 and progress at 6. A new entry needs a number above
// those of the fields it reads.
const FitKeys kFit{
    {"STM.fit", 2,
     "Fit on a Corpus or a list of token lists with prevalence covariates (one row per document), a "
     "content covariate (one label per document), content time periods, or several; returns self."
     MEROVA_DOC_SPECTRAL_SETUP MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&StmFitArgs::corpus, stm_corpus_of>("data", nullptr, 2),
     FitKeys::noting<&StmFitArgs::by_prevalence>(FitKeys::at<&StmFitArgs::prevalence, design_of>("prevalence", "None", 3)),
     {"prevalence_names", "None", FitKeys::set_opt<&StmFitArgs::prevalence_names, to_string_list>, nullptr},
     FitKeys::noting<&StmFitArgs::by_content>(FitKeys::at<&StmFitArgs::levels, levels_of>("content", "None", 4)),
     {"content_names", "None", FitKeys::set_opt<&StmFitArgs::content_names, to_string_list>, nullptr},
     FitKeys::noting<&StmFitArgs::by_content_time>(
         FitKeys::at<&StmFitArgs::grouping, grouping_of>("content_time", "None", 4)),
     {"content_smooth", "1.0", FitKeys::set<&StmFitArgs::content_smooth, to_f64>, nullptr},
     {"content_prior_var", "0.5", FitKeys::set<&StmFitArgs::content_prior_var, to_f64>, nullptr},
     {"content_prior", "'l2'", FitKeys::set<&StmFitArgs::content_prior, to_string>, nullptr},
     {"iters", "500", FitKeys::set<&StmFitArgs::iters, to_u64>, nullptr},
     {"convergence_tol", "1e-05", FitKeys::set<&StmFitArgs::convergence_tol, to_f64>, nullptr},
     {"gamma_prior", "'pooled'", FitKeys::set<&StmFitArgs::gamma_prior, to_string>, nullptr},
     {"gamma_enet", "1.0", FitKeys::set<&StmFitArgs::gamma_enet, to_f64>, nullptr},
     FitKeys::at<&StmFitArgs::beta_init, beta_init_of>("beta_init", "None", 5),
     {"em_tol", "None", FitKeys::set_opt<&StmFitArgs::em_tol, to_f64>, nullptr},
     FitKeys::noting<&StmFitArgs::by_covariates>(FitKeys::at<&StmFitArgs::covariates, design_of>("covariates", "None", 3)),
     {"keep_eta_cov", "True", FitKeys::set<&StmFitArgs::keep_eta_cov, to_bool>, nullptr},
     {"num_threads", "None", FitKeys::set_opt<&StmFitArgs::num_threads, to_u64>, nullptr},
     {"spectral_projection_threshold", "...", FitKeys::set<&StmFitArgs::spectral_projection_threshold, to_u64>,
      nullptr},
     FitKeys::progress<&StmFitArgs::progress>(6),
     FitKeys::derived<&StmFitArgs::tolerance, tolerance_of>(1),
     FitKeys::check<check_one_design>(1),
     FitKeys::check<check_covariates>(2),
     FitKeys::check<check_priors>(4)}};
// eta_prior_mean is converted before the fit is checked, the documents after.
struct TransformArgs {
  std::vector<std::vector<std::uint32_t>> docs;  // matched against the training vocabulary once the fit is checked
  // One row per new document; its shape is checked in transform, where the number of documents is
  // also known.
  std::optional<Matrix> eta_prior_mean;
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PyStm>;
// Words are looked up in the training vocabulary, so the ids match the columns of the fitted
// topics.
std::vector<std::vector<std::uint32_t>> docs_of(const PyStm& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, fitted_corpus(self.fitted().corpus).vocabulary);
}
const TransformKeys kTransform{
    {"STM.transform", 1,
     "Topic proportions of new documents (rows of K) against the fitted topics and covariance, each "
     "with the prior mean mu or, given `eta_prior_mean` (float64, one row of K-1 per document), its "
     "own row: for a held-out document with covariates x, [1, x] @ prevalence_effects.",
     kNdF64},
    {TransformKeys::at<&TransformArgs::docs, docs_of>("data", nullptr, 1),
     {"eta_prior_mean", "None", TransformKeys::set_opt<&TransformArgs::eta_prior_mean, to_f64_array2>, nullptr}}};
// The groups are read once the fit, its content groups and the topic are checked.
struct ContrastArgs {
  // Kept at 64 bits as converted; check_contrast bounds it by the number of topics before it is
  // used in an offset.
  std::uint64_t topic;
  std::size_t group_a = 0, group_b = 0;
  std::uint64_t n;
};
using ContrastKeys = KeywordTable<ContrastArgs, ContrastArgs, PyStm>;
// Declared ahead of the table because kWordContrast names both functions as template arguments,
// while their bodies come later.
void check_contrast(const PyStm& self, const ContrastArgs& a);
std::size_t group_of(const PyStm& self, const CallSite& site, nb::handle value);
// check_contrast is listed before the two groups at the same step, so a model without content
// groups is reported as such instead of as an unknown group name.
const ContrastKeys kWordContrast{
    {"STM.word_contrast", 4,
     "The n words whose probability within `topic` most favours content group `group_a` over "
     "`group_b` (names or indices of `groups`), as (word, log ratio) pairs, highest first.",
     kWordScores},
    {{"topic", nullptr, ContrastKeys::set<&ContrastArgs::topic, to_u64>, nullptr},
     ContrastKeys::check<check_contrast>(1),
     ContrastKeys::at<&ContrastArgs::group_a, group_of>("group_a", nullptr, 1),
     ContrastKeys::at<&ContrastArgs::group_b, group_of>("group_b", nullptr, 1),
     {"n", "10", ContrastKeys::set<&ContrastArgs::n, to_u64>, nullptr}}};

// Shared by the contrast and the content properties, so that they raise the same message.
constexpr const char* kNoContent = "model was fit without content covariates";

// Leaves self unchanged and returns a new state, so a failed run does not disturb an earlier fit
// from within this function. It takes the large inputs out of the arguments by moving them, which
// makes the arguments good for one call.
StmState fit(PyStm& self, StmFitArgs& a) {
  const auto& prevalence_names = a.prevalence_names;
  const double content_smooth = a.content_smooth, content_prior_var = a.content_prior_var;
  const std::string& content_prior = a.content_prior;
  const double gamma_enet = a.gamma_enet;
  const bool gamma_l1 = a.gamma_prior == "l1";
  const double tol = a.tolerance;
  // Read the vocabulary and documents from this local from here on; a.corpus has been moved from.
  Corpus corpus = std::move(a.corpus);
  const std::size_t v = corpus.vocabulary.size();

  // The design's column names, the group names and the grouping's shape, which the fit's
  // record keeps beside the engine's result.
  std::vector<std::string> feature_names, group_names;
  // Both stay 0 when no content grouping is given, the same value the properties return before a
  // fit.
  std::uint64_t num_base_groups = 0, num_time_periods = 0;
  // At most one of the two was given. With neither, this moves an empty optional, and the blocks
  // that test `design` are skipped.
  std::optional<PrevalenceDesign> design = a.by_prevalence ? std::move(a.prevalence) : std::move(a.covariates);
  if (design) {
    // The intercept leads, matching the first coefficient row. With names age and year the list
    // becomes intercept, age, year: one more entry than the design has covariates.
    feature_names.push_back("intercept");
    const std::vector<std::string> names =
        prevalence_names ? *prevalence_names : default_feature_names(design->num_covariates);
    feature_names.insert(feature_names.end(), names.begin(), names.end());
  }
  std::optional<ContentGrouping>& grouping = a.grouping;
  // The shape is copied out now because the state needs it after the engine has run; the
  // grouping's names and document ids are moved into other owners further down.
  if (grouping) {
    num_base_groups = grouping->num_base;
    num_time_periods = grouping->num_times;
  }

  // Copied so that the run without the lock does not go through the Python object.
  const CtmSettings settings = self.settings;  // checked by the constructor or the load
  // A new generator from the stored seed at each fit, so repeated fits begin from the same stream.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  const std::size_t k = static_cast<std::size_t>(settings.num_topics);
  std::optional<Matrix>& beta_init = a.beta_init;
  PyProgress& progress = a.progress;

  CtmBatchOptions o;
  o.num_topics = k;
  o.num_words = v;
  o.iters = a.iters;
  o.em_tol = tol;
  o.sigma_shrink = settings.sigma_shrink;
  // Takes the matrix out of the design, which is why the column names were settled above.
  if (design) o.prevalence = std::move(design->design);
  if (grouping) {
    // Must be read before the names are moved out at the end of this block, or the group count
    // could come out as zero.
    const std::uint64_t groups = grouping->names.size();
    // Document ids and group count travel together; each id is an index below `groups`, the same
    // index that group_names and topic_word_by_group use.
    o.content = ContentGroups{std::move(grouping->group_of_doc), groups};
    // Periods of one level are tied only when there are at least two and the walk has weight.
    o.content_time = ContentTimeRw{a.by_content_time && content_smooth > 0.0 && grouping->num_times >= 2,
                                   grouping->num_base, grouping->num_times, content_smooth};
    group_names = std::move(grouping->names);
  }
  o.content_prior_var = content_prior_var;
  // Under "l1" the penalty weight is the reciprocal of the prior variance: the default 0.5 gives
  // 2.0, and a smaller variance gives a stronger pull to zero. Under "l2" the weight is 0 and the
  // variance set on the line above applies.
  o.content_l1 = content_prior == "l1" ? 1.0 / content_prior_var : 0.0;
  o.init_spectral = settings.init_spectral;
  // Moved, not copied; a.beta_init is spent afterwards.
  if (beta_init) o.beta_init = std::move(*beta_init);
  // gamma_enet is passed under either prior, but its range has been checked just for "l1".
  o.gamma_prior = GammaPrior{gamma_l1 ? GammaPriorKind::L1 : GammaPriorKind::Pooled, gamma_enet};
  o.keep_eta_cov = a.keep_eta_cov;
  o.diagonal = settings.variational == "diagonal";
  o.spectral_projection_threshold = a.spectral_projection_threshold;
  // Limits the count before narrowing it, so a request above INT_MAX does not wrap to a negative
  // or small number. None becomes 0.
  o.num_threads = a.num_threads ? static_cast<int>(std::min<std::uint64_t>(*a.num_threads, INT_MAX)) : 0;

  // The options were completed before this point, so the lambda deals in plain C++ values; it must
  // not touch Python objects directly while the lock is released.
  return without_gil([&] {
    CtmFitResult result = fit_ctm_batch(corpus.docs, o, rng, progress);
    StmState s;
    // Comes after the engine has finished with corpus.docs, since the corpus moves into the state
    // here. It stores the part shared with the correlated model; the lines below add what is
    // particular to this one.
    hold_eta_fit(s, settings, std::move(result), std::move(corpus));
    // Empty when the fit had no prevalence design.
    s.feature_names = std::move(feature_names);
    // Empty when the fit had no content grouping; the `groups` property relies on that to tell the
    // two cases apart.
    s.groups = std::move(group_names);
    s.num_base_groups = num_base_groups;
    s.num_time_periods = num_time_periods;
    return s;
  });
}

// A document of a content group reads its group's rows (the last E-step's when kept).
EtaCovRecompute recompute_job(const PyStm& self) {
  const StmState& s = self.fitted();
  EtaCovInputs in = eta_cov_inputs(s);
  // Both the group rows and the per-document groups are needed to pick a row. If either is absent,
  // the inputs stay as eta_cov_inputs made them.
  if (s.topic_word_by_group && !s.doc_groups.empty()) {
    // Prefers the rows of the last E-step, because the document posteriors were computed against
    // those and the final rows may have been updated since. The pointer refers into the fitted
    // state, so it is valid only while that state lives.
    in.topic_word_by_group = s.topic_word_by_group_estep ? &*s.topic_word_by_group_estep : &*s.topic_word_by_group;
    in.doc_groups = s.doc_groups;
  }
  return engine_eta_cov_job(s.corpus ? &*s.corpus : nullptr, in);
}

// Two routes to the same engine call: one prior mean shared by all documents, or a matrix with a
// row for each. The topics and the covariance are the fitted ones in both.
nb::object transform(const PyStm& self, const TransformArgs& a) {
  const std::optional<Matrix>& prior = a.eta_prior_mean;
  const StmState& s = self.fitted();
  const auto& docs = a.docs;
  const Matrix& tw = s.topic_word;
  // Without a given prior every document uses the fitted mean, whatever covariates the training
  // documents had.
  if (!prior) {
    PyProgress interrupts;
    Matrix theta =
        without_gil([&] { return transform_docs_parallel(tw, s.mu, s.sigma, docs, interrupts); });
    return to_numpy(std::move(theta));
  }
  // The prior needs a row per document and a column per free coordinate, which is K-1. With K = 20
  // and 5 documents the shape must be (5, 19). The test stands here because it needs the converted
  // documents and the fitted mean together.
  if (prior->rows != docs.size() || prior->cols != s.mu.size())
    throw_value_error(fmt("eta_prior_mean must have shape ({}, {}); got [{}, {}]", docs.size(), s.mu.size(),
                          prior->rows, prior->cols));
  PyProgress interrupts;
  Matrix theta =
      without_gil([&] { return transform_docs_parallel(tw, *prior, s.sigma, docs, interrupts); });
  return to_numpy(std::move(theta));
}

// A group by index (a non-negative int, bool or __index__ object) or by name.
std::size_t content_group_index(const std::vector<std::string>& groups, nb::handle value) {
  // A bool passes this test because Python's bool is an int, so True selects group 1. A str has no
  // __index__ and goes on to the name lookup.
  if (PyIndex_Check(value.ptr()) != 0) {
    // PyNumber_Index returns a new reference, which steal takes over without another increment. A
    // null result means __index__ itself raised, and that exception is passed on as it is.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    const unsigned long long i = PyLong_AsUnsignedLongLong(index.ptr());
    // The all-ones value is both the error marker and a legal result for 2^64-1, so the pending
    // exception has to be consulted as well. Without an error that value goes on to the range test
    // and fails there.
    if (!(i == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      // Valid indices run from 0 to size - 1: with three groups, 2 is the last and 3 is refused.
      if (i >= groups.size()) throw_value_error("group index out of range");
      return static_cast<std::size_t>(i);
    }
    // The overflow error must be cleared first, or it would still be pending when the ValueError
    // below is raised.
    PyErr_Clear();  // negative or beyond 64 bits: neither an index nor a name
  } else if (PyUnicode_Check(value.ptr())) {
    const std::string name = to_string("group", value);
    // Names match exactly, including case, and the position found is the index of the group's
    // rows.
    const auto it = std::find(groups.begin(), groups.end(), name);
    if (it == groups.end()) throw_value_error(fmt("unknown group {}", quote_escaped(name)));
    return static_cast<std::size_t>(it - groups.begin());
  }
  // Reached by values that are neither index nor str, such as 1.5 or None, and by integers that
  // did not fit, such as -1.
  throw_value_error("group must be a name (str) or index (int)");
}

// Gives word_contrast its preconditions: a fit exists, the group rows are present and the topic is
// in range. With 10 topics the last valid one is 9. word_contrast repeats none of these tests, so
// it depends on this check running first.
void check_contrast(const PyStm& self, const ContrastArgs& a) {
  const StmState& s = self.fitted();
  if (!s.topic_word_by_group) throw_runtime_error(kNoContent);
  if (a.topic >= s.settings.num_topics) throw_value_error("topic out of range");
}
// Looks in the fitted group names, so when periods were crossed with levels the value must name or
// index a crossed group.
std::size_t group_of(const PyStm& self, const CallSite&, nb::handle value) {
  return content_group_index(self.fitted().groups, value);
}

// The words that most separate group a from group b within one topic: ln(A_w / B_w) with both
// floored at 1e-300, highest first (IEEE total order), equal scores by word id.
nb::object word_contrast(const PyStm& self, const ContrastArgs& a) {
  const std::uint64_t topic = a.topic, n = a.n;
  const StmState& s = self.fitted();
  const std::size_t ga = a.group_a, gb = a.group_b;
  // Dereferenced without a test because check_contrast has already refused a state that lacks
  // these rows.
  const Array3& rows = *s.topic_word_by_group;
  const std::vector<std::string>& vocabulary = fitted_corpus(s.corpus).vocabulary;
  const std::size_t v = vocabulary.size();
  // The rows are stored group first, then topic, then word. With d1 = 10 topics and d2 = 1000
  // words, group 2 and topic 3 start at (2 * 10 + 3) * 1000 = 23000.
  const double* row_a = rows.data.data() + (ga * rows.d1 + topic) * rows.d2;
  const double* row_b = rows.data.data() + (gb * rows.d1 + topic) * rows.d2;
  std::vector<double> score(v);
  // The floor keeps the ratio and its logarithm finite when a probability is zero. For 0.02
  // against 0.01 the score is ln 2, about 0.693; for 0.01 against 0 it is ln(1e298), about 686;
  // two zeros give 0. If both groups are the same, every score is 0 and the words come out in id
  // order.
  for (std::size_t w = 0; w < v; ++w) score[w] = std::log(std::fmax(row_a[w], 1e-300) / std::fmax(row_b[w], 1e-300));
  std::vector<std::size_t> ids(v);
  // Starting from ascending ids is what lets the stable sort leave equal scores in id order.
  std::iota(ids.begin(), ids.end(), std::size_t{0});
  // Sorts the whole vocabulary whatever n is. Comparing integer-like keys from total_order_key
  // gives a consistent order for any double, which the sort requires.
  std::stable_sort(ids.begin(), ids.end(),
                   [&](std::size_t x, std::size_t y) { return total_order_key(score[x]) > total_order_key(score[y]); });
  nb::list out;
  // An n above the vocabulary size returns all words, and n = 0 an empty list. The explicit 64-bit
  // type is needed because n and v may have different integer types on some platforms.
  for (std::size_t i = 0; i < std::min<std::uint64_t>(n, v); ++i)
    out.append(nb::make_tuple(py_str(vocabulary[ids[i]]), nb::float_(score[ids[i]])));
  return out;
}

// Decides by an empty list, since the names have no optional around them.
const std::vector<std::string>& group_names(const StmState& s) {
  if (s.groups.empty()) throw_runtime_error(kNoContent);
  return s.groups;
}

// [k, g, w] of the stored rows [g][k][w].
nb::object topic_word_by_group_array(const StmState& s) {
  if (!s.topic_word_by_group) throw_runtime_error(kNoContent);
  // Swaps the first two axes, as the engine keeps groups outermost while callers index by topic
  // first.
  return to_numpy_swapped(*s.topic_word_by_group);
}

// K and G are taken from the row counts of the two main-effect matrices and V from the length of
// m; the interaction data must hold K * G * V values for the reshape to be right.
nb::object content_kappa_dict(const StmState& s) {
  if (!s.content_kappa) throw_runtime_error(kNoContent);
  const ContentKappa& c = *s.content_kappa;
  // The interaction rows k*G + g are the (K, G, V) array in row-major order.
  const std::size_t k = c.kappa_topic.rows, g = c.kappa_cov.rows, v = c.m.size();
  nb::dict d;
  d["m"] = to_numpy(c.m);
  d["kappa_topic"] = to_numpy(c.kappa_topic);
  d["kappa_cov"] = to_numpy(c.kappa_cov);
  // With 3 groups, row 5 of the interaction matrix is 1 * 3 + 2, so it appears as [1, 2] in the
  // array. The data needs no reordering, just the three-part shape.
  d["kappa_interaction"] = new_numpy_array(c.kappa_interaction.data.data(), {k, g, v});
  return d;
}

}  // namespace

// The class object has to exist before members are attached, and it is registered after the last
// of them. The bodies of the properties run when they are read, not here.
void add_class_stm(nb::module_& m) {
  auto cls = model_class<PyStm>(
      m, "STM", kStmKeywords.signature(),
      "Structural topic model: a correlated topic model whose document prior means are a regression on "
      "prevalence covariates (intercept first) and whose topic-word distributions may vary by a content "
      "covariate, optionally crossed with time periods tied by a random walk. Fitted by variational EM with "
      "a per-document Laplace posterior."
      " `fit` takes a Corpus or token lists with optional prevalence covariates (one row per document) and "
      "content labels, and yields `topic_word`, `doc_topic`, the covariates' effects on topic prevalence "
      "(`prevalence_effects`) and, with a content covariate, `topic_word_by_group`.",
      /*subclassable=*/true);  // the one class Python code may derive from
  def_eta_class_members<PyStm>(cls, kStmKeywords, ModelKind::Stm);
  def_fit<PyStm>(cls, kFit, fit);

  // ---- properties ----
  def_property<PyStm>(cls, "num_base_groups", "int",
                      "The number of content-covariate levels before crossing with time periods (0 before a "
                      "content fit).",
                      [](const PyStm& s) { return nb::int_(s.state ? s.state->num_base_groups : 0); });
  // Follows the same rule as num_base_groups: 0 without a fit, no error.
  def_property<PyStm>(cls, "num_time_periods", "int",
                      "The number of time periods of the content covariate (0 when no periods are given).",
                      [](const PyStm& s) { return nb::int_(s.state ? s.state->num_time_periods : 0); });
  def_eta_results<PyStm>(cls, eta_results_view<PyStm>);
  def_recompute_eta_cov<PyStm>(cls, recompute_job);
  // A fit with content covariates alone has no coefficients, so it raises here even though the
  // model is fitted.
  def_property<PyStm>(cls, props::prevalence_effects, [](const PyStm& s) {
    const StmState& st = s.fitted();
    if (!st.gamma) throw_runtime_error("model was fit without prevalence covariates");
    return to_numpy(*st.gamma);
  });
  // Unlike prevalence_effects, this returns an empty list for a fit without a prevalence design.
  def_property<PyStm>(cls, props::feature_names,
                      [](const PyStm& s) { return str_list(s.fitted().feature_names); });
  def_property<PyStm>(cls, props::groups, [](const PyStm& s) { return str_list(group_names(s.fitted())); });
  // Two errors are possible: fitted() handles a model without a fit, and the helper one whose fit
  // had no content groups.
  def_property<PyStm>(cls, "topic_word_by_group", kNdF64,
                      "Word distribution of every topic at every content level, topics x groups x words. Available "
                      "after fit.",
                      [](const PyStm& s) { return topic_word_by_group_array(s.fitted()); });
  def_property<PyStm>(cls, props::content_kappa,
                      [](const PyStm& s) { return content_kappa_dict(s.fitted()); });

  // Built from the settings, so it is available on a model that has not been fitted.
  def_repr<PyStm>(cls, {{"num_topics", [](const PyStm& s) { return repr_value(s.settings.num_topics); }},
                        {"variational", [](const PyStm& s) { return s.settings.variational; }}});

  // ---- new documents, contrasts ----
  def_reader<PyStm>(cls, kTransform, transform);
  // The table's checks and conversions come first; word_contrast then receives a valid topic and
  // two resolved group indices.
  def_reader<PyStm>(cls, kWordContrast, word_contrast);

  register_class(m, cls, "STM");
}

}  // namespace stm_binding

// The public entry point; the helpers behind it keep their names inside stm_binding, where they
// cannot clash with those of another model's binding.
void add_class_stm(nb::module_& m) { stm_binding::add_class_stm(m); }

}  // namespace merova::py
