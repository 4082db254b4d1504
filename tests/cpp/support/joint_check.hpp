// Test helper: the joint-distribution check of a sampler ("getting it right").
//
// A model draws its priors, then its latent state, then its words. A chain that alternates a
// sampler kernel (which moves the latent state given the words) with a redraw of the words given
// the latent state, started from a forward draw, has the model's joint distribution as its
// stationary law exactly when the kernel leaves the posterior of the latent state invariant. So
// every statistic of the chain's states must be distributed as in independent forward draws.
//
// A check is written as three functions over a state type of the test's own, plus statistics:
//
//   struct Draw { Docs docs; std::vector<DocIds> z; ... };  // anything: tables, tree paths, ...
//   JointModel<Draw> model;
//   model.forward = [](Draw& x, JointRng& rng) { ... };     // overwrite x with a fresh draw of
//                                                           // the whole model (priors, state, words)
//   model.regenerate = [](Draw& x, JointRng& rng) { ... };  // the words again, given the state
//   model.statistics = {{"tokens in topic 0", Stat::Discrete, [](const Draw& x) { ... }},
//                       {"concentration", Stat::Continuous, ...}};
//   const JointKernel<Draw> kernel = [](Draw& x, JointRng& rng) { ... };  // one move or one sweep
//   expect_joint_holds(joint_check(model, kernel, {.draws = joint_draws(3000), .thin = 4, .seed = 11}),
//                      "sampler");   // the sampler's own kernel: passes, and its chain mixes
//   expect_joint_rejects(joint_check(model, faulty, {...}), "sampler, alpha x2");
//                                     // the same kernel with one weight off: the check's power
// Both print every p-value; JointResult (p, autocorrelation, per-statistic lines, passes())
// serves a test that needs more.
//
// The state may change size from draw to draw (a number of topics, tables, tree nodes): the
// functions own it whole. A kernel that needs a generator of another type, a scratch or a
// sampler record keeps it in the state or in its closure; the forward draw must leave such
// parts in the state the kernel expects. The kernel must not read the model's priors from parts
// of the state a faulty variant changes, and the forward draw and the regeneration must never
// use a faulty variant's weights (they are the model). A statistic may draw (a table count from
// its conditional, say) with a generator of its own held in a mutable closure: it is applied
// alike to the forward draws and to the chains. Name only statistics the kernel moves: one that
// a kernel of one move among several never changes stays at its start and fails the check.
//
// What joint_check runs, from its seed:
// - `draws` independent forward draws, their statistics recorded;
// - always one long chain from one forward draw: rounds of (kernel, regeneration), the state
//   recorded after the kernel of every `thin`-th round, `draws` records in all (or
//   `chain_draws`: fewer for a kernel that needs a long thinning, whose power lies in the
//   short chains or in a bias that a few records show). The records
//   must be nearly independent for the two-sample tests: the autocorrelation of each
//   statistic's records at lags 1 to kJointLags (the chain's at lags `thin` to kJointLags x
//   `thin`) is reported, and the chain does not mix when one exceeds `max_autocorrelation` or
//   when a statistic that varies over the forward draws stays constant along the chain (a
//   kernel that makes no move). The long
//   chain is what a kernel that does nothing fails: independent short chains from exact
//   forward draws keep the joint distribution whatever the kernel does;
// - optionally (`short_chains` > 0) also that many independent chains of `short_rounds`
//   rounds each, each from a forward draw of its own and recorded at its end: for kernels that
//   keep part of the state (one chain would never leave it) or that mix too slowly to thin.
// Each statistic of each sample is compared with the forward draws, chi-square for a discrete
// statistic (distribution_check.hpp; its values pooled in ascending order), Kolmogorov-Smirnov
// for a continuous one. A check passes when every comparison has p above kJointPass, so that
// one statistic alone can fail a kernel, and its chain mixes; for a correct kernel a case of m
// comparisons then fails with probability at most m x kJointPass (Bonferroni). The combined
// p-value is the Bonferroni bound min(1, m x smallest p) over the m comparisons, which for a
// correct kernel falls below x with probability at most x; a faulty kernel must take it below
// kJointReject.
//
// A case that fails is looked at a second time (`expect_joint_holds`): the same check from
// another seed, with twice the draws and short chains, and the case fails only when the second
// look fails too. A correct kernel then fails a case of m comparisons with probability at most
// (m x kJointPass)^2 (the two looks are independent), about 1e-4 for m = 10, where one look's
// m x 1e-3 would fail a correct kernel somewhere among the hundreds of cases that the joint set
// runs over its scales and seed shifts; a fault that one look sees at the bar, the second look
// sees with twice the power. The second look's seed is fixed by the first's, so a case still
// names its seeds and gives one verdict for them.
//
// The number of draws a check needs for its power is the test's to choose; `joint_draws(n)`
// scales it down in sanitizer builds (kJointSanitizerShare), and MEROVA_JOINT_SCALE=x in the
// environment multiplies it (a deeper look at a borderline value, beyond what CI affords).
// `joint_seed(seed)` is a table's first seed, moved by MEROVA_JOINT_SEED_SHIFT=n in the
// environment to seed + 1000 n (a look at other seeds, beyond what CI runs).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "support/distribution_check.hpp"

