#include "models/gibbs/gibbs_sparse.hpp"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/error.hpp"

namespace merova {

void SparseScratch::resize(std::size_t k) {
  coef.assign(k, 0.0);
  smooth_term.assign(k, 0.0);
  doc_term.assign(k, 0.0);
  doc_counts.assign(k, 0);
  doc_topics.assign(k + 1, 0);  // one slot past the last topic: the set-up writes before it counts
  cell_weight.assign(k + 3, 0.0);  // the draw's walk reads up to three weights past a row
  topic_set.assign(k <= kBitmapTopics ? (k + 63) / 64 : 0, 0);
}

void prepare_sparse_sweep(SparseScratch& s, std::span<const std::uint32_t> totals, const SparsePriors& p) {
  const std::size_t k = p.num_topics;
  if (s.coef.size() != k) s.resize(k);
  double smoothing = 0.0;
  for (std::size_t t = 0; t < k; ++t) {
    const double denom = static_cast<double>(totals[t]) + p.beta_sum;
    s.coef[t] = p.alpha[t] / denom;
    s.smooth_term[t] = p.beta * p.alpha[t] / denom;
    smoothing += s.smooth_term[t];
  }
  s.smoothing = smoothing;
}

namespace {

// Position of the first cell of a row whose topic is t (a zero slot reads as topic 0), or len.
// Four cells are compared at a time: the token's cell is nearly always among the first four (the
// heavy cells hold most tokens), so the loop seldom runs twice and its exit is well predicted.
inline std::size_t find_topic(const std::uint32_t* row, std::size_t len, std::uint32_t t, std::uint32_t mask) {
  std::size_t pos = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(t));
  const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
  for (; pos + 4 <= len; pos += 4) {
    const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + pos));
    const int hits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(cells, m), want)));
    if (hits != 0) return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hits)));
  }
#endif
  while (pos < len && (row[pos] & mask) != t) ++pos;
  return pos;
}

}  // namespace

