#include <gtest/gtest.h>

#include <thread>

#include "core/base/error.hpp"
#include "core/corpus/regex.hpp"
#include "core/corpus/tokenizer.hpp"
#include "core/corpus/unicode.hpp"

namespace corpus_tokenizer_test {

using namespace merova;
using Tokens = std::vector<std::string>;

namespace {

Tokens tok(std::string_view text, const char* pattern = nullptr, bool lower = true, std::uint64_t min_len = 1,
           const StopwordSet* stop = nullptr) {
  std::string p = pattern ? pattern : "";
  auto re = compile_token_regex(pattern ? &p : nullptr);
  TokenizerSettings s{re.get(), stop, lower, min_len};
  return tokenize_text(s, text);
}

std::string compile_error(const std::string& pattern) {
  std::string err;
  auto re = Regex::try_compile(pattern, err);
  EXPECT_EQ(re, nullptr) << pattern;
  return err;
}

}  // namespace

TEST(Tokenizer, DefaultPattern) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"123 !!", {}},
      {"I saw a cat", {"saw", "cat"}},
      {"rock-'n'-roll", {"rock-'n'-roll"}},
      {"U.S.A.", {"u.s.a"}},
      {"don\u2019t", {"don\u2019t"}},
      {"covid19", {"covid"}},
      {"--abc--", {"abc"}},
      {"Caf\u00e9 \u00c9T\u00c9", {"caf\u00e9", "\u00e9t\u00e9"}},
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},  // final sigma
      {"snake_case", {"snake", "case"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tok(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, MatchRulesLengthAndStopWords) {
  EXPECT_EQ(tok("Hello", "[a-z]+"), (Tokens{"ello"}));  // lower-casing after matching
  EXPECT_EQ(tok("baaa", "a*", true, 0), (Tokens{"", "aaa"}));
  EXPECT_EQ(tok("Hello world", "[a-z]*", true, 0), (Tokens{"", "ello", "world"}));
  EXPECT_EQ(tok("\u00e9\u00e9", "", true, 0), (Tokens{"", "", ""}));  // steps whole code points
  EXPECT_EQ(tok("\u00e9t\u00e9 ab", nullptr, true, 3), (Tokens{"\u00e9t\u00e9"}));
  EXPECT_EQ(tok("ABC", nullptr, false), (Tokens{"ABC"}));
  EXPECT_EQ(tok("\u0130x", "\\w+"), (Tokens{"i\u0307x"}));
  StopwordSet the{"the"}, The{"The"};
  EXPECT_EQ(tok("The THE the cat", nullptr, true, 1, &the), (Tokens{"cat"}));
  EXPECT_EQ(tok("The cat", nullptr, true, 1, &The), (Tokens{"the", "cat"}));
  EXPECT_EQ(tok("ab AB", "(?i)ab"), (Tokens{"ab", "ab"}));
  EXPECT_EQ(tok("x\u2019y", "\\u{2019}"), (Tokens{"\u2019"}));
  EXPECT_EQ(tok("end\n", "d$"), (Tokens{}));  // `$` only at the very end of the text
}

TEST(Regex, DialectErrors) {
  EXPECT_EQ(compile_error("("), "regex parse error:\n    (\n    ^\nerror: unclosed group");
  EXPECT_NE(compile_error("(a)\\1").find("error: backreferences are not supported"), std::string::npos);
  EXPECT_NE(compile_error("(?P<x>a)(?P=x)").find("error: backreferences are not supported"), std::string::npos);
  for (const char* p : {"a(?=b)", "a(?!b)", "(?<=a)b", "(?<!a)b", "(*pla:a)"})
    EXPECT_NE(compile_error(p).find("error: look-around, including look-ahead and look-behind, is not supported"),
              std::string::npos)
        << p;
  // \C steps one byte, so a token could end inside a character; in a class it is refused too.
  for (const char* p : {"\\C", "a\\C+", "[\\C]"})
    EXPECT_NE(compile_error(p).find("error: \\C (one byte of a character) is not supported"), std::string::npos) << p;
  EXPECT_EQ(compile_error(std::string(300, '(') + std::string(300, ')')).rfind("regex parse error:", 0), 0u);
  EXPECT_EQ(compile_error("(?:(?:(?:ab|cd){100}){100}){100}"), "Compiled regex exceeds size limit of 10485760 bytes.");
  // Escaped text is not mistaken for a construct.
  std::string err;
  EXPECT_NE(Regex::try_compile("\\(?=x", err), nullptr) << err;
  EXPECT_NE(Regex::try_compile("[(?=]", err), nullptr) << err;
  EXPECT_NE(Regex::try_compile("\\Q(?=\\E", err), nullptr) << err;
  EXPECT_NE(Regex::try_compile("[]a]", err), nullptr) << err;
  EXPECT_NE(Regex::try_compile("\\\\C", err), nullptr) << err;
  EXPECT_NE(Regex::try_compile("\\QC\\C\\E", err), nullptr) << err;
  EXPECT_THROW(Regex("(?=x)"), Error);
  std::string description;
  EXPECT_EQ(Regex::try_compile("a(", err, &description), nullptr);
  EXPECT_EQ(description, "unclosed group");
  EXPECT_EQ(Regex::try_compile("\\1", err, &description), nullptr);
  EXPECT_EQ(description, "backreferences are not supported");
}

TEST(Regex, FindAllIsMatchAndInvalidUtf8) {
  Regex re("\\p{L}+");
  auto m = re.find_all("ab 12 cd");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].begin, 6u);
  EXPECT_EQ(m[1].end, 8u);
  EXPECT_TRUE(re.is_match("12a"));
  EXPECT_FALSE(re.is_match("12"));
  const std::string bad = std::string("ab\xff\xfe") + "cd\xe2\x82";
  EXPECT_EQ(re.find_all(bad).size(), 2u);
  Regex empty("");
  // Empty matches step over whole (or malformed, byte by byte) sequences: 0..6 and the end.
  EXPECT_EQ(empty.find_all(bad).size(), 8u);
}

