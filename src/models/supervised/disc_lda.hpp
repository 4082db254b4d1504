// DiscLDA: LDA for labelled documents. The K = C * k_class + k_shared topics are split into
// one block of k_class topics per class and one shared block; a document of class c draws its
// words only from the block of c and the shared block (its "allowed list": the class block
// ascending, then the shared block ascending). The fit is a collapsed Gibbs sampler restricted
// to the allowed lists; classification runs one restricted chain per class against the fixed
// topics and scores each class by the likelihood of the words plus its log prior.
//
//   DiscLdaLayout layout{num_classes, k_class, k_shared};
//   DiscLdaEstimates e = fit_disc_lda(corpus, doc_class, layout, options, progress);
//   DiscLdaPrediction p = infer_disc_lda_class(word_ids, model, infer_sweeps, rng, budget);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "core/random/chacha.hpp"

namespace merova {

// C * k_class + k_shared, or nullopt when it does not fit in 64 bits.
std::optional<std::uint64_t> disc_lda_num_topics(std::uint64_t num_classes, std::uint64_t k_class,
                                                 std::uint64_t k_shared);

struct DiscLdaLayout {
  std::uint64_t num_classes = 0;
  std::uint64_t k_class = 0;
  std::uint64_t k_shared = 0;

  std::uint64_t num_topics() const { return num_classes * k_class + k_shared; }
  std::uint64_t allowed_size() const { return k_class + k_shared; }
  // The allowed list of class c: its block, then the shared block, both ascending.
  std::vector<std::uint32_t> allowed(std::uint64_t c) const;
};

// "{class}_{j}" for each class block in class order, then "shared_{j}".
std::vector<std::string> disc_lda_topic_names(const std::vector<std::string>& classes, std::uint64_t k_class,
                                              std::uint64_t k_shared);

// The log prior of each class for a prior mode: "empirical" ln(n_c / D), "uniform" -ln C, or
// "custom" ln((w_c / m) / sum_j (w_j / m)) with m the largest weight. ValueErrors for missing
// or miscounted custom weights and for an unknown mode.
std::vector<double> disc_lda_log_prior(const std::string& mode, const std::optional<std::vector<double>>& weights,
                                       const std::vector<std::uint64_t>& class_counts);

struct DiscLdaFitOptions {
  double alpha = 0.1;
  double beta = 0.01;
  std::uint64_t iters = 1000;
  std::uint64_t seed = 13;
};

struct DiscLdaEstimates {
  Matrix topic_word;  // K x V, (n_kw + beta) / (n_k + V beta)
  Matrix doc_topic;   // D x K, zero outside each document's allowed list
};

// The sampler state of a fit: topic-word counts word-major (V x K), topic totals,
// document-topic counts (D x K) and one topic per token.
struct DiscLdaCounts {
  std::vector<std::int64_t> nkw, nk, ndk;
  std::vector<std::vector<std::uint32_t>> z;
};

// One sweep as the fit runs it: documents and tokens in order, each token removed and redrawn
// from (n_kw + beta)(n_dk + alpha) / (n_k + V beta) over the allowed list of its document's
// class (`allowed`, indexed by `doc_class`), in list order. `p` is scratch; with `polls`, each
// document's work is spent on it.
void disc_lda_sweep(std::span<const std::vector<std::uint32_t>> docs, std::span<const std::uint32_t> doc_class,
                    const std::vector<std::vector<std::uint32_t>>& allowed, double alpha, double beta,
                    std::size_t num_words, DiscLdaCounts& counts, std::vector<double>& p, ChaCha8& rng,
                    PollBudget* polls = nullptr);

// The restricted collapsed-Gibbs fit over `doc_class[d]` < C for every document. Polls before
// every sweep and reports (s, iters) after it, and polls within the start, the sweeps and the
// estimates on a large corpus; a stop request thrown by `progress` leaves the fit.
DiscLdaEstimates fit_disc_lda(const Corpus& corpus, std::span<const std::uint32_t> doc_class,
                              const DiscLdaLayout& layout, const DiscLdaFitOptions& options, Progress& progress);

// What classification reads of a fitted model.
struct DiscLdaModelView {
  Matrix word_topic;                    // V x K: the fitted topic_word transposed
  std::vector<double> log_class_prior;  // per class; missing entries count as 0
  DiscLdaLayout layout;
  double alpha;
  std::vector<std::vector<std::uint32_t>> allowed;  // per class
};
DiscLdaModelView disc_lda_model_view(const Matrix& topic_word, const std::vector<double>& log_class_prior,
                                     const DiscLdaLayout& layout, double alpha);

struct DiscLdaPrediction {
  std::vector<double> posterior;  // C
  std::vector<double> mixture;    // K, sum_c p_c theta_c
};

// One sweep of classification's chain on a new document taken as one class: its tokens in
// order, each removed and redrawn from (n_t + alpha) phi(w, t) over the class's allowed list
// `allowed`, in list order, with the topics `word_topic` (V x K) held. `counts` (K) holds the
// document's topic counts of `z`; `p` is scratch of the list's size.
void disc_lda_fold_in_sweep(std::span<const std::uint32_t> words, std::span<const std::uint32_t> allowed,
                            const Matrix& word_topic, double alpha, std::span<std::int64_t> counts,
                            std::span<std::uint32_t> z, std::span<double> p, ChaCha8& rng);

// One document: a chain of `sweeps` restricted sweeps per class (C * N * (1 + sweeps) draws
// from `rng`), the class scores and their softmax. Each sweep spends its draws (at least 1) from
// `budget`, so a long chain still sees an interrupt.
DiscLdaPrediction infer_disc_lda_class(std::span<const std::uint32_t> words, const DiscLdaModelView& model,
                                       std::uint64_t sweeps, ChaCha8& rng, PollBudget& budget);

// Every document in order with one generator seeded from `seed`; polls between documents and
// within long chains.
std::vector<DiscLdaPrediction> classify_disc_lda(const std::vector<std::vector<std::uint32_t>>& docs,
                                                 const DiscLdaModelView& model, std::uint64_t sweeps,
                                                 std::uint64_t seed, Progress& progress);

// The constructor's settings: the blocks, the priors, the default sweeps and seed, and the
// class prior ("empirical", "uniform" or "custom" with its weights).
struct DiscLdaSettings {
  std::uint64_t k_class = 1;
  std::uint64_t k_shared = 1;
  std::optional<double> alpha;
  double beta = 0.01;
  std::uint64_t iters = 1000;
  std::uint64_t infer_sweeps = 100;
  std::uint64_t seed = 13;
  std::string class_prior = "empirical";
  std::optional<std::vector<double>> class_prior_weights;

