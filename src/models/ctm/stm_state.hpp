// The STM model file (kind 6): the 25 fields of StmState in file order (files may end at any
// field boundary from `bound` on; the later fields then keep their defaults), the fields that
// live only in memory, and the checks of a decoded record.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/ctm/content_kappa.hpp"
#include "models/ctm/ctm_state.hpp"
#include "models/ctm/fit_result.hpp"

namespace merova {

// The logistic-normal state with P prevalence design columns (the intercept first) and G content
// groups (level-by-period cells with time periods); `sigma` is the topic covariance. The fit's
// covariate parts are its `gamma` (the prevalence effects, P x (K-1), absent without
// prevalence), `topic_word_by_group` (G x K x V), `content_kappa` and `doc_groups` (D groups),
// absent or empty without content.
struct StmState : EtaState {
  std::vector<std::string> feature_names;  // P: "intercept", then the covariates
  std::vector<std::string> groups;         // G group names, empty without content

  // Never saved: the shape of the content grouping.
  std::uint64_t num_base_groups = 0;
  std::uint64_t num_time_periods = 0;
};

template <class Archive>
void fields(Archive& a, StmState& s) {
  CtmSettings& o = s.settings;
  EtaArrays m(s);
  OptionalAs<Matrix, CheckedAsRead<MatrixFlat>> gamma{&s.gamma};
  a(o.num_topics, o.sigma_shrink, o.seed, o.init_spectral, s.fitted, m.topic_word, m.doc_topic, m.topic_correlation,
    m.eta_mean, s.eta_cov, gamma, s.feature_names, s.topic_word_by_group, s.mu, s.sigma, s.groups, s.corpus);
  a.may_end_here();
  a(s.last_bound, s.bound_history, s.converged, s.topic_names, o.variational, s.content_kappa, s.initialization,
    s.doc_groups);
}

// A fitted record is whole (validate_eta_record) and its covariate fields agree with it:
// prevalence_effects P x (K-1) with P feature names (none without effects); G = |groups|
// group names exactly when topic_word_by_group (G x K x V) is present; content_kappa only with
// groups, of K topics, G groups and V words; doc_groups empty or D entries below G. An
// unfitted record restores settings only. Then every record's settings pass checked_ctm_settings
// ("settings: {message}"). Faults are DecodeErrors.
void validate_record(const StmState& s);

}  // namespace merova
