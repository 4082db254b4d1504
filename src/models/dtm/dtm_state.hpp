// The DTM model file (kind 9): the 14 fields of DtmState in file order (older files end
// after the corpus; the later fields then keep their defaults), the fields that live only in
// memory, and the checks of a decoded record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/dtm/dtm_fit.hpp"

namespace merova {

// K topics, T slices, V words (the corpus vocabulary), D documents.
// The constructor's settings.
struct DtmSettings {
  std::uint64_t num_topics = 2;
  double alpha = 0.01;
  double chain_variance = 0.005;
  double obs_variance = 0.5;
  std::uint64_t seed = 13;
  bool init_spectral = false;
};

// The constructor's checks in their order, on its keywords (init by name) and on the settings a
// file held: num_topics >= 2, alpha, chain_variance and obs_variance positive finite, init
// "random" or "spectral".
DtmSettings checked_dtm_settings(DtmSettings s, std::string_view init, SettingsFrom from = SettingsFrom::Keywords);

struct DtmState {
  std::uint64_t num_topics = 0;
  double alpha = 0.01;
  double chain_variance = 0.005;
  double obs_variance = 0.5;
  std::uint64_t seed = 13;
  bool fitted = false;
  std::uint64_t num_times = 0;
  double bound = 0.0;
  std::optional<Array3> slice_topic_word;  // T x K x V, each row sums to 1
  std::optional<Corpus> corpus;
  // Files may end here.
  std::vector<std::string> topic_names;    // K after a fit; empty in a new object
  bool init_spectral = false;
  std::optional<std::string> initialization;
  std::optional<Matrix> doc_topic;         // D x K

  // Never saved: whether the fit stopped on the relative-change test, and its
  // (iteration, bound) pairs. A loaded model reads false and none.
  bool converged = false;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
};

template <class Archive>
void fields(Archive& a, DtmState& s) {
  a(s.num_topics, s.alpha, s.chain_variance, s.obs_variance, s.seed, s.fitted, s.num_times, s.bound,
    s.slice_topic_word, s.corpus);
  a.may_end_here();
  OptionalAs<Matrix, CheckedAsRead<MatrixFlat>> doc_topic{&s.doc_topic};
  a(s.topic_names, s.init_spectral, s.initialization, doc_topic);
}

// K >= 2 and positive finite variances and alpha (what a later fit relies on); a fitted record
// also needs its corpus and slice_topic_word of num_times x K x V, doc_topic (when present)
// D x K, and K topic names or none. An unfitted record restores settings only. Faults are
// DecodeErrors.
void validate_record(const DtmState& s);

// The settings a record holds.
DtmSettings dtm_settings_of(const DtmState& s);

// The fields a fit sets, from its result and training corpus (topic names reset to
// "topic_{}").
void store_dtm_fit(DtmState& s, DtmFit&& fit, Corpus&& corpus);

}  // namespace merova
