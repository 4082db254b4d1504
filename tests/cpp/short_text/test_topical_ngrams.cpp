// TopicalNGrams: the order-preserving corpus, the pair index, one token's conditional against the
// model's joint probability, the sampler's count invariants and determinism, the phrase table
// with its order, top_phrases, and the model file's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/short_text/topical_ngrams.hpp"
#include "models/short_text/topical_ngrams_state.hpp"
#include "short_text_fixtures.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace short_text_topical_ngrams_test {

using namespace merova;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;
using merova::testing::refusal_detail_of;
using merova::testing::refusal_of;

namespace {

std::vector<std::string> names_of(std::size_t d) { return default_doc_names(d); }

PhraseCorpus build(const RawDocs& docs, std::uint64_t min_count = 1) {
  return build_phrase_corpus(docs, names_of(docs.size()), min_count);
}

// Documents with the planted collocations "new york" and "machine learning" among random filler
// words (whose neighbours rarely repeat).
RawDocs planted_docs(std::size_t n = 80) {
  auto rng = seed_rng_from_u64<ChaCha8>(99);
  RawDocs docs;
  for (std::size_t d = 0; d < n; ++d) {
    std::vector<std::string> doc;
    for (std::size_t i = 0; i < 12; ++i) {
      const std::uint64_t x = uniform_below(rng, 20);
      if (x < 3) doc.insert(doc.end(), {"new", "york"});
      else if (x < 6) doc.insert(doc.end(), {"machine", "learning"});
      else doc.push_back("f" + std::to_string(uniform_below(rng, 40)));
    }
    docs.push_back(doc);
  }
  return docs;
}

TopicalNGramsFit sample(const PhraseCorpus& c, std::uint64_t k, std::uint64_t iters, std::uint64_t seed = 7) {
  NoProgress none;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  return sample_topical_ngrams(c.tokens, c.corpus.num_words(), k, iters, TopicalNGramsPriors{5.0 / k}, none, rng);
}

// The log of the model's probability of the words, topics and statuses with every
// distribution integrated out, recounted from the token lists: Dirichlet-multinomial terms for
// the documents' topics, the unigram topics (status-0 tokens) and the bigram distributions of
// (topic, previous word) (status-1 tokens), and Beta-Bernoulli terms for the statuses of the
// tokens after each (word, topic) cell (every token but a document's first).
double log_joint(const std::vector<PhraseDoc>& docs, const std::vector<std::vector<std::uint64_t>>& z,
                 const std::vector<std::vector<std::uint8_t>>& x, std::size_t k, std::size_t v,
                 const TopicalNGramsPriors& q) {
  auto dirichlet_multinomial = [](const std::vector<double>& counts, double prior) {
    double n = 0.0, out = 0.0;
    for (double c : counts) n += c, out += std::lgamma(c + prior) - std::lgamma(prior);
    const double sum = prior * static_cast<double>(counts.size());
    return out + std::lgamma(sum) - std::lgamma(n + sum);
  };
  std::vector<std::vector<double>> unigram(k, std::vector<double>(v, 0.0)), bigram(k * v, std::vector<double>(v, 0.0));
  std::vector<double> s0(v * k, 0.0), s1(v * k, 0.0);
  double out = 0.0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    std::vector<double> nd(k, 0.0);
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i].word;
      ++nd[z[d][i]];
      if (x[d][i] == 0) ++unigram[z[d][i]][w];
      else ++bigram[z[d][i] * v + docs[d][i - 1].word][w];
      if (i >= 1) ++(x[d][i] == 0 ? s0 : s1)[docs[d][i - 1].word * k + z[d][i - 1]];
    }
    out += dirichlet_multinomial(nd, q.alpha);
  }
  for (const auto& row : unigram) out += dirichlet_multinomial(row, q.beta);
  for (const auto& row : bigram) out += dirichlet_multinomial(row, q.gamma);
  for (std::size_t c = 0; c < v * k; ++c)
    out += std::lgamma(s0[c] + q.delta1) - std::lgamma(q.delta1) + std::lgamma(s1[c] + q.delta2) -
           std::lgamma(q.delta2) + std::lgamma(q.delta1 + q.delta2) - std::lgamma(s0[c] + s1[c] + q.delta1 + q.delta2);
  return out;
}

}  // namespace

