// The DTM document E-step: its fixed point, the cases whose answer is known in closed form,
// underflowing word posteriors, and results independent of the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/numeric/special.hpp"
#include "models/dtm/dtm_estep.hpp"

namespace merova::dtm_estep_test {
namespace {

// K topics over V words and T slices with E_k(w) at slice t from `value(t, w, k)`.
template <class F>
ElpSnapshot snapshot_of(std::size_t K, std::size_t V, std::size_t T, F value) {
  ElpSnapshot s;
  s.num_topics = K;
  s.vocab_size = V;
  s.num_times = T;
  s.values.resize(K * V * T);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t w = 0; w < V; ++w)
      for (std::size_t k = 0; k < K; ++k) s.values[(t * V + w) * K + k] = value(t, w, k);
  return s;
}

ElpSnapshot varied_snapshot() {
  return snapshot_of(3, 6, 2, [](std::size_t t, std::size_t w, std::size_t k) {
    return std::log((1.0 + static_cast<double>((w + 2 * k + t) % 6)) / 21.0);
  });
}

SparseDoc doc_of(std::vector<std::uint64_t> ids, std::vector<double> counts) { return SparseDoc{ids, counts}; }

TEST(DtmEstep, ConvergesToTheFixedPoint) {
  const ElpSnapshot s = varied_snapshot();
  const SparseDoc doc = doc_of({0, 2, 3, 5}, {4.0, 1.0, 2.0, 3.0});
  const double alpha = 0.1;
  const DocPosterior p = estimate_document(doc, 7, 1, s, alpha, 1000);
  EXPECT_EQ(p.doc, 7u);
  ASSERT_EQ(p.phi.rows, 4u);
  for (std::size_t k = 0; k < 3; ++k) {
    double expected = alpha;
    for (std::size_t n = 0; n < 4; ++n) expected += doc.counts[n] * p.phi(n, k);
    EXPECT_NEAR(p.gamma[k], expected, 1e-6);
  }
  for (std::size_t n = 0; n < 4; ++n) {
    double norm = 0.0, sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) norm += std::exp(digamma(p.gamma[k]) + s.at(1, doc.ids[n])[k]);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(p.phi(n, k), std::exp(digamma(p.gamma[k]) + s.at(1, doc.ids[n])[k]) / norm, 1e-6);
      sum += p.phi(n, k);
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // The bound returned is the document's bound at the values returned.
  std::vector<double> log_phi(p.phi.size());
  for (std::size_t i = 0; i < log_phi.size(); ++i) log_phi[i] = std::log(p.phi.data[i]);
  EXPECT_NEAR(document_bound(p.gamma, p.phi.data, log_phi, doc, 1, s, alpha), p.bound, 1e-9);
}

TEST(DtmEstep, ClosedFormCases) {
  const double alpha = 0.5;
  // Equal topics for every word: phi stays uniform and gamma = alpha + N / K.
  const ElpSnapshot flat = snapshot_of(4, 5, 1, [](std::size_t, std::size_t w, std::size_t) {
    return -1.0 - static_cast<double>(w);
  });
  const DocPosterior p = estimate_document(doc_of({1, 4}, {3.0, 5.0}), 0, 0, flat, alpha, 25);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(p.gamma[k], alpha + 8.0 / 4.0);
    EXPECT_DOUBLE_EQ(p.phi(0, k), 0.25);
    EXPECT_DOUBLE_EQ(p.phi(1, k), 0.25);
  }
  // A document without words: gamma stays alpha, no word rows, and the Dirichlet terms cancel.
  const DocPosterior e = estimate_document(SparseDoc{}, 3, 0, flat, alpha, 25);
  EXPECT_EQ(e.gamma, std::vector<double>(4, alpha));
  EXPECT_EQ(e.phi.rows, 0u);
  EXPECT_EQ(e.bound, 0.0);
}

TEST(DtmEstep, UnderflowingPosteriorsAddNothing) {
  // Topic 1 is impossible for word 0: its phi underflows to exactly 0 and the bound stays finite.
  const ElpSnapshot s = snapshot_of(2, 2, 1, [](std::size_t, std::size_t w, std::size_t k) {
    return w == 0 && k == 1 ? -1e300 : std::log(0.5);
  });
  const DocPosterior p = estimate_document(doc_of({0, 1}, {2.0, 1.0}), 0, 0, s, 0.1, 25);
  EXPECT_EQ(p.phi(0, 1), 0.0);
  EXPECT_TRUE(std::isfinite(p.bound));
  EXPECT_EQ(p.phi(0, 0), 1.0);
}

TEST(DtmEstep, PassCapBoundsTheWork) {
  const ElpSnapshot s = varied_snapshot();
  const SparseDoc doc = doc_of({0, 1, 4}, {9.0, 2.0, 6.0});
  // One pass and two passes differ; a cap of 25 stops no later than 25 passes.
  const DocPosterior one = estimate_document(doc, 0, 0, s, 0.01, 1);
  const DocPosterior two = estimate_document(doc, 0, 0, s, 0.01, 2);
  EXPECT_NE(one.gamma, two.gamma);
  const DocPosterior capped = estimate_document(doc, 0, 0, s, 0.01, 25);
  const DocPosterior free = estimate_document(doc, 0, 0, s, 0.01, 10000);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(capped.gamma[k], free.gamma[k], 1e-3);
}

TEST(DtmEstep, SameBitsForAnyThreadCount) {
  const ElpSnapshot s = varied_snapshot();
  std::vector<SparseDoc> docs;
  std::vector<std::uint64_t> times;
  for (std::size_t d = 0; d < 300; ++d) {
    SparseDoc doc;
    for (std::uint64_t w = 0; w < 6; ++w)
      if ((d + w) % 3 != 0) {
        doc.ids.push_back(w);
        doc.counts.push_back(static_cast<double>(1 + (d * 7 + w) % 5));
      }
    if (d % 50 == 0) doc = SparseDoc{};
    docs.push_back(doc);
    times.push_back(d % 2);
  }
  const PosteriorBlock a = estimate_documents(docs, times, 0, docs.size(), s, 0.05, 25, 1);
  const PosteriorBlock b = estimate_documents(docs, times, 0, docs.size(), s, 0.05, 25, 8);
  EXPECT_EQ(a.gamma, b.gamma);
  EXPECT_EQ(a.phi, b.phi);
  EXPECT_EQ(a.bound, b.bound);
  // A sub-range gives the same posteriors as the whole.
  const PosteriorBlock c = estimate_documents(docs, times, 100, 200, s, 0.05, 25, 3);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(c.bound[i], a.bound[100 + i]);
}

}  // namespace
}  // namespace merova::dtm_estep_test
