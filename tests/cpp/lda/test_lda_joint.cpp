// Joint-distribution checks of LDA's samplers (support/joint_check.hpp): a chain that alternates
// a sampler's moves given the words with a redraw of the words given the topics keeps LDA's joint
// distribution exactly when the moves leave the posterior of the topics invariant. The priors
// are held fixed: their re-estimation is a point estimate, not a move. Every check also runs
// with one weight off and must reject it.
//
// What is exact, and so what is checked:
// - sparse: the serial sweep (sweep_batch_lda on one thread) is collapsed Gibbs, token by
//   token. The threaded sweep is an approximation of it (each block sees the other blocks'
//   counts as they stood at the batch's start), so it is not checked here.
// - warp: each token's Metropolis-Hastings test is exact for a proposal drawn from the current
//   state. A sweep tests proposals drawn a phase earlier against counts recounted per
//   document, per word and per phase: an approximation by design, and on these fixtures' short
//   documents not a small one (a document's tokens do not see each other's moves within the
//   phase: the documents come out less concentrated, the pairs of one document and topic lower
//   by 0.3 to 0.45 standard deviations; DISABLED_SweepBiasOnTheFixtures). The joint check takes
//   the sweep's own steps (warp_doc_step, warp_word_step) one token at a time with the counts
//   fresh; the sweep as the fit runs it (warp_sweep) is checked against the law of its steps with
//   the counts it gives them, enumerated (gibbs/warp_sweep_law.hpp).
// - light: a token's cycle is exact for a proposal table that does not depend on the token's
//   topic. A sweep builds each word's table once, at the word's first token, and takes the
//   later tokens' own shares out of it; it still holds the topics the word's other tokens had
//   then, drawn given the later tokens' own, which makes the sweep an approximation by design: a
//   small bias (LightSweepCachedTableIsABiasByDesign measures it exactly on a small corpus, a
//   total variation of 0.021 from the posterior with one step per token and 0.011 with two; on
//   these fixtures the pairs of one document and topic come out 0.04 to 0.07 standard
//   deviations low with one step, 0.02 to 0.03 with two, which the joint check of the sweep saw
//   at 8 to 24 times its draws; DISABLED_SweepBiasOnTheFixtures). The joint check takes the
//   sweep's own token step (light_token_step) with a fresh table for every token; the sweep as
//   the fit runs it (light_sweep, a first sweep and the next one on the same sampler) is checked
//   against its law enumerated token by token with the cached tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/random/seed.hpp"
#include "gibbs/warp_sweep_law.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/sparse_blocks.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/gibbs/warp.hpp"
#include "models/lda/lda_batch.hpp"
#include "models/lda/lda_fit.hpp"
#include "models/lda/light.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace lda_joint_test {

using namespace merova;
using namespace merova::test_support;
using merova::testing::corpus_of;

namespace {

// The model: documents of fixed lengths over V words, an asymmetric alpha (K values) and a
// symmetric beta.
struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t V;
  std::vector<double> alpha;
  double beta;
  std::size_t K() const { return alpha.size(); }
  double alpha_sum() const {
    double s = 0.0;
    for (double a : alpha) s += a;
    return s;
  }
};

using Draw = TopicDraw;

std::vector<std::uint32_t> flat(const std::vector<DocIds>& z) {
  std::vector<std::uint32_t> out;
  for (const DocIds& d : z) out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Topics per document from its Dirichlet(alpha)-multinomial urn, then the words given the
// topics; the statistics of topic_statistics, and the pairs of tokens of one topic (how
// unequal the topics' totals are, which a weight that keeps a token's own total moves).
JointModel<Draw> lda_model(const Prior& p) {
  JointModel<Draw> m;
  PolyaUrns topics(p.lengths.size(), p.alpha);
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  m.forward = [lengths = p.lengths, topics, words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 0}});
  m.statistics.push_back({"pairs of tokens of one topic", Stat::Discrete, [k = p.K()](const Draw& x) {
                            return pairs_of_doc_and_topic({flat(x.z)}, k);
                          }});
  return m;
}

// The count state of the sparse sampler for the draw: rows of min(frequency, K) slots, as a fit
// builds them.
TopicModel sparse_state(const Prior& p, const Draw& x) {
  TopicModel m = new_topic_model(p.K(), p.V, p.alpha_sum(), p.beta);
  m.alpha = p.alpha;
  std::vector<DocIds> z = x.z;
  ensure(!rebuild_topic_model(m, x.docs, std::move(z)), "a draw is a consistent state");
  return m;
}

