/*
 * Checks BTM settings and records, and completes a loaded fit. checked_btm_settings serves both
 * constructor keywords and file contents, differing in the order of its checks and the wording of
 * faults. validate_record applies it to a decoded record and then compares the stored results with
 * the settings and the corpus. btm_fit_of relies on that having passed and fills in what the file
 * left out.
 */
#include "models/short_text/btm_state.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// Checks each value alone; a sum other than 1 is accepted.
void expect_probabilities(const char* what, std::span<const double> values) {
  for (double x : values)
    if (!(std::isfinite(x) && x >= 0.0)) invalid_model_file(fmt("{} holds {}", what, x));
}

}  // namespace

BtmOptions checked_btm_settings(BtmOptions s, SettingsFrom from) {
  const bool file = from == SettingsFrom::File;
  s.num_threads = std::max<std::uint64_t>(s.num_threads, 1);
  if (s.num_topics < 2) refuse_setting(from, "num_topics must be >= 2", fmt("num_topics is {}, below 2", s.num_topics));
  // Kept as lambdas because the two sources run these checks at different points, which decides
  // the fault reported when several settings are wrong.
  auto check_iters = [&] {
    if (s.iters == 0) refuse_setting(from, "iters must be > 0", "iters is 0");
  };
  auto check_window = [&] {
    if (s.window < 2)
      refuse_setting(from, "window must be >= 2 (biterms need word pairs)", fmt("window is {}, below 2", s.window));
  };
  if (file) {
    check_window();
    check_iters();
  }
  if (s.alpha && !positive_finite(*s.alpha))
    refuse_setting(from, finite_positive_message("alpha", *s.alpha), not_positive_finite("alpha", *s.alpha));
  if (!positive_finite(s.beta))
    refuse_setting(from, finite_positive_message("beta", s.beta), not_positive_finite("beta", s.beta));
  if (!file) {
    check_iters();
    check_window();
  }
  return s;
}

void validate_record(const BtmState& s) {
  const BtmOptions& o = s.settings;
  const BtmFit& r = s.result;
  const std::uint64_t k = o.num_topics;
  stored_settings_check([&] { checked_btm_settings(o, SettingsFrom::File); });
  if (s.held(r.fitted_alpha) && !positive_finite(r.fitted_alpha))
    invalid_model_file(fmt("fitted_alpha {} is not a positive finite number", r.fitted_alpha));
  // An empty list is accepted because btm_fit_of replaces it with default names.
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (s.fitted) {
    if (!s.held(s.corpus)) invalid_model_file("a fitted BTM has no training corpus");
    if (!s.held(r.topic_word)) invalid_model_file("a fitted BTM has no topic_word");
    if (!s.held(r.theta) || !s.held(r.doc_topic)) invalid_model_file("a fitted BTM lacks theta or doc_topic");
  }
  // V and D come from the corpus, so the checks below need one. A fitted record without it was
  // refused above; only an unfitted one returns here.
  if (!s.held(s.corpus)) return;
  const std::uint64_t v = s.corpus.vocabulary.size(), d = s.corpus.docs.size();
  if (v < k) invalid_model_file(fmt("the corpus has {} words, fewer than num_topics {}", v, k));
  if (s.held(r.vocab_size) && r.vocab_size != v)
    invalid_model_file(fmt("vocab_size is {}, the corpus has {} words", r.vocab_size, v));
  if (s.held(r.topic_word)) {
    expect_rows("topic_word", r.topic_word, k);
    expect_cols("topic_word", r.topic_word, v);
    expect_probabilities("topic_word", r.topic_word.data);
  }
  if (s.held(r.doc_topic)) {
    expect_rows("doc_topic", r.doc_topic, d);
    if (d > 0) expect_cols("doc_topic", r.doc_topic, k);
  }
  if (s.held(r.theta)) {
    expect_length("theta", r.theta.size(), k);
    expect_probabilities("theta", r.theta);
  }
  if (s.held(r.num_biterms)) {
    // Recounted with the window from the settings, which has already been checked to be at least
    // 2.
    const std::uint64_t b = count_corpus_biterms(s.corpus, o.window);
    if (r.num_biterms != b)
      invalid_model_file(fmt("num_biterms is {}, the corpus has {} biterms at window {}", r.num_biterms, b, o.window));
  }
}

// Expects a record that passed validate_record, which guarantees a fitted one its corpus,
// topic_word, theta and doc_topic.
std::optional<BtmState> btm_fit_of(BtmState&& s) {
  if (!s.fitted) return std::nullopt;
  const BtmOptions& o = s.settings;
  if (s.topic_names.empty()) s.topic_names = default_topic_names(o.num_topics);
  BtmFit& r = s.result;
  r.num_topics = o.num_topics;
  r.vocab_size = s.corpus.vocabulary.size();
  // A stored value wins over the derived one; without it and without a set alpha, K = 20 gives
  // 2.5.
  if (!s.held(r.fitted_alpha)) r.fitted_alpha = btm_alpha(o.alpha, o.num_topics);
  r.beta = o.beta;
  r.window = o.window;
  if (!s.held(r.num_biterms)) r.num_biterms = count_corpus_biterms(s.corpus, o.window);
  r.background = o.background;
  // Marked only after the values are filled in, since the tests above need to know what the file
  // held.
  s.held.set(r.vocab_size, true);
  s.held.set(r.fitted_alpha, true);
  s.held.set(r.num_biterms, true);
  return std::move(s);
}

}  // namespace merova
