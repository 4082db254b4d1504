// build_corpus: documents given as token strings become an integer-encoded Corpus, with
// vocabulary pruning or a pinned vocabulary. Touches no Python object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/progress.hpp"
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
  Progress* progress = nullptr;  // polled about every million tokens (a stop throws out); may be null
  const char* argument = "documents";  // the argument a MemoryError names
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
// Numbers words by first appearance into a corpus under construction: a new word is appended
// to `vocabulary`, every occurrence counted in `word_counts`; passing the 32-bit limits of
// the vocabulary or of a count is a ValueError naming the limit. Before the vocabulary grows
// (its storage doubles) the memory of the larger vocabulary is checked: MemoryError naming
// `argument`, the input the words come from, and the bytes asked.
class WordNumbering {
 public:
  explicit WordNumbering(Corpus& corpus, const char* argument = "documents") : corpus_(corpus), argument_(argument) {}
  std::uint32_t add(std::string&& token);
  // The same for a token held elsewhere: a string is made only for a new word.
  std::uint32_t add(std::string_view token);

 private:
  void grow();

  Corpus& corpus_;
  const char* argument_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> table_;
};

// Fills `doc_freqs` from `docs`: per word, the number of documents containing it.
void count_doc_freqs(Corpus& corpus);

// A corpus of documents already numbered over `vocabulary` (a model's stored training data):
// names "doc_{}", empty labels, document frequencies and counts of the ids below V (others
// are not counted; counts saturate at 2^32 - 1).
Corpus corpus_of_ids(std::vector<std::string> vocabulary, std::vector<std::vector<std::uint32_t>> docs);

// The corpus of the words `keep` marks (one flag per word), renumbered in the order of their old
// ids, and of the documents that keep a word, with their names and labels; `kept_docs`, when
// given, receives the old index of every document kept, in order. `corpus` is consumed.
Corpus compact_vocabulary(Corpus&& corpus, const std::vector<char>& keep, std::vector<std::uint64_t>* kept_docs);

// ceil(fraction x num_docs) clamped to 0..2^32-1 (NaN gives 0): the document-frequency bound.
std::uint64_t max_doc_freq_bound(double fraction, std::size_t num_docs);

// Before anything is built, the memory of the record's documents (their ids, names, labels and
// positions) is checked; a vocabulary that outgrows memory, or any allocation that fails, is
// MemoryError naming options.argument.
BuiltCorpus build_corpus(std::vector<std::vector<std::string>>&& documents, const BuildOptions& options);

// The same build from documents read one at a time, so the input is never copied whole:
// tokens(d, emit) calls emit(token) for every token of input document d (0 <= d < num_docs),
// in order; a view need only last for its call. Each document is read once, in order.
using EmitToken = std::function<void(std::string_view)>;
// `num_tokens` is the number of tokens the documents hold, for the memory check.
using DocumentTokens = std::function<void(std::size_t, const EmitToken&)>;
BuiltCorpus build_corpus(std::size_t num_docs, std::uint64_t num_tokens, const DocumentTokens& tokens,
                         const BuildOptions& options);

// The corpus of a model fitted over the caller's own vocabulary (ETM, DETM): word id =
// position in `vocabulary`, matched by exact bytes (a word listed twice takes its later
// position, so its earlier one never receives tokens); unknown tokens are dropped and
// documents left empty stay in place. Documents are named "doc_{}" by position with empty
// labels; document frequencies and counts are those of the kept ids. More than 2^32 - 1
// words, documents or occurrences of a word are ValueError. The lookups poll `progress`, when
// given, as they go.
Corpus corpus_with_vocabulary(const std::vector<std::vector<std::string>>& documents,
                              const std::vector<std::string>& vocabulary, Progress* progress = nullptr);

// ValueError "no in-vocabulary tokens in the documents" when every document is empty.
void require_in_vocabulary_tokens(const std::vector<std::vector<std::uint32_t>>& docs);

// ValueError "corpus has no words after tokenization (all documents are empty)" for a corpus
// without a vocabulary.
void require_words(const Corpus& corpus);

}  // namespace merova
