// What an ETM object holds and saves: its settings, and after a fit the vocabulary, the
// training corpus, the topic names and the result of one of the two inference paths. The
// model-file record `EtmState` (kind 16) lists the settings, then the object's fields, then
// each path's result flattened into optional fields (those of the other path absent). Loads
// rebuild the result of the stored path and refuse any record whose parts disagree (shapes
// against K, V, the encoder's sizes and the corpus), so no member ever reads past a stored
// array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/etm/em.hpp"
#include "models/etm/vae_fit.hpp"
#include "models/neural/forward.hpp"

namespace merova {

// The constructor settings, in keyword (and model-file) order.
struct EtmSettings {
  std::uint64_t num_topics = 0;
  std::string inference = "em";
  double convergence_tol = 1e-4;
  double sigma_shrink = 0.0;
  double prior_variance = 1e6;
  std::uint64_t max_inner = 25;
  std::uint64_t hidden_size = 800;
  std::uint64_t batch_size = 1000;
  double lr = 0.005;
  double wdecay = 1.2e-6;
  std::uint64_t seed = 13;
  std::string prior = "laplace";  // as given; parsed again by the amortised fit
  bool contrastive = false;
  double contrastive_weight = 0.5;
  double contrastive_temp = 0.5;
  bool operator==(const EtmSettings&) const = default;
};

template <class Archive>
void fields(Archive& a, EtmSettings& s) {
  a(s.num_topics, s.inference, s.convergence_tol, s.sigma_shrink, s.prior_variance, s.max_inner, s.hidden_size,
    s.batch_size, s.lr, s.wdecay, s.seed, s.prior, s.contrastive, s.contrastive_weight, s.contrastive_temp);
}

// The constructor's checks after the em_tol fold, stopping at the first failure (each a
// ValueError): convergence_tol finite and >= 0, "need at least 2 topics", "prior_variance must
// be > 0", the inference name, then parse_neural_options (which checks the contrastive
// options only when the term is on). The other settings have no range check here.
void check_etm_settings(const EtmSettings& s);

// The amortised fit's own checks, for settings the constructor lets through: the prior and
// contrastive options, then "hidden_size must be >= 1", lr finite and > 0, wdecay finite
// and >= 0 (a zero hidden size would start the network at an infinite scale).
LossOptions check_etm_vae_settings(const EtmSettings& s);

// Whether the settings select the amortised path ("vae" exactly; anything else is EM).
inline bool etm_is_vae(const EtmSettings& s) { return s.inference == "vae"; }

// A fitted ETM besides its settings. At most one result is present: a fit stores its path's
// result; a loaded file may carry none (its fitted-only members then report the model as not
// fitted). The corpus is absent only in an object loaded from a file that carried none.
struct EtmModel {
  std::vector<std::string> topic_names;
  std::vector<std::string> vocabulary;
  std::optional<Corpus> corpus;
  std::optional<EtmEmFit> em_result;
  std::optional<EtmVaeFit> vae_result;
  bool operator==(const EtmModel&) const = default;
};

// The present result's topic-word rows, or RuntimeError "model is not fitted yet; call fit()
// first" when there is none.
const Matrix& etm_topic_word(const EtmModel& m);
// The training documents' proportions: softmax([eta_mean, 0]) with the maximum subtracted on
// the EM path (a document without words gets 1/K), the stored rows on the amortised one.
Matrix etm_doc_topic(const EtmModel& m);

// Fields 20 to 26 of the record.
struct EtmEmFields {
  std::optional<Matrix> topic_word, topic_embeddings;
  std::optional<std::vector<double>> mu, sigma;
  std::optional<Matrix> eta_mean;
  std::optional<double> bound;
  std::optional<bool> converged;
};
template <class Archive>
void fields(Archive& a, EtmEmFields& r) {
  a(r.topic_word, r.topic_embeddings, r.mu, r.sigma, r.eta_mean, r.bound, r.converged);
}

// Fields 27 to 41 of the record.
struct EtmVaeFields {
  std::optional<Matrix> topic_word, topic_embeddings, doc_topic;
  std::optional<double> bound;
  std::optional<bool> converged;
  std::optional<std::uint64_t> vocab_size, hidden;
  OptionalTensor w1, b1, w2, b2, mu_weight, mu_bias, logvar_weight, logvar_bias;
};
template <class Archive>
void fields(Archive& a, EtmVaeFields& r) {
  a(r.topic_word, r.topic_embeddings, r.doc_topic, r.bound, r.converged, r.vocab_size, r.hidden, r.w1, r.b1, r.w2,
    r.b2, r.mu_weight, r.mu_bias, r.logvar_weight, r.logvar_bias);
}

struct EtmState {
  EtmSettings settings;                   // 1-15
  bool fitted = false;                    // 16
  std::vector<std::string> topic_names;   // 17
  std::vector<std::string> vocabulary;    // 18
  std::optional<Corpus> corpus;           // 19
  EtmEmFields em;                         // 20-26
  EtmVaeFields vae;                       // 27-41
};
template <class Archive>
void fields(Archive& a, EtmState& r) {
  a(r.settings, r.fitted, r.topic_names, r.vocabulary, r.corpus, r.em, r.vae);
}

// The record of a fitted object (fitted flag set; the absent path's fields absent).
EtmState etm_state_of(const EtmSettings& settings, const EtmModel& model);

// An object rebuilt from a decoded record: its settings as stored, and the model when the
// fitted flag is set. "not a valid merova model file: {detail}" when the parts disagree.
struct LoadedEtm {
  EtmSettings settings;
  std::optional<EtmModel> model;
};
LoadedEtm etm_from_state(EtmState&& state);

}  // namespace merova
