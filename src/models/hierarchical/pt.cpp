/*
 * Fits a topic model that groups documents into pseudo-documents, by repeated Gibbs sweeps over
 * integer count tables. fit_pt checks sizes, draws a random start and lets a schedule call the
 * sweep, theta-draw and likelihood hooks; the final counts then become the topic-word and
 * document-topic matrices. These steps share one PtSampler, whose counts must stay in step with
 * its assignments: a sweep first moves tokens between topics, then whole documents between
 * pseudo-documents. Phase 2 reads cached log-gamma terms, which hold only if PseudoWeights is
 * built after phase 1 and told of every later move.
 */
#include "models/hierarchical/pt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Table order of the sweep (pt_table_specs, PtSampler::tables).
enum PtTable : std::size_t { kWordTopic = 0, kTopicTotals, kPseudoTopic, kPseudoTokens, kPseudoDocs };

// Tabulated, cached and fresh terms here all go through this one approximation; mixing in another
// log-gamma would break their bitwise agreement.
double ln_gamma(double x) { return ln_gamma_stirling10(x); }

// Counts whose phase-2 log-gamma terms are tabulated once per fit.
constexpr std::uint64_t kCountMemo = 1 << 15;

// A document's topic counts into scratch.doc_counts, its topics with c_k > 0 (ascending) into
// scratch.doc_topics.
void count_doc_topics(const std::vector<std::uint32_t>& z, PtScratch& scratch) {
  // Expects doc_counts to be all zero on entry, which clear_doc_topics restores after each
  // document.
  scratch.doc_topics.clear();
  // The old count is tested, so a topic is listed only at its first token: z = {4, 1, 4} gives
  // counts of 2 and 1 and the list {4, 1}, sorted below to {1, 4}.
  for (std::uint32_t k : z)
    if (scratch.doc_counts[k]++ == 0) scratch.doc_topics.push_back(k);
  // A fixed order makes the floating-point sums over topics independent of the order of the
  // tokens.
  std::sort(scratch.doc_topics.begin(), scratch.doc_topics.end());
}

// Zeroes only the cells the document used, so the cost follows its distinct topics and not K. It
// needs doc_topics as count_doc_topics left it.
void clear_doc_topics(PtScratch& scratch) {
  for (std::uint32_t k : scratch.doc_topics) scratch.doc_counts[k] = 0;
}

// Phase 2's view of the pseudo-document counts: the log weights of one document in all P
// pseudo-documents, from log-gamma terms of the current counts cached per worker.
class PseudoWeights {
 public:
  // The block's counts are new (a snapshot, or the state after phase 1): every term is
  // computed afresh.
  PseudoWeights(const PtSampler& s, std::span<std::uint32_t> pseudo_topic, std::span<std::uint32_t> pseudo_tokens,
                std::span<std::uint32_t> pseudo_docs, PtScratch& scratch)
      : K_(s.num_topics), P_(s.num_pseudo), alpha_(s.alpha), lambda_(s.lambda),
        k_alpha_(static_cast<double>(s.num_topics) * s.alpha), memo_(s.count_memo), table_(s.ln_count_alpha),
        npk_(pseudo_topic), tp_(pseudo_tokens), dp_(pseudo_docs), c_(scratch) {
    c_.ln_cell0.resize(K_ * P_);
    c_.ln_step1.resize(K_ * P_);
    c_.count_t.resize(K_ * P_);
    c_.ln_total.resize(P_);
    c_.ln_docs.resize(P_);
    c_.ln_norm.resize(P_ * PtScratch::kShortDoc);
    // The scratch outlives this object, so flags from an earlier block or sweep must be wiped; the
    // values behind them may stay, since they are not used until their flag is set again.
    c_.norm_ready.assign(P_ * PtScratch::kShortDoc, 0);
    for (std::size_t p = 0; p < P_; ++p) refresh_row(p);
    for (std::size_t p = 0; p < P_; ++p)
      for (std::size_t k = 0; k < K_; ++k) refresh_cell(p, k);
  }

