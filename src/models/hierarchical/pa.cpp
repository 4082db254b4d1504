/*
 * Fits a two-level topic model by Gibbs sampling and turns the final counts into estimates. fit_pa
 * checks sizes, has pa_init draw a random start, then gives the schedule runner a set of hooks for
 * sweeps, prior re-estimation, retained draws and trace values. They share one PaSampler:
 * sample_pa_documents moves tokens between its count tables, and pa_reestimate_alpha_sub rewrites
 * the prior alpha_sub that the next sweep reads. The count tables must agree with the token
 * assignments when a sweep starts, because each redraw begins by subtracting the token's old pair.
 */
#include "models/hierarchical/pa.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/numeric/dirichlet.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/hierarchical/sweep_checks.hpp"
#include "models/hierarchical/word_topic.hpp"

namespace merova {

namespace {

// The re-estimation of alpha_sub: at most this many fixed-point passes for a concentration,
// kept within [floor, ceiling]; no entry below kPaAlphaSubFloor.
constexpr int kPaFixedPointPasses = 100;
constexpr double kPaConcentrationFloor = 1e-3;
constexpr double kPaConcentrationCeiling = 1e6;
constexpr double kPaAlphaSubFloor = 0.001;
// Histograms built in one pass over the documents during a re-estimation (about 256 bytes each).
constexpr std::size_t kPaHistogramCells = 16384;

// Table order of the sweep (pa_table_specs, PaSampler::tables).
enum PaTable : std::size_t { kWordSub = 0, kSubTotals };

double ln_gamma(double x) { return ln_gamma_stirling10(x); }

// The document/sub-topic counts n_dk = sum over s of n_dsk of document d into `out` (K).
void doc_sub_counts(const PaSampler& s, std::size_t d, std::vector<std::uint32_t>& out) {
  const std::size_t S = s.num_super, K = s.num_sub;
  // The caller's buffer is reused from document to document, so it is cleared here before the S
  // rows are added up.
  out.assign(K, 0);
  const std::uint32_t* cell = s.doc_super_sub.data() + d * S * K;
  for (std::size_t j = 0; j < S; ++j, cell += K)
    for (std::size_t k = 0; k < K; ++k) out[k] += cell[k];
}

// Row `counts` (n entries) as (c + alpha) over the row's left-to-right sum; 1/n everywhere when
// that sum is not positive.
template <class T, class Count>
void proportions(const Count* counts, std::size_t n, double alpha, T* out) {
  // Counts {3, 1} with alpha 0.1 sum to 4.2 and give 3.1 / 4.2 and 1.1 / 4.2. The uniform fallback
  // avoids a division by zero when both the counts and alpha are zero.
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) total += static_cast<double>(counts[k]) + alpha;
  for (std::size_t k = 0; k < n; ++k)
    out[k] = static_cast<T>(total > 0.0 ? (static_cast<double>(counts[k]) + alpha) / total
                                        : 1.0 / static_cast<double>(n));
}

// Writes D rows of K proportions, so `out` must already have room for D * K entries. T is the
// element type of the destination: pa_doc_topic passes matrix storage and pa_theta_draw passes
// floats, while the arithmetic stays in double until the final cast.
template <class T>
void fill_doc_topic(const PaSampler& s, T* out) {
  const std::size_t K = s.num_sub, D = s.token_sub.size();
  std::vector<std::uint32_t> n_dk;
  for (std::size_t d = 0; d < D; ++d) {
    doc_sub_counts(s, d, n_dk);
    proportions(n_dk.data(), K, s.alpha, out + d * K);
  }
}

}  // namespace

// The spans alias the vectors, so a sweep through them changes the sampler itself. Resizing
// word_sub or sub_totals would leave them dangling.
std::vector<std::span<std::uint32_t>> PaSampler::tables() { return {word_sub, sub_totals}; }

std::vector<double> pa_initial_alpha_sub(std::size_t num_super, std::size_t num_sub, double alpha) {
  std::vector<double> a(num_super * num_sub);
  for (std::size_t s = 0; s < num_super; ++s)
    for (std::size_t k = 0; k < num_sub; ++k) {
      // floor(k S / K) without overflow: k < K, so k S fits whenever S K does (checked by the fit).
      const bool favoured = (k * num_super) / num_sub == s;
      // With S = 2 and K = 5 the quotients 2k / 5 are 0, 0, 0, 1, 1, so super-topic 0 favours
      // sub-topics 0 to 2 and super-topic 1 favours 3 and 4. When S exceeds K some super-topics
      // favour none: S = 3 and K = 2 give 0 and 1, never 2.
      a[s * num_sub + k] = favoured ? 5.0 * alpha : alpha;
    }
  return a;
}

