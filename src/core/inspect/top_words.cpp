#include "core/inspect/top_words.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"

namespace merova {

std::vector<std::uint32_t> rank_words(const double* weights, std::size_t num_words, std::uint64_t n) {
  std::vector<std::uint32_t> ids(num_words);
  std::iota(ids.begin(), ids.end(), 0u);
  std::vector<std::int64_t> keys(num_words);
  for (std::size_t w = 0; w < num_words; ++w) keys[w] = total_order_key(weights[w]);
  std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] > keys[b]; });
  ids.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, num_words)));
  return ids;
}

TopLists top_word_indices(const Matrix& topic_word, std::size_t num_topics, std::uint64_t n) {
  ensure(num_topics <= topic_word.rows, "top_word_indices: more topics than matrix rows");
  TopLists lists;
  lists.reserve(num_topics);
  for (std::size_t k = 0; k < num_topics; ++k)
    lists.push_back(rank_words(topic_word.data.data() + k * topic_word.cols, topic_word.cols, n));
  return lists;
}

std::vector<double> umass_coherence(const Corpus& corpus, const TopLists& top_lists, std::size_t num_topics) {
  const std::size_t V = corpus.vocabulary.size();
  std::vector<char> in_top(V, 0);
  bool any = false;
  for (std::size_t k = 0; k < num_topics && k < top_lists.size(); ++k)
    for (std::uint32_t id : top_lists[k]) {
      if (id >= V || id >= corpus.doc_freqs.size()) throw_value_error("top word id out of range of the corpus vocabulary");
      in_top[id] = 1;
      any = true;
    }

  // Co-document counts of pairs of distinct top words, keyed (smaller << 32 | larger).
  std::unordered_map<std::uint64_t, std::uint32_t> pairs;
  if (any) {
    std::vector<std::uint32_t> present;
    for (const auto& doc : corpus.docs) {
      present.clear();
      for (std::uint32_t id : doc)
        if (id < V && in_top[id]) present.push_back(id);
      std::sort(present.begin(), present.end());
      present.erase(std::unique(present.begin(), present.end()), present.end());
      for (std::size_t x = 0; x < present.size(); ++x)
        for (std::size_t y = x + 1; y < present.size(); ++y)
          ++pairs[(std::uint64_t{present[x]} << 32) | present[y]];
    }
  }

  std::vector<double> scores(num_topics, 0.0);
  for (std::size_t k = 0; k < num_topics && k < top_lists.size(); ++k) {
    const auto& L = top_lists[k];
    double score = 0.0;
    for (std::size_t i = 1; i < L.size(); ++i)
      for (std::size_t j = 0; j < i; ++j) {
        const std::uint32_t a = std::min(L[i], L[j]), b = std::max(L[i], L[j]);
        auto it = a == b ? pairs.end() : pairs.find((std::uint64_t{a} << 32) | b);
        const double together = it == pairs.end() ? 0.0 : static_cast<double>(it->second);
        const double df = std::max<double>(corpus.doc_freqs[L[j]], 1.0);
        score += std::log((together + 1.0) / df);
      }
    scores[k] = score;
  }
  return scores;
}

}  // namespace merova
