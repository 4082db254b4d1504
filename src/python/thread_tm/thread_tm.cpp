// The reply-thread topic model: the experimental class ThreadTM (fit checks its nineteen
// arguments in a fixed order, runs the variational EM with the lock released and stores one
// ThreadTmState; transform scores new reply forests; readouts copy out of the state; save/load
// use the model file of kind 57) and the module function thread_tm_fit, the EM on
// integer-encoded documents, parents and groups returning the raw fit as plain lists (not
// behind the gate).
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"
#include "core/inspect/top_words.hpp"
#include "models/thread_tm/analyses.hpp"
#include "models/thread_tm/fit.hpp"
#include "core/numeric/linalg.hpp"
#include "models/thread_tm/forest.hpp"
#include "models/thread_tm/state.hpp"
#include "models/thread_tm/transform.hpp"
#include "python/bindings.hpp"
#include "python/corpus/corpus.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/experimental.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"
#include "python/thread_tm/thread_tm_inputs.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace thread_tm_binding {
namespace {

// Fits topic models whose documents reply to one another, and serves prediction, analyses and
// storage from the fitted state. The minimal function takes integer-coded data and returns raw
// lists, while the class works on documents and labels: construct checks the settings, fit builds
// one state, and transform and the analyses read it. Keyword tables carry much of the control
// flow, because their numbered steps decide which argument is converted or checked first. Topic
// coordinates are log-ratios to the last topic, so K topics need K-1 numbers. The long
// computations take a progress object that lets Ctrl-C through.
struct MinimalFitArgs {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::int64_t> parents;
  std::vector<std::uint64_t> groups;
  std::uint64_t num_groups, num_topics, num_types, em_iters;
  double em_tol;
  std::uint64_t seed;
};
using MinimalFitKeys = KeywordTable<MinimalFitArgs, MinimalFitArgs>;
// Entries with a nullptr default are required; the last three carry theirs as Python text. The
// conversion functions fill MinimalFitArgs, so the function below starts from typed values and
// checks ranges and consistency alone.
const MinimalFitKeys kMinimalFit{
    {"thread_tm_fit", SIZE_MAX,
     "A minimal, experimental fit entry point for trying the reply-threaded topic model on real corpora. `docs` "
     "are token-id lists, `parents[d]` is document d's parent index (a negative value marks a root), `groups[d]` "
     "is d's covariate group id in 0..num_groups (all zeros with num_groups 1 means no covariate) and "
     "`num_types` is the vocabulary size. Returns the raw fit: the topic-word matrix (K x V), the eta means "
     "(D x (K-1)), the group anchors (G x (K-1)), kappa, sigma2, p0 and the bound history. Take softmax of "
     "[eta, 0] for a document's topic proportions and of [anchor, 0] for a group's prevalence; the raw eta and "
     "anchors give the tree-prior predictive means for held-out scoring. `em_iters` and `em_tol` bound the EM "
     "loop; `seed` makes the fit deterministic."},
    {{"docs", nullptr, MinimalFitKeys::set<&MinimalFitArgs::docs, to_u32_lists>, nullptr},
     {"parents", nullptr, MinimalFitKeys::set<&MinimalFitArgs::parents, to_i64_list>, nullptr},
     {"groups", nullptr, MinimalFitKeys::set<&MinimalFitArgs::groups, to_u64_list>, nullptr},
     {"num_groups", nullptr, MinimalFitKeys::set<&MinimalFitArgs::num_groups, to_u64>, nullptr},
     {"num_topics", nullptr, MinimalFitKeys::set<&MinimalFitArgs::num_topics, to_u64>, nullptr},
     {"num_types", nullptr, MinimalFitKeys::set<&MinimalFitArgs::num_types, to_u64>, nullptr},
     {"em_iters", "150", MinimalFitKeys::set<&MinimalFitArgs::em_iters, to_u64>, nullptr},
     {"em_tol", "1e-6", MinimalFitKeys::set<&MinimalFitArgs::em_tol, to_f64>, nullptr},
     {"seed", "13", MinimalFitKeys::set<&MinimalFitArgs::seed, to_u64>, nullptr}}};

// Checks the shapes and ids that the estimator uses as array indices, then fits and returns plain
// lists. No model object or state is created.
nb::object thread_tm_fit(MinimalFitArgs& a) {
  const std::vector<std::vector<std::uint32_t>>& docs = a.docs;
  const std::vector<std::int64_t>& parents = a.parents;
  const std::vector<std::uint64_t>& groups = a.groups;
  const std::uint64_t num_groups = a.num_groups, num_topics = a.num_topics, num_types = a.num_types;
  const std::uint64_t em_iters = a.em_iters, seed = a.seed;
  const double em_tol = a.em_tol;

  const std::size_t n_docs = docs.size();
  if (num_topics < 2) throw_value_error("num_topics must be >= 2");
  if (num_types < 1) throw_value_error("num_types must be >= 1");
  // Run before the parents are used. Any negative number marks a root, a wider rule than the -1
  // that transform accepts.
  validate_reply_forest(parents, n_docs, RootMarker::AnyNegative);
  if (groups.size() != n_docs)
    throw_value_error(fmt("groups has {} entries but there are {} documents", groups.size(), n_docs));
  // Treats num_groups = 0 as a single group, so the loop below then accepts group id 0 alone.
  const std::uint64_t n_groups = std::max<std::uint64_t>(1, num_groups);
  for (std::size_t d = 0; d < n_docs; ++d)
    if (groups[d] >= n_groups)
      throw_value_error(fmt("groups[{}] = {} out of range; must be below max(1, num_groups) = {}", d, groups[d],
                            n_groups));
  // Token ids select columns of the topic-word table. With num_types = 3 the valid ids are 0, 1
  // and 2, and the message gives the document and the position of the first bad one.
  for (std::size_t d = 0; d < n_docs; ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i)
      if (docs[d][i] >= num_types)
        throw_value_error(fmt("docs[{}][{}] = {} out of range; token ids must be below num_types ({})", d, i,
                              docs[d][i], num_types));
  // Comes after the range checks, since K-1 is meaningful from two topics upwards, and before the
  // inputs are filled.
  check_fit_sizes(n_docs, num_topics, num_types, n_groups);

  ThreadTmInputs in;
  in.parents = parents;
  in.groups = groups;
  in.num_groups = num_groups;
  in.num_topics = num_topics;
  in.num_types = num_types;
  in.em_iters = em_iters;
  in.em_tol = em_tol;
  PyProgress interrupts;  // no reports: Ctrl-C is seen once per EM iteration and tree step
  // The generator is made inside the call from the seed alone, so equal arguments start from the
  // same random stream. The lambda handles no Python objects, because the lock is released while
  // it runs.
  const ThreadTmFit fit = without_gil([&] {
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
    return fit_thread_tm_em_minimal(docs, in, rng, interrupts);
  });
  // The order is the interface: topic-word, eta, anchors, kappa, sigma2, p0, bound history. The
  // lists are created after the lock is held again.
  return nb::make_tuple(rows_to_lists(fit.topic_word), rows_to_lists(fit.doc_eta), rows_to_lists(fit.group_anchor),
                        nb::float_(fit.kappa), nb::float_(fit.sigma2), nb::float_(fit.p0),
                        floats_to_list(fit.bound_history));
}

using PyThreadTm = ModelObject<ThreadTmSettings, ThreadTmState>;

constexpr const char* kName = "ThreadTM";

using ThreadKeys = KeywordTable<ThreadTmSettings, ThreadTmSettings>;
// Besides parsing the constructor's keywords, the table reports them back for the settings
// property through each entry's last function. The two blend weights stay empty when not given,
// which is distinct from a weight of 0.
const ThreadKeys kInit{
    "ThreadTM",
    1,
    {
        {"num_topics", nullptr, ThreadKeys::set<&ThreadTmSettings::num_topics, to_u64>,
         ThreadKeys::report<&ThreadTmSettings::num_topics>},
        {"em_iters", "150", ThreadKeys::set<&ThreadTmSettings::em_iters, to_u64>,
         ThreadKeys::report<&ThreadTmSettings::em_iters>},
        {"seed", "13", ThreadKeys::set<&ThreadTmSettings::seed, to_u64>, ThreadKeys::report<&ThreadTmSettings::seed>},
        {"coupling", "\"parent\"", ThreadKeys::set<&ThreadTmSettings::coupling, to_string>,
         ThreadKeys::report<&ThreadTmSettings::coupling>},
        {"blend_alpha", "None", ThreadKeys::set_opt<&ThreadTmSettings::blend_alpha, to_f64>,
         ThreadKeys::report<&ThreadTmSettings::blend_alpha>},
        {"blend_beta", "None", ThreadKeys::set_opt<&ThreadTmSettings::blend_beta, to_f64>,
         ThreadKeys::report<&ThreadTmSettings::blend_beta>},
    }};

// parents as given; once the fit is checked the covariates (against the fitted group labels) and
// the fit's checks, then the documents, their reply forest and the covariates' checks, then the
// content levels (against the fitted levels, or the forest's depths).
struct TransformArgs {
  std::optional<std::vector<std::int64_t>> parents;  // None: every document a thread root
  std::optional<std::vector<std::int64_t>> covariates;
  // Records that content was passed before it is converted. The check of the fit runs early and
  // needs this fact, while the levels themselves can be read only once the documents and the
  // forest exist.
  bool by_content = false;
  // Vocabulary ids per document; transform moves them out, so later code must take the document
  // count from the moved list.
  std::vector<std::vector<std::uint32_t>> docs;
  // One parent per document after validation, with -1 for a root; filled even when no parents were
  // given.
  std::vector<std::int64_t> forest;
  // One level index per document, or empty when content was not passed.
  std::optional<std::vector<std::uint64_t>> content;
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PyThreadTm>;
// These functions are template arguments of the table below and need to be declared before it;
// their bodies follow further down.
std::optional<std::vector<std::int64_t>> transform_covariates_of(const PyThreadTm& self, const CallSite&,
                                                                 nb::handle h);
void check_transform_fit(const PyThreadTm& self, const TransformArgs& a);
std::vector<std::vector<std::uint32_t>> transform_docs_of(const PyThreadTm& self, const CallSite&, nb::handle h);
std::vector<std::int64_t> transform_forest_of(const TransformArgs& a);
void check_transform_covariates(const PyThreadTm& self, const TransformArgs& a);
std::optional<std::vector<std::uint64_t>> transform_content_of(const PyThreadTm& self, const TransformArgs& a,
                                                               const CallSite&, nb::handle h);
// The numbers rank the steps and equal numbers run in listed order. Rank 1 reads the covariates
// and checks the fit, rank 2 reads documents, then builds the forest, then checks the covariates'
// length and range, and rank 3 reads content. Moving an entry can therefore make a step read a
// field that is still empty.
const TransformKeys kTransform{
    {"transform", 4,
     "Topic proportions (N x K) of a new reply forest with every fitted quantity held fixed; "
     "without `parents` every document is a thread root, without `covariates` its anchor is "
     "the mean of the group anchors.",
     kNdF64},
    {TransformKeys::at<&TransformArgs::docs, transform_docs_of>("data", nullptr, 2),
     {"parents", "None", TransformKeys::set_opt<&TransformArgs::parents, to_i64_list>, nullptr},
     TransformKeys::at<&TransformArgs::covariates, transform_covariates_of>("covariates", "None", 1),
     TransformKeys::noting<&TransformArgs::by_content>(
         TransformKeys::at<&TransformArgs::content, transform_content_of>("content", "None", 3)),
     TransformKeys::check<check_transform_fit>(1),
     TransformKeys::derived<&TransformArgs::forest, transform_forest_of>(2),
     TransformKeys::check<check_transform_covariates>(2)}};
// Two readers without arguments, whose binding errors name the call "method()".
const MethodKeys kGroupLabels{
    {"ThreadTM.group_labels", 0, "The G covariate group labels, in group_prevalence row order.", "list[str]", nullptr,
     "method"},
    std::initializer_list<MethodKeys::Entry>{}};
const MethodKeys kBlendWeights{
    {"ThreadTM.blend_weights", 0,
     "The blend's parent, root and anchor weights with their standard errors, as a dict.", "dict[str, float]", nullptr,
     "method"},
    std::initializer_list<MethodKeys::Entry>{}};
constexpr ParamList kTopWords{"top_words", {"n", "topic", "weights"}, 0, 1};
constexpr ParamList kCoherence{"coherence", {"n", "coherence_type", "texts"}, 0, 1};

// The experimental gate comes first, so without it the caller hears about the gate rather than
// about a bad setting.
ThreadTmSettings construct(ThreadTmSettings& s) {
  require_experimental(kName);
  check_thread_tm_settings(s.num_topics, s.em_iters, s.coupling, s.blend_alpha, s.blend_beta);
  return s;
}

// Prepares the inputs, points the estimator at them, runs the EM unlocked and then moves the
// prepared data into a new state. The state is returned by value, so an error or an interrupt on
// the way leaves the object's previous fit alone.
ThreadTmState fit(PyThreadTm& self, ThreadFitArgs& a) {
  require_experimental(kName);
  const ThreadTmSettings& settings = self.settings;
  // Owns all data of the fit. It must stay alive and unmoved until the EM returns, because the
  // inputs below hold pointers into it.
  ThreadFitInputs prepared = prepare_thread_fit(settings, a);
  ThreadTmInputs in;
  in.parents = prepared.effective_parents;
  in.groups = prepared.groups;
  in.num_groups = prepared.num_groups;
  in.num_topics = settings.num_topics;
  in.num_types = prepared.vocabulary.size();
  in.em_iters = settings.em_iters;
  // A null pointer tells the estimator that the part is absent; otherwise it points at the value
  // inside the optional, which prepared keeps alive. The same holds for content and seeding below.
  in.blend = prepared.blend ? &*prepared.blend : nullptr;
  in.content = prepared.content ? &*prepared.content : nullptr;
  in.seeding = prepared.seeding ? &*prepared.seeding : nullptr;
  PyProgress interrupts;  // Ctrl-C is seen within every E-step and tree step
  // The settings and prepared are captured by reference and stay unchanged while the lock is
  // released.
  ThreadTmFit result = without_gil([&] {
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
    return fit_thread_tm_em_full(prepared.docs, in, rng, interrupts);
  });
  // Filled after the EM, since the moves below empty the containers that the estimator was
  // reading.
  ThreadTmState s;
  s.settings = settings;
  s.vocabulary = std::move(prepared.vocabulary);
  s.group_labels = std::move(prepared.group_labels);
  s.topic_names = std::move(prepared.topic_names);
  s.seed_matches = std::move(prepared.seed_matches);
  s.content_labels = std::move(prepared.content_labels);
  s.depth_bins = std::move(prepared.depth_bins);
  // Saves the parents the fit really used. The checks in transform and persistence look here for
  // an entry of 0 or more to learn whether there were reply edges.
  s.parents = std::move(prepared.effective_parents);
  s.covariates = std::move(prepared.groups);
  s.corpus = std::move(prepared.corpus);
  // Hands over the numeric estimates by move; result should not be read after this.
  store_thread_tm_fit(s, std::move(result));
  return s;
}

// One signed id per entry of a covariates or content argument against fitted labels: integers
// as given, whole finite numbers, or labels by their position in `labels`.
std::vector<std::int64_t> parse_fitted_labels(nb::handle obj, const std::vector<std::string>& labels) {
  // Tries three readings from strict to loose: integers, then numbers, then text. A failed reading
  // is not an error yet, so both kinds of exception are swallowed, except what pass_interrupts
  // lets through. Trying integers first keeps large ids exact, as a double would round them beyond
  // 2^53.
  try {
    return to_i64_list("covariates", obj);
  } catch (nb::python_error& e) {
    pass_interrupts(e);
  } catch (Error&) {
  }
  std::optional<std::vector<double>> numbers;
  // Accepts ids that arrive as floats, as happens when an integer column is stored as floating
  // point.
  try {
    numbers = to_f64_list("covariates", obj);
  } catch (nb::python_error& e) {
    pass_interrupts(e);
  } catch (Error&) {
  }
  if (numbers) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < numbers->size(); ++i) {
      // The value 2.0 becomes 2, while 2.5, NaN and infinity raise with their position. Very large
      // values are clamped before the cast, because converting a double outside the 64-bit range
      // is undefined in C++; 1e19 becomes the largest id and fails the callers' range check.
      const double v = (*numbers)[i];
      if (!std::isfinite(v) || v != std::floor(v))
        throw_value_error(fmt("covariates[{}] = {} is not a whole number; pass integer group ids or "
                              "string/categorical labels matching the fitted groups",
                              i, v));
      // Values beyond the signed range are out of range of any group; keep them there.
      ids.push_back(v >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                    : v <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                   : static_cast<std::int64_t>(v));
    }
    // Numeric ids are returned without comparing them with the labels; the callers check the
    // range.
    return ids;
  }
  std::optional<std::vector<std::string>> texts;
  try {
    texts = to_string_list("covariates", obj);
  } catch (nb::python_error& e) {
    pass_interrupts(e);
  } catch (Error&) {
  }
  if (!texts)
    throw_value_error("covariates must be integer group ids or string/categorical labels matching the fitted groups");
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    // A text label becomes the position of its first match: with labels a, b the value b gives 1.
    // An unknown label raises and lists the fitted ones.
    const auto it = std::find(labels.begin(), labels.end(), (*texts)[i]);
    if (it == labels.end())
      throw_value_error(fmt("covariates[{}] = {} is not one of the fitted group labels {}", i,
                            quote_escaped((*texts)[i]), quoted_list(labels)));
    ids.push_back(it - labels.begin());
  }
  return ids;
}

