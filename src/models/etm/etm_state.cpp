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

void check_etm_settings(const EtmSettings& s) {
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  if (!(std::isfinite(s.prior_variance) && s.prior_variance > 0.0)) throw_value_error("prior_variance must be > 0");
  if (s.inference != "em" && s.inference != "vae") throw_value_error("inference must be \"em\" or \"vae\"");
  parse_neural_options(s.prior, s.contrastive, s.contrastive_weight, s.contrastive_temp);
}

LossOptions check_etm_vae_settings(const EtmSettings& s) {
  const LossOptions options = parse_neural_options(s.prior, s.contrastive, s.contrastive_weight, s.contrastive_temp);
  if (s.hidden_size == 0) throw_value_error("hidden_size must be >= 1");
  check_finite_positive("lr", s.lr);
  check_finite_nonnegative("wdecay", s.wdecay);
  return options;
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

EtmState etm_state_of(const EtmSettings& settings, const EtmModel& m) {
  EtmState r;
  r.settings = settings;
  r.fitted = true;
  r.topic_names = m.topic_names;
  r.vocabulary = m.vocabulary;
  r.corpus = m.corpus;
  if (const auto& f = m.em_result)
    r.em = EtmEmFields{f->topic_word, f->topic_embeddings, f->mu, f->sigma, f->eta_mean, f->bound, f->converged};
  if (const auto& f = m.vae_result) {
    const EtmVaeEncoder& e = f->encoder;
    r.vae = EtmVaeFields{f->topic_word, f->topic_embeddings, f->doc_topic, f->bound, f->converged,
                         e.vocab_size,  e.hidden,            e.w1,        e.b1,    e.w2,
                         e.b2,          e.mean_weight,       e.mean_bias, e.logvar_weight, e.logvar_bias};
  }
  return r;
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

EtmEmFit rebuild_em(EtmEmFields& f, std::uint64_t k, std::uint64_t v, const std::optional<Corpus>& corpus) {
  EtmEmFit fit;
  fit.topic_word = take_or_empty(f.topic_word);
  fit.topic_embeddings = take_or_empty(f.topic_embeddings);
  fit.mu = take_or_empty(f.mu);
  fit.sigma = take_or_empty(f.sigma);
  fit.eta_mean = take_or_empty(f.eta_mean);
  fit.bound = f.bound.value_or(std::nan(""));
  fit.converged = f.converged.value_or(false);
  fit.num_topics = k;
  fit.vocab_size = v;
  check_topics("em", fit.topic_word, fit.topic_embeddings, k, v);
  expect_length("em mu", fit.mu.size(), k - 1);
  expect_length("em sigma", fit.sigma.size(), saturating_mul(k - 1, k - 1));
  check_doc_rows("em eta_mean", fit.eta_mean, corpus);
  expect_cols("em eta_mean", fit.eta_mean, k - 1);
  return fit;
}

EtmVaeFit rebuild_vae(EtmVaeFields& f, std::uint64_t k, std::uint64_t v, const std::string& prior,
                      const std::optional<Corpus>& corpus) {
  EtmVaeFit fit;
  fit.topic_word = take_or_empty(f.topic_word);
  fit.topic_embeddings = take_or_empty(f.topic_embeddings);
  fit.doc_topic = take_or_empty(f.doc_topic);
  fit.bound = f.bound.value_or(std::nan(""));
  fit.converged = f.converged.value_or(false);
  fit.num_topics = k;
  fit.vocab_size = v;
  fit.prior = stored_prior_kind(prior);
  EtmVaeEncoder& e = fit.encoder;
  e.vocab_size = f.vocab_size.value_or(0);
  e.hidden = f.hidden.value_or(0);
  e.num_topics = k;
  e.w1 = take_or_empty(f.w1);
  e.b1 = take_or_empty(f.b1);
  e.w2 = take_or_empty(f.w2);
  e.b2 = take_or_empty(f.b2);
  e.mean_weight = take_or_empty(f.mu_weight);
  e.mean_bias = take_or_empty(f.mu_bias);
  e.logvar_weight = take_or_empty(f.logvar_weight);
  e.logvar_bias = take_or_empty(f.logvar_bias);
  check_topics("vae", fit.topic_word, fit.topic_embeddings, k, v);
  check_doc_rows("vae doc_topic", fit.doc_topic, corpus);
  expect_cols("vae doc_topic", fit.doc_topic, k);
  if (e.vocab_size != v)
    invalid_model_file(fmt("an encoder over {} words stored with a vocabulary of {} words", e.vocab_size, v));
  validate_record(e);
  return fit;
}

}  // namespace

LoadedEtm etm_from_state(EtmState&& state) {
  LoadedEtm out{std::move(state.settings), std::nullopt};
  if (!state.fitted) return out;
  const EtmSettings& s = out.settings;
  EtmModel m;
  m.topic_names = std::move(state.topic_names);
  m.vocabulary = std::move(state.vocabulary);
  m.corpus = std::move(state.corpus);
  const std::uint64_t v = m.vocabulary.size(), k = s.num_topics;
  if (m.corpus && m.corpus->vocabulary != m.vocabulary)
    invalid_model_file("the training corpus has another vocabulary than the model");
  const bool em = s.inference == "em" && state.em.topic_word.has_value();
  const bool vae = s.inference == "vae" && state.vae.topic_word.has_value();
  if (em || vae) {
    if (k < 2) invalid_model_file(fmt("a fitted model of {} topics (at least 2 expected)", k));
    expect_length("topic_names", m.topic_names.size(), k);
  }
  if (em) m.em_result = rebuild_em(state.em, k, v, m.corpus);
  if (vae) m.vae_result = rebuild_vae(state.vae, k, v, s.prior, m.corpus);
  out.model = std::move(m);
  return out;
}

}  // namespace merova