namespace {

// PA's re-estimation has no setting of its own (no burn_in or optimize_interval for
// schedule_of to read): every kPaReestimateEvery sweeps, counted from the end of a burn-in of
// a quarter of the run.
void set_pa_reestimation(GibbsSchedule& schedule) {
  schedule.burn_in = schedule.iters / 4;
  schedule.optimize_interval = kPaReestimateEvery;
  schedule.reestimate_phase = ReestimatePhase::FromBurnIn;
}

}  // namespace

bool pa_reestimates_after(std::uint64_t t, std::uint64_t iters) {
  GibbsSchedule schedule{.iters = iters};
  set_pa_reestimation(schedule);
  // The test for t > 0 must come first: t is unsigned, and t - 1 would wrap at zero.
  return t > 0 && reestimation_due(schedule, t - 1, t);
}

std::vector<DenseTableSpec> pa_table_specs(std::size_t num_words, std::size_t num_sub) {
  // The entries must stay in PaTable order, since the sampler fetches its tables by those indices
  // and the second entry names kWordSub as the table whose column sums it holds.
  return {{"num_sub", num_words, num_sub, DenseFootprint::Rows},
          {"num_sub", 1, num_sub, DenseFootprint::Whole, DenseMerge::ColumnSumsOf, kWordSub}};
}

PaSampler pa_init(const Corpus& corpus, const PaSettings& settings, MultiplicativePcg128& rng,
                  Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  PaSampler s;
  s.num_super = settings.num_super;
  s.num_sub = settings.num_topics;
  s.num_words = corpus.num_words();
  s.alpha = settings.alpha;
  s.beta = settings.beta;
  const std::size_t S = s.num_super, K = s.num_sub, D = corpus.num_docs();
  s.alpha_sub = pa_initial_alpha_sub(S, K, s.alpha);
  s.word_sub.assign(checked_size("num_sub", {s.num_words, K}), 0);
  s.sub_totals.assign(K, 0);
  s.doc_super.assign(checked_size("num_super", {D, S}), 0);
  s.doc_super_sub.assign(checked_size("num_super", {D, S, K}), 0);
  s.token_super.resize(D);
  s.token_sub.resize(D);
  for (std::size_t d = 0; d < D; ++d) {
    const std::vector<std::uint32_t>& doc = corpus.docs[d];
    polls.spend(8 * doc.size() + 1);
    // The super-topic is drawn before the document's tokens, and for empty documents too. Moving
    // or skipping this draw would shift the generator's sequence and change the start that a given
    // seed produces.
    const auto j = static_cast<std::uint32_t>(uniform_index_scaled(rng, S));
    s.token_super[d].assign(doc.size(), j);
    s.token_sub[d].resize(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const auto k = static_cast<std::uint32_t>(uniform_index_scaled(rng, K));
      s.token_sub[d][i] = k;
      // The four counts rise together, so a document's super-topic row sums to its length and the
      // K pair cells of a super-topic sum to its entry in that row. With S = 2 and K = 4, document
      // 1 with j = 1 and k = 2 lands in pair cell (1 * 2 + 1) * 4 + 2 = 14.
      ++s.doc_super[d * S + j];
      ++s.doc_super_sub[(d * S + j) * K + k];
      ++s.word_sub[static_cast<std::size_t>(doc[i]) * K + k];
      ++s.sub_totals[k];
    }
  }
  return s;
}

