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

namespace {

void expect_matrix(const char* what, const std::optional<SavedMatrix>& m, std::uint64_t rows, std::uint64_t cols) {
  if (!m) invalid_model_file(fmt("fitted model without {}", what));
  if (m->rows != rows || m->cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m->rows, m->cols, rows, cols));
}

}  // namespace

void validate_eta_record(const EtaRecordView& r) {
  const std::uint64_t k = r.num_topics;
  if (k < 2) invalid_model_file(fmt("num_topics is {}; a fitted model has at least 2", k));
  if (!*r.corpus) invalid_model_file("fitted model without its training corpus");
  const Corpus& corpus = **r.corpus;
  const std::uint64_t v = corpus.vocabulary.size(), d = corpus.docs.size(), k1 = k - 1;
  expect_matrix("topic_word", *r.topic_word, k, v);
  expect_matrix("doc_topic", *r.doc_topic, d, k);
  expect_matrix("topic_correlation", *r.topic_correlation, k, k);
  expect_matrix("eta_mean", *r.eta_mean, d, k1);
  if (*r.eta_cov) {
    const Array3F32& c = **r.eta_cov;
    if (c.d0 != d || c.d1 != k1 || c.d2 != k1)
      invalid_model_file(fmt("eta_cov is {} x {} x {}, expected {} x {} x {}", c.d0, c.d1, c.d2, d, k1, k1));
  }
  expect_length("mu", r.mu.size(), k1);
  expect_length(r.sigma_name, r.sigma.size(), saturating_mul(k1, k1));
  if (!r.topic_names->empty()) expect_length("topic_names", r.topic_names->size(), k);
}

void validate_record(const CtmState& s) {
  if (!s.fitted) return;
  validate_eta_record({s.settings.num_topics, &s.corpus, &s.topic_word, &s.doc_topic, &s.topic_correlation, &s.eta_mean,
                       &s.eta_cov, s.mu, s.sigma, &s.topic_names});
}

EtaFitParts eta_fit_parts(CtmFitResult&& fit, bool keep_eta_cov) {
  const std::size_t k = fit.num_topics, k1 = k - 1, d = fit.eta_mean.rows;
  ensure(k >= 2 && fit.eta_mean.cols == k1, "fit result: eta means are not K-1 wide");
  EtaFitParts p;
  Matrix theta = doc_topic_from_eta(fit.eta_mean);
  p.topic_correlation = topic_correlation_from_theta(theta);
  p.doc_topic = std::move(theta);
  if (keep_eta_cov) {
    ensure(fit.eta_cov.size() == d * k1 * k1, "fit result: eta covariances do not match the documents");
    p.eta_cov = WidenedArray3F32(Array3F32{d, k1, k1, std::move(fit.eta_cov)});
  } else {
    p.sigma_estep = std::move(fit.sigma_estep);
    p.topic_word_estep = SavedMatrix(std::move(fit.topic_word_estep));
  }
  p.topic_word = std::move(fit.topic_word);
  p.eta_mean = std::move(fit.eta_mean);
  p.mu = std::move(fit.mu);
  p.sigma = std::move(fit.sigma);
  p.bound = fit.last_bound;
  p.bound_history = std::move(fit.bound_history);
  p.converged = fit.converged;
  p.topic_names = default_topic_names(k);
  p.initialization = std::move(fit.initialization);
  return p;
}

CtmState ctm_state_of(const CtmSettings& settings, CtmFitResult&& fit, Corpus&& corpus, bool keep_eta_cov) {
  CtmState s;
  EtaFitParts p = put_eta_fit(s, settings, std::move(fit), std::move(corpus), keep_eta_cov);
  s.sigma = std::move(p.sigma);
  s.sigma_estep = std::move(p.sigma_estep);
  return s;
}

}  // namespace merova
