/*
 * Converts a Python dict of seed words into parallel C++ vectors, checking types as it walks:
 * {"a": ["x", "y"], "b": []} gives names [a, b] and patterns [[x, y], []].
 */
#include "python/frame/seeds.hpp"

#include "core/base/error.hpp"
#include "python/frame/args.hpp"

namespace merova::py {

namespace nb = nanobind;

SeedDict parse_seed_dict(nb::handle value) {
  if (!PyDict_Check(value.ptr())) throw_value_error("seed/keyword dict keys must be strings (topic names)");
  SeedDict out;
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) throw_value_error("seed/keyword dict keys must be strings (topic names)");
    const char* values_message = "seed/keyword dict values must be lists of strings";
    // A str is itself a sequence, so without this test "tax" would pass as the three words t, a
    // and x.
    if (PyUnicode_Check(item) || !PySequence_Check(item)) throw_value_error(values_message);
    const Py_ssize_t n = PySequence_Size(item);
    if (n < 0) throw nb::python_error();
    std::vector<std::string> words;
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object w = nb::steal(PySequence_GetItem(item, i));
      if (!w.is_valid()) throw nb::python_error();
      if (!PyUnicode_Check(w.ptr())) throw_value_error(values_message);
      words.push_back(to_string("seed_words", w));
    }
    // Pushed only after every word has converted, so names[i] and patterns[i] stay paired.
    out.names.push_back(to_string("seed_words", key));
    out.patterns.push_back(std::move(words));
  }
  if (out.names.empty()) throw_value_error("provide at least one seeded/keyword topic");
  return out;
}

}  // namespace merova::py
