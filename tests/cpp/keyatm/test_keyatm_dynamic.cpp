// The dynamic KeyATM: its set-up checks, the segment likelihood, one state (the base model),
// as many states as segments (a forced path), degenerate backward draws that stay on a
// left-to-right path, the trace schedule and reproducibility per seed and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "keyatm/keyatm_fixtures.hpp"
#include "models/keyatm/keyatm_dynamic.hpp"
#include "support/progress.hpp"

namespace keyatm_dynamic_test {

using namespace merova;
using namespace merova::keyatm_test;

namespace {

// Documents in time order with `per` documents per segment.
KeyAtmTimeInputs time_inputs(std::size_t segments, std::size_t per, std::uint64_t states, std::uint64_t seed = 3) {
  KeyAtmTimeInputs in;
  // Word ids stay below 10, the vocabulary size that `dynamic_options` declares; the two must
  // change together.
  in.time_docs = random_docs(segments * per, 10, seed);
  // Four segments of two documents give 0, 0, 1, 1, 2, 2, 3, 3, which is sorted and free of gaps
  // as the set-up requires.
  for (std::size_t t = 0; t < segments; ++t)
    for (std::size_t i = 0; i < per; ++i) in.doc_segments.push_back(t);
  in.num_states = states;
  return in;
}

// The options the dynamic core reads (its documents come with the time inputs).
KeyAtmFitOptions dynamic_options(std::uint64_t iters) {
  // Three topics, of which the last has no keywords.
  KeyAtmFitOptions o = base_options({}, 10, {{0, 1}, {2}, {}}, iters);
  o.progress_interval = 1;
  return o;
}

// Gives the message of the `InternalError` raised, or an empty string when the one-iteration fit
// runs through. Other exceptions escape and fail the test.
std::string setup_error(KeyAtmTimeInputs in, std::uint64_t num_topics = 3) {
  KeyAtmFitOptions o = dynamic_options(1);
  o.num_topics = num_topics;
  NoProgress none;
  try {
    fit_key_atm_dynamic(std::move(o), std::move(in), none);
  } catch (const InternalError& e) {
    return e.what();
  }
  return "";
}

// A left-to-right path from state 0 to S - 1 in steps of 0 or 1, every state used.
void expect_left_to_right(const std::vector<std::uint64_t>& path, const std::vector<std::uint64_t>& counts,
                          std::size_t S) {
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), 0u);
  EXPECT_EQ(path.back(), S - 1);
  for (std::size_t t = 1; t < path.size(); ++t) {
    EXPECT_GE(path[t], path[t - 1]);
    EXPECT_LE(path[t], path[t - 1] + 1);
  }
  // Recounts the segments per state, so that `counts` is tested against the path and not only for
  // being positive.
  std::vector<std::uint64_t> seen(S, 0);
  for (std::uint64_t s : path) ++seen[s];
  EXPECT_EQ(seen, counts);
  for (std::uint64_t c : counts) EXPECT_GE(c, 1u);
}

TEST(KeyAtmDynamic, SetUpChecks) {
  EXPECT_EQ(setup_error(time_inputs(4, 2, 2)), "");
  // Two topics against the three keyword lists of `dynamic_options`.
  EXPECT_EQ(setup_error(time_inputs(4, 2, 2), 2), "keywords length must equal num_topics");
  KeyAtmTimeInputs short_index = time_inputs(4, 2, 2);
  short_index.doc_segments.pop_back();
  EXPECT_EQ(setup_error(short_index), "time_index length must equal number of documents");
  EXPECT_EQ(setup_error(time_inputs(4, 2, 0)), "num_states must be at least 1");
  KeyAtmTimeInputs unsorted = time_inputs(4, 2, 2);
  // Exchanges the first and last entries, giving 3, 0, 1, 1, 2, 2, 3, 0.
  std::swap(unsorted.doc_segments[0], unsorted.doc_segments[7]);
  EXPECT_EQ(setup_error(unsorted), "documents must be sorted by time_index (non-decreasing)");
  // A path that moves at most one state per segment and must use every state needs at least as
  // many segments as states.
  EXPECT_EQ(setup_error(time_inputs(3, 2, 4)), "num_time (3) must be >= num_states (4)");
  KeyAtmTimeInputs gap = time_inputs(4, 1, 2);
  // Segment 2 has no document, although the indices are sorted and start at 0.
  gap.doc_segments = {0, 0, 1, 3};
  EXPECT_EQ(setup_error(gap),
            "time_index must be gap-free: every segment in 0..4 must contain at least one document (and it must "
            "start at 0)");
  KeyAtmTimeInputs late = time_inputs(4, 1, 2);
  late.doc_segments = {1, 1, 2, 3};
  EXPECT_NE(setup_error(late).find("gap-free"), std::string::npos);
  KeyAtmTimeInputs none = time_inputs(0, 1, 1);
  EXPECT_EQ(setup_error(none), "num_time (0) must be >= num_states (1)");
}

