// How long computations report progress and notice interrupts. Model code calls `report` at
// its own intervals and `poll` once per sweep, iteration or epoch, with the interpreter lock
// released; either may throw to stop the computation (the Python layer throws the pending
// KeyboardInterrupt or SystemExit), so model code must hold its results in locals until it
// returns.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/base/convergence.hpp"

namespace merova {

// One named value of a progress report: a float, or an integer (counts such as clusters or
// active topics), which the reporter receives as a Python int.
struct Metric {
  const char* name;
  double real = 0.0;
  std::int64_t integer = 0;
  bool is_integer = false;

  Metric(const char* n, double v) : name(n), real(v) {}
  template <std::integral I>
  Metric(const char* n, I v) : name(n), integer(static_cast<std::int64_t>(v)), is_integer(true) {}
  double value() const { return is_integer ? static_cast<double>(integer) : real; }
};

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void report(std::uint64_t iteration, std::uint64_t total,
                      std::initializer_list<Metric> metrics) = 0;
  // Checks for a pending stop request (Ctrl-C) and throws it; reports nothing. Cheap enough
  // to call once per sweep.
  virtual void poll() {}
};

// Reports nowhere; for C++ callers and tests.
class NoProgress final : public Progress {
 public:
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
};

// How a fit that stops early reports the iteration at which its convergence test stops it.
enum class ConvergedReport {
  Twice,  // (step, total, metrics) as every iteration, then (step, step, metrics)
  Once,   // (step, step, metrics) in place of the iteration's usual report
};

// The end of one iteration (epoch, E-step) of a fit that stops early on the relative change of
// its bound: appends `bound` to `history`, reports (step, total, {"ll": bound}), and returns
// whether the fit has converged (trace_converged on the history); that iteration reports as
// `converged_report` says.
inline bool record_bound(std::vector<double>& history, double bound, std::uint64_t step, std::uint64_t total,
                         double tolerance, Progress& progress,
                         ConvergedReport converged_report = ConvergedReport::Twice) {
  history.push_back(bound);
  const bool converged = trace_converged(history, tolerance);
  if (!converged || converged_report == ConvergedReport::Twice) progress.report(step, total, {{"ll", bound}});
  if (converged) progress.report(step, step, {{"ll", bound}});
  return converged;
}

// Polls once per `budget` units of work (token draws, matrix cells), for loops without sweeps
// (one-shot initialisers, per-document inference) whose single steps are far too short to
// poll each: an interrupt is seen within milliseconds, at negligible cost.
class PollBudget {
 public:
  explicit PollBudget(Progress& progress, std::uint64_t budget = std::uint64_t{1} << 20)
      : progress_(progress), budget_(budget) {}
  void spend(std::uint64_t units) {
    spent_ += units;
    if (spent_ >= budget_) {
      spent_ = 0;
      progress_.poll();
    }
  }
  // Polls at once (a loop that waits rather than works).
  void poll_now() {
    spent_ = 0;
    progress_.poll();
  }
  // A budget that never polls: what the workers of a team spend on (only the calling thread
  // can see an interrupt), and the budget of code run without a Progress.
  static PollBudget idle() {
    static NoProgress quiet;  // stateless: shared by every thread
    return PollBudget(quiet, UINT64_MAX);
  }

 private:
  Progress& progress_;
  std::uint64_t budget_;
  std::uint64_t spent_ = 0;
};

// The poll units of a per-document numerical minimisation (L-BFGS or Newton over the
// document's latent vector) per (distinct word, topic) entry: roughly the evaluations a run
// takes, each touching every entry once.
inline constexpr std::uint64_t kMinimiserPollUnits = 64;

// The poll units of one gamma, beta or normal variate (a few generator calls and a logarithm or
// two), for loops of draws.
inline constexpr std::uint64_t kVariatePollUnits = 32;

}  // namespace merova
