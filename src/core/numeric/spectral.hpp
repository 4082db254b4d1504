// Anchor-word spectral initialiser: K starting topic-word rows from word co-occurrence.
// Deterministic: large vocabularies use a random projection of width 1024 whose generator has
// a fixed built-in key, never a model seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

inline constexpr std::size_t kSpectralProjectionWidth = 1024;

// K x V rows (each a distribution over the vocabulary), or absent when V < K, when no
// document has two tokens, or when anchor selection runs out of residual (squared norm below
// 1e-12). Uses the projected statistics when V > projection_threshold. A word id >= V is an
// InternalError. Polls `progress` every few milliseconds of work (it may throw to stop).
std::optional<Matrix> spectral_init(std::span<const std::vector<std::uint32_t>> docs, std::size_t k,
                                     std::size_t v, std::size_t projection_threshold, Progress& progress);

// One Gram-Schmidt step of anchor selection: removes the direction of row `a` (normalised)
// from every row of `m`, row `a` included; nothing when that row's norm is not > 1e-12.
void project_out_anchor(Matrix& m, std::size_t a);

}  // namespace merova
