#include <gtest/gtest.h>

#include "core/corpus/lookup.hpp"

namespace corpus_lookup_test {

using namespace merova;
using Ids = std::vector<std::vector<std::uint32_t>>;

TEST(DocsToIds, GivenFormFirstThenLowerCase) {
  const std::vector<std::string> lower{"apple", "pie", "i\u0307stanbul", "\u03bf\u03b4\u03bf\u03c2"};
  EXPECT_EQ(docs_to_ids({{"Apple", "PIE", "zz"}, {}, {"\u0130STANBUL", "\u039f\u0394\u039f\u03a3"}, {"zz"}}, lower),
            (Ids{{0, 1}, {}, {2, 3}, {}}));
  // A vocabulary that kept capitals matches its own words, and lower-cased forms still match.
  const std::vector<std::string> mixed{"Apple", "pie"};
  EXPECT_EQ(docs_to_ids({{"Apple", "apple", "Pie"}}, mixed), (Ids{{0, 1}}));
  // "Apple" is found as given before its lower-case form.
  const std::vector<std::string> both{"apple", "Apple"};
  EXPECT_EQ(docs_to_ids({{"Apple", "apple", "APPLE"}}, both), (Ids{{1, 0, 0}}));
  // A repeated term: the later position wins.
  EXPECT_EQ(docs_to_ids({{"a"}}, {"a", "b", "a"}), (Ids{{2}}));
  EXPECT_EQ(docs_to_ids({{"Apple", "apple", "APPLE"}}, lower, TokenLookup::Exact), (Ids{{0}}));
}

// The index over vocabularies from empty to many words (its table grows and probes past taken
// slots): every word finds its last position, prefixes, extensions and the empty string do not.
TEST(VocabularyIndex, FindsEveryWordAtItsLastPositionAndNothingElse) {
  EXPECT_EQ(VocabularyIndex({}).find_exact("a"), VocabularyIndex::kMissing);
  for (std::size_t n : {1u, 2u, 3u, 1000u}) {
    std::vector<std::string> vocab;
    for (std::size_t i = 0; i < n; ++i) vocab.push_back("w" + std::to_string(i % 700));
    const VocabularyIndex index(vocab);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t last = n > 700 && i % 700 < n - 700 ? i % 700 + 700 : i;
      EXPECT_EQ(index.find_exact(vocab[i]), last) << vocab[i];
    }
    EXPECT_EQ(index.find_exact(""), VocabularyIndex::kMissing);
    EXPECT_EQ(index.find_exact("w"), VocabularyIndex::kMissing);
    EXPECT_EQ(index.find_exact("w0x"), VocabularyIndex::kMissing);
    EXPECT_EQ(index.find_exact("w700"), VocabularyIndex::kMissing);
  }
}

}  // namespace corpus_lookup_test
