#include "models/etm/etm_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/ctm/posterior.hpp"

namespace merova {

EtmSettings checked_etm_settings(EtmSettings s) {
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  if (!(std::isfinite(s.prior_variance) && s.prior_variance > 0.0)) throw_value_error("prior_variance must be > 0");
  if (s.inference != "em" && s.inference != "vae") throw_value_error("inference must be \"em\" or \"vae\"");
  s.parse_loss();
  return s;
}

EtmSettings loaded_etm_settings(const EtmSettings& s) {
  return stored_settings_check([&] { return checked_etm_settings(s); }, kBareSettingsFault);
}

void check_etm_vae_settings(const EtmSettings& s) {
  if (s.hidden_size == 0) throw_value_error("hidden_size must be >= 1");
  check_finite_positive("lr", s.lr);
  check_finite_nonnegative("wdecay", s.wdecay);
}

const Matrix& etm_topic_word(const EtmModel& m) {
  if (m.em_result) return m.em_result->topic_word;
  if (m.vae_result) return m.vae_result->topic_word;
  throw_runtime_error("model is not fitted yet; call fit() first");
}

Matrix etm_doc_topic(const EtmModel& m) {
  if (m.em_result) return doc_topic_from_eta(m.em_result->eta_mean);
  if (m.vae_result) return m.vae_result->doc_topic;
  throw_runtime_error("model is not fitted yet; call fit() first");
}

namespace {

// The topic matrices of either path: K x V and K rows of embeddings.
void check_topics(const char* path, const Matrix& topic_word, const Matrix& topic_embeddings, std::uint64_t k,
                  std::uint64_t v) {
  expect_rows(fmt("{} topic_word", path), topic_word, k);
  expect_cols(fmt("{} topic_word", path), topic_word, v);
  expect_rows(fmt("{} topic_embeddings", path), topic_embeddings, k);
}

// One row per training document, when the file kept the corpus.
void check_doc_rows(const char* what, const Matrix& m, const std::optional<Corpus>& corpus) {
  if (corpus) expect_rows(what, m, corpus->docs.size());
}

// A stored path's result checked against K and V (and against the corpus, when the file kept
// it); the amortised path's encoder and prior are set from K and the settings.
void check_em(const EtmEmFit& fit, std::uint64_t k, std::uint64_t v, const std::optional<Corpus>& corpus) {
  check_topics("em", fit.topic_word, fit.topic_embeddings, k, v);
  expect_length("em mu", fit.mu.size(), k - 1);
  expect_length("em sigma", fit.sigma.size(), saturating_mul(k - 1, k - 1));
  check_doc_rows("em eta_mean", fit.eta_mean, corpus);
  expect_cols("em eta_mean", fit.eta_mean, k - 1);
}

void check_vae(EtmVaeFit& fit, std::uint64_t k, std::uint64_t v, const std::string& prior,
               const std::optional<Corpus>& corpus) {
  fit.prior = stored_prior_kind(prior);
  EtmVaeEncoder& e = fit.encoder;
  e.num_topics = k;
  check_topics("vae", fit.topic_word, fit.topic_embeddings, k, v);
  check_doc_rows("vae doc_topic", fit.doc_topic, corpus);
  expect_cols("vae doc_topic", fit.doc_topic, k);
  if (e.vocab_size != v)
    invalid_model_file(fmt("an encoder over {} words stored with a vocabulary of {} words", e.vocab_size, v));
  validate_record(e);
}

}  // namespace

std::optional<EtmState> etm_fit_of(EtmState&& s) {
  if (!s.fitted) return std::nullopt;
  const std::uint64_t v = s.vocabulary.size(), k = s.settings.num_topics;
  if (s.corpus && s.corpus->vocabulary != s.vocabulary)
    invalid_model_file("the training corpus has another vocabulary than the model");
  const bool em = s.settings.inference == "em" && s.em_result && s.held.in<&EtmEmFit::topic_word>(s.em_result);
  const bool vae = s.settings.inference == "vae" && s.vae_result && s.held.in<&EtmVaeFit::topic_word>(s.vae_result);
  if (!em) s.em_result.reset();
  if (!vae) s.vae_result.reset();
  if (em || vae) {
    if (k < 2) invalid_model_file(fmt("a fitted model of {} topics (at least 2 expected)", k));
    expect_length("topic_names", s.topic_names.size(), k);
  }
  if (em) check_em(*s.em_result, k, v, s.corpus);
  if (vae) check_vae(*s.vae_result, k, v, s.settings.prior, s.corpus);
  // A fit keeps its topics and proportions only when they are finite. A run whose final bound
  // is finite (with a moderate step for the amortised path) ended on finite topic embeddings
  // and, for that path, a finite encoder.
  if (em) {
    const EtmEmFit& f = *s.em_result;
    expect_finite("em topic_word", f.topic_word);
    expect_finite("em eta_mean", f.eta_mean);
    if (std::isfinite(f.bound)) expect_finite("em topic_embeddings", f.topic_embeddings);
  }
  if (vae) {
    const EtmVaeFit& f = *s.vae_result;
    expect_finite("vae topic_word", f.topic_word);
    expect_finite("vae doc_topic", f.doc_topic);
    if (settled_training(std::span<const double>(&f.bound, 1), s.settings.lr)) {
      expect_finite("vae topic_embeddings", f.topic_embeddings);
      expect_finite_encoder(f.encoder);
    }
  }
  s.held.set_all(true);
  return std::move(s);
}

}  // namespace merova
