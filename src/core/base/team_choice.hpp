// A measured choice between a team and the calling thread alone, for a loop that a fit runs many
// times over (one document's work, say) and whose results do not depend on the team.
//
// Whether a small parallel region pays depends on the machine at the time, not on the loop: on
// an idle machine whose team threads still spin from the last region, a start costs
// microseconds and the team wins; where the threads have gone to sleep, or must wait for a core
// behind other jobs, a start costs as much as the work or far more. So the choice is made from
// the times the loop took so far: each way's seconds per unit of work over its recent calls
// (sums that give each new call a fixed share), and the faster way runs. The slower way is tried again now and then, on at most a small share
// of the time spent in the loop, so that the choice follows the machine's load as it changes.
#pragma once

#include <chrono>
#include <cstdint>

namespace merova {

class TeamChoice {
 public:
  enum class Mode { Measure, Team, Alone };

  explicit TeamChoice(Mode mode = Mode::Measure) : mode_(mode) {}

  // Whether the next call runs on the team.
  bool use_team();

  // Records a call's way, its work and the seconds it took.
  void record(bool team, double work, double seconds);

  // Runs `body(team)` the way use_team() chooses and records its time; returns body's result.
  template <class Body>
  auto run(double work, Body&& body) {
    const bool team = use_team();
    const auto start = std::chrono::steady_clock::now();
    struct Timer {
      TeamChoice& choice;
      bool team;
      double work;
      std::chrono::steady_clock::time_point start;
      ~Timer() {
        choice.record(team, work, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    } timer{*this, team, work, start};
    return body(team);
  }

 private:
  // One way's recent calls: decayed sums of their work and seconds, and how many there were.
  struct Rate {
    double work = 0.0, seconds = 0.0;
    std::uint64_t calls = 0;
  };

  Mode mode_;
  Rate team_, alone_;
  double spent_ = 0.0;   // seconds of every call
  double trials_ = 0.0;  // seconds of the first calls and of the tries of the slower way
  bool last_faster_ = true;
  std::uint64_t calls_ = 0;
};

}  // namespace merova
