/*
 * Runs one collapsed Gibbs sweep over all tokens, in blocks of documents. For each token, the
 * kernel takes it out of the counts, weighs every admissible topic and switch pair given the rest,
 * draws one and counts the token back in. Factors that depend only on a topic or on the document
 * are cached in scratch and refreshed whenever a count behind them changes, so weighing a word
 * costs one pass over the topics. A sweeper is made once for fixed sizes and then passed to each
 * sweep, which merges the blocks' changes into the shared tables.
 */
#include "models/keyatm/keyatm_sweep.hpp"

#include <cmath>

#include "core/base/error.hpp"
#include "core/random/uniform.hpp"

namespace merova {

// Every document gets the same pointer, so the row must outlive the result, and a change to its
// values reaches all documents.
std::vector<const double*> key_atm_shared_rows(std::size_t num_docs, const double* row) {
  return std::vector<const double*>(num_docs, row);
}

std::vector<const double*> key_atm_matrix_rows(const Matrix& m) {
  std::vector<const double*> rows(m.rows);
  for (std::size_t r = 0; r < m.rows; ++r) rows[r] = m.data.data() + r * m.cols;
  return rows;
}

// Same order as the tables in sweep_key_atm: word-topic, topic totals, keyword counts, keyword
// totals.
KeyAtmCountView key_atm_counts(KeyAtmSampler& s) {
  return {s.word_topic_counts.data, s.topic_totals, s.keyword_word_counts, s.keyword_totals};
}

// Counts come in separately from the sampler, so a block can work on its own view of the tables
// while the sampler supplies weights and priors. The topic caches are filled here from those
// counts, so the counts may afterwards change only through add and remove.
KeyAtmTokenKernel::KeyAtmTokenKernel(const KeyAtmSampler& s, const KeyAtmKeywordSlots& slots, KeyAtmCountView counts,
                                     KeyAtmKernelScratch& scratch)
    : slots_(slots),
      counts_(counts),
      scratch_(scratch),
      weights_(s.token_weights.data()),
      num_topics_(s.num_topics),
      num_keyword_topics_(s.num_keyword_topics),
      beta_(s.beta),
      beta_keyword_(s.beta_keyword),
      gamma1_(s.gamma1),
      gamma2_(s.gamma2),
      gamma_sum_(s.gamma1 + s.gamma2),
      v_beta_(static_cast<double>(s.num_types) * s.beta) {
  const std::size_t K = num_topics_;
  ensure(counts.topic_totals.size() == K && counts.keyword_totals.size() == K &&
             counts.word_topic.size() == s.num_types * K,
         "keyATM kernel: count tables have the sampler's sizes");
  scratch_.even.resize(K);
  scratch_.denom.resize(K);
  scratch_.docf.resize(K);
  scratch_.switch0.resize(K);
  scratch_.keyword_prior.resize(K);
  // The smoothing mass of a topic's keyword distribution: 5 keywords at 0.01 each give 0.05.
  for (std::size_t k = 0; k < K; ++k) scratch_.keyword_prior[k] = static_cast<double>(s.keyword_list_sizes[k]) * beta_keyword_;
  for (std::size_t k = 0; k < K; ++k) {
    // Regular topics keep this 1, since refresh_topic recomputes the factor for keyword topics
    // only.
    scratch_.switch0[k] = 1.0;
    refresh_topic(static_cast<std::uint32_t>(k));
  }
}

// Has to follow every change to either total of topic k, or later weights would use stale factors.
// The switch-0 factor is the smoothed share of non-keyword weight: with both gammas 1, n_k = 3 and
// a keyword total of 1, it is 4 / 6.
void KeyAtmTokenKernel::refresh_topic(std::uint32_t k) {
  const double n_k = counts_.topic_totals[k];
  scratch_.denom[k] = n_k + v_beta_;
  if (k < num_keyword_topics_) scratch_.switch0[k] = (gamma2_ + n_k) / ((gamma_sum_ + n_k) + counts_.keyword_totals[k]);
}

// Must come before any token of the document is handled. The counts are updated in place through
// the stored pointer, so the row has to stay valid until the next document starts.
void KeyAtmTokenKernel::start_document(std::span<double> doc_counts, const double* alpha_row) {
  ensure(doc_counts.size() == num_topics_, "keyATM kernel: a document row has K counts");
  doc_counts_ = doc_counts.data();
  alpha_row_ = alpha_row;
  for (std::size_t k = 0; k < num_topics_; ++k) scratch_.docf[k] = doc_counts_[k] + alpha_row_[k];
}

// A linear scan over the topics listing w. Finding none means that a switch-1 bucket was paired
// with a topic that does not list the word, hence the internal error.
std::size_t KeyAtmTokenKernel::slot_cell(std::uint32_t w, std::uint32_t topic, const char* what) const {
  for (std::size_t i = slots_.begin(w); i < slots_.end(w); ++i)
    if (slots_.topic[i] == topic) return slots_.cell[i];
  throw InternalError(what);
}

// Expects the bucket the token is currently counted in; any other would corrupt both the document
// row and the topic tables.
void KeyAtmTokenKernel::remove(std::uint32_t w, std::uint32_t bucket) {
  const std::uint32_t k = KeyAtmAssignments::topic_of(bucket);
  const double c = weights_[w];
  doc_counts_[k] -= c;
  // Recomputed from the count rather than decremented, so the cached sum gathers no rounding error
  // of its own.
  scratch_.docf[k] = doc_counts_[k] + alpha_row_[k];
  if (KeyAtmAssignments::switch_of(bucket)) {
    counts_.keyword_counts[slot_cell(w, k, "old s=1 but w not a keyword")] -= c;
    counts_.keyword_totals[k] -= c;
  } else {
    counts_.word_topic[static_cast<std::size_t>(w) * num_topics_ + k] -= c;
    counts_.topic_totals[k] -= c;
  }
  refresh_topic(k);
}

// The exact mirror of remove, touching the same tables with the opposite sign.
void KeyAtmTokenKernel::add(std::uint32_t w, std::uint32_t bucket) {
  const std::uint32_t k = KeyAtmAssignments::topic_of(bucket);
  const double c = weights_[w];
  doc_counts_[k] += c;
  scratch_.docf[k] = doc_counts_[k] + alpha_row_[k];
  if (KeyAtmAssignments::switch_of(bucket)) {
    counts_.keyword_counts[slot_cell(w, k, "new s=1 but w not a keyword")] += c;
    counts_.keyword_totals[k] += c;
  } else {
    counts_.word_topic[static_cast<std::size_t>(w) * num_topics_ + k] += c;
    counts_.topic_totals[k] += c;
  }
  refresh_topic(k);
}

// Entry i belongs to the word's i-th slot, not to topic i. The buffer only grows, so entries past
// the returned n are left over from other words.
std::size_t KeyAtmTokenKernel::odd_weights(std::uint32_t w) {
  const std::size_t b = slots_.begin(w), n = slots_.end(w) - b;
  if (scratch_.odd.size() < n) scratch_.odd.resize(n);
  const double* docf = scratch_.docf.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = slots_.topic[b + i];
    const double m_k = counts_.keyword_totals[k], n_k = counts_.topic_totals[k];
    // The first factor complements the switch-0 one: with both gammas 1, a keyword total of 1 and
    // n_k = 3, it is 2 / 6 against 4 / 6.
    scratch_.odd[i] = ((m_k + gamma1_) / (m_k + (n_k + gamma_sum_))) *
                      (docf[k] * ((counts_.keyword_counts[slots_.cell[b + i]] + beta_keyword_) /
                                  (m_k + scratch_.keyword_prior[k])));
  }
  return n;
}

