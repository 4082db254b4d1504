// The HLDA sampler against its own generative model ("getting it right"): a chain that
// alternates one sampler kernel given the words with a redraw of every word given the paths and
// levels (each node's words from the Dirichlet-multinomial urn, the model's own generative step)
// keeps the prior of the paths and levels, so statistics of its thinned states must match those
// of independent forward draws of the whole model (a tree and paths by the nested CRP, level
// proportions from the per-level Dirichlet or the GEM sticks, node word distributions from
// Dirichlet(beta), levels, words). Each kernel on its own: the path draw (whose documents
// without words see the nested CRP and the prune alone, and whose other documents see the
// marginals of existing and empty nodes), the level draw, and the whole sweep. Each check also
// runs a kernel with one weight off by a modest factor and must reject it: that is its power.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/hierarchical/hlda.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/distribution_check.hpp"

namespace hierarchical_hlda_joint_test {

using namespace merova;
using merova::test_support::chi_square_two_sample;
using merova::test_support::lag_autocorrelation;
using merova::testing::corpus_of;
using merova::testing::Docs;

namespace {

// The model of one check: depth, priors, the documents' lengths and the vocabulary size.
struct Model {
  std::uint64_t depth;
  double gamma, beta;
  std::vector<double> alpha;  // empty: GEM(gem_mean, gem_scale)
  double gem_mean, gem_scale;
  std::vector<std::size_t> lengths;
  std::size_t V;
};

HldaSettings settings_of(const Model& m) {
  HldaSettings s;
  s.depth = m.depth;
  s.gamma = m.gamma;
  s.beta = m.beta;
  s.alpha = m.alpha.empty() ? std::vector<double>(m.depth, 0.1) : m.alpha;
  s.level_prior = m.alpha.empty() ? "gem" : "dirichlet";
  s.gem_mean = m.gem_mean;
  s.gem_scale = m.gem_scale;
  s.seed = 29;
  return s;
}

// The statistics compared, L of the tree (nodes at each level below the root, the documents of
// the largest level-1 subtree) and L + 1 of the levels (tokens at each level, and the pairs of
// tokens of one document at one level, which measure how concentrated the level proportions are).
using Stats = std::vector<std::uint64_t>;

Stats stats_of(std::size_t L, const std::vector<std::size_t>& node_levels, const std::vector<std::uint32_t>& level1_docs,
               const std::vector<std::vector<std::uint32_t>>& doc_levels) {
  Stats s(2 * L + 1, 0);
  for (std::size_t level : node_levels)
    if (level > 0) ++s[level - 1];
  for (std::uint32_t n : level1_docs) s[L - 1] = std::max<std::uint64_t>(s[L - 1], n);
  for (const auto& levels : doc_levels) {
    std::vector<std::uint64_t> n(L, 0);
    for (std::uint32_t z : levels) ++n[z];
    for (std::size_t l = 0; l < L; ++l) s[L + l] += n[l], s[2 * L] += n[l] * (n[l] - (n[l] > 0)) / 2;
  }
  return s;
}

bool is_tree_stat(std::size_t i, std::size_t L) { return i < L; }

std::string stat_name(std::size_t i, std::size_t L) {
  if (i + 1 < L) return "nodes at level " + std::to_string(i + 1);
  if (i + 1 == L) return "documents of the largest subtree";
  if (i < 2 * L) return "tokens at level " + std::to_string(i - L);
  return "pairs of tokens at one level";
}

// One draw of the whole model: paths by the nested CRP (documents in order), each document's
// level proportions, each node's word distribution, then every token's level and word. Returns
// the statistics; `levels_out`, when given, receives the levels.
Stats forward_stats(const Model& m, MultiplicativePcg128& rng,
                    std::vector<std::vector<std::uint32_t>>* levels_out = nullptr) {
  const std::size_t L = m.depth, D = m.lengths.size();
  struct Node {
    std::size_t level;
    std::uint32_t docs = 0;
    std::vector<std::size_t> children;
  };
  std::vector<Node> nodes{{0, 0, {}}};
  std::vector<std::vector<std::size_t>> paths(D);
  for (std::size_t d = 0; d < D; ++d) {
    std::size_t v = 0;
    paths[d].push_back(0);
    for (std::size_t l = 1; l < L; ++l) {
      double r = uniform01(rng) * (nodes[v].docs + m.gamma);
      std::size_t next = SIZE_MAX;
      for (std::size_t c : nodes[v].children)
        if ((r -= nodes[c].docs) < 0.0) {
          next = c;
          break;
        }
      if (next == SIZE_MAX) {
        next = nodes.size();
        nodes.push_back({l, 0, {}});
        nodes[v].children.push_back(next);
      }
      paths[d].push_back(v = next);
    }
    for (std::size_t k : paths[d]) ++nodes[k].docs;
  }
  std::vector<std::vector<double>> phi(nodes.size(), std::vector<double>(m.V));
  for (auto& row : phi) {
    double total = 0.0;
    for (double& p : row) total += p = sample_gamma_pcg(m.beta, rng);
    for (double& p : row) p /= total;
  }
  auto pick = [&](const std::vector<double>& p) {
    double r = uniform01(rng);
    for (std::size_t i = 0; i + 1 < p.size(); ++i)
      if ((r -= p[i]) < 0.0) return i;
    return p.size() - 1;
  };
  std::vector<std::vector<std::uint32_t>> levels(D);
  for (std::size_t d = 0; d < D; ++d) {
    std::vector<double> theta(L);
    if (!m.alpha.empty()) {
      double total = 0.0;
      for (std::size_t l = 0; l < L; ++l) total += theta[l] = sample_gamma_pcg(m.alpha[l], rng);
      for (double& t : theta) t /= total;
    } else {
      double rest = 1.0;  // the stick left: V_l ~ Beta(m pi, (1 - m) pi), the last level the rest
      for (std::size_t l = 0; l + 1 < L; ++l) {
        const double a = sample_gamma_pcg(m.gem_mean * m.gem_scale, rng);
        const double b = sample_gamma_pcg((1.0 - m.gem_mean) * m.gem_scale, rng);
        theta[l] = rest * a / (a + b);
        rest -= theta[l];
      }
      theta[L - 1] = rest;
    }
    for (std::size_t i = 0; i < m.lengths[d]; ++i) {
      const std::size_t z = pick(theta);
      levels[d].push_back(static_cast<std::uint32_t>(z));
      pick(phi[paths[d][z]]);  // the word: drawn as the model does, not needed by the statistics
    }
  }
  std::vector<std::size_t> node_levels;
  std::vector<std::uint32_t> level1;
  for (const Node& n : nodes) {
    node_levels.push_back(n.level);
    if (n.level == 1) level1.push_back(n.docs);
  }
  if (levels_out) *levels_out = levels;
  return stats_of(L, node_levels, level1, levels);
}

Stats tree_stats(const HldaTree& t) {
  std::vector<std::size_t> node_levels;
  std::vector<std::uint32_t> level1;
  for (const HldaNode& n : t.nodes) {
    node_levels.push_back(n.level);
    if (n.level == 1) level1.push_back(n.num_docs);
  }
  return stats_of(t.depth, node_levels, level1, t.doc_levels);
}

// Every word redrawn given the paths and levels: the tokens of each node, taken in document
// and token order, from the urn (count of w + beta) / (node's tokens + V beta) of the tokens
// drawn before them, under the model's beta (not the tree's, which a faulty kernel may change).
void redraw_words(HldaTree& t, Docs& docs, double beta, MultiplicativePcg128& rng) {
  for (std::size_t d = 0; d < docs.size(); ++d) update_path_counts(t, d, docs[d], -1);
  const std::size_t V = t.num_words;
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::size_t k = t.doc_paths[d][t.doc_levels[d][i]];
      double r = uniform01(rng) * (t.nodes[k].num_tokens + V * beta);
      std::uint32_t w = 0;
      while (w + 1 < V && (r -= node_word_count(t, k, w) + beta) >= 0.0) ++w;
      docs[d][i] = w;
      add_node_word(t, k, w);
    }
}

// The levels of a forward draw put in place of the start's uniform ones, so that the chain
// starts from the joint prior.
void draw_levels(HldaTree& t, const Model& m, const Docs& docs, MultiplicativePcg128& rng) {
  for (std::size_t d = 0; d < docs.size(); ++d) update_path_counts(t, d, docs[d], -1);
  forward_stats(m, rng, &t.doc_levels);
  for (std::size_t d = 0; d < docs.size(); ++d) update_path_counts(t, d, docs[d], +1);
}

enum class Kernel { Paths, Levels, Sweep };

// A kernel with one weight off: the nested-CRP concentration of the path draw, the empty
// node's marginal (lnG(V beta) of the table entry 0, used by new nodes and by existing nodes
// without tokens at a level), the Dirichlet level prior's alpha or the GEM mean.
enum class Fault { None, Gamma, EmptyNode, Alpha, GemMean };

struct Check {
  std::vector<std::vector<std::uint64_t>> chain, forward;  // per statistic
  double worst_autocorrelation = 0.0;
};

Check run_check(const Model& m, Kernel kernel, Fault fault, std::size_t samples, std::size_t thin, std::uint64_t seed) {
  const HldaSettings st = settings_of(m);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  const std::size_t num_stats = 2 * m.depth + 1;
  Check out;
  out.chain.resize(num_stats);
  out.forward.resize(num_stats);
  for (std::size_t i = 0; i < samples; ++i) {
    const Stats s = forward_stats(m, rng);
    for (std::size_t j = 0; j < num_stats; ++j) out.forward[j].push_back(s[j]);
  }
  // The start: the nested-CRP paths of the tree's own start, levels from the level prior, then
  // words given both: a draw from the joint prior.
  Docs docs;
  for (std::size_t len : m.lengths) docs.emplace_back(len, 0u);
  ChaCha8 draws = seed_rng_from_u64<ChaCha8>(seed ^ 0x5bd1e995u);
  HldaTree t = init_hlda_tree(corpus_of(docs, m.V), st, draws);
  draw_levels(t, m, docs, rng);
  redraw_words(t, docs, m.beta, rng);
  if (fault == Fault::Gamma) t.gamma *= 1.25;
  if (fault == Fault::EmptyNode) t.lgamma_total[0] += std::log(2.0);
  if (fault == Fault::Alpha)
    for (double& a : t.level_prior.alpha) a *= 2.0;
  if (fault == Fault::GemMean) t.level_prior.gem_mean *= 1.25;
  HldaScratch scratch;
  NoProgress none;
  for (std::size_t i = 0; i < samples; ++i) {
    for (std::size_t step = 0; step < thin; ++step) {
      switch (kernel) {
        case Kernel::Paths:
          for (std::size_t d = 0; d < docs.size(); ++d) {
            remove_document(t, d, docs[d]);
            resample_path(t, d, docs[d], draws, 1, scratch);
          }
          break;
        case Kernel::Levels:
          for (std::size_t d = 0; d < docs.size(); ++d) resample_levels(t, d, docs[d], draws, scratch);
          break;
        case Kernel::Sweep:
          fit_hlda(docs, t, draws, 1, 1, none);
          break;
      }
      redraw_words(t, docs, m.beta, rng);
    }
    const Stats s = tree_stats(t);
    for (std::size_t j = 0; j < num_stats; ++j) out.chain[j].push_back(s[j]);
  }
  for (const auto& series : out.chain) {
    const std::vector<double> x(series.begin(), series.end());
    out.worst_autocorrelation = std::max(out.worst_autocorrelation, std::fabs(lag_autocorrelation(x, 1)));
  }
  return out;
}

// The smallest p-value over the statistics that vary under `kernel`, with its statistic's name.
std::pair<double, std::string> worst_p(const Model& m, Kernel kernel, const Check& c) {
  const std::size_t L = m.depth;
  std::pair<double, std::string> worst{1.0, ""};
  for (std::size_t j = 0; j < 2 * L + 1; ++j) {
    const bool tree_stat = is_tree_stat(j, L);
    if ((kernel == Kernel::Paths && !tree_stat) || (kernel == Kernel::Levels && tree_stat)) continue;
    const double p = chi_square_two_sample(c.chain[j], c.forward[j]).p_value;
    if (p < worst.first) worst = {p, stat_name(j, L)};
  }
  return worst;
}

struct Case {
  std::string name;
  Model model;
  Fault fault;  // the fault the check must reject
  std::size_t thin;
};

// Each case's check passes with the sampler's kernel and rejects the same kernel with the case's
// fault. 3,000 thinned states against 3,000 forward draws, the chi-square test of every
// statistic the kernel moves, a pass above p = 1e-3 and a rejection below 1e-4. Over 50 other
// seeds each check passed 49 or 50 times and rejected its fault 48 to 50 times (the empty
// node's factor 2: 189 of 200).
void expect_joint_prior(Kernel kernel, const std::vector<Case>& cases) {
  constexpr std::size_t kSamples = 3000;
  for (const Case& c : cases) {
    const Check good = run_check(c.model, kernel, Fault::None, kSamples, c.thin, 101);
    EXPECT_LT(good.worst_autocorrelation, 0.1) << c.name;  // thinned to near independence
    const auto [p, stat] = worst_p(c.model, kernel, good);
    EXPECT_GT(p, 1e-3) << c.name << ": " << stat;
    const Check bad = run_check(c.model, kernel, c.fault, kSamples, c.thin, 101);
    const auto [q, bad_stat] = worst_p(c.model, kernel, bad);
    EXPECT_LT(q, 1e-4) << c.name << " with a faulty weight: " << bad_stat;
  }
}

}  // namespace

