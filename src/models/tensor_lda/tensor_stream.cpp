/*
 * Holds a streamed fit in one TensorStreamState and moves it forward a batch at a time.
 * stream_tensor_batch works on a copy of the state: a batch index it has not met goes to
 * first_sighting, which updates the mean and the principal components, and a known index goes to
 * training_sighting, which projects the batch on those components and moves the factors. Whitening
 * divides by the square roots of the eigenvalues, and finalize_tensor_stream multiplies by them
 * again to get back to word space. It refuses a stream in which some batch index has had no
 * training pass.
 */
#include "models/tensor_lda/tensor_stream.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"

namespace merova {

namespace {

// lambda_j = max(s_j^2 / max(rows_seen, 1), 1e-12): the second-moment eigenvalues.
std::vector<double> pca_eigenvalues(const IncrementalPca& pca) {
  const std::vector<double>& s = *pca.singular_values;
  const double rows = static_cast<double>(std::max<std::uint64_t>(pca.rows_seen, 1));
  std::vector<double> lambda(s.size());
  // The floor keeps the later division by sqrt(lambda) finite: a direction with singular value 0
  // gets 1e-12, so its divisor is 1e-6.
  for (std::size_t j = 0; j < s.size(); ++j) lambda[j] = std::fmax(s[j] * s[j] / rows, 1e-12);
  return lambda;
}

// The mean is updated before any row is centred, so a batch is centred on a mean that already
// includes it. Rows fed by earlier batches are not centred again.
void first_sighting(TensorStreamState& st, const std::vector<SparseDoc>& batch) {
  const std::size_t V = st.vocab_size;
  const std::size_t b = batch.size();
  std::vector<double> colsum(V, 0.0);
  for (const SparseDoc& doc : batch)
    for (std::size_t j = 0; j < doc.ids.size(); ++j) colsum[doc.ids[j]] += doc.counts[j];  // whole numbers
  const double n = static_cast<double>(st.docs_seen);
  // Weighted by document counts: a mean of 2 over 3 documents and one new document with count 6
  // give (2 * 3 + 6) / 4 = 3.
  for (std::size_t w = 0; w < V; ++w)
    st.running_mean[w] = (st.running_mean[w] * n + colsum[w]) / (n + static_cast<double>(b));
  st.docs_seen += b;

  const double scale = std::sqrt(1.0 + st.alpha_0);
  const std::size_t chunk = static_cast<std::size_t>(st.pca_batch_size);
  // Sized for the largest chunk and reused; 300 documents at a chunk of 128 go in as 128, 128 and
  // 44 rows.
  std::vector<double> rows(checked_size("the whitening chunk", {std::min(chunk, b), V}));
  for (std::size_t start = 0; start < b; start += chunk) {
    const std::size_t r = std::min(chunk, b - start);
    for (std::size_t i = 0; i < r; ++i)
      centred_row(batch[start + i], st.running_mean, scale, std::span<double>(rows).subspan(i * V, V));
    incremental_pca_update(st.pca, std::span<const double>(rows).first(r * V), r);
  }
}

// Whitens the whole batch in parallel first, then takes the gradient steps one after another,
// since each step starts from the factors the last one left.
void training_sighting(TensorStreamState& st, const std::vector<SparseDoc>& batch, std::int64_t num_threads) {
  const std::size_t V = st.vocab_size, k = st.whiten_rank, K = st.num_topics;
  const std::size_t b = batch.size();
  ensure(st.pca.components && st.pca.singular_values, "a trained batch has no whitening");
  const std::vector<double> lambda = pca_eigenvalues(st.pca);
  const std::vector<double> ct = transpose(*st.pca.components, k, V);
  std::vector<double> y(b * k);
  const std::int64_t team = threads_for_work(num_threads, static_cast<double>(b) * V * k);
  // One scratch row per worker, so threads share no buffer; each document writes only its own k
  // entries of y.
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(team_size(team, b)), std::vector<double>(V));
  parallel_for_workers(
      b,
      [&](std::size_t d, int worker) {
        std::vector<double>& x = rows[static_cast<std::size_t>(worker)];
        centred_row(batch[d], st.running_mean, 1.0, x);
        const std::vector<double> p = matmul(x, ct, 1, V, k);
        for (std::size_t j = 0; j < k; ++j) y[d * k + j] = p[j] / std::sqrt(lambda[j]);
      },
      team);

