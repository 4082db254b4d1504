/*
 * Turns a fit's progress argument into a Python callable and drives it from C++ code that runs
 * without the interpreter lock. resolve_progress picks the callable, PyProgress holds it, and
 * report takes the lock before report_locked checks signals and then makes the call. Interrupts
 * travel as nb::python_error, thrown by report_locked and poll alike. The probes for a terminal
 * and for a host reporter instead clear their errors and settle for no reporter.
 */
#include "python/frame/progress.hpp"

#include "python/frame/args.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

// sys.stderr.isatty() is True (a Python or NumPy boolean); any failure means no.
static bool stderr_is_terminal() {
  nb::object sys = nb::steal(PyImport_ImportModule("sys"));
  if (!sys.is_valid()) return PyErr_Clear(), false;
  nb::object err = nb::steal(PyObject_GetAttrString(sys.ptr(), "stderr"));
  if (!err.is_valid()) return PyErr_Clear(), false;
  // sys.stderr may be None, which has no isatty; the failed call then ends in the false result
  // below.
  nb::object result = nb::steal(PyObject_CallMethod(err.ptr(), "isatty", nullptr));
  if (!result.is_valid()) return PyErr_Clear(), false;
  if (!is_bool_like(result)) return false;
  const int truth = PyObject_IsTrue(result.ptr());
  if (truth < 0) return PyErr_Clear(), false;
  return truth == 1;
}

// merova.progress(label=label), or nothing when the host package cannot provide one.
static nb::object host_reporter(const char* label) {
  nb::object pkg = nb::steal(PyImport_ImportModule("merova"));
  if (!pkg.is_valid()) return PyErr_Clear(), nb::none();
  nb::object factory = nb::steal(PyObject_GetAttrString(pkg.ptr(), "progress"));
  if (!factory.is_valid()) return PyErr_Clear(), nb::none();
  nb::object args = nb::steal(PyTuple_New(0));
  nb::object kwargs = nb::steal(PyDict_New());
  if (!args.is_valid() || !kwargs.is_valid()) return PyErr_Clear(), nb::none();
  nb::object label_str = nb::steal(PyUnicode_FromString(label));
  if (!label_str.is_valid() || PyDict_SetItemString(kwargs.ptr(), "label", label_str.ptr()) < 0)
    return PyErr_Clear(), nb::none();
  nb::object reporter = nb::steal(PyObject_Call(factory.ptr(), args.ptr(), kwargs.ptr()));
  if (!reporter.is_valid()) return PyErr_Clear(), nb::none();
  return reporter;
}

nb::object resolve_progress(nb::handle progress, const char* label) {
  // With stderr redirected to a file, None gives no reporter, while True below still asks the host
  // package.
  if (!progress.is_valid() || progress.is_none()) return stderr_is_terminal() ? host_reporter(label) : nb::none();
  if (is_bool_like(progress)) {
    const int truth = PyObject_IsTrue(progress.ptr());
    if (truth < 0) throw nb::python_error();
    return truth ? host_reporter(label) : nb::none();
  }
  if (PyCallable_Check(progress.ptr())) return nb::borrow(progress);
  throw_type_error("progress must be callable, a bool, or None, got " + object_type_name(progress));
}

PyProgress::~PyProgress() {
  // The reporter may be released on a thread that dropped the lock; take it for the decref.
  if (reporter_.is_valid()) {
    // The reset belongs inside this scope: left to the member's own destructor, the decref would
    // run after the lock had been given back.
    nb::gil_scoped_acquire locked;
    reporter_.reset();
  }
}

void PyProgress::report(std::uint64_t iteration, std::uint64_t total, std::initializer_list<Metric> metrics) {
  nb::gil_scoped_acquire locked;
  report_locked(iteration, total, metrics);
}

void PyProgress::poll() {
  // Tested before the lock is taken, so polls from worker threads return without waiting for it.
  if (std::this_thread::get_id() != owner_) return;
  nb::gil_scoped_acquire locked;
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void poll_interrupts() {
  // owner_ is the calling thread here, so the poll passes its thread check; with no reporter held,
  // destruction takes no lock.
  PyProgress here;
  here.poll();
}

void PyProgress::report_locked(std::uint64_t iteration, std::uint64_t total,
                               std::initializer_list<Metric> metrics) {
  // A pending Ctrl-C stops the fit before the reporter sees this step.
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
  if (!has_reporter()) return;
  nb::object dict = nb::steal(PyDict_New());
  if (!dict.is_valid()) throw InternalError("progress: cannot create the metrics dictionary");
  for (const Metric& m : metrics) {
    // Integer metrics reach the reporter as int and the others as float; steal owns the new
    // reference, since PyDict_SetItemString takes one of its own.
    nb::object value = nb::steal(m.is_integer ? PyLong_FromLongLong(m.integer) : PyFloat_FromDouble(m.real));
    if (!value.is_valid() || PyDict_SetItemString(dict.ptr(), m.name, value.ptr()) < 0)
      throw InternalError("progress: cannot fill the metrics dictionary");
  }
  nb::object it = nb::steal(PyLong_FromUnsignedLongLong(iteration));
  nb::object tot = nb::steal(PyLong_FromUnsignedLongLong(total));
  if (!it.is_valid() || !tot.is_valid()) throw InternalError("progress: cannot create the arguments");
  nb::object result = nb::steal(PyObject_CallFunctionObjArgs(reporter_.ptr(), it.ptr(), tot.ptr(), dict.ptr(), nullptr));
  if (result.is_valid()) return;
  // Ordinary exceptions from a reporter never end a fit; interrupts and exits do.
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    // An error left pending would make later interpreter calls look as if they had failed.
    PyErr_Clear();
    return;
  }
  throw nb::python_error();
}

}  // namespace merova::py
