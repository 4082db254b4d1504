/*
 * Learns topic and word embeddings, plus one logit per topic and per word, by full-batch Adam on
 * gradients written out by hand. Each epoch turns squared distances into two transport plans,
 * documents to topics and topics to words, scales them into theta and beta, and scores how well
 * their product explains the word counts. The gradient then runs back through the plans and
 * distances to the four parameter sets. The final document-topic matrix comes from a softmax over
 * distances instead of a plan, so it can be computed for any rows of matching width.
 */
#include "models/fastopic/fastopic_fit.hpp"

#include <cmath>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/softmax.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/samplers.hpp"
#include "models/fastopic/transport.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/epochs.hpp"

namespace merova {

Matrix fastopic_init_embeddings(std::size_t rows, std::size_t width, ChaCha8& rng) {
  Matrix m(rows, width);
  for (std::size_t r = 0; r < rows; ++r) {
    std::span<double> row = m.row(r);
    for (double& x : row) {
      double z;
      // The negated test also redraws a NaN. The number of draws varies, so whatever uses the
      // generator next depends on this loop.
      do z = sample_normal(rng);
      while (!(std::fabs(z) <= 2.0));
      x = z;
    }
    if (width == 0) continue;
    double s = 0.0;
    for (double x : row) s += x * x;
    // The floor keeps an all-zero row from dividing by zero.
    const double norm = std::fmax(std::sqrt(s), 1e-12);
    for (double& x : row) x /= norm;
  }
  return m;
}

// Each row's weights are a softmax over topics of -distance / tau - z[t], where z[t] is the log of
// the topic's summed closeness to the training documents. Two topics equally far from a row, with
// sums 3 and 1, get weights 0.25 and 0.75. The fit must already hold its topic embeddings,
// training embeddings and a nonzero theta_temp.
Matrix fastopic_doc_topic(const FastopicFit& fit, const Matrix& rows, Progress& progress, std::int64_t num_threads) {
  const std::size_t k = fit.topic_embeddings.rows;
  const double tau = fit.theta_temp;
  PollBudget polls(progress);
  const Matrix to_train = pairwise_sq_dist(fit.topic_embeddings, fit.train_doc_embeddings, num_threads, polls);
  std::vector<double> z(k);
  for (std::size_t t = 0; t < k; ++t) {
    const std::span<const double> d = to_train.row(t);
    // Summed in log space because exp(-d / tau) can underflow to 0 for distant documents.
    z[t] = log_sum_exp_of(d.size(), [&](std::size_t j) { return -d[j] / tau; });
  }
  // Theta starts as the distances and each row is overwritten in place, first by its logits, then
  // by their softmax.
  Matrix theta = pairwise_sq_dist(rows, fit.topic_embeddings, num_threads, polls);
  parallel_for_polled(
      theta.rows, polls,
      [&](std::size_t i, int, PollBudget& budget) {
        budget.spend(8 * k + 1);
        std::span<double> row = theta.row(i);
        for (std::size_t t = 0; t < k; ++t) row[t] = -row[t] / tau - z[t];
        softmax_into(row, row);
      },
      threads_for_work(num_threads, static_cast<double>(theta.size()) * 8.0));
  return theta;
}

namespace {

// The logit gradient of a softmax marginal b from the gradient of its floored logarithm.
std::vector<double> logit_grad(const std::vector<double>& b, const std::vector<double>& grad_log) {
  std::vector<double> gb(b.size()), out(b.size());
  double mean = 0.0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    gb[j] = grad_log[j] / std::fmax(b[j], 1e-30);
    mean += b[j] * gb[j];
  }
  // Chain rule through the softmax: b = {0.25, 0.75} with grad_log = {1, 0} gives gb = {4, 0},
  // mean 1 and out = {0.75, -0.75}.
  for (std::size_t j = 0; j < b.size(); ++j) out[j] = b[j] * (gb[j] - mean);
  return out;
}

// A softmax entry can underflow to 0; the floor turns its logarithm into about -69 instead of
// minus infinity.
std::vector<double> floored_log(const std::vector<double>& b) {
  std::vector<double> out(b.size());
  for (std::size_t j = 0; j < b.size(); ++j) out[j] = std::log(std::fmax(b[j], 1e-30));
  return out;
}

// Sum of P * C in row-major order.
double transport_cost(const std::vector<double>& p, const std::vector<double>& c) {
  double s = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) s += p[i] * c[i];
  return s;
}

// Every topic carries the same mass 1 / k, while the word masses are the softmax of the learned
// logits.
TransportPlan topic_word_plan(const Matrix& cost_tw, const std::vector<double>& word_logits,
                              const FastopicOptions& o) {
  const std::size_t k = cost_tw.rows, v = cost_tw.cols;
  const std::vector<double> log_rows(k, -std::log(static_cast<double>(k)));
  return sinkhorn_log(cost_tw.data, k, v, log_rows, floored_log(softmax(word_logits)), o.tw_alpha, o.sinkhorn_iters,
                      o.sinkhorn_tol, o.num_threads);
}

}  // namespace

