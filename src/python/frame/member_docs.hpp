// What help() and the generated type stub say of the members of every class: each property's
// Python type (as a type checker reads it) and one line on what it holds, its shape in the
// model's terms and when it is available; and the result type of the methods. The catalogue
// lives in member_docs.cpp: an entry of a class for a member whose meaning is the class's own,
// and one shared entry for a member that means the same in every class that has it
// (vocabulary, doc_names, settings, fit, save, ...).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace merova::py {

namespace nb = nanobind;

struct PropertyText {
  std::string signature;  // "def {name}(self, /) -> {type}"
  std::string doc;
};

// The signature and docstring of property `name` of class `cls`. The type comes from the
// class's own entry, else from the shared entry of `name`, else it is `object`; the docstring
// from the class's own entry, else `doc` (the one given where the property is defined) when it
// is not empty, else the shared entry.
PropertyText property_description(nb::handle cls, const char* name, const char* doc);
// The description of a property that states its type and docstring where it is defined: those
// win; the catalogue gives only what the definition leaves out (a null `type`, an empty `doc`),
// as above.
PropertyText property_description(nb::handle cls, const char* name, const char* doc, const char* type);

// A method's signature "def name(...)" with its result type appended ("def name(...) -> T"),
// from the class's own entry for `name`, else the shared one; unchanged when it already names
// a result or the catalogue has none. "Self" in a catalogued type stands for the class.
std::string method_signature(nb::handle cls, const char* signature);

}  // namespace merova::py
