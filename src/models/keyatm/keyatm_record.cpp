#include "models/keyatm/keyatm_record.hpp"

#include <cmath>
#include <utility>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

void check_counts(const std::optional<SavedArray2>& a) {
  if (a) check_saved_array2(*a);
}

void check_histories(const char* what, const std::vector<KeyAtmHistoryPoint>& h, std::uint64_t k) {
  for (const KeyAtmHistoryPoint& p : h) expect_length(what, p.values.size(), k);
}

void validate_extension(const KeyAtmExtension& e, std::uint64_t k) {
  if (e.keyword_names.size() > k)
    invalid_model_file(fmt("{} keyword topics exceed num_topics {}", e.keyword_names.size(), k));
  expect_length("keyword_lists", e.keyword_lists.size(), e.keyword_names.size());

  if (e.feature_effects) {
    const std::uint64_t p = e.feature_effects->cols;
    if (p < 1) invalid_model_file("feature_effects has no columns");
    expect_saved_shape("feature_effects", *e.feature_effects, k, p);
    expect_length("feature_names", e.feature_names.size(), p);
    if (e.feature_effect_se) expect_saved_shape("feature_effect_se", *e.feature_effect_se, k, p);
  } else if (!e.feature_names.empty() || e.feature_effect_se) {
    invalid_model_file("covariate outputs without feature_effects");
  }

  const std::uint64_t t = e.time_labels.size();
  expect_length("time_state", e.time_state.size(), t);
  if (e.time_prevalence) expect_saved_shape("time_prevalence", *e.time_prevalence, t, k);
  if (e.transition_matrix) {
    const std::uint64_t states = e.transition_matrix->rows;
    expect_saved_shape("transition_matrix", *e.transition_matrix, states, states);
    for (std::uint64_t s : e.time_state) expect_below("time_state entry", s, states);
  } else if (!e.time_state.empty()) {
    invalid_model_file("time_state without transition_matrix");
  }
}

std::optional<Matrix> matrix_of(std::optional<SavedArray2>&& a) { return array2_from_saved(std::move(a)); }
SavedArray2 saved_copy(const Matrix& m) { return SavedArray2{m.rows, m.cols, m.data}; }

}  // namespace

void validate_record(const KeyAtmState& s) {
  check_counts(s.topic_word);
  check_counts(s.doc_topic);
  if (s.theta_draws)
    check_saved_values("3-D", {s.theta_draws->d0, s.theta_draws->d1, s.theta_draws->d2}, s.theta_draws->data.size());
  if (s.extension) {
    const KeyAtmExtension& e = *s.extension;
    for (const auto* a : {&e.feature_effects, &e.feature_effect_se, &e.time_prevalence, &e.transition_matrix})
      check_counts(*a);
  }

  const std::uint64_t k = s.num_topics;
  if (k < 2) invalid_model_file(fmt("num_topics is {}, expected at least 2", k));
  const std::pair<const char*, double> priors[] = {
      {"alpha", s.alpha}, {"beta", s.beta}, {"beta_keyword", s.beta_keyword}, {"gamma1", s.gamma1}, {"gamma2", s.gamma2}};
  for (const auto& [name, value] : priors)
    if (!positive_finite(value)) invalid_model_file(fmt("{} {} is not finite and > 0", name, value));
  if (s.num_threads < 1) invalid_model_file("num_threads is 0");
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (s.extension) validate_extension(*s.extension, k);
  if (!s.fitted) return;

  if (!s.corpus) invalid_model_file("a fitted model has no training corpus");
  if (!s.topic_word) invalid_model_file("a fitted model has no topic_word");
  if (!s.doc_topic) invalid_model_file("a fitted model has no doc_topic");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  expect_saved_shape("topic_word", *s.topic_word, k, v);
  for (double x : s.topic_word->data)
    if (!(x >= 0.0 && std::isfinite(x))) invalid_model_file("topic_word holds a negative or non-finite value");
  expect_saved_shape("doc_topic", *s.doc_topic, d, k);
  expect_length("keyword_rate", s.keyword_rate.size(), k);
  check_histories("alpha_history entry", s.alpha_history, k);
  check_histories("pi_history entry", s.pi_history, k);
  if (s.alpha_vector) {
    expect_length("alpha_vector", s.alpha_vector->size(), k);
    for (double a : *s.alpha_vector)
      if (!positive_finite(a)) invalid_model_file("alpha_vector holds a value that is not finite and > 0");
  }
  if (s.theta_draws) expect_theta_draws_shape(*s.theta_draws, d, k);
  if (s.extension) {
    const std::uint64_t t = s.extension->time_labels.size();
    if (t > 0 && !s.extension->time_prevalence) invalid_model_file("time segments without time_prevalence");
  }
}

