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
#include "models/labeled_lda/labeled_fit.hpp"
#include "models/labeled_lda/labeled_state.hpp"
#include "models/lda/lda_queries.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/fold_in.hpp"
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

struct PyLabeled : ModelObject<LabeledSettings, LabeledState> {};

// The constructor's keywords as converted, before the checks.
struct LabeledGiven : LabeledSettings {
  std::string sampler_name;
};
using LabeledKeys = KeywordTable<LabeledGiven, LabeledSettings>;
const LabeledKeys kInit{
    "LabeledLDA",
    0,
    {
        {"alpha", "0.1", LabeledKeys::set<&LabeledGiven::alpha, to_f64>, LabeledKeys::report<&LabeledSettings::alpha>},
        {"beta", "0.01", LabeledKeys::set<&LabeledGiven::beta, to_f64>, LabeledKeys::report<&LabeledSettings::beta>},
        {"seed", "13", LabeledKeys::set<&LabeledGiven::seed, to_u64>, LabeledKeys::report<&LabeledSettings::seed>},
        {"sampler", "\"sparse\"", LabeledKeys::set<&LabeledGiven::sampler_name, to_string>,
         [](const LabeledSettings& s) -> nb::object {
           return nb::str(s.sampler == LabeledSampler::Cvb0 ? "cvb0" : "sparse");
         }},
        {"num_threads", "1", LabeledKeys::set<&LabeledGiven::num_threads, to_u64>,
         LabeledKeys::report<&LabeledSettings::num_threads>},
    }};