TEST(TopicalNGramsCorpus, VocabularyAdjacencyAndErrors) {
  // Counts a:3, b:5, c:3: b = 0, a = 1, c = 2.
  PhraseCorpus c = build({{"a", "b", "c"}, {"b", "b", "a"}, {"c", "b", "a", "c", "b"}});
  EXPECT_EQ(c.corpus.vocabulary, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(c.corpus.word_counts, (std::vector<std::uint32_t>{5, 3, 3}));
  EXPECT_EQ(c.corpus.doc_freqs, (std::vector<std::uint32_t>{3, 3, 2}));
  EXPECT_EQ(c.corpus.docs[1], (std::vector<std::uint32_t>{0, 0, 1}));
  // min_count 2 prunes x and y: a follows a pruned word or starts a document, b follows a.
  c = build({{"x", "a", "b"}, {"a", "b", "y"}, {}}, 2);
  EXPECT_EQ(c.corpus.vocabulary, (std::vector<std::string>{"a", "b"}));
  const PhraseDoc want{{0, false}, {1, true}};
  EXPECT_EQ(c.tokens[0], want);
  EXPECT_EQ(c.tokens[1], want);
  EXPECT_TRUE(c.tokens[2].empty());
  EXPECT_EQ(c.corpus.doc_names, names_of(3));
  c = build({{"new", "stop", "york"}, {"new", "york"}, {"new", "york"}}, 2);
  EXPECT_EQ(c.tokens[0], (PhraseDoc{{0, false}, {1, false}}));
  EXPECT_EQ(value_error_of([] { build({{}}); }), "vocabulary has fewer than 2 words after min_count pruning");
  EXPECT_EQ(value_error_of([] { build({{"a"}, {"b"}}); }),
            "every document has fewer than 2 in-vocabulary tokens after pruning");
  EXPECT_EQ(build({{"a", "b"}}).corpus.num_words(), 2u);
}

TEST(TopicalNGramsCorpus, SortedInputTest) {
  EXPECT_TRUE(mostly_sorted_token_order({{"a", "b"}, {"b", "a"}, {"a", "a"}}));
  EXPECT_FALSE(mostly_sorted_token_order({{"a", "b"}, {"b", "a"}}));
  EXPECT_FALSE(mostly_sorted_token_order({{"a"}, {}, {"b"}}));
  EXPECT_FALSE(mostly_sorted_token_order({{"b", "a"}, {"a", "b", "a"}, {"x"}, {"y"}, {"z"}}));
  // Bytes, not signed chars: "\xc3\xa9" sorts after "z".
  EXPECT_TRUE(mostly_sorted_token_order({{"z", "\xc3\xa9"}}));
}

TEST(TopicalNGramsSampler, PairIndexInOrderOfFirstAppearance) {
  const std::vector<PhraseDoc> docs{{{3, false}, {1, true}, {3, true}, {1, true}}, {{1, false}, {3, true}, {2, false}}};
  const PairIndex index = build_pair_index(docs);
  EXPECT_EQ(index.pairs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 1}, {1, 3}}));
  EXPECT_EQ(index.token_pair[0], (std::vector<std::uint64_t>{kNoPair, 0, 1, 0}));
  EXPECT_EQ(index.token_pair[1], (std::vector<std::uint64_t>{kNoPair, 1, kNoPair}));
}

