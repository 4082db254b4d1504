// SAGE's settings, its fit, and its model file (kind 4): a fit with its settings, as the 21
// fields of the file (older files end after field 16, 17, 18 or 19), its checks, and the fit a
// loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "models/sage/sage_sampler.hpp"

namespace merova {

struct SageSettings {
  std::uint64_t num_topics = 1;
  double alpha = 0.1;
  double prior_variance = 1.0;
  std::uint64_t optimize_interval = 50;
  std::uint64_t burn_in = 200;
  std::uint64_t seed = 13;
  std::uint64_t lbfgs_iters = 20;
  SagePrior prior = SagePrior::Laplace;
  bool operator==(const SageSettings&) const = default;
};

// The constructor's checks in their order, on its keywords (the prior by name) and on the
// settings a file held: a known prior, prior_variance and alpha positive finite,
// lbfgs_iters >= 1 (and num_topics >= 1, which the constructor converts as a count).
SageSettings checked_sage_settings(SageSettings s, const std::string& prior, SettingsFrom from = SettingsFrom::Keywords);

// What a fit leaves (or a file restores). Rows k*G + g index (topic, group) cells.
struct SageFitted {
  std::uint64_t num_groups = 0;
  Matrix topic_word;  // K*G x V
  std::optional<Matrix> doc_topic;  // D x K
  std::vector<std::string> groups;  // G names in index order
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  std::optional<Array3F32> theta_draws;  // draws x D x K
  Matrix kappa_topic, kappa_group, kappa_interaction;  // K, G, K*G rows of V (or empty)
  bool operator==(const SageFitted&) const = default;
};

// Row k is the mean over groups (summed in group order, each divided by G) of the cell rows
// k*G + g; K x V zeros when G is 0.
Matrix average_group_topic_word(const SageFitted& f, std::uint64_t num_topics);
// The K x V rows of one group.
Matrix group_topic_word(const SageFitted& f, std::uint64_t num_topics, std::uint64_t group);
// The n words (ids) that most favour group a over group b in a topic, by
// ln(max(p_a, 1e-300) / max(p_b, 1e-300)) (NaN counting as 1e-300), highest first, ties by id.
std::vector<std::pair<std::uint32_t, double>> sage_word_contrast(const SageFitted& f, std::uint64_t topic,
                                                                 std::uint64_t group_a, std::uint64_t group_b,
                                                                 std::uint64_t n);

// A SAGE object's fit as its file keeps it: the fit, the constructor's settings and the
// `fitted` flag. The file keeps doc_topic as an optional D x K array and the prior by its name.
struct SageState : SageFitted {
  // Files written before the prior was kept end before it: "gaussian".
  SageSettings settings{.prior = SagePrior::Gaussian};
  bool fitted = false;
  std::optional<std::string> unknown_prior;  // not stored: a name the file holds that no prior has

  bool operator==(const SageState&) const = default;
};

template <class Archive>
void fields(Archive& a, SageState& s) {
  SageSettings& o = s.settings;
  StoredName<SagePrior> prior{&o.prior, &s.unknown_prior, sage_prior_name, sage_prior_from_name};
  MatrixRows topic_word{&s.topic_word};
  OptionalAs<Matrix, MatrixFlat> doc_topic{&s.doc_topic};
  MatrixRows kappa_topic{&s.kappa_topic}, kappa_group{&s.kappa_group}, kappa_interaction{&s.kappa_interaction};
  a(o.num_topics, o.alpha, o.prior_variance, o.optimize_interval, o.burn_in, o.seed, o.lbfgs_iters, s.fitted,
    s.num_groups, topic_word, doc_topic, s.groups, s.corpus, s.topic_names, s.fit_history, s.converged,
    s.theta_draws);
  a.may_end_here();  // older files end before the prior name or before any deviation block
  a(prior, kappa_topic, kappa_group, kappa_interaction);
}

// Checks a decoded record before any object is built from it: the settings as the constructor
// checks them, num_groups = len(groups), and, with V the corpus vocabulary, topic_word K*G rows
// of V (required when fitted, with the corpus), the deviation blocks K, G and K*G rows of V or
// empty, doc_topic D x K and draws (., D, K). Faults are DecodeErrors. The prior name is checked
// by sage_settings_of.
void validate_record(const SageState& s);

// The settings a record restores; a prior name no prior has is the constructor's ValueError.
SageSettings sage_settings_of(const SageState& s);
// The fit a record holds: empty topic names become the defaults; the arrays' value counts are
// checked (their ValueErrors propagate).
SageState sage_fit_of(SageState&& s);

}  // namespace merova
