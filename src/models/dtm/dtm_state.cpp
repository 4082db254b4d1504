/*
 * Checks a decoded DTM record before anything relies on it, and moves a finished fit into such a
 * record. The check covers the settings first and then, for a fitted record, the shapes that
 * follow from its own corpus. Storing writes only what a fit produces, so the settings, the topic
 * count among them, must already be in the state.
 */
#include "models/dtm/dtm_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const DtmState& s) {
  if (s.num_topics < 2) invalid_model_file(fmt("num_topics is {}, expected at least 2", s.num_topics));
  expect_positive_finite("alpha", s.alpha);
  expect_positive_finite("chain_variance", s.chain_variance);
  expect_positive_finite("obs_variance", s.obs_variance);
  // An unfitted record is accepted on its settings alone, so the optional members are read only
  // below this point.
  if (!s.fitted) return;
  const std::uint64_t k = s.num_topics, t = s.num_times;
  if (!s.corpus) invalid_model_file("a fitted record without its corpus");
  if (!s.slice_topic_word) invalid_model_file("a fitted record without slice_topic_word");
  if (t < 1) invalid_model_file("a fitted record with no time slices");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  const Array3& tw = *s.slice_topic_word;
  // V comes from the stored vocabulary, so a corpus and a tensor that disagree are rejected here,
  // before the tensor is indexed by word.
  if (tw.d0 != t || tw.d1 != k || tw.d2 != v)
    invalid_model_file(fmt("slice_topic_word is {} x {} x {}, expected {} x {} x {}", tw.d0, tw.d1, tw.d2, t, k, v));
  if (s.doc_topic && (s.doc_topic->rows != d || s.doc_topic->cols != k))
    invalid_model_file(
        fmt("doc_topic is {} x {}, expected {} x {}", s.doc_topic->rows, s.doc_topic->cols, d, k));
  // No names at all is valid, because a file may end right after the corpus.
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  // The proportions normalise alpha plus expected counts. The topics are softmaxes of the
  // chains' means, which the final bound sums over: finite whenever that bound is.
  if (s.doc_topic) expect_finite("doc_topic", *s.doc_topic);
  if (std::isfinite(s.bound)) expect_finite("slice_topic_word", std::span<const double>(tw.data));
}

void store_dtm_fit(DtmState& s, DtmFit&& fit, Corpus&& corpus) {
  s.num_times = fit.num_times;
  s.topic_names = default_topic_names(static_cast<std::size_t>(fit.num_topics));
  s.bound = fit.bound;
  // Reads the chains, which stay in `fit`; only the members named in a std::move below are given
  // up.
  s.slice_topic_word = topic_word_per_slice(fit.chains, 0, static_cast<std::size_t>(fit.num_times));
  s.doc_topic = SavedMatrix(std::move(fit.doc_topic));
  s.initialization = std::move(fit.initialization);
  s.corpus = std::move(corpus);
  s.fitted = true;
  s.converged = fit.converged;
  s.fit_history = std::move(fit.history);
}

}  // namespace merova
