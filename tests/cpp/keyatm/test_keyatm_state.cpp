// The KeyATM sampler build: its input checks as one table, the token weights, and the seeded
// random start (one draw per token, keyword words on switch 1 in a topic that lists them).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "keyatm/keyatm_fixtures.hpp"
#include "models/keyatm/keyatm_state.hpp"
#include "support/errors.hpp"

namespace keyatm_state_test {

using namespace merova;
using namespace merova::keyatm_test;

namespace {

// One row of the table. The braces in the test fill these fields by position, so moving a field
// shifts every row. The document prior and the weighting aren't columns: build_error fixes them.
struct BuildCase {
  const char* name;
  Docs docs;
  std::uint64_t num_types;
  std::uint64_t num_topics;
  Keywords keywords;
  double beta, beta_keyword, gamma1, gamma2;
  std::string message;  // empty: the build succeeds
};

// Builds the case with a fixed seed and turns the outcome into a string, empty on success, so one
// comparison covers both passing and failing rows. Only InternalError is caught; an exception of
// an unrelated type leaves the helper and fails the whole test.
std::string build_error(const BuildCase& c) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  try {
    build_key_atm_state(c.docs, c.num_types, c.num_topics, c.keywords, 0.1, c.beta, c.beta_keyword, c.gamma1,
                        c.gamma2, KeyAtmWeighting::Unweighted, rng);
  } catch (const InternalError& e) {
    return e.what();
  }
  return "";
}

// Rows with two faults pin the order of the checks. "beta before gamma" has both beta and gamma1
// at zero and expects the beta message; in "duplicate before range" id 9 is both repeated and
// beyond 5 types; in "keywords before documents" keyword 6 and document word 7 are both out of
// range.
TEST(KeyAtmBuild, ChecksTheCoreInputsInOrder) {
  const Docs docs = {{0, 1, 2}, {3, 4}};
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const BuildCase cases[] = {
      {"valid", docs, 5, 3, {{0}, {1}, {}}, 0.1, 0.1, 1, 1, ""},
      {"no topics", docs, 5, 0, {}, 0.1, 0.1, 1, 1, "num_topics must be at least 1"},
      {"no documents", {}, 5, 1, {{}}, 0.1, 0.1, 1, 1, "docs must be non-empty"},
      {"keyword list count", docs, 5, 2, {{0}}, 0.1, 0.1, 1, 1, "keywords length must equal num_topics"},
      {"beta zero", docs, 5, 1, {{}}, 0.0, 0.1, 1, 1, "beta must be finite and positive (got 0)"},
      {"beta_key NaN", docs, 5, 1, {{}}, 0.1, nan, 1, 1, "beta_key must be finite and positive (got NaN)"},
      {"gamma1 negative", docs, 5, 1, {{}}, 0.1, 0.1, -1, 1, "gamma1 must be finite and positive (got -1)"},
      {"gamma2 infinite", docs, 5, 1, {{}}, 0.1, 0.1, 1, inf, "gamma2 must be finite and positive (got inf)"},
      {"beta before gamma", docs, 5, 1, {{}}, -0.0, 0.1, 0, 1, "beta must be finite and positive (got -0)"},
      {"subnormal prior passes", docs, 5, 1, {{}}, 0.1, 0.1, 5e-324, 1, ""},
      {"keyword topics first", docs, 5, 3, {{0, 1}, {}, {2}}, 0.1, 0.1, 1, 1,
       "keyword topics must be the first topics: topic 2 has keywords but an earlier topic's keyword list is empty"},
      {"empty first", docs, 5, 2, {{}, {0}}, 0.1, 0.1, 1, 1,
       "keyword topics must be the first topics: topic 1 has keywords but an earlier topic's keyword list is empty"},
      {"duplicate before range", docs, 5, 1, {{9, 2, 9}}, 0.1, 0.1, 1, 1, "topic 0 lists keyword id 9 more than once"},
      {"keyword out of range", docs, 5, 2, {{1}, {0, 5}}, 0.1, 0.1, 1, 1,
       "keyword id 5 in topic 1 is out of range (num_types = 5)"},
      {"keywords before documents", {{7}}, 5, 1, {{6}}, 0.1, 0.1, 1, 1,
       "keyword id 6 in topic 0 is out of range (num_types = 5)"},
      {"document word out of range", {{0}, {1, 5}}, 5, 1, {{}}, 0.1, 0.1, 1, 1,
       "document 1 has word id 5 out of range (num_types = 5)"},
  };
  // The whole text is compared, so the number formats count too: NaN, inf and -0 must print just
  // as the rows spell them.
  for (const BuildCase& c : cases) EXPECT_EQ(build_error(c), c.message) << c.name;
  // Tables beyond memory are refused before anything is allocated.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  // A table of 2^60 words by one topic would need 2^60 doubles, or 2^63 bytes. The message names
  // num_topics even though the word count is the large factor here.
  EXPECT_EQ(test_support::value_error_of([&] {
              build_key_atm_state(Docs{{0}}, std::uint64_t{1} << 60, 1, {{}}, 0.1, 0.1, 0.1, 1, 1,
                                  KeyAtmWeighting::Unweighted, rng);
            }),
            "num_topics is too large to allocate");
}

TEST(KeyAtmBuild, TokenWeights) {
  // Word 0 three times, word 1 once, word 2 never.
  const Docs docs = {{0, 1, 0}, {0}};
  // The build is a temporary, so the weights are returned by value and outlive it.
  auto weights = [&](KeyAtmWeighting m, Docs d) {
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
    return build_key_atm_state(d, 3, 1, {{}}, 0.1, 0.1, 0.1, 1, 1, m, rng).sampler.token_weights;
  };
  EXPECT_EQ(weights(KeyAtmWeighting::Unweighted, docs), (std::vector<double>{1, 1, 1}));
  // The weight is the token total over the word's count: 4 / 3 for word 0 and 4 / 1 for word 1.
  // Word 2 has count 0 and gets 1 instead of a division by zero.
  EXPECT_EQ(weights(KeyAtmWeighting::InverseFrequency, docs), (std::vector<double>{4.0 / 3.0, 4.0, 1.0}));
  const auto info = weights(KeyAtmWeighting::InformationTheory, docs);
  // The weight is -log2 of the word's share of the tokens: 3 of 4 for word 0, 1 of 4 for word 1,
  // which gives 2. The unused word 2 again gets 1, where the formula would be infinite.
  EXPECT_DOUBLE_EQ(info[0], -std::log2(0.75));
  EXPECT_DOUBLE_EQ(info[1], 2.0);
  EXPECT_EQ(info[2], 1.0);
  // One word type: -log2(1) = 0, so every count stays 0.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  // Two word types are declared, but only word 0 occurs, so its share is 1.
  const KeyAtmBuild one = build_key_atm_state(Docs{{0, 0}, {0}}, 2, 2, {{}, {}}, 0.1, 0.1, 0.1, 1, 1,
                                              KeyAtmWeighting::InformationTheory, rng);
  EXPECT_EQ(one.sampler.token_weights[0], 0.0);
  for (double v : one.sampler.doc_topic_counts.data) EXPECT_EQ(v, 0.0);
}

TEST(KeyAtmBuild, SeededRandomStart) {
  // Word 0 is listed by topics 0 and 1, word 2 by topic 0, word 3 by topic 1; the others by none.
  const Keywords keywords = {{0, 2}, {3, 0}, {}, {}};
  Docs docs = random_docs(40, 6, 7);
  docs[2] = {};  // empty documents consume no draw
  std::size_t tokens = 0;
  for (const auto& d : docs) tokens += d.size();
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(99);
  const KeyAtmBuild b =
      build_key_atm_state(docs, 6, 4, keywords, 0.5, 0.1, 0.2, 1, 1, KeyAtmWeighting::Unweighted, rng);
  // A second generator with the same seed must reproduce both the tables and the assignments,
  // which rules out hidden state in the build.
  auto again = seed_rng_from_u64<MultiplicativePcg128>(99);
  const KeyAtmBuild b2 =
      build_key_atm_state(docs, 6, 4, keywords, 0.5, 0.1, 0.2, 1, 1, KeyAtmWeighting::Unweighted, again);
  EXPECT_EQ(b.sampler, b2.sampler);
  EXPECT_EQ(b.token_assignments, b2.token_assignments);

  // Exactly one draw per token, and each token's pair follows from its draw.
  auto replay = seed_rng_from_u64<MultiplicativePcg128>(99);
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      // z is a bucket, twice the topic plus the switch. For word 0 the listing topics are {0, 1},
      // so a drawn index of 1 gives topic 1 on switch 1, bucket 3. The list is gathered in
      // ascending topic order because the drawn index points into it.
      const std::uint32_t w = docs[d][i], z = b.token_assignments.doc(d)[i];
      std::vector<std::uint32_t> listing;
      for (std::size_t k = 0; k < keywords.size(); ++k)
        for (std::uint64_t id : keywords[k])
          if (id == w) listing.push_back(static_cast<std::uint32_t>(k));
      if (listing.empty()) {
        EXPECT_EQ(z, 2 * uniform_index_scaled(replay, 4));
      } else {
        EXPECT_EQ(z, 2 * listing[uniform_index_scaled(replay, listing.size())] + 1);
      }
    }
  // Equal states show that the build took no draw beyond those replayed, neither for the empty
  // document nor at the end.
  EXPECT_EQ(replay.state(), rng.state());

