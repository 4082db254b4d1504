// The Wordfish (kind 32) and Wordshoal (kind 53) model files: each object's fit with its
// settings, its `fitted` flag and its name lists, as the fields of the file, its checks, and
// the object a loaded record makes. The settings and the flag come first; the fit's members
// follow as optional fields, all present for an object with a fit and all absent for one
// without (which keeps its names all the same).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/modelfile/body.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/validate.hpp"
#include "models/text_scaling/wordfish.hpp"
#include "models/text_scaling/wordshoal.hpp"

namespace merova {

// ------------------------------------------------------------------------------- Wordfish

struct WordfishSettings {
  double beta_prior_sd = 3.0;
  double theta_prior_sd = 1.0;
  std::uint64_t min_count = 1;
  double convergence_tol = 1e-6;
  std::uint64_t seed = 13;
};

// The constructor's rules, in order: prior sds >= 0 (0 and +inf: flat), a finite tolerance
// >= 0. ValueError "{} must be >= 0 (or +inf for a flat prior); got {}" / "{} must be finite
// and >= 0 (got {})". `min_count` 0 becomes 1.
WordfishSettings checked_wordfish_settings(WordfishSettings s);

// A Wordfish object's record: the fit, the constructor's settings, the `fitted` flag and the
// names of the fit's authors, words and control levels, which a record without a fit keeps too.
struct WordfishState : WordfishFit {
  WordfishSettings settings;
  bool fitted = false;
  std::vector<std::string> author_names, vocabulary, control_names;
  bool with_fit = false;  // not stored: whether the record holds its fit
  HeldFields held;        // not stored: which of the fit's members the file held (a fit holds them all)
};

template <class Archive>
void fields(Archive& a, WordfishState& s) {
  WordfishSettings& o = s.settings;
  HeldFields* h = &s.held;
  const bool* f = &s.with_fit;
  FitField<std::uint64_t> num_authors{&s.num_authors, f, h}, num_words{&s.num_words, f, h};
  FitField<std::vector<double>> theta{&s.theta, f, h}, alpha{&s.alpha, f, h}, psi{&s.psi, f, h}, beta{&s.beta, f, h};
  FitField<double> log_likelihood{&s.log_likelihood, f, h};
  FitField<std::vector<double>> ll_trace{&s.ll_trace, f, h};
  FitField<bool> converged{&s.converged, f};
  FitField<std::uint64_t> iters_run{&s.iters_run, f, h};
  FitField<std::vector<std::vector<double>>> delta{&s.delta, f, h};
  FitField<std::vector<std::uint64_t>> author_level{&s.author_level, f, h};
  a(o.beta_prior_sd, o.theta_prior_sd, o.min_count, o.convergence_tol, o.seed, s.fitted, s.author_names,
    s.vocabulary, num_authors, num_words, theta, alpha, psi, beta, log_likelihood, ll_trace, converged, iters_run,
    delta, author_level, s.control_names);
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `theta` present), every present field against the data: N = len(theta) author names, alphas
// and levels, V = len(vocabulary) words, psis, betas and offsets per row, one offset row per
// control name (one without), levels below the rows, counts and the trace against N, V and
// iters_run. Faults are DecodeErrors.
void validate_record(const WordfishState& s);

// A validated record as an object keeps it: its settings by the constructor's rules, and its
// fit (with_fit) only when `fitted` is set and `theta` present, the fields the file left absent
// at defaults sized by the data (zeros for alpha, psi, beta and the levels, one zero offset
// row, NaN log-likelihood, no iterations); without a fit, its names only.
WordfishState wordfish_fit_of(WordfishState&& s);

// ------------------------------------------------------------------------------ Wordshoal

struct WordshoalSettings {
  double theta_prior_sd = 1.0;
  double loading_prior_sd = 0.5;
  double intercept_prior_sd = 0.5;
  double tau_prior = 1.0;
  std::uint64_t min_count = 1;
  double convergence_tol = 1e-3;
  std::uint64_t seed = 13;
};

// The constructor's rules, in order: the four prior settings finite and > 0 ("{} must be a
// finite positive number; got {}"), the tolerance finite and >= 0; `min_count` 0 becomes 1.
WordshoalSettings checked_wordshoal_settings(WordshoalSettings s);

// A Wordshoal object's record: the fit, the constructor's settings, the `fitted` flag and the
// names of the fit's speakers, domains and words, which a record without a fit keeps too.
struct WordshoalState : WordshoalFit {
  WordshoalSettings settings;
  bool fitted = false;
  std::vector<std::string> author_names, domain_names, vocabulary;
  bool with_fit = false;  // not stored: whether the record holds its fit
  HeldFields held;        // not stored: which of the fit's members the file held (a fit holds them all)
};

template <class Archive>
void fields(Archive& a, WordshoalState& s) {
  WordshoalSettings& o = s.settings;
  HeldFields* h = &s.held;
  const bool* f = &s.with_fit;
  FitField<std::uint64_t> num_authors{&s.num_authors, f, h}, num_domains{&s.num_domains, f, h};
  FitField<std::vector<double>> theta{&s.theta, f, h}, tau{&s.tau, f, h}, alpha{&s.alpha, f, h},
      beta{&s.beta, f, h}, position_se{&s.position_se, f, h};
  FitField<double> log_likelihood{&s.log_likelihood, f};
  FitField<std::vector<double>> fit_history{&s.fit_history, f, h};
  FitField<bool> converged{&s.converged, f};
  FitField<std::uint64_t> iters_run{&s.iters_run, f, h};
  FitField<std::vector<std::vector<std::uint32_t>>> domain_word_ids{&s.domain_word_ids, f, h};
  FitField<std::vector<std::vector<double>>> domain_word_betas{&s.domain_word_betas, f, h};
  FitField<std::vector<double>> doc_stage1_positions{&s.doc_stage1_positions, f};
  FitField<std::uint64_t> num_components{&s.num_components, f};
  FitField<std::vector<std::int64_t>> author_components{&s.author_components, f, h};
  a(o.theta_prior_sd, o.loading_prior_sd, o.intercept_prior_sd, o.tau_prior, o.min_count, o.convergence_tol, o.seed,
    s.fitted, s.author_names, s.domain_names, s.vocabulary, num_authors, num_domains, theta, tau, alpha, beta,
    position_se, log_likelihood, fit_history, converged, iters_run, domain_word_ids, domain_word_betas,
    doc_stage1_positions, num_components, author_components);
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `theta` present): S = len(theta) speaker names, precisions, errors and component labels
// (each below num_components), D = len(domain_names) intercepts, loadings and per-domain word
// lists (ids below len(vocabulary), betas aligned with them), counts against S and D, and the
// history against iters_run. Faults are DecodeErrors.
void validate_record(const WordshoalState& s);

// A validated record as an object keeps it, as wordfish_fit_of does; absent fields of a fit take
// defaults sized by the data: zero intercepts and loadings, empty word lists per domain, every
// speaker in component 0 of 1, NaN log posterior, empty precisions, errors, history and
// stage-1 positions.
WordshoalState wordshoal_fit_of(WordshoalState&& s);

}  // namespace merova