// The sparse sampler's sweep as the fit runs it on one thread (sweep_batch_lda), `skew`
// applied to the count state's priors first.
JointKernel<Draw> sparse_kernel(const Prior& p, void (*skew)(TopicModel&) = nullptr) {
  return [=](Draw& x, JointRng& rng) {
    TopicModel m = sparse_state(p, x);
    if (skew) skew(m);
    BatchContext ctx;
    ctx.num_threads = 1;
    sweep_batch_lda(ctx, m, x.docs, rng, 1);
    x.z = std::move(m.assignments);
  };
}

void unflat(const std::vector<std::uint32_t>& flat, std::vector<DocIds>& z) {
  std::size_t at = 0;
  for (DocIds& d : z)
    for (std::uint32_t& k : d) k = flat[at++];
}

// The LightLDA state of the draw, built by init_light_sampler from `corpus` (the documents
// replaced by the draw's) with its assignments and counts replaced by the draw's.
LightLdaSampler light_state(const Prior& p, const Draw& x, std::uint64_t mh_steps, Corpus& corpus) {
  JointRng unused = seed_rng_from_u64<JointRng>(0);
  corpus.docs = x.docs;
  LightLdaSampler s = init_light_sampler(corpus, p.K(), p.alpha_sum(), p.beta, mh_steps, unused);
  s.alpha = p.alpha;
  s.alpha_alias = build_alias_table(s.alpha);
  s.assignments = flat(x.z);
  std::fill(s.word_counts.begin(), s.word_counts.end(), 0);
  std::fill(s.topic_totals.begin(), s.topic_totals.end(), 0);
  for (std::size_t i = 0; i < s.assignments.size(); ++i) {
    ++s.word_counts[s.words[i] * p.K() + s.assignments[i]];
    ++s.topic_totals[s.assignments[i]];
  }
  return s;
}

// LightLDA token by token, each token's word table built afresh for it; `skew` applied to the
// sampler's priors first.
JointKernel<Draw> light_token_kernel(const Prior& p, std::uint64_t mh_steps, void (*skew)(LightLdaSampler&) = nullptr) {
  return [=, corpus = std::make_shared<Corpus>(corpus_of({}, p.V))](Draw& x, JointRng& rng) {
    LightLdaSampler s = light_state(p, x, mh_steps, *corpus);
    if (skew) skew(s);
    AliasScratch scratch;
    std::vector<std::int64_t> nd(p.K());
    for (std::size_t d = 0; d < s.num_docs(); ++d) {
      const std::size_t begin = s.doc_offsets[d], end = s.doc_offsets[d + 1];
      std::fill(nd.begin(), nd.end(), 0);
      for (std::size_t i = begin; i < end; ++i) ++nd[s.assignments[i]];
      for (std::size_t i = begin; i < end; ++i) {
        light_begin_sweep(s);
        light_token_step(s, begin, end, i, nd.data(), scratch, rng);
      }
    }
    unflat(s.assignments, x.z);
  };
}

// WarpLDA token by token with the counts fresh at every step: the token's proposal set to its
// topic, then a word step (which draws a word proposal), a document step (which tests it and
// draws a document proposal) and a word step (which tests that).
JointKernel<Draw> warp_token_kernel(const Prior& p, void (*skew)(WarpSampler&) = nullptr) {
  return [=](Draw& x, JointRng& rng) {
    JointRng unused = seed_rng_from_u64<JointRng>(0);
    WarpSampler s = init_warp_sampler(x.docs, p.V, p.K(), p.alpha, p.beta, unused);
    s.assignments = flat(x.z);
    s.proposals = s.assignments;
    if (skew) skew(s);
    const std::size_t n = s.assignments.size();
    std::vector<std::size_t> occurrence(n), word(n), doc(n);
    for (std::size_t w = 0; w < p.V; ++w)
      for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) {
        occurrence[s.word_tokens[j]] = j;
        word[s.word_tokens[j]] = w;
      }
    for (std::size_t d = 0; d < s.num_docs(); ++d)
      for (std::size_t i = s.doc_offsets[d]; i < s.doc_offsets[d + 1]; ++i) doc[i] = d;
    std::vector<std::int64_t> hist(p.K());
    const WarpDocPrior prior{s.alpha.data(), s.alpha_sum, s.alpha_alias.prob.data(), s.alpha_alias.alias.data()};
    auto word_step = [&](std::size_t i) {
      warp_recount(s);
      std::fill(hist.begin(), hist.end(), 0);
      const std::size_t w = word[i];
      for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) ++hist[s.assignments[s.word_tokens[j]]];
      warp_word_step(s, w, occurrence[i], hist.data(), 0.0, rng);
    };
    auto doc_step = [&](std::size_t i) {
      warp_recount(s);
      std::fill(hist.begin(), hist.end(), 0);
      const std::size_t begin = s.doc_offsets[doc[i]], end = s.doc_offsets[doc[i] + 1];
      for (std::size_t t = begin; t < end; ++t) ++hist[s.assignments[t]];
      warp_doc_step(s, begin, end, i, hist.data(), prior, rng);
    };
    for (std::size_t i = 0; i < n; ++i) {
      s.proposals[i] = s.assignments[i];
      word_step(i);
      doc_step(i);
      word_step(i);
    }
    unflat(s.assignments, x.z);
  };
}