// The slot test is compiled out for words without keywords. With slots, odd_weights must have run
// for the same word, and the slots must be ordered by topic, as j only moves forward.
template <bool WithSlots>
double KeyAtmTokenKernel::even_weights(std::uint32_t w, std::size_t n) {
  const std::size_t K = num_topics_;
  const double* row = counts_.word_topic.data() + static_cast<std::size_t>(w) * K;
  const double* docf = scratch_.docf.data();
  const double* denom = scratch_.denom.data();
  const double* switch0 = scratch_.switch0.data();
  const double* odd = scratch_.odd.data();
  const std::uint32_t* slot_topic = slots_.topic.data() + slots_.begin(w);
  double* even = scratch_.even.data();
  const double beta = beta_;
  // Multiplying by B_k = 1 leaves a regular topic's weight as it is, so one loop serves both;
  // the total runs in bucket order, each odd bucket right after its even one.
  double total = 0.0;
  for (std::size_t k = 0, j = 0; k < K; ++k) {
    const double e = (docf[k] * ((row[k] + beta) / denom[k])) * switch0[k];
    even[k] = e;
    total += e;
    if constexpr (WithSlots) {
      if (j < n && slot_topic[j] == k) total += odd[j++];
    }
  }
  return total;
}

// Weighs the word against the counts as they stand, without removing a token first. Topics that do
// not list the word get 0 in their odd bucket.
void KeyAtmTokenKernel::bucket_weights(std::uint32_t w, std::span<double> out) {
  ensure(out.size() == 2 * num_topics_, "keyATM kernel: 2K buckets");
  const std::size_t n = odd_weights(w);
  even_weights<true>(w, n);
  for (std::size_t k = 0; k < num_topics_; ++k) {
    out[2 * k] = scratch_.even[k];
    out[2 * k + 1] = 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) out[2 * slots_.topic[slots_.begin(w) + i] + 1] = scratch_.odd[i];
}

