#include "python/frame/members.hpp"

#include <nanobind/stl/string.h>

#include <deque>
#include <utility>

namespace merova::py {

std::string class_name(nb::handle cls) { return nb::cast<std::string>(nb::str(nb::getattr(cls, "__name__"))); }

std::string qualified_name(nb::handle cls, const char* method) { return class_name(cls) + "." + method; }

const ParamList& member_params(nb::handle cls, const char* method, std::span<const char* const> names,
                               std::size_t required, std::size_t positional) {
  // Element addresses stay put as the deque grows; the entries live as long as the module.
  static std::deque<std::pair<std::string, ParamList>> kept;
  auto& [function, params] = kept.emplace_back(qualified_name(cls, method), ParamList{});
  params = ParamList{function.c_str(), {}, required, positional, names};
  return params;
}

}  // namespace merova::py
