// Joint-distribution checks of the HDP sampler (support/joint_check.hpp), one kernel at a time:
// a chain that alternates a kernel given the words with a redraw of the words from the model,
// started from a forward draw of the whole state, keeps the joint distribution exactly when the
// kernel leaves the posterior invariant; so its topic count, table count, unassigned rest of the
// root stick, the topics that two documents share, the (topic, word) cells in use and, where
// they are resampled, the concentrations must be distributed as in independent forward draws.
// Every kernel is also run with one weight off, which the check must reject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/hierarchical/hdp.hpp"
#include "support/joint_check.hpp"

namespace hierarchical_hdp_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

using Rng = JointRng;
using Docs = std::vector<std::vector<std::uint32_t>>;

// The model of a check: documents of fixed lengths over a few words; the concentrations fixed,
// or (`resample`) drawn from their Gamma(1, 1) prior.
struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t num_words;
  double eta;
  double alpha, gamma;
  bool resample;
};

// Short documents over four words with a flat topic prior (groups often sit on several tables,
// so a group's move to a new topic weighs more than one table), and longer ones over twelve
// words with a sparse topic prior (topics the words tell apart, as in real text).
const Prior kFlat{{6, 6, 5, 4}, 4, 0.3, 1.5, 1.0, false};
const Prior kSparse{{10, 9, 8}, 12, 0.05, 0.6, 1.0, false};
const Prior kFlatResampled{{6, 6, 5, 4}, 4, 0.3, 0.0, 0.0, true};
// Long documents, whose groups of dozens of tokens repeat their words and sit on several
// tables.
const Prior kLong{{80, 70, 40}, 10, 0.1, 1.0, 1.0, false};
const Prior kLongResampled{{80, 70, 40}, 10, 0.1, 0.0, 0.0, true};
const Prior kSparseResampled{{10, 9, 8}, 12, 0.05, 0.0, 0.0, true};
// Documents over two words that tell nothing, with concentrations that put groups on several
// tables and leave much of the stick unbroken: groups often move to new topics.
const Prior kNewTopics{{8, 8, 8, 8}, 2, 2.0, 3.0, 3.0, false};

// The words and the sampler state, with the working storage of the steps.
struct Draw {
  Prior prior;
  Docs docs;
  HdpSamplerState state;
  HdpPassScratch pass;
  HdpSplitMergeScratch split;
  std::vector<double> urn, urn_totals;
  std::vector<double> local_nkw, local_nk, local_ndk, local_weight;  // doc_local_draws's counts
};

double clamp_concentration(double x) { return std::min(1e6, std::max(1e-3, x)); }

// ---- the sampler's steps, as the checks call them -----------------------------------------

// Every document's token draws (each token taken out and drawn again; births split the rest).
void token_draws(Draw& x, Rng& rng) {
  hdp_begin_pass(x.state, x.pass);
  for (std::size_t d = 0; d < x.docs.size(); ++d) hdp_draw_doc(x.state, d, x.docs[d], true, x.pass, rng);
}

// Every document's group moves.
void group_moves(Draw& x, Rng& rng) {
  hdp_begin_pass(x.state, x.pass);
  for (std::size_t d = 0; d < x.docs.size(); ++d) hdp_move_groups(x.state, d, x.docs[d], x.pass, rng);
}

// Split-merge proposals, four per document, by tokens or alternating as in a fit (those by
// words alone are never checked alone: see SplitMergeMovesKeepTheJoint).
void split_merge_by_tokens(Draw& x, Rng& rng) {
  hdp_split_merge(x.state, x.docs, 4 * x.docs.size(), x.split, rng, HdpSplitMerge::ByTokens);
}
void split_merge_both(Draw& x, Rng& rng) {
  hdp_split_merge(x.state, x.docs, 4 * x.docs.size(), x.split, rng, HdpSplitMerge::Both);
}

// ---- the model's own draws --------------------------------------------------------------------

// The words given the assignments, the topic-word distributions integrated out: per topic a
// Polya urn over the words, in corpus order.
void redraw_words(Draw& x, Rng& rng) {
  HdpSamplerState& s = x.state;
  const std::size_t V = s.num_words;
  std::vector<double>& counts = x.urn;
  std::vector<double>& totals = x.urn_totals;
  counts.assign(s.num_topics * V, x.prior.eta);
  totals.assign(s.num_topics, x.prior.eta * static_cast<double>(V));
  for (std::size_t d = 0; d < x.docs.size(); ++d)
    for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
      const std::size_t k = s.assignments[d][i];
      const std::span<const double> row(counts.data() + k * V, V);
      const std::size_t w = pick_by_subtraction(row, uniform01(rng) * totals[k]);
      x.docs[d][i] = static_cast<std::uint32_t>(w);
      counts[k * V + w] += 1.0;
      totals[k] += 1.0;
    }
  hdp_recount(s, x.docs);
}