TEST(TopicalNGramsSampler, OneTokenFollowsTheJointProbability) {
  // Each case's token redrawn with a uniform just inside either end of a choice's share under
  // the model's joint probability (every other token held) must take that choice, and leave the
  // counts of the state it drew. The cases: a token whose next token's status sits in the cell
  // of its own status (the same word, topic 0 = its predecessor's), an adjacent token before a
  // token that is not, a document's last token, a token that is not adjacent but follows one of
  // its word, and a document's first token.
  const std::vector<PhraseDoc> docs{{{0, false}, {0, true}, {0, true}, {1, true}},
                                    {{1, false}, {0, true}, {0, false}, {1, true}},
                                    {{1, false}, {1, false}, {1, true}, {0, true}}};
  const std::vector<std::vector<std::uint64_t>> z{{0, 1, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 0}};
  const std::vector<std::vector<std::uint8_t>> x{{0, 1, 1, 0}, {0, 0, 0, 1}, {0, 0, 1, 1}};
  const std::size_t k = 2, v = 2;
  const TopicalNGramsPriors q{.alpha = 0.7, .beta = 0.3, .gamma = 0.4, .delta1 = 0.25, .delta2 = 0.6};
  auto chain_of = [&](const std::vector<std::vector<std::uint64_t>>& zs,
                      const std::vector<std::vector<std::uint8_t>>& xs) {
    TopicalNGramsChain c = make_topical_ngrams_chain(docs, v, k, q);
    for (std::size_t d = 0; d < docs.size(); ++d)
      for (std::size_t i = 0; i < docs[d].size(); ++i) {
        c.z[d][i] = zs[d][i], c.x[d][i] = xs[d][i];
        topical_ngrams_add_token(c, d, i);
      }
    return c;
  };
  for (auto [d, i] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 1}, {0, 3}, {2, 1}, {2, 0}}) {
    // The choices in the sampler's order: (topic, status) pairs, status 0 first, where the
    // token is adjacent, else the topics.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> choices;
    for (std::uint64_t t = 0; t < k; ++t)
      for (std::uint8_t status = 0; status < (docs[d][i].adjacent ? 2 : 1); ++status) choices.emplace_back(t, status);
    std::vector<double> share;
    for (const auto& [t, status] : choices) {
      auto zs = z;
      auto xs = x;
      zs[d][i] = t, xs[d][i] = status;
      share.push_back(log_joint(docs, zs, xs, k, v, q));
    }
    const double top = *std::max_element(share.begin(), share.end());
    double total = 0.0;
    for (double& l : share) total += l = std::exp(l - top);
    double below = 0.0;
    for (std::size_t j = 0; j < choices.size(); ++j) {
      const double above = below + share[j];
      ASSERT_GT(share[j] / total, 1e-6);
      // Just inside either end of the choice's share.
      for (const double u : {below / total + 1e-9, above / total - 1e-9}) {
        TopicalNGramsChain c = chain_of(z, x);
        topical_ngrams_redraw_token(c, d, i, u);
        EXPECT_EQ(c.z[d][i], choices[j].first) << d << " " << i << " u=" << u;
        EXPECT_EQ(c.x[d][i], choices[j].second) << d << " " << i << " u=" << u;
        const TopicalNGramsChain recount = chain_of(c.z, c.x);
        EXPECT_EQ(c.doc_topic, recount.doc_topic);
        EXPECT_EQ(c.word_topic, recount.word_topic);
        EXPECT_EQ(c.topic, recount.topic);
        EXPECT_EQ(c.pair_topic, recount.pair_topic);
        EXPECT_EQ(c.prev_topic, recount.prev_topic);
        EXPECT_EQ(c.status, recount.status);
        EXPECT_EQ(c.cell_inverse, recount.cell_inverse);
        EXPECT_EQ(c.continuing, recount.continuing);
      }
      below = above;
    }
  }
}