// Document d's tokens must match row d of the embeddings, and word ids must be below vocab_size
// because they index beta's columns directly.
FastopicFit fit_fastopic(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& doc_embeddings,
                         std::uint64_t vocab_size, const FastopicOptions& o, Progress& progress, ChaCha8& rng) {
  const std::size_t n = doc_embeddings.rows, k = o.num_topics, v = vocab_size, e = doc_embeddings.cols;
  ensure(docs.size() == n && n >= 1 && k >= 2 && v >= k, "fit_fastopic: inputs the bindings should have refused");
  const std::int64_t threads = o.num_threads;
  // Topics are drawn before words from the same generator; swapping the two lines changes the fit
  // for a given seed.
  Matrix topics = fastopic_init_embeddings(k, e, rng);
  Matrix words = fastopic_init_embeddings(v, e, rng);
  // Zero logits start both learned marginals uniform.
  std::vector<double> topic_logits(k, 0.0), word_logits(v, 0.0);
  AdamSlot topic_slot = init_adam_slot(topics.size(), o.lr, 0.0), word_slot = init_adam_slot(words.size(), o.lr, 0.0),
           topic_logit_slot = init_adam_slot(k, o.lr, 0.0), word_logit_slot = init_adam_slot(v, o.lr, 0.0);

  std::vector<SparseDoc> bags(n);
  std::vector<std::size_t> offsets(n + 1, 0);  // each document's first entry in the flat q buffer
  for (std::size_t d = 0; d < n; ++d) {
    bags[d] = sparse_doc_from_tokens(docs[d]);
    // Bags of 3 and 2 entries give offsets 0, 3, 5, so the second document owns q[3] and q[4].
    offsets[d + 1] = offsets[d] + bags[d].ids.size();
  }
  std::vector<double> q(offsets[n]), doc_loss(n);
  const double dn = static_cast<double>(n), dk = static_cast<double>(k);
  const std::vector<double> log_rows_dt(n, -std::log(dn));
  std::vector<double> bounds;  // -loss of each epoch

  FastopicFit fit;
  run_epochs(o.iters, o.convergence_tol, EpochPolls::EpochAndBudget, progress,
             {bounds, fit.epochs_run, fit.converged}, [&](PollBudget&) {
    const Matrix cost_dt = pairwise_sq_dist(doc_embeddings, topics, threads);
    const Matrix cost_tw = pairwise_sq_dist(topics, words, threads);
    const std::vector<double> bt = softmax(topic_logits), bw = softmax(word_logits);
    const TransportPlan dt = sinkhorn_log(cost_dt.data, n, k, log_rows_dt, floored_log(bt), o.dt_alpha,
                                          o.sinkhorn_iters, o.sinkhorn_tol, threads);
    const TransportPlan tw = topic_word_plan(cost_tw, word_logits, o);
    Matrix theta(n, k), beta(k, v);
    // A plan row carrying its mass 1 / n sums to 1 after scaling by n, which makes it a topic
    // distribution.
    for (std::size_t i = 0; i < theta.size(); ++i) theta.data[i] = dn * dt.plan[i];
    for (std::size_t i = 0; i < beta.size(); ++i) beta.data[i] = dk * tw.plan[i];

    // Reconstruction: per document its loss terms, q = -(c / n) / s and the theta gradient;
    // the beta gradient then per topic over the documents in order.
    Matrix g_theta(n, k), g_beta(k, v);
    const double recon_work = static_cast<double>(offsets[n]) * static_cast<double>(k);
    parallel_for(
        n,
        [&](std::size_t d) {
          const SparseDoc& bag = bags[d];
          double loss = 0.0;
          for (std::size_t x = 0; x < bag.ids.size(); ++x) {
            const std::size_t w = bag.ids[x];
            double s = 0.0;
            for (std::size_t t = 0; t < k; ++t) s += theta(d, t) * beta(t, w);
            // Keeps the logarithm and the division below finite when no topic gives the word any
            // weight.
            s += 1e-12;
            loss += bag.counts[x] * std::log(s);
            // Derivative of the loss by s: count 2, n = 4 and s = 0.25 give -(2 / 4) / 0.25 = -2.
            const double qd = -(bag.counts[x] / dn) / s;
            q[offsets[d] + x] = qd;
            for (std::size_t t = 0; t < k; ++t) g_theta(d, t) += qd * beta(t, w);
          }
          doc_loss[d] = loss;
        },
        threads_for_work(threads, recon_work));
    // A second pass by topic, since documents sharing a word would otherwise add to the same
    // g_beta cell from different threads. It needs the whole q buffer filled by the pass above.
    parallel_for(
        k,
        [&](std::size_t t) {
          for (std::size_t d = 0; d < n; ++d) {
            const SparseDoc& bag = bags[d];
            for (std::size_t x = 0; x < bag.ids.size(); ++x) g_beta(t, bag.ids[x]) += q[offsets[d] + x] * theta(d, t);
          }
        },
        threads_for_work(threads, recon_work));
    double recon = 0.0;
    // Added serially in document order, so the sum's rounding does not depend on the thread count.
    for (double l : doc_loss) recon += l;
    const double loss = -(1.0 / dn) * recon + transport_cost(dt.plan, cost_dt.data) + transport_cost(tw.plan, cost_tw.data);

    std::vector<double> g_plan_dt(n * k), g_plan_tw(k * v);
    // The plan enters the loss twice: directly as P * C, which contributes C, and through theta =
    // n * P, which contributes n times theta's gradient.
    for (std::size_t i = 0; i < g_plan_dt.size(); ++i) g_plan_dt[i] = cost_dt.data[i] + dn * g_theta.data[i];
    for (std::size_t i = 0; i < g_plan_tw.size(); ++i) g_plan_tw[i] = cost_tw.data[i] + dk * g_beta.data[i];
    const TransportPlanGrad grad_dt = fastopic_grad(dt, g_plan_dt, threads);
    const TransportPlanGrad grad_tw = fastopic_grad(tw, g_plan_tw, threads);
    std::vector<double> g_cost_dt(n * k), g_cost_tw(k * v);
    // Likewise the cost acts directly, contributing P, and through the plan it shapes.
    for (std::size_t i = 0; i < g_cost_dt.size(); ++i) g_cost_dt[i] = dt.plan[i] + grad_dt.grad_cost[i];
    for (std::size_t i = 0; i < g_cost_tw.size(); ++i) g_cost_tw[i] = tw.plan[i] + grad_tw.grad_cost[i];
    const std::vector<double> g_topic_logits = logit_grad(bt, grad_dt.grad_log_col_marginal);
    const std::vector<double> g_word_logits = logit_grad(bw, grad_tw.grad_log_col_marginal);

    // Through the squared distances: each topic row sums its document terms, then its word
    // terms, in order; each word row its topic terms in order.
    Matrix g_topics(k, e), g_words(v, e);
    const double embed_work = static_cast<double>(n + v) * static_cast<double>(k) * static_cast<double>(e);
    parallel_for(
        k,
        [&](std::size_t t) {
          std::span<double> g = g_topics.row(t);
          const std::span<const double> tk = topics.row(t);
          for (std::size_t d = 0; d < n; ++d) {
            const double c = g_cost_dt[d * k + t];
            if (c == 0.0) continue;
            const std::span<const double> x = doc_embeddings.row(d);
            // The squared distance has derivative 2 * (topic - document) with respect to the
            // topic.
            for (std::size_t i = 0; i < e; ++i) g[i] += 2.0 * c * (tk[i] - x[i]);
          }
          for (std::size_t w = 0; w < v; ++w) {
            const double c = g_cost_tw[t * v + w];
            if (c == 0.0) continue;
            const std::span<const double> u = words.row(w);
            for (std::size_t i = 0; i < e; ++i) g[i] += 2.0 * c * (tk[i] - u[i]);
          }
        },
        threads_for_work(threads, embed_work));
    parallel_for(
        v,
        [&](std::size_t w) {
          std::span<double> g = g_words.row(w);
          const std::span<const double> u = words.row(w);
          for (std::size_t t = 0; t < k; ++t) {
            const double c = g_cost_tw[t * v + w];
            if (c == 0.0) continue;
            const std::span<const double> tk = topics.row(t);
            // Subtracted because the same distance has the opposite derivative with respect to the
            // word.
            for (std::size_t i = 0; i < e; ++i) g[i] -= 2.0 * c * (tk[i] - u[i]);
          }
        },
        threads_for_work(threads, embed_work));

    // The steps come last because the gradient loops above read the topics and words that the
    // costs were computed from.
    adam_slot_step(topic_slot, topics.data, g_topics.data);
    adam_slot_step(word_slot, words.data, g_words.data);
    adam_slot_step(topic_logit_slot, topic_logits, g_topic_logits);
    adam_slot_step(word_logit_slot, word_logits, g_word_logits);
    return -loss;
  });

  fit.loss_history.reserve(bounds.size());
  // The epochs reported -loss, so the sign is turned back here.
  for (double b : bounds) fit.loss_history.push_back(-b);
  // The last Adam step moved the parameters after that epoch's plan was made, so beta is computed
  // anew, before the embeddings are moved into the fit.
  const TransportPlan tw = topic_word_plan(pairwise_sq_dist(topics, words, threads), word_logits, o);
  fit.topic_word = Matrix(k, v);
  for (std::size_t i = 0; i < fit.topic_word.size(); ++i) fit.topic_word.data[i] = dk * tw.plan[i];
  fit.topic_embeddings = std::move(topics);
  fit.word_embeddings = std::move(words);
  fit.train_doc_embeddings = doc_embeddings;
  fit.theta_temp = o.theta_temp;
  // Must follow the assignments above, as it reads the topic embeddings, training embeddings and
  // temperature from the fit.
  fit.doc_topic = fastopic_doc_topic(fit, fit.train_doc_embeddings, progress, threads);
  return fit;
}

}  // namespace merova
