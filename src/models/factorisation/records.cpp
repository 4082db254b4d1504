/*
 * Checks the settings and the stored records of four topic models: NMF, LSA, guided NMF and
 * KeyNMF. Each settings function takes its argument by value and returns the copy to use, which
 * may be normalised. Each validate_record runs the same function on the record's own settings but
 * drops the returned copy, so the record stays as it was. Fitted parts come after the settings,
 * because the sizes they are compared with come from there and from the corpus or vocabulary.
 */
#include "models/factorisation/records.hpp"

#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/base/text.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// A factor the fitted record must hold (`held`), rows x cols (an empty matrix's columns show as 0).
void expect_factor(const char* what, const Matrix& m, bool held, std::size_t rows, std::size_t cols) {
  // Tested before the shape, so an absent factor is reported as missing rather than as one of the
  // wrong size.
  if (!held) invalid_model_file(fmt("{} is missing", what));
  // With no rows expected, the column count is not compared: for 0 documents and 5 topics, a 0 x 0
  // doc_topic passes. A 3 x 4 factor where 3 x 5 is due is refused.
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
  // The checked value is stored back into the copy, so callers should use the returned settings
  // and not the ones they passed in.
  s.convergence_tol = check_finite_nonnegative("convergence_tol", s.convergence_tol);
  return s;
}

