/*
 * Clusters short documents by Gibbs sampling over a Dirichlet multinomial mixture, and scores
 * documents against the counts a fit leaves. fit_gsdmm checks its limits, builds a GsdmmChain,
 * puts the documents in random clusters, runs the sweeps and turns the final counts into a
 * GsdmmModel with its topic tables. The sweeps and DocScorer share gsdmm_log_scores and
 * shifted_weights: a sweep draws a cluster from the weights, DocScorer normalises them. During
 * sampling the counts m, n and table must agree with z. The model keeps the sampler's cluster
 * indices; the fit's topics are renumbered without the empty clusters.
 */
#include "models/short_text/gsdmm_fit.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

// Tokens {5, 2, 5} give (2, 1), (5, 2). The order of the pairs fixes the order in which the scores
// are summed, and so their rounding.
std::vector<WordCount> doc_word_counts(std::span<const std::uint32_t> doc) {
  const SparseDoc bag = sparse_doc_from_tokens(doc);
  std::vector<WordCount> out(bag.ids.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = WordCount{static_cast<std::uint32_t>(bag.ids[i]), static_cast<std::uint32_t>(bag.counts[i])};
  return out;
}

// Works in logs because the product over a document's tokens could underflow. Word ids index the
// rows unchecked, so the callers make sure that they lie below V.
void gsdmm_log_scores(std::span<const std::uint32_t> m, std::span<const std::uint32_t> n,
                      std::span<const std::uint32_t* const> rows, std::span<const WordCount> pairs,
                      std::uint64_t num_tokens, double alpha, double beta, double v_beta, std::span<double> out) {
  const std::size_t k_count = m.size();
  ensure(n.size() == k_count && rows.size() == k_count && out.size() == k_count, "GSDMM scores cover K clusters");
  bool have_empty = false;
  double empty = 0.0;
  for (std::size_t k = 0; k < k_count; ++k) {
    // With no documents a cluster has no tokens either, so its score depends on the document alone
    // and one value serves all such clusters. Their rows are not read.
    if (m[k] == 0) {
      if (!have_empty) {
        double s = std::log(alpha);
        for (const WordCount& p : pairs)
          for (std::uint32_t j = 0; j < p.count; ++j) s += std::log(beta + static_cast<double>(j));
        for (std::uint64_t i = 0; i < num_tokens; ++i) s -= std::log(v_beta + static_cast<double>(i));
        empty = s;
        have_empty = true;
      }
      out[k] = empty;
      continue;
    }
    const std::uint32_t* row = rows[k];
    double s = std::log(static_cast<double>(m[k]) + alpha);
    for (const WordCount& p : pairs) {
      // A repeated word raises its own count as it goes: with 4 occurrences in the cluster, beta
      // 0.1 and a count of 3 in the document, the terms are ln 4.1, ln 5.1 and ln 6.1.
      const double base = static_cast<double>(row[p.word]) + beta;
      s += std::log(base);
      for (std::uint32_t j = 1; j < p.count; ++j) s += std::log(base + static_cast<double>(j));
    }
    // The denominator grows by one per token, not per distinct word: n_k = 10, V beta = 0.5 and 3
    // tokens subtract ln 10.5, ln 11.5 and ln 12.5.
    const double denom = static_cast<double>(n[k]) + v_beta;
    for (std::uint64_t i = 0; i < num_tokens; ++i) s -= std::log(denom + static_cast<double>(i));
    out[k] = s;
  }
}

// An index's position in this list is the topic number that the fit's outputs use for the cluster.
std::vector<std::uint64_t> gsdmm_used_clusters(std::span<const std::uint32_t> cluster_doc_counts) {
  std::vector<std::uint64_t> used;
  for (std::size_t k = 0; k < cluster_doc_counts.size(); ++k)
    if (cluster_doc_counts[k] != 0) used.push_back(k);
  return used;
}

namespace {

// exp(s_k - M) for the scores, M their largest non-NaN value (-inf when none); returns the
// sum of the weights in cluster order.
double shifted_weights(std::span<const double> scores, std::span<double> weights) {
  double top = -std::numeric_limits<double>::infinity();
  for (double s : scores)
    if (s > top) top = s;  // NaN never compares greater
  double sum = 0.0;
  for (std::size_t k = 0; k < scores.size(); ++k) {
    // The shift makes the largest finite score weigh exactly 1, so the sum cannot underflow to 0:
    // scores -1000 and -1002 give 1 and about 0.135, where exp(-1000) alone would be 0. A NaN
    // score still gives a NaN weight and a NaN sum.
    weights[k] = std::exp(scores[k] - top);
    sum += weights[k];
  }
  return sum;
}

// The pointers hold only while the model's rows are neither resized nor destroyed.
std::vector<const std::uint32_t*> row_pointers(const GsdmmModel& model) {
  std::vector<const std::uint32_t*> rows(model.cluster_word_counts.size());
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = model.cluster_word_counts[k].data();
  return rows;
}

// Scores one document against the model and leaves its K probabilities in `p`.
class DocScorer {
 public:
  // Keeps a reference to the model and pointers into its rows, so the model must outlive the
  // scorer and stay unchanged.
  explicit DocScorer(const GsdmmModel& model)
      : model_(model),
        rows_(row_pointers(model)),
        v_beta_(static_cast<double>(model.num_words) * model.beta),
        scores_(model.max_topics) {
    ensure(model.cluster_doc_counts.size() == model.max_topics && model.cluster_token_counts.size() == model.max_topics &&
               rows_.size() == model.max_topics,
           "a validated GSDMM model has K counts and K rows");
  }

  // `p` needs K entries. A document without tokens scores ln(m_k + alpha) alone, so its
  // probabilities follow the cluster sizes.
  void score(std::span<const std::uint32_t> doc, std::span<double> p) {
    const std::vector<WordCount> pairs = doc_word_counts(doc);
    // gsdmm_log_scores reads rows through bare pointers; a word id of V or more would read past
    // the end of a row.
    for (const WordCount& w : pairs) ensure(w.word < model_.num_words, "document word ids lie below the model's V");
    gsdmm_log_scores(model_.cluster_doc_counts, model_.cluster_token_counts, rows_, pairs, doc.size(), model_.alpha,
                     model_.beta, v_beta_, scores_);
    const double sum = shifted_weights(scores_, p);
    // Weights 1 and 0.25 become 0.8 and 0.2.
    for (double& x : p) x /= sum;
  }

 private:
  const GsdmmModel& model_;
  std::vector<const std::uint32_t*> rows_;
  double v_beta_;
  // Reused from one document to the next, so score() must not run on the same scorer from two
  // threads at once.
  std::vector<double> scores_;
};

}  // namespace

Matrix gsdmm_doc_probabilities(const GsdmmModel& model, std::span<const std::vector<std::uint32_t>> docs,
                               Progress& progress) {
  const std::size_t k = model.max_topics;
  checked_size("num_topics", {docs.size(), k});
  Matrix out(docs.size(), k);
  if (k == 0) return out;
  DocScorer scorer(model);
  PollBudget polls(progress);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    // The cost estimate follows the scorer's work, tokens times clusters; the 1 added makes empty
    // documents count too. Nine tokens and K = 8 spend 80.
    polls.spend((docs[d].size() + 1) * k);
    scorer.score(docs[d], out.row(d));
  }
  return out;
}

