/*
 * Checks the InfoCTM model bottom up: building word links from a dictionary, the alignment loss
 * that uses them, whole fits of two small corpora, and the checks made on a stored state. Links
 * run from build_link_mask through link_words_by_embedding, which may widen them, into
 * topic_alignment_mi_loss, where they mark the positive pairs. The loss is compared with a dense
 * reference written here and with central differences. Decoders are stored K x V, but normalised
 * columns and their gradient buffers are V x K, so indices change form between the two. Inputs are
 * drawn from fixed seeds, which lets separate runs be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/infoctm/infoctm_fit.hpp"
#include "models/infoctm/infoctm_state.hpp"
#include "models/infoctm/word_links.hpp"
#include "support/errors.hpp"
#include "support/finite_difference.hpp"
#include "support/progress.hpp"

namespace infoctm_test {

using namespace merova;
using merova::test_support::check_gradient;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;

namespace {

std::vector<std::string> words(const char* prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Writes 1.0 rather than adding, so a column listed twice in a row would look the same as one
// listed once. The num_positives checks are what would show a repeat.
Rows dense_of(const LinkRows& l) {
  Rows d(l.rows.size(), std::vector<double>(l.cols, 0.0));
  for (std::size_t i = 0; i < l.rows.size(); ++i)
    for (auto j : l.rows[i]) d[i][j] = 1.0;
  return d;
}

// The alignment loss of one direction written densely, exactly as the model describes it:
// P and N as full 0/1 tables, a V_X x V_Y score-gradient table, then its two products.
double dense_mi_loss(const NormalisedColumns& x, const NormalisedColumns& y, const Rows& p, double tau,
                     std::vector<double>& acc_x, std::vector<double>& acc_y) {
  const std::size_t vx = x.vocab_size, vy = y.vocab_size, k = x.num_topics;
  double loss = 0.0;
  Rows s(vx, std::vector<double>(vy, 0.0));
  for (std::size_t d = 0; d < vx; ++d) {
    std::vector<double> sc(vy), m(vy), den(vy);
    // The row's largest score is subtracted before exp, so m stays at most 1 and cannot overflow
    // however small tau is. The shift cancels between the score and the log apart from the 1e-10
    // term, which is why the gradient below treats g as a constant.
    double g = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < vy; ++i) {
      double dot = 0.0;
      for (std::size_t t = 0; t < k; ++t) dot += x.normalised[d * k + t] * y.normalised[i * k + t];
      sc[i] = dot / tau;
      if (sc[i] > g) g = sc[i];
    }
    // Sum over the unlinked words only; a positive's denominator is its own m plus this sum, so
    // the positives of a row do not compete with one another.
    double v = 0.0;
    for (std::size_t i = 0; i < vy; ++i) {
      m[i] = std::exp(sc[i] - g);
      v += m[i] * (1.0 - p[d][i]);
    }
    // Sum of 1/den over the positives: the factor by which the negatives' scores feed into the
    // loss. It has to be complete before the gradient row is filled. A row without links keeps r =
    // 0, and so gives no loss and no gradient.
    double r = 0.0;
    for (std::size_t i = 0; i < vy; ++i) {
      den[i] = m[i] + v + 1e-10;
      if (p[d][i] > 0) {
        loss += -p[d][i] * (sc[i] - g - std::log(den[i]));
        r += p[d][i] / den[i];
      }
    }
    // Derivative of the loss by score i: m/den - 1 for a positive, m * r for a negative. With
    // scores (2, 1) and the first linked, m = (1, 0.368) and den = 1.368, so the loss is 0.313 and
    // the gradient (-0.269, 0.269).
    for (std::size_t i = 0; i < vy; ++i) s[d][i] = (p[d][i] / den[i] + (1.0 - p[d][i]) * r) * m[i] - p[d][i];
  }
  std::vector<double> gx(vx * k, 0.0), gy(vy * k, 0.0);
  for (std::size_t d = 0; d < vx; ++d)
    for (std::size_t i = 0; i < vy; ++i) {
      if (s[d][i] == 0.0) continue;
      // The score is dot / tau, so the chain rule brings in the same division once more.
      const double c = s[d][i] / tau;
      for (std::size_t t = 0; t < k; ++t) {
        gx[d * k + t] += c * y.normalised[i * k + t];
        gy[i * k + t] += c * x.normalised[d * k + t];
      }
    }
  // gx and gy are gradients by the normalised columns; this step carries them back to the raw
  // decoder columns, the same quantity the sparse form reports.
  normalise_columns_backward(gx, x, acc_x);
  normalise_columns_backward(gy, y, acc_y);
  return loss;
}

std::vector<double> random_values(std::size_t n, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<double> out(n);
  for (double& x : out) x = uniform01(rng) * 2.0 - 1.0;
  return out;
}

// Word links of a 6 x 5 pair of vocabularies: a few dictionary pairs, one row and one column
// without links.
struct SmallPair {
  std::vector<std::string> va = words("a", 6), vb = words("b", 5);
  // a3 and b4 are the words left without a pair. a1, b0 and b3 have two links each, so rows with
  // several positives occur in both directions.
  WordPairs dict{{"a0", "b0"}, {"a1", "b0"}, {"a1", "b3"}, {"a2", "b2"}, {"a4", "b3"}, {"a5", "b1"}};
  Rows emb_a, emb_b;
  SmallPair() {
    const auto ea = random_values(6 * 3, 7), eb = random_values(5 * 2, 8);
    for (std::size_t i = 0; i < 6; ++i) emb_a.emplace_back(ea.begin() + 3 * i, ea.begin() + 3 * i + 3);
    for (std::size_t i = 0; i < 5; ++i) emb_b.emplace_back(eb.begin() + 2 * i, eb.begin() + 2 * i + 2);
    emb_a[3].push_back(0.5);  // rows of different lengths
    // The copy gives a4, linked only to b3 by the dictionary, a1's link to b0 as well once
    // embeddings are used.
    emb_a[1] = emb_a[4];       // two words with equal vectors share their links
  }
};

// Both directions' alignment loss of two K x V decoders, with the decoder gradients.
struct Alignment {
  double loss;
  std::vector<double> grad_a, grad_b;  // K x V
};

// Runs the loss once per direction and sums the two, so a decoder's gradient holds its part as x
// and its part as y.
Alignment alignment(const std::vector<double>& wa, const std::vector<double>& wb, std::size_t k, std::size_t va,
                    std::size_t vb, const WordLinks& ab, const WordLinks& ba, double tau, int threads = 0) {
  const auto ca = normalise_columns(wa, k, va), cb = normalise_columns(wb, k, vb);
  std::vector<double> acc_a(va * k, 0.0), acc_b(vb * k, 0.0);
  // The second call swaps the buffers along with the columns. Both calls add into the same two
  // buffers, which therefore must start at zero and must not be cleared in between.
  const double l = topic_alignment_mi_loss(ca, cb, ab, tau, acc_a, acc_b, threads) +
                   topic_alignment_mi_loss(cb, ca, ba, tau, acc_b, acc_a, threads);
  Alignment out{l, std::vector<double>(k * va), std::vector<double>(k * vb)};
  for (std::size_t t = 0; t < k; ++t) {
    // Turns the V x K buffers back into the decoders' K x V layout, so the entries line up with wa
    // and wb.
    for (std::size_t j = 0; j < va; ++j) out.grad_a[t * va + j] = acc_a[j * k + t];
    for (std::size_t j = 0; j < vb; ++j) out.grad_b[t * vb + j] = acc_b[j * k + t];
  }
  return out;
}

}  // namespace

TEST(InfoctmLinks, DictionaryMaskMatchesBytesAndIgnoresUnknownsAndRepeats) {
  const auto va = words("a", 3), vb = words("b", 3);
  const WordPairs dict{{"a0", "b1"}, {"A1", "b1"}, {"a1", "zz"}, {"a2", "b0"}, {"a0", "b1"}, {"a2", "b2"}};
  const LinkRows mask = build_link_mask(va, vb, dict);
  EXPECT_EQ(dense_of(mask), (Rows{{0, 1, 0}, {0, 0, 0}, {1, 0, 1}}));
  EXPECT_EQ(dense_of(transpose_links(mask)), (Rows{{0, 0, 1}, {1, 0, 0}, {0, 0, 1}}));
  const WordLinks plain = link_words_by_embedding(mask, nullptr, 0.4);
  EXPECT_EQ(plain.positives.rows, mask.rows);
  // Six entries leave three links: "A1" differs in case, "zz" is not in the vocabulary, and a0-b1
  // is given twice.
  EXPECT_EQ(plain.num_positives, 3.0);
  EXPECT_EQ(dense_of(build_link_mask(va, vb, {})), Rows(3, std::vector<double>(3, 0.0)));
}

TEST(InfoctmLinks, EmbeddingsShareLinksAtTheThreshold) {
  const auto va = words("a", 4), vb = words("b", 3);
  const LinkRows mask = build_link_mask(va, vb, {{"a0", "b0"}, {"a1", "b1"}, {"a3", "b2"}});
  // a0 and a2 equal, a1 orthogonal to them, a3 an all-zero row.
  const Rows emb{{1.0, 0.0}, {0.0, 1.0}, {1.0, 0.0, 0.0}, {0.0, 0.0}};
  // a2 has no dictionary pair and takes b0 from a0, although its vector is longer: the missing
  // entry of a0 counts as zero. a3 keeps its own link even though a zero vector has no direction.
  // Three dictionary links and one borrowed make 4.
  const WordLinks at = link_words_by_embedding(mask, &emb, 0.4);
  EXPECT_EQ(dense_of(at.positives), (Rows{{1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}}));
  EXPECT_EQ(at.num_positives, 4.0);
  // t <= 0: every word is every word's neighbour, the zero row included.
  const WordLinks all = link_words_by_embedding(mask, &emb, 0.0);
  EXPECT_EQ(dense_of(all.positives), Rows(4, std::vector<double>(3, 1.0)));
  // A longer row with extra non-zero entries is not its prefix's twin.
  const Rows longer{{1.0, 0.0}, {0.0, 1.0}, {1.0, 0.0, 5.0}, {0.0, 0.0}};
  // The cosine of (1, 0) and (1, 0, 5) is 1 / sqrt(26), about 0.196, which is below 0.5, so a2
  // borrows nothing.
  EXPECT_EQ(dense_of(link_words_by_embedding(mask, &longer, 0.5).positives)[2], (std::vector<double>{0, 0, 0}));
}

TEST(InfoctmLinks, EmbeddingAlignmentByExactWord) {
  const std::vector<std::pair<std::string, std::vector<double>>> map{{"x", {1, 2}}, {"Y", {3}}, {"other", {4}}};
  // "y" does not match "Y" and gets a zero row of length 2, while the found vectors keep their own
  // lengths. With an empty map there is no length to take and the rows are empty.
  EXPECT_EQ(align_embeddings_to_vocab(map, {"x", "y", "Y"}), (Rows{{1, 2}, {0, 0}, {3}}));
  EXPECT_EQ(align_embeddings_to_vocab({}, {"x", "y"}), (Rows{{}, {}}));
}

// The sparse tiled form gives the dense table form's loss and gradients, with and without
// embeddings, and an empty dictionary gives nothing at all.
TEST(InfoctmAlignment, SparseFormMatchesTheDenseForm) {
  const SmallPair p;
  const std::size_t k = 3;
  const auto wa = random_values(k * 6, 1), wb = random_values(k * 5, 2);
  const auto ca = normalise_columns(wa, k, 6), cb = normalise_columns(wb, k, 5);
  const LinkRows mask = build_link_mask(p.va, p.vb, p.dict);
  for (bool with_embeddings : {false, true}) {
    const WordLinks ab = link_words_by_embedding(mask, with_embeddings ? &p.emb_a : nullptr, 0.4);
    // Rows must be the words of the x side, so the direction from b to a needs the transposed mask
    // and the embeddings of b.
    const WordLinks ba = link_words_by_embedding(transpose_links(mask), with_embeddings ? &p.emb_b : nullptr, 0.4);
    for (const auto* dir : {&ab, &ba}) {
      const bool forward = dir == &ab;
      const auto& x = forward ? ca : cb;
      const auto& y = forward ? cb : ca;
      // dx and dy are copied while sx and sy are still zero, which gives both forms equal starting
      // buffers.
      std::vector<double> sx(x.vocab_size * k, 0.0), sy(y.vocab_size * k, 0.0), dx = sx, dy = sy;
      const double sparse = topic_alignment_mi_loss(x, y, *dir, 0.2, sx, sy);
      const double dense = dense_mi_loss(x, y, dense_of(dir->positives), 0.2, dx, dy);
      EXPECT_NEAR(sparse, dense, 1e-12 * std::fabs(dense));
      // Adding 1 to the scale keeps the tolerance usable for gradient entries near zero, where a
      // purely relative bound would fail on rounding.
      for (std::size_t i = 0; i < sx.size(); ++i) EXPECT_NEAR(sx[i], dx[i], 1e-12 * (1.0 + std::fabs(dx[i])));
      for (std::size_t i = 0; i < sy.size(); ++i) EXPECT_NEAR(sy[i], dy[i], 1e-12 * (1.0 + std::fabs(dy[i])));
    }
  }
  const WordLinks none = link_words_by_embedding(build_link_mask(p.va, p.vb, {}), nullptr, 0.4);
  std::vector<double> ax(6 * k, 0.0), ay(5 * k, 0.0);
  EXPECT_EQ(none.num_positives, 0.0);
  EXPECT_EQ(topic_alignment_mi_loss(ca, cb, none, 0.2, ax, ay), 0.0);
  EXPECT_EQ(ax, std::vector<double>(6 * k, 0.0));
  EXPECT_EQ(ay, std::vector<double>(5 * k, 0.0));
}

// Central differences of both directions' loss through the column normalisation, against
// both decoders.
TEST(InfoctmAlignment, GradientMatchesFiniteDifferences) {
  const SmallPair p;
  const std::size_t k = 3;
  // Not const, because the loss below takes no argument: a shifted decoder entry reaches it only
  // through these captured vectors.
  auto wa = random_values(k * 6, 3), wb = random_values(k * 5, 4);
  const LinkRows mask = build_link_mask(p.va, p.vb, p.dict);
  for (bool with_embeddings : {false, true}) {
    const WordLinks ab = link_words_by_embedding(mask, with_embeddings ? &p.emb_a : nullptr, 0.4);
    const WordLinks ba = link_words_by_embedding(transpose_links(mask), with_embeddings ? &p.emb_b : nullptr, 0.4);
    // The gradient is taken once, at the unshifted decoders. wa therefore has to be back at its
    // starting values before decoder b is checked.
    const Alignment g = alignment(wa, wb, k, 6, 5, ab, ba, 0.2);
    auto loss = [&] { return alignment(wa, wb, k, 6, 5, ab, ba, 0.2).loss; };
    EXPECT_EQ(check_gradient("decoder a", wa, g.grad_a, loss), 0);
    EXPECT_EQ(check_gradient("decoder b", wb, g.grad_b, loss), 0);
  }
}

TEST(InfoctmAlignment, ZeroColumnGetsZeroRowAndLargeScale) {
  std::vector<double> w{0.0, 1.0, 0.0, 2.0};  // K = 2, V = 2: column 0 all zero
  const auto c = normalise_columns(w, 2, 2);
  // The inverse norm stops at 1e12 instead of becoming infinite, since 0 times infinity would put
  // NaN in the row. Entries 0 and 1 of normalised are word 0's two topics.
  EXPECT_EQ(c.inverse_norms[0], 1e12);
  EXPECT_EQ(c.normalised[0], 0.0);
  EXPECT_EQ(c.normalised[1], 0.0);
}

namespace {

// The same arguments give the same corpus, which tests rely on when they build one again for a
// second run.
Corpus corpus_of(const char* prefix, std::size_t d, std::size_t v, std::uint64_t seed) {
  Corpus c;
  c.vocabulary = words(prefix, v);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  c.docs.resize(d);
  for (auto& doc : c.docs)
    for (int t = 0; t < 10; ++t) doc.push_back(static_cast<std::uint32_t>(uniform_below(rng, v)));
  return c;
}

InfoctmSettings small_settings() {
  InfoctmSettings s;
  s.num_topics = 3;
  s.hidden_size = 6;
  s.dropout = 0.2;
  return s;
}

// Pairs follow the naming of words() with prefixes "a" and "b"; corpora with other prefixes would
// get no links from them.
WordPairs diagonal(std::size_t n) {
  WordPairs d;
  for (std::size_t i = 0; i < n; ++i) d.emplace_back("a" + std::to_string(i), "b" + std::to_string(i));
  return d;
}

InfoctmModel run(const Corpus& a, const Corpus& b, std::uint64_t epochs, std::uint64_t batch, int threads = 0,
                 const Rows* ea = nullptr) {
  NoProgress none;
  // The 520 pairs fit the largest test. Smaller vocabularies simply ignore the surplus: with 10
  // words a side, ten links remain.
  return fit_info_ctm(a, b, diagonal(520), ea, nullptr, small_settings(), {epochs, batch, threads}, none);
}

}  // namespace

TEST(InfoctmFit, SameBitsForEveryTeamSize) {
  // Vocabularies large enough that the alignment tiles go to the team.
  const Corpus a = corpus_of("a", 8, 560, 1), b = corpus_of("b", 8, 520, 2);
  Rows ea(560, std::vector<double>{1.0, 0.0});
  // Splits the words into two groups of equal vectors, 187 and 373 words, at right angles to each
  // other.
  for (std::size_t i = 0; i < 560; i += 3) ea[i] = {0.0, 1.0};
  // The casts give both list entries one type; a bare nullptr beside &ea would not let the loop
  // deduce it.
  for (const Rows* e : {static_cast<const Rows*>(nullptr), static_cast<const Rows*>(&ea)}) {
    const InfoctmModel one = run(a, b, 2, 8, 1, e);
    EXPECT_EQ(run(a, b, 2, 8, 4, e), one);
    EXPECT_EQ(one.epochs, 2u);
    EXPECT_EQ(one.bound_history.size(), 2u);
    for (double x : one.bound_history) EXPECT_TRUE(std::isfinite(x));
    EXPECT_EQ(one.net_a.doc_topic.rows, 8u);
    EXPECT_EQ(one.net_b.doc_topic.rows, 8u);
    EXPECT_FALSE(one.net_a.logvar_norm.has_value());
    EXPECT_EQ(one.net_b.bound, one.bound_history.back());
  }
}

TEST(InfoctmFit, NoEpochsAndLoneDocuments) {
  const Corpus a = corpus_of("a", 5, 10, 1), b = corpus_of("b", 1, 10, 2);
  const InfoctmModel none = run(a, b, 0, 4);
  EXPECT_TRUE(none.bound_history.empty());
  EXPECT_TRUE(std::isnan(none.net_a.bound));
  EXPECT_EQ(none.net_a.doc_topic.rows, 5u);
  // A single document never forms a pair: every bound is -0.0 and no weight moves.
  const InfoctmModel lone = run(a, b, 2, 4);
  ASSERT_EQ(lone.bound_history.size(), 2u);
  // -0.0 compares equal to 0.0, so the sign needs a test of its own.
  EXPECT_TRUE(lone.bound_history[0] == 0.0 && std::signbit(lone.bound_history[0]));
  // The run of zero epochs holds the starting weights, and both runs start from the same ones, so
  // equality means training changed nothing.
  EXPECT_EQ(lone.net_b.weights, none.net_b.weights);
  EXPECT_EQ(lone.net_b.doc_topic.rows, 1u);
}

TEST(InfoctmFit, UnevenCorporaTrainOnTheCommonRuns) {
  // D_a = 10 with D_b = 3 (one pair per epoch) and 5 with 9 (the second pair's lone document
  // of a is skipped): both train and the bound stays finite.
  for (auto [da, db] : {std::pair<std::size_t, std::size_t>{10, 3}, {5, 9}}) {
    // In batches of 4, 10 and 3 documents split into 4 + 4 + 2 and 3, giving one pair; 5 and 9
    // split into 4 + 1 and 4 + 4 + 1, giving two.
    const InfoctmModel m = run(corpus_of("a", da, 12, 3), corpus_of("b", db, 12, 4), 2, 4);
    EXPECT_TRUE(std::isfinite(m.bound_history.back()));
    EXPECT_NE(m.net_a.weights, run(corpus_of("a", da, 12, 3), corpus_of("b", db, 12, 4), 0, 4).net_a.weights);
  }
}

TEST(InfoctmFit, PollsEveryEpochAndStopsThere) {
  const Corpus a = corpus_of("a", 6, 10, 1), b = corpus_of("b", 6, 10, 2);
  // Five epochs are asked for, but the fit must end with the exception at the second poll and not
  // poll again while unwinding.
  PollCounter stop(2);
  EXPECT_THROW(fit_info_ctm(a, b, diagonal(5), nullptr, nullptr, small_settings(), {5, 4, 0}, stop), StopRequest);
  EXPECT_EQ(stop.polls, 2u);
}

// A load refuses a network whose vocabulary or document rows disagree with its corpus, and
// a network that reads more than the bag of words.
TEST(InfoctmState, RefusesNetworksThatDisagreeWithTheirCorpora) {
  const Corpus a = corpus_of("a", 4, 6, 1), b = corpus_of("b", 3, 5, 2);
  InfoctmState s;
  s.model = run(a, b, 1, 4);
  // The settings are filled in apart from the model, and validation compares the two topic counts,
  // so they have to be made equal by hand.
  s.settings.values.num_topics = s.model.num_topics;
  s.corpus_a = a;
  s.corpus_b = b;
  // The unchanged state must pass first; each copy below then differs in one place, which ties its
  // message to that change.
  EXPECT_NO_THROW(validate_record(s));
  EXPECT_NO_THROW(validate_record(s.model));
  InfoctmState other_k = s;
  other_k.settings.values.num_topics = 4;
  EXPECT_EQ(test_support::value_error_of([&] { validate_record(other_k); }),
            "not a valid merova model file: InfoCTM settings hold 4 topics but its networks have 3");
  InfoctmState longer = s;
  longer.corpus_b.vocabulary.push_back("extra");
  EXPECT_EQ(test_support::value_error_of([&] { validate_record(longer); }),
            "not a valid merova model file: InfoCTM network b covers 5 words but its corpus has 6");
  InfoctmState fewer = s;
  fewer.corpus_a.docs.pop_back();
  EXPECT_EQ(test_support::value_error_of([&] { validate_record(fewer); }),
            "not a valid merova model file: InfoCTM network a has 4 document-topic rows but its corpus has 3 "
            "documents");
  // The encoder kind is checked on the model alone, with no corpora needed. The message gives the
  // enum's number, here 1.
  InfoctmModel kind = s.model;
  kind.net_b.weights.encoder_kind = EncoderKind::BowFeatures;
  EXPECT_EQ(test_support::value_error_of([&] { validate_record(kind); }),
            "not a valid merova model file: InfoCTM network stored with encoder kind 1");
}

}  // namespace infoctm_test
