// The STM model file (kind 6): the 25 fields of StmState in file order (files may end at any
// field boundary from `bound` on; the later fields then keep their defaults), the fields that
// live only in memory, the checks of a decoded record, and the state a fit leaves.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/ctm/content_kappa.hpp"
#include "models/ctm/ctm_state.hpp"
#include "models/ctm/fit_result.hpp"

namespace merova {

// The logistic-normal state with P prevalence design columns (the intercept first) and G content
// groups (level-by-period cells with time periods); `sigma` is the topic covariance.
struct StmState : EtaState {
  std::optional<SavedMatrix> prevalence_effects;  // P x (K-1), absent without prevalence
  std::vector<std::string> feature_names;         // P: "intercept", then the covariates
  std::optional<Array3> topic_word_by_group;      // G x K x V, absent without content
  std::vector<std::string> groups;                // G group names, empty without content
  std::optional<ContentKappa> content_kappa;      // absent without content
  std::vector<std::uint64_t> doc_groups;          // D groups, empty without content

  // Never saved: the shape of the content grouping, and after a fit with keep_eta_cov=False the
  // topic-word rows by group of its last E-step.
  std::uint64_t num_base_groups = 0;
  std::uint64_t num_time_periods = 0;
  std::optional<Array3> topic_word_by_group_estep;
};

template <class Archive>
void fields(Archive& a, StmState& s) {
  CtmSettings& o = s.settings;
  a(o.num_topics, o.sigma_shrink, o.seed, o.init_spectral, s.fitted, s.topic_word, s.doc_topic, s.topic_correlation,
    s.eta_mean, s.eta_cov, s.prevalence_effects, s.feature_names, s.topic_word_by_group, s.mu, s.sigma, s.groups,
    s.corpus);
  a.may_end_here();
  a(s.bound, s.bound_history, s.converged, s.topic_names, o.variational, s.content_kappa, s.initialization,
    s.doc_groups);
}

// A fitted record is whole (validate_eta_record) and its covariate fields agree with it:
// prevalence_effects P x (K-1) with P feature names (none without effects); G = |groups|
// group names exactly when topic_word_by_group (G x K x V) is present; content_kappa only with
// groups, of K topics, G groups and V words; doc_groups empty or D entries below G. An
// unfitted record restores settings only. Faults are DecodeErrors.
void validate_record(const StmState& s);

// What a fit adds to the engine's answer: the design's column names, the group names and the
// grouping's shape.
struct StmFitLabels {
  std::vector<std::string> feature_names;
  std::vector<std::string> groups;
  std::uint64_t num_base_groups = 0;
  std::uint64_t num_time_periods = 0;
};

// The state a fit leaves: the settings, the engine result, the training corpus and the labels.
StmState stm_state_of(const CtmSettings& settings, CtmFitResult&& fit, Corpus&& corpus, bool keep_eta_cov,
                      StmFitLabels&& labels);

}  // namespace merova
