// The Wordfish (kind 32) and Wordshoal (kind 53) model files: each record's fields in file
// order, its checks, and the conversions between it and an object's pieces (settings, the
// `fitted` flag, the name lists and the optional fit). The settings and the flag come first;
// the fit results follow as optional fields, all present for an object with a fit and all
// absent for one without.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/modelfile/body.hpp"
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

struct WordfishState {
  WordfishSettings settings;                                  // 1-5
  bool fitted = false;                                        // 6
  std::vector<std::string> author_names;                      // 7
  std::vector<std::string> vocabulary;                        // 8
  std::optional<std::uint64_t> num_authors;                   // 9
  std::optional<std::uint64_t> num_words;                     // 10
  std::optional<std::vector<double>> theta;                   // 11
  std::optional<std::vector<double>> alpha;                   // 12
  std::optional<std::vector<double>> psi;                     // 13
  std::optional<std::vector<double>> beta;                    // 14
  std::optional<double> log_likelihood;                       // 15
  std::optional<std::vector<double>> ll_trace;                // 16
  std::optional<bool> converged;                              // 17
  std::optional<std::uint64_t> iters_run;                     // 18
  std::optional<std::vector<std::vector<double>>> delta;      // 19
  std::optional<std::vector<std::uint64_t>> author_level;     // 20
  std::vector<std::string> control_names;                     // 21
};

template <class Archive>
void fields(Archive& a, WordfishState& s) {
  WordfishSettings& o = s.settings;
  a(o.beta_prior_sd, o.theta_prior_sd, o.min_count, o.convergence_tol, o.seed, s.fitted, s.author_names,
    s.vocabulary, s.num_authors, s.num_words, s.theta, s.alpha, s.psi, s.beta, s.log_likelihood, s.ll_trace,
    s.converged, s.iters_run, s.delta, s.author_level, s.control_names);
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `theta` present), every present field against the data: N = len(theta) author names, alphas
// and levels, V = len(vocabulary) words, psis, betas and offsets per row, one offset row per
// control name (one without), levels below the rows, counts and the trace against N, V and
// iters_run. Faults are DecodeErrors.
void validate_record(const WordfishState& s);

// The record of an object; `fit` null for an object without one.
WordfishState wordfish_state_of(const WordfishSettings& settings, bool fitted,
                                const std::vector<std::string>& author_names, const std::vector<std::string>& vocabulary,
                                const std::vector<std::string>& control_names, const WordfishFit* fit);
// The fit of a validated record, or nullopt when it holds none. Absent fields take defaults
// sized by the data (zeros for alpha, psi, beta and the levels, one zero offset row, NaN
// log-likelihood, no iterations).
std::optional<WordfishFit> wordfish_fit_of(WordfishState&& s);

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

struct WordshoalState {
  WordshoalSettings settings;                                       // 1-7
  bool fitted = false;                                              // 8
  std::vector<std::string> author_names;                            // 9
  std::vector<std::string> domain_names;                            // 10
  std::vector<std::string> vocabulary;                              // 11
  std::optional<std::uint64_t> num_authors;                         // 12
  std::optional<std::uint64_t> num_domains;                         // 13
  std::optional<std::vector<double>> theta;                         // 14
  std::optional<std::vector<double>> tau;                           // 15
  std::optional<std::vector<double>> alpha;                         // 16
  std::optional<std::vector<double>> beta;                          // 17
  std::optional<std::vector<double>> position_se;                   // 18
  std::optional<double> log_likelihood;                             // 19
  std::optional<std::vector<double>> fit_history;                   // 20
  std::optional<bool> converged;                                    // 21
  std::optional<std::uint64_t> iters_run;                           // 22
  std::optional<std::vector<std::vector<std::uint32_t>>> domain_word_ids;  // 23
  std::optional<std::vector<std::vector<double>>> domain_word_betas;       // 24
  std::optional<std::vector<double>> doc_stage1_positions;          // 25
  std::optional<std::uint64_t> num_components;                      // 26
  std::optional<std::vector<std::int64_t>> author_components;       // 27
};

template <class Archive>
void fields(Archive& a, WordshoalState& s) {
  WordshoalSettings& o = s.settings;
  a(o.theta_prior_sd, o.loading_prior_sd, o.intercept_prior_sd, o.tau_prior, o.min_count, o.convergence_tol, o.seed,
    s.fitted, s.author_names, s.domain_names, s.vocabulary, s.num_authors, s.num_domains, s.theta, s.tau, s.alpha,
    s.beta, s.position_se, s.log_likelihood, s.fit_history, s.converged, s.iters_run, s.domain_word_ids,
    s.domain_word_betas, s.doc_stage1_positions, s.num_components, s.author_components);
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `theta` present): S = len(theta) speaker names, precisions, errors and component labels
// (each below num_components), D = len(domain_names) intercepts, loadings and per-domain word
// lists (ids below len(vocabulary), betas aligned with them), counts against S and D, and the
// history against iters_run. Faults are DecodeErrors.
void validate_record(const WordshoalState& s);

WordshoalState wordshoal_state_of(const WordshoalSettings& settings, bool fitted,
                                  const std::vector<std::string>& author_names,
                                  const std::vector<std::string>& domain_names,
                                  const std::vector<std::string>& vocabulary, const WordshoalFit* fit);
// Absent fields take defaults sized by the data: zero intercepts and loadings, empty word
// lists per domain, every speaker in component 0 of 1, NaN log posterior, empty precisions,
// errors, history and stage-1 positions.
std::optional<WordshoalFit> wordshoal_fit_of(WordshoalState&& s);

}  // namespace merova
