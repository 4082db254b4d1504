// Topic proportions of a new reply forest with every fitted global held fixed. A document's
// prior mean needs only its parent's and thread root's means, so the documents are visited once
// in breadth-first order (roots first, in index order), each minimised from its prior mean.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

struct TransformInputs {
  bool is_blend = false;
  double blend_alpha = 0.0, blend_beta = 0.0;
  std::optional<Array3> content_rows;                 // G_c x K x V
  std::optional<std::vector<std::uint64_t>> content_levels;  // N, with content_rows
  std::vector<std::vector<std::uint32_t>> docs;       // N, ids below V
  std::vector<std::int64_t> parents;                  // N, -1 for a root; a valid forest
  std::vector<std::uint64_t> groups;                  // N, rows of `anchors`
  Matrix topic_word;                                  // K x V
  Matrix anchors;                                     // G x (K-1)
  std::vector<double> edge_precision, root_precision;  // (K-1)^2
  double kappa = 0.3;
};

// N x K proportions, rows in input order. Sequential; no team. Polls `progress` between
// documents (a stop throws out).
Matrix transform_reply_forest(const TransformInputs& in, Progress& progress);

// Every document after its parent: roots in ascending index, then children breadth-first, each
// document's children in ascending index.
std::vector<std::uint64_t> reply_visit_order(std::span<const std::int64_t> parents);

}  // namespace merova
