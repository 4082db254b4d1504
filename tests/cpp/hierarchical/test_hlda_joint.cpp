// The HLDA sampler against its own generative model (support/joint_check.hpp): a chain that
// alternates one sampler kernel given the words with a redraw of every word given the paths and
// levels (each node's words from the Dirichlet-multinomial urn, the model's own generative step)
// keeps the prior of the paths and levels, so statistics of its thinned states must match those
// of independent forward draws of the whole model (a tree and paths by the nested CRP, drawn
// here and not by the sampler's start; level proportions from the per-level Dirichlet or the
// GEM sticks; levels; words). Each kernel on its own: the path draw (whose documents without
// words see the nested CRP and the prune alone, and whose other documents see the marginals of
// existing and empty nodes), the level draw, and the whole sweep. Each check also runs a kernel
// with one weight off by a modest factor and must reject it: that is its power.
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
#include "support/joint_check.hpp"

namespace hierarchical_hlda_joint_test {

using namespace merova;
using namespace merova::test_support;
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

// The words, the tree and the sampler's own generator and scratch.
struct Draw {
  Docs docs;
  HldaTree tree;
  ChaCha8 draws = seed_rng_from_u64<ChaCha8>(0);
  HldaScratch scratch;
};

// Every word redrawn given the paths and levels: the tokens of each node, taken in document
// and token order, from the urn (count of w + beta) / (node's tokens + V beta) of the tokens
// drawn before them, under the model's beta (not the tree's, which a faulty kernel may change).
void redraw_words(Draw& x, double beta, JointRng& rng) {
  HldaTree& t = x.tree;
  for (std::size_t d = 0; d < x.docs.size(); ++d) update_path_counts(t, d, x.docs[d], -1);
  const std::size_t V = t.num_words;
  for (std::size_t d = 0; d < x.docs.size(); ++d)
    for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
      const std::size_t k = t.doc_paths[d][t.doc_levels[d][i]];
      double r = uniform01(rng) * (t.nodes[k].num_tokens + V * beta);
      std::uint32_t w = 0;
      while (w + 1 < V && (r -= node_word_count(t, k, w) + beta) >= 0.0) ++w;
      x.docs[d][i] = w;
      add_node_word(t, k, w);
    }
}

// One document's levels: its level proportions from the per-level Dirichlet or the GEM sticks,
// then each token's level.
std::vector<std::uint32_t> draw_levels(const Model& m, std::size_t length, JointRng& rng) {
  const std::size_t L = m.depth;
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
  std::vector<std::uint32_t> levels;
  for (std::size_t i = 0; i < length; ++i) {
    double r = uniform01(rng);
    std::size_t z = 0;
    while (z + 1 < L && (r -= theta[z]) >= 0.0) ++z;
    levels.push_back(static_cast<std::uint32_t>(z));
  }
  return levels;
}

// A forward draw of the whole model into the sampler's tree: the tables from the sampler's
// start (whose documents are then taken out again, leaving the root), then paths by the nested
// CRP (documents in order, each a customer of the nodes it passes), levels, and the words.
void forward_draw(Draw& x, const Model& m, JointRng& rng) {
  x.docs.clear();
  for (std::size_t len : m.lengths) x.docs.emplace_back(len, 0u);
  x.draws = seed_rng_from_u64<ChaCha8>(rng.next_u64());
  x.tree = init_hlda_tree(corpus_of(x.docs, m.V), settings_of(m), x.draws);
  HldaTree& t = x.tree;
  for (std::size_t d = 0; d < x.docs.size(); ++d) remove_document(t, d, x.docs[d]);
  for (std::size_t d = 0; d < x.docs.size(); ++d) {
    std::vector<std::size_t> path{0};
    for (std::size_t l = 1; l < m.depth; ++l) {
      const std::size_t v = path.back();
      double r = uniform01(rng) * (t.nodes[v].num_docs + m.gamma);
      std::size_t next = kNoParent;
      for (std::size_t c : t.nodes[v].children)
        if ((r -= t.nodes[c].num_docs) < 0.0) {
          next = c;
          break;
        }
      if (next == kNoParent) next = add_node(t, v, l);
      path.push_back(next);
    }
    t.doc_paths[d] = path;
    t.doc_levels[d] = draw_levels(m, m.lengths[d], rng);
    place_document(t, d, x.docs[d]);
  }
  redraw_words(x, m.beta, rng);
}

// The statistics: L of the tree (nodes at each level below the root, the documents of the
// largest level-1 subtree) and L + 1 of the levels (tokens at each level, and the pairs of
// tokens of one document at one level, which measure how concentrated the level proportions
// are). A kernel is compared on the ones it moves.
std::vector<JointStatistic<Draw>> tree_statistics(std::size_t L) {
  std::vector<JointStatistic<Draw>> out;
  for (std::size_t l = 1; l < L; ++l)
    out.push_back({"nodes at level " + std::to_string(l), Stat::Discrete, [l](const Draw& x) {
                     double n = 0.0;
                     for (const HldaNode& node : x.tree.nodes) n += node.level == l;
                     return n;
                   }});
  out.push_back({"documents of the largest subtree", Stat::Discrete, [](const Draw& x) {
                   std::uint32_t most = 0;
                   for (const HldaNode& node : x.tree.nodes)
                     if (node.level == 1) most = std::max(most, node.num_docs);
                   return static_cast<double>(most);
                 }});
  return out;
}

