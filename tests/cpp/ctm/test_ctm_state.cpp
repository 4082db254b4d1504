// The CTM state record: what a fit stores, its model-file encoding, and the checks that a
// decoded record passes before an object is built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "ctm/ctm_fixtures.hpp"
#include "models/ctm/ctm_state.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/ctm/posterior.hpp"

namespace ctm_state_test {

using namespace merova;
using namespace merova::ctm_test;

namespace {

// The expected messages further down spell these sizes out as literals, such as "3 x 24" and "40 x
// 2", so changing one here means rewriting those strings. Each planted topic owns a block of V / K
// = 8 words.
constexpr std::size_t K = 3, V = 24, D = 40;

// Wraps the planted token ids in a full corpus. `p` must have been drawn with V words and D
// documents, because names, labels and counts are sized from these constants and each id indexes
// `word_counts` directly.
Corpus corpus_of(const PlantedCorpus& p) {
  Corpus c;
  for (std::size_t w = 0; w < V; ++w) c.vocabulary.push_back("w" + std::to_string(w));
  c.docs = p.docs;
  for (std::size_t d = 0; d < D; ++d) c.doc_names.push_back("doc_" + std::to_string(d));
  c.doc_labels.assign(D, "");
  c.word_counts.assign(V, 0);
  for (const auto& doc : c.docs)
    for (std::uint32_t id : doc) ++c.word_counts[id];
  // Runs last because it works from the finished documents and vocabulary.
  count_doc_freqs(c);
  return c;
}

// Both seeds are fixed, so two calls differ only in `keep_eta_cov` and their fitted values can be
// compared exactly.
CtmState fitted_state(bool keep_eta_cov) {
  const PlantedCorpus p = planted_corpus(K, V, D, 20, identity_sigma(K - 1), Matrix(), 5);
  CtmBatchOptions o;
  o.num_topics = K;
  o.num_words = V;
  o.iters = 4;
  o.keep_eta_cov = keep_eta_cov;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  NoProgress none;
  CtmFitResult r = fit_ctm_batch(p.docs, o, rng, none);
  // These settings are recorded, not used by the run above: the fit follows `o`. That is why a
  // state can hold `init_spectral` false while its `initialization`, which the fit reports, is
  // "spectral".
  const CtmSettings settings{K, 0.25, 3, false, "diagonal"};
  CtmState s;
  hold_eta_fit(s, settings, std::move(r), corpus_of(p));
  return s;
}

// Encodes the record as it stands, damaged or not, and returns the detail of the DecodeError
// raised on reading it back. An exception of another type is not caught and fails the calling
// test.
std::string decode_error(const CtmState& s) {
  try {
    (void)decode_body<CtmState>(encode_body(s));
  } catch (const DecodeError& e) {
    return e.detail();
  }
  return "<no error>";
}

}  // namespace

TEST(CtmState, WhatAFitStores) {
  const CtmState kept = fitted_state(true);
  EXPECT_TRUE(kept.fitted);
  EXPECT_EQ(kept.settings.num_topics, K);
  EXPECT_EQ(kept.settings.sigma_shrink, 0.25);
  EXPECT_FALSE(kept.settings.init_spectral);
  EXPECT_EQ(kept.settings.variational, "diagonal");
  EXPECT_EQ(kept.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
  // The topic shares and their correlation are derived from `eta_mean`, so recomputing them with
  // the same functions must give equal values, without a tolerance.
  EXPECT_EQ(kept.doc_topic, doc_topic_from_eta(kept.eta_mean));
  EXPECT_EQ(kept.topic_correlation, topic_correlation_from_theta(kept.doc_topic));
  ASSERT_TRUE(kept.eta_cov);
  EXPECT_EQ(kept.eta_cov->d0, D);
  EXPECT_EQ(kept.eta_cov->d1, K - 1);
  // The E-step parameters serve to recompute dropped covariances, so a record that keeps `eta_cov`
  // leaves them empty. The dropped case below holds them instead, with (3 - 1) * (3 - 1) = 4
  // entries in `sigma_estep`.
  EXPECT_TRUE(kept.sigma_estep.empty());
  EXPECT_EQ(kept.topic_word_estep.rows, 0u);
  EXPECT_EQ(kept.last_bound, kept.bound_history.back());
  EXPECT_EQ(kept.initialization, "spectral");

  const CtmState dropped = fitted_state(false);
  EXPECT_FALSE(dropped.eta_cov);
  EXPECT_EQ(dropped.sigma_estep.size(), (K - 1) * (K - 1));
  EXPECT_EQ(dropped.topic_word_estep.rows, K);
  // Dropping the covariances changes what is stored, not the path of the fit.
  EXPECT_EQ(dropped.eta_mean, kept.eta_mean);
}

TEST(CtmState, ModelFileFieldsRoundTrip) {
  CtmState s = fitted_state(true);
  // Names other than the defaults "topic_0" and so on show that the names come from the file and
  // are not regenerated.
  s.topic_names = {"a", "b", "c"};
  const std::vector<std::uint8_t> body = encode_body(s);
  EXPECT_EQ(body.size(), encoded_size(s));
  // The five leading fields at their fixed places, then the topic_word tag.
  std::uint64_t k = 0;
  // `num_topics` fills bytes 0 to 7 and `sigma_shrink` bytes 8 to 15. The single-byte fields start
  // at 24, and the seed is checked after decoding instead.
  std::memcpy(&k, body.data(), 8);
  EXPECT_EQ(k, K);
  double shrink = 0;
  std::memcpy(&shrink, body.data() + 8, 8);
  EXPECT_EQ(shrink, 0.25);
  EXPECT_EQ(body[24], 0);  // init "random"
  EXPECT_EQ(body[25], 1);  // fitted
  EXPECT_EQ(body[26], 1);  // topic_word present

  const CtmState back = decode_body<CtmState>(body);
  EXPECT_EQ(back.topic_word, s.topic_word);
  EXPECT_EQ(back.doc_topic, s.doc_topic);
  EXPECT_EQ(back.topic_correlation, s.topic_correlation);
  EXPECT_EQ(back.eta_mean, s.eta_mean);
  ASSERT_TRUE(back.eta_cov);
  // Compares the raw bytes of the covariances, which are stored as 4-byte floats.
  EXPECT_EQ(std::memcmp(back.eta_cov->data.data(), s.eta_cov->data.data(), s.eta_cov->data.size() * 4), 0);
  EXPECT_EQ(back.mu, s.mu);
  EXPECT_EQ(back.sigma, s.sigma);
  EXPECT_EQ(back.corpus, s.corpus);
  EXPECT_EQ(back.last_bound, s.last_bound);
  EXPECT_EQ(back.bound_history, s.bound_history);
  EXPECT_EQ(back.topic_names, s.topic_names);
  EXPECT_EQ(back.settings.variational, s.settings.variational);
  EXPECT_EQ(back.initialization, s.initialization);
  EXPECT_EQ(back.settings.seed, 3u);

  // A decoded record encodes to the bytes it came from.
  EXPECT_EQ(encode_body(back), body);

  // The arrays' value counts are checked as they are read, before the record's own checks: a
  // topic_word claiming one row more than its values fill.
  std::vector<std::uint8_t> grown = body;
  const std::uint64_t rows = K + 1;
  // Offset 27 is the byte after the presence tag at 26, where the row count starts. Claiming 4
  // rows asks for 4 x 24 = 96 values while the file holds 3 x 24 = 72.
  std::memcpy(grown.data() + 27, &rows, 8);
  try {
    (void)decode_body<CtmState>(grown);
    ADD_FAILURE() << "a short topic_word was read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "corrupt saved 2-D array: data too short: shape 4 x 24 needs 96 values, found 72");
  }

  // The E-step extras are never written.
  CtmState dropped = fitted_state(false);
  const CtmState d = decode_body<CtmState>(encode_body(dropped));
  EXPECT_FALSE(d.eta_cov);
  EXPECT_TRUE(d.sigma_estep.empty());
  EXPECT_EQ(d.topic_word_estep.rows, 0u);
}

TEST(CtmState, FittedRecordsMustBeWhole) {
  const CtmState good = fitted_state(true);
  EXPECT_EQ(decode_error(good), "<no error>");
  // Each entry pairs one kind of damage with the first message it must cause. The extra word is
  // added to the vocabulary and both count arrays together, so the corpus still agrees with itself
  // and the mismatch shows up at `topic_word`.
  const std::vector<std::pair<std::function<void(CtmState&)>, std::string>> cases = {
      {[](CtmState& s) { s.settings.num_topics = 1; }, "num_topics is 1; a fitted model has at least 2"},
      {[](CtmState& s) { s.settings.num_topics = 4; }, "topic_word is 3 x 24, expected 4 x 24"},
      {[](CtmState& s) { s.corpus.reset(); }, "fitted model without its training corpus"},
      {[](CtmState& s) { s.corpus->vocabulary.push_back("extra"), s.corpus->doc_freqs.push_back(0),
                                                                     s.corpus->word_counts.push_back(0); },
       "topic_word is 3 x 24, expected 3 x 25"},
      {[](CtmState& s) { s.held.set(s.doc_topic, false); }, "fitted model without doc_topic"},
      {[](CtmState& s) { s.topic_correlation = Matrix(2, 2); }, "topic_correlation is 2 x 2, expected 3 x 3"},
      {[](CtmState& s) { s.eta_mean = Matrix(D, 3); }, "eta_mean is 40 x 3, expected 40 x 2"},
      {[](CtmState& s) { s.eta_cov->d0 = 39, s.eta_cov->data.resize(39 * 4); }, "eta_cov is 39 x 2 x 2, expected 40 x 2 x 2"},
      {[](CtmState& s) { s.mu.push_back(0.0); }, "mu has 3 entries, expected 2"},
      {[](CtmState& s) { s.sigma.clear(); }, "sigma has 0 entries, expected 4"},
      {[](CtmState& s) { s.topic_names = {"a"}; }, "topic_names has 1 entries, expected 3"},
      {[](CtmState& s) { s.settings.variational = "other"; }, "settings: variational must be 'laplace' or 'diagonal'"},
  };
  for (const auto& [damage, message] : cases) {
    // A fresh copy for each case keeps one kind of damage from hiding the next.
    CtmState s = good;
    damage(s);
    EXPECT_EQ(decode_error(s), message);
  }
  // Without a fit the record restores its settings, checked as the constructor checks them;
  // nothing else is looked at.
  CtmState unfitted;
  unfitted.settings.num_topics = 3;
  // Three entries would be refused in a fitted record with K = 3, which needs two, so passing here
  // shows that `mu` is not checked without a fit.
  unfitted.mu = {1.0, 2.0, 3.0};
  EXPECT_EQ(decode_error(unfitted), "<no error>");
  // The same `num_topics` of 1 gives another message than in a fitted record, since here the
  // settings check reports it.
  const std::vector<std::pair<std::function<void(CtmState&)>, std::string>> unfitted_cases = {
      {[](CtmState& s) { s.settings.num_topics = 1; }, "settings: num_topics must be >= 2"},
      {[](CtmState& s) { s.settings.sigma_shrink = 1.5; }, "settings: sigma_shrink must be in [0, 1]"},
      {[](CtmState& s) { s.settings.variational = "other"; }, "settings: variational must be 'laplace' or 'diagonal'"},
  };
  for (const auto& [damage, message] : unfitted_cases) {
    CtmState s = unfitted;
    damage(s);
    EXPECT_EQ(decode_error(s), message);
  }
  // ... and holds no arrays: each is written absent.
  const CtmState blank = decode_body<CtmState>(encode_body(unfitted));
  EXPECT_FALSE(blank.held(blank.topic_word) || blank.held(blank.doc_topic) || blank.held(blank.topic_correlation) ||
               blank.held(blank.eta_mean));
  // No names: valid, the loader gives the defaults for the K the arrays confirm.
  CtmState unnamed = good;
  // An empty list is accepted, whereas the single name in the cases above is refused: the names
  // are either all there or absent.
  unnamed.topic_names.clear();
  EXPECT_EQ(decode_error(unnamed), "<no error>");
}

TEST(CtmState, SettingsChecksInOrder) {
  // An empty message means valid, and both ends of the `sigma_shrink` range, 0 and 1, are allowed.
  // Entries with several bad values fix the order of the checks: {1, 2.0, ..., "x"} reports only
  // `num_topics`. NaN must be refused although it compares false with both bounds.
  const std::vector<std::pair<CtmSettings, std::string>> cases = {
      {{3, 0.0, 1, true, "laplace"}, ""},
      {{2, 1.0, 1, true, "diagonal"}, ""},
      {{1, 2.0, 1, true, "x"}, "num_topics must be >= 2"},
      {{3, -0.01, 1, true, "x"}, "sigma_shrink must be in [0, 1]"},
      {{3, std::nan(""), 1, true, "laplace"}, "sigma_shrink must be in [0, 1]"},
      {{3, 0.5, 1, true, "Laplace"}, "variational must be 'laplace' or 'diagonal'"},
  };
  for (const auto& [s, message] : cases) EXPECT_EQ(ctm_settings_error(s, "spectral"), message);
  // "x" is also a bad `variational`, so this shows that `init` is checked before it, and that case
  // matters.
  EXPECT_EQ(ctm_settings_error({3, 0.5, 1, true, "x"}, "Random"), "init must be 'spectral' or 'random'");
}

}  // namespace ctm_state_test