// Scoring covers all K clusters, and the share of the empty ones is then spread over the rest in
// proportion: 0.5, 0.3 and 0.2 with the last cluster empty become 0.625 and 0.375.
Matrix gsdmm_cluster_memberships(const GsdmmModel& model, std::span<const std::vector<std::uint32_t>> docs,
                                 Progress& progress) {
  const std::vector<std::uint64_t> used = gsdmm_used_clusters(model.cluster_doc_counts);
  const std::size_t kept = used.size();
  checked_size("num_topics", {docs.size(), kept});
  Matrix out(docs.size(), kept);
  if (kept == 0) return out;
  DocScorer scorer(model);
  // Holds K values, while a row of the result has only K' columns, so the scorer cannot write into
  // the row directly.
  std::vector<double> p(model.max_topics);
  PollBudget polls(progress);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend((docs[d].size() + 1) * model.max_topics);
    scorer.score(docs[d], p);
    double sum = 0.0;
    for (std::uint64_t k : used) sum += p[k];
    double* row = out.row(d).data();
    // A NaN sum also fails the comparison and takes the uniform row.
    for (std::size_t j = 0; j < kept; ++j) row[j] = sum > 0.0 ? p[used[j]] / sum : 1.0 / static_cast<double>(kept);
  }
  return out;
}

