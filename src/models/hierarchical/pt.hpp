// PT: the pseudo-document topic model for short texts, fitted by collapsed Gibbs sampling.
// Every document belongs to one of P pseudo-documents, which (not the documents) carry the
// topic proportions; every token carries a topic. A sweep redraws the topic of every token
// (phase 1), then the pseudo-document of every document (phase 2), either serially with the
// fit's generator or over contiguous document blocks in parallel on the dense block runner
// (models/gibbs/dense_blocks.hpp: one master draw per sweep, block seeds (b x golden) XOR it,
// private copies of the counts merged cellwise after the sweep and clamped at 0). Results
// depend on the seed and the thread count only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/dense_blocks.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

// The constructor's settings.
struct PtSettings {
  std::uint64_t num_topics = 2;  // K, at least 2
  std::uint64_t num_pseudo = 100;  // P, at least 1
  double alpha = 0.1;             // symmetric prior of the pseudo-documents' topic proportions
  double beta = 0.01;             // topic-word prior
  double pseudo_doc_prior = 0.1;  // lambda: prior mass of every pseudo-document's document count
  std::uint64_t seed = 13;
  std::uint64_t num_threads = 1;  // at least 1
  bool operator==(const PtSettings&) const = default;
};

struct PtFitOptions {
  std::uint64_t iters = 1000;
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
  double convergence_tol = 0.0;   // > 0: stop when consecutive trace points differ relatively by less
  std::uint64_t check_every = 10;  // a trace point every this many sweeps (0: none)
  std::uint64_t num_threads = 1;   // document blocks per sweep (T); below 2 the serial sweep
};

// The working state of a fit (never saved). Counts are 32-bit. The topic-word counts are
// word-major (a token's draw reads one contiguous row of K).
struct PtSampler {
  std::size_t num_topics = 0;  // K
  std::size_t num_pseudo = 0;  // P
  std::size_t num_words = 0;   // V
  double alpha = 0.1, beta = 0.01, lambda = 0.1;
  std::vector<std::uint32_t> word_topic;         // n_kw at [w * K + k]
  std::vector<std::uint32_t> topic_totals;       // n_k, K entries (sums over the words)
  std::vector<std::uint32_t> pseudo_topic;       // n_pk at [p * K + k]
  std::vector<std::uint32_t> pseudo_tokens;      // tokens of the documents in p (row sums of n_pk)
  std::vector<std::uint32_t> pseudo_docs;        // documents in p
  std::vector<std::uint64_t> doc_pseudo;         // the pseudo-document of each document
  std::vector<std::vector<std::uint32_t>> token_topics;  // the topic of each token
  // The phase-2 terms of small pseudo-document counts, read-only during the sweeps:
  // lnGamma((n + alpha) + c) at [c * count_memo + n] for c <= kMemoShift and n < count_memo.
  static constexpr std::size_t kMemoShift = 8;
  std::size_t count_memo = 0;
  std::vector<double> ln_count_alpha;

  // The five count tables in the order of pt_table_specs.
  std::vector<std::span<std::uint32_t>> tables();
};

// Random start with the master generator: every document's pseudo-document floor(U P) mod P in
// document order, then every token's topic floor(U K) mod K, then the counts.
PtSampler pt_init(const Corpus& corpus, const PtSettings& settings, MultiplicativePcg128& rng);

// The dense tables of a sweep: topic-word (V x K, rows by word), topic totals, pseudo-topic
// (P x K, rows by pseudo-document), pseudo token totals (row sums of the pseudo-topic table)
// and pseudo document counts. Sizes are checked: ValueError naming num_topics or num_pseudo.
std::vector<DenseTableSpec> pt_table_specs(std::size_t num_words, std::size_t num_topics, std::size_t num_pseudo);

