// The author-topic model: every author has one topic mixture, and every token of a document is
// explained by one of the document's authors and a topic of that author's mixture. The author
// vocabulary and per-document author sets, and the collapsed Gibbs sampler that draws each
// token's (author, topic) pair jointly, on the packed count rows of the LDA family.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/chacha.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// The constructor's settings; alpha is resolved (50 / K when not given).
struct AuthorTopicSettings {
  std::uint64_t num_topics = 1;
  double alpha = 50.0;
  double beta = 0.01;
  std::uint64_t seed = 13;
};

// The author vocabulary (distinct labels, ascending by their UTF-8 bytes) and, per document,
// the ascending, repeat-free ids of its authors.
struct AuthorSets {
  std::vector<std::string> authors;
  std::vector<std::vector<std::uint32_t>> doc_authors;
};

// ValueErrors: "authors has {} entries but there are {} documents" for a count other than
// `num_docs`, then "document {} has an empty author set; every document needs >= 1 author"
// for the first document without labels.
AuthorSets resolve_author_sets(const std::vector<std::vector<std::string>>& doc_labels, std::size_t num_docs);

// What a fit leaves. Rows of author_topic and entries of author_doc_counts follow the author
// vocabulary.
struct AuthorTopicFit {
  std::uint64_t num_authors = 0;
  std::vector<double> alpha_vector;  // K
  double alpha_sum = 0.0;
  Matrix topic_word;                 // K x V
  Matrix doc_topic;                  // D x K, each document's share of its tokens per topic
  Matrix author_topic;               // A x K
  std::vector<std::uint32_t> author_doc_counts;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
};

struct AuthorTopicOptions {
  std::uint64_t iters = 1000;
  bool report = false;  // call progress.report(sweep, iters, {}) after every sweep
};

// The sampler's state: the packed word rows, topic totals and token topics of a TopicModel,
// and beside them n_ak (also as n_ak + alpha_k in f64), n_a and each token's author; per topic
// the denominator n_k + beta_sum and the factor beta / (n_k + beta_sum) of a word absent from
// the topic, refreshed whenever n_k changes (the expressions of the conditional, so the values
// are bit for bit those of a fresh evaluation). The priors are the sampler's own copies.
struct AuthorTopicSampler {
  TopicModel model;  // its alpha is not read: alpha below is
  std::vector<double> alpha;  // K
  double alpha_sum = 0.0;     // alpha added in index order
  std::vector<std::uint32_t> author_topic;  // A x K: n_ak
  std::vector<double> author_weight;        // A x K: n_ak + alpha_k
  std::vector<std::uint32_t> author_totals; // A: n_a
  std::vector<std::vector<std::uint32_t>> token_authors;  // per document, per token
  std::vector<double> topic_denom, absent_factor;          // K
  std::vector<double> factor, weights;  // scratch: K word factors, (widest set) x K pair weights
};

// A sampler for `corpus` without tokens: K = alpha.size() topics, rows of min(c_w, K) empty
// slots, zero counts, scratch for author sets of up to `widest_set` authors.
AuthorTopicSampler new_author_topic_sampler(const Corpus& corpus, std::size_t num_authors, std::size_t widest_set,
                                            std::vector<double> alpha, double beta);

// Adds every token of the corpus with its topic topics[d][i] and author authors[d][i], in
// corpus order, and stores both as the sampler's assignments; each document's work is spent on
// `polls` when given.
void author_topic_assign(AuthorTopicSampler& s, const Corpus& corpus, std::vector<std::vector<std::uint32_t>> topics,
                         std::vector<std::vector<std::uint32_t>> authors, PollBudget* polls = nullptr);

// One sweep in corpus order: each token is removed, its (author, topic) pair drawn by one
// uniform from (n_ak + alpha_k) / (n_a + alpha_sum) (n_wk + beta) / (n_k + beta_sum) over the
// authors of its document and all topics, and added back. With `polls`, each token's work is
// spent on it (a sweep of a large corpus takes seconds).
void author_topic_sweep(AuthorTopicSampler& s, const Corpus& corpus, const AuthorSets& sets, ChaCha8& rng,
                        PollBudget* polls = nullptr);

// Sweeps with the trace of sweeps 1, 1 + n, 1 + 2n, ... for n = max(iters / 50, 1) and of the
// last one: (sweep from 1, summed log-likelihood of all tokens). Sampling reads the generator
// keyed from the seed: the start draws an author (below the set size) and a topic (below K) per
// token; a sweep draws one uniform per token. `progress.poll()` runs before every sweep; a stop
// it throws (or a report throws) propagates and nothing is returned. ValueErrors before any
// sampling: a word with more occurrences than a packed (count, topic) entry holds for K topics,
// or 2^32 tokens or more (the counts are 32-bit). Needs K >= 1, a set per document of ids below
// sets.authors.size() and word ids below the vocabulary size.
AuthorTopicFit fit_author_topic(const Corpus& corpus, const AuthorSets& sets, const AuthorTopicSettings& settings,
                                const AuthorTopicOptions& options, Progress& progress);

}  // namespace merova
