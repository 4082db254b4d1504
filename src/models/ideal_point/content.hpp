// The topic side of the ideal-point topic model: topic k at author position x scores word v
// with ell_k(x)[v] = base_k[v] + sum_j x_j rows_kj[v] and draws it with probability
// softmax_v(ell_k(x)). The count representation's base and rows are the content alpha_k and
// loadings W_kj over the vocabulary; the word-embedding representation's are the word scores
// S_kv = rho_v . alpha_k and Dl_kjv = rho_v . W_kj of content living in embedding space.
//
// Content matrices: alpha is K x F and W is K*L x F with row k*L + j holding W_kj, so the
// content vector psi of the content M-step is alpha's values followed by W's (alpha_k from
// k*F, W_kj from K*F + (k*L + j)*F).
//
// The objectives return minus the penalised expected log-likelihood and its gradient. Their
// parallel loops run over topics or authors, each task writing its own slots, and every sum
// is taken in index order, so values and gradients are the same for every team size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

// ell_k(x) over the V columns of `base` into `ell` (resized), from base row k and the rows
// k*L .. k*L + |x| - 1 of `rows`.
void shifted_scores(const Matrix& base, const Matrix& rows, std::size_t k, std::span<const double> x,
                    std::vector<double>& ell);
// The largest score, from -inf; NaN is passed over.
double largest_score(std::span<const double> ell);

// Scores to their softmax in place (the maximum subtracted, shifted_exp_sum's exponentials
// and sum); returns their log normaliser ln sum_v exp(ell_v).
double softmax_scores(std::vector<double>& ell);

// softmax(ell_k(x)): the word distribution of topic k at position x (V values).
std::vector<double> topic_word_at_position(const Matrix& base, const Matrix& rows, std::size_t k,
                                           std::span<const double> x);

// The expected word counts of every author per topic over the distinct words of the author's
// documents, all authors in one run so that a topic's pass over the authors reads memory in
// order: author a's words are words[start[a] .. start[a + 1]), ascending, and its count of the
// word at place i in topic k is n[k * words.size() + i].
struct AuthorWordCounts {
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> start;  // A + 1 offsets into words
  std::vector<double> n;           // K x |words|, topic-major

  std::size_t num_authors() const { return start.empty() ? 0 : start.size() - 1; }
  std::size_t size(std::size_t a) const { return start[a + 1] - start[a]; }
  const std::uint32_t* words_of(std::size_t a) const { return words.data() + start[a]; }
  const double* counts_of(std::size_t a, std::size_t k) const { return n.data() + k * words.size() + start[a]; }
};

// Count representation: f(psi) and its gradient (same length as psi), F = V.
struct CountContentProblem {
  std::size_t num_topics = 0, num_words = 0, num_dims = 0;
  const Matrix* totals = nullptr;                 // N: A x K
  const AuthorWordCounts* counts = nullptr;       // n: A authors
  const Matrix* positions = nullptr;              // x: A x L
  double tau_alpha = 0.0, tau_w = 0.0;
  int num_threads = 0;
};
double content_objective_counts(std::span<const double> psi, std::span<double> gradient,
                                const CountContentProblem& p);

// S (K x V) and Dl (K*L x V) of content alpha (K x E) and W (K*L x E) given by pointers to
// their values.
void embedding_word_scores(const Matrix& rho, const double* alpha, const double* loadings, std::size_t num_topics,
                           std::size_t num_dims, Matrix& scores, Matrix& loading_scores, int num_threads);

// Z = ln sum_v exp(ell_k(x)[v]) and e = sum_v softmax(ell_k(x))[v] rho_v (E values).
double shifted_topic_normaliser(const Matrix& scores, const Matrix& loading_scores, std::size_t k,
                                std::span<const double> x, const Matrix& rho, std::span<double> e,
                                std::vector<double>& ell);

// Authors above which a one-dimensional word-embedding content objective takes its
// normalisers from a 64-point grid over the positions.
inline constexpr std::size_t kPositionGridAuthors = 64;

// Word-embedding representation: f(psi) and its gradient, F = E.
struct EmbeddingContentProblem {
  const Matrix* rho = nullptr;        // V x E
  const Matrix* positions = nullptr;  // x: A x L
  const Matrix* sums = nullptr;       // T: A x (K*E), T_ak at column k*E
  const Matrix* totals = nullptr;     // N: A x K
  std::size_t num_topics = 0, num_dims = 0;
  double tau_alpha = 0.0, tau_w = 0.0;
  int num_threads = 0;
};
// `scores` and `loading_scores` are the caller's buffers for the candidate's S and Dl.
double content_objective_embeddings(std::span<const double> psi, std::span<double> gradient,
                                    const EmbeddingContentProblem& p, Matrix& scores, Matrix& loading_scores);

// One author's position objective -P(x) = -(sum_k [x . s_k - N_k Z_k(x)] - tau_x |x|^2 / 2)
// over the word scores base (K x V) and rows (K*L x V), with s the author's K x L statistic.
struct PositionProblem {
  const Matrix* base = nullptr;
  const Matrix* rows = nullptr;
  std::span<const double> totals;  // N_a: K
  std::vector<double> s;           // K x L
  double tau_x = 0.0;
};
double position_objective(std::span<const double> x, std::span<double> gradient, const PositionProblem& p,
                          std::vector<double>& ell);

// The new position of one author by L-BFGS from `start` (30 iterations, tolerances 1e-5).
std::vector<double> solve_position(const PositionProblem& p, std::span<const double> start);

// Count representation: s_kj = sum over the words of author a of n_k[w] W_kj[w].
std::vector<double> update_position_counts(const Matrix& alpha, const Matrix& loadings, const AuthorWordCounts& n,
                                           std::size_t a, std::span<const double> totals,
                                           std::span<const double> start,
                                           std::size_t num_dims, double x_prior_variance);
// Word-embedding representation: s_kj = T_ak . W_kj; the word scores of the new content.
std::vector<double> update_position_embeddings(const Matrix& scores, const Matrix& loading_scores,
                                               const Matrix& loadings, std::span<const double> sums,
                                               std::span<const double> totals, std::span<const double> start,
                                               std::size_t num_dims, double x_prior_variance);

}  // namespace merova