// Per-worker scratch of the two-phase sweep: draw weights, a document's topic counts, and the
// phase-2 log-gamma terms of the pseudo-documents' current counts, topic-major so that one
// topic's terms over all P pseudo-documents are contiguous. Each cached value is computed from
// exactly the arguments the formula names, so cached and fresh values agree bit for bit.
struct PtScratch {
  std::vector<double> weights;            // P (or K) draw weights
  std::vector<std::uint32_t> doc_counts;  // c_k of the current document (K)
  std::vector<std::uint32_t> doc_topics;  // its topics with c_k > 0, ascending
  std::vector<double> ln_cell0;           // [k * P + p]: lnGamma(n_pk + alpha)
  std::vector<double> ln_step1;           // [k * P + p]: lnGamma(n_pk + alpha + 1) - lnGamma(n_pk + alpha)
  std::vector<std::uint32_t> count_t;     // [k * P + p]: n_pk, topic-major
  std::vector<double> ln_total;           // [p]: lnGamma(T_p + K alpha)
  std::vector<double> ln_docs;            // [p]: ln(docs_p + lambda)
  std::vector<double> ln_norm;            // [N * P + p], N < kShortDoc: lnGamma(T_p + K alpha + N) - ln_total
  std::vector<std::uint8_t> norm_ready;   // [N * P + p]
  static constexpr std::size_t kShortDoc = 64;
};

using PtBatch = DenseBatch<std::uint32_t, PtScratch>;

// One two-phase sweep of the documents in `items` against the tables of `view` (the live
// counts in a serial sweep, a block's private copies in a parallel one): phase 1 redraws the
// topic of every token of every non-empty document in order, phase 2 the pseudo-document of
// every document in order (empty ones included), one uniform from `rng` per token and then one
// per document. Writes the documents' `doc_pseudo` and `token_topics` entries in place.
void sweep_docs_pt(PtSampler& s, std::span<const std::vector<std::uint32_t>> docs,
                   DenseBlockView<std::uint32_t, PtScratch>& view, MultiplicativePcg128& rng, IndexRange items);

// One sweep of all documents: serial with `rng` when the batch has fewer than 2 threads, else
// block-parallel (one draw of `rng` seeds the blocks), with the topic totals recomputed from the
// merged topic-word table.
void pt_sweep(PtSampler& s, std::span<const std::vector<std::uint32_t>> docs, PtBatch& batch,
              MultiplicativePcg128& rng);

// The collapsed log-likelihood of the tokens and their topics given the pseudo-document
// assignments (a total, without the lambda term), summed pseudo-document by pseudo-document,
// then topic by topic, every bracketed term as it is computed.
double pt_log_likelihood(const PtSampler& s);

// (n_kw + beta) / (n_k + V beta), K x V.
Matrix pt_topic_word(const PtSampler& s);
// Row d: (n_pk + alpha) / (T_p + K alpha) of its pseudo-document p, D x K.
Matrix pt_doc_topic(const PtSampler& s);
// The same proportions as one retained draw of 32-bit floats.
ThetaDraw pt_theta_draw(const PtSampler& s);

// What a fit leaves.
struct PtFit {
  Matrix topic_word;  // K x V
  Matrix doc_topic;   // D x K
  Corpus corpus;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;  // (sweep, log-likelihood)
  bool converged = false;
  std::optional<Array3F32> theta_draws;  // (draws, D, K); never saved
  bool operator==(const PtFit&) const = default;
};

// Fits on `corpus` (at least one document): the random start, then `iters` polled sweeps,
// each followed by a theta draw every max(1, iters / (2 num_theta_draws)) sweeps when draws
// are kept (the latest num_theta_draws remain), a trace point every `check_every` sweeps with
// the tolerance test, and progress.report(s, iters, {}). A run that meets
// the tolerance reports (s, s, {}) and ends. ValueErrors before any work: no documents, 2^32
// tokens or documents or more, count tables too large to allocate (naming num_topics or
// num_pseudo). A throw from `progress` stops the fit, which then returns nothing.
PtFit fit_pt(Corpus corpus, const PtSettings& settings, const PtFitOptions& options, Progress& progress);

}  // namespace merova
