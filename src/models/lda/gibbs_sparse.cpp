#include "models/lda/gibbs_sparse.hpp"

#include <algorithm>
#include <bit>

#include "core/base/error.hpp"

namespace merova {

void SparseScratch::resize(std::size_t k) {
  coef.assign(k, 0.0);
  smooth_term.assign(k, 0.0);
  doc_term.assign(k, 0.0);
  doc_counts.assign(k, 0);
  doc_topics.assign(k + 1, 0);  // one slot past the last topic: the set-up writes before it counts
  cell_weight.assign(k, 0.0);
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
  std::size_t list_len = 0;
  double smoothing = s.smoothing;
  // Work since the last spend on the poll budget: a cell per cell walked, K per walk over all
  // topics, one per token.
  constexpr std::uint64_t kSpendEvery = 1u << 16;
  std::uint64_t work = 0;

  // Set-up: the word ids checked once (the loop below relies on them), document counts and the
  // document bucket, summed over the document's topics in ascending order.
  ensure(*std::max_element(words.begin(), words.end()) < v, "word ids lie below the vocabulary size");
  for (std::uint32_t z : assignment) {
    ensure(z < k_total, "assignments name topics below K");
    list[list_len] = z;  // kept when z is new to the document (no branch)
    list_len += nd[z]++ == 0 ? 1 : 0;
  }
  std::sort(list, list + list_len);
  double r = 0.0;
  for (std::size_t j = 0; j < list_len; ++j) {
    const std::uint32_t t = list[j];
    const double denom = static_cast<double>(totals[t]) + beta_sum;
    coef[t] = (static_cast<double>(nd[t]) + alpha[t]) / denom;
    doc_term[t] = beta * static_cast<double>(nd[t]) / denom;
    r += doc_term[t];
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
      std::size_t pos = 0;
      while (pos < len && (row[pos] & mask) != t) ++pos;
      ensure(pos < len && row[pos] != 0, "the word row holds the token's topic");
      const std::uint32_t cell = row[pos];
      const std::uint32_t dec = (cell >> bits) == 1 ? 0 : cell - one;
      while (pos + 1 < len && row[pos + 1] > dec) {
        row[pos] = row[pos + 1];
        ++pos;
      }
      row[pos] = dec;
    }
    double q = 0.0;
    std::size_t cells = 0;
    for (; cells < len; ++cells) {
      const std::uint32_t cell = row[cells];
      if (cell == 0) break;
      const double wt = static_cast<double>(cell >> bits) * coef[cell & mask];
      cell_weight[cells] = wt;
      q += wt;
    }
    r = (r - r_removed) + doc_term[t];
    work += cells + 1;

    // Draw.
    double u = (static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53) * ((smoothing + r) + q);
    std::uint32_t k_new;
    if (q > u) {
      std::size_t pos = 0;
      for (; pos + 1 < cells; ++pos) {
        u -= cell_weight[pos];
        if (u <= 0.0) break;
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
        // The document's topics in ascending order; the last one when u stays positive. Rare
        // enough (q holds nearly all the mass) that a scan of the K counts costs less than
        // keeping a topic list per token.
        u /= beta;
        k_new = 0;
        work += k_total;
        for (std::uint32_t c = 0; c < k_total; ++c) {
          if (nd[c] == 0) continue;
          k_new = c;
          u -= static_cast<double>(nd[c]) / (static_cast<double>(totals[c]) + beta_sum);
          if (u <= 0.0) break;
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

  // Tear-down: back to the between-documents cache, once for each topic the document holds.
  for (const std::uint32_t t : assignment) {
    if (nd[t] == 0) continue;
    coef[t] = alpha[t] / (static_cast<double>(totals[t]) + beta_sum);
    doc_term[t] = 0.0;
    nd[t] = 0;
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
