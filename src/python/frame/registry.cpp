/*
 * Adds classes and functions to an extension module and records their names in __all__. Both kinds
 * end in add_name; a function first gets a method definition from new_method_def, which CPython
 * keeps by pointer.
 */
#include "python/frame/registry.hpp"

#include <deque>
#include <string>

namespace merova::py {

static nb::list module_all(nb::module_& m) {
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  // This is the module's own list, not a copy, so an append changes __all__ itself.
  return nb::borrow<nb::list>(m.attr("__all__"));
}

void add_name(nb::module_& m, const char* name, nb::handle value) {
  module_all(m).append(nb::str(name));
  m.attr(name) = value;
}

void register_class(nb::module_& m, nb::handle cls, const char* name) {
  nb::setattr(cls, "__module__", nb::str("merova"));
  add_name(m, name, cls);
}

PyMethodDef* new_method_def(const char* name, PyCFunction call, const char* signature, const char* doc) {
  // Method definitions must outlive the module; they are made once per process.
  struct Entry {
    std::string name, doc;
    PyMethodDef def;
  };
  // A deque keeps existing entries in place as it grows, so the c_str pointers and the returned
  // address stay valid; a vector could move them.
  static std::deque<Entry> entries;
  Entry& e = entries.emplace_back();
  e.name = name;
  // "name(args)\n--\n\n" before the text gives the function its __text_signature__.
  e.doc = std::string(signature) + "\n--\n\n" + doc;
  e.def = PyMethodDef{e.name.c_str(), call, METH_VARARGS | METH_KEYWORDS, e.doc.c_str()};
  return &e.def;
}

void add_function_object(nb::module_& m, PyMethodDef* def) {
  nb::object fn = nb::steal(PyCFunction_NewEx(def, m.ptr(), nb::str("_merova").ptr()));
  if (!fn.is_valid()) throw nb::python_error();
  add_name(m, def->ml_name, fn);
}

}  // namespace merova::py