void sample_pa_documents(PaSampler& s, std::span<const std::vector<std::uint32_t>> docs,
                         DenseBlockView<std::uint32_t, PaScratch>& view, MultiplicativePcg128& rng, IndexRange items) {
  const std::size_t S = s.num_super, K = s.num_sub;
  const std::span<std::uint32_t> nwk = view.table(kWordSub), nk = view.table(kSubTotals);
  PaScratch& scratch = view.scratch();
  scratch.weights.resize(S * K);
  scratch.word_factor.resize(K);
  scratch.alpha_sums.resize(S);
  // alpha_sub does not change during a sweep, so its row sums are taken once per call instead of
  // once per token.
  for (std::size_t j = 0; j < S; ++j) {
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) sum += s.alpha_sub[j * K + k];
    scratch.alpha_sums[j] = sum;
  }
  double* q = scratch.weights.data();
  double* phi = scratch.word_factor.data();
  const double alpha = s.alpha, beta = s.beta;
  const double v_beta = static_cast<double>(s.num_words) * beta;
  const double s_alpha = static_cast<double>(S) * alpha;
  for (std::size_t d = items.begin; d < items.end; ++d) {
    const std::vector<std::uint32_t>& doc = docs[d];
    view.spend(2 * S * K * doc.size() + 1);
    // Besides saving work, this keeps doc.size() - 1 below from wrapping around for an empty
    // document.
    if (doc.empty()) continue;
    std::uint32_t* nds = s.doc_super.data() + d * S;
    std::uint32_t* ndsk = s.doc_super_sub.data() + d * S * K;
    std::vector<std::uint32_t>& zs = s.token_super[d];
    std::vector<std::uint32_t>& zk = s.token_sub[d];
    // After a token's removal the document's super-topic counts sum to N_d - 1.
    const double rest = static_cast<double>(doc.size() - 1);
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t w = doc[i], s0 = zs[i], k0 = zk[i];
      std::uint32_t* nw = nwk.data() + static_cast<std::size_t>(w) * K;
      // The token is taken out of the counts before the weights are formed, so that its old pair
      // does not count as evidence for itself. The counts are unsigned and must still include the
      // token here, or the decrements would wrap.
      --nds[s0], --ndsk[s0 * K + k0], --nw[k0], --nk[k0];
      // The word factor depends on the sub-topic alone, so it is computed once per token and
      // shared by the S rows of weights.
      for (std::size_t k = 0; k < K; ++k)
        phi[k] = (static_cast<double>(nw[k]) + beta) / (static_cast<double>(nk[k]) + v_beta);
      for (std::size_t j = 0; j < S; ++j) {
        const double n = static_cast<double>(nds[j]);
        const double g = n + scratch.alpha_sums[j];
        // The denominator is the same for every super-topic, so it scales the weights without
        // changing which pair is favoured.
        const double f = (n + alpha) / (rest + s_alpha);
        const std::uint32_t* cell = ndsk + j * K;
        const double* a = s.alpha_sub.data() + j * K;
        double* out = q + j * K;
        // The weight is the word factor times the share of k within super-topic j times the share
        // of j within the document. For a cell of 2, a prior of 0.5, n = 3, a row sum of 0.6,
        // alpha 0.1, S = 2 and rest = 4, this is phi * (2.5 / 3.6) * (3.1 / 4.2), about 0.513 phi.
        // The parentheses fix the order of the roundings, so regrouping the factors can change the
        // low bits and with them a draw.
        for (std::size_t k = 0; k < K; ++k) out[k] = phi[k] * (((static_cast<double>(cell[k]) + a[k]) / g) * f);
      }
      double total = 0.0;
      // The weights are not normalised; the uniform number is scaled by their total instead.
      for (std::size_t x = 0; x < S * K; ++x) total += q[x];
      const std::size_t pick = pick_by_subtraction({q, S * K}, uniform01(rng) * total);
      // Undoes the row-major layout of the weights: with K = 4, index 6 is super-topic 1 and
      // sub-topic 2.
      const auto j = static_cast<std::uint32_t>(pick / K), k = static_cast<std::uint32_t>(pick % K);
      ++nds[j], ++ndsk[j * K + k], ++nw[k], ++nk[k];
      zs[i] = j;
      zk[i] = k;
      // Reports the word row to the view, since the word table is declared with a Rows footprint.
      // Both the removal and the addition fall in this one row.
      view.touch(kWordSub, w);
    }
  }
}

void pa_sweep(PaSampler& s, std::span<const std::vector<std::uint32_t>> docs, PaBatch& batch,
              MultiplicativePcg128& rng) {
  const std::vector<std::span<std::uint32_t>> tables = s.tables();
  // Only the word tables go through the view. The document rows, token assignments and alpha_sub
  // are reached through `s` directly, so blocks that run at the same time must not share a
  // document.
  run_dense_sweep(batch, tables, rng, [&](DenseBlockView<std::uint32_t, PaScratch>& view, MultiplicativePcg128& r,
                                          IndexRange items) { sample_pa_documents(s, docs, view, r, items); });
}

