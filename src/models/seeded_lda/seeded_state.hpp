// The SeededLDA model file (kind 13): a fit with its settings, as the 21 fields of the file,
// its checks, and the fit a loaded record holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/seeded_lda/seeded_fit.hpp"

namespace merova {

// A SeededLDA object's fit as its file keeps it: the fit, the constructor's settings and the
// `fitted` flag. The file keeps the sampler as two flags and no thread count; topic_word and
// doc_topic as optional K x V and D x K arrays; the fit history as the log-likelihood history.
struct SeededState : SeededResult {
  SeededSettings settings;
  bool fitted = false;
  std::uint64_t num_topics = 0;  // field 1 as the file holds it (written as S + R); not compared
  std::optional<std::array<bool, 2>> unknown_sampler_flags;  // not stored: both flags set in a file

  bool operator==(const SeededState&) const = default;
};

template <class Archive>
void fields(Archive& a, SeededState& s) {
  SeededSettings& o = s.settings;
  Derived<std::uint64_t> num_topics{o.num_topics(), &s.num_topics};
  StoredFlags<GibbsSampler, 2> sampler{&o.sampler, &s.unknown_sampler_flags, {GibbsSampler::Warp, GibbsSampler::Cvb0},
                                       GibbsSampler::Sparse};
  OptionalAs<Matrix, MatrixFlat> topic_word{&s.topic_word}, doc_topic{&s.doc_topic};
  a(num_topics, o.alpha, o.beta, o.weight, o.seed, s.fitted, s.topic_names, topic_word, doc_topic, s.corpus,
    s.fit_history, s.converged, o.seed_names, o.seed_words, o.residual, o.seed_prior, o.seed_match,
    o.case_insensitive, sampler, s.theta_draws);
}

// Checks a decoded record before any object is built from it: the settings as the constructor
// accepts them (alpha and beta finite and > 0, weight in [0, 1], a known seed_prior and
// seed_match, at most one sampler flag, one word list per seed name, S >= 1, K = S + R >= 2
// without wrap-around), K topic names, and every present array shaped against K and, from the
// corpus when there is one, V and D: topic_word K x V, doc_topic D x K, theta draws (., D, K).
// The arrays' value counts are left to seeded_fit_of ("corrupt saved 2-D array: ...").
// Field 1 is not compared. Faults are DecodeErrors.
void validate_record(const SeededState& s);

// The fit a record holds, the arrays' value counts checked (their ValueErrors propagate).
SeededState seeded_fit_of(SeededState&& s);

}  // namespace merova
