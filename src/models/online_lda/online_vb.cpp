/*
 * Fits topic-word parameters from minibatches and scores documents against them. An update fills
 * the expected weights for the minibatch's words, runs one E-step per document, then blends the
 * scaled counts into lambda and refreshes the row sums' psi. A run of updates shares one
 * OnlineWeights, which must describe the lambda of the fit passed with it. Updates leave
 * topic_word behind lambda until refresh_topic_word runs. Scoring documents instead builds the
 * whole weight table once and only reads the fit.
 */
#include "models/online_lda/online_vb.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/special.hpp"

namespace merova {
namespace {

// Scratch of one document's E-step, one per worker: the document's columns of expElog in two
// layouts (topic-major for the normalisers, word-major for the gamma sums, so both inner
// loops run over contiguous memory), the previous gamma and the per-word sums.
struct EStepScratch {
  // Resized for each document and never cleared: the E-step writes every entry it uses before
  // reading it, so leftovers of a longer document do no harm.
  std::vector<double> beta_kn;  // K x N
  std::vector<double> beta_nk;  // N x K
  std::vector<double> gamma_old;
  std::vector<double> gamma_sum;
  std::vector<double> ratio;  // c_n / z_n
  std::vector<double> gamma, etheta, z;  // outputs of a document whose caller keeps only theta
};

// expElogtheta_k = exp(psi(gamma_k) - psi(sum_j gamma_j)).
void exp_elog_theta(std::span<const double> gamma, std::span<double> etheta) {
  // The results are not proportions and need not sum to 1. With gamma = (1, 1), psi(1) - psi(2) =
  // -1, so both entries are exp(-1), about 0.368.
  double total = 0.0;
  for (double g : gamma) total += g;
  const double psi_total = digamma(total);
  for (std::size_t k = 0; k < gamma.size(); ++k) etheta[k] = std::exp(digamma(gamma[k]) - psi_total);
}

// z_n = sum_k expElogtheta_k expElog_{k,w_n} + 1e-100 (each z_n summed over k in order), and
// ratio_n = c_n / z_n.
void word_normalisers(std::span<const double> etheta, const std::vector<double>& beta_kn,
                      std::span<const double> counts, std::span<double> z, std::vector<double>& ratio) {
  // The word count comes from z, so z must span exactly this document's words, and ratio must
  // already hold that many entries.
  const std::size_t n_words = z.size();
  std::fill(z.begin(), z.end(), 0.0);
  for (std::size_t k = 0; k < etheta.size(); ++k) {
    const double e = etheta[k];
    const double* row = beta_kn.data() + k * n_words;
    for (std::size_t n = 0; n < n_words; ++n) z[n] += e * row[n];
  }
  for (std::size_t n = 0; n < n_words; ++n) {
    // The floor keeps the division and the later logarithm finite when every product underflows to
    // 0: a count of 2 then gives a ratio of 2e100, and ln z is about -230.
    z[n] += 1e-100;
    ratio[n] = counts[n] / z[n];
  }
}

// The E-step of one document: gamma, the final expElogtheta and the final z into the spans.
void estep_into(const SparseDoc& doc, std::span<const double> alpha, const Matrix& exp_elog,
                std::uint64_t inner_iters, double mean_change_tol, EStepScratch& w, std::span<double> gamma,
                std::span<double> etheta, std::span<double> z) {
  const std::size_t k_count = alpha.size();
  const std::size_t n_words = doc.ids.size();
  ensure(exp_elog.rows == k_count && gamma.size() == k_count && etheta.size() == k_count && z.size() == n_words,
         "online E-step shapes agree");
  w.beta_kn.resize(k_count * n_words);
  w.beta_nk.resize(n_words * k_count);
  w.ratio.resize(n_words);
  w.gamma_old.resize(k_count);
  w.gamma_sum.resize(k_count);
  // Checked before the gather below, which indexes the row through a raw pointer.
  for (std::size_t n = 0; n < n_words; ++n) ensure(doc.ids[n] < exp_elog.cols, "word id below the vocabulary size");
  for (std::size_t k = 0; k < k_count; ++k) {
    const double* row = exp_elog.data.data() + k * exp_elog.cols;
    for (std::size_t n = 0; n < n_words; ++n) {
      // Both layouts hold the same value. With K = 2 and N = 3, the weight of topic 1 for word 0
      // lands at beta_kn[3] and beta_nk[1].
      const double b = row[doc.ids[n]];
      w.beta_kn[k * n_words + n] = b;
      w.beta_nk[n * k_count + k] = b;
    }
  }

  // Whatever the caller left in gamma is overwritten. etheta and z are then computed from this
  // start, so the three outputs agree even when inner_iters is 0.
  std::fill(gamma.begin(), gamma.end(), 1.0);
  exp_elog_theta(gamma, etheta);
  word_normalisers(etheta, w.beta_kn, doc.counts, z, w.ratio);
  for (std::uint64_t it = 0; it < inner_iters; ++it) {
    std::copy(gamma.begin(), gamma.end(), w.gamma_old.begin());
    std::fill(w.gamma_sum.begin(), w.gamma_sum.end(), 0.0);
    // A document without words skips this loop, so its sums stay 0 and the first round sets gamma
    // to alpha. The second round then changes nothing and stops for any positive tolerance.
    for (std::size_t n = 0; n < n_words; ++n) {
      const double r = w.ratio[n];
      const double* row = w.beta_nk.data() + n * k_count;
      for (std::size_t k = 0; k < k_count; ++k) w.gamma_sum[k] += r * row[k];
    }
    // etheta and the ratios behind gamma_sum both come from the previous gamma, so the order in
    // which topics are updated does not matter.
    for (std::size_t k = 0; k < k_count; ++k) gamma[k] = alpha[k] + etheta[k] * w.gamma_sum[k];
    // Refreshed before the convergence test, so that on leaving the loop etheta and z belong to
    // the gamma returned. The expected counts and the word bound are built from them.
    exp_elog_theta(gamma, etheta);
    word_normalisers(etheta, w.beta_kn, doc.counts, z, w.ratio);
    double change = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) change += std::fabs(gamma[k] - w.gamma_old[k]);
    // With K = 4 and a tolerance of 0.001, a summed change of 0.003 gives a mean of 0.00075 and
    // stops.
    if (change / static_cast<double>(k_count) < mean_change_tol) break;
  }
}

// sum_n c_n ln z_n.
double word_bound_of(std::span<const double> counts, std::span<const double> z) {
  double b = 0.0;
  for (std::size_t n = 0; n < z.size(); ++n) b += counts[n] * std::log(z[n]);
  return b;
}

// Used for both the full table and the per-minibatch weights; adding in the same order gives both
// the same rounding and so the same psi.
double row_sum(std::span<const double> row) {
  double total = 0.0;
  for (double x : row) total += x;
  return total;
}

// One row of the expected weights: psi(lambda_kw) - psi(sum_w lambda_kw) and its exp.
void expected_log_row(std::span<const double> lambda, double* elog, double* exp_elog) {
  const double psi_total = digamma(row_sum(lambda));
  for (std::size_t w = 0; w < lambda.size(); ++w) {
    elog[w] = digamma(lambda[w]) - psi_total;
    exp_elog[w] = std::exp(elog[w]);
  }
}

}  // namespace