Matrix super_sub_from_counts(std::span<const std::uint32_t> doc_super_sub, std::span<const double> alpha_sub,
                             std::size_t num_super, std::size_t num_sub) {
  const std::size_t S = num_super, K = num_sub;
  // The number of documents is inferred from the table's length, with a guard against dividing by
  // zero when there are no pairs.
  const std::size_t D = S * K == 0 ? 0 : doc_super_sub.size() / (S * K);
  std::vector<std::uint32_t> n_sk(S * K, 0);
  for (std::size_t d = 0; d < D; ++d) {
    const std::uint32_t* row = doc_super_sub.data() + d * S * K;
    for (std::size_t x = 0; x < S * K; ++x) n_sk[x] += row[x];
  }
  Matrix m(S, K);
  for (std::size_t j = 0; j < S; ++j) {
    std::uint32_t n_s = 0;
    double a_s = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      n_s += n_sk[j * K + k];
      a_s += alpha_sub[j * K + k];
    }
    // Pooled counts {6, 2} with priors {0.5, 0.1} give a denominator of 8.6 and the row 6.5 / 8.6,
    // 2.1 / 8.6, which sums to 1.
    const double denom = static_cast<double>(n_s) + a_s;
    for (std::size_t k = 0; k < K; ++k)
      m(j, k) = (static_cast<double>(n_sk[j * K + k]) + alpha_sub[j * K + k]) / denom;
  }
  return m;
}

// Each pass multiplies c by num / den, so c stops moving where the two sums are equal. If the
// first pass cannot be used, `start` is returned as it came, without the clamp.
double pa_concentration(const SparseHistogram& lengths, const std::vector<SparseHistogram>& cells,
                        std::span<const double> mean, double start) {
  double c = start;
  for (int pass = 0; pass < kPaFixedPointPasses; ++pass) {
    double num = 0.0;
    for (std::size_t k = 0; k < mean.size(); ++k) num += mean[k] * digamma_histogram_sum(cells[k], c * mean[k]);
    const double den = digamma_histogram_sum(lengths, c);
    // Written as negated comparisons so that NaN also ends the loop.
    if (!(den > 0.0) || !(num > 0.0)) break;
    const double next = std::clamp(c * (num / den), kPaConcentrationFloor, kPaConcentrationCeiling);
    // The clamp already turns an infinite value into the ceiling, but NaN passes through it and is
    // caught here before it can replace c.
    if (!std::isfinite(next)) break;
    const bool settled = std::fabs(next - c) <= 1e-6 * c;
    c = next;
    if (settled) break;
  }
  return c;
}

void pa_reestimate_alpha_sub(PaSampler& s) {
  const std::size_t S = s.num_super, K = s.num_sub, D = s.token_sub.size();
  // The super-topics go in groups whose histograms fit in a few megabytes, each group with one
  // pass over the documents in memory order.
  const std::size_t group = std::max<std::size_t>(1, kPaHistogramCells / K);
  std::vector<SparseHistogram> cells(K);
  std::vector<std::uint64_t> n_sk(K);
  std::vector<double> direction(K), mean(K);
  // With K = 100 a group holds 16384 / 100 = 163 super-topics, so S = 200 takes two passes, over 0
  // to 162 and 163 to 199. For K above 16384 the quotient is zero and the group size falls back to
  // 1.
  for (std::size_t j0 = 0; j0 < S; j0 += group) {
    const std::size_t j1 = std::min(S, j0 + group);
    // Per super-topic the histogram of its documents' token counts n_ds and, per pair, of the
    // documents' counts n_dsk (zeros never enter the fixed point).
    CountHistograms length_counts(j1 - j0), cell_counts((j1 - j0) * K);
    for (std::size_t d = 0; d < D; ++d)
      for (std::size_t j = j0; j < j1; ++j) {
        const std::uint32_t n = s.doc_super[d * S + j];
        // A zero total means the K pair cells are zero as well, so the row need not be scanned.
        if (n == 0) continue;
        length_counts.add(j - j0, n);
        const std::uint32_t* ndsk = s.doc_super_sub.data() + (d * S + j) * K;
        for (std::size_t k = 0; k < K; ++k)
          if (ndsk[k] != 0) cell_counts.add((j - j0) * K + k, ndsk[k]);
      }
    for (std::size_t j = j0; j < j1; ++j) {
      const SparseHistogram lengths = length_counts.take(j - j0);
      // A super-topic no document uses says nothing of its spread and keeps its prior.
      if (lengths.empty()) continue;
      // Its pooled direction: row j of super_sub_from_counts, (n_sk + alpha_sk) / (n_s + A_s),
      // with n_sk read off the histograms; over the row's sum r.
      const double* a_row = s.alpha_sub.data() + j * K;
      std::uint64_t n_s = 0;
      double a_s = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        cells[k] = cell_counts.take((j - j0) * K + k);
        n_sk[k] = 0;
        // A histogram entry stands for `count` documents with the value n: counts 2, 2 and 5 are
        // stored as two entries and add up to 2 * 2 + 5 * 1 = 9.
        for (const auto& [n, count] : cells[k]) n_sk[k] += n * count;
        n_s += n_sk[k];
        a_s += a_row[k];
      }
      double r = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        direction[k] = (static_cast<double>(n_sk[k]) + a_row[k]) / (static_cast<double>(n_s) + a_s);
        r += direction[k];
      }
      if (!(r > 0.0)) continue;
      // The direction sums to 1 up to rounding; dividing by r gives the fixed point a mean
      // normalised over that same sum.
      for (std::size_t k = 0; k < K; ++k) mean[k] = direction[k] / r;
      double* a = s.alpha_sub.data() + j * K;
      // The row still holds the old prior here, so the search starts from the current
      // concentration. The row may be overwritten only after this sum and the direction have been
      // read.
      double a_sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) a_sum += a[k];
      const double c = pa_concentration(lengths, cells, mean, a_sum);
      // The floor keeps a sub-topic reachable: a pair with no tokens in a document has a weight
      // proportional to its prior entry, which at zero could never be drawn. For c = 0.5 and a
      // mean of 0.001 the product 0.0005 is raised to 0.001, so the row's sum can end up slightly
      // above c.
      for (std::size_t k = 0; k < K; ++k) a[k] = std::max(kPaAlphaSubFloor, (direction[k] * c) / r);
    }
  }
}