// The caller must store the returned bucket, since the counts already include it when this
// returns.
std::uint32_t KeyAtmTokenKernel::resample(std::uint32_t w, std::uint32_t bucket, MultiplicativePcg128& rng) {
  remove(w, bucket);
  const std::size_t K = num_topics_;
  const std::size_t n = slots_.end(w) - slots_.begin(w);
  // The comma matters: the odd weights are filled before even_weights adds them to the total.
  const double total = n == 0 ? even_weights<false>(w, 0) : (odd_weights(w), even_weights<true>(w, n));
  const double* even = scratch_.even.data();
  const double* odd = scratch_.odd.data();
  const std::uint32_t* slot_topic = slots_.topic.data() + slots_.begin(w);
  std::int64_t chosen = -1;
  // Also false for a NaN total, which goes to the uniform fallback along with zero and infinity.
  if (std::isfinite(total) && total > 0.0) {
    // Subtracts weights until r reaches zero. Without slots, even weights {1, 2} and a uniform of
    // 0.5 give r = 1.5, then 0.5, then -1.5, so topic 1 is chosen, bucket 2.
    double r = total * uniform01(rng);
    if (n == 0) {
      for (std::size_t k = 0; k < K && chosen < 0; ++k)
        if ((r -= even[k]) <= 0.0) chosen = static_cast<std::int64_t>(2 * k);
    } else {
      // Visits buckets in the order in which the total was summed: topic k's even bucket, then its
      // odd one if the word has a slot there.
      for (std::size_t k = 0, j = 0; k < K && chosen < 0; ++k) {
        if ((r -= even[k]) <= 0.0) {
          chosen = static_cast<std::int64_t>(2 * k);
        } else if (j < n && slot_topic[j] == k) {
          if ((r -= odd[j++]) <= 0.0) chosen = static_cast<std::int64_t>(2 * k + 1);
        }
      }
    }
    // Rounding left r > 0 after the last bucket: the last bucket with a positive weight.
    for (std::size_t t = K, j = n; chosen < 0 && t-- > 0;) {
      // The slot is consumed once its topic matches, even at zero weight, and the test then falls
      // through to the even bucket of the same topic.
      if (j > 0 && slot_topic[j - 1] == t && odd[--j] > 0.0) {
        chosen = static_cast<std::int64_t>(2 * t + 1);
      } else if (even[t] > 0.0) {
        chosen = static_cast<std::int64_t>(2 * t);
      }
    }
    ensure(chosen >= 0, "keyATM kernel: a positive total has a positive bucket");
  } else {
    // Degenerate weights: uniformly among the K even buckets and the n admissible odd ones.
    const std::uint64_t i = uniform_below(rng, K + n);
    // With K = 4 and n = 2, a draw of 5 means the word's second slot, since 5 - 4 = 1.
    chosen = i < K ? static_cast<std::int64_t>(2 * i) : static_cast<std::int64_t>(2 * slot_topic[i - K] + 1);
  }
  const auto bucket_out = static_cast<std::uint32_t>(chosen);
  add(w, bucket_out);
  return bucket_out;
}

