/*
 * Fits the biterm topic model and infers document mixtures from it. fit_btm counts the biterms by
 * formula, uses that number to plan memory and pick a count width, and only then extracts the
 * list. The list feeds a chain that is sampled on one master generator, and the final counts
 * become theta and topic_word. btm_doc_topics then reads those two estimates, so it has to run
 * after sampling. The counting, extraction and posterior loops share one window rule and must
 * change together.
 */
#include "models/short_text/btm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/vector_clones.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/short_text/btm_sampler.hpp"

namespace merova {

// Pairs come out by first position, then second, and repeats are kept. For the ids 5, 2, 5 a
// window of 2 gives (2, 5) twice; a window of 3 gives (2, 5), (5, 5), (2, 5).
void extract_biterms(std::span<const std::uint32_t> doc, std::uint64_t window, std::vector<Biterm>& out) {
  const std::size_t n = doc.size();
  if (n < 2 || window < 2) return;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // j < min(n, i + window), without forming i + window when it would wrap.
    const std::size_t end = window - 1 >= n - 1 - i ? n : i + static_cast<std::size_t>(window);
    for (std::size_t j = i + 1; j < end; ++j) {
      const std::uint32_t a = doc[i], b = doc[j];
      out.push_back(a <= b ? Biterm{a, b} : Biterm{b, a});
    }
  }
}

// Closed form of the loop in extract_biterms. With n = 5 and window = 3, m is 2: the first n - m =
// 3 positions have 2 partners each and the last two have 1 and 0, so the total is 3 * 2 + 2 * 1 /
// 2 = 7. When the window covers the whole document it is n(n - 1) / 2.
std::uint64_t count_biterms(std::uint64_t n, std::uint64_t window) {
  if (n < 2 || window < 2) return 0;
  const std::uint64_t m = window - 1;  // partners per position at most
  // Every position pairs with min(n - 1 - i, m) later ones.
  const unsigned __int128 total =
      n > m ? static_cast<unsigned __int128>(n - m) * m + static_cast<unsigned __int128>(m) * (m - 1) / 2
            : static_cast<unsigned __int128>(n) * (n - 1) / 2;
  return total > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(total);
}

std::uint64_t count_corpus_biterms(const Corpus& corpus, std::uint64_t window) {
  std::uint64_t total = 0;
  for (const auto& doc : corpus.docs) {
    const std::uint64_t b = count_biterms(doc.size(), window);
    // Compares b with the room left before adding, since the sum itself could wrap and look small.
    total = b > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + b;
  }
  return total;
}

double btm_alpha(std::optional<double> alpha, std::uint64_t num_topics) {
  return alpha ? *alpha : 50.0 / static_cast<double>(num_topics);
}

namespace {

// The weight loop, inlined into one clone per instruction set; plain IEEE divisions and
// products in the formula's order, so every clone gives the same bits.
template <class Count>
[[gnu::always_inline]] inline void topic_weights(const Count* a, const Count* b, const BtmScratch& s, double beta,
                                                 double beta2, std::size_t k, double* out) {
  const double* theta = s.theta.data();
  const double* d1 = s.d1.data();
  const double* d2 = s.d2.data();
  // out may be the cum buffer of the same scratch, as resample_biterm passes it. The loop reads
  // only theta, d1 and d2 from s, so no input is overwritten. a and b may be the same row for a
  // biterm of one word twice.
  for (std::size_t j = 0; j < k; ++j)
    out[j] = ((static_cast<double>(a[j]) + beta) / d1[j] * theta[j]) * ((static_cast<double>(b[j]) + beta2) / d2[j]);
}

}  // namespace

MEROVA_AVX2_CLONES void btm_topic_weights(const std::int32_t* a, const std::int32_t* b,
                                          const BtmScratch& s, double beta, double beta2,
                                          std::size_t k, double* out) {
  topic_weights(a, b, s, beta, beta2, k, out);
}

