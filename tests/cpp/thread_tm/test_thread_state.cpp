// The ThreadTM record: what a fit stores, a bit-for-bit round trip, the constructor's record,
// and the decoded records that load must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/thread_tm/fit.hpp"
#include "models/thread_tm/state.hpp"
#include "thread_tm/thread_fixtures.hpp"

namespace merova::thread_tm_thread_state_test {
namespace {

using thread_test::fitted_state;

// Turns the outcome of a decode into text the tests can search: the detail of a DecodeError, or a
// sentinel when the decode succeeds. The sentinel contains none of the expected details, so a
// record that loads by mistake fails its case. Another exception type passes through and fails the
// test.
std::string decode_error(const std::vector<std::uint8_t>& body) {
  try {
    (void)decode_body<ThreadTmState>(body);
  } catch (const DecodeError& e) {
    return e.detail();
  }
  return "<no error>";
}

// Compares representations, since == is false for two equal NaNs and true for 0.0 against -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ThreadTmState, WhatAFitStoresAndABitForBitRoundTrip) {
  for (bool content : {false, true}) {
    SCOPED_TRACE(content);
    ThreadTmState s = fitted_state(content);
    const std::size_t d = s.parents.size();
    ASSERT_EQ(s.doc_topic.rows, d);
    ASSERT_EQ(s.doc_topic.cols, 3u);
    for (std::size_t r = 0; r < d; ++r) {
      double sum = 0;
      for (double p : s.doc_topic.row(r)) sum += p;
      // A row holds a document's topic proportions, so it has to sum to 1 up to rounding.
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    EXPECT_EQ(s.group_prevalence.rows, 2u);
    // Without a content model there is still one level, but the per-group topic-word array is
    // empty; with the fixture's two levels both sizes become 2.
    EXPECT_EQ(s.num_content_levels, content ? 2u : 1u);
    EXPECT_EQ(s.topic_word_by_group.d0, content ? 2u : 0u);
    EXPECT_TRUE(std::isnan(s.reserved_pair.first));
    s.p0 = -std::numeric_limits<double>::quiet_NaN();  // a NaN with another sign bit must survive
    const std::vector<std::uint8_t> body = encode_body(s);
    const ThreadTmState back = decode_body<ThreadTmState>(body);
    // Comparing encoded bytes covers whatever the encoder writes and works for the NaN fields,
    // which a comparison by value would report as different.
    EXPECT_EQ(encode_body(back), body);
    EXPECT_TRUE(same_bits(back.p0, s.p0));
    EXPECT_TRUE(same_bits(back.reserved_pair.second, s.reserved_pair.second));
    EXPECT_TRUE(back.fitted);
  }
}

TEST(ThreadTmState, TheConstructorsRecord) {
  ThreadTmState s;
  // Setting blend_alpha and leaving blend_beta unset puts a present and an absent optional side by
  // side in the bytes.
  s.settings.coupling = "blend";
  s.settings.blend_alpha = 0.25;
  const std::vector<std::uint8_t> body = encode_body(s);
  // 3 x u64, the string "blend", tag 1 + f64, tag 0, 5 f64, fitted 0, ...
  ASSERT_GT(body.size(), 8u * 3 + 8 + 5 + 9 + 1 + 40 + 1);
  // Offset 37 is 24 bytes of u64 values, 8 bytes ahead of the text and 5 characters. The tag there
  // is followed by an 8-byte double, which puts the second tag at 46 and, after one tag byte and
  // five doubles, the fitted flag at 87.
  EXPECT_EQ(body[8 * 3 + 8 + 5], 1);
  EXPECT_EQ(body[8 * 3 + 8 + 5 + 9], 0);
  EXPECT_EQ(body[8 * 3 + 8 + 5 + 10 + 40], 0);  // fitted
  const ThreadTmState back = decode_body<ThreadTmState>(body);
  EXPECT_EQ(back.num_content_levels, 1u);
  EXPECT_FALSE(back.corpus.has_value());
  EXPECT_EQ(back.settings.blend_alpha, 0.25);
}

TEST(ThreadTmState, LoadRefusesRecordsThatDisagree) {
  struct Case {
    const char* name;
    // Edits a valid record in place; detail is a fragment of the refusal that the edit must cause.
    std::function<void(ThreadTmState&)> damage;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"one topic", [](ThreadTmState& s) { s.settings.num_topics = 1; }, "num_topics must be >= 2"},
      {"em_iters 0", [](ThreadTmState& s) { s.settings.em_iters = 0; }, "em_iters must be >= 1"},
      {"coupling", [](ThreadTmState& s) { s.settings.coupling = "Root"; }, "coupling must be"},
      {"pin without blend", [](ThreadTmState& s) { s.settings.blend_beta = 0.5; }, "only valid with coupling"},
      {"huge K", [](ThreadTmState& s) { s.settings.num_topics = std::uint64_t{1} << 62; }, "topic_word has 3 rows"},
      {"short vocabulary", [](ThreadTmState& s) { s.vocabulary.pop_back(); }, "topic_word has 12 columns"},
      {"doc_eta", [](ThreadTmState& s) { s.doc_eta = Matrix(2, 2); }, "doc_eta has 2 rows"},
      {"covariance", [](ThreadTmState& s) { s.doc_topic_var_full[0].push_back(1.0); }, "doc_topic_var_full"},
      {"groups", [](ThreadTmState& s) { s.group_labels.push_back("x"); }, "group_prevalence has 2 rows"},
      {"sigma_edge", [](ThreadTmState& s) { s.sigma_edge.assign(3, 0.0); }, "sigma_edge has 3 entries"},
      {"cycle", [](ThreadTmState& s) { s.parents[0] = 1; s.parents[1] = 0; }, "parents contains a cycle"},
      {"self parent", [](ThreadTmState& s) { s.parents[2] = 2; }, "parents[2] points at itself"},
      {"parent range", [](ThreadTmState& s) { s.parents[1] = 1000; }, "parents[1] = 1000 out of range"},
      {"covariate", [](ThreadTmState& s) { s.covariates[3] = 2; }, "covariate group 2 is out of range"},
      {"covariate count", [](ThreadTmState& s) { s.covariates.pop_back(); }, "covariates has"},
      {"content levels", [](ThreadTmState& s) { s.num_content_levels = 0; }, "num_content_levels is 0"},
      {"stray content", [](ThreadTmState& s) { s.content_labels = {"a"}; }, "content deviations without"},
      {"corpus docs", [](ThreadTmState& s) { s.corpus->docs.pop_back(); s.corpus->doc_names.pop_back();
                                              // The per-document lists shrink together, so they
                                              // still agree with one another and the mismatch is
                                              // with the record's document count.
                                              s.corpus->doc_labels.pop_back(); }, "corpus documents has"},
  };
  const ThreadTmState good = fitted_state(false);
  // The undamaged record must load first, otherwise a refusal below could have a cause other than
  // the damage.
  ASSERT_EQ(decode_error(encode_body(good)), "<no error>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps one case's damage out of the next.
    ThreadTmState s = good;
    c.damage(s);
    EXPECT_NE(decode_error(encode_body(s)).find(c.detail), std::string::npos) << decode_error(encode_body(s));
  }
  ThreadTmState content = fitted_state(true);
  ASSERT_EQ(decode_error(encode_body(content)), "<no error>");
  // Twelve columns equal the vocabulary size, so the single row is what the refusal has to name.
  content.kappa_cov = Matrix(1, 12);
  EXPECT_NE(decode_error(encode_body(content)).find("kappa_cov has 1 rows"), std::string::npos);
  // An unfitted record is checked for its settings only.
  ThreadTmState unfitted;
  // Document 0 is its own parent here, which a fitted record would be refused for.
  unfitted.parents = {0};
  EXPECT_EQ(decode_error(encode_body(unfitted)), "<no error>");
}

}  // namespace
}  // namespace merova::thread_tm_thread_state_test
