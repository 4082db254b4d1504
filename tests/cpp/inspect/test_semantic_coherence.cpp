#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/inspect/residual_dispersion.hpp"
#include "core/inspect/semantic_coherence.hpp"
#include "core/inspect/topic_metrics.hpp"

namespace inspect_semantic_coherence_test {

using namespace merova;

namespace {
using Docs = std::vector<std::vector<std::uint32_t>>;
// The dense topic-word matrix of rows written out in a test.
Matrix dense(const Rows& rows) { return rectangular_matrix("beta", rows); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(SemanticCoherence, PairOrientationFollowsFirstAppearance) {
  // Top lists (3, 1) and (5, 1): compact numbers 3 -> 0, 1 -> 1, 5 -> 2, so topic 1's
  // denominator is word 1 (met in topic 0) although word 5 ranks first there.
  const Rows beta{{0, 0.3, 0, 0.5, 0, 0}, {0, 0.2, 0, 0, 0, 0.6}};
  const Docs docs{{3, 1, 1}, {3}, {1, 5}, {5, 9999}, {}, {1}};
  // Documents: word 3 in 2, word 1 in 3, word 5 in 2; (3, 1) together in 1, (1, 5) in 1.
  const auto c = semantic_coherence(beta, docs, 2);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_DOUBLE_EQ(c[0], std::log(1.01) - std::log(2.01));
  EXPECT_DOUBLE_EQ(c[1], std::log(1.01) - std::log(3.01));
}

TEST(SemanticCoherence, SumsEveryPairOfATopic) {
  const Rows beta{{0.5, 0.3, 0.2}};
  const Docs docs{{0, 1, 0}, {0, 2}, {0}};
  const double want = 2 * (std::log(1.01) - std::log(3.01)) + (std::log(0.01) - std::log(1.01));
  EXPECT_NEAR(semantic_coherence(beta, docs, 3)[0], want, 1e-14);
  EXPECT_NEAR(semantic_coherence(beta, docs, 50)[0], want, 1e-14);
}

TEST(SemanticCoherence, DegenerateInputsScoreZero) {
  const Rows beta{{0.5, 0.3, 0.2}, {0.1, 0.1, 0.8}};
  for (std::uint64_t m : {0u, 1u}) EXPECT_EQ(semantic_coherence(beta, Docs{{0, 1, 2}}, m), (std::vector<double>{0, 0}));
  EXPECT_EQ(semantic_coherence(beta, Docs{}, 3), (std::vector<double>{0, 0}));
  EXPECT_TRUE(semantic_coherence(Rows{}, Docs{{1}}, 3).empty());
  // Rows of different lengths are accepted: each gives its own top list (word 0, met first,
  // is the denominator of topic 1 although word 1 ranks first there).
  const auto ragged = semantic_coherence(Rows{{0.9}, {0.1, 0.2}}, Docs{{0, 1}, {0}}, 2);
  EXPECT_EQ(ragged[0], 0.0);
  EXPECT_NEAR(ragged[1], std::log(1.01) - std::log(2.01), 1e-14);
}

TEST(ResidualDispersion, WorkedExample) {
  const auto r = residual_dispersion(dense({{0.5, 0.5}}), Rows{{1.0}}, Docs{{0, 0, 1, 1}});
  EXPECT_TRUE(std::isnan(r.dispersion));
  EXPECT_EQ(r.df, -1.0);
  EXPECT_EQ(r.num_params, 1.0);
  EXPECT_EQ(r.statistic, 0.0);
  EXPECT_EQ(r.nhat, 2.0);
}

TEST(ResidualDispersion, PositiveDegreesOfFreedom) {
  // Document 0: q = (0.25, 0.75), n = 4, x = (2, 2): residuals 1/0.75 + 1/0.75 = 8/3;
  // document 1 matches q exactly. Mixing two topics gives the same q; token 7 >= V is ignored
  // and theta entries beyond K are unused.
  for (const auto& [beta, theta] :
       {std::pair{Rows{{0.25, 0.75}}, Rows{{1.0}, {1.0}}}, std::pair{Rows{{1, 0}, {0, 1}}, Rows{{0.25, 0.75, 9}, {0.25, 0.75}}}}) {
    const auto r = residual_dispersion(dense(beta), theta, Docs{{0, 0, 1, 1, 7}, {0, 1, 1, 1}});
    const double K = static_cast<double>(beta.size());
    EXPECT_NEAR(r.statistic, 8.0 / 3, 1e-12);
    EXPECT_EQ(r.nhat, 4.0);
    EXPECT_EQ(r.num_params, 1.0 * K + (K - 1) * 2);
    EXPECT_EQ(r.df, 4.0 - 2 - r.num_params);
    if (r.df > 0)
      EXPECT_NEAR(r.dispersion, r.statistic / r.df, 1e-12);
    else
      EXPECT_TRUE(std::isnan(r.dispersion));
  }
}

TEST(ResidualDispersion, EdgeCases) {
  // No theta rows: nothing visited, num_params (V - 1) K.
  auto r = residual_dispersion(dense({{0.5, 0.5}, {0.2, 0.8}}), Rows{}, Docs{{0}});
  EXPECT_EQ(r.statistic, 0.0);
  EXPECT_EQ(r.nhat, 0.0);
  EXPECT_EQ(r.num_params, 2.0);
  EXPECT_EQ(r.df, -4.0);
  EXPECT_TRUE(std::isnan(r.dispersion));
  // Surplus theta rows count in num_params; surplus documents are ignored.
  r = residual_dispersion(dense({{0.5, 0.5}, {0.2, 0.8}}), Rows{{1, 0}, {0, 1}, {1, 0}}, Docs{{0, 1}});
  EXPECT_EQ(r.num_params, 2.0 + 3.0);
  EXPECT_EQ(residual_dispersion(dense({{0.5, 0.5}}), Rows{{1.0}}, Docs{{0, 1}, {0, 0, 0}}).nhat, 2.0);
  // Only out-of-vocabulary tokens: the document is skipped.
  EXPECT_EQ(residual_dispersion(dense({{0.5, 0.5}}), Rows{{1.0}}, Docs{{2, 3}}).nhat, 0.0);
  // tol is compared strictly: n q = 1 is not above tol 1.
  EXPECT_EQ(residual_dispersion(dense({{0.5, 0.5}}), Rows{{1.0}}, Docs{{0, 1}}, 1.0).nhat, 0.0);
  EXPECT_EQ(residual_dispersion(dense({{0.5, 0.5}}), Rows{{1.0}}, Docs{{0, 1}}, 0.999).nhat, 2.0);
  // q of exactly 1 and 0 is clamped, so the statistic stays finite.
  r = residual_dispersion(dense({{1.0, 0.0}}), Rows{{1.0}}, Docs{{0}});
  EXPECT_TRUE(std::isfinite(r.statistic));
  EXPECT_EQ(r.nhat, 1.0);
  // A zero weight skips its topic, even one full of NaN.
  r = residual_dispersion(dense({{0.5, 0.5}, {kNaN, kNaN}}), Rows{{1.0, 0.0}}, Docs{{0, 1}});
  EXPECT_EQ(r.statistic, 0.0);
}

TEST(ResidualDispersion, RaggedBetaIsRefused) {
  try {
    residual_dispersion(dense({{0.5, 0.5}, {1.0}}), Rows{{0.0, 1.0}}, Docs{{0, 1}});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_STREQ(e.what(), "beta must be rectangular: row 1 has 1 entries, row 0 has 2");
  }
  // Ragged theta rows are fine: each uses min(K, its length) topics.
  EXPECT_EQ(residual_dispersion(dense({{0.5, 0.5}, {0.5, 0.5}}), Rows{{1.0}, {0.5, 0.5, 3}}, Docs{{0, 1}, {0, 1}}).nhat,
            4.0);
}

}  // namespace inspect_semantic_coherence_test
