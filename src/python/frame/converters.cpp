#include "python/frame/converters.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "python/frame/args.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace {

const char* kGeneralMessage =
    "could not convert the input to a float64 matrix. Pass a numeric array/DataFrame (a 2-D matrix or a 1-D "
    "column); if these are categorical covariates, encode them first with merova.design.design_matrix / "
    "merova.design.one_hot.";

// The general refusal of an input that is no float matrix at all. Embeddings keep its first
// sentence and are named instead of being given the advice for categorical covariates.
[[noreturn]] void not_a_float_matrix(std::string_view name, MatrixInput input) {
  if (input == MatrixInput::Covariates) throw_value_error(kGeneralMessage);
  throw_value_error(fmt("could not convert the input to a float64 matrix. Pass a numeric array/DataFrame (a 2-D "
                        "matrix or a 1-D column) as {}.",
                        name));
}

nb::module_ numpy() { return nb::module_::import_("numpy"); }

bool is_numpy_array(nb::handle value) {
  nb::object ndarray = numpy().attr("ndarray");
  const int r = PyObject_IsInstance(value.ptr(), ndarray.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Where a reader puts rows: a list of rows (which may be ragged), or one matrix, whose rows
// must then all be of one width (the reader gives up on a row of another width).
struct RowsOut {
  Rows rows;
  void reserve(std::size_t n) { rows.reserve(n); }
  std::span<double> add_row(std::size_t width) { return rows.emplace_back(width); }
  Rows done() { return std::move(rows); }
};
struct MatrixOut {
  Matrix m;
  std::size_t filled = 0;
  bool ragged = false;
  void reserve(std::size_t n) { m.rows = n; }
  // The row's storage, or an empty span with `ragged` set for a row of another width than the first.
  std::span<double> add_row(std::size_t width) {
    if (filled == 0) {
      m.cols = width;
      m.data.resize(m.rows * width);
    } else if (width != m.cols) {
      ragged = true;
      return {};
    }
    return m.row(filled++);
  }
  // A matrix without rows has no columns either, as the rows of such an input make one.
  Matrix done() {
    if (m.rows == 0) m.cols = 0;
    return std::move(m);
  }
};
// A matrix whose caller words the refusal of ragged rows itself: rows of another width than the
// first are read (so that every value must still be a number) and dropped, and the result
// keeps the number of rows and the first row's width.
// The first entry that is not finite, in row order, is kept for the caller's check.
struct MatrixShapeOut : MatrixOut {
  std::vector<double> dropped;          // the last ragged row's values
  std::size_t stored = 0;               // rows kept before the first ragged one
  std::optional<std::size_t> last_dropped;  // the row `dropped` holds
  std::optional<std::pair<std::size_t, std::size_t>> non_finite;  // among the dropped rows
  std::pair<std::size_t, std::size_t> other_row{0, 0};  // the first ragged row and its width
  std::span<double> add_row(std::size_t width) {
    if (!ragged) {
      const std::span<double> row = MatrixOut::add_row(width);
      if (!ragged) return row;
      stored = filled;
      other_row = {filled, width};
    }
    note_dropped();
    last_dropped = filled++;
    dropped.resize(width);
    return dropped;
  }
  MatrixRead done() {
    if (!ragged) return MatrixRead{MatrixOut::done(), false, std::nullopt, {0, 0}};
    note_dropped();
    std::optional<std::pair<std::size_t, std::size_t>> first = non_finite;
    for (std::size_t i = 0; i < stored * m.cols; ++i)
      if (!std::isfinite(m.data[i])) {
        first = std::pair{i / m.cols, i % m.cols};
        break;
      }
    m.data = {};
    return MatrixRead{std::move(m), true, first, other_row};
  }
  void note_dropped() {
    if (!last_dropped || non_finite) return;
    for (std::size_t c = 0; c < dropped.size(); ++c)
      if (!std::isfinite(dropped[c])) {
        non_finite = std::pair{*last_dropped, c};
        return;
      }
  }
};

// A 2-D float64 array of any strides, read without going through Python objects.
template <class Out>
auto read_float64(nb::handle value) -> std::optional<decltype(Out().done())> {
  using View = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
  View view;
  if (!nb::try_cast<View>(value, view, /*convert=*/false)) return std::nullopt;
  const std::size_t n = view.shape(0), w = view.shape(1);
  const auto rs = view.stride(0), cs = view.stride(1);  // in elements
  const double* base = view.data();
  PyProgress interrupts;  // a large copy stays stoppable (the lock is held throughout)
  PollBudget polls(interrupts);
  Out out;
  out.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    polls.spend(w + 16);
    const std::span<double> dest = out.add_row(w);
    const double* row = base + static_cast<std::ptrdiff_t>(r) * rs;
    if (cs == 1) {
      std::copy_n(row, w, dest.begin());
    } else {
      for (std::size_t c = 0; c < w; ++c) dest[c] = row[static_cast<std::ptrdiff_t>(c) * cs];
    }
  }
  return out.done();
}

std::optional<Rows> read_float64_matrix(nb::handle value) { return read_float64<RowsOut>(value); }

bool is_sequence_not_str(nb::handle h) { return PySequence_Check(h.ptr()) && !PyUnicode_Check(h.ptr()); }

// A sequence of non-str sequences of numbers; nullopt when it is not one (for a matrix, also
// when its rows are ragged: NumPy makes no matrix of such input either, whatever follows).
template <class Out>
auto read_nested(nb::handle value) -> std::optional<decltype(Out().done())> {
  if (!is_sequence_not_str(value)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) return PyErr_Clear(), std::nullopt;
  Out out;
  out.reserve(static_cast<std::size_t>(n));
  PyProgress interrupts;  // a long conversion stays stoppable (the lock is held throughout)
  PollBudget polls(interrupts);
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object row = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!row.is_valid()) return PyErr_Clear(), std::nullopt;
    if (!is_sequence_not_str(row)) return std::nullopt;
    const Py_ssize_t w = PySequence_Size(row.ptr());
    if (w < 0) return PyErr_Clear(), std::nullopt;
    polls.spend(static_cast<std::uint64_t>(w) * 32 + 16);
    const std::span<double> dest = out.add_row(static_cast<std::size_t>(w));
    if constexpr (std::is_same_v<Out, MatrixOut>)
      if (out.ragged) return std::nullopt;
    for (Py_ssize_t j = 0; j < w; ++j) {
      nb::object item = nb::steal(PySequence_GetItem(row.ptr(), j));
      if (!item.is_valid()) return PyErr_Clear(), std::nullopt;
      const double v = PyFloat_AsDouble(item.ptr());
      if (v == -1.0 && PyErr_Occurred()) return PyErr_Clear(), std::nullopt;
      dest[static_cast<std::size_t>(j)] = v;
    }
  }
  return out.done();
}