// The inverse of a saved (K-1) x (K-1) covariance, or 1/v on the diagonal when none is kept.
std::vector<double> precision_from_saved(const std::vector<double>& cov, double v, std::size_t k1) {
  // A full k1 x k1 matrix selects the inverse; a saved matrix of another size, such as an empty
  // one, falls back to a diagonal built from v. For k1 = 2 and v = 0.5 that diagonal gives 2, 0,
  // 0, 2.
  if (cov.size() == k1 * k1) return spd_inverse_logdet(cov, k1).inverse;
  std::vector<double> p(k1 * k1, 0.0);
  for (std::size_t i = 0; i < k1; ++i) p[i * k1 + i] = 1.0 / v;
  return p;
}

std::optional<std::vector<std::int64_t>> transform_covariates_of(const PyThreadTm& self, const CallSite&,
                                                                 nb::handle h) {
  // Asked for before the None test, so an unfitted model is reported even when no covariates were
  // passed.
  const ThreadTmState& st = self.fitted();
  if (h.is_none()) return std::nullopt;
  return parse_fitted_labels(h, st.group_labels);
}
// Refuses fits that cannot support prediction before the documents are converted, which is the
// costly part.
void check_transform_fit(const PyThreadTm& self, const TransformArgs& a) {
  const ThreadTmState& st = self.fitted();
  // A first dimension of 0 is how the state marks a fit without content levels.
  if (a.by_content && st.topic_word_by_group.d0 == 0)
    throw_value_error("content= was passed to transform, but the model was not fit with a content covariate; refit "
                      "with content= or drop it here");
  // Transform builds its priors from these two variances, or from the covariances saved beside
  // them, so a non-finite value means that the tree part was not estimated. The branches below
  // pick the message from the most basic cause to the least.
  if (!std::isfinite(st.sigma2) || !std::isfinite(st.p0)) {
    // Say what the fit lacked: no reply edges at all, or edges but an EM too short to reach the
    // tree step (it starts at the sixteenth iteration), or variances that came out non-finite.
    const bool replies = std::any_of(st.parents.begin(), st.parents.end(), [](std::int64_t p) { return p >= 0; });
    if (!replies)
      throw_value_error("transform needs a model fit with a reply tree; this model was fit with parents=None (the "
                        "step/root variances are undefined). Refit with parents, or use CTM for tree-free inference.");
    // One bound is kept per EM iteration, so at most 15 entries show that iteration 16, where the
    // tree step begins, was not reached.
    if (st.bound_history.size() <= 15)
      throw_value_error(fmt("transform needs a model fit with a reply tree; this model was fit with parents but "
                            "em_iters={}, and the tree step starts at EM iteration 16, so the step/root variances "
                            "are undefined. Refit with em_iters >= 16.",
                            st.settings.em_iters));
    throw_value_error(fmt("transform needs a model fit with a reply tree; this model was fit with parents but its "
                          "step/root variances came out non-finite (sigma2={}, p0={}). Refit the model.",
                          st.sigma2, st.p0));
  }
}
std::vector<std::vector<std::uint32_t>> transform_docs_of(const PyThreadTm& self, const CallSite&, nb::handle h) {
  // Words are mapped with the fitted vocabulary, so that token ids line up with the columns of the
  // saved topic_word.
  auto docs = docs_to_vocab_ids_exact(h, self.fitted().vocabulary);
  if (docs.empty()) throw_value_error("data is empty");
  return docs;
}
// Runs once the document count is known, because both the default forest and the validation depend
// on it.
std::vector<std::int64_t> transform_forest_of(const TransformArgs& a) {
  const std::size_t n = a.docs.size();
  // No parents means n separate roots: three documents give -1, -1, -1.
  if (!a.parents) return std::vector<std::int64_t>(n, -1);
  // Here -1 alone marks a root; other negative values are refused, unlike in the minimal function.
  validate_reply_forest(*a.parents, n, RootMarker::MinusOneOnly);
  return *a.parents;
}
void check_transform_covariates(const PyThreadTm& self, const TransformArgs& a) {
  if (!a.covariates) return;
  // A fit without group labels still has one group, hence the lower limit of 1 and the single
  // valid id 0.
  const std::size_t n = a.docs.size(), g = std::max<std::size_t>(1, self.fitted().group_labels.size());
  if (a.covariates->size() != n)
    throw_value_error(fmt("covariates has {} entries but there are {} documents", a.covariates->size(), n));
  // The sign is tested before the cast, since a negative id turned unsigned would become a huge
  // number. With 3 groups, 0 to 2 pass and 3 raises.
  for (const std::int64_t id : *a.covariates)
    if (id < 0 || static_cast<std::uint64_t>(id) >= g)
      throw_value_error(fmt("covariates has group id {}, but the model was fit with {} group(s); valid ids are 0 "
                            "through {}",
                            id, g, g - 1));
}
// Produces level ids in one of two ways, from the reply depth or from labels, and puts both
// through the same range check.
std::optional<std::vector<std::uint64_t>> transform_content_of(const PyThreadTm& self, const TransformArgs& a,
                                                               const CallSite&, nb::handle content) {
  if (content.is_none()) return std::nullopt;
  const ThreadTmState& st = self.fitted();
  const std::size_t n = a.docs.size();
  std::vector<std::int64_t> levels;
  // Strings are handled first because a string is itself a sequence and would otherwise be tried
  // as a list of labels.
  if (nb::isinstance<nb::str>(content)) {
    const std::string text = nb::cast<std::string>(content);
    if (text != "depth")
      throw_value_error(fmt("content must be \"depth\" or a per-document label sequence, got {}", quote_escaped(text)));
    // Depth levels are defined by the bins of the fit, so a model fitted on explicit labels has
    // nothing to compare depths with.
    if (st.depth_bins.empty())
      throw_value_error("the model was not fit with content=\"depth\"; pass the content labels it was fit with "
                        "instead");
    // Uses the new documents' forest with the bins saved at fit time, so a depth falls into the
    // level it had in training.
    const DepthLevels d = depth_content_levels(a.forest, st.depth_bins);
    levels.assign(d.levels.begin(), d.levels.end());
  } else {
    levels = parse_fitted_labels(content, st.content_labels);
    if (levels.size() != n)
      throw_value_error(fmt("content has {} entries but there are {} documents", levels.size(), n));
  }
  // Needed because integer labels come back from parse_fitted_labels as given, without having been
  // compared with the fitted levels.
  for (const std::int64_t l : levels)
    if (l < 0 || static_cast<std::uint64_t>(l) >= st.num_content_levels)
      throw_value_error(fmt("content level {} is out of range; the model has {} level(s)", l, st.num_content_levels));
  // The check above has ruled out negative values, so the change to unsigned keeps each number.
  return std::vector<std::uint64_t>(levels.begin(), levels.end());
}

