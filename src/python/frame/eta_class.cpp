#include "python/frame/eta_class.hpp"

#include <cfloat>
#include <cmath>
#include <string>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "python/frame/results.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace {
constexpr double kDefaultTolerance = 1e-5;
}  // namespace

CtmSettings eta_settings_arg(const BoundArgs& a) {
  CtmSettings s;
  s.num_topics = check_at_least_one("num_topics", to_i64("num_topics", a["num_topics"]));
  s.sigma_shrink = a.given_or("sigma_shrink", to_f64, 0.0);
  s.seed = a.given_or("seed", to_u64, std::uint64_t{13});
  const std::string init = a.given_or("init", to_string, std::string("spectral"));
  s.variational = a.given_or("variational", to_string, std::string("laplace"));
  s.init_spectral = init == "spectral";
  if (const std::string e = ctm_settings_error(s, init); !e.empty()) throw_value_error(e);
  return s;
}

nb::object eta_settings_dict(const CtmSettings& s) {
  nb::dict d;
  d["num_topics"] = nb::int_(s.num_topics);
  d["sigma_shrink"] = nb::float_(s.sigma_shrink);
  d["seed"] = nb::int_(s.seed);
  d["init"] = nb::str(s.init_spectral ? "spectral" : "random");
  d["variational"] = py_str(s.variational);
  return d;
}

double fit_tolerance(std::string_view method, double convergence_tol, std::optional<double> em_tol) {
  if (em_tol) warn_deprecated(fmt("{}(em_tol=) is deprecated; use convergence_tol= instead", method));
  const bool tol_given = !(std::fabs(convergence_tol - kDefaultTolerance) <= DBL_EPSILON);
  return check_finite_nonnegative("convergence_tol", tol_given || !em_tol ? convergence_tol : *em_tol);
}

void check_fit_settings(const CtmSettings& s) {
  if (const std::string e = ctm_settings_error(s, s.init_spectral ? "spectral" : "random"); !e.empty())
    throw_value_error(e);
}

const Corpus& fitted_corpus(const std::optional<Corpus>& corpus) {
  ensure(corpus.has_value(), "fitted model without its corpus");
  return *corpus;
}

const SavedMatrix& fitted_matrix(const std::optional<SavedMatrix>& m) {
  ensure(m.has_value(), "fitted model without one of its arrays");
  return *m;
}

}  // namespace merova::py
