// Multi-grain LDA: Kg global topics mixed per document and Kl local topics mixed per sliding
// window of W consecutive sentences. A document of S sentences has S + W - 1 windows; sentence
// s lies in windows s ... s + W - 1, and each of its tokens draws (window offset, grain, topic)
// jointly in a collapsed Gibbs sweep. The sampler runs on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "core/random/ordered_walk.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

// A document as its sentences, each a list of word ids in token order (empty ones kept).
using SentenceDoc = std::vector<std::vector<std::uint32_t>>;

// The largest window: a token's window offset is held in 8 bits.
inline constexpr std::uint64_t kMgLdaMaxWindow = 256;

// The model's sizes and priors (the constructor guarantees counts and window in range and
// every prior finite and > 0).
struct MgLdaSettings {
  std::uint64_t num_global_topics = 0;
  std::uint64_t num_local_topics = 0;
  std::uint64_t window = 3;
  double alpha_global = 0.1;
  double alpha_local = 0.1;
  double alpha_mix_global = 0.1;
  double alpha_mix_local = 0.1;
  double beta_global = 0.01;
  double beta_local = 0.01;
  double gamma = 0.1;
  std::uint64_t seed = 13;
  bool operator==(const MgLdaSettings&) const = default;
};

// One token's assignment: grain 0 global / 1 local, its window is sentence + window_offset.
struct TokenAssignment {
  std::uint8_t grain = 0;
  std::uint8_t window_offset = 0;
  std::uint32_t topic = 0;
};

// Where each document's windows and sentences start in the flat per-window and per-sentence
// arrays: document d owns windows window_begin[d] ... window_begin[d + 1] - 1 (S_d + W - 1 of
// them) and sentences sentence_begin[d] ... sentence_begin[d + 1] - 1.
struct MgLdaLayout {
  std::vector<std::uint64_t> window_begin;    // D + 1
  std::vector<std::uint64_t> sentence_begin;  // D + 1
  std::uint64_t num_tokens = 0;
};

// The layout of `docs` for window W. Counts are 32-bit and converted as signed numbers, so
// documents of 2^31 tokens or more are a ValueError.
MgLdaLayout mg_lda_layout(std::span<const SentenceDoc> docs, std::uint64_t window);

// Every count of a multi-grain state, all u32. Word counts are held word-major (row w holds
// the topics of word w); per-window and per-sentence rows follow the layout.
struct MgLdaCounts {
  MgLdaLayout layout;
  std::uint64_t num_words = 0;               // V
  std::vector<std::uint32_t> global_word;    // V x Kg: Ngw[k][w] at w * Kg + k
  std::vector<std::uint32_t> global_topic;   // Kg: Ngt
  std::vector<std::uint32_t> local_word;     // V x Kl: Nlw[k][w] at w * Kl + k
  std::vector<std::uint32_t> local_topic;    // Kl: Nlt
  std::vector<std::uint32_t> doc_global;     // D x Kg: Ndg
  std::vector<std::uint32_t> doc_global_total;  // D: Ndgt
  std::vector<std::uint32_t> window_local;   // windows x Kl: Nvl
  std::vector<std::uint32_t> window_global_total;  // windows: Gv
  std::vector<std::uint32_t> window_local_total;   // windows: Lv
  std::vector<std::uint32_t> sentence_window;      // sentences x W: Nsr
};

// The counts of a state: every token of `docs`, in document, sentence and token order, added
// with its assignment (one per token in that order).
MgLdaCounts mg_lda_counts(std::span<const SentenceDoc> docs, std::uint64_t num_words, const MgLdaSettings& s,
                          std::span<const TokenAssignment> assignments, Progress* progress = nullptr);

// The random start: every token, in document, sentence and token order, draws its window
// offset (uniform below W), its grain (local when a uniform real is below
// alpha_mix_local / (alpha_mix_global + alpha_mix_local)) and a uniform topic of that grain.
// `assignments` receives one entry per token in that order.
// The start, the sweep, the log-likelihood and the estimates poll `progress`, when given, as
// they go (polling changes no result).
MgLdaCounts mg_lda_initialise(std::span<const SentenceDoc> docs, std::uint64_t num_words, const MgLdaSettings& s,
                              ChaCha8& rng, std::vector<TokenAssignment>& assignments, Progress* progress = nullptr);

// Scratch of one fit, allocated once: the factors, the W x (Kg + Kl) weight table and its walk.
struct MgLdaScratch {
  std::vector<double> global_factor, local_factor, cells;
  OrderedWalk walk;
  explicit MgLdaScratch(const MgLdaSettings& s);
};

// One sweep over every token in the start's order: the token is removed, every cell (r, c) of
// the weight table gets its conditional weight (row r = window offset, the Kg global topics
// then the Kl local topics), one cell is drawn from the running total, or uniformly when the
// total is not > 0, and the token is added back with the cell's assignment.
void mg_lda_sweep(std::span<const SentenceDoc> docs, const MgLdaSettings& s, MgLdaCounts& counts,
                  std::span<TokenAssignment> assignments, MgLdaScratch& scratch, ChaCha8& rng,
                  Progress* progress = nullptr);

// The corpus log-likelihood of a state: the sum over tokens of ln p(w) where p(w) > 0, p(w)
// summing, over the token's W windows, the window choice times the mixture of the global
// and local grains. 0 without documents.
double mg_lda_log_likelihood(std::span<const SentenceDoc> docs, const MgLdaCounts& counts, const MgLdaSettings& s,
                             Progress* progress = nullptr);

// The schedule of a fit of `iters` sweeps: a trace point after sweep i (1-based) when i = iters
// or i - 1 is a multiple of max(1, iters / 25), a report after every sweep.
GibbsSchedule mg_lda_schedule(std::uint64_t iters);

// What a fit returns; matrices are row-major, topics global first.
struct MgLdaFit {
  Matrix global_topic_word;  // Kg x V
  Matrix local_topic_word;   // Kl x V
  Matrix topic_word;         // (Kg + Kl) x V
  Matrix doc_topic;          // D x (Kg + Kl): each document's share of assignments
  Matrix global_doc_topic;   // D x Kg, smoothed
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  MgLdaSettings settings;
  double global_fraction = 0.0;
  bool converged = false;
  bool operator==(const MgLdaFit&) const = default;
};

// The estimates of a state (no averaging over sweeps).
MgLdaFit mg_lda_estimates(const MgLdaCounts& counts, const MgLdaSettings& s, Progress* progress = nullptr);

// A whole fit: the random start, `iters` sweeps and the estimates. After each sweep it records
// the trace point due, then reports (sweep, iters, no metrics); `progress` is polled before
// every sweep, and either call may throw to stop the fit (nothing is returned then).
MgLdaFit fit_mg_lda(std::span<const SentenceDoc> docs, std::uint64_t num_words, const MgLdaSettings& s,
                    std::uint64_t iters, Progress& progress, ChaCha8& rng);

}  // namespace merova
