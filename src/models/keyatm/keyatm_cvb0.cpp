/*
 * Fits the keyword topic model by deterministic soft updates (CVB0) after a random start. Each
 * distinct word of a document splits its weight between the K ordinary topics, in r, and the
 * topics that list it as a keyword, in q. make_entries lays out the words, and random splits fill
 * the count tables. Each sweep then takes one entry out through apply_entry, recomputes its split
 * from the remaining counts and puts it back. Up to rounding, the tables equal the sum of all
 * splits between entries, so a split may change only while its entry is out.
 */
#include "models/keyatm/keyatm_cvb0.hpp"

#include <algorithm>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {
namespace {

// Every document's distinct words by ascending id with their summed weights.
struct Entries {
  // Document d owns entries doc_offsets[d] up to, but not including, doc_offsets[d + 1]; an empty
  // document gets an empty range.
  std::vector<std::size_t> doc_offsets;  // D + 1
  std::vector<std::uint32_t> word;
  std::vector<double> weight;
  std::vector<std::size_t> slot_offsets;  // per entry into the q values; entries + 1
};

Entries make_entries(std::span<const DocIds> docs, const KeyAtmSampler& s, const KeyAtmKeywordSlots& slots) {
  Entries e;
  e.doc_offsets.assign(docs.size() + 1, 0);
  std::vector<double> acc(s.num_types, 0.0);
  std::vector<std::uint8_t> seen(s.num_types, 0);
  std::vector<std::uint32_t> words;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    words.clear();
    for (std::uint32_t w : docs[d]) {
      // A separate flag is needed because a word of weight 0 leaves acc at 0 and would be listed
      // again. With weights 1.5 for word 5 and 1 for word 2, the document 5, 2, 5 gives the
      // entries (2, 1) and (5, 3).
      if (!seen[w]) seen[w] = 1, words.push_back(w);
      acc[w] += s.token_weights[w];
    }
    std::sort(words.begin(), words.end());
    for (std::uint32_t w : words) {
      e.word.push_back(w);
      e.weight.push_back(acc[w]);
      acc[w] = 0.0;
      seen[w] = 0;
    }
    e.doc_offsets[d + 1] = e.word.size();
  }
  // Running sum of slots per entry: words with 0, 2 and 1 keyword slots give offsets 0, 0, 2, 3,
  // so a word that is no keyword owns no q values.
  e.slot_offsets.assign(e.word.size() + 1, 0);
  for (std::size_t i = 0; i < e.word.size(); ++i)
    e.slot_offsets[i + 1] = e.slot_offsets[i] + (slots.end(e.word[i]) - slots.begin(e.word[i]));
  return e;
}

// Adds (sign +1) or removes (sign -1) an entry's expected contributions.
void apply_entry(KeyAtmSampler& s, const KeyAtmKeywordSlots& slots, double* ndk, std::uint32_t w, double c,
                 const double* r, const double* q, bool add) {
  const std::size_t K = s.num_topics;
  double* nkw = s.word_topic_counts.data.data() + static_cast<std::size_t>(w) * K;
  for (std::size_t k = 0; k < K; ++k) {
    const double v = c * r[k];
    if (add) {
      ndk[k] += v, nkw[k] += v, s.topic_totals[k] += v;
    } else {
      ndk[k] -= v, nkw[k] -= v, s.topic_totals[k] -= v;
    }
  }
  // q[j] belongs to the word's j-th slot, so this walk must keep the order used when q is
  // computed. The document count takes both routes together, while topic_totals takes just the r
  // part and keyword_totals just the q part.
  for (std::size_t i = slots.begin(w), j = 0; i < slots.end(w); ++i, ++j) {
    const std::uint32_t k = slots.topic[i];
    const double v = c * q[j];
    if (add) {
      ndk[k] += v, s.keyword_word_counts[slots.cell[i]] += v, s.keyword_totals[k] += v;
    } else {
      ndk[k] -= v, s.keyword_word_counts[slots.cell[i]] -= v, s.keyword_totals[k] -= v;
    }
  }
}

}  // namespace

