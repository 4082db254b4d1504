// The BTM model file (kind 38): the record's 16 fields in file order, its checks, and the
// conversions between it and a fitted object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/short_text/btm.hpp"

namespace merova {

// A fitted BTM object: the estimates with the training corpus and the topic labels.
struct BtmObjectFit {
  BtmFit result;
  Corpus corpus;
  std::vector<std::string> topic_names;
};

// The constructor's settings come first (num_threads and wide_counts are not saved).
struct BtmState {
  BtmOptions settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> vocab_size;
  std::optional<double> fitted_alpha;
  std::optional<Matrix> topic_word;  // K rows of V
  std::optional<Matrix> doc_topic;   // D rows of K
  std::optional<std::vector<double>> theta;
  std::optional<std::uint64_t> num_biterms;

  bool operator==(const BtmState&) const = default;
};

template <class Archive>
void fields(Archive& a, BtmState& s) {
  BtmOptions& o = s.settings;
  a(o.num_topics, o.alpha, o.beta, o.iters, o.window, o.background, o.seed, s.fitted, s.topic_names, s.corpus,
    s.vocab_size, s.fitted_alpha, s.topic_word, s.doc_topic, s.theta, s.num_biterms);
}

// Checks a decoded record before any object is built from it: the constructor's ranges (K >= 2,
// window >= 2, iters >= 1, finite positive alpha and beta), K topic names (or none); a fitted
// record holds its corpus (V >= K), topic_word, theta and doc_topic. Present results are shaped against K, V and
// D, hold finite non-negative values (theta and topic_word) and agree with the corpus (V, the
// corpus's biterm count at the window). Faults are DecodeErrors.
void validate_record(const BtmState& s);

// The record of a fitted object (num_threads is not kept).
BtmState btm_state_of(const BtmOptions& settings, const BtmObjectFit& fit);

// The fit a fitted (validated) record holds, nullopt for an unfitted one: fitted_alpha falls
// back to alpha or 50 / K, vocab_size and num_biterms to the corpus's, empty names to the
// defaults.
std::optional<BtmObjectFit> btm_fit_of(BtmState&& s);

}  // namespace merova
