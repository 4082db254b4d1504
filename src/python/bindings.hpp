// The module's entry points, one per row of surface.def (the classes, Corpus last, then the
// functions), declared here; module.cpp calls them in the same order. Each is defined in the
// binding file its row names.
#pragma once

#include <nanobind/nanobind.h>

namespace merova::py {

namespace nb = nanobind;

#define MEROVA_ENTRY(entry) void entry(nb::module_& m);
#include "surface.def"

}  // namespace merova::py
