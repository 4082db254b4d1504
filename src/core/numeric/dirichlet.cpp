/*
 * Condenses Gibbs counts into sparse histograms and re-estimates Dirichlet concentrations from
 * them, so that digamma differences are taken once per distinct value rather than once per count.
 * The symmetric optimisers pool their counts and iterate a fixed point from the current total,
 * ignoring the old per-component values. optimize_alpha instead takes one step per topic and
 * derives the total from alpha itself. Results overwrite the caller's prior and its sum together.
 */
#include "core/numeric/dirichlet.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/numeric/special.hpp"

namespace merova {

namespace {

// Calls f(topic, n_dk) for every non-zero document-topic count, document by document;
// topics at or beyond k are ignored.
template <class F>
void for_each_doc_topic_count(std::span<const DocIds> assignments, std::size_t k, F&& f) {
  std::vector<std::uint32_t> counts(k, 0);
  std::vector<std::uint32_t> touched;
  touched.reserve(k);
  for (const auto& z : assignments) {
    for (std::uint32_t t : z) {
      if (t >= k) continue;
      // A topic is listed only on its first occurrence, so resetting costs the document's distinct
      // topics, not k. It also means f sees topics in order of first appearance, not ascending.
      if (counts[t]++ == 0) touched.push_back(t);
    }
    for (std::uint32_t t : touched) {
      f(t, counts[t]);
      counts[t] = 0;
    }
    touched.clear();
  }
}

SparseHistogram from_dense(std::span<const std::uint32_t> h) {
  SparseHistogram out;
  for (std::size_t n = 1; n < h.size(); ++n)
    if (h[n] != 0) out.emplace_back(n, h[n]);
  return out;
}

SparseHistogram length_histogram(std::span<const DocIds> docs) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(docs.size());
  for (const auto& d : docs) lengths.push_back(d.size());
  return histogram_of(lengths);
}

}  // namespace

SparseHistogram histogram_of(std::vector<std::uint64_t>& values) {
  std::sort(values.begin(), values.end());
  SparseHistogram out;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    // After sorting, equal values are adjacent and the run length is the count: {3, 0, 3, 1} gives
    // (1, 1), (3, 2).
    if (values[i] != 0) out.emplace_back(values[i], j - i);
    i = j;
  }
  return out;
}

SparseHistogram CountHistograms::take(std::size_t group) {
  SparseHistogram out;
  std::uint64_t* row = small_.data() + group * kSmall;
  for (std::uint64_t n = 1; n < kSmall; ++n)
    if (row[n] != 0) out.emplace_back(n, std::exchange(row[n], 0));
  // add() files a zero count in this slot; it is cleared but never emitted.
  row[0] = 0;
  std::vector<std::uint64_t>& big = large_[group];
  SparseHistogram tail = histogram_of(big);
  // Every value in the tail is at least kSmall, so appending keeps the histogram ascending.
  out.insert(out.end(), tail.begin(), tail.end());
  big.clear();
  return out;
}

double digamma_histogram_sum(const SparseHistogram& h, double x) {
  double s = 0.0;
  for (const auto& [n, count] : h) s += static_cast<double>(count) * (digamma(static_cast<double>(n) + x) - digamma(x));
  return s;
}

double fixed_point_symmetric_dirichlet(const SparseHistogram& counts, const SparseHistogram& lengths,
                                       double dimension, double total) {
  double c = total;
  double next = c;
  for (int pass = 0; pass < 200; ++pass) {
    const double e = c / dimension;
    const double num = digamma_histogram_sum(counts, e);
    const double den = dimension * digamma_histogram_sum(lengths, c);
    // Every component scales by the same factor, so the total does too. An empty histogram sums to
    // 0 and leaves c as it is, which then passes the convergence test.
    next = (num > 0.0 && den > 0.0) ? std::max(c * num / den, 1e-10) : c;
    if (next >= 1e6 || !std::isfinite(next)) return std::min(1e6, std::max(1e-10, c));
    if (std::fabs(next - c) / (std::fabs(c) + 1e-12) < 1e-8) return next;
    c = next;
  }
  return next;
}