ExpectedLogTopicWord expected_log_topic_word(const Matrix& lambda, std::int64_t num_threads) {
  ExpectedLogTopicWord out{Matrix(lambda.rows, lambda.cols), Matrix(lambda.rows, lambda.cols)};
  parallel_for(
      lambda.rows,
      [&](std::size_t k) { expected_log_row(lambda.row(k), out.elog.row(k).data(), out.exp_elog.row(k).data()); },
      threads_for_work(num_threads, static_cast<double>(lambda.size()) * 8.0));
  return out;
}

// Both output pointers may be null. When given, they are added to, not reset, so a caller can
// accumulate over several documents and must zero them first.
std::vector<double> estep_online_lda(const SparseDoc& doc, std::span<const double> alpha, const Matrix& exp_elog,
                                     std::uint64_t inner_iters, double mean_change_tol, Matrix* expected_counts,
                                     double* word_bound) {
  EStepScratch scratch;
  const std::size_t k_count = alpha.size();
  std::vector<double> gamma(k_count), etheta(k_count), z(doc.ids.size());
  estep_into(doc, alpha, exp_elog, inner_iters, mean_change_tol, scratch, gamma, etheta, z);
  if (expected_counts) {
    ensure(expected_counts->rows == k_count && expected_counts->cols == exp_elog.cols, "expected counts are K x V");
    // The factor expElog_kw is left out here. Once it is multiplied in, the shares of a word over
    // all topics add up to its count, apart from the 1e-100 in z.
    for (std::size_t n = 0; n < z.size(); ++n)
      for (std::size_t k = 0; k < k_count; ++k)
        (*expected_counts)(k, doc.ids[n]) += etheta[k] * doc.counts[n] / z[n];
  }
  if (word_bound && !z.empty()) *word_bound += word_bound_of(doc.counts, z);
  return gamma;
}

