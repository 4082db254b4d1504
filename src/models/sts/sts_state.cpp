/*
 * Builds the stored record of a fitted model and checks records for consistent shapes and finite
 * values. A new fit is moved into the state by hold_sts_fit, which then derives the topic-word
 * rows, proportions and sentiments from it. For stored rows, take_rows packs them into a matrix or
 * notes their uneven lengths, and validate_record later reports those as a shape error. The checks
 * measure everything against the topic count, the vocabulary and the number of documents.
 */
#include "models/sts/sts_state.hpp"

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/sts/sts_doc.hpp"

namespace merova {

namespace {

void expect_matrix(std::string_view what, const Matrix& m, bool held, std::uint64_t rows, std::uint64_t cols) {
  if (!held) invalid_model_file(fmt("a fitted record without {}", what));
  if (m.rows != rows || m.cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.cols, rows, cols));
}

// k rows of v values, as the file held them (their lengths in `ragged` where they differ).
void expect_row_block(std::string_view what, const Matrix& m, const std::vector<std::uint64_t>& ragged,
                      std::uint64_t k, std::uint64_t v) {
  // Lengths are recorded only when they differ, so they cannot all equal v and one of these checks
  // has to fail. The matrix is empty in that case, and testing its shape would hide the real row
  // length.
  if (!ragged.empty()) {
    expect_length(what, ragged.size(), k);
    for (std::uint64_t n : ragged) expect_length(what, n, v);
    return;
  }
  expect_length(what, m.rows, k);
  if (m.rows > 0) expect_length(what, m.cols, v);
}

}  // namespace

void take_rows(std::vector<std::vector<double>>&& rows, Matrix& value, std::vector<std::uint64_t>& ragged) {
  value = Matrix();
  ragged.clear();
  if (rows.empty()) return;
  const std::size_t cols = rows[0].size();
  for (const std::vector<double>& r : rows)
    if (r.size() != cols) {
      // Every length is recorded, not just the odd one, so the row count can still be checked:
      // rows of 5, 5 and 4 values leave an empty matrix and the list 5, 5, 4.
      for (const std::vector<double>& each : rows) ragged.push_back(each.size());
      return;
    }
  value = Matrix(rows.size(), cols);
  for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), value.row(r).begin());
}

StsSettings checked_sts_settings(StsSettings s) {
  // One topic would give an eta of length 1 with no prevalence component at all, since k - 1 is 0.
  if (s.num_topics < 2) throw_value_error("num_topics must be >= 2");
  return s;
}

namespace {

void validate_fit(const StsState& s) {
  // For k = 0 the unsigned l wraps round to a huge number, so k has to be checked before l is
  // used. Likewise the corpus must be known to exist before v and d are read from it.
  const std::uint64_t k = s.settings.num_topics, l = 2 * k - 1;
  if (k < 2) invalid_model_file(fmt("num_topics is {}, expected at least 2", k));
  if (!s.corpus) invalid_model_file("a fitted record without its corpus");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  expect_matrix("topic_word", s.topic_word, s.held(s.topic_word), k, v);
  expect_matrix("doc_topic", s.doc_topic, s.held(s.doc_topic), d, k);
  expect_matrix("sentiment", s.sentiment, s.held(s.sentiment), d, k);
  expect_matrix("eta_mean", s.eta_mean, s.held(s.eta_mean), d, l);
  const std::optional<WidenedArray3F32>& cov = s.kept_eta_cov;
  if (cov && (cov->d0 != d || cov->d1 != l || cov->d2 != l))
    invalid_model_file(fmt("eta_cov is {} x {} x {}, expected {} x {} x {}", cov->d0, cov->d1, cov->d2, d, l, l));
  // Gamma has one row per covariate and one column per eta component, so 4 features and 3 topics
  // need 4 x 5. Without gamma the feature names must be empty too.
  if (s.gamma)
    expect_matrix("gamma", *s.gamma, true, s.feature_names.size(), l);
  else if (!s.feature_names.empty())
    invalid_model_file(fmt("{} feature names without gamma", s.feature_names.size()));
  expect_row_block("kappa_topic", s.kappa_topic, s.ragged_kappa_topic, k, v);
  expect_row_block("kappa_sentiment", s.kappa_sentiment, s.ragged_kappa_sentiment, k, v);
  expect_length("background", s.background.size(), v);
  // Sigma is stored flat, so only its total size can be checked: 25 values for 3 topics.
  expect_length("sigma", s.sigma.size(), l * l);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  // The proportions and sentiments are read off the means and the topics are a softmax of the
  // content weights: finite while what they are made from is.
  if (all_finite(s.eta_mean.data)) {
    expect_finite("doc_topic", s.doc_topic);
    expect_finite("sentiment", s.sentiment);
  }
  // A document with words keeps the L-BFGS minimiser of its posterior from a finite start, which
  // takes only points of finite value; one without words takes its prior mean, its covariates
  // times gamma, which a prevalence design of extreme scale can leave non-finite.
  for (std::uint64_t i = 0; i < d; ++i)
    if (!s.corpus->docs[i].empty()) expect_finite_row("eta_mean", s.eta_mean, i);
  if (all_finite(s.background) && all_finite(s.kappa_topic.data) && all_finite(s.kappa_sentiment.data))
    expect_finite("topic_word", s.topic_word);
}

}  // namespace

void validate_record(const StsState& s) {
  // The fit is checked only when there is one, while the settings must be valid in an unfitted
  // record as well.
  if (s.fitted) validate_fit(s);
  stored_settings_check([&] { checked_sts_settings(s.settings); });
}

void hold_sts_fit(StsState& s, const StsSettings& settings, StsFitResult&& fit, Corpus&& corpus, bool keep_eta_cov,
                  std::vector<std::string>&& feature_names) {
  // The sizes are read before the next line moves the matrices out of fit.
  const std::size_t k = fit.num_topics, l = 2 * k - 1, d = fit.eta_mean.rows;
  static_cast<StsFitResult&>(s) = std::move(fit);
  s.settings = settings;
  s.fitted = true;
  // The content holds pointers and a span, so it must refer to the matrices now owned by s and not
  // to the emptied fit. It is used only for the call below.
  const StsContent content{&s.kappa_topic, &s.kappa_sentiment, s.background, k};
  // At level 0 the sentiment term vanishes, so these rows are the softmax of the background plus
  // kappa_topic, the word distribution of a document with neutral sentiment.
  s.topic_word = sts_topic_word_at(content, 0.0);
  s.doc_topic = sts_doc_topic_rows(s.eta_mean, k);
  s.sentiment = sts_sentiment_rows(s.eta_mean, k);
  // Kept covariances are narrowed to float, and the E-step copies of sigma and both kappas are
  // then cleared; otherwise those copies stay in the record. The double-precision covariances are
  // released either way, and only after this block has read them.
  if (keep_eta_cov) {
    Array3F32 cov{d, l, l, std::vector<float>(s.eta_cov.data.size())};
    for (std::size_t i = 0; i < cov.data.size(); ++i) cov.data[i] = static_cast<float>(s.eta_cov.data[i]);
    s.kept_eta_cov = WidenedArray3F32(std::move(cov));
    s.sigma_estep = {};
    s.kappa_topic_estep = Matrix();
    s.kappa_sentiment_estep = Matrix();
  }
  s.eta_cov = Matrix();
  s.feature_names = std::move(feature_names);
  s.corpus = std::move(corpus);
  s.topic_names = default_topic_names(k);
}

}  // namespace merova
