/*
 * Ranks the words of each topic and scores the resulting lists by how often their words share a
 * document. Scoring first marks the top words of the requested topics, then counts their pairs in
 * one pass over the corpus, then looks those counts up topic by topic. The pair table therefore
 * serves all the topics at once, and its keys must be built the same way, smaller id first, when
 * counting and when looking up.
 */
#include "core/inspect/top_words.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"

namespace merova {

namespace {

// Co-document counts of word pairs keyed (smaller << 32 | larger), in one open-addressing table
// (linear probing, at most half full): lookups touch one cache line, and the table is freed at
// once however many pairs it holds (a stopped computation returns without a long teardown).
class PairCounts {
 public:
  void add(std::uint64_t key) {
    // Growing before the probe keeps at least half the slots empty, so the probe loops are sure to
    // end. The first add grows from nothing to 1024 slots; with 512 keys stored, the next add
    // doubles the table.
    if (2 * (size_ + 1) > keys_.size()) grow();
    std::size_t j = slot(key, keys_.size() - 1);
    while (keys_[j] != kEmpty && keys_[j] != key) j = (j + 1) & (keys_.size() - 1);
    if (keys_[j] == kEmpty) {
      keys_[j] = key;
      ++size_;
    }
    ++counts_[j];
  }
  // An empty slot proves the key absent, because keys are never removed and an insertion would
  // have used that slot.
  std::uint32_t count(std::uint64_t key) const {
    // An empty table has no slots to probe, and its size minus 1 would wrap.
    if (keys_.empty()) return 0;
    for (std::size_t j = slot(key, keys_.size() - 1);; j = (j + 1) & (keys_.size() - 1)) {
      if (keys_[j] == key) return counts_[j];
      if (keys_[j] == kEmpty) return 0;
    }
  }

 private:
  // No pair of ids below 2^32 with the smaller first has this key.
  static constexpr std::uint64_t kEmpty = UINT64_MAX;
  // `mask` is the table size minus 1 and works as a modulus only because the size is a power of
  // two.
  static std::size_t slot(std::uint64_t key, std::size_t mask) {
    key ^= key >> 33;  // a 64-bit finaliser: nearby pairs land far apart
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & mask;
  }
  // A key's slot depends on the table size, so entries are placed anew, not copied across. Stored
  // keys are distinct, so the probe only has to look for an empty slot.
  void grow() {
    std::vector<std::uint64_t> keys(std::max<std::size_t>(keys_.size() * 2, 1024), kEmpty);
    std::vector<std::uint32_t> counts(keys.size(), 0);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == kEmpty) continue;
      std::size_t j = slot(keys_[i], keys.size() - 1);
      while (keys[j] != kEmpty) j = (j + 1) & (keys.size() - 1);
      keys[j] = keys_[i];
      counts[j] = counts_[i];
    }
    keys_.swap(keys);
    counts_.swap(counts);
  }

  // Parallel arrays: `counts_[j]` belongs to `keys_[j]`, and `size_` is the number of occupied
  // slots.
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> counts_;
  std::size_t size_ = 0;
};

}  // namespace

std::vector<std::uint32_t> rank_words(const double* weights, std::size_t num_words, std::uint64_t n) {
  std::vector<std::uint32_t> ids(num_words);
  std::iota(ids.begin(), ids.end(), 0u);
  std::vector<std::int64_t> keys(num_words);
  for (std::size_t w = 0; w < num_words; ++w) keys[w] = total_order_key(weights[w]);
  // The ids start in ascending order and the sort is stable, so equal keys leave the lower id
  // first.
  std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] > keys[b]; });
  ids.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, num_words)));
  return ids;
}

TopLists top_word_indices(const Matrix& topic_word, std::size_t num_topics, std::uint64_t n, Progress* progress) {
  ensure(num_topics <= topic_word.rows, "top_word_indices: more topics than matrix rows");
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  TopLists lists;
  lists.reserve(num_topics);
  for (std::size_t k = 0; k < num_topics; ++k) {
    polls.spend(16 * static_cast<std::uint64_t>(topic_word.cols) + 1);  // a sort of the row
    // The matrix is stored row after row, so topic k begins k * cols entries in.
    lists.push_back(rank_words(topic_word.data.data() + k * topic_word.cols, topic_word.cols, n));
  }
  return lists;
}

std::vector<double> umass_coherence(const Corpus& corpus, const TopLists& top_lists, std::size_t num_topics,
                                    Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  const std::size_t V = corpus.vocabulary.size();
  std::vector<char> in_top(V, 0);
  bool any = false;
  for (std::size_t k = 0; k < num_topics && k < top_lists.size(); ++k)
    for (std::uint32_t id : top_lists[k]) {
      // Checked against both sizes, since the id later indexes the marks and the document
      // frequencies.
      if (id >= V || id >= corpus.doc_freqs.size()) throw_value_error("top word id out of range of the corpus vocabulary");
      in_top[id] = 1;
      any = true;
    }

  // Co-document counts of pairs of distinct top words.
  PairCounts pairs;
  if (any) {
    std::vector<std::uint32_t> present;
    for (const auto& doc : corpus.docs) {
      polls.spend(doc.size() + 1);
      present.clear();
      for (std::uint32_t id : doc)
        if (id < V && in_top[id]) present.push_back(id);
      std::sort(present.begin(), present.end());
      // Repeats within a document count once, and ascending order puts the smaller id first in the
      // key: ids 7, 3, 7 become 3, 7 and add the single pair (3, 7).
      present.erase(std::unique(present.begin(), present.end()), present.end());
      for (std::size_t x = 0; x < present.size(); ++x) {
        polls.spend(8 * (present.size() - x));  // a hash update per pair
        for (std::size_t y = x + 1; y < present.size(); ++y)
          pairs.add((std::uint64_t{present[x]} << 32) | present[y]);
      }
    }
  }

  std::vector<double> scores(num_topics, 0.0);
  for (std::size_t k = 0; k < num_topics && k < top_lists.size(); ++k) {
    const auto& L = top_lists[k];
    double score = 0.0;
    // Pairs each word with those listed before it, so a list of fewer than two words scores 0. The
    // order of the list matters, because the earlier word supplies the divisor.
    for (std::size_t i = 1; i < L.size(); ++i) {
      polls.spend(8 * i);  // a hash lookup and a logarithm per pair
      for (std::size_t j = 0; j < i; ++j) {
        const std::uint32_t a = std::min(L[i], L[j]), b = std::max(L[i], L[j]);
        // An id repeated in a list has no counted pair, since only distinct words are paired
        // above, and it is taken as 0 shared documents.
        const double together = a == b ? 0.0 : static_cast<double>(pairs.count((std::uint64_t{a} << 32) | b));
        const double df = std::max<double>(corpus.doc_freqs[L[j]], 1.0);
        // Adding 1 keeps the logarithm finite for words that never meet, and the floor of 1 on df
        // avoids division by zero. With 4 shared documents and df 10 the term is ln(5 / 10), about
        // -0.69.
        score += std::log((together + 1.0) / df);
      }
    }
    scores[k] = score;
  }
  return scores;
}

}  // namespace merova
