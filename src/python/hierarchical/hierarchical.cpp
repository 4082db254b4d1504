// The nonparametric and hierarchical classes: HDP (a hierarchical Dirichlet process that infers
// its number of topics), PT (short documents pooled into pseudo-documents) and PA (pachinko
// allocation: super-topics over shared sub-topics). Settings checked
// by the constructors, fits with the interpreter lock released (Ctrl-C stops either within a
// sweep, storing nothing), the read surface of the fits, transform by the shared fold-in, and
// model files checked against their corpus on load.
//
// Read-surface conventions of this family (every class here follows them):
//   * a class is ModelObject<Settings, State>: the constructor's settings, and the fit (topic_word
//     K x V, doc_topic D x K, the training corpus, topic_names, a trace, optional theta_draws)
//     with those settings, as the family's record (models/hierarchical/*_state.hpp) holds it,
//     once fitted by `fit` or `load`;
//   * `seed`, `settings` (a new dict in the documented key order) and `theta_draws` (None
//     before a fit and after load) answer on an unfitted object; the class's own counts
//     (`num_topics` where the constructor fixes K) do too;
//   * `topic_word`, `doc_topic`, `vocabulary`, `doc_names`, `doc_lengths`, `topic_names`, the
//     histories and `converged`/`early_stopped` raise "model is not fitted yet; call fit()
//     first" before a fit (def_fitted_surface below, and frame/results.hpp);
//   * every array or list is a new object on each access;
//   * `topic_names` is settable with exactly K names ("topic_names must have length {K} (got
//     {n})"; K = 0 before an HDP fit, the constructor's K otherwise); a fit resets the names;
//   * save writes that record as it is; load validates it with the family's checks
//     (hierarchical_records.hpp) before an object exists.
#include <nanobind/nanobind.h>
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
#include "models/hierarchical/hdp.hpp"
#include "models/hierarchical/hdp_state.hpp"
#include "models/hierarchical/hierarchical_records.hpp"
#include "models/hierarchical/pa.hpp"
#include "models/hierarchical/pa_state.hpp"
#include "models/hierarchical/pt.hpp"
#include "models/hierarchical/pt_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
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

