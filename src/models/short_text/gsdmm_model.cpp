/*
 * Rejects a decoded GSDMM model whose parts contradict each other, by recomputing the totals from
 * the detailed counts and the assignments. Array lengths are checked before the entries are
 * indexed.
 */
#include "models/short_text/gsdmm_model.hpp"

#include <cmath>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const GsdmmModel& m) {
  // Scoring takes logarithms of alpha and beta, so zero is refused along with negative, infinite
  // and NaN values.
  for (const auto& [what, v] : {std::pair{"alpha", m.alpha}, std::pair{"beta", m.beta}})
    if (!(std::isfinite(v) && v > 0.0))
      invalid_model_file(fmt("GSDMM {} {} is not a positive finite number", what, v));
  const std::uint64_t k = m.max_topics;
  expect_length("GSDMM documents per cluster", m.cluster_doc_counts.size(), k);
  expect_length("GSDMM tokens per cluster", m.cluster_token_counts.size(), k);
  expect_length("GSDMM cluster word counts", m.cluster_word_counts.size(), k);
  for (std::size_t c = 0; c < m.cluster_word_counts.size(); ++c) {
    const auto& row = m.cluster_word_counts[c];
    expect_length(fmt("GSDMM word counts of cluster {}", c), row.size(), m.num_words);
    // Summed in 64 bits, so that large counts cannot wrap round to a matching 32-bit total.
    std::uint64_t sum = 0;
    for (std::uint32_t n : row) sum += n;
    if (sum != m.cluster_token_counts[c])
      invalid_model_file(fmt("GSDMM cluster {} counts {} tokens but its total is {}", c, sum, m.cluster_token_counts[c]));
    // gsdmm_log_scores skips the rows of clusters without documents, so tokens there would be
    // silently ignored.
    if (m.cluster_doc_counts[c] == 0 && sum != 0)
      invalid_model_file(fmt("GSDMM cluster {} holds no documents but {} tokens", c, sum));
  }
  std::vector<std::uint64_t> docs(k, 0);
  for (std::size_t d = 0; d < m.assignments.size(); ++d) {
    // Has to precede the increment, which would otherwise write past `docs`.
    expect_below(fmt("GSDMM cluster of document {}:", d), m.assignments[d], k);
    ++docs[m.assignments[d]];
  }
  for (std::uint64_t c = 0; c < k; ++c)
    if (docs[c] != m.cluster_doc_counts[c])
      invalid_model_file(fmt("GSDMM cluster {} holds {} documents but its count is {}", c, docs[c], m.cluster_doc_counts[c]));
  for (const GsdmmTracePoint& p : m.trace)
    if (p.clusters > k)
      invalid_model_file(fmt("GSDMM trace point of sweep {} counts {} clusters (the cap is {})", p.iteration, p.clusters, k));
}

}  // namespace merova
