// FactorialLDA's settings, the record of a fit and its model file (kind 46): a fit with its
// settings, as the 32 fields of the file, its checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"

namespace merova {

struct FldaSettings {
  std::vector<std::uint64_t> factor_sizes;
  double sigma_alpha = 1.0, sigma_alpha_bias = 1.0, sigma_omega = 0.5, sigma_omega_bias = 10.0;
  double delta0 = 0.1, delta1 = 0.1;
  double alpha_bias_init = -5.0, omega_bias_init = -5.0;
  double step_alpha_doc = 1e-2;
  std::optional<double> step_alpha_corpus, step_alpha_bias;
  double step_omega = 1e-3;
  std::optional<double> step_omega_bias;
  double step_beta = 1e-3;
  std::uint64_t block_freq = 1, weight_burnin = 100;
  bool word_priors = true, sparsity = true, symmetric_word_prior = false;
  std::uint64_t seed = 13;
  std::uint64_t num_tuples = 1;
};

// The constructor's checks, in order, each a ValueError: factor_sizes non-empty, no zero entry,
// product within 64 bits, block_freq >= 1, the four sigmas finite and > 0, delta0 and delta1
// > 0 and finite, the six step sizes finite and >= 0, the two starting values finite. Returns
// the product of factor_sizes.
std::uint64_t check_flda_settings(const FldaSettings& s);

// What a fit leaves.
struct FldaFit {
  std::vector<std::uint64_t> factor_sizes;
  std::vector<std::vector<std::uint64_t>> tuples;  // T rows of K components
  Matrix topic_word;                               // T x V
  Matrix doc_topic;                                // D x T
  std::vector<double> omega_word;                  // V
  std::vector<std::vector<std::vector<double>>> omega_components;  // K x Z_k x V
  std::vector<double> tuple_activity;              // T
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  std::uint64_t num_tuples = 0;
  double omega_background = 0.0;
  bool converged = false;  // the fit has no stopping test
};

// A fit with its training corpus: what a fitted object holds.
struct FldaFitted {
  FldaFit fit;
  Corpus corpus;
};

// A FactorialLDA object's fit as its file keeps it: the fit with its corpus, the constructor's
// settings and the `fitted` flag. The file keeps the corpus and each array of the fit as an
// optional value (a fit writes them all); `held` says which it held. The fit's factor sizes and
// tuple count are the settings'.
struct FldaState : FldaFitted {
  FldaSettings settings;
  bool fitted = false;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, FldaState& s) {
  FldaSettings& o = s.settings;
  FldaFit& f = s.fit;
  AlwaysHeld<Corpus> corpus{&s.corpus, &s.held};
  AlwaysHeld<std::vector<std::vector<std::uint64_t>>> tuples{&f.tuples, &s.held};
  AlwaysHeld<Matrix, MatrixRows> topic_word{&f.topic_word, &s.held}, doc_topic{&f.doc_topic, &s.held};
  AlwaysHeld<double> omega_background{&f.omega_background};
  AlwaysHeld<std::vector<double>> omega_word{&f.omega_word, &s.held};
  AlwaysHeld<std::vector<std::vector<std::vector<double>>>> omega_components{&f.omega_components, &s.held};
  AlwaysHeld<std::vector<double>> tuple_activity{&f.tuple_activity, &s.held};
  AlwaysHeld<std::vector<std::pair<std::uint64_t, double>>> fit_history{&f.fit_history};
  a(o.factor_sizes, o.num_tuples, o.sigma_alpha, o.sigma_alpha_bias, o.sigma_omega, o.sigma_omega_bias, o.delta0,
    o.delta1, o.alpha_bias_init, o.omega_bias_init, o.step_alpha_doc, o.step_alpha_corpus, o.step_alpha_bias,
    o.step_omega, o.step_omega_bias, o.step_beta, o.block_freq, o.weight_burnin, o.word_priors, o.sparsity,
    o.symmetric_word_prior, o.seed, s.fitted, corpus, tuples, topic_word, doc_topic, omega_background, omega_word,
    omega_components, tuple_activity, fit_history);
}

// A decoded record before any object is built from it: the constructor's checks on the
// settings, num_tuples the product of factor_sizes; and for a fitted record with topic_word,
// its corpus, and every present array shaped against T, K, V, D and factor_sizes, tuples
// equal to the tuple table. Faults are DecodeErrors.
void validate_record(const FldaState& s);

// The fit a validated record holds, or nullopt when it is not fitted (fitted flag clear or no
// topic_word); absent fields are empty.
std::optional<FldaState> flda_fit_of(FldaState&& s);

}  // namespace merova
