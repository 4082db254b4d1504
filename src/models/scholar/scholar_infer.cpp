/*
 * Turns a fitted Scholar into its read-outs. Predictions run along one chain: covariate and
 * content rows are joined into one feature matrix, the network's encoder maps bags and features to
 * topic proportions, and a linear layer with a softmax maps those to class probabilities. The two
 * effect functions take no documents and copy a trained block into a matrix. The flat blocks are
 * checked against the fit's counts before they are read.
 */
#include "models/scholar/scholar_infer.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/numeric/softmax.hpp"
#include "models/neural/inference.hpp"

namespace merova {

Matrix scholar_features(const ScholarFit& fit, const Matrix& covariates, const Matrix& content, std::size_t n) {
  const std::size_t p = fit.num_covariates, c = fit.num_content;
  // Surplus rows are accepted and ignored, but the column count must match exactly.
  ensure(covariates.rows >= n && covariates.cols == p, "covariate rows of another shape");
  ensure(c == 0 || (content.rows >= n && content.cols == c), "content rows of another shape");
  Matrix features(n, p + c);
  for (std::size_t i = 0; i < n; ++i) {
    // Covariates come first, then content: with P = 2 and C = 3 they fill columns 0-1 and 2-4.
    std::copy_n(covariates.row(i).data(), p, features.row(i).data());
    if (c > 0) std::copy_n(content.row(i).data(), c, features.row(i).data() + p);
  }
  return features;
}

Matrix scholar_doc_topic(const ScholarFit& fit, std::span<const std::vector<std::uint32_t>> docs,
                         const Matrix& covariates, const Matrix& content, Progress& progress) {
  return infer_doc_topic(fit.model, docs, scholar_features(fit, covariates, content, docs.size()), progress, 1);
}

Matrix scholar_class_probs(const ScholarFit& fit, std::span<const std::vector<std::uint32_t>> docs,
                           const Matrix& covariates, const Matrix& content, Progress& progress) {
  const Matrix theta = scholar_doc_topic(fit, docs, covariates, content, progress);
  const std::size_t k = fit.model.weights.num_topics, classes = fit.num_classes;
  const ScholarBlocks& b = fit.blocks;
  ensure(b.classifier_weights.size() == classes * k && b.classifier_bias.size() == classes && theta.cols == k,
         "classifier of another size");
  Matrix out(theta.rows, classes);
  std::vector<double> z(classes);
  for (std::size_t d = 0; d < theta.rows; ++d) {
    for (std::size_t c = 0; c < classes; ++c) {
      double s = b.classifier_bias[c];
      // Row c of the L x K weights starts at c * k: with K = 3, class 2 and topic 1 read element
      // 7.
      for (std::size_t t = 0; t < k; ++t) s += b.classifier_weights[c * k + t] * theta(d, t);
      z[c] = s;
    }
    softmax_into(z, out.row(d));
  }
  return out;
}

Matrix scholar_covariate_effects(const ScholarFit& fit) {
  const std::size_t p = fit.num_covariates, k = fit.model.weights.num_topics;
  ensure(fit.blocks.covariate_weights.size() == k * p, "covariate weights of another size");
  Matrix out(p, k);
  // Transposes the stored K x P block: with P = 2, element 2 (topic 1, covariate 0) lands in
  // out(0, 1).
  for (std::size_t q = 0; q < p; ++q)
    for (std::size_t t = 0; t < k; ++t) out(q, t) = fit.blocks.covariate_weights[t * p + q];
  return out;
}

Matrix scholar_content_effects(const ScholarFit& fit) {
  const std::size_t c = fit.num_content, v = fit.model.weights.vocab_size;
  ensure(fit.blocks.content_deviations.size() == c * v, "content deviations of another size");
  Matrix out(c, v);
  // The block is already row-major C x V, so it is copied whole; the size check above keeps data
  // in step with the matrix's shape.
  out.data = fit.blocks.content_deviations;
  return out;
}

}  // namespace merova
