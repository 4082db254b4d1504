// The reply-thread topic model as its fit computes it. Document d has K-1 logistic-normal
// coordinates eta_d (theta_d = softmax([eta_d, 0])). A thread root's prior is N(mu_g,
// Sigma_root) around its covariate group's anchor; a reply's prior is N(q, Sigma_edge) with
// q = kappa mu_g + (1 - kappa) eta_parent (parent coupling; "root" coupling arrives as parents
// re-attached to their roots), or q = alpha eta_parent + beta eta_root + (1 - alpha - beta) mu_g
// (blend coupling). Parent and root values are those of the previous E-step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "models/ctm/content_kappa.hpp"

namespace merova {

// Blend coupling: pinned weights (absent: estimated) and every document's thread root.
struct BlendSpec {
  std::optional<double> blend_alpha;
  std::optional<double> blend_beta;
  std::vector<std::uint64_t> thread_roots;
};

// A content covariate: one level per document, the deviation prior and the smoothing weight
// between adjacent levels (0: none).
struct ContentSpec {
  std::vector<std::uint64_t> content_levels;
  std::uint64_t num_content_levels = 1;
  double content_prior_var = 1.0;
  double content_l1_penalty = 0.0;  // > 0: l1 prior of this weight on the level blocks
  double content_smooth = 0.0;
};

struct SeedPseudocount {
  std::uint64_t topic = 0;
  std::uint64_t word = 0;
  double pseudocount = 0.0;
};

// Shrinks group `group`'s anchor towards `target` (K-1 values) with weight `strength` (clamped
// into [0, 1]) after every anchor update.
struct PrevalenceAnchor {
  std::vector<double> target;
  std::uint64_t group = 0;
  double strength = 0.0;
};

struct SeedSpec {
  std::vector<SeedPseudocount> seed_pseudocounts;  // cells outside K x V are ignored
  std::vector<PrevalenceAnchor> prevalence_anchors;
};

// The inputs of one fit besides the documents and the generator.
struct ThreadTmInputs {
  std::span<const std::int64_t> parents;  // D, negative for a root; a valid forest
  std::span<const std::uint64_t> groups;  // D, each < max(1, num_groups)
  std::uint64_t num_groups = 1;           // 0 counts as 1
  std::uint64_t num_topics = 2;           // K >= 2
  std::uint64_t num_types = 1;            // V >= 1
  std::uint64_t em_iters = 150;
  double em_tol = 1e-6;                   // <= 0 or NaN: never stop early
  const BlendSpec* blend = nullptr;
  const ContentSpec* content = nullptr;
  const SeedSpec* seeding = nullptr;
  int num_threads = 0;                    // team size of the parallel passes (0: the default)
};

struct ThreadTmFit {
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();

  Matrix topic_word;                                // K x V
  Matrix doc_eta;                                   // D x (K-1)
  Matrix doc_topic_var;                             // D x (K-1)
  std::vector<std::vector<double>> doc_topic_var_full;  // D entries, (K-1)^2 or empty
  Matrix group_anchor;                              // G' x (K-1)
  Matrix prevalence_se;                             // G' x (K-1)
  std::vector<double> sigma_root, sigma_edge;       // (K-1)^2 row-major
  std::vector<double> bound_history;
  std::optional<ContentKappa> content_kappa;
  std::optional<Array3> topic_word_by_group;        // G_c x K x V
  std::pair<double, double> reserved_pair{nan, nan};
  double kappa = nan;
  double blend_alpha = nan, blend_beta = nan;
  double blend_alpha_se = nan, blend_beta_se = nan, blend_anchor_se = nan;
  double sigma2 = nan;
  double p0 = nan;
  std::uint64_t num_content_levels = 1;
  bool converged = false;
};

}  // namespace merova
