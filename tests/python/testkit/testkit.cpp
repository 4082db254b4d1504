// merova._testkit: exposes the binding kit's helpers so pytest can check what Python sees
// of them without a model. Built only with MEROVA_BUILD_TESTS.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cerrno>
#include <limits>
#include <new>
#include <thread>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "python/frame/args.hpp"
#include "python/frame/borrow.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/warnings.hpp"

namespace nb = nanobind;
using namespace merova;
using namespace merova::py;

namespace {

// Stands in for a model object: `hold` changes it for a while with the lock released.
struct Borrowed {
  BorrowFlag flag;
  int value = 0;
};

std::vector<std::vector<double>> to_rows(nb::handle h) {
  std::vector<std::vector<double>> rows;
  for (nb::handle row : h) {
    std::vector<double> r;
    for (nb::handle x : row) r.push_back(nb::cast<double>(x));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

NB_MODULE(_testkit, m) {
  register_error_translation();

  m.def("format_number", &format_number);
  m.def("check_at_least_one", [](std::string name, std::int64_t v) { return check_at_least_one(name, v); });
  m.def("check_finite_positive", [](std::string name, double v) { return check_finite_positive(name, v); });
  m.def("check_finite_nonnegative", [](std::string name, double v) { return check_finite_nonnegative(name, v); });
  m.def("check_finite_rows", [](std::string name, nb::handle rows) { check_finite_rows(name, to_rows(rows)); });
  m.def("default_topic_names", &default_topic_names);
  m.def("compare_numeric_labels", [](std::string a, std::string b) { return compare_numeric_labels(a, b); });

  m.def("warn_user", &warn_user);
  m.def("warn_user_checked", &warn_user_checked);
  m.def("warn_theta_draws_memory", &warn_theta_draws_memory);

  // transform(iters=100, iterations=None) of a model, reduced to its sweep count.
  static constexpr ParamList kTransform{"Model.transform", {"iters", "iterations"}, 0};
  m.def("transform_sweeps", [](nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(kTransform, args, kwargs);
    const std::int64_t iters = a.get_or("iters", to_i64, std::int64_t{100});
    return warn_iterations_deprecated(iters, a.get_opt("iterations", to_i64));
  });

  // f(a, b=None, *, c=None): the binder's interpreter-style messages.
  static constexpr ParamList kBind{"f", {"a", "b", "c"}, 1, 2};
  m.def("bind", [](nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(kBind, args, kwargs);
    nb::list out;
    for (const char* n : {"a", "b", "c"}) out.append(a.given(n) ? nb::borrow(a[n]) : nb::none());
    return out;
  });

  m.def("convert", [](std::string kind, nb::handle value) -> nb::object {
    if (kind == "bool") return nb::cast(to_bool("x", value));
    if (kind == "i64") return nb::cast(to_i64("x", value));
    if (kind == "u64") return nb::cast(to_u64("x", value));
    if (kind == "f64") return nb::cast(to_f64("x", value));
    if (kind == "str") return nb::cast(to_string("x", value));
    if (kind == "str_list") return nb::cast(to_string_list("x", value));
    throw InternalError("unknown converter");
  });

  m.def("raise_error", [](std::string kind, std::string message) {
    const ErrorKind k = kind == "value" ? ErrorKind::ValueError
                        : kind == "runtime" ? ErrorKind::RuntimeError
                        : kind == "type" ? ErrorKind::TypeError
                        : kind == "attribute" ? ErrorKind::AttributeError
                                              : ErrorKind::OSError;
    throw Error(k, message);
  });
  m.def("raise_internal", [](std::string message) { throw InternalError(message); });
  m.def("raise_os_error", [](int errnum) { throw_os_error(errnum); });
  m.def("raise_bad_alloc", [] { throw std::bad_alloc(); });
  m.def("parallel_raise", [](int threads) {
    nb::gil_scoped_release unlocked;
    parallel_for(1000, [](std::size_t i) {
      if (i == 517) throw_value_error("failed at 517");
    }, threads);
  });

  // A fit stand-in: `steps` iterations with the lock released, reporting every `interval`
  // with {"ll": -iteration}; returns the iterations it completed.
  static constexpr ParamList kFit{"fake_fit", {"steps", "progress", "interval", "sleep"}, 1};
  m.def("fake_fit", [](nb::args args, nb::kwargs kwargs) {
    auto a = bind_args(kFit, args, kwargs);
    const std::uint64_t steps = a.get_or("steps", to_u64, std::uint64_t{0});
    const std::uint64_t interval = a.get_or("interval", to_u64, std::uint64_t{1});
    const double sleep = a.get_or("sleep", to_f64, 0.0);
    PyProgress progress(resolve_progress(a["progress"], "FakeModel"));
    std::uint64_t done = 0;
    {
      nb::gil_scoped_release unlocked;
      for (std::uint64_t it = 1; it <= steps; ++it) {
        if (sleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sleep));
        if (interval && it % interval == 0) progress.report(it, steps, {{"ll", -static_cast<double>(it)}});
        done = it;
      }
    }
    return done;
  });

  nb::class_<Borrowed>(m, "Borrowed", nb::is_final())
      .def(nb::init<>())
      .def("hold", [](Borrowed& self, double seconds) {
        auto hold = self.flag.borrow_mut();
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        self.value += 1;
      })
      .def("mutate", [](Borrowed& self) {
        auto hold = self.flag.borrow_mut();
        self.value += 1;
      })
      .def_prop_ro("value", [](Borrowed& self) {
        auto hold = self.flag.borrow();
        return self.value;
      });
}
