// How long computations report progress and notice interrupts. Model code calls `report` at
// its own intervals and `poll` once per sweep, iteration or epoch, with the interpreter lock
// released; either may throw to stop the computation (the Python layer throws the pending
// KeyboardInterrupt or SystemExit), so model code must hold its results in locals until it
// returns.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>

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

}  // namespace merova
