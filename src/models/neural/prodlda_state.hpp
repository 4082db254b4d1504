// The model-file records of the ProdLDA family: `ProdldaState` (ProdLDA, kind 17) and
// `CtmEmbState` (CombinedTM 24, ZeroShotTM 25), each the object's settings, names and corpus
// followed by its trained network flattened into optional fields. Saves write every field;
// loads apply the rules for absent fields, then refuse any record whose parts disagree
// (tensor lengths, K and V across fields, one document-topic row per corpus document, the
// class's own encoder code), so that no member ever reads past a stored tensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/neural/network_records.hpp"
#include "models/neural/prodlda_fit.hpp"

namespace merova {

// What a fitted ProdLDA-family object holds besides its settings. The corpus is absent only
// in an object loaded from a file that carried none.
struct ProdldaFit {
  ProdldaModel model;
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;
  bool operator==(const ProdldaFit&) const = default;
};

// Fields 1 to 15 of both records.
struct NeuralHeader {
  ProdldaSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
};
template <class Archive>
void fields(Archive& a, NeuralHeader& r) {
  a(r.settings, r.fitted, r.topic_names, r.corpus);
}

// The trained model's results and the network's V (ProdldaState fields 16 to 21).
struct NeuralResults {
  std::optional<Matrix> doc_topic;
  std::optional<double> bound;
  std::optional<std::vector<double>> bound_history;
  std::optional<bool> converged;
  std::optional<std::uint64_t> epochs_run;
  std::optional<std::uint64_t> vocab_size;
};
template <class Archive>
void fields(Archive& a, NeuralResults& r) {
  a(r.doc_topic, r.bound, r.bound_history, r.converged, r.epochs_run, r.vocab_size);
}

// The nine tensors every layout has, in `Weights` order.
struct NetworkTensors {
  OptionalTensor input_weight, input_bias, hidden_weight, hidden_bias, mean_weight, mean_bias, logvar_weight,
      logvar_bias, topic_word_weight;
};
template <class Archive>
void fields(Archive& a, NetworkTensors& r) {
  a(r.input_weight, r.input_bias, r.hidden_weight, r.hidden_bias, r.mean_weight, r.mean_bias, r.logvar_weight,
    r.logvar_bias, r.topic_word_weight);
}

// Running statistics of mean_norm, then of logvar_norm (absent when the model has none).
struct NormStats {
  OptionalTensor mean_running_mean, mean_running_var, logvar_running_mean, logvar_running_var;
};
template <class Archive>
void fields(Archive& a, NormStats& r) {
  a(r.mean_running_mean, r.mean_running_var, r.logvar_running_mean, r.logvar_running_var);
}

struct ProdldaState {
  NeuralHeader header;                      // 1-15
  NeuralResults results;                    // 16-21
  std::optional<std::uint64_t> hidden_size;  // 22
  std::optional<std::uint64_t> num_topics;   // 23
  NetworkTensors tensors;                   // 24-32
  NormStats norms;                          // 33-36
};
template <class Archive>
void fields(Archive& a, ProdldaState& r) {
  a(r.header, r.results, r.hidden_size, r.num_topics, r.tensors, r.norms);
}

// `encoder_code` of CtmEmbState: the byte each class writes.
inline constexpr std::uint8_t kCombinedTmEncoderCode = 3;
inline constexpr std::uint8_t kZeroShotTmEncoderCode = 2;

struct CtmEmbState {
  NeuralHeader header;                       // 1-15
  std::uint64_t embedding_dim = 0;           // 16
  std::uint8_t encoder_code = 0;             // 17
  NeuralResults results;                     // 18-23
  std::optional<std::uint64_t> extra_size;   // 24
  std::optional<std::uint64_t> hidden_size;  // 25
  std::optional<std::uint64_t> num_topics;   // 26
  NetworkTensors tensors;                    // 27-35
  OptionalTensor adapter_weight;             // 36
  OptionalTensor adapter_bias;               // 37
  NormStats norms;                           // 38-41
};
template <class Archive>
void fields(Archive& a, CtmEmbState& r) {
  a(r.header, r.embedding_dim, r.encoder_code, r.results, r.extra_size, r.hidden_size, r.num_topics, r.tensors,
    r.adapter_weight, r.adapter_bias, r.norms);
}

// A network from its stored sizes and tensors (moved out; absent ones empty), checked:
// "not a valid merova model file: {detail}" when a tensor's length disagrees with the sizes.
Weights weights_from_tensors(std::uint64_t v, std::uint64_t e, std::uint64_t h, std::uint64_t k, EncoderKind kind,
                             NetworkTensors& t, OptionalTensor& adapter_weight, OptionalTensor& adapter_bias);
// A mean-head batch norm of width k (momentum 0.1) from stored running statistics, K zeros
// and K ones for absent ones (validate_record of the model checks the lengths).
BatchNorm norm_from_stats(OptionalTensor& running_mean, OptionalTensor& running_var, std::size_t k);
// The nine stored tensors of a network.
NetworkTensors network_tensors_of(const Weights& w);

// An object rebuilt from a record: settings, and the fit when the record holds a trained
// model (fitted flag set and V present).
struct LoadedNeural {
  ProdldaSettings settings;
  std::optional<ProdldaFit> fit;
};

// The records of a fitted object (every optional field present).
ProdldaState prodlda_state_of(const ProdldaSettings& settings, const ProdldaFit& fit);
CtmEmbState ctm_emb_state_of(const ProdldaSettings& settings, const ProdldaFit& fit, std::uint8_t encoder_code);

// The object of a decoded record; "not a valid merova model file: {detail}" when a fitted
// record lacks H or K or its parts disagree. `encoder_code` is the loading class's own: 3
// builds a BowAdaptedEmbedding network, 2 an EmbeddingOnly one, and a fitted record with
// another code is refused, as is an embedding width other than the network's E >= 1.
LoadedNeural prodlda_from_state(ProdldaState&& state);
LoadedNeural ctm_from_state(CtmEmbState&& state, std::uint8_t encoder_code);

}  // namespace merova
