// What an ETM object holds and saves: its settings, and after a fit the vocabulary, the
// training corpus, the topic names and the result of one of the two inference paths. The
// model-file record `EtmState` (kind 16) is the fit with its settings: the settings, then the
// object's fields, then each path's result flattened into optional fields (those of the
// other path absent). Loads keep the result of the stored path and refuse any record whose
// parts disagree (shapes against K, V, the encoder's sizes and the corpus), so no member ever
// reads past a stored array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/etm/em.hpp"
#include "models/etm/vae_fit.hpp"
#include "models/neural/forward.hpp"

namespace merova {

// The constructor settings, in keyword (and model-file) order: these, then the loss settings
// (whose parse `loss`, made by checked_etm_settings, is not in the file).
struct EtmSettings : NeuralLossSettings {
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
// options only when the term is on), whose result the settings keep as `loss`. The other
// settings have no range check here. Load runs them on the stored settings, each failure
// "not a valid merova model file: {message}" (loaded_etm_settings).
EtmSettings checked_etm_settings(EtmSettings s);
EtmSettings loaded_etm_settings(const EtmSettings& s);

// The amortised fit's own checks, for settings the constructor lets through: "hidden_size
// must be >= 1", lr finite and > 0, wdecay finite and >= 0 (a zero hidden size would start the
// network at an infinite scale).
void check_etm_vae_settings(const EtmSettings& s);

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

// An ETM object's fit as its file (kind 16) keeps it: the settings (1-15), the `fitted` flag,
// the topic names, the vocabulary and the corpus, then each path's result flattened into
// optional fields, EM's (20-26) and the amortised path's (27-41). `held` says which of the
// result fields the file held. A fit holds those of its path (the other path's are absent); a
// load holds them all again, so a loaded object saves its path's fields whole.
struct EtmState : EtmModel {
  EtmSettings settings;
  bool fitted = false;
  HeldFields held{};
  bool operator==(const EtmState&) const = default;
};
template <class Archive>
void fields(Archive& a, EtmState& s) {
  HeldFields* h = &s.held;
  HeldIn<&EtmEmFit::topic_word, as<MatrixRows>> em_topic_word{&s.em_result, h};
  HeldIn<&EtmEmFit::topic_embeddings, as<MatrixRows>> em_topic_embeddings{&s.em_result, h};
  HeldIn<&EtmEmFit::mu> em_mu{&s.em_result, h};
  HeldIn<&EtmEmFit::sigma> em_sigma{&s.em_result, h};
  HeldIn<&EtmEmFit::eta_mean, as<MatrixRows>> em_eta_mean{&s.em_result, h};
  HeldIn<&EtmEmFit::bound> em_bound{&s.em_result, h};
  HeldIn<&EtmEmFit::converged> em_converged{&s.em_result, h};
  a(s.settings, s.fitted, s.topic_names, s.vocabulary, s.corpus, em_topic_word, em_topic_embeddings, em_mu, em_sigma,
    em_eta_mean, em_bound, em_converged);

  using Encoder = TwoLayerEncoder;
  HeldIn<&EtmVaeFit::topic_word, as<MatrixRows>> vae_topic_word{&s.vae_result, h};
  HeldIn<&EtmVaeFit::topic_embeddings, as<MatrixRows>> vae_topic_embeddings{&s.vae_result, h};
  HeldIn<&EtmVaeFit::doc_topic, as<MatrixRows>> vae_doc_topic{&s.vae_result, h};
  HeldIn<&EtmVaeFit::bound> vae_bound{&s.vae_result, h};
  HeldIn<&EtmVaeFit::converged> vae_converged{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::vocab_size> vae_vocab_size{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::hidden> vae_hidden{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::w1> vae_w1{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::b1> vae_b1{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::w2> vae_w2{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::b2> vae_b2{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::mean_weight> vae_mean_weight{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::mean_bias> vae_mean_bias{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::logvar_weight> vae_logvar_weight{&s.vae_result, h};
  HeldIn<&EtmVaeFit::encoder, &Encoder::logvar_bias> vae_logvar_bias{&s.vae_result, h};
  a(vae_topic_word, vae_topic_embeddings, vae_doc_topic, vae_bound, vae_converged, vae_vocab_size, vae_hidden, vae_w1,
    vae_b1, vae_w2, vae_b2, vae_mean_weight, vae_mean_bias, vae_logvar_weight, vae_logvar_bias);
}

// The fit a decoded record holds: nullopt unless its fitted flag is set; the result of the
// settings' path when the file holds its topic_word (else none), the other path's dropped;
// absent fields empty (the bound NaN, converged false). "not a valid merova model file:
// {detail}" when the parts disagree.
std::optional<EtmState> etm_fit_of(EtmState&& s);

}  // namespace merova
