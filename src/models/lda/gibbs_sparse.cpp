#include "models/lda/gibbs_sparse.hpp"

#include <algorithm>

#include "core/base/error.hpp"

namespace merova {

void SparseScratch::resize(std::size_t k) {
  coef.assign(k, 0.0);
  doc_counts.assign(k, 0);
  doc_topics.assign(k, 0);
  cell_pos.assign(k, 0);
  cell_weight.assign(k, 0.0);
  doc_topic_count = 0;
}

void prepare_sparse_sweep(SparseScratch& s, std::span<const std::uint32_t> totals, const SparsePriors& p) {
  const std::size_t k = p.num_topics;
  if (s.coef.size() != k) s.resize(k);
  double smoothing = 0.0;
  for (std::size_t t = 0; t < k; ++t) {
    const double denom = static_cast<double>(totals[t]) + p.beta_sum;
    s.coef[t] = p.alpha[t] / denom;
    smoothing += p.beta * p.alpha[t] / denom;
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
  double* coef = s.coef.data();
  std::uint32_t* nd = s.doc_counts.data();
  std::uint32_t* list = s.doc_topics.data();
  std::uint32_t* cell_pos = s.cell_pos.data();
  double* cell_weight = s.cell_weight.data();
  std::size_t list_len = 0;
  double smoothing = s.smoothing;

  // Set-up: document counts, its topic list (ascending) and the document bucket.
  for (std::uint32_t z : assignment) {
    ensure(z < k_total, "assignments name topics below K");
    if (nd[z]++ == 0) list[list_len++] = z;
  }
  std::sort(list, list + list_len);
  double r = 0.0;
  for (std::size_t j = 0; j < list_len; ++j) {
    const std::uint32_t t = list[j];
    const double denom = static_cast<double>(totals[t]) + beta_sum;
    coef[t] = (static_cast<double>(nd[t]) + alpha[t]) / denom;
    r += beta * static_cast<double>(nd[t]) / denom;
  }

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = words[i];
    const std::uint32_t t = assignment[i];
    ensure(w < rows.size(), "word ids lie below the vocabulary size");

    // Removal of the token from the document, the totals and the smoothing mass.
    const double nt_old = static_cast<double>(totals[t]);
    const double ndt_old = static_cast<double>(nd[t]);
    smoothing -= beta * alpha[t] / (nt_old + beta_sum);
    if (--nd[t] == 0) {
      std::size_t j = 0;
      while (list[j] != t) ++j;
      for (; j + 1 < list_len; ++j) list[j] = list[j + 1];
      --list_len;
    }
    --totals[t];
    const double nt_new = static_cast<double>(totals[t]);
    const double ndt_new = static_cast<double>(nd[t]);
    smoothing += beta * alpha[t] / (nt_new + beta_sum);
    coef[t] = (alpha[t] + ndt_new) / (nt_new + beta_sum);

    // Walk the word row: decrement the token's cell in place, weigh every non-zero cell.
    std::vector<std::uint32_t>& row_vec = rows[w];
    std::uint32_t* row = row_vec.data();
    const std::size_t len = row_vec.size();
    double q = 0.0;
    std::size_t cells = 0;
    bool removed = false;
    for (std::size_t pos = 0; pos < len;) {
      const std::uint32_t cell = row[pos];
      if (cell == 0) break;
      const std::uint32_t topic = cell & mask;
      if (!removed && topic == t) {
        removed = true;
        const std::uint32_t dec = (cell >> bits) == 1 ? 0 : cell - one;
        std::size_t j = pos;
        while (j + 1 < len && row[j + 1] > dec) {
          row[j] = row[j + 1];
          ++j;
        }
        row[j] = dec;
        continue;
      }
      const double wt = static_cast<double>(cell >> bits) * coef[topic];
      cell_pos[cells] = static_cast<std::uint32_t>(pos);
      cell_weight[cells] = wt;
      q += wt;
      ++cells;
      ++pos;
    }
    ensure(removed, "the word row holds the token's topic");
    r = (r - ndt_old * beta / (nt_old + beta_sum)) + ndt_new * beta / (nt_new + beta_sum);

    // Draw.
    double u = (static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53) * ((smoothing + r) + q);
    std::uint32_t k_new;
    if (q > u) {
      std::size_t j = 0;
      for (; j + 1 < cells; ++j) {
        u -= cell_weight[j];
        if (u <= 0.0) break;
      }
      std::size_t pos = cell_pos[j];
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
        u /= beta;
        k_new = list_len > 0 ? list[list_len - 1] : 0;
        for (std::size_t j = 0; j < list_len; ++j) {
          const std::uint32_t c = list[j];
          u -= static_cast<double>(nd[c]) / (static_cast<double>(totals[c]) + beta_sum);
          if (u <= 0.0) {
            k_new = c;
            break;
          }
        }
      } else {
        u = (u - r) / beta;
        k_new = static_cast<std::uint32_t>(k_total - 1);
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
    const double nk_old = static_cast<double>(totals[k_new]);
    const double ndk_old = static_cast<double>(nd[k_new]);
    smoothing -= beta * alpha[k_new] / (nk_old + beta_sum);
    if (nd[k_new]++ == 0) {
      std::size_t j = list_len;
      while (j > 0 && list[j - 1] > k_new) {
        list[j] = list[j - 1];
        --j;
      }
      list[j] = k_new;
      ++list_len;
    }
    ++totals[k_new];
    const double nk_new = static_cast<double>(totals[k_new]);
    const double ndk_new = static_cast<double>(nd[k_new]);
    coef[k_new] = (alpha[k_new] + ndk_new) / (nk_new + beta_sum);
    smoothing += beta * alpha[k_new] / (nk_new + beta_sum);
    r = r - ndk_old * beta / (nk_old + beta_sum) + ndk_new * beta / (nk_new + beta_sum);
  }

  // Tear-down: back to the between-documents cache.
  for (std::size_t j = 0; j < list_len; ++j) {
    const std::uint32_t t = list[j];
    coef[t] = alpha[t] / (static_cast<double>(totals[t]) + beta_sum);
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
  for (std::size_t d = 0; d < docs.size(); ++d) sample_doc_sparse(rows, totals.data(), assignments[d], docs[d], p, rng, s);
}

}  // namespace merova
