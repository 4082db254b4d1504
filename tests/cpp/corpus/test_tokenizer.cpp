#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <random>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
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

namespace {

// The matches of `pattern` in `text` by one plain engine search after another over the whole
// text, under the same rules as for_each_match: what a search must find however it is run.
std::vector<std::pair<std::size_t, std::size_t>> engine_matches(const std::string& pattern, std::string_view text) {
  const std::string translated = translate_regex_dialect(pattern);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &code, &offset,
                                 nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  if (re) pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0, last_end = static_cast<std::size_t>(-1);
  while (re && pos <= text.size()) {
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, data, nullptr);
    if (rc < 0) {
      EXPECT_EQ(rc, PCRE2_ERROR_NOMATCH) << pattern;
      break;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    if (ov[0] == ov[1] && ov[0] == last_end) {
      pos = ov[0] + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    out.emplace_back(ov[0], ov[1]);
    last_end = pos = ov[1];
  }
  pcre2_match_data_free(data);
  pcre2_code_free(re);
  return out;
}

// A text of words, long tokens, runs of spaces and punctuation longer than a search window,
// characters of two to four bytes, combining marks and repeated pairs, in a fixed shuffle.
std::string mixed_text(std::size_t pieces, unsigned seed) {
  const std::vector<std::string> parts = {
      "word", "Caf\u00e9", "STRA\u00dfE", "\u039f\u0394\u039f\u03a3", "\u65e5\u672c\u8a9e", "\U0001F600x",
      "e\u0301t\u00e9", "co-op", "U.S.A.", "don\u2019t", "x86_64", "3.14", "2021", "ababab", "abcab",
      std::string(40, 'q'), "a" + std::string(45, '-') + "b", std::string(37, ' '), std::string(50, '.'),
      "long" + std::string(70, 'g') + "est", "\u00e9" + std::string(30, 'z') + "\u00e9", "tab\tnew\nline"};
  std::mt19937 rng(seed);
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) {
    text += parts[rng() % parts.size()];
    text += rng() % 3 == 0 ? "  " : " ";
  }
  return text;
}

}  // namespace

// However a search is cut into runs (windows of a long text, the counted form once a position
// needs more), it finds what one engine search over the whole text finds.
TEST(Regex, SearchesFindWhatTheEngineFindsOverTheWholeText) {
  const char* patterns[] = {
      kDefaultTokenRegex,
      "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}\\p{N}_]*[\\p{L}\\p{N}]",
      "\\w+", "(?:\\w|-)+", "(?:\\w|-)++", "\\b\\w{3}\\b", "\\w+$", "a*", "x?", "\\Gab|cd", "(?:\\Gab)+", "\\d*\\G",
      "(?i)stra\u00dfe|\u00e9+", "\\w+?", "ab|abc", "\\p{L}+(?C1)", "(?x) \\w+  # a comment", "\\X",
      "[^\\s]{40,}", "\\d+\\.\\d+", "(?:a|b)+(?:a|-)*b", "\\s+", "q+(?:q|-)*\\.", "g{1,60}e",
  };
  // Patterns too large for their counted form (a callout per item outgrows the engine's
  // compiled size) are searched in windows alone.
  std::string words = "(?:ababab";
  for (int i = 0; i < 2500; ++i) words += "|w" + std::to_string(i) + "q";
  const std::string large[] = {words + "|q)[-\\w]*", words + "|\\G(?:ab)+|e\\X)\\S*"};
  std::vector<std::string> all(std::begin(patterns), std::end(patterns));
  all.insert(all.end(), std::begin(large), std::end(large));
  for (std::size_t pieces : {30, 1500}) {  // one window, and many
    const std::string text = mixed_text(pieces, 7);
    for (const std::string& pattern : all) {
      const Regex re(pattern);
      std::vector<std::pair<std::size_t, std::size_t>> found;
      re.for_each_match(text, [&](std::size_t b, std::size_t e) { found.emplace_back(b, e); });
      EXPECT_EQ(found, engine_matches(pattern, text)) << pattern.substr(0, 80) << " over " << text.size() << " bytes";
    }
  }
}

