/*
 * Resolves each topic's seed patterns to vocabulary ids, one id list per topic, so that list g
 * belongs to group g. A mode string is parsed first, then matching runs by hash lookup, by
 * lower-cased comparison or by compiled regex, depending on the mode and case flag. The matched
 * lists can then be passed with their groups to the warning builder, which reports topics whose
 * seeds found nothing. Bad modes, bad patterns and exhausted regex limits all throw.
 */
#include "core/corpus/seed_patterns.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/text.hpp"
#include "core/corpus/regex.hpp"
#include "core/corpus/unicode.hpp"

namespace merova {

SeedMatch parse_seed_match(std::string_view text) {
  if (text == "fixed") return SeedMatch::Fixed;
  if (text == "glob") return SeedMatch::Glob;
  if (text == "regex") return SeedMatch::Regex;
  throw_value_error("seed_match must be \"fixed\", \"glob\", or \"regex\", got " + quote_escaped(text));
}

// The result is unanchored, so the caller must wrap it to match whole words. Brackets and braces
// are literals here, not classes: "a.[b]*" becomes "a\.\[b\].*".
std::string glob_to_regex(std::string_view glob) {
  std::string out;
  for (char c : glob) {
    switch (c) {
      case '*': out += ".*"; break;
      case '?': out += '.'; break;
      case '$': case '(': case ')': case '+': case '.': case '[': case ']':
      case '\\': case '^': case '{': case '}': case '|':
        out += '\\';
        out += c;
        break;
      default:
        out += c;  // bytes of multi-byte code points are copied as they are
    }
  }
  return out;
}

std::vector<std::vector<std::uint64_t>> match_seed_patterns(const std::vector<std::vector<std::string>>& groups,
                                                            const std::vector<std::string>& vocabulary,
                                                            std::size_t num_lists, SeedMatch mode,
                                                            bool case_insensitive) {
  std::vector<std::vector<std::uint64_t>> result;
  result.reserve(groups.size());
  if (mode == SeedMatch::Fixed && !case_insensitive) {
    std::unordered_map<std::string_view, std::uint64_t> index;
    index.reserve(vocabulary.size());
    // Keys are views into vocabulary, which outlives the map; for a repeated word emplace keeps
    // the lowest id.
    for (std::size_t id = 0; id < vocabulary.size(); ++id) index.emplace(vocabulary[id], id);
    for (const auto& group : groups) {
      std::vector<std::uint64_t> ids;
      for (const auto& pattern : group)
        if (auto it = index.find(pattern); it != index.end()) ids.push_back(it->second);
      result.push_back(std::move(ids));
    }
  } else {
    std::vector<std::string> lowered;  // lower-cased vocabulary, made once when needed
    for (const auto& group : groups) {
      std::vector<std::uint64_t> ids;
      std::unordered_set<std::uint64_t> taken;
      // Two patterns of a group may hit the same word; its id is kept once, at the position of the
      // first hit.
      auto take = [&](std::uint64_t id) {
        if (taken.insert(id).second) ids.push_back(id);
      };
      for (const auto& pattern : group) {
        if (mode == SeedMatch::Fixed) {
          // The size difference serves as the "not made yet" flag, so all groups share one lowered
          // copy.
          if (lowered.size() != vocabulary.size()) {
            lowered.clear();
            for (const auto& w : vocabulary) lowered.push_back(to_lower_full(w));
          }
          const std::string target = to_lower_full(pattern);
          for (std::size_t id = 0; id < vocabulary.size(); ++id)
            if (lowered[id] == target) take(id);
          continue;
        }
        // Globs must cover the whole word, while a regex may match anywhere: "cat" as a glob skips
        // "bobcat", as a regex it takes it.
        std::string expr = mode == SeedMatch::Glob ? "^(?:" + glob_to_regex(pattern) + ")$" : pattern;
        if (case_insensitive) expr = "(?i)" + expr;
        std::string error, description;
        auto regex = Regex::try_compile(expr, error, &description);
        // Quotes the pattern as given plus the bare description, since error would show the
        // wrapped expression.
        if (!regex) throw_value_error("invalid seed pattern " + quote_escaped(pattern) + ": " + description);
        for (std::size_t id = 0; id < vocabulary.size(); ++id) {
          bool matched = false;
          try {
            matched = regex->is_match(vocabulary[id]);
          } catch (const RegexLimitError& e) {
            // A stopped search leaves the match undecided, so it fails the call instead of
            // counting as no match.
            throw_value_error(fmt("seed pattern {} exceeded the pattern engine's {} on the word {}",
                                  quote_escaped(pattern), e.limit(), quote_escaped(vocabulary[id])));
          }
          if (matched) take(id);
        }
      }
      result.push_back(std::move(ids));
    }
  }
  // Topics without a group get empty lists: 2 groups with num_lists 5 gain three; groups past
  // num_lists are dropped.
  result.resize(num_lists);
  return result;
}

std::vector<std::string> unmatched_seed_warnings(std::string_view model, const std::vector<std::string>& names,
                                                 const std::vector<std::vector<std::string>>& groups,
                                                 const std::vector<std::vector<std::uint64_t>>& matched) {
  std::vector<std::string> out;
  for (std::size_t g = 0; g < groups.size() && g < matched.size() && g < names.size(); ++g)
    if (!groups[g].empty() && matched[g].empty())
      out.push_back(fmt("{}: the seed words of topic {} match no word of the vocabulary, so the topic gets no seed "
                        "prior and is fitted as an unseeded topic. Check them against the corpus's tokens (spelling, "
                        "case, stemming, pruning), seed_match and case_insensitive.",
                        model, quote_escaped(names[g])));
  return out;
}

}  // namespace merova