void sample_doc_sparse(std::vector<std::vector<std::uint32_t>>& rows, std::uint32_t* totals, DocIds& assignment,
                       const DocIds& words, const SparsePriors& p, MultiplicativePcg128& rng, SparseScratch& s) {
  const std::size_t n = words.size();
  if (n == 0) return;
  ensure(assignment.size() == n, "assignments cover the document");
  const double* alpha = p.alpha;
  const double beta = p.beta, beta_sum = p.beta_sum;
  const std::uint32_t mask = p.topic_mask, bits = p.topic_bits;
  const std::uint32_t one = std::uint32_t{1} << bits;
  const std::size_t k_total = p.num_topics;
  const std::size_t v = rows.size();
  std::vector<std::uint32_t>* row_vecs = rows.data();
  double* coef = s.coef.data();
  double* smooth_term = s.smooth_term.data();
  double* doc_term = s.doc_term.data();
  std::uint32_t* nd = s.doc_counts.data();
  std::uint32_t* list = s.doc_topics.data();
  double* cell_weight = s.cell_weight.data();
  // Up to kBitmapTopics topics the document's topics are kept as a bit set: set as tokens join
  // them, read in ascending order without a sort, and cleared at the tear-down.
  std::uint64_t* topic_set = s.topic_set.data();
  const bool use_set = !s.topic_set.empty();
  std::size_t list_len = 0;
  double smoothing = s.smoothing;
  // Work since the last spend on the poll budget: a cell per cell walked, K per walk over all
  // topics, one per token.
  constexpr std::uint64_t kSpendEvery = 1u << 16;
  std::uint64_t work = 0;

  // Set-up: the word ids checked once (the loop below relies on them), document counts and the
  // document bucket, summed over the document's topics in ascending order.
  ensure(*std::max_element(words.begin(), words.end()) < v, "word ids lie below the vocabulary size");
  double r = 0.0;
  const auto set_up_topic = [&](std::uint32_t t) {
    const double denom = static_cast<double>(totals[t]) + beta_sum;
    coef[t] = (static_cast<double>(nd[t]) + alpha[t]) / denom;
    doc_term[t] = beta * static_cast<double>(nd[t]) / denom;
    r += doc_term[t];
  };
  if (use_set) {
    for (std::uint32_t z : assignment) {
      ensure(z < k_total, "assignments name topics below K");
      ++nd[z];
      topic_set[z >> 6] |= std::uint64_t{1} << (z & 63);
    }
    const std::size_t set_words = s.topic_set.size();
    for (std::size_t j = 0; j < set_words; ++j)
      for (std::uint64_t b = topic_set[j]; b != 0; b &= b - 1)
        set_up_topic(static_cast<std::uint32_t>(j * 64 + static_cast<std::size_t>(std::countr_zero(b))));
  } else {
    for (std::uint32_t z : assignment) {
      ensure(z < k_total, "assignments name topics below K");
      list[list_len] = z;  // kept when z is new to the document (no branch)
      list_len += nd[z]++ == 0 ? 1 : 0;
    }
    std::sort(list, list + list_len);
    for (std::size_t j = 0; j < list_len; ++j) set_up_topic(list[j]);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = words[i];
    const std::uint32_t t = assignment[i];
    // The next token's row is read right after this draw: start fetching it.
    // (Near the end the last token's row stands in: no branch.)
    __builtin_prefetch(row_vecs[words[std::min(i + 2, n - 1)]].data());
    __builtin_prefetch(row_vecs + words[std::min(i + 4, n - 1)]);

    // Removal of the token from the document, the totals and the smoothing mass. The
    // per-topic terms of the smoothing and document buckets are kept beside the counts, so
    // each is divided out once per change of its counts.
    smoothing -= smooth_term[t];
    const double r_removed = doc_term[t];
    --nd[t];
    --totals[t];
    {
      const double denom = static_cast<double>(totals[t]) + beta_sum;
      const double ndt = static_cast<double>(nd[t]);
      smooth_term[t] = beta * alpha[t] / denom;
      smoothing += smooth_term[t];
      coef[t] = (alpha[t] + ndt) / denom;
      // 0 once the document holds no more of topic t; selected without a branch.
      const double term = ndt * beta / denom;
      doc_term[t] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(term) & (std::uint64_t{0} - (nd[t] != 0 ? 1u : 0u)));
    }

    // The word row: the token's cell decremented and moved back past the larger cells that
    // follow it (past every non-zero cell when its count reached 0), then every non-zero cell
    // weighed in the row's new order, q summing the weights in that order. That is the order in
    // which a walk that decrements the cell as it passes visits the cells.
    std::vector<std::uint32_t>& row_vec = row_vecs[w];
    std::uint32_t* row = row_vec.data();
    const std::size_t len = row_vec.size();
    {
      // The token's cell lies before the first zero slot (a zero slot reads as topic 0, so the
      // check after the scan also catches a topic-0 token without its cell).
      std::size_t pos = find_topic(row, len, t, mask);
      ensure(pos < len && row[pos] != 0, "the word row holds the token's topic");
      const std::uint32_t cell = row[pos];
      const std::uint32_t dec = (cell >> bits) == 1 ? 0 : cell - one;
      while (pos + 1 < len && row[pos + 1] > dec) {
        row[pos] = row[pos + 1];
        ++pos;
      }
      row[pos] = dec;
    }
    // Four cells at a time while the row has four more slots: a zero slot weighs 0 (count 0),
    // and q + 0 is q, so the sum is that of the non-zero cells alone; the non-zero cells come
    // first, so a group whose last cell is 0 ends the row.
    double q = 0.0;
    std::size_t cells = 0;
    const auto weigh = [&](std::size_t j) {
      const std::uint32_t cell = row[j];
      const double wt = static_cast<double>(cell >> bits) * coef[cell & mask];
      cell_weight[j] = wt;
      return wt;
    };
    for (; cells + 4 <= len; cells += 4) {
      q += weigh(cells);
      q += weigh(cells + 1);
      q += weigh(cells + 2);
      q += weigh(cells + 3);
      if (row[cells + 3] == 0) break;
    }
    if (cells + 4 <= len) {
      cells += static_cast<std::size_t>(row[cells] != 0) + static_cast<std::size_t>(row[cells + 1] != 0) +
               static_cast<std::size_t>(row[cells + 2] != 0);
    } else {
      for (; cells < len; ++cells) {
        if (row[cells] == 0) break;
        q += weigh(cells);
      }
    }
    r = (r - r_removed) + doc_term[t];
    work += cells + 1;

    // Draw.
    double u = (static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53) * ((smoothing + r) + q);
    std::uint32_t k_new;
    if (q > u) {
      // The walk subtracts the weights in row order and takes the first cell after which u <= 0,
      // the last cell when u stays positive. Since every weight is >= 0, u only falls: the
      // cell taken is the number of positive values among the running u's, counted four at a
      // time (no branch per cell; the scratch holds three weights past the row, which only
      // ever follow a u <= 0 or lie past the last cell).
      const std::size_t last = cells - 1;  // q > u >= 0: the row holds a cell
      std::size_t pos = 0;
      for (;;) {
        const double u1 = u - cell_weight[pos];
        const double u2 = u1 - cell_weight[pos + 1];
        const double u3 = u2 - cell_weight[pos + 2];
        const double u4 = u3 - cell_weight[pos + 3];
        if (u4 > 0.0 && pos + 4 < last) {
          u = u4;
          pos += 4;
          continue;
        }
        pos = std::min(pos + static_cast<std::size_t>(u1 > 0.0) + static_cast<std::size_t>(u2 > 0.0) +
                           static_cast<std::size_t>(u3 > 0.0) + static_cast<std::size_t>(u4 > 0.0),
                       last);
        break;
      }
      const std::uint32_t cell = row[pos] + one;
      k_new = cell & mask;
      while (pos > 0 && row[pos - 1] < cell) {
        row[pos] = row[pos - 1];
        --pos;
      }
      row[pos] = cell;
    } else {
      u -= q;
      if (r > u) {
        // The document's topics in ascending order; the last one when u stays positive.
        u /= beta;
        k_new = 0;
        const auto step = [&](std::uint32_t c) {
          if (nd[c] == 0) return false;
          k_new = c;
          u -= static_cast<double>(nd[c]) / (static_cast<double>(totals[c]) + beta_sum);
          return u <= 0.0;
        };
        if (use_set) {
          // The set holds every topic with n_dk > 0 (and some the document has left).
          work += k_total;
          bool done = false;
          for (std::size_t j = 0; j < s.topic_set.size() && !done; ++j)
            for (std::uint64_t b = topic_set[j]; b != 0 && !done; b &= b - 1)
              done = step(static_cast<std::uint32_t>(j * 64 + static_cast<std::size_t>(std::countr_zero(b))));
        } else {
          work += k_total;
          for (std::uint32_t c = 0; c < k_total; ++c)
            if (step(c)) break;
        }
      } else {
        u = (u - r) / beta;
        k_new = static_cast<std::uint32_t>(k_total - 1);
        work += k_total;
        for (std::size_t c = 0; c < k_total; ++c) {
          u -= alpha[c] / (static_cast<double>(totals[c]) + beta_sum);
          if (u <= 0.0) {
            k_new = static_cast<std::uint32_t>(c);
            break;
          }
        }
      }
      row_add(row_vec, k_new, mask, bits);
    }

    // Addition of the token under its new topic.
    assignment[i] = k_new;
    if (use_set) topic_set[k_new >> 6] |= std::uint64_t{1} << (k_new & 63);
    smoothing -= smooth_term[k_new];
    const double r_added = doc_term[k_new];
    ++nd[k_new];
    ++totals[k_new];
    {
      const double denom = static_cast<double>(totals[k_new]) + beta_sum;
      const double ndk = static_cast<double>(nd[k_new]);
      coef[k_new] = (alpha[k_new] + ndk) / denom;
      smooth_term[k_new] = beta * alpha[k_new] / denom;
      smoothing += smooth_term[k_new];
      doc_term[k_new] = ndk * beta / denom;
    }
    r = r - r_added + doc_term[k_new];

    if (work >= kSpendEvery) [[unlikely]] {
      if (s.polls) s.polls->spend(work);
      work = 0;
      // The rest of the document is left as it is: the batch is being given up.
      if (s.stop && s.stop->load(std::memory_order_relaxed)) break;
    }
  }
  if (s.polls && work > 0) s.polls->spend(work);

  // Tear-down: back to the between-documents cache, once for each topic the document holds. A
  // topic the document has left already holds alpha_k / (n_k + beta_sum) and a zero document
  // term (its counts have not changed since), so the set's topics are all reset alike.
  const auto tear_down = [&](std::uint32_t t) {
    coef[t] = alpha[t] / (static_cast<double>(totals[t]) + beta_sum);
    doc_term[t] = 0.0;
    nd[t] = 0;
  };
  if (use_set) {
    for (std::size_t j = 0; j < s.topic_set.size(); ++j) {
      for (std::uint64_t b = topic_set[j]; b != 0; b &= b - 1)
        tear_down(static_cast<std::uint32_t>(j * 64 + static_cast<std::size_t>(std::countr_zero(b))));
      topic_set[j] = 0;
    }
  } else {
    for (const std::uint32_t t : assignment)
      if (nd[t] != 0) tear_down(t);
  }
  s.smoothing = smoothing;
}

void sample_docs_sparse(std::vector<std::vector<std::uint32_t>>& rows, std::vector<std::uint32_t>& totals,
                        std::span<DocIds> assignments, std::span<const DocIds> docs, const SparsePriors& p,
                        MultiplicativePcg128& rng, SparseScratch& s) {
  ensure(assignments.size() == docs.size(), "one assignment sequence per document");
  ensure(totals.size() == p.num_topics, "totals hold K topics");
  prepare_sparse_sweep(s, totals, p);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    if (s.stop && s.stop->load(std::memory_order_relaxed)) return;
    sample_doc_sparse(rows, totals.data(), assignments[d], docs[d], p, rng, s);
  }
}

}  // namespace merova
