// What a CSATM keeps, as one record: the last fit with its training corpus, the nine
// constructor settings and the fitted flag. The field list is also the layout of the CSATM
// model file (kind 56), which keeps the corpus and the fit's arrays as optional values;
// matrices are stored row by row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "models/multiview/csatm_fit.hpp"

namespace merova {

struct CsatmState : CsatmFit {
  CsatmSettings settings;  // the weight sequence kept by its name
  std::optional<std::string> unknown_weight_seq;  // not stored: a name the file holds that no sequence has
  bool fitted = false;
  Corpus corpus;
  HeldFields held{};  // which of the corpus and the arrays the file held (a fit holds them all)

  bool operator==(const CsatmState&) const = default;
};

template <class Archive>
void fields(Archive& a, CsatmState& s) {
  CsatmSettings& o = s.settings;
  DepthWeights& w = o.weights;
  StoredName<WeightSequence> sequence{&w.sequence, &s.unknown_weight_seq, weight_sequence_name,
                                      weight_sequence_from_name};
  Held<Corpus> corpus{&s.corpus, &s.held};
  Held<Matrix, MatrixRows> topic_word{&s.topic_word, &s.held};
  Held<Matrix, MatrixRows> doc_topic{&s.doc_topic, &s.held};
  Held<Matrix, MatrixRows> doc_topic_raw{&s.doc_topic_raw, &s.held};
  Held<std::vector<double>> popularity{&s.popularity, &s.held};
  Held<std::vector<std::uint64_t>> doc_lengths{&s.doc_lengths, &s.held};
  a(o.num_topics, o.alpha, o.beta, o.lambda, sequence, w.c, w.d, w.g, o.seed, s.fitted, corpus, topic_word, doc_topic,
    doc_topic_raw, popularity, doc_lengths);
}

// The constructor's value checks after num_topics, each a ValueError, in this order: alpha,
// beta and lambda_ finite and > 0; weight_seq one of the three names; weight_c, weight_d and
// weight_g finite; weight_c > 0; then by sequence, geometric 0 < weight_d <= 1, arithmetic
// weight_d >= 0, harmonic weight_d and weight_g >= 0. On the settings a file held, num_topics
// >= 1 first ("num_topics is 0").
CsatmSettings csatm_settings(std::uint64_t num_topics, double alpha, double beta, double lambda,
                             std::string_view weight_seq, double weight_c, double weight_d, double weight_g,
                             std::uint64_t seed, SettingsFrom from = SettingsFrom::Keywords);

// Whether a loaded record holds a fit: fitted, with topic_word present.
bool csatm_holds_fit(const CsatmState& s);

// Checks a decoded record before an object is built from it: num_topics >= 1 and the
// constructor's checks on the settings; when it holds a fit, the corpus present, topic_word
// K x V, doc_topic and doc_topic_raw D x K, D popularities and D document lengths equal to the
// corpus documents' (V and D those of the corpus). Faults are DecodeErrors.
void validate_record(const CsatmState& s);

}  // namespace merova
