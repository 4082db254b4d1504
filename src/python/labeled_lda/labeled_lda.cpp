// The LabeledLDA class: one topic per label, each document's tokens confined to its labels'
// topics. Settings checked by the constructor, fit with the interpreter lock released, the read
// surface of the fit, transform by the shared fold-in, and model files.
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
#include "models/gibbs/blocks.hpp"
#include "models/labeled_lda/labeled_fit.hpp"
#include "models/labeled_lda/labeled_state.hpp"
#include "core/base/retained.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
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

namespace labeled_lda_binding {
namespace {

// Keeps the settings apart from the state: settings exist from construction on, while state stays
// empty until a fit or a load fills it. Code that may run before a fit has to test state first, as
// the num_topics lambdas below do.
struct PyLabeled : ModelObject<LabeledSettings, LabeledState> {};

// The constructor's keywords as converted, before the checks.
struct LabeledGiven : LabeledSettings {
  // Held as text because the settings store the sampler as an enum value. construct hands it to
  // the settings check, and the sampler row's reporter turns the enum value back into a name.
  std::string sampler_name;
};
using LabeledKeys = KeywordTable<LabeledGiven, LabeledSettings>;
// Each row gives a keyword, its default as Python source text, the setter that converts into
// LabeledGiven and the reporter that reads the checked settings back. The sampler's default
// carries its own quotes because it is a string literal in that text.
const LabeledKeys kInit{
    "LabeledLDA",
    0,
    {
        {"alpha", "0.1", LabeledKeys::set<&LabeledGiven::alpha, to_f64>, LabeledKeys::report<&LabeledSettings::alpha>},
        {"beta", "0.01", LabeledKeys::set<&LabeledGiven::beta, to_f64>, LabeledKeys::report<&LabeledSettings::beta>},
        {"seed", "13", LabeledKeys::set<&LabeledGiven::seed, to_u64>, LabeledKeys::report<&LabeledSettings::seed>},
        {"sampler", "\"sparse\"", LabeledKeys::set<&LabeledGiven::sampler_name, to_string>,
         [](const LabeledSettings& s) -> nb::object { return nb::str(labeled_sampler_name(s.sampler)); }},
        {"num_threads", "1", LabeledKeys::set<&LabeledGiven::num_threads, to_u64>,
         LabeledKeys::report<&LabeledSettings::num_threads>},
    }};
// The arguments of fit as converted: the labels, then the options; the progress reporter and
// the documents convert after the options' checks.
struct LabeledFitGiven : LabeledFitOptions {
  TokenLists labels;
  std::optional<std::vector<std::string>> label_names;
  Corpus corpus;
  PyProgress progress;
  // Separate from the num_threads of the options because a plain integer could not tell None from
  // a number. fit merges the two.
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
};
// Labels have the same shape as tokenized documents, one list of strings per document, so the
// token converter serves with a message of its own. An inner list may be empty: that document is
// then open to all topics.
TokenLists labels_of(std::string_view name, nb::handle h) {
  return to_token_lists(name, h, "labels must be one list of label names per document");
}
using FitKeys = KeywordTable<LabeledFitGiven, LabeledFitGiven, PyLabeled>;
void check_tolerance(const LabeledFitGiven& a) { check_finite_nonnegative("convergence_tol", a.convergence_tol); }
// A sparse fit averages num_samples snapshots: none would store all-zero estimates.
void check_num_samples(const PyLabeled& self, const LabeledFitGiven& a) {
  // Only the sparse sampler is tested, so num_samples=0 passes here with "cvb0". The check needs
  // the object as well as the arguments, because the sampler is chosen in the constructor.
  if (self.settings.sampler == LabeledSampler::Sparse && a.num_samples == 0)
    throw_value_error(
        "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); use num_samples=1 for the "
        "terminal Gibbs state");
}
// data and labels have no default text and so must be given. No row has a reporter, since these
// values belong to one call and are not settings of the object.
const FitKeys kFit{
    {"LabeledLDA.fit", 2,
     "Fit on a Corpus or a list of token lists with one list of label strings per document; "
     "returns self." MEROVA_DOC_SAMPLING_PHASE("`topic_word` and `doc_topic`") " The \"cvb0\" "
     "sampler has no such phase." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&LabeledFitGiven::corpus, nonempty_corpus_of>("data", nullptr, 3),
     {"labels", nullptr, FitKeys::set<&LabeledFitGiven::labels, labels_of>, nullptr},
     {"label_names", "None", FitKeys::set_opt<&LabeledFitGiven::label_names, to_string_list>, nullptr},
     {"iters", "1000", FitKeys::set<&LabeledFitGiven::iters, to_u64>, nullptr},
     {"num_samples", "5", FitKeys::set<&LabeledFitGiven::num_samples, to_u64>, nullptr},
     {"sample_interval", "25", FitKeys::set<&LabeledFitGiven::sample_interval, to_u64>, nullptr},
     FitKeys::progress<&LabeledFitGiven::progress>(2),
     {"progress_interval", "50", FitKeys::set<&LabeledFitGiven::progress_interval, to_u64>, nullptr},
     {"keep_theta_draws", "True", FitKeys::set<&LabeledFitGiven::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", FitKeys::set<&LabeledFitGiven::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", FitKeys::set<&LabeledFitGiven::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", FitKeys::set<&LabeledFitGiven::check_every, to_u64>, nullptr},
     {"num_threads", "None", FitKeys::set_opt<&LabeledFitGiven::num_threads_given, to_u64>, nullptr},
     FitKeys::check<check_tolerance>(1),
     FitKeys::check<check_num_samples>(2)}};
const TopWordsKeys kTopWords{
    {"LabeledLDA.top_words", 1,
     "The n most probable words of every topic (or of `topic`), optionally with their probabilities.",
     kTopWordsType},
    {kTopWordsKeywords}};
const FoldInKeys kTransform{
    {"LabeledLDA.transform", 1,
     "Topic proportions of new documents, sampled with the fitted topics held fixed; every topic is open to "
     "every new document.",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

LabeledSettings construct(LabeledGiven& g) { return checked_labeled_settings(g, g.sampler_name); }

// Builds a complete new state and returns it without writing to self. If a step here throws, this
// function has left the object's earlier fit as it was.
LabeledState fit(PyLabeled& self, LabeledFitGiven& a) {
  // Copies only the options part of the arguments, not the labels or the corpus. The thread count
  // and the progress interval can then be adjusted without changing what the caller passed.
  LabeledFitOptions o = a;
  // A local copy, so the sampler, which runs without the interpreter lock, does not read the
  // Python-owned object. The same values are stored with the fit.
  const LabeledSettings settings = self.settings;
  o.num_threads = sampler_threads(a.num_threads_given, settings.num_threads);
  PyProgress& progress = a.progress;
  // With no reporter the interval is overridden: the default of 50 becomes 0.
  if (!progress.has_reporter()) o.progress_interval = 0;

  Corpus corpus = std::move(a.corpus);
  // Must be read before the corpus is moved into the fit below, since a moved-from corpus no
  // longer has a dependable size.
  const std::size_t d = corpus.docs.size();
  LabelTopics topics = resolve_label_topics(a.labels, a.label_names, d);
  // Has to come before the fit for two reasons: a Python warning needs the interpreter lock, and
  // topics.labels is moved away in the call below.
  warn_theta_draws_memory(o.keep_theta_draws, o.num_theta_draws, d, topics.labels.size());
  return LabeledState{
      without_gil([&] { return fit_labeled_lda(std::move(corpus), std::move(topics), settings, o, progress); }),
      settings, true};
}

// The corpus and both matrices are optional parts of a fit. These three helpers pair each with the
// message for its absence, so readers don't test for it themselves.
const Corpus& fit_corpus(const LabeledFit& f) { return retained(f.corpus, kNoCorpus); }
const Matrix& fit_topic_word(const LabeledFit& f) { return retained(f.topic_word, kNoTopicWord); }
const Matrix& fit_doc_topic(const LabeledFit& f) { return retained(f.doc_topic, kNoDocTopic); }

// What top_words and coherence read; the vocabulary and the topic-word columns agree (load
// checks the shapes against the corpus).
TopicView topic_view(const PyLabeled& self) {
  // The view stores addresses inside the fit, not copies, so it must not outlive the state it was
  // taken from. It needs both the topic-word matrix and the corpus, and so does everything built
  // on it.
  const LabeledFit& f = self.fitted();
  const Matrix& tw = fit_topic_word(f);
  const Corpus& c = fit_corpus(f);
  return TopicView{&tw, &c.vocabulary, static_cast<std::size_t>(f.num_topics), &c};
}

nb::object top_words(const PyLabeled& self, const TopWordsArgs& a) {
  const TopicView v = topic_view(self);
  // Topics count from 0: with 4 topics, 3 is the last one accepted and 4 raises. No topic given
  // means all topics, so the test is skipped.
  if (a.topic && *a.topic >= v.num_topics)
    throw_value_error(fmt("topic {} out of range (num_topics={})", *a.topic, v.num_topics));
  return top_words_result(*v.topic_word, *v.vocabulary, v.num_topics, a.n, a.topic, a.weights);
}

}  // namespace

void add_class_labeled_lda(nb::module_& m) {
  auto cls = model_class<PyLabeled>(
      m, "LabeledLDA",
      kInit.signature(),
      "Labeled LDA: each document carries a set of labels and each label is a topic. A document's tokens are "
      "constrained to the topics of its labels, so the number of topics is the number of distinct labels (or "
      "of `label_names`). Documents with an empty label set are unconstrained and may use all topics."
      " `fit` takes a Corpus or token lists with one list of labels per document and yields one topic per label "
      "(`labels`, `topic_word`) and `doc_topic` (documents x labels).");
  def_init<PyLabeled>(cls, kInit, construct);
  def_fit<PyLabeled>(cls, kFit, fit);

  // ---- properties ----
  // The common members but num_topics and topic_names, which follow the fitted label count K
  // (0 before a fit; the bundle's topic_names would count the settings' topics, which this class
  // has none of), and top_words, which is its own.
  def_common_members<PyLabeled>(
      cls, kInit, topic_view,
      {{"num_topics", [](const PyLabeled& s) { return repr_value(s.state ? s.state->num_topics : 0); }}},
      {.num_topics = false, .topic_names = false, .top_words = false});
  // Goes through fitted(), unlike the count given to the common members above, which falls back to
  // 0 before a fit.
  def_property<PyLabeled>(cls, "num_topics", "int",
                          "The number of topics K, one per label seen by the fit. Available after fit.",
                          [](const PyLabeled& s) { return s.fitted().num_topics; });
  def_property<PyLabeled>(cls, "labels", "list[str]",
                          "The labels, one per topic, in topic order. Available after fit.",
                          [](const PyLabeled& s) { return s.fitted().labels; });
  def_property<PyLabeled>(cls, props::topic_word,
                          [](const PyLabeled& s) { return to_numpy(fit_topic_word(s.fitted())); });
  def_property<PyLabeled>(cls, props::doc_topic,
                          [](const PyLabeled& s) { return to_numpy(fit_doc_topic(s.fitted())); });
  // The prior is one number in the settings, repeated here per topic: alpha 0.1 with three labels
  // gives [0.1, 0.1, 0.1]. The parentheses matter, as braces would ask for a list of the two
  // values.
  def_property<PyLabeled>(cls, props::alpha, [](const PyLabeled& s) {
    return to_numpy(std::vector<double>(s.fitted().num_topics, s.settings.alpha));
  });
  def_gibbs_results<PyLabeled>(cls, {props::fit_history},
                               [](const PyLabeled& s) -> std::uint64_t { return s.state ? s.state->num_topics : 0; });
  def_property<PyLabeled>(cls, props::vocabulary,
                          [](const PyLabeled& s) { return fit_corpus(s.fitted()).vocabulary; });
  def_property<PyLabeled>(cls, props::doc_names,
                          [](const PyLabeled& s) { return fit_corpus(s.fitted()).doc_names; });
  // Counts tokens per document in corpus order, so documents of 3, 0 and 5 tokens give [3, 0, 5].
  // Without a corpus the result is an empty list, where vocabulary and doc_names go through
  // fit_corpus.
  def_property<PyLabeled>(cls, props::doc_lengths, [](const PyLabeled& s) {
    std::vector<std::uint64_t> lengths;
    if (const auto& c = s.fitted().corpus)
      for (const auto& doc : c->docs) lengths.push_back(doc.size());
    return lengths;
  });

  // ---- top words, transform ----
  def_reader<PyLabeled>(cls, kTopWords, top_words);
  // Labels play no part for new documents: every topic gets the same alpha, which leaves all of
  // them open. The vector's length must equal the view's topic count, and both come from the same
  // fit.
  def_fold_in_transform<PyLabeled>(cls, kTransform, [](const PyLabeled& self) {
    return FoldInSource{topic_view(self), std::vector<double>(self.fitted().num_topics, self.settings.alpha)};
  });

  // ---- files ----
  def_save<PyLabeled>(cls, ModelKind::LabeledLda);
  // Must name the same model kind as the save above, or files written by this class would not be
  // recognized as its own.
  def_load_split<PyLabeled, LabeledState>(cls, ModelKind::LabeledLda, labeled_fit_of);

  register_class(m, cls, "LabeledLDA");
}

}  // namespace labeled_lda_binding

// The qualified name is required: unqualified, the call would find this function itself and
// recurse without end. The inner namespace keeps short names such as fit and construct out of
// merova::py.
void add_class_labeled_lda(nb::module_& m) { labeled_lda_binding::add_class_labeled_lda(m); }

}  // namespace merova::py
