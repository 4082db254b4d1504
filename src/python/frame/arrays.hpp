// NumPy arrays handed to Python: always new arrays owning a copy, so nothing a caller does
// to them reaches the model.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "python/frame/progress.hpp"

namespace merova::py {

namespace nb = nanobind;

// A new C-ordered NumPy array of the given shape holding a copy of `data` (size = product).
template <class T>
nb::object new_numpy_array(const T* data, std::initializer_list<std::size_t> shape) {
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  auto* buffer = new std::vector<T>(data, data + count);
  nb::capsule owner(buffer, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, T>(buffer->data(), shape.size(), shape.begin(), owner),
                  nb::rv_policy::reference);
}

// The same, taking the storage over instead of copying it.
template <class T>
nb::object numpy_from_vector(std::vector<T>&& data, std::initializer_list<std::size_t> shape) {
  auto* buffer = new std::vector<T>(std::move(data));
  nb::capsule owner(buffer, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, T>(buffer->data(), shape.size(), shape.begin(), owner),
                  nb::rv_policy::reference);
}

inline nb::object to_numpy(const Matrix& m) { return new_numpy_array(m.data.data(), {m.rows, m.cols}); }
inline nb::object to_numpy(Matrix&& m) {
  const std::size_t r = m.rows, c = m.cols;
  return numpy_from_vector(std::move(m.data), {r, c});
}
inline nb::object to_numpy(const Array3& a) { return new_numpy_array(a.data.data(), {a.d0, a.d1, a.d2}); }
// A new (d1, d0, d2) array with [j, i, :] = a[i, j, :]: level-major rows leave topic-major.
inline nb::object to_numpy_swapped(const Array3& a) {
  std::vector<double> out(a.data.size());
  for (std::size_t i = 0; i < a.d0; ++i)
    for (std::size_t j = 0; j < a.d1; ++j)
      std::copy_n(a.data.begin() + static_cast<std::ptrdiff_t>((i * a.d1 + j) * a.d2), a.d2,
                  out.begin() + static_cast<std::ptrdiff_t>((j * a.d0 + i) * a.d2));
  return numpy_from_vector(std::move(out), {a.d1, a.d0, a.d2});
}
// Rows a model holds as a new (n, width of the first row) array, shorter rows zero-padded (a
// longer one is a ValueError naming it); no rows give 0 x 0.
inline nb::object rows_array(const Rows& rows) {
  const std::size_t n = rows.size(), width = n == 0 ? 0 : rows.front().size();
  std::vector<double> out(n * width, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    if (rows[r].size() > width)
      throw_value_error(fmt("row {} has {} entries, expected at most {}", r, rows[r].size(), width));
    std::copy(rows[r].begin(), rows[r].end(), out.begin() + static_cast<std::ptrdiff_t>(r * width));
  }
  return numpy_from_vector(std::move(out), {n, width});
}
template <class T>
nb::object to_numpy(const std::vector<T>& v) {
  return new_numpy_array(v.data(), {v.size()});
}
template <class T>
nb::object to_numpy(std::vector<T>&& v) {
  const std::size_t n = v.size();
  return numpy_from_vector(std::move(v), {n});
}

// Plain Python lists of floats: one list per row of a matrix, or one list of values. A long
// build stays stoppable.
inline nb::list floats_to_list(const std::vector<double>& values) {
  PyProgress interrupts;
  PollBudget polls(interrupts);
  nb::list out;
  for (double v : values) {
    polls.spend(kPyObjectPollUnits);
    out.append(nb::float_(v));
  }
  return out;
}
inline nb::list rows_to_lists(const Matrix& m) {
  PyProgress interrupts;
  PollBudget polls(interrupts);
  nb::list out;
  for (std::size_t r = 0; r < m.rows; ++r) {
    polls.spend(kPyObjectPollUnits * m.cols + 1);
    nb::list row;
    for (double v : m.row(r)) row.append(nb::float_(v));
    out.append(row);
  }
  return out;
}

}  // namespace merova::py