  // Kept so that the history records the change over the whole batch, not over its last step.
  const std::vector<double> before = st.factors;
  const std::size_t step = static_cast<std::size_t>(st.batch_size);
  ensure(step > 0, "TensorLDA batch_size must be > 0");
  // The last step may be short: 25 documents at a batch_size of 10 make steps of 10, 10 and 5, and
  // sgd_steps grows by 3.
  for (std::size_t start = 0; start < b; start += step) {
    const std::size_t n = std::min(step, b - start);
    cp_sgd_step(st.factors, std::span<const double>(y).subspan(start * k, n * k), k, K, n, st.alpha_0, st.theta,
                st.learning_rate);
    ++st.sgd_steps;
  }
  st.history.emplace_back(st.sgd_steps, largest_change(before, st.factors));
}

}  // namespace

// Rebuilds the decomposition from a small stacked matrix S whose S^T S stands for the scatter of
// all rows so far, up to the directions dropped earlier. Old rows are not needed again, only their
// mean, count, directions and singular values.
void incremental_pca_update(IncrementalPca& pca, std::span<const double> rows, std::size_t r) {
  const std::size_t V = pca.n_features, k = pca.n_components;
  ensure(rows.size() >= r * V && pca.mean.size() == V, "incremental PCA: block shape");
  std::vector<double> colsum(V, 0.0);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t w = 0; w < V; ++w) colsum[w] += rows[i * V + w];
  const double seen = static_cast<double>(pca.rows_seen);
  const double block = static_cast<double>(r);
  std::vector<double> block_mean(V), new_mean(V);
  for (std::size_t w = 0; w < V; ++w) {
    block_mean[w] = colsum[w] / block;
    new_mean[w] = (pca.mean[w] * seen + colsum[w]) / (seen + block);
  }

  const bool first = !pca.components || !pca.singular_values;
  // Later blocks stack k old directions, r new rows and one mean-correction row: k = 5 and r = 128
  // give 134 rows.
  const std::size_t n = first ? r : k + r + 1;
  std::vector<double> s(checked_size("the stacked whitening matrix", {n, V}));
  std::size_t at = 0;
  if (first) {
    for (std::size_t i = 0; i < r; ++i, ++at)
      for (std::size_t w = 0; w < V; ++w) s[at * V + w] = rows[i * V + w] - new_mean[w];
  } else {
    const std::vector<double>& comp = *pca.components;
    const std::vector<double>& sv = *pca.singular_values;
    for (std::size_t i = 0; i < k; ++i, ++at)
      for (std::size_t w = 0; w < V; ++w) s[at * V + w] = sv[i] * comp[i * V + w];
    for (std::size_t i = 0; i < r; ++i, ++at)
      for (std::size_t w = 0; w < V; ++w) s[at * V + w] = rows[i * V + w] - block_mean[w];
    // The old directions and the new rows are each centred on their own mean, so this row adds the
    // scatter between the two means. With 128 rows seen and 128 new ones, f = sqrt(128 * 128 /
    // 256) = 8.
    const double f = std::sqrt(seen * block / (seen + block));
    for (std::size_t w = 0; w < V; ++w) s[at * V + w] = f * (pca.mean[w] - block_mean[w]);
  }

  const std::vector<double> st = transpose(s, n, V);
  // Solves the n x n matrix S S^T instead of the V x V one, which is far smaller for a large
  // vocabulary; the directions are recovered below as S^T u / sigma.
  const auto eig = symmetric_eigen(matmul(s, st, n, V, n), n, n * n * 100);
  if (!eig) throw_runtime_error("Jacobi eigensolve failed in incremental whitening");
  const std::size_t kept = std::min(n, k);
  std::vector<double> u(n * kept);
  // Takes the leading columns, so this step relies on the eigenpairs coming largest first.
  for (std::size_t row = 0; row < n; ++row)
    for (std::size_t i = 0; i < kept; ++i) u[row * kept + i] = eig->vectors[row * n + i];
  const std::vector<double> su = matmul(st, u, V, n, kept);  // column i: S^T u_i

  std::vector<double> values(k, 0.0), components(k * V, 0.0);
  for (std::size_t i = 0; i < kept; ++i) {
    // Rounding can leave a tiny negative eigenvalue, whose square root would be NaN.
    const double sigma = std::sqrt(std::fmax(eig->values[i], 0.0));
    values[i] = sigma;
    // A vanishing direction stays a row of zeros instead of being divided by almost nothing. Rows
    // past `kept` are zero too: a first block of 3 rows with k = 5 leaves rows 3 and 4 empty.
    if (!(sigma > 1e-12)) continue;
    for (std::size_t w = 0; w < V; ++w) components[i * V + w] = su[w * kept + i] / sigma;
  }
  // Sign rule: the entry of largest magnitude (the first on ties) of every direction is positive.
  for (std::size_t i = 0; i < k; ++i) {
    double* c = components.data() + i * V;
    std::size_t best = 0;
    for (std::size_t w = 1; w < V; ++w)
      if (std::fabs(c[w]) > std::fabs(c[best])) best = w;
    // An eigenvector is fixed only up to its sign, so without this flip a direction could change
    // sign between updates. The V test guards the read of c[0].
    if (V > 0 && c[best] < 0.0)
      for (std::size_t w = 0; w < V; ++w) c[w] = -c[w];
  }
  // Assigned only after the eigensolve has succeeded, so a throw above leaves the analysis as it
  // was.
  pca.components = std::move(components);
  pca.singular_values = std::move(values);
  pca.mean = std::move(new_mean);
  pca.rows_seen += r;
}