  // l[p] for every p: ln(docs_p + lambda) + the sum over the document's topics (ascending) of
  //   [lnGamma(n_pk + alpha + c_k) - lnGamma(n_pk + alpha)]
  //   - [lnGamma(T_p + K alpha + N) - lnGamma(T_p + K alpha)];
  // topics with c_k = 0 are skipped (their difference is exactly 0, and adding 0 changes no
  // sum). Pseudo-document p0 holds the counts without the document, which the caches do not:
  // its weight is computed afresh.
  void log_weights(std::uint64_t n, std::size_t p0, double* l) {
    // Each ratio of gammas is a rising product: with n_pk = 3, alpha = 0.1 and c_k = 2 the term is
    // ln(3.1 * 4.1), about 2.54. An empty document has no topic terms and a zero length term,
    // which leaves ln(docs_p + lambda).
    const std::size_t P = P_;
    std::fill(l, l + P, 0.0);
    for (std::uint32_t k : c_.doc_topics) {
      const std::uint32_t c = c_.doc_counts[k];
      // A topic held by a single token needs no log-gamma at all, just the stored difference;
      // larger counts look up or compute the first term and subtract the stored second one.
      if (c == 1) {
        const double* step = c_.ln_step1.data() + k * P;
        for (std::size_t p = 0; p < P; ++p) l[p] += step[p];
      } else {
        const double* without = c_.ln_cell0.data() + k * P;
        const std::uint32_t* counts = c_.count_t.data() + k * P;
        for (std::size_t p = 0; p < P; ++p) l[p] += count_term(counts[p], c) - without[p];
      }
    }
    if (n < PtScratch::kShortDoc) {
      // For documents under kShortDoc tokens the length term depends only on p and n, so it is
      // filled on first use and kept until changed(p) drops it.
      double* norm = c_.ln_norm.data() + n * P;
      std::uint8_t* ready = c_.norm_ready.data() + n * P;
      for (std::size_t p = 0; p < P; ++p)
        if (!ready[p] && p != p0) {  // p0's counts are not its cached ones just now
          norm[p] = ln_gamma((static_cast<double>(tp_[p]) + k_alpha_) + static_cast<double>(n)) - c_.ln_total[p];
          ready[p] = 1;
        }
      // The entry for p0 may use an unfilled or outdated norm here; that does no harm because
      // l[p0] is overwritten below. The grouping of the additions matches fresh_weight, so both
      // paths round alike.
      for (std::size_t p = 0; p < P; ++p) l[p] = (c_.ln_docs[p] + l[p]) - norm[p];
    } else {
      for (std::size_t p = 0; p < P; ++p)
        l[p] = (c_.ln_docs[p] + l[p]) -
               (ln_gamma((static_cast<double>(tp_[p]) + k_alpha_) + static_cast<double>(n)) - c_.ln_total[p]);
    }
    // Must come last, since the loops above wrote a value for p0 from caches that still include
    // the document.
    l[p0] = fresh_weight(p0, n);
  }

  // The counts of p changed in the cells of the current document's topics and in its totals.
  void changed(std::size_t p) {
    // Call this after the tables are updated and before clear_doc_topics, because the cells to
    // refresh are found through doc_topics. Cells of other topics did not move and keep their
    // values.
    for (std::uint32_t k : c_.doc_topics) refresh_cell(p, k);
    refresh_row(p);
    // The length terms of p all contain T_p, so every length is invalidated; each is recomputed
    // only when a document of that length next asks for it.
    for (std::size_t n = 0; n < PtScratch::kShortDoc; ++n) c_.norm_ready[n * P_ + p] = 0;
  }

