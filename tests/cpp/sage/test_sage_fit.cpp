// The SAGE fit's schedule: draws and their thinning, the trace and the first early-stop
// comparison, progress reports, the run with no main sweeps, and a stop that leaves at once.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/sage/sage_fit.hpp"
#include "modelfile/bytes.hpp"

namespace merova::sage_fit_test {
namespace {

// Document 2 is empty on purpose: its topic proportions can come only from the prior, which gives
// the tests an exact value to expect.
Corpus small_corpus() {
  Corpus c;
  c.vocabulary = {"a", "b", "c", "d", "e", "f"};
  c.docs = {{0, 1, 1, 2}, {3, 4, 4}, {}, {2, 5, 3, 1, 0}, {5, 5, 4}, {0, 0, 1}};
  c.doc_names = {"0", "1", "2", "3", "4", "5"};
  c.doc_labels.assign(6, "");
  c.doc_freqs = {3, 2, 2, 2, 2, 2};
  c.word_counts = {4, 4, 2, 2, 3, 3};
  return c;
}
const std::vector<std::uint32_t> kGroups = {0, 1, 0, 1, 1, 0};

// Progress that records its reports and throws from poll() at a chosen call.
class Recorder final : public Progress {
 public:
  // The default of 0 never stops, because the counter is raised before it is compared and so
  // starts at 1.
  explicit Recorder(std::uint64_t stop_at = 0) : stop_at_(stop_at) {}
  void report(std::uint64_t it, std::uint64_t total, std::initializer_list<Metric> m) override {
    reports.push_back({it, total});
    // Returns from report() before m.begin() is read if the list is empty. The report itself is
    // already recorded by then.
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

// Builds the corpus, sampler and generator afresh with a fixed seed, so equal options and prior
// give equal results. The order matters: the background and the starting topics must be in the
// sampler before the fit, and the fit carries on with the same generator that drew those topics.
SageFitResult run(const SageFitOptions& o, Progress& progress, SagePrior prior = SagePrior::Laplace) {
  const Corpus c = small_corpus();
  SageSampler s = new_sage_sampler(2, 2, 6, 0.1, 1.0, prior);
  sage_background_log_freq(s, c.docs);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(13);
  init_sage_assignments(s, c.docs, kGroups, rng);
  return fit_sage(s, c, kGroups, rng, SageSettings{}, o, progress);
}

// Options that keep no draws unless a case asks for them.
SageFitOptions drawless() {
  SageFitOptions o;
  o.keep_theta_draws = false;
  return o;
}

TEST(SageFit, ThinningKeepsTheLatestDraws) {
  struct Case {
    std::uint64_t iters, kept, expected;
  };
  // The expected count is the smaller of iters and the number asked for in all five cases,
  // including zero on either side.
  for (const Case& c : {Case{30, 25, 25}, Case{1000, 25, 25}, Case{10, 25, 10}, Case{40, 0, 0}, Case{0, 25, 0}}) {
    SageFitOptions o;
    o.iters = c.iters;
    o.num_theta_draws = c.kept;
    o.sample_interval = 2;
    Recorder p;
    const SageFitResult r = run(o, p);
    EXPECT_EQ(r.theta_draws.size(), c.expected) << c.iters << "/" << c.kept;
    for (const ThetaDraw& d : r.theta_draws) {
      ASSERT_EQ(d.rows, 6u);
      // Values are stored by document with two topics each, so this index is document 2, topic 0:
      // (0 + 0.1) / (0 + 2 * 0.1) = 0.5.
      EXPECT_FLOAT_EQ(d.values[2 * 2], 0.5f) << "the empty document is uniform";
    }
  }
}

TEST(SageFit, NoMainSweepsStillUpdatesAndSamples) {
  SageFitOptions o = drawless();
  o.iters = 0;
  o.sample_interval = 1;
  Recorder p;
  const SageFitResult r = run(o, p);
  EXPECT_TRUE(r.fit_history.empty());
  EXPECT_TRUE(r.kappa_ok);
  EXPECT_TRUE(p.reports.empty());
  double moved = 0.0;
  // Absolute values, since deviations of opposite sign could otherwise cancel to zero.
  for (double x : r.kappa_interaction.data) moved += std::fabs(x);
  EXPECT_GT(moved, 0.0) << "the final update runs";
  for (std::size_t d = 0; d < 6; ++d) EXPECT_NEAR(r.doc_topic(d, 0) + r.doc_topic(d, 1), 1.0, 1e-12);
  // With no tokens the proportion is alpha / (2 * alpha), whatever the sweeps did.
  EXPECT_DOUBLE_EQ(r.doc_topic(2, 0), 0.5);
}

TEST(SageFit, EarlyStopComparesFromTheSecondTracePointAfterAnUpdate) {
  SageFitOptions o = drawless();
  o.iters = 400;
  o.convergence_tol = 10.0;  // any comparison stops
  o.progress_interval = 100;
  Recorder p;
  const SageFitResult r = run(o, p);
  EXPECT_TRUE(r.converged);
  ASSERT_FALSE(r.fit_history.empty());
  // Trace points lie ten sweeps apart, so 26 of them end at 260. The one at 250 has nothing valid
  // to compare with, and the next one triggers the stop.
  EXPECT_EQ(r.fit_history.back().first, 260u);
  EXPECT_EQ(r.fit_history.size(), 26u);
  // The stop at sweep 260 adds no closing report.
  EXPECT_EQ(p.reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 400}, {200, 400}}));