KeyAtmFit fit_key_atm_cvb0(KeyAtmFitOptions o, Progress& progress) {
  if (!key_atm_positive_finite(o.alpha)) throw InternalError(fmt("alpha must be finite and positive (got {})", o.alpha));
  const std::span<const DocIds> docs = o.corpus.docs;
  KeyAtmBuild b = build_key_atm_state(docs, o.vocab_size, o.num_topics, o.keyword_ids, o.alpha, o.beta,
                                      o.beta_keyword, o.gamma1, o.gamma2, o.weighting, o.rng);
  KeyAtmSampler& s = b.sampler;
  const KeyAtmKeywordSlots& slots = b.word_keyword_slots;
  const std::size_t K = s.num_topics, D = docs.size();
  const Entries e = make_entries(docs, s, slots);
  const std::size_t n_entries = e.word.size();
  // r is dense, one double per entry and topic: a million entries with 100 topics take 800 MB, so
  // the product is checked before allocating.
  checked_size("num_topics", {n_entries, K, sizeof(double)});
  std::vector<double> r(n_entries * K);
  std::vector<double> q(e.slot_offsets[n_entries]);
  // Counts left by the builder must go, since apply_entry only adds and subtracts and would carry
  // them through every sweep.
  std::fill(s.doc_topic_counts.data.begin(), s.doc_topic_counts.data.end(), 0.0);
  std::fill(s.word_topic_counts.data.begin(), s.word_topic_counts.data.end(), 0.0);
  std::fill(s.topic_totals.begin(), s.topic_totals.end(), 0.0);
  std::fill(s.keyword_word_counts.begin(), s.keyword_word_counts.end(), 0.0);
  std::fill(s.keyword_totals.begin(), s.keyword_totals.end(), 0.0);

  for (std::size_t d = 0; d < D; ++d) {
    double* ndk = s.doc_topic_counts.row(d).data();
    for (std::size_t i = e.doc_offsets[d]; i < e.doc_offsets[d + 1]; ++i) {
      double* ri = r.data() + i * K;
      double* qi = q.data() + e.slot_offsets[i];
      const std::size_t nq = e.slot_offsets[i + 1] - e.slot_offsets[i];
      double sum = 0.0;
      // The 1e-6 keeps each share and the sum above 0 even for zero draws. r and q are normalised
      // together, so an entry adds exactly its weight, up to rounding.
      for (std::size_t k = 0; k < K; ++k) sum += (ri[k] = uniform01(o.rng) + 1e-6);
      for (std::size_t j = 0; j < nq; ++j) sum += (qi[j] = uniform01(o.rng) + 1e-6);
      for (std::size_t k = 0; k < K; ++k) ri[k] /= sum;
      for (std::size_t j = 0; j < nq; ++j) qi[j] /= sum;
      apply_entry(s, slots, ndk, e.word[i], e.weight[i], ri, qi, true);
    }
  }

  const double alpha = o.alpha, beta = o.beta, bk = o.beta_keyword, g1 = o.gamma1, g2 = o.gamma2;
  const double v_beta = static_cast<double>(s.num_types) * beta;
  std::vector<double> keyword_prior(K);
  for (std::size_t k = 0; k < K; ++k) keyword_prior[k] = static_cast<double>(s.keyword_list_sizes[k]) * bk;
  // Repeated adding and subtracting can leave a count slightly below 0 through rounding, and a
  // negative share would spoil the normalisation.
  auto clean = [](double v) { return v > 0.0 ? v : 0.0; };  // negatives and NaN to 0
  run_polled_sweeps(o.iters, progress, [&](std::uint64_t) {
    for (std::size_t d = 0; d < D; ++d) {
      double* ndk = s.doc_topic_counts.row(d).data();
      for (std::size_t i = e.doc_offsets[d]; i < e.doc_offsets[d + 1]; ++i) {
        const std::uint32_t w = e.word[i];
        const double c = e.weight[i];
        double* ri = r.data() + i * K;
        double* qi = q.data() + e.slot_offsets[i];
        // ri and qi must still hold the values last added, so that this takes off the same
        // amounts; the new split is then computed without the entry's own weight.
        apply_entry(s, slots, ndk, w, c, ri, qi, false);
        const double* nkw = s.word_topic_counts.row(w).data();
        double sum = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
          const double n_k = s.topic_totals[k];
          // Expected share of topic k's tokens on the ordinary route. With g1 = g2 = 1, 30
          // ordinary and 10 keyword tokens it is 31 / 42, and the keyword route below gets the
          // other 11 / 42. Topics without keywords have one route, hence 1.
          const double f = k < s.num_keyword_topics ? (g2 + n_k) / (((g1 + g2) + n_k) + s.keyword_totals[k]) : 1.0;
          ri[k] = clean((((ndk[k] + alpha) * (nkw[k] + beta)) / (n_k + v_beta)) * f);
          sum += ri[k];
        }
        for (std::size_t si = slots.begin(w), j = 0; si < slots.end(w); ++si, ++j) {
          const std::uint32_t k = slots.topic[si];
          const double m_k = s.keyword_totals[k], n_k = s.topic_totals[k];
          qi[j] = clean(((((ndk[k] + alpha) * (s.keyword_word_counts[slots.cell[si]] + bk)) / (m_k + keyword_prior[k])) *
                         (m_k + g1)) /
                        (((m_k + n_k) + g1) + g2));
          sum += qi[j];
        }
        const std::size_t nq = e.slot_offsets[i + 1] - e.slot_offsets[i];
        // When every score is 0 the shares become 0 too: the entry adds nothing now and the next
        // removal takes off nothing, so tables and shares stay in step.
        const double scale = sum > 0.0 ? 1.0 / sum : 0.0;
        for (std::size_t k = 0; k < K; ++k) ri[k] = sum > 0.0 ? ri[k] * scale : 0.0;
        for (std::size_t j = 0; j < nq; ++j) qi[j] = sum > 0.0 ? qi[j] * scale : 0.0;
        // The new split is visible to the very next entry, so the result depends on the order of
        // documents and words, and the loop cannot be run in parallel without changing it.
        apply_entry(s, slots, ndk, w, c, ri, qi, true);
      }
    }
  });
  return {std::move(s), std::move(o.corpus)};
}

}  // namespace merova
