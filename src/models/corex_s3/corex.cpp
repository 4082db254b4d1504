/*
 * Fits a model of K hidden on/off topics over the presence of V words, applies it to documents,
 * and checks settings and stored fits. fit_cor_ex builds a binary sparse matrix, then loops: topic
 * probabilities P give the marginal tables, these give mutual information, that gives the word
 * weights alpha, and corex_latent_step turns them into a new P. corex_doc_topic runs the same
 * latent step on the stored tables, so alpha, the marginals and the logs of one fit belong
 * together. Marginal tables are V x K, while alpha and mis are K x V.
 */
#include "models/corex_s3/corex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/base/text.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "core/modelfile/validate.hpp"
#include "core/random/uniform.hpp"

namespace merova {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// v clamped to [lo, hi]; NaN stays NaN.
double clamp_keep_nan(double v, double lo, double hi) {
  // Both comparisons are false for NaN, so it falls through to the last return.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Team for a loop of `work` element operations.

// The word marginals of the binary matrix: p_i, H_i (bits), ln p(x_i = 0), log-odds.
struct WordMarginals {
  std::vector<double> df, entropy, log_p_x0, log_odds;
};

// Counts each stored entry as one document, so a row must hold a word at most once, as
// binary_doc_word_matrix ensures.
WordMarginals word_marginals(const CsrMatrix& x, std::size_t v) {
  const double n = static_cast<double>(x.rows);
  WordMarginals w;
  w.df.assign(v, 0.0);
  for (std::uint64_t c : x.col_idx) w.df[c] += 1.0;
  w.entropy.resize(v);
  w.log_p_x0.resize(v);
  w.log_odds.resize(v);
  for (std::size_t i = 0; i < v; ++i) {
    double& df = w.df[i];
    // A word in no document or in every document would put log(0) into the tables. Its count moves
    // 0.01 inside the range: with n = 100, 0 becomes 0.01 and 100 becomes 99.99. This also keeps
    // the entropy, a divisor in the alpha update, above 0.
    if (df == 0.0 || df == n) df = std::min(n - 0.01, std::max(0.01, df));
    const double p = df / n;
    w.entropy[i] = binary_entropy_bits(p);
    w.log_p_x0[i] = std::log(1.0 - p);
    // This is ln((1 - p) / p), the odds of absence: positive for a word found in fewer than half
    // of the documents.
    w.log_odds[i] = w.log_p_x0[i] - std::log(p);
  }
  return w;
}

// The four marginal tables and the sign table from C = X^T P (V x K), word by word.
void update_marginals(const Matrix& c, const std::vector<double>& df, const std::vector<double>& log_p_y, double n,
                      CorExMarginals& m, Matrix& sign, int threads) {
  const std::size_t v = c.rows, k = c.cols;
  const double log_n = std::log(n);
  parallel_for(
      v,
      [&](std::size_t i) {
        for (std::size_t t = 0; t < k; ++t) {
          const double q = std::exp(log_p_y[t]);
          // c(i, t) / (n q) estimates p(x_i = 1 | y_t = 1). The clamp holds that ratio between
          // 0.01 / n and 1 - 0.01 / n, which keeps its logarithm and that of its complement
          // finite.
          const double cv = clamp_keep_nan(c(i, t), 0.01 * q, (n - 0.01) * q);
          const double x1_y1 = std::log(cv) - log_n - log_p_y[t];
          // Takes the share of the word's documents not credited to the topic, over n (1 - q). The
          // difference can reach zero or round below it, hence the floor before the logarithm.
          const double x1_y0 = std::log(std::max(df[i] - cv, 1e-12)) - log_n - std::log1p(-q);
          m.x1_y1(i, t) = x1_y1;
          m.x1_y0(i, t) = x1_y0;
          m.x0_y1(i, t) = std::log1p(-std::exp(x1_y1));
          // Gives -inf when p(x = 1 | y = 0) rounds to 1 and NaN when it rounds above 1.
          m.x0_y0(i, t) = std::log1p(-std::exp(x1_y0));
          const double diff = x1_y1 - x1_y0;
          // Positive when the word is likelier with the topic on than off. A tie counts as
          // positive, and NaN is kept so that the fit can store it as sign 0.
          sign(i, t) = std::isnan(diff) ? std::numeric_limits<double>::quiet_NaN() : (diff >= 0.0 ? 1.0 : -1.0);
        }
      },
      thread_request(threads, static_cast<double>(v * k) * 8.0), 64);
}

// Stable order of the topics by tc, largest first; a comparison with NaN is never "larger".
std::vector<std::size_t> tc_order(const std::vector<double>& tc) {
  std::vector<std::size_t> order(tc.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Insertion sort with a strict test, so equal values keep their order: tc = {0.2, 0.5, 0.5}
  // gives {1, 2, 0}. It stays well defined with NaN, which would break the ordering that std::sort
  // requires.
  for (std::size_t i = 1; i < order.size(); ++i)
    for (std::size_t j = i; j > 0 && tc[order[j]] > tc[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  return order;
}

// order[r] names the old row that moves to position r; the copy relies on row-major storage.
Matrix reorder_rows(const Matrix& m, const std::vector<std::size_t>& order) {
  Matrix out(order.size(), m.cols);
  for (std::size_t r = 0; r < order.size(); ++r)
    std::copy_n(m.data.begin() + order[r] * m.cols, m.cols, out.data.begin() + r * m.cols);
  return out;
}

// Same convention for columns: output column c is the old column order[c].
Matrix reorder_cols(const Matrix& m, const std::vector<std::size_t>& order) {
  Matrix out(m.rows, order.size());
  for (std::size_t r = 0; r < m.rows; ++r)
    for (std::size_t c = 0; c < order.size(); ++c) out(r, c) = m(r, order[c]);
  return out;
}

}  // namespace

// The negated range test also catches NaN, so an undefined probability adds no entropy instead of
// spreading. The maximum is 1 bit, at q = 0.5.
double binary_entropy_bits(double q) {
  if (!(q > 0.0 && q < 1.0)) return 0.0;
  return -q * std::log2(q) - (1.0 - q) * std::log2(1.0 - q);
}

// Builds one sorted, duplicate-free row per document and drops ids outside the vocabulary: {3, 1,
// 3, 9} with vocab_size 5 becomes columns {1, 3}. A document left without words keeps an empty
// row, so row numbers still match document numbers.
CsrMatrix binary_doc_word_matrix(std::span<const std::vector<std::uint32_t>> docs, std::size_t vocab_size) {
  CsrMatrix x;
  x.rows = docs.size();
  x.cols = vocab_size;
  x.row_ptr.reserve(docs.size() + 1);
  std::vector<std::uint64_t> ids;
  for (const auto& doc : docs) {
    ids.clear();
    for (std::uint32_t w : doc)
      if (w < vocab_size) ids.push_back(w);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    x.col_idx.insert(x.col_idx.end(), ids.begin(), ids.end());
    x.row_ptr.push_back(x.col_idx.size());
  }
  x.values.assign(x.col_idx.size(), 1.0);
  return x;
}

// Computes H(x_i) - H(x_i | y_t), weighting the two conditional entropies by q and 1 - q, then
// subtracts 1 / (2 num_docs) and cuts at 0. With entropy 1, q = 0.5, conditional probabilities 1
// and 0 and 100 documents, the result is 1 - 0 - 0 - 0.005 = 0.995.
Matrix corex_mutual_information(const Matrix& log_p_x1_y1, const Matrix& log_p_x1_y0, const std::vector<double>& log_p_y,
                                const std::vector<double>& entropy, double num_docs, int threads) {
  const std::size_t v = log_p_x1_y1.rows, k = log_p_x1_y1.cols;
  const double bias = 1.0 / (2.0 * num_docs);
  Matrix mis(k, v);
  parallel_for(
      k,
      [&](std::size_t t) {
        const double q = std::exp(log_p_y[t]);
        for (std::size_t i = 0; i < v; ++i) {
          const double m = entropy[i] - q * binary_entropy_bits(std::exp(log_p_x1_y1(i, t))) -
                           (1.0 - q) * binary_entropy_bits(std::exp(log_p_x1_y0(i, t))) - bias;
          mis(t, i) = std::isnan(m) ? 0.0 : std::max(0.0, m);
        }
      },
      thread_request(threads, static_cast<double>(v * k) * 16.0));
  return mis;
}

// Scores each document under topic on and topic off as the log prior plus alpha-weighted log
// ratios ln p(x_i | y) / p(x_i), then normalises the pair into p and log_z. Only present words
// cost work per document: z0 and z1 assume that every word is absent, and the sparse products
// correct for those that occur.
CorExLatent corex_latent_step(const CsrMatrix& x, const Matrix& alpha, const CorExMarginals& m,
                              const std::vector<double>& log_p_y, const std::vector<double>& log_p_x0,
                              const std::vector<double>& log_odds_x0, int threads) {
  const std::size_t k = alpha.rows, v = alpha.cols, docs = x.rows;
  if (m.x0_y0.rows != v || m.x0_y0.cols != k || log_p_y.size() != k || log_p_x0.size() != v ||
      log_odds_x0.size() != v || x.cols != v)
    throw InternalError("corex_latent_step: inconsistent table shapes");
  // The log-likelihood ratio of a document without words, and the corrections of present words.
  std::vector<double> z0(k, 0.0), z1(k, 0.0);
  Matrix a0(v, k), a1(v, k);
  for (std::size_t t = 0; t < k; ++t) {
    double s0 = 0.0, s1 = 0.0;
    for (std::size_t i = 0; i < v; ++i) {
      const double al = alpha(t, i);
      s0 += al * (m.x0_y0(i, t) - log_p_x0[i]);
      s1 += al * (m.x0_y1(i, t) - log_p_x0[i]);
      // The correction swaps the absent term for the present one. Since log_odds_x0 is ln p(x = 0)
      // - ln p(x = 1), adding it to the sum above leaves al * (ln p(x = 1 | y) - ln p(x = 1)).
      a0(i, t) = al * (m.x1_y0(i, t) - m.x0_y0(i, t) + log_odds_x0[i]);
      a1(i, t) = al * (m.x1_y1(i, t) - m.x0_y1(i, t) + log_odds_x0[i]);
    }
    z0[t] = s0;
    z1[t] = s1;
  }
  const Matrix s0 = csr_matmul(x, a0, threads);
  const Matrix s1 = csr_matmul(x, a1, threads);
  CorExLatent out{Matrix(docs, k), Matrix(docs, k)};
  std::vector<double> log_p_y0(k);
  for (std::size_t t = 0; t < k; ++t) log_p_y0[t] = std::log1p(-std::exp(log_p_y[t]));
  parallel_for(
      docs,
      [&](std::size_t d) {
        for (std::size_t t = 0; t < k; ++t) {
          const double b = log_p_y[t] + z1[t] + s1(d, t);
          const double a = log_p_y0[t] + z0[t] + s0(d, t);
          double mx = std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b));
          // Log of e^a + e^b with the larger exponent taken out, so large negative scores do not
          // underflow to 0. For a = -1000 and b = -1001, lz is about -999.69 and p about 0.27. If
          // both are -inf, lz is -inf and p becomes NaN.
          const double lz = mx <= -kInf ? -kInf : mx + std::log(std::exp(a - mx) + std::exp(b - mx));
          out.log_z(d, t) = lz;
          // Keeping p off 0 and 1 keeps the topic's mean probability inside (0, 1), so the next
          // iteration can take logarithms of it and of its complement.
          out.p(d, t) = clamp_keep_nan(std::exp(b - lz), 1e-6, 0.999999);
        }
      },
      thread_request(threads, static_cast<double>(docs * k) * 40.0), 64);
  return out;
}

// Alternates between estimating tables from P and P from the tables. The order of random draws is
// part of the result for a given seed: alpha when k >= 2, then P, then one jitter draw per word
// and topic in each iteration that updates alpha.
CorExFit fit_cor_ex(const std::vector<std::vector<std::uint32_t>>& docs, const CorExProblem& pr, ChaCha8& rng,
                    Progress& progress) {
  const std::size_t v = static_cast<std::size_t>(pr.vocab_size), k = static_cast<std::size_t>(pr.num_topics);
  const std::size_t n_docs = docs.size();
  if (n_docs == 0 || k == 0 || k > v || pr.anchors.size() != k) throw InternalError("fit_cor_ex: invalid problem");
  for (const auto& list : pr.anchors)
    for (std::uint64_t a : list)
      if (a >= v) throw InternalError("fit_cor_ex: anchor id outside the vocabulary");
  const int threads = pr.threads;
  const double n = static_cast<double>(n_docs);

  const CsrMatrix x = binary_doc_word_matrix(docs, v);
  const CsrTranspose xt = transpose_pattern(x);  // for X^T P in every iteration
  const WordMarginals wm = word_marginals(x, v);

  // Start: alpha, then P, then the anchor blend.
  Matrix alpha(k, v, 1.0);
  // A single topic keeps all weights at 1 and consumes no draws here.
  if (k >= 2)
    for (double& a : alpha.data) a = uniform01(rng);
  Matrix p(n_docs, k);
  for (double& e : p.data) e = uniform01(rng);
  bool anchored = false;
  std::uint64_t num_anchored = 0;
  {
    // Marks the current topic's anchors for constant-time lookup; clearing just the listed ids
    // afterwards avoids resetting all v flags per topic.
    std::vector<std::uint8_t> in_list(v, 0);
    for (std::size_t j = 0; j < k; ++j) {
      const auto& list = pr.anchors[j];
      if (list.empty()) continue;
      anchored = true;
      ++num_anchored;
      for (std::uint64_t a : list) in_list[a] = 1;
      const double len = static_cast<double>(list.size());
      for (std::size_t d = 0; d < n_docs; ++d) {
        std::size_t hits = 0;
        for (std::uint64_t e = x.row_ptr[d]; e < x.row_ptr[d + 1]; ++e) hits += in_list[x.col_idx[e]];
        // Averages the random start with the share of the topic's anchors present in the document.
        // With 2 of 4 anchors present and a random 0.6, the start is 0.25 + 0.3 = 0.55.
        p(d, j) = 0.5 * (static_cast<double>(hits) / len) + 0.5 * p(d, j);
      }
      for (std::uint64_t a : list) in_list[a] = 0;
    }
  }
  std::vector<double> temperature(v, 20.0), tc(k, 0.0), log_p_y(k, 0.0), history;
  CorExMarginals marg{Matrix(v, k), Matrix(v, k), Matrix(v, k), Matrix(v, k)};
  Matrix sign(v, k), mis;
  bool converged = false;
  std::uint64_t iters_run = 0;

  for (std::uint64_t it = 0; it < pr.iters; ++it) {
    progress.poll();
    // Sign alignment: flip a topic whose most informative word has a negative sign.
    if (it >= 2) {
      // Uses mis and sign from the previous iteration, and must run before log_p_y and the tables
      // are rebuilt from P. Swapping p for 1 - p only exchanges the names of the two states, so
      // that "on" goes with the presence of the strongest word.
      for (std::size_t t = 0; t < k; ++t) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < v; ++i)
          if (mis(t, i) > mis(t, best)) best = i;
        if (sign(best, t) < 0.0)
          for (std::size_t d = 0; d < n_docs; ++d) p(d, t) = 1.0 - p(d, t);
      }
    }
    for (std::size_t t = 0; t < k; ++t) {
      double s = 0.0;
      for (std::size_t d = 0; d < n_docs; ++d) s += p(d, t);
      log_p_y[t] = std::log(s / n);
    }
    // Entry (i, t) sums p(d, t) over the documents that contain word i, the expected number of
    // them with the topic on.
    const Matrix c = csr_transpose_matmul(x, p, threads, &xt);
    update_marginals(c, wm.df, log_p_y, n, marg, sign, threads);
    mis = corex_mutual_information(marg.x1_y1, marg.x1_y0, log_p_y, wm.entropy, n, threads);

    if (k == 1) {
      std::fill(alpha.data.begin(), alpha.data.end(), 1.0);
    } else if (it >= 1) {
      // A word whose weights over the topics with tc above 1 / n sum to more than 1.1 is shared
      // too widely. Its temperature rises by 30 percent (20, 26, 33.8, ...), which sharpens the
      // competition below. Both alpha and tc still hold the previous iteration's values here.
      const double tc_floor = 1.0 / n;
      for (std::size_t i = 0; i < v; ++i) {
        double s = 0.0;
        for (std::size_t t = 0; t < k; ++t)
          if (tc[t] > tc_floor) s += alpha(t, i);
        if (s > 1.1) temperature[i] *= 1.3;
      }
      std::vector<double> best(v, -kInf);
      for (std::size_t i = 0; i < v; ++i)
        for (std::size_t t = 0; t < k; ++t) {
          double& m = mis(t, i);
          // The tiny jitter breaks ties between topics. It is drawn in this serial loop, word by
          // word, so the stream does not depend on the threads; the parallel loop below draws
          // nothing.
          m += uniform01(rng) * 1e-10;
          best[i] = std::max(best[i], m);
        }
      parallel_for(
          k,
          [&](std::size_t t) {
            // The word's best topic gets exp(0) = 1 and the others fall toward 0 with their
            // shortfall. With tc 0.1 and temperature 20 the factor is 3, so a topic 0.2 bits
            // behind on a word of entropy 0.5 gets exp(-1.2), about 0.30.
            const double scale = std::fabs(tc[t]);
            for (std::size_t i = 0; i < v; ++i)
              alpha(t, i) = std::exp((scale * temperature[i] + 1.0) * (mis(t, i) - best[i]) / wm.entropy[i]);
          },
          thread_request(threads, static_cast<double>(v * k) * 20.0));
    }
    if (anchored) {
      // All anchors are zeroed before any strength is set. In a single pass, a word listed under
      // two topics would lose the first topic's strength when the second list clears it.
      for (const auto& list : pr.anchors)
        for (std::uint64_t a : list)
          for (std::size_t t = 0; t < k; ++t) alpha(t, a) = 0.0;
      for (std::size_t j = 0; j < k; ++j)
        for (std::uint64_t a : pr.anchors[j]) alpha(j, a) = pr.anchor_strength;
    }

    CorExLatent step = corex_latent_step(x, alpha, marg, log_p_y, wm.log_p_x0, wm.log_odds, threads);
    p = std::move(step.p);
    double total = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
      double s = 0.0;
      for (std::size_t d = 0; d < n_docs; ++d) s += step.log_z(d, t);
      // A topic's tc is the mean log_z over the documents, in nats because log_z uses natural
      // logarithms.
      tc[t] = s / n;
      total += tc[t];
    }
    history.push_back(total);
    iters_run = it + 1;
    const std::size_t len = history.size();
    // Compares the mean of the last five totals with that of the five before. Waiting for 11
    // entries leaves the first total out: at length 11 the windows are 6 to 10 and 1 to 5. The
    // strict test means that a tolerance of 0 or a NaN total does not stop the loop.
    if (len >= 11) {
      double m_new = 0.0, m_old = 0.0;
      for (std::size_t j = len - 5; j < len; ++j) m_new += history[j];
      for (std::size_t j = len - 10; j < len - 5; ++j) m_old += history[j];
      if (pr.convergence_tol > std::fabs(m_new / 5.0 - m_old / 5.0)) {
        converged = true;
        break;
      }
    }
  }

  // Final quantities: mis without jitter, P from the final alpha and tables.
  mis = corex_mutual_information(marg.x1_y1, marg.x1_y0, log_p_y, wm.entropy, n, threads);
  p = corex_latent_step(x, alpha, marg, log_p_y, wm.log_p_x0, wm.log_odds, threads).p;

  std::vector<std::size_t> order(k);
  for (std::size_t t = 0; t < k; ++t) order[t] = t;
  // Anchored fits keep their numbering because anchor list j must stay topic j; otherwise topics
  // are sorted by tc. Every per-topic result below has to follow this same order.
  if (!anchored) order = tc_order(tc);

  CorExFit f;
  f.alpha = reorder_rows(alpha, order);
  f.mis = reorder_rows(mis, order);
  f.topic_word = Matrix(k, v);
  for (std::size_t e = 0; e < f.topic_word.data.size(); ++e) f.topic_word.data[e] = f.alpha.data[e] * f.mis.data[e];
  f.doc_topic = reorder_cols(p, order);
  f.labels.assign(n_docs, std::vector<std::uint8_t>(k, 0));
  // A NaN probability fails the test and yields label 0.
  for (std::size_t d = 0; d < n_docs; ++d)
    for (std::size_t t = 0; t < k; ++t) f.labels[d][t] = f.doc_topic(d, t) > 0.5 ? 1 : 0;
  f.clusters.assign(v, 0);
  // Reads the already reordered alpha, so clusters use the final topic numbers. Ties go to the
  // lowest topic; corex_value_error repeats this exact rule.
  for (std::size_t i = 0; i < v; ++i) {
    std::size_t best = 0;
    for (std::size_t t = 1; t < k; ++t)
      if (f.alpha(t, i) > f.alpha(best, i)) best = t;
    f.clusters[i] = best;
  }
  f.signs.assign(k, std::vector<std::int8_t>(v, 0));
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t i = 0; i < v; ++i) {
      // sign was never reordered, so its column is looked up through order. NaN fails both tests
      // and becomes 0.
      const double s = sign(i, order[t]);
      f.signs[t][i] = s > 0.0 ? 1 : (s < 0.0 ? -1 : 0);
    }
  f.topic_tc.resize(k);
  f.log_p_y.resize(k);
  for (std::size_t t = 0; t < k; ++t) {
    f.topic_tc[t] = tc[order[t]];
    f.log_p_y[t] = log_p_y[order[t]];
    // Summed in the stored topic order, as corex_value_error does, because that check demands
    // exact equality and another order could round differently.
    f.total_correlation += f.topic_tc[t];
  }
  f.tc_history = std::move(history);
  // The four tables share one type, so exchanging two of these arguments would still compile.
  f.marginals = CorExMarginals{reorder_cols(marg.x0_y0, order), reorder_cols(marg.x0_y1, order),
                               reorder_cols(marg.x1_y0, order), reorder_cols(marg.x1_y1, order)};
  f.log_p_x0 = wm.log_p_x0;
  f.log_odds_x0 = wm.log_odds;
  f.num_topics = k;
  f.vocab_size = v;
  f.num_anchored = num_anchored;
  f.iters_run = iters_run;
  f.converged = converged;
  return f;
}

