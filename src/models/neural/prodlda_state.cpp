#include "models/neural/prodlda_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {
namespace {

NeuralHeader header_of(const ProdldaSettings& settings, const ProdldaFit& fit) {
  return NeuralHeader{settings, true, fit.topic_names, fit.corpus};
}

NeuralResults results_of(const ProdldaModel& m) {
  return NeuralResults{m.doc_topic, m.bound, m.bound_history, m.converged, m.epochs_run, m.weights.vocab_size};
}

NetworkTensors tensors_of(const Weights& w) {
  return NetworkTensors{w.input_weight, w.input_bias,    w.hidden_weight, w.hidden_bias,      w.mean_weight,
                        w.mean_bias,    w.logvar_weight, w.logvar_bias,   w.topic_word_weight};
}

NormStats norms_of(const ProdldaModel& m) {
  NormStats n{m.mean_norm.running_mean, m.mean_norm.running_var, std::nullopt, std::nullopt};
  if (m.logvar_norm) {
    n.logvar_running_mean = m.logvar_norm->running_mean;
    n.logvar_running_var = m.logvar_norm->running_var;
  }
  return n;
}

std::vector<double> take(OptionalTensor& t) { return t ? std::move(*t) : std::vector<double>(); }

// The network sizes of a fitted record; H and K must be there.
struct StoredSizes {
  std::uint64_t vocab_size, extra_size, hidden_size, num_topics;
};

StoredSizes required_sizes(const NeuralResults& r, std::optional<std::uint64_t> extra,
                           std::optional<std::uint64_t> hidden, std::optional<std::uint64_t> topics) {
  if (!hidden || !topics) invalid_model_file("fitted model without its network's hidden size or topic count");
  return StoredSizes{*r.vocab_size, extra.value_or(0), *hidden, *topics};
}

// The trained model from the flattened fields, absent ones replaced by their defaults, and
// checked against itself, the settings and the corpus.
ProdldaFit rebuild(NeuralHeader& header, NeuralResults& results, const StoredSizes& sizes, EncoderKind kind,
                   NetworkTensors& t, OptionalTensor& adapter_weight, OptionalTensor& adapter_bias,
                   NormStats& norms) {
  const ProdldaSettings& s = header.settings;
  ProdldaFit fit;
  ProdldaModel& m = fit.model;
  m.weights = weights_from_tensors(sizes.vocab_size, sizes.extra_size, sizes.hidden_size, sizes.num_topics, kind, t,
                                   adapter_weight, adapter_bias);
  const Weights& w = m.weights;

  m.num_topics = s.num_topics;
  m.vocab_size = sizes.vocab_size;
  m.doc_topic = results.doc_topic ? std::move(*results.doc_topic) : Matrix();
  m.bound = results.bound.value_or(std::nan(""));
  m.bound_history = results.bound_history ? std::move(*results.bound_history) : std::vector<double>();
  m.converged = results.converged.value_or(false);
  m.epochs_run = results.epochs_run.value_or(0);
  const std::size_t k = static_cast<std::size_t>(w.num_topics);
  m.mean_norm = norm_from_stats(norms.mean_running_mean, norms.mean_running_var, k);
  if (norms.logvar_running_mean && norms.logvar_running_var)
    m.logvar_norm = BatchNorm{std::move(*norms.logvar_running_mean), std::move(*norms.logvar_running_var), 0.1};
  m.prior = stored_prior_kind(s.prior);
  validate_record(m.mean_norm);
  if (m.logvar_norm) validate_record(*m.logvar_norm);
  validate_record(m);
  if (s.hidden_size != w.hidden_size)
    invalid_model_file(fmt("hidden_size {} stored with a network of hidden size {}", s.hidden_size, w.hidden_size));

  if (header.corpus) {
    const Corpus& c = *header.corpus;
    if (c.vocabulary.size() != w.vocab_size)
      invalid_model_file(
          fmt("network over {} words stored with a corpus of {} words", w.vocab_size, c.vocabulary.size()));
    expect_rows("neural document-topic matrix", m.doc_topic, c.docs.size());
  }
  fit.corpus = std::move(header.corpus);
  fit.topic_names = std::move(header.topic_names);
  return fit;
}

}  // namespace

