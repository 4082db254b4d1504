// Synthetic corpora of the C++ benchmarks: topics that are Zipf laws over words of their own,
// documents whose topic proportions are drawn from Dirichlet(0.1).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/uniform.hpp"

namespace merova::bench {

// `topics` Zipf laws, each over `support` word ids drawn uniformly below V.
struct ZipfTopics {
  std::vector<std::vector<std::uint32_t>> words;
  std::vector<double> cumulative;
  double total = 0.0;

  ZipfTopics(std::size_t topics, std::size_t support, std::size_t V, MultiplicativePcg128& rng)
      : words(topics, std::vector<std::uint32_t>(support)), cumulative(support) {
    for (auto& w : words)
      for (auto& id : w) id = static_cast<std::uint32_t>(uniform_below(rng, V));
    for (std::size_t r = 0; r < support; ++r) cumulative[r] = (total += 1.0 / (r + 1.0));
  }
  std::uint32_t draw(std::size_t k, MultiplicativePcg128& rng) const {
    const std::size_t r = std::min<std::size_t>(
        std::lower_bound(cumulative.begin(), cumulative.end(), uniform01(rng) * total) - cumulative.begin(),
        cumulative.size() - 1);
    return words[k][r];
  }
};

// D documents of `length` tokens over V words: per document proportions over `topics` from
// Dirichlet(0.1), per token a topic k from them and the word word_of(k, rng).
template <class WordOf>
Corpus planted_corpus(std::size_t D, std::size_t length, std::size_t V, std::size_t topics, MultiplicativePcg128& rng,
                      WordOf&& word_of) {
  Corpus c;
  c.vocabulary.resize(V);
  for (std::size_t v = 0; v < V; ++v) c.vocabulary[v] = std::string("w").append(std::to_string(v));
  c.docs.resize(D);
  std::vector<double> theta(topics);
  for (std::size_t d = 0; d < D; ++d) {
    double s = 0;
    for (auto& t : theta) s += (t = sample_gamma(0.1, rng) + 1e-300);
    double acc = 0;
    for (auto& t : theta) t = (acc += t / s);
    c.docs[d].resize(length);
    for (auto& id : c.docs[d]) {
      const std::size_t k = std::min<std::size_t>(
          std::lower_bound(theta.begin(), theta.end(), uniform01(rng)) - theta.begin(), topics - 1);
      id = word_of(k, rng);
    }
    c.doc_names.push_back(std::string("doc_").append(std::to_string(d)));
    c.doc_labels.emplace_back();
  }
  c.word_counts.assign(V, 0);
  c.doc_freqs.assign(V, 0);
  for (const auto& doc : c.docs)
    for (auto id : doc) ++c.word_counts[id];
  return c;
}

}  // namespace merova::bench
