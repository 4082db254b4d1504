/*
 * Fits topics to a corpus by moments: token lists become sparse counts, a randomised sketch of the
 * centred counts gives a whitening map and its inverse, and gradient steps move a factor matrix
 * over the whitened rows. The factors then go back to word space, where the unsmoothed loadings
 * and the weights feed a fixed-point pass that yields document proportions. CentredCounts serves
 * the matrix products of the whitening stage, while the later stages work on plain row-major
 * vectors. Input sizes are checked when the TensorFitInput is made, and fit_tensor_lda relies on
 * that check. Random draws and reductions over documents run serially, and parallel loops write
 * disjoint slots, so the thread count does not alter results.
 */
#include "models/tensor_lda/tensor_fit.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/special.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace merova {

namespace {

// The count matrix C of a corpus held sparse, by rows (documents) and by columns (words),
// with the centred entries (C[d][w] - m[w]) * scale made on demand. An entry of a zero count
// is (0 - m[w]) * scale, exactly what a dense C would give.
class CentredCounts {
 public:
  // Builds the by-word table with a counting sort in two passes over the rows: the first counts
  // entries per word, the second places them. Documents holding words {0,2}, {2} and {0} over
  // three words give col_start_ = 0, 2, 2, 4. Polling is charged per entry, plus one so that empty
  // documents count too.
  CentredCounts(const std::vector<SparseDoc>& rows, std::size_t vocab_size, PollBudget& polls)
      : rows_(rows), D_(rows.size()), V_(vocab_size), col_start_(vocab_size + 1, 0), mean_(vocab_size, 0.0) {
    for (const SparseDoc& doc : rows_) {
      polls.spend(doc.ids.size() + 1);
      for (std::size_t j = 0; j < doc.ids.size(); ++j) {
        // Counts go one slot to the right, so the running sum below turns them into start offsets
        // in place.
        ++col_start_[doc.ids[j] + 1];
        mean_[doc.ids[j]] += doc.counts[j];  // whole numbers: the sum is exact in any order
      }
    }
    for (std::size_t w = 0; w < V_; ++w) col_start_[w + 1] += col_start_[w];
    col_doc_.resize(col_start_[V_]);
    col_count_.resize(col_start_[V_]);
    // A moving write position per word, copied so that col_start_ itself stays intact. Since
    // documents are visited in order, the entries of a word end up in ascending document order.
    std::vector<std::size_t> fill(col_start_.begin(), col_start_.end() - 1);
    for (std::size_t d = 0; d < D_; ++d) {
      const SparseDoc& doc = rows_[d];
      polls.spend(doc.ids.size() + 1);
      for (std::size_t j = 0; j < doc.ids.size(); ++j) {
        const std::size_t at = fill[doc.ids[j]]++;
        col_doc_[at] = d;
        col_count_[at] = doc.counts[j];
      }
    }
    // The divisor is nonzero because check_tensor_fit_input demands at least num_topics documents.
    const double docs = static_cast<double>(D_);
    for (double& m : mean_) m /= docs;
  }

  const std::vector<double>& mean() const { return mean_; }

  // Row d of (C - m) * scale.
  void row(std::size_t d, double scale, std::span<double> out) const { centred_row(rows_[d], mean_, scale, out); }
  // Column w of (C - m) * scale.
  void column(std::size_t w, double scale, std::span<double> out) const {
    // A word absent from a document still has a nonzero centred value, so the buffer is filled
    // with it first and the stored entries are overwritten after. This also clears what the
    // previous column left in a reused buffer.
    const double zero = (0.0 - mean_[w]) * scale;
    std::fill(out.begin(), out.end(), zero);
    for (std::size_t j = col_start_[w]; j < col_start_[w + 1]; ++j)
      out[col_doc_[j]] = (col_count_[j] - mean_[w]) * scale;
  }

