// The SAGE class: one word distribution per (topic, document group), sparse additive log-space
// deviations from a background. Settings checked by the constructor, fit with the interpreter
// lock released, the read surface of the fit, group contrasts, transform by the shared fold-in
// on the group average, and model files.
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
#include "core/base/retained.hpp"
#include "models/sage/sage_fit.hpp"
#include "models/sage/sage_state.hpp"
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
#include "python/frame/results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace sage_binding {
namespace {

// Adds nothing to the shared base. The training corpus is an optional part of the fitted values,
// so readers that need words go through fit_corpus.
struct PySage : ModelObject<SageSettings, SageState> {};

// The constructor's keywords as converted, before the checks.
struct SageGiven : SageSettings {
  // The prior as the user wrote it. construct passes it to checked_sage_settings, which returns
  // the final settings.
  std::string prior_name;
};
using SageKeys = KeywordTable<SageGiven, SageSettings>;
// Converters write to SageGiven, reporters read from SageSettings. The two differ for `prior`,
// which arrives as text and is turned back into a name by sage_prior_name when it is shown.
const SageKeys kInit{
    "SAGE",
    1,
    {
        {"num_topics", nullptr, SageKeys::set_count<&SageGiven::num_topics>, SageKeys::report<&SageSettings::num_topics>},
        {"alpha", "0.1", SageKeys::set<&SageGiven::alpha, to_f64>, SageKeys::report<&SageSettings::alpha>},
        {"prior", "\"laplace\"", SageKeys::set<&SageGiven::prior_name, to_string>,
         [](const SageSettings& s) -> nb::object { return nb::str(sage_prior_name(s.prior)); }},
        {"prior_variance", "1.0", SageKeys::set<&SageGiven::prior_variance, to_f64>,
         SageKeys::report<&SageSettings::prior_variance>},
        {"optimize_interval", "50", SageKeys::set<&SageGiven::optimize_interval, to_u64>,
         SageKeys::report<&SageSettings::optimize_interval>},
        {"burn_in", "200", SageKeys::set<&SageGiven::burn_in, to_u64>, SageKeys::report<&SageSettings::burn_in>},
        {"seed", "13", SageKeys::set<&SageGiven::seed, to_u64>, SageKeys::report<&SageSettings::seed>},
        {"lbfgs_iters", "20", SageKeys::set<&SageGiven::lbfgs_iters, to_u64>, SageKeys::report<&SageSettings::lbfgs_iters>},
    }};
// The arguments of fit as converted: the options, then the progress reporter, then the
// documents; `groups` is parsed after the options' checks, a label per document.
struct SageFitArgs : SageFitOptions {
  // Converted before `groups`, since the number of labels is resolved against its documents. fit
  // moves it into the run.
  Corpus corpus;
  SageGroups groups;
  // Empty when the caller gives None; the groups then take the order of the sorted labels.
  std::optional<std::vector<std::string>> group_names;
  PyProgress progress;
};
using FitKeys = KeywordTable<SageFitArgs, SageFitArgs>;
// Zero snapshots would leave doc_topic an average over nothing, so the value is refused before the
// run and not after it.
void check_num_samples(const SageFitArgs& a) {
  if (a.num_samples == 0)
    throw_value_error(
        "num_samples must be >= 1 (it is the number of posterior snapshots averaged into doc_topic; 0 leaves "
        "doc_topic undefined)");
}
void check_tolerance(const SageFitArgs& a) {
  // Both tests are needed: infinity satisfies >= 0, and a negative number is finite. NaN fails the
  // first test.
  if (!(std::isfinite(a.convergence_tol) && a.convergence_tol >= 0.0))
    throw_value_error("convergence_tol must be finite and >= 0 (0 disables early stopping)");
}
// Reads a.group_names and a.corpus, so both must be converted already. The stage numbers in kFit
// see to that: run earlier, it would compare the labels with an empty corpus.
SageGroups groups_of(const SageFitArgs& a, const CallSite&, nb::handle groups) {
  const std::vector<std::string> labels = parse_groups(groups);
  PyProgress interrupts;  // a label per document
  return resolve_sage_groups(labels, a.group_names, a.corpus.docs.size(), &interrupts);
}
// The stage numbers set the order: plain options, the progress reporter (1), the documents (2),
// the two checks (3), the groups (4). Thus num_samples=0 is reported before the group labels are
// parsed. Moving `groups` to a stage below 3 would change which error a user sees, and below 2 it
// would lose the document count.
const FitKeys kFit{
    {"SAGE.fit", 2,
     "Fit on a Corpus or a list of token lists with one group label (str or int) per document; "
     "`group_names` fixes the group order (default: the sorted labels). The first five scheduled deviation "
     "updates fit the topic deviations alone, so that topic k is the same topic in every group; the group "
     "and topic-by-group deviations are fitted from then on and after the main loop. Returns self."
     MEROVA_DOC_SAMPLING_PHASE("`doc_topic`") MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&SageFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 2),
     FitKeys::at<&SageFitArgs::groups, groups_of>("groups", nullptr, 4),
     {"group_names", "None", FitKeys::set_opt<&SageFitArgs::group_names, to_string_list>, nullptr},
     {"iters", "1000", FitKeys::set<&SageFitArgs::iters, to_u64>, nullptr},
     {"num_samples", "5", FitKeys::set<&SageFitArgs::num_samples, to_u64>, nullptr},
     {"sample_interval", "25", FitKeys::set<&SageFitArgs::sample_interval, to_u64>, nullptr},
     FitKeys::progress<&SageFitArgs::progress>(1),
     {"progress_interval", "50", FitKeys::set<&SageFitArgs::progress_interval, to_u64>, nullptr},
     {"keep_theta_draws", "True", FitKeys::set<&SageFitArgs::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", FitKeys::set<&SageFitArgs::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", FitKeys::set<&SageFitArgs::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", FitKeys::set<&SageFitArgs::check_every, to_u64>, nullptr},
     FitKeys::check<check_num_samples>(3),
     FitKeys::check<check_tolerance>(3)}};

// The one place that turns an absent corpus into an error. The fitted values can exist without it,
// so code that needs words or document names calls this instead of dereferencing the optional.
const Corpus& fit_corpus(const SageFitted& f) {
  if (!f.corpus) throw_runtime_error(kNoCorpus);
  return *f.corpus;
}

// A group named by a non-negative int (bools included) or by its exact name.
std::uint64_t resolve_group_index(const SageFitted& f, nb::handle h) {
  // Python's bool is a subclass of int, so True means index 1. With 3 groups, 2 is accepted and 3
  // is out of range. A negative number or one beyond 64 bits fails the cast and falls through to
  // the general error at the end.
  if (nb::isinstance<nb::int_>(h)) {
    std::uint64_t index = 0;
    if (nb::try_cast<std::uint64_t>(h, index)) {
      if (index >= f.num_groups)
        throw_value_error(fmt("group index {} out of range (num_groups={})", index, f.num_groups));
      return index;
    }
  } else if (nb::isinstance<nb::str>(h)) {
    const std::string name = nb::cast<std::string>(h);
    // Names are compared exactly, case included. A label that was given as an int is found under
    // its text form here, while the int itself is read as an index.
    for (std::size_t g = 0; g < f.groups.size(); ++g)
      if (f.groups[g] == name) return g;
    throw_value_error(fmt("unknown group {}", quote_escaped(name)));
  }
  throw_value_error("group must be a name (str) or index (int)");
}
// The index of a group argument in the fitted groups (None: none), after the check that the
// fitted state keeps its corpus, whose words a group's top words are.
std::optional<std::uint64_t> group_of(const PySage& self, const CallSite&, nb::handle h) {
  // None is a valid answer for top_words and selects the average over the groups.
  if (h.is_none()) return std::nullopt;
  const SageFitted& f = self.fitted();
  // Called for its check alone, so that a missing corpus is reported before an unknown group name.
  fit_corpus(f);
  return resolve_group_index(f, h);
}
// For word_contrast, where both groups are required: None is neither a str nor an int and ends in
// the error of resolve_group_index. The corpus is not looked at here; word_contrast does that
// itself.
std::uint64_t named_group_of(const PySage& self, const CallSite&, nb::handle h) {
  return resolve_group_index(self.fitted(), h);
}

// top_words and word_contrast: the groups resolve after the fitted check and the topic's.
struct TopWordsArgs {
  std::uint64_t n;
  // Empty means all topics; a given value has passed check_topic by the time top_words runs.
  std::optional<std::uint64_t> topic;
  std::optional<std::uint64_t> group;
  bool weights;
};
using TopWordsKeys = KeywordTable<TopWordsArgs, TopWordsArgs, PySage>;
// Runs right after the fitted check and before the group is resolved. With 10 topics the valid
// values are 0 to 9.
void check_topic(const PySage& self, const TopWordsArgs& a) {
  const std::uint64_t k = self.settings.num_topics;
  if (a.topic && *a.topic >= k) throw_value_error(fmt("topic {} out of range (num_topics={})", *a.topic, k));
}
// Both stage 1 rows precede the group at stage 2, and `fitted` is listed before the topic check.
// An unfitted model is therefore reported first, then a bad topic, then a bad group.
const TopWordsKeys kTopWords{
    {"SAGE.top_words", 1,
     "The n most probable words of every topic (or of `topic`), in one group's wording (`group`, a name or "
     "index) or averaged over the groups; optionally with their probabilities.",
     kTopWordsType},
    {{"n", "10", TopWordsKeys::set<&TopWordsArgs::n, to_u64>, nullptr},
     {"topic", "None", TopWordsKeys::set_opt<&TopWordsArgs::topic, to_u64>, nullptr},
     TopWordsKeys::at<&TopWordsArgs::group, group_of>("group", "None", 2),
     {"weights", "False", TopWordsKeys::set<&TopWordsArgs::weights, to_bool>, nullptr},
     TopWordsKeys::fitted(1),
     TopWordsKeys::check<check_topic>(1)}};

struct ContrastArgs {
  std::uint64_t topic;
  // Indices into the fitted groups, already range-checked by the converters. Nothing demands that
  // they differ.
  std::uint64_t group_a, group_b;
  std::uint64_t n;
};
using ContrastKeys = KeywordTable<ContrastArgs, ContrastArgs, PySage>;
// The same bound as check_topic, but the topic is required here, so there is no empty case.
void check_contrast_topic(const PySage& self, const ContrastArgs& a) {
  if (a.topic >= self.settings.num_topics) throw_value_error("topic out of range");
}
// Staged like kTopWords: fitted check and topic first, then the two groups, which need the fitted
// group list for their lookup.
const ContrastKeys kContrast{
    {"SAGE.word_contrast", 4,
     "The n words of a topic that most favour group_a over group_b, with their log ratios ln(p_a / p_b).",
     kWordScores},
    {{"topic", nullptr, ContrastKeys::set<&ContrastArgs::topic, to_u64>, nullptr},
     ContrastKeys::at<&ContrastArgs::group_a, named_group_of>("group_a", nullptr, 2),
     ContrastKeys::at<&ContrastArgs::group_b, named_group_of>("group_b", nullptr, 2),
     {"n", "10", ContrastKeys::set<&ContrastArgs::n, to_u64>, nullptr},
     ContrastKeys::fitted(1),
     ContrastKeys::check<check_contrast_topic>(1)}};

// Takes its arguments from the shared fold-in rows. What is special to this model, the averaged
// topics and the prior, is supplied where the method is defined on the class.
const FoldInKeys kTransform{
    {"SAGE.transform", 1, "Topic proportions of new documents, sampled with the group-averaged topics held fixed.",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

// Shown after a run that reports kappa_ok as false. The run's result is still returned, so this is
// a warning and not an error.
constexpr const char* kKappaWarning =
    "SAGE: a κ (content-deviation) optimization step returned a non-finite result and was skipped; the affected "
    "topics keep their previous content deviations. Check for empty topic-group cells or use a less extreme "
    "prior_variance.";

// `g` is passed twice on purpose: as the plain settings through its base part, and for the prior
// name, which that part does not hold.
SageSettings construct(SageGiven& g) { return checked_sage_settings(g, g.prior_name); }

// Like the constructor, it works on converted arguments and returns a new state. `self` is read
// for its settings alone, so a run that throws leaves through here without having altered an
// earlier fit.
SageState fit(PySage& self, SageFitArgs& a) {
  // With nobody listening, the run gets an interval of 0 instead of the default 50.
  if (!a.progress.has_reporter()) a.progress_interval = 0;
  // Taken now because the corpus is moved into the run below and its size must not be read after
  // that.
  const std::size_t d = a.corpus.docs.size();
  SageGroups groups = std::move(a.groups);
  // Copied under the lock, so that the unlocked run does not depend on the object and the state
  // keeps the settings that were used.
  const SageSettings settings = self.settings;
  // Comes before the run, so that the user learns of the memory for the draws while it can still
  // be avoided, and while the lock needed for a Python warning is held.
  warn_theta_draws_memory(a.keep_theta_draws, a.num_theta_draws, d, settings.num_topics);
  // Corpus and groups are moved in, so a large corpus is not held twice; `a` then serves for its
  // options part and the reporter.
  SageRun run = without_gil(
      [&] { return run_sage_fit(std::move(a.corpus), std::move(groups), settings, a, a.progress); });
  // Raised after the lock is held again, as Python warnings require.
  if (!run.kappa_ok) warn_user_checked(kKappaWarning);
  SageState state;
  // Fills the fitted base part of the state; the settings are added separately on the next line.
  static_cast<SageFitted&>(state) = std::move(run.fitted);
  state.settings = settings;
  return state;
}

TopicView average_view(const PySage& self) {
  const SageFitted& f = self.fitted();
  const Corpus& c = fit_corpus(f);
  // The average exists nowhere in the fit and is computed anew on every call. The shared pointer
  // goes into the view next to the raw one, so the matrix lives as long as a copy of the view
  // does. Keeping just v.topic_word would leave a dangling pointer.
  auto m = std::make_shared<Matrix>(average_group_topic_word(f, self.settings.num_topics));
  return TopicView{m.get(), &c.vocabulary, static_cast<std::size_t>(self.settings.num_topics), &c, m};
}

// Takes the place of the shared top_words, which add_class_sage switches off, because this one has
// a `group` argument.
nb::object top_words(const PySage& self, const TopWordsArgs& a) {
  const SageFitted& f = self.fitted();
  const std::uint64_t k = self.settings.num_topics;
  if (!a.group) {
    // The view is held in a local variable so that the averaged matrix survives until the result
    // is built.
    const TopicView v = average_view(self);
    return top_words_result(*v.topic_word, *v.vocabulary, v.num_topics, a.n, a.topic, a.weights);
  }
  const Corpus& c = fit_corpus(f);
  // A temporary matrix with the topics in one group's wording; everything after it is the same as
  // in the averaged case.
  const Matrix rows = group_topic_word(f, k, *a.group);
  return top_words_result(rows, c.vocabulary, k, a.n, a.topic, a.weights);
}

// Positive scores favour group_a: probabilities 0.02 and 0.005 give ln(4), about 1.39, and
// swapping the groups gives about -1.39. The words come out in the order sage_word_contrast yields
// them.
nb::object word_contrast(const PySage& self, const ContrastArgs& a) {
  const SageFitted& f = self.fitted();
  const std::uint64_t ga = a.group_a, gb = a.group_b;
  const Corpus& c = fit_corpus(f);
  // The ids returned below index c.vocabulary without a bounds check, so the columns of topic_word
  // must match the vocabulary one to one before the loop starts.
  if (f.topic_word.cols != c.num_words()) throw_runtime_error("topic_word does not match the vocabulary");
  nb::list out;
  for (const auto& [w, score] : sage_word_contrast(f, a.topic, ga, gb, a.n))
    out.append(nb::make_tuple(c.vocabulary[w], score));
  return out;
}

}  // namespace

// Creates the Python class and attaches the tables, readers and properties. Two shared members are
// turned off: topic names and the common top_words.
void add_class_sage(nb::module_& m) {
  auto cls = model_class<PySage>(
      m, "SAGE",
      kInit.signature(),
      "Sparse additive generative topics: topics shared by all documents, each worded differently in each "
      "document group by sparse log-space deviations (topic, group and topic-by-group) from the background word "
      "frequencies, fitted by collapsed Gibbs sweeps alternating with MAP updates of the deviations."
      " `fit` takes a Corpus or token lists with one group label per document and yields every topic's words in "
      "every group (`topic_word`, topics x groups x words), their average (`topic_word_marginal`) and "
      "`doc_topic`.");
  def_init<PySage>(cls, kInit, construct);
  def_fit<PySage>(cls, kFit, fit);

  // ---- properties ----
  def_common_members<PySage>(
      cls, kInit, average_view,
      {{"num_topics", [](const PySage& s) { return repr_value(s.settings.num_topics); }},
       {"num_groups", [](const PySage& s) { return repr_value(s.state ? s.state->num_groups : 0); }}},
      {.topic_names = false, .top_words = false});
  def_property<PySage>(cls, props::prior,
                       [](const PySage& s) { return std::string(sage_prior_name(s.settings.prior)); });
  // The setting is a single number; the property repeats it per topic, so 3 topics and 0.1 give
  // [0.1, 0.1, 0.1]. The bare fitted() call keeps it unavailable before a fit, although the
  // settings alone would suffice.
  def_property<PySage>(cls, props::alpha, [](const PySage& s) {
    s.fitted();
    return to_numpy(std::vector<double>(s.settings.num_topics, s.settings.alpha));
  });
  def_property<PySage>(cls, "num_groups", "int",
                       "The number of groups (content-covariate levels) of the fit. Available after fit.",
                       [](const PySage& s) { return s.fitted().num_groups; });
  def_property<PySage>(cls, props::groups, [](const PySage& s) { return s.fitted().groups; });
  def_property<PySage>(cls, props::vocabulary,
                       [](const PySage& s) { return fit_corpus(s.fitted()).vocabulary; });
  def_property<PySage>(cls, props::doc_names, [](const PySage& s) { return fit_corpus(s.fitted()).doc_names; });
  // Counted from the corpus on each access. Unlike doc_names, a fit without its corpus gives an
  // empty list here and not an error.
  def_property<PySage>(cls, props::doc_lengths, [](const PySage& s) {
    std::vector<std::uint64_t> lengths;
    if (const auto& c = s.fitted().corpus)
      for (const auto& doc : c->docs) lengths.push_back(doc.size());
    return lengths;
  });
  def_property<PySage>(cls, props::doc_topic, [](const PySage& s) {
    const SageFitted& f = s.fitted();
    // The estimate is optional in the fitted values, so its absence needs its own message, apart
    // from the one for an unfitted model.
    if (!f.doc_topic) throw_runtime_error("no doc_topic estimate retained; refit the model");
    return to_numpy(*f.doc_topic);
  });
  def_property<PySage>(cls, "topic_word", kNdF64,
                       "Word distribution of every topic in every group, topics x groups x words. Available after "
                       "fit.",
                       [](const PySage& s) {
                         const SageFitted& f = s.fitted();
                         const std::size_t k = s.settings.num_topics, v = fit_corpus(f).num_words();
                         // Guards the reshape below: the array is built from a bare pointer and a
                         // shape, so a wrong row or column count would make it read past the
                         // buffer.
                         if (f.topic_word.rows != k * f.num_groups || f.topic_word.cols != v)
                           throw_runtime_error("topic_word does not hold K*G rows of the vocabulary");
                         // The rows are stored topic by topic with the groups inside, so the flat
                         // buffer already has the order of the 3-D array. With 2 topics and 3
                         // groups, topic 1 in group 2 is row 1 * 3 + 2 = 5.
                         return new_numpy_array(f.topic_word.data.data(),
                                                {k, static_cast<std::size_t>(f.num_groups), v});
                       });
  // The temporary view owns the averaged matrix and lasts until the end of the return expression,
  // so the matrix is still alive while to_numpy reads it.
  def_property<PySage>(cls, "topic_word_marginal", kNdF64,
                       "Word distribution of every topic averaged over the groups, topics x words. Available after "
                       "fit.",
                       [](const PySage& s) { return to_numpy(*average_view(s).topic_word); });
  def_property<PySage>(cls, "content_kappa", "dict[str, numpy.typing.NDArray[numpy.float64]]",
                       "The sparse log-frequency deviations from the background, by block name, each of the block's "
                       "rows x words. Available after fit.",
                       [](const PySage& s) {
                         // The blocks stay in log space and separate from each other, unlike
                         // topic_word, which holds finished distributions.
                         const SageFitted& f = s.fitted();
                         nb::dict d;
                         d["topic"] = to_numpy(f.kappa_topic);
                         d["group"] = to_numpy(f.kappa_group);
                         d["interaction"] = to_numpy(f.kappa_interaction);
                         return d;
                       });
  def_gibbs_results<PySage>(cls, {props::fit_history});

  // ---- top words, contrasts, transform ----
  def_reader<PySage>(cls, kTopWords, top_words);
  def_reader<PySage>(cls, kContrast, word_contrast);
  // Called to supply the topics and prior for new documents, whose group is not asked for; hence
  // the group average. The returned view carries the shared owner of the matrix, so the topics
  // stay valid after the lambda returns.
  def_fold_in_transform<PySage>(cls, kTransform, [](const PySage& self) {
    return FoldInSource{average_view(self), std::vector<double>(self.settings.num_topics, self.settings.alpha)};
  });

  // ---- files ----
  def_save<PySage>(cls, ModelKind::Sage);
  // Settings and fit are restored separately. No extra hook is needed, since PySage has no field
  // outside the settings and the state.
  def_load_split<PySage, SageState>(cls, ModelKind::Sage, sage_settings_of, sage_fit_of);

  register_class(m, cls, "SAGE");
}

}  // namespace sage_binding

// The qualified call reaches the inner function of the same name; an unqualified one would
// recurse.
void add_class_sage(nb::module_& m) { sage_binding::add_class_sage(m); }

}  // namespace merova::py
