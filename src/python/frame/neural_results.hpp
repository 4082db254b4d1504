// The read side of the ProdLDA-family classes (and of later classes that keep a trained
// `TrainedNetwork` with its corpus and topic names): the members that read the settings,
// the network and the training corpus, recomputing the topic-word matrix at every call.
//
//   def_neural_results<PyProdlda>(cls, settings_dict, kSettingsDoc, kFitHistoryDoc);
//
// Py is a ModelObject whose settings hold num_topics, seed, prior and contrastive and whose
// state holds `model` (TrainedNetwork), `corpus` (optional Corpus) and `topic_names`.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/format.hpp"
#include "core/base/retained.hpp"
#include "models/neural/inference.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/results.hpp"

namespace merova::py {

namespace nb = nanobind;

// The training corpus of a fitted state; a state loaded without one raises RuntimeError.
template <class State>
const Corpus& neural_corpus(const State& s) {
  if (!s.corpus) throw_runtime_error(kNoCorpus);
  return *s.corpus;
}

// Topic-word probabilities computed for this call, with the vocabulary and corpus they rank.
template <class Py>
TopicView neural_topic_view(const Py& self) {
  const auto& f = self.fitted();
  const Corpus& c = neural_corpus(f);
  auto topic_word = std::make_shared<const Matrix>(softmax_topic_word(f.model));
  return TopicView{topic_word.get(), &c.vocabulary, static_cast<std::size_t>(f.model.weights.num_topics), &c,
                   topic_word};
}

// A K-wide matrix as a new array; no rows give the 0 x 0 array of an empty row list.
inline nb::object rows_to_numpy(Matrix&& m) {
  if (m.rows == 0) m.cols = 0;
  return to_numpy(std::move(m));
}

// The members of every class that keeps a trained `TrainedNetwork`: seed, num_topics,
// settings, the bound trace, doc_topic, topic_word, vocabulary, doc_names, topic_names,
// top_words and coherence. (Their own seed and settings docstrings keep them out of the common
// bundle.)
template <class Py, class SettingsDict>
void def_neural_read_side(nb::class_<Py>& cls, SettingsDict settings_dict, const char* settings_doc,
                          const char* fit_history_doc) {
  def_property<Py>(cls, "seed", "int", "The random seed the model was constructed with.",
                   [](const Py& s) { return nb::int_(s.settings.seed); });
  def_property<Py>(cls, props::num_topics, [](const Py& s) { return nb::int_(s.settings.num_topics); });
  def_property<Py>(cls, "settings", "dict[str, typing.Any]", settings_doc,
                   [settings_dict](const Py& s) { return settings_dict(s.settings); });
  def_property<Py>(cls, "bound", "float", "The ELBO (negative training loss) at the final epoch. Available after fit.",
                   [](const Py& s) { return nb::float_(s.fitted().model.bound); });
  def_property<Py>(cls, "bound_history", "list[float]", "Per-epoch ELBO trajectory. Available after fit.",
                   [](const Py& s) {
                     nb::list out;
                     for (double b : s.fitted().model.bound_history) out.append(nb::float_(b));
                     return out;
                   });
  def_property<Py>(cls, "fit_history", "list[tuple[int, float]]", fit_history_doc,
                   [](const Py& s) { return numbered_history(s.fitted().model.bound_history); });
  def_property<Py>(cls, props::epochs_run, [](const Py& s) { return nb::int_(s.fitted().model.epochs_run); });
  def_property<Py>(cls, "converged", "bool",
                   "Whether the fit stopped early on `convergence_tol` (False when the full `iters` ran); "
                   "available after fit.",
                   [](const Py& s) { return nb::bool_(s.fitted().model.converged); });
  def_property<Py>(cls, "early_stopped", "bool",
                   "True only if the fit stopped early on `convergence_tol`, False when the full `iters` ran; "
                   "`converged` is an alias. Available after fit.",
                   [](const Py& s) { return nb::bool_(s.fitted().model.converged); });
  def_property<Py>(cls, "doc_topic", kNdF64,
                   "Document-topic proportions theta (num_docs, num_topics); rows sum to 1. Available after fit.",
                   [](const Py& s) { return rows_to_numpy(Matrix(s.fitted().model.doc_topic)); });
  def_property<Py>(cls, "topic_word", kNdF64,
                   "Topic-word matrix (num_topics, vocab); each row is ``softmax(beta_k)``. Available after fit.",
                   [](const Py& s) { return rows_to_numpy(softmax_topic_word(s.fitted().model)); });
  def_property<Py>(cls, props::vocabulary,
                   [](const Py& s) { return str_list(neural_corpus(s.fitted()).vocabulary); });
  def_property<Py>(cls, props::doc_names,
                   [](const Py& s) { return str_list(neural_corpus(s.fitted()).doc_names); });
  def_topic_names<Py>(cls);
  static constexpr const char* kTopWordsNames[] = {"n", "topic", "weights"};
  static constexpr const char* kCoherenceNames[] = {"n", "coherence_type", "texts"};
  def_top_words<Py>(cls, member_params(cls, "top_words", kTopWordsNames, 0, 1), neural_topic_view<Py>);
  def_coherence<Py>(cls, member_params(cls, "coherence", kCoherenceNames, 0, 1), neural_topic_view<Py>);
}

// The ProdLDA family: the read side with __repr__, prior and contrastive.
template <class Py, class SettingsDict>
void def_neural_results(nb::class_<Py>& cls, SettingsDict settings_dict, const char* settings_doc,
                        const char* fit_history_doc) {
  def_repr<Py>(cls, {{"num_topics", [](const Py& s) { return repr_value(s.settings.num_topics); }}});
  def_property<Py>(cls, "prior", "str", "The document-topic prior: ``\"laplace\"`` (default) or ``\"dirichlet\"``.",
                   [](const Py& s) { return py_str(s.settings.prior); });
  def_property<Py>(cls, "contrastive", "bool", "Whether contrastive (InfoNCE) regularization is enabled.",
                   [](const Py& s) { return nb::bool_(s.settings.contrastive); });
  def_neural_read_side<Py>(cls, settings_dict, settings_doc, fit_history_doc);
}

}  // namespace merova::py
