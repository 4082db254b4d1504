/*
 * Fits the topic-word weights lambda by one stochastic update per shuffled minibatch, folds later
 * batches into a finished fit, and infers topic proportions for new documents. All three paths
 * first turn token lists into sparse documents and then hand them to the shared update or
 * inference routines. topic_word is derived from lambda, so the two paths that change lambda
 * refresh it before they return.
 */
#include "models/online_lda/online_fit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/convergence.hpp"
#include "core/base/error.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "core/random/shuffle.hpp"
#include "core/random/uniform.hpp"

namespace merova {
namespace {

// One entry per document in input order, empty ones included, so an index means the same document
// here and in the input.
std::vector<SparseDoc> sparse_docs(std::span<const std::vector<std::uint32_t>> docs) {
  std::vector<SparseDoc> out;
  out.reserve(docs.size());
  for (const auto& d : docs) out.push_back(sparse_doc_from_tokens(d));
  return out;
}

}  // namespace

void check_online_lda_settings(const OnlineLdaSettings& s, SettingsFrom from) {
  // No constructor makes a model without topics (its num_topics is refused as it converts);
  // fitting one would break the drivers' invariant.
  if (from == SettingsFrom::File && s.num_topics < 1) invalid_model_file("num_topics is 0");
  if (!(std::isfinite(s.beta) && s.beta > 0.0)) throw_value_error("beta must be > 0");
  if (s.alpha_sum && !(std::isfinite(*s.alpha_sum) && *s.alpha_sum > 0.0))
    throw_value_error("alpha_sum must be a positive, finite number");
  if (!(std::isfinite(s.tau) && s.tau >= 0.0)) throw_value_error("tau must be finite and >= 0");
  // The range is tested as a negated condition, so NaN is refused too; 0.5 itself is refused and
  // 1.0 accepted.
  if (!(s.kappa > 0.5 && s.kappa <= 1.0)) throw_value_error("kappa must be in (0.5, 1.0]");
  if (s.batch_size < 1) throw_value_error("batch_size must be >= 1");
  if (s.inner_iters < 1) throw_value_error("inner_iters must be >= 1");
  if (s.total_docs && !(std::isfinite(*s.total_docs) && *s.total_docs >= 1.0))
    throw_value_error("total_docs must be finite and >= 1");
}

// An alpha_sum of 5 over 50 topics gives 0.1 each; without it the entries sum to K.
std::vector<double> online_alpha(const OnlineLdaSettings& settings) {
  const double k = static_cast<double>(settings.num_topics);
  return std::vector<double>(settings.num_topics, settings.alpha_sum ? *settings.alpha_sum / k : 1.0);
}

OnlineLdaFit fit_online_lda(const Corpus& corpus, const OnlineLdaSettings& settings, const OnlineFitOptions& options,
                            Progress& progress) {
  const std::size_t d_count = corpus.docs.size();
  const std::size_t k_count = static_cast<std::size_t>(settings.num_topics);
  const std::size_t v = corpus.vocabulary.size();
  ensure(d_count >= 1 && k_count >= 1, "an online fit has documents and topics");
  // lambda, topic_word, the expected weights and Elog (K x V each), and the D x K proportions.
  MemoryPlan()
      .add("num_topics", {k_count, v}, 4 * sizeof(double))
      .add("num_topics", {d_count, k_count}, sizeof(double))
      .check();

  OnlineLdaFit fit;
  fit.alpha = online_alpha(settings);
  fit.num_topics = settings.num_topics;
  fit.vocab_size = v;
  // Copies only the step settings shared by both types; it must precede the next two lines, whose
  // lower limits it would otherwise overwrite.
  static_cast<OnlineStepSettings&>(fit) = settings;
  fit.batch_size = std::max<std::uint64_t>(settings.batch_size, 1);
  fit.inner_iters = std::max<std::uint64_t>(settings.inner_iters, 1);
  fit.total_docs = std::max(1.0, settings.total_docs ? *settings.total_docs : static_cast<double>(d_count));

  // One generator serves the initial lambda and then every shuffle, so an added or reordered draw
  // changes all that follows it.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(settings.seed);
  fit.lambda = Matrix(k_count, v);
  for (double& x : fit.lambda.data) x = 1.0 + uniform01(rng);
  refresh_topic_word(fit);

  const std::vector<SparseDoc> docs = sparse_docs(corpus.docs);
  const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(fit.batch_size, d_count));
  std::vector<std::size_t> order(d_count);
  std::vector<const SparseDoc*> minibatch;
  minibatch.reserve(batch);
  // Built once from the initial lambda and handed to each update, not rebuilt in the loop; a new
  // step here that changed lambda by itself would leave them out of date.
  OnlineWeights weights = online_weights(fit.lambda);
  PollBudget polls(progress);
  // With iters 0 the loop is skipped: the fit keeps its random lambda and an empty history, and
  // still gets its document rows below.
  for (std::uint64_t pass = 1; pass <= options.iters; ++pass) {
    progress.poll();
    // Each shuffle starts again from 0 .. D-1, so a pass's order depends on the generator's state
    // alone and not on the previous order.
    std::iota(order.begin(), order.end(), std::size_t{0});
    shuffle_in_place(std::span<std::size_t>(order), rng);
    double total = 0.0;
    for (std::size_t start = 0; start < d_count; start += batch) {
      // The last minibatch may be short: 10 documents in batches of 4 go as 4, 4 and 2.
      const std::size_t end = std::min(d_count, start + batch);
      minibatch.clear();
      for (std::size_t i = start; i < end; ++i) minibatch.push_back(&docs[order[i]]);
      total += update_online_lambda_with(fit, minibatch, weights, polls, options.num_threads).bound;
    }
    const ExpectedLogTopicWord e = expected_log_topic_word(fit.lambda, options.num_threads);
    // The summed bounds come from updates spread over the pass, while the topic term uses the
    // lambda left by the last one, so this value need not rise from pass to pass.
    const double elbo = total + topic_bound_term(fit.lambda, e.elog, fit.beta, fit.vocab_size, options.num_threads);
    fit.fit_history.emplace_back(pass, elbo);
    // The history already holds this pass, so from pass 2 on there is an earlier value to compare
    // with.
    if (pass >= 2 && trace_converged(fit.fit_history, options.convergence_tol, [](const auto& p) { return p.second; },
                                     {.floor = 1e-10})) {
      fit.converged = true;
      progress.report(pass, pass, {{"ll", elbo}});
      break;
    }
    progress.report(pass, options.iters, {{"ll", elbo}});
  }

