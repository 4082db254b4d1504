// The SeededLDA model file (kind 13): the record's 21 fields in file order, its checks, and the
// conversions between it and an object's settings and fit.
#pragma once

#include <array>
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
  SeededSettings settings;       // the sampler kept as two flags; no thread count (one thread)
  std::optional<std::array<bool, 2>> unknown_sampler_flags;  // not stored: both flags set in a file
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<SavedArray2> topic_word;  // K x V
  std::optional<SavedArray2> doc_topic;   // D x K
  std::optional<Corpus> corpus;
  std::vector<std::pair<std::uint64_t, double>> log_likelihood_history;
  bool converged = false;
  std::optional<Array3F32> theta_draws;  // draws x D x K

  bool operator==(const SeededState&) const = default;
};

template <class Archive>
void fields(Archive& a, SeededState& s) {
  SeededSettings& o = s.settings;
  StoredFlags<LdaSampler, 2> sampler{&o.sampler, &s.unknown_sampler_flags, {LdaSampler::Warp, LdaSampler::Cvb0},
                                     LdaSampler::Sparse};
  a(s.num_topics, o.alpha, o.beta, o.weight, o.seed, s.fitted, s.topic_names, s.topic_word, s.doc_topic, s.corpus,
    s.log_likelihood_history, s.converged, o.seed_names, o.seed_words, o.residual, o.seed_prior, o.seed_match,
    o.case_insensitive, sampler, s.theta_draws);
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

// The fit a record holds, the arrays rebuilt (their ValueErrors propagate).
SeededResult seeded_result_of(SeededState&& s);

}  // namespace merova