double document_bound_term(std::span<const double> gamma, std::span<const double> alpha, double word_bound) {
  double gamma_total = 0.0, alpha_total = 0.0;
  for (double g : gamma) gamma_total += g;
  for (double a : alpha) alpha_total += a;
  const double psi_total = digamma(gamma_total);
  double topics = 0.0;
  // Where gamma equals alpha, each topic adds 0 and the two totals outside the loop cancel, so a
  // document without words that has settled at its prior contributes 0.
  for (std::size_t k = 0; k < gamma.size(); ++k) {
    const double elog_theta = digamma(gamma[k]) - psi_total;
    topics += (ln_gamma_stirling10(gamma[k]) - ln_gamma_stirling10(alpha[k])) + (alpha[k] - gamma[k]) * elog_theta;
  }
  return ((word_bound + topics) + ln_gamma_stirling10(alpha_total)) - ln_gamma_stirling10(gamma_total);
}

OnlineMinibatch update_online_lambda(OnlineLdaFit& fit, std::span<const SparseDoc* const> docs, Progress& progress,
                                     std::int64_t num_threads) {
  // Sums all of lambda to build weights for a single update. A caller running many minibatches
  // avoids that by keeping one OnlineWeights and calling update_online_lambda_with.
  OnlineWeights weights = online_weights(fit.lambda);
  PollBudget polls(progress);
  return update_online_lambda_with(fit, docs, weights, polls, num_threads);
}

OnlineWeights online_weights(const Matrix& lambda) {
  OnlineWeights w;
  w.psi_total.resize(lambda.rows);
  for (std::size_t k = 0; k < lambda.rows; ++k) w.psi_total[k] = digamma(row_sum(lambda.row(k)));
  // No column is valid yet; each update fills the ones it needs before its E-steps.
  w.exp_elog = Matrix(lambda.rows, lambda.cols);
  w.marked.assign(lambda.cols, 0);
  return w;
}

