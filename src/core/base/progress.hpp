// How long computations report progress. Model code calls `report` at its own intervals
// with the interpreter lock released; an implementation may throw to stop the computation
// (the Python layer throws the pending KeyboardInterrupt), so model code must hold its
// results in locals until it returns.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace merova {

struct Metric {
  const char* name;
  double value;
};

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void report(std::uint64_t iteration, std::uint64_t total,
                      std::initializer_list<Metric> metrics) = 0;
};

// Reports nowhere; for C++ callers and tests.
class NoProgress final : public Progress {
 public:
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
};

}  // namespace merova