// Rebuilds the estimator's priors from the saved state and infers the topic mixes of the new
// documents with those quantities held fixed. The model itself is read and not changed.
nb::object transform(const PyThreadTm& self, TransformArgs& a) {
  const ThreadTmState& st = self.fitted();
  const std::size_t k = st.settings.num_topics, k1 = k - 1;
  const std::optional<std::vector<std::int64_t>>& covariates = a.covariates;
  TransformInputs in;
  // Moves the documents, so n is taken from in.docs; a.docs is empty afterwards.
  in.docs = std::move(a.docs);
  const std::size_t n = in.docs.size();
  const std::vector<std::int64_t>& forest = a.forest;
  const std::size_t g = std::max<std::size_t>(1, st.group_labels.size());
  // Anchors are recovered from the saved proportions as log-ratios to the last topic, the inverse
  // of softmax([anchor, 0]). The row 0.5, 0.25, 0.25 becomes ln 2, or about 0.693, and 0.
  Matrix anchors(st.group_prevalence.rows, k1);
  for (std::size_t r = 0; r < anchors.rows; ++r) {
    // The floor of 1e-12 on both parts of the ratio prevents a logarithm of zero and a division by
    // zero when a topic has no mass in a group.
    const double last = std::max(st.group_prevalence(r, k1), 1e-12);
    for (std::size_t j = 0; j < k1; ++j) anchors(r, j) = std::log(std::max(st.group_prevalence(r, j), 1e-12) / last);
  }
  // With covariates each document points at its own group's anchor row.
  if (covariates) {
    in.groups.assign(covariates->begin(), covariates->end());
    in.anchors = std::move(anchors);
  } else {
    // Without covariates the anchors are averaged as log-ratios, which in general differs from
    // averaging the proportions. Anchors 0 and 2 give 1, a softmax share of about 0.73, while the
    // shares 0.5 and 0.88 would average 0.69.
    Matrix mean(1, k1, 0.0);
    for (std::size_t r = 0; r < anchors.rows; ++r)
      for (std::size_t j = 0; j < k1; ++j) mean(0, j) += anchors(r, j);
    for (std::size_t j = 0; j < k1; ++j) mean(0, j) /= static_cast<double>(g);
    // All documents refer to row 0, the one row that the mean anchor matrix has.
    in.groups.assign(n, 0);
    in.anchors = std::move(mean);
  }
  // Replies are tied to their thread root rather than to the comment they answer. In the forest
  // -1, 0, 1 the third document is coupled to document 0 instead of 1.
  if (st.settings.coupling == "root") {
    in.parents = compute_root_parents(forest);
  } else {
    in.parents = forest;
    // A blend keeps the direct parents and adds both fitted weights, since a reply then depends on
    // its parent and its root together.
    if (st.settings.coupling == "blend") {
      in.is_blend = true;
      in.blend_alpha = st.blend_alpha;
      in.blend_beta = st.blend_beta;
    }
  }
  // Roots vary around their anchor with one covariance and replies around their coupling target
  // with another, so two precisions are needed. p0 and sigma2 stand in when the full matrix was
  // not saved.
  in.root_precision = precision_from_saved(st.sigma_root, st.p0, k1);
  in.edge_precision = precision_from_saved(st.sigma_edge, st.sigma2, k1);
  in.topic_word = st.topic_word;
  // The level-specific word tables are used when content was passed. A content fit called without
  // it falls back on topic_word, the average over levels.
  if (a.content) {
    in.content_levels = std::move(*a.content);
    in.content_rows = st.topic_word_by_group;
  }
  in.kappa = st.kappa;
  PyProgress interrupts;
  // The inputs are complete by now, so the unlocked call needs nothing from Python but the
  // interrupt polls.
  Matrix theta = without_gil([&] { return transform_reply_forest(in, interrupts); });
  return to_numpy(std::move(theta));
}

