#include "core/base/error.hpp"

#include <cstring>

namespace merova {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may or may not be buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

void throw_os_error(int errnum) { throw Error(ErrorKind::OSError, os_error_text(errnum)); }

const char* system_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw_value_error("embedded null byte");
  return path.c_str();
}

}  // namespace merova