// The law of one LightLDA sweep, enumerated token by token as light_sweep takes them: the
// outcomes are the topics after the sweep (corpus order). With `fresh`, every token's word table
// is built for it (the token cycles' kernel); else each word's table is built at the word's first
// token of the sweep and kept, with each later token's own share taken out of it, as the sweep
// does. A path of the enumeration holds the topics and, per word, whether its table is built
// and the word's counts and the topic totals it was built from.
using Outcome = std::vector<std::int64_t>;
using Law = std::map<Outcome, double>;

Law light_sweep_law(const LightLdaSampler& s, bool fresh) {
  const std::size_t k = s.num_topics, n = s.assignments.size(), per_word = 1 + 2 * k;
  const double beta = s.beta, bbar = s.beta_sum, a_sum = s.alpha_sum;
  double alias_total = 0.0;
  for (double a : s.alpha) alias_total += a;
  Law paths;
  Outcome start(n + s.num_words * per_word, 0);
  for (std::size_t i = 0; i < n; ++i) start[i] = s.assignments[i];
  paths[start] = 1.0;
  std::vector<double> nw(k), nk(k), nd(k), tw(k), top(k), dist(k), next(k);
  for (std::size_t d = 0; d < s.num_docs(); ++d) {
    const std::size_t begin = s.doc_offsets[d], end = s.doc_offsets[d + 1];
    const double len = static_cast<double>(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t w = s.words[i];
      Law after;
      for (const auto& [key, mass] : paths) {
        // The counts without the token.
        const auto o = static_cast<std::size_t>(key[i]);
        std::fill(nw.begin(), nw.end(), 0.0);
        std::fill(nk.begin(), nk.end(), 0.0);
        std::fill(nd.begin(), nd.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
          nk[key[j]] += 1.0;
          if (s.words[j] == w) nw[key[j]] += 1.0;
          if (j >= begin && j < end) nd[key[j]] += 1.0;
        }
        nw[o] -= 1.0;
        nk[o] -= 1.0;
        nd[o] -= 1.0;
        // The word proposal's weights.
        Outcome out = key;
        std::int64_t* table = out.data() + n + w * per_word;
        if (fresh || table[0] == 0) {
          for (std::size_t t = 0; t < k; ++t) tw[t] = (nw[t] + beta) / (nk[t] + bbar);
          if (!fresh) {
            table[0] = 1;
            for (std::size_t t = 0; t < k; ++t) {
              table[1 + t] = static_cast<std::int64_t>(nw[t]);
              table[1 + k + t] = static_cast<std::int64_t>(nk[t]);
            }
          }
        } else {
          for (std::size_t t = 0; t < k; ++t)
            tw[t] = (static_cast<double>(table[1 + t]) + beta) / (static_cast<double>(table[1 + k + t]) + bbar);
          const double c = static_cast<double>(table[1 + o]);
          tw[o] = (c - 1.0 + beta) / ((c + beta) / tw[o] - 1.0);
        }
        double tw_sum = 0.0;
        for (double x : tw) tw_sum += x;
        for (std::size_t t = 0; t < k; ++t) top[t] = (nw[t] + beta) * (nd[t] + s.alpha[t]) / (nk[t] + bbar);
        // The cycle: word steps at even positions, document steps at odd ones.
        std::fill(dist.begin(), dist.end(), 0.0);
        dist[o] = 1.0;
        for (std::uint64_t j = 0; j < s.mh_steps; ++j) {
          const bool word_step = j % 2 == 0;
          std::fill(next.begin(), next.end(), 0.0);
          for (std::size_t st = 0; st < k; ++st) {
            if (dist[st] == 0.0) continue;
            double stay = 1.0;
            for (std::size_t t = 0; t < k; ++t) {
              if (t == st) continue;
              const double q = word_step ? tw[t] / tw_sum
                                         : nd[t] / (a_sum + len) + a_sum / (a_sum + len) * s.alpha[t] / alias_total;
              const double ratio = word_step ? tw[st] / tw[t] : (nd[st] + s.alpha[st]) / (nd[t] + s.alpha[t]);
              const double move = q * std::min(1.0, top[t] / top[st] * ratio);
              next[t] += dist[st] * move;
              stay -= move;
            }
            next[st] += dist[st] * stay;
          }
          dist.swap(next);
        }
        for (std::size_t st = 0; st < k; ++st) {
          if (dist[st] == 0.0) continue;
          out[i] = static_cast<std::int64_t>(st);
          after[out] += mass * dist[st];
        }
      }
      paths = std::move(after);
    }
  }
  Law law;
  for (const auto& [key, mass] : paths) law[Outcome(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n))] += mass;
  return law;
}