Weights weights_from_tensors(std::uint64_t v, std::uint64_t e, std::uint64_t h, std::uint64_t k, EncoderKind kind,
                             NetworkTensors& t, OptionalTensor& adapter_weight, OptionalTensor& adapter_bias) {
  Weights w;
  w.vocab_size = v;
  w.extra_size = e;
  w.hidden_size = h;
  w.num_topics = k;
  w.encoder_kind = kind;
  w.input_weight = take(t.input_weight);
  w.input_bias = take(t.input_bias);
  w.hidden_weight = take(t.hidden_weight);
  w.hidden_bias = take(t.hidden_bias);
  w.mean_weight = take(t.mean_weight);
  w.mean_bias = take(t.mean_bias);
  w.logvar_weight = take(t.logvar_weight);
  w.logvar_bias = take(t.logvar_bias);
  w.topic_word_weight = take(t.topic_word_weight);
  w.adapter_weight = take(adapter_weight);
  w.adapter_bias = take(adapter_bias);
  validate_record(w);
  return w;
}

BatchNorm norm_from_stats(OptionalTensor& running_mean, OptionalTensor& running_var, std::size_t k) {
  BatchNorm b = init_batch_norm(k);
  if (running_mean) b.running_mean = std::move(*running_mean);
  if (running_var) b.running_var = std::move(*running_var);
  return b;
}

NetworkTensors network_tensors_of(const Weights& w) { return tensors_of(w); }

ProdldaState prodlda_state_of(const ProdldaSettings& settings, const ProdldaFit& fit) {
  const ProdldaModel& m = fit.model;
  return ProdldaState{header_of(settings, fit), results_of(m), m.weights.hidden_size, m.weights.num_topics,
                      tensors_of(m.weights), norms_of(m)};
}

CtmEmbState ctm_emb_state_of(const ProdldaSettings& settings, const ProdldaFit& fit, std::uint8_t encoder_code) {
  const ProdldaModel& m = fit.model;
  const Weights& w = m.weights;
  return CtmEmbState{header_of(settings, fit), w.extra_size,    encoder_code,     results_of(m),
                     w.extra_size,             w.hidden_size,   w.num_topics,     tensors_of(w),
                     w.adapter_weight,         w.adapter_bias,  norms_of(m)};
}

LoadedNeural prodlda_from_state(ProdldaState&& state) {
  LoadedNeural out{state.header.settings, std::nullopt};
  if (!state.header.fitted || !state.results.vocab_size) return out;
  const StoredSizes sizes = required_sizes(state.results, std::nullopt, state.hidden_size, state.num_topics);
  OptionalTensor no_adapter_weight, no_adapter_bias;
  out.fit = rebuild(state.header, state.results, sizes, EncoderKind::Bow, state.tensors, no_adapter_weight,
                    no_adapter_bias, state.norms);
  return out;
}

LoadedNeural ctm_from_state(CtmEmbState&& state, std::uint8_t encoder_code) {
  if (state.encoder_code != encoder_code)
    invalid_model_file(fmt("encoder code {} in a file of a class whose encoder code is {}", state.encoder_code,
                           encoder_code));
  LoadedNeural out{state.header.settings, std::nullopt};
  if (!state.header.fitted || !state.results.vocab_size) return out;
  const StoredSizes sizes = required_sizes(state.results, state.extra_size, state.hidden_size, state.num_topics);
  if (sizes.extra_size == 0 || state.embedding_dim != sizes.extra_size)
    invalid_model_file(fmt("embedding_dim {} stored with a network of {} embedding inputs (at least 1 expected)",
                           state.embedding_dim, sizes.extra_size));
  const EncoderKind kind =
      encoder_code == kCombinedTmEncoderCode ? EncoderKind::BowAdaptedEmbedding : EncoderKind::EmbeddingOnly;
  out.fit = rebuild(state.header, state.results, sizes, kind, state.tensors, state.adapter_weight, state.adapter_bias,
                    state.norms);
  return out;
}

}  // namespace merova
