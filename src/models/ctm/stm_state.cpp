/*
 * Checks a decoded STM record before it is used. A fitted record has its covariate arrays compared
 * with the topic, word, document, feature and group counts, and the first disagreement throws; the
 * settings are checked last, for unfitted records too.
 */
#include "models/ctm/stm_state.hpp"

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

void validate_fit(const StmState& s) {
  // Must come first: the lines below dereference the corpus and take one from the topic count
  // without checks of their own.
  validate_eta_record(s, "topic_covariance");
  const std::uint64_t k = s.settings.num_topics, k1 = k - 1;
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();

  const std::uint64_t p = s.feature_names.size();
  // With 10 topics and 4 feature names the effects must be 4 x 9. Names without effects are
  // refused as well, so neither can be present alone.
  if (s.gamma) {
    const Matrix& e = *s.gamma;
    if (e.rows != p || e.cols != k1)
      invalid_model_file(fmt("prevalence_effects is {} x {}, expected {} x {} (one row per feature name)", e.rows,
                             e.cols, p, k1));
  } else if (p != 0) {
    invalid_model_file(fmt("{} feature names without prevalence_effects", p));
  }

  const std::uint64_t g = s.groups.size();
  if (s.topic_word_by_group) {
    const Array3& b = *s.topic_word_by_group;
    if (g == 0 || b.d0 != g || b.d1 != k || b.d2 != v)
      invalid_model_file(fmt("topic_word_by_group is {} x {} x {}, expected {} x {} x {} (groups x topics x words)",
                             b.d0, b.d1, b.d2, g, k, v));
    // Softmax rows of the content weights, which a fit fits to finite expected counts.
    expect_finite("topic_word_by_group", std::span<const double>(b.data));
    expect_nonnegative("topic_word_by_group", std::span<const double>(b.data));
  } else if (g != 0) {
    invalid_model_file(fmt("{} content groups without topic_word_by_group", g));
  }
  if (s.content_kappa) {
    const ContentKappa& c = *s.content_kappa;  // its own record checked the common width
    if (g == 0) invalid_model_file("content_kappa without content groups");
    if (c.m.size() != v || c.kappa_topic.rows != k || c.kappa_cov.rows != g)
      invalid_model_file(fmt("content_kappa is for {} topics, {} groups and {} words, expected {}, {} and {}",
                             c.kappa_topic.rows, c.kappa_cov.rows, c.m.size(), k, g, v));
  }
  // Empty is accepted because a file may end before this field. Entries are group indices, so G =
  // 3 allows 0 to 2, and a record without groups cannot carry entries.
  if (!s.doc_groups.empty()) {
    expect_length("doc_groups", s.doc_groups.size(), d);
    for (std::uint64_t group : s.doc_groups) expect_below("doc_groups entry", group, g);
  }
}

}  // namespace

void validate_record(const StmState& s) {
  if (s.fitted) validate_fit(s);
  stored_settings_check([&] { checked_ctm_settings(s.settings); });
}

}  // namespace merova