// Reads the state directly instead of through fitted(), so that printing an unfitted model works.
std::string thread_tm_repr(const PyThreadTm& self) {
  const ThreadTmSettings& s = self.settings;
  const std::string head = fmt("ThreadTM(num_topics={}, coupling={}", s.num_topics, quote_escaped(s.coupling));
  if (!self.state) return head + ", unfitted)";
  const ThreadTmState& st = *self.state;
  // Three decimals; "NaN", "inf", "-inf" for the special values.
  const auto f = [](double v) { return format_fixed(v, 3); };
  // The blend prints its two weights in the place of kappa, which is NaN under that coupling.
  if (s.coupling == "blend")
    return head + ", fitted, alpha=" + f(st.blend_alpha) + "\u00b1" + f(st.blend_alpha_se) + ", beta=" +
           f(st.blend_beta) + "\u00b1" + f(st.blend_beta_se) + ", sigma2=" + f(st.sigma2) + ")";
  return head + ", fitted, kappa=" + f(st.kappa) + ", sigma2=" + f(st.sigma2) + ")";
}

// A scalar estimate, NaN before a fit.
template <double ThreadTmState::*Field>
nb::object estimate(const PyThreadTm& s) {
  // Tests the state itself, so the properties built on this template can be read before a fit and
  // give NaN.
  return nb::float_(s.state ? (*s.state).*Field : ThreadTmState::nan);
}

// The fit a fitted record holds: empty topic names become the defaults.
std::optional<ThreadTmState> thread_tm_fit_of(ThreadTmState&& s) {
  // An empty result tells the loader that the record holds settings without a fit.
  if (!s.fitted) return std::nullopt;
  // Names are filled in here so that readers of a loaded fit find one name per topic even if the
  // record held none.
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.topic_word.rows);
  return std::move(s);
}

// Points into the state without copying, so a view must not outlive the state or survive a refit.
// The corpus pointer is null when none was retained.
TopicView topic_view(const PyThreadTm& s) {
  const ThreadTmState& st = s.fitted();
  return TopicView{&st.topic_word, &st.vocabulary, static_cast<std::size_t>(st.settings.num_topics),
                   st.corpus ? &*st.corpus : nullptr};
}

// Returns a reference into the state and raises if the corpus is absent; some callers use it for
// that check alone.
const Corpus& retained_corpus(const ThreadTmState& st) {
  if (!st.corpus) throw_runtime_error("no training corpus retained; refit the model");
  return *st.corpus;
}

// The analyses' keywords: draws and their seed, the interval, and a topic's word lists.
struct AnalysisGiven {
  // Shared by five tables, each of which sets only the fields it lists. These members have no
  // initialiser, so an analysis must read no field that its own table leaves out.
  std::uint64_t bootstrap, n_samples, seed, topic, n;
  double ci;
  std::size_t level_a = 0, level_b = 0;  // read against the fitted levels once the topic is checked
};
using AnalysisKeys = KeywordTable<AnalysisGiven, AnalysisGiven, PyThreadTm>;
// Declared early because the contrast table below takes both functions as template arguments.
void check_contrast_topic(const PyThreadTm& self, const AnalysisGiven& a);
std::size_t content_level_of(const PyThreadTm& self, const CallSite&, nb::handle level);
inline constexpr AnalysisKeys::Entry kSeedOf13[] = {
    {"seed", "13", AnalysisKeys::set<&AnalysisGiven::seed, to_u64>, nullptr}};
