// The short-text, temporal and phrase classes: GSDMM (one cluster per short document, the
// cluster count inferred under a cap), BTM (topics from the biterms of short texts),
// TopicsOverTime (LDA whose topics carry a Beta density over document time) and TopicalNGrams
// (topics with phrases read off per-token bigram statuses). Settings checked by the
// constructors, fits with the interpreter lock released, the read surface of the fits, GSDMM's
// and BTM's transforms, and model files.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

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
#include "core/corpus/lookup.hpp"
#include "models/short_text/btm.hpp"
#include "models/short_text/btm_state.hpp"
#include "models/short_text/gsdmm_fit.hpp"
#include "models/short_text/gsdmm_state.hpp"
#include "models/short_text/topics_over_time.hpp"
#include "models/short_text/topical_ngrams.hpp"
#include "models/short_text/topical_ngrams_state.hpp"
#include "models/short_text/topics_over_time_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace short_text_binding {
namespace {

// Turns a fit's trace into the (sweep, value) list that Python sees. The flag picks the second
// element: true gives the integer cluster count, false the float log-likelihood. A point with
// iteration 3, 12 clusters and log-likelihood -6.5 becomes (3, 12) or (3, -6.5). Both arms build
// an nb::tuple, so the conditional has one type; an empty trace gives an empty list.
nb::list sweep_pairs(const std::vector<GsdmmTracePoint>& trace, bool clusters) {
  nb::list out;
  for (const GsdmmTracePoint& p : trace)
    out.append(clusters ? nb::make_tuple(p.iteration, p.clusters) : nb::make_tuple(p.iteration, p.log_likelihood));
  return out;
}

// =============================================================================================
// GSDMM
// =============================================================================================

struct PyGsdmm : ModelObject<GsdmmSettings, GsdmmState> {};

// The constructor's keywords as converted, before the checks.
struct GsdmmGiven : GsdmmSettings {
  // Lives here and not in GsdmmSettings because it is needed only until construct_gsdmm has passed
  // it to the settings check. It is lost when the checked settings are returned.
  std::uint64_t num_threads = 1;
};
using GsdmmKeys = KeywordTable<GsdmmGiven, GsdmmSettings>;
// The keyword num_topics is stored in max_topics, since for this class it is a cap and not the
// final count. num_threads has no field in GsdmmSettings to read back, so its reporter is a lambda
// that answers the constant 1.
const GsdmmKeys kGsdmmInit{
    "GSDMM",
    1,
    {
        {"num_topics", nullptr, GsdmmKeys::set_count<&GsdmmGiven::max_topics>,
         GsdmmKeys::report<&GsdmmSettings::max_topics>},
        {"alpha", "0.1", GsdmmKeys::set<&GsdmmGiven::alpha, to_f64>, GsdmmKeys::report<&GsdmmSettings::alpha>},
        {"beta", "0.1", GsdmmKeys::set<&GsdmmGiven::beta, to_f64>, GsdmmKeys::report<&GsdmmSettings::beta>},
        {"seed", "13", GsdmmKeys::set<&GsdmmGiven::seed, to_u64>, GsdmmKeys::report<&GsdmmSettings::seed>},
        {"num_threads", "1", GsdmmKeys::set<&GsdmmGiven::num_threads, to_u64>,
         [](const GsdmmSettings&) -> nb::object { return nb::int_(1); }},
    }};
// The arguments of fit as converted: the options; then, after the thread count's check, the
// progress reporter, the deprecated name's warning and the documents.
struct GsdmmFitArgs : GsdmmFitOptions {
  // Together with report_interval and iters this decides the inherited trace_interval, which no
  // keyword sets directly; fit_gsdmm_object fills it in through gsdmm_trace_interval.
  std::uint64_t progress_interval;
  // Stays empty when the caller leaves the keyword at None, which is how warn_report_interval
  // tells a caller who used the old name, even with the value 0, from one who did not.
  std::optional<std::uint64_t> report_interval;  // deprecated name of progress_interval
  std::uint64_t num_threads;                     // only 1 is supported
  PyProgress progress;
  Corpus corpus;
};
using GsdmmFitKeys = KeywordTable<GsdmmFitArgs, GsdmmFitArgs>;
// Runs ahead of the document conversion, so an unsupported thread count is refused before a large
// corpus is read.
void check_fit_threads(const GsdmmFitArgs& a) { check_gsdmm_threads(a.num_threads); }
void warn_report_interval(const GsdmmFitArgs& a) {
  if (a.report_interval) warn_deprecated("GSDMM.fit(report_interval=) is deprecated; use progress_interval= instead");
}
// The trailing number on an entry is its stage: entries without one are converted first, then
// stage 1 in table order, then stage 2. Here the plain options come first, then the thread check,
// the reporter and the deprecation warning, and last the documents, although data stands first in
// the signature. Moving an entry or changing its number changes which error or warning a caller
// meets first.
const GsdmmFitKeys kGsdmmFit{
    {"GSDMM.fit", 1, "Fit on a Corpus or a list of token lists; returns self."},
    {GsdmmFitKeys::at<&GsdmmFitArgs::corpus, corpus_of>("data", nullptr, 2),
     {"iters", "30", GsdmmFitKeys::set<&GsdmmFitArgs::iters, to_u64>, nullptr},
     {"progress_interval", "0", GsdmmFitKeys::set<&GsdmmFitArgs::progress_interval, to_u64>, nullptr},
     {"report_interval", "None", GsdmmFitKeys::set_opt<&GsdmmFitArgs::report_interval, to_u64>, nullptr},
     {"num_threads", "1", GsdmmFitKeys::set<&GsdmmFitArgs::num_threads, to_u64>, nullptr},
     GsdmmFitKeys::check<check_fit_threads>(1),
     {"verbose", "False", GsdmmFitKeys::set<&GsdmmFitArgs::verbose, to_bool>, nullptr},
     GsdmmFitKeys::progress<&GsdmmFitArgs::progress>(1),
     GsdmmFitKeys::check<warn_report_interval>(1)}};
// The documents of a transform, matched to the training vocabulary exactly once the fit is checked.
struct DataArgs {
  // One inner vector per document, holding the vocabulary ids of its known tokens. Unknown tokens
  // are dropped, so a document can end up with an empty vector but still keeps its row. The BTM
  // transform uses the same struct.
  std::vector<std::vector<std::uint32_t>> ids;
};
using GsdmmDataKeys = KeywordTable<DataArgs, DataArgs, PyGsdmm>;
// Runs while the arguments of transform are converted, so an object without a usable fit is
// refused before the documents are matched. The test of f.model is also what allows the
// transform's reader to dereference that pointer without a test of its own; keep the two together.
std::vector<std::vector<std::uint32_t>> gsdmm_ids_of(const PyGsdmm& self, const CallSite&, nb::handle data) {
  const GsdmmFit& f = self.fitted();
  if (!f.model)
    throw_runtime_error(
        "this GSDMM was loaded from a pre-transform save (no retained Gibbs state); refit to enable transform()");
  return docs_to_vocab_ids(data, f.corpus.vocabulary, TokenLookup::Exact);
}
const GsdmmDataKeys kGsdmmTransform{
    {"GSDMM.transform", 1,
     "Soft cluster memberships of new documents over the fitted non-empty clusters (rows sum to 1); tokens are "
     "matched to the training vocabulary exactly and unknown ones dropped.",
     kNdF64},
    {GsdmmDataKeys::at<&DataArgs::ids, gsdmm_ids_of>("data", nullptr)}};

// The thread count is no setting (a fit runs on one thread).
GsdmmSettings construct_gsdmm(GsdmmGiven& g) { return checked_gsdmm_settings(g, g.num_threads); }

// Takes what it needs out of the arguments and settings first, then samples with the interpreter
// lock released, and comes back under the lock for the warnings, which are Python calls. The
// corpus is moved into fit_gsdmm and is found afterwards inside the returned fit, so later steps
// must read fit.corpus and not the local corpus.
GsdmmState fit_gsdmm_object(PyGsdmm& self, GsdmmFitArgs& a) {
  // Copies only the GsdmmFitOptions base of the arguments (iters, verbose and the trace interval);
  // the reporter and the corpus are handled separately below.
  GsdmmFitOptions o = a;
  const std::uint64_t progress_interval = a.progress_interval;
  const std::optional<std::uint64_t> report_interval = a.report_interval;
  PyProgress& progress = a.progress;
  Corpus corpus = std::move(a.corpus);
  o.trace_interval = gsdmm_trace_interval(o.iters, progress_interval, report_interval);
  const GsdmmSettings settings = self.settings;
  GsdmmFit fit = without_gil([&] { return fit_gsdmm(std::move(corpus), settings, o, progress); });
  // With iters = 0 no sweep has run, so the clusters say nothing about the data and the checks on
  // the result are skipped.
  if (o.iters > 0) {
    std::uint64_t tokens = 0;
    for (const auto& doc : fit.corpus.docs) tokens += doc.size();
    // The mean document length handed to the warnings. Three documents of 4, 6 and 5 tokens give
    // 15 / 3 = 5.0. The maximum with 1 keeps an empty corpus from dividing by zero: it gives 0 / 1
    // = 0.
    const double average = static_cast<double>(tokens) / static_cast<double>(std::max<std::size_t>(fit.corpus.docs.size(), 1));
    for (const std::string& message : gsdmm_post_fit_warnings(fit.num_topics, settings.max_topics, fit.doc_cluster, average))
      warn_user(message);
  }
  return GsdmmState{std::move(fit), settings, true};
}

// Hands the shared topic members the addresses of the fit's own matrix, vocabulary and corpus, so
// nothing is copied and the view must not outlive the fit it was taken from. The topic count is
// the number of clusters the fit kept, which matches the rows of topic_word, and not the cap from
// the settings.
TopicView gsdmm_view(const PyGsdmm& self) {
  const GsdmmFit& f = self.fitted();
  return TopicView{&f.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(f.num_topics), &f.corpus};
}

// Builds the Python class step by step: the constructor and fit from their keyword tables, then
// the read members, then save and load, and the registration last. Members that go through
// fitted() need a fit; those that read s.settings or test s.state answer from construction on.
void add_gsdmm(nb::module_& m) {
  auto cls = model_class<PyGsdmm>(
      m, "GSDMM",
      kGsdmmInit.signature(),
      "GSDMM: the Dirichlet multinomial mixture for short texts (tweets, headlines, survey answers), fitted by the "
      "Movie Group Process. Each document belongs to exactly one cluster; `num_topics` caps the number of "
      "clusters, and the clusters left non-empty after sampling (`num_topics` of the fitted model, at most "
      "`max_topics`) are what the data supports."
      " `fit` takes a Corpus or token lists and yields every document's cluster (`doc_cluster`), `topic_word` "
      "(clusters x words) and `doc_topic`.");
  def_init<PyGsdmm>(cls, kGsdmmInit, construct_gsdmm);
  def_fit<PyGsdmm>(cls, kGsdmmFit, fit_gsdmm_object);

  // The common members but num_topics, the fit's cluster count (0 before a fit) rather than the
  // constructor's cap, and topic_names, which has that many names.
  def_property<PyGsdmm>(cls, props::num_topics, [](const PyGsdmm& s) { return s.state ? s.state->num_topics : 0; });
  def_property<PyGsdmm>(cls, "max_topics", "int",
                        "The upper bound on the number of clusters given to the constructor; available from "
                        "construction.",
                        [](const PyGsdmm& s) { return s.settings.max_topics; });
  // The repr shows both numbers: an unfitted GSDMM built with num_topics=40 shows num_topics 0 and
  // k_max 40, and after a fit that keeps 12 clusters it shows 12 and 40. The two false flags
  // switch off the shared versions of members that this class defines itself; without them each
  // would be defined twice.
  def_common_members<PyGsdmm>(
      cls, kGsdmmInit, gsdmm_view,
      {{"num_topics", [](const PyGsdmm& s) { return repr_value(s.state ? s.state->num_topics : 0); }},
       {"k_max", [](const PyGsdmm& s) { return repr_value(s.settings.max_topics); }}},
      {.num_topics = false, .topic_names = false});
  def_converged<PyGsdmm>(cls, [](const PyGsdmm& s) {
    s.fitted();  // the sweep count is fixed: never converged, but only a fit says so
    return false;
  });
  def_property<PyGsdmm>(cls, props::vocabulary, [](const PyGsdmm& s) { return s.fitted().corpus.vocabulary; });
  def_property<PyGsdmm>(cls, props::doc_names, [](const PyGsdmm& s) { return s.fitted().corpus.doc_names; });
  // The count is taken from the state when there is one and is 0 otherwise, so asking for it does
  // not require a fit. It has to agree with the num_topics property above, because there is one
  // name per kept cluster.
  def_topic_names<PyGsdmm>(cls, [](const PyGsdmm& s) -> std::uint64_t { return s.state ? s.state->num_topics : 0; });
  def_property<PyGsdmm>(cls, "doc_cluster", kNdI64,
                        "The cluster of every training document, one integer per document. Available after fit.",
                        [](const PyGsdmm& s) {
                          const std::vector<std::uint64_t>& c = s.fitted().doc_cluster;
                          // The fit stores cluster numbers as unsigned 64-bit integers while the
                          // property is declared as an int64 array, so the values are copied into
                          // a signed vector. Cluster numbers are far below the signed limit, so
                          // none changes its value.
                          return to_numpy(std::vector<std::int64_t>(c.begin(), c.end()));
                        });
  def_property<PyGsdmm>(cls, props::doc_topic, [](const PyGsdmm& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyGsdmm>(cls, props::topic_word, [](const PyGsdmm& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyGsdmm>(cls, "log_likelihood_history", "list[tuple[int, float]]",
                        "The per-token log-likelihood after every sweep as (sweep, value) pairs. Available after fit.",
                        [](const PyGsdmm& s) { return sweep_pairs(s.fitted().trace, false); });
  // Reads the same trace with the same flag as log_likelihood_history: the class offers one
  // history under its own name and under the name the other models share.
  def_property<PyGsdmm>(cls, props::fit_history, [](const PyGsdmm& s) { return sweep_pairs(s.fitted().trace, false); });
  def_property<PyGsdmm>(cls, "cluster_count_history", "list[tuple[int, int]]",
                        "The number of non-empty clusters after every sweep as (sweep, clusters) pairs. Available "
                        "after fit.",
                        [](const PyGsdmm& s) { return sweep_pairs(s.fitted().trace, true); });

  // The tokens have already been turned into ids by gsdmm_ids_of, which also made sure that
  // f.model is set. The part that runs without the interpreter lock therefore works on plain C++
  // data only, and the result becomes a numpy array once the lock is held again. The
  // default-constructed PyProgress is there for interrupts, since transform has no progress
  // argument.
  def_reader<PyGsdmm>(cls, kGsdmmTransform, [](const PyGsdmm& self, const DataArgs& a) -> nb::object {
    const GsdmmFit& f = self.fitted();
    const auto& ids = a.ids;
    PyProgress interrupts;
    return to_numpy(without_gil([&] { return gsdmm_cluster_memberships(*f.model, ids, interrupts); }));
  });

  def_save<PyGsdmm>(cls, ModelKind::Gsdmm);
  def_load_split<PyGsdmm, GsdmmState>(cls, ModelKind::Gsdmm, gsdmm_fit_of);
  register_class(m, cls, "GSDMM");
}

// =============================================================================================
// TopicsOverTime
// =============================================================================================

struct PyTopicsOverTime : ModelObject<TopicsOverTimeSettings, TopicsOverTimeState> {};

// The constructor's keywords as converted, before the checks.
struct TopicsOverTimeGiven : TopicsOverTimeSettings {
  // Holds the alpha keyword apart from the inherited plain double, which could not express None.
  // checked_topics_over_time_settings receives it and returns settings with a definite alpha, and
  // that resolved value is what the table reports, not None.
  std::optional<double> alpha_given;
};
using TotKeys = KeywordTable<TopicsOverTimeGiven, TopicsOverTimeSettings>;
const TotKeys kTotInit{
    "TopicsOverTime",
    1,
    {
        {"num_topics", nullptr,
         TotKeys::set_unsigned_count<&TopicsOverTimeGiven::num_topics>,
         TotKeys::report<&TopicsOverTimeSettings::num_topics>},
        {"alpha", "None", TotKeys::set_opt<&TopicsOverTimeGiven::alpha_given, to_f64>,
         TotKeys::report<&TopicsOverTimeSettings::alpha>},
        {"beta", "0.1", TotKeys::set<&TopicsOverTimeGiven::beta, to_f64>, TotKeys::report<&TopicsOverTimeSettings::beta>},
        {"seed", "13", TotKeys::set<&TopicsOverTimeGiven::seed, to_u64>, TotKeys::report<&TopicsOverTimeSettings::seed>},
    }};
// The arguments of fit as converted: the options; then, after the times' checks, the documents,
// the times normalised against them, the sizes' check and the progress reporter.
struct TotFitArgs {
  // Two names for one argument. check_times makes sure exactly one of them is set before anything
  // reads them through raw_times_of.
  std::optional<std::vector<double>> times, timestamps;
  std::uint64_t iters;
  Corpus corpus;
  // Derived from the times and the corpus together, so it can be filled only after both. It
  // carries the scaled times for the sampler and the original minimum and maximum for converting
  // results back.
  NormalizedTimes normalized;
  PyProgress progress;
};
using TotFitKeys = KeywordTable<TotFitArgs, TotFitArgs, PyTopicsOverTime>;
// Requires that one of the two is set: with both empty it would dereference an empty optional.
// check_times calls it only after its own two tests, and normalized_times_of runs in a later stage
// than that check.
const std::vector<double>& raw_times_of(const TotFitArgs& a) { return a.times ? *a.times : *a.timestamps; }
// Needs nothing but the arguments, so it runs before the documents are converted. Exactly one of
// the two names must be given. NaN and infinities are refused here because the later scaling
// depends on the smallest and largest time, and one such value would spoil the times of every
// document.
void check_times(const TotFitArgs& a) {
  if (a.times && a.timestamps) throw_value_error("pass either times= or timestamps=, not both");
  if (!a.times && !a.timestamps) throw_value_error("fit() requires per-document times= (numeric timestamps)");
  for (double t : raw_times_of(a))
    if (!std::isfinite(t)) throw_value_error("times must all be finite (no NaN/inf)");
}
// Without pruning the builder keeps every document, so corpus document d is input d.
NormalizedTimes normalized_times_of(const TotFitArgs& a) {
  const std::vector<double>& raw = raw_times_of(a);
  if (raw.size() != a.corpus.docs.size())
    throw_value_error(fmt("times has {} entries but there are {} documents", raw.size(), a.corpus.docs.size()));
  NormalizedTimes normalized = normalize_times(raw);
  if (normalized.identical)
    warn_user_checked(
        "TopicsOverTime: all timestamps are identical; the temporal factor is uniform and the model reduces to LDA");
  return normalized;
}
// Needs the converted corpus for its document and word counts and the object's settings for the
// topic count, which is why it sits in the same stage as the documents and after them in the
// table.
void check_tot_sizes(const PyTopicsOverTime& self, const TotFitArgs& a) {
  check_topics_over_time_sizes(a.corpus.num_docs(), a.corpus.num_words(), self.settings.num_topics);
}
// By stage: times, timestamps and iters are converted first, check_times follows in stage 1, then
// stage 2 builds the corpus, the scaled times and the size check in table order, and stage 3
// creates the reporter. normalized_times_of reads a.corpus, so it must stay behind the data entry
// within stage 2 or move to a later stage.
const TotFitKeys kTotFit{
    {"TopicsOverTime.fit", 2,
     "Fit on a Corpus or a list of token lists with one numeric time per document; returns self. Each topic's "
     "Beta parameters are moment estimates of its tokens' times, the larger one capped at 1000 (both scaled, so "
     "the mean stays): a topic at the cap is as narrow in time as the model allows (a standard deviation of at "
     "most 1.6 % of the time range), and the fit warns when topics end there." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {TotFitKeys::at<&TotFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 2),
     {"times", "None", TotFitKeys::set_opt<&TotFitArgs::times, to_f64_list>, nullptr},
     {"timestamps", "None", TotFitKeys::set_opt<&TotFitArgs::timestamps, to_f64_list>, nullptr},
     {"iters", "1000", TotFitKeys::set<&TotFitArgs::iters, to_u64>, nullptr},
     TotFitKeys::progress<&TotFitArgs::progress>(3),
     TotFitKeys::check<check_times>(1),
     TotFitKeys::derived<&TotFitArgs::normalized, normalized_times_of>(2),
     TotFitKeys::check<check_tot_sizes>(2)}};

TopicsOverTimeSettings construct_topics_over_time(TopicsOverTimeGiven& g) {
  return checked_topics_over_time_settings(g, g.alpha_given);
}

std::string shape_cap_warning(std::uint64_t capped, std::uint64_t k) {
  return fmt("TopicsOverTime: {} of {} topics reached the Beta shape cap of {} (see topic_time): each is as "
             "narrow in time as the model allows. Such topics often cut one theme into time bins (topics whose "
             "top words are near-copies, each over a short period) rather than show how its prevalence changes; "
             "compare their top_words and topic_time_peak before reading them as themes.",
             capped, k, kTimeShapeCap);
}

// Prepares the sampler's input, prior and generator under the interpreter lock, samples without
// it, then fills the state. The object itself is not touched here: the finished state is returned,
// so a failure or an interrupt on the way leaves an earlier fit in place.
TopicsOverTimeState fit_topics_over_time_object(PyTopicsOverTime& self, TotFitArgs& given) {
  const std::uint64_t iters = given.iters;
  Corpus corpus = std::move(given.corpus);
  const NormalizedTimes& normalized = given.normalized;

  const TopicsOverTimeSettings settings = self.settings;
  const std::uint64_t k = settings.num_topics;
  const TopicsOverTimeInput input = topics_over_time_input(corpus, k);
  // A symmetric prior: every topic gets the same weight. With k = 3 and alpha = 0.5 the vector is
  // {0.5, 0.5, 0.5}.
  std::vector<double> alpha(k, settings.alpha);
  // Seeded anew from the settings on each call, so a second fit does not continue the random
  // stream of the first.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  PyProgress& progress = given.progress;
  TopicsOverTimeState fit{{}, settings, true};
  fit.result = without_gil([&] {
    return fit_topics_over_time(input, normalized.times, std::move(alpha), settings.beta, iters, progress, rng);
  });
  // Moved only now because the sampler's input was built from this corpus; it must stay in place
  // until the sampling is over.
  fit.corpus = std::move(corpus);
  // The fitted peaks and means are on the scaled time axis. Keeping both ends of the original
  // range lets raw_times give them back in the caller's units, also after the model has been saved
  // and loaded.
  fit.time_min = normalized.time_min;
  fit.time_max = normalized.time_max;
  fit.topic_names = default_topic_names(k);
  // Warn before the fit is stored: a warning turned into an error leaves the object as it was.
  std::uint64_t capped = 0;
  // Adds one for each topic whose Beta parameters are at the cap, the bool counting as 0 or 1.
  // With 2 such topics out of 5, capped is 2 and the message opens with "2 of 5 topics"; with none
  // there is no warning.
  for (const auto& [a, b] : fit.result.topic_time) capped += beta_at_shape_cap(a, b);
  if (capped > 0) warn_user_checked(shape_cap_warning(capped, k));
  return fit;
}

// Like gsdmm_view, this only borrows from the stored fit, and the row count comes from the result
// itself.
TopicView topics_over_time_view(const PyTopicsOverTime& self) {
  const TopicsOverTimeObjectFit& f = self.fitted();
  return TopicView{&f.result.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(f.result.num_topics),
                   &f.corpus};
}

// Normalised times of a fit in the caller's units.
nb::object raw_times(const TopicsOverTimeObjectFit& f, const std::vector<double>& normalized) {
  std::vector<double> out(normalized.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = time_from_normalized(normalized[i], f.time_min, f.time_max);
  return to_numpy(std::move(out));
}

void add_topics_over_time(nb::module_& m) {
  auto cls = model_class<PyTopicsOverTime>(
      m, "TopicsOverTime",
      kTotInit.signature(),
      "Topics over time: latent Dirichlet allocation in which every topic also carries a Beta density over the "
      "documents' timestamps (continuous time, one numeric timestamp per document on any scale). Tokens are drawn "
      "toward topics that fit both their words and their document's time. A topic's vocabulary is fixed; what "
      "varies in time is its prevalence, described by `topic_time`, `topic_time_peak` and `topic_time_mean` "
      "rather than modelled as vocabulary drift."
      " `fit` takes a Corpus or token lists with one numeric time per document and yields `topic_word`, "
      "`doc_topic` and every topic's distribution over time (`topic_time`, `topic_time_peak`).");
  def_init<PyTopicsOverTime>(cls, kTotInit, construct_topics_over_time);
  def_fit<PyTopicsOverTime>(cls, kTotFit, fit_topics_over_time_object);

  using Py = PyTopicsOverTime;
  def_common_members<Py>(cls, kTotInit, topics_over_time_view,
                         {{"num_topics", [](const Py& s) { return repr_value(s.settings.num_topics); }}});
  def_property<Py>(cls, props::topic_word, [](const Py& s) { return to_numpy(s.fitted().result.topic_word); });
  def_property<Py>(cls, props::doc_topic, [](const Py& s) { return to_numpy(s.fitted().result.doc_topic); });
  def_property<Py>(cls, props::vocabulary, [](const Py& s) { return s.fitted().corpus.vocabulary; });
  def_property<Py>(cls, props::doc_names, [](const Py& s) { return s.fitted().corpus.doc_names; });
  def_property<Py>(cls, props::fit_history,
                   [](const Py& s) { return history_list(s.fitted().result.fit_history); });
  def_converged<Py>(cls, [](const Py& s) { return s.fitted().result.converged; });
  // The fit keeps the parameters as pairs; they are laid out here as one row per topic with a in
  // column 0 and b in column 1. A topic with (2, 5) in position 0 gives out(0, 0) = 2 and out(0,
  // 1) = 5.
  def_property<Py>(cls, "topic_time", kNdF64,
                   "The Beta parameters (a, b) of every topic's distribution over normalised time, topics x 2: (1, 1) "
                   "for a topic without usable temporal signal, otherwise both at least 0.01 and the larger at most "
                   "1000 (the cap: a larger estimate is scaled down with its ratio kept). Available after fit.",
                   [](const Py& s) {
                     const auto& ab = s.fitted().result.topic_time;
                     Matrix out(ab.size(), 2);
                     for (std::size_t k = 0; k < ab.size(); ++k) out(k, 0) = ab[k].first, out(k, 1) = ab[k].second;
                     return to_numpy(std::move(out));
                   });
  def_property<Py>(cls, "topic_time_peak", kNdF64,
                   "The time at which every topic peaks, in the units of the timestamps (NaN where there is no "
                   "single peak), one value per topic. Available after fit.",
                   [](const Py& s) { return raw_times(s.fitted(), s.fitted().result.topic_peak_normalized); });
  def_property<Py>(cls, "topic_time_mean", kNdF64,
                   "The mean time of every topic, in the units of the timestamps, one value per topic. Available "
                   "after fit.",
                   [](const Py& s) { return raw_times(s.fitted(), s.fitted().result.topic_mean_normalized); });
  def_property<Py>(cls, "time_range", "tuple[float, float]",
                   "The (earliest, latest) timestamp of the training documents. Available after fit.",
                   [](const Py& s) {
                     const TopicsOverTimeObjectFit& f = s.fitted();
                     return nb::make_tuple(f.time_min, f.time_max);
                   });

  def_save<PyTopicsOverTime>(cls, ModelKind::TopicsOverTime);
  def_load_split<PyTopicsOverTime, TopicsOverTimeState>(cls, ModelKind::TopicsOverTime, topics_over_time_fit_of);
  register_class(m, cls, "TopicsOverTime");
}

// =============================================================================================
// BTM
// =============================================================================================

struct PyBtm : ModelObject<BtmOptions, BtmState> {};

using BtmKeys = KeywordTable<BtmOptions, BtmOptions>;
// BtmOptions serves both as the converted keywords and as the settings, because its alpha is
// already optional and can hold None. No separate struct is needed, unlike for GSDMM and
// TopicsOverTime. iters and num_threads are settings here as well, and a fit may override them.
const BtmKeys kBtmInit{
    "BTM",
    1,
    {
        {"num_topics", nullptr, BtmKeys::set<&BtmOptions::num_topics, to_u64>, BtmKeys::report<&BtmOptions::num_topics>},
        {"alpha", "None", BtmKeys::set_opt<&BtmOptions::alpha, to_f64>, BtmKeys::report<&BtmOptions::alpha>},
        {"beta", "0.01", BtmKeys::set<&BtmOptions::beta, to_f64>, BtmKeys::report<&BtmOptions::beta>},
        {"iters", "1000", BtmKeys::set<&BtmOptions::iters, to_u64>, BtmKeys::report<&BtmOptions::iters>},
        {"window", "15", BtmKeys::set<&BtmOptions::window, to_u64>, BtmKeys::report<&BtmOptions::window>},
        {"background", "False", BtmKeys::set<&BtmOptions::background, to_bool>, BtmKeys::report<&BtmOptions::background>},
        {"seed", "13", BtmKeys::set<&BtmOptions::seed, to_u64>, BtmKeys::report<&BtmOptions::seed>},
        {"num_threads", "1", BtmKeys::set<&BtmOptions::num_threads, to_u64>, BtmKeys::report<&BtmOptions::num_threads>},
    }};
// The arguments of fit as converted; the progress reporter after the vocabulary's check.
struct BtmFitArgs {
  // Empty means that the caller gave no value, which differs from any number; fit_btm_object then
  // falls back to the constructor's setting.
  std::optional<std::uint64_t> iters, num_threads;  // None: the constructor's
  Corpus corpus;
  PyProgress progress;
};
using BtmFitKeys = KeywordTable<BtmFitArgs, BtmFitArgs, PyBtm>;
// Compares the converted corpus with the object's topic count, so it has to run after the
// documents. With num_topics = 20, a vocabulary of 19 words is refused and one of 20 passes; an
// empty corpus fails for any positive topic count.
void check_btm_vocabulary(const PyBtm& self, const BtmFitArgs& a) {
  if (a.corpus.num_words() < self.settings.num_topics)
    throw_value_error("vocabulary must have at least num_topics words");
}
const BtmFitKeys kBtmFit{
    {"BTM.fit", 1,
     "Fit on a Corpus or a list of token lists; `iters` and `num_threads` override the constructor's for this fit. "
     "Returns self."},
    {BtmFitKeys::at<&BtmFitArgs::corpus, corpus_of>("data", nullptr, 1),
     {"iters", "None", BtmFitKeys::set_opt<&BtmFitArgs::iters, to_u64>, nullptr},
     {"num_threads", "None", BtmFitKeys::set_opt<&BtmFitArgs::num_threads, to_u64>, nullptr},
     BtmFitKeys::check<check_btm_vocabulary>(1),
     BtmFitKeys::progress<&BtmFitArgs::progress>(2)}};
using BtmDataKeys = KeywordTable<DataArgs, DataArgs, PyBtm>;
// self.fitted() is evaluated before the matching function is entered, so an unfitted object
// reports that first and not a problem with the documents.
std::vector<std::vector<std::uint32_t>> btm_ids_of(const PyBtm& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids_exact(data, self.fitted().corpus.vocabulary);
}
const BtmDataKeys kBtmTransform{
    {"BTM.transform", 1,
     "Topic mixtures of new documents from their biterms (rows sum to 1); tokens are matched to the training "
     "vocabulary exactly and unknown ones dropped before the biterms are formed.",
     kNdF64},
    {BtmDataKeys::at<&DataArgs::ids, btm_ids_of>("data", nullptr)}};

BtmOptions construct_btm(BtmOptions& s) { return checked_btm_settings(s); }

// Overrides apply to this fit alone: o is a copy used for sampling, while the state is given the
// constructor's settings s. An object built with iters=1000 and fitted with iters=200 runs 200
// sweeps and still reports 1000, and the next fit without an override runs 1000 again. The corpus
// is lent to fit_btm by reference and moved into the state only when that call has returned.
BtmState fit_btm_object(PyBtm& self, BtmFitArgs& a) {
  const BtmOptions& s = self.settings;
  BtmOptions o = s;
  o.iters = a.iters.value_or(s.iters);
  o.num_threads = a.num_threads.value_or(s.num_threads);
  Corpus& corpus = a.corpus;
  PyProgress& progress = a.progress;
  BtmFit result = without_gil([&] { return fit_btm(corpus, o, progress); });
  return BtmState{{std::move(result), std::move(corpus), default_topic_names(s.num_topics)}, s, true};
}

// Borrows from the stored fit as the other views do; it stays valid only as long as that fit is
// held by the object.
TopicView btm_view(const PyBtm& self) {
  const BtmObjectFit& f = self.fitted();
  return TopicView{&f.result.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(f.result.num_topics), &f.corpus};
}

void add_btm(nb::module_& m) {
  auto cls = model_class<PyBtm>(
      m, "BTM",
      kBtmInit.signature(),
      "BTM: the biterm topic model for short texts (tweets, titles, queries). It learns one global topic "
      "distribution `theta` and a word distribution per topic from the corpus's biterms, the unordered pairs of "
      "words that occur within `window` positions of each other in a document, so that documents too short to "
      "estimate a mixture of their own still inform the topics; a document's mixture is inferred afterwards "
      "from its own biterms (`doc_topic`, `transform`). With `num_threads` >= 2 the biterms are swept in that "
      "many contiguous blocks in parallel (results depend on the seed and that number)."
      " `fit` takes a Corpus or token lists and yields `theta` (one weight per topic), `topic_word` (topics x "
      "words) and `doc_topic` (documents x topics).");
  def_init<PyBtm>(cls, kBtmInit, construct_btm);
  def_fit<PyBtm>(cls, kBtmFit, fit_btm_object);

  def_common_members<PyBtm>(cls, kBtmInit, btm_view,
                            {{"num_topics", [](const PyBtm& s) { return repr_value(s.settings.num_topics); }},
                             {"window", [](const PyBtm& s) { return repr_value(s.settings.window); }}});
  // A constant, so it can be read before a fit as well.
  def_property<PyBtm>(cls, props::model_family, [](const PyBtm&) { return std::string("none"); });
  def_property<PyBtm>(cls, "theta", kNdF64,
                      "The corpus-wide topic proportions, one value per topic. Available after fit.",
                      [](const PyBtm& s) { return to_numpy(s.fitted().result.theta); });
  def_property<PyBtm>(cls, props::topic_word, [](const PyBtm& s) { return to_numpy(s.fitted().result.topic_word); });
  def_property<PyBtm>(cls, props::doc_topic, [](const PyBtm& s) { return to_numpy(s.fitted().result.doc_topic); });
  def_property<PyBtm>(cls, "num_biterms", "int",
                      "The number of biterms (word pairs within the window) the fit drew from the corpus. Available "
                      "after fit.",
                      [](const PyBtm& s) { return s.fitted().result.num_biterms; });
  def_property<PyBtm>(cls, props::vocabulary,
                      [](const PyBtm& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property<PyBtm>(cls, props::doc_names, [](const PyBtm& s) { return str_list(s.fitted().corpus.doc_names); });
  // A call with no documents returns a 0 x 0 matrix without entering the sampler; the object must
  // be fitted even then. The window comes from the fit result and not from the settings, so new
  // documents are split into biterms by the same distance as the training ones.
  def_reader<PyBtm>(cls, kBtmTransform, [](const PyBtm& self, const DataArgs& a) -> nb::object {
    const BtmObjectFit& f = self.fitted();
    const auto& ids = a.ids;
    if (ids.empty()) return to_numpy(Matrix(0, 0));
    const BtmFit& r = f.result;
    PyProgress interrupts;
    return to_numpy(without_gil([&] { return btm_doc_topics(ids, r.theta, r.topic_word, r.window, interrupts); }));
  });

  def_save<PyBtm>(cls, ModelKind::Btm);
  // Unlike the other classes, BTM passes a function that picks the settings out of the loaded
  // state. It keeps all of them but the thread count, which goes back to 1, so a model saved on a
  // machine with many cores does not start that many threads when it is fitted again elsewhere.
  // Since results depend on the number of threads, repeating a parallel fit after loading needs
  // num_threads to be passed to fit.
  def_load_split<PyBtm, BtmState>(
      cls, ModelKind::Btm,
      [](const BtmState& s) {
        BtmOptions o = s.settings;
        o.num_threads = 1;
        return o;
      },
      btm_fit_of);
  register_class(m, cls, "BTM");
}

// =============================================================================================
// TopicalNGrams
// =============================================================================================

struct PyTopicalNGrams : ModelObject<TopicalNGramsSettings, TopicalNGramsState> {};

// Used by check_tng_documents as a warning and not an error, since sorted documents can still be
// fitted; only the learned phrases are in doubt.
constexpr const char* kSortedInput =
    "most documents are already in sorted token order, so word order may have been lost (e.g. a bag-of-words "
    "corpus). TopicalNGrams assumes token order encodes co-occurrence; its learned phrases may be "
    "alphabetical-adjacency artifacts rather than real collocations. Pass order-preserving token lists.";

using TngKeys = KeywordTable<TopicalNGramsSettings, TopicalNGramsSettings>;
const TngKeys kTngInit{
    "TopicalNGrams",
    1,
    {
        {"num_topics", nullptr, TngKeys::set_count<&TopicalNGramsSettings::num_topics>,
         TngKeys::report<&TopicalNGramsSettings::num_topics>},
        {"alpha_sum", "50.0", TngKeys::set<&TopicalNGramsSettings::alpha_sum, to_f64>,
         TngKeys::report<&TopicalNGramsSettings::alpha_sum>},
        {"beta", "0.01", TngKeys::set<&TopicalNGramsSettings::beta, to_f64>, TngKeys::report<&TopicalNGramsSettings::beta>},
        {"gamma", "0.01", TngKeys::set<&TopicalNGramsSettings::gamma, to_f64>,
         TngKeys::report<&TopicalNGramsSettings::gamma>},
        {"delta1", "1.0", TngKeys::set<&TopicalNGramsSettings::delta1, to_f64>,
         TngKeys::report<&TopicalNGramsSettings::delta1>},
        {"delta2", "1.0", TngKeys::set<&TopicalNGramsSettings::delta2, to_f64>,
         TngKeys::report<&TopicalNGramsSettings::delta2>},
        {"min_count", "1",
         [](TopicalNGramsSettings& s, std::string_view n, nb::handle h) {
           // Raises 0 to 1 during conversion, so min_count=0 and min_count=1 mean the same and the
           // setting reads back as 1 in both cases. Larger values pass unchanged.
           s.min_count = std::max<std::uint64_t>(to_u64(n, h), 1);
         },
         TngKeys::report<&TopicalNGramsSettings::min_count>},
        {"seed", "13", TngKeys::set<&TopicalNGramsSettings::seed, to_u64>, TngKeys::report<&TopicalNGramsSettings::seed>},
    }};
// The documents of a fit in their order, as words, with their names: a Corpus's own, else
// "doc_{i}".
struct TngDocuments {
  // Words and not ids, because phrase_corpus_of builds its own corpus from them with min_count
  // applied. The names run parallel to the documents, one each in the same order.
  RawDocs docs;
  std::vector<std::string> names;
};
// Accepts two kinds of input. For a Corpus the ids are turned back into words; the names can be
// moved out because copy is a clone, so the caller's object keeps its own. Anything else is read
// as token lists, and a failure there is reported with the message that names both accepted forms.
TngDocuments tng_documents_of(const CallSite&, nb::handle data) {
  TngDocuments out;
  if (auto copy = clone_corpus_arg(data)) {
    out.docs = corpus_words(copy->core);
    out.names = std::move(copy->core.doc_names);
  } else {
    out.docs =
        extract_or([&] { return to_token_lists("data", data); }, "fit() expects a Corpus or a list of token lists");
    out.names = default_doc_names(out.docs.size());
  }
  return out;
}
// The arguments of fit as converted: iters; the documents, their checks and the phrase corpus
// built from them (the documents then dropped); the progress reporter.
struct TngFitArgs {
  // Filled first and emptied again by phrase_corpus_of; by the time the fit runs, only prepared
  // holds the data.
  TngDocuments documents;
  std::uint64_t iters;
  PhraseCorpus prepared;
  PyProgress progress;
};
using TngFitKeys = KeywordTable<TngFitArgs, TngFitArgs, PyTopicalNGrams>;
// Has to run before phrase_corpus_of, which empties the documents it looks at. An empty input is
// an error. Input that looks sorted only warns, but the check comes ahead of the costly build, so
// a caller who turns warnings into errors is stopped early.
void check_tng_documents(const TngFitArgs& a) {
  if (a.documents.docs.empty()) throw_value_error("data contains no documents");
  if (mostly_sorted_token_order(a.documents.docs)) warn_user_checked(kSortedInput);
}
// Takes the arguments by non-const reference because it consumes them: the names are moved into
// the new corpus, and the words are released once they have been encoded. The arguments live until
// the fit returns, so without that release the raw words would occupy memory through the whole
// sampling.
PhraseCorpus phrase_corpus_of(const PyTopicalNGrams& self, TngFitArgs& a) {
  PyProgress interrupts;  // the build holds the interpreter lock, and takes seconds on a large corpus
  PhraseCorpus prepared =
      build_phrase_corpus(a.documents.docs, std::move(a.documents.names), self.settings.min_count, &interrupts);
  a.documents.docs = RawDocs();
  return prepared;
}
// iters is converted first. Stage 1 then runs in table order: documents, check_tng_documents,
// phrase_corpus_of; each step reads what the one before left behind, so their order must not
// change. The reporter stands earlier in the table but belongs to stage 2 and is created last.
const TngFitKeys kTngFit{
    {"TopicalNGrams.fit", 1, "Fit on a Corpus or a list of order-preserving token lists; returns self."},
    {TngFitKeys::at<&TngFitArgs::documents, tng_documents_of>("data", nullptr, 1),
     {"iters", "1000", TngFitKeys::set<&TngFitArgs::iters, to_u64>, nullptr},
     TngFitKeys::progress<&TngFitArgs::progress>(2),
     TngFitKeys::check<check_tng_documents>(1),
     TngFitKeys::derived<&TngFitArgs::prepared, phrase_corpus_of>(1)}};
struct TopPhrasesArgs {
  std::uint64_t n;
  // Empty means no restriction: without topic the phrases of all topics are pooled, and without
  // max_len phrases of any length count.
  std::optional<std::uint64_t> topic, max_len;
};
using TopPhrasesKeys = KeywordTable<TopPhrasesArgs, TopPhrasesArgs>;
const TopPhrasesKeys kTngTopPhrases{
    {"TopicalNGrams.top_phrases", 1,
     "The n most frequent phrases (of `topic`, or of all topics pooled by text; of at most `max_len` words) as "
     "(phrase, share of the phrase occurrences counted) pairs.",
     "list[tuple[str, float]]"},
    {{"n", "10", TopPhrasesKeys::set<&TopPhrasesArgs::n, to_u64>, nullptr},
     {"topic", "None", TopPhrasesKeys::set_opt<&TopPhrasesArgs::topic, to_u64>, nullptr},
     {"max_len", "None", TopPhrasesKeys::set_opt<&TopPhrasesArgs::max_len, to_u64>, nullptr}}};

TopicalNGramsSettings construct_topical_ngrams(TopicalNGramsSettings& s) { return checked_topical_ngrams_settings(s); }

// Samples topics and phrase statuses, then counts the phrases from them. Both steps run in one
// stretch without the interpreter lock and read prepared, whose tokens and corpus are moved into
// the state only afterwards. As in the other fits, the object changes only when the finished state
// is returned.
TopicalNGramsState fit_topical_ngrams_object(PyTopicalNGrams& self, TngFitArgs& a) {
  const std::uint64_t iters = a.iters;
  const TopicalNGramsSettings s = self.settings;
  PhraseCorpus& prepared = a.prepared;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  PyProgress& progress = a.progress;
  // The setting is the sum over all topics, while the sampler takes the weight of one topic:
  // alpha_sum = 50.0 with 20 topics gives 50.0 / 20 = 2.5 each. The remaining priors are passed on
  // unchanged, and their order here must match the order of the members in TopicalNGramsPriors.
  const TopicalNGramsPriors priors{s.alpha_sum / static_cast<double>(s.num_topics), s.beta, s.gamma, s.delta1, s.delta2};
  TopicalNGramsState fit{{}, s, true};
  without_gil([&] {
    fit.result = sample_topical_ngrams(prepared.tokens, prepared.corpus.num_words(), s.num_topics, iters, priors,
                                       progress, rng);
    // Needs the finished assignments and statuses, so it must follow the sampler. It reads them
    // next to the same tokens the sampler used; changing the tokens in between would break that
    // match.
    fit.phrases = count_phrases(prepared.tokens, fit.result.assignments, fit.result.bigram_status, &progress);
  });
  fit.tokens = std::move(prepared.tokens);
  fit.corpus = std::move(prepared.corpus);
  return fit;
}

// Takes the topic count from the settings, unlike the other three views, which read it from the
// fit. This holds because the sampler was given exactly settings.num_topics.
TopicView topical_ngrams_view(const PyTopicalNGrams& self) {
  const TopicalNGramsObjectFit& f = self.fitted();
  return TopicView{&f.result.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(self.settings.num_topics),
                   &f.corpus};
}

void add_topical_ngrams(nb::module_& m) {
  auto cls = model_class<PyTopicalNGrams>(
      m, "TopicalNGrams",
      kTngInit.signature(),
      "TopicalNGrams: a topic model that learns phrases along with topics, deciding for every word whether it "
      "continues a phrase with the word before it, fitted by collapsed Gibbs sampling. `fit` takes a Corpus or "
      "order-preserving token lists and yields `topic_word`, `doc_topic` and each topic's phrases "
      "(`top_phrases`).");
  def_init<PyTopicalNGrams>(cls, kTngInit, construct_topical_ngrams);
  def_fit<PyTopicalNGrams>(cls, kTngFit, fit_topical_ngrams_object);

  using Py = PyTopicalNGrams;
  // (topic_names is its own: the state keeps no names, every fit's are the default ones.)
  def_common_members<Py>(cls, kTngInit, topical_ngrams_view,
                         {{"num_topics", [](const Py& s) { return repr_value(s.settings.num_topics); }}});
  def_property<Py>(cls, props::topic_word, [](const Py& s) { return to_numpy(s.fitted().result.topic_word); });
  def_property<Py>(cls, props::doc_topic, [](const Py& s) { return to_numpy(s.fitted().result.doc_topic); });
  def_property<Py>(cls, props::vocabulary, [](const Py& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property<Py>(cls, props::doc_names, [](const Py& s) { return str_list(s.fitted().corpus.doc_names); });
  // The call to fitted() is there only for its error on an unfitted object, because the names
  // themselves are made from the settings and would otherwise be available without a fit.
  def_property<Py>(cls, props::topic_names, [](const Py& s) {
    s.fitted();
    return str_list(default_topic_names(s.settings.num_topics));
  });
  def_property<Py>(cls, props::fit_history,
                   [](const Py& s) { return history_list(s.fitted().result.fit_history); });
  def_converged<Py>(cls, [](const Py& s) { return nb::bool_(s.fitted().result.converged); });
  def_property<Py>(cls, "num_phrases", "int", "The number of distinct phrases the fit found. Available after fit.",
                   [](const Py& s) { return s.fitted().phrases.size(); });
  // The ranking and the shares come from top_phrases, which gets the vocabulary to turn the stored
  // phrases into text. This part only builds the Python list, so it keeps the interpreter lock
  // throughout.
  def_reader<Py>(cls, kTngTopPhrases, [](const Py& self, const TopPhrasesArgs& a) -> nb::object {
    const TopicalNGramsObjectFit& f = self.fitted();
    nb::list out;
    for (auto& [text, share] : top_phrases(f.phrases, f.corpus.vocabulary, a.n, a.topic, a.max_len))
      out.append(nb::make_tuple(py_str(text), nb::float_(share)));
    return out;
  });

  // An object without a fit can be saved too: the lambda supplies a state made from its settings
  // alone. The other three classes use def_save, which is given no such substitute.
  def_save_or<Py>(cls, ModelKind::TopicalNgrams, [](const Py& s) { return topical_ngrams_unfitted(s.settings); });
  def_load_split<Py, TopicalNGramsState>(cls, ModelKind::TopicalNgrams, topical_ngrams_fit_of);
  register_class(m, cls, "TopicalNGrams");
}

}  // namespace

// The registration functions above sit in an unnamed namespace and cannot be called from other
// translation units. These four wrappers stand outside it and give each class one entry point.
void add_class_gsdmm(nb::module_& m) { add_gsdmm(m); }
void add_class_topics_over_time(nb::module_& m) { add_topics_over_time(m); }
void add_class_btm(nb::module_& m) { add_btm(m); }
void add_class_topical_ngrams(nb::module_& m) { add_topical_ngrams(m); }

}  // namespace short_text_binding

// The entry points for the rest of the bindings, one per class. The qualifier short_text_binding::
// is needed: without it the name would resolve to the function being defined, and the call would
// recurse without end.
void add_class_gsdmm(nb::module_& m) { short_text_binding::add_class_gsdmm(m); }
void add_class_topics_over_time(nb::module_& m) { short_text_binding::add_class_topics_over_time(m); }
void add_class_btm(nb::module_& m) { short_text_binding::add_class_btm(m); }
void add_class_topical_ngrams(nb::module_& m) { short_text_binding::add_class_topical_ngrams(m); }

}  // namespace merova::py
