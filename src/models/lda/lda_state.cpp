/*
 * Checks LDA settings and whole states, compares states and hands out their optional parts.
 * validate_record runs the settings through checked_lda_settings, then tests the shapes of
 * whatever parts are present, and finally compares the packed count rows with the corpus tokens.
 * The order matters, because the row comparison indexes by sizes that the earlier steps have
 * confirmed.
 */
#include "models/lda/lda_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/gibbs/blocks.hpp"

namespace merova {

namespace {

// The packed rows of the count state against the corpus tokens and their assignments: every
// row holds its non-zero entries first, strictly descending, at most one per topic, and the
// counts are exactly those of the word's tokens per assigned topic.
void check_rows_against_tokens(const TopicModel& m, const Corpus& c) {
  const std::size_t v = m.word_topics.size();
  // Tokens grouped by word (counting sort), holding their topics.
  std::vector<std::size_t> start(v + 1, 0);
  // Counts go one slot to the right so that the running sum yields start offsets: words with 2, 0
  // and 3 tokens give 0, 2, 2, 5, and word w owns the range start[w] to start[w + 1].
  for (const auto& doc : c.docs)
    for (std::uint32_t w : doc) ++start[w + 1];
  for (std::size_t w = 0; w < v; ++w) start[w + 1] += start[w];
  std::vector<std::uint32_t> topics(start[v]);
  // A separate write position per word, since start is still needed for the ranges.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t d = 0; d < c.docs.size(); ++d)
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) topics[fill[c.docs[d][i]]++] = m.assignments[d][i];

  // Shared by all words and signed, because the subtraction below can go under zero. It must be
  // all zero when a word begins, which the two clearing loops ensure without a pass over K.
  std::vector<std::int64_t> count(m.num_topics, 0);
  for (std::size_t w = 0; w < v; ++w) {
    const auto& row = m.word_topics[w];
    bool ended = false;
    std::uint32_t previous = 0;
    for (std::size_t p = 0; p < row.size(); ++p) {
      const std::uint32_t entry = row[p];
      if (entry == 0) {
        ended = true;
        continue;
      }
      // Refuses a non-zero entry after a zero one, and equal neighbours as well as rising ones.
      if (ended || (p > 0 && entry >= previous))
        invalid_model_file(fmt("topic model row {} is not in descending packed order", w));
      previous = entry;
      // The topic sits in the low bits and the count above it: with 3 topic bits and a mask of 7,
      // entry 42 is topic 2 with count 5.
      const std::uint32_t k = entry & m.topic_mask;
      // An entry can be non-zero and still have count 0, such as 2 with 3 topic bits. It has to go
      // before the next test, which takes a non-zero count as the sign that the topic was already
      // listed.
      if ((entry >> m.topic_bits) == 0) invalid_model_file(fmt("topic model row {} holds an empty entry", w));
      if (count[k] != 0) invalid_model_file(fmt("topic model row {} lists topic {} twice", w, k));
      count[k] = entry >> m.topic_bits;
    }
    // Takes the word's tokens off the row's counts, so a topic that agrees ends at exactly 0.
    for (std::size_t t = start[w]; t < start[w + 1]; ++t) --count[topics[t]];
    bool mismatch = false;
    // Finds listed topics whose count is off. If the row says topic 1 has 3 tokens but the tokens
    // are 1, 1, 4, then topic 1 is left at 1 and flagged here, while topic 4 stands at -1 for the
    // next loop.
    for (std::size_t p = 0; p < row.size(); ++p) {
      if (row[p] == 0) continue;
      const std::uint32_t k = row[p] & m.topic_mask;
      if (count[k] != 0) mismatch = true;
      count[k] = 0;
    }
    // Catches topics that tokens use but the row lacks. Clearing on the first visit lets repeated
    // tokens of a topic pass quietly.
    for (std::size_t t = start[w]; t < start[w + 1]; ++t) {
      if (count[topics[t]] != 0) mismatch = true;
      count[topics[t]] = 0;
    }
    if (mismatch) invalid_model_file(fmt("topic model row {} does not match the assignments of its tokens", w));
  }
}

}  // namespace

// Returns a copy of the settings with the topic count, sampler, start and thread count filled in,
// or throws at the first bad value. For some values, `from` selects between wording for a caller's
// argument and wording for a file.
LdaSettings checked_lda_settings(LdaSettings s, std::int64_t num_topics, std::string_view sampler,
                                 std::string_view init, SettingsFrom from) {
  // The count arrives signed, so a negative one is refused here before the cast could turn it into
  // a huge unsigned number.
  if (num_topics < 1) refuse_setting(from, at_least_one_message("num_topics", num_topics), "num_topics is 0");
  s.num_topics = static_cast<std::uint64_t>(num_topics);
  if (!positive_finite(s.beta))
    refuse_setting(from, "beta must be > 0", not_positive_finite("beta", s.beta));
  if (s.alpha_sum && !positive_finite(*s.alpha_sum))
    refuse_setting(from, "alpha_sum must be a positive, finite number",
                   not_positive_finite("alpha_sum", *s.alpha_sum));
  const auto kind = gibbs_sampler_from_name(sampler);
  if (!kind)
    throw_value_error(fmt("unknown sampler {}; expected \"sparse\", \"lightlda\", \"warp\", or \"cvb0\"",
                          quote_escaped(sampler)));
  if (*kind == GibbsSampler::LightLda && s.mh_steps == 0)
    throw_value_error("mh_steps must be >= 1 for the lightlda sampler");
  if (init != "random" && init != "spectral") throw_value_error("init must be 'spectral' or 'random'");
  // A zero from any other source is passed on to sampler_threads instead.
  if (from == SettingsFrom::File && s.num_threads == 0) invalid_model_file("num_threads is 0");
  s.num_threads = sampler_threads(s.num_threads);
  s.sampler = *kind;
  s.use_spectral_init = init == "spectral";
  return s;
}