KeyAtmState key_atm_state_of(const KeyAtmSettings& st, const KeyAtmResults& r) {
  KeyAtmState s;
  s.num_topics = st.num_topics;
  s.alpha = st.alpha;
  s.beta = st.beta;
  s.beta_keyword = st.beta_keyword;
  s.gamma1 = st.gamma1;
  s.gamma2 = st.gamma2;
  s.seed = st.seed;
  s.fitted = true;
  s.topic_names = r.topic_names;
  s.keyword_rate = r.keyword_rate;
  s.topic_word = saved_copy(r.topic_word);
  s.doc_topic = saved_copy(r.doc_topic);
  s.corpus = r.corpus;
  s.log_likelihood_history = r.log_likelihood_history;
  s.converged = r.converged;
  s.alpha_history = r.alpha_history;
  s.pi_history = r.pi_history;
  s.alpha_vector = r.alpha_vector;
  s.num_threads = st.num_threads;
  s.theta_draws = r.theta_draws;
  if (st.keywords_known) {
    KeyAtmExtension e;
    e.keyword_names = st.keyword_names;
    e.keyword_lists = st.keyword_lists;
    e.estimate_alpha = st.estimate_alpha;
    e.sampler = st.sampler;
    e.feature_names = r.feature_names;
    e.feature_effects = array2_to_saved(r.feature_effects);
    e.feature_effect_se = array2_to_saved(r.feature_effect_se);
    e.time_labels = r.time_labels;
    e.time_state = r.time_state;
    e.time_prevalence = array2_to_saved(r.time_prevalence);
    e.transition_matrix = array2_to_saved(r.transition_matrix);
    s.extension = std::move(e);
  }
  return s;
}

KeyAtmLoaded key_atm_from_state(KeyAtmState&& s) {
  KeyAtmLoaded out;
  KeyAtmSettings& st = out.settings;
  st.num_topics = s.num_topics;
  st.alpha = s.alpha;
  st.beta = s.beta;
  st.beta_keyword = s.beta_keyword;
  st.gamma1 = s.gamma1;
  st.gamma2 = s.gamma2;
  st.seed = s.seed;
  st.num_threads = s.num_threads;
  st.keywords_known = s.extension.has_value();
  KeyAtmExtension e = s.extension ? std::move(*s.extension) : KeyAtmExtension{};
  st.keyword_names = std::move(e.keyword_names);
  st.keyword_lists = std::move(e.keyword_lists);
  st.estimate_alpha = e.estimate_alpha;
  st.sampler = e.sampler;
  if (!s.fitted) return out;

  KeyAtmResults& r = out.results.emplace();
  r.topic_names = std::move(s.topic_names);
  r.keyword_rate = std::move(s.keyword_rate);
  r.topic_word = *matrix_of(std::move(s.topic_word));
  r.doc_topic = *matrix_of(std::move(s.doc_topic));
  r.corpus = std::move(s.corpus);
  r.log_likelihood_history = std::move(s.log_likelihood_history);
  r.converged = s.converged;
  r.alpha_history = std::move(s.alpha_history);
  r.pi_history = std::move(s.pi_history);
  r.alpha_vector = std::move(s.alpha_vector);
  r.theta_draws = std::move(s.theta_draws);
  r.feature_names = std::move(e.feature_names);
  r.feature_effects = matrix_of(std::move(e.feature_effects));
  r.feature_effect_se = matrix_of(std::move(e.feature_effect_se));
  r.time_labels = std::move(e.time_labels);
  r.time_state = std::move(e.time_state);
  r.time_prevalence = matrix_of(std::move(e.time_prevalence));
  r.transition_matrix = matrix_of(std::move(e.transition_matrix));
  return out;
}

}  // namespace merova
