#include <gtest/gtest.h>

#include "core/corpus/lookup.hpp"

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
