// The content covariate model: each (topic k, group g) row of word probabilities is
//     softmax_w(m_w + kappa_topic[k][w] + kappa_cov[g][w] + kappa_interaction[k*G + g][w]),
// with its deviation M-step (a Gaussian ridge by L-BFGS, or a Laplace prior on the group
// blocks by FISTA), the first-order random walk that ties adjacent time periods of one base
// level, and the start of the deviations from a topic-word matrix.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "models/ctm/content_kappa.hpp"

namespace merova {

// The random-walk tie over time periods. Groups are numbered base-major, g = b * num_times + t,
// and num_base * num_times equals the number of groups. The walk acts only when enabled, with
// num_base > 0, num_times >= 2 and content_smooth > 0.
struct ContentTimeRw {
  bool enabled = false;
  std::uint64_t num_base = 0;
  std::uint64_t num_times = 0;
  double content_smooth = 0.0;  // precision of the walk, finite and >= 0
};
using ContentTimeSpec = ContentTimeRw;

// The three blocks as one parameter vector (kappa_topic, kappa_cov, kappa_interaction, row after
// row), and back into blocks of the shapes `c` already has.
std::vector<double> pack_content_kappa(const ContentKappa& c);
void unpack_content_kappa(std::span<const double> x, ContentKappa& c);

// The G x K x V per-group rows (group, then topic, then word); each row sums to 1.
Array3 compose_content_beta(const ContentKappa& kappa);

// Settings of the deviation objective; `counts` are K*G rows of V expected counts (row k*G + g).
struct ContentObjectiveContext {
  const ContentKappa* kappa = nullptr;  // m and the block shapes
  const Matrix* counts = nullptr;
  std::vector<double> row_totals;       // K*G
  double precision = 1.0;               // 1 / content_prior_var
  std::span<const double> precisions;   // one precision per parameter; replaces `precision` when set
  double l1 = 0.0;                      // 0: Gaussian prior on every block; > 0: on kappa_topic only
  ContentTimeRw time_rw;
  int num_threads = 0;                  // rows are evaluated in parallel, merged in row order
};

// Minus the penalised log-likelihood (without the L1 term) at the packed parameters x
// (kappa_topic, then kappa_cov, then kappa_interaction, row after row); its gradient goes to
// `gradient` (same length) unless that is empty.
double content_kappa_objective(std::span<const double> x, const ContentObjectiveContext& ctx,
                               std::span<double> gradient);

// One M-step: updates the three kappa blocks of `kappa` in place (m is only read) from the
// expected counts and returns the newly composed group rows. content_l1 > 0 selects the
// Laplace prior of rate content_l1 on kappa_cov and kappa_interaction (FISTA, at most 40
// iterations); 0 the Gaussian prior of variance content_prior_var on all blocks (L-BFGS,
// at most 20 iterations, tolerance 1e-4). Results do not depend on `num_threads`.
Array3 optimize_content_kappa(ContentKappa& kappa, const Matrix& counts, double content_prior_var, double content_l1,
                              const ContentTimeRw& time_rw, int num_threads = 0);

// Deviations at the start of a fit: m_v = ln((1 + n_v) / (N + V)) from the corpus token counts,
// kappa_topic = ln(max(beta0, 1e-12)) - m, zero group and interaction blocks.
ContentKappa init_content_kappa(std::span<const std::vector<std::uint32_t>> docs, const Matrix& beta0,
                                std::size_t num_groups);

// Whether every label, trimmed of Unicode white space, reads as a decimal float (or inf,
// infinity, nan in any case); true for no labels.
bool labels_all_numeric(std::span<const std::string> labels);

}  // namespace merova
