/*
 * Turns a keyword table's default texts into Python values, and joins the same texts with the
 * names into a signature.
 */
#include "python/frame/params.hpp"

#include <cstring>

#include "core/base/error.hpp"

namespace merova::py {

nb::object keyword_default(const char* text) {
  const std::string_view t(text);
  if (t == "None") return nb::none();
  if (t == "True") return nb::bool_(true);
  if (t == "False") return nb::bool_(false);
  // The length test stops a lone quote, its own front and back, from wrapping size - 2; escapes
  // stay as written.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
    return nb::str(t.data() + 1, t.size() - 2);
  // An int unless the text has a point or an exponent (as Python reads a literal).
  const bool is_float = t.find_first_of(".eE") != std::string_view::npos;
  PyObject* value = nullptr;
  if (is_float) {
    nb::str s(t.data(), t.size());
    value = PyFloat_FromString(s.ptr());
  } else {
    value = PyLong_FromString(text, nullptr, 10);
  }
  if (!value) {
    // Python's pending error must go before the C++ exception replaces it.
    PyErr_Clear();
    throw InternalError("keyword default is not a literal: " + std::string(t));
  }
  return nb::steal(value);
}

std::string keyword_signature(const std::vector<const char*>& names, const std::vector<const char*>& defaults,
                              std::size_t positional) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names a, b with positional 1 give "a, *, b"; when positional equals the name count, the loop
    // ends first and no star is written.
    if (i == positional) out += out.empty() ? "*" : ", *";
    if (!out.empty()) out += ", ";
    out += names[i];
    if (defaults[i]) out += std::string("=") + defaults[i];
  }
  return out;
}

}  // namespace merova::py