// All searches of one text together are bounded in work, linearly in its length: a pattern
// that retries a long run from each of its positions is refused, whether the engine counts the
// steps (backtracking) or not (a possessive group reads the run without a step).
TEST(Regex, TheSearchesOfATextAreBoundedInWork) {
  const std::string run(100000, 'a');
  struct Case {
    const char* pattern;
    std::size_t offset;  // of the search that runs out: after the match "a1", if any
  };
  std::string large = "(?:";
  for (int i = 0; i < 2500; ++i) large += "w" + std::to_string(i) + "q|";
  large += ")(?:\\w|-)+\\d";  // too large for its counted form
  for (const Case& c : {Case{"(?:\\w|-)+\\d", 2}, Case{"(?:\\w|-)++\\d", 0}, Case{large.c_str(), 2}}) {
    const Regex re(c.pattern);
    try {
      re.find_all("a1 " + run);
      ADD_FAILURE() << std::string(c.pattern).substr(0, 40) << ": no RegexLimitError";
    } catch (const RegexLimitError& e) {
      EXPECT_TRUE(e.of_text());
      EXPECT_EQ(e.limit(), fmt("work limit of {} steps for a text of 100003 bytes",
                               kRegexTextBaseSteps + kRegexTextStepsPerByte * 100003));
      EXPECT_EQ(e.offset(), c.offset);
    }
    EXPECT_TRUE(re.find_all(run.substr(0, 200)).empty());  // a short run is searched through
  }
  // The step limit of one position still comes first where one position needs it all.
  try {
    Regex("(?:a+)+b|c").find_all(std::string(40, 'a'));
    FAIL() << "no RegexLimitError";
  } catch (const RegexLimitError& e) {
    EXPECT_FALSE(e.of_text());
  }
}

// Ordinary patterns, on ordinary and on long, lopsided texts, take a small share of the limit.
TEST(Regex, OrdinaryPatternsTakeFewStepsPerByte) {
  const std::string inputs[] = {
      mixed_text(20000, 3),
      std::string(1000000, '7'),
      std::string(1000000, ' '),
      std::string(1000000, 'w'),
      "ab" + std::string(1000000, '-') + " cd",
      [] {
        std::string s;
        for (int i = 0; i < 300000; ++i) s += "a-b ";
        return s;
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "\u00e9t\u00e9 42, ";
        return s;
      }(),
  };
  const char* patterns[] = {kDefaultTokenRegex, "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}\\p{N}_]*[\\p{L}\\p{N}]", "\\w+",
                            "\\S+", "(?:\\w|-)+", "\\d+"};
  PollBudget idle = PollBudget::idle();
  for (const char* pattern : patterns) {
    const Regex re(pattern);
    for (const std::string& text : inputs) {
      RegexTextWork work(text.size(), idle);
      std::size_t matches = 0;
      re.for_each_match(text, [&](std::size_t, std::size_t) { ++matches; }, work);
      EXPECT_LE(work.limit - work.remaining, 64 * text.size()) << pattern << " over " << text.substr(0, 20);
    }
  }
}

// A long search spends its work on the poll budget, so an interrupt ends it, also in the
// middle of one engine run.
TEST(Regex, AnInterruptEndsALongSearch) {
  struct Stop {};
  struct Interrupting final : Progress {
    int polls = 0;
    void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
    void poll() override {
      ++polls;
      throw Stop{};
    }
  } progress;
  PollBudget polls(progress);
  const Regex re("(?:\\w|-)+\\d");
  EXPECT_THROW(re.for_each_match(std::string(10000000, 'a'), [](std::size_t, std::size_t) {}, polls), Stop);
  EXPECT_EQ(progress.polls, 1);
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
