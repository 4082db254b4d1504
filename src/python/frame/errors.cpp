/*
 * Carries C++ exceptions over to Python by two routes. translate, hooked into nanobind by
 * register_error_translation, handles only Error and InternalError;
 * set_error_from_current_exception serves code that catches exceptions itself and turns whatever
 * is in flight into a Python error. Both pick the type through python_exception_type or
 * internal_error_type and set it through set_error.
 */
#include "python/frame/errors.hpp"

#include <exception>

namespace merova::py {

PyObject* internal_error_type() {
  // Created under the interpreter lock on first use and kept for the process lifetime.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "merova.InternalError",
      "A failed invariant of merova itself. Derives from BaseException so that "
      "`except Exception` does not hide it; please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* python_exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ValueError: return PyExc_ValueError;
    case ErrorKind::RuntimeError: return PyExc_RuntimeError;
    case ErrorKind::TypeError: return PyExc_TypeError;
    case ErrorKind::AttributeError: return PyExc_AttributeError;
    case ErrorKind::OSError: return PyExc_OSError;
    case ErrorKind::ImportError: return PyExc_ImportError;
    case ErrorKind::SystemError: return PyExc_SystemError;
    case ErrorKind::MemoryError: return PyExc_MemoryError;
    case ErrorKind::OverflowError: return PyExc_OverflowError;
    case ErrorKind::KeyError: return PyExc_KeyError;
    case ErrorKind::IndexError: return PyExc_IndexError;
  }
  // Reached only by a value outside the cases above. Without a default label, compilers can warn
  // when a new kind is not handled.
  return PyExc_SystemError;
}

static void set_error(PyObject* type, const char* message) {
  // The message is the exception's only argument (so OSError has no errno/filename).
  nb::object msg = nb::steal(PyUnicode_FromString(message));
  // A failed Python call has already set its own error, so returning leaves that one to be raised.
  if (!msg.is_valid()) return;
  nb::object args = nb::steal(PyTuple_Pack(1, msg.ptr()));
  if (!args.is_valid()) return;
  PyErr_SetObject(type, args.ptr());
}

// An exception matching neither handler leaves this function, which is how nanobind knows to try
// the next translator.
static void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const Error& e) {
    set_error(python_exception_type(e.kind()), e.what());
  } catch (const InternalError& e) {
    set_error(internal_error_type(), e.what());
  }
}

// Call this only inside a catch block: the bare throw needs an exception in flight, and without
// one the program terminates.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const Error& e) {
    set_error(python_exception_type(e.kind()), e.what());
  } catch (const InternalError& e) {
    set_error(internal_error_type(), e.what());
  } catch (const std::bad_alloc&) {
    // This handler and the one below must stay ahead of std::exception, their base class, or they
    // would never be reached.
    PyErr_NoMemory();
  } catch (const nb::builtin_exception& e) {
    // RuntimeError stands for the nanobind types not listed in the switch.
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
      default: break;
    }
    set_error(type, e.what());
  } catch (const std::exception& e) {
    set_error(internal_error_type(), e.what());
  } catch (...) {
    set_error(internal_error_type(), "unknown C++ exception");
  }
}

void register_error_translation() {
  // Called for its side effect: the type is created at registration instead of during the first
  // failure.
  internal_error_type();
  nb::register_exception_translator(translate);
}

void raise(ErrorKind kind, const std::string& message) { throw Error(kind, message); }

bool error_is(const nb::python_error& e, PyObject* type) {
  // The call returns -1 when the check itself fails, so comparing with 1 counts that as no match.
  // Subclasses of type match.
  return PyObject_IsInstance(e.value().ptr(), type) == 1;
}

}  // namespace merova::py
