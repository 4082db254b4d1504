// The fitted model of SemanticSignalSeparation as stored in its model file. Data only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/held.hpp"

namespace merova {

// Word-importance mode (the `feature_importance` keyword); stored as a variant index.
enum class FeatureImportance : std::uint32_t { Axial = 0, Angular = 1, Combined = 2 };
constexpr std::uint32_t enum_variants(FeatureImportance) { return 3; }
// "axial", "angular", "combined".
std::string_view feature_importance_name(FeatureImportance f);
// The mode named by `text`, or nothing for any other text.
std::optional<FeatureImportance> parse_feature_importance(std::string_view text);

struct SemanticSignalSeparationModel {
  std::uint64_t num_topics = 0;  // K, the number of axes
  FeatureImportance feature_importance = FeatureImportance::Axial;
  Matrix components;         // K x V: signed word importance under the mode
  Matrix axial_components;   // K x V: raw projection of the vocabulary onto each axis
  Matrix source_scores;      // D x K: signed document loadings
  Matrix topic_word;         // K x V: positive pole of components, rows summing to 1
  Matrix doc_topic;          // D x K: positive pole of source_scores, rows summing to 1
  std::vector<std::pair<std::uint64_t, double>> history;  // (iteration, convergence measure)
  bool converged = false;
  bool operator==(const SemanticSignalSeparationModel&) const = default;
};

template <class Archive>
void fields(Archive& a, SemanticSignalSeparationModel& m) {
  MatrixRows components{&m.components}, axial_components{&m.axial_components}, source_scores{&m.source_scores};
  MatrixRows topic_word{&m.topic_word}, doc_topic{&m.doc_topic};
  a(m.num_topics, m.feature_importance, components, axial_components, source_scores, topic_word, doc_topic, m.history,
    m.converged);
}

// K rows in the three K x V matrices, all of one width; the two D x K matrices agree.
void validate_record(const SemanticSignalSeparationModel& m);

}  // namespace merova