// Applies a fit to documents without changing it. Each row depends only on its own document and
// the fit, so splitting into blocks only bounds the working memory. Output columns follow the
// topic order stored in the fit.
Matrix corex_doc_topic(std::span<const std::vector<std::uint32_t>> docs, const CorExFit& f, Progress& progress) {
  // Documents per block: large enough that the per-call tables (K x V) cost little beside them.
  constexpr std::size_t kBlock = 16384;
  const std::size_t n = docs.size(), k = f.alpha.rows;
  Matrix out(n, k);
  for (std::size_t start = 0; start < n; start += kBlock) {
    progress.poll();
    // The last block takes the remainder: 40000 documents give blocks of 16384, 16384 and 7232.
    const std::size_t len = std::min(kBlock, n - start);
    const CsrMatrix x = binary_doc_word_matrix(docs.subspan(start, len), static_cast<std::size_t>(f.vocab_size));
    const Matrix p = corex_latent_step(x, f.alpha, f.marginals, f.log_p_y, f.log_p_x0, f.log_odds_x0).p;
    std::copy(p.data.begin(), p.data.end(), out.data.begin() + static_cast<std::ptrdiff_t>(start * k));
  }
  return out;
}

// The count mode is compared without regard to ASCII case, and "fraction" gets a message of its
// own. The result of parse_seed_match is discarded; it is called just to check the value.
void check_corex_scalar_settings(const CorExSettings& s) {
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  const std::string lower = ascii_lower(s.count);
  if (lower == "fraction") throw_value_error("count='fraction' is not yet implemented; use count='binarize'");
  if (lower != "binarize") throw_value_error(fmt("count must be 'binarize' (got {})", quote_escaped(lower)));
  parse_seed_match(s.seed_match);
}

