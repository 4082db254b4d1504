#include "models/corex_s3/s3_model.hpp"

#include "core/modelfile/validate.hpp"

namespace merova {

std::string_view feature_importance_name(FeatureImportance f) {
  switch (f) {
    case FeatureImportance::Axial: return "axial";
    case FeatureImportance::Angular: return "angular";
    case FeatureImportance::Combined: return "combined";
  }
  return "axial";
}

std::optional<FeatureImportance> parse_feature_importance(std::string_view text) {
  if (text == "axial") return FeatureImportance::Axial;
  if (text == "angular") return FeatureImportance::Angular;
  if (text == "combined") return FeatureImportance::Combined;
  return std::nullopt;
}

void validate_record(const SemanticSignalSeparationModel& m) {
  const std::uint64_t k = m.num_topics;
  expect_rows("S3 components", m.components, k);
  expect_rows("S3 axial components", m.axial_components, k);
  expect_rows("S3 topic-word matrix", m.topic_word, k);
  const std::size_t v = m.components.cols;
  expect_cols("S3 axial components", m.axial_components, v);
  expect_cols("S3 topic-word matrix", m.topic_word, v);
  expect_cols("S3 source scores", m.source_scores, k);
  expect_rows("S3 document-topic matrix", m.doc_topic, m.source_scores.rows);
  expect_cols("S3 document-topic matrix", m.doc_topic, k);
  // The fit whitens finite embeddings (eigenvalues floored) and unmixes them with a matrix that
  // each iteration makes orthonormal again, so the sources (scaled to unit spread, the spread
  // floored) and their projections on the vocabulary are finite; the topic-word and
  // document-topic rows are their positive parts normalised, or uniform.
  expect_finite("S3 components", m.components);
  expect_finite("S3 axial components", m.axial_components);
  expect_finite("S3 topic-word matrix", m.topic_word);
  expect_finite("S3 source scores", m.source_scores);
  expect_finite("S3 document-topic matrix", m.doc_topic);
  expect_nonnegative("S3 topic-word matrix", m.topic_word);
  expect_nonnegative("S3 document-topic matrix", m.doc_topic);
}

}  // namespace merova
