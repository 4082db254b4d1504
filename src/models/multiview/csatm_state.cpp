/*
 * Builds and checks the settings of a CSATM and checks a decoded record before it is used.
 * csatm_settings is the one place where the value rules live: it either returns a filled
 * CsatmSettings or throws on the first broken rule. validate_record runs the stored settings
 * through it again, then, if the record holds a fit, compares the arrays with the stored corpus.
 * Sizes come from the settings (topics) and the corpus (words, documents), so those must be known
 * good before the shapes are compared.
 */
#include "models/multiview/csatm_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

CsatmSettings csatm_settings(std::uint64_t num_topics, double alpha, double beta, double lambda,
                             std::string_view weight_seq, double weight_c, double weight_d, double weight_g,
                             std::uint64_t seed, SettingsFrom from) {
  // A constructor's num_topics is refused as it converts.
  if (from == SettingsFrom::File && num_topics < 1) invalid_model_file("num_topics is 0");
  // The two tests do different work: v > 0.0 already fails for NaN and for zero, but infinity
  // would pass it without isfinite.
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(alpha)) throw_value_error("alpha must be finite and > 0");
  if (!positive(beta)) throw_value_error("beta must be finite and > 0");
  if (!positive(lambda)) throw_value_error("lambda_ must be finite and > 0");
  // The name is resolved before the weights are judged, because the switch below picks the rules
  // for weight_d and weight_g by sequence.
  const auto sequence = weight_sequence_from_name(weight_seq);
  if (!sequence) throw_value_error("weight_seq must be 'arithmetic', 'geometric', or 'harmonic'");
  // Finiteness is required of all three weights whatever the sequence, so a NaN weight_g is
  // refused even for an arithmetic sequence, whose case never looks at it.
  if (!std::isfinite(weight_c)) throw_value_error("weight_c must be finite");
  if (!std::isfinite(weight_d)) throw_value_error("weight_d must be finite");
  if (!std::isfinite(weight_g)) throw_value_error("weight_g must be finite");
  check_finite_positive("weight_c", weight_c);
  switch (*sequence) {
    case WeightSequence::Geometric:
      // A ratio of 1 is accepted and keeps the weights constant; 1.2 is refused because the
      // weights would grow, and 0 because the lower bound is strict.
      if (!(weight_d > 0.0 && weight_d <= 1.0))
        throw_value_error("geometric weight_d (ratio) must be in (0, 1] (a non-increasing sequence)");
      break;
    case WeightSequence::Arithmetic:
      check_finite_nonnegative("weight_d", weight_d);
      break;
    case WeightSequence::Harmonic:
      check_finite_nonnegative("weight_d", weight_d);
      check_finite_nonnegative("weight_g", weight_g);
      break;
  }
  CsatmSettings s;
  s.num_topics = num_topics;
  s.alpha = alpha;
  s.beta = beta;
  s.lambda = lambda;
  s.weights = DepthWeights{*sequence, weight_c, weight_d, weight_g};
  s.seed = seed;
  return s;
}

bool csatm_holds_fit(const CsatmState& s) { return s.fitted && s.held(s.topic_word); }

namespace {

template <class T>
const std::vector<T>& present(const char* what, const std::vector<T>& v, bool held) {
  // The flag is what tells a field the file left out from one it held with no elements; the vector
  // is empty in both cases.
  if (!held) invalid_model_file(fmt("a fitted state has no {}", what));
  return v;
}

}  // namespace

void validate_record(const CsatmState& s) {
  const CsatmSettings& o = s.settings;
  stored_settings_check([&] {
    // An unknown name is passed on as it was read, so that csatm_settings refuses it. Using the
    // enum here would validate whatever sequence the record happens to carry instead.
    const std::string sequence =
        s.unknown_weight_seq ? *s.unknown_weight_seq : weight_sequence_name(o.weights.sequence);
    csatm_settings(o.num_topics, o.alpha, o.beta, o.lambda, sequence, o.weights.c, o.weights.d, o.weights.g, o.seed,
                   SettingsFrom::File);
  }, kBareSettingsFault);
  // Without a fit only the settings matter, so arrays that are present are not compared with
  // anything.
  if (!csatm_holds_fit(s)) return;
  if (!s.held(s.corpus)) invalid_model_file("a fitted state has no corpus");
  const Corpus& c = s.corpus;
  const std::uint64_t k = o.num_topics, v = c.vocabulary.size(), d = c.docs.size();
  expect_matrix_shape("topic_word", s.topic_word, s.held(s.topic_word), k, v);
  expect_matrix_shape("doc_topic", s.doc_topic, s.held(s.doc_topic), d, k);
  expect_matrix_shape("doc_topic_raw", s.doc_topic_raw, s.held(s.doc_topic_raw), d, k);
  expect_length("popularity", present("popularity", s.popularity, s.held(s.popularity)).size(), d);
  const auto& lengths = present("doc_lengths", s.doc_lengths, s.held(s.doc_lengths));
  expect_length("doc_lengths", lengths.size(), d);
  // The loop indexes lengths up to d, so it relies on the length check just above.
  for (std::size_t i = 0; i < d; ++i)
    if (lengths[i] != c.docs[i].size())
      invalid_model_file(fmt("doc_lengths[{}] is {} but the corpus document has {} tokens", i, lengths[i],
                             c.docs[i].size()));
}

}  // namespace merova