// Each row sums to 1 up to rounding when the word counts add up to n_k. With V = 4, beta 0.1, n_k
// = 6 and a count of 2, the entry is 2.1 / 6.4, about 0.328; a word the cluster lacks still gets
// 0.1 / 6.4.
Matrix gsdmm_topic_word_rows(std::span<const std::uint64_t> used, const GsdmmModel& model) {
  const std::size_t v = model.num_words;
  Matrix out(used.size(), v);
  const double v_beta = static_cast<double>(v) * model.beta;
  for (std::size_t j = 0; j < used.size(); ++j) {
    const std::uint64_t k = used[j];
    // The loop below reads V counts through a bare pointer, so the row's length is checked first.
    ensure(k < model.cluster_word_counts.size() && model.cluster_word_counts[k].size() == v,
           "clusters in use have a row of V word counts");
    const double total = v_beta + static_cast<double>(model.cluster_token_counts[k]);
    const std::uint32_t* counts = model.cluster_word_counts[k].data();
    double* row = out.row(j).data();
    for (std::size_t w = 0; w < v; ++w) row[w] = (static_cast<double>(counts[w]) + model.beta) / total;
  }
  return out;
}

// In a fit, a document's cluster holds at least that document, so the UINT64_MAX entries that
// fit_gsdmm keeps for empty clusters are not picked up here.
std::vector<std::uint64_t> gsdmm_remap_assignments(std::span<const std::uint64_t> assignments,
                                                   std::span<const std::uint64_t> compaction) {
  std::vector<std::uint64_t> out(assignments.size());
  for (std::size_t d = 0; d < assignments.size(); ++d) {
    ensure(assignments[d] < compaction.size(), "a document's cluster lies below K");
    out[d] = compaction[assignments[d]];
  }
  return out;
}

std::uint64_t gsdmm_trace_interval(std::uint64_t iters, std::uint64_t progress_interval,
                                   std::optional<std::uint64_t> report_interval) {
  std::uint64_t p = progress_interval != 0 ? progress_interval : report_interval.value_or(0);
  // 200 sweeps give an interval of 4; 30 sweeps divide to 0 and are raised to 1. An explicit
  // report interval of 0 ends here too.
  if (p == 0) p = std::max<std::uint64_t>(1, iters / 50);
  return p;
}

std::vector<std::string> gsdmm_post_fit_warnings(std::uint64_t num_topics, std::uint64_t max_topics,
                                                 std::span<const std::uint64_t> doc_cluster, double average_length) {
  std::vector<std::string> out;
  // An average of exactly 50 gives no warning.
  if (average_length > 50.0)
    out.push_back(fmt("GSDMM documents average {} tokens. GSDMM assumes short, single-topic documents (tweets, "
                      "headlines, survey answers); on longer multi-topic text it tends to use every cluster (never "
                      "inferring K) and its one-topic-per-document assumption is violated. Consider LDA or STM for "
                      "longer documents, or shorten these to a title/first-sentence field.",
                      format_fixed(average_length, 0)));
  using u128 = unsigned __int128;
  // Integer products compare the 90% share exactly, and 128 bits keep them from wrapping. A cap of
  // 10 warns from 9 clusters; a cap of 8 only at 8, since 70 < 72.
  if (max_topics > 0 && u128{10} * num_topics >= u128{9} * max_topics)
    out.push_back(fmt("GSDMM used {} of {} clusters, at or near the num_topics/K_max cap. The count may be limited by "
                      "the cap rather than inferred from the data: refit with a larger num_topics and see what "
                      "happens. If it settles below the new cap, that lower number is the inferred K; if it keeps "
                      "filling the cap, the data supports at least this many and GSDMM is not converging on a K for "
                      "this corpus. The count is also sensitive to beta and to how separable your texts are.",
                      num_topics, max_topics));
  // Labels at or above num_topics are skipped in the count, as they would index past `sizes`.
  std::vector<std::uint64_t> sizes(num_topics, 0);
  for (std::uint64_t label : doc_cluster)
    if (label < num_topics) ++sizes[label];
  std::uint64_t tiny = 0;
  for (std::uint64_t s : sizes) tiny += (s == 1 || s == 2) ? 1 : 0;
  // Of 6 clusters 2 tiny ones are enough, of 7 it takes 3. Clusters of size 0 do not count as
  // tiny.
  if (tiny >= 2 && u128{3} * tiny >= num_topics)
    out.push_back(fmt("GSDMM fragmented into {} tiny clusters (1-2 documents each) out of {} \u2014 a large share of "
                      "the result. Their top words, FREX/exclusivity, and coherence are computed from almost no data "
                      "and look deceptively strong; treat clusters this small as noise or merge them, and consider a "
                      "smaller num_topics or a larger beta.",
                      tiny, num_topics));
  return out;
}