// The table order and sizes here must match the spans in sweep_key_atm. Only the word-topic table
// is declared by rows, which is why the sweep reports each word it touches.
KeyAtmSweeper make_key_atm_sweeper(const KeyAtmSampler& s, std::size_t num_docs, std::uint64_t num_threads) {
  const std::size_t K = s.num_topics;
  KeyAtmSweeper out;
  out.batch = make_dense_batch<double, KeyAtmKernelScratch>(
      {{"num_topics", s.num_types, K, DenseFootprint::Rows, DenseMerge::SumOfChanges, 0, false},
       {"num_topics", 1, K, DenseFootprint::Whole, DenseMerge::SumMinusSnapshots, 0, true},
       {"num_topics", 1, s.keyword_word_counts.size(), DenseFootprint::Whole, DenseMerge::SumMinusSnapshots, 0, true},
       {"num_topics", 1, K, DenseFootprint::Whole, DenseMerge::SumMinusSnapshots, 0, true}},
      num_docs, num_threads);
  return out;
}

// Updates the assignments and all counts in place. Document rows are written straight into the
// sampler instead of through a block table, which relies on no two blocks sharing a document.
void sweep_key_atm(KeyAtmSweeper& sweeper, KeyAtmSampler& s, std::span<const DocIds> docs,
                   KeyAtmAssignments& assignments, const KeyAtmKeywordSlots& slots, KeyAtmPriorRows alpha_rows,
                   MultiplicativePcg128& rng) {
  const std::size_t D = docs.size();
  ensure(assignments.doc_offsets.size() == D + 1 && alpha_rows.size() == D && s.doc_topic_counts.rows == D &&
             sweeper.batch.num_items == D,
         "keyATM sweep: one assignment row, alpha row and count row per document");
  auto kernel = [&](DenseBlockView<double, KeyAtmKernelScratch>& view, MultiplicativePcg128& block_rng,
                    IndexRange range) {
    KeyAtmTokenKernel k(s, slots, {view.table(0), view.table(1), view.table(2), view.table(3)}, view.scratch());
    for (std::size_t d = range.begin; d < range.end; ++d) {
      const DocIds& doc = docs[d];
      // Work is charged by topics times tokens, and the extra 1 lets an empty document count too:
      // 10 topics and 25 tokens make 1001.
      view.spend(4 * s.doc_topic_counts.cols * doc.size() + 1);
      if (doc.empty()) continue;
      k.start_document(s.doc_topic_counts.row(d), alpha_rows[d]);
      std::uint32_t* z = assignments.buckets.data() + assignments.doc_offsets[d];
      for (std::size_t i = 0; i < doc.size(); ++i) {
        const std::uint32_t w = doc[i];
        if (i + 1 < doc.size()) k.prefetch(doc[i + 1]);
        // Reads the old bucket and overwrites it with the new one, keeping assignments in step
        // with the counts.
        z[i] = k.resample(w, z[i], block_rng);
        // Floating counts: every word of the block takes part in the merge.
        view.touch(0, w);
      }
    }
  };
  // Positions here are the indices given to view.table and view.touch, so table 0 has to stay the
  // word-topic counts.
  std::span<double> tables[] = {s.word_topic_counts.data, s.topic_totals, s.keyword_word_counts, s.keyword_totals};
  run_dense_sweep(sweeper.batch, tables, rng, kernel);
}

}  // namespace merova