// A search the engine stops at a limit is an error, never the end of the matches: a long run
// the default pattern backtracks over and a deeply repeated group are searched through, and a
// pattern of nested repetitions throws RegexLimitError naming the limit and where it started.
TEST(Regex, LimitsNeverEndTheMatchesSilently) {
  const std::string run = "xx ab" + std::string(11000000, '.') + " cd";
  EXPECT_EQ(tok(run), (Tokens{"xx", "ab", "cd"}));
  std::string deep = "zz ";
  for (int i = 0; i < 30000; ++i) deep += "ab-";
  EXPECT_EQ(tok(deep + "ab qq", "(\\w|-)+").size(), 3u);
  Regex nested("(?:a+)+b|c");
  try {
    nested.find_all("x " + std::string(40, 'a') + "! c");
    FAIL() << "no RegexLimitError";
  } catch (const RegexLimitError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_EQ(e.offset(), 0u);
    EXPECT_EQ(e.limit(), "match limit of " + std::to_string(kRegexBaseSteps + kRegexStepsPerByte * 45) + " steps");
  }
  EXPECT_THROW(nested.is_match(std::string(40, 'a')), RegexLimitError);
  // The tokenizer names the first failing text of a parallel range, whatever the schedule.
  std::string custom = "(?:a+)+b|\\w+";
  auto slow = compile_token_regex(&custom);
  TokenizerSettings s{slow.get(), nullptr, true, 1};
  std::vector<std::string> texts(300, "fine words");
  texts[7] = texts[200] = std::string(30, 'a') + "!";
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<std::vector<std::string>> out;
  PollBudget idle = PollBudget::idle();
  try {
    tokenize_texts(s, views, 5, views.size(), out, idle);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(" in text 7, searching from byte 0; nothing was tokenized"), std::string::npos)
        << e.what();
  }
}

TEST(Regex, OnePatternManyThreads) {
  auto re = compile_token_regex(nullptr);
  TokenizerSettings s{re.get(), nullptr, true, 1};
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("Doc number " + std::to_string(i) + " has Words and MORE words");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<std::vector<std::string>> out;
  PollBudget idle = PollBudget::idle();
  tokenize_texts(s, views, 0, views.size(), out, idle);
  ASSERT_EQ(out.size(), texts.size());
  for (const auto& t : out) EXPECT_EQ(t, (Tokens{"doc", "number", "has", "words", "and", "more", "words"}));
}

TEST(Unicode, LowerCase) {
  EXPECT_EQ(to_lower_full("ABC def"), "abc def");
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower_full("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c2");
  EXPECT_EQ(count_code_points("\u00e9t\u00e9"), 3u);
  // Growth past the first buffer guess (2 bytes -> 3 bytes per character) takes the retry path.
  std::string dotted, expected;
  for (int i = 0; i < 1000; ++i) dotted += "\u0130", expected += "i\u0307";
  EXPECT_EQ(to_lower_full(dotted), expected);
}

}  // namespace corpus_tokenizer_test
