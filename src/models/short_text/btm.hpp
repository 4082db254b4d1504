// The biterm topic model for short texts: one global topic mixture theta and one word
// distribution per topic, learned by collapsed Gibbs sampling of one topic per biterm (an
// unordered pair of word positions at most window - 1 apart inside a document). Sweeps run
// serially on the fit's ChaCha8 master or in contiguous biterm blocks on the dense block
// runner (models/gibbs/dense_blocks.hpp). A document's topic mixture is inferred afterwards from
// its own biterms (btm_doc_posterior); no random numbers there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"

namespace merova {

// An unordered word pair, the smaller id first; (w, w) is a biterm too.
struct Biterm {
  std::uint32_t w1 = 0;
  std::uint32_t w2 = 0;
  bool operator==(const Biterm&) const = default;
};

// Appends the biterms of one document: for i = 0 .. n-2 and j = i+1 .. min(n, i+window)-1, the
// ids at i and j ordered. Nothing for n < 2 or window < 2.
void extract_biterms(std::span<const std::uint32_t> doc, std::uint64_t window, std::vector<Biterm>& out);

// How many biterms a document of n positions yields, saturating at the largest 64-bit value.
std::uint64_t count_biterms(std::uint64_t n, std::uint64_t window);
// The same summed over a corpus (saturating).
std::uint64_t count_corpus_biterms(const Corpus& corpus, std::uint64_t window);

// The settings of a BTM and of one fit (alpha unset: 50 / K).
struct BtmOptions {
  std::uint64_t num_topics = 2;
  std::optional<double> alpha;
  double beta = 0.01;
  std::uint64_t iters = 1000;
  std::uint64_t window = 15;
  bool background = false;
  std::uint64_t seed = 13;
  std::uint64_t num_threads = 1;  // < 2: serial sweeps on the master
  bool wide_counts = false;       // 64-bit counts even where 32-bit ones hold every count (tests)
};

// The alpha a fit uses: the given one, or 50 / K.
double btm_alpha(std::optional<double> alpha, std::uint64_t num_topics);

struct BtmFit {
  Matrix topic_word;          // K x V: (n_kw + beta) / (2 n_k + V beta)
  std::vector<double> theta;  // K: (n_k + alpha) / (K alpha + B)
  Matrix doc_topic;           // D x K: btm_doc_posterior of every training document
  std::uint64_t num_topics = 0;
  std::uint64_t vocab_size = 0;
  double fitted_alpha = 0.0;
  double beta = 0.0;
  std::uint64_t window = 0;
  std::uint64_t num_biterms = 0;
  bool background = false;

  bool operator==(const BtmFit&) const = default;
};

// Fits K >= 2 topics (V >= K, window >= 2, finite positive alpha and beta: the caller's
// checks). ValueErrors before anything is sampled: a biterm list too long to hold (naming
// window), count tables too large (naming num_topics). Every sweep reports (sweep, iters, no
// metrics) and polls; a stop thrown by either ends the fit with nothing.
BtmFit fit_btm(const Corpus& corpus, const BtmOptions& options, Progress& progress);

// A document's topic mixture from its biterms: the average over its biterms (window W) of
// p(z | b) ~ theta_z phi_z[w1] phi_z[w2] (a biterm whose sum is 0 or NaN adds nothing); a
// one-word document takes theta_z phi_z[w]; 1/K everywhere for an empty document or a zero
// total. `word_topic` is phi transposed: V rows of K (row w holds phi_z[w] for every z).
// `out` holds K values.
void btm_doc_posterior(std::span<const std::uint32_t> doc, std::span<const double> theta, const Matrix& word_topic,
                       std::uint64_t window, std::span<double> out, std::span<double> scratch);

// btm_doc_posterior of every document (rows of D x K), the documents spread over a team of
// num_threads (the rows do not depend on it). Every id must lie below topic_word's columns.
// The calling thread polls `progress` between documents (a stop throws out).
Matrix btm_doc_topics(std::span<const std::vector<std::uint32_t>> docs, std::span<const double> theta,
                      const Matrix& topic_word, std::uint64_t window, Progress& progress,
                      std::uint64_t num_threads = 1);

}  // namespace merova