OnlineMinibatch update_online_lambda_with(OnlineLdaFit& fit, std::span<const SparseDoc* const> docs,
                                          OnlineWeights& weights, PollBudget& polls, std::int64_t num_threads) {
  const std::size_t k_count = static_cast<std::size_t>(fit.num_topics);
  const std::size_t v = static_cast<std::size_t>(fit.vocab_size);
  const std::size_t b = docs.size();
  Matrix& exp_elog = weights.exp_elog;
  // Shapes are checked before anything is written, because the loops below index rows through raw
  // pointers.
  ensure(fit.alpha.size() == k_count && fit.lambda.rows == k_count && fit.lambda.cols == v &&
             exp_elog.rows == k_count && exp_elog.cols == v && weights.psi_total.size() == k_count &&
             weights.marked.size() == v,
         "online update shapes agree");

  // The expected weights of the minibatch's words (zero counts elsewhere never read them).
  std::vector<std::uint64_t> words;
  // Collects each word once, in order of first appearance: documents with ids (4, 7) and (7, 2)
  // give 4, 7, 2.
  for (const SparseDoc* d : docs)
    for (std::uint64_t w : d->ids) {
      ensure(w < v, "word id below the vocabulary size");
      if (!weights.marked[w]) weights.marked[w] = 1, words.push_back(w);
    }
  // Clears only the marks that were set, so the next minibatch starts from all zeros without a
  // pass over V entries.
  for (std::uint64_t w : words) weights.marked[w] = 0;
  // Recomputed even for words an earlier minibatch held: each step rescales every lambda entry and
  // changes the row sums, so older columns are out of date.
  parallel_for(
      k_count,
      [&](std::size_t k) {
        const double* lam = fit.lambda.row(k).data();
        double* eb = exp_elog.row(k).data();
        for (std::uint64_t w : words) eb[w] = std::exp(digamma(lam[w]) - weights.psi_total[k]);
      },
      threads_for_work(num_threads, static_cast<double>(words.size()) * static_cast<double>(k_count) * 8.0));

  // The E-steps, each into its document's slots.
  std::vector<std::size_t> offset(b + 1, 0);
  // Lengths 3, 0, 2 give offsets 0, 3, 3, 5: the empty document owns no slots, and the last one
  // owns 3 and 4.
  for (std::size_t d = 0; d < b; ++d) offset[d + 1] = offset[d] + docs[d]->ids.size();
  OnlineMinibatch out{0.0, Matrix(b, k_count)};
  Matrix etheta(b, k_count);
  std::vector<double> z(offset[b]);
  std::vector<double> bounds(b);
  const std::int64_t estep_threads =
      threads_for_work(num_threads, static_cast<double>(offset[b]) * static_cast<double>(k_count) * 4.0);
  // Sized from the same thread count and item count as the loop below, so that every worker index
  // has its own scratch.
  std::vector<EStepScratch> scratch(static_cast<std::size_t>(team_size(estep_threads, b)));
  parallel_for_polled(
      b, polls,
      [&](std::size_t d, int worker, PollBudget& budget) {
        const SparseDoc& doc = *docs[d];
        // The extra 1 makes documents without words count towards the next poll too.
        budget.spend(doc.ids.size() * k_count * 4 + 1);
        const std::span<double> zd(z.data() + offset[d], doc.ids.size());
        estep_into(doc, fit.alpha, exp_elog, fit.inner_iters, fit.mean_change_tol, scratch[worker], out.gammas.row(d),
                   etheta.row(d), zd);
        const double word_bound = zd.empty() ? 0.0 : word_bound_of(doc.counts, zd);
        bounds[d] = document_bound_term(out.gammas.row(d), fit.alpha, word_bound);
      },
      estep_threads);
  for (double t : bounds) out.bound += t;

  // The step, row by row: the expected counts of topic k summed over the documents in order,
  // then the blend into lambda (S_kw is 0 outside the minibatch's words) and the new row sum.
  fit.updates += 1;
  // The count is raised first, so the first update uses 1: with tau = 1 and kappa = 0.7, rho =
  // 2^-0.7, about 0.616. Raising it only after the E-steps keeps a stopped update from counting.
  const double rho = std::pow(static_cast<double>(fit.updates) + fit.tau, -fit.kappa);
  // With total_docs = 1000 and 256 documents, each count weighs 3.90625. An empty minibatch
  // divides by 1 and has no counts, so lambda only moves towards beta.
  const double scale = fit.total_docs / static_cast<double>(std::max<std::size_t>(b, 1));
  const double keep = 1.0 - rho;
  const double beta = fit.beta;
  const std::int64_t row_threads = threads_for_work(num_threads, static_cast<double>(k_count) * static_cast<double>(v));
  std::vector<std::vector<double>> counts(static_cast<std::size_t>(team_size(row_threads, k_count)));
  parallel_for_workers(
      k_count,
      [&](std::size_t k, int worker) {
        std::vector<double>& s = counts[worker];
        // Allocates zeros the first time a worker gets a topic. Later topics rely on the blend
        // loop having reset each entry.
        s.resize(v, 0.0);
        for (std::size_t d = 0; d < b; ++d) {
          const SparseDoc& doc = *docs[d];
          const double e = etheta(d, k);
          const double* zd = z.data() + offset[d];
          for (std::size_t n = 0; n < doc.ids.size(); ++n) s[doc.ids[n]] += e * doc.counts[n] / zd[n];
        }
        double* lam = fit.lambda.row(k).data();
        const double* eb = exp_elog.row(k).data();
        for (std::size_t w = 0; w < v; ++w) {
          // For a word outside the minibatch the zero count cancels the outdated weight, leaving
          // beta * rho + lambda * keep: with beta = 0.01, rho = 0.616 and lambda = 2, about 0.774.
          lam[w] = (s[w] * eb[w] * scale + beta) * rho + lam[w] * keep;
          s[w] = 0.0;
        }
        // Must follow the blend, since the next minibatch subtracts this psi from the digammas of
        // the new row.
        weights.psi_total[k] = digamma(row_sum(fit.lambda.row(k)));
      },
      row_threads);
  return out;
}

