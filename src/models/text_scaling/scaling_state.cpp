#include "models/text_scaling/scaling_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A member of a fit the file may leave absent: checked only where it held it.
template <class T>
void expect_held_length(std::string_view what, bool held, const std::vector<T>& v, std::size_t want) {
  if (held) expect_length(what, v.size(), want);
}

// The counts a file may leave absent ("{what} is {}, but the record holds {}").
void expect_held_count(std::string_view what, bool held, std::uint64_t stored, std::size_t actual) {
  if (held) expect_count(what, stored, actual);
}

// The history of iters_run + extra entries where the file held both.
void expect_held_history(std::string_view what, bool held_history, const std::vector<double>& history,
                         bool held_iters, std::uint64_t iters_run, std::uint64_t extra) {
  if (held_history && held_iters) expect_history(what, history, iters_run, extra);
}

double check_flat_or_nonnegative(std::string_view name, double value) {
  if (!(value >= 0.0)) throw_value_error(fmt("{} must be >= 0 (or +inf for a flat prior); got {}", name, value));
  return value;
}

double check_positive_finite_prior(std::string_view name, double value) {
  if (!(std::isfinite(value) && value > 0.0)) throw_value_error(fmt("{} must be a finite positive number; got {}", name, value));
  return value;
}

}  // namespace

// ------------------------------------------------------------------------------- Wordfish

WordfishSettings checked_wordfish_settings(WordfishSettings s) {
  check_flat_or_nonnegative("beta_prior_sd", s.beta_prior_sd);
  check_flat_or_nonnegative("theta_prior_sd", s.theta_prior_sd);
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  s.min_count = std::max<std::uint64_t>(s.min_count, 1);
  return s;
}

void validate_record(const WordfishState& s) {
  stored_settings_check([&] { checked_wordfish_settings(s.settings); });
  const HeldFields& h = s.held;
  if (!(s.fitted && h(s.theta))) return;
  const std::size_t n = s.theta.size(), v = s.vocabulary.size();
  expect_length("author_names", s.author_names.size(), n);
  expect_held_count("num_authors", h(s.num_authors), s.num_authors, n);
  expect_held_count("num_words", h(s.num_words), s.num_words, v);
  expect_held_length("alpha", h(s.alpha), s.alpha, n);
  expect_held_length("psi", h(s.psi), s.psi, v);
  expect_held_length("beta", h(s.beta), s.beta, v);
  const std::size_t rows = h(s.delta) ? s.delta.size() : 1;
  if (h(s.delta)) {
    expect_length("delta", rows, std::max<std::size_t>(s.control_names.size(), 1));
    for (const auto& row : s.delta) expect_length("a delta row", row.size(), v);
  }
  if (h(s.author_level)) {
    expect_length("author_level", s.author_level.size(), n);
    for (std::uint64_t level : s.author_level) expect_below("author level", level, rows);
  }
  expect_held_history("ll_trace", h(s.ll_trace), s.ll_trace, h(s.iters_run), s.iters_run, 0);
  // Every iteration ends on the log-likelihood of the parameters it leaves, a sum over every
  // author and word that a non-finite parameter makes non-finite (with no iteration, the
  // starting values are finite): while the trace is finite, so are they. A run whose rates
  // overflowed would be stored as it ended, its trace telling so.
  if (h(s.ll_trace) && all_finite(s.ll_trace)) {
    if (h(s.theta)) expect_finite("theta", s.theta);
    if (h(s.alpha)) expect_finite("alpha", s.alpha);
    if (h(s.psi)) expect_finite("psi", s.psi);
    if (h(s.beta)) expect_finite("beta", s.beta);
    if (h(s.delta)) expect_finite("delta", s.delta);
  }
}

WordfishState wordfish_fit_of(WordfishState&& s) {
  s.settings = checked_wordfish_settings(s.settings);  // validated: only the count floor applies
  if (!take_fit<WordfishFit>(s, s.fitted && s.held(s.theta))) return std::move(s);
  WordfishFit& f = s;
  const HeldFields& h = s.held;
  const std::size_t n = f.theta.size(), v = s.vocabulary.size();
  f.num_authors = n;
  f.num_words = v;
  if (!h(f.alpha)) f.alpha.assign(n, 0.0);
  if (!h(f.psi)) f.psi.assign(v, 0.0);
  if (!h(f.beta)) f.beta.assign(v, 0.0);
  if (!h(f.log_likelihood)) f.log_likelihood = kNaN;
  if (!h(f.delta)) f.delta.assign(1, std::vector<double>(v, 0.0));
  if (!h(f.author_level)) f.author_level.assign(n, 0);
  f.theta_prior_sd = s.settings.theta_prior_sd;
  s.held.set_all(true);  // the fields it lacked now hold their defaults
  return std::move(s);
}

