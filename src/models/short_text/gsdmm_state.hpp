// The GSDMM model file (kind 12): the record's 13 fields in file order, its checks, and the
// conversions between it and a fitted object (its settings + GsdmmFit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/short_text/gsdmm_fit.hpp"
#include "models/short_text/gsdmm_model.hpp"

namespace merova {

struct GsdmmState {
  GsdmmSettings settings{0};  // the constructor's (a blank record's cap is 0)
  bool fitted = false;
  std::uint64_t num_topics = 0;            // clusters in use
  std::optional<SavedArray2> topic_word;   // num_topics x V
  std::optional<SavedArray2> doc_topic;    // D x num_topics
  std::vector<std::uint64_t> doc_cluster;  // D, each below num_topics
  std::optional<Corpus> corpus;
  std::vector<GsdmmTracePoint> trace;
  std::vector<std::string> topic_names;    // num_topics, or empty for the defaults
  std::optional<GsdmmModel> model;

  bool operator==(const GsdmmState&) const = default;
};

template <class Archive>
void fields(Archive& a, GsdmmState& s) {
  a(s.settings.max_topics, s.settings.alpha, s.settings.beta, s.settings.seed, s.fitted, s.num_topics, s.topic_word, s.doc_topic, s.doc_cluster,
    s.corpus, s.trace, s.topic_names, s.model);
}

// Checks a decoded record before any object is built from it: a cap of at least 2, alpha and
// beta finite and > 0, num_topics <= the cap, num_topics names (or none); a fitted record
// holds at least one cluster, its corpus and both arrays. Present arrays and labels are
// shaped against num_topics, V and D; the retained counts have the record's cap, alpha and
// beta and the corpus's V and D, use exactly num_topics clusters, agree with doc_cluster and
// count the corpus's documents (so a file that swaps K and V is refused). Faults are
// DecodeErrors; the arrays' value counts are left to their conversions.
void validate_record(const GsdmmState& s);

// The record of a fitted object.
GsdmmState gsdmm_state_of(const GsdmmSettings& settings, const GsdmmFit& fit);

// The fit a fitted record holds (nullopt for an unfitted one): empty topic names become the
// defaults; the arrays are rebuilt (their ValueErrors propagate).
std::optional<GsdmmFit> gsdmm_fit_of(GsdmmState&& s);

}  // namespace merova