TEST(TopicalNGramsSampler, CountInvariantsAndDeterminism) {
  const PhraseCorpus c = build(planted_docs(40));
  const std::size_t k = 3, v = c.corpus.num_words();
  const TopicalNGramsFit f = sample(c, k, 15);
  EXPECT_EQ(sample(c, k, 15), f);
  EXPECT_NE(sample(c, k, 15, 8).assignments, f.assignments);
  ASSERT_EQ(f.fit_history.size(), 15u);
  // The outputs restate the counts of the final assignments and statuses.
  std::vector<double> n_wk(v * k, 0), n_k(k, 0);
  std::uint64_t continuing = 0;
  for (std::size_t d = 0; d < c.tokens.size(); ++d) {
    std::vector<double> n_dk(k, 0);
    ASSERT_EQ(f.assignments[d].size(), c.tokens[d].size());
    for (std::size_t i = 0; i < c.tokens[d].size(); ++i) {
      const std::uint64_t z = f.assignments[d][i];
      ASSERT_LT(z, k);
      n_dk[z] += 1;
      if (f.bigram_status[d][i] == 1) {
        EXPECT_TRUE(c.tokens[d][i].adjacent);
        ++continuing;
      } else {
        n_wk[c.tokens[d][i].word * k + z] += 1, n_k[z] += 1;
      }
    }
    const double len = static_cast<double>(c.tokens[d].size());
    EXPECT_EQ(f.doc_lengths[d], c.tokens[d].size());
    for (std::size_t t = 0; t < k; ++t) EXPECT_DOUBLE_EQ(f.doc_topic(d, t), (n_dk[t] + 5.0 / k) / (len + 5.0));
  }
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w)
      EXPECT_DOUBLE_EQ(f.topic_word(t, w), (n_wk[w * k + t] + 0.01) / (n_k[t] + v * 0.01));
  EXPECT_EQ(f.fit_history.back(), (std::pair<std::uint64_t, double>{15, static_cast<double>(continuing)}));
  EXPECT_GT(continuing, 0u);
  // No sweeps: the random start, where adjacent tokens take status 1 about half the time.
  const TopicalNGramsFit start = sample(c, k, 0);
  EXPECT_TRUE(start.fit_history.empty());
  PollCounter stop(2);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  EXPECT_THROW(sample_topical_ngrams(c.tokens, v, k, 10, TopicalNGramsPriors{}, stop, rng), StopRequest);
}

TEST(TopicalNGramsSampler, LongPassesPollWithinWithoutChangingResults) {
  // About 60,000 tokens on 40 topics: the corpus build, the one sweep and the phrase count each
  // spend more than a poll budget, so each polls within, and a stop there ends it.
  const RawDocs docs = planted_docs(4000);
  PollCounter build_polls;
  const PhraseCorpus c = build_phrase_corpus(docs, names_of(docs.size()), 1, &build_polls);
  EXPECT_GT(build_polls.polls, 0u);
  EXPECT_EQ(c.tokens, build(docs).tokens);
  PollCounter build_stop(1);
  EXPECT_THROW(build_phrase_corpus(docs, names_of(docs.size()), 1, &build_stop), StopRequest);

  const std::size_t k = 40, v = c.corpus.num_words();
  PollCounter counter;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(7);
  const TopicalNGramsFit polled = sample_topical_ngrams(c.tokens, v, k, 1, TopicalNGramsPriors{5.0 / k}, counter, rng);
  EXPECT_GT(counter.polls, 2u);  // the poll before the sweep, and those within
  EXPECT_EQ(polled, sample(c, k, 1));
  PollCounter stop(2);
  rng = seed_rng_from_u64<ChaCha8>(7);
  EXPECT_THROW(sample_topical_ngrams(c.tokens, v, k, 1, TopicalNGramsPriors{5.0 / k}, stop, rng), StopRequest);

  PollCounter count_polls;
  EXPECT_EQ(count_phrases(c.tokens, polled.assignments, polled.bigram_status, &count_polls),
            count_phrases(c.tokens, polled.assignments, polled.bigram_status));
  EXPECT_GT(count_polls.polls, 0u);
}