// The non-numeric column names of a data frame, or nullopt when `value` is not one.
std::optional<std::vector<std::string>> non_numeric_columns(nb::handle value) {
  try {
    nb::object select = nb::getattr(value, "select_dtypes");
    nb::dict kwargs;
    kwargs["exclude"] = "number";
    nb::object selected = select(**kwargs);
    nb::object names = selected.attr("columns").attr("tolist")();
    if (!is_sequence_not_str(names)) return std::nullopt;
    std::vector<std::string> out;
    for (nb::handle name : names) {
      if (!PyUnicode_Check(name.ptr())) return std::nullopt;
      out.push_back(nb::cast<std::string>(name));
    }
    if (out.empty()) return std::nullopt;
    return out;
  } catch (nb::python_error&) {
    return std::nullopt;
  }
}

}  // namespace

Rows to_f64_rows(std::string_view name, nb::handle h) {
  if (is_numpy_array(h))
    if (auto rows = read_float64_matrix(h)) return std::move(*rows);
  std::vector<std::vector<double>> out;
  for_each_item(name, h, [&](nb::handle row) {
    std::vector<double> r;
    for_each_item(name, row, [&](nb::handle x) { r.push_back(to_f64(name, x)); });
    out.push_back(std::move(r));
  });
  return out;
}

namespace {

// The refusal of anything but a 2-D float64 NumPy array.
[[noreturn]] void not_an_f64_array2(std::string_view name, nb::handle value) {
  std::string what = object_type_name(value);
  if (is_numpy_array(value)) {
    nb::object dtype = nb::steal(PyObject_Str(value.attr("dtype").ptr()));
    nb::object ndim = value.attr("ndim");
    if (dtype.is_valid() && PyUnicode_Check(dtype.ptr()) && PyLong_Check(ndim.ptr()))
      what = fmt("a {}-D {} array", PyLong_AsLongLong(ndim.ptr()), PyUnicode_AsUTF8(dtype.ptr()));
    PyErr_Clear();
  }
  throw_type_error(fmt("argument '{}': expected a 2-D float64 NumPy array, got {}", name, what));
}

}  // namespace

