// LabeledLDA's settings and fit: the label set and each document's topic list, the random
// start, the sparse driver (sweeps, theta draws, progress, trace and early stop, sampling
// phase) and the CVB0 driver, and the fitted result they leave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/sparse_fit.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/labeled_lda/labeled_gibbs.hpp"

namespace merova {

enum class LabeledSampler { Sparse, Cvb0 };

// The constructor's settings.
struct LabeledSettings {
  double alpha = 0.1;
  double beta = 0.01;
  std::uint64_t seed = 13;
  LabeledSampler sampler = LabeledSampler::Sparse;
  std::uint64_t num_threads = 1;
  bool operator==(const LabeledSettings&) const = default;
};

// The sampler of a name ("sparse"; "cvb0", "cvb"), or nullopt; case-sensitive.
std::optional<LabeledSampler> labeled_sampler_from_name(std::string_view name);
const char* labeled_sampler_name(LabeledSampler s);

// The constructor's checks in their order, on its keywords (the sampler by name) and on the
// settings a file held: alpha and beta positive finite, a known sampler; then num_threads 0 is
// stored as 1.
LabeledSettings checked_labeled_settings(LabeledSettings s, std::string_view sampler,
                                         SettingsFrom from = SettingsFrom::Keywords);

// The topics of a fit: the label of each topic and each document's topic list.
struct LabelTopics {
  std::vector<std::string> labels;
  LabelLists doc_topics;
};

// The label set is `label_names` in its order (duplicates refused) or, without it, every
// distinct document label in ascending byte order; each document's labels become the
// ascending, repeat-free list of their topics. ValueErrors: a label count other than
// `num_docs`, a duplicate in `label_names`, no label at all, a label absent from `label_names`.
LabelTopics resolve_label_topics(const std::vector<std::vector<std::string>>& doc_labels,
                                 const std::optional<std::vector<std::string>>& label_names, std::size_t num_docs);

// The arguments of one fit call; the defaults are the keyword table's.
struct LabeledFitOptions {
  std::uint64_t iters = 1000;
  std::uint64_t num_samples = 5;
  std::uint64_t sample_interval = 25;
  std::uint64_t progress_interval = 50;  // 0 = no reports (pass 0 without a reporter)
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
  double convergence_tol = 0.0;
  std::uint64_t check_every = 10;
  std::uint64_t num_threads = 1;  // already resolved, >= 1
};

// What a fit leaves: one topic per label, K x V topic-word rows, D x K document-topic rows
// (0 outside each document's labels), the retained draws, the trace and the corpus.
struct LabeledFit {
  std::uint64_t num_topics = 0;
  std::vector<std::string> labels;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  std::optional<Corpus> corpus;
  std::optional<Matrix> topic_word;
  std::optional<Matrix> doc_topic;
  std::optional<Array3F32> theta_draws;
  bool converged = false;
  bool operator==(const LabeledFit&) const = default;
};

// ---- the sparse driver ------------------------------------------------------------------

// Fits `docs` from `model` (filled by init_topic_model_labeled) and `generator` (as the random
// start left it) on the schedule of the two records: sweeps 1 .. iters (serial on the generator,
// or on num_threads one parallel batch seeded from batch_seed(settings.seed, s) each), a theta
// draw every theta_interval sweeps (rows (n_dk + alpha_k) / (A_d + N_d) on the allowed topics,
// A_d their alpha sum in list order, 0 elsewhere; doc_topic averages the same rows), a progress
// report, then a trace point with the early-stop test; then num_samples x (sample_interval
// sweeps, numbered on from iters, and one snapshot), averaged. `progress.poll()` runs once per
// sweep; a stop thrown by it or by a report propagates.
SparseFitResult fit_labeled_sparse(std::span<const DocIds> docs, TopicModel model, MultiplicativePcg128 generator,
                                   const LabelLists& labels, const LabeledSettings& settings,
                                   const LabeledFitOptions& options, Progress& progress);

// ---- the CVB0 driver --------------------------------------------------------------------

struct LabeledCvb0Result {
  Matrix word_topic;  // V x K
  Matrix doc_topic;   // D x K
};

// The CVB0 state of `corpus` over `num_topics` topics from `generator` (as the random start left
// it), with every labeled document's responsibilities confined to its topics (renormalised;
// equal shares when nothing is left), then exactly options.iters update sweeps and the final
// state's estimates. `progress.poll()` runs once per sweep.
LabeledCvb0Result fit_labeled_cvb0(const Corpus& corpus, MultiplicativePcg128 generator, LabelLists labels,
                                   std::uint64_t num_topics, const LabeledSettings& settings,
                                   const LabeledFitOptions& options, Progress& progress);

// ---- the whole fit ----------------------------------------------------------------------

// Fits on `corpus` (at least one document) with the resolved topics: the random start
// (its packing-limit ValueError propagates), then the settings' sampler. Topic names are the
// defaults "topic_0" ...; a cvb0 fit keeps no draws and no trace.
LabeledFit fit_labeled_lda(Corpus corpus, LabelTopics topics, const LabeledSettings& settings,
                           const LabeledFitOptions& options, Progress& progress);

}  // namespace merova