// Changes the counts only and leaves z[d] to the caller. A document may be taken out only of the
// cluster it was last added to; otherwise the unsigned counts wrap below zero.
void GsdmmChain::move_doc(std::size_t d, std::uint64_t k_to, bool add) {
  std::uint32_t* row = table.data() + k_to * v;
  // Fits in 32 bits because fit_gsdmm refuses a corpus with more than UINT32_MAX tokens.
  const auto len = static_cast<std::uint32_t>(lengths[d]);
  if (add) {
    ++m[k_to];
    n[k_to] += len;
    for (const WordCount& p : doc_pairs(d)) row[p.word] += p.count;
  } else {
    --m[k_to];
    n[k_to] -= len;
    for (const WordCount& p : doc_pairs(d)) row[p.word] -= p.count;
  }
}

GsdmmChain make_gsdmm_chain(std::span<const std::vector<std::uint32_t>> docs, std::size_t k, std::size_t v,
                            Progress* progress) {
  GsdmmChain s;
  const std::size_t d_count = docs.size();
  s.k = k;
  s.v = v;
  s.m.assign(k, 0);
  s.n.assign(k, 0);
  s.table.assign(k * v, 0);
  s.rows.resize(k);
  // These point into the buffer of s.table. Moving the chain keeps them valid; resizing the table
  // or copying the chain would leave the pointers on the old buffer.
  for (std::size_t c = 0; c < k; ++c) s.rows[c] = s.table.data() + c * v;
  s.z.assign(d_count, 0);
  s.lengths.resize(d_count);
  // Document d owns pairs[pair_offsets[d]] up to pair_offsets[d + 1]: documents with 2, 0 and 3
  // distinct words give offsets 0, 2, 2, 5.
  s.pair_offsets.assign(d_count + 1, 0);
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();  // a large corpus stays stoppable
  for (std::size_t d = 0; d < d_count; ++d) {
    polls.spend(8 * docs[d].size() + 16);
    // Checked once here, so that the sweeps can index the table by word without checks.
    for (std::uint32_t w : docs[d]) ensure(w < v, "corpus word ids lie below the vocabulary size");
    const std::vector<WordCount> pairs = doc_word_counts(docs[d]);
    s.pairs.insert(s.pairs.end(), pairs.begin(), pairs.end());
    s.pair_offsets[d + 1] = s.pairs.size();
    s.lengths[d] = docs[d].size();
  }
  s.scores.resize(k);
  s.weights.resize(k);
  return s;
}

// Expects each document to be counted already in cluster z[d], and leaves the chain in that state
// again. Later documents see the moves made earlier in the same sweep.
void gsdmm_sweep(GsdmmChain& s, double alpha, double beta, MultiplicativePcg128& rng, Progress* progress) {
  const double v_beta = static_cast<double>(s.v) * beta;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();  // a document scores every cluster
  for (std::size_t d = 0; d < s.z.size(); ++d) {
    polls.spend(4 * s.scores.size() * (s.doc_pairs(d).size() + 1));
    // The document must leave before it is scored, or its own words would pull it back to its
    // present cluster. If it was alone there, that cluster now scores as an empty one.
    s.move_doc(d, s.z[d], false);
    gsdmm_log_scores(s.m, s.n, s.rows, s.doc_pairs(d), s.lengths[d], alpha, beta, v_beta, s.scores);
    const double total = shifted_weights(s.scores, s.weights);
    // Scaling the draw by the total saves normalising the weights: with weights 1, 0.5, 0.5 a draw
    // of 0.6 becomes 1.2, which is past the first weight and falls in the second cluster.
    const std::uint64_t chosen = pick_by_subtraction(s.weights, uniform01(rng) * total);
    s.z[d] = chosen;
    s.move_doc(d, chosen, true);
  }
}

