#include "models/factorisation/records.hpp"

#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// A factor the fitted record must hold (`held`), rows x cols (an empty matrix's columns show as 0).
void expect_factor(const char* what, const Matrix& m, bool held, std::size_t rows, std::size_t cols) {
  if (!held) invalid_model_file(fmt("{} is missing", what));
  if (m.rows != rows || (rows != 0 && m.cols != cols))
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.rows ? m.cols : 0, rows, cols));
}

// The solvers' factors of a bounded, finite data matrix (counts or their tf-idf weights) and
// the normalised rows built from them are finite.
void expect_finite_factors(const NmfFit& f) {
  expect_finite("topic_word", f.topic_rows);
  expect_finite("doc_topic", f.doc_rows);
  expect_finite("H", f.h);
  expect_finite("W", f.w);
}

}  // namespace

NmfSettings checked_nmf_settings(NmfSettings s) {
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  s.convergence_tol = check_finite_nonnegative("convergence_tol", s.convergence_tol);
  return s;
}

void validate_record(const NmfState& s) {
  stored_settings_check([&] { checked_nmf_settings(s.settings); });
  if (s.held(s.topic_rows)) expect_finite_factors(s);
}

LsaSettings checked_lsa_settings(LsaSettings s) {
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  return s;
}

void validate_record(const LsaState& s) {
  stored_settings_check([&] { checked_lsa_settings(s.settings); });
  // The factors of a finite matrix's truncated SVD.
  if (!s.held(s.topic_word)) return;
  expect_finite("topic_word", s.topic_word);
  expect_finite("doc_topic", s.doc_topic);
  expect_finite("singular_values", s.singular_values);
}

void validate_record(const GuidedNmfState& s) {
  const GuidedNmfSettings& set = s.settings;
  const std::size_t g = set.group_names.size();
  if (set.seed_words.size() != g) invalid_model_file(fmt("{} seed groups but {} seed word lists", g, set.seed_words.size()));
  if (g == 0 || g > set.num_topics) invalid_model_file(fmt("{} seed groups for {} topics", g, set.num_topics));
  if (!std::isfinite(set.guidance) || set.guidance < 0.0) invalid_model_file("guidance is not finite and >= 0");
  if (!std::isfinite(set.seed_weight) || !(set.seed_weight > 0.0))
    invalid_model_file("seed_weight is not finite and > 0");
  if (set.init != "none" && set.init != "random" && set.init != "nndsvd") invalid_model_file("unknown init");
  if (set.seed_match != "fixed" && set.seed_match != "glob" && set.seed_match != "regex")
    invalid_model_file("unknown seed_match");
  if (!s.fitted) return;

  if (!s.held(s.corpus)) invalid_model_file("the training corpus is missing");
  if (set.num_topics > std::numeric_limits<std::uint32_t>::max()) invalid_model_file("num_topics is too large");
  const std::size_t k = static_cast<std::size_t>(set.num_topics);
  const Corpus& c = s.corpus;
  const std::size_t d = c.num_docs(), v = c.num_words();
  if (c.doc_names.size() != d) invalid_model_file("document names and documents differ in number");
  for (const auto& doc : c.docs)
    for (std::uint32_t w : doc)
      if (w >= v) invalid_model_file(fmt("corpus word id {} is outside the vocabulary of {} words", w, v));
  expect_factor("topic_word", s.topic_rows, s.held(s.topic_rows), k, v);
  expect_factor("doc_topic", s.doc_rows, s.held(s.doc_rows), d, k);
  expect_factor("factor_a", s.a, s.held(s.a), d, k);
  expect_factor("factor_s", s.s, s.held(s.s), k, v);
  expect_factor("factor_b", s.b, s.held(s.b), g, k);
  expect_finite("topic_word", s.topic_rows);
  expect_finite("doc_topic", s.doc_rows);
  expect_finite("factor_a", s.a);
  expect_finite("factor_s", s.s);
  expect_finite("factor_b", s.b);
  const std::vector<std::uint64_t>& seeds = s.seed_topic_indices;
  if (seeds.size() != g) invalid_model_file(fmt("{} seed-topic indices for {} seed groups", seeds.size(), g));
  for (std::uint64_t t : seeds)
    if (t >= k) invalid_model_file(fmt("seed-topic index {} is not below {}", t, k));
}

void validate_record(const KeyNmfState& s) {
  const KeyNmfSettings& o = s.settings;
  if (o.num_topics == 0) invalid_model_file("num_topics is 0");
  if (o.top_n == 0) invalid_model_file("top_n is 0");
  if (o.metric != "cosine" && o.metric != "dot") invalid_model_file("unknown metric");
  if (!s.fitted) return;

  const std::size_t v = s.vocabulary.size(), d = s.doc_names.size();
  if (s.documents.size() != d) invalid_model_file(fmt("{} documents for {} document names", s.documents.size(), d));
  if (s.doc_freqs.size() != v || s.word_counts.size() != v)
    invalid_model_file("word statistics do not match the vocabulary");
  for (const auto& doc : s.documents)
    for (std::uint32_t w : doc)
      if (w >= v) invalid_model_file(fmt("word id {} is outside the vocabulary of {} words", w, v));
  if (!s.held_fit) return;

  if (o.num_topics > std::numeric_limits<std::uint32_t>::max()) invalid_model_file("num_topics is too large");
  const std::size_t k = static_cast<std::size_t>(o.num_topics);
  const NmfFit& f = s.fit.nmf;
  expect_factor("topic rows", f.topic_rows, true, k, v);
  expect_factor("H rows", f.h, true, k, v);
  expect_factor("document rows", f.doc_rows, true, d, k);
  expect_factor("W rows", f.w, true, d, k);
  if (s.fit.keywords.size() != d) invalid_model_file(fmt("{} keyword lists for {} documents", s.fit.keywords.size(), d));
}

}  // namespace merova