bool operator==(const LdaState& a, const LdaState& b) {
  // Sharing one corpus object, or having none on both sides, settles this without comparing
  // contents; a corpus on one side only makes the states unequal.
  const bool same_corpus = a.corpus == b.corpus || (a.corpus && b.corpus && *a.corpus == *b.corpus);
  return same_corpus && a.settings == b.settings && a.unknown_sampler_flags == b.unknown_sampler_flags &&
         a.fitted == b.fitted && a.topic_word == b.topic_word && a.doc_topic == b.doc_topic &&
         a.topic_model == b.topic_model && a.topic_names == b.topic_names && a.fit_history == b.fit_history &&
         a.converged == b.converged && a.theta_draws == b.theta_draws;
}

// Throws at the first inconsistency and changes nothing. Absent parts are skipped, so a state with
// settings alone can pass.
void validate_record(const LdaState& s) {
  const LdaSettings& o = s.settings;
  const std::uint64_t k = o.num_topics;
  stored_settings_check([&] {
    // (A count beyond the signed range stands as the largest one: only its lower bound is checked.)
    const auto num_topics = static_cast<std::int64_t>(std::min<std::uint64_t>(k, INT64_MAX));
    // The returned settings are dropped: only the checks matter, and the state keeps its stored
    // values.
    checked_lda_settings(o, num_topics, gibbs_sampler_name(o.sampler), o.use_spectral_init ? "spectral" : "random",
                         SettingsFrom::File);
  });
  if (s.unknown_sampler_flags) invalid_model_file("more than one sampler flag is set");
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);

  // Vocabulary size and document count come from the first part that has them, the corpus before
  // the matrices, and later parts must agree.
  std::optional<std::uint64_t> v, d;
  if (s.corpus) {
    v = s.corpus->vocabulary.size();
    d = s.corpus->docs.size();
  }
  if (s.topic_word) {
    // Without a corpus the matrix supplies its own column count, so only its row count is really
    // tested; a topic model further down is then held to that width.
    if (!v) v = s.topic_word->cols;
    expect_saved_shape("topic_word", *s.topic_word, k, *v);
  }
  if (s.doc_topic) {
    if (!d) d = s.doc_topic->rows;
    expect_saved_shape("doc_topic", *s.doc_topic, *d, k);
  }
  if (s.theta_draws) {
    // With no known document count the draws' own d1 stands in, leaving the other dimensions to be
    // checked.
    expect_theta_draws_shape(*s.theta_draws, d ? *d : s.theta_draws->d1, k);
  }
  if (s.topic_model) {
    const TopicModel& m = *s.topic_model;
    if (m.num_topics != k) invalid_model_file(fmt("topic model has {} topics, expected {}", m.num_topics, k));
    // Row entries are split by this width, so it must be the one that K implies.
    if (m.topic_bits != topic_bits_for(k))
      invalid_model_file(fmt("topic model has {} topic bits, expected {}", m.topic_bits, topic_bits_for(k)));
    if (v && m.num_words != *v) invalid_model_file(fmt("topic model has {} words, expected {}", m.num_words, *v));
    for (double a : m.alpha)
      if (!positive_finite(a)) invalid_model_file(fmt("topic model alpha {} is not a positive finite number", a));
    if (!positive_finite(m.alpha_sum) || !positive_finite(m.beta) || !positive_finite(m.beta_sum))
      invalid_model_file("topic model priors are not positive finite numbers");
    if (s.corpus) {
      const Corpus& c = *s.corpus;
      // Both length checks must come before the row check, which reads one assignment for every
      // corpus token.
      expect_length("topic model assignments", m.assignments.size(), c.docs.size());
      for (std::size_t j = 0; j < c.docs.size(); ++j)
        if (m.assignments[j].size() != c.docs[j].size())
          invalid_model_file(fmt("topic model document {} has {} assignments for {} tokens", j,
                                 m.assignments[j].size(), c.docs[j].size()));
      // Assignments are below K (checked with the model itself); the rows must agree with them.
      check_rows_against_tokens(m, c);
    }
  }
  expect_finite_estimates(s.topic_word, s.doc_topic, s.theta_draws);
}

// This accessor and the three after it return references into the state, so the state must outlive
// their use. An absent part raises a runtime error with a fixed message.
const TopicModel& lda_topic_model(const LdaState& s) {
  if (!s.topic_model) throw_runtime_error(kNoTokenState);
  return *s.topic_model;
}
const Corpus& lda_corpus(const LdaState& s) {
  if (!s.corpus) throw_runtime_error(kNoCorpus);
  return *s.corpus;
}
const Matrix& lda_topic_word(const LdaState& s) {
  if (!s.topic_word) throw_runtime_error(kNoTopicWord);
  return *s.topic_word;
}
const Matrix& lda_doc_topic(const LdaState& s) {
  if (!s.doc_topic) throw_runtime_error(kNoDocTopic);
  return *s.doc_topic;
}

}  // namespace merova