inline constexpr AnalysisKeys::Entry kTopicArg[] = {
    {"topic", nullptr, AnalysisKeys::set<&AnalysisGiven::topic, to_u64>, nullptr}};
inline constexpr AnalysisKeys::Entry kTenWords[] = {{"n", "10", AnalysisKeys::set<&AnalysisGiven::n, to_u64>, nullptr}};
// Has no seed keyword, so a caller controls the number of resamplings but not their random stream.
const AnalysisKeys kPersistence{
    {"persistence", 0,
     "How strongly a reply's topic mix tracks its coupling neighbour's (its parent, or its thread root under "
     "coupling=\"root\"): refits the retained corpus without the reply tree, regresses each reply's eta on its "
     "neighbour's (both centred on the reply's group mean), corrects the slope for the neighbour's posterior "
     "variance and attaches 95% intervals from `bootstrap` resamplings of whole threads. Returns a dict with "
     "observed_persistence, observed_ci, reliability, structural_kappa and structural_kappa_ci; a reliability "
     "<= 0 means the per-document eta are mostly noise and structural_kappa is NaN.",
     "dict[str, float | tuple[float, float]]"},
    {{"bootstrap", "400", AnalysisKeys::set<&AnalysisGiven::bootstrap, to_u64>, nullptr}}};
inline constexpr AnalysisKeys::Entry kPosteriorDraws[] = {
    {"n_samples", "400", AnalysisKeys::set<&AnalysisGiven::n_samples, to_u64>, nullptr}};
const AnalysisKeys kPosterior{
    {"posterior_doc_topic", 0,
     "Posterior-predictive topic proportions (D x K): the mean of softmax([eta, 0]) over `n_samples` draws of "
     "each document's eta from its full Laplace covariance (through its Cholesky factor), or from the stored "
     "diagonal where no full covariance is available. Fixed by `seed`.",
     kNdF64},
    {kPosteriorDraws, kSeedOf13}};
inline constexpr AnalysisKeys::Entry kPrevalenceDraws[] = {
    {"ci", "0.95", AnalysisKeys::set<&AnalysisGiven::ci, to_f64>, nullptr},
    {"n_samples", "2000", AnalysisKeys::set<&AnalysisGiven::n_samples, to_u64>, nullptr}};
const AnalysisKeys kPrevalenceMc{
    {"_group_prevalence_ci_mc", 0,
     "G x K x 4 [prevalence, ci_low, ci_high, sd] per group and topic from `n_samples` draws of the group "
     "anchor under its standard errors; the primitive behind merova.inspect.group_prevalence_ci, which attaches "
     "the labels. A group without finite standard errors gets NaN bounds.",
     kNdF64},
    {kPrevalenceDraws, kSeedOf13}};
const AnalysisKeys kContentTopWords{
    {"content_top_words", 2,
     "The `n` most probable words of topic `topic` at every content level, keyed by level label: how the "
     "topic's language shifts from level to level (root against deep replies, for instance). Needs a content "
     "fit.",
     "dict[str, list[str]]"},
    {kTopicArg, kTenWords}};
// The check and both levels share rank 1, so the listed order decides: the topic and the presence
// of a content fit are checked before a level is looked up. Without a content fit the caller then
// gets that message rather than an unknown level.
inline constexpr AnalysisKeys::Entry kContentLevels[] = {
    AnalysisKeys::check<check_contrast_topic>(1),
    AnalysisKeys::at<&AnalysisGiven::level_a, content_level_of>("level_a", nullptr, 1),
    AnalysisKeys::at<&AnalysisGiven::level_b, content_level_of>("level_b", nullptr, 1)};
const AnalysisKeys kContentContrast{
    {"content_word_contrast", 4,
     "Up to `n` (word, log_ratio) pairs that most separate topic `topic`'s language between two content levels "
     "(indices or labels), log_ratio = ln(beta_a / beta_b) highest first; the natural threaded readout contrasts "
     "the deepest level with the root level. Needs a content fit.",
     kWordScores},
    {kTopicArg, kContentLevels, kTenWords}};

// Checks the two preconditions, a retained corpus and at least one reply edge, before starting a
// refit that can take long.
nb::object persistence(const PyThreadTm& self, const AnalysisGiven& a) {
  const std::uint64_t bootstrap = a.bootstrap;
  const ThreadTmState& s = self.fitted();
  // Called for its exception; the returned reference is not needed, since the analysis receives
  // the whole state.
  retained_corpus(s);
  if (std::none_of(s.parents.begin(), s.parents.end(), [](std::int64_t p) { return p >= 0; }))
    throw_value_error("persistence needs a reply tree; this model was fit with parents=None");
  PyProgress interrupts;  // Ctrl-C is seen once per EM iteration of the refit and between replicates
  // A bootstrap of 0 is raised to 1 instead of being refused, unlike n_samples in the two analyses
  // below.
  const PersistenceResult r =
      without_gil([&] { return thread_tm_persistence(s, std::max<std::uint64_t>(bootstrap, 1), interrupts); });
  const auto pair = [](std::pair<double, double> p) { return nb::make_tuple(nb::float_(p.first), nb::float_(p.second)); };
  nb::dict d;
  d["observed_persistence"] = nb::float_(r.observed_persistence);
  d["observed_ci"] = pair(r.observed_ci);
  d["reliability"] = nb::float_(r.reliability);
  d["structural_kappa"] = nb::float_(r.structural_kappa);
  d["structural_kappa_ci"] = pair(r.structural_kappa_ci);
  return d;
}

// Averages the softmax of each draw, which differs from the softmax of the mean eta that doc_topic
// holds.
nb::object posterior_doc_topic(const PyThreadTm& self, const AnalysisGiven& a) {
  const std::uint64_t n_samples = a.n_samples, seed = a.seed;
  const ThreadTmState& s = self.fitted();
  // The result is a mean over the draws, which is undefined for none.
  if (n_samples == 0) throw_value_error("n_samples must be >= 1");
  PyProgress interrupts;  // polled once per document
  Matrix out = without_gil([&] { return thread_posterior_doc_topic(s, n_samples, seed, interrupts); });
  return to_numpy(std::move(out));
}

nb::object group_prevalence_ci_mc(const PyThreadTm& self, const AnalysisGiven& a) {
  const double ci = a.ci;
  const std::uint64_t n_samples = a.n_samples, seed = a.seed;
  const ThreadTmState& s = self.fitted();
  // Written as a negated condition so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(ci > 0.0 && ci < 1.0)) throw_value_error("ci must be in (0, 1)");
  if (n_samples == 0) throw_value_error("n_samples must be >= 1");
  PyProgress interrupts;  // the lock stays held; the polls still see Ctrl-C
  return to_numpy(thread_group_prevalence_ci_mc(s, ci, n_samples, seed, interrupts));
}

// Returns a list because the entries may have different shapes; entry d belongs to document d.
nb::object doc_topic_var_full(const PyThreadTm& self) {
  const ThreadTmState& s = self.fitted();
  const std::size_t k1 = s.doc_eta.cols;
  nb::list out;
  for (const std::vector<double>& entry : s.doc_topic_var_full) {
    // The size must fit k1 x k1 exactly before the vector is given that shape.
    if (entry.size() == k1 * k1 && k1 > 0) {
      out.append(numpy_from_vector(std::vector<double>(entry), {k1, k1}));
    } else {
      // An empty array holds the place of a document without a covariance, which keeps the later
      // entries aligned with their documents.
      out.append(numpy_from_vector(std::vector<double>(), {0, 0}));
    }
  }
  return out;
}

constexpr const char* kCollapsed =
    "kappa_ci collapsed to a zero-width interval at the persistence floor (kappa is pegged at the reversion clamp): "
    "the profile likelihood is maximized at the boundary, so the interval is not identified. Returning (lower, nan) "
    "rather than a false-precision zero-width CI; read this as strong persistence, not a tight CI.";

