/*
 * Supplies the non-template parts of binding a class: the errors for an unusable or unfitted
 * object, the text of signatures and docstrings, and the installation of properties. Constructor
 * signatures travel as text inside the class docstring, from which Python derives
 * __text_signature__; later functions read that back to build a Signature object or an __init__
 * line.
 */
#include "python/frame/model.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

namespace merova::py {

void throw_not_fitted() { throw_runtime_error("model is not fitted yet; call fit() first"); }

// Throws on either path: a wrong type is reported first, and `ready` only picks the wording for an
// object of the right class.
void throw_bad_self(nb::handle self, nb::handle cls, bool of_class, bool ready) {
  nb::object name_object = nb::getattr(cls, "__name__", nb::none());
  const std::string name = name_object.is_none() ? std::string("object") : nb::cast<std::string>(nb::str(name_object));
  if (!of_class) throw_type_error(cannot_convert(self, name));
  throw_type_error("'" + name + "' object is " + (ready ? "already" : "not") + " initialised");
}

PropertyText property_text(const char* name, const char* type, const char* doc) {
  if (!type || !*type || !doc || !*doc)
    throw InternalError(std::string("property ") + name + ": a property states its type and its docstring");
  return PropertyText{std::string("def ") + name + "(self, /) -> " + type, doc};
}

void install_property(nb::handle cls, const char* name, nb::handle getter, nb::handle setter,
                      const PropertyText& text) {
  nb::object fdel = nb::cpp_function(
      [](nb::handle) { throw Error(ErrorKind::AttributeError, "can't delete attribute"); }, nb::is_method());
  nb::object property = nb::module_::import_("builtins").attr("property");
  // Passing the docstring explicitly keeps property from taking over the getter's own. Only
  // text.doc is used here, not text.signature.
  nb::setattr(cls, name, property(getter, setter, fdel, nb::str(text.doc.c_str())));
}

std::string typed_signature(const char* signature) {
  if (std::string_view(signature).find(") -> ") == std::string_view::npos)
    throw InternalError(std::string("member without a result type: ") + signature);
  return signature;
}

std::string load_signature(nb::handle cls, const char* params) {
  return std::string("def load(") + params + ") -> " + nb::cast<std::string>(nb::str(nb::getattr(cls, "__name__")));
}

std::string class_docstring(const char* name, const char* signature, const char* doc) {
  // CPython recognises the "--" line as the end of a text signature, so the spacing must stay
  // exactly like this.
  return std::string(name) + "(" + signature + ")\n--\n\n" + doc;
}

// The text signature of the first class along the method resolution order that has one, unless
// a Python subclass before it defines its own constructor (inspect then reads that one).
static nb::object own_text_signature(nb::handle cls) {
  nb::object mro = nb::getattr(cls, "__mro__", nb::none());
  if (mro.is_none()) return nb::none();
  for (nb::handle base : mro) {
    nb::object text = nb::getattr(base, "__text_signature__", nb::none());
    // Tested before the constructor check, so a class that has both a text signature and its own
    // __init__ still supplies the signature.
    if (!text.is_none()) return text;
    nb::object dict = nb::getattr(base, "__dict__", nb::none());
    const bool own_constructor = !dict.is_none() && (PyMapping_HasKeyString(dict.ptr(), "__init__") ||
                                                      PyMapping_HasKeyString(dict.ptr(), "__new__"));
    if (own_constructor) break;
  }
  return nb::none();
}

nb::object class_signature(nb::handle cls) {
  nb::object text = own_text_signature(cls);
  // AttributeError makes the attribute look absent to hasattr and to getattr with a default.
  if (text.is_none()) throw Error(ErrorKind::AttributeError, "__signature__");
  nb::module_ inspect = nb::module_::import_("inspect");
  return inspect.attr("_signature_fromstr")(inspect.attr("Signature"), cls, text);
}

std::string init_signature(nb::handle cls) {
  nb::object text = nb::getattr(cls, "__text_signature__", nb::none());
  if (text.is_none()) throw InternalError("init_signature: the class has no text signature");
  std::string s = nb::cast<std::string>(text);
  // The size test comes first because front and back need a non-empty string, and the cut below
  // needs both parentheses. "(*, seed=0)" becomes "def __init__(self, *, seed=0)".
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') throw InternalError("init_signature: malformed " + s);
  s = s.substr(1, s.size() - 2);
  return s.empty() ? std::string("def __init__(self)") : "def __init__(self, " + s + ")";
}

}  // namespace merova::py