namespace merova::test_support {

using JointRng = MultiplicativePcg128;

enum class Stat { Discrete, Continuous };

template <class State>
struct JointStatistic {
  std::string name;
  Stat kind;
  std::function<double(const State&)> value;
};

template <class State>
struct JointModel {
  std::function<void(State&, JointRng&)> forward;
  std::function<void(State&, JointRng&)> regenerate;
  std::vector<JointStatistic<State>> statistics;
};

template <class State>
using JointKernel = std::function<void(State&, JointRng&)>;

struct JointRun {
  std::size_t draws = 2000;  // forward draws, and records of each chain sample
  std::size_t thin = 1;      // rounds between the long chain's records
  std::uint64_t seed = 1;
  double max_autocorrelation = 0.1;
  std::size_t short_chains = 0;  // independent short chains (0: none)
  std::size_t short_rounds = 0;  // rounds of each short chain
  std::size_t chain_draws = 0;   // records of the long chain when not `draws` (0: `draws`)
};

// A passing check has every comparison's p above kJointPass and a chain that mixes at lags 1 to
// kJointLags; a faulty kernel must give a combined p below kJointReject.
constexpr double kJointPass = 1e-3;
constexpr double kJointReject = 1e-6;
constexpr std::size_t kJointLags = 3;

struct JointLine {
  std::string sample;  // "chain" or "short chains"
  std::string statistic;
  double p = 1.0;
  double autocorrelation = 0.0;  // the long chain's largest in size, at lags `thin` to kJointLags x `thin`
};

struct JointResult {
  std::vector<JointLine> lines;
  // The same check from another seed with twice the draws (set by joint_check; empty in the
  // result of a second look).
  std::function<JointResult()> second_look;
  double p = 1.0;                // min(1, comparisons x smallest p)
  double smallest = 1.0;         // the smallest p of one comparison
  double autocorrelation = 0.0;  // the largest |autocorrelation| of the long chain's statistics, lags 1 to kJointLags
  bool stuck = false;            // a statistic constant along the chain but not over the forward draws
  double max_autocorrelation = 0.1;