// A forward draw of the whole state the sampler carries between sweeps, given the
// concentrations: the root stick from GEM(gamma), broken lazily; each document's topics from
// the Chinese restaurant process with concentration alpha whose new tables take their topic
// from the stick; the words given the topics. Topics are numbered by first use; the stick
// weights of the unused topics and the unbroken rest form root_rest.
void forward_draw_given(Draw& x, const Prior& p, double alpha, double gamma, Rng& rng) {
  std::vector<double> atoms;
  double unbroken = 1.0;
  auto pick_atom = [&] {
    const double u = uniform01(rng);
    double acc = 0.0;
    for (std::size_t a = 0;; ++a) {
      if (a == atoms.size()) {
        const double g1 = sample_gamma_pcg(1.0, rng), g2 = sample_gamma_pcg(gamma, rng);
        const double nu = g1 + g2 > 0.0 ? g1 / (g1 + g2) : 0.5;
        atoms.push_back(unbroken * nu);
        unbroken *= 1.0 - nu;
      }
      acc += atoms[a];
      if (u < acc || unbroken < 1e-300) return a;
    }
  };
  HdpSamplerState& s = x.state;
  x.prior = p;
  s.root_weights.clear();
  s.assignments.clear();
  x.docs.clear();
  std::vector<std::size_t> topic_of_atom;
  for (std::size_t n : p.lengths) {
    std::vector<std::size_t> dish;  // per table
    std::vector<double> size;       // per table
    std::vector<std::uint32_t> z;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t t = dish.size();
      if (uniform01(rng) * (static_cast<double>(i) + alpha) >= alpha)
        t = pick_by_subtraction(size, uniform01(rng) * static_cast<double>(i));
      if (t == dish.size()) {
        dish.push_back(pick_atom());
        size.push_back(0.0);
      }
      size[t] += 1.0;
      const std::size_t a = dish[t];
      if (topic_of_atom.size() <= a) topic_of_atom.resize(a + 1, SIZE_MAX);
      if (topic_of_atom[a] == SIZE_MAX) {
        topic_of_atom[a] = s.root_weights.size();
        s.root_weights.push_back(atoms[a]);
      }
      z.push_back(static_cast<std::uint32_t>(topic_of_atom[a]));
    }
    s.assignments.push_back(std::move(z));
    x.docs.emplace_back(n, 0);
  }
  s.num_topics = s.root_weights.size();
  s.num_words = p.num_words;
  s.eta = p.eta;
  s.alpha = alpha;
  s.gamma = gamma;
  s.concentration_max = 1e6;
  s.root_rest = unbroken;
  for (std::size_t a = 0; a < atoms.size(); ++a)
    if (a >= topic_of_atom.size() || topic_of_atom[a] == SIZE_MAX) s.root_rest += atoms[a];
  redraw_words(x, rng);
}

void forward_draw(Draw& x, const Prior& p, Rng& rng) {
  double alpha = p.alpha, gamma = p.gamma;
  if (p.resample) {
    alpha = clamp_concentration(sample_gamma_pcg(1.0, rng));
    gamma = clamp_concentration(sample_gamma_pcg(1.0, rng));
  }
  forward_draw_given(x, p, alpha, gamma, rng);
}

// ---- the comparison ---------------------------------------------------------------------------