namespace {

// Mean over the training tokens of ln max((n_zw + beta) / (n_z + V beta), 1e-300), each token
// in its document's cluster (a NaN ratio counts as 1e-300); NaN without tokens.
double mgp_log_likelihood(const GsdmmChain& s, std::span<const std::vector<std::uint32_t>> docs, double beta,
                          double v_beta, std::uint64_t total_tokens) {
  // Returns before the division by the token count at the end.
  if (total_tokens == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::uint64_t k = s.z[d];
    const std::uint32_t* row = s.table.data() + k * s.v;
    const double denom = static_cast<double>(s.n[k]) + v_beta;
    for (std::uint32_t w : docs[d]) {
      const double ratio = (static_cast<double>(row[w]) + beta) / denom;
      // The floor keeps one vanishing ratio from making the whole mean -inf; ln 1e-300 is about
      // -690.8.
      sum += std::log(ratio > 1e-300 ? ratio : 1e-300);  // NaN fails the comparison
    }
  }
  return (1.0 / static_cast<double>(total_tokens)) * sum;
}

std::uint64_t clusters_in_use(std::span<const std::uint32_t> m) {
  std::uint64_t c = 0;
  for (std::uint32_t x : m) c += x != 0 ? 1 : 0;
  return c;
}

void write_verbose_line(std::uint64_t sweep, std::uint64_t iters, std::uint64_t clusters, double ll, double seconds) {
  const std::string line = fmt("[GSDMM] sweep {}/{}  {} clusters  ll={}  ({}s)\n", sweep, iters, clusters,
                               format_fixed(ll, 4), format_fixed(seconds > 0.0 ? seconds : 0.0, 1));
  // Flushed at once so that progress shows during the run. A failed write throws, which ends the
  // fit.
  if (std::fputs(line.c_str(), stderr) == EOF || std::fflush(stderr) == EOF)
    throw InternalError("GSDMM: cannot write the verbose line to standard error");
}

}  // namespace

