/*
 * Checks fit_party_embeddings against a plain reimplementation kept here, then the placement,
 * analysis and record-checking functions that work on a trained model. reference_training consumes
 * the seeded generator in one fixed order (word rows, label rows, then the draws of each
 * document), so the bit-for-bit comparison holds just as long as the tested routine draws in that
 * same order. small_input supplies random training data, while model_of builds tiny models by hand
 * so that distances and positions can be stated exactly. The progress objects passed to the fits
 * count polls or ask for a stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/error.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/text_scaling/party_embeddings.hpp"
#include "models/text_scaling/party_embeddings_state.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace text_scaling_party_embeddings_test {

using namespace merova;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;

namespace {

// The training written out step by step, one slot at a time, with a bisection over the
// cumulative weights: what the batched, guided routine must reproduce bit for bit. Also
// counts the loss terms of each epoch.
struct Reference {
  // Receives the vectors and epoch losses; reference_training leaves its count and dimension
  // fields as constructed.
  PartyEmbeddingsModel model;
  // One entry per epoch, the divisor of that epoch's mean loss.
  std::vector<std::uint64_t> terms;
};

// The arithmetic is order-sensitive: floats are summed in index order and each random draw has a
// fixed place in the stream. Reordering a loop or merging two draws changes the low bits, and the
// comparison with the batched routine then fails.
Reference reference_training(const PartyEmbeddingsInput& in) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(in.seed);
  const std::size_t d = in.vector_size, v = in.num_words, labels = in.num_groups + in.num_controls;
  Reference r;
  auto init = [&](std::size_t n) {
    std::vector<float> out(n);
    // The top 24 bits fit a float exactly and give a value in [0, 1); shifting and dividing puts
    // the start values in [-0.5/d, 0.5/d). For d = 4 that is [-0.125, 0.125).
    for (auto& x : out) x = (static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f - 0.5f) / static_cast<float>(d);
    return out;
  };
  // Word rows must be drawn before label rows, since both come from the same stream. Output rows
  // start at zero and use no draws.
  std::vector<float> wv = init(v * d), lv = init(labels * d), ov(v * d, 0.0f);
  double total = 0;
  for (auto c : in.word_counts) total += c;
  std::vector<double> keep(v, 1.0), cum(v);
  for (std::size_t w = 0; w < v; ++w) {
    const double f = in.word_counts[w] / total;
    // Keep probability for a word of relative frequency f. With sample 0.01 and f 0.04 it is
    // (sqrt(4) + 1) * 0.25 = 0.75; with f 0.01 it would be 2 and is capped at 1. The guards leave
    // 1.0 where a division by zero would occur.
    if (in.sample > 0 && total > 0 && f > 0) keep[w] = std::min(1.0, (std::sqrt(f / in.sample) + 1) * in.sample / f);
    // Running sum of count^0.75, used to pick negatives. Counts below 1 are raised to 1, so an
    // unseen word still has weight and the sums strictly increase at these sizes.
    cum[w] = (w ? cum[w - 1] : 0.0) + std::pow(std::max<double>(in.word_counts[w], 1), 0.75);
  }
  std::uint64_t t_total = 0;
  for (const auto& doc : in.docs) t_total += doc.size();
  // At least 1, so the learning-rate fraction has a valid divisor even with no tokens or no
  // epochs.
  const double big_d = static_cast<double>(std::max<std::uint64_t>(t_total * in.iters, 1));
  std::uint64_t seen = 0;
  for (std::uint64_t epoch = 0; epoch < in.iters; ++epoch) {
    double loss = 0;
    std::uint64_t terms = 0;
    for (std::size_t di = 0; di < in.docs.size(); ++di) {
      std::vector<std::uint32_t> k;
      // A word whose keep value reaches 1 is taken without a draw. The short circuit matters:
      // drawing for it as well would shift the rest of the stream.
      for (auto w : in.docs[di])
        if (keep[w] >= 1 || keep[w] > uniform01(rng)) k.push_back(w);
      // Progress counts the full document, dropped words included, and is advanced before alpha is
      // computed. The last document of the last epoch therefore trains at min_learning_rate.
      seen += in.docs[di].size();
      const float alpha = static_cast<float>(std::max(
          in.learning_rate - (seen / big_d) * (in.learning_rate - in.min_learning_rate), in.min_learning_rate));
      std::vector<float*> members;
      for (std::size_t i = 0; i < k.size(); ++i) {
        // The effective half-width is drawn per position and lies between 1 and window: with
        // window 3 the remainders 0, 1, 2 give 3, 2, 1.
        const std::int64_t w = static_cast<std::int64_t>(in.window - rng.next_u32() % in.window);
        members.clear();
        // k has at least one entry here, so k.size() - 1 can't wrap. i - w may wrap as unsigned,
        // but converting it to int64 yields the negative value that max then lifts to 0.
        for (std::int64_t j = std::max<std::int64_t>(0, i - w); j <= std::min<std::int64_t>(k.size() - 1, i + w); ++j)
          if (j != static_cast<std::int64_t>(i)) members.push_back(&wv[k[j] * d]);
        // Taken before the label rows are appended, so that the divisor below can add 1 for the
        // group, or 2 with a control, and equal the number of rows summed.
        const std::size_t n_context = members.size();
        members.push_back(&lv[in.groups[di] * d]);
        if (in.controls) members.push_back(&lv[(in.num_groups + (*in.controls)[di]) * d]);
        std::vector<float> h(d, 0.0f), e(d, 0.0f);
        for (float* m : members)
          for (std::size_t c = 0; c < d; ++c) h[c] += m[c];
        const float inv = 1.0f / static_cast<float>(n_context + (in.controls ? 2 : 1));
        for (float& x : h) x *= inv;
        // Slot 0 is the true word with label 1, the later slots are drawn negatives with label 0.
        // h stays fixed throughout the slots, while e collects the correction for the input rows.
        for (std::uint64_t slot = 0; slot <= in.negative; ++slot) {
          std::uint32_t t = k[i];
          if (slot > 0) {
            const double x = uniform01(rng) * cum[v - 1];
            // Finds the first cumulative weight not below x; min keeps the index inside the
            // vocabulary should x exceed the last sum. A negative equal to the target is skipped
            // after its draw has been used, so the stream position doesn't depend on hits.
            t = static_cast<std::uint32_t>(std::min<std::size_t>(std::lower_bound(cum.begin(), cum.end(), x) - cum.begin(), v - 1));
            if (t == k[i]) continue;
          }
          float* o = &ov[t * d];
          float s = 0.0f;
          for (std::size_t c = 0; c < d; ++c) s += h[c] * o[c];
          // Beyond 6 in either direction the sigmoid is set to exactly 1 or 0, so a positive slot
          // scoring above 6 has g = 0 and changes nothing.
          const float sigma = s > 6 ? 1.0f : s < -6 ? 0.0f : 1.0f / (1.0f + std::exp(-s));
          const float g = ((slot == 0 ? 1.0f : 0.0f) - sigma) * alpha;
          for (std::size_t c = 0; c < d; ++c) {
            // e must read o[c] before the next statement updates it; swapping the two would feed
            // the new output row back into the input rows.
            e[c] += o[c] * g;
            o[c] += h[c] * g;
          }
          // The floor of 1e-7 bounds one term at about 16.1 and avoids log(0) when sigma was set
          // to 0 or 1.
          loss += -std::log(static_cast<double>(std::max(slot == 0 ? sigma : 1.0f - sigma, 1e-7f)));
          ++terms;
        }
        // Input rows change after the last slot. A word that stands twice in the window is listed
        // twice, so its row was summed twice into h and now receives e twice.
        for (float* m : members)
          for (std::size_t c = 0; c < d; ++c) m[c] += e[c];
      }
    }
    // An epoch without terms records 0.0 rather than 0/0.
    r.model.epoch_losses.push_back(terms ? loss / terms : 0.0);
    r.terms.push_back(terms);
  }
  r.model.word_vectors = wv;
  r.model.label_vectors = lv;
  return r;
}

// Documents over `v` words with Zipf-like frequencies, `groups` groups in turn.
PartyEmbeddingsInput small_input(std::size_t num_docs, std::size_t v, std::size_t length, std::uint64_t seed = 3) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  PartyEmbeddingsInput in;
  in.num_words = v;
  in.word_counts.assign(v, 0);
  for (std::size_t i = 0; i < num_docs; ++i) {
    std::vector<std::uint32_t> doc;
    // Documents 3, 10, 17 and so on are empty, so inputs of four or more documents cover the case
    // of a document with no tokens.
    const std::size_t len = i % 7 == 3 ? 0 : 1 + uniform_below(rng, length);
    for (std::size_t t = 0; t < len; ++t) {
      // The inner draw picks a bound from 1 to v and the outer one an id below it, which favours
      // low ids. For v = 2, id 0 comes up with probability 1/2 + 1/4 = 3/4.
      const auto w = static_cast<std::uint32_t>(uniform_below(rng, 1 + uniform_below(rng, v)));
      doc.push_back(w);
      // The counts are tallied from the very tokens generated, so frequencies used for subsampling
      // agree with the documents.
      ++in.word_counts[w];
    }
    in.docs.push_back(doc);
    in.groups.push_back(i % 3);
  }
  in.num_groups = 3;
  in.vector_size = 12;
  in.window = 3;
  in.negative = 5;
  in.iters = 2;
  in.seed = 11;
  return in;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Stricter than comparing floats: 0.0 and -0.0 differ here. The size test comes first because
  // memcmp would otherwise read past the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Both vectors are flat with d values per row. num_controls keeps its default, so a test that adds
// control rows to lv has to set it itself.
PartyEmbeddingsModel model_of(std::size_t words, std::size_t groups, std::size_t d, std::vector<float> wv,
                              std::vector<float> lv) {
  PartyEmbeddingsModel m;
  m.num_words = words;
  m.num_groups = groups;
  m.vector_size = d;
  m.word_vectors = std::move(wv);
  m.label_vectors = std::move(lv);
  return m;
}

}  // namespace

TEST(PartyEmbeddingsTraining, MatchesTheStepByStepTrainingBitForBit) {
  struct Case {
    const char* name;
    std::size_t v;
    double sample;
    bool controls;
    std::uint64_t negative, window;
  };
  // Two words make most negative draws hit the target (skipped, no loss term); 14 negatives
  // span two slot batches; a large sample keeps every word without a draw.
  for (const Case& c : {Case{"sample0", 40, 0.0, false, 5, 3}, Case{"subsampled", 40, 1e-2, true, 5, 4},
                        Case{"two_words", 2, 0.0, false, 5, 2}, Case{"many_negatives", 30, 1e-3, true, 14, 1},
                        Case{"wide", 25, 0.5, false, 3, 50}}) {
    // For the "wide" case, even f = 1 gives a keep value of (sqrt(2) + 1) * 0.5, about 1.21, hence
    // no draws; its window of 50 also exceeds the longest document of 15 tokens, so the bounds get
    // clamped at both ends.
    SCOPED_TRACE(c.name);
    PartyEmbeddingsInput in = small_input(40, c.v, 15);
    in.sample = c.sample;
    in.negative = c.negative;
    in.window = c.window;
    if (c.controls) {
      in.controls.emplace();
      // Control levels alternate 0, 1 over the documents; their rows follow the three group rows
      // in the label vectors, making 5 * 12 = 60 values.
      for (std::size_t i = 0; i < in.docs.size(); ++i) in.controls->push_back(i % 2);
      in.num_controls = 2;
    }
    const Reference want = reference_training(in);
    PollCounter progress;
    const PartyEmbeddingsModel got = fit_party_embeddings(in, progress);
    EXPECT_TRUE(same_bits(got.word_vectors, want.model.word_vectors));
    EXPECT_TRUE(same_bits(got.label_vectors, want.model.label_vectors));
    EXPECT_EQ(got.epoch_losses, want.model.epoch_losses);
    EXPECT_EQ(got.label_vectors.size(), (3 + in.num_controls) * in.vector_size);
    EXPECT_EQ(progress.polls, in.iters);  // 40 documents: only the end-of-epoch polls
    if (c.v == 2) {
      std::uint64_t positions = 0;
      for (const auto& doc : in.docs) positions += doc.size();
      EXPECT_LT(want.terms[0], positions * (in.negative + 1));  // skipped negatives count no term
    }
  }
}

TEST(PartyEmbeddingsTraining, DrawsAtSampleZeroAreOneWordPerPositionAndOneDoublePerNegative) {
  // A single document of one word id repeated: one group, no subsampling draws. After the
  // initial vectors the stream holds, per position, one u32 for the window and two u32 per
  // negative; so training a one-token document leaves the generator 1 + 2*negative words on.
  PartyEmbeddingsInput in;
  // Word counts here differ from the single token in docs; with sample 0 they matter just for the
  // weights of the negatives, 3^0.75 and 1.
  in.num_words = 2;
  in.word_counts = {3, 1};
  in.docs = {{0}};
  in.groups = {0};
  in.num_groups = 2;
  in.vector_size = 4;
  in.window = 2;
  in.negative = 3;
  in.sample = 0.0;
  in.iters = 1;
  const Reference want = reference_training(in);
  PollCounter progress;
  EXPECT_TRUE(same_bits(fit_party_embeddings(in, progress).word_vectors, want.model.word_vectors));
  // The group-only context: the hidden vector is the group row alone (divided by 1).
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(in.seed);
  // Replays the stream from the seed: 8 values for two word rows, then 8 for two label rows, each
  // of width 4. Calling these in the other order would swap the two sets.
  const std::vector<float> words = uniform_init_vectors(rng, 4, 8), labels = uniform_init_vectors(rng, 4, 8);
  for (float x : words) EXPECT_TRUE(x >= -0.125f && x < 0.125f);
  rng.next_u32();  // the window
  std::uint64_t hits = 0;
  // Word 0 owns the cumulative range up to 3^0.75, about 2.28 of 3.28. A draw inside it hits the
  // target and is skipped, so the expected terms are one positive plus 3 - hits negatives.
  for (int k = 0; k < 3; ++k) hits += uniform01(rng) * (std::pow(3.0, 0.75) + 1.0) <= std::pow(3.0, 0.75);
  EXPECT_EQ(want.terms[0], 1 + 3 - hits);
  // Values 4 to 7 are the row of group 1, which has no document and must keep its start values.
  EXPECT_TRUE(same_bits(std::vector<float>(labels.begin() + 4, labels.end()),
                        std::vector<float>(want.model.label_vectors.begin() + 4, want.model.label_vectors.end())));
}

TEST(PartyEmbeddingsTraining, EmptyEpochsRecordZeroAndPreconditionsAreInternalErrors) {
  PartyEmbeddingsInput in = small_input(5, 4, 3);
  for (auto& doc : in.docs) doc.clear();
  PollCounter progress;
  EXPECT_EQ(fit_party_embeddings(in, progress).epoch_losses, (std::vector<double>{0.0, 0.0}));
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. Group 3 is the first index out of range, as small_input uses groups 0 to 2.
  for (auto breaks : {+[](PartyEmbeddingsInput& x) { x.window = 0; }, +[](PartyEmbeddingsInput& x) { x.num_words = 0; },
                      +[](PartyEmbeddingsInput& x) { x.groups[0] = 3; }}) {
    PartyEmbeddingsInput bad = small_input(5, 4, 3);
    breaks(bad);
    EXPECT_THROW(fit_party_embeddings(bad, progress), InternalError);
  }
  PartyEmbeddingsInput huge = small_input(5, 4, 3);
  // Four words times this size doesn't fit in 64 bits, so the size must be checked before it is
  // multiplied. It is reported as a value error, unlike the broken preconditions above.
  huge.vector_size = std::numeric_limits<std::uint64_t>::max() / 2;
  EXPECT_EQ(value_error_of([&] { fit_party_embeddings(huge, progress); }), "vector_size is too large to allocate");
}

TEST(PartyEmbeddingsTraining, PollsEveryFewThousandDocumentsAndStopsOnRequest) {
  PartyEmbeddingsInput in = small_input(5000, 20, 4);
  in.iters = 1;
  PollCounter counter;
  fit_party_embeddings(in, counter);
  // One poll per full block of kPartyPollDocuments documents, plus the one at the end of the
  // single epoch.
  EXPECT_EQ(counter.polls, 5000 / kPartyPollDocuments + 1);
  PollCounter stop(1);
  EXPECT_THROW(fit_party_embeddings(in, stop), StopRequest);
}

TEST(PartyEmbeddingsPlacement, StandardisesAndOrientsEachColumn) {
  Rows rows{{1.0, 5.0, 2.0}, {2.0, 5.0, 4.0}, {3.0, 5.0, 0.0}};
  standardize_columns(rows);
  // Column 0 has mean 2 and population variance 2/3, column 2 mean 2 and variance 8/3, hence the
  // divisors. The constant column has no spread and becomes zeros.
  EXPECT_EQ(rows, (Rows{{-1.0 / std::sqrt(2.0 / 3.0), 0.0, 0.0}, {0.0, 0.0, 2.0 / std::sqrt(8.0 / 3.0)},
                        {1.0 / std::sqrt(2.0 / 3.0), 0.0, -2.0 / std::sqrt(8.0 / 3.0)}}));
  // One NaN makes the whole column's mean and spread unusable, and the column is expected to
  // become zeros.
  Rows nan{{std::nan("")}, {1.0}};
  standardize_columns(nan);
  EXPECT_EQ(nan, (Rows{{0.0}, {0.0}}));
  // Group 0 anchored positive: column 0 (negative there) flips, column 1 stays.
  Rows p{{-1.0, 2.0}, {1.0, -2.0}};
  orient_columns(p, {{0, 1.0}});
  EXPECT_EQ(p, (Rows{{1.0, 2.0}, {-1.0, -2.0}}));
  orient_columns(p, {{0, 0.0}, {1, 0.0}});  // all-zero values flip nothing
  EXPECT_EQ(p, (Rows{{1.0, 2.0}, {-1.0, -2.0}}));
}

TEST(PartyEmbeddingsPlacement, PadsBeyondTheVectorSizeAndLeavesControlRowsOut) {
  // Three groups and a control row in 2 dimensions; num_dims 3 >= d pads with zeros.
  const PartyEmbeddingsModel m = [] {
    PartyEmbeddingsModel x = model_of(1, 3, 2, {0, 0}, {1, 0, 0, 2, 3, 1, 9, 9});
    x.num_controls = 1;
    return x;
  }();
  // Eight label values make four rows of two; the (9, 9) control row must not appear among the
  // groups.
  EXPECT_EQ(group_vectors_f64(m), (Rows{{1, 0}, {0, 2}, {3, 1}}));
  PollCounter progress;
  const Rows placed = place_groups(m, 3, 13, {}, progress);
  ASSERT_EQ(placed.size(), 3u);
  for (const auto& row : placed) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[2], 0.0);
  }
  // With at least as many dimensions as the vectors have, the placement is expected to be the
  // standardised group vectors themselves, without rotation.
  Rows centred{{1, 0}, {0, 2}, {3, 1}};
  standardize_columns(centred);
  for (std::size_t g = 0; g < 3; ++g)
    for (std::size_t c = 0; c < 2; ++c) EXPECT_NEAR(placed[g][c], centred[g][c], 1e-12);
  EXPECT_EQ(value_error_of([&] { place_groups(m, std::numeric_limits<std::uint64_t>::max(), 13, {}, progress); }),
            "num_dims is too large to allocate");
}

TEST(PartyEmbeddingsAnalysis, DistanceNearestWordsAndGuidedPositions) {
  // Words: 0 and 2 equal (tie broken by id), 1 the opposite, 3 all zeros.
  const PartyEmbeddingsModel m = model_of(4, 3, 2, {1, 1, -1, -1, 1, 1, 0, 0}, {3, 3, 0, 1, -1, 0});
  // Groups (3, 3) and (0, 1) differ by 3 and 2.
  EXPECT_EQ(group_distance(m, 0, 1), std::sqrt(9.0 + 4.0));
  EXPECT_EQ(group_distance(m, 1, 1), 0.0);
  // Asking for 10 of 4 words returns 4. By cosine with (3, 3), words 0 and 2 score 1, the zero
  // word counts as 0 instead of 0/0, and word 1 comes last with -1.
  const auto near = nearest_words(m, 0, 10);
  ASSERT_EQ(near.size(), 4u);
  EXPECT_EQ(near[0].first, 0u);
  EXPECT_EQ(near[1].first, 2u);
  EXPECT_NEAR(near[0].second, 1.0, 1e-15);
  EXPECT_EQ(near[2], (std::pair<std::uint32_t, double>{3, 0.0}));
  EXPECT_EQ(near[3].first, 1u);
  EXPECT_TRUE(nearest_words(m, 0, 0).empty());

  const std::vector<std::string> vocab{"a", "b", "c", "d"};
  // "x" isn't in the vocabulary and is ignored, since "b" remains on its side. Group 0 points the
  // way of "a", the right-hand list, so it ends above group 2.
  const auto g = guided_positions(m, vocab, {"b", "x"}, {"a"});
  const auto swapped = guided_positions(m, vocab, {"a"}, {"b", "x"});
  double mean = 0, var = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(swapped[i], -g[i]);
    mean += g[i] / 3;
  }
  for (double x : g) var += (x - mean) * (x - mean) / 3;
  EXPECT_NEAR(mean, 0.0, 1e-15);
  EXPECT_NEAR(var, 1.0, 1e-12);
  EXPECT_GT(g[0], g[2]);
  // Identical lists cancel out, leaving no direction; zeros are expected, not NaN.
  EXPECT_EQ(guided_positions(m, vocab, {"a"}, {"a"}), (std::vector<double>{0, 0, 0}));
  // Lookup is case-sensitive, so "A" matches nothing. The right list is empty too, which shows
  // that the left one is checked first.
  EXPECT_EQ(value_error_of([&] { guided_positions(m, vocab, {"A"}, {}); }),
            "no left-lexicon words are in the vocabulary");
  EXPECT_EQ(value_error_of([&] { guided_positions(m, vocab, {"a"}, {}); }),
            "no right-lexicon words are in the vocabulary");
}

TEST(PartyEmbeddingsState, SettingsChecksAndRecordValidation) {
  struct Bad {
    void (*edit)(PartyEmbeddingsSettings&);
    const char* message;
  };
  // The first case breaks two settings at once and so fixes the order of the checks: num_dims is
  // reported before vector_size.
  for (const Bad& b : {Bad{[](auto& s) { s.num_dims = 0, s.vector_size = 1; }, "num_dims must be >= 1"},
                       Bad{[](auto& s) { s.vector_size = 1; }, "vector_size must be >= 2"},
                       Bad{[](auto& s) { s.window = 0; }, "window must be >= 1"},
                       Bad{[](auto& s) { s.negative = 0; }, "negative must be >= 1"},
                       Bad{[](auto& s) { s.learning_rate = std::nan(""); }, "learning_rate must be finite and > 0 (got NaN)"},
                       Bad{[](auto& s) { s.sample = -1e-7; }, "sample must be finite and >= 0 (got -0.0000001)"}}) {
    PartyEmbeddingsSettings s;
    b.edit(s);
    EXPECT_EQ(value_error_of([&] { checked_party_embeddings_settings(s); }), b.message);
  }
  PartyEmbeddingsSettings zero;
  zero.min_count = 0;
  EXPECT_EQ(checked_party_embeddings_settings(zero).min_count, 1u);

  PartyEmbeddingsSettings s;
  s.vector_size = 2;
  // Three words of width 2 give 6 values; two groups and one control of width 2 give 6 label
  // values.
  PartyEmbeddingsModel m = model_of(3, 2, 2, std::vector<float>(6, 0.5f), std::vector<float>(6, 0.25f));
  m.num_controls = 1;
  PartyEmbeddingsState good{m, s, true, {"x", "y"}, {"a", "b", "c"}, Rows{{0.5, 1.0}, {-0.5, -1.0}}, true};
  validate_record(good);
  struct Fault {
    void (*edit)(PartyEmbeddingsState&);
    const char* detail;
  };
  // Each edit breaks one agreement between counts and stored arrays. The huge num_controls must be
  // caught before it is added to num_groups, because 2 + (2^64 - 1) wraps to 1.
  for (const Fault& f : {Fault{[](auto& r) { r.settings.vector_size = 0; }, "settings: vector_size must be >= 2"},
                         Fault{[](auto& r) { r.num_words = 4; }, "num_words is 4, but the record holds 3"},
                         Fault{[](auto& r) { r.author_names.pop_back(); }, "num_groups is 2, but the record holds 1"},
                         Fault{[](auto& r) { r.word_vectors.pop_back(); }, "word_vectors holds 5 values, expected 3 x 2"},
                         Fault{[](auto& r) { r.num_controls = 0; }, "label_vectors holds 6 values, expected 2 x 2"},
                         Fault{[](auto& r) { r.num_controls = std::numeric_limits<std::uint64_t>::max(); },
                               "num_controls 18446744073709551615 is too large"},
                         Fault{[](auto& r) { (*r.author_positions)[1].pop_back(); },
                               "an author_positions row has 1 entries, expected 2"}}) {
    PartyEmbeddingsState bad = good;
    f.edit(bad);
    try {
      validate_record(bad);
      ADD_FAILURE() << f.detail;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("not a valid merova model file: ") + f.detail);
    }
  }
  // Not fitted, or fitted without vectors: only the settings are checked.
  PartyEmbeddingsState loose = good;
  // Unmarking word_vectors makes the record count as one without vectors, so the wrong num_words
  // set next goes unexamined.
  loose.held.set(loose.word_vectors, false);
  loose.num_words = 9;
  validate_record(loose);
  EXPECT_FALSE(party_embeddings_fit_of(std::move(loose)).with_fit);
}

}  // namespace text_scaling_party_embeddings_test
