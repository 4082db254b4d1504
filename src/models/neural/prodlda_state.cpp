/*
 * Turns a decoded model-file record into a usable fit, or refuses it. Both entry points return
 * nothing for an unfitted record, require the network's sizes, then share restore_network, which
 * fills absent fields, cross-checks the parts and marks every field as held. The order is strict,
 * because the defaults depend on the stored topic count and on knowing which fields were absent.
 */
#include "models/neural/prodlda_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {
namespace {

// A fitted record's network sizes: H and K must be there (V is, or the record holds no fit).
void require_sizes(const ProdldaState& s) {
  const Weights& w = s.model.weights;
  if (!s.held(w.hidden_size) || !s.held(w.num_topics))
    invalid_model_file("fitted model without its network's hidden size or topic count");
}

// The network of a fitted record read as `kind`, its absent fields given their defaults and
// checked against itself, the settings and the corpus; every field then counts as held.
void restore_network(ProdldaState& s, EncoderKind kind) {
  const HeldFields& h = s.held;
  TrainedNetwork& m = s.model;
  Weights& w = m.weights;
  // The record's fields do not include the layout, so it is set from the caller's class before the
  // weights are validated.
  w.encoder_kind = kind;
  validate_record(w);

  default_absent_results(m, h);
  // Half a pair of statistics is useless: if either the mean or the variance is absent, the whole
  // norm is dropped.
  if (!h.in<&BatchNorm::running_mean>(m.logvar_norm) || !h.in<&BatchNorm::running_var>(m.logvar_norm))
    m.logvar_norm.reset();
  m.prior = stored_prior_kind(s.settings.prior);
  validate_record(m.mean_norm);
  if (m.logvar_norm) validate_record(*m.logvar_norm);
  validate_network(m, s.settings.num_topics, w.vocab_size);
  if (s.settings.hidden_size != w.hidden_size)
    invalid_model_file(
        fmt("hidden_size {} stored with a network of hidden size {}", s.settings.hidden_size, w.hidden_size));

  if (s.corpus) {
    const Corpus& c = *s.corpus;
    if (c.vocabulary.size() != w.vocab_size)
      invalid_model_file(
          fmt("network over {} words stored with a corpus of {} words", w.vocab_size, c.vocabulary.size()));
    expect_rows("neural document-topic matrix", m.doc_topic, c.docs.size());
  }
  // Finite values are demanded only when the bound history and learning rate pass
  // settled_training; other networks skip this check.
  if (settled_training(m.bound_history, s.settings.lr)) expect_finite_network(m);
  // This must come last: set earlier, it would make default_absent_results take missing fields for
  // stored ones and leave them unfilled.
  s.held.set_all(true);
}

}  // namespace

std::optional<ProdldaState> prodlda_fit_of(ProdldaState&& s) {
  if (!s.fitted || !s.held(s.model.weights.vocab_size)) return std::nullopt;
  require_sizes(s);
  restore_network(s, EncoderKind::Bow);
  return std::move(s);
}

std::optional<CtmEmbState> ctm_emb_fit_of(CtmEmbState&& s, std::uint8_t encoder_code) {
  // Compared before the fitted flag, so even an unfitted record of another class is refused.
  if (s.encoder_code != encoder_code)
    invalid_model_file(
        fmt("encoder code {} in a file of a class whose encoder code is {}", s.encoder_code, encoder_code));
  if (!s.fitted || !s.held(s.model.weights.vocab_size)) return std::nullopt;
  require_sizes(s);
  const std::uint64_t e = s.model.weights.extra_size;  // 0 when absent
  // An absent width reads as 0, so this one test catches a missing width as well as a mismatch,
  // such as 384 against 768.
  if (e == 0 || s.embedding_dim != e)
    invalid_model_file(fmt("embedding_dim {} stored with a network of {} embedding inputs (at least 1 expected)",
                           s.embedding_dim, e));
  restore_network(s, encoder_code == kCombinedTmEncoderCode ? EncoderKind::BowAdaptedEmbedding
                                                            : EncoderKind::EmbeddingOnly);
  return std::move(s);
}

// Needs num_topics already loaded, as it sets the length of both statistics. Mean 0 and variance 1
// are the neutral values of a normalisation.
void default_absent_results(TrainedNetwork& m, const HeldFields& held) {
  if (!held(m.bound)) m.bound = std::nan("");
  const std::size_t k = static_cast<std::size_t>(m.weights.num_topics);
  if (!held(m.mean_norm.running_mean)) m.mean_norm.running_mean.assign(k, 0.0);
  if (!held(m.mean_norm.running_var)) m.mean_norm.running_var.assign(k, 1.0);
}

}  // namespace merova