// Computes the profile interval anew at each read, then replaces an interval that has collapsed at
// the boundary.
nb::object kappa_ci(const PyThreadTm& self) {
  const ThreadTmState& s = self.fitted();
  std::pair<double, double> ci{ThreadTmState::nan, ThreadTmState::nan};
  // A NaN kappa, as without reply edges or under the blend, leaves the pair at (nan, nan) and does
  // not ask for the corpus.
  if (std::isfinite(1.0 - s.kappa)) {
    retained_corpus(s);
    const KappaProfileInputs in = kappa_profile_inputs(s);
    PyProgress interrupts;  // polled between chunks of grid jobs
    ci = without_gil([&] { return kappa_profile_interval(in, interrupts); });
  }
  // Both conditions must hold: a width below 1e-6 and a lower end at or below 0.0015. The pair
  // (0.001, 0.001) becomes (0.001, nan) with a warning, whereas (0.2, 0.2) is returned as it is.
  if (std::isfinite(ci.first) && std::isfinite(ci.second) && std::fabs(ci.second - ci.first) < 1e-6 &&
      ci.first <= 0.0015) {
    warn_user_checked(kCollapsed);
    ci.second = ThreadTmState::nan;
  }
  return nb::make_tuple(nb::float_(ci.first), nb::float_(ci.second));
}

// A content level argument as a level index: a non-negative integer below the level count, or
// the first level bearing a label.
std::size_t resolve_content_level(const ThreadTmState& s, nb::handle level) {
  // Integers are treated as positions and strings as labels, so the string "1" is searched among
  // the labels and is not taken as level 1.
  if (PyLong_Check(level.ptr())) {
    const long long sign = PyLong_AsLongLong(level.ptr());
    // The C call returns -1 both for the number -1 and on overflow, and the error flag separates
    // the two. An overflow is cleared and counted as not negative, which lets 2^63 go on to the
    // unsigned conversion and be reported as out of range; -3 is negative and drops to the last
    // error.
    const bool negative = sign == -1 && PyErr_Occurred() ? (PyErr_Clear(), false) : sign < 0;
    if (!negative) {
      std::uint64_t i = 0;
      bool converted = true;
      // A failed conversion falls through to the general message at the end, while an interrupt is
      // passed on.
      try {
        i = to_u64("level", level);
      } catch (nb::python_error& e) {
        pass_interrupts(e);
        converted = false;
      } catch (Error&) {
        converted = false;
      }
      if (converted) {
        // With 3 levels, indices 0 to 2 are returned and 3 raises with the level count.
        if (i >= s.num_content_levels)
          throw_value_error(
              fmt("content level {} out of range; the model has {} level(s)", i, s.num_content_levels));
        return static_cast<std::size_t>(i);
      }
    }
  } else if (PyUnicode_Check(level.ptr())) {
    const std::string label = to_string("level", level);
    // The first match wins if a label occurs twice, so the later one can be reached by its index
    // alone.
    for (std::size_t g = 0; g < s.content_labels.size(); ++g)
      if (s.content_labels[g] == label) return g;
    throw_value_error(fmt("content level {} is not one of the fitted levels {}", quote_escaped(label),
                          quoted_list(s.content_labels)));
  }
  throw_value_error("content level must be an integer index or a string label");
}

// The checks both content methods share after converting `topic`.
void check_content_topic(const ThreadTmState& s, std::uint64_t topic, const char* purpose) {
  // An empty table means that no content covariate was fitted, and the caller's purpose completes
  // the message. This test comes before the topic's, since a topic number is of no use without the
  // table.
  if (s.topic_word_by_group.size() == 0)
    throw_value_error(std::string("no content covariate was fit; pass content= to fit for ") + purpose);
  if (topic >= s.settings.num_topics) throw_value_error(fmt("topic {} out of range 0..{}", topic, s.settings.num_topics));
}

void check_contrast_topic(const PyThreadTm& self, const AnalysisGiven& a) {
  check_content_topic(self.fitted(), a.topic, "the level contrast");
}
std::size_t content_level_of(const PyThreadTm& self, const CallSite&, nb::handle level) {
  return resolve_content_level(self.fitted(), level);
}

// The table is stored level by level, then topic by topic, each row d2 words long. With 5 topics
// and 1000 words, level 2 and topic 3 start at (2 x 5 + 3) x 1000 = 13000. Neither index is
// checked here, so callers must have validated both.
const double* level_row(const ThreadTmState& s, std::size_t level, std::size_t topic) {
  const Array3& b = s.topic_word_by_group;
  return b.data.data() + (level * b.d1 + topic) * b.d2;
}

// Ranks the topic's word row separately at each level and returns the lists under the level
// labels.
nb::object content_top_words(const PyThreadTm& self, const AnalysisGiven& a) {
  const std::uint64_t topic = a.topic, n = a.n;
  const ThreadTmState& s = self.fitted();
  check_content_topic(s, topic, "per-level words");
  nb::dict out;
  const Array3& b = s.topic_word_by_group;
  for (std::size_t g = 0; g < b.d0; ++g) {
    nb::list words;
    for (std::uint32_t w : rank_words(level_row(s, g, topic), b.d2, n)) words.append(py_str(s.vocabulary[w]));
    // A level beyond the stored labels still gets a key, for example "level2".
    const std::string key = g < s.content_labels.size() ? s.content_labels[g] : fmt("level{}", g);
    out[py_str(key)] = words;
  }
  return out;
}

// Topic and levels were checked while the arguments were converted, so the rows can be addressed
// directly.
nb::object content_word_contrast(const PyThreadTm& self, const AnalysisGiven& a) {
  const std::uint64_t topic = a.topic, n = a.n;
  const ThreadTmState& s = self.fitted();
  const std::size_t la = a.level_a, lb = a.level_b;
  const std::size_t v = s.topic_word_by_group.d2;
  const double* row_a = level_row(s, la, topic);
  const double* row_b = level_row(s, lb, topic);
  // The floor keeps the ratio and its logarithm finite when a word has zero probability at a
  // level.
  const auto floored = [](double x) { return x > 1e-300 ? x : 1e-300; };  // NaN too
  std::vector<double> ratio(v);
  // Positive values favour level_a: probabilities 0.02 and 0.005 give ln 4, about 1.386. Equal
  // probabilities give 0.
  for (std::size_t w = 0; w < v; ++w) ratio[w] = std::log(floored(row_a[w]) / floored(row_b[w]));
  nb::list out;
  // Takes the highest ratios, so the list leans towards level_a; swapping the two levels brings
  // out the words of the other.
  for (std::uint32_t w : rank_words(ratio.data(), v, n))
    out.append(nb::make_tuple(py_str(s.vocabulary[w]), nb::float_(ratio[w])));
  return out;
}

nb::object content_kappa(const PyThreadTm& self) {
  const ThreadTmState& s = self.fitted();
  // An empty topic table stands for a fit without content and is returned as None rather than as
  // empty arrays.
  if (s.kappa_topic.size() == 0) return nb::none();
  const std::size_t k = s.settings.num_topics, g = s.num_content_levels, v = s.vocabulary.size();
  // Confirms that the flat vector has exactly k x g x v entries before it is given that shape.
  // With 2 topics, 3 levels and 10 words it must hold 60.
  ensure(s.kappa_interaction.size() == k * g * v, "content deviations do not match the levels");
  nb::dict d;
  d["m"] = to_numpy(s.m);
  d["kappa_topic"] = to_numpy(s.kappa_topic);
  d["kappa_cov"] = to_numpy(s.kappa_cov);
  // Passes a copy, so the array given to Python does not share memory with the state.
  d["kappa_interaction"] = numpy_from_vector(std::vector<double>(s.kappa_interaction.data), {k, g, v});
  return d;
}

nb::object topic_word_by_group(const PyThreadTm& self) {
  const ThreadTmState& s = self.fitted();
  // Swaps the first two axes, since the state stores levels first and the result has topics first.
  return s.topic_word_by_group.size() == 0 ? nb::none() : to_numpy_swapped(s.topic_word_by_group);
}

