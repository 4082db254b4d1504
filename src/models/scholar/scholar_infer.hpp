// What a fitted Scholar answers with: held-out topic proportions (one deterministic encoder
// pass per document over its bag and its feature row), class probabilities from the
// classifier on those proportions, and the covariate and content effects.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "models/scholar/scholar_fit.hpp"

namespace merova {

// The feature rows of n documents: covariate row i (P values), then content row i (C values,
// read only when the fit has content).
Matrix scholar_features(const ScholarFit& fit, const Matrix& covariates, const Matrix& content, std::size_t n);

// One row of K proportions per document (the first min(docs, rows) documents); polls
// `progress` between blocks of documents (a stop throws out).
Matrix scholar_doc_topic(const ScholarFit& fit, std::span<const std::vector<std::uint32_t>> docs,
                         const Matrix& covariates, const Matrix& content, Progress& progress);
// One row of L class probabilities per document (rows of width 0 without labels); polls as
// scholar_doc_topic.
Matrix scholar_class_probs(const ScholarFit& fit, std::span<const std::vector<std::uint32_t>> docs,
                           const Matrix& covariates, const Matrix& content, Progress& progress);
// P x K: entry [p][k] is covariate_weights[k][p].
Matrix scholar_covariate_effects(const ScholarFit& fit);
// C x V: the content deviations.
Matrix scholar_content_effects(const ScholarFit& fit);

}  // namespace merova