// Taking the larger of the two lengths bounds both lists by num_topics before their mismatch is
// reported. The strength is checked even when there are no anchors.
void check_corex_anchor_settings(const CorExSettings& s) {
  const std::size_t groups = std::max(s.anchor_names.size(), s.anchor_groups.size());
  if (groups > s.num_topics)
    throw_value_error(fmt("num_topics ({}) must be >= the number of anchor groups ({})", s.num_topics, groups));
  if (s.anchor_names.size() != s.anchor_groups.size())
    throw_value_error(fmt("{} anchor group names for {} anchor groups", s.anchor_names.size(), s.anchor_groups.size()));
  if (!std::isfinite(s.anchor_strength) || !(s.anchor_strength > 0.0))
    throw_value_error("anchor_strength must be finite and > 0");
}

void check_corex_settings(const CorExSettings& s) {
  if (s.num_topics == 0) check_at_least_one("num_topics", 0);
  check_corex_scalar_settings(s);
  check_corex_anchor_settings(s);
}

namespace {

// Equality of two values a fit computed the same way, any NaN equal to any NaN.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// What the fit derives from its other stored values: topic_word = alpha * mis, the labels and
// clusters, the total of topic_tc; and the ranges its clamps, exponentials and logarithms keep
// to. A NaN that arises in the tables stays where it arose (Hb and the maxima ignore it), so
// NaN passes wherever the fit can carry one; an infinity passes only in ln p(x = 0 | y) and
// as -inf in topic_tc.
std::string corex_value_error(const CorExState& s) {
  const CorExFit& f = s;
  const std::size_t k = f.alpha.rows, v = f.alpha.cols;
  // Unanchored weights are exponentials of at most 0, so they stay within 1, while anchors hold
  // the strength itself. A strength of 4 allows [0, 4], and 0.5 still allows [0, 1].
  const double alpha_max = std::max(1.0, s.settings.anchor_strength);
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t i = 0; i < v; ++i) {
      const double a = f.alpha(t, i), m = f.mis(t, i);
      if (m < 0.0) return fmt("mis holds {} at row {}, col {}", m, t, i);
      if (a < 0.0 || a > alpha_max) return fmt("alpha holds {} at row {}, col {}, outside [0, {}]", a, t, i, alpha_max);
      // Exact comparison works because the fit stores the product of these same two values.
      if (!same_value(f.topic_word(t, i), a * m))
        return fmt("topic_word holds {} at row {}, col {}, not alpha * mis", f.topic_word(t, i), t, i);
      if (f.signs[t][i] < -1 || f.signs[t][i] > 1) return fmt("signs hold {} at row {}, col {}", f.signs[t][i], t, i);
    }
  for (std::size_t i = 0; i < v; ++i) {
    std::uint64_t best = 0;
    for (std::size_t t = 1; t < k; ++t)
      if (f.alpha(t, i) > f.alpha(best, i)) best = t;
    if (f.clusters[i] != best) return fmt("cluster {} of word {} is not its topic of largest alpha", f.clusters[i], i);
  }
  // A document's p(y = 1 | x) is a clamped exponential of sums over the alpha-weighted tables:
  // NaN only where a stored table holds NaN, or -inf beside an alpha of 0.
  const auto finite = [](const Matrix& m) { return all_finite(m.data); };
  // Decides whether a NaN in doc_topic can be explained; an empty table counts as not finite.
  const bool finite_tables = !f.marginals.x0_y0.data.empty() && finite(f.marginals.x0_y0) && finite(f.marginals.x0_y1) && finite(f.marginals.x1_y0) &&
                             finite(f.marginals.x1_y1) && all_finite(f.log_p_y);
  for (std::size_t d = 0; d < f.doc_topic.rows; ++d)
    for (std::size_t t = 0; t < k; ++t) {
      const double p = f.doc_topic(d, t);
      if (p < 1e-6 || p > 0.999999 || (std::isnan(p) && finite_tables))
        return fmt("doc_topic holds {} at row {}, col {}", p, d, t);
      if (f.labels[d][t] != (p > 0.5 ? 1 : 0))
        return fmt("labels hold {} at row {}, col {}, where doc_topic is {}", f.labels[d][t], d, t, p);
    }
  double total = 0.0;
  for (std::size_t t = 0; t < k; ++t) {
    // Only +inf is refused, since log_z can be -inf for a document and pull the mean down with it.
    if (f.topic_tc[t] == kInf) return fmt("topic_tc holds inf at entry {}", t);
    if (std::isinf(f.log_p_y[t]) || f.log_p_y[t] > 0.0) return fmt("log_p_y holds {} at entry {}", f.log_p_y[t], t);
    total += f.topic_tc[t];
  }
  if (!same_value(f.total_correlation, total))
    return fmt("total_correlation is {}, but topic_tc sums to {}", f.total_correlation, total);
  // ln p(x = 0 | y) reaches -inf where p(x = 1 | y) rounds to 1; ln p(x = 1 | y) stays finite.
  const struct {
    const char* name;
    const Matrix& table;
    bool may_be_minus_inf;
  } tables[] = {{"log_p_x0_y0", f.marginals.x0_y0, true},
                {"log_p_x0_y1", f.marginals.x0_y1, true},
                {"log_p_x1_y0", f.marginals.x1_y0, false},
                {"log_p_x1_y1", f.marginals.x1_y1, false}};
  for (const auto& [name, table, may_be_minus_inf] : tables)
    for (double x : table.data)
      if (x == kInf || (!may_be_minus_inf && x == -kInf)) return fmt("{} holds {}", name, x);
  if (f.tc_history.size() != f.iters_run)
    return fmt("tc_history has {} entries for {} iterations", f.tc_history.size(), f.iters_run);
  if (f.converged && f.iters_run < 11) return fmt("converged after {} iterations (the stop rule needs 11)", f.iters_run);
  if (f.num_anchored != s.settings.anchor_names.size())
    return fmt("num_anchored is {}, but the settings hold {} anchor groups", f.num_anchored,
               s.settings.anchor_names.size());
  return {};
}

}  // namespace

