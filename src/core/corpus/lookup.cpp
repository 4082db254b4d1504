/*
 * Turns documents into lists of word ids from a fixed vocabulary. VocabularyIndex builds its hash
 * table once in the constructor and afterwards is only read. Each docs_to_ids overload builds an
 * index or forwards to one that does, looks tokens up by the chosen TokenLookup and drops those
 * not found. Output lists keep the order and number of the input documents.
 */
#include "core/corpus/lookup.hpp"

#include "core/corpus/unicode.hpp"

namespace merova {

VocabularyIndex::VocabularyIndex(const std::vector<std::string>& vocabulary) : words_(vocabulary) {
  // Doubles until at least half the slots are free: 5 words need 10 slots and get 16. Starting at
  // 2 leaves an empty slot even for an empty vocabulary, and probing relies on one to stop.
  std::uint64_t size = 2;
  while (size < 2 * static_cast<std::uint64_t>(words_.size())) size *= 2;
  slots_.resize(size);
  mask_ = size - 1;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    const std::uint64_t h = StringHash{}(words_[i]);
    for (std::uint64_t j = h & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.id == 0 || (s.hash == h && words_[s.id - 1] == words_[i])) {  // a repeated word: the later position
        s.hash = h;
        // Stored one higher than the position because 0 marks an empty slot; word 0 is stored as
        // 1.
        s.id = static_cast<std::uint32_t>(i + 1);
        break;
      }
    }
  }
}

std::uint32_t VocabularyIndex::find_exact(std::string_view token) const {
  const std::uint64_t h = StringHash{}(token);
  for (std::uint64_t j = h & mask_;; j = (j + 1) & mask_) {
    const Slot& s = slots_[j];
    // Insertion takes the first free slot on the same path and nothing is ever removed, so an
    // empty slot proves the token absent.
    if (s.id == 0) return kMissing;
    if (s.hash == h && words_[s.id - 1] == token) return s.id - 1;
  }
}

// The token must not point into `scratch`, which is overwritten after a first miss. With the
// vocabulary "Apple", "apple", the token "Apple" gives 0 and "APPLE" gives 1.
std::uint32_t VocabularyIndex::find(std::string_view token, std::string& scratch) const {
  const std::uint32_t id = find_exact(token);
  if (id != kMissing) return id;
  to_lower_full(token, scratch);
  // Lower-casing changed nothing, so a second lookup would miss again.
  if (scratch == token) return kMissing;
  return find_exact(scratch);
}

namespace {

std::uint32_t find_token(const VocabularyIndex& index, TokenLookup lookup, std::string_view token,
                         std::string& scratch) {
  return lookup == TokenLookup::Exact ? index.find_exact(token) : index.find(token, scratch);
}

}  // namespace

std::vector<std::vector<std::uint32_t>> docs_to_ids(std::size_t num_docs, const DocumentTokens& tokens,
                                                    const std::vector<std::string>& vocabulary, TokenLookup lookup,
                                                    Progress* progress) {
  const VocabularyIndex index(vocabulary);
  std::vector<std::vector<std::uint32_t>> out(num_docs);
  std::string scratch;
  std::vector<std::uint32_t> ids;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t d = 0; d < num_docs; ++d) {
    polls.spend(1);
    ids.clear();
    tokens(d, [&](std::string_view token) {
      polls.spend(1);
      const std::uint32_t id = find_token(index, lookup, token, scratch);
      if (id != VocabularyIndex::kMissing) ids.push_back(id);
    });
    // The reused buffer keeps its capacity between documents, while each result gets its own copy.
    // A document with no known token keeps its place as an empty list.
    out[d].assign(ids.begin(), ids.end());
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> docs_to_ids(const std::vector<std::vector<std::string>>& docs,
                                                    const std::vector<std::string>& vocabulary, TokenLookup lookup,
                                                    Progress* progress) {
  return docs_to_ids(
      docs.size(),
      [&](std::size_t d, const EmitToken& emit) {
        for (const std::string& token : docs[d]) emit(token);
      },
      vocabulary, lookup, progress);
}

std::vector<std::vector<std::uint32_t>> docs_to_ids(const std::vector<std::vector<std::uint32_t>>& docs,
                                                    const std::vector<std::string>& words,
                                                    const std::vector<std::string>& vocabulary, TokenLookup lookup,
                                                    Progress* progress) {
  const VocabularyIndex index(vocabulary);
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  std::string scratch;
  std::vector<std::uint32_t> found(words.size());  // each word's id in `vocabulary`, or kMissing
  for (std::size_t w = 0; w < words.size(); ++w) {
    polls.spend(1);
    found[w] = find_token(index, lookup, words[w], scratch);
  }
  std::vector<std::vector<std::uint32_t>> out(docs.size());
  std::vector<std::uint32_t> ids;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    // The extra 1 makes empty documents count towards polling too.
    polls.spend(docs[d].size() + 1);
    ids.clear();
    // With found = {4, kMissing, 0}, the document {0, 1, 2, 0, 7} becomes {4, 0, 4}: 1 is unknown
    // and 7 is past the words.
    for (std::uint32_t w : docs[d])
      if (w < found.size() && found[w] != VocabularyIndex::kMissing) ids.push_back(found[w]);
    out[d].assign(ids.begin(), ids.end());
  }
  return out;
}

}  // namespace merova
