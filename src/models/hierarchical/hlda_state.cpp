#include "models/hierarchical/hlda_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/hierarchical_records.hpp"

namespace merova {

namespace {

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

void validate_record(const HldaState& s) {
  const HldaSettings& o = s.settings;
  if (o.depth < 2) invalid_model_file(fmt("depth is {} (at least 2)", o.depth));
  expect_positive_finite({{"gamma", o.gamma}, {"beta", o.beta}});
  if (s.alpha_filled) {
    expect_positive_finite({{"alpha_scalar", s.alpha_scalar}});
    if (o.depth > kMaxFilledDepth) invalid_model_file(fmt("alpha is empty and depth is {}", o.depth));
  } else {
    expect_length("alpha", o.alpha.size(), o.depth);
    for (double a : o.alpha) expect_positive_finite({{"alpha", a}});
  }
  if (o.level_prior != "dirichlet" && o.level_prior != "gem")
    invalid_model_file(fmt("level_prior is \"{}\" (\"dirichlet\" or \"gem\")", o.level_prior));
  if (!(o.gem_mean > 0.0 && o.gem_mean < 1.0))
    invalid_model_file(fmt("gem_mean {} is not strictly between 0 and 1", o.gem_mean));
  expect_positive_finite({{"gem_scale", o.gem_scale}});
  if (!s.fitted) return;
  if (!s.held(s.corpus)) invalid_model_file("a fitted HLDA has no training corpus");
  if (!s.held(s.topic_word)) invalid_model_file("a fitted HLDA has no topic_word");
  check_tree(s);
}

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
  const HldaSettings settings = std::move(s.settings);
  return hlda_state_of(settings, std::move(s));
}

}  // namespace merova
