#include "models/sts/sts_state.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

void expect_matrix(std::string_view what, const std::optional<SavedMatrix>& m, std::uint64_t rows,
                   std::uint64_t cols) {
  if (!m) invalid_model_file(fmt("a fitted record without {}", what));
  if (m->rows != rows || m->cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m->rows, m->cols, rows, cols));
}

void expect_row_block(std::string_view what, const std::vector<std::vector<double>>& rows, std::uint64_t k,
                      std::uint64_t v) {
  expect_length(what, rows.size(), k);
  for (const std::vector<double>& r : rows) expect_length(what, r.size(), v);
}

}  // namespace

void validate_record(const StsState& s) {
  if (!s.fitted) return;
  const std::uint64_t k = s.settings.num_topics, l = 2 * k - 1;
  if (k < 2) invalid_model_file(fmt("num_topics is {}, expected at least 2", k));
  if (!s.corpus) invalid_model_file("a fitted record without its corpus");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  expect_matrix("topic_word", s.topic_word, k, v);
  expect_matrix("doc_topic", s.doc_topic, d, k);
  expect_matrix("sentiment", s.sentiment, d, k);
  expect_matrix("eta_mean", s.eta_mean, d, l);
  if (s.eta_cov && (s.eta_cov->d0 != d || s.eta_cov->d1 != l || s.eta_cov->d2 != l))
    invalid_model_file(fmt("eta_cov is {} x {} x {}, expected {} x {} x {}", s.eta_cov->d0, s.eta_cov->d1,
                           s.eta_cov->d2, d, l, l));
  if (s.gamma)
    expect_matrix("gamma", s.gamma, s.feature_names.size(), l);
  else if (!s.feature_names.empty())
    invalid_model_file(fmt("{} feature names without gamma", s.feature_names.size()));
  expect_row_block("kappa_topic", s.kappa_topic, k, v);
  expect_row_block("kappa_sentiment", s.kappa_sentiment, k, v);
  expect_length("background", s.background.size(), v);
  expect_length("sigma", s.sigma.size(), l * l);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
}

}  // namespace merova

#include "core/base/checks.hpp"
#include "models/sts/sts_doc.hpp"

namespace merova {

std::vector<std::vector<double>> rows_of(const Matrix& m) {
  std::vector<std::vector<double>> out(m.rows);
  for (std::size_t r = 0; r < m.rows; ++r) out[r].assign(m.row(r).begin(), m.row(r).end());
  return out;
}

Matrix matrix_of_rows(const std::vector<std::vector<double>>& rows) {
  Matrix m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ensure(rows[r].size() == m.cols, "STS: ragged deviation rows");
    std::copy(rows[r].begin(), rows[r].end(), m.row(r).begin());
  }
  return m;
}

StsState sts_state_of(const StsSettings& settings, StsFitResult&& fit, Corpus&& corpus, bool keep_eta_cov,
                      std::vector<std::string>&& feature_names) {
  const std::size_t k = fit.num_topics, l = 2 * k - 1, d = fit.eta_mean.rows;
  StsState s;
  s.settings = settings;
  s.fitted = true;
  const StsContent content{&fit.kappa_topic, &fit.kappa_sentiment, fit.background, k};
  s.topic_word = SavedMatrix(sts_topic_word_at(content, 0.0));
  s.doc_topic = SavedMatrix(sts_doc_topic_rows(fit.eta_mean, k));
  s.sentiment = SavedMatrix(sts_sentiment_rows(fit.eta_mean, k));
  if (fit.gamma) s.gamma = SavedMatrix(std::move(*fit.gamma));
  if (keep_eta_cov) {
    Array3F32 cov{d, l, l, std::vector<float>(fit.eta_cov.data.size())};
    for (std::size_t i = 0; i < cov.data.size(); ++i) cov.data[i] = static_cast<float>(fit.eta_cov.data[i]);
    s.eta_cov = WidenedArray3F32(std::move(cov));
  } else {
    s.sigma_estep = std::move(fit.sigma_estep);
    s.kappa_topic_estep = rows_of(fit.kappa_topic_estep);
    s.kappa_sentiment_estep = rows_of(fit.kappa_sentiment_estep);
  }
  s.eta_mean = SavedMatrix(std::move(fit.eta_mean));
  s.feature_names = std::move(feature_names);
  s.kappa_topic = rows_of(fit.kappa_topic);
  s.kappa_sentiment = rows_of(fit.kappa_sentiment);
  s.background = std::move(fit.background);
  s.sigma = std::move(fit.sigma);
  s.corpus = std::move(corpus);
  s.bound_history = std::move(fit.bound_history);
  if (!s.bound_history.empty()) s.bound = s.bound_history.back();
  s.converged = fit.converged;
  s.topic_names = default_topic_names(k);
  s.initialization = std::move(fit.initialization);
  return s;
}

}  // namespace merova
