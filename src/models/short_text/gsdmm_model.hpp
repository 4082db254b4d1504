// The retained sampler state of GSDMM, as kept in a fitted model and stored in its model
// file. Data only; transform scores new documents from V, alpha, beta and the three counts.
#pragma once

#include <cstdint>
#include <vector>

namespace merova {

// One recorded sweep of the sampler.
struct GsdmmSweep {
  std::uint64_t sweep = 0;
  std::uint64_t nonempty_clusters = 0;
  double log_likelihood = 0.0;  // per token
  bool operator==(const GsdmmSweep&) const = default;
};

template <class Archive>
void fields(Archive& a, GsdmmSweep& s) {
  a(s.sweep, s.nonempty_clusters, s.log_likelihood);
}

struct GsdmmModel {
  std::uint64_t num_clusters = 0;  // K, the cluster cap (the constructor's num_topics)
  std::uint64_t num_words = 0;     // V
  double alpha = 0.0;
  double beta = 0.0;
  std::vector<std::uint32_t> cluster_docs;                      // documents in each cluster (K)
  std::vector<std::uint32_t> cluster_tokens;                    // tokens in each cluster (K)
  std::vector<std::vector<std::uint32_t>> cluster_word_counts;  // K rows of V
  std::vector<std::uint64_t> doc_clusters;                      // cluster of each training document
  std::vector<GsdmmSweep> history;

  bool operator==(const GsdmmModel&) const = default;
};

template <class Archive>
void fields(Archive& a, GsdmmModel& m) {
  a(m.num_clusters, m.num_words, m.alpha, m.beta, m.cluster_docs, m.cluster_tokens, m.cluster_word_counts,
    m.doc_clusters, m.history);
}

// Checks a decoded GsdmmModel: K counts per cluster, K rows of V word counts, each row
// summing to its cluster's tokens, every document's cluster below K and the documents per
// cluster matching the cluster of each document.
void validate_record(const GsdmmModel& m);

}  // namespace merova
