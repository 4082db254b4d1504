#include "core/base/team_choice.hpp"

#include <algorithm>

namespace merova {
namespace {

// Calls of each way measured before the faster one is chosen.
constexpr std::uint64_t kFirstCalls = 4;
// Each call of a way moves that way's work and seconds this far toward the call's own, so the
// rates follow the machine's load within a few calls.
constexpr double kFollow = 0.25;
// The share of the loop's time that may go to trying the slower way, and the calls between two
// tries (a slow way is not tried twice in a row).
constexpr double kTrialShare = 0.01;
constexpr std::uint64_t kTrialEvery = 8;
// Seconds of the loop after which its total and its trials are halved.
constexpr double kWindowSeconds = 1.0;

double seconds_per_work(double seconds, double work) { return seconds / std::max(work, 1.0); }

}  // namespace

bool TeamChoice::use_team() {
  if (mode_ == Mode::Team) return true;
  if (mode_ == Mode::Alone) return false;
  ++calls_;
  if (team_.calls < kFirstCalls || alone_.calls < kFirstCalls) {
    last_faster_ = false;  // the first calls measure both ways, on the budget of the tries
    return team_.calls <= alone_.calls;
  }
  const bool team_faster =
      seconds_per_work(team_.seconds, team_.work) < seconds_per_work(alone_.seconds, alone_.work);
  last_faster_ = !(calls_ % kTrialEvery == 0 && trials_ < kTrialShare * spent_);
  return last_faster_ ? team_faster : !team_faster;
}

void TeamChoice::record(bool team, double work, double seconds) {
  if (mode_ != Mode::Measure) return;
  Rate& r = team ? team_ : alone_;
  if (r.calls++ == 0) {
    r.work = work;
    r.seconds = seconds;
  } else {
    r.work += kFollow * (work - r.work);
    r.seconds += kFollow * (seconds - r.seconds);
  }
  spent_ += seconds;
  if (!last_faster_) trials_ += seconds;
  if (spent_ > kWindowSeconds) {
    spent_ /= 2.0;
    trials_ /= 2.0;
  }
}

}  // namespace merova