  bool operator==(const DiscLdaSettings&) const = default;
};

// The constructor's checks of the settings once the class prior is read, ValueErrors in this
// order: k_class 0, k_shared 0, a given alpha not finite and > 0, beta not finite and > 0,
// iters 0, infer_sweeps 0. On the settings a file held, in its order: k_class, k_shared,
// infer_sweeps, alpha, beta, a known class_prior mode and its weights positive finite, iters.
DiscLdaSettings checked_disc_lda_settings(DiscLdaSettings s, SettingsFrom from = SettingsFrom::Keywords);

// The model file of kind 40: the constructor's settings, the classes and labels, the corpus
// and the estimates of the last fit.
struct DiscLdaState {
  DiscLdaSettings settings;  // the class prior is saved after the estimates
  bool fitted = false;
  std::vector<std::string> classes;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> vocab_size;
  std::optional<double> fit_alpha;
  std::optional<std::uint64_t> num_topics;
  std::optional<Matrix> topic_word;
  std::optional<Matrix> doc_topic;
  std::vector<std::uint64_t> class_counts;
  std::optional<std::vector<double>> log_class_prior;

  bool operator==(const DiscLdaState&) const = default;
};

template <class Archive>
void fields(Archive& a, DiscLdaState& s) {
  DiscLdaSettings& o = s.settings;
  OptionalAs<Matrix, MatrixRows> topic_word{&s.topic_word}, doc_topic{&s.doc_topic};
  a(o.k_class, o.k_shared, o.alpha, o.beta, o.iters, o.infer_sweeps, o.seed, s.fitted, s.classes, s.topic_names,
    s.corpus, s.vocab_size, s.fit_alpha, s.num_topics, topic_word, doc_topic, o.class_prior,
    o.class_prior_weights, s.class_counts, s.log_class_prior);
}

// Checks a decoded record: k_class, k_shared and infer_sweeps >= 1, finite positive priors and
// a known prior mode; when it is fitted with topics, C >= 2, the corpus present, K = C * k_class
// + k_shared (and the stored K, V equal to it), topic_word K x V of the corpus, doc_topic
// D x K (or absent), class counts and a stored log prior of C, K topic names (or none).
// Then every setting the constructor would refuse ("settings: {message}",
// checked_disc_lda_settings). Faults are DecodeErrors.
void validate_record(const DiscLdaState& s);

// The fit a validated record holds (nullopt without topics or the `fitted` flag), its absent
// fields filled: K from the layout, V 0, alpha 0.1, no doc_topic rows, a uniform log prior and
// the default topic names.
std::optional<DiscLdaState> disc_lda_fit_of(DiscLdaState&& s);

}  // namespace merova
