#include "models/hierarchical/sweep_checks.hpp"

#include <cstdint>

#include "core/base/convergence.hpp"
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
  if (tokens > UINT32_MAX)
    throw_value_error(fmt("corpus has {} tokens, but {} counts at most {} (32-bit counts); split the corpus", tokens,
                          model, std::uint64_t{UINT32_MAX}));
  return tokens;
}

bool append_trace_point(std::vector<std::pair<std::uint64_t, double>>& history, std::uint64_t sweep,
                        double log_likelihood, double tolerance) {
  history.emplace_back(sweep, log_likelihood);
  return trace_converged(history, tolerance, [](const auto& point) { return point.second; });
}

}  // namespace merova