std::vector<JointStatistic<Draw>> level_statistics(std::size_t L) {
  std::vector<JointStatistic<Draw>> out;
  for (std::size_t l = 0; l < L; ++l)
    out.push_back({"tokens at level " + std::to_string(l), Stat::Discrete, [l](const Draw& x) {
                     double n = 0.0;
                     for (const auto& levels : x.tree.doc_levels)
                       for (std::uint32_t z : levels) n += z == l;
                     return n;
                   }});
  out.push_back({"pairs of tokens at one level", Stat::Discrete, [L](const Draw& x) {
                   double pairs = 0.0;
                   for (const auto& levels : x.tree.doc_levels) {
                     std::vector<double> n(L, 0.0);
                     for (std::uint32_t z : levels) ++n[z];
                     for (double c : n) pairs += c * (c - 1.0) / 2.0;
                   }
                   return pairs;
                 }});
  return out;
}

enum class Kernel { Paths, Levels, Sweep };

JointModel<Draw> hlda_model(const Model& m, Kernel kernel) {
  JointModel<Draw> out;
  out.forward = [m](Draw& x, JointRng& rng) { forward_draw(x, m, rng); };
  out.regenerate = [beta = m.beta](Draw& x, JointRng& rng) { redraw_words(x, beta, rng); };
  if (kernel != Kernel::Levels) out.statistics = tree_statistics(m.depth);
  if (kernel != Kernel::Paths)
    for (JointStatistic<Draw>& s : level_statistics(m.depth)) out.statistics.push_back(std::move(s));
  return out;
}

// A kernel with one weight off, set for its moves and undone after them: the nested-CRP
// concentration of the path draw, the empty node's marginal (lnG(V beta) of the table entry 0,
// used by new nodes and by existing nodes without tokens at a level), the Dirichlet level
// prior's alpha or the GEM mean.
enum class Fault { None, Gamma, EmptyNode, Alpha, GemMean };

void skew(HldaTree& t, Fault fault) {
  switch (fault) {
    case Fault::None: break;
    case Fault::Gamma: t.gamma *= 1.25; break;
    case Fault::EmptyNode: t.lgamma_total[0] += std::log(2.0); break;
    case Fault::Alpha:
      for (double& a : t.level_prior.alpha) a *= 2.0;
      break;
    case Fault::GemMean: t.level_prior.gem_mean *= 1.25; break;
  }
}

JointKernel<Draw> kernel_of(Kernel kernel, Fault fault) {
  return [=](Draw& x, JointRng&) {
    HldaTree& t = x.tree;
    const double gamma = t.gamma, empty = t.lgamma_total[0];
    const LevelPrior prior = t.level_prior;
    skew(t, fault);
    switch (kernel) {
      case Kernel::Paths:
        for (std::size_t d = 0; d < x.docs.size(); ++d) {
          remove_document(t, d, x.docs[d]);
          resample_path(t, d, x.docs[d], x.draws, 1, x.scratch);
        }
        break;
      case Kernel::Levels:
        for (std::size_t d = 0; d < x.docs.size(); ++d) resample_levels(t, d, x.docs[d], x.draws, x.scratch);
        break;
      case Kernel::Sweep: {
        NoProgress none;
        fit_hlda(x.docs, t, x.draws, 1, 1, none);
        break;
      }
    }
    t.gamma = gamma, t.lgamma_total[0] = empty, t.level_prior = prior;
  };
}

struct Case {
  std::string name;
  Model model;
  Fault fault;  // the fault the check must reject
  std::size_t thin;
  std::size_t draws = 3000;
};

// Each case's check passes with the sampler's kernel and rejects the same kernel with the
// case's fault: `draws` thinned states of the long chain against as many forward draws, the
// chi-square test of every statistic the kernel moves.
void expect_joint_prior(Kernel kernel, const std::vector<Case>& cases) {
  std::uint64_t seed = 101;
  for (const Case& c : cases) {
    const JointRun run{.draws = joint_draws(c.draws), .thin = c.thin, .seed = seed++};
    expect_joint_holds(joint_check(hlda_model(c.model, kernel), kernel_of(kernel, Fault::None), run), c.name);
    JointRun faulty = run;  // the faulty kernel keeps its draws in every build: its power is the point
    faulty.draws = c.draws;
    expect_joint_rejects(joint_check(hlda_model(c.model, kernel), kernel_of(kernel, c.fault), faulty),
                         c.name + " with a faulty weight");
  }
}

}  // namespace

// Documents without words see the nested CRP, its new-branch weight at every level and the
// prune alone; documents with words also the marginals of existing and of new, empty nodes.
TEST(HldaJoint, PathDrawKeepsTheNestedCrpPrior) {
  expect_joint_prior(Kernel::Paths, {
      {"prior only", {3, 1.0, 0.5, {1.0, 1.0, 1.0}, 0.5, 10.0, {0, 0, 0, 0, 0, 0}, 3}, Fault::Gamma, 3},
      {"words", {3, 1.0, 0.5, {1.0, 1.0, 1.0}, 0.5, 10.0, {3, 2, 0, 2, 1}, 3}, Fault::EmptyNode, 6},
      {"depth 2", {2, 0.7, 0.3, {0.5, 1.5}, 0.5, 10.0, {2, 3, 1, 2}, 3}, Fault::Gamma, 6, 8000},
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