  const KeyAtmSampler& s = b.sampler;
  EXPECT_EQ(s.num_keyword_topics, 2u);
  EXPECT_EQ(s.keyword_list_sizes, (std::vector<std::uint64_t>{2, 2, 0, 0}));
  EXPECT_EQ(s.alpha, 0.5);
  EXPECT_TRUE(s.log_likelihood_history.empty() && !s.alpha_vector && !s.time_model && !s.converged);
  // Unweighted: whole counts whose totals add up to the token count.
  double total = 0.0;
  // A token counts in topic_totals on switch 0 and in keyword_totals on switch 1, never in both,
  // so the two sums together cover each token once.
  for (std::size_t k = 0; k < 4; ++k) total += s.topic_totals[k] + s.keyword_totals[k];
  EXPECT_EQ(total, static_cast<double>(tokens));
  expect_consistent(b, docs, 0.0);
  // Slots: word 0 is (0, 0) and (1, 1); word 3 is (1, 0).
  const KeyAtmKeywordSlots& sl = b.word_keyword_slots;
  // A word's slots lie between begin and end, one per listing topic. Word 0 stands second in topic
  // 1's list {3, 0}, hence position 1. The cell is the topic's offset plus that position.
  ASSERT_EQ(sl.end(0) - sl.begin(0), 2u);
  EXPECT_EQ(sl.topic[sl.begin(0)], 0u);
  EXPECT_EQ(sl.topic[sl.begin(0) + 1], 1u);
  EXPECT_EQ(sl.position[sl.begin(0) + 1], 1u);
  EXPECT_EQ(sl.cell[sl.begin(3)], s.keyword_offsets[1] + 0);
}

}  // namespace

}  // namespace keyatm_state_test