  // With a tolerance of 0 the fit runs to its end. It traces sweeps 10 to 90 and reports the last
  // sweep, 95, although that is no multiple of 50.
  o.convergence_tol = 0.0;
  o.iters = 95;
  o.progress_interval = 50;
  Recorder q;
  const SageFitResult all = run(o, q);
  EXPECT_FALSE(all.converged);
  EXPECT_EQ(all.fit_history.size(), 9u);
  EXPECT_EQ(q.reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 95}, {95, 95}}));
}

TEST(SageFit, StopLeavesAtOnceAndResultsAreFixedPerSeed) {
  SageFitOptions o = drawless();
  o.iters = 300;
  Recorder stop(7);
  EXPECT_THROW(run(o, stop), std::runtime_error);
  // The count equals the stopping call, so the fit did not poll again after the exception.
  EXPECT_EQ(stop.polls, 7u);

  o.iters = 260;
  Recorder a, b;
  const SageFitResult x = run(o, a, SagePrior::Jeffreys), y = run(o, b, SagePrior::Jeffreys);
  EXPECT_EQ(x.topic_word, y.topic_word);
  EXPECT_EQ(x.doc_topic, y.doc_topic);
  EXPECT_EQ(x.fit_history, y.fit_history);
}

TEST(SageFit, GroupsAreSortedByteWiseOrTakenFromTheNames) {
  const SageGroups sorted = resolve_sage_groups({"2", "10", "1", "2"}, std::nullopt, 4);
  // Byte order puts "10" before "2" because it compares the first characters, not the numbers. The
  // documents then hold positions in this sorted list.
  EXPECT_EQ(sorted.names, (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(sorted.of_document, (std::vector<std::uint32_t>{2, 1, 0, 2}));
  // Names that are given keep their order, so "b" is group 0, and a name without documents is
  // accepted.
  const SageGroups named = resolve_sage_groups({"b", "a"}, std::vector<std::string>{"b", "a", "unused"}, 2);
  EXPECT_EQ(named.of_document, (std::vector<std::uint32_t>{0, 1}));
  struct Case {
    std::vector<std::string> labels;
    std::optional<std::vector<std::string>> names;
    std::size_t docs;
    const char* message;
  };
  for (const Case& c : {Case{{"a"}, std::nullopt, 2, "groups has 1 entries but corpus has 2 documents"},
                        Case{{"a", "b"}, std::vector<std::string>{"a", "b", "a"}, 2, "group_names contains a duplicate: \"a\""},
                        Case{{"a", "B"}, std::vector<std::string>{"a", "b"}, 2, "group \"B\" not in group_names"}}) {
    try {
      resolve_sage_groups(c.labels, c.names, c.docs);
      // Reached only when nothing was thrown. An exception of another type passes the handler and
      // fails the test by itself.
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SageFit, RecordRoundTripsAndOlderBodiesTakeDefaults) {
  Corpus c = small_corpus();
  SageSettings settings;
  settings.num_topics = 2;
  SageFitOptions o;
  o.iters = 30;
  o.sample_interval = 2;
  SageRun run = run_sage_fit(c, resolve_sage_groups({"x", "y", "x", "y", "y", "x"}, std::nullopt, 6), settings, o,
                             *std::make_unique<NoProgress>());
  const SageState state{SageFitted(run.fitted), settings, true, {}};
  const std::vector<std::uint8_t> body = encode_body(state);
  EXPECT_EQ(decode_body<SageState>(body), state);
  // Cut after field 16: the prior reads "gaussian" and the deviation blocks are empty.
  using Rows = merova::test::OneMatrix<MatrixRows>;
  // The size of the last four fields, measured by encoding them again, so that the cut falls
  // exactly on a field boundary.
  const std::size_t tail = encoded_size(std::string(sage_prior_name(state.settings.prior))) +
                           encoded_size(Rows{state.kappa_topic}) + encoded_size(Rows{state.kappa_group}) +
                           encoded_size(Rows{state.kappa_interaction});
  const SageState old = decode_body<SageState>(std::span(body).first(body.size() - tail));
  // Confirms that the full record holds another prior, so the Gaussian read below must come from
  // the default.
  EXPECT_EQ(state.settings.prior, SagePrior::Laplace);
  EXPECT_EQ(old.settings.prior, SagePrior::Gaussian);
  EXPECT_EQ(old.kappa_interaction.rows, 0u);
  EXPECT_EQ(old.topic_word, state.topic_word);
  // One byte less cuts into a field that has no default, which must be refused, not filled in.
  EXPECT_ANY_THROW(decode_body<SageState>(std::span(body).first(body.size() - tail - 1)));
  SageState bad = state;
  // The matrices are still shaped for two groups, so the count contradicts them.
  bad.num_groups = 3;
  EXPECT_ANY_THROW(decode_body<SageState>(encode_body(bad)));
  // Starts again from the valid state so that the wrong row count of kappa_group is the only thing
  // to refuse.
  bad = state;
  bad.kappa_group = Matrix(1, 6);
  EXPECT_ANY_THROW(decode_body<SageState>(encode_body(bad)));
}

}  // namespace
}  // namespace merova::sage_fit_test
