// Regular expressions in merova's pattern dialect, on PCRE2 (UTF + UCP, JIT when available).
//
// The dialect: Unicode on by default (\p{..}, Unicode-aware \w \d \s \b and case folding),
// braced code-point escapes \u{2019} (also \x{..}, \uXXXX, \UXXXXXXXX), bracket classes,
// greedy repetition, leftmost-first matching, inline flags such as (?i); `$` matches only at
// the very end of the text. Back-references, look-around and \C (one byte) are refused at
// compile time.
// Compile errors read "regex parse error:\n    <pattern>\n    <marker>\nerror: <description>",
// except the size limit: "Compiled regex exceeds size limit of 10485760 bytes.".
//
// A compiled Regex is immutable and may be shared by any number of threads; each thread
// matches with its own scratch memory (kept thread-local, created on first use).
//
// Limits of a search. Backtracking over a long run (the default token pattern backtracks over
// every character of a run of hyphens or full stops that ends without a letter) costs steps
// in proportion to the text, so a search may take kRegexBaseSteps plus kRegexStepsPerByte per
// byte of the text from its start at any one position: only a pattern that needs more there
// (nested repetitions such as (a+)+ backtrack exponentially) is stopped. A search whose
// backtracking needs more than the small per-thread stack gets one of up to
// kRegexBacktrackBytes.
//
// Limit of a text. The engine's step limit holds for each position a search tries, not for the
// search, and the searches of a text try every position: a pattern that backtracks over a long
// run from each of its positions ((?:\w|-)+\d over a long word) needs steps growing with the
// square of the run. All searches of one text (for_each_match, is_match) together may take
// kRegexTextBaseSteps plus kRegexTextStepsPerByte per byte of the text, counted as regex.cpp
// describes (a step is about one item of the pattern tried at one place, or one byte read);
// ordinary patterns on ordinary text take a few dozen steps per byte at most.
//
// A search stopped at a limit throws RegexLimitError: it never ends as "no more matches".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/progress.hpp"

namespace merova {

inline constexpr std::size_t kRegexSizeLimit = 10485760;
inline constexpr unsigned kRegexNestLimit = 250;
inline constexpr std::uint64_t kRegexBaseSteps = 10000000;
inline constexpr std::uint64_t kRegexStepsPerByte = 8;
inline constexpr std::size_t kRegexBacktrackBytes = std::size_t{256} << 20;
inline constexpr std::uint64_t kRegexTextBaseSteps = 4 * kRegexBaseSteps;
inline constexpr std::uint64_t kRegexTextStepsPerByte = 256;

// A search the engine gave up at one of its limits (a ValueError). `limit` names the limit
// ("match limit of 10000080 steps", "backtracking memory limit of 268435456 bytes", "work
// limit of 40025600 steps for a text of 100 bytes"); `offset` is the byte of the text the
// search started from; `of_text` tells the text's limit from those of one search.
class RegexLimitError : public Error {
 public:
  RegexLimitError(const std::string& pattern, std::string limit, std::size_t offset, bool of_text = false);
  const std::string& limit() const { return limit_; }
  std::size_t offset() const { return offset_; }
  bool of_text() const { return of_text_; }

 private:
  std::string limit_;
  std::size_t offset_;
  bool of_text_;
};

// The steps the searches of one text have left, and where they spend their work to notice an
// interrupt. Made by for_each_match and is_match, one per text.
struct RegexTextWork {
  RegexTextWork(std::size_t text_size, PollBudget& polls);
  std::uint64_t limit;      // kRegexTextBaseSteps + kRegexTextStepsPerByte * text size
  std::uint64_t remaining;  // of `limit`
  PollBudget& polls;
  void* scratch = nullptr;           // this thread's matching memory, once looked up
  const void* windowed = nullptr;    // the pattern's windowed form, once looked up
};

struct RegexMatch {
  std::size_t begin;  // byte offsets into the searched text
  std::size_t end;
};

class Regex {
 public:
  // Compiles `pattern`; throws merova::Error (ValueError) with the dialect's message.
  explicit Regex(std::string_view pattern);
  // Compiles `pattern`; on failure returns null and stores the message in `error` and, when
  // `description` is given, the bare description of the fault (the text after "error: ", or
  // the size-limit sentence) in it.
  static std::unique_ptr<Regex> try_compile(std::string_view pattern, std::string& error,
                                            std::string* description = nullptr);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Calls on_match(begin, end) for every match, left to right, non-overlapping. Each search
  // starts where the previous match ended; an empty match starting exactly where the previous
  // match ended is not reported and the search resumes one code point further on. Invalid
  // UTF-8 in `text` never matches and never faults. A search stopped at a limit throws
  // RegexLimitError after the matches before it were reported. The searches spend their steps
  // on `polls`, whose stop (an interrupt) they throw.
  template <class F>
  void for_each_match(std::string_view text, F&& on_match, PollBudget& polls) const {
    RegexTextWork work(text.size(), polls);
    for_each_match(text, std::forward<F>(on_match), work);
  }
  // The same on a text's work made by the caller (which can read what the searches took).
  template <class F>
  void for_each_match(std::string_view text, F&& on_match, RegexTextWork& work) const {
    std::size_t pos = 0;
    std::size_t last_end = static_cast<std::size_t>(-1);
    RegexMatch m;
    while (pos <= text.size() && search(text, pos, m, work)) {
      if (m.end < pos) break;  // never step backwards, whatever the engine reports
      if (m.begin == m.end && m.begin == last_end) {
        pos = next_code_point(text, m.begin);
        continue;
      }
      on_match(m.begin, m.end);
      last_end = m.end;
      pos = m.end;
    }
  }
  template <class F>
  void for_each_match(std::string_view text, F&& on_match) const {
    PollBudget idle = PollBudget::idle();
    for_each_match(text, std::forward<F>(on_match), idle);
  }

  std::vector<RegexMatch> find_all(std::string_view text) const;
  // Whether the pattern matches anywhere in `text` (RegexLimitError at a limit).
  bool is_match(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  Regex() = default;
  bool compile(std::string_view pattern, std::string& error, std::string* description = nullptr);
  // The first match starting at or after byte `start`; false when there is none.
  // RegexLimitError when the engine stops at a limit or `work` runs out.
  bool search(std::string_view text, std::size_t start, RegexMatch& out, RegexTextWork& work) const;
  // The pattern with a callout before every item and in place of \G, which checks the
  // search's start itself (made on first use; see regex.cpp); null where that form would
  // outgrow the engine's compiled size.
  const void* counted_code() const;
  // The pattern compiled for runs over a window of the text (made on first use).
  const void* windowed_code() const;
  // Offset one code point after `i` (one byte past a malformed sequence; size + 1 at the end).
  static std::size_t next_code_point(std::string_view text, std::size_t i);

  std::string pattern_;
  void* code_ = nullptr;    // pcre2_code_8*
  bool has_search_anchor_ = false;  // the pattern holds \G
  mutable std::once_flag windowed_once_;
  mutable void* windowed_ = nullptr;  // pcre2_code_8*, see windowed_code()
  mutable std::once_flag counted_once_;
  mutable void* counted_ = nullptr;  // pcre2_code_8*, see counted_code()
  mutable std::vector<std::size_t> anchor_callouts_;  // where counted_ checks the search start
};

// Rewrites `pattern` from the dialect into PCRE2 syntax, or throws the dialect's message
// (back-references, look-around). Exposed for tests.
std::string translate_regex_dialect(std::string_view pattern);

}  // namespace merova
