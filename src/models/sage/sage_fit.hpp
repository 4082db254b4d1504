// The SAGE fit: `iters` Gibbs sweeps with the deviation update after the burn-in every
// `optimize_interval` sweeps (the first kSageTopicOnlyUpdates of them on the topic block
// alone), thinned theta draws, progress reports and a trace with an optional early stop; then one more deviation update and `num_samples` averaged snapshots, each after
// `sample_interval` sweeps. Single-threaded; a stop request (thrown by progress.poll or
// progress.report) leaves the driver at once and nothing is returned.
//
//   SageFitResult r = fit_sage(sampler, corpus, group_of_document, rng, settings, options, progress);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/sage/sage_sampler.hpp"
#include "models/sage/sage_state.hpp"

namespace merova {

// The first scheduled deviation updates estimate the topic block alone, holding the group and
// interaction deviations at zero (see fit_sage); the update after the main loop estimates all.
inline constexpr std::uint64_t kSageTopicOnlyUpdates = 5;

// What SAGE.fit passes besides the settings (whose optimize_interval 0 leaves only the update
// after the main loop).
struct SageFitOptions {
  std::uint64_t iters = 1000;
  std::uint64_t num_samples = 5;
  std::uint64_t sample_interval = 25;
  std::uint64_t progress_interval = 50;  // 0: never report (pass 0 without a reporter)
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
  double convergence_tol = 0.0;          // 0: never stop early
  std::uint64_t check_every = 10;        // 0: no trace
};

struct SageFitResult {
  Matrix topic_word;  // K*G x V
  Matrix kappa_topic, kappa_group, kappa_interaction;
  Matrix doc_topic;   // D x K averaged proportions
  std::vector<ThetaDraw> theta_draws;  // oldest first
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  bool kappa_ok = true;  // every deviation update succeeded
};

// Refuses (ValueError) a corpus of 2^32 or more tokens: the counts are 32-bit.
void check_sage_token_count(SageDocs docs);

// Runs the fit on a sampler whose background and start init_sage_assignments has filled.
SageFitResult fit_sage(SageSampler& sampler, const Corpus& corpus, std::span<const std::uint32_t> group_of_document,
                       MultiplicativePcg128& rng, const SageSettings& settings, const SageFitOptions& options,
                       Progress& progress);

// The groups of a fit: their names in index order and each document's index. With
// `group_names` the names are that order (a repeated name is refused); without, the distinct
// labels sorted byte-wise. ValueErrors: "groups has {} entries but corpus has {} documents",
// "group_names contains a duplicate: {}", "group {} not in group_names".
struct SageGroups {
  std::vector<std::string> names;
  std::vector<std::uint32_t> of_document;
};
// Both poll `progress`, when given, as they go (a label per document).
SageGroups resolve_sage_groups(const std::vector<std::string>& labels,
                               const std::optional<std::vector<std::string>>& group_names, std::size_t num_docs,
                               Progress* progress = nullptr);
// Each label's index in `index` (exact match), in document order.
std::vector<std::uint32_t> lookup_group_labels(const std::unordered_map<std::string, std::uint32_t>& index,
                                               const std::vector<std::string>& labels, Progress* progress = nullptr);

struct SageRun {
  SageFitted fitted;
  bool kappa_ok = true;  // false: some deviation update was skipped (the caller warns once)
};

// The whole fit: sampler, background, generator seeded from settings.seed, start, fit_sage,
// and the fitted state with default topic names.
SageRun run_sage_fit(Corpus corpus, SageGroups groups, const SageSettings& settings, const SageFitOptions& options,
                     Progress& progress);

}  // namespace merova