namespace hierarchical_binding {
namespace {

// ---- the family's shared read surface ------------------------------------------------------

// topic_word, doc_topic, vocabulary, doc_names and doc_lengths of a fit (with the fitted check);
// a class whose topics are worded its own way documents topic_word and doc_topic itself.
template <class Py>
void def_fitted_surface(nb::class_<Py>& cls, const char* topic_word_doc = props::topic_word.doc,
                        const char* doc_topic_doc = props::doc_topic.doc) {
  def_property<Py>(cls, "topic_word", kNdF64, topic_word_doc,
                   [](const Py& s) { return to_numpy(s.fitted().topic_word); });
  def_property<Py>(cls, "doc_topic", kNdF64, doc_topic_doc,
                   [](const Py& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<Py>(cls, props::vocabulary, [](const Py& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property<Py>(cls, props::doc_names, [](const Py& s) { return str_list(s.fitted().corpus.doc_names); });
  def_property<Py>(cls, props::doc_lengths, [](const Py& s) {
    nb::list out;
    for (const auto& doc : s.fitted().corpus.docs) out.append(doc.size());
    return out;
  });
}

// What top_words and coherence read: the fit's topic_word over its corpus (load checked that
// their shapes agree).
template <class Py>
TopicView fitted_topics(const Py& self) {
  const auto& f = self.fitted();
  return TopicView{&f.topic_word, &f.corpus.vocabulary, f.topic_word.rows, &f.corpus};
}

// The arguments of PT.fit and PA.fit (the two take the same), over either fit's options: the
// options, then the documents, then the progress reporter; each fit's checks and warnings are
// rows of its own table, at their places between them.
template <class Options>
struct SweepFitArgs : Options {
  Corpus corpus;
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
  PyProgress progress;
};
template <class Options, class Py>
using SweepKeys = KeywordTable<SweepFitArgs<Options>, SweepFitArgs<Options>, Py>;
template <class Options, class Py, class Keys = SweepKeys<Options, Py>, class Args = SweepFitArgs<Options>>
constexpr typename Keys::Entry kSweepFitKeywords[] = {
    Keys::template at<&Args::corpus, nonempty_corpus_of>("data", nullptr, 2),
    {"iters", "1000", Keys::template set<&Args::iters, to_u64>, nullptr},
    {"keep_theta_draws", "True", Keys::template set<&Args::keep_theta_draws, to_bool>, nullptr},
    {"num_theta_draws", "25", Keys::template set<&Args::num_theta_draws, to_u64>, nullptr},
    {"convergence_tol", "0.0", Keys::template set<&Args::convergence_tol, to_f64>, nullptr},
    {"check_every", "10", Keys::template set<&Args::check_every, to_u64>, nullptr},
    {"num_threads", "None", Keys::template set_opt<&Args::num_threads_given, to_u64>, nullptr},
    Keys::template progress<&Args::progress>(4)};
template <class Args>
void check_sweep_tolerance(const Args& a) {
  check_finite_nonnegative("convergence_tol", a.convergence_tol);
}
template <class Py, class Args>
void warn_sweep_draws(const Py& self, const Args& a) {
  warn_theta_draws_memory(a.keep_theta_draws, a.num_theta_draws, a.corpus.docs.size(), self.settings.num_topics);
}

// `alpha` (K copies of the symmetric prior, fitted objects only, documented by `alpha_doc` where
// the class's differs from the shared one) and `transform`, the fold-in over the fitted topics
// with that prior.
template <class Py>
void def_symmetric_alpha_fold_in(nb::class_<Py>& cls, const FoldInKeys& table,
                                 const char* alpha_doc = props::alpha.doc) {
  def_property<Py>(cls, "alpha", kNdF64, alpha_doc, [](const Py& s) {
    s.fitted();
    return to_numpy(std::vector<double>(s.settings.num_topics, s.settings.alpha));
  });
  def_fold_in_transform<Py>(cls, table, [](const Py& self) {
    return FoldInSource{fitted_topics(self), std::vector<double>(self.settings.num_topics, self.settings.alpha)};
  });
}

// =============================================================================================
// HDP
// =============================================================================================

struct PyHdp : ModelObject<HdpSettings, HdpState> {};

// The constructor's keywords as converted, before the checks.
struct HdpGiven : HdpSettings {
  std::optional<double> eta;
};
using HdpKeys = KeywordTable<HdpGiven, HdpSettings>;
const HdpKeys kHdpInit{
    "HDP",
    0,
    {
        {"alpha", "0.1", HdpKeys::set<&HdpGiven::alpha, to_f64>, HdpKeys::report<&HdpSettings::alpha>},
        {"gamma", "0.1", HdpKeys::set<&HdpGiven::gamma, to_f64>, HdpKeys::report<&HdpSettings::gamma>},
        {"beta", "0.01", HdpKeys::set<&HdpGiven::beta, to_f64>, HdpKeys::report<&HdpSettings::beta>},
        {"seed", "13", HdpKeys::set<&HdpGiven::seed, to_u64>, HdpKeys::report<&HdpSettings::seed>},
        {"resample_conc", "True", HdpKeys::set<&HdpGiven::resample_conc, to_bool>,
         HdpKeys::report<&HdpSettings::resample_conc>},
        {"concentration_max", "1e6", HdpKeys::set<&HdpGiven::concentration_max, to_f64>,
         HdpKeys::report<&HdpSettings::concentration_max>},
        {"eta", "None", HdpKeys::set_opt<&HdpGiven::eta, to_f64>, [](const HdpSettings&) -> nb::object { return nb::none(); }},
    }};
// The arguments of fit as converted; the documents after the deprecated keyword's warning.
struct HdpFitArgs : HdpFitOptions {
  Corpus corpus;
  std::optional<std::uint64_t> report_interval;  // deprecated name of progress_interval
};
using HdpFitKeys = KeywordTable<HdpFitArgs, HdpFitArgs>;
// report_interval= as given (None: not given), with its deprecation warning.
std::uint64_t deprecated_report_interval(std::string_view name, nb::handle h) {
  const std::uint64_t value = to_u64(name, h);
  warn_deprecated("HDP.fit(report_interval=) is deprecated; use progress_interval= instead");
  return value;
}
const HdpFitKeys kHdpFit{
    {"HDP.fit", 1,
     "Fit on a Corpus or a list of token lists; returns self. `progress_interval` sets the sweeps between trace "
     "points (0: about 50 over the fit). keep_theta_draws=True (the default) then draws num_theta_draws x "
     "documents x topics gamma variates on one thread, which can take longer than the sweeps (see the class "
     "docstring); pass keep_theta_draws=False when `theta_draws` is not needed." MEROVA_DOC_RUNS_SILENTLY},
    {HdpFitKeys::at<&HdpFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1),
     {"iters", "150", HdpFitKeys::set<&HdpFitArgs::iters, to_u64>, nullptr},
     {"progress_interval", "0", HdpFitKeys::set<&HdpFitArgs::progress_interval, to_u64>, nullptr},
     {"keep_theta_draws", "True", HdpFitKeys::set<&HdpFitArgs::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", HdpFitKeys::set<&HdpFitArgs::num_theta_draws, to_u64>, nullptr},
     {"report_interval", "None", HdpFitKeys::set_opt<&HdpFitArgs::report_interval, deprecated_report_interval>,
      nullptr}}};
const ParamList kHdpTopWords = MEROVA_TOP_WORDS_PARAMS("HDP");
const ParamList kHdpCoherence = MEROVA_COHERENCE_PARAMS("HDP");
const FoldInKeys kHdpTransform{
    {"HDP.transform", 1,
     "Topic proportions of new documents, sampled with the fitted topics held fixed under a symmetric prior of "
     "total mass alpha.",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

// What the draws cost beside their memory: HDP draws them after the sweeps, one gamma variate a
// value, on the calling thread.
constexpr const char* kHdpDrawsTime =
    "HDP also spends time on them: each value is a gamma variate drawn after the sweeps, on one thread, which can "
    "take longer than the sweeps themselves.";

HdpSettings construct_hdp(HdpGiven& g) {
  HdpSettings s = g;
  if (g.eta) {
    warn_deprecated("HDP(eta=) is deprecated; use beta= instead");
    // An explicit beta (one away from its default) wins over the old name.
    if (!(std::fabs(s.beta - 0.01) > 2.220446049250313e-16)) s.beta = *g.eta;
  }
  return checked_hdp_settings(s);
}

HdpState fit_hdp_object(PyHdp& self, HdpFitArgs& given) {
  if (given.report_interval && given.progress_interval == 0) given.progress_interval = *given.report_interval;
  Corpus& corpus = given.corpus;
  const HdpSettings settings = self.settings;
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(settings.seed);
  PyProgress interrupts;  // HDP reports no progress, but Ctrl-C stops it within a sweep
  HdpSamplerState sampler = without_gil([&] { return fit_hdp(corpus, settings, given, rng, interrupts); });
  const std::uint64_t num_draws = given.keep_theta_draws ? given.num_theta_draws : 0;
  warn_theta_draws_memory(given.keep_theta_draws, given.num_theta_draws, corpus.docs.size(), sampler.num_topics,
                          kHdpDrawsTime);
  return HdpState{
      without_gil([&] { return hdp_fit_result(sampler, std::move(corpus), settings.seed, num_draws, interrupts); }),
      settings, true};
}

// The trace as tuples: (iteration, log-likelihood), (iteration, K) or (iteration, alpha, gamma).
enum class HdpHistory { LogLikelihood, TopicCount, Concentration };
nb::list hdp_history(const std::vector<HdpTracePoint>& trace, HdpHistory which) {
  nb::list out;
  for (const HdpTracePoint& p : trace) {
    switch (which) {
      case HdpHistory::LogLikelihood: out.append(nb::make_tuple(p.iteration, p.log_likelihood)); break;
      case HdpHistory::TopicCount: out.append(nb::make_tuple(p.iteration, p.num_topics)); break;
      case HdpHistory::Concentration: out.append(nb::make_tuple(p.iteration, p.alpha, p.gamma)); break;
    }
  }
  return out;
}

void add_hdp(nb::module_& m) {
  auto cls = model_class<PyHdp>(
      m, "HDP",
      kHdpInit.signature(),
      "HDP: the hierarchical Dirichlet process topic model, fitted by the direct-assignment Gibbs sampler. The "
      "number of topics is inferred: tokens open new topics from the corpus-level stick and topics without tokens "
      "disappear after each sweep. The concentrations alpha (per document) and gamma (corpus) are resampled after "
      "every sweep unless resample_conc=False."
      " `fit` takes a Corpus or token lists and yields the inferred number of topics (`num_topics`), "
      "`topic_word` (topics x words) and `doc_topic` (documents x topics).\n\n"
      "The inferred count is the posterior of the model at its priors, and it follows beta steeply: the default "
      "beta=0.01 yields hundreds of topics on real text, most of them small. Raise beta for fewer, broader "
      "topics. The default keep_theta_draws=True also costs time: after the sweeps the fit draws num_theta_draws "
      "x documents x topics gamma variates on one thread. On the Debian package descriptions "
      "(bench/bench_hdp.py --defaults, seed 13; seconds of fit with keep_theta_draws=False / True over two runs "
      "on a machine shared with other work, load 8-18 on 15 cores):\n\n"
      "  documents  sweeps  beta  topics  over 1% of tokens  seconds\n"
      "      4,860     200  0.01     445                 14  15.0-15.3 / 22.1-23.5\n"
      "      4,860     200  0.1       62                 18   8.8-11.0 / 10.0-11.7\n"
      "      4,860     200  0.5       10                  5   6.3-6.9 / 6.3-7.4\n"
      "     10,000      50  0.01     537                 10   8.2-10.0 / 22.3-30.1\n"
      "     10,000     150  0.01     574                 15  29.3-33.4 / 43.4-55.5");
  def_init<PyHdp>(cls, kHdpInit, construct_hdp);
  def_fit<PyHdp>(cls, kHdpFit, fit_hdp_object);

  // The common members but num_topics, topic_names and the repr, which follow the inferred K.
  def_common_members<PyHdp>(cls, kHdpInit, nullptr, {},
                            {.num_topics = false, .repr = false, .topic_names = false});
  def_property<PyHdp>(cls, "alpha", "float",
                      "The document-level concentration (the constructor value before fit, the resampled value after).",
                      [](const PyHdp& s) { return s.state ? s.state->alpha : s.settings.alpha; });
  def_property<PyHdp>(cls, "gamma", "float",
                      "The corpus-level concentration (the constructor value before fit, the resampled value after).",
                      [](const PyHdp& s) { return s.state ? s.state->gamma : s.settings.gamma; });
  def_theta_draws<PyHdp>(cls);
  def_property<PyHdp>(cls, "num_topics", "int", "The number of topics the fit inferred. Available after fit.",
                      [](const PyHdp& s) { return s.fitted().num_topics; });
  def_fitted_surface<PyHdp>(cls);
  def_topic_names<PyHdp>(cls, [](const PyHdp& s) -> std::uint64_t { return s.state ? s.state->num_topics : 0; });
  for (const SharedProperty& p : {props::log_likelihood_history, props::fit_history})
    def_property<PyHdp>(cls, p,
                        [](const PyHdp& s) { return hdp_history(s.fitted().trace, HdpHistory::LogLikelihood); });
  def_property<PyHdp>(cls, "topic_count_history", "list[tuple[int, int]]",
                      "The number of topics after every sweep as (sweep, topics) pairs. Available after fit.",
                      [](const PyHdp& s) { return hdp_history(s.fitted().trace, HdpHistory::TopicCount); });
  def_property<PyHdp>(cls, "concentration_history", "list[tuple[int, float, float]]",
                      "The concentrations after every sweep as (sweep, alpha, gamma) triples. Available after fit.",
                      [](const PyHdp& s) { return hdp_history(s.fitted().trace, HdpHistory::Concentration); });
  def_converged<PyHdp>(cls, [](const PyHdp& s) {
    s.fitted();  // the sweep count is fixed: never converged, but only a fit says so
    return false;
  });
  def_self<PyHdp>(cls, "__repr__", [](const PyHdp& s) {
    if (s.is_fitted()) return fmt("HDP(num_topics={} [inferred], fitted=true)", s.state->num_topics);
    return fmt("HDP(alpha={}, gamma={}, fitted=false)", s.settings.alpha, s.settings.gamma);
  });

  def_top_words<PyHdp>(cls, kHdpTopWords, fitted_topics<PyHdp>);
  def_coherence<PyHdp>(cls, kHdpCoherence, fitted_topics<PyHdp>);
  // The shared fold-in under a symmetric prior whose total is the learned document-level
  // concentration; a fit without topics (a corpus without tokens) gives every row empty.
  def_fold_in_transform<PyHdp>(cls, kHdpTransform, [](const PyHdp& self) {
    const HdpFit& f = self.fitted();
    const double each = f.alpha / static_cast<double>(f.num_topics);
    return FoldInSource{fitted_topics(self), std::vector<double>(f.num_topics, each)};
  });

  def_save<PyHdp>(cls, ModelKind::Hdp);
  def_load_split<PyHdp, HdpState>(cls, ModelKind::Hdp, hdp_fit_of);
  register_class(m, cls, "HDP");
}

// =============================================================================================
// PT
// =============================================================================================

struct PyPt : ModelObject<PtSettings, PtState> {};

using PtKeys = KeywordTable<PtSettings, PtSettings>;
const PtKeys kPtInit{
    "PT",
    1,
    {
        {"num_topics", nullptr,
         PtKeys::set_unsigned_count<&PtSettings::num_topics>,
         PtKeys::report<&PtSettings::num_topics>},
        {"num_pseudo", "100",
         PtKeys::set_unsigned_count<&PtSettings::num_pseudo>,
         PtKeys::report<&PtSettings::num_pseudo>},
        {"alpha", "0.1", PtKeys::set<&PtSettings::alpha, to_f64>, PtKeys::report<&PtSettings::alpha>},
        {"beta", "0.01", PtKeys::set<&PtSettings::beta, to_f64>, PtKeys::report<&PtSettings::beta>},
        {"pseudo_doc_prior", "0.1", PtKeys::set<&PtSettings::pseudo_doc_prior, to_f64>,
         PtKeys::report<&PtSettings::pseudo_doc_prior>},
        {"seed", "13", PtKeys::set<&PtSettings::seed, to_u64>, PtKeys::report<&PtSettings::seed>},
        {"num_threads", "1", PtKeys::set<&PtSettings::num_threads, to_u64>, PtKeys::report<&PtSettings::num_threads>},
    }};
using PtFitKeys = SweepKeys<PtFitOptions, PyPt>;
using PtFitArgs = SweepFitArgs<PtFitOptions>;
void warn_pseudo_count(const PyPt& self, const PtFitArgs& a) {
  const std::size_t d = a.corpus.docs.size();
  if (self.settings.num_pseudo >= d)
    warn_user_checked(fmt("num_pseudo ({}) >= number of documents ({}); PTM's regime is P << D. With this many "
                          "pseudo-documents each pools at most one real document, so the pseudo-document aggregation "
                          "collapses toward per-document LDA. Use a num_pseudo well below the corpus size.",
                          self.settings.num_pseudo, d));
}
constexpr PtFitKeys::Entry kPtFitChecks[] = {PtFitKeys::check<check_sweep_tolerance<PtFitArgs>>(3),
                                             PtFitKeys::check<warn_pseudo_count>(3),
                                             PtFitKeys::check<warn_sweep_draws<PyPt, PtFitArgs>>(3)};
const PtFitKeys kPtFit{{"PT.fit", 1, "Fit on a Corpus or a list of token lists; returns self."},
                       {kSweepFitKeywords<PtFitOptions, PyPt>, kPtFitChecks}};
const FoldInKeys kPtTransform{
    {"PT.transform", 1,
     "Topic proportions of new documents, each folded in on its own (no pseudo-documents) with the fitted topics "
     "held fixed.",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

PtSettings construct_pt(PtSettings& s) { return checked_pt_settings(s); }

PtState fit_pt_object(PyPt& self, PtFitArgs& a) {
  PtFitOptions o = a;
  const PtSettings settings = self.settings;
  Corpus corpus = std::move(a.corpus);
  o.num_threads = a.num_threads_given ? *a.num_threads_given : settings.num_threads;  // 0 and 1: the serial sweep
  PyProgress& progress = a.progress;
  return PtState{without_gil([&] { return fit_pt(std::move(corpus), settings, o, progress); }), settings, true};
}

void add_pt(nb::module_& m) {
  auto cls = model_class<PyPt>(
      m, "PT",
      kPtInit.signature(),
      "PT: the pseudo-document topic model for short texts, fitted by collapsed Gibbs sampling. Every document "
      "belongs to one of `num_pseudo` pseudo-documents, which carry the topic proportions, so short texts borrow "
      "strength from the others pooled with them. A sweep redraws every token's topic, then every document's "
      "pseudo-document; with num_threads > 1 contiguous document blocks are swept in parallel."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words) and `doc_topic` (documents "
      "x topics).");
  def_init<PyPt>(cls, kPtInit, construct_pt);
  def_fit<PyPt>(cls, kPtFit, fit_pt_object);

  def_common_members<PyPt>(
      cls, kPtInit, fitted_topics<PyPt>,
      {{"num_topics", [](const PyPt& s) { return repr_value(s.settings.num_topics); }},
       {"num_pseudo", [](const PyPt& s) { return repr_value(s.settings.num_pseudo); }}},
      {.topic_names = false});  // def_gibbs_results declares it
  def_fitted_surface<PyPt>(cls);
  def_gibbs_results<PyPt>(cls, {props::fit_history});
  def_symmetric_alpha_fold_in<PyPt>(cls, kPtTransform);

  def_save<PyPt>(cls, ModelKind::Pt);
  def_load_split<PyPt, PtState>(
      cls, ModelKind::Pt, [](const PtState& s) { return settings_read_back(s.settings); }, pt_fit_of);
  register_class(m, cls, "PT");
}

// =============================================================================================
// PA
// =============================================================================================

struct PyPa : ModelObject<PaSettings, PaState> {};

using PaKeys = KeywordTable<PaSettings, PaSettings>;
const PaKeys kPaInit{
    "PA",
    2,
    {
        {"num_super", nullptr,
         PaKeys::set_unsigned_count<&PaSettings::num_super>,
         PaKeys::report<&PaSettings::num_super>},
        {"num_sub", nullptr,
         PaKeys::set_unsigned_count<&PaSettings::num_topics>,
         PaKeys::report<&PaSettings::num_topics>},
        {"alpha", "0.1", PaKeys::set<&PaSettings::alpha, to_f64>, PaKeys::report<&PaSettings::alpha>},
        {"beta", "0.01", PaKeys::set<&PaSettings::beta, to_f64>, PaKeys::report<&PaSettings::beta>},
        {"seed", "13", PaKeys::set<&PaSettings::seed, to_u64>, PaKeys::report<&PaSettings::seed>},
        {"num_threads", "1", PaKeys::set<&PaSettings::num_threads, to_u64>, PaKeys::report<&PaSettings::num_threads>},
    }};
using PaFitKeys = SweepKeys<PaFitOptions, PyPa>;
using PaFitArgs = SweepFitArgs<PaFitOptions>;
constexpr PaFitKeys::Entry kPaFitChecks[] = {PaFitKeys::check<check_sweep_tolerance<PaFitArgs>>(1),
                                             PaFitKeys::check<warn_sweep_draws<PyPa, PaFitArgs>>(3)};
const PaFitKeys kPaFit{{"PA.fit", 1, "Fit on a Corpus or a list of token lists; returns self."},
                       {kSweepFitKeywords<PaFitOptions, PyPa>, kPaFitChecks}};
const FoldInKeys kPaTransform{
    {"PA.transform", 1,
     "Sub-topic proportions of new documents, folded in as LDA over the sub-topics with topic_word held fixed "
     "and a symmetric alpha; the super-topics play no part.",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

PaSettings construct_pa(PaSettings& s) { return checked_pa_settings(s); }

PaState fit_pa_object(PyPa& self, PaFitArgs& a) {
  PaFitOptions o = a;
  const PaSettings settings = self.settings;
  Corpus corpus = std::move(a.corpus);
  o.num_threads = a.num_threads_given ? *a.num_threads_given : settings.num_threads;  // 0 and 1: the serial sweep
  PyProgress& progress = a.progress;
  return PaState{without_gil([&] { return fit_pa(std::move(corpus), settings, o, progress); }), settings, true};
}

void add_pa(nb::module_& m) {
  auto cls = model_class<PyPa>(
      m, "PA",
      kPaInit.signature(),
      "PA: pachinko allocation with `num_super` super-topics, each a Dirichlet mixture over `num_sub` shared "
      "sub-topics, each sub-topic a distribution over words; fitted by collapsed Gibbs sampling that draws every "
      "token's (super-topic, sub-topic) pair jointly. With num_threads > 1 contiguous document blocks are swept "
      "in parallel."
      " `fit` takes a Corpus or token lists and yields `topic_word` (sub-topics x words), `doc_super` (documents "
      "x super-topics), `doc_topic` (documents x sub-topics) and `super_sub`.");
  def_init<PyPa>(cls, kPaInit, construct_pa);
  def_fit<PyPa>(cls, kPaFit, fit_pa_object);

  // num_topics is PA's own: the constructor names the count num_sub.
  def_common_members<PyPa>(
      cls, kPaInit, fitted_topics<PyPa>,
      {{"num_super", [](const PyPa& s) { return repr_value(s.settings.num_super); }},
       {"num_sub", [](const PyPa& s) { return repr_value(s.settings.num_topics); }}},
      {.num_topics = false, .topic_names = false});  // def_gibbs_results declares topic_names
  def_property<PyPa>(cls, "num_super", "int", "The number of super-topics; available from construction.",
                     [](const PyPa& s) { return s.settings.num_super; });
  def_property<PyPa>(cls, "num_sub", "int", "The number of sub-topics; available from construction.",
                     [](const PyPa& s) { return s.settings.num_topics; });
  def_property<PyPa>(cls, "num_topics", "int",
                     "The number of sub-topics (the same as num_sub); available from construction.",
                     [](const PyPa& s) { return s.settings.num_topics; });
  def_fitted_surface<PyPa>(
      cls, "Word distribution of every sub-topic, sub-topics x words; each row sums to 1. Available after fit.",
      "Sub-topic proportions of the training documents, documents x sub-topics; each row sums to 1. Available "
      "after fit.");
  def_property<PyPa>(cls, "super_sub", kNdF64,
                     "Sub-topic proportions within every super-topic, super-topics x sub-topics. Available after fit.",
                     [](const PyPa& s) { return to_numpy(s.fitted().super_sub); });
  def_property<PyPa>(cls, "doc_super", kNdF64,
                     "Super-topic proportions of the training documents, documents x super-topics. Available after "
                     "fit.",
                     [](const PyPa& s) {
                       const auto& f = s.fitted();
                       if (!f.doc_super)
                         throw_runtime_error(
                             "doc_super is unavailable; this model was saved before doc_super existed -- refit to "
                             "populate it");
                       return to_numpy(*f.doc_super);
                     });
  def_gibbs_results<PyPa>(cls, {props::fit_history});
  def_symmetric_alpha_fold_in<PyPa>(
      cls, kPaTransform,
      "The Dirichlet prior over sub-topics within a super-topic, one value per sub-topic. Available after fit.");

  def_save<PyPa>(cls, ModelKind::Pa);
  def_load_split<PyPa, PaState>(
      cls, ModelKind::Pa, [](const PaState& s) { return settings_read_back(s.settings); }, pa_fit_of);
  register_class(m, cls, "PA");
}

}  // namespace

void add_class_hdp(nb::module_& m) { add_hdp(m); }
void add_class_pt(nb::module_& m) { add_pt(m); }
void add_class_pa(nb::module_& m) { add_pa(m); }

}  // namespace hierarchical_binding

void add_class_hdp(nb::module_& m) { hierarchical_binding::add_class_hdp(m); }
void add_class_pt(nb::module_& m) { hierarchical_binding::add_class_pt(m); }
void add_class_pa(nb::module_& m) { hierarchical_binding::add_class_pa(m); }

}  // namespace merova::py