  bool mixes() const { return !stuck && autocorrelation <= max_autocorrelation; }
  bool passes() const { return mixes() && smallest > kJointPass; }
  std::string text() const {
    char head[200];
    std::snprintf(head, sizeof head, "combined p=%.3g, smallest p=%.3g, autocorrelation %.3f%s", p, smallest,
                  autocorrelation, stuck ? " (a statistic never moves)" : "");
    std::string out = head;
    for (const JointLine& l : lines) {
      char line[64];
      if (l.sample == "chain")
        std::snprintf(line, sizeof line, " p=%.3g (autocorrelation %.3f)", l.p, l.autocorrelation);
      else
        std::snprintf(line, sizeof line, " p=%.3g", l.p);
      out += "\n  " + l.sample + " / " + l.statistic + line;
    }
    return out;
  }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr double kJointSanitizerShare = 1.0 / 3.0;
#else
constexpr double kJointSanitizerShare = 1.0;
#endif

// The draws of a check: n, times kJointSanitizerShare, times MEROVA_JOINT_SCALE when set.
inline std::size_t joint_draws(std::size_t n) {
  double scale = kJointSanitizerShare;
  if (const char* env = std::getenv("MEROVA_JOINT_SCALE")) scale *= std::max(0.01, std::atof(env));
  return std::max<std::size_t>(50, static_cast<std::size_t>(static_cast<double>(n) * scale));
}

inline std::uint64_t joint_seed(std::uint64_t seed) {
  if (const char* env = std::getenv("MEROVA_JOINT_SEED_SHIFT")) seed += 1000 * std::strtoull(env, nullptr, 10);
  return seed;
}

template <class State>
JointResult joint_check_once(const JointModel<State>& model, const JointKernel<State>& kernel, const JointRun& run) {
  const std::size_t m = model.statistics.size();
  using Series = std::vector<std::vector<double>>;
  auto record = [&](Series& out, const State& x) {
    for (std::size_t j = 0; j < m; ++j) out[j].push_back(model.statistics[j].value(x));
  };
  Series forward(m), chain(m), shorts(m);
  {
    JointRng rng = seed_rng_from_u64<JointRng>(run.seed);
    State x{};
    for (std::size_t i = 0; i < run.draws; ++i) {
      model.forward(x, rng);
      record(forward, x);
    }
  }
  {
    JointRng rng = seed_rng_from_u64<JointRng>(run.seed ^ 0x243F6A8885A308D3ull);
    State x{};
    model.forward(x, rng);
    for (std::size_t i = 0; i < (run.chain_draws > 0 ? run.chain_draws : run.draws); ++i)
      for (std::size_t t = 0; t < std::max<std::size_t>(run.thin, 1); ++t) {
        kernel(x, rng);
        if (t + 1 == std::max<std::size_t>(run.thin, 1)) record(chain, x);
        model.regenerate(x, rng);
      }
  }
  if (run.short_chains > 0) {
    JointRng rng = seed_rng_from_u64<JointRng>(run.seed ^ 0x13198A2E03707344ull);
    State x{};
    for (std::size_t i = 0; i < run.short_chains; ++i) {
      model.forward(x, rng);
      for (std::size_t t = 0; t < run.short_rounds; ++t) {
        kernel(x, rng);
        if (t + 1 == run.short_rounds) record(shorts, x);
        model.regenerate(x, rng);
      }
      if (run.short_rounds == 0) record(shorts, x);
    }
  }
  JointResult r;
  r.max_autocorrelation = run.max_autocorrelation;
  double smallest = 1.0;
  std::size_t comparisons = 0;
  auto compare = [&](const char* sample, const Series& got, std::size_t j) {
    const JointStatistic<State>& s = model.statistics[j];
    const double p = s.kind == Stat::Discrete ? chi_square_two_sample(got[j], forward[j]).p_value
                                              : ks_two_sample(got[j], forward[j]).p_value;
    smallest = std::min(smallest, p);
    ++comparisons;
    return JointLine{sample, s.name, p, 0.0};
  };
  for (std::size_t j = 0; j < m; ++j) {
    JointLine line = compare("chain", chain, j);
    const auto& c = chain[j];
    const auto& f = forward[j];
    const bool constant = std::all_of(c.begin(), c.end(), [&](double v) { return v == c.front(); });
    const bool varies = std::any_of(f.begin(), f.end(), [&](double v) { return v != f.front(); });
    if (constant && varies) r.stuck = true;
    for (std::size_t lag = 1; lag <= kJointLags; ++lag) {
      const double a = lag_autocorrelation(c, lag);
      if (std::fabs(a) > std::fabs(line.autocorrelation)) line.autocorrelation = a;
    }
    r.autocorrelation = std::max(r.autocorrelation, std::fabs(line.autocorrelation));
    r.lines.push_back(line);
  }
  if (run.short_chains > 0)
    for (std::size_t j = 0; j < m; ++j) r.lines.push_back(compare("short chains", shorts, j));
  r.smallest = smallest;
  r.p = std::min(1.0, static_cast<double>(comparisons) * smallest);
  return r;
}

// The run of a case's second look: another seed fixed by the first, twice the records.
inline JointRun second_look_run(const JointRun& run) {
  JointRun again = run;
  again.seed = run.seed ^ 0x9E3779B97F4A7C15ull;
  again.draws = 2 * run.draws;
  again.chain_draws = 2 * run.chain_draws;
  again.short_chains = 2 * run.short_chains;
  return again;
}

template <class State>
JointResult joint_check(const JointModel<State>& model, const JointKernel<State>& kernel, const JointRun& run) {
  JointResult r = joint_check_once(model, kernel, run);
  r.second_look = [model, kernel, run] { return joint_check_once(model, kernel, second_look_run(run)); };
  return r;
}

// The verdicts, with every p-value printed (a test's record of its power). A case that fails its
// first look is decided by its second.
inline void expect_joint_holds(const JointResult& first, const std::string& label) {
  std::printf("%s: %s\n", label.c_str(), first.text().c_str());
  if (first.passes() || !first.second_look) {
    EXPECT_TRUE(first.mixes()) << label << ": the chain does not mix at this thinning: " << first.text();
    EXPECT_GT(first.smallest, kJointPass) << label << ": a comparison below the pass bar: " << first.text();
    return;
  }
  const JointResult r = first.second_look();
  std::printf("%s, second look: %s\n", label.c_str(), r.text().c_str());
  EXPECT_TRUE(r.mixes()) << label << ": the chain does not mix at this thinning, at both looks: " << r.text()
                         << "\nfirst look: " << first.text();
  EXPECT_GT(r.smallest, kJointPass) << label << ": a comparison below the pass bar at both looks: " << r.text()
                                    << "\nfirst look: " << first.text();
}

inline void expect_joint_rejects(const JointResult& r, const std::string& label) {
  std::printf("%s: %s\n", label.c_str(), r.text().c_str());
  EXPECT_LT(r.p, kJointReject) << label << ": the check does not see this fault: " << r.text();
}

}  // namespace merova::test_support
