/*
 * Refuses a decoded GSDMM record whose parts disagree with one another, and unwraps the fit from
 * an accepted one. validate_record puts the stored settings through the constructor's checks,
 * shapes the held arrays and labels against num_topics and the corpus, then hands the retained
 * counts to check_counts, which rebuilds them from the documents. The order matters: the later
 * checks index and compare with sizes that the earlier ones have settled. gsdmm_fit_of is the step
 * after validation and consumes the record.
 */
#include "models/short_text/gsdmm_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// The retained counts against the record that holds them (and its corpus, when present).
void check_counts(const GsdmmState& s, const GsdmmModel& m, std::optional<std::uint64_t> v,
                  std::optional<std::uint64_t> d) {
  const GsdmmSettings& o = s.settings;
  if (m.max_topics != o.max_topics)
    invalid_model_file(fmt("the GSDMM counts are for {} clusters but max_topics is {}", m.max_topics, o.max_topics));
  if (v && m.num_words != *v)
    invalid_model_file(fmt("the GSDMM counts cover {} words but the vocabulary has {}", m.num_words, *v));
  // The comparison is exact, so priors that differ in the last bit are refused too.
  if (m.alpha != o.alpha || m.beta != o.beta)
    invalid_model_file(fmt("the GSDMM counts were made with alpha {} and beta {}, the model has {} and {}", m.alpha,
                           m.beta, o.alpha, o.beta));
  const std::vector<std::uint64_t> used = gsdmm_used_clusters(m.cluster_doc_counts);
  if (used.size() != s.num_topics)
    invalid_model_file(fmt("the GSDMM counts use {} clusters but num_topics is {}", used.size(), s.num_topics));
  if (d) expect_length("GSDMM cluster of each document", m.assignments.size(), *d);
  // An unfitted record without labels skips this comparison. A fitted one enters even when
  // doc_cluster is empty, so assignments without labels fail on length.
  if (!s.doc_cluster.empty() || s.fitted) {
    expect_length("GSDMM cluster of each document", m.assignments.size(), s.doc_cluster.size());
    // Inverts the list of used clusters, since doc_cluster holds compact numbers and the counts
    // hold raw cluster ids. With used = {2, 5}, position[5] is 1, so a document assigned to
    // cluster 5 must carry label 1.
    std::vector<std::uint64_t> position(m.max_topics, 0);
    for (std::size_t j = 0; j < used.size(); ++j) position[used[j]] = j;
    for (std::size_t i = 0; i < s.doc_cluster.size(); ++i)
      if (position[m.assignments[i]] != s.doc_cluster[i])
        invalid_model_file(fmt("doc_cluster {} of document {} does not match its cluster {} in the counts",
                               s.doc_cluster[i], i, m.assignments[i]));
  }
  // Without a corpus there are no documents to recount from, so the checks end here.
  if (!s.held(s.corpus)) return;
  // The counts are those of the corpus's documents in their clusters.
  const Corpus& c = s.corpus;
  // One row per possible cluster, used or not, so that an unused cluster is also compared and must
  // have zero counts.
  std::vector<std::vector<std::uint32_t>> recount(m.max_topics, std::vector<std::uint32_t>(m.num_words, 0));
  std::vector<std::uint64_t> tokens(m.max_topics, 0);
  for (std::size_t i = 0; i < c.docs.size(); ++i) {
    const std::uint64_t z = m.assignments[i];
    tokens[z] += c.docs[i].size();
    for (std::uint32_t w : c.docs[i]) ++recount[z][w];
  }
  for (std::uint64_t k = 0; k < m.max_topics; ++k)
    if (tokens[k] != m.cluster_token_counts[k] || recount[k] != m.cluster_word_counts[k])
      invalid_model_file(fmt("the GSDMM counts of cluster {} do not match the corpus's documents in it", k));
}

}  // namespace

// The checks run in a fixed order and the first failure is the one reported: a cap of 1 together
// with a negative alpha complains about the cap.
GsdmmSettings checked_gsdmm_settings(const GsdmmSettings& s, std::uint64_t num_threads, SettingsFrom from) {
  if (s.max_topics < 2)
    refuse_setting(from, "num_topics (max clusters) must be >= 2", fmt("max_topics is {} (at least 2)", s.max_topics));
  for (const auto& [what, v] : {std::pair{"alpha", s.alpha}, std::pair{"beta", s.beta}})
    if (!(std::isfinite(v) && v > 0.0)) refuse_setting(from, "alpha and beta must be > 0", not_positive_finite(what, v));
  check_gsdmm_threads(num_threads);
  return s;
}

void check_gsdmm_threads(std::uint64_t num_threads) {
  if (num_threads >= 2)
    throw_value_error(
        "GSDMM's Movie Group Process discovers the cluster count K sequentially (within-sweep reinforcement drives "
        "the collapse), so num_threads>1 would make K depend on the thread count. Only num_threads=1 is supported. "
        "Use num_threads>1 on the other collapsed-Gibbs count models (DMR, LabeledLDA, SeededLDA, BTM) instead.");
}

void validate_record(const GsdmmState& s) {
  const GsdmmSettings& o = s.settings;
  stored_settings_check([&] { checked_gsdmm_settings(o, 1, SettingsFrom::File); });
  const std::uint64_t k = s.num_topics;
  if (k > o.max_topics) invalid_model_file(fmt("num_topics {} exceeds max_topics {}", k, o.max_topics));
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (s.fitted) {
    if (k == 0) invalid_model_file("a fitted GSDMM uses no cluster");
    if (!s.held(s.corpus)) invalid_model_file("a fitted GSDMM has no training corpus");
    if (!s.held(s.topic_word) || !s.held(s.doc_topic)) invalid_model_file("a fitted GSDMM has no topic_word or doc_topic");
  }

  // Both stay unset without a corpus. The array checks below then fall back on the array's own
  // rows or columns, which leaves num_topics as the dimension really tested.
  std::optional<std::uint64_t> v, d;
  if (s.held(s.corpus)) {
    v = s.corpus.vocabulary.size();
    d = s.corpus.docs.size();
  }
  if (s.held(s.topic_word)) expect_saved_dims("topic_word", s.topic_word, k, v.value_or(s.topic_word.cols));
  if (s.held(s.doc_topic)) expect_saved_dims("doc_topic", s.doc_topic, d.value_or(s.doc_topic.rows), k);
  if (d && (s.fitted || !s.doc_cluster.empty())) expect_length("doc_cluster", s.doc_cluster.size(), *d);
  // Labels are compact, 0 to k - 1: with three clusters a label of 3 is refused.
  for (std::size_t i = 0; i < s.doc_cluster.size(); ++i)
    expect_below(fmt("doc_cluster of document {}:", i), s.doc_cluster[i], k);
  if (s.model) check_counts(s, *s.model, v, d);
}

// An unfitted record passes through as nullopt, so the finiteness check on the count estimates
// runs on a present fit alone.
std::optional<GsdmmState> gsdmm_fit_of(GsdmmState&& s) {
  auto fit = held_topic_fit(std::move(s), s.num_topics);
  if (fit) expect_finite_count_estimates(*fit);
  return fit;
}

}  // namespace merova