void validate_record(const NmfState& s) {
  stored_settings_check([&] { checked_nmf_settings(s.settings); });
  // The presence of topic_rows alone decides whether all four factors are checked; without it,
  // only the settings are.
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

// `from` selects the wording of an error, which checks apply and their order. Constructor settings
// have seed_match and init checked before the two numbers, file settings after them, which decides
// the error reported when several are wrong.
GuidedNmfSettings checked_guided_nmf_settings(GuidedNmfSettings s, SettingsFrom from) {
  const bool file = from == SettingsFrom::File;
  const std::size_t g = s.group_names.size();
  if (file && s.seed_words.size() != g)
    invalid_model_file(fmt("{} seed groups but {} seed word lists", g, s.seed_words.size()));
  // Three groups for two topics are refused from either source. Zero groups are refused only from
  // a file.
  if (g > s.num_topics || (file && g == 0))
    refuse_setting(from,
                   fmt("num_topics ({}) must be >= the number of seed groups ({}); GuidedNMF cannot guide more "
                       "groups than there are topics",
                       s.num_topics, g),
                   fmt("{} seed groups for {} topics", g, s.num_topics));
  // `given` keeps the spelling as passed for the message, since s.init is overwritten. A
  // constructor's "NNDSVD" becomes "nndsvd" and is accepted, while a file must already hold the
  // lower-case form.
  auto check_init = [&] {
    const std::string given = s.init;
    if (!file) s.init = ascii_lower(given);
    if (s.init != "none" && s.init != "random" && s.init != "nndsvd")
      refuse_setting(from, fmt("init must be 'random', 'nndsvd', or 'none' (got {})", quote_escaped(given)),
                     "unknown init");
  };
  if (!file) {
    parse_seed_match(s.seed_match);
    check_init();
  }
  if (!std::isfinite(s.guidance) || s.guidance < 0.0)
    refuse_setting(from, "guidance (lam) must be finite and >= 0", "guidance is not finite and >= 0");
  // Zero is refused here, although a guidance of zero is accepted above.
  if (!std::isfinite(s.seed_weight) || !(s.seed_weight > 0.0))
    refuse_setting(from, "seed_weight must be finite and > 0", "seed_weight is not finite and > 0");
  if (file) {
    check_init();
    if (s.seed_match != "fixed" && s.seed_match != "glob" && s.seed_match != "regex")
      invalid_model_file("unknown seed_match");
  }
  return s;
}

void validate_record(const GuidedNmfState& s) {
  const GuidedNmfSettings& set = s.settings;
  // Past this check the number of groups g is at least 1 and at most num_topics, so there is at
  // least one topic below.
  stored_settings_check([&] { checked_guided_nmf_settings(set, SettingsFrom::File); });
  const std::size_t g = set.group_names.size();
  if (!s.fitted) return;

  if (!s.held(s.corpus)) invalid_model_file("the training corpus is missing");
  // Must precede the cast to size_t, which this bound keeps lossless even where size_t has 32
  // bits.
  if (set.num_topics > std::numeric_limits<std::uint32_t>::max()) invalid_model_file("num_topics is too large");
  const std::size_t k = static_cast<std::size_t>(set.num_topics);
  const Corpus& c = s.corpus;
  const std::size_t d = c.num_docs(), v = c.num_words();
  if (c.doc_names.size() != d) invalid_model_file("document names and documents differ in number");
  // Valid ids run from 0 to v - 1, so with an empty vocabulary any word at all is refused.
  for (const auto& doc : c.docs)
    for (std::uint32_t w : doc)
      if (w >= v) invalid_model_file(fmt("corpus word id {} is outside the vocabulary of {} words", w, v));
  // Here d counts documents, v words, k topics and g seed groups. All shapes are settled before
  // any values are scanned.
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

KeyNmfSettings checked_keynmf_settings(KeyNmfSettings s, SettingsFrom from) {
  // A constructor's num_topics is refused as it converts.
  if (from == SettingsFrom::File && s.num_topics == 0) invalid_model_file("num_topics is 0");
  if (s.top_n == 0) refuse_setting(from, "top_n must be >= 1", "top_n is 0");
  // The comparison is exact for both sources, so "Cosine" is refused; unlike init in guided NMF,
  // nothing is lower-cased.
  if (s.metric != "cosine" && s.metric != "dot")
    refuse_setting(from, "metric must be \"cosine\" or \"dot\"", "unknown metric");
  return s;
}

void validate_record(const KeyNmfState& s) {
  const KeyNmfSettings& o = s.settings;
  stored_settings_check([&] { checked_keynmf_settings(o, SettingsFrom::File); });
  if (!s.fitted) return;

  const std::size_t v = s.vocabulary.size(), d = s.doc_names.size();
  if (s.documents.size() != d) invalid_model_file(fmt("{} documents for {} document names", s.documents.size(), d));
  if (s.doc_freqs.size() != v || s.word_counts.size() != v)
    invalid_model_file("word statistics do not match the vocabulary");
  for (const auto& doc : s.documents)
    for (std::uint32_t w : doc)
      if (w >= v) invalid_model_file(fmt("word id {} is outside the vocabulary of {} words", w, v));
  // A fitted record may lack its factorisation; its documents and word statistics have been
  // checked by now, and the rest applies only to the factors.
  if (!s.held(s.fit)) return;

  if (o.num_topics > std::numeric_limits<std::uint32_t>::max()) invalid_model_file("num_topics is too large");
  const std::size_t k = static_cast<std::size_t>(o.num_topics);
  const NmfFit& f = s.fit.nmf;
  // `held` is passed as true because the fit was tested as a whole above, leaving only the shapes
  // to compare.
  expect_factor("topic rows", f.topic_rows, true, k, v);
  expect_factor("H rows", f.h, true, k, v);
  expect_factor("document rows", f.doc_rows, true, d, k);
  expect_factor("W rows", f.w, true, d, k);
  if (s.fit.keywords.size() != d) invalid_model_file(fmt("{} keyword lists for {} documents", s.fit.keywords.size(), d));
  // The solver factors the matrix of the keyword scores (cosines, or dot products of the
  // caller's embeddings, which only embeddings of extreme scale take near the largest double).
  bool moderate = true;
  // A single score beyond the bound, or a NaN, whose comparison is false, clears the flag for the
  // whole record, and the finiteness check is then skipped. Empty keyword lists leave it set.
  for (const auto& list : s.fit.keywords)
    for (const auto& keyword : list) moderate = moderate && std::fabs(keyword.second) <= kModeratePrior;
  if (moderate) expect_finite_factors(f);
}

}  // namespace merova