 private:
  // lnGamma((n + alpha) + c), from the sampler's table when n and c are small.
  double count_term(std::uint32_t n, std::uint32_t c) const {
    // With count_memo = 501, n = 4 and c = 2 read entry 2 * 501 + 4 = 1006. Beyond the table, the
    // sum is grouped exactly as pt_init groups it, so crossing the limit does not change the
    // rounding.
    if (n < memo_ && c <= PtSampler::kMemoShift) return table_[c * memo_ + n];
    return ln_gamma((static_cast<double>(n) + alpha_) + static_cast<double>(c));
  }
  void refresh_cell(std::size_t p, std::size_t k) {
    const std::uint32_t n = npk_[p * K_ + k];
    const double without = count_term(n, 0);
    // Transposes from rows by pseudo-document to rows by topic, so that log_weights runs over all
    // p in contiguous memory.
    c_.count_t[k * P_ + p] = n;
    c_.ln_cell0[k * P_ + p] = without;
    c_.ln_step1[k * P_ + p] = count_term(n, 1) - without;
  }
  void refresh_row(std::size_t p) {
    c_.ln_total[p] = ln_gamma(static_cast<double>(tp_[p]) + k_alpha_);
    c_.ln_docs[p] = std::log(static_cast<double>(dp_[p]) + lambda_);
  }
  // Reads the live tables instead of the caches, for the pseudo-document whose counts currently
  // lack the document. Topics are added in the same ascending order as in log_weights.
  double fresh_weight(std::size_t p, std::uint64_t n) const {
    double topic_sum = 0.0;
    for (std::uint32_t k : c_.doc_topics) {
      const std::uint32_t n = npk_[p * K_ + k];
      topic_sum += count_term(n, c_.doc_counts[k]) - count_term(n, 0);
    }
    const double y = static_cast<double>(tp_[p]) + k_alpha_;
    return (std::log(static_cast<double>(dp_[p]) + lambda_) + topic_sum) -
           (ln_gamma(y + static_cast<double>(n)) - ln_gamma(y));
  }

  std::size_t K_, P_;
  double alpha_, lambda_, k_alpha_;
  std::size_t memo_;
  std::span<const double> table_;
  std::span<std::uint32_t> npk_, tp_, dp_;
  PtScratch& c_;
};

// lnGamma(n + shift) for small integer counts n, memoised (n + shift is formed exactly as the
// formula forms it, so a memoised value is the value).
class CountLnGamma {
 public:
  // The shift is fixed for the life of the object, so alpha and beta each need their own instance.
  explicit CountLnGamma(double shift) : shift_(shift), values_(kSize), ready_(kSize, 0) {}
  double operator()(std::uint32_t n) {
    if (n >= kSize) return ln_gamma(static_cast<double>(n) + shift_);
    if (!ready_[n]) {
      values_[n] = ln_gamma(static_cast<double>(n) + shift_);
      ready_[n] = 1;
    }
    return values_[n];
  }

 private:
  static constexpr std::size_t kSize = 4096;
  double shift_;
  std::vector<double> values_;
  std::vector<std::uint8_t> ready_;
};

}  // namespace

std::vector<std::span<std::uint32_t>> PtSampler::tables() {
  return {word_topic, topic_totals, pseudo_topic, pseudo_tokens, pseudo_docs};
}

// The entries must follow the order of PtTable and of PtSampler::tables, since the sweep fetches
// its tables by those indices. The token totals name kPseudoTopic as the table whose row sums they
// are.
std::vector<DenseTableSpec> pt_table_specs(std::size_t num_words, std::size_t num_topics, std::size_t num_pseudo) {
  return {{"num_topics", num_words, num_topics, DenseFootprint::Rows},
          {"num_topics", 1, num_topics, DenseFootprint::Whole},
          {"num_pseudo", num_pseudo, num_topics, DenseFootprint::Rows},
          {"num_pseudo", 1, num_pseudo, DenseFootprint::Whole, DenseMerge::RowSumsOf, kPseudoTopic},
          {"num_pseudo", 1, num_pseudo, DenseFootprint::Columns}};
}

