/*
 * Validates MGLDA settings and stored records, and turns a fresh fit into a record and a loaded
 * record back into a fit. Constructor keywords and file settings go through the same checks, with
 * `from` choosing how a fault is reported. A decoded record is checked against its own corpus and
 * topic counts. Because a stored record may lack topic names, the conversion back to a fit fills
 * them in by the same naming used when the record was made.
 */
#include "models/multiview/mglda_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

MgLdaSettings checked_mglda_settings(MgLdaSettings s, SettingsFrom from) {
  constexpr const char* kTopics = "num_global_topics and num_local_topics must both be >= 1";
  if (s.num_global_topics == 0) refuse_setting(from, kTopics, "num_global_topics is 0");
  if (s.num_local_topics == 0) refuse_setting(from, kTopics, "num_local_topics is 0");
  auto window_fault = [&] { return fmt("window is {}, expected 1 to {}", s.window, kMgLdaMaxWindow); };
  if (s.window == 0) refuse_setting(from, "window (T) must be >= 1", window_fault());
  // A token's window offset is held in 8 bits.
  if (s.window > kMgLdaMaxWindow)
    refuse_setting(from, fmt("window (T) must be <= {} (got {})", kMgLdaMaxWindow, s.window), window_fault());
  const std::pair<const char*, double> priors[] = {
      {"alpha_global", s.alpha_global}, {"alpha_local", s.alpha_local}, {"alpha_mix_global", s.alpha_mix_global},
      {"alpha_mix_local", s.alpha_mix_local}, {"beta_global", s.beta_global}, {"beta_local", s.beta_local},
      {"gamma", s.gamma}};
  // The test is negated as a whole so that NaN is refused along with infinities, zero and negative
  // values. The first bad prior in list order is the one reported.
  for (const auto& [name, value] : priors)
    if (!(std::isfinite(value) && value > 0.0))
      refuse_setting(from, fmt("{} must be finite and > 0", name), not_positive_finite(name, value));
  return s;
}

void validate_record(const MgLdaSettings& s) {
  // The checked copy is dropped, since only a refusal matters here.
  stored_settings_check([&] { checked_mglda_settings(s, SettingsFrom::File); });
}

void validate_record(const MgLdaState& s) {
  // An unfitted record passes with nothing else checked, so its matrices, labels and corpus must
  // not be relied on.
  if (!s.fitted) return;

  if (!s.held(s.corpus)) invalid_model_file("a fitted state has no corpus");
  const Corpus& c = s.corpus;
  const std::uint64_t kg = s.settings.num_global_topics, kl = s.settings.num_local_topics;
  // A wrapped sum is smaller than either term: kg = UINT64_MAX with kl = 2 gives 1, so kt
  // saturates instead of matching a one-topic matrix.
  const std::uint64_t kt = kg + kl < kg ? UINT64_MAX : kg + kl;  // a damaged file may hold any counts
  const std::uint64_t v = c.vocabulary.size(), d = c.docs.size();
  expect_length("vocabulary", s.vocabulary.size(), v);
  if (s.vocabulary != c.vocabulary) invalid_model_file("vocabulary differs from the corpus vocabulary");
  expect_length("doc_names", s.doc_names.size(), d);
  // Missing names are allowed because mg_lda_fit_of supplies defaults; a partial list is not.
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), kt);
  expect_matrix_shape("global_topic_word", s.global_topic_word, s.held(s.global_topic_word), kg, v);
  expect_matrix_shape("local_topic_word", s.local_topic_word, s.held(s.local_topic_word), kl, v);
  expect_matrix_shape("topic_word", s.topic_word, s.held(s.topic_word), kt, v);
  expect_matrix_shape("doc_topic", s.doc_topic, s.held(s.doc_topic), d, kt);
  expect_matrix_shape("global_doc_topic", s.global_doc_topic, s.held(s.global_doc_topic), d, kg);
  // Smoothed count ratios, all of them.
  expect_finite("global_topic_word", s.global_topic_word);
  expect_finite("local_topic_word", s.local_topic_word);
  expect_finite("topic_word", s.topic_word);
  expect_finite("doc_topic", s.doc_topic);
  expect_finite("global_doc_topic", s.global_doc_topic);
}

std::vector<std::string> mg_lda_topic_names(std::uint64_t kg, std::uint64_t kl) {
  std::vector<std::string> names = default_names("global_", kg);
  for (std::string& n : default_names("local_", kl)) names.push_back(std::move(n));
  return names;
}

MgLdaState mg_lda_state_of(Corpus&& corpus, MgLdaFit&& fit) {
  // This refers into `fit`, so both counts must be read before `fit` is moved from below.
  const MgLdaSettings& o = fit.settings;
  std::vector<std::string> topic_names = mg_lda_topic_names(o.num_global_topics, o.num_local_topics);
  std::vector<std::string> doc_names = default_doc_names(corpus.docs.size());
  // Copied, not moved: the record keeps the vocabulary twice, and validate_record demands that the
  // two be equal.
  std::vector<std::string> vocabulary = corpus.vocabulary;
  return MgLdaState{std::move(fit), true, std::move(topic_names), std::move(doc_names), std::move(vocabulary),
                    std::move(corpus)};
}

std::optional<MgLdaState> mg_lda_fit_of(MgLdaState&& s) {
  if (!s.fitted) return std::nullopt;
  if (s.topic_names.empty())
    s.topic_names = mg_lda_topic_names(s.settings.num_global_topics, s.settings.num_local_topics);
  // The move lets the optional take over the matrices and the corpus instead of copying them.
  return std::move(s);
}

}  // namespace merova