MEROVA_AVX2_CLONES void btm_topic_weights(const std::int64_t* a, const std::int64_t* b,
                                          const BtmScratch& s, double beta, double beta2,
                                          std::size_t k, double* out) {
  topic_weights(a, b, s, beta, beta2, k, out);
}

// Counts without an early exit, which suits vectorising and gives the first index only while the
// sums do not decrease. For sums 1, 3, 3, 6 and t = 3 it returns 1. If every sum lies below t it
// returns k, which is no valid topic, so the caller has to clamp.
MEROVA_AVX2_CLONES std::size_t btm_first_at_least(const double* cum, std::size_t k,
                                                  double t) {
  std::size_t below = 0;
  for (std::size_t j = 0; j < k; ++j) below += cum[j] < t ? 1 : 0;
  return below;
}

namespace {

// The background distribution: each word's share of the 2B biterm ends (all 0 without biterms).
std::vector<double> background_distribution(std::span<const Biterm> biterms, std::size_t v) {
  std::vector<double> bg(v, 0.0);
  // A biterm of one word twice adds 2 to that word. The biterms (0, 1) and (1, 1) over three words
  // give the counts 1, 3, 0 and the shares 0.25, 0.75, 0.
  for (const Biterm& b : biterms) bg[b.w1] += 1.0, bg[b.w2] += 1.0;
  double sum = 0.0;
  for (double x : bg) sum += x;
  // Without biterms the division would be 0 / 0 and fill the result with NaN.
  if (sum > 0.0)
    for (double& x : bg) x /= sum;
  return bg;
}

// The random start draws from master before any sweep does, so this order is part of what a seed
// reproduces.
template <class Count>
void run_chain(BtmChain<Count>& chain, const BtmOptions& o, ChaCha8& master, Progress& progress) {
  btm_initialise(chain, master);
  DenseBatch<Count, BtmScratch> batch = make_btm_batch(chain, o.num_threads);
  batch.progress = &progress;  // the sweeps poll between biterms too
  // Holds references to locals and arguments of run_chain, so it must not outlive this call.
  struct Hooks {
    BtmChain<Count>& chain;
    DenseBatch<Count, BtmScratch>& batch;
    ChaCha8& master;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { btm_sweep(chain, batch, master); }
    void report(std::uint64_t s) { progress.report(s, iters, {}); }
  } hooks{chain, batch, master, o.iters, progress};
  GibbsSchedule schedule = schedule_of(o);
  schedule.progress_interval = 1;  // a report after every sweep
  run_gibbs_schedule<GibbsStep::Report>(schedule, hooks, progress);
}

// theta and topic_word from the final counts.
template <class Count>
void estimates(const BtmChain<Count>& chain, BtmFit& fit) {
  const BtmParams& p = chain.params;
  const std::size_t k = p.num_topics, v = p.num_words;
  fit.theta.resize(k);
  fit.topic_word = Matrix(k, v);
  for (std::size_t j = 0; j < k; ++j) {
    const double n = static_cast<double>(chain.topic[j]);
    fit.theta[j] = (n + p.alpha) / p.theta_denominator;
    // Each biterm adds two word counts to its topic, hence 2n. With n = 3, V = 4 and beta = 0.5
    // the denominator is 8; the topic's word counts sum to 6, so its row sums to (6 + 4 * 0.5) / 8
    // = 1.
    const double denominator = 2.0 * n + p.v_beta;
    double* row = fit.topic_word.row(j).data();
    for (std::size_t w = 0; w < v; ++w) row[w] = (static_cast<double>(chain.word_topic[w * k + j]) + p.beta) / denominator;
  }
}

// The chain is local, so its counts and topics are released on return, before btm_doc_topics
// allocates. The second memory plan in fit_btm relies on this.
template <class Count>
void sample(const BtmParams& p, std::span<const Biterm> biterms, const BtmOptions& o, ChaCha8& master,
            Progress& progress, BtmFit& fit) {
  BtmChain<Count> chain = make_btm_chain<Count>(p, biterms);
  run_chain(chain, o, master, progress);
  estimates(chain, fit);
}

}  // namespace