// The topics after `runs` sweeps of light_sweep, each from `s` as it is.
Law light_sweep_counts(const LightLdaSampler& s, std::size_t runs, JointRng& rng) {
  Law counts;
  for (std::size_t r = 0; r < runs; ++r) {
    LightLdaSampler c = s;
    light_sweep(c, rng);
    counts[Outcome(c.assignments.begin(), c.assignments.end())] += 1.0;
  }
  return counts;
}

// The posterior of the topics given the words, every assignment of `docs` over K topics in
// the order of their outcomes.
Law lda_posterior(const Prior& p, const std::vector<DocIds>& docs) {
  std::size_t n = 0;
  for (const DocIds& d : docs) n += d.size();
  const std::size_t k = p.K();
  Law law;
  Outcome z(n, 0);
  double total = 0.0;
  for (;;) {
    double log_p = 0.0;
    std::vector<double> nwk(k * p.V, 0.0), nk(k, 0.0);
    std::size_t at = 0;
    for (const DocIds& d : docs) {
      std::vector<double> nd(k, 0.0);
      for (std::uint32_t w : d) {
        const auto t = static_cast<std::size_t>(z[at++]);
        log_p += std::log(nd[t] + p.alpha[t]) + std::log(nwk[t * p.V + w] + p.beta) -
                 std::log(nk[t] + static_cast<double>(p.V) * p.beta);
        nd[t] += 1.0;
        nwk[t * p.V + w] += 1.0;
        nk[t] += 1.0;
      }
    }
    total += (law[z] = std::exp(log_p));
    std::size_t j = 0;
    while (j < n && ++z[j] == static_cast<std::int64_t>(k)) z[j++] = 0;
    if (j == n) break;
  }
  for (auto& [key, mass] : law) mass /= total;
  return law;
}

// Short documents over five words with a flat prior (words say little about topics), and
// longer ones over six words with sparse priors (topics the words tell apart).
const Prior kFlat{{6, 5, 4, 3}, 5, {0.5, 1.0}, 0.5};
const Prior kSparse{{8, 6, 5, 3}, 6, {0.2, 0.3, 0.5}, 0.2};
// Topics of two to five tokens over few words with small priors: one token moves a topic's
// total, a document's count or a word's count in a weight by a third or more.
const Prior kSmall{{3, 3, 2, 2}, 4, {0.1, 0.2, 0.3, 0.4}, 0.1};

// The cases of one test, seeds from 11, `draws` records each.
void expect_cases(const std::vector<JointCase<Prior, Draw>>& cases, std::size_t draws = 3000) {
  expect_joint_cases<Prior, Draw>(lda_model, cases, 11, draws);
}

}  // namespace

TEST(LdaJoint, SparseSerialSweepKeepsTheJoint) {
  // Faulty: topic 0's alpha times 1.5 in the sweep, the model's in the draws.
  const auto alpha0_x15 = [](TopicModel& m) { m.alpha[0] *= 1.5; };
  expect_cases({
      {"sparse, flat prior", &kFlat, sparse_kernel(kFlat), 8, false},
      {"sparse, sparse prior", &kSparse, sparse_kernel(kSparse), 25, false},
      {"sparse, small topics", &kSmall, sparse_kernel(kSmall), 10, false},
      {"sparse, alpha_0 x1.5 in the sweep", &kSparse, sparse_kernel(kSparse, alpha0_x15), 25, true},
  }, 12000);
}

TEST(LdaJoint, WarpTokenStepsKeepTheJoint) {
  // Faulty: beta_sum doubled in the sampler, which only its acceptance tests read (the word
  // proposal reads beta).
  const auto beta_sum_x2 = [](WarpSampler& s) { s.beta_sum *= 2.0; };
  expect_cases({
      {"warp, flat prior", &kFlat, warp_token_kernel(kFlat), 12, false},
      {"warp, sparse prior", &kSparse, warp_token_kernel(kSparse), 40, false},
      {"warp, small topics", &kSmall, warp_token_kernel(kSmall), 20, false},
      {"warp, beta_sum x2 in the acceptance", &kSparse, warp_token_kernel(kSparse, beta_sum_x2), 25, true},
  });
}

