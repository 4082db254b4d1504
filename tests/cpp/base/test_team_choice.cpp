#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/base/team_choice.hpp"

namespace base_team_choice_test {

using namespace merova;

// A loop whose calls take `team_seconds` or `alone_seconds` per unit of work, fed to the choice
// for `calls` calls of `work` units each. Returns the calls that ran on the team and the
// seconds they took.
struct Tally {
  std::uint64_t team_calls = 0;
  double team_seconds = 0.0, total_seconds = 0.0;
};

Tally run_calls(TeamChoice& choice, std::uint64_t calls, double team_rate, double alone_rate, double work = 1e5) {
  Tally t;
  for (std::uint64_t i = 0; i < calls; ++i) {
    const bool team = choice.use_team();
    const double seconds = work * (team ? team_rate : alone_rate);
    choice.record(team, work, seconds);
    t.total_seconds += seconds;
    if (team) {
      ++t.team_calls;
      t.team_seconds += seconds;
    }
  }
  return t;
}

TEST(TeamChoice, RunsTheFasterWayAndTriesTheSlowerOnASmallShareOfTheTime) {
  struct Case {
    double team_rate, alone_rate;
    bool team_faster;
  };
  for (const Case c : {Case{1e-9, 4e-9, true}, Case{40e-9, 4e-9, false}, Case{400e-9, 4e-9, false}}) {
    TeamChoice choice;
    const Tally t = run_calls(choice, 5000, c.team_rate, c.alone_rate);
    const double slow_seconds = c.team_faster ? t.total_seconds - t.team_seconds : t.team_seconds;
    EXPECT_GT(c.team_faster ? t.team_calls : 5000 - t.team_calls, 4500u) << c.team_rate;
    // The slower way's time: the first measured calls, then tries on a few percent of the time.
    EXPECT_LT(slow_seconds, 0.03 * t.total_seconds + 4 * 1e5 * std::max(c.team_rate, c.alone_rate)) << c.team_rate;
  }
}

TEST(TeamChoice, FollowsTheMachineWhenTheFasterWayChanges) {
  TeamChoice choice;
  // An idle machine: the team is four times faster.
  EXPECT_GT(run_calls(choice, 2000, 1e-9, 4e-9).team_calls, 1800u);
  // Other jobs arrive: a team start now costs ten times the work alone.
  run_calls(choice, 2000, 40e-9, 4e-9);
  EXPECT_LT(run_calls(choice, 2000, 40e-9, 4e-9).team_calls, 100u);
  // They leave again: the tries find the team faster and it takes over.
  run_calls(choice, 4000, 1e-9, 4e-9);
  EXPECT_GT(run_calls(choice, 2000, 1e-9, 4e-9).team_calls, 1800u);
}

TEST(TeamChoice, FixedModesNeverMeasure) {
  TeamChoice team(TeamChoice::Mode::Team), alone(TeamChoice::Mode::Alone);
  EXPECT_EQ(run_calls(team, 100, 1.0, 1e-9).team_calls, 100u);
  EXPECT_EQ(run_calls(alone, 100, 1e-9, 1.0).team_calls, 0u);
}

TEST(TeamChoice, RunTimesTheBodyAndPassesTheChosenWay) {
  TeamChoice choice;
  std::uint64_t on_team = 0;
  for (int i = 0; i < 8; ++i) on_team += choice.run(1e5, [](bool team) { return team ? 1 : 0; });
  EXPECT_EQ(on_team, 4u);  // the first calls measure both ways in turn
}

}  // namespace base_team_choice_test