// ------------------------------------------------------------------------------ Wordshoal

WordshoalSettings checked_wordshoal_settings(WordshoalSettings s) {
  check_positive_finite_prior("theta_prior_sd", s.theta_prior_sd);
  check_positive_finite_prior("loading_prior_sd", s.loading_prior_sd);
  check_positive_finite_prior("intercept_prior_sd", s.intercept_prior_sd);
  check_positive_finite_prior("tau_prior", s.tau_prior);
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  s.min_count = std::max<std::uint64_t>(s.min_count, 1);
  return s;
}

void validate_record(const WordshoalState& s) {
  stored_settings_check([&] { checked_wordshoal_settings(s.settings); });
  const HeldFields& h = s.held;
  if (!(s.fitted && h(s.theta))) return;
  const std::size_t n = s.theta.size(), d = s.domain_names.size(), v = s.vocabulary.size();
  expect_length("author_names", s.author_names.size(), n);
  expect_held_count("num_authors", h(s.num_authors), s.num_authors, n);
  expect_held_count("num_domains", h(s.num_domains), s.num_domains, d);
  expect_held_length("tau", h(s.tau), s.tau, n);
  expect_held_length("position_se", h(s.position_se), s.position_se, n);
  expect_held_length("alpha", h(s.alpha), s.alpha, d);
  expect_held_length("beta", h(s.beta), s.beta, d);
  expect_held_length("domain_word_ids", h(s.domain_word_ids), s.domain_word_ids, d);
  expect_held_length("domain_word_betas", h(s.domain_word_betas), s.domain_word_betas, d);
  if (h(s.domain_word_ids)) {
    for (std::size_t j = 0; j < d; ++j) {
      for (std::uint32_t w : s.domain_word_ids[j]) expect_below("domain word id", w, v);
      if (h(s.domain_word_betas)) expect_length("a domain's word betas", s.domain_word_betas[j].size(), s.domain_word_ids[j].size());
    }
  }
  expect_held_history("fit_history", h(s.fit_history), s.fit_history, h(s.iters_run), s.iters_run, 1);
  // The second stage regresses finite first-stage positions (a position that did not come out
  // finite is taken as 0) on the authors' with priors of moderate precision: its intercepts,
  // loadings and positions are finite, and each precision is a ratio of positive finite terms,
  // as is the variance under each standard error. The first stage's word discriminations may
  // not be finite.
  const WordshoalSettings& o = s.settings;
  if (moderate_prior(o.theta_prior_sd) && moderate_prior(o.loading_prior_sd) && moderate_prior(o.intercept_prior_sd) &&
      moderate_prior(o.tau_prior)) {
    if (h(s.theta)) expect_finite("theta", s.theta);
    if (h(s.alpha)) expect_finite("alpha", s.alpha);
    if (h(s.beta)) expect_finite("beta", s.beta);
    expect_finite("doc_stage1_positions", s.doc_stage1_positions);
    const auto expect_positive = [](const char* what, const std::vector<double>& values) {
      for (std::size_t i = 0; i < values.size(); ++i)
        if (!positive_finite(values[i]))
          invalid_model_file(fmt("{} holds {} at entry {}, not a positive finite number", what, values[i], i));
    };
    if (h(s.tau)) expect_positive("tau", s.tau);
    if (h(s.position_se)) expect_positive("position_se", s.position_se);
  }
  const std::uint64_t components = s.num_components;
  if (h(s.author_components)) {
    expect_length("author_components", s.author_components.size(), n);
    for (std::int64_t label : s.author_components) {
      if (label < 0) invalid_model_file(fmt("author component {} is negative", label));
      expect_below("author component", static_cast<std::uint64_t>(label), components);
    }
  }
}

WordshoalState wordshoal_fit_of(WordshoalState&& s) {
  s.settings = checked_wordshoal_settings(s.settings);  // validated: only the count floor applies
  if (!take_fit<WordshoalFit>(s, s.fitted && s.held(s.theta))) return std::move(s);
  WordshoalFit& f = s;
  const HeldFields& h = s.held;
  const std::size_t n = f.theta.size(), d = s.domain_names.size();
  f.num_authors = n;
  f.num_domains = d;
  if (!h(f.alpha)) f.alpha.assign(d, 0.0);
  if (!h(f.beta)) f.beta.assign(d, 0.0);
  if (!h(f.domain_word_ids)) f.domain_word_ids.assign(d, {});
  if (!h(f.domain_word_betas)) f.domain_word_betas.assign(d, {});
  if (!h(f.author_components)) f.author_components.assign(n, 0);
  s.held.set_all(true);  // the fields it lacked now hold their defaults
  return std::move(s);
}

}  // namespace merova
