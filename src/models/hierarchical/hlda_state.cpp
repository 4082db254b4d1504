/*
 * Checks the settings and saved tree of a hierarchical LDA model, and converts between a fit and
 * the record kept in a model file. One routine checks settings from both sources: for constructor
 * keywords it also fills the per-level alphas, for a file it only checks them. On loading,
 * restoring an empty alpha list sets alpha_filled, which validate_record reads to choose between
 * the scalar and the list. The tree is checked only for a fitted record.
 */
#include "models/hierarchical/hlda_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/unicode.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/hierarchical_records.hpp"

namespace merova {

namespace {

// Lengths are compared before any element is read, and N == 0 is refused before node 0 is looked
// at, so the indexing stays in range.
void check_tree(const HldaState& s) {
  const std::uint64_t N = s.num_nodes;
  expect_saved_dims("topic_word", s.topic_word, N, s.corpus.num_words());
  expect_length("node_levels", s.node_levels.size(), N);
  expect_length("node_parents", s.node_parents.size(), N);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), N);
  if (N == 0) invalid_model_file("a fitted HLDA has no nodes");
  if (s.node_levels[0] != 0 || s.node_parents[0] != -1)
    invalid_model_file(fmt("node 0 has level {} and parent {}, expected the root (level 0, parent -1)",
                           s.node_levels[0], s.node_parents[0]));
  // A parent id may be larger than its child's, because pruning moves the last node into a freed
  // id. Requiring each level to be the parent's plus one still rules out cycles: going up, the
  // level drops at every step until node 0.
  for (std::uint64_t k = 1; k < N; ++k) {
    const std::int64_t p = s.node_parents[k];
    if (p < 0 || static_cast<std::uint64_t>(p) >= N)
      invalid_model_file(fmt("node {} has parent {} (must be a node id below {})", k, p, N));
    if (s.node_levels[k] >= s.settings.depth)
      invalid_model_file(fmt("node {} has level {} (must be below depth {})", k, s.node_levels[k], s.settings.depth));
    if (s.node_levels[k] != s.node_levels[static_cast<std::size_t>(p)] + 1)
      invalid_model_file(fmt("node {} at level {} has parent {} at level {} (a parent is one level up)", k,
                             s.node_levels[k], p, s.node_levels[static_cast<std::size_t>(p)]));
  }
  expect_length("doc_paths", s.doc_paths.size(), s.corpus.num_docs());
  for (std::size_t d = 0; d < s.doc_paths.size(); ++d) {
    const std::vector<std::uint64_t>& path = s.doc_paths[d];
    expect_length(fmt("the path of document {}", d), path.size(), s.settings.depth);
    for (std::size_t l = 0; l < path.size(); ++l) {
      const std::uint64_t k = path[l];
      // The k < N test comes first because it guards both lookups. With depth 3, the path 0, 4, 2
      // passes when node 4 has level 1 and parent 0, and node 2 has level 2 and parent 4.
      const bool below = l == 0 ? k == 0
                                : k < N && s.node_levels[k] == l &&
                                      s.node_parents[k] == static_cast<std::int64_t>(path[l - 1]);
      if (!below)
        invalid_model_file(fmt("the path of document {} holds node {} at level {} (a path runs from the root "
                               "down through each node's child)",
                               d, k, l));
    }
  }
}


}  // namespace