TEST(KeyAtmDynamic, SegmentLogLikelihood) {
  Matrix n(3, 2);
  // Rows are documents: weights 1.5 and 0, then 2 and 3, then an empty one. `len` repeats the row
  // sums, and the two alphas add up to the 1.5 in the expected value.
  n.data = {1.5, 0.0, 2.0, 3.0, 0.0, 0.0};
  const std::vector<double> len = {1.5, 5.0, 0.0}, a = {0.4, 1.1};
  double want = 0.0;
  for (std::size_t d = 0; d < 3; ++d) {
    want += std::lgamma(1.5) - std::lgamma(len[d] + 1.5);
    for (std::size_t k = 0; k < 2; ++k) want += std::lgamma(a[k] + n(d, k)) - std::lgamma(a[k]);
  }
  EXPECT_NEAR(segment_log_likelihood(a, {0, 3}, n, len), want, 1e-9);
  EXPECT_EQ(segment_log_likelihood(a, {2, 3}, n, len), 0.0);  // an empty document adds 0
}

TEST(KeyAtmDynamic, OneStateIsTheBaseModel) {
  const KeyAtmTimeInputs in = time_inputs(5, 3, 1);
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm_dynamic(dynamic_options(6), in, none).final_sampler;
  const KeyAtmTimeState& t = *s.time_model;
  EXPECT_EQ(t.time_state, std::vector<std::uint64_t>(5, 0));
  EXPECT_EQ(t.transition_matrix, Matrix(1, 1, 1.0));
  EXPECT_EQ(t.num_states, 1u);
  EXPECT_EQ(t.num_segments, 5u);
  // The comparison value is the starting alpha, 50 / K, which the last test observes after zero
  // iterations.
  EXPECT_NE(t.state_alpha, Matrix(1, 3, 50.0 / 3.0));  // resampled
}

TEST(KeyAtmDynamic, AsManyStatesAsSegmentsForcesThePath) {
  const KeyAtmTimeInputs in = time_inputs(4, 2, 4);
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm_dynamic(dynamic_options(5), in, none).final_sampler;
  // Going from state 0 to state 3 over four segments leaves no room to stay anywhere, so the
  // random draws cannot alter the path.
  EXPECT_EQ(s.time_model->time_state, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // All the mass of a row lies on staying or moving one state on; the last row can only stay.
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(s.time_model->transition_matrix(r, r) + (r + 1 < 4 ? s.time_model->transition_matrix(r, r + 1) : 0.0),
              1.0);
  }
  EXPECT_EQ(s.time_model->transition_matrix(3, 3), 1.0);
}

