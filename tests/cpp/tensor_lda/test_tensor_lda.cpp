/*
 * Checks tensor LDA by computing its results a second, plainer way and comparing. A batch fit and
 * an inference written with whole dense matrices serve as references that the library must match
 * bit for bit, so they have to draw random numbers and order their arithmetic just as the library
 * does. The gradient and the incremental PCA are held to a numeric loss and a direct eigen solve
 * within tolerances instead. The remaining tests cover shapes, progress polls, early stopping,
 * refused input, and a stream whose batches first build the whitening and then train the factors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/numeric/linalg.hpp"
#include "core/numeric/special.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/tensor_lda/tensor_fit.hpp"
#include "models/tensor_lda/tensor_stream.hpp"
#include "support/errors.hpp"
#include "support/finite_difference.hpp"
#include "support/progress.hpp"

namespace tensor_lda_test {

using namespace merova;
using merova::testing::planted_corpus;

namespace {

// Compares bytes, which is stricter than ==: 0.0 and -0.0 differ, while a NaN equals a NaN of the
// same bits. The sizes are compared first so that memcmp stays within both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<SparseDoc> sparse(const Corpus& c) {
  std::vector<SparseDoc> out;
  for (const auto& d : c.docs) out.push_back(sparse_doc_from_tokens(d));
  return out;
}

// The batch fit with every matrix dense, as the method is usually written: C, X, X^T and X0
// held whole, every product a `matmul`. The sparse fit must give the same bits.
TensorFitResult dense_reference_fit(const Corpus& c, const TensorSettings& s, std::uint64_t epochs) {
  // K counts topics and k the whitening rank; they may differ, so the factors A are k x K. All
  // matrices here are flat and row-major.
  const std::size_t D = c.num_docs(), V = c.num_words(), K = s.num_topics, k = s.whiten_rank();
  std::vector<double> C(D * V, 0.0), m(V, 0.0);
  for (std::size_t d = 0; d < D; ++d)
    for (auto w : c.docs[d]) C[d * V + w] += 1.0;
  for (std::size_t w = 0; w < V; ++w) {
    // Counts are whole numbers, so this sum is exact and the mean is rounded once, in the division
    // below.
    for (std::size_t d = 0; d < D; ++d) m[w] += C[d * V + w];
    m[w] /= static_cast<double>(D);
  }
  // X, scaled by this root, is what the whitening is computed from. X0 is centred but unscaled and
  // is what gets projected at the end; swapping the two would change Y by the factor sc.
  const double sc = std::sqrt(1.0 + s.alpha_0);
  std::vector<double> X(D * V), X0(D * V);
  for (std::size_t d = 0; d < D; ++d)
    for (std::size_t w = 0; w < V; ++w) {
      X0[d * V + w] = C[d * V + w] - m[w];
      X[d * V + w] = (C[d * V + w] - m[w]) * sc;
    }
  const std::vector<double> Xt = transpose(X, D, V);
  // Randomised SVD with five spare columns beyond the rank, capped so that the QR factors have no
  // more columns than rows. With D = 200, V = 160 and k = 5, l is 10.
  const std::size_t l = std::min({D, V, k + 5});
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  std::vector<double> omega(V * l);
  fill_normal_pairs(rng, std::span<double>(omega));
  std::vector<double> q = qr_decompose(matmul(X, omega, D, V, l), D, l).q;
  // Two power iterations sharpen the basis towards the leading directions. The QR after each
  // product keeps the columns independent; without it they would all drift towards the strongest
  // direction.
  for (int i = 0; i < 2; ++i) {
    const std::vector<double> qz = qr_decompose(matmul(Xt, q, V, D, l), V, l).q;
    q = qr_decompose(matmul(X, qz, D, V, l), D, l).q;
  }
  // B is X seen in the basis q, only l x V, so the eigen problem shrinks to l x l. The eigenvalues
  // of B B^T are the squared singular values of B.
  const std::vector<double> B = matmul(transpose(q, D, l), X, l, D, V);
  const std::vector<double> Bt = transpose(B, l, V);
  const auto eig = symmetric_eigen(matmul(B, Bt, l, V, l), l, 2000);
  EXPECT_TRUE(eig.has_value());
  // Column i is B^T u_i = sigma_i v_i, so the division by sigma below leaves the unit right
  // singular vector v_i.
  const std::vector<double> bu = matmul(Bt, eig->vectors, V, l, l);
  std::vector<double> W(V * k), P(V * k);
  for (std::size_t i = 0; i < k; ++i) {
    // Rounding can leave a tiny negative eigenvalue, whose root would be NaN, hence the clamp at
    // 0.
    const double sigma = std::sqrt(std::fmax(eig->values[i], 0.0));
    // Variance along direction i, floored so that the divisions by its root stay finite. For
    // example sigma = 10 and D = 200 give e = 0.5.
    const double e = std::fmax(sigma * sigma / static_cast<double>(D), 1e-12);
    for (std::size_t w = 0; w < V; ++w) {
      // A direction without variance becomes a zero column instead of a division by nearly zero.
      const double v = sigma > 1e-12 ? bu[w * l + i] / sigma : 0.0;
      // W whitens and P undoes it: for a direction that was kept, column i of W times column i of
      // P is v·v = 1, as the two roots of e cancel.
      W[w * k + i] = v / std::sqrt(e);
      P[w * k + i] = v * std::sqrt(e);
    }
  }
  const std::vector<double> Y = matmul(X0, W, D, V, k);
  std::vector<double> A = initial_factors(s.seed, k, K);
  TensorFitResult r;
  for (std::uint64_t t = 1; t <= epochs; ++t) {
    // Copied once per epoch, so the change recorded below spans all the epoch's steps and not just
    // the last one.
    const auto before = A;
    for (std::size_t st = 0; st < D; st += s.batch_size) {
      // The last batch may be short, and the step is given its true size: 200 documents in batches
      // of 7 make 28 full batches and one of 4.
      const std::size_t n = std::min<std::size_t>(s.batch_size, D - st);
      cp_sgd_step(A, std::span<const double>(Y).subspan(st * k, n * k), k, K, n, s.alpha_0, s.theta,
                  s.learning_rate);
    }
    r.fit_history.emplace_back(t, largest_change(before, A));
  }
  Unwhitened u = unwhiten_factors(P, A, m, V, k, K, s.smoothing, s.alpha_0);
  r.topic_word = u.topic_word;
  r.unwhitened_raw = u.unwhitened_raw;
  r.weights = u.weights;
  return r;
}

// The inference with dense counts, ratio and reconstruction, each product a `matmul`.
Matrix dense_reference_infer(const Corpus& c, const std::vector<double>& phi, const std::vector<double>& weights,
                             std::size_t K, std::uint64_t n_iter, std::uint64_t seed) {
  const std::size_t D = c.num_docs(), V = c.num_words();
  std::vector<double> C(D * V, 0.0);
  for (std::size_t d = 0; d < D; ++d)
    for (auto w : c.docs[d]) C[d * V + w] += 1.0;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<double> g(D * K), E(D * K);
  // Exponential draws as the random start, one per entry, documents first and topics within them;
  // another order would give other bits. The floor keeps the logarithm finite, so a start is at
  // most about 34.5.
  for (double& x : g) x = -std::log(std::fmax(uniform01(rng), 1e-15));
  // Refreshes E from g. It has to run after each change of g and before R is rebuilt, since R is
  // made from E.
  auto expect = [&] {
    for (std::size_t d = 0; d < D; ++d)
      exp_dirichlet_expectation(std::span<const double>(g).subspan(d * K, K), std::span<double>(E).subspan(d * K, K));
  };
  expect();
  const std::vector<double> phit = transpose(phi, V, K);
  std::vector<double> R = matmul(E, phit, D, K, V);
  // Keeps the divisor above zero, so a word with count 0 and no reconstructed mass gives 0 rather
  // than 0/0.
  for (double& x : R) x += DBL_EPSILON;
  double delta = 1.0;
  // Starting delta at 1 lets the first pass run whenever n_iter is at least 1; with n_iter 0 the
  // random start is what gets normalised.
  for (std::uint64_t pass = 0; delta > 0.005 && pass < n_iter; ++pass) {
    const std::vector<double> old = g;
    std::vector<double> ratio(D * V);
    for (std::size_t i = 0; i < D * V; ++i) ratio[i] = C[i] / R[i];
    const std::vector<double> S = matmul(ratio, phi, D, V, K);
    // Uses E and R from before this pass. A document without tokens has S = 0, so its g becomes
    // exactly the weights after one pass.
    for (std::size_t i = 0; i < D * K; ++i) g[i] = E[i] * S[i] + weights[i % K];
    expect();
    R = matmul(E, phit, D, K, V);
    for (double& x : R) x += DBL_EPSILON;
    // The largest over documents of the mean absolute change per topic. One slow document
    // therefore keeps the passes going for all of them, and the result of a document depends on
    // which others are inferred with it.
    delta = 0.0;
    for (std::size_t d = 0; d < D; ++d) {
      double sum = 0.0;
      for (std::size_t t = 0; t < K; ++t) sum += std::fabs(g[d * K + t] - old[d * K + t]);
      delta = std::max(delta, sum / static_cast<double>(K));
    }
  }
  Matrix out(D, K);
  for (std::size_t d = 0; d < D; ++d) {
    double sum = 0.0;
    for (std::size_t t = 0; t < K; ++t) sum += g[d * K + t];
    for (std::size_t t = 0; t < K; ++t) out(d, t) = g[d * K + t] / std::fmax(sum, 1e-12);
  }
  return out;
}

// With batches of 7, the corpora fitted here all end in a short batch, so that path is exercised
// too.
TensorSettings small_settings(std::size_t K) {
  TensorSettings s;
  s.num_topics = K;
  s.batch_size = 7;
  s.learning_rate = 0.05;
  return s;
}

}  // namespace

// The sizes k = 4, K = 3 and b = 5 all differ, so a mixed-up index or stride shows in the numbers.
TEST(TensorLda, GradientMatchesCentralDifferences) {
  const std::size_t k = 4, K = 3, b = 5;
  const double alpha_0 = 0.7, theta = 1.5;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  std::vector<double> a(k * K), xb(b * k);
  for (double& x : a) x = 2.0 * uniform01(rng) - 1.0;
  for (double& x : xb) x = 2.0 * uniform01(rng) - 1.0;
  // Reads a by reference, so a changed entry of a counts in the next call.
  auto loss = [&] {
    double pairs = 0.0, moments = 0.0;
    // Runs over ordered pairs, i = j included. The sum of cubed dot products equals the squared
    // norm of the sum of the columns' third-order tensors.
    for (std::size_t i = 0; i < K; ++i)
      for (std::size_t j = 0; j < K; ++j) {
        double dot = 0.0;
        for (std::size_t r = 0; r < k; ++r) dot += a[r * K + i] * a[r * K + j];
        pairs += dot * dot * dot;
      }
    for (std::size_t d = 0; d < b; ++d)
      for (std::size_t i = 0; i < K; ++i) {
        double dot = 0.0;
        for (std::size_t r = 0; r < k; ++r) dot += xb[d * k + r] * a[r * K + i];
        moments += dot * dot * dot;
      }
    // With alpha_0 = 0.7, theta = 1.5 and b = 5 this is 1.25 * pairs - 0.459 * moments.
    return (1.0 + theta) / 2.0 * pairs - (alpha_0 + 1.0) * (alpha_0 + 2.0) / (2.0 * b) * moments;
  };
  const std::vector<double> grad = cp_gradient(a, xb, k, K, b, alpha_0, theta);
  EXPECT_EQ(test_support::check_gradient("A", a, grad, loss), 0);

  // A step moves against the gradient and leaves unit columns.
  std::vector<double> stepped = a;
  cp_sgd_step(stepped, xb, k, K, b, alpha_0, theta, 0.01);
  for (std::size_t j = 0; j < K; ++j) {
    // Both are squared lengths: norm of the stepped column, expected of the column before it is
    // scaled to unit length, hence the root in the comparison below.
    double norm = 0.0, expected = 0.0;
    for (std::size_t r = 0; r < k; ++r) {
      norm += stepped[r * K + j] * stepped[r * K + j];
      expected += std::pow(a[r * K + j] - 0.01 * grad[r * K + j], 2);
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);
    for (std::size_t r = 0; r < k; ++r)
      EXPECT_NEAR(stepped[r * K + j], (a[r * K + j] - 0.01 * grad[r * K + j]) / std::sqrt(expected), 1e-12);
  }
}

TEST(TensorLda, IncrementalPcaMatchesDirectEigenSolve) {
  // 12 rows of 4 features fed in blocks of 5, 4 and 3 with k = 4 = V: nothing is truncated,
  // so the components and singular values are those of the whole centred block.
  const std::size_t V = 4, n = 12;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(11);
  std::vector<double> rows(n * V);
  // Feature w has spread w + 1 and offset 0.5 * w, which sets the singular values apart, so each
  // direction is well defined, and makes the centring matter.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t w = 0; w < V; ++w) rows[i * V + w] = (w + 1.0) * sample_normal(rng) + 0.5 * w;
  IncrementalPca pca;
  pca.mean.assign(V, 0.0);
  pca.n_components = V;
  pca.n_features = V;
  std::size_t start = 0;
  for (std::size_t r : {5u, 4u, 3u}) {
    incremental_pca_update(pca, std::span<const double>(rows).subspan(start * V, r * V), r);
    start += r;
  }
  EXPECT_EQ(pca.rows_seen, n);

  std::vector<double> mean(V, 0.0), centred(n * V);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t w = 0; w < V; ++w) mean[w] += rows[i * V + w] / n;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t w = 0; w < V; ++w) centred[i * V + w] = rows[i * V + w] - mean[w];
  // The eigenvalues of the centred rows' scatter matrix are squared singular values, hence the
  // root below. No division by n is wanted here.
  const auto eig = symmetric_eigen(matmul(transpose(centred, n, V), centred, V, n, V), V, 10000);
  ASSERT_TRUE(eig.has_value());
  for (std::size_t w = 0; w < V; ++w) EXPECT_NEAR(pca.mean[w], mean[w], 1e-12);
  for (std::size_t i = 0; i < V; ++i) {
    EXPECT_NEAR((*pca.singular_values)[i], std::sqrt(eig->values[i]), 1e-9);
    // Direction i up to sign; the stored one has its largest entry positive.
    double dot = 0.0, largest = 0.0;
    for (std::size_t w = 0; w < V; ++w) {
      // Components lie in rows and the solver's eigenvectors in columns, hence the two index
      // forms. Both sets are unit length, so a dot product of size 1 means the same direction.
      const double c = (*pca.components)[i * V + w];
      dot += c * eig->vectors[w * V + i];
      if (std::fabs(c) > std::fabs(largest)) largest = c;
    }
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9);
    EXPECT_GT(largest, 0.0);
  }
}

TEST(TensorLda, SparseFitGivesTheDenseFitsBitsAtAnyThreadCount) {
  // Large enough for the products and the inference to go to a team of threads.
  const Corpus c = planted_corpus(4, 40, 200, 60, 5);
  TensorSettings s = small_settings(4);
  // A rank of 5 beside 4 topics makes the factor matrix non-square, so swapped dimensions cannot
  // go unnoticed.
  s.n_eigenvec = 5;
  // The reference has no stopping rule, so the fit must run every epoch for the histories to have
  // equal length. Four is below the ten epochs at which a resting fit stops.
  const std::uint64_t epochs = 4;
  const TensorFitResult dense = dense_reference_fit(c, s, epochs);
  for (std::int64_t threads : {1, 8}) {
    NoProgress quiet;
    const TensorFitResult fit = fit_tensor_lda(tensor_fit_input(c, s), s, epochs, quiet, threads);
    EXPECT_TRUE(same_bits(fit.topic_word.data, dense.topic_word.data)) << threads;
    EXPECT_TRUE(same_bits(fit.unwhitened_raw, dense.unwhitened_raw)) << threads;
    EXPECT_TRUE(same_bits(fit.weights, dense.weights)) << threads;
    EXPECT_EQ(fit.fit_history, dense.fit_history) << threads;
    // Starts from the fit's own loadings and weights and the same seed, so this compares the
    // inference of the training documents by itself.
    const Matrix theta = dense_reference_infer(c, fit.unwhitened_raw, fit.weights, 4, s.n_iter_test, s.seed);
    EXPECT_TRUE(same_bits(fit.doc_topic.data, theta.data)) << threads;
  }
}

TEST(TensorLda, FitResultShapesAndSums) {
  const Corpus c = planted_corpus(3, 5, 30, 25, 9);
  NoProgress quiet;
  TensorSettings s = small_settings(3);
  // With no smoothing, a zero loading must stay exactly zero in topic_word, which the last loop
  // relies on.
  s.smoothing = 0.0;
  const TensorFitResult fit = fit_tensor_lda(tensor_fit_input(c, s), s, 5, quiet);
  ASSERT_EQ(fit.topic_word.rows, 3u);
  ASSERT_EQ(fit.topic_word.cols, 15u);
  EXPECT_EQ(fit.doc_topic.rows, 30u);
  double wsum = 0.0;
  for (double w : fit.weights) wsum += w;
  EXPECT_NEAR(wsum, s.alpha_0, 1e-12);
  for (std::size_t j = 0; j < 3; ++j) {
    double row = 0.0;
    for (std::size_t w = 0; w < 15; ++w) row += fit.topic_word(j, w);
    EXPECT_NEAR(row, 1.0, 1e-12);
  }
  for (double x : fit.unwhitened_raw) EXPECT_GE(x, 0.0);
  // smoothing 0: a word with no raw loading has probability 0 in every topic.
  for (std::size_t w = 0; w < 15; ++w)
    for (std::size_t j = 0; j < 3; ++j)
      if (fit.unwhitened_raw[w * 3 + j] == 0.0) {
        EXPECT_EQ(fit.topic_word(j, w), 0.0);
      }
}

TEST(TensorLda, EpochsReportPollAndStopWhenTheFactorsRest) {
  const Corpus c = planted_corpus(2, 4, 20, 20, 4);
  TensorSettings s = small_settings(2);
  {
    test_support::ReportRecorder rec;
    const TensorFitResult fit = fit_tensor_lda(tensor_fit_input(c, s), s, 3, rec);
    // One poll per epoch, then those of the training documents' inference (a transform's).
    test_support::ReportRecorder inference;
    (void)infer_tensor_doc_topic(sparse(c), fit.unwhitened_raw, fit.weights, 2, c.num_words(), s.n_iter_test, s.seed,
                                 inference);
    // Without any inference polls the sum below would not show that they are passed on to the
    // caller's progress object.
    EXPECT_GT(inference.polls, 0u);
    EXPECT_EQ(rec.polls, 3u + inference.polls);
    ASSERT_EQ(fit.fit_history.size(), 3u);
    for (std::uint64_t t = 1; t <= 3; ++t) EXPECT_EQ(fit.fit_history[t - 1].first, t);
    EXPECT_EQ(rec.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(rec.metrics, 0u);
    EXPECT_FALSE(fit.converged);
  }
  {
    // A vanishing learning rate keeps the factors still: the fit stops after epoch 10.
    s.learning_rate = 1e-300;
    test_support::ReportRecorder rec;
    const TensorFitResult fit = fit_tensor_lda(tensor_fit_input(c, s), s, 50, rec);
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.fit_history.size(), 10u);
    // On an early stop the last report gives the epochs actually run as the total, 10 of 10 rather
    // than 10 of 50.
    EXPECT_EQ(rec.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{10, 10}));
  }
  {
    // A stop raised while polling has to leave the fit as the same exception.
    test_support::PollCounter stop(2);
    EXPECT_THROW(fit_tensor_lda(tensor_fit_input(c, s), s, 5, stop), test_support::StopRequest);
  }
}

TEST(TensorLda, FitInputChecks) {
  const Corpus c = planted_corpus(2, 6, 5, 10, 2);  // 5 documents, 12 words
  NoProgress quiet;
  TensorSettings s = small_settings(5);
  EXPECT_NO_THROW(fit_tensor_lda(tensor_fit_input(c, s), s, 1, quiet));  // K = D passes
  // Captures s by reference, so each change below is seen by the next call. The refusal comes from
  // building the input, before any fitting.
  auto refusal = [&] { return test_support::error_message_of(ErrorKind::ValueError, [&] { tensor_fit_input(c, s); }); };
  s.num_topics = 6;
  EXPECT_EQ(refusal(), "corpus must have at least num_topics=6 documents, got 5");
  s.num_topics = 13;  // fewer documents and fewer words: the documents first
  EXPECT_EQ(refusal(), "corpus must have at least num_topics=13 documents, got 5");
  s.num_topics = 2;
  // Two topics pass the document check, so the rank check is reached: 6 exceeds min(5 documents,
  // 12 words) = 5.
  s.n_eigenvec = 6;
  EXPECT_EQ(refusal(), "whitening rank n_eigenvec=6 cannot exceed min(num_docs, vocab_size)=5");
}

TEST(TensorLda, InferenceOverNonZeroCounts) {
  const std::size_t K = 2, V = 3;
  // Three words by two topics. The columns sum to 1.2 and 2.6, as raw loadings need not be
  // normalised.
  const std::vector<double> phi = {1.0, 0.1, 0.2, 2.0, 0.0, 0.5};
  const std::vector<double> weights = {0.3, 0.7};
  // The middle document is left empty on purpose. Its result is the weights over their sum, and as
  // 0.3 + 0.7 = 1 that is the weights themselves.
  std::vector<SparseDoc> docs(3);
  docs[0] = sparse_doc_from_tokens(std::vector<std::uint32_t>{0, 0, 2});
  docs[2] = sparse_doc_from_tokens(std::vector<std::uint32_t>{1, 1, 1, 2});
  Corpus c;
  c.vocabulary = {"a", "b", "c"};
  c.docs = {{0, 0, 2}, {}, {1, 1, 1, 2}};
  NoProgress quiet;
  const Matrix theta = infer_tensor_doc_topic(docs, phi, weights, K, V, 30, 5, quiet);
  EXPECT_TRUE(same_bits(theta.data, dense_reference_infer(c, phi, weights, K, 30, 5).data));
  // An empty document gets the normalised prior.
  EXPECT_NEAR(theta(1, 0), 0.3, 1e-15);
  EXPECT_NEAR(theta(1, 1), 0.7, 1e-15);
  // n_iter 1: exactly one pass.
  EXPECT_TRUE(same_bits(infer_tensor_doc_topic(docs, phi, weights, K, V, 1, 5, quiet).data,
                        dense_reference_infer(c, phi, weights, K, 1, 5).data));
  // No documents give a matrix of no rows, not an error.
  EXPECT_EQ(infer_tensor_doc_topic({}, phi, weights, K, V, 30, 5, quiet).rows, 0u);
}

TEST(TensorLda, StreamStartsLikeTheFitAndChecksItsPasses) {
  const Corpus c = planted_corpus(2, 5, 24, 20, 6);
  TensorSettings s = small_settings(2);
  s.pca_batch_size = 5;
  TensorStreamState st = new_tensor_stream_state(s, c.num_words());
  EXPECT_TRUE(same_bits(st.factors, initial_factors(s.seed, 2, 2)));
  const auto docs = sparse(c);
  const std::vector<SparseDoc> b0(docs.begin(), docs.begin() + 12), b1(docs.begin() + 12, docs.end());
  // The first sighting of each batch id feeds the mean and the PCA. Ids are mere keys, so a
  // negative one must work as well.
  stream_tensor_batch(st, b0, 0);
  stream_tensor_batch(st, b1, -4);
  EXPECT_EQ(st.docs_seen, 24u);
  EXPECT_EQ(st.pca.rows_seen, 24u);
  // Each batch has been seen once, so the factors are still untrained and finalizing must refuse.
  EXPECT_EQ(test_support::error_message_of(ErrorKind::RuntimeError, [&] { finalize_tensor_stream(st); }),
            std::string("each batch must be seen at least twice: one pass to build the whitening, then one or more "
                      "passes to train the factors"));
  stream_tensor_batch(st, b0, 0);
  stream_tensor_batch(st, b1, -4);
  stream_tensor_batch(st, b1, -4);
  // Counts training passes, leaving out the whitening sighting: batch 0 was seen twice and counts
  // 1, batch -4 three times and counts 2.
  EXPECT_EQ(st.batch_passes.at(0), 1u);
  EXPECT_EQ(st.batch_passes.at(-4), 2u);
  ASSERT_EQ(st.history.size(), 3u);
  EXPECT_EQ(st.history.back().first, st.sgd_steps);
  // Each of the three training sightings splits 12 documents into 7 and 5, two steps apiece.
  EXPECT_EQ(st.sgd_steps, 2u + 2u + 2u);  // batches of 12 in steps of 7
  EXPECT_EQ(st.docs_seen, 24u);  // training sightings never touch the mean
  const TensorFitResult fit = finalize_tensor_stream(st);
  EXPECT_EQ(fit.doc_topic.rows, 0u);
  EXPECT_EQ(fit.fit_history, st.history);
  EXPECT_EQ(fit.converged, st.history.back().second < 1e-5);

  // Rank 10 fits the 10-word vocabulary but not 8 documents. The batch is sent twice so that the
  // check on passes is met and the rank is what gets refused.
  TensorSettings wide = s;
  wide.n_eigenvec = 10;
  TensorStreamState few = new_tensor_stream_state(wide, c.num_words());
  const std::vector<SparseDoc> eight(docs.begin(), docs.begin() + 8);
  stream_tensor_batch(few, eight, 0);
  stream_tensor_batch(few, eight, 0);
  EXPECT_EQ(test_support::error_message_of(ErrorKind::RuntimeError, [&] { finalize_tensor_stream(few); }),
            std::string("whitening rank n_eigenvec=10 exceeds the 8 documents streamed; feed more documents or lower "
                      "n_eigenvec/num_topics"));
}

}  // namespace tensor_lda_test