  progress.poll();
  fit.doc_topic = online_doc_topics(fit, docs, progress, options.num_threads);
  fit.doc_lengths.reserve(d_count);
  // Lengths come from the token lists, so repeated words count each time.
  for (const auto& d : corpus.docs) fit.doc_lengths.push_back(d.size());
  refresh_topic_word(fit);
  return fit;
}

Matrix partial_fit_online_lda(OnlineLdaFit& fit, std::span<const std::vector<std::uint32_t>> docs, Progress& progress,
                              std::int64_t num_threads) {
  const std::vector<SparseDoc> sparse = sparse_docs(docs);
  std::vector<const SparseDoc*> minibatch;
  minibatch.reserve(sparse.size());
  for (const SparseDoc& d : sparse) minibatch.push_back(&d);
  const OnlineMinibatch r = update_online_lambda(fit, minibatch, progress, num_threads);
  Matrix theta(r.gammas.rows, r.gammas.cols);
  for (std::size_t d = 0; d < theta.rows; ++d) {
    // Each row of gammas is scaled to sum to 1: 1 and 3 become 0.25 and 0.75.
    const std::vector<double> row = normalize_or_uniform(r.gammas.row(d));
    std::copy(row.begin(), row.end(), theta.row(d).begin());
  }
  refresh_topic_word(fit);
  return theta;
}

Matrix transform_online_lda(const OnlineLdaFit& fit, std::span<const std::vector<std::uint32_t>> docs,
                            Progress& progress, std::int64_t num_threads) {
  return online_doc_topics(fit, sparse_docs(docs), progress, num_threads);
}

}  // namespace merova
