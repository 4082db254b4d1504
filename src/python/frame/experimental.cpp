/*
 * Keeps one process-wide flag that decides whether experimental models may be used, and exposes it
 * to Python. The flag starts closed and is settled by whichever comes first, a query that reads
 * the environment or an explicit set; later sets still change it. Model code calls
 * require_experimental, which raises while the gate is closed.
 */
#include "python/frame/experimental.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "python/frame/args.hpp"
#include "python/frame/registry.hpp"

namespace merova::py {

namespace {
// Shared by the query and the setter: the first of them to arrive uses it up.
std::once_flag initialised;
std::atomic<bool> enabled{false};

// Can open the gate but not close it; an unset or unrecognised value leaves the flag as it was.
void init_from_environment() {
  const char* value = std::getenv("MEROVA_EXPERIMENTAL");
  if (value && experimental_env_value_opens(value)) enabled.store(true);
}
}  // namespace

// Invalid UTF-8 is refused before the trimming. " Yes " is trimmed to "Yes", lower-cased to "yes"
// and accepted; "0" and "enabled" are not.
bool experimental_env_value_opens(std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  std::string v(trim_unicode_white_space(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool experimental_is_enabled() {
  std::call_once(initialised, init_from_environment);
  return enabled.load();
}

void set_experimental(bool value) {
  // The empty call uses up the once-flag. Without it, set_experimental(false) before the first
  // query would be undone by that query when MEROVA_EXPERIMENTAL=1. It also waits for an
  // environment read already running in another thread, so the store below comes after it.
  std::call_once(initialised, [] {});
  enabled.store(value);
}

void require_experimental(std::string_view name) {
  if (experimental_is_enabled()) return;
  throw_runtime_error(
      std::string(name) +
      " is experimental and unvalidated: it has no published paper or reference-implementation parity yet, "
      "merova's bar for a validated model. Enable experimental models with `merova.enable_experimental()` "
      "or set the environment variable MEROVA_EXPERIMENTAL=1. Experimental models may change or be removed "
      "without a deprecation cycle.");
}

static nb::object set_experimental_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList kParams{"set_experimental", {"enabled"}, 1};
  auto a = bind_args(kParams, args, kwargs);
  set_experimental(to_bool("enabled", a["enabled"]));
  return nb::none();
}

static nb::object experimental_is_enabled_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList kParams{"experimental_is_enabled", {}, 0};
  bind_args(kParams, args, kwargs);
  return nb::bool_(experimental_is_enabled());
}

void add_experimental_functions(nb::module_& m) {
  add_function<set_experimental_impl>(m, "set_experimental", "set_experimental(enabled)",
                                      "Toggle the experimental-model gate (backs `merova.enable_experimental`).");
  add_function<experimental_is_enabled_impl>(m, "experimental_is_enabled", "experimental_is_enabled()",
                                             "Whether experimental models are currently enabled.");
}

}  // namespace merova::py
