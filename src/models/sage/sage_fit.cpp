#include "models/sage/sage_fit.hpp"

#include <cmath>

#include "core/base/error.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {
namespace {

// (n_dk + alpha) / (length + K alpha) for every document, through `put(d, k, value)`.
template <class Put>
void doc_proportions(const SageSampler& s, SageDocs docs, Put&& put) {
  const Matrix counts = doc_topic_counts(s.assignments, s.num_topics);
  double alpha_sum = 0.0;
  for (double a : s.alpha) alpha_sum += a;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const double denom = static_cast<double>(docs[d].size()) + alpha_sum;
    for (std::size_t k = 0; k < s.num_topics; ++k) put(d, k, (counts(d, k) + s.alpha[k]) / denom);
  }
}

}  // namespace

void check_sage_token_count(SageDocs docs) {
  std::uint64_t tokens = 0;
  for (const auto& doc : docs) tokens += doc.size();
  if (tokens >= (std::uint64_t{1} << 32))
    throw_value_error("SAGE counts tokens in 32 bits: the corpus must hold fewer than 4294967296 tokens");
}

SageFitResult fit_sage(SageSampler& s, const Corpus& corpus, std::span<const std::uint32_t> group_of_document,
                       MultiplicativePcg128& rng, const SageFitSettings& st, Progress& progress) {
  const SageDocs docs(corpus.docs);
  const std::size_t d_count = docs.size(), k = s.num_topics;
  double tokens = 0.0;
  for (const auto& doc : docs) tokens += static_cast<double>(doc.size());
  const double token_count = std::max(tokens, 1.0);
  const std::uint64_t theta_interval = theta_interval_for(st.iters, st.num_theta_draws);

  SageFitResult r;
  std::uint64_t kappa_successes = 0;
  std::vector<double> compared;  // trace values counted for the early stop
  for (std::uint64_t o = 1; o <= st.iters; ++o) {
    progress.poll();
    sweep_sage_gibbs(s, docs, group_of_document, rng);
    if (st.optimize_interval > 0 && o > st.burn_in && o % st.optimize_interval == 0) {
      if (update_sage_kappa(s, st.lbfgs_iters))
        ++kappa_successes;
      else
        r.kappa_ok = false;
    }
    if (theta_interval > 0 && o % theta_interval == 0) {
      ThetaDraw draw{d_count, k, std::vector<float>(d_count * k)};
      doc_proportions(s, docs, [&](std::size_t d, std::size_t t, double v) {
        draw.values[d * k + t] = static_cast<float>(v);
      });
      push_theta_draw(r.theta_draws, std::move(draw), st.num_theta_draws);
    }
    if (st.progress_interval > 0 && (o % st.progress_interval == 0 || o == st.iters))
      progress.report(o, st.iters, {{"ll", doc_word_log_likelihood(s) / token_count}});
    if (st.check_every > 0 && o % st.check_every == 0) {
      const double ll = doc_word_log_likelihood(s);
      r.fit_history.emplace_back(o, ll);
      // Until beta first moves the likelihood does not depend on the assignments, so only trace
      // points after a successful update are compared.
      if (st.convergence_tol > 0.0 && kappa_successes > 0) {
        compared.push_back(ll);
        if (compared.size() >= 2) {
          const double prev = compared[compared.size() - 2];
          if (st.convergence_tol > std::fabs(ll - prev) / (std::fabs(prev) + 1e-12)) {
            r.converged = true;
            break;
          }
        }
      }
    }
  }

  if (!update_sage_kappa(s, st.lbfgs_iters)) r.kappa_ok = false;

  r.doc_topic = Matrix(d_count, k);
  for (std::uint64_t i = 0; i < st.num_samples; ++i) {
    for (std::uint64_t j = 0; j < st.sample_interval; ++j) {
      progress.poll();
      sweep_sage_gibbs(s, docs, group_of_document, rng);
    }
    doc_proportions(s, docs, [&](std::size_t d, std::size_t t, double v) { r.doc_topic(d, t) += v; });
  }
  const double scale = static_cast<double>(std::max<std::uint64_t>(st.num_samples, 1));
  for (double& x : r.doc_topic.data) x /= scale;

  r.topic_word = s.topic_word;
  r.kappa_topic = s.kappa.kappa_topic;
  r.kappa_group = s.kappa.kappa_cov;
  r.kappa_interaction = s.kappa.kappa_interaction;
  return r;
}

}  // namespace merova
