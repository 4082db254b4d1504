// The GSDMM model file (kind 12): a fit with its settings, as the 13 fields of the file, its
// checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/short_text/gsdmm_fit.hpp"
#include "models/short_text/gsdmm_model.hpp"

namespace merova {

// A GSDMM object's fit as its file keeps it: the fit, the constructor's settings and the
// `fitted` flag. The file keeps topic_word, doc_topic and the corpus as optional values;
// `held` says which it held (a fit holds all three).
struct GsdmmState : GsdmmFit {
  GsdmmSettings settings{0};  // the constructor's (a blank record's cap is 0)
  bool fitted = false;
  HeldFields held{};

  bool operator==(const GsdmmState&) const = default;
};

template <class Archive>
void fields(Archive& a, GsdmmState& s) {
  Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held};
  Held<Matrix, MatrixFlat> doc_topic{&s.doc_topic, &s.held};
  Held<Corpus> corpus{&s.corpus, &s.held};
  a(s.settings.max_topics, s.settings.alpha, s.settings.beta, s.settings.seed, s.fitted, s.num_topics, topic_word,
    doc_topic, s.doc_cluster, corpus, s.trace, s.topic_names, s.model);
}

// Checks a decoded record before any object is built from it: a cap of at least 2, alpha and
// beta finite and > 0, num_topics <= the cap, num_topics names (or none); a fitted record
// holds at least one cluster, its corpus and both arrays. Present arrays and labels are
// shaped against num_topics, V and D; the retained counts have the record's cap, alpha and
// beta and the corpus's V and D, use exactly num_topics clusters, agree with doc_cluster and
// count the corpus's documents (so a file that swaps K and V is refused). Faults are
// DecodeErrors; the arrays' value counts are left to their conversions.
void validate_record(const GsdmmState& s);

// The constructor's checks in their order, on its keywords and on the settings a file held:
// max_topics >= 2, alpha and beta finite and > 0; then the constructor's thread count (a file
// keeps none: 1), as check_gsdmm_threads says.
GsdmmSettings checked_gsdmm_settings(const GsdmmSettings& s, std::uint64_t num_threads = 1,
                                     SettingsFrom from = SettingsFrom::Keywords);

// A fit runs on one thread: the cluster count emerges sweep by sweep, so a team would make it
// depend on the thread count. num_threads >= 2 is refused (ValueError), 0 and 1 pass.
void check_gsdmm_threads(std::uint64_t num_threads);

// The fit a fitted record holds (nullopt for an unfitted one): empty topic names become the
// defaults; the held arrays' value counts are checked first (their ValueErrors propagate).
std::optional<GsdmmState> gsdmm_fit_of(GsdmmState&& s);

}  // namespace merova
