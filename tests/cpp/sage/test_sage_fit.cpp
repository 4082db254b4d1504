// The SAGE fit's schedule: draws and their thinning, the trace and the first early-stop
// comparison, progress reports, the run with no main sweeps, and a stop that leaves at once.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/random/seed.hpp"
#include "models/sage/sage_fit.hpp"

namespace merova {
namespace {

Corpus small_corpus() {
  Corpus c;
  c.vocabulary = {"a", "b", "c", "d", "e", "f"};
  c.docs = {{0, 1, 1, 2}, {3, 4, 4}, {}, {2, 5, 3, 1, 0}, {5, 5, 4}, {0, 0, 1}};
  c.doc_names = {"0", "1", "2", "3", "4", "5"};
  return c;
}
const std::vector<std::uint32_t> kGroups = {0, 1, 0, 1, 1, 0};

// Progress that records its reports and throws from poll() at a chosen call.
class Recorder final : public Progress {
 public:
  explicit Recorder(std::uint64_t stop_at = 0) : stop_at_(stop_at) {}
  void report(std::uint64_t it, std::uint64_t total, std::initializer_list<Metric> m) override {
    reports.push_back({it, total});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_STREQ(m.begin()->name, "ll");
  }
  void poll() override {
    if (++polls == stop_at_) throw std::runtime_error("stop");
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  std::uint64_t polls = 0;

 private:
  std::uint64_t stop_at_;
};

SageFitResult run(const SageFitSettings& st, Progress& progress, SagePrior prior = SagePrior::Laplace) {
  const Corpus c = small_corpus();
  SageSampler s = new_sage_sampler(2, 2, 6, 0.1, 1.0, prior);
  sage_background_log_freq(s, c.docs);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(13);
  init_sage_assignments(s, c.docs, kGroups, rng);
  return fit_sage(s, c, kGroups, rng, st, progress);
}

TEST(SageFit, ThinningKeepsTheLatestDraws) {
  struct Case {
    std::uint64_t iters, kept, expected;
  };
  for (const Case& c : {Case{30, 25, 25}, Case{1000, 25, 25}, Case{10, 25, 10}, Case{40, 0, 0}, Case{0, 25, 0}}) {
    SageFitSettings st;
    st.iters = c.iters;
    st.num_theta_draws = c.kept;
    st.sample_interval = 2;
    Recorder p;
    const SageFitResult r = run(st, p);
    EXPECT_EQ(r.theta_draws.size(), c.expected) << c.iters << "/" << c.kept;
    for (const ThetaDraw& d : r.theta_draws) {
      ASSERT_EQ(d.rows, 6u);
      EXPECT_FLOAT_EQ(d.values[2 * 2], 0.5f) << "the empty document is uniform";
    }
  }
}

TEST(SageFit, NoMainSweepsStillUpdatesAndSamples) {
  SageFitSettings st;
  st.iters = 0;
  st.sample_interval = 1;
  Recorder p;
  const SageFitResult r = run(st, p);
  EXPECT_TRUE(r.fit_history.empty());
  EXPECT_TRUE(r.kappa_ok);
  EXPECT_TRUE(p.reports.empty());
  double moved = 0.0;
  for (double x : r.kappa_interaction.data) moved += std::fabs(x);
  EXPECT_GT(moved, 0.0) << "the final update runs";
  for (std::size_t d = 0; d < 6; ++d) EXPECT_NEAR(r.doc_topic(d, 0) + r.doc_topic(d, 1), 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(r.doc_topic(2, 0), 0.5);
}

TEST(SageFit, EarlyStopComparesFromTheSecondTracePointAfterAnUpdate) {
  SageFitSettings st;
  st.iters = 400;
  st.convergence_tol = 10.0;  // any comparison stops
  st.progress_interval = 100;
  Recorder p;
  const SageFitResult r = run(st, p);
  EXPECT_TRUE(r.converged);
  ASSERT_FALSE(r.fit_history.empty());
  EXPECT_EQ(r.fit_history.back().first, 260u);
  EXPECT_EQ(r.fit_history.size(), 26u);
  EXPECT_EQ(p.reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 400}, {200, 400}}));

  st.convergence_tol = 0.0;
  st.iters = 95;
  st.progress_interval = 50;
  Recorder q;
  const SageFitResult all = run(st, q);
  EXPECT_FALSE(all.converged);
  EXPECT_EQ(all.fit_history.size(), 9u);
  EXPECT_EQ(q.reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 95}, {95, 95}}));
}

TEST(SageFit, StopLeavesAtOnceAndResultsAreFixedPerSeed) {
  SageFitSettings st;
  st.iters = 300;
  Recorder stop(7);
  EXPECT_THROW(run(st, stop), std::runtime_error);
  EXPECT_EQ(stop.polls, 7u);

  st.iters = 260;
  Recorder a, b;
  const SageFitResult x = run(st, a, SagePrior::Jeffreys), y = run(st, b, SagePrior::Jeffreys);
  EXPECT_EQ(x.topic_word, y.topic_word);
  EXPECT_EQ(x.doc_topic, y.doc_topic);
  EXPECT_EQ(x.fit_history, y.fit_history);
}

}  // namespace
}  // namespace merova
