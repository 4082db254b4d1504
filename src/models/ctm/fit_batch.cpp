/*
 * Fits the logistic-normal topic model by alternating an E-step over the whole corpus with updates
 * of the shared parameters. fit_ctm_batch checks its options, makes the documents sparse, picks
 * the starting topic rows and loops: the E-step reads topic rows, prior means and the inverse of
 * sigma, and fills eta_mean plus the sums lambda_sum, nu_sum and stats, from which the M-step
 * rebuilds the parameters. The bound is tested between the two halves, so convergence leaves the
 * parameters as the last E-step saw them. Input conversion, starting rows and chunk sizing are
 * functions the stochastic fit calls too.
 */
#include "models/ctm/fit_batch.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/spectral.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/prevalence.hpp"

namespace merova {

Matrix init_topic_word_random(std::size_t num_words, std::size_t num_topics, ChaCha8& rng) {
  Matrix out(num_topics, num_words);
  for (std::size_t k = 0; k < num_topics; ++k) {
    auto row = out.row(k);
    double total = 0.0;
    for (double& x : row) {
      // The added 1.0 keeps entries of a row within a factor of two of each other, so no word
      // starts near zero. Draws of 0.0 and 0.5 become 1.0 and 1.5, then 0.4 and 0.6 after the
      // division.
      x = uniform01(rng) + 1.0;
      total += x;
    }
    for (double& x : row) x = x / total;
  }
  return out;
}

std::pair<Matrix, std::string> initial_topic_word(std::span<const std::vector<std::uint32_t>> docs,
                                                  std::size_t num_topics, std::size_t num_words, bool init_spectral,
                                                  const std::optional<Matrix>& beta_init,
                                                  std::size_t spectral_projection_threshold, ChaCha8& rng,
                                                  Progress& progress) {
  // A given matrix wins over init_spectral, and this route leaves rng where it was.
  if (beta_init) {
    ensure(beta_init->rows == num_topics && beta_init->cols == num_words, "beta_init must be K x V");
    return {*beta_init, "provided"};
  }
  if (init_spectral) {
    // The fallback carries its own label so that a caller can tell a failed spectral start from a
    // requested random one.
    if (auto rows = spectral_init(docs, num_topics, num_words, spectral_projection_threshold, progress))
      return {std::move(*rows), "spectral"};
    return {init_topic_word_random(num_words, num_topics, rng), "random-fallback"};
  }
  return {init_topic_word_random(num_words, num_topics, rng), "random"};
}

std::vector<SparseDoc> sparse_docs_of(std::span<const std::vector<std::uint32_t>> documents, std::size_t num_words,
                                      int num_threads) {
  std::vector<SparseDoc> docs(documents.size());
  parallel_for(
      documents.size(),
      [&](std::size_t d) {
        docs[d] = sparse_doc_from_tokens(documents[d]);
        // Reading only the last id relies on sparse_doc_from_tokens leaving the ids in ascending
        // order. The empty test must come first, because back() needs an element.
        ensure(docs[d].ids.empty() || docs[d].ids.back() < num_words, "word id beyond the vocabulary");
      },
      num_threads, 64);
  return docs;
}

std::size_t ctm_estep_chunk_size(std::size_t num_topics, std::size_t num_docs) {
  const std::size_t k1 = num_topics > 0 ? num_topics - 1 : 0;
  // One covariance takes 8 * k1^2 bytes; the floor of 1 avoids a division by zero when k1 is 0,
  // and the saturating products cannot wrap to a small size.
  const std::uint64_t bytes = std::max<std::uint64_t>(1, saturating_mul(8, saturating_mul(k1, k1)));
  const std::uint64_t limit = std::uint64_t{1} << 27;
  const std::uint64_t q = bytes > limit ? 0 : limit / bytes;
  // With K = 101 a covariance is 80,000 bytes and the limit holds 1,677 of them; with K = 1001
  // only 16 would fit, so the minimum of 256 applies and the chunk exceeds the limit. A corpus of
  // 100 documents caps either at 100, and the result is at least 1, which callers need to advance
  // their loops.
  const std::uint64_t c = q > 256 ? q : 256;
  return static_cast<std::size_t>(std::min<std::uint64_t>(c, std::max<std::size_t>(num_docs, 1)));
}

namespace {

void check_inputs(std::span<const std::vector<std::uint32_t>> docs, const CtmBatchOptions& o) {
  // The fit works in K - 1 coordinates, so one topic would leave none, and zero topics would wrap
  // the unsigned subtraction.
  ensure(o.num_topics >= 2, "batch EM needs at least 2 topics");
  ensure(!docs.empty(), "batch EM needs at least one document");
  if (o.content) {
    const double var = o.content_prior_var;
    if (!(std::isfinite(var) && var > 0.0))
      throw InternalError(fmt("content_prior_var must be finite and > 0; got {}", var));
    if (o.content_time.enabled) {
      // Groups here are pairs of a base group and a time, such as 3 bases by 4 times for 12
      // groups. The saturating product keeps an overflow from wrapping round to a matching count.
      if (saturating_mul(o.content_time.num_base, o.content_time.num_times) != o.content->num_groups)
        throw InternalError("content_time_rw: num_base*num_times must equal the saturated num_groups");
      const double s = o.content_time.content_smooth;
      if (!(std::isfinite(s) && s >= 0.0))
        throw InternalError(fmt("content_smooth must be finite and >= 0; got {}", s));
    }
    ensure(o.content->num_groups >= 1, "content groups: at least one group");
    // A longer list is accepted: only the first D entries are checked, used and copied to the
    // result.
    ensure(o.content->group_of_doc.size() >= docs.size(), "content groups: a group for every document");
    for (std::size_t d = 0; d < docs.size(); ++d)
      ensure(o.content->group_of_doc[d] < o.content->num_groups, "content groups: group index out of range");
  } else if (o.content_time.enabled) {
    throw InternalError("content_time_rw requires a content covariate");
  }
  if (o.prevalence) ensure(o.prevalence->rows == docs.size(), "prevalence design: one row per document");
}

// The store starts at zeros, so the diagonal form writes its diagonal only.
void narrow_into(std::vector<float>& store, std::size_t offset, std::span<const double> values, bool diagonal,
                 std::size_t k1) {
  if (diagonal) {
    // For k1 = 2 the second document has offset 4, and its diagonal goes to slots 4 and 7.
    for (std::size_t a = 0; a < k1; ++a) store[offset + a * k1 + a] = static_cast<float>(values[a * k1 + a]);
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) store[offset + i] = static_cast<float>(values[i]);
}

}  // namespace

CtmFitResult fit_ctm_batch(std::span<const std::vector<std::uint32_t>> documents, const CtmBatchOptions& o,
                           ChaCha8& rng, Progress& progress) {
  // Must precede the next line, where K - 1 is only meaningful for K >= 2.
  check_inputs(documents, o);
  const std::size_t K = o.num_topics, V = o.num_words, D = documents.size(), K1 = K - 1;
  const bool content = o.content.has_value();
  const std::size_t G = content ? static_cast<std::size_t>(o.content->num_groups) : 1;
  const Matrix* design = o.prevalence ? &*o.prevalence : nullptr;
  // The sizes are checked before the corpus is converted or any large array is allocated, so a
  // refused problem fails early.
  checked_size("topic-word statistics", {K, G, V});
  checked_size("eta means", {D, K1});
  const std::size_t cov_values = o.keep_eta_cov ? checked_size("eta covariances", {D, K1, K1}) : 0;
  check_ctm_fit_memory(K, G, V, D, o.keep_eta_cov);

  const std::vector<SparseDoc> docs = sparse_docs_of(documents, V, o.num_threads);

  auto [topic_word, initialization] = initial_topic_word(documents, K, V, o.init_spectral, o.beta_init,
                                                         o.spectral_projection_threshold, rng, progress);
  std::optional<ContentKappa> kappa;
  std::optional<Array3> by_group, by_group_estep;
  if (content) {
    kappa = init_content_kappa(documents, topic_word, G);
    by_group = compose_content_beta(*kappa);
  }

  std::vector<double> mu(K1, 0.0), sigma(K1 * K1, 0.0);
  // With mu at zero and sigma the identity, the first iteration starts from uncorrelated
  // coordinates of unit variance.
  for (std::size_t i = 0; i < K1; ++i) sigma[i * K1 + i] = 1.0;
  std::optional<Matrix> gamma;
  if (design) gamma = Matrix(design->cols, K1, 0.0);
  Matrix eta_mean(D, K1, 0.0);
  std::vector<float> eta_cov(cov_values, 0.0f);
  std::vector<double> bound_history;
  // The snapshots are filled before the loop as well, so a call with iters = 0 still returns
  // complete ones.
  std::vector<double> sigma_estep = sigma;
  Matrix topic_word_estep = topic_word;
  if (content && !o.keep_eta_cov) by_group_estep = by_group;

  // One row for each pair of topic and group. Without content G is 1 and row t belongs to topic t,
  // which is how the topic-word update below reads it.
  Matrix stats(K * G, V);
  std::vector<double> nu_sum(K1 * K1), lambda_sum(K1), empty_nu(K1 * K1);
  Matrix residual(D, K1);
  const std::size_t chunk = ctm_estep_chunk_size(K, D);
  const double df = static_cast<double>(D);
  // Teams for the M-step loops only when there is enough work to share.
  const int mstep_threads = D * K1 * K1 < (std::size_t{1} << 16) ? 1 : o.num_threads;
  bool converged = false;

  for (std::uint64_t k = 0;;) {
    if (k >= o.iters) break;
    // Taken before the M-step overwrites the parameters, so eta_mean can be matched with the
    // values it was computed from. If the loop runs out of iterations, the returned sigma is one
    // M-step newer than sigma_estep; on convergence the two are equal.
    sigma_estep = sigma;
    topic_word_estep = topic_word;
    if (content && !o.keep_eta_cov) by_group_estep = by_group;
    const InverseLogdet inv = spd_inverse_logdet(sigma, K1);
    // The small start value gives words without counts a positive probability and keeps row_total
    // above zero; a topic that received no counts becomes uniform, 1/V for each word.
    std::fill(stats.data.begin(), stats.data.end(), 1e-8);
    std::fill(nu_sum.begin(), nu_sum.end(), 0.0);
    std::fill(lambda_sum.begin(), lambda_sum.end(), 0.0);
    double total = 0.0;
    ++k;

    // A document without words takes its prior as posterior: lambda = mu_d, nu = Sigma (its
    // diagonal in the diagonal form), bound 0, no counts; so it leaves Sigma where it is.
    empty_nu = sigma;
    if (o.diagonal)
      for (std::size_t i = 0; i < K1; ++i)
        for (std::size_t j = 0; j < K1; ++j)
          if (i != j) empty_nu[i * K1 + j] = 0.0;

    // Rebuilt every iteration because inv is local to it. The pointers to gamma and by_group stay
    // good for the whole E-step, since both are replaced only in the M-step.
    EstepInputs in;
    in.num_topics = K;
    in.design = design;
    in.gamma = gamma ? &*gamma : nullptr;
    in.mu = mu;
    in.topic_word = topic_word;
    if (content) {
      in.topic_word_by_group = &*by_group;
      in.group_of_doc = o.content->group_of_doc;
    }
    in.eta_mean = &eta_mean;
    in.sigma_inv = inv.inverse;
    in.half_log_det = inv.half_logdet;
    in.diagonal = o.diagonal;
    in.num_threads = o.num_threads;

    // Chunks bound how many K1 x K1 posterior covariances are alive at once. With D = 1000 and a
    // chunk of 256 the lengths are 256, 256, 256 and 232.
    for (std::size_t start = 0; start < D; start += chunk) {
      progress.poll();
      const std::size_t len = std::min(chunk, D - start);
      std::vector<DocEtaPosterior> records = estep_docs_ctm(std::span(docs).subspan(start, len), start, in, &progress);
      // Each document's contribution: its record, or its prior when it has no words.
      std::vector<const DocEtaPosterior*> rec(len, nullptr);
      // r.index counts from the start of the chunk, not of the corpus. A document that produced no
      // record keeps a null entry, which the code below reads as having no words.
      for (const DocEtaPosterior& r : records) rec[r.index] = &r;
      // Owns the prior means that some lambda spans point into. It is sized once and outlives
      // those spans, just as records and empty_nu back the nu spans.
      std::vector<std::vector<double>> priors(len);
      std::vector<std::span<const double>> lambda(len), nu(len);
      for (std::size_t i = 0; i < len; ++i) {
        if (rec[i] != nullptr) {
          lambda[i] = rec[i]->lambda;
          nu[i] = rec[i]->nu;
        } else {
          priors[i] = in.prior_mean(start + i);
          lambda[i] = priors[i];
          nu[i] = empty_nu;
        }
      }
      // Every sum runs over the documents in order; the teams split the outputs only (topic
      // rows of the statistics, rows of nu_sum), so the sums are those of one thread.
      for (std::size_t i = 0; i < len; ++i) {
        std::copy(lambda[i].begin(), lambda[i].end(), eta_mean.row(start + i).begin());
        for (std::size_t j = 0; j < K1; ++j) lambda_sum[j] += lambda[i][j];
        if (rec[i] != nullptr) total += rec[i]->bound;
      }
      const int merge_threads = len * K1 * K1 < (std::size_t{1} << 16) ? 1 : o.num_threads;
      add_covariances(nu, K1, o.diagonal, nu_sum, o.num_threads);
      // Without content all documents fall in group 0, in agreement with G = 1.
      std::vector<std::size_t> groups(len, 0);
      if (content)
        for (std::size_t i = 0; i < len; ++i) groups[i] = static_cast<std::size_t>(o.content->group_of_doc[start + i]);
      add_expected_counts(stats, rec, std::span(docs).subspan(start, len), groups, G, K, o.num_threads);
      // The covariances are saved here because records ends with the chunk. Each document owns a
      // separate block of K1 * K1 values, so the tasks do not overlap, and every iteration
      // overwrites the blocks of the one before.
      if (o.keep_eta_cov)
        parallel_for(
            len, [&](std::size_t i) { narrow_into(eta_cov, (start + i) * K1 * K1, nu[i], o.diagonal, K1); },
            merge_threads, 64);
    }
    // Leaving at this point skips the M-step, so the bound, eta_mean and the returned parameters
    // all belong to the same state.
    if (record_bound(bound_history, total, k, o.iters, o.em_tol, progress)) {
      converged = true;
      break;
    }

    // Prevalence coefficients, or the shared mean.
    if (design) {
      gamma = o.gamma_prior.kind == GammaPriorKind::L1
                  ? fit_gamma_elastic_net(*design, eta_mean, o.gamma_prior.gamma_enet)
                  : update_gamma_pooled(*design, eta_mean);
    } else {
      // Documents without words count in df and add the old mean, which holds mu back: with mu =
      // 0, one worded document at 0.6 and one empty document give 0.3.
      for (std::size_t j = 0; j < K1; ++j) mu[j] = lambda_sum[j] / df;
    }

    // Sigma from the residuals against the new prior means; rows in parallel, sums in document order.
    parallel_for(
        D,
        [&](std::size_t d) {
          const std::vector<double> md = design ? prior_mean_from_covariates(design->row(d), *gamma) : mu;
          for (std::size_t j = 0; j < K1; ++j) residual(d, j) = eta_mean(d, j) - md[j];
        },
        mstep_threads, 256);
    // Needs the residuals just formed and the nu_sum of this E-step, so it has to follow both the
    // mean update and the full chunk loop.
    covariance_from_residuals(residual, nu_sum, df, o.sigma_shrink, sigma, mstep_threads);

    // Topic-word rows, or the content deviations.
    if (content) {
      by_group = optimize_content_kappa(*kappa, stats, o.content_prior_var, o.content_l1, o.content_time,
                                        o.num_threads);
    } else {
      parallel_for(
          K,
          [&](std::size_t t) {
            // Counts of 3 and 1 give about 0.75 and 0.25. Each task reads and writes the row of
            // its own topic only.
            auto s = stats.row(t);
            double row_total = 0.0;
            for (double x : s) row_total += x;
            auto out = topic_word.row(t);
            for (std::size_t v = 0; v < V; ++v) out[v] = s[v] / row_total;
          },
          K * V < (std::size_t{1} << 16) ? 1 : o.num_threads);
    }
  }

  CtmFitResult result;
  if (content) {
    // In a content fit the loop never updates topic_word, so its final rows are formed here,
    // before by_group is moved away. Group values of 0.1 and 0.3 give 0.2.
    const double share = 1.0 / static_cast<double>(G);
    for (std::size_t t = 0; t < K; ++t)
      for (std::size_t v = 0; v < V; ++v) {
        double s = 0.0;
        for (std::size_t g = 0; g < G; ++g) s += (*by_group)(g, t, v);
        topic_word(t, v) = share * s;
      }
    result.topic_word_by_group = std::move(by_group);
    result.content_kappa = std::move(kappa);
    result.doc_groups.assign(o.content->group_of_doc.begin(),
                             o.content->group_of_doc.begin() + static_cast<std::ptrdiff_t>(D));
    result.topic_word_by_group_estep = std::move(by_group_estep);
  }
  result.topic_word = std::move(topic_word);
  result.mu = std::move(mu);
  result.sigma = std::move(sigma);
  result.eta_mean = std::move(eta_mean);
  if (o.keep_eta_cov) result.eta_cov = WidenedArray3F32(Array3F32{D, K1, K1, std::move(eta_cov)});
  result.sigma_estep = std::move(sigma_estep);
  result.topic_word_estep = std::move(topic_word_estep);
  // The last bound and the count must be read before bound_history is moved. NaN marks a fit that
  // ran no E-step.
  result.last_bound = bound_history.empty() ? std::nan("") : bound_history.back();
  result.iterations = bound_history.size();
  result.bound_history = std::move(bound_history);
  result.initialization = std::move(initialization);
  result.gamma = std::move(gamma);
  result.num_topics = K;
  result.num_words = V;
  result.num_groups = G;
  result.converged = converged;
  result.diagonal = o.diagonal;
  return result;
}

}  // namespace merova
