// What the collapsed samplers of the hierarchical family share around their sweeps: the
// 32-bit token check before a fit and the trace point with its relative-difference stop.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"

namespace merova {

// The corpus's token count; every word id must lie below the vocabulary size (an internal
// error otherwise). 2^32 tokens or more is a ValueError "corpus has {} tokens, but {model}
// counts at most {} (32-bit counts); split the corpus".
std::uint64_t checked_token_count(const Corpus& corpus, std::string_view model);

// Appends (sweep, log_likelihood) to `history` and returns whether the run has converged
// (trace_converged on the history).
bool append_trace_point(std::vector<std::pair<std::uint64_t, double>>& history, std::uint64_t sweep,
                        double log_likelihood, double tolerance);

}  // namespace merova
