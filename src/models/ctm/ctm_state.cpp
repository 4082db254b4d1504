#include "models/ctm/ctm_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/ctm/posterior.hpp"

namespace merova {

std::string ctm_settings_error(const CtmSettings& s, std::string_view init) {
  if (s.num_topics < 2) return "num_topics must be >= 2";
  if (!(s.sigma_shrink >= 0.0 && s.sigma_shrink <= 1.0)) return "sigma_shrink must be in [0, 1]";
  if (init != "spectral" && init != "random") return "init must be 'spectral' or 'random'";
  if (s.variational != "laplace" && s.variational != "diagonal") return "variational must be 'laplace' or 'diagonal'";
  return {};
}

CtmSettings checked_ctm_settings(CtmSettings s) {
  if (const std::string e = ctm_settings_error(s, s.init_spectral ? "spectral" : "random"); !e.empty())
    throw_value_error(e);
  return s;
}

namespace {

void expect_matrix(const char* what, const Matrix& m, bool held, std::uint64_t rows, std::uint64_t cols) {
  if (!held) invalid_model_file(fmt("fitted model without {}", what));
  if (m.rows != rows || m.cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.cols, rows, cols));
}

}  // namespace

void validate_eta_record(const EtaState& s, const char* sigma_name) {
  const std::uint64_t k = s.settings.num_topics;
  if (k < 2) invalid_model_file(fmt("num_topics is {}; a fitted model has at least 2", k));
  if (!s.corpus) invalid_model_file("fitted model without its training corpus");
  const Corpus& corpus = *s.corpus;
  const std::uint64_t v = corpus.vocabulary.size(), d = corpus.docs.size(), k1 = k - 1;
  expect_matrix("topic_word", s.topic_word, s.held(s.topic_word), k, v);
  expect_matrix("doc_topic", s.doc_topic, s.held(s.doc_topic), d, k);
  expect_matrix("topic_correlation", s.topic_correlation, s.held(s.topic_correlation), k, k);
  expect_matrix("eta_mean", s.eta_mean, s.held(s.eta_mean), d, k1);
  if (s.eta_cov) {
    const Array3F32& c = *s.eta_cov;
    if (c.d0 != d || c.d1 != k1 || c.d2 != k1)
      invalid_model_file(fmt("eta_cov is {} x {} x {}, expected {} x {} x {}", c.d0, c.d1, c.d2, d, k1, k1));
  }
  // The proportions are a softmax of the means, finite while the means are.
  if (all_finite(s.eta_mean.data)) expect_finite("doc_topic", s.doc_topic);
  expect_length("mu", s.mu.size(), k1);
  expect_length(sigma_name, s.sigma.size(), saturating_mul(k1, k1));
  // The topics are normalised expected counts (or the mean of the content groups' softmax rows)
  // of documents whose means are finite, and the proportions softmaxes: neither is negative. A document with words keeps the L-BFGS minimiser of
  // its posterior from a finite start, which takes only points of finite value: finite. One
  // without words takes its prior mean, the shared mean mu of the others; with a prevalence
  // design, its covariates times the effects, which a design of extreme scale (entries near
  // 1e200) leaves non-finite, as it leaves the effects and the covariance made from them: so
  // with a design those rows, the effects and the covariance may be non-finite.
  expect_finite("topic_word", s.topic_word);
  expect_nonnegative("topic_word", s.topic_word);
  expect_nonnegative("doc_topic", s.doc_topic);
  const bool design = s.gamma.has_value();
  for (std::uint64_t i = 0; i < d; ++i)
    if (!design || !corpus.docs[i].empty()) expect_finite_row("eta_mean", s.eta_mean, i);
  // Correlations of the proportions across documents, finite while every mean is.
  if (all_finite(s.eta_mean.data)) expect_finite("topic_correlation", s.topic_correlation);
  expect_finite("mu", s.mu);
  if (!design) expect_finite(sigma_name, s.sigma);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
}

void validate_record(const CtmState& s) {
  if (s.fitted) validate_eta_record(s);
  stored_settings_check([&] { checked_ctm_settings(s.settings); });
}

void hold_eta_fit(EtaState& s, const CtmSettings& settings, CtmFitResult&& fit, Corpus&& corpus) {
  const std::size_t k = fit.num_topics;
  ensure(k >= 2 && fit.eta_mean.cols == k - 1, "fit result: eta means are not K-1 wide");
  static_cast<CtmFitResult&>(s) = std::move(fit);
  s.settings = settings;
  s.fitted = true;
  s.doc_topic = doc_topic_from_eta(s.eta_mean);
  s.topic_correlation = topic_correlation_from_theta(s.doc_topic);
  if (s.eta_cov) {
    s.sigma_estep = {};
    s.topic_word_estep = Matrix();
    s.topic_word_by_group_estep.reset();
  }
  s.corpus = std::move(corpus);
  s.topic_names = default_topic_names(k);
}

}  // namespace merova
