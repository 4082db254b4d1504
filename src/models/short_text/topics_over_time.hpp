// Topics over time: collapsed-Gibbs LDA in which every topic also owns a Beta density over
// the documents' normalised times, so a token's topic is drawn from its word, its document
// and the document's time. The Beta pairs are re-estimated by moments at the start of every
// sweep and once more at the end. Single-threaded, over the shared packed count state.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/chacha.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// The constructor's settings (alpha resolved: 50 / K when not given).
struct TopicsOverTimeSettings {
  std::uint64_t num_topics = 1;
  double alpha = 50.0;
  double beta = 0.1;
  std::uint64_t seed = 13;
  bool operator==(const TopicsOverTimeSettings&) const = default;
};

// Each document's raw time mapped into (0, 1): min-max normalised and clamped into
// [1e-6, 0.999999], or 0.5 everywhere when all times are equal (`identical`). A span that
// overflows (times near both ends of the double range) is taken from halved values.
struct NormalizedTimes {
  std::vector<double> times;
  double time_min = 0.0;
  double time_max = 1.0;
  bool identical = false;
};
NormalizedTimes normalize_times(std::span<const double> raw);

// A normalised time x back in raw units: (time_max - time_min) x + time_min, NaN kept; 0 and 1
// give time_min and time_max exactly, and a span that overflows is taken in halves.
double time_from_normalized(double x, double time_min, double time_max);

// The largest value a topic's Beta parameter may take: a larger moment estimate is scaled down
// to it, both parameters together, so the time profile keeps its mean.
inline constexpr double kTimeShapeCap = 1000.0;

// The method-of-moments Beta pair of one topic from its token-weighted moments (N tokens,
// S1 = sum of n_dk t_d, S2 = sum of n_dk t_d^2): (1, 1) without tokens or usable variance, the
// larger parameter capped at kTimeShapeCap (both scaled), (1, 1) when either falls below 0.01.
std::pair<double, double> beta_from_moments(double n, double s1, double s2);
// Whether a pair of beta_from_moments sits at kTimeShapeCap (up to the rounding of the scaling):
// the profile is as narrow in time as the model allows.
bool beta_at_shape_cap(double a, double b);
// ln Gamma(a + b) - ln Gamma(a) - ln Gamma(b).
double beta_log_normalizer(double a, double b);
// The mode of Beta(a, b) on [0, 1]: (a - 1) / (a + b - 2) for a, b > 1; NaN when U-shaped or
// uniform; 0 when falling; 1 when rising.
double beta_peak(double a, double b);

// The sampler's counts beside the TopicModel: n_dk, D rows of K.
struct DocTopicCounts {
  std::size_t num_topics = 0;
  std::vector<std::uint32_t> counts;
  const std::uint32_t* row(std::size_t d) const { return counts.data() + d * num_topics; }
  std::uint32_t* row(std::size_t d) { return counts.data() + d * num_topics; }
};

// Total over the tokens of the non-empty documents of ln sum_k phi_kw theta_dk f_k(t_d), with
// phi = (n_wk + beta) / (n_k + V beta), theta = (n_dk + alpha_k) / (N_d + sum alpha) and f_k
// the Beta density (a_k, b_k, log normaliser c_k); counts include the token itself; each
// token's sum is taken with its largest term factored out. Polls `progress` (when given) on a
// large corpus.
double topics_over_time_log_likelihood(std::span<const std::vector<std::uint32_t>> docs, const TopicModel& model,
                                       const DocTopicCounts& doc_topic,
                                       std::span<const std::pair<double, double>> topic_time,
                                       std::span<const double> log_normalizers, std::span<const double> ln_t,
                                       std::span<const double> ln_1mt, std::span<const double> alpha,
                                       Progress* progress = nullptr);

// Scratch of the token draws, K entries each; the dense word counts are all zero between tokens.
struct TopicsOverTimeScratch {
  explicit TopicsOverTimeScratch(std::size_t k) : weights(k), p(k), dense(k, 0) {}
  std::vector<double> weights, p;
  std::vector<std::uint32_t> dense;
};

// The token draws of one sweep under the time profiles given (the Beta pairs and their log
// normalisers, as they stand): per document the K time weights exp(x_k - max x), x_k the log
// Beta density at the document's time; then each token in order taken out of the counts, its
// topic drawn with one uniform draw from (n_wk + beta)(n_dk + alpha_k) / (n_k + V beta) times
// the time weight, and put back. With `polls`, each document's work is spent on it.
void topics_over_time_redraw(std::span<const std::vector<std::uint32_t>> docs, TopicModel& model,
                             DocTopicCounts& doc_topic, std::span<const std::pair<double, double>> topic_time,
                             std::span<const double> log_normalizers, std::span<const double> ln_t,
                             std::span<const double> ln_1mt, std::span<const double> alpha,
                             TopicsOverTimeScratch& scratch, ChaCha8& rng, PollBudget* polls = nullptr);

struct TopicsOverTimeFit {
  std::vector<double> alpha_vector;                    // K
  Matrix topic_word;                                   // K x V
  Matrix doc_topic;                                    // D x K
  std::vector<std::pair<double, double>> topic_time;   // K Beta pairs (a, b)
  std::vector<double> topic_peak_normalized;           // K, NaN where there is no single peak
  std::vector<double> topic_mean_normalized;           // K
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  std::uint64_t num_topics = 0;
  double beta = 0.0;
  bool converged = false;
  bool operator==(const TopicsOverTimeFit&) const = default;
};

// The fit's word-topic and document-topic tables for K topics, checked before anything K-wide is
// allocated (the caller's per-topic alphas included): ValueError past the size type, MemoryError
// "num_topics is too large: ..." past physical memory.
void check_topics_over_time_sizes(std::size_t num_docs, std::size_t num_words, std::uint64_t num_topics);

// A corpus and a topic count K that passed check_topics_over_time_sizes: made by
// topics_over_time_input only, so a fit checks its sizes once, before the caller sizes anything
// by K. It borrows the corpus, which the caller keeps alive and unchanged for the fit.
class TopicsOverTimeInput {
 public:
  const Corpus& corpus() const { return *corpus_; }
  std::uint64_t num_topics() const { return num_topics_; }

 private:
  friend TopicsOverTimeInput topics_over_time_input(const Corpus& corpus, std::uint64_t num_topics);
  TopicsOverTimeInput(const Corpus& corpus, std::uint64_t num_topics) : corpus_(&corpus), num_topics_(num_topics) {}
  const Corpus* corpus_;
  std::uint64_t num_topics_;
};
TopicsOverTimeInput topics_over_time_input(const Corpus& corpus, std::uint64_t num_topics);

// Fits the input's K >= 1 topics on its corpus with one normalised time in (0, 1) per
// document. Before any draw: a ValueError for a word more frequent than a packed entry holds
// for K topics. Every random number comes from `rng`:
// the uniform start, then one draw per token per sweep. After each sweep a trace point when
// the sweep (0-based) is a multiple of max(1, iters / 25) or the last one, then a report with
// no metrics and an interrupt poll (a large corpus is also polled within the start, the sweeps
// and the trace); a stop thrown by either ends the fit with nothing.
TopicsOverTimeFit fit_topics_over_time(TopicsOverTimeInput input, std::span<const double> times,
                                       std::vector<double> alpha, double beta, std::uint64_t iters, Progress& progress,
                                       ChaCha8& rng);

}  // namespace merova
