/*
 * Turns the constructor keywords of CTM and STM into checked settings and picks which stored
 * values a fit or a covariance recomputation works from. A keyword table fills an EtaGiven field
 * by field; eta_settings_of then checks the result as a whole and hands back its CtmSettings part.
 * The other helpers choose between a preferred value and its fallback.
 */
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

const EtaKeys kCtmKeywords{
    "CTM",
    1,
    {
        {"num_topics", nullptr, EtaKeys::set_count<&EtaGiven::num_topics>, EtaKeys::report<&CtmSettings::num_topics>},
        {"sigma_shrink", "0.0", EtaKeys::set<&EtaGiven::sigma_shrink, to_f64>,
         EtaKeys::report<&CtmSettings::sigma_shrink>},
        {"seed", "13", EtaKeys::set<&EtaGiven::seed, to_u64>, EtaKeys::report<&CtmSettings::seed>},
        {"init", "\"spectral\"", EtaKeys::set<&EtaGiven::init, to_string>,
         [](const CtmSettings& s) -> nb::object { return nb::str(s.init_spectral ? "spectral" : "random"); }},
        {"variational", "\"laplace\"", EtaKeys::set<&EtaGiven::variational, to_string>,
         EtaKeys::report<&CtmSettings::variational>},
    }};
// Built from the table above, so it must stay below it: globals of one source file are initialised
// in order of definition.
const EtaKeys kStmKeywords{"STM", kCtmKeywords};

CtmSettings eta_settings_of(EtaGiven& g) {
  CtmSettings s = g;
  // The flag is false for a misspelt name just as for "random", so the check also receives the
  // string as given.
  s.init_spectral = g.init == "spectral";
  if (const std::string e = ctm_settings_error(s, g.init); !e.empty()) throw_value_error(e);
  return s;
}

double fit_tolerance(std::string_view method, double convergence_tol, std::optional<double> em_tol) {
  if (em_tol) warn_deprecated(fmt("{}(em_tol=) is deprecated; use convergence_tol= instead", method));
  // The negated <= makes a NaN count as given, since comparisons with NaN are false. With
  // em_tol=1e-3, a convergence_tol of 1e-4 wins, while 1e-5 yields 1e-3, even if the caller typed
  // it.
  const bool tol_given = !(std::fabs(convergence_tol - kDefaultTolerance) <= DBL_EPSILON);
  return check_finite_nonnegative("convergence_tol", tol_given || !em_tol ? convergence_tol : *em_tol);
}

const Corpus& fitted_corpus(const std::optional<Corpus>& corpus) {
  ensure(corpus.has_value(), "fitted model without its corpus");
  return *corpus;
}

EtaCovInputs eta_cov_inputs(const EtaState& s) {
  EtaCovInputs in;
  in.num_topics = static_cast<std::size_t>(s.settings.num_topics);
  in.topic_word = s.topic_word_estep.rows > 0 ? TopicRows(s.topic_word_estep) : TopicRows(s.topic_word);
  in.mu = s.mu;
  // The span and the eta_mean pointer borrow from `s`, which must outlive the returned inputs.
  in.sigma = s.sigma_estep.empty() ? std::span<const double>(s.sigma) : std::span<const double>(s.sigma_estep);
  in.eta_mean = &s.eta_mean;
  in.diagonal = s.settings.variational == "diagonal";
  return in;
}

}  // namespace merova::py