  // (C - m) scale times M (V x n): D x n, each row by `matmul`. The products spend their work
  // on `polls` (parallel_for_polled).
  std::vector<double> times(std::span<const double> m, std::size_t n, double scale, std::int64_t threads,
                            PollBudget& polls) const {
    return lines_times(D_, V_, [&](std::size_t d, std::span<double> x) { row(d, scale, x); }, m, n, threads, polls);
  }

  // ((C - m) scale)^T times M (D x n): V x n, each row by `matmul` over the column of X.
  std::vector<double> transposed_times(std::span<const double> m, std::size_t n, double scale, std::int64_t threads,
                                       PollBudget& polls) const {
    return lines_times(V_, D_, [&](std::size_t w, std::span<double> x) { column(w, scale, x); }, m, n, threads,
                       polls);
  }

  // M^T (M: D x n) times (C - m) scale: n x V, entry (i, w) summed over d ascending with the
  // zero entries of M skipped, as `matmul` of the transpose of M by X does.
  std::vector<double> left_times(std::span<const double> m, std::size_t n, double scale, std::int64_t threads,
                                 PollBudget& polls) const {
    std::vector<double> out(n * V_);
    // Work is split by word, since X is made a column at a time here. Each worker owns one column
    // buffer of D values, and word w writes only the entries (i, w), so no locking is needed.
    const std::int64_t team = threads_for_work(threads, static_cast<double>(D_) * V_ * n);
    std::vector<std::vector<double>> cols(static_cast<std::size_t>(team_size(team, V_)), std::vector<double>(D_));
    parallel_for_polled(
        V_, polls,
        [&](std::size_t w, int worker, PollBudget& budget) {
          budget.spend(D_ * (n + 1));
          std::vector<double>& x = cols[static_cast<std::size_t>(worker)];
          column(w, scale, x);
          for (std::size_t i = 0; i < n; ++i) {
            double acc = 0.0;
            for (std::size_t d = 0; d < D_; ++d) {
              const double q = m[d * n + i];
              // The skip and the ascending order of d are part of the result: changing either may
              // change the rounding, and with it the match to the dense product.
              if (q == 0.0) continue;
              acc += q * x[d];
            }
            out[i * V_ + w] = acc;
          }
        },
        team);
    return out;
  }

 private:
  // Row i of the result is `matmul` of line i (made by fill(i, buffer), `len` values) by M.
  template <class Fill>
  std::vector<double> lines_times(std::size_t lines, std::size_t len, Fill fill, std::span<const double> m, std::size_t n,
                    std::int64_t threads, PollBudget& polls) const {
    std::vector<double> out(lines * n);
    const std::int64_t team = threads_for_work(threads, static_cast<double>(lines) * len * n);
    // One line buffer per worker, not per line, keeps the extra memory at team size times len. The
    // fill callback must write the whole buffer, because it still holds the worker's previous
    // line.
    std::vector<std::vector<double>> buffers(static_cast<std::size_t>(team_size(team, lines)), std::vector<double>(len));
    parallel_for_polled(
        lines, polls,
        [&](std::size_t i, int worker, PollBudget& budget) {
          budget.spend(len * (n + 1));
          std::vector<double>& x = buffers[static_cast<std::size_t>(worker)];
          fill(i, x);
          const std::vector<double> p = matmul(x, m, 1, len, n);
          std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(i * n));
        },
        team);
    return out;
  }

  // Borrowed, not copied: the documents must outlive this object and stay unchanged, or the two
  // tables would disagree.
  const std::vector<SparseDoc>& rows_;
  std::size_t D_, V_;
  // Has V_ + 1 offsets: word w owns the range from col_start_[w] up to, not including,
  // col_start_[w + 1] in both col_doc_ and col_count_. An unused word has an empty range.
  std::vector<std::size_t> col_start_;
  std::vector<std::size_t> col_doc_;
  std::vector<double> col_count_;
  std::vector<double> mean_;
};

}  // namespace