// Documents without words see the nested CRP, its new-branch weight at every level and the
// prune alone; documents with words also the marginals of existing and of new, empty nodes.
TEST(HldaJoint, PathDrawKeepsTheNestedCrpPrior) {
  expect_joint_prior(Kernel::Paths, {
      {"prior only", {3, 1.0, 0.5, {1.0, 1.0, 1.0}, 0.5, 10.0, {0, 0, 0, 0, 0, 0}, 3}, Fault::Gamma, 3},
      {"words", {3, 1.0, 0.5, {1.0, 1.0, 1.0}, 0.5, 10.0, {3, 2, 0, 2, 1}, 3}, Fault::EmptyNode, 6},
      {"depth 2", {2, 0.7, 0.3, {0.5, 1.5}, 0.5, 10.0, {2, 3, 1, 2}, 3}, Fault::Gamma, 6},
  });
}

TEST(HldaJoint, LevelDrawKeepsTheLevelPrior) {
  expect_joint_prior(Kernel::Levels, {
      {"Dirichlet", {3, 1.0, 0.5, {0.5, 1.0, 2.0}, 0.5, 10.0, {4, 3, 1, 2}, 3}, Fault::Alpha, 6},
      {"GEM", {3, 1.0, 0.5, {}, 0.4, 3.0, {4, 3, 1, 2}, 3}, Fault::GemMean, 6},
  });
}

TEST(HldaJoint, SweepKeepsTheJointPrior) {
  expect_joint_prior(Kernel::Sweep, {
      {"sweep", {3, 1.0, 0.5, {1.0, 1.0, 1.0}, 0.5, 10.0, {3, 2, 0, 2, 1}, 3}, Fault::Gamma, 6},
  });
}

}  // namespace hierarchical_hlda_joint_test