// K; the number of tables, drawn from its conditional by a generator of the statistic's own
// (the same way for both samples); root_rest; the topics that two documents or more share; the
// (topic, word) cells in use; and, when resampled, the concentrations.
JointModel<Draw> hdp_model(const Prior& p) {
  JointModel<Draw> m;
  m.forward = [p](Draw& x, Rng& rng) { forward_draw(x, p, rng); };
  m.regenerate = redraw_words;
  m.statistics = {
      {"topics", Stat::Discrete, [](const Draw& x) { return static_cast<double>(x.state.num_topics); }},
      {"tables", Stat::Discrete,
       [rng = seed_rng_from_u64<Rng>(99)](const Draw& x) mutable {
         return static_cast<double>(hdp_total_tables(hdp_sample_tables(x.state, rng)));
       }},
      {"rest", Stat::Continuous, [](const Draw& x) { return std::max(x.state.root_rest, 1e-12); }},
      {"topics shared by documents", Stat::Discrete,
       [](const Draw& x) {
         std::vector<std::size_t> docs(x.state.num_topics, 0), last(x.state.num_topics, SIZE_MAX);
         for (std::size_t d = 0; d < x.docs.size(); ++d)
           for (std::uint32_t k : x.state.assignments[d])
             if (last[k] != d) last[k] = d, ++docs[k];
         return static_cast<double>(std::count_if(docs.begin(), docs.end(), [](std::size_t n) { return n > 1; }));
       }},
      {"(topic, word) cells", Stat::Discrete,
       [](const Draw& x) {
         double cells = 0.0;
         for (const auto& row : x.state.word_topics)
           for (std::uint64_t c : row) cells += c != 0;
         return cells;
       }},
  };
  if (p.resample) {
    m.statistics.push_back({"alpha", Stat::Continuous, [](const Draw& x) { return x.state.alpha; }});
    m.statistics.push_back({"gamma", Stat::Continuous, [](const Draw& x) { return x.state.gamma; }});
  }
  return m;
}

// What makes a state canonical again after moves of the assignments: the topics without tokens
// dropped (with their stick weights), then the tables and the root stick drawn given the
// assignments, the concentrations held.
void restore(Draw& x, Rng& rng) {
  hdp_compact_topics(x.state);
  hdp_update_globals(x.state, false, rng);
}

// A change of the sampler's weights for its moves, undone after them (the model's draws never
// see it).
using Skew = std::function<void(HdpSamplerState&, const Prior&, bool undo)>;

// The birth weight doubled (the rest of the stick a new topic draws from counts twice); halved
// again after the moves (a birth took its share of the doubled rest, which halving turns into
// the share of the true one), and the root redraw of `restore` puts the stick right.
void double_birth_weight(HdpSamplerState& s, const Prior&, bool undo) { s.root_rest *= undo ? 0.5 : 2.0; }

// The moves' eta, alpha or gamma scaled by `factor` (fixed concentrations only: undone by
// setting the model's value back).
Skew scaled(double HdpSamplerState::*prior, double Prior::*model, double factor) {
  return [=](HdpSamplerState& s, const Prior& p, bool undo) { s.*prior = undo ? p.*model : p.*model * factor; };
}
const auto eta_times = [](double f) { return scaled(&HdpSamplerState::eta, &Prior::eta, f); };
const auto alpha_times = [](double f) { return scaled(&HdpSamplerState::alpha, &Prior::alpha, f); };
const auto gamma_times = [](double f) { return scaled(&HdpSamplerState::gamma, &Prior::gamma, f); };

// The token draws of the documents restricted to the topics their documents already hold and
// to topics no other token holds (empty ones and a new one, born as in the sampler's own draw):
// a Gibbs draw from the token's conditional given that it falls in this set, which depends on
// the other tokens alone; a token whose topic is outside it stays. Exact, but it never gives a
// topic to a second document: together with the group moves, which do, it reaches every
// assignment; alone, it loses every shared topic and fails the check.
void doc_local_draws(Draw& x, Rng& rng) {
  HdpSamplerState& s = x.state;
  const std::size_t V = s.num_words;
  std::vector<double>& nkw = x.local_nkw;  // topic-major: nkw[k * V + w]
  std::vector<double>& nk = x.local_nk;
  std::vector<double>& ndk = x.local_ndk;
  std::vector<double>& weight = x.local_weight;
  nkw.assign(s.num_topics * V, 0.0);
  nk.assign(s.num_topics, 0.0);
  for (std::size_t d = 0; d < x.docs.size(); ++d)
    for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
      const std::uint32_t k = s.assignments[d][i];
      nkw[k * V + x.docs[d][i]] += 1.0, ++nk[k];
    }
  for (std::size_t d = 0; d < x.docs.size(); ++d) {
    std::vector<std::uint32_t>& z = s.assignments[d];
    ndk.assign(s.num_topics, 0.0);
    for (std::uint32_t k : z) ++ndk[k];
    for (std::size_t i = 0; i < z.size(); ++i) {
      const std::uint32_t w = x.docs[d][i], old = z[i];
      --ndk[old], --nk[old], --nkw[old * V + w];
      auto allowed = [&](std::size_t k) { return ndk[k] > 0.0 || nk[k] == 0.0; };
      if (allowed(old)) {
        const std::size_t K = s.num_topics;
        weight.assign(K + 1, 0.0);
        double total = 0.0;
        for (std::size_t k = 0; k < K; ++k)
          if (allowed(k))
            total += weight[k] = (s.alpha * s.root_weights[k] + ndk[k]) * (nkw[k * V + w] + s.eta) /
                                 (nk[k] + s.eta * static_cast<double>(V));
        total += weight[K] = s.alpha * s.root_rest / static_cast<double>(V);
        const std::size_t k = pick_by_subtraction(weight, uniform01(rng) * total);
        if (k == K) {
          const double g1 = sample_gamma_pcg(1.0, rng), g2 = sample_gamma_pcg(s.gamma, rng);
          const double nu = g1 + g2 > 0.0 ? g1 / (g1 + g2) : 0.5;
          s.root_weights.push_back(s.root_rest * nu);
          s.root_rest *= 1.0 - nu;
          ++s.num_topics;
          nkw.resize(nkw.size() + V, 0.0);
          nk.push_back(0.0);
          ndk.push_back(0.0);
        }
        z[i] = static_cast<std::uint32_t>(k);
      }
      ++ndk[z[i]], ++nk[z[i]], ++nkw[z[i] * V + w];
    }
  }
  hdp_recount(s, x.docs);
}