// Takes the corpus by value and moves it into the result at the end. The limits are checked before
// the chain is allocated.
GsdmmFit fit_gsdmm(Corpus corpus, const GsdmmSettings& st, const GsdmmFitOptions& o, Progress& progress) {
  const std::size_t d_count = corpus.docs.size(), v = corpus.vocabulary.size();
  if (d_count == 0) throw_value_error("corpus contains no documents");
  if (v == 0) throw_value_error("corpus has documents but no tokens after preprocessing; there is nothing to cluster");
  const double v_beta = static_cast<double>(v) * st.beta;
  if (!std::isfinite(v_beta))
    throw_value_error(fmt("beta={} is too large: V*beta overflows to infinity (V={}), so the sampler's "
                          "log-denominator ln(n+V*beta) is infinite and every cluster probability collapses to NaN. "
                          "Use a beta on the order of 0.01-1.",
                          st.beta, v));
  if (st.max_topics < 2) throw_value_error("num_topics (max clusters) must be >= 2");
  const std::size_t k = st.max_topics;
  checked_size("num_topics", {k, v});
  // The cluster-word counts and the per-document cluster probabilities.
  MemoryPlan()
      .add("num_topics", {k, v}, 2 * sizeof(std::uint32_t))
      .add("num_topics", {corpus.docs.size(), k}, 2 * sizeof(double))
      .check();
  std::uint64_t total_tokens = 0;
  for (const auto& doc : corpus.docs) total_tokens += doc.size();
  // Every token and word count of a cluster is part of this total, so the bound keeps all of them
  // from overflowing.
  if (total_tokens > UINT32_MAX)
    throw_value_error(fmt("GSDMM counts tokens in 32 bits: the corpus holds {} tokens (at most {})", total_tokens,
                          std::uint64_t{UINT32_MAX}));

  GsdmmChain s = make_gsdmm_chain(corpus.docs, k, v, &progress);
  PollBudget setup(progress);  // the start over a large corpus stays stoppable

  // The start: one uniform draw per document, z = floor(u K) mod K.
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  for (std::size_t d = 0; d < d_count; ++d) {
    const double x = uniform01(rng) * static_cast<double>(k);
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, hence the cap. The
    // modulo below brings a product that rounds up to K back into range. With K = 8, a draw of
    // 0.73 gives 5.84 and cluster 5.
    const std::uint64_t cell = x >= 0x1.0p64 ? UINT64_MAX : static_cast<std::uint64_t>(x);
    s.z[d] = cell % k;
  }
  // The chain starts with zero counts, so each document has to be added before the first sweep
  // takes it out.
  for (std::size_t d = 0; d < d_count; ++d) {
    setup.spend(2 * s.lengths[d] + 1);
    s.move_doc(d, s.z[d], true);
  }
  // Taken after the setup, so the verbose seconds leave out building the chain.
  const auto started = std::chrono::steady_clock::now();

  std::vector<GsdmmTracePoint> trace;
  // Sweeps, with a trace point (and its report and verbose line) at every trace interval and
  // after the last sweep.
  struct Hooks {
    // The reference members are bound to locals and parameters of fit_gsdmm, so the hooks must not
    // outlive this call.
    GsdmmChain& s;
    const Corpus& corpus;
    const GsdmmSettings& st;
    const GsdmmFitOptions& o;
    double v_beta;
    std::uint64_t total_tokens;
    MultiplicativePcg128& rng;
    Progress& progress;
    std::chrono::steady_clock::time_point started;
    std::vector<GsdmmTracePoint>& trace;
    void sweep(std::uint64_t) { gsdmm_sweep(s, st.alpha, st.beta, rng, &progress); }
    double trace_value(std::uint64_t) { return mgp_log_likelihood(s, corpus.docs, st.beta, v_beta, total_tokens); }
    void traced(std::uint64_t sweep, double ll) {
      const std::uint64_t clusters = clusters_in_use(s.m);
      trace.push_back(GsdmmTracePoint{sweep, clusters, ll});
      progress.report(sweep, o.iters, {Metric("clusters", clusters), Metric("ll", ll)});
      if (o.verbose) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        write_verbose_line(sweep, o.iters, clusters, ll, elapsed.count());
      }
    }
  } hooks{s, corpus, st, o, v_beta, total_tokens, rng, progress, started, trace};
  GibbsSchedule schedule = schedule_of(st, o);
  // An interval of 0 is raised to 1, which traces every sweep.
  schedule.check_every = std::max<std::uint64_t>(o.trace_interval, 1);
  // With 30 sweeps and an interval of 7, sweep 30 is traced besides 7, 14, 21 and 28.
  schedule.trace_last = true;
  run_gibbs_schedule<GibbsStep::Trace>(schedule, hooks, progress);

  GsdmmModel model;
  model.max_topics = k;
  model.num_words = v;
  model.alpha = st.alpha;
  model.beta = st.beta;
  // From here on the chain is being taken apart: its counts move into the model and it can no
  // longer be swept.
  model.cluster_doc_counts = std::move(s.m);
  model.cluster_token_counts = std::move(s.n);
  model.cluster_word_counts.resize(k);
  // The table and its copy exist together during this loop, which is why the memory plan counts
  // two 32-bit values per cell.
  for (std::size_t c = 0; c < k; ++c)
    model.cluster_word_counts[c].assign(s.table.begin() + c * v, s.table.begin() + (c + 1) * v);
  // Swapping with a temporary frees the memory, where clear() would keep the capacity. It also
  // leaves s.rows dangling.
  std::vector<std::uint32_t>().swap(s.table);
  model.assignments = std::move(s.z);
  // Copied, because the fit takes the original vector further down.
  model.trace = trace;

  GsdmmFit fit;
  const std::vector<std::uint64_t> used = gsdmm_used_clusters(model.cluster_doc_counts);
  std::vector<std::uint64_t> compaction(k, UINT64_MAX);  // UINT64_MAX for an empty cluster
  // With clusters 1 and 4 in use, compaction[1] is 0 and compaction[4] is 1.
  for (std::size_t j = 0; j < used.size(); ++j) compaction[used[j]] = j;
  fit.num_topics = used.size();
  fit.topic_word = gsdmm_topic_word_rows(used, model);
  // Scores under the final counts, which include the document itself, unlike in a sweep. The
  // largest membership can therefore differ from doc_cluster, which holds the last random draw.
  fit.doc_topic = gsdmm_cluster_memberships(model, corpus.docs, progress);
  fit.doc_cluster = gsdmm_remap_assignments(model.assignments, compaction);
  fit.topic_names = default_topic_names(fit.num_topics);
  fit.trace = std::move(trace);
  // Must come after the memberships, which still read the documents.
  fit.corpus = std::move(corpus);
  fit.model = std::move(model);
  return fit;
}

}  // namespace merova
