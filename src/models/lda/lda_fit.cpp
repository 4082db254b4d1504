#include "models/lda/lda_fit.hpp"

#include <algorithm>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/numeric/dense_products.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/init.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/lda/fit_cvb0.hpp"
#include "models/lda/fit_mh.hpp"
#include "models/lda/fit_sparse.hpp"

namespace merova {

double lda_alpha_sum(const LdaSettings& st) {
  return st.alpha_sum ? *st.alpha_sum : static_cast<double>(st.num_topics);
}

LdaFitCorpus lda_fit_corpus(std::shared_ptr<const Corpus> corpus, const LdaSettings& st) {
  ensure(corpus != nullptr, "the fit has a corpus");
  const std::uint64_t v = corpus->vocabulary.size(), k = st.num_topics;
  if (corpus->docs.empty()) throw_value_error("corpus contains no documents");
  if (k > v)
    throw_value_error(fmt("num_topics ({}) exceeds the vocabulary size ({}): there are not enough distinct word "
                          "types to form that many topics, so the surplus topics would be empty. Lower num_topics "
                          "to at most {}, or supply a corpus with a larger vocabulary.",
                          k, v, v));
  return LdaFitCorpus(std::move(corpus));
}

LdaState lda_state_with_settings(const LdaSettings& st) {
  LdaState s;
  s.settings = st;
  s.settings.mh_steps = 2;  // not kept
  return s;
}

namespace {

// Distinct (document, word) pairs: the entries of a CVB0 state.
std::uint64_t document_word_entries(std::span<const DocIds> docs, std::size_t num_words) {
  std::vector<std::uint64_t> seen(num_words, UINT64_MAX);  // the last document that held the word
  std::uint64_t entries = 0;
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::uint32_t w : docs[d])
      if (w < num_words && seen[w] != d) {
        seen[w] = d;
        ++entries;
      }
  return entries;
}

// The memory the fit's dense tables need, refused before anything is allocated (MemoryError
// naming num_topics, or num_theta_draws for the kept draws): the topic-word and document-topic
// estimates of every sampler, the kept draws, and the sampler's own K-wide tables. Tables that
// grow with the tokens alone (the count rows, the assignments) are the corpus's size.
void check_fit_memory(const Corpus& corpus, const LdaSettings& st, std::uint64_t kept) {
  const std::uint64_t k = st.num_topics, v = corpus.num_words(), d = corpus.num_docs();
  constexpr std::uint64_t f64 = sizeof(double);
  MemoryPlan plan;
  plan.add("num_topics", {v, k}, f64).add("num_topics", {d, k}, f64);  // the estimates
  plan.add("num_theta_draws", {kept, d, k}, sizeof(float));
  switch (st.sampler) {
    case GibbsSampler::Cvb0:
      plan.add("num_topics", {document_word_entries(corpus.docs, v), k}, f64);  // responsibilities
      plan.add("num_topics", {v, k}, f64).add("num_topics", {d, k}, f64);      // expected counts
      break;
    case GibbsSampler::LightLda:
      plan.add("num_topics", {v, k}, sizeof(std::int32_t));  // dense word-topic counts
      break;
    default:
      break;
  }
  plan.check();
}

}  // namespace

LdaState fit_lda(LdaFitCorpus checked, const LdaSettings& st, const LdaFitOptions& o, Progress& progress) {
  std::shared_ptr<const Corpus> shared = std::move(checked.corpus_);
  const Corpus& corpus = *shared;
  const std::uint64_t k = st.num_topics;
  const std::uint64_t v = corpus.vocabulary.size();
  const std::uint64_t d = corpus.docs.size();
  const GibbsSchedule schedule = schedule_of(st, o);
  check_fit_memory(corpus, st, kept_draws(schedule));

  TopicModel model = new_topic_model(k, v, lda_alpha_sum(st), st.beta);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  if (st.use_spectral_init)
    init_topic_model_spectral(model, corpus.docs, rng, progress, 10000);
  else
    init_topic_model_random(model, corpus.docs, rng);

  LdaState s = lda_state_with_settings(st);
  // The samplers other than "sparse" average word-major estimates (V x K), which are turned
  // around at the end; the sparse driver averages them topic-major (K x V) in place.
  Matrix word_topic, topic_word, doc_topic;
  switch (st.sampler) {
    case GibbsSampler::Cvb0: {
      Cvb0FitResult r = fit_lda_cvb0(corpus, rng, st, o, schedule, progress);
      word_topic = std::move(r.word_topic);
      doc_topic = std::move(r.doc_topic);
      s.fit_history = trace_history(r.trace);
      s.converged = r.converged;
      s.topic_model = std::move(r.model);
      break;
    }
    case GibbsSampler::LightLda:
    case GibbsSampler::Warp: {
      MhFitResult r = fit_lda_mh(corpus, rng, st, o, schedule, progress);
      word_topic = std::move(r.word_topic);
      doc_topic = std::move(r.doc_topic);
      s.theta_draws = saved_theta_draws(std::move(r.theta_draws), d, k);
      s.topic_model = std::move(r.model);
      break;
    }
    case GibbsSampler::Sparse: {
      SparseFitResult r = fit_lda_sparse(corpus.docs, std::move(model), rng, st, o, schedule, progress);
      topic_word = std::move(r.topic_word);
      doc_topic = std::move(r.doc_topic);
      s.theta_draws = saved_theta_draws(std::move(r.theta_draws), d, k);
      s.fit_history = trace_history(r.trace);
      s.converged = r.converged;
      s.topic_model = std::move(r.model);
      break;
    }
  }
  s.corpus = std::move(shared);
  s.fitted = true;
  s.topic_word = st.sampler == GibbsSampler::Sparse ? std::move(topic_word) : transpose(word_topic, 1);
  s.doc_topic = std::move(doc_topic);
  s.topic_names = default_topic_names(k);
  return s;
}

}  // namespace merova