TEST(KeyAtmDynamic, DegenerateBackwardDrawsStayOnThePath) {
  const std::size_t T = 9, S = 4;
  Matrix trans(S, S);
  for (std::size_t s = 0; s + 1 < S; ++s) trans(s, s) = 0.6, trans(s, s + 1) = 0.4;
  trans(S - 1, S - 1) = 1.0;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // All NaN; all zero with finite logs (weights recomputed in log space); infinite.
  const double fills[][2] = {{nan, nan}, {0.0, -3.0}, {inf, inf}, {0.0, -inf}};
  // The first number fills the filtered probabilities and the second their logs. No fill prefers a
  // state, so the shape of the path has to come from the transitions and the fixed end points.
  for (const auto& fill : fills) {
    KeyAtmForward f{Matrix(T, S, fill[0]), Matrix(T, S, fill[1])};
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
      auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
      std::vector<std::uint64_t> path, counts;
      key_atm_backward_path(f, trans, rng, path, counts);
      expect_left_to_right(path, counts, S);
    }
  }
  // A filter whose mass sits on states that cannot precede: still on the path.
  KeyAtmForward odd{Matrix(T, S, 0.0), Matrix(T, S, -inf)};
  // The filter puts every segment in state 0, yet the path must end in state 3 and pass through 1
  // and 2.
  for (std::size_t t = 0; t < T; ++t) odd.forward(t, 0) = 1.0, odd.log_forward(t, 0) = 0.0;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  std::vector<std::uint64_t> path, counts;
  key_atm_backward_path(odd, trans, rng, path, counts);
  expect_left_to_right(path, counts, S);
  // Filtering itself: the first segment is in state 0, unreachable states get 0.
  Matrix ll(T, S, -2.0);
  // Equal likelihoods leave the transitions to decide: at segment 1 states 0 and 1 share all the
  // mass, and state 2 is still two steps away.
  const KeyAtmForward fw = key_atm_forward_filter(ll, trans);
  EXPECT_EQ(fw.forward(0, 0), 1.0);
  EXPECT_EQ(fw.forward(1, 2), 0.0);
  EXPECT_EQ(fw.log_forward(1, 2), -inf);
  EXPECT_NEAR(fw.forward(1, 0) + fw.forward(1, 1), 1.0, 1e-15);
}

TEST(KeyAtmDynamic, TraceScheduleAndReproducibility) {
  const KeyAtmTimeInputs in = time_inputs(6, 4, 3, 8);
  auto run = [&](std::uint64_t threads, std::uint64_t iters, std::uint64_t interval) {
    KeyAtmFitOptions o = dynamic_options(iters);
    o.num_threads = threads;
    o.progress_interval = interval;
    o.theta_draw_limit = 2;
    o.theta_draw_interval = 5;
    test_support::PollCounter polls;
    KeyAtmFit fit = fit_key_atm_dynamic(std::move(o), in, polls);
    EXPECT_EQ(polls.polls, iters);
    return fit.final_sampler;
  };
  const KeyAtmSampler s = run(1, 25, 10);
  // With 25 iterations and an interval of 10 the trace holds 10, 20 and the final 25.
  ASSERT_EQ(s.log_likelihood_history.size(), 3u);
  EXPECT_EQ(s.log_likelihood_history[2].iteration, 25u);
  EXPECT_EQ(s.pi_history.size(), 3u);
  // Alpha is kept per state in `state_alpha`, so the single vector and its history stay unset.
  EXPECT_TRUE(s.alpha_history.empty());
  EXPECT_FALSE(s.alpha_vector.has_value());
  EXPECT_EQ(s.theta_draws.size(), 2u);
  // The counts passed here come from the path itself, so this call tests the shape of the path and
  // that all three states occur.
  expect_left_to_right(s.time_model->time_state,
                       [&] {
                         std::vector<std::uint64_t> c(3, 0);
                         for (std::uint64_t st : s.time_model->time_state) ++c[st];
                         return c;
                       }(),
                       3);
  EXPECT_EQ(run(1, 25, 10), s);
  EXPECT_EQ(run(3, 12, 4), run(3, 12, 4));
  // The thread count is part of what fixes a run: equal seeds give equal results only for equal
  // counts.
  EXPECT_NE(run(3, 12, 4), run(1, 12, 4));
  // No iterations: the initial path (2, 2, 2 segments) and alpha 50 / K everywhere.
  const KeyAtmSampler z = run(1, 0, 1);
  EXPECT_EQ(z.time_model->time_state, (std::vector<std::uint64_t>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(z.time_model->state_alpha, Matrix(3, 3, 50.0 / 3.0));
  EXPECT_TRUE(z.log_likelihood_history.empty());
}

}  // namespace

}  // namespace keyatm_dynamic_test
