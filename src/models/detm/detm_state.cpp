/*
 * Holds the rules for DETM settings and for records read from a model file. Constructor settings
 * and fit-only settings are checked separately, and a decoded record passes the constructor checks
 * before its arrays are compared with its counts. The mean over time slices is computed here as
 * well.
 */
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
  // Written as a negated condition so that NaN, which fails every comparison, is refused together
  // with infinity and values at or below zero.
  if (!(std::isfinite(s.delta) && s.delta > 0.0)) throw_value_error("delta must be > 0");
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  if (s.eta_nlayers == 0) throw_value_error("eta_nlayers must be >= 1");
  if (s.eta_hidden_size == 0) throw_value_error("eta_hidden_size must be >= 1");
  // An absent grad_clip passes and means no clipping. A batch_size of 0 is let through too, since
  // fit_detm raises it to 1.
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

namespace {

// An absent d2 leaves the last extent free and prints it as L. alpha needs this, because the
// record stores no embedding width to compare with.
void expect_array3(std::string_view what, const Array3& a, std::uint64_t d0, std::uint64_t d1,
                   std::optional<std::uint64_t> d2) {
  // Blocks of no rows carry no width: a T x K x 0 array reads back with width 0 anyway.
  if (a.d0 != d0 || a.d1 != d1 || (d2 && a.d2 != *d2))
    invalid_model_file(fmt("{} is {} x {} x {}, expected {} x {} x {}", what, a.d0, a.d1, a.d2, d0, d1,
                           d2 ? fmt("{}", *d2) : std::string("L")));
}

}  // namespace

DetmState detm_fit_of(DetmState&& s) {
  // Comes before the shape checks because they take K from these settings.
  stored_settings_check_bare([&] { check_detm_settings(s.settings); });
  DetmFit& f = s.fit;
  const std::uint64_t k = s.settings.num_topics, t = s.num_times, v = f.vocab_size;
  if (t == 0) invalid_model_file("a fitted model of 0 time slices");
  // Ties the stored word count to the vocabulary, so the later checks against v also hold for the
  // word list.
  expect_length("vocabulary", s.vocabulary.size(), v);
  expect_length("topic_names", s.topic_names.size(), k);
  // Without a corpus there is no document count to compare with, and doc_topic is held to its K
  // columns alone.
  if (s.corpus) {
    if (s.corpus->vocabulary != s.vocabulary)
      invalid_model_file("the training corpus has another vocabulary than the model");
    expect_rows("doc_topic", f.doc_topic, s.corpus->docs.size());
  }
  expect_array3("beta_over_time", f.beta_over_time, t, k, v);
  expect_array3("alpha", f.alpha, t, k, std::nullopt);
  expect_rows("eta", f.eta, t);
  expect_cols("eta", f.eta, k);
  expect_cols("doc_topic", f.doc_topic, k);
  // A settled run (a finite final bound and trace, a moderate step) ends on finite parameters.
  if (std::isfinite(f.bound) && settled_training(f.fit_history, s.settings.lr)) {
    expect_finite("beta_over_time", std::span<const double>(f.beta_over_time.data));
    expect_finite("doc_topic", f.doc_topic);
    expect_finite("alpha", std::span<const double>(f.alpha.data));
    expect_finite("eta", f.eta);
  }
  // The file stores neither of these two copies in the fit, so they are filled from the checked
  // settings and slice count.
  f.num_topics = k;
  f.num_times = t;
  return std::move(s);
}

}  // namespace merova