PtSampler pt_init(const Corpus& corpus, const PtSettings& settings, MultiplicativePcg128& rng) {
  PtSampler s;
  s.num_topics = settings.num_topics;
  s.num_pseudo = settings.num_pseudo;
  s.num_words = corpus.num_words();
  s.alpha = settings.alpha;
  s.beta = settings.beta;
  s.lambda = settings.pseudo_doc_prior;
  const std::size_t K = s.num_topics, P = s.num_pseudo, D = corpus.num_docs();
  s.word_topic.assign(checked_size("num_topics", {s.num_words, K}), 0);
  s.topic_totals.assign(K, 0);
  s.pseudo_topic.assign(checked_size("num_pseudo", {P, K}), 0);
  s.pseudo_tokens.assign(P, 0);
  s.pseudo_docs.assign(P, 0);
  std::uint64_t tokens = 0;
  for (const auto& doc : corpus.docs) tokens += doc.size();
  // No count can exceed the number of tokens, so counts run from 0 to tokens: a corpus of 500
  // tokens needs 501 entries for each c, 9 * 501 = 4509 in all. Larger corpora stop at kCountMemo.
  s.count_memo = static_cast<std::size_t>(std::min<std::uint64_t>(tokens + 1, kCountMemo));
  s.ln_count_alpha.resize((PtSampler::kMemoShift + 1) * s.count_memo);
  for (std::size_t c = 0; c <= PtSampler::kMemoShift; ++c)
    for (std::size_t n = 0; n < s.count_memo; ++n)
      s.ln_count_alpha[c * s.count_memo + n] = ln_gamma((static_cast<double>(n) + s.alpha) + static_cast<double>(c));
  s.doc_pseudo.resize(D);
  // All pseudo-document draws come before the first topic draw; interleaving them would give a
  // different start from the same seed.
  for (std::size_t d = 0; d < D; ++d) s.doc_pseudo[d] = uniform_index_scaled(rng, P);
  s.token_topics.resize(D);
  for (std::size_t d = 0; d < D; ++d) {
    s.token_topics[d].resize(corpus.docs[d].size());
    for (std::uint32_t& k : s.token_topics[d]) k = static_cast<std::uint32_t>(uniform_index_scaled(rng, K));
  }
  // Counts are derived from the finished assignments, which establishes the agreement that every
  // later subtraction relies on. An empty document still counts in pseudo_docs.
  for (std::size_t d = 0; d < D; ++d) {
    const std::uint64_t p = s.doc_pseudo[d];
    ++s.pseudo_docs[p];
    for (std::size_t i = 0; i < corpus.docs[d].size(); ++i) {
      const std::uint32_t w = corpus.docs[d][i], k = s.token_topics[d][i];
      ++s.word_topic[static_cast<std::size_t>(w) * K + k];
      ++s.topic_totals[k];
      ++s.pseudo_topic[p * K + k];
      ++s.pseudo_tokens[p];
    }
  }
  return s;
}

