/*
 * Turns the arguments of a Python call into C++ values in two stages. Binding puts each argument
 * in the slot of its parameter and rejects calls of the wrong shape; conversion then reads one
 * slot at a time, and the list converters run a single-item converter through `for_each_item`.
 * Numeric conversions go through `convert_arg`, so a TypeError gains the argument's name while an
 * OverflowError passes unchanged. Bound slots are borrowed handles, so the call's args and kwargs
 * must outlive them. The converters use the Python C API and need the interpreter lock.
 */
#include "python/frame/args.hpp"

#include <nanobind/stl/string.h>

#include "core/base/checks.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/progress.hpp"

namespace merova::py {

// An unknown name here is a mistake in the binding code, not in the Python call, hence
// InternalError and not TypeError.
std::size_t BoundArgs::index(std::string_view name) const {
  std::size_t i = 0;
  for (const char* n : params_->name_list()) {
    if (name == n) return i;
    ++i;
  }
  throw InternalError("BoundArgs: unknown parameter " + std::string(name));
}

// Only 1 is singular, so zero reads "0 positional arguments".
static std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The result keeps a pointer to `params`, which must therefore outlive it.
BoundArgs bind_args(const ParamList& params, const nb::args& args, const nb::kwargs& kwargs) {
  BoundArgs bound(params);
  const std::string func = std::string(params.function) + "()";
  const std::size_t n_names = params.name_list().size();
  // Clamps the default of SIZE_MAX to the number of names, so an unlimited list of two names
  // accepts two positions.
  const std::size_t max_positional = std::min(params.positional, n_names);
  const std::size_t n_args = args.size();
  // With two names and three values this reads "takes 2 positional arguments but 3 were given";
  // the verb follows the number given, not the number allowed.
  if (n_args > max_positional) {
    throw_type_error(func + " takes " + plural(max_positional, "positional argument") + " but " +
                     std::to_string(n_args) + (n_args == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < n_args; ++i) bound.set(i, args[i]);
  for (auto [key, value] : kwargs) {
    if (!PyUnicode_Check(key.ptr())) throw_type_error(func + " keywords must be strings");
    const char* k = PyUnicode_AsUTF8(key.ptr());
    // The C API has already set the error; python_error picks it up.
    if (!k) throw nb::python_error();
    std::size_t i = 0;
    for (const char* n : params.name_list()) {
      if (std::string_view(k) == n) break;
      ++i;
    }
    if (i == n_names) throw_type_error(func + " got an unexpected keyword argument '" + k + "'");
    // Keys of a kwargs dict are unique, so a filled slot means the same parameter was also given
    // by position.
    if (bound.at(i).is_valid()) throw_type_error(func + " got multiple values for argument '" + k + "'");
    bound.set(i, value);
  }
  // Missing positional parameters are reported before missing keyword-only ones.
  for (int keyword_only = 0; keyword_only < 2; ++keyword_only) {
    std::vector<std::string> missing;
    std::size_t i = 0;
    for (const char* n : params.name_list()) {
      // The last comparison picks the group for this pass. With names a and b both required and
      // one positional slot, an empty call reports only 'a', because the first pass throws before
      // b is considered.
      if (i < params.required && !bound.at(i).is_valid() && (i >= max_positional) == (keyword_only == 1))
        missing.push_back(n);
      ++i;
    }
    if (missing.empty()) continue;
    std::string list;
    for (std::size_t m = 0; m < missing.size(); ++m) {
      // Two names join as "'a' and 'b'", three as "'a', 'b', and 'c'".
      if (m) list += m + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += "'" + missing[m] + "'";
    }
    const char* what = keyword_only ? "required keyword-only argument" : "required positional argument";
    throw_type_error(func + " missing " + plural(missing.size(), what) + ": " + list);
  }
  return bound;
}

// Builds a new exception instead of editing the old one, so a subclass of TypeError comes out as
// plain TypeError. The cause has to be carried over by hand.
void rewrap_type_error(std::string_view name, nb::python_error& e) {
  nb::object original = nb::borrow(e.value());
  nb::object message = nb::str(original);
  PyObject* cause = PyException_GetCause(original.ptr());  // new reference or null
  const std::string text = "argument '" + std::string(name) + "': " + nb::cast<std::string>(message);
  nb::object wrapped = nb::steal(PyObject_CallOneArg(PyExc_TypeError, nb::str(text.c_str()).ptr()));
  if (!wrapped.is_valid()) throw nb::python_error();
  if (cause) PyException_SetCause(wrapped.ptr(), cause);  // steals cause
  // The error must be set before python_error is constructed, since its constructor takes over the
  // current Python error.
  PyErr_SetObject(PyExc_TypeError, wrapped.ptr());
  throw nb::python_error();
}

std::string object_type_name(nb::handle h) {
  nb::handle type = (PyObject*)Py_TYPE(h.ptr());
  nb::object n = nb::getattr(type, "__name__", nb::none());
  return n.is_none() ? std::string("object") : nb::cast<std::string>(nb::str(n));
}

std::string cannot_convert(nb::handle h, std::string_view target) {
  return "'" + object_type_name(h) + "' object cannot be converted to '" + std::string(target) + "'";
}

[[noreturn]] static void argument_type_error(std::string_view name, const std::string& why) {
  throw_type_error("argument '" + std::string(name) + "': " + why);
}

bool is_bool_like(nb::handle h) {
  if (PyBool_Check(h.ptr())) return true;
  // NumPy's boolean scalar, recognised without importing NumPy.
  nb::handle type = (PyObject*)Py_TYPE(h.ptr());
  nb::object mod = nb::getattr(type, "__module__", nb::none());
  // `__module__` can be any object, so it is checked to be a str before the cast. The module test
  // also keeps another library's `bool_` from being accepted.
  if (mod.is_none() || !nb::isinstance<nb::str>(mod) || nb::cast<std::string>(mod) != "numpy") return false;
  const std::string n = object_type_name(h);
  return n == "bool_" || n == "bool";
}

// Truthiness is not enough: 0, 1 and None are refused, and only real booleans get through.
bool to_bool(std::string_view name, nb::handle h) {
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  if (is_bool_like(h)) {
    const int truth = PyObject_IsTrue(h.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  argument_type_error(name, cannot_convert(h, "PyBool"));
}

std::int64_t to_i64(std::string_view name, nb::handle h) {
  return convert_arg(name, [&] {
    // The index protocol refuses floats, so 3.0 is a TypeError and not a silent 3.
    nb::object index = nb::steal(PyNumber_Index(h.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    const long long v = PyLong_AsLongLong(index.ptr());
    // -1 is both the failure value and a valid result; only the pending error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();  // OverflowError passes unchanged
    return static_cast<std::int64_t>(v);
  });
}

std::uint64_t to_u64(std::string_view name, nb::handle h) {
  return convert_arg(name, [&] {
    nb::object index = nb::steal(PyNumber_Index(h.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    // The failure value equals 2^64 - 1, itself a valid argument, so the pending error decides
    // here too.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::uint64_t>(v);
  });
}

double to_f64(std::string_view name, nb::handle h) {
  return convert_arg(name, [&] {
    // NaN and infinity pass; callers that need a finite number must check for it, as
    // `to_tolerance` does.
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
  });
}

double to_tolerance(std::string_view name, nb::handle h) { return check_finite_nonnegative(name, to_f64(name, h)); }

std::string to_string(std::string_view name, nb::handle h) {
  if (!PyUnicode_Check(h.ptr())) argument_type_error(name, cannot_convert(h, "PyString"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (!data) throw nb::python_error();  // lone surrogates: UnicodeEncodeError passes unchanged
  // The explicit size keeps embedded NUL characters, which a plain C-string copy would cut at. The
  // buffer belongs to the Python str, so it is copied.
  return std::string(data, static_cast<std::size_t>(size));
}

void for_each_item(std::string_view name, nb::handle h, const std::function<void(nb::handle)>& f) {
  // A str is itself a sequence, so without this test "ab" would be read as the items "a" and "b".
  if (PyUnicode_Check(h.ptr())) argument_type_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(h.ptr())) argument_type_error(name, cannot_convert(h, "Sequence"));
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) throw nb::python_error();
  PyProgress interrupts;  // a long sequence stays stoppable (the lock is held throughout)
  PollBudget polls(interrupts);
  for (Py_ssize_t i = 0; i < n; ++i) {
    polls.spend(kPyObjectPollUnits);
    // Holds the item only for this round, so `f` must copy what it wants to keep. If the sequence
    // shrinks meanwhile, the lookup fails with a Python error and is passed on.
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    f(item);
  }
}

std::pair<nb::handle, nb::handle> tuple2_items(std::string_view name, nb::handle h) {
  if (!PyTuple_Check(h.ptr())) argument_type_error(name, cannot_convert(h, "PyTuple"));
  const Py_ssize_t n = PyTuple_Size(h.ptr());
  if (n != 2) throw_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  // Both handles are borrowed from the tuple, which must stay alive while they are used.
  return {PyTuple_GET_ITEM(h.ptr(), 0), PyTuple_GET_ITEM(h.ptr(), 1)};
}

std::pair<std::string, std::string> to_string_pair(std::string_view name, nb::handle h) {
  const auto [first, second] = tuple2_items(name, h);
  return {to_string(name, first), to_string(name, second)};
}

std::vector<std::pair<std::string, std::string>> to_string_pairs(std::string_view name, nb::handle h) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_item(name, h, [&](nb::handle item) { out.push_back(to_string_pair(name, item)); });
  return out;
}

// Keeps the items' order. The first bad item throws and the partial list is discarded; the message
// names the argument, not the item's position.
std::vector<std::string> to_string_list(std::string_view name, nb::handle h) {
  std::vector<std::string> out;
  for_each_item(name, h, [&](nb::handle item) { out.push_back(to_string(name, item)); });
  return out;
}

std::uint32_t to_u32(std::string_view name, nb::handle h) {
  const std::uint64_t v = to_u64(name, h);
  // 4294967295 is accepted and 4294967296 is not; without the test the cast would wrap the latter
  // to 0.
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw nb::python_error();
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<double> to_f64_list(std::string_view name, nb::handle h) {
  std::vector<double> out;
  for_each_item(name, h, [&](nb::handle item) { out.push_back(to_f64(name, item)); });
  return out;
}

std::vector<std::uint32_t> to_u32_list(std::string_view name, nb::handle h) {
  std::vector<std::uint32_t> out;
  for_each_item(name, h, [&](nb::handle item) { out.push_back(to_u32(name, item)); });
  return out;
}

std::vector<std::int64_t> to_i64_list(std::string_view name, nb::handle h) {
  std::vector<std::int64_t> out;
  for_each_item(name, h, [&](nb::handle item) { out.push_back(to_i64(name, item)); });
  return out;
}

std::vector<std::uint64_t> to_u64_list(std::string_view name, nb::handle h) {
  std::vector<std::uint64_t> out;
  for_each_item(name, h, [&](nb::handle item) { out.push_back(to_u64(name, item)); });
  return out;
}

// Inner lists may be empty or differ in length. An inner str or non-sequence is refused under the
// outer argument's name.
std::vector<std::vector<std::uint32_t>> to_u32_lists(std::string_view name, nb::handle h) {
  std::vector<std::vector<std::uint32_t>> out;
  for_each_item(name, h, [&](nb::handle item) { out.push_back(to_u32_list(name, item)); });
  return out;
}


}  // namespace merova::py
