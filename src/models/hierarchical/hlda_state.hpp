// The HLDA model file (kind 21): the record's 17 fields in file order, its checks, and the
// conversions between it and a fitted object (settings + HldaFit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/hierarchical/hlda.hpp"

namespace merova {

struct HldaState {
  std::uint64_t depth = 3;
  double gamma = 1.0;
  double beta = 0.01;
  double alpha_scalar = 0.1;  // alpha[0] when saved; fills an empty alpha on load
  std::uint64_t seed = 13;
  bool fitted = false;
  std::uint64_t num_nodes = 0;
  std::optional<SavedArray2> topic_word;  // N x V
  std::vector<std::uint64_t> node_levels;
  std::vector<std::int64_t> node_parents;  // -1 for the root
  std::vector<std::vector<std::uint64_t>> doc_paths;
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;  // N, or empty for the defaults
  std::vector<double> alpha;             // depth entries, or empty for depth copies of alpha_scalar
  std::optional<std::string> level_prior;  // "dirichlet" when absent
  std::optional<double> gem_mean;          // 0.5 when absent
  std::optional<double> gem_scale;         // 100 when absent

  bool operator==(const HldaState&) const = default;
};

template <class Archive>
void fields(Archive& a, HldaState& s) {
  a(s.depth, s.gamma, s.beta, s.alpha_scalar, s.seed, s.fitted, s.num_nodes, s.topic_word, s.node_levels,
    s.node_parents, s.doc_paths, s.corpus, s.topic_names, s.alpha, s.level_prior, s.gem_mean, s.gem_scale);
}

// Checks a decoded record before any object is built from it, with the absent values filled as
// load fills them: settings the constructor accepts (depth >= 2, gamma, beta and every alpha
// positive and finite, depth alpha values, level_prior "dirichlet" or "gem", gem_mean in (0, 1),
// gem_scale positive and finite); a fitted record holds its corpus and an N x V topic_word,
// N levels, parents and names (or no names), node 0 the root (level 0, parent -1), every other
// parent an id one level up, levels below depth, and for every document one path of depth ids
// from the root down, each the child of the one before. Faults are DecodeErrors.
void validate_record(const HldaState& s);

// The record of a fitted object.
HldaState hlda_state_of(const HldaSettings& settings, const HldaFit& fit);

// The settings a record restores: an empty alpha becomes depth copies of alpha_scalar, absent
// GEM settings their defaults.
HldaSettings hlda_settings_of(const HldaState& s);

// The fit a fitted record holds (nullopt for an unfitted one); empty topic names become the
// defaults. The array is rebuilt first (its ValueError propagates).
std::optional<HldaFit> hlda_fit_of(HldaState&& s);

}  // namespace merova
