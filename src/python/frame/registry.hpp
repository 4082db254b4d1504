// Adding names to the module: every name goes to `__all__` first, then becomes an attribute,
// so `__all__` lists the module's public names in the order they were registered.
//
// Model classes are made by `model_class` (model.hpp), final unless said otherwise, and
// registered through `register_class`, which reports "merova" as their module:
//   void add_class_lda(nb::module_& m) {
//     auto cls = model_class<PyLda>(m, "LDA", "num_topics, *, ...", "doc");   ... methods ...
//     register_class(m, cls, "LDA");
//   }
#pragma once

#include <nanobind/nanobind.h>

#include "python/frame/errors.hpp"

namespace merova::py {

namespace nb = nanobind;

// Appends `name` to the module's `__all__` (created on first use) and sets the attribute.
void add_name(nb::module_& m, const char* name, nb::handle value);

// Registers an already bound class under `name`: `__module__` becomes "merova".
void register_class(nb::module_& m, nb::handle cls, const char* name);

// Module functions are plain built-in functions bound to the module (`__self__` is the
// module, `__module__` is "_merova", `__text_signature__` comes from the docstring), with
// every call run inside the guard of errors.hpp. A body binds its own arguments:
//   nb::object tokenize_impl(nb::args args, nb::kwargs kwargs);
//   add_function<tokenize_impl>(m, "tokenize", "tokenize(text, lowercase=True)", "Split ...");
using FunctionBody = nb::object (*)(nb::args, nb::kwargs);

void add_function_object(nb::module_& m, PyMethodDef* def);
PyMethodDef* new_method_def(const char* name, PyCFunction call, const char* signature, const char* doc);

template <FunctionBody Body>
PyObject* function_trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return Body(nb::borrow<nb::args>(args), kwargs ? nb::borrow<nb::kwargs>(kwargs) : nb::kwargs());
  });
}

template <FunctionBody Body>
void add_function(nb::module_& m, const char* name, const char* signature, const char* doc) {
  add_function_object(
      m, new_method_def(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<Body>)),
                        signature, doc));
}

}  // namespace merova::py
