// The per-document variational E-step of supervised LDA and the prediction built on it.
//
// A document is its word-count list (SparseDoc: distinct word ids ascending with their counts);
// the topics are read word-major, as a V x K matrix of natural-log topic-word weights, so that
// one word's K weights are contiguous. The E-step keeps one topic distribution per distinct
// word (shared by that word's tokens) and, with a response, pulls the distributions towards
// values whose expected topic frequencies explain the response.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"

namespace merova {

// What the E-step reads besides the document: the topics (V x K natural-log weights, and the
// same weights in linear space), coefficients eta (K), residual variance sigma2 and the
// Dirichlet prior alpha. Nothing here is written by the E-step, so any number of E-steps may
// run at once over one view.
struct SldaParams {
  const Matrix* log_beta_wk = nullptr;
  const Matrix* beta_wk = nullptr;
  std::span<const double> eta;
  double sigma2 = 1.0;
  double alpha = 0.1;
};

// One document's E-step result, reused from call to call (no allocation once it has grown).
struct SldaEstep {
  std::vector<double> gamma;     // K: alpha + expected counts of the last pass's start
  std::vector<double> phi;       // L x K: one topic distribution per distinct word
  std::vector<double> expected;  // K: S_k = sum_l c_l phi_l[k], from the final phi
  std::vector<double> next;      // K scratch: S summed afresh during a pass, for the next one
  std::vector<double> psi;       // K scratch: digamma(gamma)
  std::vector<double> weights;   // K scratch: weights of one word
  std::vector<double> shift;     // K scratch: the word-free part of the weights of a pass
  std::vector<double> slope;     // K scratch: the response term's factor of eta . (S - phi_l)
};

// Runs `var_iters` passes (no convergence test) from uniform phi and gamma = alpha + N/K; each
// pass sets gamma = alpha + S, psi = digamma(gamma), then updates every word's phi in order
// to the softmax of psi + log beta (plus, with a `response` y, the terms y eta_k / (N sigma2)
// and -(2 eta_k eta.(S - phi_l) + eta_k^2) / (2 N^2 sigma2)), keeping S current. S is
// recomputed from the final phi, so the returned gamma trails phi and S by one pass.
void slda_doc_estep(const SparseDoc& doc, const SldaParams& params, std::optional<double> response,
                    std::uint64_t var_iters, SldaEstep& out);

// The response mean and predictive variance of one document from its word ids (all below V):
// mean = eta . S / N, variance = sigma2 + the variance of eta . zbar under the per-word topic
// distributions when that is positive. A document without words predicts (0, sigma2).
struct SldaPrediction {
  double mean = 0.0;
  double variance = 0.0;
};
SldaPrediction slda_predict_doc(const SldaParams& params, std::span<const std::uint32_t> word_ids,
                                std::uint64_t var_iters, SldaEstep& scratch);

// V x K from K rows of V (the record's log_beta); every row must hold `num_words` values.
Matrix word_major_log_beta(const std::vector<std::vector<double>>& log_beta, std::size_t num_words);

// Predictions of many documents against a fitted record's log-topics (K rows of V), eta,
// sigma2 and alpha; parallel over the documents on the default team, each result depending on
// its document alone.
std::vector<SldaPrediction> slda_predict(const std::vector<std::vector<double>>& log_beta, std::size_t num_words,
                                         std::span<const double> eta, double sigma2, double alpha,
                                         const std::vector<std::vector<std::uint32_t>>& docs,
                                         std::uint64_t var_iters);

}  // namespace merova
