// Error types shared by all of merova's C++ code. The Python layer turns an Error into the
// Python exception named by its kind, and an InternalError into the reserved internal-error
// exception; nothing else is needed to report a failure to a user.
#pragma once

#include <stdexcept>
#include <string>

namespace merova {

enum class ErrorKind {
  ValueError,
  RuntimeError,
  TypeError,
  AttributeError,
  OSError,
  ImportError,
  SystemError,
  MemoryError,
  OverflowError,
  KeyError,
  IndexError,
};

// A failure caused by the caller's input or by the environment; becomes `kind(message)`.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// A failed invariant of merova's own code; no input is meant to reach it.
class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] inline void throw_value_error(const std::string& message) {
  throw Error(ErrorKind::ValueError, message);
}
[[noreturn]] inline void throw_runtime_error(const std::string& message) {
  throw Error(ErrorKind::RuntimeError, message);
}
[[noreturn]] inline void throw_type_error(const std::string& message) {
  throw Error(ErrorKind::TypeError, message);
}
[[noreturn]] inline void throw_memory_error(const std::string& message) {
  throw Error(ErrorKind::MemoryError, message);
}

// OSError text for a failed system call: "{description} (os error {errno})".
std::string os_error_text(int errnum);
[[noreturn]] void throw_os_error(int errnum);
// A path handed to the system: one holding a NUL byte would be cut short there and name
// another file, so it is refused with ValueError "embedded null byte", as Python's open() does.
const char* system_path(const std::string& path);

// Checks an invariant; failure is an InternalError carrying `what`.
inline void ensure(bool condition, const char* what) {
  if (!condition) throw InternalError(what);
}

}  // namespace merova
