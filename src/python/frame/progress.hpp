// Progress reporting and interrupts for fits that run with the interpreter lock released.
//
// A method table converts the `progress` keyword (FitKeys::progress<&FitArgs::progress>(pass),
// params.hpp) into the PyProgress of the class's label, which the body finds among its
// converted arguments and hands to the fit:
//
//   return without_gil([&] { return fit_lda(std::move(a.corpus), settings, options, a.progress); });
//
// A computation without a `progress` argument passes a `PyProgress interrupts;`, whose poll
// lets Ctrl-C stop it all the same.
//
// Each report takes the lock, runs pending signal handlers (so Ctrl-C stops a fit even when
// nothing is displayed), then calls the reporter with (iteration, total, metrics dict).
// A KeyboardInterrupt, SystemExit or other non-Exception error stops the fit: report()
// throws it as nb::python_error, which unwinds the fit (storing nothing) and reaches Python.
// Ordinary exceptions raised by the reporter are discarded and the fit continues.
#pragma once

#include <nanobind/nanobind.h>

#include <thread>

#include "core/base/progress.hpp"

namespace merova::py {

namespace nb = nanobind;

// The user's `progress` argument as a reporter: None follows sys.stderr.isatty(), True asks
// the host package's `progress(label=...)` factory, False gives none, a callable is used as
// is; anything else is TypeError "progress must be callable, a bool, or None, got {type}".
// An invalid handle (argument not given) counts as None. Needs the interpreter lock.
nb::object resolve_progress(nb::handle progress, const char* label);

// The poll units (PollBudget) of one Python object made and stored (a str, float or tuple and
// its list append), for loops that build a result whose size an argument sets.
inline constexpr std::uint64_t kPyObjectPollUnits = 32;

class PyProgress final : public Progress {
 public:
  // No reporter: only polls for interrupts (computations without a `progress` argument).
  PyProgress() = default;
  explicit PyProgress(nb::object reporter) : reporter_(std::move(reporter)) {}
  // Moved with the lock held (a converted `progress` argument into the arguments of a call).
  PyProgress(PyProgress&& other) noexcept = default;
  PyProgress& operator=(PyProgress&& other) noexcept = default;
  ~PyProgress() override;
  // Called with the lock released, from the thread that called the fit.
  void report(std::uint64_t iteration, std::uint64_t total, std::initializer_list<Metric> metrics) override;
  // The same for a caller that already holds the lock.
  void report_locked(std::uint64_t iteration, std::uint64_t total, std::initializer_list<Metric> metrics);
  // Takes the lock briefly, runs pending signal handlers and throws a pending KeyboardInterrupt
  // or SystemExit as nb::python_error; calls no reporter. Only on the thread that made this
  // object (the caller of the fit, where signals arrive); elsewhere it does nothing.
  void poll() override;
  bool has_reporter() const { return reporter_.is_valid() && !reporter_.is_none(); }

 private:
  nb::object reporter_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// Runs the pending signal handlers and throws a pending KeyboardInterrupt or SystemExit, as
// the poll of a PyProgress made on the calling thread: the check the file functions run when
// a signal interrupts one of their system calls (set once, when the module loads).
void poll_interrupts();

}  // namespace merova::py
