// The read side of the ProdLDA-family classes (and of later classes that keep a trained
// `ProdldaModel` with its corpus and topic names): the members that read the settings,
// the network and the training corpus, recomputing the topic-word matrix at every call.
//
//   def_neural_results<PyProdlda>(cls, "ProdLDA", kTopWords, kCoherence, settings_dict,
//                                 kSettingsDoc, kFitHistoryDoc);
//
// Py is a ModelObject whose settings hold num_topics, seed, prior and contrastive and whose
// state holds `model` (ProdldaModel), `corpus` (optional Corpus) and `topic_names`.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/format.hpp"
#include "models/lda/lda_queries.hpp"
#include "models/neural/inference.hpp"
#include "python/frame/arrays.hpp"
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
  return TopicView{topic_word.get(), &c.vocabulary, static_cast<std::size_t>(f.model.num_topics), &c, topic_word};
}

// A K-wide matrix as a new array; no rows give the 0 x 0 array of an empty row list.
inline nb::object rows_to_numpy(Matrix&& m) {
  if (m.rows == 0) m.cols = 0;
  return to_numpy(std::move(m));
}

// The members of every class that keeps a trained `ProdldaModel`: seed, num_topics,
// settings, the bound trace, doc_topic, topic_word, vocabulary, doc_names, topic_names,
// top_words and coherence.
template <class Py, class SettingsDict>
void def_neural_read_side(nb::class_<Py>& cls, const ParamList& top_words, const ParamList& coherence,
                          SettingsDict settings_dict, const char* settings_doc, const char* fit_history_doc) {
  def_property<Py>(cls, "seed", [](const Py& s) { return nb::int_(s.settings.seed); },
                   "The random seed the model was constructed with.");
  def_property<Py>(cls, "num_topics", [](const Py& s) { return nb::int_(s.settings.num_topics); });
  def_property<Py>(cls, "settings", [settings_dict](const Py& s) { return settings_dict(s.settings); }, settings_doc);
  def_property<Py>(cls, "bound", [](const Py& s) { return nb::float_(s.fitted().model.bound); },
                   "The ELBO (negative training loss) at the final epoch. Available after fit.");
  def_property<Py>(cls, "bound_history", [](const Py& s) {
    nb::list out;
    for (double b : s.fitted().model.bound_history) out.append(nb::float_(b));
    return out;
  }, "Per-epoch ELBO trajectory. Available after fit.");
  def_property<Py>(cls, "fit_history", [](const Py& s) {
    nb::list out;
    const auto& h = s.fitted().model.bound_history;
    for (std::size_t i = 0; i < h.size(); ++i) out.append(nb::make_tuple(nb::int_(i + 1), nb::float_(h[i])));
    return out;
  }, fit_history_doc);
  def_property<Py>(cls, "epochs_run", [](const Py& s) { return nb::int_(s.fitted().model.epochs_run); });
  def_property<Py>(cls, "converged", [](const Py& s) { return nb::bool_(s.fitted().model.converged); },
                   "Whether the fit stopped early on `convergence_tol` (False when the full `iters` ran); "
                   "available after fit.");
  def_property<Py>(cls, "early_stopped", [](const Py& s) { return nb::bool_(s.fitted().model.converged); },
                   "True only if the fit stopped early on `convergence_tol`, False when the full `iters` ran; "
                   "`converged` is an alias. Available after fit.");
  def_property<Py>(cls, "doc_topic", [](const Py& s) { return rows_to_numpy(Matrix(s.fitted().model.doc_topic)); },
                   "Document-topic proportions theta (num_docs, num_topics); rows sum to 1. Available after fit.");
  def_property<Py>(cls, "topic_word", [](const Py& s) { return rows_to_numpy(softmax_topic_word(s.fitted().model)); },
                   "Topic-word matrix (num_topics, vocab); each row is ``softmax(beta_k)``. Available after fit.");
  def_property<Py>(cls, "vocabulary", [](const Py& s) { return str_list(neural_corpus(s.fitted()).vocabulary); });
  def_property<Py>(cls, "doc_names", [](const Py& s) { return str_list(neural_corpus(s.fitted()).doc_names); });
  def_topic_names<Py>(cls);
  def_top_words<Py>(cls, top_words, [](const Py& s) { return neural_topic_view(s); });
  def_coherence<Py>(cls, coherence, [](const Py& s) { return neural_topic_view(s); });
}

// The ProdLDA family: the read side with __repr__, prior and contrastive.
template <class Py, class SettingsDict>
void def_neural_results(nb::class_<Py>& cls, const char* class_name, const ParamList& top_words,
                        const ParamList& coherence, SettingsDict settings_dict, const char* settings_doc,
                        const char* fit_history_doc) {
  def_self<Py>(cls, "__repr__", [class_name](const Py& s) {
    return py_str(fmt("{}(num_topics={}, fitted={})", class_name, s.settings.num_topics, s.is_fitted()));
  });
  def_property<Py>(cls, "prior", [](const Py& s) { return py_str(s.settings.prior); },
                   "The document-topic prior: ``\"laplace\"`` (default) or ``\"dirichlet\"``.");
  def_property<Py>(cls, "contrastive", [](const Py& s) { return nb::bool_(s.settings.contrastive); },
                   "Whether contrastive (InfoNCE) regularization is enabled.");
  def_neural_read_side<Py>(cls, top_words, coherence, settings_dict, settings_doc, fit_history_doc);
}

}  // namespace merova::py