// `moves` under `skew` (when given), then `restore`.
JointKernel<Draw> with_restore(void (*moves)(Draw&, Rng&), Skew skew = nullptr) {
  return [=](Draw& x, Rng& rng) {
    if (skew) skew(x.state, x.prior, false);
    moves(x, rng);
    if (skew) skew(x.state, x.prior, true);
    restore(x, rng);
  };
}

// The empty topics' stick weights given back to the rest, then the topics dropped: a topic
// that lost its last token is one of the unused atoms of the stick, which the rest stands for.
void fold_empty_topics(Draw& x) {
  for (std::size_t k = 0; k < x.state.num_topics; ++k)
    if (x.state.topic_counts[k] == 0) x.state.root_rest += x.state.root_weights[k];
  hdp_compact_topics(x.state);
}

// The stick seen after the moves: the tables and the root stick drawn, then `moves` (when
// given) under `skew`, then (`local`) the document-local draws, then fold_empty_topics. The
// records hold the stick as the moves left it (the births' shares of the rest), not a redraw.
JointKernel<Draw> stick_seen(void (*moves)(Draw&, Rng&), Skew skew = nullptr, bool local = false) {
  return [=](Draw& x, Rng& rng) {
    hdp_update_globals(x.state, false, rng);
    if (moves) {
      if (skew) skew(x.state, x.prior, false);
      moves(x, rng);
      if (skew) skew(x.state, x.prior, true);
    }
    if (local) doc_local_draws(x, rng);
    fold_empty_topics(x);
  };
}

// A faulty case the check rejects far below its bar (Rejects, clearly) takes joint_draws's
// share of its draws and of its long chain's records, as a passing case does; one near the bar
// keeps them in every build (its power is the point).
enum class Expect { Holds, Rejects, RejectsClearly };

struct Case {
  std::string name;
  const Prior* prior;
  JointKernel<Draw> kernel;
  std::size_t thin;          // rounds between the long chain's records
  std::size_t short_rounds;  // rounds of each of the independent short chains (0: none)
  Expect expect;
  std::size_t chain_draws = 0;  // records of the long chain, when fewer than the draws
  std::size_t draws = 3000;     // forward draws (and records of each chain)
  double max_autocorrelation = 0.1;
};

// A passing case takes joint_draws's share of its draws, but a long chain given few records
// keeps them (they measure its autocorrelation); a faulty case, as its Expect says. The seeds
// count up from joint_seed(seed).
void expect_cases(const std::vector<Case>& cases, std::uint64_t seed) {
  seed = joint_seed(seed);
  for (const Case& c : cases) {
    const bool keeps = c.expect == Expect::Rejects, clearly = c.expect == Expect::RejectsClearly;
    const std::size_t draws = keeps ? c.draws : joint_draws(c.draws);
    const JointRun run{.draws = draws,
                       .thin = c.thin,
                       .seed = seed++,
                       .max_autocorrelation = c.max_autocorrelation,
                       .short_chains = c.short_rounds > 0 ? draws : 0,
                       .short_rounds = c.short_rounds,
                       .chain_draws = clearly && c.chain_draws > 0 ? joint_draws(c.chain_draws) : c.chain_draws};
    const JointResult r = joint_check(hdp_model(*c.prior), c.kernel, run);
    if (c.expect == Expect::Holds)
      expect_joint_holds(r, c.name);
    else
      expect_joint_rejects(r, c.name);
  }
}

}  // namespace

