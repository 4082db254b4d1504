// Seed-word groups matched against a vocabulary: literally ("fixed"), as shell-style globs
// ("glob", `*` and `?`, anchored to the whole word) or as unanchored regular expressions
// ("regex"), optionally case-insensitive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merova {

enum class SeedMatch { Fixed, Glob, Regex };

// "fixed", "glob" or "regex" exactly; otherwise ValueError
// "seed_match must be "fixed", "glob", or "regex", got {quoted text}".
SeedMatch parse_seed_match(std::string_view text);

// The regular expression a glob stands for (without anchors or flags).
std::string glob_to_regex(std::string_view glob);

// Exactly `num_lists` id lists: group g's ids in pattern order, then vocabulary order. The
// exact case-sensitive fixed path keeps repeats; every other path takes each id once per
// group. A pattern that does not compile is ValueError "invalid seed pattern {}: {}"; it is
// reported even in groups beyond `num_lists`.
std::vector<std::vector<std::uint64_t>> match_seed_patterns(const std::vector<std::vector<std::string>>& groups,
                                                            const std::vector<std::string>& vocabulary,
                                                            std::size_t num_lists, SeedMatch mode,
                                                            bool case_insensitive);

// One warning for each seeded topic whose patterns match nothing, in topic order: group g
// (topic names[g]) lists a pattern and its row of `matched` is empty, so the topic gets no
// seed prior. A group left empty on purpose gets none. `model` starts each message.
std::vector<std::string> unmatched_seed_warnings(std::string_view model, const std::vector<std::string>& names,
                                                 const std::vector<std::vector<std::string>>& groups,
                                                 const std::vector<std::vector<std::uint64_t>>& matched);

}  // namespace merova
