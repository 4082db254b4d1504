// The SeededLDA model file (kind 13): the record's 21 fields in file order, its checks, and the
// conversions between it and an object's settings and fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/seeded_lda/seeded_fit.hpp"

namespace merova {

struct SeededState {
  std::uint64_t num_topics = 0;  // S + R when written; not read back
  double alpha = 0.5;
  double beta = 0.1;
  double weight = 0.01;
  std::uint64_t seed = 13;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<SavedArray2> topic_word;  // K x V
  std::optional<SavedArray2> doc_topic;   // D x K
  std::optional<Corpus> corpus;
  std::vector<std::pair<std::uint64_t, double>> log_likelihood_history;
  bool converged = false;
  std::vector<std::string> seed_names;
  std::vector<std::vector<std::string>> seed_words;
  std::uint64_t residual = 0;
  std::string seed_prior = "frequency";
  std::string seed_match = "fixed";
  bool case_insensitive = false;
  bool use_warp = false;
  bool use_cvb0 = false;
  std::optional<SavedArray3F32> theta_draws;  // draws x D x K

  bool operator==(const SeededState&) const = default;
};

template <class Archive>
void fields(Archive& a, SeededState& s) {
  a(s.num_topics, s.alpha, s.beta, s.weight, s.seed, s.fitted, s.topic_names, s.topic_word, s.doc_topic, s.corpus,
    s.log_likelihood_history, s.converged, s.seed_names, s.seed_words, s.residual, s.seed_prior, s.seed_match,
    s.case_insensitive, s.use_warp, s.use_cvb0, s.theta_draws);
}

// Checks a decoded record before any object is built from it: the settings as the constructor
// accepts them (alpha and beta finite and > 0, weight in [0, 1], a known seed_prior and
// seed_match, at most one sampler flag, one word list per seed name, S >= 1, K = S + R >= 2
// without wrap-around), K topic names, and every present array shaped against K and, from the
// corpus when there is one, V and D: topic_word K x V, doc_topic D x K, theta draws (., D, K).
// The arrays' value counts are left to their conversions ("corrupt saved 2-D array: ...").
// Field 1 is not compared. Faults are DecodeErrors.
void validate_record(const SeededState& s);

// The record of a fitted object.
SeededState seeded_state_of(const SeededSettings& settings, const SeededResult& fit);

// The settings a record restores (one thread).
SeededSettings seeded_settings_of(const SeededState& s);

// The fit a record holds, the arrays rebuilt (their ValueErrors propagate).
SeededResult seeded_result_of(SeededState&& s);

}  // namespace merova
