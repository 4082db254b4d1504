/*
 * Checks that stored networks are consistent before their raw arrays are indexed by size, and
 * holds the small helpers for priors, batch norms and comparison. Length checks compare each flat
 * tensor with the product of its dimensions, validate_network then ties the network to the model's
 * own K and V, and expect_finite_network separately scans the values. The checks change nothing
 * and report a mismatch as an error.
 */
#include "models/neural/network_records.hpp"

#include <cstring>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/neural/network.hpp"

namespace merova {

PriorKind stored_prior_kind(std::string_view prior) {
  if (prior == "stick_breaking") return PriorKind::StickBreaking;
  if (prior == "dirichlet") return PriorKind::Dirichlet;
  return PriorKind::Laplace;
}

BatchNorm init_batch_norm(std::size_t features) {
  BatchNorm b;
  b.running_mean.assign(features, 0.0);
  b.running_var.assign(features, 1.0);
  b.momentum = 0.1;
  return b;
}

bool TrainedNetwork::operator==(const TrainedNetwork& o) const {
  // Comparing bits lets equal NaN bounds match but tells 0.0 from -0.0. bound_history uses
  // ordinary double comparison, so a NaN inside it makes two networks unequal.
  return doc_topic == o.doc_topic &&
         std::memcmp(&bound, &o.bound, sizeof bound) == 0 && bound_history == o.bound_history &&
         converged == o.converged && epochs_run == o.epochs_run && weights == o.weights && mean_norm == o.mean_norm &&
         logvar_norm == o.logvar_norm && prior == o.prior;
}

void expect_encoder_lengths(std::span<const std::vector<double>* const> t, std::uint64_t width, std::uint64_t h,
                            std::uint64_t k) {
  // A longer span is accepted: validate_record passes all eleven tensors and only the first eight
  // are looked at here.
  ensure(t.size() >= 8, "an encoder has eight tensors");
  // The products saturate instead of wrapping, so huge stored sizes can't wrap round to a small
  // number that happens to match the tensor's real length.
  expect_length("network input-layer weights", t[0]->size(), saturating_mul(width, h));
  expect_length("network input-layer bias", t[1]->size(), h);
  expect_length("network hidden-layer weights", t[2]->size(), saturating_mul(h, h));
  expect_length("network hidden-layer bias", t[3]->size(), h);
  expect_length("network mean-head weights", t[4]->size(), saturating_mul(k, h));
  expect_length("network mean-head bias", t[5]->size(), k);
  expect_length("network log-variance-head weights", t[6]->size(), saturating_mul(k, h));
  expect_length("network log-variance-head bias", t[7]->size(), k);
}

void validate_record(const Weights& w) {
  const std::uint64_t v = w.vocab_size, e = w.extra_size, h = w.hidden_size, k = w.num_topics;
  const bool adapted = w.encoder_kind == EncoderKind::BowAdaptedEmbedding;
  if (w.encoder_kind == EncoderKind::Bow && e != 0)
    invalid_model_file(fmt("bag-of-words network stored with {} extra inputs", e));
  // H rows of 2V columns for the adapted embedding, of V + E columns for every other layout.
  const std::uint64_t width = adapted ? saturating_mul(v, 2) : (v + e < v ? UINT64_MAX : v + e);
  // width has been pinned to the largest 64-bit value if V + E wrapped, which unsigned addition
  // shows by a sum below V. With V = 3 and E = 2 it is 5, or 6 for the adapted layout whatever E
  // is.
  expect_encoder_lengths(tensors(w), width, h, k);
  expect_length("network decoder weights", w.topic_word_weight.size(), saturating_mul(k, v));
  // Layouts without an adapter must store both adapter tensors empty; leftover values there are
  // rejected, not ignored.
  expect_length("network adapter weights", w.adapter_weight.size(), adapted ? saturating_mul(v, e) : 0);
  expect_length("network adapter bias", w.adapter_bias.size(), adapted ? v : 0);
}

namespace {

void expect_finite_norm(std::string_view what, const BatchNorm& b) {
  expect_finite(what, b.running_mean);
  expect_finite(what, b.running_var);
}

}  // namespace

void expect_finite_network(const TrainedNetwork& m) {
  // Entries follow the order of tensors(), decoder before adapter. A tensor moved there must move
  // here too, or errors will name the wrong one.
  static constexpr const char* kNames[kNetworkTensors] = {
      "network input-layer weights", "network input-layer bias",  "network hidden-layer weights",
      "network hidden-layer bias",   "network mean-head weights", "network mean-head bias",
      "network log-variance-head weights", "network log-variance-head bias", "network decoder weights",
      "network adapter weights",     "network adapter bias"};
  const auto t = tensors(m.weights);
  for (std::size_t i = 0; i < kNetworkTensors; ++i) expect_finite(kNames[i], *t[i]);
  expect_finite_norm("mean-head batch-norm statistics", m.mean_norm);
  // An absent log-variance norm is valid and skipped, in line with map_to_simplex, which tests for
  // it before use.
  if (m.logvar_norm) expect_finite_norm("log-variance-head batch-norm statistics", *m.logvar_norm);
  expect_finite("neural document-topic matrix", m.doc_topic);
}

void validate_record(const BatchNorm& b) {
  expect_length("batch-norm running variance", b.running_var.size(), b.running_mean.size());
}

void validate_network(const TrainedNetwork& m, std::uint64_t num_topics, std::uint64_t vocab_size) {
  const Weights& w = m.weights;
  // K and V are compared first, so the checks below can measure everything against the weights'
  // own num_topics.
  if (w.num_topics != num_topics || w.vocab_size != vocab_size)
    invalid_model_file(fmt("network of {} topics over {} words stored with a model of {} topics over {} words",
                           w.num_topics, w.vocab_size, num_topics, vocab_size));
  expect_cols("neural document-topic matrix", m.doc_topic, w.num_topics);
  // Only the running mean is measured against K. The variance is tied to the mean's length by
  // validate_record for BatchNorm, so both checks together cover the two vectors.
  expect_length("mean-head batch-norm statistics", m.mean_norm.running_mean.size(), w.num_topics);
  if (m.logvar_norm)
    expect_length("log-variance-head batch-norm statistics", m.logvar_norm->running_mean.size(), w.num_topics);
}

// The two sizes come from the record's own fields, not from the weights; comparing the weights
// with themselves would always pass.
void validate_record(const StoredNetwork& n) { validate_network(*n.model, n.num_topics, n.vocab_size); }

}  // namespace merova