// Shapes are checked before values because corex_value_error indexes the tables without bounds
// checks of its own. Settings come first, as num_topics and the anchors feed both later checks.
void validate_record(const CorExState& s) {
  stored_settings_check([&] { check_corex_settings(s.settings); });
  if (!s.fitted) return;  // the fitted parts are dropped
  // Without a corpus the expected sizes come from the record itself, so the shape check then tests
  // only whether its parts agree with each other.
  const std::size_t v = s.corpus ? s.corpus->num_words() : static_cast<std::size_t>(s.vocab_size);
  const std::size_t d = s.corpus ? s.corpus->num_docs() : s.doc_topic.rows;
  std::string error = corex_shape_error(s, s.settings.num_topics, v, d);
  if (!error.empty()) invalid_model_file("the CorEx fit is inconsistent: " + error);
  // Computed from the binary counts alone, and mis is cut at 0 with NaN taken as 0.
  expect_finite("log_p_x0", s.log_p_x0);
  expect_finite("log_odds_x0", s.log_odds_x0);
  expect_finite("mis", s.mis);
  error = corex_value_error(s);
  if (!error.empty()) invalid_model_file("the CorEx fit is inconsistent: " + error);
}

// Returns the first mismatch as text, or an empty string when all sizes agree. It compares sizes
// and cluster ids but not the numbers in the tables.
std::string corex_shape_error(const CorExFit& f, std::uint64_t num_topics, std::size_t vocab_words,
                              std::size_t num_docs) {
  const std::uint64_t k = num_topics, v = f.vocab_size;
  if (v != vocab_words) return fmt("vocab_size is {} but the training vocabulary has {} words", v, vocab_words);
  if (k == 0 || k > v) return fmt("num_topics {} does not fit a vocabulary of {} words", k, v);
  const auto kv = [&](const Matrix& m) { return m.rows == k && m.cols == v; };
  const auto vk = [&](const Matrix& m) { return m.rows == v && m.cols == k; };
  if (!kv(f.topic_word) || !kv(f.mis) || !kv(f.alpha)) return fmt("a topic-word table is not {} x {}", k, v);
  if (!vk(f.marginals.x0_y0) || !vk(f.marginals.x0_y1) || !vk(f.marginals.x1_y0) || !vk(f.marginals.x1_y1))
    return fmt("a marginal table is not {} x {}", v, k);
  if (f.log_p_y.size() != k || f.topic_tc.size() != k) return fmt("a per-topic vector does not hold {} values", k);
  if (f.log_p_x0.size() != v || f.log_odds_x0.size() != v || f.clusters.size() != v)
    return fmt("a per-word vector does not hold {} values", v);
  // Cluster ids must name an existing topic.
  for (std::uint64_t c : f.clusters)
    if (c >= k) return fmt("cluster {} is not below {}", c, k);
  if (f.signs.size() != k) return fmt("signs hold {} rows, expected {}", f.signs.size(), k);
  for (const auto& row : f.signs)
    if (row.size() != v) return fmt("a signs row holds {} values, expected {}", row.size(), v);
  // With no documents the column count is not compared, so an empty matrix of any width passes.
  if (f.doc_topic.rows != num_docs || (num_docs != 0 && f.doc_topic.cols != k))
    return fmt("doc_topic is not {} x {}", num_docs, k);
  if (f.labels.size() != num_docs) return fmt("labels hold {} rows, expected {}", f.labels.size(), num_docs);
  for (const auto& row : f.labels)
    if (row.size() != k) return fmt("a labels row holds {} values, expected {}", row.size(), k);
  return {};
}

}  // namespace merova
