// The topical n-gram model: every kept token carries a topic and a bigram status; status 0
// draws it from its topic's unigram distribution, status 1 continues the previous token (a
// distribution per topic and previous word). Its own order-preserving corpus (vocabulary by
// count, adjacency across pruned words), the collapsed Gibbs sampler over (topic, status)
// pairs, and the phrase table read off the final statuses. Single-threaded.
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
#include "core/random/chacha.hpp"

namespace merova {

// One kept token: its word and whether the token right before it in the raw text was kept too
// (false for a document's first token); only an adjacent token may take status 1.
struct PhraseToken {
  std::uint32_t word = 0;
  bool adjacent = false;
  bool operator==(const PhraseToken&) const = default;
};

template <class Archive>
void fields(Archive& a, PhraseToken& t) {
  a(t.word, t.adjacent);
}

using PhraseDoc = std::vector<PhraseToken>;
using RawDocs = std::vector<std::vector<std::string>>;

// Whether most documents of two or more tokens are already in sorted token order (no token
// greater than its successor by bytes): more than half of them. False when none has two tokens.
bool mostly_sorted_token_order(const RawDocs& docs);

// The corpus of a fit: the words counted at least `min_count` times, ordered by count (highest
// first) then bytes; every document's kept tokens with their adjacency; the training Corpus
// (empty labels, document frequencies and counts of the kept tokens). ValueErrors "vocabulary
// has fewer than 2 words after min_count pruning" and "every document has fewer than 2
// in-vocabulary tokens after pruning".
struct PhraseCorpus {
  std::vector<PhraseDoc> tokens;
  Corpus corpus;
};
// Polls `progress`, when given, as it goes.
PhraseCorpus build_phrase_corpus(const RawDocs& docs, std::vector<std::string> doc_names, std::uint64_t min_count,
                                 Progress* progress = nullptr);

// The pair index of every token: for each adjacent token the index of its (previous word, word)
// pair, numbered 0, 1, ... in order of first appearance; kNoPair for the others.
inline constexpr std::uint64_t kNoPair = UINT64_MAX;
struct PairIndex {
  std::vector<std::vector<std::uint64_t>> token_pair;  // per document, per token
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // B (previous word, word)
};
// Each document's work is spent on `polls` when given.
PairIndex build_pair_index(std::span<const PhraseDoc> docs, PollBudget* polls = nullptr);

struct TopicalNGramsPriors {
  double alpha = 10.0;  // per topic: alpha_sum / K
  double beta = 0.01;
  double gamma = 0.01;
  double delta1 = 1.0;
  double delta2 = 1.0;
};

struct TopicalNGramsFit {
  Matrix topic_word;  // K x V: (status-0 tokens of w in k + beta) / (status-0 tokens in k + V beta)
  Matrix doc_topic;   // D x K: (n_dk + alpha) / (n_d + K alpha), 1/K for an empty document
  std::vector<std::vector<std::uint64_t>> assignments;   // per token
  std::vector<std::vector<std::uint8_t>> bigram_status;  // per token, 0 or 1
  std::vector<std::uint64_t> doc_lengths;
  std::vector<std::pair<std::uint64_t, double>> fit_history;  // (sweep, tokens of status 1)
  std::uint64_t num_topics = 0;
  std::uint64_t num_words = 0;
  double alpha = 0.0;
  bool converged = false;

  bool operator==(const TopicalNGramsFit&) const = default;
};

// The sampler's state: the pair index, the count tables (dense rows of K, all 64-bit) and every
// token's topic and status.
struct TopicalNGramsChain {
  std::span<const PhraseDoc> docs;
  PairIndex index;
  std::size_t k = 0, v = 0;
  TopicalNGramsPriors priors;
  std::vector<std::uint64_t> doc_topic;   // D x K
  std::vector<std::uint64_t> word_topic;  // V x K, status-0 tokens
  std::vector<std::uint64_t> topic;       // K, status-0 tokens
  std::vector<std::uint64_t> pair_topic;  // B x K, status-1 tokens by the pair they complete
  std::vector<std::uint64_t> prev_topic;  // V x K: status-1 tokens of topic k after word p
  std::vector<std::uint64_t> status;      // V x 2 x K: tokens of status x after word p of topic k
  std::vector<double> cell_inverse;       // V x K: 1 / (tokens after word p of topic k + delta1 + delta2)
  std::vector<std::vector<std::uint64_t>> z;  // per document, per token
  std::vector<std::vector<std::uint8_t>> x;   // per document, per token: 0 or 1
  std::uint64_t continuing = 0;               // tokens of status 1
  std::vector<double> weights;                // 2K

