/*
 * Counts a corpus's tokens in 64 bits and throws when the total would not fit the samplers' 32-bit
 * counts.
 */
#include "models/hierarchical/sweep_checks.hpp"

#include <cstdint>

#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

std::uint64_t checked_token_count(const Corpus& corpus, std::string_view model) {
  const std::size_t V = corpus.num_words();
  std::uint64_t tokens = 0;
  for (const auto& doc : corpus.docs) {
    tokens += doc.size();
    for (std::uint32_t w : doc) ensure(w < V, "corpus word ids lie below the vocabulary size");
  }
  // UINT32_MAX itself, 4294967295 tokens, still passes, since a count can then at most reach that
  // value.
  if (tokens > UINT32_MAX)
    throw_value_error(fmt("corpus has {} tokens, but {} counts at most {} (32-bit counts); split the corpus", tokens,
                          model, std::uint64_t{UINT32_MAX}));
  return tokens;
}

}  // namespace merova
