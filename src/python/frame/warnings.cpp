/*
 * Sends messages to Python's warnings module through one helper that returns false when the call
 * leaves a Python error set. The entry points differ in what follows: the unchecked one clears
 * that error, and the others throw it on as nb::python_error.
 */
#include "python/frame/warnings.hpp"

#include <nanobind/nanobind.h>

#include "core/base/checks.hpp"

namespace merova::py {

namespace nb = nanobind;

static bool emit(PyObject* category, const std::string& message, int stacklevel) {
  return PyErr_WarnEx(category, message.c_str(), stacklevel) == 0;
}

void warn_user(const std::string& message) {
  if (!emit(PyExc_UserWarning, message, 1)) PyErr_Clear();
}

void warn_user_checked(const std::string& message) {
  if (!emit(PyExc_UserWarning, message, 1)) throw nb::python_error();
}

void warn_theta_draws_memory(bool keep, std::uint64_t draws, std::uint64_t docs, std::uint64_t topics,
                             std::string_view cost) {
  const std::string message = theta_draws_memory_message(keep, draws, docs, topics);
  if (!message.empty()) warn_user_checked(cost.empty() ? message : message + " " + std::string(cost));
}

void warn_deprecated(const std::string& message) {
  if (!emit(PyExc_DeprecationWarning, message, 2)) throw nb::python_error();
}

// An iters of 100 counts as not given: 100 with iterations=30 gives 30, while 50 with
// iterations=30 stays 50.
std::int64_t warn_iterations_deprecated(std::int64_t iters, std::optional<std::int64_t> iterations) {
  if (!iterations) return iters;
  warn_deprecated("transform(iterations=) is deprecated; use iters= instead");
  return iters == 100 ? *iterations : iters;
}

}  // namespace merova::py