TEST(LdaJoint, LightTokenCyclesKeepTheJoint) {
  // One step per token is a word proposal; two and three alternate it with a document
  // proposal. Faulty: alpha doubled where the acceptance reads it (the document proposal draws
  // from alpha_sum and the alias table of the true alpha), seen by the word proposal's test
  // (in the document proposal's, alpha's share of the target and of the proposal cancel); and
  // beta_sum doubled, which both tests and the word table read. The sweep, whose cached tables
  // make it an approximation, is checked against its own law below.
  const auto alpha_x2 = [](LightLdaSampler& s) {
    for (double& a : s.alpha) a *= 2.0;
  };
  const auto beta_sum_x2 = [](LightLdaSampler& s) { s.beta_sum *= 2.0; };
  expect_cases({
      {"light tokens, 1 step, flat prior", &kFlat, light_token_kernel(kFlat, 1), 15, false},
      {"light tokens, 2 steps, sparse prior", &kSparse, light_token_kernel(kSparse, 2), 40, false},
      {"light tokens, 3 steps, sparse prior", &kSparse, light_token_kernel(kSparse, 3), 25, false},
      {"light tokens, 1 step, small topics", &kSmall, light_token_kernel(kSmall, 1), 30, false},
      {"light tokens, 2 steps, small topics", &kSmall, light_token_kernel(kSmall, 2), 12, false},
      {"light tokens, 1 step, alpha x2 in the acceptance", &kFlat, light_token_kernel(kFlat, 1, alpha_x2), 15, true},
      {"light tokens, 2 steps, beta_sum x2", &kSparse, light_token_kernel(kSparse, 2, beta_sum_x2), 25, true},
  });
}

}  // namespace lda_joint_test

namespace lda_joint_test {

namespace {

// Words repeated within and across two documents (word 0 four times, word 1 three times), so a
// word's later tokens meet the table its first token built; and the starts the sweeps take
// from it.
const Prior kRepeated{{4, 4}, 3, {0.2, 0.3, 0.5}, 0.2};
const std::vector<DocIds> kRepeatedWords = {{0, 0, 1, 0}, {1, 0, 2, 1}};
const std::vector<std::vector<DocIds>> kRepeatedStarts = {{{0, 1, 2, 0}, {1, 0, 0, 2}}, {{2, 2, 0, 1}, {0, 1, 1, 2}}};

// Every assignment of `docs` over K topics, in the order of their outcomes.
std::vector<Outcome> all_assignments(std::size_t n, std::size_t k) {
  std::vector<Outcome> out;
  Outcome z(n, 0);
  for (;;) {
    out.push_back(z);
    std::size_t j = 0;
    while (j < n && ++z[j] == static_cast<std::int64_t>(k)) z[j++] = 0;
    if (j == n) return out;
  }
}

// The index of an assignment among all_assignments(n, k).
std::size_t index_of(const Outcome& z, std::size_t k) {
  std::size_t at = 0;
  for (std::size_t j = z.size(); j-- > 0;) at = at * k + static_cast<std::size_t>(z[j]);
  return at;
}

// A law over all_assignments(n, k) as a dense vector.
std::vector<double> dense(const Law& law, std::size_t n, std::size_t k) {
  std::vector<double> out(static_cast<std::size_t>(std::pow(static_cast<double>(k), static_cast<double>(n))), 0.0);
  for (const auto& [z, p] : law) out[index_of(z, k)] += p;
  return out;
}

// One step of the chain whose rows are `kernel` (a sweep's law from each assignment).
std::vector<double> step(const std::vector<std::vector<double>>& kernel, const std::vector<double>& start) {
  std::vector<double> out(start.size(), 0.0);
  for (std::size_t from = 0; from < start.size(); ++from)
    for (std::size_t to = 0; to < start.size(); ++to) out[to] += start[from] * kernel[from][to];
  return out;
}

double total_variation(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - b[i]);
  return 0.5 * sum;
}

}  // namespace

