// What the collapsed samplers of the hierarchical family check before a fit: the 32-bit token
// count.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/corpus/corpus.hpp"

namespace merova {

// The corpus's token count; every word id must lie below the vocabulary size (an internal
// error otherwise). 2^32 tokens or more is a ValueError "corpus has {} tokens, but {model}
// counts at most {} (32-bit counts); split the corpus".
std::uint64_t checked_token_count(const Corpus& corpus, std::string_view model);

}  // namespace merova
