/*
 * Summarises each topic of a fitted model from its dense estimates, token assignments and corpus
 * word counts. Figures that need all topics or documents at once are gathered first, and the last
 * loop combines them topic by topic. The state is only read, and the accessors throw if a part is
 * absent.
 */
#include "models/lda/lda_diagnostics.hpp"

#include <algorithm>
#include <cmath>

#include "core/inspect/top_words.hpp"
#include "models/gibbs/queries.hpp"

namespace merova {

std::vector<TopicDiagnostics> lda_diagnostics(const LdaState& s, std::uint64_t n, Progress* progress) {
  const TopicModel& m = lda_topic_model(s);
  const Corpus& c = lda_corpus(s);
  const Matrix& tw = lda_topic_word(s);
  const Matrix& dt = lda_doc_topic(s);
  const std::size_t k_count = s.settings.num_topics, v = tw.cols;
  // The loops below index the raw arrays by k_count, so the shapes must agree first.
  ensure(tw.rows == k_count && dt.cols == k_count && m.num_topics == k_count, "validated state shapes");
  const TopLists top = rank_top_word_ids(tw, n);
  const std::vector<double> coherence = umass_coherence(c, top, k_count, progress);

  std::vector<double> colsum(v, 0.0);
  for (std::size_t k = 0; k < k_count; ++k)
    for (std::size_t w = 0; w < v; ++w) colsum[w] += tw.data[k * v + w];

  std::vector<std::uint64_t> rank1(k_count, 0);
  for (std::size_t d = 0; d < dt.rows; ++d) {
    const double* row = dt.data.data() + d * dt.cols;
    std::size_t best = 0;
    // The strict comparison gives a tie to the lower topic.
    for (std::size_t k = 1; k < k_count; ++k)
      if (row[k] > row[best]) best = k;
    ++rank1[best];
  }

  std::vector<double> entropy_sum(k_count, 0.0);
  std::vector<std::uint64_t> counts(k_count, 0);
  for (const auto& z : m.assignments) {
    for (std::uint32_t t : z) ++counts[t];
    // The first token of a topic books its count and zeroes it; later ones skip. The work follows
    // document length, not K, and counts is all zero again for the next document.
    for (std::uint32_t t : z) {
      if (counts[t] == 0) continue;
      const double x = static_cast<double>(counts[t]);
      entropy_sum[t] += x * std::log(x);
      counts[t] = 0;
    }
  }

  std::uint64_t total_words = 0;
  for (std::uint32_t x : c.word_counts) total_words += x;
  // At least 1, so a corpus without words causes no division by zero.
  const double corpus_total = static_cast<double>(std::max<std::uint64_t>(total_words, 1));

  std::vector<TopicDiagnostics> out(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    TopicDiagnostics& r = out[k];
    const double* phi = tw.data.data() + k * v;
    r.topic = k;
    r.tokens = m.topic_totals[k];
    r.coherence = coherence[k];
    if (!top[k].empty()) {
      double ex = 0.0;
      // Averages the topic's share of each top word: 0.03 out of a column sum of 0.04 adds 0.75. A
      // word with a zero column adds nothing but still counts in the divisor.
      for (std::uint32_t w : top[k])
        if (colsum[w] > 0.0) ex += phi[w] / colsum[w];
      r.exclusivity = ex / static_cast<double>(top[k].size());
    }
    double row_sum = 0.0;
    for (std::size_t w = 0; w < v; ++w) row_sum += phi[w];
    // An all-zero row keeps the defaults: 1 effective word and both distances 0.
    if (row_sum > 0.0) {
      double h = 0.0, ud = 0.0, cd = 0.0;
      for (std::size_t w = 0; w < v; ++w) {
        const double pw = phi[w] / row_sum;
        if (!(pw > 0.0)) continue;
        h -= pw * std::log(pw);
        ud += pw * std::log(pw * static_cast<double>(v));
        // Words without a corpus count are left out of this distance only, as the ratio would
        // divide by zero.
        const double cw = w < c.word_counts.size() ? c.word_counts[w] / corpus_total : 0.0;
        if (cw > 0.0) cd += pw * std::log(pw / cw);
      }
      // A row spread evenly over 8 words gives 8, and one holding a single word gives 1.
      r.effective_words = std::exp(h);
      r.uniform_dist = ud;
      r.corpus_dist = cd;
    }
    if (r.tokens > 0) {
      const double nk = static_cast<double>(r.tokens);
      // Entropy of the topic's tokens over documents, from the sum of x log x: 4 tokens split 2
      // and 2 give log 4 - (4 log 2) / 4 = log 2.
      r.document_entropy = std::log(nk) - entropy_sum[k] / nk;
    }
    r.rank1_docs = rank1[k];
    r.alpha = m.alpha[k];
    r.top_words = top[k];
  }
  return out;
}

}  // namespace merova
