/*
 * Turns tokenised documents into a count or tf-idf matrix, takes its randomized truncated SVD, and
 * fixes the sign of each component. The sign rule edits both factors in place and must run before
 * the document weights are formed, since those are read from the flipped left vectors.
 */
#include "models/factorisation/lsa.hpp"

#include <cmath>

#include "models/factorisation/svd.hpp"

namespace merova {

void lsa_sign_rule(Matrix& u, Matrix& vt) {
  const std::size_t r = vt.rows, v = vt.cols, d = u.rows;
  for (std::size_t c = 0; c < r; ++c) {
    double* row = vt.data.data() + c * v;
    double best = -1.0;
    std::size_t pivot = 0;
    for (std::size_t j = 0; j < v; ++j) {
      const double m = std::fabs(row[j]);
      if (m > best) {  // a NaN never wins and never becomes the best
        pivot = j;
        best = m;
      }
    }
    // Flipping the row of vt together with the matching column of u leaves their product
    // unchanged. A row (0.2, -0.9) has pivot 1 and becomes (-0.2, 0.9).
    if (v > 0 && row[pivot] < 0.0) {
      for (std::size_t j = 0; j < v; ++j) row[j] = -row[j];
      for (std::size_t i = 0; i < d; ++i) u.data[i * u.cols + c] = -u.data[i * u.cols + c];
    }
  }
}

LsaFit fit_lsa(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size, std::uint64_t k,
               bool tfidf, std::uint64_t seed, Progress& progress, int threads) {
  PollBudget polls(progress);  // the matrix build takes a good part of a second on a large corpus
  const CsrMatrix x = tfidf ? tfidf_matrix(docs, vocab_size, &polls) : count_matrix(docs, vocab_size, &polls);
  SvdFactors svd = randomized_svd(x, k, seed, progress, threads);
  const std::size_t r = svd.singular.size(), d = x.rows;
  Matrix& u = svd.u;
  Matrix& vt = svd.vt;
  lsa_sign_rule(u, vt);
  LsaFit fit;
  fit.doc_topic = Matrix(d, r);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t c = 0; c < r; ++c) fit.doc_topic.data[i * r + c] = u.data[i * r + c] * svd.singular[c];
  double sx = 0.0;
  for (double t : x.values) sx += t * t;
  double ss = 0.0;
  for (double s : svd.singular) ss += s * s;
  // Rounding can push this difference just below zero, hence the clamp before the root. With sx =
  // 25 and ss = 16 the error is 3.
  const double diff = sx - ss;
  fit.reconstruction_error = diff > 0.0 ? std::sqrt(diff) : 0.0;
  fit.topic_word = std::move(vt);
  fit.singular_values = std::move(svd.singular);
  fit.num_topics = r;
  fit.vocab_size = vocab_size;
  return fit;
}

}  // namespace merova