void add_class_thread_tm_analyses(nb::class_<PyThreadTm>& cls) {
  def_reader<PyThreadTm>(cls, kPersistence, persistence);
  def_reader<PyThreadTm>(cls, kPosterior, posterior_doc_topic);
  def_reader<PyThreadTm>(cls, kPrevalenceMc, group_prevalence_ci_mc);
  def_property<PyThreadTm>(cls, "doc_topic_var_full", "list[numpy.typing.NDArray[numpy.float64]]",
                           "The full (K-1) x (K-1) Laplace covariance of every training document's eta, as a list "
                           "(entries can differ in shape: a document without tokens has a (0, 0) array). Available "
                           "after fit.",
                           doc_topic_var_full);
  def_property<PyThreadTm>(
      cls, "kappa_ci", "tuple[float, float]",
      "95% profile-likelihood interval (lower, upper) of kappa, recomputed on every read: the scalar reply-tree "
      "field profiled over a grid of a = 1 - kappa with sigma2 and p0 re-optimised at each point. It is "
      "conditional on the topic fit, and the point estimate is biased towards kappa = 0 by the topic model's "
      "shrinkage, which the interval does not correct; it reflects the reversion ridge, not the anisotropy of "
      "the priors. persistence() supersedes it. (nan, nan) without reply edges or under coupling=\"blend\". "
      "Available after fit.",
      kappa_ci);
  def_reader<PyThreadTm>(cls, kContentTopWords, content_top_words);
  def_reader<PyThreadTm>(cls, kContentContrast, content_word_contrast);
  def_property<PyThreadTm>(cls, "content_kappa", "None",
                           "The content deviations m, kappa_topic (K, V), kappa_cov (G, V) and kappa_interaction "
                           "(K, G, V), with the keys and shapes of STM's content_kappa; None without a content fit. "
                           "Available after fit.",
                           content_kappa);
  def_property<PyThreadTm>(cls, "topic_word_by_group", "None",
                           "(K, G, V) word distribution of each topic at each content level, the layout of STM's "
                           "topic_word_by_group; None without a content fit. Available after fit.",
                           topic_word_by_group);
  def_property<PyThreadTm>(cls, "topic_word_marginal", "None",
                           "The level-averaged topic_word of a content fit, under the name cross-model content "
                           "diagnostics read; None without a content fit. Available after fit.",
                           [](const PyThreadTm& s) -> nb::object {
                             // Returns topic_word itself; the extra name lets a caller tell by
                             // None whether content was fitted.
                             const ThreadTmState& st = s.fitted();
                             return st.topic_word_by_group.size() == 0 ? nb::none() : to_numpy(st.topic_word);
                           });
}

