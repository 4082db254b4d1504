/*
 * Checks the settings and decoded records of a TopicalNGrams model file, and turns a record into
 * either a settings-only state or a fit ready for use. validate_record has to run before
 * topical_ngrams_fit_of, which divides by num_topics and does no checking of its own. The
 * constructor and the file loader share one settings check, and its from argument says where the
 * values came from.
 */
#include "models/short_text/topical_ngrams_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

TopicalNGramsSettings checked_topical_ngrams_settings(const TopicalNGramsSettings& s, SettingsFrom from) {
  if (s.num_topics < 1) refuse_setting(from, at_least_one_message("num_topics", 0), "num_topics is 0");
  const std::pair<const char*, double> priors[] = {
      {"alpha_sum", s.alpha_sum}, {"beta", s.beta}, {"gamma", s.gamma}, {"delta1", s.delta1}, {"delta2", s.delta2}};
  for (const auto& [name, value] : priors)
    if (!positive_finite(value))
      refuse_setting(from, fmt("{} must be a finite positive number; got {}", name, value),
                     not_positive_finite(name, value));
  if (s.min_count < 1) refuse_setting(from, at_least_one_message("min_count", 0), "min_count is 0");
  return s;
}

void validate_record(const TopicalNGramsState& s) {
  const TopicalNGramsSettings& o = s.settings;
  const Corpus& c = s.corpus;
  const TopicalNGramsFit& r = s.result;
  const std::uint64_t k = o.num_topics;
  // Settings come before the tables because num_topics is the bound for the topic ids and matrix
  // sizes checked below.
  stored_settings_check([&] { checked_topical_ngrams_settings(o, SettingsFrom::File); });
  if (s.fitted && !s.held(r.topic_word)) invalid_model_file("a fitted TopicalNGrams has no topic_word");

  const std::uint64_t v = c.vocabulary.size(), d = c.docs.size();
  expect_length("doc_names", c.doc_names.size(), d);
  expect_length("doc_freqs", c.doc_freqs.size(), v);
  expect_length("word_counts", c.word_counts.size(), v);
  // These ids are the only corpus words range-checked against the vocabulary. The tokens are later
  // required to equal them, so they need no range check of their own.
  for (const auto& doc : c.docs)
    for (std::uint32_t w : doc) expect_below("a document's word id", w, v);
  if (s.fitted && v < 2) invalid_model_file(fmt("a fitted TopicalNGrams has {} words", v));
  // Both lengths are checked before the loop indexes tokens and docs side by side.
  expect_length("tokens", s.tokens.size(), d);
  for (std::size_t i = 0; i < d; ++i) {
    const PhraseDoc& doc = s.tokens[i];
    expect_length("a document's tokens", doc.size(), c.docs[i].size());
    for (std::size_t j = 0; j < doc.size(); ++j) {
      if (doc[j].word != c.docs[i][j]) invalid_model_file(fmt("token {} of document {} is not the corpus's word", j, i));
      if (j == 0 && doc[j].adjacent) invalid_model_file(fmt("document {} starts with an adjacent token", i));
    }
  }
  // Phrases are checked for unfitted records too, since this runs before the early return.
  for (const PhraseCount& p : s.phrases) {
    if (p.words.size() < 2) invalid_model_file(fmt("a phrase has {} words", p.words.size()));
    for (std::uint32_t w : p.words) expect_below("a phrase's word id", w, v);
    expect_below("a phrase's topic", p.topic, k);
    if (p.count == 0) invalid_model_file("a phrase occurs 0 times");
  }

  if (!s.fitted) return;  // nothing else is read from an unfitted record
  // topic_word was already required near the top, so only the other four fields are tested here,
  // before their sizes are read.
  if (!s.held(r.doc_topic) || !s.held(r.assignments) || !s.held(r.bigram_status) || !s.held(r.doc_lengths))
    invalid_model_file("a fitted TopicalNGrams lacks part of its fit");
  expect_rows("topic_word", r.topic_word, k);
  expect_cols("topic_word", r.topic_word, v);
  expect_rows("doc_topic", r.doc_topic, d);
  // Without documents there are no rows to give doc_topic a width, so its column count is checked
  // only when d > 0.
  if (d > 0) expect_cols("doc_topic", r.doc_topic, k);
  expect_length("assignments", r.assignments.size(), d);
  expect_length("bigram_status", r.bigram_status.size(), d);
  expect_length("doc_lengths", r.doc_lengths.size(), d);
  for (std::size_t i = 0; i < d; ++i) {
    const std::size_t len = c.docs[i].size();
    expect_length("a document's assignments", r.assignments[i].size(), len);
    expect_length("a document's statuses", r.bigram_status[i].size(), len);
    // The lengths are stored separately from the corpus and must agree with it: a document of 5
    // tokens needs 5 assignments, 5 statuses and a stored length of 5.
    if (r.doc_lengths[i] != len)
      invalid_model_file(fmt("doc_lengths[{}] is {}, the document has {} tokens", i, r.doc_lengths[i], len));
    for (std::uint64_t z : r.assignments[i]) expect_below("a token's topic", z, k);
    for (std::size_t j = 0; j < len; ++j) {
      const std::uint8_t x = r.bigram_status[i][j];
      if (x > 1) invalid_model_file(fmt("a token's bigram status is {}", static_cast<unsigned>(x)));
      // Status 1 joins a token to the one before it. As a first token is never adjacent, this also
      // forces the first status of each document to 0.
      if (x == 1 && !s.tokens[i][j].adjacent) invalid_model_file("a token that follows no kept token continues a phrase");
    }
  }
  expect_finite("topic_word", r.topic_word);  // smoothed count ratios
  expect_finite("doc_topic", r.doc_topic);
}

TopicalNGramsState topical_ngrams_unfitted(const TopicalNGramsSettings& settings) {
  TopicalNGramsState s;
  s.settings = settings;
  s.held.set_all(false);
  return s;
}

// A nullopt return leaves s untouched; otherwise its contents are moved into the result.
std::optional<TopicalNGramsState> topical_ngrams_fit_of(TopicalNGramsState&& s) {
  if (!s.fitted) return std::nullopt;
  s.corpus.doc_labels.assign(s.corpus.docs.size(), std::string());
  TopicalNGramsFit& r = s.result;
  r.num_topics = s.settings.num_topics;
  r.num_words = s.corpus.vocabulary.size();
  // alpha_sum is spread evenly over the topics: 50 over 10 topics gives 5 each. num_topics must be
  // at least 1 here.
  r.alpha = s.settings.alpha_sum / static_cast<double>(s.settings.num_topics);
  return std::move(s);
}

}  // namespace merova