double fixed_point_symmetric_dirichlet(std::span<const std::uint32_t> counts,
                                       std::span<const std::uint32_t> lengths, double dimension, double total) {
  return fixed_point_symmetric_dirichlet(from_dense(counts), from_dense(lengths), dimension, total);
}

void optimize_alpha(std::vector<double>& alpha, double& alpha_sum, std::span<const DocIds> assignments,
                    std::span<const DocIds> docs) {
  const std::size_t k = alpha.size();
  std::uint64_t longest = 0;
  for (const auto& d : docs) longest = std::max<std::uint64_t>(longest, d.size());
  if (longest == 0 || k == 0) return;
  double a0 = 0.0;
  for (double a : alpha) a0 += a;
  const double den = digamma_histogram_sum(length_histogram(docs), a0) - 1.0;
  // Short documents can end here: a single one-token document contributes 1 / a0, so a0 = 1
  // already gives 1 - 1 = 0.
  if (!(den > 0.0)) return;

  // (topic, count) keys of every non-zero document-topic count, sorted into per-topic runs.
  std::vector<std::uint64_t> keys;
  for_each_doc_topic_count(assignments, k, [&](std::uint32_t t, std::uint32_t n) {
    // Topic in the high half, count in the low half, so one sort orders by topic and then by
    // count.
    keys.push_back((static_cast<std::uint64_t>(t) << 32) | n);
  });
  std::sort(keys.begin(), keys.end());
  std::size_t i = 0;
  double total = 0.0;
  for (std::size_t t = 0; t < k; ++t) {
    SparseHistogram h;
    // i carries over between topics; this works because the keys are sorted and every topic in
    // them is below k.
    while (i < keys.size() && (keys[i] >> 32) == t) {
      std::size_t j = i;
      while (j < keys.size() && keys[j] == keys[i]) ++j;
      h.emplace_back(keys[i] & 0xffffffffu, j - i);
      i = j;
    }
    const double num = digamma_histogram_sum(h, alpha[t]) + 1.001;
    const double next = alpha[t] * num / den;
    // NaN is tested first because std::max(next, 1e-10) would return it.
    alpha[t] = std::isnan(next) ? 1e-10 : std::max(next, 1e-10);
  }
  for (double a : alpha) total += a;
  alpha_sum = total;
}

void optimize_symmetric_alpha(std::vector<double>& alpha, double& alpha_sum, std::span<const DocIds> assignments,
                              std::span<const DocIds> docs) {
  const std::size_t k = alpha.size();
  std::vector<std::uint64_t> values;
  for_each_doc_topic_count(assignments, k, [&](std::uint32_t, std::uint32_t n) { values.push_back(n); });
  const double x = fixed_point_symmetric_dirichlet(histogram_of(values), length_histogram(docs),
                                                   static_cast<double>(k), alpha_sum);
  alpha_sum = x;
  for (double& a : alpha) a = x / static_cast<double>(k);
}

void optimize_beta(double& beta, double& beta_sum, std::span<const DocIds> word_rows, std::uint32_t topic_bits,
                   std::span<const std::uint32_t> topic_totals, std::uint64_t num_words) {
  std::vector<std::uint64_t> cells;
  for (const auto& row : word_rows)
    for (std::uint32_t e : row) {
      // Stopping here matters: entries after the first zero are not counts.
      if (e == 0) break;
      cells.push_back(e >> topic_bits);
    }
  // A widened copy, since histogram_of sorts in place and the caller's totals must keep their
  // topic order.
  std::vector<std::uint64_t> totals(topic_totals.begin(), topic_totals.end());
  // Topics act as the observations here: their totals are the lengths, and the vocabulary size is
  // the dimension.
  const double x = fixed_point_symmetric_dirichlet(histogram_of(cells), histogram_of(totals),
                                                   static_cast<double>(num_words), beta_sum);
  beta_sum = x;
  beta = x / static_cast<double>(num_words);
}

}  // namespace merova
