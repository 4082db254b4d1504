// How C++ failures reach Python. nanobind already runs every binding inside a try block;
// `register_error_translation` teaches it merova's error types once per module, so
// every Python-visible entry is guarded without any code of its own:
//   merova::Error          -> kind(message), e.g. ValueError("alpha must be ...")
//   merova::InternalError  -> the internal-error exception (derives from BaseException)
//   std::bad_alloc         -> MemoryError (nanobind's own translation)
//   nb::python_error       -> the original Python exception, traceback included
#pragma once

#include <nanobind/nanobind.h>

#include "core/base/error.hpp"

namespace merova::py {

namespace nb = nanobind;

// The exception type reserved for failed internal invariants, created once per process.
PyObject* internal_error_type();

PyObject* python_exception_type(ErrorKind kind);

void register_error_translation();

// Sets the Python error for the exception being handled (call inside a catch block):
// the mapping above, nanobind's own exception types by their Python type, and anything
// else as the internal-error exception.
void set_error_from_current_exception() noexcept;

// The guard of module functions: runs `body` (returning nb::object) and hands its result to
// Python, or sets the Python error and returns null. Nothing escapes it.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Raises `kind(message)` from C++ code that holds the interpreter lock.
[[noreturn]] void raise(ErrorKind kind, const std::string& message);

// Whether the pending exception of a python_error is an instance of `type`.
bool error_is(const nb::python_error& e, PyObject* type);

// For a catch block that turns a failed conversion into an error of its own: rethrows the
// exception being handled unless it is an ordinary Exception, so a KeyboardInterrupt (or
// SystemExit) raised meanwhile, by a poll or by Python code, goes on as it is.
inline void pass_interrupts(const nb::python_error& e) {
  if (!error_is(e, PyExc_Exception)) throw;
}

}  // namespace merova::py