TEST(HdpJoint, TokenDrawsKeepTheJoint) {
  // Kernel: every token's draw, compaction, tables and root stick; or (the stick seen) the
  // tables and stick first, then the draws, then the empty topics' weights given back to the
  // rest, so the records hold the births' shares of the stick. Faulty: the birth weight
  // doubled; gamma doubled (it shapes a birth's share of the stick). The sparse fixture's chain
  // moves slowly (its words hold the topics): a few records, thinned far, and the short chains.
  expect_cases({
                   {"token draws, flat", &kFlat, with_restore(token_draws), 20, 0, Expect::Holds},
                   {"token draws, sparse", &kSparse, with_restore(token_draws), 150, 25, Expect::Holds, 500},
                   {"token draws, birth weight x2", &kSparse, with_restore(token_draws, double_birth_weight), 150,
                    25, Expect::RejectsClearly, 500},
                   {"token draws, stick seen, flat", &kFlat, stick_seen(token_draws), 20, 0, Expect::Holds, 0, 9000},
                   {"token draws, stick seen, gamma x2", &kFlat, stick_seen(token_draws, gamma_times(2.0)), 20, 0,
                    Expect::Rejects, 0, 9000},
               },
               100);
}

// A suite of its own: the sanitizer build runs one process per suite, and this test costs
// about as much as the rest of the HDP checks together.
TEST(HdpGroupMovesJoint, GroupMovesKeepTheJoint) {
  // Kernel: the tables and root stick, every document's group moves, then the document-local
  // token draws, then the empty topics' weights given back to the rest (the records hold the
  // shares of the stick that moves to new topics take). The document-local draws never give a
  // topic to a second document, so only the group moves carry topics across: without them the
  // long chain loses every shared topic ("none"). Group moves keep every document's partition
  // into groups, so independent short chains (from forward draws) are where some of their
  // faults show first. Faulty: the birth weight doubled; eta doubled in the predictive of the
  // group's words; alpha times 1.5 (it shapes the group's table count); gamma doubled (it weighs
  // a move to a new topic on two tables or more, and its share of the stick). The long
  // documents' chain moves too slowly to thin to independence at this cost (their words hold
  // the topics): a few records at a looser bound; the short chains carry that fixture.
  const JointKernel<Draw> moves = stick_seen(group_moves, nullptr, true);
  expect_cases(
      {
          {"group moves, flat", &kFlat, moves, 40, 12, Expect::Holds},
          {"group moves, sparse", &kSparse, moves, 60, 12, Expect::Holds, 500},
          {"group moves, long documents", &kLong, moves, 300, 12, Expect::Holds, 100, 3000, 0.5},
          {"group moves, new topics", &kNewTopics, moves, 18, 0, Expect::Holds},
          {"group moves, none (document-local draws alone)", &kFlat, stick_seen(nullptr, nullptr, true), 40, 0,
           Expect::RejectsClearly},
          {"group moves, birth weight x2", &kFlat, stick_seen(group_moves, double_birth_weight, true), 40, 12,
           Expect::Rejects},
          {"group moves, eta x2", &kSparse, stick_seen(group_moves, eta_times(2.0), true), 60, 12, Expect::Rejects,
           1000, 9000},
          {"group moves, alpha x1.5", &kNewTopics, stick_seen(group_moves, alpha_times(1.5), true), 18, 0,
           Expect::Rejects, 0, 9000},
          {"group moves, gamma x2", &kNewTopics, stick_seen(group_moves, gamma_times(2.0), true), 18, 0,
           Expect::Rejects, 0, 9000},
      },
      200);
}

