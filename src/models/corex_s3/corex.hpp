// CorEx: binary latent topics y_1 .. y_K that explain the total correlation among binary word
// indicators x_1 .. x_V (word i present in a document or not), optionally with anchor words
// tied to chosen topics. Not generative: a document's topic probabilities are independent per
// topic, and a topic's word weights are memberships times mutual information.
//
// Entropies and mutual information are in bits, total correlation in nats. The latent step
// splits the sum over all V words into a per-topic constant (a document holding no word) and a
// correction over the words present, so one step costs O(V K + nnz K) and X is never dense.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/random/chacha.hpp"
#include "models/factorisation/matrices.hpp"

namespace merova {

using ByteRows = std::vector<std::vector<std::uint8_t>>;
using SignedByteRows = std::vector<std::vector<std::int8_t>>;

// The four V x K tables ln p(x_i = a | y_k = b), in file order.
struct CorExMarginals {
  Matrix x0_y0, x0_y1, x1_y0, x1_y1;
};

template <class Archive>
void fields(Archive& a, CorExMarginals& m) {
  a(m.x0_y0, m.x0_y1, m.x1_y0, m.x1_y1);
}

// The fit result; every per-topic quantity is in the final topic order.
struct CorExFit {
  Matrix topic_word;             // K x V: alpha * mis
  Matrix doc_topic;              // N x K: p(y_k = 1 | x_d), clamped to [1e-6, 0.999999]
  Matrix mis;                    // K x V: mutual information in bits (without jitter)
  Matrix alpha;                  // K x V memberships
  ByteRows labels;               // N rows of K: doc_topic > 0.5
  std::vector<std::uint64_t> clusters;  // V: topic of the largest alpha, lowest on ties
  SignedByteRows signs;          // K rows of V: +1, -1, 0 (NaN)
  std::vector<double> topic_tc;  // K, nats
  std::vector<double> tc_history;
  std::vector<double> log_p_y;   // K: ln p(y_k = 1)
  CorExMarginals marginals;
  std::vector<double> log_p_x0;     // V: ln p(x_i = 0)
  std::vector<double> log_odds_x0;  // V: ln p(x_i = 0) - ln p(x_i = 1)
  std::uint64_t num_topics = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_anchored = 0;
  double total_correlation = 0.0;
  std::uint64_t iters_run = 0;
  bool converged = false;
};

struct CorExProblem {
  std::uint64_t vocab_size = 0;  // V >= K
  std::uint64_t num_topics = 1;  // K >= 1
  std::vector<std::vector<std::uint64_t>> anchors;  // exactly K lists of ids < V (empty: no group)
  double anchor_strength = 1.0;
  std::uint64_t iters = 200;
  double convergence_tol = 1e-5;
  int threads = 0;  // team of the sparse products (0: the default); results do not depend on it
};

// Needs at least one document and the guarantees of CorExProblem (InternalError otherwise).
// Polls `progress` once per iteration; a stop it throws leaves nothing behind.
CorExFit fit_cor_ex(const std::vector<std::vector<std::uint32_t>>& docs, const CorExProblem& problem, ChaCha8& rng,
                    Progress& progress);

// M x V: row d holds document d's distinct ids below V, ascending, each with value 1.
CsrMatrix binary_doc_word_matrix(std::span<const std::vector<std::uint32_t>> docs, std::size_t vocab_size);

// K x V mutual information in bits from the tables ln p(x = 1 | y = 1) and ln p(x = 1 | y = 0)
// (V x K), ln p(y = 1) (K), the word entropies (V, bits) and N.
Matrix corex_mutual_information(const Matrix& log_p_x1_y1, const Matrix& log_p_x1_y0, const std::vector<double>& log_p_y,
                                const std::vector<double>& entropy, double num_docs, int threads = 0);

struct CorExLatent {
  Matrix p;      // M x K: p(y_k = 1 | x_d), clamped
  Matrix log_z;  // M x K
};
CorExLatent corex_latent_step(const CsrMatrix& x, const Matrix& alpha, const CorExMarginals& marginals,
                              const std::vector<double>& log_p_y, const std::vector<double>& log_p_x0,
                              const std::vector<double>& log_odds_x0, int threads = 0);

// p(y_k = 1 | document) of new documents (ids below the fit's V; others are ignored), M x K:
// the latent step of the fitted tables over blocks of documents, polling `progress` between
// blocks (a stop throws out). The blocks change no value.
Matrix corex_doc_topic(std::span<const std::vector<std::uint32_t>> docs, const CorExFit& fit, Progress& progress);

// Binary entropy in bits; 0 outside (0, 1) and for NaN.
double binary_entropy_bits(double q);

// The constructor settings of CorEx, the head of its record.
struct CorExSettings {
  std::uint64_t num_topics = 2;
  std::vector<std::string> anchor_names;                // the anchor dict's keys, in its order
  std::vector<std::vector<std::string>> anchor_groups;  // aligned with anchor_names
  double anchor_strength = 1.0;
  std::string count = "binarize";
  double convergence_tol = 1e-5;
  std::string seed_match = "fixed";
  bool case_insensitive = false;
  std::uint64_t seed = 13;
};

template <class Archive>
void fields(Archive& a, CorExSettings& s) {
  a(s.num_topics, s.anchor_names, s.anchor_groups, s.anchor_strength, s.count, s.convergence_tol, s.seed_match,
    s.case_insensitive, s.seed);
}

// The constructor's checks, in its order, each a ValueError with its message. The first part
// runs before the anchor dict is parsed: convergence_tol finite and >= 0, count "binarize" in
// any ASCII case ("fraction": not yet implemented), seed_match "fixed", "glob" or "regex".
void check_corex_scalar_settings(const CorExSettings& s);
// The second part, with the anchor groups parsed: no more groups than num_topics, then
// anchor_strength finite and > 0.
void check_corex_anchor_settings(const CorExSettings& s);
// Every check above, num_topics >= 1 first: for settings that did not come through the
// constructor (a model file, a fit of a loaded object).
void check_corex_settings(const CorExSettings& s);

// A CorEx object's fit as its file keeps it (model kind 48): the fit, the constructor's settings,
// the `fitted` flag, the topic names and the training corpus (absent only in a damaged file).
// The fit's parts are optional values, all written by a save; a part the file lacks reads back
// empty, 0, 0.0 or false. K is the settings' num_topics.
struct CorExState : CorExFit {
  CorExSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
};

template <class Archive>
void fields(Archive& a, CorExState& s) {
  a(s.settings, s.fitted, s.topic_names, s.corpus);
  StoredOptional<std::uint64_t> vocab_size{&s.vocab_size, 0}, num_anchored{&s.num_anchored, 0};
  StoredOptional<Matrix> topic_word{&s.topic_word, {}}, doc_topic{&s.doc_topic, {}}, mis{&s.mis, {}},
      alpha{&s.alpha, {}};
  StoredOptional<ByteRows> labels{&s.labels, {}};
  StoredOptional<std::vector<std::uint64_t>> clusters{&s.clusters, {}};
  StoredOptional<SignedByteRows> signs{&s.signs, {}};
  StoredOptional<std::vector<double>> topic_tc{&s.topic_tc, {}}, tc_history{&s.tc_history, {}},
      log_p_y{&s.log_p_y, {}}, log_p_x0{&s.log_p_x0, {}}, log_odds_x0{&s.log_odds_x0, {}};
  StoredOptional<double> total_correlation{&s.total_correlation, 0.0};
  StoredOptional<bool> converged{&s.converged, false};
  StoredOptional<std::uint64_t> iters_run{&s.iters_run, 0};
  StoredOptional<CorExMarginals> marginals{&s.marginals, {}};
  a(vocab_size, num_anchored, topic_word, doc_topic, mis, alpha, labels, clusters, signs, topic_tc, total_correlation,
    tc_history, converged, iters_run, log_p_y, marginals, log_p_x0, log_odds_x0);
}

// A decoded record whose settings the constructor would refuse is not a valid model file
// ("settings: {message}"); nor is a fitted record whose fit no fit could have made ("the CorEx
// fit is inconsistent: {what}": tables of other shapes (corex_shape_error), values the fit
// derives from others that disagree with them, values outside the ranges the fit keeps to) or
// that holds a non-finite value where the fit never leaves one.
void validate_record(const CorExState& s);

// Empty when the fit's tables agree with each other, with `num_topics` and with a V-word corpus
// of `num_docs` documents; otherwise what disagrees.
std::string corex_shape_error(const CorExFit& fit, std::uint64_t num_topics, std::size_t vocab_words,
                              std::size_t num_docs);

}  // namespace merova