TEST(LdaJoint, LightSweepDrawsTheLawOfItsDesign) {
  // The sweep as the fit runs it, from fixed starts, against its law enumerated token by token
  // (light_sweep_law): each word's table built once and kept, each later token's own share
  // taken out of it, the document proposal over the document's current topics. Every part of
  // the sweep is exact given its design, so the two must agree at any number of draws; and
  // they must disagree with the law of fresh tables, which is how the cached table differs.
  // The next sweep starts from what a first one left on the same sampler (its tables of the last
  // sweep among them, which a new sweep must build again).
  Corpus corpus = corpus_of({}, kRepeated.V);
  std::uint64_t seed = joint_seed(71);
  for (std::uint64_t steps : {1, 2, 3})
    for (const std::vector<DocIds>& z : kRepeatedStarts) {
      LightLdaSampler s = light_state(kRepeated, Draw{kRepeatedWords, z}, steps, corpus);
      for (const char* sweep : {"first", "next"}) {
        JointRng rng = seed_rng_from_u64<JointRng>(seed++);
        const Law counts = light_sweep_counts(s, joint_draws(20000), rng);
        const TwoSampleResult cached = chi_square_goodness_of_fit(counts, light_sweep_law(s, false));
        const TwoSampleResult fresh = chi_square_goodness_of_fit(counts, light_sweep_law(s, true));
        char text[200];
        std::snprintf(text, sizeof text,
                      "light sweep, %d steps, %s sweep: smallest p=%.3g against its law (%zu bins), p=%.3g against "
                      "fresh tables",
                      static_cast<int>(steps), sweep, cached.p_value, cached.degrees_of_freedom + 1, fresh.p_value);
        std::printf("%s\n", text);
        EXPECT_GT(cached.p_value, kJointPass) << "the sweep does not draw the law of its design: " << text;
        light_sweep(s, rng);
      }
    }
}

TEST(LdaJoint, LightSweepCachedTableIsABiasByDesign) {
  // A word's table holds the topics its later tokens' neighbours had when it was built: topics
  // they have left since, drawn given the token's own. A proposal that depends on them is no
  // longer independent of the token's topic given the others', so the sweep's stationary law
  // is not quite the posterior. Enumerated on a small corpus (every assignment a row of the
  // sweep's kernel): fresh tables keep the posterior exactly, the cached ones by a small bias.
  const Prior p{{4, 3}, 3, {0.2, 0.6}, 0.2};
  const std::vector<DocIds> docs = {{0, 0, 1, 0}, {1, 0, 2}};
  Corpus corpus = corpus_of({}, p.V);
  const std::vector<double> posterior = dense(lda_posterior(p, docs), 7, p.K());
  for (std::uint64_t steps : {1, 2}) {
    std::vector<std::vector<double>> cached, fresh;
    for (const Outcome& z : all_assignments(7, p.K())) {
      std::vector<DocIds> rows = docs;
      std::size_t at = 0;
      for (DocIds& row : rows)
        for (std::uint32_t& t : row) t = static_cast<std::uint32_t>(z[at++]);
      const LightLdaSampler s = light_state(p, Draw{docs, rows}, steps, corpus);
      cached.push_back(dense(light_sweep_law(s, false), 7, p.K()));
      fresh.push_back(dense(light_sweep_law(s, true), 7, p.K()));
    }
    EXPECT_LT(total_variation(step(fresh, posterior), posterior), 1e-12) << steps << " steps, fresh tables";
    // The stationary law of the cached tables' sweep, by iterating from the posterior.
    std::vector<double> stationary = posterior;
    for (int r = 0; r < 2000; ++r) stationary = step(cached, stationary);
    const double one_sweep = total_variation(step(cached, posterior), posterior);
    const double bias = total_variation(stationary, posterior);
    std::printf("light sweep, %d steps, cached tables: one sweep from the posterior moves it by %.3g, "
                "its stationary law lies %.3g from it (total variation)\n",
                static_cast<int>(steps), one_sweep, bias);
    EXPECT_GT(bias, 1e-6) << "the cached table is no longer a bias: say so in light.hpp and test the sweep's joint";
    EXPECT_LT(bias, 0.05);
  }
}

}  // namespace lda_joint_test