void centred_row(const SparseDoc& doc, std::span<const double> mean, double scale, std::span<double> out) {
  for (std::size_t w = 0; w < out.size(); ++w) out[w] = (0.0 - mean[w]) * scale;
  // Overwrites with the full formula instead of adding count * scale to the filled value, which
  // could round differently from a dense row.
  for (std::size_t j = 0; j < doc.ids.size(); ++j) out[doc.ids[j]] = (doc.counts[j] - mean[doc.ids[j]]) * scale;
}

TensorSettings checked_tensor_settings(TensorSettings s, SettingsFrom from) {
  // A file has always been checked for these two first, in its own wording.
  if (from == SettingsFrom::File) {
    if (s.num_topics == 0) invalid_model_file("num_topics is 0");
    if (s.batch_size == 0) invalid_model_file("batch_size is 0");
  }
  if (s.num_topics < 2) throw_value_error("num_topics must be >= 2");
  check_finite_positive("alpha_0", s.alpha_0);
  if (s.n_iter_train == 0) throw_value_error("n_iter_train must be > 0");
  if (s.n_iter_test == 0) throw_value_error("n_iter_test must be > 0");
  check_finite_positive("learning_rate", s.learning_rate);
  if (s.batch_size == 0) throw_value_error("batch_size must be > 0");
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected as
  // well.
  if (!(s.smoothing >= 0.0 && s.smoothing < 1.0)) throw_value_error("smoothing must be in [0.0, 1.0)");
  check_finite_positive("theta", s.theta);
  if (s.n_eigenvec && *s.n_eigenvec < s.num_topics) throw_value_error("n_eigenvec must be >= num_topics");
  if (s.pca_batch_size == 0) throw_value_error("pca_batch_size must be > 0");
  return s;
}

void check_tensor_fit_input(std::uint64_t num_docs, std::uint64_t vocab_size, const TensorSettings& settings) {
  const std::uint64_t K = settings.num_topics;
  if (num_docs < K)
    throw_value_error(fmt("corpus must have at least num_topics={} documents, got {}", K, num_docs));
  if (vocab_size < K) throw_value_error("vocabulary must have at least num_topics words");
  const std::uint64_t k = settings.whiten_rank();
  const std::uint64_t limit = std::min(num_docs, vocab_size);
  // Can only fail when n_eigenvec is set: otherwise the rank is K, which the two checks above
  // already hold to both sizes. Passing it also guarantees that the sketch in fit_tensor_lda has
  // at least k columns.
  if (k > limit)
    throw_value_error(fmt("whitening rank n_eigenvec={} cannot exceed min(num_docs, vocab_size)={}", k, limit));
}

std::vector<double> cp_gradient(std::span<const double> a, std::span<const double> xb, std::size_t k, std::size_t K,
                                std::size_t b, double alpha_0, double theta) {
  // Column i of t1 becomes the sum over j of (a_i . a_j)^2 a_j, and column i of t2 the sum over d
  // of (y_d . a_i)^2 y_d. Squaring the small K x K and b x K products elementwise is what avoids a
  // k x k x k tensor.
  std::vector<double> h = matmul(transpose(a, k, K), a, K, k, K);
  for (double& x : h) x = x * x;
  const std::vector<double> t1 = matmul(a, h, k, K, K);
  std::vector<double> z = matmul(xb, a, b, k, K);
  for (double& x : z) x = x * x;
  const std::vector<double> t2 = matmul(transpose(xb, b, k), z, k, b, K);
  const double c1 = 3.0 * (1.0 + theta);
  // Dividing by b makes the data term a batch mean, so a short last batch pulls with the same
  // scale as a full one. With alpha_0 = 1, theta = 1 and b = 10, c1 is 6 and c2 is 18 / 20 = 0.9.
  const double c2 = 3.0 * (alpha_0 + 1.0) * (alpha_0 + 2.0) / (2.0 * static_cast<double>(b));
  std::vector<double> grad(k * K);
  for (std::size_t i = 0; i < k * K; ++i) grad[i] = c1 * t1[i] - c2 * t2[i];
  return grad;
}