TensorStreamState new_tensor_stream_state(const TensorSettings& settings, std::uint64_t vocab_size) {
  TensorStreamState st;
  st.num_topics = settings.num_topics;
  st.vocab_size = vocab_size;
  st.whiten_rank = settings.whiten_rank();
  st.alpha_0 = settings.alpha_0;
  st.theta = settings.theta;
  st.learning_rate = settings.learning_rate;
  st.batch_size = settings.batch_size;
  // A chunk of 0 would keep the loop in first_sighting from advancing.
  st.pca_batch_size = std::max<std::uint64_t>(settings.pca_batch_size, 1);
  st.smoothing = settings.smoothing;
  st.factors = initial_factors(settings.seed, st.whiten_rank, st.num_topics);
  st.running_mean.assign(checked_size("the vocabulary", {vocab_size}), 0.0);
  st.pca.mean.assign(vocab_size, 0.0);
  st.pca.n_components = st.whiten_rank;
  st.pca.n_features = vocab_size;
  return st;
}

void stream_tensor_batch(TensorStreamState& state, const std::vector<SparseDoc>& batch, std::int64_t batch_index,
                         std::int64_t num_threads) {
  // Only the last id of each document is compared, which covers the others because ids are
  // expected in ascending order.
  for (const SparseDoc& doc : batch)
    ensure(doc.ids.empty() || doc.ids.back() < state.vocab_size, "streamed word id out of range");
  TensorStreamState next = state;  // committed whole, so a failure leaves the stream as it was
  const auto seen = next.batch_passes.find(batch_index);
  if (seen == next.batch_passes.end()) {
    first_sighting(next, batch);
    // A count of 0 marks a batch that has fed the whitening but not yet trained the factors;
    // finalize_tensor_stream looks for it.
    next.batch_passes.emplace(batch_index, 0);
  } else {
    training_sighting(next, batch, num_threads);
    ++seen->second;
  }
  state = std::move(next);
}

TensorFitResult finalize_tensor_stream(const TensorStreamState& st) {
  for (const auto& [index, passes] : st.batch_passes)
    if (passes == 0)
      throw_runtime_error(
          "each batch must be seen at least twice: one pass to build the whitening, then one or more passes to "
          "train the factors");
  const std::size_t V = st.vocab_size, k = st.whiten_rank, K = st.num_topics;
  if (st.docs_seen < k)
    throw_runtime_error(fmt("whitening rank n_eigenvec={} exceeds the {} documents streamed; feed more documents or "
                            "lower n_eigenvec/num_topics",
                            k, st.docs_seen));
  ensure(st.pca.components && st.pca.singular_values, "a finalized stream has no whitening");
  const std::vector<double> lambda = pca_eigenvalues(st.pca);
  const std::vector<double>& comp = *st.pca.components;
  std::vector<double> p(V * k);
  // Undoes the whitening scale: training divided by sqrt(lambda), so each direction is multiplied
  // by it here, and the k x V components are turned into a V x k matrix.
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t j = 0; j < k; ++j) p[w * k + j] = comp[j * V + w] * std::sqrt(lambda[j]);
  Unwhitened u = unwhiten_factors(p, st.factors, st.running_mean, V, k, K, st.smoothing, st.alpha_0);
  TensorFitResult fit;
  fit.topic_word = std::move(u.topic_word);
  fit.unwhitened_raw = std::move(u.unwhitened_raw);
  fit.weights = std::move(u.weights);
  fit.fit_history = st.history;
  // Judged on the last training sighting alone; a stream without one is not converged.
  fit.converged = !st.history.empty() && st.history.back().second < 1e-5;
  fit.num_topics = K;
  fit.vocab_size = V;
  fit.alpha_0 = st.alpha_0;
  return fit;
}

}  // namespace merova
