#include "models/detm/detm_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void check_detm_settings(const DetmSettings& s) {
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  if (!(std::isfinite(s.delta) && s.delta > 0.0)) throw_value_error("delta must be > 0");
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  if (s.eta_nlayers == 0) throw_value_error("eta_nlayers must be >= 1");
  if (s.eta_hidden_size == 0) throw_value_error("eta_hidden_size must be >= 1");
  if (s.grad_clip && !(std::isfinite(*s.grad_clip) && *s.grad_clip > 0.0))
    throw_value_error("grad_clip must be a positive finite float or None");
}

void check_detm_fit_settings(const DetmSettings& s) {
  check_finite_positive("lr", s.lr);
  check_finite_nonnegative("wdecay", s.wdecay);
}

Matrix detm_mean_topic_word(const DetmFit& f) {
  const std::size_t t = f.beta_over_time.d0, k = f.beta_over_time.d1, v = f.beta_over_time.d2;
  Matrix m(k, v);
  for (std::size_t s = 0; s < t; ++s)
    for (std::size_t i = 0; i < k * v; ++i) m.data[i] += f.beta_over_time.data[s * k * v + i];
  const double r = 1.0 / static_cast<double>(std::max<std::size_t>(t, 1));
  for (double& x : m.data) x *= r;
  return m;
}

DetmState detm_state_of(const DetmSettings& settings, const DetmModel& m) {
  DetmState r;
  r.settings = settings;
  r.fitted = m.fitted;
  r.topic_names = m.topic_names;
  r.num_times = m.num_times;
  r.vocab_size = m.fit.vocab_size;
  r.vocabulary = m.vocabulary;
  r.corpus = m.corpus;
  r.beta_over_time = m.fit.beta_over_time;
  r.doc_topic = m.fit.doc_topic;
  r.alpha = m.fit.alpha;
  r.eta = m.fit.eta;
  r.bound = m.fit.bound;
  r.converged = m.fit.converged;
  return r;
}

namespace {

void expect_array3(std::string_view what, const Array3& a, std::uint64_t d0, std::uint64_t d1,
                   std::optional<std::uint64_t> d2) {
  // Blocks of no rows carry no width: a T x K x 0 array reads back with width 0 anyway.
  if (a.d0 != d0 || a.d1 != d1 || (d2 && a.d2 != *d2))
    invalid_model_file(fmt("{} is {} x {} x {}, expected {} x {} x {}", what, a.d0, a.d1, a.d2, d0, d1,
                           d2 ? fmt("{}", *d2) : std::string("L")));
}

}  // namespace

LoadedDetm detm_from_state(DetmState&& state) {
  LoadedDetm out;
  out.settings = state.settings;
  try {
    check_detm_settings(out.settings);
  } catch (const Error& e) {
    invalid_model_file(e.what());
  }
  const std::uint64_t k = out.settings.num_topics, t = state.num_times, v = state.vocab_size;
  if (t == 0) invalid_model_file("a fitted model of 0 time slices");
  expect_length("vocabulary", state.vocabulary.size(), v);
  expect_length("topic_names", state.topic_names.size(), k);
  if (state.corpus) {
    if (state.corpus->vocabulary != state.vocabulary)
      invalid_model_file("the training corpus has another vocabulary than the model");
    expect_rows("doc_topic", state.doc_topic, state.corpus->docs.size());
  }
  expect_array3("beta_over_time", state.beta_over_time, t, k, v);
  expect_array3("alpha", state.alpha, t, k, std::nullopt);
  expect_rows("eta", state.eta, t);
  expect_cols("eta", state.eta, k);
  expect_cols("doc_topic", state.doc_topic, k);

  DetmModel& m = out.model;
  m.topic_names = std::move(state.topic_names);
  m.vocabulary = std::move(state.vocabulary);
  m.corpus = std::move(state.corpus);
  m.num_times = t;
  m.fitted = state.fitted;
  DetmFit& f = m.fit;
  f.beta_over_time = std::move(state.beta_over_time);
  f.doc_topic = std::move(state.doc_topic);
  f.alpha = std::move(state.alpha);
  f.eta = std::move(state.eta);
  f.num_topics = k;
  f.num_times = t;
  f.vocab_size = v;
  f.bound = state.bound;
  f.converged = state.converged;
  return out;
}

}  // namespace merova
