/*
 * Checks match_seed_patterns, which turns groups of seed words into lists of vocabulary ids, one
 * row per topic. Three modes are covered: fixed words, globs that must cover the whole word, and
 * regular expressions that may match anywhere in it. The remaining tests cover the glob
 * translation, the parsing of mode names and the warnings for groups that matched nothing.
 */
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/corpus/seed_patterns.hpp"

namespace corpus_seed_patterns_test {

using namespace merova;
using Ids = std::vector<std::uint64_t>;

// n is the number of rows asked for, which may differ from the number of groups.
static std::vector<Ids> match(std::vector<std::vector<std::string>> groups, std::vector<std::string> vocab,
                              std::size_t n, SeedMatch mode, bool ci = false) {
  return match_seed_patterns(groups, vocab, n, mode, ci);
}

TEST(SeedPatterns, FixedExactKeepsRepeatsCaseInsensitiveDoesNot) {
  // Exact matching follows the order of the seed words and keeps repeats: apple, apple, pear gives
  // 1, 1, 0. Ignoring case, the repeat is dropped and one seed word can match several spellings.
  EXPECT_EQ(match({{"apple", "apple", "pear"}}, {"pear", "apple"}, 1, SeedMatch::Fixed), (std::vector<Ids>{{1, 1, 0}}));
  EXPECT_EQ(match({{"apple", "apple", "pear"}}, {"pear", "apple"}, 1, SeedMatch::Fixed, true),
            (std::vector<Ids>{{1, 0}}));
  EXPECT_EQ(match({{"APPLE"}}, {"Apple", "x", "apple"}, 1, SeedMatch::Fixed, true), (std::vector<Ids>{{0, 2}}));
  // Ignoring case does not treat the German sharp s as "ss", so only the second word matches.
  EXPECT_EQ(match({{"STRASSE"}}, {"stra\u00dfe", "strasse"}, 1, SeedMatch::Fixed, true), (std::vector<Ids>{{1}}));
}

TEST(SeedPatterns, GlobsAreAnchoredAndLiteral) {
  const std::vector<std::string> vocab = {"economy", "economics", "macroeconomics", "cat", "hat", "at", "chat",
                                          "a.b", "axb", "[ab]", "a"};
  // The whole word has to match, so "macroeconomics" is left out.
  EXPECT_EQ(match({{"econom*"}}, vocab, 1, SeedMatch::Glob), (std::vector<Ids>{{0, 1}}));
  // The question mark stands for exactly one character: "at" is too short and "chat" too long.
  EXPECT_EQ(match({{"?at"}}, vocab, 1, SeedMatch::Glob), (std::vector<Ids>{{3, 4}}));
  EXPECT_EQ(match({{"a.b"}}, vocab, 1, SeedMatch::Glob), (std::vector<Ids>{{7}}));
  EXPECT_EQ(match({{"[ab]"}}, vocab, 1, SeedMatch::Glob), (std::vector<Ids>{{9}}));
  EXPECT_EQ(match({{"ECON*"}}, vocab, 1, SeedMatch::Glob, true), (std::vector<Ids>{{0, 1}}));
  // Characters special to regular expressions are escaped, and the result carries no anchors of
  // its own.
  EXPECT_EQ(glob_to_regex("a$(+)|{x}^\\"), "a\\$\\(\\+\\)\\|\\{x\\}\\^\\\\");
}

TEST(SeedPatterns, RegexIsUnanchoredAndErrorsNameThePattern) {
  const std::vector<std::string> vocab = {"econ", "economics", "macroeconomics"};
  EXPECT_EQ(match({{"econom"}}, vocab, 1, SeedMatch::Regex), (std::vector<Ids>{{1, 2}}));
  EXPECT_EQ(match({{"^econ$"}}, vocab, 1, SeedMatch::Regex), (std::vector<Ids>{{0}}));
  // "economics" and "macroeconomics" fit both patterns, yet each id appears once in the row.
  EXPECT_EQ(match({{"econ", "econom"}}, vocab, 1, SeedMatch::Regex), (std::vector<Ids>{{0, 1, 2}}));
  try {
    match({{"("}}, vocab, 1, SeedMatch::Regex);
    FAIL();
  } catch (const Error& e) {
    const std::string what = e.what();
    // rfind with position 0 tests for a prefix. The checks after it require that the regex
    // library's own heading is gone and that some reason still follows.
    EXPECT_EQ(what.rfind("invalid seed pattern \"(\": ", 0), 0u) << what;
    EXPECT_EQ(what.find("regex parse error"), std::string::npos) << what;
    EXPECT_GT(what.size(), std::string("invalid seed pattern \"(\": ").size());
  }
}

TEST(SeedPatterns, ResultHasExactlyTheRequestedLength) {
  // Three groups and five rows: the missing rows are added empty. In the next case the third group
  // is cut off.
  EXPECT_EQ(match({{"a"}, {"b"}, {"c"}}, {"a", "b", "c"}, 5, SeedMatch::Fixed),
            (std::vector<Ids>{{0}, {1}, {2}, {}, {}}));
  EXPECT_EQ(match({{"a"}, {}, {"zz"}}, {"a"}, 2, SeedMatch::Glob), (std::vector<Ids>{{0}, {}}));
  // A bad pattern in a group beyond the requested count still fails; so with no vocabulary.
  EXPECT_THROW(match({{"a"}, {"b"}, {"c"}, {"d"}, {"("}}, {"a"}, 3, SeedMatch::Regex), Error);
  // Patterns are compiled even when there is no word to test them on.
  EXPECT_THROW(match({{"("}}, {}, 1, SeedMatch::Regex), Error);
}

TEST(SeedPatterns, ParseSeedMatch) {
  EXPECT_EQ(parse_seed_match("glob"), SeedMatch::Glob);
  // Mode names must match exactly, so a capital letter or a leading space is refused.
  for (const char* bad : {"Regex", " fixed", "re\"gex"}) EXPECT_THROW(parse_seed_match(bad), Error);
  try {
    // The loop above already requires this value to throw, so the try block only has to compare
    // the message.
    parse_seed_match("re\"gex");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "seed_match must be \"fixed\", \"glob\", or \"regex\", got \"re\\\"gex\"");
  }
}

TEST(SeedPatterns, UnmatchedGroupsWarnByName) {
  // Groups with patterns and no match warn, in order; a group left empty and a group with one
  // match do not; rows past the names (residual topics) are never looked at.
  const std::vector<std::vector<std::string>> groups = {{"zz", "yy"}, {}, {"a", "zz"}, {"q"}};
  const std::vector<std::string> names = {"ghost", "empty", "kept", "say \"hi\""};
  // Five rows for four names; the last one stands for a residual topic and must not lead to a
  // lookup past the end of names.
  const std::vector<Ids> matched = {{}, {}, {0}, {}, {}};
  const auto warnings = unmatched_seed_warnings("SeededLDA", names, groups, matched);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "SeededLDA: the seed words of topic \"ghost\" match no word of the vocabulary, so the topic gets no seed "
            "prior and is fitted as an unseeded topic. Check them against the corpus's tokens (spelling, case, "
            "stemming, pruning), seed_match and case_insensitive.");
  EXPECT_EQ(warnings[1].rfind("SeededLDA: the seed words of topic \"say \\\"hi\\\"\" match no word", 0), 0u)
      << warnings[1];
  // The second row is empty, but so is its group, so there is nothing to warn about.
  EXPECT_TRUE(unmatched_seed_warnings("ThreadTM", names, groups, {{0}, {}, {1}, {2}}).empty());
}

}  // namespace corpus_seed_patterns_test
