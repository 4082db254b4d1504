#include "models/short_text/gsdmm_model.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const GsdmmModel& m) {
  const std::uint64_t k = m.num_clusters;
  expect_length("GSDMM documents per cluster", m.cluster_docs.size(), k);
  expect_length("GSDMM tokens per cluster", m.cluster_tokens.size(), k);
  expect_length("GSDMM cluster word counts", m.cluster_word_counts.size(), k);
  for (std::size_t c = 0; c < m.cluster_word_counts.size(); ++c) {
    const auto& row = m.cluster_word_counts[c];
    expect_length(fmt("GSDMM word counts of cluster {}", c), row.size(), m.num_words);
    std::uint64_t sum = 0;
    for (std::uint32_t n : row) sum += n;
    if (sum != m.cluster_tokens[c])
      invalid_model_file(fmt("GSDMM cluster {} counts {} tokens but its total is {}", c, sum, m.cluster_tokens[c]));
  }
  std::vector<std::uint64_t> docs(k, 0);
  for (std::size_t d = 0; d < m.doc_clusters.size(); ++d) {
    expect_below(fmt("GSDMM cluster of document {}:", d), m.doc_clusters[d], k);
    ++docs[m.doc_clusters[d]];
  }
  for (std::uint64_t c = 0; c < k; ++c)
    if (docs[c] != m.cluster_docs[c])
      invalid_model_file(fmt("GSDMM cluster {} holds {} documents but its count is {}", c, docs[c], m.cluster_docs[c]));
}

}  // namespace merova
