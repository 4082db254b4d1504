/*
 * Rebuilds a usable Scholar fit from a decoded model-file record, or returns nothing when the
 * record holds no fit. Presence is settled first, then absent results get defaults and the network
 * is validated by itself. Only then are the metadata blocks, names and corpus measured against the
 * network's sizes, so those sizes serve as the reference for the rest.
 */
#include "models/scholar/scholar_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// Lets a stored size through only if the file held it, so that a default never passes for a real
// size.
std::uint64_t required(bool held, std::uint64_t value, const char* what) {
  if (!held) invalid_model_file(fmt("fitted model without its {}", what));
  return value;
}

}  // namespace

std::optional<ScholarState> scholar_fit_of(ScholarState&& s) {
  const HeldFields& held = s.held;
  TrainedNetwork& m = s.model;
  Weights& w = m.weights;
  // A record without the decoder counts as unfitted even when its flag is set; from here on, a
  // missing size or tensor is an error instead.
  if (!s.fitted || !held(w.topic_word_weight)) return std::nullopt;
  const std::uint64_t v = required(held(w.vocab_size), w.vocab_size, "network's vocabulary size");
  const std::uint64_t e = required(held(w.extra_size), w.extra_size, "network's extra input width");
  const std::uint64_t h = required(held(w.hidden_size), w.hidden_size, "network's hidden size");
  const std::uint64_t k = required(held(w.num_topics), w.num_topics, "network's topic count");
  for (const std::vector<double>* t : {&w.input_weight, &w.input_bias, &w.hidden_weight, &w.hidden_bias,
                                       &w.mean_weight, &w.mean_bias, &w.logvar_weight, &w.logvar_bias})
    if (!held(*t)) invalid_model_file("fitted model without one of its network's tensors");
  // Fixed here whatever the record says, and before validation, because Scholar's encoder reads
  // the bag together with the feature row.
  w.encoder_kind = EncoderKind::BowFeatures;
  validate_record(w);
  default_absent_results(m, held);
  m.prior = PriorKind::Laplace;
  validate_record(m.mean_norm);
  validate_network(m, k, v);

  const ScholarSettings& o = s.settings;
  // The fit repeats these two settings, but the record carries only the settings' copy, so the
  // fit's own are restored from it.
  s.l2_prior_reg = o.l2_prior_reg;
  s.interactions = o.interactions;
  const ScholarBlocks& b = s.blocks;
  const std::uint64_t p = s.num_covariates, c = s.num_content, l = s.num_classes;
  if (k != o.num_topics) invalid_model_file(fmt("num_topics {} stored with a network of {} topics", o.num_topics, k));
  if (h != o.hidden_size)
    invalid_model_file(fmt("hidden_size {} stored with a network of hidden size {}", o.hidden_size, h));
  // p > e is tested first because the unsigned e - p would wrap. With e = 5 and p = 2, only c = 3
  // passes.
  if (p > e || c != e - p)
    invalid_model_file(fmt("{} covariates and {} content columns stored with a network of {} extra inputs", p, c, e));
  // Products saturate, so a damaged count can only fail the comparison.
  expect_length("covariate_weights", b.covariate_weights.size(), saturating_mul(k, p));
  expect_length("classifier_weights", b.classifier_weights.size(), saturating_mul(l, k));
  expect_length("classifier_bias", b.classifier_bias.size(), l);
  expect_length("content_deviations", b.content_deviations.size(), saturating_mul(c, v));
  // Interactions are optional; when present they need K x C x V values, so K = 2, C = 3 and V =
  // 100 take 600.
  if (b.interaction_deviations) {
    if (c == 0) invalid_model_file("interaction_deviations stored without content columns");
    expect_length("interaction_deviations", b.interaction_deviations->size(), saturating_mul(saturating_mul(k, c), v));
  }
  expect_length("classes", s.classes.size(), l);
  if (o.covariate_names) expect_length("covariate_names", o.covariate_names->size(), p);
  if (o.content_names) expect_length("content_names", o.content_names->size(), c);
  expect_length("topic_names", s.topic_names.size(), k);
  // A file may lack its corpus; the vocabulary and document counts then have nothing to be
  // compared with here.
  if (s.corpus) {
    if (s.corpus->vocabulary.size() != v)
      invalid_model_file(fmt("network over {} words stored with a corpus of {} words", v, s.corpus->vocabulary.size()));
    expect_rows("Scholar document-topic matrix", m.doc_topic, s.corpus->docs.size());
  }
  // The finiteness checks apply only if settled_training accepts the bound history and learning
  // rate; otherwise they are skipped.
  if (settled_training(m.bound_history, o.lr)) {  // the blocks are trained with the network
    expect_finite_network(m);
    expect_finite("covariate_weights", b.covariate_weights);
    expect_finite("classifier_weights", b.classifier_weights);
    expect_finite("classifier_bias", b.classifier_bias);
    expect_finite("content_deviations", b.content_deviations);
    if (b.interaction_deviations) expect_finite("interaction_deviations", *b.interaction_deviations);
  }
  // Must stay after the last held() test: `held` refers to this same object, and setting it
  // earlier would make absent fields look stored.
  s.held.set_all(true);
  return std::move(s);
}

}  // namespace merova
