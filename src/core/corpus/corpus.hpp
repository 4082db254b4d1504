// The integer-encoded document collection every model is fitted on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace merova {

// A word's id is its position in `vocabulary`; every id in `docs` is below its size.
// `docs`, `doc_names` and `doc_labels` have one entry per document; `doc_freqs` and
// `word_counts` one per word. Model files store the fields in this order.
struct Corpus {
  std::vector<std::string> vocabulary;
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::string> doc_names;
  std::vector<std::string> doc_labels;
  std::vector<std::uint32_t> doc_freqs;    // documents containing the word at least once
  std::vector<std::uint32_t> word_counts;  // total occurrences of the word

  std::size_t num_docs() const { return docs.size(); }
  std::size_t num_words() const { return vocabulary.size(); }
  bool operator==(const Corpus&) const = default;
};

}  // namespace merova
