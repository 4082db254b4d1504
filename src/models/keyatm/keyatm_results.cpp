/*
 * Turns a finished sampler into the results object and maps raw timestamps to ordered time
 * segments. For a dynamic run, key_atm_time_segments numbers each document's segment,
 * key_atm_time_order turns those numbers into a permutation, the fit runs on the permuted
 * documents, and key_atm_dynamic_results needs that same permutation to put the rows back. Both
 * result builders consume the fit: estimates are computed from the sampler first, then its
 * histories and the corpus are moved out.
 */
#include "models/keyatm/keyatm_results.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/keyatm/keyatm_estimates.hpp"
#include "models/keyatm/keyatm_measures.hpp"

namespace merova {

namespace {

// Numbering starts at names.size(), so a suffix is the topic's own index, not a count of regular
// topics: two keyword names with k = 4 add "topic_2" and "topic_3".
std::vector<std::string> topic_names_of(const std::vector<std::string>& keyword_names, std::size_t k) {
  std::vector<std::string> names = keyword_names;
  for (std::size_t t = names.size(); t < k; ++t) names.push_back(fmt("topic_{}", t));
  return names;
}

// What every variant stores the same way.
void shared_results(KeyAtmResults& r, KeyAtmSampler& s, Corpus&& corpus, const std::vector<std::string>& names) {
  // Both estimates read the whole sampler, so they come before the moves below empty parts of it.
  r.topic_word = key_atm_topic_word(s);
  r.keyword_rate = key_atm_keyword_rates(s);
  r.log_likelihood_history = std::move(s.log_likelihood_history);
  r.converged = s.converged;
  r.alpha_history = std::move(s.alpha_history);
  r.pi_history = std::move(s.pi_history);
  r.alpha_vector = std::move(s.alpha_vector);
  r.topic_names = topic_names_of(names, s.num_topics);
  r.corpus = std::move(corpus);
}

}  // namespace

KeyAtmResults key_atm_results(KeyAtmFit&& fit, const std::vector<std::string>& keyword_names,
                              std::vector<std::string> feature_names) {
  KeyAtmSampler& s = fit.final_sampler;
  // Sizes are taken now because the corpus is moved away in the last step.
  const std::size_t d = fit.corpus.docs.size(), k = s.num_topics;
  KeyAtmResults r;
  r.doc_topic = key_atm_doc_topic(s);
  ensure(r.doc_topic.rows == d, "keyATM: one document-topic row per corpus document");
  r.theta_draws = saved_theta_draws(std::move(s.theta_draws), d, k);
  // Coefficients mark a covariate run; without them the passed feature names are dropped.
  if (s.feature_effects) {
    r.feature_effects = std::move(s.feature_effects);
    r.feature_effect_se = std::move(s.feature_effect_se);
    r.feature_names = std::move(feature_names);
  }
  shared_results(r, s, std::move(fit.corpus), keyword_names);
  return r;
}

KeyAtmResults key_atm_dynamic_results(KeyAtmFit&& fit, std::span<const std::size_t> time_order,
                                      std::vector<std::string> time_labels,
                                      const std::vector<std::string>& keyword_names) {
  KeyAtmSampler& s = fit.final_sampler;
  const std::size_t d = fit.corpus.docs.size(), k = s.num_topics;
  // Must be a permutation of 0 .. d - 1. Length and range are checked, but a repeated entry would
  // overwrite one row and leave another unfilled.
  ensure(time_order.size() == d, "keyATM: one time position per corpus document");
  KeyAtmResults r;
  const Matrix theta = key_atm_doc_topic(s);
  ensure(theta.rows == d && theta.cols == k, "keyATM: one document-topic row per time-ordered document");
  r.doc_topic = Matrix(d, k);
  for (std::size_t i = 0; i < d; ++i) {
    ensure(time_order[i] < d, "keyATM: time order within the corpus");
    // Scatter, not gather: with time_order = {2, 0, 1} the first fitted row lands in corpus row 2.
    std::copy_n(theta.row(i).data(), k, r.doc_topic.row(time_order[i]).data());
  }
  r.theta_draws = saved_theta_draws(std::move(s.theta_draws), d, k, time_order);
  r.time_prevalence = key_atm_time_prevalence(s);
  if (s.time_model) {
    r.time_state = s.time_model->time_state;
    r.transition_matrix = s.time_model->transition_matrix;
  }
  r.time_labels = std::move(time_labels);
  shared_results(r, s, std::move(fit.corpus), keyword_names);
  return r;
}

std::string key_atm_time_label(double value) {
  // An integral value in full decimal (printf's %.0f is exact for every integral double);
  // adding 0.0 turns -0.0 into 0.0.
  if (std::isfinite(value) && value == std::trunc(value)) return format_fixed(value + 0.0, 0);
  // Fractions come here, as do NaN and the infinities, which the finite test keeps out of the
  // integer branch.
  return format_number(value);
}

namespace {

void check_count(std::size_t got, std::size_t num_docs) {
  if (got != num_docs) throw_value_error(fmt("timestamps has {} entries but corpus has {} documents", got, num_docs));
}

// Values {2021, 2020, 2021} give distinct {2020, 2021}, segments {1, 0, 1} and two labels. No
// segment number is skipped, since each distinct value came from a document.
template <class T, class Label>
KeyAtmTimeSegments segments_of(std::span<const T> values, Label label) {
  // Finite doubles and strings (compared as unsigned bytes) are strictly weakly ordered by <;
  // 0.0 and -0.0 are equal, so one segment.
  std::vector<T> distinct(values.begin(), values.end());
  // std::unique drops only adjacent repeats, so the sort must come first.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  KeyAtmTimeSegments out;
  out.segment_of_doc.reserve(values.size());
  for (const T& v : values)
    out.segment_of_doc.push_back(
        static_cast<std::uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin()));
  out.time_labels.reserve(distinct.size());
  for (const T& v : distinct) out.time_labels.push_back(label(v));
  return out;
}

}  // namespace

KeyAtmTimeSegments key_atm_time_segments(std::span<const double> values, std::size_t num_docs) {
  check_count(values.size(), num_docs);
  // Must precede segments_of: a NaN would break the ordering that std::sort and std::lower_bound
  // rely on.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      throw_value_error(fmt("{} contains non-finite values (NaN or inf) at index {}", "timestamps", i));
  return segments_of(values, key_atm_time_label);
}

KeyAtmTimeSegments key_atm_time_segments(const std::vector<std::string>& values, std::size_t num_docs) {
  check_count(values.size(), num_docs);
  return segments_of(std::span<const std::string>(values), [](const std::string& v) { return v; });
}

// Entry i is the document at position i, not the position of document i: segments {1, 0, 1, 0}
// give {1, 3, 0, 2}.
std::vector<std::size_t> key_atm_time_order(std::span<const std::uint64_t> segment_of_doc) {
  std::vector<std::size_t> order(segment_of_doc.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return segment_of_doc[a] < segment_of_doc[b]; });
  return order;
}

}  // namespace merova
