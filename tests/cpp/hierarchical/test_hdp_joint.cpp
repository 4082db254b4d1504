// Joint-distribution checks of the HDP sampler, one kernel at a time. A chain that alternates a
// kernel (given the words) with a redraw of the words from the model, started from a forward
// draw of the whole state, keeps the joint distribution as its stationary law exactly when the
// kernel leaves the posterior invariant; so its topic count, table count, unassigned rest of the
// root stick and concentrations must be distributed as in independent forward draws. The check
// of each move also runs it with one weight off by a modest factor and must reject it. Every p-value
// is printed; HDP_JOINT_DRAWS=N reruns the checks with N draws instead of 3000 (a deeper run
// than CI can afford, to look at a borderline value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/hierarchical/hdp.hpp"
#include "support/distribution_check.hpp"

namespace hierarchical_hdp_joint_test {

using namespace merova;
using merova::test_support::chi_square_two_sample;
using merova::test_support::ks_two_sample;
using merova::test_support::lag_autocorrelation;

namespace {

using Rng = MultiplicativePcg128;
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

// The words and the sampler state, with the working storage of the steps.
struct Draw {
  Prior prior;
  Docs docs;
  HdpSamplerState state;
  HdpPassScratch pass;
  std::vector<double> urn, urn_totals;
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

// A sweep as the fit runs it: per document the token draws, then its group moves.
void fit_sweep(Draw& x, Rng& rng) { hdp_pass(x.state, x.docs, true, x.pass, rng); }

// ---- the model's own draws --------------------------------------------------------------------

// The words given the assignments, the topic-word distributions integrated out: per topic a
// Polya urn over the words, in corpus order.
void redraw_words(Draw& x, Rng& rng) {
  HdpSamplerState& s = x.state;
  const std::size_t V = s.num_words;
  std::vector<double>& counts = x.urn;
  std::vector<double>& totals = x.urn_totals;
  counts.assign(s.num_topics * V, s.eta);
  totals.assign(s.num_topics, s.eta * static_cast<double>(V));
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
        const double x = sample_gamma_pcg(1.0, rng), y = sample_gamma_pcg(gamma, rng);
        const double nu = x + y > 0.0 ? x / (x + y) : 0.5;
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

// K, the number of tables (drawn from its conditional by a generator of the statistics' own,
// the same way for both samples), root_rest and the concentrations.
struct Stats {
  std::vector<std::uint64_t> topics, tables;
  std::vector<double> rest, alpha, gamma;
  Rng rng = seed_rng_from_u64<Rng>(99);

  void add(const HdpSamplerState& s) {
    topics.push_back(s.num_topics);
    tables.push_back(hdp_total_tables(hdp_sample_tables(s, rng)));
    rest.push_back(std::max(s.root_rest, 1e-12));
    alpha.push_back(s.alpha);
    gamma.push_back(s.gamma);
  }
};

// The smallest p-value of the two-sample tests (chi-square for the counts, Kolmogorov-Smirnov
// for the rest and, when resampled, the concentrations); all of them are printed.
double smallest_p(const Stats& got, const Stats& want, bool resample, const std::string& label) {
  std::vector<std::pair<const char*, double>> p{{"topics", chi_square_two_sample(got.topics, want.topics).p_value},
                                                {"tables", chi_square_two_sample(got.tables, want.tables).p_value},
                                                {"rest", ks_two_sample(got.rest, want.rest).p_value}};
  if (resample) {
    p.push_back({"alpha", ks_two_sample(got.alpha, want.alpha).p_value});
    p.push_back({"gamma", ks_two_sample(got.gamma, want.gamma).p_value});
  }
  double smallest = 1.0;
  std::string text = label + ":";
  for (const auto& [name, value] : p) {
    smallest = std::min(smallest, value);
    char number[32];
    std::snprintf(number, sizeof number, "%.3g", value);
    text += std::string(" ") + name + " p=" + number;
  }
  std::printf("%s\n", text.c_str());
  return smallest;
}

const std::size_t kDraws = std::getenv("HDP_JOINT_DRAWS") ? std::stoul(std::getenv("HDP_JOINT_DRAWS")) : 3000;
// The draws pass when every p-value exceeds kPass: the suite takes about 35 p-values of correct
// kernels, so a fresh choice of seeds fails one with probability about 0.4% (the seeds are
// fixed, so a pass is a pass for good). A kernel with a weight off must give one below
// kRejected (the ones here give 1e-10 to 1e-200).
constexpr double kPass = 1e-4;
constexpr double kRejected = 1e-8;

Stats prior_stats(const Prior& p, std::uint64_t seed) {
  Rng rng = seed_rng_from_u64<Rng>(seed);
  Stats out;
  Draw x;
  for (std::size_t i = 0; i < kDraws; ++i) {
    forward_draw(x, p, rng);
    out.add(x.state);
  }
  return out;
}

using Kernel = std::function<void(Draw&, Rng&)>;

// How the kernel's draws are taken: `chain`, one successive-conditional chain from one forward
// draw, `steps` rounds of (kernel, redraw of the words) between recorded draws, thinned until
// they are nearly independent (their lag-1 autocorrelations are checked); or independent short
// chains of `steps` rounds, each from a forward draw of its own, which are independent by
// construction: for kernels that keep part of the state (the group moves keep every
// document's partition into groups, so one chain would never leave the partitions it started
// from), and where one chain mixes too slowly for thinning at this cost (words that tell the
// topics apart hold a token's topic in place).
struct Run {
  bool chain;
  std::size_t steps;
};

Stats kernel_stats(const Prior& p, const Kernel& kernel, Run run, std::uint64_t seed) {
  Rng rng = seed_rng_from_u64<Rng>(seed);
  Stats out;
  Draw x;
  if (run.chain) forward_draw(x, p, rng);
  for (std::size_t i = 0; i < kDraws; ++i) {
    if (!run.chain) forward_draw(x, p, rng);
    for (std::size_t t = 0; t < run.steps; ++t) {
      kernel(x, rng);
      redraw_words(x, rng);
    }
    out.add(x.state);
  }
  if (run.chain) {
    const std::vector<double> topics(out.topics.begin(), out.topics.end());
    std::vector<const std::vector<double>*> series{&topics, &out.rest};
    if (p.resample) series.insert(series.end(), {&out.alpha, &out.gamma});
    for (const std::vector<double>* x : series) EXPECT_LT(std::fabs(lag_autocorrelation(*x, 1)), 0.1) << "thin further";
  }
  return out;
}

// What makes a state canonical again after moves of the assignments: the topics without tokens
// dropped (with their stick weights), then the tables and the root stick drawn given the
// assignments, the concentrations held.
void restore(Draw& x, Rng& rng) {
  hdp_compact_topics(x.state);
  hdp_update_globals(x.state, false, rng);
}

// `moves`, followed by `restore`; `skew` is applied to the state for the moves and undone after.
Kernel with_restore(void (*moves)(Draw&, Rng&), std::function<void(HdpSamplerState&, bool undo)> skew = nullptr) {
  return [=](Draw& x, Rng& rng) {
    if (skew) skew(x.state, false);
    moves(x, rng);
    if (skew) skew(x.state, true);
    restore(x, rng);
  };
}

// The birth weight doubled (the rest of the stick a new topic draws from counts twice); the
// root redraw of `restore` puts the stick right again.
void double_birth_weight(HdpSamplerState& s, bool undo) {
  if (!undo) s.root_rest *= 2.0;
}

struct Case {
  Prior prior;
  Run run;
};

// Every case must pass; then `broken` (the kernel with a weight off) must fail on `on`.
void expect_kernel(const char* name, const Kernel& kernel, const std::vector<Case>& cases, const Kernel& broken,
                   const Case& on) {
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Stats want = prior_stats(cases[c].prior, 100 + c);
    EXPECT_GT(smallest_p(kernel_stats(cases[c].prior, kernel, cases[c].run, 200 + c), want, cases[c].prior.resample,
                         std::string(name) + " " + std::to_string(c)),
              kPass);
  }
  if (!broken) return;
  const Stats want = prior_stats(on.prior, 300);
  EXPECT_LT(smallest_p(kernel_stats(on.prior, broken, on.run, 400), want, on.prior.resample,
                       std::string(name) + ", broken"),
            kRejected);
}

}  // namespace

TEST(HdpJoint, TokenDrawsKeepTheJoint) {
  // Kernel: every token's draw, compaction, tables and root stick. Rejected: the same with the
  // birth weight doubled. (So is eta doubled in the draws, or alpha times 1.5, on both
  // fixtures; gamma doubled, which only shapes a birth's stick share until the root is redrawn,
  // is not.)
  expect_kernel("token draws", with_restore(token_draws), {{kFlat, {true, 20}}, {kSparse, {false, 25}}},
                with_restore(token_draws, double_birth_weight), {kSparse, {false, 25}});
}

TEST(HdpJoint, GroupMovesKeepTheJoint) {
  // Kernel: every document's group moves, compaction, tables and root stick. Rejected: the same
  // with the birth weight doubled. (Eta doubled in the moves gives p = 2e-4 on the sparse
  // fixture; alpha times 1.5, which only shapes the group's table count, and gamma doubled,
  // which only weighs a move to a new topic on two tables or more, go unseen.)
  expect_kernel("group moves", with_restore(group_moves),
                {{kFlat, {false, 12}}, {kSparse, {false, 12}}, {kLong, {false, 6}}},
                with_restore(group_moves, double_birth_weight), {kFlat, {false, 12}});
}

TEST(HdpJoint, ConcentrationUpdatesKeepTheJoint) {
  // Kernel: the tables given the assignments, gamma given K and the tables (the stick integrated
  // out), the root stick given both, alpha given the tables. The words are redrawn between
  // steps as everywhere, and so, from the model given the concentrations, are the assignments and
  // the stick (without that the chain would never leave its first assignments). Rejected: the
  // same with alpha's draw scaled by 1.25 (so is gamma's, on both fixtures).
  const auto updates = [](double alpha_scale) {
    return Kernel([=](Draw& x, Rng& rng) {
      forward_draw_given(x, x.prior, x.state.alpha, x.state.gamma, rng);
      const std::vector<std::uint64_t> tables = hdp_sample_tables(x.state, rng);
      const std::uint32_t m = hdp_total_tables(tables);
      hdp_resample_gamma(x.state, m, rng);
      hdp_draw_root(x.state, tables, rng);
      hdp_resample_alpha(x.state, m, rng);
      x.state.alpha = clamp_concentration(x.state.alpha * alpha_scale);
    });
  };
  expect_kernel("concentrations", updates(1.0), {{kFlatResampled, {true, 15}}, {kSparseResampled, {true, 15}}},
                updates(1.25), {kSparseResampled, {true, 15}});
}

TEST(HdpJoint, WholeSweepsWithResamplingKeepTheJoint) {
  // Kernel: a sweep as the fit runs it (per document the token draws, then its group moves),
  // compaction, tables, gamma, root stick and alpha, all through hdp_update_globals.
  const Kernel sweep = [](Draw& x, Rng& rng) {
    fit_sweep(x, rng);
    hdp_compact_topics(x.state);
    hdp_update_globals(x.state, true, rng);
  };
  expect_kernel("whole sweeps", sweep,
                {{kFlatResampled, {true, 30}}, {kSparseResampled, {false, 20}}, {kLongResampled, {false, 5}}}, nullptr,
                {});
}

}  // namespace hierarchical_hdp_joint_test
