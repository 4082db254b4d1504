// The IdealPointSentenceTM model file (kind 34): an object's fit with its five settings, its
// `fitted` flag and its name lists, as the fields of the file, its checks, and the object a
// loaded record makes. The fit's members are optional values, all present for an object with a
// fit and all absent for one without.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "models/ideal_point/ideal_point_state.hpp"
#include "models/ideal_point/sentence_ideal.hpp"

namespace merova {

struct SentenceIdealSettings {
  std::uint64_t num_topics = 0;
  std::uint64_t num_dims = 1;
  double convergence_tol = 1e-4;
  double x_prior_variance = 1.0;
  std::uint64_t seed = 13;
};

// ValueError for the first setting out of range, in the constructor's order: "num_topics must
// be >= 2", "num_dims must be >= 1", "x_prior_variance must be > 0", then
// check_finite_nonnegative on convergence_tol.
SentenceIdealSettings checked_sentence_ideal_settings(SentenceIdealSettings s);

// An IdealPointSentenceTM object's record: the fit, the constructor's settings, the `fitted`
// flag and the topic and author names. A record without a fit keeps the settings, the flag and
// the topic names.
struct SentenceIdealState : SentenceIdealFit {
  SentenceIdealSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names, author_names;
  bool with_fit = false;       // not stored: whether the record holds its fit
  HeldFields held;             // not stored: which of the fit's members the file held (a fit holds them all)
  BlockShape loadings_shape{};  // not stored: the blocks a file held
};

template <class Archive>
void fields(Archive& a, SentenceIdealState& s) {
  SentenceIdealSettings& c = s.settings;
  HeldFields* h = &s.held;
  const bool* f = &s.with_fit;
  FitField<std::uint64_t> embedding_dim{&s.embedding_dim, f, h}, num_authors{&s.num_authors, f, h};
  FitField<Matrix> topic_centroids{&s.topic_centroids, f, h};
  StoredBlocks loadings{&s.loadings, s.num_topics, f, h, &s.loadings_shape};
  FitField<Matrix> author_positions{&s.author_positions, f, h};
  FitField<std::vector<double>> mixture_weights{&s.mixture_weights, f, h};
  FitField<double> sigma2{&s.sigma2, f};
  FitField<Matrix> doc_topic{&s.doc_topic, f, h};
  FitField<std::vector<std::uint64_t>> observation_authors{&s.observation_authors, f, h};
  FitField<double> log_likelihood{&s.log_likelihood, f, h};
  FitField<std::vector<double>> fit_history{&s.fit_history, f, h};
  FitField<bool> converged{&s.converged, f};
  FitField<std::uint64_t> iters_run{&s.iters_run, f, h};
  FitField<std::vector<double>> position_scale{&s.position_scale, f, h};
  a(c.num_topics, c.num_dims, c.convergence_tol, c.x_prior_variance, c.seed, s.fitted, s.topic_names,
    s.author_names, embedding_dim, num_authors, topic_centroids, loadings, author_positions, mixture_weights, sigma2,
    doc_topic, observation_authors, log_likelihood, fit_history, converged, iters_run, position_scale);
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `topic_centroids` present): centroids K x D, loadings K x L x D, positions A x L (A the
// author names), K topic names and weights, doc_topic N x K with N observation authors below A,
// the counts, L position scales and a history as long as iters_run. Faults are DecodeErrors.
void validate_record(const SentenceIdealState& s);

// A validated record as an object keeps it: its fit (with_fit) when it holds one (absent
// values: empty weights, history and scales, sigma2 1, NaN log-likelihood, not converged, no
// iterations); without one, the settings, the flag and the topic names only.
SentenceIdealState sentence_ideal_fit_of(SentenceIdealState&& s);

// The standard errors sqrt(diag H_a^-1) of every author's position (A x L) from the
// responsibilities: H_a = sum over topics with R[a][k] > 0 of (R[a][k] / sigma2) V_k V_k' plus
// position_scale_j^2 / x_prior_variance on the diagonal (a scale of 1 where none is stored);
// 1 / sqrt(H) at L = 1; NaN where H or its inverse gives no positive entry.
Matrix sentence_position_se(const SentenceIdealFit& f, double x_prior_variance);

}  // namespace merova
