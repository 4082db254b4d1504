#include "core/corpus/lookup.hpp"

#include "core/corpus/unicode.hpp"

namespace merova {

VocabularyIndex::VocabularyIndex(const std::vector<std::string>& vocabulary) : words_(vocabulary) {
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
    if (s.id == 0) return kMissing;
    if (s.hash == h && words_[s.id - 1] == token) return s.id - 1;
  }
}

std::uint32_t VocabularyIndex::find(std::string_view token, std::string& scratch) const {
  const std::uint32_t id = find_exact(token);
  if (id != kMissing) return id;
  to_lower_full(token, scratch);
  if (scratch == token) return kMissing;
  return find_exact(scratch);
}

std::vector<std::vector<std::uint32_t>> docs_to_ids(const std::vector<std::vector<std::string>>& docs,
                                                    const std::vector<std::string>& vocabulary, TokenLookup lookup,
                                                    Progress* progress) {
  const VocabularyIndex index(vocabulary);
  std::vector<std::vector<std::uint32_t>> out(docs.size());
  std::string scratch;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(docs[d].size() + 1);
    out[d].reserve(docs[d].size());
    for (const std::string& token : docs[d]) {
      const std::uint32_t id =
          lookup == TokenLookup::Exact ? index.find_exact(token) : index.find(token, scratch);
      if (id != VocabularyIndex::kMissing) out[d].push_back(id);
    }
  }
  return out;
}

}  // namespace merova
