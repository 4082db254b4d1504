// The STS model-file record: what a fit stores, a round trip, files that end early and
// records whose shapes disagree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/sts/fit_sts.hpp"
#include "models/sts/sts_state.hpp"
#include "modelfile/bytes.hpp"

namespace merova::sts_state_test {
namespace {

StsState fitted_state(bool keep_eta_cov, bool with_design) {
  std::vector<std::vector<std::string>> texts;
  std::vector<double> seeds;
  for (int d = 0; d < 12; ++d) {
    std::vector<std::string> doc;
    for (int n = 0; n < 8; ++n) doc.push_back("w" + std::to_string((d * 3 + n * (d % 4 + 1)) % 10));
    texts.push_back(std::move(doc));
    seeds.push_back(d % 2 == 0 ? 1.0 : -1.0);
  }
  Corpus corpus = build_corpus(std::move(texts), BuildOptions{}).corpus;
  StsFitOptions o;
  o.num_topics = 2;
  o.num_words = corpus.vocabulary.size();
  o.seeds = seeds;
  o.iters = 2;
  o.kappa.kind = KappaEstimatorKind::Ridge;
  o.keep_eta_cov = keep_eta_cov;
  std::vector<std::string> names;
  if (with_design) {
    Matrix x(12, 2, 1.0);
    for (std::size_t d = 0; d < 12; ++d) x(d, 1) = static_cast<double>(d % 3);
    o.design = x;
    names = {"(Intercept)", "x1"};
  }
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  StsFitResult fit = fit_sts(corpus.docs, o, rng, none);
  StsState s;
  hold_sts_fit(s, StsSettings{2, 13, true}, std::move(fit), std::move(corpus), keep_eta_cov, std::move(names));
  return s;
}

std::string decode_error(const std::vector<std::uint8_t>& body) {
  try {
    (void)decode_body<StsState>(body);
  } catch (const DecodeError& e) {
    return e.detail();
  }
  return "<no error>";
}

TEST(StsState, WhatAFitStoresAndARoundTrip) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    const StsState s = fitted_state(keep, keep);
    EXPECT_EQ(s.kept_eta_cov.has_value(), keep);
    EXPECT_EQ(s.eta_cov.rows, 0u);  // the 64-bit covariances are not kept
    EXPECT_EQ(s.sigma_estep.empty(), keep);  // the snapshot only without the covariances
    EXPECT_EQ(s.gamma.has_value(), keep);
    EXPECT_EQ(s.topic_names, (std::vector<std::string>{"topic_0", "topic_1"}));
    EXPECT_EQ(s.last_bound, s.bound_history.back());
    const StsState back = decode_body<StsState>(encode_body(s));
    EXPECT_EQ(back.topic_word, s.topic_word);
    EXPECT_EQ(back.kept_eta_cov, s.kept_eta_cov);
    EXPECT_EQ(back.kappa_sentiment, s.kappa_sentiment);
    EXPECT_EQ(back.bound_history, s.bound_history);
    EXPECT_EQ(back.initialization, s.initialization);
    EXPECT_TRUE(back.sigma_estep.empty());
    EXPECT_EQ(encode_body(back), encode_body(s));  // a decoded record encodes to its bytes
  }
}

TEST(StsState, EarlyEndsCutsAndShapes) {
  const StsState s = fitted_state(true, false);
  const std::vector<std::uint8_t> body = encode_body(s);
  StsState head;  // the same record up to the corpus, the later fields at their defaults
  head = s;
  head.last_bound = std::nan("");
  head.bound_history.clear();
  head.converged = false;
  head.topic_names.clear();
  head.initialization.reset();
  const std::vector<std::uint8_t> full_tail = encode_body(head);
  // Field 16 on takes 8 + 8 + 1 + 8 + 1 bytes in `head`.
  const std::size_t cut = full_tail.size() - (8 + 8 + 1 + 8 + 1);
  const std::vector<std::uint8_t> ended(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
  const StsState early = decode_body<StsState>(ended);
  EXPECT_TRUE(std::isnan(early.last_bound));
  EXPECT_TRUE(early.bound_history.empty());
  EXPECT_TRUE(early.topic_names.empty());
  EXPECT_FALSE(early.initialization.has_value());
  EXPECT_EQ(early.kappa_topic, s.kappa_topic);
  // Cut inside the corpus, or one byte into bound: not a valid file.
  EXPECT_NE(decode_error({body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut - 3)}), "<no error>");
  EXPECT_NE(decode_error({body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut + 1)}), "<no error>");
  // Shapes that disagree with K, 2K-1, V or D are refused.
  StsState bad = s;
  bad.sigma.pop_back();
  EXPECT_EQ(decode_error(encode_body(bad)), "sigma has 8 entries, expected 9");
  // kappa rows of unequal lengths (the file keeps each row with its own count) are read and then
  // refused by the record's checks, at the first row whose length is not V.
  const std::vector<std::uint8_t> rows = encode_body(merova::test::OneMatrix<MatrixRows>{s.kappa_sentiment});
  const auto at = std::search(body.begin(), body.end(), rows.begin(), rows.end());
  ASSERT_NE(at, body.end());
  std::vector<std::vector<double>> ragged(s.kappa_sentiment.rows);
  for (std::size_t r = 0; r < ragged.size(); ++r)
    ragged[r].assign(s.kappa_sentiment.row(r).begin(), s.kappa_sentiment.row(r).end());
  ragged[1].push_back(0.0);
  std::vector<std::uint8_t> uneven(body.begin(), at);
  const std::vector<std::uint8_t> uneven_rows = encode_body(ragged);
  uneven.insert(uneven.end(), uneven_rows.begin(), uneven_rows.end());
  uneven.insert(uneven.end(), at + static_cast<std::ptrdiff_t>(rows.size()), body.end());
  const std::size_t v = s.corpus->vocabulary.size();
  EXPECT_EQ(decode_error(uneven), "kappa_sentiment has " + std::to_string(v + 1) + " entries, expected " + std::to_string(v));
  bad = s;
  bad.eta_mean.cols = 2;
  bad.eta_mean.data.resize(bad.eta_mean.rows * 2);
  EXPECT_EQ(decode_error(encode_body(bad)), "eta_mean is 12 x 2, expected 12 x 3");
  bad = s;
  bad.feature_names = {"(Intercept)"};
  EXPECT_EQ(decode_error(encode_body(bad)), "1 feature names without gamma");
}

}  // namespace
}  // namespace merova::sts_state_test
