// The extension module `_merova`: registers the classes, then the functions, then the two
// constants, in the fixed order that `__all__` reflects. Besides making OpenBLAS run on the
// calling thread and letting Ctrl-C stop a file operation that waits in a system call, nothing
// else runs at import; thread pools, the experimental gate and compiled patterns are set up on
// first use.
#include <nanobind/nanobind.h>

#include <atomic>

#include "core/base/blas.hpp"
#include "core/base/file_io.hpp"
#include "core/corpus/tokenizer.hpp"
#include "python/bindings.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/experimental.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"

namespace nb = nanobind;
using namespace merova::py;

namespace {
// Set once the module has been fully initialised; never cleared.
std::atomic<bool> module_initialised{false};
}  // namespace

NB_MODULE(_merova, m) {
  if (module_initialised.load())
    throw std::runtime_error("merova's extension module may only be initialized once per interpreter process");
  merova::blas_init_single_threaded();  // one set of threads: ours
  merova::set_interrupt_check(&poll_interrupts);
  register_error_translation();
  m.attr("__doc__") = nb::str("");

  // The classes, Corpus last, then the functions: the order of surface.def's rows.
#define MEROVA_ENTRY(entry) entry(m);
#include "surface.def"

  // Constants.
  add_name(m, "DEFAULT_TOKEN_REGEX", nb::str(merova::kDefaultTokenRegex));
  add_name(m, "__version__", nb::str("0.60.0"));

  module_initialised.store(true);
}