namespace lda_joint_test {

namespace {

// A WarpLDA sampler over `docs` (V words) with the topics `z`, the pending proposals
// `proposals` and the topic totals of the topics, as a sweep of a fit starts.
WarpSampler warp_state(const Prior& p, const std::vector<DocIds>& docs, const std::vector<DocIds>& z,
                       const std::vector<DocIds>& proposals) {
  JointRng unused = seed_rng_from_u64<JointRng>(0);
  WarpSampler s = init_warp_sampler(docs, p.V, p.K(), p.alpha, p.beta, unused);
  s.assignments = flat(z);
  s.proposals = flat(proposals);
  warp_recount(s);
  return s;
}

// Two short documents whose topics are mostly one token each, with proposals away from them,
// so that nearly every step tests a move and one token is a topic's whole share of a document.
const Prior kWarpShort{{3, 4}, 3, {0.2, 0.5}, 0.2};
const std::vector<DocIds> kWarpWords = {{0, 1, 0}, {1, 2, 0, 2}};
const std::vector<std::vector<DocIds>> kWarpStarts = {{{0, 1, 1}, {1, 0, 0, 1}}, {{1, 1, 0}, {0, 0, 1, 1}}};
const std::vector<std::vector<DocIds>> kWarpProposals = {{{1, 0, 0}, {0, 1, 1, 0}}, {{0, 1, 1}, {1, 1, 0, 0}}};

}  // namespace

TEST(LdaJoint, WarpSweepDrawsTheLawOfItsSteps) {
  // The sweep as the fit runs it (warp_sweep), from fixed topics and proposals, against the law
  // of its steps enumerated with the counts the sweep gives each step (gibbs/warp_sweep_law.hpp):
  // each test an exact Metropolis-Hastings acceptance of the proposal it holds, each proposal a
  // draw from the document's or the word's current topics and the prior.
  // A sweep leaves the topic totals of its topics, which the next sweep's document phase reads
  // (the law reads them as the histogram of the topics); the next sweep starts from what the
  // sweeps before left on the same sampler.
  std::uint64_t seed = joint_seed(81);
  for (std::size_t start = 0; start < kWarpStarts.size(); ++start) {
    WarpSampler s = warp_state(kWarpShort, kWarpWords, kWarpStarts[start], kWarpProposals[start]);
    expect_warp_sweep_law(s, 20000, seed++, "warp sweep, start " + std::to_string(start));
    JointRng rng = seed_rng_from_u64<JointRng>(seed++);
    for (int r = 0; r < 100; ++r) {
      warp_sweep(s, rng);
      std::vector<std::int64_t> totals(s.num_topics, 0);
      for (std::uint32_t t : s.assignments) ++totals[t];
      ASSERT_EQ(s.topic_totals, totals) << "sweep " << r + 1 << " leaves totals that are not those of its topics";
    }
    expect_warp_sweep_law(s, 20000, seed++, "warp sweep, start " + std::to_string(start) + ", next sweep");
  }
}

}  // namespace lda_joint_test

namespace lda_joint_test {

namespace {

// The warp sweep as the fit runs it, on the draw: pending proposals drawn from the words'
// current topics first (a word phase whose tests find every proposal at its token's topic),
// then warp_sweep.
JointKernel<Draw> warp_sweep_kernel(const Prior& p) {
  return [=](Draw& x, JointRng& rng) {
    WarpSampler s = warp_state(p, x.docs, x.z, x.z);
    std::vector<std::int64_t> hist(p.K());
    for (std::size_t w = 0; w < p.V; ++w) {
      std::fill(hist.begin(), hist.end(), 0);
      for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) ++hist[s.assignments[s.word_tokens[j]]];
      for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) warp_word_step(s, w, j, hist.data(), 0.0, rng);
    }
    warp_sweep(s, rng);
    unflat(s.assignments, x.z);
  };
}

// The LightLDA sweep as the fit runs it, on the draw.
JointKernel<Draw> light_sweep_kernel(const Prior& p, std::uint64_t mh_steps) {
  return [=, corpus = std::make_shared<Corpus>(corpus_of({}, p.V))](Draw& x, JointRng& rng) {
    LightLdaSampler s = light_state(p, x, mh_steps, *corpus);
    light_sweep(s, rng);
    unflat(s.assignments, x.z);
  };
}

}  // namespace