TEST(TopicalNGramsSampler, WithoutAdjacentTokensEveryStatusIsZero) {
  std::vector<PhraseDoc> docs{{{0, false}, {1, false}, {1, false}}, {{2, false}}, {}};
  NoProgress none;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  const TopicalNGramsFit f = sample_topical_ngrams(docs, 3, 2, 5, TopicalNGramsPriors{}, none, rng);
  for (const auto& s : f.bigram_status)
    for (std::uint8_t x : s) EXPECT_EQ(x, 0);
  for (const auto& [sweep, value] : f.fit_history) EXPECT_EQ(value, 0.0);
  EXPECT_DOUBLE_EQ(f.doc_topic(2, 0), 0.5);
  EXPECT_EQ(f.doc_lengths[2], 0u);
  // A word seen only as a continuation has beta / (n_k + V beta) in every topic.
  EXPECT_EQ(value_error_of([&] {
              ChaCha8 r = seed_rng_from_u64<ChaCha8>(3);
              sample_topical_ngrams(docs, 3, std::uint64_t{1} << 62, 1, TopicalNGramsPriors{}, none, r);
            }),
            "num_topics is too large to allocate");
}

TEST(TopicalNGramsSampler, RanksPlantedCollocationsFirst) {
  const PhraseCorpus c = build(planted_docs(120));
  const TopicalNGramsFit f = sample(c, 2, 150);
  const std::vector<PhraseCount> table = count_phrases(c.tokens, f.assignments, f.bigram_status);
  const auto top = top_phrases(table, c.corpus.vocabulary, 2, std::nullopt, std::nullopt);
  ASSERT_EQ(top.size(), 2u);
  std::vector<std::string> texts{top[0].first, top[1].first};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"machine learning", "new york"}));
}

TEST(TopicalNGramsPhrases, CountPhrasesCases) {
  auto doc = [](std::vector<std::uint32_t> words) {
    PhraseDoc d;
    for (std::size_t i = 0; i < words.size(); ++i) d.push_back({words[i], i > 0});
    return d;
  };
  using Z = std::vector<std::vector<std::uint64_t>>;
  using X = std::vector<std::vector<std::uint8_t>>;
  std::vector<PhraseDoc> t{doc({5, 9, 2, 7})};
  EXPECT_EQ(count_phrases(t, Z{{4, 1, 3, 3}}, X{{0, 1, 1, 0}}), (std::vector<PhraseCount>{{{5, 9, 2}, 3, 1}}));
  t = {doc({0, 1, 2, 3})};
  EXPECT_EQ(count_phrases(t, Z{{0, 1, 2, 3}}, X{{0, 1, 0, 1}}),
            (std::vector<PhraseCount>{{{0, 1}, 1, 1}, {{2, 3}, 3, 1}}));
  t = {doc({0, 1, 2, 3, 4})};
  EXPECT_EQ(count_phrases(t, Z{{0, 0, 0, 0, 6}}, X{{0, 0, 1, 1, 1}}),
            (std::vector<PhraseCount>{{{1, 2, 3, 4}, 6, 1}}));
  t = {doc({0, 1, 2}), doc({3})};
  EXPECT_TRUE(count_phrases(t, Z{{0, 0, 0}, {0}}, X{{0, 0, 0}, {0}}).empty());
  // Table order: count, then words (a prefix first), then topic.
  t = {doc({3, 4}), doc({1, 2}), doc({1, 2, 0}), doc({1, 2}), doc({1, 2})};
  Z z{{1, 1}, {0, 0}, {2, 2, 2}, {1, 1}, {1, 1}};
  X x{{0, 1}, {0, 1}, {0, 1, 1}, {0, 1}, {0, 1}};
  std::vector<PhraseDoc> docs;
  Z zs;
  X xs;
  for (auto [i, times] : {std::pair{0, 5}, {1, 5}, {2, 5}, {3, 9}})
    for (int r = 0; r < times; ++r) docs.push_back(t[i]), zs.push_back(z[i]), xs.push_back(x[i]);
  EXPECT_EQ(count_phrases(docs, zs, xs), (std::vector<PhraseCount>{
                                             {{1, 2}, 1, 9}, {{1, 2}, 0, 5}, {{1, 2, 0}, 2, 5}, {{3, 4}, 1, 5}}));
}