Matrix to_f64_array2(std::string_view name, nb::handle value) {
  if (is_numpy_array(value))
    if (auto m = read_float64<MatrixOut>(value)) {
      // An array without rows keeps its width: its shape is what a caller checks.
      if (m->rows == 0) m->cols = nb::cast<std::size_t>(nb::tuple(value.attr("shape"))[1]);
      return std::move(*m);
    }
  not_an_f64_array2(name, value);
}

namespace {

// The conversion of a float-matrix argument into `Out` (one matrix, or one that leaves ragged
// rows to its caller), as to_matrix documents it.
template <class Out>
auto float_matrix_into(nb::handle value, std::string_view name, MatrixInput input) -> decltype(Out().done()) {
  const bool is_array = is_numpy_array(value);
  if (is_array) {
    if (auto rows = read_float64<Out>(value)) return std::move(*rows);
  } else if (auto rows = read_nested<Out>(value)) {
    // Non-float64 NumPy arrays skip this element-wise reading: numpy.asarray below gives the
    // same values without a Python object per element.
    return std::move(*rows);
  }
  nb::module_ np = numpy();
  nb::object array;
  try {
    array = np.attr("asarray")(value, "float64");
  } catch (nb::python_error& e) {
    pass_interrupts(e);
    if (auto columns = non_numeric_columns(value)) {
      if (input == MatrixInput::Embeddings)
        throw_value_error(fmt("{} column(s) {} are non-numeric and cannot be cast to float. Pass numeric embeddings.",
                              name, quoted_list(*columns)));
      throw_value_error("covariate column(s) " + quoted_list(*columns) +
                        " are non-numeric and cannot be cast to float. Encode categorical covariates first with "
                        "merova.design.design_matrix(formula, data) or merova.design.one_hot(...), then pass the "
                        "resulting numeric matrix.");
    }
    not_a_float_matrix(name, input);
  }
  const auto ndim = nb::cast<std::size_t>(array.attr("ndim"));
  if (ndim == 1) {
    array = array.attr("reshape")(nb::make_tuple(-1, 1));
  } else if (ndim != 2) {
    throw_value_error(fmt("{} must be a 1-D or 2-D array; got a {}-D array", name, ndim));
  }
  if (auto rows = read_float64<Out>(array)) return std::move(*rows);
  not_a_float_matrix(name, input);
}

}  // namespace

Matrix to_matrix(nb::handle value, std::string_view name, MatrixInput input) {
  return float_matrix_into<MatrixOut>(value, name, input);
}

MatrixRead read_matrix(nb::handle value, std::string_view name, MatrixInput input) {
  return float_matrix_into<MatrixShapeOut>(value, name, input);
}

Matrix to_matrix_arg(std::string_view name, nb::handle value) { return to_matrix(value, name); }

Matrix to_embeddings_arg(std::string_view name, nb::handle value) {
  return to_matrix(value, name, MatrixInput::Embeddings);
}

Corpus corpus_of(const CallSite& site, nb::handle data) { return corpus_arg(data, site.method); }
Corpus fit_corpus_of(const CallSite&, nb::handle data) { return corpus_arg(data, "fit"); }
Corpus nonempty_corpus_of(const CallSite&, nb::handle data) { return nonempty_corpus_arg(data); }
Corpus training_corpus_of(const CallSite&, nb::handle data) { return training_corpus_arg(data); }
TokenLists token_lists_of(const CallSite& site, nb::handle data) { return token_lists_arg(data, site.method); }
PyProgress progress_of(const CallSite& site, nb::handle progress) {
  return PyProgress(resolve_progress(progress, site.label));
}

std::optional<Matrix> check_beta_init(nb::handle beta_init, std::size_t num_topics, std::size_t num_words,
                                      bool svi) {
  if (!beta_init.is_valid() || beta_init.is_none()) return std::nullopt;
  if (svi) throw_value_error("beta_init is not supported with inference=\"svi\" (batch only)");
  MatrixRead read = read_matrix(beta_init);
  Matrix& m = read.matrix;
  if (read.ragged || m.rows != num_topics || m.cols != num_words)
    throw_value_error(fmt("beta_init must have shape (num_topics={}, num_words={}); got {}x{}", num_topics, num_words,
                          m.rows, m.cols));
  // Rows are used as given (not normalised), so every entry must be a weight and every word
  // possible under some topic: a word that is 0 everywhere makes its documents impossible.
  PyProgress interrupts;  // K x V entries can be many
  check_finite_strided("beta_init", m.data.data(), m.rows, m.cols, static_cast<std::ptrdiff_t>(m.cols), 1,
                       &interrupts);
  std::vector<char> possible(num_words, 0);
  for (std::size_t r = 0; r < m.rows; ++r) {
    double total = 0.0;
    for (std::size_t c = 0; c < num_words; ++c) {
      const double v = m(r, c);
      if (v < 0.0) throw_value_error(fmt("beta_init must be >= 0; got {} at row {}, col {}", v, r, c));
      total += v;
      if (v > 0.0) possible[c] = 1;
    }
    if (!(total > 0.0)) throw_value_error(fmt("beta_init row {} sums to 0", r));
  }
  for (std::size_t c = 0; c < num_words; ++c)
    if (!possible[c])
      throw_value_error(fmt("beta_init column {} is 0 in every row: word {} would have probability 0 under every topic",
                            c, c));
  return std::move(m);
}

