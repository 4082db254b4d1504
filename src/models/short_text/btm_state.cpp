#include "models/short_text/btm_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

void expect_probabilities(const char* what, std::span<const double> values) {
  for (double x : values)
    if (!(std::isfinite(x) && x >= 0.0)) invalid_model_file(fmt("{} holds {}", what, x));
}

}  // namespace

void validate_record(const BtmState& s) {
  const BtmOptions& o = s.settings;
  const std::uint64_t k = o.num_topics;
  if (k < 2) invalid_model_file(fmt("num_topics is {}, below 2", k));
  if (o.window < 2) invalid_model_file(fmt("window is {}, below 2", o.window));
  if (o.iters == 0) invalid_model_file("iters is 0");
  if (o.alpha && !positive_finite(*o.alpha)) invalid_model_file(fmt("alpha {} is not a positive finite number", *o.alpha));
  if (!positive_finite(o.beta)) invalid_model_file(fmt("beta {} is not a positive finite number", o.beta));
  if (s.fitted_alpha && !positive_finite(*s.fitted_alpha))
    invalid_model_file(fmt("fitted_alpha {} is not a positive finite number", *s.fitted_alpha));
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (s.fitted) {
    if (!s.corpus) invalid_model_file("a fitted BTM has no training corpus");
    if (!s.topic_word) invalid_model_file("a fitted BTM has no topic_word");
    if (!s.theta || !s.doc_topic) invalid_model_file("a fitted BTM lacks theta or doc_topic");
  }
  if (!s.corpus) return;
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  if (v < k) invalid_model_file(fmt("the corpus has {} words, fewer than num_topics {}", v, k));
  if (s.vocab_size && *s.vocab_size != v) invalid_model_file(fmt("vocab_size is {}, the corpus has {} words", *s.vocab_size, v));
  if (s.topic_word) {
    expect_rows("topic_word", *s.topic_word, k);
    expect_cols("topic_word", *s.topic_word, v);
    expect_probabilities("topic_word", s.topic_word->data);
  }
  if (s.doc_topic) {
    expect_rows("doc_topic", *s.doc_topic, d);
    if (d > 0) expect_cols("doc_topic", *s.doc_topic, k);
  }
  if (s.theta) {
    expect_length("theta", s.theta->size(), k);
    expect_probabilities("theta", *s.theta);
  }
  if (s.num_biterms) {
    const std::uint64_t b = count_corpus_biterms(*s.corpus, o.window);
    if (*s.num_biterms != b)
      invalid_model_file(fmt("num_biterms is {}, the corpus has {} biterms at window {}", *s.num_biterms, b, o.window));
  }
}

BtmState btm_state_of(const BtmOptions& settings, const BtmObjectFit& fit) {
  BtmState s;
  s.settings = settings;
  s.settings.num_threads = 1;
  s.settings.wide_counts = false;
  s.fitted = true;
  s.topic_names = fit.topic_names;
  s.corpus = fit.corpus;
  const BtmFit& r = fit.result;
  s.vocab_size = r.vocab_size;
  s.fitted_alpha = r.fitted_alpha;
  s.topic_word = r.topic_word;
  s.doc_topic = r.doc_topic;
  s.theta = r.theta;
  s.num_biterms = r.num_biterms;
  return s;
}

std::optional<BtmObjectFit> btm_fit_of(BtmState&& s) {
  if (!s.fitted) return std::nullopt;
  BtmObjectFit fit;
  fit.corpus = std::move(*s.corpus);
  const BtmOptions& o = s.settings;
  fit.topic_names = s.topic_names.empty() ? default_topic_names(o.num_topics) : std::move(s.topic_names);
  BtmFit& r = fit.result;
  r.topic_word = std::move(*s.topic_word);
  r.theta = std::move(*s.theta);
  r.doc_topic = std::move(*s.doc_topic);
  r.num_topics = o.num_topics;
  r.vocab_size = fit.corpus.vocabulary.size();
  r.fitted_alpha = s.fitted_alpha ? *s.fitted_alpha : btm_alpha(o.alpha, o.num_topics);
  r.beta = o.beta;
  r.window = o.window;
  r.num_biterms = s.num_biterms ? *s.num_biterms : count_corpus_biterms(fit.corpus, o.window);
  r.background = o.background;
  return fit;
}

}  // namespace merova
