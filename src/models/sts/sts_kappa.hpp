// The STS kappa M-step: word deviations kappa_topic (K x V) and kappa_sentiment (K x V)
// re-estimated from the E-step's expected counts by per-word Poisson regressions on the
// sentiment of each (seed group, topic). The words (ridge: the topic-word pairs) are
// independent outputs and run in parallel; each is computed on one thread, so the result does
// not depend on the team size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

enum class KappaEstimatorKind { Ridge = 0, Lasso = 1, Adjusted = 2 };

struct KappaEstimator {
  KappaEstimatorKind kind = KappaEstimatorKind::Lasso;
  double ridge = 1e-3;               // ridge only
  std::size_t nlambda = 100;         // lasso and adjusted
  double lambda_min_ratio = 0.001;   // lasso and adjusted
};

// The distinct seed values ascending, values within 1e-12 of the last kept one merged into it,
// and each document's level (the first kept value within 1e-12 of its seed). Every seed must be
// finite (the caller checks; a non-finite one is an InternalError).
struct SeedLevels {
  std::vector<double> values;
  std::vector<std::size_t> group_of_doc;
};
SeedLevels sts_seed_levels(std::span<const double> seeds);

// G x K: mean of the sentiment components (columns K-1 .. 2K-2 of eta_mean) over each group's
// documents; a group without documents keeps 0.
Matrix group_sentiment_mean(const Matrix& eta_mean, std::span<const std::size_t> groups, std::size_t num_groups,
                            std::size_t num_topics);
// G x K: sum of T[d][k] s_dk over the group's documents divided by the sum of T[d][k] when that
// exceeds 1e-300 (else the sum undivided); T is D x K, the topic mass of every document.
Matrix group_sentiment_weighted_mean(const Matrix& eta_mean, std::span<const std::size_t> groups,
                                     std::size_t num_groups, std::size_t num_topics, const Matrix& topic_mass);

// counts: G x V x K expected counts; sentiment: G x K. Returns (kappa_topic, kappa_sentiment).
// The calling thread spends the regressions' work on `polls` (a stop throws out).
std::pair<Matrix, Matrix> estimate_sts_kappa(const Array3& counts, const Matrix& sentiment,
                                             std::span<const double> background, const KappaEstimator& estimator,
                                             PollBudget& polls, int num_threads = 0);

}  // namespace merova
