#include "core/corpus/lookup.hpp"

#include "core/corpus/unicode.hpp"

namespace merova {

VocabularyIndex::VocabularyIndex(const std::vector<std::string>& vocabulary) {
  map_.reserve(vocabulary.size());
  for (std::size_t i = 0; i < vocabulary.size(); ++i) map_[vocabulary[i]] = static_cast<std::uint32_t>(i);
}

std::uint32_t VocabularyIndex::find_exact(std::string_view token) const {
  auto it = map_.find(token);
  return it == map_.end() ? kMissing : it->second;
}

std::uint32_t VocabularyIndex::find(std::string_view token, std::string& scratch) const {
  const std::uint32_t id = find_exact(token);
  if (id != kMissing) return id;
  to_lower_full(token, scratch);
  if (scratch == token) return kMissing;
  return find_exact(scratch);
}

std::vector<std::vector<std::uint32_t>> docs_to_ids(const std::vector<std::vector<std::string>>& docs,
                                                    const std::vector<std::string>& vocabulary, TokenLookup lookup) {
  const VocabularyIndex index(vocabulary);
  std::vector<std::vector<std::uint32_t>> out(docs.size());
  std::string scratch;
  for (std::size_t d = 0; d < docs.size(); ++d) {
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
