#include "python/frame/model.hpp"

namespace merova::py {

void install_property(nb::handle cls, const char* name, nb::handle getter, nb::handle setter, const char* doc) {
  nb::object fdel = nb::cpp_function(
      [](nb::handle) { throw Error(ErrorKind::AttributeError, "can't delete attribute"); }, nb::is_method());
  nb::object property = nb::module_::import_("builtins").attr("property");
  nb::setattr(cls, name, property(getter, setter, fdel, nb::str(doc)));
}

}  // namespace merova::py
