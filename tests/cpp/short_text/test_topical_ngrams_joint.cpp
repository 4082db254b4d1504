// Joint-distribution check of TopicalNGrams' sampler (support/joint_check.hpp). The model, per
// document: a Dirichlet(alpha) topic mixture from which every token takes its topic z_i; for
// i >= 1 a status x_i from the two-outcome distribution of the previous word and the previous
// token's topic (Beta(delta1, delta2) priors); the word from its topic's unigram distribution
// (Dirichlet(beta)) when x_i = 0, or from the bigram distribution of its topic and the previous
// word (Dirichlet(gamma)) when x_i = 1. Which tokens follow their predecessor directly is fixed
// (pruned words break adjacency): a token that does not has its status observed as 0, which
// the forward draws take by rejection. The sweep (topical_ngrams_sweep, as the single-threaded
// fit runs it) moves every token's topic and status given the words. Since the words index the
// statuses' distributions, the regeneration redraws the statuses with the words given the
// topics, a Gibbs step of the same joint distribution: the chain must keep it.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/short_text/topical_ngrams.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace topical_ngrams_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

struct Prior {
  std::vector<std::vector<bool>> adjacent;  // per document, per token (false for the first)
  std::size_t K, V;
  TopicalNGramsPriors priors;
};

struct Draw {
  std::vector<PhraseDoc> docs;
  std::vector<std::vector<std::uint64_t>> z;
  std::vector<std::vector<std::uint8_t>> x;
};

// The statuses and the words given the topics, every distribution integrated out (Polya urns),
// tokens in corpus order; false when a token that does not follow its predecessor drew status 1
// (the caller starts again).
bool try_statuses_and_words(const Prior& p, Draw& x, JointRng& rng) {
  const std::size_t K = p.K, V = p.V;
  const TopicalNGramsPriors& q = p.priors;
  std::vector<double> unigram(K * V, q.beta), unigram_total(K, q.beta * static_cast<double>(V));
  std::vector<double> bigram(K * V * V, q.gamma), bigram_total(K * V, q.gamma * static_cast<double>(V));
  std::vector<double> status(V * K * 2, 0.0);
  x.docs.resize(p.adjacent.size());
  x.x.resize(p.adjacent.size());
  for (std::size_t d = 0; d < p.adjacent.size(); ++d) {
    const std::size_t n = p.adjacent[d].size();
    x.docs[d].resize(n);
    x.x[d].assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = x.z[d][i];
      std::uint8_t xi = 0;
      if (i >= 1) {
        const std::size_t cell = (x.docs[d][i - 1].word * K + x.z[d][i - 1]) * 2;
        const double s0 = status[cell] + q.delta1, s1 = status[cell + 1] + q.delta2;
        xi = uniform01(rng) * (s0 + s1) >= s0 ? 1 : 0;
        if (xi == 1 && !p.adjacent[d][i]) return false;
        status[cell + xi] += 1.0;
      }
      std::uint32_t w;
      if (xi == 0) {
        const std::span<const double> row(unigram.data() + k * V, V);
        w = static_cast<std::uint32_t>(pick_by_subtraction(row, uniform01(rng) * unigram_total[k]));
        unigram[k * V + w] += 1.0;
        unigram_total[k] += 1.0;
      } else {
        const std::size_t urn = k * V + x.docs[d][i - 1].word;
        const std::span<const double> row(bigram.data() + urn * V, V);
        w = static_cast<std::uint32_t>(pick_by_subtraction(row, uniform01(rng) * bigram_total[urn]));
        bigram[urn * V + w] += 1.0;
        bigram_total[urn] += 1.0;
      }
      x.docs[d][i] = PhraseToken{w, static_cast<bool>(p.adjacent[d][i])};
      x.x[d][i] = xi;
    }
  }
  return true;
}

void redraw_statuses_and_words(const Prior& p, Draw& x, JointRng& rng) {
  while (!try_statuses_and_words(p, x, rng)) {
  }
}

// The topics from each document's Dirichlet(alpha)-multinomial urn, then the statuses and the
// words; all again when a status falls where adjacency is broken.
void forward_draw(const Prior& p, Draw& x, JointRng& rng) {
  const double alpha = p.priors.alpha;
  std::vector<double> counts(p.K);
  x.z.resize(p.adjacent.size());
  do {
    for (std::size_t d = 0; d < p.adjacent.size(); ++d) {
      std::fill(counts.begin(), counts.end(), alpha);
      x.z[d].resize(p.adjacent[d].size());
      for (std::size_t i = 0; i < x.z[d].size(); ++i) {
        const double total = static_cast<double>(i) + static_cast<double>(p.K) * alpha;
        x.z[d][i] = pick_by_subtraction(counts, uniform01(rng) * total);
        counts[x.z[d][i]] += 1.0;
      }
    }
  } while (!try_statuses_and_words(p, x, rng));
}