void cp_sgd_step(std::vector<double>& a, std::span<const double> xb, std::size_t k, std::size_t K, std::size_t b,
                 double alpha_0, double theta, double learning_rate) {
  // The gradient is complete before any entry of A changes, so all columns step from the same
  // point.
  const std::vector<double> grad = cp_gradient(a, xb, k, K, b, alpha_0, theta);
  for (std::size_t i = 0; i < k * K; ++i) a[i] = a[i] - learning_rate * grad[i];
  for (std::size_t j = 0; j < K; ++j) {
    double ss = 0.0;
    for (std::size_t i = 0; i < k; ++i) ss += a[i * K + j] * a[i * K + j];
    // The floor avoids dividing by zero for a vanished column; a column shorter than 1e-12
    // therefore does not come out with unit length.
    const double norm = std::fmax(std::sqrt(ss), 1e-12);
    for (std::size_t i = 0; i < k; ++i) a[i * K + j] = a[i * K + j] / norm;
  }
}

std::vector<double> initial_factors(std::uint64_t seed, std::size_t k, std::size_t K) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<double> a0(checked_size("initial factors", {k, K}));
  for (double& x : a0) x = 2.0 * uniform01_52(rng) - 1.0;
  // K orthonormal columns of length k need k >= K, which the n_eigenvec check in
  // checked_tensor_settings ensures.
  return qr_decompose(a0, k, K).q;
}

double largest_change(std::span<const double> before, std::span<const double> after) {
  double change = 0.0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const double d = std::fabs(after[i] - before[i]);
    if (d > change) change = d;  // a NaN difference never wins
  }
  return change;
}

Unwhitened unwhiten_factors(std::span<const double> p, std::span<const double> a, std::span<const double> mean,
                            std::size_t V, std::size_t k, std::size_t K, double smoothing, double alpha_0) {
  const std::vector<double> s = matmul(p, a, V, k, K);
  Unwhitened out;
  out.unwhitened_raw.resize(V * K);
  // The whitened data were centred, so the mean is added back before negative loadings are cut to
  // 0.
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t j = 0; j < K; ++j) out.unwhitened_raw[w * K + j] = std::fmax(s[w * K + j] + mean[w], 0.0);
  const std::vector<double>& raw = out.unwhitened_raw;
  const double uniform = smoothing / static_cast<double>(V);
  out.topic_word = Matrix(K, V);
  for (std::size_t j = 0; j < K; ++j) {
    double sum = 0.0;
    for (std::size_t w = 0; w < V; ++w) {
      // Smoothing acts on the raw column before it is normalised, so its effect depends on the
      // column's size. With V = 2, smoothing 0.1 and raw (3, 0) the values are 2.75 and 0.05,
      // giving about 0.982 and 0.018.
      const double sm = raw[w * K + j] * (1.0 - smoothing) + uniform;
      out.topic_word(j, w) = sm;
      sum += sm;
    }
    // With smoothing 0, a column cut to 0 everywhere sums to 0; the floor then leaves a row of
    // zeros instead of NaN.
    const double denom = std::fmax(sum, 1e-12);
    for (std::size_t w = 0; w < V; ++w) out.topic_word(j, w) = out.topic_word(j, w) / denom;
  }
  std::vector<double> q(K);
  double total = 0.0;
  for (std::size_t j = 0; j < K; ++j) {
    double ss = 0.0;
    for (std::size_t w = 0; w < V; ++w) ss += raw[w * K + j] * raw[w * K + j];
    // Taken from the unsmoothed column. The floor keeps the weight of an empty topic above 0, as
    // it serves as a Dirichlet prior later. Squared norms 3 and 1 with alpha_0 = 1 give weights
    // 0.75 and 0.25.
    q[j] = std::fmax(ss, 1e-12);
    total += q[j];
  }
  const double denom = std::fmax(total, 1e-12);
  out.weights.resize(K);
  for (std::size_t j = 0; j < K; ++j) out.weights[j] = alpha_0 * q[j] / denom;
  return out;
}