TEST(TopicalNGramsPhrases, TopPhrasesPoolsByText) {
  const std::vector<std::string> vocab{"new", "york", "machine", "learning", "big"};
  const std::vector<PhraseCount> table{{{2, 3}, 2, 4}, {{0, 1}, 0, 3}, {{0, 1}, 2, 1}, {{4, 0, 1}, 1, 2}};
  using R = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(top_phrases(table, vocab, 10, std::nullopt, 2), (R{{"machine learning", 0.5}, {"new york", 0.5}}));
  EXPECT_EQ(top_phrases(table, vocab, 10, 2, std::nullopt), (R{{"machine learning", 0.8}, {"new york", 0.2}}));
  EXPECT_EQ(top_phrases(table, vocab, 1, std::nullopt, 2), (R{{"machine learning", 0.5}}));
  EXPECT_EQ(top_phrases(table, vocab, 10, std::nullopt, std::nullopt),
            (R{{"machine learning", 0.4}, {"new york", 0.4}, {"big new york", 0.2}}));
  EXPECT_TRUE(top_phrases(table, vocab, 10, 9, std::nullopt).empty());
  EXPECT_TRUE(top_phrases(table, vocab, 0, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(top_phrases(table, vocab, 10, std::nullopt, 1).empty());
}

TEST(TopicalNGramsState, RefusesInconsistentRecords) {
  const PhraseCorpus c = build(planted_docs(10));
  TopicalNGramsObjectFit object;
  object.result = sample(c, 2, 3);
  object.tokens = c.tokens;
  object.corpus = c.corpus;
  object.phrases = count_phrases(c.tokens, object.result.assignments, object.result.bigram_status);
  TopicalNGramsSettings settings;
  settings.num_topics = 2;
  const TopicalNGramsState good{object, settings, true};
  EXPECT_EQ(refusal_of(good), "<accepted>");
  EXPECT_EQ(refusal_of(topical_ngrams_unfitted(settings)), "<accepted>");
  auto with = [&](auto change) {
    TopicalNGramsState s = good;
    change(s);
    return refusal_detail_of(s);
  };
  EXPECT_EQ(with([](auto& s) { s.settings.num_topics = 0; }), "num_topics is 0");
  EXPECT_EQ(with([](auto& s) { s.settings.gamma = 0; }), "gamma 0 is not a positive finite number");
  EXPECT_EQ(with([](auto& s) { s.tokens[0][1].word = 99; }), "token 1 of document 0 is not the corpus's word");
  EXPECT_EQ(with([](auto& s) { s.corpus.docs[0][0] = 99, s.tokens[0][0].word = 99; }).substr(0, 19), "a document's word i");
  EXPECT_EQ(with([](auto& s) { s.tokens[0][0].adjacent = true; }), "document 0 starts with an adjacent token");
  EXPECT_EQ(with([](auto& s) { s.result.bigram_status[0][1] = 2; }), "a token's bigram status is 2");
  EXPECT_EQ(with([](auto& s) { s.result.assignments[0][0] = 2; }), "a token's topic 2 is out of range (must be below 2)");
  EXPECT_EQ(with([](auto& s) { s.phrases.push_back({{0}, 0, 1}); }), "a phrase has 1 words");
  EXPECT_EQ(with([](auto& s) { s.phrases.push_back({{0, 1}, 5, 1}); }), "a phrase's topic 5 is out of range (must be below 2)");
  EXPECT_EQ(with([](auto& s) { s.held.set(s.result.topic_word, false); }), "a fitted TopicalNGrams has no topic_word");
  EXPECT_EQ(with([](auto& s) { s.held.set(s.result.doc_lengths, false); }), "a fitted TopicalNGrams lacks part of its fit");
  EXPECT_EQ(with([](auto& s) { s.corpus.doc_names.pop_back(); }), "doc_names has 9 entries, expected 10");
  TopicalNGramsState back = decode_body<TopicalNGramsState>(encode_body(good));
  auto restored = topical_ngrams_fit_of(std::move(back));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->phrases, object.phrases);
  EXPECT_EQ(restored->result.topic_word, object.result.topic_word);
  EXPECT_TRUE(restored->result.fit_history.empty());
}

}  // namespace short_text_topical_ngrams_test