double pa_log_likelihood(const PaSampler& s, std::span<const std::vector<std::uint32_t>> docs) {
  const std::size_t K = s.num_sub, V = s.num_words, D = docs.size();
  const double k_alpha = static_cast<double>(K) * s.alpha, v_beta = static_cast<double>(V) * s.beta;
  // These terms do not depend on the counts, so they are evaluated once outside the loops.
  const double ln_alpha = ln_gamma(s.alpha), ln_k_alpha = ln_gamma(k_alpha);
  const double ln_beta = ln_gamma(s.beta), ln_v_beta = ln_gamma(v_beta);
  double total = 0.0;
  std::vector<std::uint32_t> n_dk;
  for (std::size_t d = 0; d < D; ++d) {
    doc_sub_counts(s, d, n_dk);
    double doc = 0.0;
    // A zero count would add ln_gamma(alpha) - ln_gamma(alpha) = 0, so skipping it saves two
    // evaluations without changing the sum. The word loop below does the same with beta.
    for (std::size_t k = 0; k < K; ++k)
      if (n_dk[k] > 0) doc += ln_gamma(static_cast<double>(n_dk[k]) + s.alpha) - ln_alpha;
    doc -= ln_gamma(static_cast<double>(docs[d].size()) + k_alpha) - ln_k_alpha;
    total += doc;
  }
  for (std::size_t k = 0; k < K; ++k) {
    double topic = 0.0;
    for (std::size_t w = 0; w < V; ++w) {
      const std::uint32_t n = s.word_sub[w * K + k];
      if (n > 0) topic += ln_gamma(static_cast<double>(n) + s.beta) - ln_beta;
    }
    topic -= ln_gamma(static_cast<double>(s.sub_totals[k]) + v_beta) - ln_v_beta;
    total += topic;
  }
  return total;
}

Matrix pa_topic_word(const PaSampler& s) {
  return topic_word_from_word_major(s.word_sub, s.num_sub, s.sub_totals, s.num_words, s.beta);
}

Matrix pa_doc_topic(const PaSampler& s) {
  Matrix theta(s.token_sub.size(), s.num_sub);
  fill_doc_topic(s, theta.data.data());
  return theta;
}

Matrix pa_doc_super(const PaSampler& s) {
  const std::size_t S = s.num_super, D = s.token_super.size();
  Matrix m(D, S);
  for (std::size_t d = 0; d < D; ++d) proportions(s.doc_super.data() + d * S, S, s.alpha, m.data.data() + d * S);
  return m;
}

ThetaDraw pa_theta_draw(const PaSampler& s) {
  const std::size_t D = s.token_sub.size(), K = s.num_sub;
  ThetaDraw draw{D, K, std::vector<float>(D * K)};
  fill_doc_topic(s, draw.values.data());
  return draw;
}

