// The HLDA model file (kind 21): a fit with its settings, as the 17 fields of the file, its
// checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/hlda.hpp"

namespace merova {

// An empty alpha is filled with depth copies on load; beyond this depth the copies alone would
// be a large allocation, and no fitted file can have one (its paths hold depth ids each).
inline constexpr std::uint64_t kMaxFilledDepth = 1u << 16;

// An HLDA object's fit as its file keeps it: the fit, the constructor's settings and the
// `fitted` flag, with two values the fit's record derives (hlda_state_of). The file keeps
// topic_word and the corpus as optional values; `held` says which it held (a fit holds both).
struct HldaState : HldaFit {
  // level_prior, gem_mean and gem_scale kept as optionals (older files leave them out: the
  // Dirichlet prior, 0.5 and 100); alpha kept as a list older files leave empty.
  HldaSettings settings;
  bool fitted = false;
  double alpha_scalar = 0.1;    // alpha[0] when saved; fills an empty alpha on load
  std::uint64_t num_nodes = 0;  // topic_word's rows when saved
  bool alpha_filled = false;  // not stored: the file's alpha was empty (filled up to kMaxFilledDepth levels)
  HeldFields held{};

  bool operator==(const HldaState&) const = default;
};

// The per-level alpha of a record, kept as a list: an empty one restores as depth copies of
// alpha_scalar and sets alpha_filled (no copies beyond kMaxFilledDepth levels).
struct StoredLevelAlpha {
  using Stored = std::vector<double>;
  HldaState* s;
  const Stored& stored() const { return s->settings.alpha; }
  void restore(Stored&& alpha);
};

template <class Archive>
void fields(Archive& a, HldaState& s) {
  HldaSettings& o = s.settings;
  StoredLevelAlpha alpha{&s};
  StoredOptional<std::string> level_prior{&o.level_prior, "dirichlet"};
  StoredOptional<double> gem_mean{&o.gem_mean, 0.5}, gem_scale{&o.gem_scale, 100.0};
  Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held};
  Held<Corpus> corpus{&s.corpus, &s.held};
  a(o.depth, o.gamma, o.beta, s.alpha_scalar, o.seed, s.fitted, s.num_nodes, topic_word, s.node_levels,
    s.node_parents, s.doc_paths, corpus, s.topic_names, alpha, level_prior, gem_mean, gem_scale);
}

// The per-level alpha as given: none (0.1 at every level), one value for every level (a file
// that left its list empty holds alpha_scalar, `filled`), a list of one value per level, or,
// from a constructor, a value that is neither a float nor a list of floats (`invalid`).
struct LevelAlphaGiven {
  std::optional<double> scalar;
  std::optional<std::vector<double>> levels;
  bool invalid = false;
  bool filled = false;
};

// The constructor's checks in their order, on its keywords and on the settings a file held
// (its alpha as the file keeps it): depth >= 2 (a constructor's depth must also fit the memory
// its per-level values take), gamma and beta positive finite, level_prior "dirichlet" or "gem"
// (a constructor lower-cases it first), alpha a float or depth floats, every alpha positive
// finite, gem_mean in (0, 1), gem_scale positive finite.
HldaSettings checked_hlda_settings(HldaSettings s, const LevelAlphaGiven& alpha,
                                   SettingsFrom from = SettingsFrom::Keywords);

// Checks a decoded record before any object is built from it, with the absent values filled as
// load fills them: settings the constructor accepts (depth >= 2, gamma, beta and every alpha
// positive and finite, depth alpha values, level_prior "dirichlet" or "gem", gem_mean in (0, 1),
// gem_scale positive and finite); a fitted record holds its corpus and an N x V topic_word,
// N levels, parents and names (or no names), node 0 the root (level 0, parent -1), every other
// parent an id one level up, levels below depth, and for every document one path of depth ids
// from the root down, each the child of the one before. Faults are DecodeErrors.
void validate_record(const HldaState& s);

// The record of a fit: alpha_scalar is alpha[0] (0.1 for none), num_nodes topic_word's rows.
HldaState hlda_state_of(const HldaSettings& settings, HldaFit&& fit);

// The fit a fitted record holds (nullopt for an unfitted one), as the record of that fit;
// empty topic names become the defaults. The array's value count is checked first (its
// ValueError propagates).
std::optional<HldaState> hlda_fit_of(HldaState&& s);

}  // namespace merova
