// The sparse collapsed-Gibbs count state that LDA and the families built on its samplers share
// (DMR, LabeledLDA, SeededLDA, ...), as kept in a fitted model and stored in its model file.
// Data only; the samplers that fill it live beside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/dirichlet.hpp"

namespace merova {

struct TopicModel {
  std::uint64_t num_topics = 0;  // K
  std::uint64_t num_words = 0;   // V
  std::uint32_t topic_mask = 0;  // 2^topic_bits - 1
  std::uint32_t topic_bits = 0;  // 2^topic_bits is the smallest power of two >= K
  std::vector<double> alpha;     // K values
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;  // V * beta
  // One row per word of packed entries (count << topic_bits | topic), in descending order of
  // the entry value; a row ends at its first zero entry or at its end.
  std::vector<std::vector<std::uint32_t>> word_topics;
  std::vector<std::uint32_t> topic_totals;               // tokens assigned to each topic (K)
  std::vector<std::vector<std::uint32_t>> assignments;  // topic of every token, per document

  bool operator==(const TopicModel&) const = default;
};

template <class Archive>
void fields(Archive& a, TopicModel& m) {
  a(m.num_topics, m.num_words, m.topic_mask, m.topic_bits, m.alpha, m.alpha_sum, m.beta, m.beta_sum,
    m.word_topics, m.topic_totals, m.assignments);
}

// Number of low bits that hold a topic index for K topics (K = 1 gives 0, 16 gives 4, 20 gives 5).
std::uint32_t topic_bits_for(std::uint64_t num_topics);

// A model for K topics over V words with no tokens: alpha all alpha_sum / K, beta_sum V * beta,
// V empty rows and K zero totals.
TopicModel new_topic_model(std::uint64_t num_topics, std::uint64_t num_words, double alpha_sum, double beta);

// Checks a decoded TopicModel: the mask and bits agree and hold K topics with room for
// counts; alpha, rows and totals have K, V and K entries; every non-zero entry names a topic
// below K; the entries' counts and (when present) the assignments sum to the totals.
void validate_record(const TopicModel& m);

// ---- Operations of the count state ----------------------------------------------------------
// Rows follow the packed-row invariants: non-zero entries first in strictly descending order of
// the packed value (higher count first, equal counts put the higher topic first), zero slots
// after them; at most one entry per topic.

// Largest count one packed entry holds with `topic_bits` topic bits: 2^(32 - bits) - 1.
std::uint64_t packing_limit(std::uint32_t topic_bits);
// Throws the ValueError of a count beyond the packed-entry limit when `largest` exceeds it.
void check_packing_limit(std::uint64_t largest, std::uint64_t num_topics, std::uint32_t topic_bits);

// Fills word w's row from its dense per-topic counts (K entries): one packed entry per
// positive count, in descending entry order. Checks the packing limit first.
template <class Count>
void set_row_from_counts(TopicModel& m, std::size_t w, const Count* counts) {
  auto& row = m.word_topics[w];
  row.clear();
  for (std::size_t t = 0; t < m.num_topics; ++t)
    if (counts[t] > 0) {
      check_packing_limit(static_cast<std::uint64_t>(counts[t]), m.num_topics, m.topic_bits);
      row.push_back((static_cast<std::uint32_t>(counts[t]) << m.topic_bits) | static_cast<std::uint32_t>(t));
    }
  std::sort(row.begin(), row.end(), [](std::uint32_t a, std::uint32_t b) { return a > b; });
}

// Splits flat corpus-order token topics into the model's per-document assignments;
// document d holds tokens [doc_offsets[d], doc_offsets[d + 1]).
void set_assignments_from_flat(TopicModel& m, std::span<const std::uint32_t> topics,
                               std::span<const std::size_t> doc_offsets);

// Increments topic k in a row (its entry, else the first zero slot, else a new slot appended)
// and moves it toward the front past every smaller entry.
inline void row_add(std::vector<std::uint32_t>& row, std::uint32_t k, std::uint32_t mask, std::uint32_t bits) {
  std::size_t p = 0;
  const std::size_t len = row.size();
  while (p < len && row[p] != 0 && (row[p] & mask) != k) ++p;
  if (p == len) row.push_back(0);
  std::uint32_t* r = row.data();
  const std::uint32_t cell = (((r[p] >> bits) + 1) << bits) | k;
  while (p > 0 && r[p - 1] < cell) {
    r[p] = r[p - 1];
    --p;
  }
  r[p] = cell;
}

// Decrements topic k in a row (the entry must exist) and moves it toward the back past every
// larger entry; an entry that reaches 0 ends up behind all non-zero ones.
void row_remove(std::vector<std::uint32_t>& row, std::uint32_t k, std::uint32_t mask, std::uint32_t bits);

// Count of topic k in a row (0 when absent).
std::uint32_t row_count(const std::vector<std::uint32_t>& row, std::uint32_t k, std::uint32_t mask,
                        std::uint32_t bits);

// add/remove one token of topic k in word row w; the caller keeps topic_totals.
void add_token_count(TopicModel& m, std::uint32_t w, std::uint32_t k);
void remove_token_count(TopicModel& m, std::uint32_t w, std::uint32_t k);

// Replaces the rows by those of the documents' assignments, min(frequency, K) slots per word,
// and adds every token to the totals. The rows are those add_token_count builds token by token
// (the packed cells of a word, sorted descending, are fixed by its counts), formed from the
// per-word counts of a V x K table in one pass over the tokens instead of a row scan per token.
// The caller has checked the packing limit.
void count_assignments(TopicModel& m, std::span<const DocIds> docs, std::span<const DocIds> assignments);

// Rebuilds the rows (min(frequency, K) slots per word), the assignments and the totals from
// per-document assignments. Returns the first inconsistency as a message and changes nothing
// then; the caller decides how it surfaces.
std::optional<std::string> rebuild_topic_model(TopicModel& m, std::span<const DocIds> docs,
                                               std::vector<DocIds>&& assignments);

// K x V: phi[k][w] = (n_wk + beta) / (n_k + beta_sum).
Matrix topic_word_from_model(const TopicModel& m);
// The two layouts of a topic-word table: V rows of K (word-major) or K rows of V (topic-major).
enum class PhiLayout { WordMajor, TopicMajor };
// accumulator (V x K, or K x V topic-major) += (n_wk + beta) / (n_k + beta_sum). Every entry
// gets the same value in either layout, so a topic-major sum is the transpose of a word-major
// one bit for bit (without the second table a transpose needs).
void accumulate_phi_sample(const TopicModel& m, Matrix& accumulator, PhiLayout layout = PhiLayout::WordMajor);
// Joint log-likelihood log p(w | z) p(z) of the current assignments under the stored priors; the
// documents' terms are formed on up to `num_threads` threads (the value does not depend on it).
double model_log_likelihood(const TopicModel& m, std::span<const DocIds> docs, std::int64_t num_threads = 1);

// Runs body(d, counts, topics) for every document d below `num_docs` on up to `num_threads`
// threads, in chunks of documents: `counts` holds the document's K topic counts and `topics` the
// topics with a count, in order of first token (the body may reorder it). Every worker has its
// own buffers, cleared after each document, and each document is handled once, so the results
// do not depend on the team as long as the body writes only document d's outputs.
// `per_doc_work` (inner-loop steps besides the tokens) sizes the team.
template <class Body>
void for_each_doc_topic_counts(const TopicModel& m, std::size_t num_docs, std::int64_t num_threads,
                               double per_doc_work, Body&& body) {
  const std::size_t k = m.num_topics;
  ensure(num_docs <= m.assignments.size(), "one assignment sequence per document");
  double tokens = 0.0;
  for (std::size_t d = 0; d < num_docs; ++d) tokens += static_cast<double>(m.assignments[d].size());
  constexpr std::size_t kDocsPerChunk = 256;
  const std::size_t chunks = (num_docs + kDocsPerChunk - 1) / kDocsPerChunk;
  const std::int64_t request = threads_for_work(num_threads, tokens + static_cast<double>(num_docs) * per_doc_work);
  struct Buffers {
    std::vector<std::uint32_t> counts, topics;
  };
  std::vector<Buffers> buffers(static_cast<std::size_t>(team_size(request, chunks)));
  parallel_for_workers(
      chunks,
      [&](std::size_t c, int worker) {
        Buffers& b = buffers[static_cast<std::size_t>(worker)];
        b.counts.resize(k, 0);  // zero when new; every document leaves it zero
        const std::size_t end = std::min(num_docs, (c + 1) * kDocsPerChunk);
        for (std::size_t d = c * kDocsPerChunk; d < end; ++d) {
          for (std::uint32_t z : m.assignments[d]) {
            ensure(z < k, "assignments name topics below K");
            if (b.counts[z]++ == 0) b.topics.push_back(z);
          }
          body(d, std::span<const std::uint32_t>(b.counts), b.topics);
          for (std::uint32_t t : b.topics) b.counts[t] = 0;
          b.topics.clear();
        }
      },
      request);
}

// D x K document-topic counts from per-document assignments.
Matrix doc_topic_counts(std::span<const DocIds> assignments, std::uint64_t num_topics);

// The Dirichlet re-estimation steps applied to a model's priors.
void optimize_alpha(TopicModel& m, std::span<const DocIds> docs);
void optimize_symmetric_alpha(TopicModel& m, std::span<const DocIds> docs);
inline void optimize_alpha_symmetric(TopicModel& m, std::span<const DocIds> docs) { optimize_symmetric_alpha(m, docs); }
void optimize_beta(TopicModel& m);

}  // namespace merova

namespace merova {
// The packing check of per-document assignments over the documents: the ValueError of
// check_packing_limit when one word has more tokens in one topic than a packed entry holds.
void check_assignment_packing(std::span<const DocIds> docs, std::span<const DocIds> assignments,
                              std::uint64_t num_topics, std::uint64_t num_words, std::uint32_t topic_bits);
}  // namespace merova
