// The M-step updates of the reply-thread EM and the standard errors formed after its last
// iteration. All sequential: sums over documents run in document order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "models/thread_tm/estep.hpp"
#include "models/thread_tm/model.hpp"

namespace merova {

// What the updates read of the fit's state. `has_tokens[d]` marks the documents with tokens;
// `doc_topic_var_full[d]` is their (K-1)^2 covariance.
struct ThreadMstepView {
  std::span<const std::int64_t> parents;
  std::span<const std::uint64_t> groups;
  std::span<const char> has_tokens;
  const Matrix* doc_eta = nullptr;
  const Matrix* doc_topic_var = nullptr;
  std::span<const std::vector<double>> doc_topic_var_full;
};

// Rows of the statistics plus the pseudocounts (cells outside the matrix ignored; repeats add
// up), each divided by its sum.
Matrix topic_word_from_statistics(Matrix stats, std::span<const SeedPseudocount> seeds);

// mu_g = the mean eta of group g's documents with tokens; a group without any keeps its anchor.
void update_group_anchors(Matrix& anchors, const ThreadMstepView& v);
// Each anchor in order: mu_g = s target + (1 - s) mu_g, s clamped into [0, 1]; anchors of a
// group >= G' or with a target not of K-1 entries are skipped.
void apply_prevalence_anchors(Matrix& anchors, std::span<const PrevalenceAnchor> targets);

// Sigma_root from the token-bearing roots: mean of e e' + nu (e = eta - mu_g), plus 1e-6 on the
// diagonal; unchanged (false) without such a root.
bool update_root_covariance(std::vector<double>& sigma, const Matrix& anchors, const ThreadMstepView& v);
// Sigma_edge the same way from the token-bearing replies, e = eta - (their prior mean).
bool update_edge_covariance(std::vector<double>& sigma, const Matrix& anchors, const ThreadMstepView& v,
                            const ReplyCoupling& coupling);

// The blend regression's sums over (unit, coordinate) pairs; a unit is a token-bearing reply
// whose parent and thread root have tokens.
struct BlendSums {
  double n = 0, s11 = 0, s22 = 0, s12 = 0, sy1 = 0, sy2 = 0, v1 = 0, v2 = 0, v12 = 0;
  // The reliability-corrected normal equations.
  double ridge() const { return 1e-6 * (s11 + s22) + 1e-9; }
  double a11() const { return ridge() + (s11 - v1 > 0.0 ? s11 - v1 : 0.0); }
  double a22() const { return ridge() + (s22 - v2 > 0.0 ? s22 - v2 : 0.0); }
  double a12() const { return s12 - v12; }
};
BlendSums blend_sums(const Matrix& anchors, const ThreadMstepView& v, std::span<const std::uint64_t> thread_roots);

// The weights from the current state: pins kept, the free weights by the corrected normal
// equations (kept as they were when there is no unit or the system is singular).
void update_blend_weights(double& alpha, double& beta, const BlendSpec& spec, const BlendSums& sums);

// Cluster-robust standard errors of the anchors (clusters: threads); NaN rows for groups with
// tokens in fewer than two threads.
Matrix prevalence_standard_errors(const Matrix& anchors, const ThreadMstepView& v,
                                  std::span<const std::uint64_t> thread_roots, std::size_t num_groups);

struct BlendStandardErrors {
  double alpha = ThreadTmFit::nan, beta = ThreadTmFit::nan, anchor = ThreadTmFit::nan;
};
// The sandwich for (alpha, beta) clustered on thread roots, at the final weights.
BlendStandardErrors blend_standard_errors(double alpha, double beta, const BlendSpec& spec, const Matrix& anchors,
                                          const ThreadMstepView& v, std::span<const std::uint64_t> thread_roots);

}  // namespace merova