void add_class_thread_tm_members(nb::class_<PyThreadTm>& cls) {
  def_init<PyThreadTm>(cls, kInit, construct);
  def_fit<PyThreadTm>(cls, kThreadFit, fit);
  def_reader<PyThreadTm>(cls, kTransform, transform);

  // The common members are its own: the repr shows the estimates, top_words and coherence name
  // the call without the class, and topic_names words a wrong count as "expected {K} topic names".
  def_property<PyThreadTm>(cls, "num_topics", "int", "K, the number of topics.",
                           [](const PyThreadTm& s) { return nb::int_(s.settings.num_topics); });
  def_property<PyThreadTm>(cls, "seed", "int", "The seed of the fit's generator.",
                           [](const PyThreadTm& s) { return nb::int_(s.settings.seed); });
  def_property<PyThreadTm>(cls, "coupling", "str",
                           "\"parent\", \"root\" or \"blend\": what a reply's topic prior is coupled to.",
                           [](const PyThreadTm& s) { return py_str(s.settings.coupling); });
  // Built from the constructor's table, so the keys match the keywords and a setting added there
  // appears here too.
  def_property<PyThreadTm>(
      cls, "settings", "dict[str, typing.Any]",
      "The constructor configuration as a JSON-serialisable dict keyed by the constructor's keywords.",
      [](const PyThreadTm& s) { return kInit.settings(s.settings); });
  def_property<PyThreadTm>(cls, "kappa", "float",
                           "Reversion strength 1 - a of the reply coupling: 0 is pure persistence, 1 no memory; NaN "
                           "before a fit, without a reply tree and under coupling=\"blend\".",
                           estimate<&ThreadTmState::kappa>);
  def_property<PyThreadTm>(cls, "p0", "float",
                           "Mean marginal variance of the fitted root covariance (NaN before a fit).",
                           estimate<&ThreadTmState::p0>);
  def_property<PyThreadTm>(cls, "sigma2", "float",
                           "Mean marginal variance of the fitted edge covariance (NaN before a fit).",
                           estimate<&ThreadTmState::sigma2>);
  static constexpr const char* kBlendNote =
      " NaN unless the model was fitted with coupling=\"blend\"; a weight pinned in the constructor has standard "
      "error 0, and the alpha and beta errors are NaN when the tree lacks the depth that separates them while the "
      "anchor's stays finite.";
  // Each string made here lives until the end of the def_property statement that uses it, which is
  // as long as the c_str() pointer is valid.
  const auto blend_doc = [](const char* head) { return std::string(head) + kBlendNote; };
  def_property<PyThreadTm>(cls, "blend_alpha", "float", blend_doc("Fitted parent weight of the blend.").c_str(),
                           estimate<&ThreadTmState::blend_alpha>);
  def_property<PyThreadTm>(cls, "blend_beta", "float", blend_doc("Fitted thread-root weight of the blend.").c_str(),
                           estimate<&ThreadTmState::blend_beta>);
  // The three weights sum to 1, so the anchor's share is derived: alpha 0.5 and beta 0.2 leave
  // 0.3. If either weight is NaN, so is the share.
  def_property<PyThreadTm>(cls, "blend_anchor", "float",
                           blend_doc("Anchor share (1 - alpha) - beta of the blend.").c_str(), [](const PyThreadTm& s) {
                             return nb::float_(s.state ? (1.0 - s.state->blend_alpha) - s.state->blend_beta
                                                       : ThreadTmState::nan);
                           });
  def_property<PyThreadTm>(cls, "blend_alpha_se", "float",
                           blend_doc("Thread-clustered standard error of blend_alpha.").c_str(),
                           estimate<&ThreadTmState::blend_alpha_se>);
  def_property<PyThreadTm>(cls, "blend_beta_se", "float",
                           blend_doc("Thread-clustered standard error of blend_beta.").c_str(),
                           estimate<&ThreadTmState::blend_beta_se>);
  def_property<PyThreadTm>(cls, "blend_anchor_se", "float",
                           blend_doc("Thread-clustered standard error of blend_anchor.").c_str(),
                           estimate<&ThreadTmState::blend_anchor_se>);

  def_property<PyThreadTm>(cls, "topic_word", kNdF64, "K x V topic-word probabilities. Available after fit.",
                           [](const PyThreadTm& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyThreadTm>(cls, "vocabulary", "list[str]",
                           "The V words, in topic_word column order. Available after fit.",
                           [](const PyThreadTm& s) { return str_list(s.fitted().vocabulary); });
  def_property<PyThreadTm>(cls, "doc_topic", kNdF64,
                           "D x K plug-in topic proportions softmax([mean eta, 0]) of the training documents. "
                           "Available after fit.",
                           [](const PyThreadTm& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyThreadTm>(cls, "doc_eta", kNdF64,
                           "D x (K-1) tree-coupled posterior means of the documents' topic coordinates. Available "
                           "after fit.",
                           [](const PyThreadTm& s) { return to_numpy(s.fitted().doc_eta); });
  def_property<PyThreadTm>(cls, "doc_topic_var", kNdF64,
                           "D x (K-1) posterior variances of the documents' topic coordinates. Available after fit.",
                           [](const PyThreadTm& s) { return to_numpy(s.fitted().doc_topic_var); });
  def_property<PyThreadTm>(cls, "group_prevalence", kNdF64,
                           "G x K baseline topic mix of every covariate group. Available after fit.",
                           [](const PyThreadTm& s) { return to_numpy(s.fitted().group_prevalence); });
  def_property<PyThreadTm>(cls, "prevalence_se", kNdF64,
                           "G x (K-1) cluster-robust standard errors of the group anchors. Available after fit.",
                           [](const PyThreadTm& s) { return to_numpy(s.fitted().prevalence_se); });
  def_property<PyThreadTm>(cls, "seed_matches", "dict[int, list[str]]",
                           "Topic index -> the vocabulary words its seed patterns matched, for every topic that "
                           "matched any. Available after fit.",
                           [](const PyThreadTm& s) {
                             nb::dict d;
                             const auto& m = s.fitted().seed_matches;
                             // Topics without matches are left out, so the keys can have gaps:
                             // matches for topics 0 and 2 give the keys 0 and 2.
                             for (std::size_t t = 0; t < m.size(); ++t)
                               if (!m[t].empty()) d[nb::int_(t)] = str_list(m[t]);
                             return d;
                           });
  def_property<PyThreadTm>(cls, "content_labels", "list[str]",
                           "The content-covariate level labels ([] without a content covariate). Available after "
                           "fit.",
                           [](const PyThreadTm& s) { return str_list(s.fitted().content_labels); });
  def_property<PyThreadTm>(cls, "groups", "list[str]", "Alias of content_labels. Available after fit.",
                           [](const PyThreadTm& s) { return str_list(s.fitted().content_labels); });
  def_property<PyThreadTm>(cls, "bound_history", "list[float]",
                           "The monitoring bound after each EM iteration ([] before a fit).", [](const PyThreadTm& s) {
                             nb::list out;
                             // Tests the state directly to return an empty list before a fit,
                             // whereas fit_history below asks for a fitted model.
                             if (s.state)
                               for (double b : s.state->bound_history) out.append(nb::float_(b));
                             return out;
                           });
  def_property<PyThreadTm>(cls, "fit_history", "list[tuple[int, float]]",
                           "(iteration, bound) pairs of the EM, numbered from 0. Available after fit.",
                           [](const PyThreadTm& s) {
                             nb::list out;
                             const std::vector<double>& h = s.fitted().bound_history;
                             for (std::size_t i = 0; i < h.size(); ++i)
                               out.append(nb::make_tuple(nb::int_(i), nb::float_(h[i])));
                             return out;
                           });
  def_property<PyThreadTm>(cls, "converged", "bool",
                           "Whether the EM stopped on its tolerance before the em_iters cap. Available after fit.",
                           [](const PyThreadTm& s) { return nb::bool_(s.fitted().converged); });
  def_property<PyThreadTm>(cls, "early_stopped", "bool",
                           "Alias of converged: true only if the fit stopped on the convergence tolerance. "
                           "Available after fit.",
                           [](const PyThreadTm& s) { return nb::bool_(s.fitted().converged); });
  def_property_rw<PyThreadTm>(
      cls, "topic_names", "list[str]",
      "K topic names (seed-word names in the leading slots); assignable. Available after fit.",
      [](const PyThreadTm& s) { return str_list(s.fitted().topic_names); },
      [](PyThreadTm& s, nb::handle value) {
        // The value is converted and its length compared before anything is assigned, so a
        // rejected list leaves the old names in place. The count must equal K because a name is
        // matched to its topic by position.
        std::vector<std::string> names = to_string_list("names", value);
        ThreadTmState& st = s.fitted();
        if (names.size() != st.settings.num_topics)
          throw_value_error(fmt("expected {} topic names, got {}", st.settings.num_topics, names.size()));
        st.topic_names = std::move(names);
      });
  def_property<PyThreadTm>(cls, "corpus", "merova.Corpus",
                           "The retained training corpus, all documents in reply-tree index order (rows align with "
                           "doc_topic). Available after fit.",
                           [](const PyThreadTm& s) {
                             const Corpus& c = retained_corpus(s.fitted());
                             // Builds a Corpus object of its own from a copy, so that it stays
                             // usable independently of the model.
                             CorpusObject o;
                             o.core = c;
                             o.kept_indices.resize(c.docs.size());
                             // No document was dropped, so the kept positions are the identity:
                             // three documents give 0, 1, 2.
                             for (std::size_t d = 0; d < c.docs.size(); ++d) o.kept_indices[d] = d;
                             return corpus_into_py(std::move(o));
                           });

  def_reader<PyThreadTm>(cls, kGroupLabels, [](const PyThreadTm& s, const NoKeywords&) -> nb::object {
    return str_list(s.fitted().group_labels);
  });
  def_reader<PyThreadTm>(cls, kBlendWeights, [](const PyThreadTm& s, const NoKeywords&) -> nb::object {
    const ThreadTmState& st = s.fitted();
    nb::dict d;
    d["alpha"] = nb::float_(st.blend_alpha);
    d["beta"] = nb::float_(st.blend_beta);
    // Uses the same formula, in the same order of subtraction, as blend_anchor, so both report an
    // identical number.
    d["anchor"] = nb::float_((1.0 - st.blend_alpha) - st.blend_beta);
    d["alpha_se"] = nb::float_(st.blend_alpha_se);
    d["beta_se"] = nb::float_(st.blend_beta_se);
    d["anchor_se"] = nb::float_(st.blend_anchor_se);
    return d;
  });
  def_top_words<PyThreadTm>(cls, kTopWords, topic_view);
  // Replaces the optional corpus pointer of the common view by a required one: a model without a
  // retained corpus raises here, while top_words works from the probabilities with a null pointer.
  def_coherence<PyThreadTm>(cls, kCoherence, [](const PyThreadTm& s) {
    TopicView v = topic_view(s);
    v.corpus = &retained_corpus(s.fitted());
    return v;
  });
  // Adds the readers that derive results from the state, which are grouped in a function of their
  // own.
  add_class_thread_tm_analyses(cls);
  def_self<PyThreadTm>(cls, "__repr__", [](const PyThreadTm& s) { return py_str(thread_tm_repr(s)); });
  def_save<PyThreadTm>(cls, ModelKind::ThreadTm, "Save the fitted model to `path`. Reload with `ThreadTM.load`.");
  // thread_tm_fit_of decides whether the loaded record counts as a fit and supplies default topic
  // names.
  def_load_split<PyThreadTm, ThreadTmState>(cls, ModelKind::ThreadTm, thread_tm_fit_of, true);
}

}  // namespace

void add_class_thread_tm(nb::module_& m) {
  auto cls = model_class<PyThreadTm>(
      m, kName, kInit.signature(),
      "Experimental reply-thread topic model: a logistic-normal topic model whose documents form reply trees. A "
      "thread root's topic prior centres on its covariate group's baseline; a reply's prior is coupled to the "
      "comment it answers (coupling \"parent\"), to its thread root (\"root\"), or to a mix of parent, root and "
      "baseline (\"blend\", weights estimated or pinned by blend_alpha/blend_beta), reverting towards the "
      "baseline with strength `kappa`. With a flat tree it is a plain logistic-normal topic model. `em_iters` "
      "caps the variational EM iterations; `seed` fixes the fit."
      " `fit` takes documents in reply-tree order with their `parents` (and optional covariate groups) and "
      "yields `topic_word`, `doc_topic` and the reply coupling (`kappa`, `persistence()`).");
  // The members are attached before the class is registered.
  add_class_thread_tm_members(cls);
  register_class(m, cls, kName);
}

// The table supplies name, signature and documentation, so the function is registered without
// repeating them.
void add_thread_tm_functions(nb::module_& m) {
  add_function<kMinimalFit, thread_tm_fit>(m);
}

}  // namespace thread_tm_binding

void add_class_thread_tm(nb::module_& m) { thread_tm_binding::add_class_thread_tm(m); }
void add_thread_tm_functions(nb::module_& m) { thread_tm_binding::add_thread_tm_functions(m); }

}  // namespace merova::py