BtmFit fit_btm(const Corpus& corpus, const BtmOptions& o, Progress& progress) {
  const std::size_t k = o.num_topics, v = corpus.num_words();
  ensure(k >= 2 && v >= k && o.window >= 2, "BTM fits K >= 2 topics over V >= K words with a window of at least 2");
  // The memory of the fit before anything is allocated, at each of its two peaks: the biterm
  // list and its topics beside the V x K counts and the estimates (sampling), then the list
  // beside the estimates, their word-major copy and the D x K result (the training documents'
  // posteriors). A request beyond the machine is a MemoryError naming the argument.
  const std::uint64_t num_biterms = count_corpus_biterms(corpus, o.window);
  // A word's count is at most 2B, a topic's at most B.
  const bool narrow =
      !o.wide_counts && num_biterms <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() / 2);
  // The narrow limit is 1073741823 biterms: twice that is 2147483646, which still fits a signed
  // 32-bit count.
  const std::uint64_t count_bytes = narrow ? sizeof(std::int32_t) : sizeof(std::int64_t);
  MemoryPlan sampling;
  // The extra 64-bit value per biterm is its topic in the chain.
  sampling.add("window", {num_biterms}, sizeof(Biterm) + sizeof(std::uint64_t));
  sampling.add("num_topics", {v, k}, count_bytes + sizeof(double));
  sampling.check();
  MemoryPlan posteriors;
  posteriors.add("window", {num_biterms}, sizeof(Biterm));
  // Two doubles per cell: topic_word and the word-major copy made by btm_doc_topics.
  posteriors.add("num_topics", {v, k}, 2 * sizeof(double));
  posteriors.add("num_topics", {corpus.num_docs(), k}, sizeof(double));
  posteriors.check();

  ChaCha8 master = seed_rng_from_u64<ChaCha8>(o.seed);
  std::vector<Biterm> biterms;
  // Reserving the exact count keeps push_back from growing the list past the planned size.
  biterms.reserve(num_biterms);
  for (const auto& doc : corpus.docs) {
    // Ids are checked before they index the background shares and the rows of the count table.
    for (std::uint32_t w : doc) ensure(w < v, "corpus word ids lie below the vocabulary size");
    extract_biterms(doc, o.window, biterms);
  }
  // The memory plans and the count width were chosen from the formula's number, so a longer list
  // could overflow 32-bit counts.
  ensure(biterms.size() == num_biterms, "the corpus's biterms are the ones counted");
  const std::vector<double> bg = background_distribution(biterms, v);

  BtmFit fit;
  fit.num_topics = k;
  fit.vocab_size = v;
  fit.fitted_alpha = btm_alpha(o.alpha, k);
  fit.beta = o.beta;
  fit.window = o.window;
  fit.num_biterms = biterms.size();
  fit.background = o.background;
  BtmParams p;
  p.num_topics = k;
  p.num_words = v;
  p.alpha = fit.fitted_alpha;
  p.beta = o.beta;
  p.v_beta = static_cast<double>(v) * o.beta;
  // The topic counts sum to B, so this denominator makes theta sum to 1. With K = 4, alpha = 12.5
  // and B = 10 it is 60.
  p.theta_denominator = static_cast<double>(k) * p.alpha + static_cast<double>(biterms.size());
  p.background = o.background;
  // Only a span is kept, so bg has to stay alive until sampling ends.
  p.background_dist = bg;
  if (narrow) {
    sample<std::int32_t>(p, biterms, o, master, progress, fit);
  } else {
    sample<std::int64_t>(p, biterms, o, master, progress, fit);
  }
  fit.doc_topic = btm_doc_topics(corpus.docs, fit.theta, fit.topic_word, o.window, progress, o.num_threads);
  return fit;
}

