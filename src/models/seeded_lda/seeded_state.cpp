#include "models/seeded_lda/seeded_state.hpp"

#include <cmath>
#include <limits>

#include "core/base/format.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

void check_setting(bool ok, const char* name, double value) {
  if (!ok) invalid_model_file(fmt("{} {} is out of range", name, value));
}

}  // namespace

void validate_record(const SeededState& s) {
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  check_setting(positive(s.alpha), "alpha", s.alpha);
  check_setting(positive(s.beta), "beta", s.beta);
  check_setting(std::isfinite(s.weight) && s.weight >= 0.0 && s.weight <= 1.0, "weight", s.weight);
  if (!seed_prior_from_name(s.seed_prior)) invalid_model_file(fmt("unknown seed_prior {}", quote_escaped(s.seed_prior)));
  if (s.seed_match != "fixed" && s.seed_match != "glob" && s.seed_match != "regex")
    invalid_model_file(fmt("unknown seed_match {}", quote_escaped(s.seed_match)));
  if (s.use_warp && s.use_cvb0) invalid_model_file("both sampler flags are set");
  expect_length("seed_words", s.seed_words.size(), s.seed_names.size());
  const std::uint64_t seeded = s.seed_names.size();
  if (seeded == 0) invalid_model_file("no seeded topics");
  if (s.residual > std::numeric_limits<std::uint64_t>::max() - seeded || seeded + s.residual < 2)
    invalid_model_file(fmt("residual {} with {} seeded topics is not a valid topic count", s.residual, seeded));
  const std::uint64_t k = seeded + s.residual;
  expect_length("topic_names", s.topic_names.size(), k);
  expect_estimate_extents(k, s.corpus, s.topic_word, s.doc_topic, s.theta_draws);
}

SeededState seeded_state_of(const SeededSettings& st, const SeededResult& fit) {
  SeededState s;
  s.num_topics = st.num_topics();
  s.alpha = st.alpha;
  s.beta = st.beta;
  s.weight = st.weight;
  s.seed = st.seed;
  s.fitted = true;
  s.topic_names = fit.topic_names;
  s.topic_word = array2_to_saved(fit.topic_word);
  s.doc_topic = array2_to_saved(fit.doc_topic);
  s.corpus = fit.corpus;
  s.log_likelihood_history = fit.fit_history;
  s.converged = fit.converged;
  s.seed_names = st.seed_names;
  s.seed_words = st.seed_words;
  s.residual = st.residual;
  s.seed_prior = st.seed_prior;
  s.seed_match = st.seed_match;
  s.case_insensitive = st.case_insensitive;
  s.use_warp = st.sampler == LdaSampler::Warp;
  s.use_cvb0 = st.sampler == LdaSampler::Cvb0;
  s.theta_draws = array3_f32_to_saved(fit.theta_draws);
  return s;
}

SeededSettings seeded_settings_of(const SeededState& s) {
  SeededSettings out;
  out.seed_names = s.seed_names;
  out.seed_words = s.seed_words;
  out.seed_prior = s.seed_prior;
  out.seed_match = s.seed_match;
  out.residual = s.residual;
  out.alpha = s.alpha;
  out.beta = s.beta;
  out.weight = s.weight;
  out.seed = s.seed;
  out.num_threads = 1;
  out.case_insensitive = s.case_insensitive;
  out.sampler = s.use_warp ? LdaSampler::Warp : s.use_cvb0 ? LdaSampler::Cvb0 : LdaSampler::Sparse;
  return out;
}

SeededResult seeded_result_of(SeededState&& s) {
  SeededResult fit;
  fit.topic_word = array2_from_saved(std::move(s.topic_word));
  fit.doc_topic = array2_from_saved(std::move(s.doc_topic));
  fit.theta_draws = array3_f32_from_saved(std::move(s.theta_draws));
  fit.topic_names = std::move(s.topic_names);
  fit.corpus = std::move(s.corpus);
  fit.fit_history = std::move(s.log_likelihood_history);
  fit.converged = s.converged;
  return fit;
}

}  // namespace merova