  std::uint64_t* nd(std::size_t d) { return doc_topic.data() + d * k; }
  std::uint64_t* nw(std::size_t w) { return word_topic.data() + w * k; }
  std::uint64_t* c(std::size_t j) { return pair_topic.data() + j * k; }
  std::uint64_t* r(std::size_t p) { return prev_topic.data() + p * k; }
  std::uint64_t& s(std::size_t p, std::size_t status_of, std::size_t topic_of) {
    return status[(p * 2 + status_of) * k + topic_of];
  }
  // cell_inverse of (p, t) from its status counts, after they moved.
  void refresh_cell(std::size_t p, std::size_t t) {
    cell_inverse[p * k + t] = 1.0 / (static_cast<double>(s(p, 0, t) + s(p, 1, t)) + (priors.delta1 + priors.delta2));
  }
};

// A chain of K >= 1 topics over `docs` (words below V), which it borrows: the pair index, zero
// counts and every token's topic and status at 0, uncounted. ValueErrors for count tables too
// large to allocate (naming num_topics). Its work is spent on `polls` when given.
TopicalNGramsChain make_topical_ngrams_chain(std::span<const PhraseDoc> docs, std::size_t num_words,
                                             std::uint64_t num_topics, const TopicalNGramsPriors& priors,
                                             PollBudget* polls = nullptr);

// Counts token i of document d under its topic and status (the previous token's topic must be
// set): its document's topic count, its status after the previous token, and its word under its
// topic (status 0) or its pair (status 1).
void topical_ngrams_add_token(TopicalNGramsChain& chain, std::size_t d, std::size_t i);

// Token i of document d redrawn with the uniform u in [0, 1): taken out of the counts, its
// topic (with its status where it is adjacent) picked from the weights of the collapsed
// conditional, put back. The weight of topic t and status x multiplies
//   (n_dt + alpha), the word's share of its topic's unigram counts (x = 0) or of its pair's
//   bigram counts (x = 1), the status's share of the cell (previous word, previous topic), and
//   the next token's status's share of the cell (word, t), with the own status counted first
//   when both cells are one.
// A token that is not adjacent keeps status 0.
void topical_ngrams_redraw_token(TopicalNGramsChain& chain, std::size_t d, std::size_t i, double u);

// One sweep: every token in order redrawn (topical_ngrams_redraw_token), with one 64-bit draw
// from `rng` each. With `polls`, each document's work is spent on it (a sweep of a large corpus
// takes seconds).
void topical_ngrams_sweep(TopicalNGramsChain& chain, ChaCha8& rng, PollBudget* polls = nullptr);

// Runs `iters` sweeps on K >= 1 topics over documents whose words lie below V (finite positive
// priors: the caller's checks). ValueErrors before any draw for count tables too large to
// allocate (naming num_topics). All draws come from `rng`: the uniform start (a topic, then a
// fair status bit for an adjacent token), then one 64-bit draw per token per sweep. Every sweep
// reports (sweep, iters, no metrics) and polls, and the start and the sweeps poll within as they
// go; a stop thrown by either ends the fit with nothing.
TopicalNGramsFit sample_topical_ngrams(std::span<const PhraseDoc> docs, std::size_t num_words, std::uint64_t num_topics,
                                       std::uint64_t iters, const TopicalNGramsPriors& priors, Progress& progress,
                                       ChaCha8& rng);

// One entry of the phrase table: a word sequence of at least 2, the topic of its last token and
// its number of occurrences.
struct PhraseCount {
  std::vector<std::uint32_t> words;
  std::uint64_t topic = 0;
  std::uint64_t count = 0;
  bool operator==(const PhraseCount&) const = default;
};

template <class Archive>
void fields(Archive& a, PhraseCount& p) {
  a(p.words, p.topic, p.count);
}

// The phrases of the final statuses: a token followed by its run of status-1 tokens, counted
// per (topic of the last token, words); sorted by count (highest first), then words
// (lexicographic, a prefix first), then topic. Polls `progress`, when given, as it goes.
std::vector<PhraseCount> count_phrases(std::span<const PhraseDoc> tokens,
                                       std::span<const std::vector<std::uint64_t>> assignments,
                                       std::span<const std::vector<std::uint8_t>> statuses,
                                       Progress* progress = nullptr);

// The n most frequent phrase texts (words joined by " ") among the entries of `topic` (all when
// unset) with at most `max_len` words (any when unset), pooled by text, with each text's share
// of the pooled total; by count (highest first) then text bytes. Empty when nothing is left.
std::vector<std::pair<std::string, double>> top_phrases(std::span<const PhraseCount> table,
                                                        const std::vector<std::string>& vocabulary, std::uint64_t n,
                                                        std::optional<std::uint64_t> topic,
                                                        std::optional<std::uint64_t> max_len);

}  // namespace merova