TEST(HdpJoint, SplitMergeMovesKeepTheJoint) {
  // Kernel: the tables and root stick, split-merge proposals, then the stick seen as they left
  // it (a merged-away topic's weight, 0, folded away with the topic). By tokens they reach
  // every assignment alone; by words they keep, per word, the number of topics holding it (only
  // the redrawn words change it), so they are checked alternating with those by tokens, as a
  // fit runs them. Faulty: eta doubled in their posterior terms and allocation; gamma doubled
  // (the stick's prior for one topic more or less).
  expect_cases(
      {
          {"split-merge by tokens, flat", &kFlat, stick_seen(split_merge_by_tokens), 6, 0, Expect::Holds},
          {"split-merge by tokens, sparse", &kSparse, stick_seen(split_merge_by_tokens), 15, 0, Expect::Holds},
          {"split-merge alternating, sparse", &kSparse, stick_seen(split_merge_both), 30, 0, Expect::Holds, 1000},
          {"split-merge by tokens, eta x2", &kSparse, stick_seen(split_merge_by_tokens, eta_times(2.0)), 10, 0,
           Expect::RejectsClearly, 0, 1500},
          {"split-merge by tokens, gamma x2", &kFlat, stick_seen(split_merge_by_tokens, gamma_times(2.0)), 6, 0,
           Expect::RejectsClearly, 0, 1500},
          {"split-merge alternating, eta x2", &kSparse, stick_seen(split_merge_both, eta_times(2.0)), 15, 0,
           Expect::Rejects, 500, 1500},
      },
      500);
}

TEST(HdpJoint, ConcentrationUpdatesKeepTheJoint) {
  // Kernel: the tables given the assignments, gamma given K and the tables (the stick integrated
  // out), the root stick given both, alpha given the tables. The words are redrawn between
  // steps as everywhere, and so, from the model given the concentrations, are the assignments and
  // the stick (without that the chain would never leave its first assignments). Faulty: the
  // same with alpha's draw scaled by 1.25.
  const auto updates = [](double alpha_scale) {
    return JointKernel<Draw>([=](Draw& x, Rng& rng) {
      forward_draw_given(x, x.prior, x.state.alpha, x.state.gamma, rng);
      const std::vector<std::uint64_t> tables = hdp_sample_tables(x.state, rng);
      const std::uint32_t m = hdp_total_tables(tables);
      hdp_resample_gamma(x.state, m, rng);
      hdp_draw_root(x.state, tables, rng);
      hdp_resample_alpha(x.state, m, rng);
      x.state.alpha = clamp_concentration(x.state.alpha * alpha_scale);
    });
  };
  expect_cases({
                   {"concentrations, flat", &kFlatResampled, updates(1.0), 15, 0, Expect::Holds},
                   {"concentrations, sparse", &kSparseResampled, updates(1.0), 15, 0, Expect::Holds},
                   {"concentrations, alpha x1.25", &kSparseResampled, updates(1.25), 15, 0, Expect::RejectsClearly},
               },
               300);
}

TEST(HdpJoint, WholeSweepsWithResamplingKeepTheJoint) {
  // Kernel: a sweep as the fit runs it (hdp_sweep: the split-merge proposals, per document the
  // token draws and then its group moves, compaction, tables, gamma, root stick and alpha).
  // Faulty: the birth weight doubled for the sweep. The sparse and long fixtures' chains move slowly: a
  // few records, thinned far (the long one at a looser bound), and the short chains.
  const auto sweep = [](Skew skew) {
    return JointKernel<Draw>([=](Draw& x, Rng& rng) {
      if (!skew) return hdp_sweep(x.state, x.docs, true, x.pass, x.split, rng);
      skew(x.state, x.prior, false);
      hdp_split_merge(x.state, x.docs, kHdpSplitMergeProposals, x.split, rng, HdpSplitMerge::Both);
      hdp_pass(x.state, x.docs, true, x.pass, rng);
      skew(x.state, x.prior, true);
      hdp_compact_topics(x.state);
      hdp_update_globals(x.state, true, rng);
    });
  };
  expect_cases(
      {
          {"whole sweeps, flat", &kFlatResampled, sweep(nullptr), 15, 0, Expect::Holds},
          {"whole sweeps, sparse", &kSparseResampled, sweep(nullptr), 60, 20, Expect::Holds, 500},
          {"whole sweeps, long documents", &kLongResampled, sweep(nullptr), 150, 10, Expect::Holds, 100, 3000, 0.5},
          {"whole sweeps, birth weight x2", &kSparseResampled, sweep(double_birth_weight), 40, 20, Expect::RejectsClearly,
           500},
      },
      400);
}

}  // namespace hierarchical_hdp_joint_test
