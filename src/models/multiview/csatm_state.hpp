// What a CSATM keeps, as one record: the nine constructor settings, the fitted flag, the
// training corpus and the five arrays of the last fit. The field list is also the layout of
// the CSATM model file (kind 56); matrices are stored row by row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/multiview/csatm_fit.hpp"

namespace merova {

struct CsatmState {
  CsatmSettings settings;  // the weight sequence kept by its name
  std::optional<std::string> unknown_weight_seq;  // not stored: a name the file holds that no sequence has
  bool fitted = false;
  std::optional<Corpus> corpus;
  std::optional<Matrix> topic_word;     // K x V
  std::optional<Matrix> doc_topic;      // D x K, smoothed
  std::optional<Matrix> doc_topic_raw;  // D x K
  std::optional<std::vector<double>> popularity;          // D
  std::optional<std::vector<std::uint64_t>> doc_lengths;  // D

  bool operator==(const CsatmState&) const = default;
};

template <class Archive>
void fields(Archive& a, CsatmState& s) {
  CsatmSettings& o = s.settings;
  DepthWeights& w = o.weights;
  StoredName<WeightSequence> sequence{&w.sequence, &s.unknown_weight_seq, weight_sequence_name,
                                      weight_sequence_from_name};
  a(o.num_topics, o.alpha, o.beta, o.lambda, sequence, w.c, w.d, w.g, o.seed, s.fitted, s.corpus, s.topic_word,
    s.doc_topic, s.doc_topic_raw, s.popularity, s.doc_lengths);
}

// The constructor's value checks after num_topics, each a ValueError, in this order: alpha,
// beta and lambda_ finite and > 0; weight_seq one of the three names; weight_c, weight_d and
// weight_g finite; weight_c > 0; then by sequence, geometric 0 < weight_d <= 1, arithmetic
// weight_d >= 0, harmonic weight_d and weight_g >= 0.
CsatmSettings csatm_settings(std::uint64_t num_topics, double alpha, double beta, double lambda,
                             std::string_view weight_seq, double weight_c, double weight_d, double weight_g,
                             std::uint64_t seed);

// Whether a loaded record holds a fit: fitted, with topic_word present.
bool csatm_holds_fit(const CsatmState& s);

// Checks a decoded record before an object is built from it: num_topics >= 1 and the
// constructor's checks on the settings; when it holds a fit, the corpus present, topic_word
// K x V, doc_topic and doc_topic_raw D x K, D popularities and D document lengths equal to the
// corpus documents' (V and D those of the corpus). Faults are DecodeErrors.
void validate_record(const CsatmState& s);

// The fitted record of a fit.
CsatmState csatm_state_of(const CsatmSettings& settings, Corpus&& corpus, CsatmFit&& fit);

}  // namespace merova