void sweep_docs_pt(PtSampler& s, std::span<const std::vector<std::uint32_t>> docs,
                   DenseBlockView<std::uint32_t, PtScratch>& view, MultiplicativePcg128& rng, IndexRange items) {
  const std::size_t K = s.num_topics, P = s.num_pseudo;
  const std::span<std::uint32_t> nwk = view.table(kWordTopic), nk = view.table(kTopicTotals),
                                 npk = view.table(kPseudoTopic), tp = view.table(kPseudoTokens),
                                 dp = view.table(kPseudoDocs);
  PtScratch& scratch = view.scratch();
  // One buffer serves both phases, holding K topic weights first and P pseudo-document weights
  // later, hence the larger of the two.
  scratch.weights.resize(std::max(K, P));
  // Filled only when the size changes, because each document leaves the counts at zero.
  if (scratch.doc_counts.size() != K) scratch.doc_counts.assign(K, 0);
  double* q = scratch.weights.data();
  const double alpha = s.alpha, beta = s.beta;
  const double v_beta = static_cast<double>(s.num_words) * beta;

  // Phase 1: the topic of every token.
  for (std::size_t d = items.begin; d < items.end; ++d) {
    const std::vector<std::uint32_t>& doc = docs[d];
    view.spend(2 * K * doc.size() + 1);
    if (doc.empty()) continue;
    const std::uint64_t p = s.doc_pseudo[d];
    std::uint32_t* np = npk.data() + p * K;
    std::vector<std::uint32_t>& z = s.token_topics[d];
    // All tokens of the document change the same pseudo-topic row, so it is marked once; the word
    // rows differ and are marked token by token.
    view.touch(kPseudoTopic, p);
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t w = doc[i], k0 = z[i];
      std::uint32_t* nw = nwk.data() + static_cast<std::size_t>(w) * K;
      // The token is taken out of its own counts first, since its new topic is drawn given all the
      // other tokens. Its pseudo-document's token total stays put, as the token returns to the
      // same one.
      --nw[k0], --nk[k0], --np[k0];
      // The divisor T_p + K alpha is the same for every k and is left out. With alpha = 0.1, beta
      // = 0.01 and V = 100, counts nw = 3, nk = 9, np = 2 give 3.01 / 10 * 2.1 = 0.632.
      for (std::size_t k = 0; k < K; ++k)
        q[k] = (static_cast<double>(nw[k]) + beta) / (static_cast<double>(nk[k]) + v_beta) *
               (static_cast<double>(np[k]) + alpha);
      double total = 0.0;
      for (std::size_t k = 0; k < K; ++k) total += q[k];
      // The weights are not normalised; scaling the uniform draw by their total does the same job.
      const auto k = static_cast<std::uint32_t>(pick_by_subtraction({q, K}, uniform01(rng) * total));
      ++nw[k], ++nk[k], ++np[k];
      z[i] = k;
      view.touch(kWordTopic, w);
    }
  }

  // Phase 2: the pseudo-document of every document.
  PseudoWeights weights(s, npk, tp, dp, scratch);
  double* l = scratch.weights.data();
  for (std::size_t d = items.begin; d < items.end; ++d) {
    const std::vector<std::uint32_t>& z = s.token_topics[d];
    view.spend(4 * (P + K) + z.size());
    const std::uint64_t n = z.size();
    const std::uint64_t p0 = s.doc_pseudo[d];
    count_doc_topics(z, scratch);
    // The document leaves p0 in all three tables before weighing, so that it does not attract
    // itself. From here until it is placed again, the caches for p0 disagree with the counts.
    std::uint32_t* row0 = npk.data() + p0 * K;
    for (std::uint32_t k : scratch.doc_topics) row0[k] -= scratch.doc_counts[k];
    tp[p0] -= static_cast<std::uint32_t>(n);
    --dp[p0];
    weights.log_weights(n, p0, l);
    // Subtracting the largest log weight makes the largest weight 1. Log weights of -1000 and
    // -1001 become 1 and about 0.368, whereas exponentiating them directly would give 0 for both.
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t p = 0; p < P; ++p)
      if (l[p] > top) top = l[p];  // NaN never compares greater
    double total = 0.0;
    for (std::size_t p = 0; p < P; ++p) {
      l[p] = std::exp(l[p] - top);
      total += l[p];
    }
    const std::size_t p = pick_by_subtraction({l, P}, uniform01(rng) * total);
    std::uint32_t* row = npk.data() + p * K;
    for (std::uint32_t k : scratch.doc_topics) row[k] += scratch.doc_counts[k];
    tp[p] += static_cast<std::uint32_t>(n);
    ++dp[p];
    s.doc_pseudo[d] = p;
    // If the document returns to p0, the additions restore exactly the counts the caches were
    // built from, so nothing needs refreshing. Otherwise both the old and the new pseudo-document
    // are stale.
    if (p != p0) {
      weights.changed(p0);
      weights.changed(p);
    }
    view.touch(kPseudoTopic, p0), view.touch(kPseudoTopic, p);
    view.touch(kPseudoDocs, p0), view.touch(kPseudoDocs, p);
    clear_doc_topics(scratch);
  }
}

