// Argument binding and conversion for every Python-visible function and method.
//
// A binding takes (nb::args, nb::kwargs) and binds them against its declared parameter
// names, so calls fail with the interpreter's own wording ("LDA.fit() got an unexpected
// keyword argument 'x'"); each value is then converted by a named converter, whose
// TypeError reads "argument 'name': <reason>". A `str` is never taken as a sequence.
//
//   static constexpr ParamList kParams{"LDA.fit", {"data", "progress"}, 1};
//   auto a = bind_args(kParams, args, kwargs);
//   bool verbose = a.given_or("verbose", to_bool, false);       // None refused
//   auto seed = a.get_opt("seed", to_u64);                      // None = left out
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace merova::py {

namespace nb = nanobind;

struct ParamList {
  const char* function;                       // shown as "{function}()" in messages
  std::initializer_list<const char*> names;   // in positional order
  std::size_t required = 0;                   // the first `required` names have no default
  std::size_t positional = SIZE_MAX;          // how many may be given by position
  std::span<const char* const> listed{};      // the names, where a keyword table holds them

  std::span<const char* const> name_list() const {
    return names.size() ? std::span<const char* const>(names.begin(), names.size()) : listed;
  }
};

// The bound values of one call, by parameter position; absent entries were not given.
class BoundArgs {
 public:
  explicit BoundArgs(const ParamList& params) : params_(&params), values_(params.name_list().size()) {}
  nb::handle at(std::size_t i) const { return values_[i]; }
  nb::handle operator[](std::string_view name) const { return values_[index(name)]; }
  // Given and not None.
  bool has(std::string_view name) const {
    nb::handle h = (*this)[name];
    return h.is_valid() && !h.is_none();
  }
  bool given(std::string_view name) const { return (*this)[name].is_valid(); }

  // Converts a given value with `convert(name, handle)`, else returns `fallback`: the accessor
  // of every argument with a default. None is handed to the converter like any other value, so
  // an argument whose default is not None refuses it with the converter's TypeError; arguments
  // whose default is None (None meaning "left out") use get_opt.
  template <class F, class T>
  auto given_or(std::string_view name, F&& convert, T fallback) const -> decltype(convert(name, nb::handle())) {
    nb::handle h = (*this)[name];
    if (!h.is_valid()) return fallback;
    return convert(name, h);
  }
  // Converts a given, non-None value, or nullopt.
  template <class F>
  auto get_opt(std::string_view name, F&& convert) const
      -> std::optional<decltype(convert(name, nb::handle()))> {
    nb::handle h = (*this)[name];
    if (!h.is_valid() || h.is_none()) return std::nullopt;
    return convert(name, h);
  }

  void set(std::size_t i, nb::handle h) { values_[i] = h; }
  std::size_t index(std::string_view name) const;

 private:
  const ParamList* params_;
  std::vector<nb::handle> values_;
};

// What a converter may need of its call beyond the keyword's name: the method as messages name
// it ("fit" of "fit() expects a Corpus or a list of token lists") and the class's label for a
// progress reporter.
struct CallSite {
  std::string_view keyword;
  std::string_view method;
  const char* label;
};

// Binds positional and keyword arguments; raises TypeError in the interpreter's wording for
// a surplus positional, an unknown or repeated keyword, or a missing required argument.
BoundArgs bind_args(const ParamList& params, const nb::args& args, const nb::kwargs& kwargs);

// Raises TypeError "argument '{name}': {message of e}", keeping e's cause.
[[noreturn]] void rewrap_type_error(std::string_view name, nb::python_error& e);

// Runs `convert` and rewrites a TypeError it raises as "argument '{name}': {message}".
template <class F>
auto convert_arg(std::string_view name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    rewrap_type_error(name, e);
  } catch (Error& e) {
    if (e.kind() != ErrorKind::TypeError) throw;
    throw Error(ErrorKind::TypeError, "argument '" + std::string(name) + "': " + e.what());
  }
}

// Converters. Each raises TypeError "argument '{name}': ..." for a value of the wrong type.
bool to_bool(std::string_view name, nb::handle h);             // bool or numpy.bool_
std::int64_t to_i64(std::string_view name, nb::handle h);       // int or __index__
std::uint64_t to_u64(std::string_view name, nb::handle h);      // int >= 0 (OverflowError otherwise)
double to_f64(std::string_view name, nb::handle h);             // float, int or __float__
// A tolerance: to_f64, then finite and >= 0 (ValueError "{name} must be finite and >= 0 (got {})").
double to_tolerance(std::string_view name, nb::handle h);
std::string to_string(std::string_view name, nb::handle h);     // str
std::vector<std::string> to_string_list(std::string_view name, nb::handle h);  // sequence of str
// Unsigned 32-bit integer (index protocol); above the range OverflowError "out of range
// integral type conversion attempted", a negative one the interpreter's OverflowError.
std::uint32_t to_u32(std::string_view name, nb::handle h);
// Sequences (not str) of numbers; TypeError naming the argument for a str or non-sequence.
std::vector<std::uint32_t> to_u32_list(std::string_view name, nb::handle h);
std::vector<double> to_f64_list(std::string_view name, nb::handle h);  // items by float conversion
std::vector<std::vector<std::uint32_t>> to_u32_lists(std::string_view name, nb::handle h);
std::vector<std::int64_t> to_i64_list(std::string_view name, nb::handle h);
std::vector<std::uint64_t> to_u64_list(std::string_view name, nb::handle h);  // items as to_u64
// Runs `f(item)` for each item of a sequence argument (a str or non-sequence is refused).
void for_each_item(std::string_view name, nb::handle h, const std::function<void(nb::handle)>& f);
// The two items of a 2-tuple: TypeError naming the argument for anything but a tuple, and
// ValueError "expected tuple of length 2, but got tuple of length {}" for another length (a
// conversion error that passes on without the argument's name).
std::pair<nb::handle, nb::handle> tuple2_items(std::string_view name, nb::handle h);
// A sequence (not str, not an iterator) of 2-tuples of str: word pairs, name pairs.
std::pair<std::string, std::string> to_string_pair(std::string_view name, nb::handle h);
std::vector<std::pair<std::string, std::string>> to_string_pairs(std::string_view name, nb::handle h);

// Whether `h` is Python's bool or NumPy's boolean scalar.
bool is_bool_like(nb::handle h);

// The `__name__` of an object's type.
std::string object_type_name(nb::handle h);

// "'{type of h}' object cannot be converted to '{target}'": the message of a value of the
// wrong type (target "PyBool", "Sequence", or a class name such as "Corpus").
std::string cannot_convert(nb::handle h, std::string_view target);

}  // namespace merova::py