TensorFitInput tensor_fit_input(const Corpus& corpus, const TensorSettings& settings) {
  check_tensor_fit_input(corpus.num_docs(), corpus.num_words(), settings);
  return TensorFitInput(corpus);
}

TensorFitResult fit_tensor_lda(TensorFitInput input, const TensorSettings& settings, std::uint64_t epochs,
                               Progress& progress, std::int64_t num_threads) {
  const Corpus& corpus = input.corpus();
  const std::size_t D = corpus.num_docs();
  const std::size_t V = corpus.num_words();
  const std::size_t K = settings.num_topics;
  const std::size_t k = settings.whiten_rank();
  // Five directions beyond the rank make the random sketch more accurate; the cap is there because
  // a D x V matrix has no more than min(D, V) independent ones. For k = 3 this gives 8, or 6 when
  // D is 6.
  const std::size_t l = std::min({D, V, k + 5});
  checked_size("the whitening sketch", {std::max(D, V), l});

  // The setup (the count tables, the range finder, the whitened rows) polls as it goes.
  PollBudget polls(progress);
  std::vector<SparseDoc> docs(D);
  for (std::size_t d = 0; d < D; ++d) {
    polls.spend(4 * corpus.docs[d].size() + 16);
    docs[d] = sparse_doc_from_tokens(corpus.docs[d]);
  }
  // Holds a reference to docs, which is also used again for the inference at the end.
  const CentredCounts x(docs, V, polls);
  const double scale = std::sqrt(1.0 + settings.alpha_0);

  // Randomised range finder of X with two power iterations.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  std::vector<double> omega(V * l);
  fill_normal_pairs(rng, std::span<double>(omega));
  std::vector<double> q = qr_decompose(x.times(omega, l, scale, num_threads, polls), D, l).q;
  // Each round multiplies by X^T and then X, so after two rounds a direction is weighted by the
  // fifth power of its singular value: a ratio of 2 becomes 32. The QR after every product keeps
  // the columns from all collapsing onto the strongest direction.
  for (int power = 0; power < 2; ++power) {
    const std::vector<double> qz = qr_decompose(x.transposed_times(q, l, scale, num_threads, polls), V, l).q;
    q = qr_decompose(x.times(qz, l, scale, num_threads, polls), D, l).q;
  }

  // The small problem B B^T (l x l) gives the leading right singular vectors of X.
  const std::vector<double> b = x.left_times(q, l, scale, num_threads, polls);
  const std::vector<double> bt = transpose(b, l, V);
  const auto eig = symmetric_eigen(matmul(b, bt, l, V, l), l, 2000);
  if (!eig) throw_runtime_error("SVD failed in whitening");
  const std::vector<double> bu = matmul(bt, eig->vectors, V, l, l);  // column i: B^T u_i
  std::vector<double> whiten(V * k), unwhiten(V * k);
  for (std::size_t i = 0; i < k; ++i) {
    // Rounding can leave a tiny negative eigenvalue, whose square root would be NaN.
    const double sigma = std::sqrt(std::fmax(eig->values[i], 0.0));
    // The variance of X along direction i. For sigma = 20 and D = 100 it is 4, so whiten holds v /
    // 2 and unwhiten v * 2, which undo each other on the kept directions.
    const double e = std::fmax(sigma * sigma / static_cast<double>(D), 1e-12);
    const double root = std::sqrt(e);
    for (std::size_t w = 0; w < V; ++w) {
      // Dividing B^T u_i by sigma gives a unit vector. A direction with practically no variance
      // becomes a zero column in both maps and drops out instead of amplifying noise.
      const double v = sigma > 1e-12 ? bu[w * l + i] / sigma : 0.0;
      whiten[w * k + i] = v / root;
      unwhiten[w * k + i] = v * root;
    }
  }
  // The scale is 1 here although the map was built from data scaled by sqrt(1 + alpha_0), so the
  // mean square of a whitened coordinate is about 1 / (1 + alpha_0), not 1.
  const std::vector<double> y = x.times(whiten, k, 1.0, num_threads, polls);  // X0 W, D x k

  TensorFitResult fit;
  std::vector<double> a = initial_factors(settings.seed, k, K);
  const std::size_t batch = static_cast<std::size_t>(settings.batch_size);
  // A step of 0 would keep the batch loop below from ever advancing.
  ensure(batch > 0, "TensorLDA batch_size must be > 0");
  for (std::uint64_t t = 1; t <= epochs; ++t) {
    progress.poll();
    const std::vector<double> before = a;
    // Batches run in corpus order without shuffling, so document order affects the factors. 25
    // documents with batch 10 give batches of 10, 10 and 5.
    for (std::size_t start = 0; start < D; start += batch) {
      const std::size_t n = std::min(batch, D - start);
      cp_sgd_step(a, std::span<const double>(y).subspan(start * k, n * k), k, K, n, settings.alpha_0, settings.theta,
                  settings.learning_rate);
    }
    const double change = largest_change(before, a);
    fit.fit_history.emplace_back(t, change);
    // The change covers a whole epoch, not one step. Epoch 10 is the earliest that can stop the
    // fit, so a shorter run is not marked converged.
    if (t >= 10 && change < 1e-5) {
      fit.converged = true;
      progress.report(t, t, {});
      break;
    }
    progress.report(t, epochs, {});
  }

  Unwhitened u = unwhiten_factors(unwhiten, a, x.mean(), V, k, K, settings.smoothing, settings.alpha_0);
  // Must run before the moves below, which empty the loadings and weights it reads.
  fit.doc_topic = infer_tensor_doc_topic(docs, u.unwhitened_raw, u.weights, K, V, settings.n_iter_test,
                                         settings.seed, progress, num_threads);
  fit.topic_word = std::move(u.topic_word);
  fit.unwhitened_raw = std::move(u.unwhitened_raw);
  fit.weights = std::move(u.weights);
  fit.num_topics = K;
  fit.vocab_size = V;
  fit.alpha_0 = settings.alpha_0;
  return fit;
}

