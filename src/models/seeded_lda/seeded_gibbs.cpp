/*
 * Resamples topic assignments token by token from integer count tables plus a prior that gives
 * seeded words extra mass in their topics. The seed tables are first sorted and cleared of
 * repeats, then expanded into rows indexed by word, which the sweeps, the log-likelihood and the
 * topic-word estimate read. A fit draws starting topics, counts them, and hands the schedule a set
 * of hooks that sweep, snapshot and trace over the same count tables. The single-sweep entry
 * builds identical state from the caller's topics and runs the same token update without the block
 * runner. Word counts, topic totals, document counts and the topic array must describe the same
 * assignment between sweeps, since the update subtracts a token before adding it back.
 */
#include "models/seeded_lda/seeded_gibbs.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/special.hpp"
#include "core/random/ordered_walk.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/dense_blocks.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

namespace {

// Each row sorted by id with one entry per id (repeats carry equal masses, so any one serves).
SeedTables sorted_tables(SeedTables t, std::size_t num_words) {
  std::vector<std::pair<std::uint64_t, double>> pairs;
  for (std::size_t k = 0; k < t.seeds.size(); ++k) {
    ensure(t.masses[k].size() == t.seeds[k].size(), "each seed row must align with its masses");
    pairs.clear();
    for (std::size_t p = 0; p < t.seeds[k].size(); ++p) {
      ensure(t.seeds[k][p] < num_words, "seed ids lie below the vocabulary size");
      pairs.emplace_back(t.seeds[k][p], t.masses[k][p]);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Repeats have to go because seed_rows adds each listed mass to the topic sum but assigns the
    // word's cell just once. With ids 7, 3, 7 of mass 2, keeping both sevens would give a sum of 6
    // against cells worth 4, and the topic's word probabilities would no longer sum to 1.
    pairs.erase(std::unique(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                pairs.end());
    t.seeds[k].clear();
    t.masses[k].clear();
    for (const auto& [w, m] : pairs) {
      t.seeds[k].push_back(w);
      t.masses[k].push_back(m);
    }
  }
  return t;
}

// The seed prior as the sampler reads it: B_k = M_k + V x beta (M_k summed in id order), and one
// dense row of K masses per seeded word (row 0, all zeros, serves every other word), with the
// row of prior values m(k, w) + beta beside each.
struct SeedRows {
  std::vector<double> topic_mass;      // B_k
  // The value 0 doubles as the marker for a word that no topic seeds, so real rows are numbered
  // from 1.
  std::vector<std::uint32_t> row_of;   // per word
  std::vector<double> mass;            // rows x K
  std::vector<double> prior;           // rows x K: mass + beta
  // Read at the start of a fit, to place a seeded word's tokens; the sweeps work from the prior
  // rows instead.
  std::vector<std::vector<std::uint32_t>> word_seed_topics;  // per word, ascending topics
};

// Works in two passes: the first numbers the seeded words so the row count is known, the second
// fills the masses. It expects the output of sorted_tables, with ids below v and no repeats within
// a topic, because ids index row_of unchecked.
SeedRows seed_rows(const SeedTables& sorted, std::size_t k, std::size_t v, double beta) {
  SeedRows r;
  r.topic_mass.assign(k, 0.0);
  r.row_of.assign(v, 0);
  r.word_seed_topics.assign(v, {});
  // Starts at 1 to leave row 0 for unseeded words. With K = 3, topic 0 seeding words 3 and 5 and
  // topic 1 seeding word 5, word 3 gets row 1 and word 5 gets row 2, so the table has 3 rows and 9
  // cells; word 5's row has masses in columns 0 and 1.
  std::size_t rows = 1;
  for (std::size_t t = 0; t < sorted.seeds.size(); ++t)
    for (std::uint64_t w : sorted.seeds[t])
      if (r.row_of[w] == 0) r.row_of[w] = static_cast<std::uint32_t>(rows++);
  r.mass.assign(checked_size("residual", {rows, k}), 0.0);
  for (std::size_t t = 0; t < sorted.seeds.size(); ++t) {
    double m_sum = 0.0;
    for (std::size_t p = 0; p < sorted.seeds[t].size(); ++p) {
      const std::uint64_t w = sorted.seeds[t][p];
      m_sum += sorted.masses[t][p];
      r.mass[r.row_of[w] * k + t] = sorted.masses[t][p];
      r.word_seed_topics[w].push_back(static_cast<std::uint32_t>(t));
    }
    r.topic_mass[t] = m_sum;
  }
  // Runs over all K topics, so one without seeds ends up with plain V x beta. Masses 2 and 3 with
  // V = 1000 and beta = 0.1 give 5 + 100 = 105.
  for (std::size_t t = 0; t < k; ++t) r.topic_mass[t] = r.topic_mass[t] + static_cast<double>(v) * beta;
  r.prior.resize(r.mass.size());
  // Adding beta up front spares the token loop an addition per topic and turns row 0 into the
  // plain beta row, so seeded and unseeded words take the same path there.
  for (std::size_t i = 0; i < r.mass.size(); ++i) r.prior[i] = r.mass[i] + beta;
  return r;
}

// The prior row of document d: its doc_alpha row, or K copies of alpha.
const double* alpha_row(const SeededFit& f, const std::vector<double>& symmetric, std::size_t d) {
  // The pointer is borrowed from the fit or from the symmetric vector, so both must outlive its
  // use.
  return f.doc_alpha ? f.doc_alpha->row(d).data() : symmetric.data();
}

// A_d: the sum of the row for the log-likelihood; K x alpha in the estimates without doc_alpha.
double row_sum(const double* a, std::size_t k) {
  double s = 0.0;
  for (std::size_t t = 0; t < k; ++t) s += a[t];
  return s;
}

// Calls out(d, k, theta(d, k)) with theta = (n(d, k) + a(d, k)) / (n_d + A_d).
template <class Out>
void doc_proportions(const SeededFit& f, Out&& out) {
  const std::size_t k = f.num_topics, d_count = k == 0 ? 0 : f.doc_topic.size() / k;
  const std::vector<double> symmetric(k, f.alpha);
  // The product and a running sum can differ in the last bits: ten copies of 0.1 add up to
  // slightly less than 1, while 10 x 0.1 gives 1. Replacing one with the other would therefore
  // change results slightly.
  const double k_alpha = static_cast<double>(k) * f.alpha;
  for (std::size_t d = 0; d < d_count; ++d) {
    const std::uint32_t* n = f.doc_topic.data() + d * k;
    std::uint64_t n_d = 0;
    for (std::size_t t = 0; t < k; ++t) n_d += n[t];
    const double* a = alpha_row(f, symmetric, d);
    const double denom = static_cast<double>(n_d) + (f.doc_alpha ? row_sum(a, k) : k_alpha);
    // With K = 2, alpha = 0.5 and counts 3 and 1, the denominator is 4 + 1 = 5 and the proportions
    // are 0.7 and 0.3.
    for (std::size_t t = 0; t < k; ++t) out(d, t, (static_cast<double>(n[t]) + a[t]) / denom);
  }
}

// log-gamma of small integers plus a fixed offset, tabulated (the same values as direct calls).
class LnGammaTable {
 public:
  explicit LnGammaTable(double offset) : offset_(offset) {
    for (std::size_t c = 0; c < kSize; ++c) table_[c] = ln_gamma_stirling2(static_cast<double>(c) + offset);
  }
  double operator()(std::uint64_t c) const {
    // Counts of 512 and above are computed directly, so the table size affects speed and not the
    // result.
    return c < kSize ? table_[c] : ln_gamma_stirling2(static_cast<double>(c) + offset_);
  }

 private:
  static constexpr std::size_t kSize = 512;
  double offset_;
  double table_[kSize];
};

// Adds a document part and a topic part, each a sum of log-gamma ratios between counts plus prior
// and prior alone. K must not be 0, as the document count comes from a division by it.
double log_likelihood(const SeededFit& f, const SeedRows& rows) {
  const std::size_t k = f.num_topics, v = f.num_words, d_count = f.doc_topic.size() / k;
  const std::vector<double> symmetric(k, f.alpha);
  const LnGammaTable ln_alpha_plus(f.alpha), ln_beta_plus(f.beta);
  const double ln_alpha = ln_gamma_stirling2(f.alpha), ln_beta = ln_gamma_stirling2(f.beta);

  double documents = 0.0;
  for (std::size_t d = 0; d < d_count; ++d) {
    const std::uint32_t* n = f.doc_topic.data() + d * k;
    const double* a = alpha_row(f, symmetric, d);
    double inner = 0.0, a_sum = 0.0;
    std::uint64_t n_d = 0;
    for (std::size_t t = 0; t < k; ++t) {
      a_sum += a[t];
      n_d += n[t];
      // A zero count would add a log-gamma minus itself, which is 0, so it is skipped. The skip
      // must stay below the two sums above it: a_sum needs the prior of topics without tokens as
      // well.
      if (n[t] == 0) continue;
      // The table has one fixed offset, alpha, so it cannot serve a per-document prior whose
      // entries vary by cell.
      inner += f.doc_alpha ? ln_gamma_stirling2(static_cast<double>(n[t]) + a[t]) - ln_gamma_stirling2(a[t])
                           : ln_alpha_plus(n[t]) - ln_alpha;
    }
    // For an empty document both terms are equal and inner is 0, so it contributes nothing.
    documents += inner - (ln_gamma_stirling2(static_cast<double>(n_d) + a_sum) - ln_gamma_stirling2(a_sum));
  }

  // Per-topic sums over words in word order, accumulated word-major (the same sums).
  std::vector<double> inner(k, 0.0);
  for (std::size_t w = 0; w < v; ++w) {
    const std::uint32_t* n = f.word_topic.data() + w * k;
    const std::uint32_t r = rows.row_of[w];
    const double* m = rows.mass.data() + static_cast<std::size_t>(r) * k;
    for (std::size_t t = 0; t < k; ++t) {
      if (n[t] == 0) continue;
      // The tabulated offset is plain beta. It also fits a seeded word in a topic that does not
      // seed it, where the mass is 0; other cells need their own offset.
      if (r == 0 || m[t] == 0.0) {
        inner[t] += ln_beta_plus(n[t]) - ln_beta;
      } else {
        inner[t] += ln_gamma_stirling2(static_cast<double>(n[t]) + m[t] + f.beta) - ln_gamma_stirling2(m[t] + f.beta);
      }
    }
  }
  double topics = 0.0;
  for (std::size_t t = 0; t < k; ++t) {
    const double b = rows.topic_mass[t];
    topics += inner[t] - (ln_gamma_stirling2(static_cast<double>(f.topic_totals[t]) + b) - ln_gamma_stirling2(b));
  }
  return documents + topics;
}

// The kernel's working rows, one set per worker: the K probabilities, n(k) + B_k and
// a(d, k) + n(d, k), kept in step with the counts.
struct SweepScratch {
  std::vector<double> p, denom, docf;
  OrderedWalk walk{0};
};

// Everything the token updates read besides the word rows and totals they sweep against.
struct SweepContext {
  std::span<const DocIds> docs;
  std::vector<std::size_t> offsets;  // D + 1 into z
  std::vector<std::uint32_t> z;      // topic of every token, corpus order
  SeededFit* fit = nullptr;          // doc_topic rows (written by their documents' block), doc_alpha
  const SeedRows* rows = nullptr;
  std::vector<double> symmetric;     // K copies of alpha
};

// Resamples every token of documents `range` against the word rows `nwk` (V x K) and totals
// `nk`; touch(w) reports each word row changed.
template <class Touch, class Spend>
void sample_docs_seeded(SweepContext& c, std::span<std::uint32_t> nwk, std::span<std::uint32_t> nk,
                        IndexRange range, MultiplicativePcg128& rng, SweepScratch& s, Touch&& touch, Spend&& spend) {
  // The word rows and totals are whatever the caller passes, a block's view or the fit's own
  // tables, but doc_topic and z are written in place through the context. Ranges processed at the
  // same time must therefore not overlap.
  const std::size_t k = c.fit->num_topics;
  const double* bbar = c.rows->topic_mass.data();
  const double* prior = c.rows->prior.data();
  const std::uint32_t* row_of = c.rows->row_of.data();
  s.p.resize(k);
  s.denom.resize(k);
  s.docf.resize(k);
  double* p = s.p.data();
  double* denom = s.denom.data();
  double* docf = s.docf.data();
  std::uint32_t* totals = nk.data();
  // Filled once per call. After this the token loop refreshes just the two topics it changes, so a
  // change to the totals made elsewhere during the call would leave these divisors stale.
  for (std::size_t t = 0; t < k; ++t) denom[t] = static_cast<double>(totals[t]) + bbar[t];
  for (std::size_t d = range.begin; d < range.end; ++d) {
    const std::size_t begin = c.offsets[d], end = c.offsets[d + 1];
    // Reported before the empty-document test, so an empty document still counts as 1 unit. With K
    // = 100, a document of 50 tokens counts as 10001.
    spend(2 * k * (end - begin) + 1);
    if (begin == end) continue;
    const std::uint32_t* words = c.docs[d].data();
    const double* a = alpha_row(*c.fit, c.symmetric, d);
    std::uint32_t* ndk = c.fit->doc_topic.data() + d * k;
    for (std::size_t t = 0; t < k; ++t) docf[t] = a[t] + static_cast<double>(ndk[t]);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t w = words[i - begin], old = c.z[i];
      std::uint32_t* row = nwk.data() + static_cast<std::size_t>(w) * k;
      if (i + 1 < end) {  // the next token's row, one cache line at a time
        const std::uint32_t* next = nwk.data() + static_cast<std::size_t>(words[i + 1 - begin]) * k;
        // Sixteen 4-byte counts fill a 64-byte cache line. The prefetch is a hint that does not
        // alter results, and the bound on i keeps the last token from reading past the document's
        // words.
        for (std::size_t t = 0; t < k; t += 16) __builtin_prefetch(next + t);
      }
      // The token must leave the counts before the weights are computed, because its topic is
      // drawn given the other tokens. The counts must already include it, or the unsigned cells
      // would wrap around below 0.
      --row[old], --totals[old], --ndk[old];
      // Recomputed from the integer count instead of subtracting 1, so rounding errors do not
      // build up over a long run.
      denom[old] = static_cast<double>(totals[old]) + bbar[old];
      docf[old] = a[old] + static_cast<double>(ndk[old]);
      const double* bw = prior + static_cast<std::size_t>(row_of[w]) * k;
      // A word count of 4, prior 0.1, document factor 2.5 and divisor 50 give 4.1 x 2.5 / 50 =
      // 0.205. The weights are left unnormalised.
      for (std::size_t t = 0; t < k; ++t) p[t] = (static_cast<double>(row[t]) + bw[t]) * docf[t] / denom[t];
      s.walk.load(p, k);
      const auto now = static_cast<std::uint32_t>(s.walk.pick(uniform01(rng)));
      ++row[now], ++totals[now], ++ndk[now];
      denom[now] = static_cast<double>(totals[now]) + bbar[now];
      docf[now] = a[now] + static_cast<double>(ndk[now]);
      c.z[i] = now;
      // When the topic is unchanged, the decrement and increment cancel and the word row is as it
      // was, so there is nothing to report.
      if (now != old) touch(w);
    }
  }
}

// The tables a sweep reads for `docs` and the fit record `f` (its counts, seeds and prior):
// the seed rows and the context with the token offsets, sized but not filled.
SweepContext sweep_context(std::span<const DocIds> docs, SeededFit& f, const SeedRows& rows) {
  // The context keeps pointers to the fit and the seed rows, so both must stay in place while it
  // is used. The caller fills z together with the counts.
  SweepContext c;
  c.docs = docs;
  c.fit = &f;
  c.rows = &rows;
  c.symmetric.assign(f.num_topics, f.alpha);
  c.offsets.assign(docs.size() + 1, 0);
  // Documents of 3, 0 and 2 tokens give offsets 0, 3, 3, 5; the equal neighbours are how the sweep
  // recognises an empty document.
  for (std::size_t d = 0; d < docs.size(); ++d) c.offsets[d + 1] = c.offsets[d] + docs[d].size();
  c.z.resize(c.offsets[docs.size()]);
  return c;
}

}  // namespace

SeededFit fit_seeded(std::span<const DocIds> docs, std::uint64_t num_words, SeedTables seeds,
                     const SeededSettings& st, SeededFitOptions o, MultiplicativePcg128& rng, Progress& progress) {
  const std::size_t k = st.num_topics(), v = num_words, d_count = docs.size();
  ensure(k >= 2, "the seeded sampler has K >= 2 topics");
  ensure(seeds.seeds.size() == k && seeds.masses.size() == k,
         "seed_masses must have one row per topic, aligned to seeds");
  if (o.doc_alpha) {
    ensure(o.doc_alpha->rows == d_count, "doc_alpha must have one row per document");
    ensure(o.doc_alpha->cols == k, "each doc_alpha row must have num_topics entries");
  }
  const GibbsSchedule schedule = schedule_of(st, o);
  SeededFit f;
  f.seeds = sorted_tables(std::move(seeds), v);
  f.num_topics = k;
  f.num_words = v;
  f.alpha = st.alpha;
  f.beta = st.beta;
  // Moved after the shape checks and after the schedule has read the options; from here on the
  // prior is read from the fit record, not from o.
  f.doc_alpha = std::move(o.doc_alpha);
  const SeedRows rows = seed_rows(f.seeds, k, v, st.beta);

  // The dense runner sizes (and checks) the shared tables' copies; the tables themselves first.
  DenseBatch<std::uint32_t, SweepScratch> batch = make_dense_batch<std::uint32_t, SweepScratch>(
      {{"residual", v, k, DenseFootprint::Rows}, {"residual", 1, k, DenseFootprint::Whole, DenseMerge::ColumnSumsOf, 0}},
      d_count, o.num_threads);
  batch.progress = &progress;  // the sweeps poll between documents too
  f.word_topic.assign(v * k, 0);
  f.topic_totals.assign(k, 0);
  f.doc_topic.assign(checked_size("residual", {d_count, k}), 0);

  SweepContext c = sweep_context(docs, f, rows);

  // Start: documents and tokens in order.
  const bool random_start = seed_prior_from_name(st.seed_prior) == SeedPriorKind::Frequency;
  for (std::size_t d = 0, i = 0; d < d_count; ++d)
    for (std::uint32_t w : docs[d]) {
      // Has to come before the lookup below, which uses the word id as an index.
      ensure(w < v, "corpus word ids lie below the vocabulary size");
      const auto& listed = rows.word_seed_topics[w];
      std::uint64_t t;
      // Under the frequency prior seeds do not fix the start, and otherwise words without seeds
      // may land in any of the K topics, residual ones included.
      if (random_start || listed.empty()) {
        t = uniform_index_scaled(rng, k);
      } else if (listed.size() == 1) {
        // No random number is used here, so how far the generator has advanced when the sweeps
        // begin depends on the seeds and the corpus.
        t = listed[0];
      } else {
        // A word seeded in topics 2 and 5 starts each of its tokens in one of those two, drawn
        // separately per token.
        t = listed[uniform_index_scaled(rng, listed.size())];
      }
      c.z[i++] = static_cast<std::uint32_t>(t);
      ++f.word_topic[w * k + t], ++f.topic_totals[t], ++f.doc_topic[d * k + t];
    }

  // Table 0 is the word rows and table 1 the totals, in the order the batch was described. Changed
  // word rows are reported through touch; the totals need no report, being declared as the column
  // sums of table 0.
  auto kernel = [&c](DenseBlockView<std::uint32_t, SweepScratch>& view, MultiplicativePcg128& block_rng,
                     IndexRange docs) {
    sample_docs_seeded(c, view.table(0), view.table(1), docs, block_rng, view.scratch(),
                       [&view](std::uint32_t w) { view.touch(0, w); }, [&view](std::uint64_t units) { view.spend(units); });
  };
  // These views point into the fit's vectors, which must not be resized until the schedule has
  // finished.
  std::span<std::uint32_t> tables[] = {f.word_topic, f.topic_totals};
  struct Hooks {
    decltype(batch)& dense;
    DenseTables<std::uint32_t> tables;
    MultiplicativePcg128& rng;
    decltype(kernel)& sweep_docs;
    const SeededFit& f;
    const SeedRows& rows;
    std::uint64_t iters;
    bool report;
    Progress& progress;
    void sweep(std::uint64_t) { run_dense_sweep(dense, tables, rng, sweep_docs); }
    ThetaDraw theta_draw(std::uint64_t) {
      const std::size_t k = f.num_topics, d_count = f.doc_topic.size() / k;
      ThetaDraw draw;
      draw.rows = d_count;
      draw.cols = k;
      draw.values.resize(d_count * k);
      // Snapshots are narrowed to float, unlike the final estimates, which stay double.
      doc_proportions(f, [&](std::size_t d, std::size_t j, double x) { draw.values[d * k + j] = static_cast<float>(x); });
      return draw;
    }
    double trace_value(std::uint64_t) { return log_likelihood(f, rows); }
    void traced(std::uint64_t t, double ll) {
      if (report) progress.report(t, iters, {{"ll", ll}});
    }
    void converged(std::uint64_t t, double ll) {
      // Gives the stopping sweep as the total too, so a run that converges at sweep 400 of 2000 is
      // reported as 400 of 400.
      if (report) progress.report(t, t, {{"ll", ll}});
    }
  } hooks{batch, tables, rng, kernel, f, rows, schedule.iters, o.report, progress};
  GibbsRun run = run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Trace>(schedule, hooks, progress);
  f.theta_draws = std::move(run.theta_draws);
  f.trace = std::move(run.trace);
  f.converged = run.converged;
  return f;
}

// K is the number of seed rows, so topics without seeds need an empty row of their own. The counts
// are built afresh from z on each call, and neither they nor the fit record outlive it.
void sweep_seeded_serial(std::span<const DocIds> docs, std::uint64_t num_words, SeedTables seeds, double alpha,
                         double beta, std::optional<Matrix> doc_alpha, std::vector<DocIds>& z,
                         MultiplicativePcg128& rng) {
  const std::size_t k = seeds.seeds.size(), v = num_words, d_count = docs.size();
  ensure(seeds.masses.size() == k, "seed_masses must have one row per topic, aligned to seeds");
  ensure(z.size() == d_count, "one assignment row per document");
  if (doc_alpha) ensure(doc_alpha->rows == d_count && doc_alpha->cols == k, "doc_alpha holds D rows of K");
  SeededFit f;
  f.seeds = sorted_tables(std::move(seeds), v);
  f.num_topics = k;
  f.num_words = v;
  f.alpha = alpha;
  f.beta = beta;
  f.doc_alpha = std::move(doc_alpha);
  const SeedRows rows = seed_rows(f.seeds, k, v, beta);
  f.word_topic.assign(v * k, 0);
  f.topic_totals.assign(k, 0);
  f.doc_topic.assign(d_count * k, 0);
  SweepContext c = sweep_context(docs, f, rows);
  for (std::size_t d = 0, i = 0; d < d_count; ++d) {
    ensure(z[d].size() == docs[d].size(), "one topic per token");
    for (std::size_t j = 0; j < docs[d].size(); ++j, ++i) {
      const std::uint32_t w = docs[d][j], t = z[d][j];
      ensure(w < v && t < k, "word ids below V and topics below K");
      c.z[i] = t;
      ++f.word_topic[w * k + t], ++f.topic_totals[t], ++f.doc_topic[d * k + t];
    }
  }
  SweepScratch scratch;
  // The update works directly on the full tables, with no private copies to merge, so the touch
  // and spend callbacks can be empty.
  sample_docs_seeded(c, f.word_topic, f.topic_totals, IndexRange{0, d_count}, rng, scratch, [](std::uint32_t) {}, [](std::uint64_t) {});
  // Walks documents and tokens in the order in which z was flattened above, so each topic returns
  // to its own token.
  for (std::size_t d = 0, i = 0; d < d_count; ++d)
    for (std::uint32_t& t : z[d]) t = c.z[i++];
}

double seeded_log_likelihood(const SeededFit& fit) {
  // Rebuilds the seed rows from the fit's stored tables, which are already sorted and free of
  // repeats; during a fit the trace reuses rows built once.
  return log_likelihood(fit, seed_rows(fit.seeds, fit.num_topics, fit.num_words, fit.beta));
}

// Reads the word-major counts row by row and writes them transposed, one row per topic. A count of
// 5 with mass 2 and beta 0.1, in a topic with 395 tokens and prior mass 105, gives 7.1 / 500 =
// 0.0142.
Matrix seeded_topic_word(const SeededFit& f) {
  const std::size_t k = f.num_topics, v = f.num_words;
  const SeedRows rows = seed_rows(f.seeds, k, v, f.beta);
  Matrix out(k, v);
  for (std::size_t w = 0; w < v; ++w) {
    const double* bw = rows.prior.data() + static_cast<std::size_t>(rows.row_of[w]) * k;
    for (std::size_t t = 0; t < k; ++t)
      out(t, w) = (bw[t] + static_cast<double>(f.word_topic[w * k + t])) /
                  (rows.topic_mass[t] + static_cast<double>(f.topic_totals[t]));
  }
  return out;
}

Matrix seeded_doc_topic(const SeededFit& f) {
  const std::size_t k = f.num_topics;
  // The document count is derived from the table size, and the test for K = 0 avoids dividing by
  // zero and yields an empty matrix.
  Matrix out(k == 0 ? 0 : f.doc_topic.size() / k, k);
  doc_proportions(f, [&](std::size_t d, std::size_t t, double x) { out(d, t) = x; });
  return out;
}

}  // namespace merova
