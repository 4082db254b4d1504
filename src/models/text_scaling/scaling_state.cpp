#include "models/text_scaling/scaling_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
void expect_optional_length(std::string_view what, const std::optional<std::vector<T>>& v, std::size_t want) {
  if (v) expect_length(what, v->size(), want);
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
  if (!(s.fitted && s.theta)) return;
  const std::size_t n = s.theta->size(), v = s.vocabulary.size();
  expect_length("author_names", s.author_names.size(), n);
  expect_count("num_authors", s.num_authors, n);
  expect_count("num_words", s.num_words, v);
  expect_optional_length("alpha", s.alpha, n);
  expect_optional_length("psi", s.psi, v);
  expect_optional_length("beta", s.beta, v);
  const std::size_t rows = s.delta ? s.delta->size() : 1;
  if (s.delta) {
    expect_length("delta", rows, std::max<std::size_t>(s.control_names.size(), 1));
    for (const auto& row : *s.delta) expect_length("a delta row", row.size(), v);
  }
  if (s.author_level) {
    expect_length("author_level", s.author_level->size(), n);
    for (std::uint64_t level : *s.author_level) expect_below("author level", level, rows);
  }
  expect_history("ll_trace", s.ll_trace, s.iters_run, 0);
}

WordfishState wordfish_state_of(const WordfishSettings& settings, bool fitted,
                                const std::vector<std::string>& author_names, const std::vector<std::string>& vocabulary,
                                const std::vector<std::string>& control_names, const WordfishFit* fit) {
  WordfishState s;
  s.settings = settings;
  s.fitted = fitted;
  s.author_names = author_names;
  s.vocabulary = vocabulary;
  s.control_names = control_names;
  if (fit) {
    s.num_authors = fit->num_authors;
    s.num_words = fit->num_words;
    s.theta = fit->theta;
    s.alpha = fit->alpha;
    s.psi = fit->psi;
    s.beta = fit->beta;
    s.log_likelihood = fit->log_likelihood;
    s.ll_trace = fit->ll_trace;
    s.converged = fit->converged;
    s.iters_run = fit->iters_run;
    s.delta = fit->delta;
    s.author_level = fit->author_level;
  }
  return s;
}

std::optional<WordfishFit> wordfish_fit_of(WordfishState&& s) {
  if (!(s.fitted && s.theta)) return std::nullopt;
  WordfishFit f;
  f.theta = std::move(*s.theta);
  const std::size_t n = f.theta.size(), v = s.vocabulary.size();
  f.num_authors = n;
  f.num_words = v;
  f.alpha = s.alpha ? std::move(*s.alpha) : std::vector<double>(n, 0.0);
  f.psi = s.psi ? std::move(*s.psi) : std::vector<double>(v, 0.0);
  f.beta = s.beta ? std::move(*s.beta) : std::vector<double>(v, 0.0);
  f.log_likelihood = s.log_likelihood.value_or(kNaN);
  if (s.ll_trace) f.ll_trace = std::move(*s.ll_trace);
  f.converged = s.converged.value_or(false);
  f.iters_run = s.iters_run.value_or(0);
  f.delta = s.delta ? std::move(*s.delta) : std::vector<std::vector<double>>(1, std::vector<double>(v, 0.0));
  f.author_level = s.author_level ? std::move(*s.author_level) : std::vector<std::uint64_t>(n, 0);
  f.theta_prior_sd = s.settings.theta_prior_sd;
  return f;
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
  if (!(s.fitted && s.theta)) return;
  const std::size_t n = s.theta->size(), d = s.domain_names.size(), v = s.vocabulary.size();
  expect_length("author_names", s.author_names.size(), n);
  expect_count("num_authors", s.num_authors, n);
  expect_count("num_domains", s.num_domains, d);
  expect_optional_length("tau", s.tau, n);
  expect_optional_length("position_se", s.position_se, n);
  expect_optional_length("alpha", s.alpha, d);
  expect_optional_length("beta", s.beta, d);
  expect_optional_length("domain_word_ids", s.domain_word_ids, d);
  expect_optional_length("domain_word_betas", s.domain_word_betas, d);
  if (s.domain_word_ids) {
    for (std::size_t j = 0; j < d; ++j) {
      for (std::uint32_t w : (*s.domain_word_ids)[j]) expect_below("domain word id", w, v);
      if (s.domain_word_betas) expect_length("a domain's word betas", (*s.domain_word_betas)[j].size(), (*s.domain_word_ids)[j].size());
    }
  }
  expect_history("fit_history", s.fit_history, s.iters_run, 1);
  const std::uint64_t components = s.num_components.value_or(1);
  if (s.author_components) {
    expect_length("author_components", s.author_components->size(), n);
    for (std::int64_t label : *s.author_components) {
      if (label < 0) invalid_model_file(fmt("author component {} is negative", label));
      expect_below("author component", static_cast<std::uint64_t>(label), components);
    }
  }
}

WordshoalState wordshoal_state_of(const WordshoalSettings& settings, bool fitted,
                                  const std::vector<std::string>& author_names,
                                  const std::vector<std::string>& domain_names,
                                  const std::vector<std::string>& vocabulary, const WordshoalFit* fit) {
  WordshoalState s;
  s.settings = settings;
  s.fitted = fitted;
  s.author_names = author_names;
  s.domain_names = domain_names;
  s.vocabulary = vocabulary;
  if (fit) {
    s.num_authors = fit->num_authors;
    s.num_domains = fit->num_domains;
    s.theta = fit->theta;
    s.tau = fit->tau;
    s.alpha = fit->alpha;
    s.beta = fit->beta;
    s.position_se = fit->position_se;
    s.log_likelihood = fit->log_likelihood;
    s.fit_history = fit->fit_history;
    s.converged = fit->converged;
    s.iters_run = fit->iters_run;
    s.domain_word_ids = fit->domain_word_ids;
    s.domain_word_betas = fit->domain_word_betas;
    s.doc_stage1_positions = fit->doc_stage1_positions;
    s.num_components = fit->num_components;
    s.author_components = fit->author_components;
  }
  return s;
}

std::optional<WordshoalFit> wordshoal_fit_of(WordshoalState&& s) {
  if (!(s.fitted && s.theta)) return std::nullopt;
  WordshoalFit f;
  f.theta = std::move(*s.theta);
  const std::size_t n = f.theta.size(), d = s.domain_names.size();
  f.num_authors = n;
  f.num_domains = d;
  if (s.tau) f.tau = std::move(*s.tau);
  f.alpha = s.alpha ? std::move(*s.alpha) : std::vector<double>(d, 0.0);
  f.beta = s.beta ? std::move(*s.beta) : std::vector<double>(d, 0.0);
  if (s.position_se) f.position_se = std::move(*s.position_se);
  f.log_likelihood = s.log_likelihood.value_or(kNaN);
  if (s.fit_history) f.fit_history = std::move(*s.fit_history);
  f.converged = s.converged.value_or(false);
  f.iters_run = s.iters_run.value_or(0);
  f.domain_word_ids = s.domain_word_ids ? std::move(*s.domain_word_ids) : std::vector<std::vector<std::uint32_t>>(d);
  f.domain_word_betas = s.domain_word_betas ? std::move(*s.domain_word_betas) : std::vector<std::vector<double>>(d);
  if (s.doc_stage1_positions) f.doc_stage1_positions = std::move(*s.doc_stage1_positions);
  f.num_components = s.num_components.value_or(1);
  f.author_components = s.author_components ? std::move(*s.author_components) : std::vector<std::int64_t>(n, 0);
  return f;
}

}  // namespace merova