double topic_bound_term(const Matrix& lambda, const Matrix& elog, double beta, std::uint64_t vocab_size,
                        std::int64_t num_threads) {
  ensure(elog.rows == lambda.rows && elog.cols == lambda.cols, "Elog matches lambda");
  const double ln_gamma_beta = ln_gamma_stirling10(beta);
  // V is taken from vocab_size, not from lambda's width, so the two must agree for the terms to
  // balance. A row equal to beta throughout then adds about 0: with V = 4 and beta = 0.5, both
  // totals are lnG(2).
  const double ln_gamma_total = ln_gamma_stirling10(static_cast<double>(vocab_size) * beta);
  std::vector<double> rows(lambda.rows);
  parallel_for(
      lambda.rows,
      [&](std::size_t k) {
        const std::span<const double> lam = lambda.row(k);
        const std::span<const double> e = elog.row(k);
        double words = 0.0, total = 0.0;
        for (std::size_t w = 0; w < lam.size(); ++w) {
          words += (ln_gamma_stirling10(lam[w]) - ln_gamma_beta) + (beta - lam[w]) * e[w];
          total += lam[w];
        }
        rows[k] = (words + ln_gamma_total) - ln_gamma_stirling10(total);
      },
      threads_for_work(num_threads, static_cast<double>(lambda.size()) * 16.0));
  // Added serially in topic order, so the rounding does not depend on which worker finished first.
  double bound = 0.0;
  for (double r : rows) bound += r;
  return bound;
}

void refresh_topic_word(OnlineLdaFit& fit) {
  const Matrix& lambda = fit.lambda;
  Matrix out(lambda.rows, lambda.cols);
  const double uniform = 1.0 / static_cast<double>(lambda.cols);
  for (std::size_t k = 0; k < lambda.rows; ++k) {
    const std::span<const double> lam = lambda.row(k);
    const std::span<double> row = out.row(k);
    double total = 0.0;
    for (double x : lam) total += x;
    // A row (3, 1) becomes (0.75, 0.25). A NaN sum fails the comparison as well and gives the
    // uniform row.
    for (std::size_t w = 0; w < lam.size(); ++w) row[w] = total > 0.0 ? lam[w] / total : uniform;
  }
  fit.topic_word = std::move(out);
}

// Gamma (2, 1, 1) gives (0.5, 0.25, 0.25). An empty input returns an empty vector without
// dividing.
std::vector<double> normalize_or_uniform(std::span<const double> v) {
  double total = 0.0;
  for (double x : v) total += x;
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = total > 0.0 ? v[i] / total : 1.0 / static_cast<double>(v.size());
  return out;
}

Matrix online_doc_topics(const OnlineLdaFit& fit, std::span<const SparseDoc> docs, Progress& progress,
                         std::int64_t num_threads) {
  const std::size_t k_count = static_cast<std::size_t>(fit.num_topics);
  ensure(fit.alpha.size() == k_count && fit.lambda.rows == k_count, "online fit shapes agree");
  // Filled for all V words, unlike in an update, then shared read-only by all workers.
  const Matrix exp_elog = expected_log_topic_word(fit.lambda, num_threads).exp_elog;
  Matrix out(docs.size(), k_count);
  std::size_t words = 0;
  for (const SparseDoc& d : docs) words += d.ids.size();
  const std::int64_t threads =
      threads_for_work(num_threads, static_cast<double>(words) * static_cast<double>(k_count) * 4.0);
  std::vector<EStepScratch> scratch(static_cast<std::size_t>(team_size(threads, docs.size())));
  PollBudget polls(progress);
  parallel_for_polled(
      docs.size(), polls,
      [&](std::size_t d, int worker, PollBudget& budget) {
        budget.spend(docs[d].ids.size() * k_count * 4 + 1);
        EStepScratch& w = scratch[worker];
        // The E-step requires spans of exactly K and N entries, so the reused buffers are resized
        // for each document, also when they shrink.
        w.gamma.resize(k_count);
        w.etheta.resize(k_count);
        w.z.resize(docs[d].ids.size());
        estep_into(docs[d], fit.alpha, exp_elog, fit.inner_iters, fit.mean_change_tol, w, w.gamma, w.etheta, w.z);
        const std::vector<double> theta = normalize_or_uniform(w.gamma);
        std::copy(theta.begin(), theta.end(), out.row(d).begin());
      },
      threads);
  return out;
}

}  // namespace merova