TEST(LdaJoint, DISABLED_SweepBiasOnTheFixtures) {
  // A measurement, not a check (run with --gtest_also_run_disabled_tests): the sweeps that are
  // approximations by design (LightLDA's cached tables, WarpLDA's delayed counts) in the joint
  // check as the fit runs them, at MEROVA_JOINT_SCALE times 3000 draws, and each statistic's
  // mean along a chain of `rounds` against its forward mean, in forward standard deviations.
  const std::size_t rounds = joint_draws(200000);
  struct Sampler {
    const char* name;
    JointKernel<Draw> (*kernel)(const Prior&);
  };
  const std::vector<std::pair<const char*, const Prior*>> fixtures = {
      {"flat prior", &kFlat}, {"sparse prior", &kSparse}, {"small topics", &kSmall}};
  std::uint64_t seed = joint_seed(501);
  for (const auto& [fixture, prior] : fixtures) {
    const std::vector<std::pair<std::string, JointKernel<Draw>>> kernels = {
        {"sparse sweep", sparse_kernel(*prior)},
        {"light sweep, 1 step", light_sweep_kernel(*prior, 1)},
        {"light sweep, 2 steps", light_sweep_kernel(*prior, 2)},
        {"warp sweep", warp_sweep_kernel(*prior)}};
    const JointModel<Draw> model = lda_model(*prior);
    std::vector<double> mean(model.statistics.size()), sd(model.statistics.size());
    {
      JointRng rng = seed_rng_from_u64<JointRng>(seed);
      Draw x;
      std::vector<double> sum(mean.size()), sq(mean.size());
      for (std::size_t r = 0; r < rounds; ++r) {
        model.forward(x, rng);
        for (std::size_t j = 0; j < mean.size(); ++j) {
          const double v = model.statistics[j].value(x);
          sum[j] += v;
          sq[j] += v * v;
        }
      }
      for (std::size_t j = 0; j < mean.size(); ++j) {
        mean[j] = sum[j] / static_cast<double>(rounds);
        sd[j] = std::sqrt(sq[j] / static_cast<double>(rounds) - mean[j] * mean[j]);
      }
    }
    for (const auto& [name, kernel] : kernels) {
      const JointResult r = joint_check(model, kernel, {.draws = joint_draws(3000), .thin = 25, .seed = seed + 1});
      std::printf("%s, %s: joint check smallest p=%.3g, autocorrelation %.3f\n", fixture, name.c_str(), r.smallest,
                  r.autocorrelation);
      JointRng rng = seed_rng_from_u64<JointRng>(seed + 2);
      Draw x;
      model.forward(x, rng);
      std::vector<double> sum(mean.size());
      for (std::size_t r2 = 0; r2 < rounds; ++r2) {
        kernel(x, rng);
        for (std::size_t j = 0; j < mean.size(); ++j) sum[j] += model.statistics[j].value(x);
        model.regenerate(x, rng);
      }
      for (std::size_t j = 0; j < mean.size(); ++j)
        std::printf("    %-36s chain mean %8.4f, forward %8.4f: %+.4f sd\n", model.statistics[j].name.c_str(),
                    sum[j] / static_cast<double>(rounds), mean[j], (sum[j] / static_cast<double>(rounds) - mean[j]) / sd[j]);
    }
    seed += 10;
  }
}

}  // namespace lda_joint_test

namespace lda_joint_test {

TEST(LdaJoint, ThetaDrawsAreTheMeansOfTheStatesTheyAreDrawnFrom) {
  // A kept theta draw is the mean of the document's proportions given the state of its sweep,
  // (n_dk + alpha_k) / (N_d + alpha_sum) as a 32-bit float: given the state it has no spread, so
  // its law is that point. Each sampler's fit of 6 sweeps keeps a draw after every sweep; the
  // fit of s sweeps (one snapshot, no sweep after the last) ends in the state of its sweep s.
  auto corpus = std::make_shared<const Corpus>(merova::testing::planted_corpus(3, 6, 12, 10));
  for (GibbsSampler sampler : {GibbsSampler::Sparse, GibbsSampler::LightLda, GibbsSampler::Warp}) {
    SCOPED_TRACE(gibbs_sampler_name(sampler));
    LdaSettings st;
    st.num_topics = 3;
    st.alpha_sum = 0.9;
    st.seed = 7;
    st.sampler = sampler;
    st.optimize_interval = 0;
    const auto fit = [&](std::uint64_t iters) {
      LdaFitOptions o;
      o.iters = iters;
      o.num_samples = 1;
      o.sample_interval = 0;
      o.num_theta_draws = 25;  // a draw every sweep
      o.progress_interval = 0;
      NoProgress none;
      return fit_lda(lda_fit_corpus(corpus, st), st, o, none);
    };
    const LdaState all = fit(6);
    ASSERT_TRUE(all.theta_draws.has_value());
    ASSERT_EQ(all.theta_draws->d0, 6u);
    for (std::uint64_t s = 1; s <= 6; ++s) {
      const LdaState at = fit(s);
      const TopicModel& m = *at.topic_model;
      for (std::size_t d = 0; d < corpus->docs.size(); ++d) {
        std::vector<double> n(3, 0.0);
        for (std::uint32_t t : m.assignments[d]) n[t] += 1.0;
        for (std::size_t k = 0; k < 3; ++k) {
          const auto mean = static_cast<float>((n[k] + m.alpha[k]) / (static_cast<double>(corpus->docs[d].size()) + m.alpha_sum));
          ASSERT_EQ((*all.theta_draws)(s - 1, d, k), mean) << "draw " << s << ", document " << d << ", topic " << k;
        }
      }
    }
  }
}

}  // namespace lda_joint_test