PaFit fit_pa(Corpus corpus, const PaSettings& settings, const PaFitOptions& o, Progress& progress) {
  const std::size_t D = corpus.num_docs(), V = corpus.num_words();
  if (D == 0) throw_value_error("corpus contains no documents");
  ensure(settings.num_super >= 1 && settings.num_topics >= 2, "PA settings hold S >= 1 and K >= 2");
  checked_token_count(corpus, "PA");
  // Token assignments are stored as 32-bit topic numbers, so both topic counts are bounded before
  // pa_init narrows its draws.
  if (settings.num_super > UINT32_MAX) throw_value_error("num_super is too large to allocate");
  if (settings.num_topics > UINT32_MAX) throw_value_error("num_sub is too large to allocate");
  const std::size_t S = settings.num_super, K = settings.num_topics;
  // The document/pair table must fit in memory; then the pair weights and alpha_sub of a worker.
  checked_size("num_super", {D, S, K}, static_cast<std::size_t>(
                                           std::min<std::uint64_t>(physical_memory_bytes() / sizeof(std::uint32_t),
                                                                   std::numeric_limits<std::size_t>::max() / 16)));
  // Two tables of S * K doubles are covered, hence the factor of 2 * sizeof(double).
  checked_size("num_super", {S, K, 2 * sizeof(double)});
  GibbsSchedule schedule = schedule_of(settings, o);
  // Must follow schedule_of, whose result it overwrites with the fixed burn-in and interval.
  set_pa_reestimation(schedule);
  schedule.progress_interval = 1;  // every sweep reports
  if (schedule.theta_keep > 0) checked_size("num_theta_draws", {D, K});
  // The sampler's count tables, held through the sweeps: word x sub-topic, document x super
  // and document x super x sub.
  MemoryPlan()
      .add("num_sub", {V, K}, sizeof(std::uint32_t))
      .add("num_super", {D, S}, sizeof(std::uint32_t))
      .add("num_super", {D, S, K}, sizeof(std::uint32_t))
      .check();
  PaBatch batch = make_dense_batch<std::uint32_t, PaScratch>(pa_table_specs(V, K), D, o.num_threads);
  batch.progress = &progress;  // the sweeps poll between documents too

  // This one generator serves the random start and then the sweeps, so the order in which they
  // draw from it is part of what a seed reproduces.
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(settings.seed);
  PaSampler s = pa_init(corpus, settings, rng, &progress);
  // The hooks hold references to locals of fit_pa, so the sampler, corpus, batch and generator
  // must stay in place until the run returns.
  struct Hooks {
    PaSampler& s;
    const std::vector<DocIds>& docs;
    PaBatch& batch;
    MultiplicativePcg128& rng;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { pa_sweep(s, docs, batch, rng); }
    void reestimate(std::uint64_t) { pa_reestimate_alpha_sub(s); }
    ThetaDraw theta_draw(std::uint64_t) { return pa_theta_draw(s); }
    double trace_value(std::uint64_t) { return pa_log_likelihood(s, docs); }
    void converged(std::uint64_t t, double) { progress.report(t, t, {}); }
    void report(std::uint64_t t) { progress.report(t, iters, {}); }
  } hooks{s, corpus.docs, batch, rng, o.iters, progress};
  // Retained draws and trace values use the symmetric alpha, not alpha_sub, so a re-estimation
  // affects them only through later sweeps.
  GibbsRun run = run_gibbs_schedule<GibbsStep::Reestimate, GibbsStep::ThetaDraw, GibbsStep::Trace, GibbsStep::Report>(
      schedule, hooks, progress);
  PaFit fit;
  fit.fit_history = trace_history(run.trace);
  fit.converged = run.converged;
  fit.theta_draws = saved_theta_draws(std::move(run.theta_draws), D, K);
  fit.topic_names = default_topic_names(K);
  fit.topic_word = pa_topic_word(s);
  fit.doc_topic = pa_doc_topic(s);
  fit.doc_super = pa_doc_super(s);
  // Reads alpha_sub, so it has to come before the move below empties the sampler's copy.
  fit.super_sub = super_sub_from_counts(s.doc_super_sub, s.alpha_sub, S, K);
  fit.alpha_sub = Matrix(S, K);
  fit.alpha_sub.data = std::move(s.alpha_sub);
  fit.corpus = std::move(corpus);
  return fit;
}

}  // namespace merova