// Topic 0's tokens and the continuing tokens (status 1); pairs of tokens of one document in one
// topic (alpha); continuing tokens after a token of topic 0 (a status goes with the previous
// token's topic) and continuing tokens in topic 0 (the bigram topics); pairs of statuses in one
// cell of previous word and topic (how a token's topic goes with the next token's status); pairs
// of one word and topic among the other tokens (beta).
JointModel<Draw> tng_model(const Prior& p) {
  JointModel<Draw> m;
  m.forward = [p](Draw& x, JointRng& rng) { forward_draw(p, x, rng); };
  m.regenerate = [p](Draw& x, JointRng& rng) { redraw_statuses_and_words(p, x, rng); };
  const std::size_t K = p.K, V = p.V;
  auto count = [](bool (*pred)(const Draw&, std::size_t, std::size_t)) {
    return [pred](const Draw& x) {
      double n = 0.0;
      for (std::size_t d = 0; d < x.z.size(); ++d)
        for (std::size_t i = 0; i < x.z[d].size(); ++i) n += pred(x, d, i);
      return n;
    };
  };
  m.statistics = {
      {"tokens in topic 0", Stat::Discrete,
       count([](const Draw& x, std::size_t d, std::size_t i) { return x.z[d][i] == 0; })},
      {"tokens of status 1", Stat::Discrete,
       count([](const Draw& x, std::size_t d, std::size_t i) { return x.x[d][i] == 1; })},
      {"status-1 tokens after a token of topic 0", Stat::Discrete,
       count([](const Draw& x, std::size_t d, std::size_t i) { return x.x[d][i] == 1 && x.z[d][i - 1] == 0; })},
      {"status-1 tokens in topic 0", Stat::Discrete,
       count([](const Draw& x, std::size_t d, std::size_t i) { return x.x[d][i] == 1 && x.z[d][i] == 0; })},
      {"pairs of one document and topic", Stat::Discrete,
       [K](const Draw& x) {
         double pairs = 0.0;
         std::vector<double> n(K);
         for (const auto& z : x.z) {
           std::fill(n.begin(), n.end(), 0.0);
           for (std::uint64_t k : z) pairs += n[k]++;
         }
         return pairs;
       }},
      {"pairs of one status after one word and topic", Stat::Discrete,
       [K, V](const Draw& x) {
         double pairs = 0.0;
         std::vector<double> n(V * K * 2, 0.0);
         for (std::size_t d = 0; d < x.z.size(); ++d)
           for (std::size_t i = 1; i < x.z[d].size(); ++i)
             pairs += n[(x.docs[d][i - 1].word * K + x.z[d][i - 1]) * 2 + x.x[d][i]]++;
         return pairs;
       }},
      {"pairs of one word and topic, status 0", Stat::Discrete,
       [K, V](const Draw& x) {
         double pairs = 0.0;
         std::vector<double> n(K * V, 0.0);
         for (std::size_t d = 0; d < x.z.size(); ++d)
           for (std::size_t i = 0; i < x.z[d].size(); ++i)
             if (x.x[d][i] == 0) pairs += n[x.z[d][i] * V + x.docs[d][i].word]++;
         return pairs;
       }},
  };
  return m;
}

// One sweep of the fit's sampler on the draw's topics and statuses, its generator seeded from
// the check's, with `priors` in its weights.
JointKernel<Draw> sweep_kernel(const Prior& p, TopicalNGramsPriors priors) {
  return [=](Draw& x, JointRng& rng) {
    TopicalNGramsChain c = make_topical_ngrams_chain(x.docs, p.V, p.K, priors);
    for (std::size_t d = 0; d < x.docs.size(); ++d)
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
        c.z[d][i] = x.z[d][i];
        c.x[d][i] = x.x[d][i];
        topical_ngrams_add_token(c, d, i);
      }
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    topical_ngrams_sweep(c, chacha);
    x.z = c.z;
    x.x = c.x;
  };
}

// Four documents, two of them with a broken adjacency. Two topics over three words with flat
// priors and with sparse ones (topics and bigrams the words tell apart); three topics over two
// words with sparse status priors, under which a token's topic depends on the next token's
// status: the status cell it would move that status into.
const std::vector<std::vector<bool>> kAdjacency{{false, true, true, true, true},
                                                {false, true, false, true},
                                                {false, true, true, true},
                                                {false, false, true}};
const Prior kFlat{kAdjacency, 2, 3, {.alpha = 1.0, .beta = 0.8, .gamma = 0.8, .delta1 = 1.0, .delta2 = 1.0}};
const Prior kSparse{kAdjacency, 2, 3, {.alpha = 0.4, .beta = 0.3, .gamma = 0.2, .delta1 = 0.5, .delta2 = 0.4}};
const Prior kStatuses{kAdjacency, 3, 2, {.alpha = 1.0, .beta = 0.5, .gamma = 0.5, .delta1 = 0.15, .delta2 = 0.15}};

}  // namespace

TEST(TopicalNGramsJoint, SweepKeepsTheJoint) {
  // Faulty: delta2 doubled in the sweep (the prior count of status 1), the model's in the draws.
  TopicalNGramsPriors skewed = kSparse.priors;
  skewed.delta2 *= 2.0;
  expect_joint_cases<Prior, Draw>(
      tng_model,
      {
          {"flat prior", &kFlat, sweep_kernel(kFlat, kFlat.priors), 5, false},
          {"sparse prior", &kSparse, sweep_kernel(kSparse, kSparse.priors), 16, false},
          {"sparse statuses", &kStatuses, sweep_kernel(kStatuses, kStatuses.priors), 10, false},
          {"sparse prior, delta2 x2 in the sweep", &kSparse, sweep_kernel(kSparse, skewed), 16, true},
      },
      51);
}

}  // namespace topical_ngrams_joint_test
