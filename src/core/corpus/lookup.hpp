// Mapping new documents onto a fitted vocabulary (the word-id lists a model's transform reads).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/progress.hpp"
#include "core/corpus/builder.hpp"
#include "core/corpus/tokenizer.hpp"

namespace merova {

// Word -> id over a vocabulary, built once. When a term occurs twice, the later position wins.
class VocabularyIndex {
 public:
  explicit VocabularyIndex(const std::vector<std::string>& vocabulary);
  // The id of `token` as given, or UINT32_MAX.
  std::uint32_t find_exact(std::string_view token) const;
  // The id of `token` as given, else of its full Unicode lower-case form, or UINT32_MAX.
  // Looking the token up as given first lets a vocabulary that kept capitals (fits keep
  // tokens as given) match its own words, while a lower-cased vocabulary still matches
  // "Apple" as "apple". `scratch` holds the lower-cased text.
  std::uint32_t find(std::string_view token, std::string& scratch) const;

  static constexpr std::uint32_t kMissing = UINT32_MAX;

 private:
  // Open addressing with linear probing over a power-of-two table at most half full: a slot
  // holds a word's hash and id + 1 (0: empty).
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = 0;
  };
  std::vector<std::string> words_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
};

// How new tokens are matched: as given, else lower-cased (VocabularyIndex::find), or only as
// given (VocabularyIndex::find_exact).
enum class TokenLookup { ExactThenLowercase, Exact };

// One id list per document, in token order, unknown tokens dropped. `progress`, when given, is
// polled about every million tokens (a stop throws out).
std::vector<std::vector<std::uint32_t>> docs_to_ids(const std::vector<std::vector<std::string>>& docs,
                                                    const std::vector<std::string>& vocabulary,
                                                    TokenLookup lookup = TokenLookup::ExactThenLowercase,
                                                    Progress* progress = nullptr);

// The same over documents read one at a time (tokens(d, emit) as build_corpus reads them), so
// the token strings are never copied.
std::vector<std::vector<std::uint32_t>> docs_to_ids(std::size_t num_docs, const DocumentTokens& tokens,
                                                    const std::vector<std::string>& vocabulary, TokenLookup lookup,
                                                    Progress* progress);

// The same for documents numbered over a vocabulary of their own (`words`, a Corpus's): each
// word is looked up once, so every id maps as its word would, and ids past `words` are dropped.
std::vector<std::vector<std::uint32_t>> docs_to_ids(const std::vector<std::vector<std::uint32_t>>& docs,
                                                    const std::vector<std::string>& words,
                                                    const std::vector<std::string>& vocabulary, TokenLookup lookup,
                                                    Progress* progress);

}  // namespace merova