std::vector<std::string> parse_groups(nb::handle value, const char* message) {
  if (!is_sequence_not_str(value)) throw_value_error(message);
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) throw nb::python_error();
  std::vector<nb::object> items;
  items.reserve(static_cast<std::size_t>(n));
  bool all_str = true;
  PyProgress interrupts;  // a label per document
  PollBudget polls(interrupts);
  for (Py_ssize_t i = 0; i < n; ++i) {
    polls.spend(kPyObjectPollUnits);
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    all_str = all_str && PyUnicode_Check(item.ptr());
    items.push_back(std::move(item));
  }
  std::vector<std::string> out;
  out.reserve(items.size());
  if (all_str) {
    for (auto& item : items) {
      polls.spend(kPyObjectPollUnits);
      out.push_back(to_string("groups", item));
    }
    return out;
  }
  for (auto& item : items) {
    polls.spend(kPyObjectPollUnits);
    if (PyUnicode_Check(item.ptr()) || PyFloat_Check(item.ptr())) throw_value_error(message);
    nb::object index = nb::steal(PyNumber_Index(item.ptr()));
    if (!index.is_valid()) {
      PyErr_Clear();
      throw_value_error(message);
    }
    const long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      throw_value_error(message);
    }
    out.push_back(std::to_string(v));
  }
  return out;
}

std::vector<std::uint64_t> flat_cell_indices(const std::vector<std::uint64_t>& outer,
                                             const std::vector<std::string>& labels,
                                             const std::unordered_map<std::string, std::uint64_t>& level_of,
                                             std::uint64_t stride) {
  const std::size_t n = std::min(outer.size(), labels.size());
  std::vector<std::uint64_t> cells(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = level_of.find(labels[i]);
    if (it == level_of.end()) throw InternalError("flat_cell_indices: label without a level");
    cells[i] = outer[i] * stride + it->second;
  }
  return cells;
}

void require_columns(std::string_view name, std::size_t width) {
  if (width == 0) throw_value_error(fmt("{} must have at least one column", name));
}

void check_fit_finite(std::string_view input, std::initializer_list<std::span<const double>> results,
                      std::string_view step) {
  for (std::span<const double> values : results)
    for (double v : values)
      if (!std::isfinite(v))
        throw_value_error(fmt("{} is too large in scale: the {}'s results came out non-finite (NaN or inf); "
                              "rescale {}, for example to unit-length rows",
                              input, step, input));
}

MatrixRead float_matrix_arg(nb::handle value, std::string_view name, std::size_t num_docs, MatrixInput input,
                            std::string_view label) {
  if (label.empty()) label = name;
  MatrixRead read = read_matrix(value, name, input);
  if (read.matrix.rows != num_docs)
    throw_value_error(fmt("{} has {} rows but corpus has {} documents", label, read.matrix.rows, num_docs));
  PyProgress interrupts;  // a row per document
  check_finite_read(label, read, &interrupts);
  return read;
}

Matrix word_embeddings_arg(nb::handle value, std::size_t vocabulary_size) {
  MatrixRead read = read_matrix(value, "word_embeddings", MatrixInput::Embeddings);
  Matrix& m = read.matrix;
  if (m.rows != vocabulary_size)
    throw_value_error(fmt("word_embeddings has {} rows but vocabulary has {} words", m.rows, vocabulary_size));
  if (read.ragged) throw_value_error("word_embeddings rows must all have the same length");
  PyProgress interrupts;  // a row per word
  check_finite_strided("word_embeddings", m.data.data(), m.rows, m.cols, static_cast<std::ptrdiff_t>(m.cols), 1,
                       &interrupts);
  return std::move(m);
}

GivenDocuments given_documents_of(const CallSite&, nb::handle data) { return given_documents_arg(data); }

}  // namespace merova::py
