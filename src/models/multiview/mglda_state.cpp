#include "models/multiview/mglda_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const MgLdaSettings& s) {
  if (s.num_global_topics < 1) invalid_model_file("num_global_topics is 0");
  if (s.num_local_topics < 1) invalid_model_file("num_local_topics is 0");
  if (s.window < 1 || s.window > kMgLdaMaxWindow)
    invalid_model_file(fmt("window is {}, expected 1 to {}", s.window, kMgLdaMaxWindow));
  expect_positive_finite("alpha_global", s.alpha_global);
  expect_positive_finite("alpha_local", s.alpha_local);
  expect_positive_finite("alpha_mix_global", s.alpha_mix_global);
  expect_positive_finite("alpha_mix_local", s.alpha_mix_local);
  expect_positive_finite("beta_global", s.beta_global);
  expect_positive_finite("beta_local", s.beta_local);
  expect_positive_finite("gamma", s.gamma);
}

void validate_record(const MgLdaState& s) {
  if (!s.fitted) return;

  if (!s.corpus) invalid_model_file("a fitted state has no corpus");
  const Corpus& c = *s.corpus;
  const std::uint64_t kg = s.settings.num_global_topics, kl = s.settings.num_local_topics;
  const std::uint64_t kt = kg + kl < kg ? UINT64_MAX : kg + kl;  // a damaged file may hold any counts
  const std::uint64_t v = c.vocabulary.size(), d = c.docs.size();
  expect_length("vocabulary", s.vocabulary.size(), v);
  if (s.vocabulary != c.vocabulary) invalid_model_file("vocabulary differs from the corpus vocabulary");
  expect_length("doc_names", s.doc_names.size(), d);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), kt);
  expect_matrix_shape("global_topic_word", s.global_topic_word, kg, v);
  expect_matrix_shape("local_topic_word", s.local_topic_word, kl, v);
  expect_matrix_shape("topic_word", s.topic_word, kt, v);
  expect_matrix_shape("doc_topic", s.doc_topic, d, kt);
  expect_matrix_shape("global_doc_topic", s.global_doc_topic, d, kg);
}

std::vector<std::string> mg_lda_topic_names(std::uint64_t kg, std::uint64_t kl) {
  std::vector<std::string> names = default_names("global_", kg);
  for (std::string& n : default_names("local_", kl)) names.push_back(std::move(n));
  return names;
}

MgLdaState mg_lda_state_of(const MgLdaSettings& o, Corpus&& corpus, MgLdaFit&& fit) {
  MgLdaState s;
  s.settings = o;
  s.fitted = true;
  s.topic_names = mg_lda_topic_names(o.num_global_topics, o.num_local_topics);
  s.doc_names = default_doc_names(corpus.docs.size());
  s.vocabulary = corpus.vocabulary;
  s.corpus = std::move(corpus);
  s.global_topic_word = std::move(fit.global_topic_word);
  s.local_topic_word = std::move(fit.local_topic_word);
  s.topic_word = std::move(fit.topic_word);
  s.doc_topic = std::move(fit.doc_topic);
  s.global_doc_topic = std::move(fit.global_doc_topic);
  s.global_fraction = fit.global_fraction;
  s.fit_history = std::move(fit.fit_history);
  s.converged = fit.converged;
  return s;
}

void complete_mg_lda_state(MgLdaState& s) {
  if (s.topic_names.empty())
    s.topic_names = mg_lda_topic_names(s.settings.num_global_topics, s.settings.num_local_topics);
  if (!s.global_fraction) s.global_fraction = 0.0;
  if (!s.fit_history) s.fit_history.emplace();
  if (!s.converged) s.converged = false;
}

}  // namespace merova