void exp_dirichlet_expectation(std::span<const double> gamma, std::span<double> out) {
  double sum = 0.0;
  for (const double g : gamma) sum += g;
  // The floors keep digamma away from its pole at 0. The outputs of a row need not sum to 1: gamma
  // (1, 1) gives exp(-1), about 0.368, twice.
  const double total = digamma(std::fmax(sum, 1e-15));
  for (std::size_t i = 0; i < gamma.size(); ++i) out[i] = std::exp(digamma(std::fmax(gamma[i], 1e-15)) - total);
}

Matrix infer_tensor_doc_topic(const std::vector<SparseDoc>& docs, std::span<const double> unwhitened_raw,
                              std::span<const double> weights, std::size_t K, std::size_t vocab_size,
                              std::uint64_t n_iter, std::uint64_t seed, Progress& progress,
                              std::int64_t num_threads) {
  const std::size_t D = docs.size();
  ensure(unwhitened_raw.size() == vocab_size * K && weights.size() == K, "tensor inference: factor shapes");
  // Looks at the last id alone, so it covers a document only if its ids are in ascending order.
  for (const SparseDoc& doc : docs)
    ensure(doc.ids.empty() || doc.ids.back() < vocab_size, "tensor inference: word id out of range");
  const std::span<const double> phi = unwhitened_raw;

  PollBudget polls(progress);  // the start, of every document, polls too
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<double> gamma(checked_size("doc_topic", {D, K}));
  for (std::size_t d = 0; d < D; ++d) {
    polls.spend(64 * K + 1);
    // Exponential draws with mean 1; the floor on the uniform caps a draw at about 34.5 where
    // log(0) would be infinite. They are taken serially, so a document's start depends on its
    // position in docs.
    for (std::size_t t = 0; t < K; ++t) gamma[d * K + t] = -std::log(std::fmax(uniform01(rng), 1e-15));
  }
  std::vector<double> e(D * K);
  for (std::size_t d = 0; d < D; ++d) {
    polls.spend(64 * K + 1);
    exp_dirichlet_expectation(std::span<const double>(gamma).subspan(d * K, K), std::span<double>(e).subspan(d * K, K));
  }

  std::size_t nnz = 0;
  for (const SparseDoc& doc : docs) nnz += doc.ids.size();
  const std::int64_t team = threads_for_work(num_threads, static_cast<double>(nnz) * K * 2.0);
  std::vector<std::vector<double>> scratch(static_cast<std::size_t>(team_size(team, D)), std::vector<double>(2 * K));
  std::vector<double> change(D);
  constexpr double kEps = DBL_EPSILON;
  // Starts above the threshold so that the first pass runs. With n_iter 0 the result is just the
  // normalised random start.
  double delta = 1.0;
  for (std::uint64_t pass = 0; delta > 0.005 && pass < n_iter; ++pass) {
    progress.poll();
    parallel_for_polled(
        D, polls,
        [&](std::size_t d, int worker, PollBudget& budget) {
          const SparseDoc& doc = docs[d];
          budget.spend(2 * doc.ids.size() * K + 1);
          double* g = gamma.data() + d * K;
          double* ed = e.data() + d * K;
          double* s = scratch[static_cast<std::size_t>(worker)].data();
          // The scratch of a worker is 2K long: the first half gathers the sums, the second keeps
          // the previous gamma.
          double* old = s + K;
          std::fill(s, s + K, 0.0);
          // Zero counts give a zero ratio, which the product skips: only non-zero counts matter.
          for (std::size_t j = 0; j < doc.ids.size(); ++j) {
            const double* row = phi.data() + doc.ids[j] * K;
            double r = 0.0;
            for (std::size_t t = 0; t < K; ++t) {
              if (ed[t] == 0.0) continue;
              r += ed[t] * row[t];
            }
            // If a word's loadings are all 0, r is 0 and kEps keeps the ratio finite; multiplied
            // by those zero loadings it adds nothing.
            const double ratio = doc.counts[j] / (r + kEps);
            if (ratio == 0.0) continue;
            for (std::size_t t = 0; t < K; ++t) s[t] += ratio * row[t];
          }
          std::copy(g, g + K, old);
          // Shares each word's count among topics, then adds the prior. One word with count 2,
          // loadings (0.3, 0.1), ed (0.4, 0.4) and weights (0.5, 0.5) has r = 0.16 and ratio 12.5,
          // so g becomes (2.0, 1.0).
          for (std::size_t t = 0; t < K; ++t) g[t] = ed[t] * s[t] + weights[t];
          // Refreshed at once, so e matches gamma when the next pass begins.
          exp_dirichlet_expectation(std::span<const double>(g, K), std::span<double>(ed, K));
          double sum = 0.0;
          for (std::size_t t = 0; t < K; ++t) sum += std::fabs(g[t] - old[t]);
          change[d] = sum / static_cast<double>(K);
        },
        team);
    // The worst document decides, so settled documents keep being updated until all have settled
    // or the passes run out.
    delta = 0.0;
    for (const double c : change)
      if (c > delta) delta = c;
  }

  Matrix out(D, K);
  for (std::size_t d = 0; d < D; ++d) {
    double sum = 0.0;
    for (std::size_t t = 0; t < K; ++t) sum += gamma[d * K + t];
    // A document without words has gamma equal to the weights after a pass, so its proportions are
    // the weights divided by their sum.
    const double denom = std::fmax(sum, 1e-12);
    for (std::size_t t = 0; t < K; ++t) out(d, t) = gamma[d * K + t] / denom;
  }
  return out;
}

}  // namespace merova
