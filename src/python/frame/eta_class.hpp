// What the logistic-normal classes fitted by the CTM/STM engine (CTM, STM) share beyond their
// read members (eta_results.hpp): the constructor's settings, the `settings` dict, the
// deprecated `em_tol` tolerance and the fitted arrays they always hold.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/checks.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/header.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/ctm/ctm_state.hpp"
#include "models/ctm/posterior.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/eta_results.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/results.hpp"

namespace merova::py {

namespace nb = nanobind;

// The constructor's keywords as converted, before the checks.
struct EtaGiven : CtmSettings {
  std::string init;
};
using EtaKeys = KeywordTable<EtaGiven, CtmSettings>;

// (num_topics, *, sigma_shrink=0.0, seed=13, init="spectral", variational="laplace"), checked
// in that order (ctm_settings_error): the constructors of CTM and STM.
extern const EtaKeys kCtmKeywords;
extern const EtaKeys kStmKeywords;
CtmSettings eta_settings_of(EtaGiven& g);

// The tolerance of a fit: `convergence_tol`, or `em_tol` (with the DeprecationWarning
// "{method}(em_tol=) is deprecated; use convergence_tol= instead") while convergence_tol keeps
// its default 1e-5 (a NaN counts as given); "convergence_tol must be finite and >= 0 (got {})".
double fit_tolerance(std::string_view method, double convergence_tol, std::optional<double> em_tol);

// A fitted state always holds its corpus (fit stores it, load refuses a fitted record without
// it); its absence is an InternalError.
const Corpus& fitted_corpus(const std::optional<Corpus>& corpus);

// The object of a class fitted by the engine: its settings, an optional fitted state, and the
// initialization route a loaded unfitted record names (a fitted object answers from its state).
template <class State>
struct EtaModelObject : ModelObject<CtmSettings, State> {
  std::optional<std::string> initialization;
};

template <class Py>
TopicView eta_topic_view(const Py& self) {
  const auto& s = self.fitted();
  const Corpus& c = fitted_corpus(s.corpus);
  return TopicView{&s.topic_word, &c.vocabulary, static_cast<std::size_t>(s.settings.num_topics), &c};
}

// The read view of a fitted object's state (eta_results.hpp).
template <class Py>
EtaResultsView eta_results_view(const Py& self) {
  const EtaState& s = self.fitted();
  return EtaResultsView{s.settings.num_topics, &s.eta_mean, s.eta_cov ? &*s.eta_cov : nullptr,
                        s.sigma, s.last_bound, s.bound_history, s.converged};
}

// Where _recompute_eta_cov evaluates a state's covariances: at the last E-step's topic rows and
// prior covariance when the fit kept them (keep_eta_cov=False), else at the final ones.
EtaCovInputs eta_cov_inputs(const EtaState& s);

// A loaded record: the settings as stored, the fitted state when the record is fitted, with
// "topic_0" ... for stored empty topic names (validate_record confirmed K against topic_word).
template <class Py>
std::unique_ptr<Py> eta_object_from_record(typename Py::StateType&& s, const std::string&) {
  auto object = std::make_unique<Py>();
  object->settings = s.settings;
  object->initialization = s.initialization;
  if (s.fitted) {
    if (s.topic_names.empty()) s.topic_names = default_topic_names(static_cast<std::size_t>(s.settings.num_topics));
    object->state = std::move(s);
  }
  return object;
}

// The members that the classes define alike, from the state fields they share by name:
// __init__ (`init`, one of the tables above), the common members but the repr (each class's
// own), variational, initialization, topic_word, doc_topic, topic_correlation, vocabulary,
// doc_names, save and load (model files of `kind`).
template <class Py>
void def_eta_class_members(nb::class_<Py>& cls, const EtaKeys& init, ModelKind kind) {
  def_init<Py>(cls, init, eta_settings_of);
  def_common_members<Py>(cls, init, eta_topic_view<Py>, {}, {.repr = false});
  def_property<Py>(cls, props::variational, [](const Py& s) { return py_str(s.settings.variational); });
  def_property<Py>(cls, props::initialization, [](const Py& s) -> nb::object {
    const std::optional<std::string>& i = s.state ? s.state->initialization : s.initialization;
    return i ? nb::object(py_str(*i)) : nb::none();
  });
  def_property<Py>(cls, props::topic_word, [](const Py& s) { return to_numpy(s.fitted().topic_word); });
  def_property<Py>(cls, props::doc_topic, [](const Py& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<Py>(cls, props::topic_correlation,
                   [](const Py& s) { return to_numpy(s.fitted().topic_correlation); });
  def_property<Py>(cls, props::vocabulary,
                   [](const Py& s) { return str_list(fitted_corpus(s.fitted().corpus).vocabulary); });
  def_property<Py>(cls, props::doc_names,
                   [](const Py& s) { return str_list(fitted_corpus(s.fitted().corpus).doc_names); });
  def_save<Py>(cls, kind);
  def_load_record<Py, typename Py::StateType>(cls, kind, eta_object_from_record<Py>);
}

}  // namespace merova::py
