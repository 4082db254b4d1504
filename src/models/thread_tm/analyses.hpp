// Analyses over a fitted ThreadTM state: the reduced-form persistence (an uncoupled refit, the
// pooled slope of a reply's eta on its coupling neighbour's, corrected for the neighbour's
// posterior variance, with thread-clustered bootstrap intervals), the profile-likelihood interval
// of kappa, and Monte-Carlo summaries over the stored Laplace covariances. Nothing is written
// into the state.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/thread_tm/state.hpp"

namespace merova {

// One thread's sums over its eligible reply edges, every eta coordinate pooled.
struct ThreadEdgeSums {
  double sxy = 0.0, sxx = 0.0, snu = 0.0, count = 0.0;
};

struct PersistenceStatistics {
  double a, reliability, structural_kappa;
};

// a = Sxy / Sxx, reliability = 1 - (Snu / n) / (Sxx / n), structural kappa = 1 - a / reliability
// (NaN unless reliability > 0); all NaN unless Sxx is finite and > 0 and n > 0.
PersistenceStatistics persistence_statistics(const ThreadEdgeSums& totals);

// The 2.5% and 97.5% order statistics of the finite values (nearest rank, halves away from
// zero), or (NaN, NaN) when fewer than two, or fewer than 0.9 `replicates`, are finite.
std::pair<double, double> bootstrap_interval(std::uint64_t replicates, std::span<const double> values);

// The edge sums per thread, in ascending root order, of the edges d -> parents[d] whose two
// documents both have tokens; u and v are the parent's and the reply's eta centred on the
// reply's group mean (the mean over the group's token-bearing documents). A parent array that is
// not a forest over the documents is a ValueError.
std::vector<ThreadEdgeSums> thread_edge_sums(const Matrix& eta, const Matrix& nu, std::span<const std::int64_t> parents,
                                             std::span<const std::uint64_t> groups, std::size_t num_groups,
                                             const std::vector<bool>& has_tokens);

struct PersistenceResult {
  double observed_persistence, reliability, structural_kappa;
  std::pair<double, double> observed_ci, structural_kappa_ci;
};

// Statistics of the pooled sums and `replicates` (>= 1) resamplings of whole threads, each
// thread index floor(u T) mod T from a ChaCha8 keyed by `seed`. Polls between replicates.
PersistenceResult persistence_from_sums(std::span<const ThreadEdgeSums> threads, std::uint64_t replicates,
                                        std::uint64_t seed, Progress& progress);

// ThreadTM.persistence after its argument and state checks: refits the retained corpus with every
// document a root (polling per EM iteration), then the edges of the stored tree. ValueError "not
// enough reply edges across threads to estimate persistence" with fewer than two threads.
PersistenceResult thread_tm_persistence(const ThreadTmState& s, std::uint64_t replicates, Progress& progress,
                                        int num_threads = 0);

// The working copy of kappa's profile: taken from the state with the interpreter lock held.
struct KappaProfileInputs {
  double a_hat = 0.0;
  std::vector<std::int64_t> parents;
  std::vector<std::vector<double>> columns;  // K-1 columns of D values, anchor-centred
  std::vector<double> noise;                 // D
  double sigma2_0 = 1e-6, p0_0 = 1e-6;
};

// The inputs from a fitted state with a finite kappa and a retained corpus.
KappaProfileInputs kappa_profile_inputs(const ThreadTmState& s);

// The 100 profile points (a = 0.01 .. 0.99, then a_hat) in grid order, the jobs on a team of
// `num_threads`; the calling thread polls before each job it runs.
std::vector<std::pair<double, double>> kappa_profile_grid(const KappaProfileInputs& in, Progress& progress,
                                                          int num_threads = 0);

// (1 - largest accepted a, 1 - smallest accepted a) over the points within 1.92 of the largest
// non-NaN profile log-likelihood; (NaN, NaN) with no documents or no reply edges.
std::pair<double, double> kappa_profile_interval(const KappaProfileInputs& in, Progress& progress,
                                                 int num_threads = 0);

// D x K: the mean of softmax([eta, 0]) over `n_samples` (>= 1) draws of eta from N(doc_eta[d],
// nu_d), nu_d the stored full covariance through its Cholesky factor, else the diagonal; one
// ChaCha8 keyed by `seed`, K-1 normals per draw on both paths. Polls once per document and
// by the work done within one.
Matrix thread_posterior_doc_topic(const ThreadTmState& s, std::uint64_t n_samples, std::uint64_t seed,
                                  Progress& progress);

// G x K x 4 [plug-in prevalence, Q(lo), Q(hi), sd] of softmax([anchor + se z, 0]) over
// `n_samples` draws per group; a group with a non-finite se gets [p, NaN, NaN, NaN] and no draws.
// Samples sort in the IEEE total order.
Array3 thread_group_prevalence_ci_mc(const ThreadTmState& s, double ci, std::uint64_t n_samples, std::uint64_t seed,
                                     Progress& progress);

// Linearly interpolated quantile of n >= 1 sorted values.
double sorted_quantile(std::span<const double> sorted, double q);

}  // namespace merova
