/*
 * Turns a Python sequence of group labels into unsigned ids by trying to convert the whole
 * sequence as integers, then as floats, then as strings. Each attempt fills its own vector, so one
 * that stops halfway leaves nothing behind for the next. Range checks run only once an attempt has
 * converted every item, and a failed check throws instead of moving on to the next attempt.
 */
#include "python/frame/group_labels.hpp"

#include <cmath>
#include <unordered_map>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/uniform.hpp"

namespace merova::py {

namespace {

// Converts every item of `obj` in order with `convert(item, out)`, which returns false (with no
// Python error left set) when the item does not convert; false at the first such item.
template <class Convert>
bool convert_all(nb::handle obj, Convert&& convert) {
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(obj.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return false;
    }
    if (!convert(item)) return false;
  }
  return true;
}

}  // namespace

EncodedLabels parse_group_labels(nb::handle obj) {
  EncodedLabels out;
  // A str is itself a sequence of one-character strings, so without the first test "abc" would be
  // encoded as three labels.
  const bool sequence = !PyUnicode_Check(obj.ptr()) && PySequence_Check(obj.ptr());
  if (sequence) {
    std::vector<std::int64_t> ints;
    const bool as_ints = convert_all(obj, [&](nb::handle item) {
      // PyNumber_Index refuses floats, even 2.0, so a list holding one falls through to the float
      // attempt; True and False pass as 1 and 0.
      nb::object index = nb::steal(PyNumber_Index(item.ptr()));
      if (!index.is_valid()) {
        PyErr_Clear();
        return false;
      }
      const long long v = PyLong_AsLongLong(index.ptr());
      // -1 is both a valid value and the error mark, so the error state decides. An integer beyond
      // the signed 64-bit range fails here and is tried again as a float.
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      ints.push_back(v);
      return true;
    });
    // An empty sequence converts trivially, so it returns from this branch with no ids and no
    // labels.
    if (as_ints) {
      for (std::size_t i = 0; i < ints.size(); ++i)
        if (ints[i] < 0)
          throw_value_error(fmt("covariates[{}] = {} is negative; pass dense integer group ids 0..num_groups, or "
                                "string/categorical labels to have them auto-encoded",
                                i, ints[i]));
      out.ids.assign(ints.begin(), ints.end());
      return out;
    }
    std::vector<double> reals;
    const bool as_reals = convert_all(obj, [&](nb::handle item) {
      const double v = PyFloat_AsDouble(item.ptr());
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      reals.push_back(v);
      return true;
    });
    if (as_reals) {
      for (std::size_t i = 0; i < reals.size(); ++i) {
        const double v = reals[i];
        // Infinity equals its own floor, so only the isfinite test stops it. 2.0 passes; 2.5
        // throws.
        if (!std::isfinite(v) || v < 0.0 || v != std::floor(v))
          throw_value_error(fmt("covariates[{}] = {} is not a non-negative whole number; pass integer group ids "
                                "0..num_groups (e.g. df['group'].astype(int)) or string/categorical labels",
                                i, format_number(v)));
        out.ids.push_back(saturating_u64(v));
      }
      return out;
    }
    std::vector<std::string> strings;
    const bool as_strings = convert_all(obj, [&](nb::handle item) {
      if (!PyUnicode_Check(item.ptr())) return false;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
      if (data == nullptr) {
        PyErr_Clear();
        return false;
      }
      // The bytes belong to the str object, whose reference is dropped after this item, so they
      // are copied; the explicit size keeps embedded null characters.
      strings.emplace_back(data, static_cast<std::size_t>(size));
      return true;
    });
    if (as_strings) {
      std::unordered_map<std::string, std::uint64_t> id_of;
      out.labels.emplace();
      for (const std::string& s : strings) {
        // The next free id is the number of labels so far, and emplace keeps the id of a label
        // already seen: ["b", "a", "b"] gives ids 0, 1, 0 and labels ["b", "a"].
        const auto [it, fresh] = id_of.emplace(s, out.labels->size());
        if (fresh) out.labels->push_back(s);
        out.ids.push_back(it->second);
      }
      return out;
    }
  }
  throw_value_error(
      "covariates must be a sequence of dense integer group ids (0..num_groups) or of string/categorical labels "
      "(auto-encoded to 0..num_groups); got an unsupported type");
}

std::string prevalence_anchor_label_message(const std::string& key, const std::vector<std::string>& group_names) {
  return fmt("prevalence_anchor label {} is not one of the covariate groups {}", quote_escaped(key),
             quoted_list(group_names));
}

}  // namespace merova::py
