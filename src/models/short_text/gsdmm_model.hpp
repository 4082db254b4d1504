// The retained sampler state of GSDMM, as kept in a fitted model and stored in its model
// file. Data only; transform scores new documents from V, alpha, beta and the three counts.
#pragma once

#include <cstdint>
#include <vector>

namespace merova {

// One recorded sweep of the sampler (24 bytes in a file).
struct GsdmmTracePoint {
  std::uint64_t iteration = 0;  // 1-based sweep number
  std::uint64_t clusters = 0;   // clusters holding at least one document after the sweep
  double log_likelihood = 0.0;  // per token
  bool operator==(const GsdmmTracePoint&) const = default;
};

template <class Archive>
void fields(Archive& a, GsdmmTracePoint& s) {
  a(s.iteration, s.clusters, s.log_likelihood);
}

struct GsdmmModel {
  std::uint64_t max_topics = 0;  // K, the cluster cap (the constructor's num_topics)
  std::uint64_t num_words = 0;   // V
  double alpha = 0.0;
  double beta = 0.0;
  std::vector<std::uint32_t> cluster_doc_counts;                // m_k: documents in each cluster (K)
  std::vector<std::uint32_t> cluster_token_counts;              // n_k: tokens in each cluster (K)
  std::vector<std::vector<std::uint32_t>> cluster_word_counts;  // n_kw: K rows of V
  std::vector<std::uint64_t> assignments;                       // cluster of each training document
  std::vector<GsdmmTracePoint> trace;

  bool operator==(const GsdmmModel&) const = default;
};

template <class Archive>
void fields(Archive& a, GsdmmModel& m) {
  a(m.max_topics, m.num_words, m.alpha, m.beta, m.cluster_doc_counts, m.cluster_token_counts,
    m.cluster_word_counts, m.assignments, m.trace);
}

// Checks a decoded GsdmmModel on its own: alpha and beta finite and > 0, K counts per
// cluster, K rows of V word counts each summing to its cluster's tokens, an empty cluster
// without tokens, every document's cluster below K with the documents per cluster matching,
// and no trace point counting more than K clusters. What needs the training corpus (the
// counts against its documents) is checked with the state that holds the model.
void validate_record(const GsdmmModel& m);

}  // namespace merova
