/*
 * Turns a trained network into topic proportions and topic-word probabilities without changing the
 * model. infer_doc_topic cuts the documents into blocks and takes each block through bag building,
 * encode_input_rows, the hidden layer and the two heads, then map_to_simplex turns one document's
 * head values into a row of the result. Tasks share the read-only model and one output matrix in
 * which each writes only its own rows, so they need no locks. softmax_topic_word works the same
 * way with one task per topic.
 */
#include "models/neural/inference.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/softmax.hpp"
#include "models/neural/batch_norm.hpp"
#include "models/neural/forward.hpp"
#include "models/neural/network.hpp"
#include "models/neural/products.hpp"

namespace merova {
namespace {

// Equal to kDocBlock in network.cpp, so a full task fills exactly one block of
// rows_times_matrix_exact and leaves no padded document slots.
constexpr std::size_t kDocsPerTask = 8;

// The simplex map of one document's normalised heads.
void map_to_simplex(const TrainedNetwork& model, std::span<const double> mean_raw, std::span<const double> logvar_raw,
                    std::span<double> out) {
  const std::size_t k = out.size();
  const std::vector<double> mean = batch_norm_forward_eval(model.mean_norm, mean_raw);
  if (model.prior == PriorKind::StickBreaking) {
    const StickBreaking sb = stick_breaking(mean);
    std::copy(sb.weights.begin(), sb.weights.end(), out.begin());
    return;
  }
  // Without a log-variance norm the Weibull map below can't be evaluated, so even a Dirichlet
  // network falls back to the softmax here. logvar_raw is not read on this path.
  if (model.prior == PriorKind::Laplace || !model.logvar_norm) {
    softmax_into(mean, out);
    return;
  }
  const std::vector<double> logvar = batch_norm_forward_eval(*model.logvar_norm, logvar_raw);
  double s = 0.0;
  for (std::size_t t = 0; t < k; ++t) {
    // The fixed kLnLn2 is passed and no generator is, so the same heads give the same value on
    // each call. The values are unnormalised, hence the running sum s.
    out[t] = weibull_topic(mean[t], logvar[t], kLnLn2).draw;
    s += out[t];
  }
  // A sum that is zero or NaN fails this test and gives the uniform row, 1/K per topic, instead of
  // a division that would fill the row with NaN.
  if (s > 0.0) {
    for (std::size_t t = 0; t < k; ++t) out[t] = out[t] / s;
  } else {
    std::fill(out.begin(), out.end(), 1.0 / static_cast<double>(k));
  }
}

}  // namespace

Matrix infer_doc_topic(const TrainedNetwork& model, std::span<const std::vector<std::uint32_t>> docs,
                       const Matrix& extra, Progress& progress, int num_threads) {
  const Weights& w = model.weights;
  const std::size_t k = w.num_topics, h = w.hidden_size, v = w.vocab_size;
  const std::size_t n = std::min(docs.size(), extra.rows);
  const bool reads_extra = w.encoder_kind != EncoderKind::Bow;
  ensure(!reads_extra || n == 0 || extra.cols == w.extra_size, "extra rows of another width than the network's");
  ensure(model.mean_norm.running_mean.size() >= k && model.mean_norm.running_var.size() >= k,
         "mean-head batch norm narrower than K");
  Matrix out(n, k, 0.0);
  // Rounds up so that a partial block gets its own task: 17 documents make 3 tasks of 8, 8 and 1,
  // and no documents make none.
  const std::size_t tasks = (n + kDocsPerTask - 1) / kDocsPerTask;
  PollBudget polls(progress);
  // The work figure grows with V only under the adapter, which computes V values from E inputs and
  // then feeds all V of them to the H hidden units.
  team_for_polled(
      tasks, kDocsPerTask * (h * (h + 2 * k + 32) + (w.extra_size + h) * (w.encoder_kind == EncoderKind::BowAdaptedEmbedding ? v : 1)),
      polls,
      [&](std::size_t task) {
        const std::size_t d0 = task * kDocsPerTask, nd = std::min(kDocsPerTask, n - d0);
        const bool counts = w.encoder_kind == EncoderKind::BowAdaptedEmbedding;
        std::vector<SparseDoc> bags(nd);
        std::vector<const SparseDoc*> bag_ptrs(nd);
        std::vector<const double*> extras(nd, nullptr);
        for (std::size_t d = 0; d < nd; ++d) {
          // Ids index the rows of input_weight directly in add_bag_terms, so the range is checked
          // before a bag is built from them.
          for (std::uint32_t id : docs[d0 + d]) ensure(id < v, "word id outside the network's vocabulary");
          bags[d] = counts ? bow_counts(docs[d0 + d]) : bow_frequencies(docs[d0 + d]);
          bag_ptrs[d] = &bags[d];
          if (reads_extra) extras[d] = extra.row(d0 + d).data();
        }
        std::vector<double> pre(nd * h), act(nd * h), adapted(counts ? nd * v : 0), hidden_pre(nd * h),
            mean_raw(nd * k), logvar_raw(nd * k);
        encode_input_rows(w, nd, bag_ptrs.data(), extras.data(), pre.data(), act.data(), adapted.data());
        std::vector<const double*> rows(nd);
        // These pointers aim into act, so once act is overwritten with the hidden activations the
        // same array feeds both heads. The hidden product goes to hidden_pre because act is still
        // being read while it is computed.
        for (std::size_t d = 0; d < nd; ++d) rows[d] = act.data() + d * h;
        rows_times_matrix_exact(nd, h, h, rows.data(), w.hidden_weight.data(), h, w.hidden_bias.data(), 0,
                                hidden_pre.data(), h);
        // The hidden activations replace the first layer's, which are no longer needed.
        for (std::size_t i = 0; i < nd * h; ++i) act[i] = softplus(hidden_pre[i]);
        rows_times_matrix_exact(nd, k, h, rows.data(), w.mean_weight.data(), h, w.mean_bias.data(), 0, mean_raw.data(),
                                k);
        rows_times_matrix_exact(nd, k, h, rows.data(), w.logvar_weight.data(), h, w.logvar_bias.data(), 0,
                                logvar_raw.data(), k);
        for (std::size_t d = 0; d < nd; ++d)
          map_to_simplex(model, std::span<const double>(mean_raw.data() + d * k, k),
                         std::span<const double>(logvar_raw.data() + d * k, k), out.row(d0 + d));
      },
      num_threads);
  return out;
}

Matrix infer_doc_topic_bow(const TrainedNetwork& model, std::span<const std::vector<std::uint32_t>> docs,
                           Progress& progress, int num_threads) {
  // The zero-column matrix still needs one row per document, since infer_doc_topic handles only
  // min(docs, extra.rows) documents.
  return infer_doc_topic(model, docs, Matrix(docs.size(), 0), progress, num_threads);
}

Matrix softmax_topic_word(const TrainedNetwork& model, int num_threads) {
  const std::size_t k = model.weights.num_topics, v = model.weights.vocab_size;
  ensure(model.weights.topic_word_weight.size() >= k * v, "decoder weights smaller than K x V");
  Matrix out(k, v, 0.0);
  team_for(
      k, 16 * v,
      [&](std::size_t t) {
        softmax_into(std::span<const double>(model.weights.topic_word_weight.data() + t * v, v), out.row(t));
      },
      num_threads);
  return out;
}

}  // namespace merova