void pt_sweep(PtSampler& s, std::span<const std::vector<std::uint32_t>> docs, PtBatch& batch,
              MultiplicativePcg128& rng) {
  const std::vector<std::span<std::uint32_t>> tables = s.tables();
  // Each block writes doc_pseudo and token_topics only for its own documents, while counts are
  // reached through the view, so the shared sampler can be captured by reference.
  run_dense_sweep(batch, tables, rng, [&](DenseBlockView<std::uint32_t, PtScratch>& view, MultiplicativePcg128& r,
                                          IndexRange items) { sweep_docs_pt(s, docs, view, r, items); });
  if (batch.num_threads < 2) return;
  // The merged topic-word table defines the totals.
  const std::size_t K = s.num_topics;
  // Summed in 64 bits and narrowed at the end; fit_pt's limit on tokens keeps the sums within 32
  // bits.
  std::vector<std::uint64_t> totals(K, 0);
  for (std::size_t w = 0; w < s.num_words; ++w) {
    const std::uint32_t* row = s.word_topic.data() + w * K;
    for (std::size_t k = 0; k < K; ++k) totals[k] += row[k];
  }
  for (std::size_t k = 0; k < K; ++k) s.topic_totals[k] = static_cast<std::uint32_t>(totals[k]);
}

double pt_log_likelihood(const PtSampler& s) {
  const std::size_t K = s.num_topics, P = s.num_pseudo, V = s.num_words;
  const double k_alpha = static_cast<double>(K) * s.alpha, v_beta = static_cast<double>(V) * s.beta;
  const double ln_alpha = ln_gamma(s.alpha), ln_k_alpha = ln_gamma(k_alpha);
  const double ln_beta = ln_gamma(s.beta), ln_v_beta = ln_gamma(v_beta);
  CountLnGamma with_alpha(s.alpha), with_beta(s.beta);
  double total = 0.0;
  for (std::size_t p = 0; p < P; ++p) {
    // An empty pseudo-document contributes exactly zero, as does a cell with count 0, so skipping
    // them saves work without changing the total.
    if (s.pseudo_tokens[p] == 0) continue;
    const std::uint32_t* row = s.pseudo_topic.data() + p * K;
    for (std::size_t k = 0; k < K; ++k)
      if (row[k] > 0) total += with_alpha(row[k]) - ln_alpha;
    total -= ln_gamma(static_cast<double>(s.pseudo_tokens[p]) + k_alpha) - ln_k_alpha;
  }
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t w = 0; w < V; ++w) {
      // The table is laid out by word, so going topic by topic strides K entries; swapping the
      // loops would alter the summation order and the last bits of the result.
      const std::uint32_t n = s.word_topic[w * K + k];
      if (n > 0) total += with_beta(n) - ln_beta;
    }
    total -= ln_gamma(static_cast<double>(s.topic_totals[k]) + v_beta) - ln_v_beta;
  }
  return total;
}

Matrix pt_topic_word(const PtSampler& s) {
  return topic_word_from_word_major(s.word_topic, s.num_topics, s.topic_totals, s.num_words, s.beta);
}

namespace {

// (n_pk + alpha) / (T_p + K alpha) of every document's pseudo-document p, D rows of K into out.
template <class T>
void fill_doc_proportions(const PtSampler& s, T* out) {
  const std::size_t K = s.num_topics, D = s.doc_pseudo.size();
  const double k_alpha = static_cast<double>(K) * s.alpha;
  for (std::size_t d = 0; d < D; ++d) {
    const std::uint64_t p = s.doc_pseudo[d];
    // Documents sharing a pseudo-document get identical rows. With K = 2, alpha = 0.1 and counts
    // {3, 1} the divisor is 4.2 and the row is about {0.738, 0.262}; with no tokens it is uniform
    // at 1 / K.
    const double denom = static_cast<double>(s.pseudo_tokens[p]) + k_alpha;
    for (std::size_t k = 0; k < K; ++k)
      out[d * K + k] = static_cast<T>((static_cast<double>(s.pseudo_topic[p * K + k]) + s.alpha) / denom);
  }
}

}  // namespace

Matrix pt_doc_topic(const PtSampler& s) {
  Matrix theta(s.doc_pseudo.size(), s.num_topics);
  fill_doc_proportions(s, theta.data.data());
  return theta;
}

ThetaDraw pt_theta_draw(const PtSampler& s) {
  ThetaDraw draw{s.doc_pseudo.size(), s.num_topics, std::vector<float>(s.doc_pseudo.size() * s.num_topics)};
  fill_doc_proportions(s, draw.values.data());
  return draw;
}