// Adds up one normalised distribution per biterm in out, then rescales the sum. Two biterms giving
// (0.8, 0.2) and (0.6, 0.4) sum to (1.4, 0.6), which becomes (0.7, 0.3). scratch needs room for K
// values as soon as the document has a pair inside the window.
void btm_doc_posterior(std::span<const std::uint32_t> doc, std::span<const double> theta, const Matrix& word_topic,
                       std::uint64_t window, std::span<double> out, std::span<double> scratch) {
  const std::size_t k = out.size();
  const double uniform = 1.0 / static_cast<double>(k);
  std::fill(out.begin(), out.end(), 0.0);
  const std::size_t n = doc.size();
  if (n == 0) {
    std::fill(out.begin(), out.end(), uniform);
    return;
  }
  if (n == 1) {
    const double* phi = word_topic.row(doc[0]).data();
    for (std::size_t z = 0; z < k; ++z) out[z] = theta[z] * phi[z];
  } else if (window >= 2) {
    double* q = scratch.data();
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t end = window - 1 >= n - 1 - i ? n : i + static_cast<std::size_t>(window);
      for (std::size_t j = i + 1; j < end; ++j) {
        // The same ordering as in extract_biterms: the factors are multiplied in one order
        // whichever word comes first, so rounding does not depend on it.
        const std::uint32_t w1 = std::min(doc[i], doc[j]), w2 = std::max(doc[i], doc[j]);
        const double* phi1 = word_topic.row(w1).data();
        const double* phi2 = word_topic.row(w2).data();
        double s = 0.0;
        for (std::size_t z = 0; z < k; ++z) {
          q[z] = (theta[z] * phi1[z]) * phi2[z];
          s += q[z];
        }
        // Dividing by s gives each biterm a total weight of 1, so pairs of frequent words do not
        // outweigh rare ones.
        if (s > 0.0)
          for (std::size_t z = 0; z < k; ++z) out[z] += q[z] / s;
      }
    }
  }
  // Still 0 when no pair contributed, for instance with two words and a window below 2; the
  // uniform fallback covers that.
  double total = 0.0;
  for (double a : out) total += a;
  if (total > 0.0) {
    for (double& a : out) a /= total;
  } else {
    std::fill(out.begin(), out.end(), uniform);
  }
}

Matrix btm_doc_topics(std::span<const std::vector<std::uint32_t>> docs, std::span<const double> theta,
                      const Matrix& topic_word, std::uint64_t window, Progress& progress,
                      std::uint64_t num_threads) {
  const std::size_t k = topic_word.rows, v = topic_word.cols;
  ensure(theta.size() == k && k >= 1, "one theta per topic-word row");
  // The posterior reads all K values of one word at a time, so the transposed copy keeps them
  // adjacent.
  Matrix word_topic(v, k);
  for (std::size_t z = 0; z < k; ++z)
    for (std::size_t w = 0; w < v; ++w) word_topic(w, z) = topic_word(z, w);
  // Every id is checked before the parallel work starts, because btm_doc_posterior uses ids as row
  // numbers.
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) ensure(w < v, "document word ids lie below the vocabulary size");
  Matrix out(docs.size(), k);
  const int team = team_size(static_cast<std::int64_t>(std::max<std::uint64_t>(num_threads, 1)), docs.size());
  // One buffer per worker, so documents handled at the same time do not share q. The team is sized
  // from the same clamped thread count that the parallel loop receives.
  std::vector<std::vector<double>> scratch(static_cast<std::size_t>(team), std::vector<double>(k));
  PollBudget polls(progress);
  parallel_for_polled(
      docs.size(), polls,
      [&](std::size_t d, int worker, PollBudget& budget) {
        // An upper estimate of the work: at most window partners per position, times K. The added
        // 1 makes an empty document cost K, for filling its row.
        budget.spend((docs[d].size() * std::max<std::uint64_t>(window, 1) + 1) * k);
        btm_doc_posterior(docs[d], theta, word_topic, window, out.row(d), scratch[static_cast<std::size_t>(worker)]);
      },
      static_cast<std::int64_t>(std::max<std::uint64_t>(num_threads, 1)), 64);
  return out;
}

}  // namespace merova
