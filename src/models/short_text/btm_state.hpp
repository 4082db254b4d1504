// The BTM model file (kind 38): a fit with its settings, as the 16 fields of the file, its
// checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/short_text/btm.hpp"

namespace merova {

// A fitted BTM object: the estimates with the training corpus and the topic labels.
struct BtmObjectFit {
  BtmFit result;
  Corpus corpus;
  std::vector<std::string> topic_names;
};

// A BTM object's fit as its file keeps it: the fit, the constructor's settings (num_threads and
// wide_counts are not kept) and the `fitted` flag. The file keeps the corpus and the fit's
// estimates as optional values; `held` says which it held (a fit holds them all). The result's
// other members are the settings' and the corpus's.
struct BtmState : BtmObjectFit {
  BtmOptions settings;
  bool fitted = false;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, BtmState& s) {
  BtmOptions& o = s.settings;
  BtmFit& r = s.result;
  Held<Corpus> corpus{&s.corpus, &s.held};
  Held<std::uint64_t> vocab_size{&r.vocab_size, &s.held};
  Held<double> fitted_alpha{&r.fitted_alpha, &s.held};
  Held<Matrix, MatrixRows> topic_word{&r.topic_word, &s.held};
  Held<Matrix, MatrixRows> doc_topic{&r.doc_topic, &s.held};
  Held<std::vector<double>> theta{&r.theta, &s.held};
  Held<std::uint64_t> num_biterms{&r.num_biterms, &s.held};
  a(o.num_topics, o.alpha, o.beta, o.iters, o.window, o.background, o.seed, s.fitted, s.topic_names, corpus,
    vocab_size, fitted_alpha, topic_word, doc_topic, theta, num_biterms);
}

// Checks a decoded record before any object is built from it: the constructor's ranges (K >= 2,
// window >= 2, iters >= 1, finite positive alpha and beta), K topic names (or none); a fitted
// record holds its corpus (V >= K), topic_word, theta and doc_topic. Present results are shaped against K, V and
// D, hold finite non-negative values (theta and topic_word) and agree with the corpus (V, the
// corpus's biterm count at the window). Faults are DecodeErrors.
void validate_record(const BtmState& s);

// The constructor's checks, on its keywords and on the settings a file held: num_topics >= 2,
// alpha (when set) and beta finite and > 0, iters >= 1, window >= 2; a file is checked for the
// window and iters before the priors, a constructor after. num_threads 0 is stored as 1.
BtmOptions checked_btm_settings(BtmOptions s, SettingsFrom from = SettingsFrom::Keywords);

// The fit a fitted (validated) record holds, nullopt for an unfitted one: vocab_size is the
// corpus's, an absent fitted_alpha is alpha or 50 / K, an absent num_biterms the corpus's
// biterm count, empty names the defaults; num_topics, beta, window and background are the
// settings'.
std::optional<BtmState> btm_fit_of(BtmState&& s);

}  // namespace merova