PtFit fit_pt(Corpus corpus, const PtSettings& settings, const PtFitOptions& o, Progress& progress) {
  const std::size_t D = corpus.num_docs(), V = corpus.num_words();
  if (D == 0) throw_value_error("corpus contains no documents");
  ensure(settings.num_topics >= 2 && settings.num_pseudo >= 1, "PT settings hold K >= 2 and P >= 1");
  std::uint64_t tokens = 0;
  for (const auto& doc : corpus.docs) {
    tokens += doc.size();
    // Word ids index word_topic directly during the start and the sweeps, so one out of range
    // would reach outside the table.
    for (std::uint32_t w : doc) ensure(w < V, "corpus word ids lie below the vocabulary size");
  }
  if (tokens > UINT32_MAX || D > UINT32_MAX)
    throw_value_error(fmt("corpus has {} documents and {} tokens, but PT counts at most {} of each (32-bit counts); "
                          "split the corpus",
                          D, tokens, std::uint64_t{UINT32_MAX}));
  // Topics are stored per token as 32-bit values.
  if (settings.num_topics > UINT32_MAX) throw_value_error("num_topics is too large to allocate");
  const std::size_t K = settings.num_topics, P = settings.num_pseudo;
  GibbsSchedule schedule = schedule_of(settings, o);
  schedule.progress_interval = 1;  // every sweep reports
  if (schedule.theta_keep > 0) checked_size("num_theta_draws", {D, K});
  // The word/topic and pseudo-document/topic tables and a worker's phase-2 caches must fit in
  // memory, so a huge count fails before the first of them is allocated.
  const std::size_t memory = physical_memory_limit();
  PtBatch batch = make_dense_batch<std::uint32_t, PtScratch>(pt_table_specs(V, K, P), D, o.num_threads);
  batch.progress = &progress;  // the sweeps poll between documents too
  // One cell costs 20 bytes of phase-2 cache: two doubles and a 32-bit count. With P = 100 and K =
  // 50 that is 100000 bytes; the next check covers the length terms.
  checked_size("num_pseudo", {P, K, 2 * sizeof(double) + sizeof(std::uint32_t)}, memory);
  checked_size("num_pseudo", {P, PtScratch::kShortDoc, sizeof(double)}, memory);
  // The vocabulary can be empty when every document is; using at least 1 keeps K in the product.
  checked_size("num_topics", {std::max<std::size_t>(V, 1), K, sizeof(std::uint32_t)}, memory);

  // The start and all sweeps draw from this one generator in sequence, so an extra draw anywhere
  // shifts everything after it.
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(settings.seed);
  PtSampler s = pt_init(corpus, settings, rng);
  // Holds references to locals of fit_pt, so it must not outlive the run, and the corpus must not
  // be moved while sweeps still read its documents.
  struct Hooks {
    PtSampler& s;
    const std::vector<DocIds>& docs;
    PtBatch& batch;
    MultiplicativePcg128& rng;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { pt_sweep(s, docs, batch, rng); }
    ThetaDraw theta_draw(std::uint64_t) { return pt_theta_draw(s); }
    double trace_value(std::uint64_t) { return pt_log_likelihood(s); }
    void converged(std::uint64_t sweep, double) { progress.report(sweep, sweep, {}); }
    void report(std::uint64_t sweep) { progress.report(sweep, iters, {}); }
  } hooks{s, corpus.docs, batch, rng, o.iters, progress};
  GibbsRun run =
      run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress);
  PtFit fit;
  fit.fit_history = trace_history(run.trace);
  fit.converged = run.converged;
  fit.theta_draws = saved_theta_draws(std::move(run.theta_draws), D, K);
  fit.topic_names = default_topic_names(K);
  fit.topic_word = pt_topic_word(s);
  fit.doc_topic = pt_doc_topic(s);
  // Moved only now, after the last use of the hooks' reference to its documents.
  fit.corpus = std::move(corpus);
  return fit;
}

}  // namespace merova
