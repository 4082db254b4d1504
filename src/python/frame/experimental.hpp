// The process-wide gate of the experimental model classes. Closed by default; opened by
// MEROVA_EXPERIMENTAL ("1", "on", "yes", "true" after trimming and ASCII lower-casing),
// read once at the first query, or by set_experimental, in which case the environment is
// never read.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace merova::py {

bool experimental_is_enabled();
void set_experimental(bool enabled);
// RuntimeError "{name} is experimental and unvalidated: ..." while the gate is closed.
void require_experimental(std::string_view name);
// Whether an environment value opens the gate.
bool experimental_env_value_opens(std::string_view value);

// Binds set_experimental and experimental_is_enabled.
void add_experimental_functions(nanobind::module_& m);

}  // namespace merova::py
