#include "python/frame/model.hpp"

#include <nanobind/stl/string.h>

namespace merova::py {

void throw_bad_self(nb::handle self, nb::handle cls, bool of_class, bool ready) {
  nb::object name_object = nb::getattr(cls, "__name__", nb::none());
  const std::string name = name_object.is_none() ? std::string("object") : nb::cast<std::string>(nb::str(name_object));
  if (!of_class) throw_type_error(cannot_convert(self, name));
  throw_type_error("'" + name + "' object is " + (ready ? "already" : "not") + " initialised");
}

void install_property(nb::handle cls, const char* name, nb::handle getter, nb::handle setter, const char* doc) {
  nb::object fdel = nb::cpp_function(
      [](nb::handle) { throw Error(ErrorKind::AttributeError, "can't delete attribute"); }, nb::is_method());
  nb::object property = nb::module_::import_("builtins").attr("property");
  nb::setattr(cls, name, property(getter, setter, fdel, nb::str(doc)));
}

}  // namespace merova::py
