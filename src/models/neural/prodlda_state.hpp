// The model-file records of the ProdLDA family: `ProdldaState` (ProdLDA, kind 17) and
// `CtmEmbState` (CombinedTM 24, ZeroShotTM 25), each a fit with its settings: the object's
// settings, names and corpus followed by its trained network flattened into optional fields.
// Saves write every field; loads apply the rules for absent fields, then refuse any record
// whose parts disagree (tensor lengths, K and V across fields, one document-topic row per
// corpus document, the class's own encoder code), so that no member ever reads past a stored
// tensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/neural/network_records.hpp"
#include "models/neural/prodlda_fit.hpp"

namespace merova {

// What a fitted ProdLDA-family object holds besides its settings. The corpus is absent only
// in an object loaded from a file that carried none.
struct ProdldaFit {
  TrainedNetwork model;
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;
  bool operator==(const ProdldaFit&) const = default;
};

// Runs of a network record's optional fields, each a field of the record's fields() list
// pointing at the model and at the record's `held`, which says which fields the file held. A
// fit holds all of them (the log-variance statistics only with a log-variance norm); a load
// gives the absent ones their defaults and then holds them all again, so a loaded object saves
// every field.

// The trained model's results: doc_topic, bound, bound_history, converged, epochs_run.
struct HeldTrace {
  TrainedNetwork* model;
  HeldFields* held;
};
template <class Archive>
void fields(Archive& a, HeldTrace& t) {
  TrainedNetwork& m = *t.model;
  Held<Matrix, MatrixRows> doc_topic{&m.doc_topic, t.held};
  Held<double> bound{&m.bound, t.held};
  Held<std::vector<double>> bound_history{&m.bound_history, t.held};
  Held<bool> converged{&m.converged, t.held};
  Held<std::uint64_t> epochs_run{&m.epochs_run, t.held};
  a(doc_topic, bound, bound_history, converged, epochs_run);
}

// The network's sizes (V, then E where the layout has extra inputs, H, K) and the nine tensors
// every layout has, in `Weights` order.
struct HeldNetwork {
  Weights* weights;
  HeldFields* held;
  bool with_extra;
};
template <class Archive>
void fields(Archive& a, HeldNetwork& n) {
  Weights& w = *n.weights;
  HeldFields* h = n.held;
  Held<std::uint64_t> vocab_size{&w.vocab_size, h}, extra_size{&w.extra_size, h}, hidden_size{&w.hidden_size, h},
      num_topics{&w.num_topics, h};
  a(vocab_size);
  if (n.with_extra) a(extra_size);
  a(hidden_size, num_topics);
  using Tensor = Held<std::vector<double>>;
  Tensor input_weight{&w.input_weight, h}, input_bias{&w.input_bias, h};
  Tensor hidden_weight{&w.hidden_weight, h}, hidden_bias{&w.hidden_bias, h};
  Tensor mean_weight{&w.mean_weight, h}, mean_bias{&w.mean_bias, h};
  Tensor logvar_weight{&w.logvar_weight, h}, logvar_bias{&w.logvar_bias, h};
  Tensor topic_word_weight{&w.topic_word_weight, h};
  a(input_weight, input_bias, hidden_weight, hidden_bias, mean_weight, mean_bias, logvar_weight, logvar_bias,
    topic_word_weight);
}

// The running statistics of mean_norm (mean, variance).
struct HeldMeanNorm {
  BatchNorm* norm;
  HeldFields* held;
};
template <class Archive>
void fields(Archive& a, HeldMeanNorm& n) {
  Held<std::vector<double>> mean{&n.norm->running_mean, n.held};
  Held<std::vector<double>> var{&n.norm->running_var, n.held};
  a(mean, var);
}

// The running statistics of mean_norm, then of logvar_norm (absent when the model has none).
struct HeldNorms {
  TrainedNetwork* model;
  HeldFields* held;
};
template <class Archive>
void fields(Archive& a, HeldNorms& n) {
  HeldMeanNorm mean_norm{&n.model->mean_norm, n.held};
  HeldIn<&BatchNorm::running_mean> logvar_mean{&n.model->logvar_norm, n.held};
  HeldIn<&BatchNorm::running_var> logvar_var{&n.model->logvar_norm, n.held};
  a(mean_norm, logvar_mean, logvar_var);
}

// A ProdLDA object's fit as its file (kind 17) keeps it: the settings, the `fitted` flag, the
// topic names and the corpus, then the trained network flattened into optional fields.
struct ProdldaState : ProdldaFit {
  ProdldaSettings settings;
  bool fitted = false;
  HeldFields held{};
  bool operator==(const ProdldaState&) const = default;
};
template <class Archive>
void fields(Archive& a, ProdldaState& s) {
  HeldTrace trace{&s.model, &s.held};
  HeldNetwork network{&s.model.weights, &s.held, false};
  HeldNorms norms{&s.model, &s.held};
  a(s.settings, s.fitted, s.topic_names, s.corpus, trace, network, norms);
}

// `encoder_code` of CtmEmbState: the byte each class writes.
inline constexpr std::uint8_t kCombinedTmEncoderCode = 3;
inline constexpr std::uint8_t kZeroShotTmEncoderCode = 2;

// The fit of CombinedTM (kind 24) and ZeroShotTM (kind 25): ProdLDA's, with the embedding width
// (the network's E) and the class's encoder code after the corpus, the network's E among its
// sizes and the adapter's tensors after the nine others.
struct CtmEmbState : ProdldaState {
  std::uint64_t embedding_dim = 0;
  std::uint8_t encoder_code = 0;
  bool operator==(const CtmEmbState&) const = default;
};
template <class Archive>
void fields(Archive& a, CtmEmbState& s) {
  Weights& w = s.model.weights;
  HeldTrace trace{&s.model, &s.held};
  HeldNetwork network{&w, &s.held, true};
  Held<std::vector<double>> adapter_weight{&w.adapter_weight, &s.held};
  Held<std::vector<double>> adapter_bias{&w.adapter_bias, &s.held};
  HeldNorms norms{&s.model, &s.held};
  a(s.settings, s.fitted, s.topic_names, s.corpus, s.embedding_dim, s.encoder_code, trace, network, adapter_weight,
    adapter_bias, norms);
}

// The defaults of a fitted network record's absent results: the bound NaN, mean_norm's running
// statistics K zeros and K ones (K the network's); the other absent fields stay empty. `m` is
// the record's own model and `held` the record's.
void default_absent_results(TrainedNetwork& m, const HeldFields& held);

// The fit of a decoded record (nullopt unless its fitted flag is set and V is there), its
// absent fields given their defaults (the bound NaN, mean_norm's statistics K zeros and K
// ones; logvar_norm only when both its statistics are there) and checked: "not a valid merova
// model file: {detail}" when it lacks H or K or its parts disagree. CombinedTM and ZeroShotTM
// pass their own `encoder_code`: a record with another is refused (fitted or not), as is a
// fitted one whose embedding width is not the network's E >= 1; 3 builds a
// BowAdaptedEmbedding network, 2 an EmbeddingOnly one.
std::optional<ProdldaState> prodlda_fit_of(ProdldaState&& s);
std::optional<CtmEmbState> ctm_emb_fit_of(CtmEmbState&& s, std::uint8_t encoder_code);

}  // namespace merova
