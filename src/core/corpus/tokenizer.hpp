// The tokenizer: the matches of a token pattern in a text, optionally lower-cased, filtered by
// a minimum length (in code points) and a stop-word set. One compiled pattern and one set
// serve any number of texts and threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/progress.hpp"
#include "core/corpus/regex.hpp"

namespace merova {

// The default token pattern: a letter, any run of letters, hyphens, apostrophes, U+2019,
// full stops and middle dots, ending with a letter (so at least two letters).
inline constexpr const char* kDefaultTokenRegex = "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}";

// Hashing that lets a set of std::string be probed with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Exact, case-sensitive membership; strings kept as given.
using StopwordSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Compiles a token pattern (the default when `pattern` is null): ValueError with the
// dialect's message on failure.
std::unique_ptr<Regex> compile_token_regex(const std::string* pattern);

struct TokenizerSettings {
  const Regex* regex;
  const StopwordSet* stopwords;  // may be empty
  bool lowercase = true;
  std::uint64_t min_length = 1;  // code points, counted after lower-casing
};

// Appends the tokens of `text` to `out`, in text order. Where the pattern stops at one of the
// engine's limits or the text's (see regex.hpp) it throws RegexLimitError; the caller names the
// text with throw_token_limit. The searches spend their steps on `polls` (a stop throws out).
void tokenize_text(const TokenizerSettings& settings, std::string_view text, std::vector<std::string>& out,
                   PollBudget& polls);
void tokenize_text(const TokenizerSettings& settings, std::string_view text, std::vector<std::string>& out);
std::vector<std::string> tokenize_text(const TokenizerSettings& settings, std::string_view text);

// ValueError for a text the pattern could not be searched through: names the pattern, the text
// (`where`, such as "text 3" or "line 7") and the limit. Nothing of the call is returned.
[[noreturn]] void throw_token_limit(const RegexLimitError& e, const Regex& regex, const std::string& where);

// Tokenizes many texts in parallel (default team), results in input order.
// Texts [begin, end) into `out` (resized to end - begin). The calling thread spends the bytes
// of the texts it runs and the steps of their searches on `polls` (a stop throws out). A text at a limit of the pattern engine
// throws throw_token_limit's error for the first such text of the range, "text {index}".
void tokenize_texts(const TokenizerSettings& settings, const std::vector<std::string_view>& texts, std::size_t begin,
                    std::size_t end, std::vector<std::vector<std::string>>& out, PollBudget& polls);

}  // namespace merova
