// The joint training of InfoCTM: two bag-of-words networks of the neural kit, one per
// language over its own vocabulary, sharing the topic index. Each minibatch pair adds to each
// network's own reconstruction-and-prior loss the alignment term of word_links.hpp, which acts
// on the two decoders' word columns and ties topic k of language a to topic k of language b.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "models/infoctm/word_links.hpp"
#include "models/neural/network_records.hpp"
#include "models/infoctm/infoctm_model.hpp"

namespace merova {

// The constructor settings of InfoCTM, in model-file order.
struct InfoctmSettings {
  std::uint64_t num_topics = 0;
  double mi_weight = 30.0;
  double mi_temperature = 0.2;
  double pos_threshold = 0.4;
  std::uint64_t hidden_size = 100;
  double dropout = 0.0;
  double lr = 0.002;
  double convergence_tol = 0.0;
  std::uint64_t seed = 13;
  bool operator==(const InfoctmSettings&) const = default;
};

template <class Archive>
void fields(Archive& a, InfoctmSettings& s) {
  a(s.num_topics, s.mi_weight, s.mi_temperature, s.pos_threshold, s.hidden_size, s.dropout, s.lr,
    s.convergence_tol, s.seed);
}

// The constructor's checks after the conversions, stopping at the first (each a ValueError):
// "need at least 2 topics", "dropout must be in [0, 1)", "mi_temperature must be > 0",
// mi_weight then lr finite and > 0, convergence_tol finite and >= 0, "hidden_size must be
// >= 1", "pos_threshold must be finite (got {})".
void check_infoctm_settings(const InfoctmSettings& s);

// The fit's corpus checks: "both corpora must contain documents", then "each vocabulary must
// have at least num_topics words".
void check_infoctm_corpora(const Corpus& a, const Corpus& b, std::uint64_t num_topics);

struct InfoctmFitOptions {
  std::uint64_t epochs = 500;
  std::uint64_t batch_size = 128;  // runs of max(batch_size, 2) documents (below 3: 2)
  int num_threads = 0;             // team of the passes and products; 0: the process default
};

// Trains both networks. Per epoch: progress.poll(); a fresh shuffle of each language's
// documents from the identity (a, then b); run t of a paired with run t of b while both
// exist, a pair with a run of fewer than 2 documents skipped; per pair a's step, b's step,
// the alignment term on the decoders as they stand, then one Adam step each. The bound
// -(mean over pairs of 0.5 (L_a + L_b) + w (L_ab + L_ba)) is reported as {"ll": bound}; the
// early stop follows record_bound. Ends with each language's training proportions from the
// deterministic pass. `embeddings_a` / `embeddings_b` (one row per word) may be null.
InfoctmModel fit_info_ctm(const Corpus& a, const Corpus& b, const WordPairs& dictionary, const Rows* embeddings_a,
                          const Rows* embeddings_b, const InfoctmSettings& settings, const InfoctmFitOptions& options,
                          Progress& progress);

}  // namespace merova