struct LabeledFitGiven : LabeledFitOptions {
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
};
using FitKeys = KeywordTable<LabeledFitGiven, LabeledFitGiven>;
const FitKeys kFit{
    "LabeledLDA.fit", 2,
    {{"data", nullptr, FitKeys::read_by_method, nullptr},
     {"labels", nullptr, FitKeys::read_by_method, nullptr},
     {"label_names", "None", FitKeys::read_by_method, nullptr},
     {"iters", "1000", FitKeys::set<&LabeledFitGiven::iters, to_u64>, nullptr},
     {"num_samples", "5", FitKeys::set<&LabeledFitGiven::num_samples, to_u64>, nullptr},
     {"sample_interval", "25", FitKeys::set<&LabeledFitGiven::sample_interval, to_u64>, nullptr},
     {"progress", "None", FitKeys::read_by_method, nullptr},
     {"progress_interval", "50", FitKeys::set<&LabeledFitGiven::progress_interval, to_u64>, nullptr},
     {"keep_theta_draws", "True", FitKeys::set<&LabeledFitGiven::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", FitKeys::set<&LabeledFitGiven::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", FitKeys::set<&LabeledFitGiven::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", FitKeys::set<&LabeledFitGiven::check_every, to_u64>, nullptr},
     {"num_threads", "None", FitKeys::set_opt<&LabeledFitGiven::num_threads_given, to_u64>, nullptr}}};
const ParamList kTopWords = MEROVA_TOP_WORDS_PARAMS("LabeledLDA");
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("LabeledLDA");
const FoldInKeys kTransform = MEROVA_FOLD_IN_KEYS("LabeledLDA");

LabeledSettings construct(LabeledGiven& g) {
  LabeledSettings& s = g;
  if (!(std::isfinite(s.alpha) && s.alpha > 0.0)) throw_value_error("alpha must be > 0");
  if (!(std::isfinite(s.beta) && s.beta > 0.0)) throw_value_error("beta must be > 0");
  const auto kind = labeled_sampler_from_name(g.sampler_name);
  if (!kind)
    throw_value_error(fmt("unknown sampler {}; expected \"sparse\" or \"cvb0\"", quote_escaped(g.sampler_name)));
  s.sampler = *kind;
  s.num_threads = std::max<std::uint64_t>(s.num_threads, 1);
  return s;
}

LabeledState fit(PyLabeled& self, const BoundArgs& a) {
  const auto doc_labels = to_token_lists("labels", a["labels"], "labels must be one list of label names per document");
  std::optional<std::vector<std::string>> label_names;
  if (a.has("label_names")) label_names = to_string_list("label_names", a["label_names"]);
  const LabeledFitGiven given = kFit.convert(a);
  LabeledFitOptions o = given;
  const std::optional<std::uint64_t> threads = given.num_threads_given;

  check_finite_nonnegative("convergence_tol", o.convergence_tol);
  PyProgress progress(resolve_progress(a["progress"], "LabeledLDA"));
  const LabeledSettings settings = self.settings;
  // A sparse fit averages num_samples snapshots: none would store all-zero estimates.
  if (settings.sampler == LabeledSampler::Sparse && o.num_samples == 0)
    throw_value_error(
        "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); use num_samples=1 for the "
        "terminal Gibbs state");
  o.num_threads = std::max<std::uint64_t>(threads ? *threads : settings.num_threads, 1);
  if (!progress.has_reporter()) o.progress_interval = 0;

  Corpus corpus = nonempty_corpus_arg(a["data"]);
  const std::size_t d = corpus.docs.size();
  LabelTopics topics = resolve_label_topics(doc_labels, label_names, d);
  warn_theta_draws_memory(o.keep_theta_draws, o.num_theta_draws, d, topics.labels.size());
  return LabeledState{
      without_gil([&] { return fit_labeled_lda(std::move(corpus), std::move(topics), settings, o, progress); }),
      settings, true};
}

const Corpus& fit_corpus(const LabeledFit& f) {
  if (!f.corpus) throw_runtime_error(kNoCorpus);
  return *f.corpus;
}
const Matrix& fit_topic_word(const LabeledFit& f) {
  if (!f.topic_word) throw_runtime_error("no topic_word estimate retained; refit the model");
  return *f.topic_word;
}
const Matrix& fit_doc_topic(const LabeledFit& f) {
  if (!f.doc_topic) throw_runtime_error("no doc_topic estimate retained; refit the model");
  return *f.doc_topic;
}

// What top_words and coherence read; the vocabulary and the topic-word columns agree (load
// checks the shapes against the corpus).
TopicView topic_view(const PyLabeled& self) {
  const LabeledFit& f = self.fitted();
  const Matrix& tw = fit_topic_word(f);
  const Corpus& c = fit_corpus(f);
  return TopicView{&tw, &c.vocabulary, static_cast<std::size_t>(f.num_topics), &c};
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
  def_fit<PyLabeled>(cls, "fit", kFit.params(), fit, kFit.method_signature("fit").c_str(),
                     "Fit on a Corpus or a list of token lists with one list of label strings per document; "
                     "returns self." MEROVA_DOC_SAMPLING_PHASE("`topic_word` and `doc_topic`") " The \"cvb0\" "
                     "sampler has no such phase." MEROVA_DOC_ROWS_FOLLOW_CORPUS);

  // ---- properties ----
  def_property<PyLabeled>(cls, "seed", [](const PyLabeled& s) { return s.settings.seed; });
  def_property<PyLabeled>(cls, "settings", [](const PyLabeled& s) { return kInit.settings(s.settings); });
  def_property<PyLabeled>(cls, "num_topics", [](const PyLabeled& s) { return s.fitted().num_topics; });
  def_property<PyLabeled>(cls, "labels", [](const PyLabeled& s) { return s.fitted().labels; });
  def_property<PyLabeled>(cls, "topic_word", [](const PyLabeled& s) { return to_numpy(fit_topic_word(s.fitted())); });
  def_property<PyLabeled>(cls, "doc_topic", [](const PyLabeled& s) { return to_numpy(fit_doc_topic(s.fitted())); });
  def_property<PyLabeled>(cls, "alpha", [](const PyLabeled& s) {
    return to_numpy(std::vector<double>(s.fitted().num_topics, s.settings.alpha));
  });
  // K is the fitted label count (0 before a fit).
  def_gibbs_results<PyLabeled>(cls, {"fit_history"},
                               [](const PyLabeled& s) -> std::uint64_t { return s.state ? s.state->num_topics : 0; });
  def_property<PyLabeled>(cls, "vocabulary", [](const PyLabeled& s) { return fit_corpus(s.fitted()).vocabulary; });
  def_property<PyLabeled>(cls, "doc_names", [](const PyLabeled& s) { return fit_corpus(s.fitted()).doc_names; });
  def_property<PyLabeled>(cls, "doc_lengths", [](const PyLabeled& s) {
    std::vector<std::uint64_t> lengths;
    if (const auto& c = s.fitted().corpus)
      for (const auto& doc : c->docs) lengths.push_back(doc.size());
    return lengths;
  });
  def_self<PyLabeled>(cls, "__repr__", [](const PyLabeled& s) {
    return fmt("LabeledLDA(num_topics={}, fitted={})", s.state ? s.state->num_topics : 0,
               s.is_fitted() ? "true" : "false");
  });

  // ---- top words, coherence, transform ----
  def_reader<PyLabeled>(
      cls, "top_words", kTopWords,
      [](const PyLabeled& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const auto topic = a.get_opt("topic", to_u64);
        const bool weights = a.given_or("weights", to_bool, false);
        const TopicView v = topic_view(self);
        if (topic && *topic >= v.num_topics)
          throw_value_error(fmt("topic {} out of range (num_topics={})", *topic, v.num_topics));
        return top_words_result(*v.topic_word, *v.vocabulary, v.num_topics, n, topic, weights);
      },
      "def top_words(self, n=10, *, topic=None, weights=False)",
      "The n most probable words of every topic (or of `topic`), optionally with their probabilities.");
  def_coherence<PyLabeled>(cls, kCoherence, topic_view);
  def_reader<PyLabeled>(
      cls, "transform", kTransform.params(),
      [](const PyLabeled& self, const BoundArgs& a) -> nb::object {
        const FoldInOptions o = fold_in_options(kTransform, a, self.settings.seed);
        const LabeledFit& f = self.fitted();
        const Matrix& tw = fit_topic_word(f);
        const Corpus& c = fit_corpus(f);
        const std::vector<double> alpha(f.num_topics, self.settings.alpha);
        return gibbs_fold_in_transform(a["data"], c.vocabulary, tw, alpha, o);
      },
      kTransform.method_signature("transform").c_str(),
      "Topic proportions of new documents, sampled with the fitted topics held fixed; every topic is open to "
      "every new document.");

  // ---- files ----
  def_save<PyLabeled>(cls, ModelKind::LabeledLda);
  def_load_split<PyLabeled, LabeledState>(cls, ModelKind::LabeledLda, labeled_fit_of);

  register_class(m, cls, "LabeledLDA");
}

}  // namespace labeled_lda_binding

void add_class_labeled_lda(nb::module_& m) { labeled_lda_binding::add_class_labeled_lda(m); }

}  // namespace merova::py