HldaSettings checked_hlda_settings(HldaSettings s, const LevelAlphaGiven& alpha, SettingsFrom from) {
  const bool file = from == SettingsFrom::File;
  if (!file) s.level_prior = to_lower_full(s.level_prior);
  if (s.depth < 2) refuse_setting(from, "depth must be >= 2", fmt("depth is {} (at least 2)", s.depth));
  if (!file) {
    // The per-level alphas are allocated below: a depth no fit could hold is refused first. Per
    // level a fit needs the alphas, their copies in its settings and level prior, and at least
    // two path rows; beyond memory that is a MemoryError before any of them exists. (A file's
    // depth is bounded by the alpha it holds.)
    if (s.depth > UINT32_MAX) throw_value_error("depth is too large to allocate");
    // With 8-byte doubles and sizes this is 24 + 2 * 12 = 48 bytes a level, so a depth of 1000000
    // plans for 48 MB.
    MemoryPlan()
        .add("depth", {s.depth}, 3 * sizeof(double) + 2 * (sizeof(std::size_t) + sizeof(std::uint32_t)))
        .check();
  }
  for (const auto& [name, value] : {std::pair{"gamma", s.gamma}, std::pair{"beta", s.beta}})
    if (!positive_finite(value)) refuse_setting(from, "gamma, beta must be > 0", not_positive_finite(name, value));
  auto check_level_prior = [&] {
    if (s.level_prior != "gem" && s.level_prior != "dirichlet")
      refuse_setting(from, "level_prior must be \"dirichlet\" or \"gem\"",
                     fmt("level_prior is \"{}\" (\"dirichlet\" or \"gem\")", s.level_prior));
  };
  // A constructor checks level_prior before the alphas, a file (as it always has) after.
  if (!file) check_level_prior();
  if (alpha.invalid) throw_value_error("alpha must be a float or a list of floats");
  constexpr const char* kEveryAlpha = "every alpha must be finite and > 0";
  if (alpha.levels) {
    const std::vector<double>& levels = *alpha.levels;
    if (levels.size() != s.depth) {
      if (file) expect_length("alpha", levels.size(), s.depth);
      throw_value_error(fmt("alpha as a list must have length depth={} (got {})", s.depth, levels.size()));
    }
    for (double a : levels)
      if (!positive_finite(a)) refuse_setting(from, kEveryAlpha, not_positive_finite("alpha", a));
    if (!file) s.alpha = levels;
  } else {
    const double a = alpha.scalar.value_or(0.1);
    if (!positive_finite(a)) refuse_setting(from, kEveryAlpha, not_positive_finite("alpha_scalar", a));
    // StoredLevelAlpha::restore leaves alpha empty beyond the limit, so such a record is refused
    // here: depth 65536 passes, 65537 does not.
    if (file && alpha.filled && s.depth > kMaxFilledDepth)
      invalid_model_file(fmt("alpha is empty and depth is {}", s.depth));
    if (!file) s.alpha.assign(s.depth, a);
  }
  if (file) check_level_prior();
  // Both ends are excluded: in the GEM level weights a mean of 0 would give a level without tokens
  // the stop factor 0, whose logarithm is -infinity. NaN fails the comparisons too.
  if (!(std::isfinite(s.gem_mean) && s.gem_mean > 0.0 && s.gem_mean < 1.0))
    refuse_setting(from, "gem_mean must be strictly between 0 and 1",
                   fmt("gem_mean {} is not strictly between 0 and 1", s.gem_mean));
  if (!positive_finite(s.gem_scale))
    refuse_setting(from, "gem_scale must be finite and > 0", not_positive_finite("gem_scale", s.gem_scale));
  return s;
}

void validate_record(const HldaState& s) {
  const HldaSettings& o = s.settings;
  LevelAlphaGiven alpha;
  alpha.filled = s.alpha_filled;
  if (s.alpha_filled)
    alpha.scalar = s.alpha_scalar;
  else
    alpha.levels = o.alpha;
  // The returned settings are dropped, since only a refusal matters here; restore has already
  // filled the record's own alpha.
  stored_settings_check([&] { checked_hlda_settings(o, alpha, SettingsFrom::File); });
  if (!s.fitted) return;
  if (!s.held(s.corpus)) invalid_model_file("a fitted HLDA has no training corpus");
  if (!s.held(s.topic_word)) invalid_model_file("a fitted HLDA has no topic_word");
  check_tree(s);
}

// Reads depth and alpha_scalar, so both must be decoded before alpha, as the order in fields
// ensures.
void StoredLevelAlpha::restore(Stored&& alpha) {
  s->alpha_filled = alpha.empty();
  if (!s->alpha_filled)
    s->settings.alpha = std::move(alpha);
  else if (s->settings.depth <= kMaxFilledDepth)
    s->settings.alpha.assign(s->settings.depth, s->alpha_scalar);
  else
    s->settings.alpha.clear();
}

HldaState hlda_state_of(const HldaSettings& settings, HldaFit&& fit) {
  HldaState s{std::move(fit), settings, true};
  s.alpha_scalar = settings.alpha.empty() ? 0.1 : settings.alpha[0];
  s.num_nodes = s.topic_word.rows;
  return s;
}

std::optional<HldaState> hlda_fit_of(HldaState&& s) {
  check_held_matrix(s.topic_word, s.held(s.topic_word));
  if (!s.fitted) return std::nullopt;
  expect_finite("topic_word", s.topic_word);  // the nodes' smoothed count ratios
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.num_nodes);
  // The settings are taken out because the call below passes on only the HldaFit part of s. The
  // new record starts with alpha_filled false and derives alpha_scalar and num_nodes again.
  const HldaSettings settings = std::move(s.settings);
  return hlda_state_of(settings, std::move(s));
}

}  // namespace merova
