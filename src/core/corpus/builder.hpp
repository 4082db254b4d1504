// build_corpus: documents given as token strings become an integer-encoded Corpus, with
// vocabulary pruning or a pinned vocabulary. Touches no Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/corpus/tokenizer.hpp"

namespace merova {

struct BuildOptions {
  const std::vector<std::string>* doc_names = nullptr;   // one per input document, or null: "doc_{}"
  const std::vector<std::string>* doc_labels = nullptr;  // one per input document, or null: ""
  const StopwordSet* stopwords = nullptr;                // exact, case-sensitive; may be null
  std::uint32_t min_doc_freq = 1;
  double max_doc_fraction = 1.0;
  std::uint32_t min_cf = 0;
  std::uint64_t rm_top = 0;
  std::optional<std::uint64_t> max_features;
  const std::vector<std::string>* vocabulary = nullptr;  // pinned: ids are its positions
};

struct BuiltCorpus {
  Corpus corpus;
  std::vector<std::uint64_t> kept_indices;  // input position of every kept document
};

// Words are numbered by first appearance (documents in order, tokens in order); empty tokens
// and stop words are skipped. Without pinning, every document is kept when no word is
// pruned; after pruning, documents left empty are dropped. Failures are ValueError, checked
// in the order: name/label counts, pinned-vocabulary checks, emptiness. Counts that would
// pass 32 bits, and vocabularies past 2^32 words, are ValueError naming the limit.
BuiltCorpus build_corpus(std::vector<std::vector<std::string>>&& documents, const BuildOptions& options);

}  // namespace merova
