/*
 * Turns documents of word ids into starting topic rows by way of anchor words. One pass over the
 * documents adds up co-occurrence statistics, a row per word, exact or randomly projected; the
 * rows are then normalised and K of them chosen greedily as anchors. Selection eats into a
 * residual copy, while the Gram matrix and the recovery read the untouched normalised rows.
 * Recovery expresses each remaining word as a mixture of anchors, and the mixtures, weighted by
 * word frequency, are smoothed into the output.
 */
#include "core/numeric/spectral.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/vector_ops.hpp"
#include "core/random/chacha.hpp"

namespace merova {
namespace {

// The projection generator's key: a constant of the library, independent of any seed.
constexpr char kProjectionKey[] = "merova-spectral-projection-key-1";
static_assert(sizeof kProjectionKey == 33);

// Distinct words of a document, ascending, with counts (reuses the caller's buffers).
void count_words(const std::vector<std::uint32_t>& doc, std::vector<std::uint32_t>& sorted,
                 std::vector<std::pair<std::uint32_t, double>>& counts) {
  sorted.assign(doc.begin(), doc.end());
  std::sort(sorted.begin(), sorted.end());
  counts.clear();
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    counts.emplace_back(sorted[i], static_cast<double>(j - i));
    i = j;
  }
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

}  // namespace

void project_out_anchor(Matrix& m, std::size_t a) {
  const std::size_t width = m.cols;
  // A copy is needed because the loop below also rewrites row a itself.
  std::vector<double> v(m.row(a).begin(), m.row(a).end());
  const double norm = std::sqrt(dot(v.data(), v.data(), width));
  // Written as a negation so that a NaN norm returns here too.
  if (!(norm > 1e-12)) return;
  for (double& x : v) x = x / norm;
  for (std::size_t r = 0; r < m.rows; ++r) {
    double* row = m.data.data() + r * width;
    const double d = dot(row, v.data(), width);
    for (std::size_t j = 0; j < width; ++j) row[j] -= d * v[j];
  }
}

std::optional<Matrix> spectral_init(std::span<const std::vector<std::uint32_t>> docs, std::size_t k,
                                    std::size_t v, std::size_t projection_threshold, Progress& progress) {
  if (v < k) return std::nullopt;
  PollBudget budget(progress);
  const bool projected = v > projection_threshold;
  const std::size_t width = projected ? kSpectralProjectionWidth : v;

  std::vector<double> occurrences(v, 0.0);
  double total = 0.0;
  // S and the residual copy M: both sized from V, so checked before allocating.
  checked_size("spectral statistics", {v, width, 2});
  Matrix s(v, width, 0.0);
  Matrix proj;
  std::vector<double> row_total;
  if (projected) {
    checked_size("spectral projection", {v, width});
    proj = Matrix(v, width);
    row_total.assign(v, 0.0);
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(kProjectionKey[i]);
    ChaCha8 rng = ChaCha8::from_key_bytes(key);
    // One draw per entry in storage order, its top bit choosing the sign. The magnitude is
    // 1/sqrt(1024), which gives each projection row unit length, so it has to change together with
    // kSpectralProjectionWidth.
    for (double& x : proj.data) x = (rng.next_u32() >> 31) != 0 ? 1.0 / 32.0 : -1.0 / 32.0;
  }

  std::size_t multi_token_docs = 0;
  std::vector<std::uint32_t> sorted;
  std::vector<std::pair<std::uint32_t, double>> counts;
  std::vector<double> p(width);
  for (const auto& doc : docs) {
    for (std::uint32_t w : doc) {
      ensure(w < v, "spectral_init: word id out of range");
      occurrences[w] += 1.0;
      total += 1.0;
    }
    const std::size_t n = doc.size();
    budget.spend(n);
    // A single token forms no pair, yet it has already been counted in occurrences and so still
    // shapes the word frequencies.
    if (n < 2) continue;
    ++multi_token_docs;
    count_words(doc, sorted, counts);
    budget.spend(counts.size() * (projected ? 2 * width : counts.size()));
    const double nd = static_cast<double>(n);
    // One over the number of ordered token pairs, so a document adds a total of 1 to the exact
    // statistics whatever its length. For {3, 3, 5}, f = 1/6: row 3 gets 2/6 in column 3 and 2/6
    // in column 5, row 5 gets 2/6 in column 3.
    const double f = 1.0 / ((nd - 1.0) * nd);
    if (!projected) {
      for (const auto& [w, cw] : counts) {
        double* row = s.data.data() + static_cast<std::size_t>(w) * width;
        for (const auto& [w2, cw2] : counts) {
          if (w2 == w)
            row[w] += (cw * (cw - 1.0)) * f;
          else
            row[w2] += (cw * cw2) * f;
        }
      }
    } else {
      std::fill(p.begin(), p.end(), 0.0);
      for (const auto& [w, cw] : counts) {
        const double* r = proj.data.data() + static_cast<std::size_t>(w) * width;
        for (std::size_t j = 0; j < width; ++j) p[j] += cw * r[j];
      }
      for (const auto& [w, cw] : counts) {
        const double* r = proj.data.data() + static_cast<std::size_t>(w) * width;
        double* row = s.data.data() + static_cast<std::size_t>(w) * width;
        const double scale = cw * f;
        // p sums the projections of all the document's tokens; taking r off once leaves the other
        // n - 1, which matches the cw - 1 of the exact diagonal without forming a V-wide row.
        for (std::size_t j = 0; j < width; ++j) row[j] += (p[j] - r[j]) * scale;
        // The signed entries no longer add up to the row's mass, so it is tracked apart: cw (n -
        // 1) / (n (n - 1)) = cw / n.
        row_total[w] += cw / nd;
      }
    }
  }
  if (multi_token_docs == 0 || total == 0.0) return std::nullopt;

  // Normalise the rows; words that never co-occur keep zero rows.
  for (std::size_t w = 0; w < v; ++w) {
    double* row = s.data.data() + w * width;
    double denom;
    if (!projected) {
      denom = 0.0;
      for (std::size_t j = 0; j < width; ++j) denom += row[j];
    } else {
      denom = row_total[w];
    }
    if (denom > 0.0)
      for (std::size_t j = 0; j < width; ++j) row[j] = row[j] / denom;
  }
  proj = Matrix();
  std::vector<double> u(v);
  for (std::size_t w = 0; w < v; ++w) u[w] = occurrences[w] / total;

  // Anchor selection: greedy largest residual norm, ties to the higher word id.
  std::vector<std::size_t> anchors;
  std::vector<std::size_t> anchor_pos(v, kNone);
  {
    std::size_t best = 0;
    std::int64_t best_key = std::numeric_limits<std::int64_t>::min();
    for (std::size_t w = 0; w < v; ++w) {
      const double* row = s.data.data() + w * width;
      const std::int64_t key = total_order_key(dot(row, row, width));
      if (w == 0 || key >= best_key) {
        best_key = key;
        best = w;
      }
    }
    anchors.push_back(best);
    anchor_pos[best] = 0;
  }
  Matrix m = s;
  project_out_anchor(m, anchors[0]);
  while (anchors.size() < k) {
    progress.poll();
    std::size_t best = kNone;
    double best_norm = 0.0;
    std::int64_t best_key = 0;
    for (std::size_t w = 0; w < v; ++w) {
      if (anchor_pos[w] != kNone) continue;
      const double* row = m.data.data() + w * width;
      const double norm = dot(row, row, width);
      const std::int64_t key = total_order_key(norm);
      if (best == kNone || key >= best_key) {
        best = w;
        best_key = key;
        best_norm = norm;
      }
    }
    if (best == kNone || best_norm < 1e-12) return std::nullopt;
    // The size before the push is the index this anchor takes in anchors, and later its topic
    // number.
    anchor_pos[best] = anchors.size();
    anchors.push_back(best);
    project_out_anchor(m, best);
  }
  m = Matrix();

  // Gram matrix of the anchors' normalised rows and the step factor.
  std::vector<double> gram(k * k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      gram[i * k + j] = dot(s.data.data() + anchors[i] * width, s.data.data() + anchors[j] * width, width);
  // The largest absolute row sum bounds the largest eigenvalue of the symmetric Gram matrix, so
  // its inverse gives a step matched to the steepest curvature. Rows (0.5, 0.1) and (0.1, 0.4)
  // give a bound of 0.6 and h = 1.67.
  double bound = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    double r = 0.0;
    for (std::size_t j = 0; j < k; ++j) r += std::fabs(gram[i * k + j]);
    if (r > bound) bound = r;  // NaN rows never win
  }
  const double h = 1.0 / std::fmax(bound, 1e-12);

  // Recovery: exponentiated gradient on the simplex for every non-anchor word.
  Matrix joint(v, k, 0.0);
  std::vector<double> c(k), b(k), g(k);
  const double inv_k = 1.0 / static_cast<double>(k);
  for (std::size_t w = 0; w < v; ++w) {
    if (anchor_pos[w] != kNone) {
      std::fill(c.begin(), c.end(), 0.0);
      c[anchor_pos[w]] = 1.0;
    } else {
      std::fill(c.begin(), c.end(), inv_k);
      const double* sw = s.data.data() + w * width;
      for (std::size_t i = 0; i < k; ++i) b[i] = dot(s.data.data() + anchors[i] * width, sw, width);
      double previous = std::numeric_limits<double>::infinity();
      budget.spend(k * width);
      for (int t = 0; t < 500; ++t) {
        budget.spend(k * k);
        double q = 0.0;
        double mx = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < k; ++i) {
          double gc = 0.0;
          for (std::size_t j = 0; j < k; ++j) gc += gram[i * k + j] * c[j];
          // b - Gram c is the negative gradient of half the squared distance between the word's
          // row and its mixture of anchor rows.
          g[i] = b[i] - gc;
          q += g[i] * g[i];
        }
        for (std::size_t i = 0; i < k; ++i) {
          g[i] = h * g[i];  // e
          if (g[i] > mx) mx = g[i];
        }
        double sum = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
          // Subtracting the largest exponent keeps exp at or below 1, and the shift cancels in the
          // division by sum. From c = (0.5, 0.5) and exponents (0.2, 0) the weights become 0.5 and
          // 0.409, then 0.55 and 0.45.
          c[i] = c[i] * std::exp(g[i] - mx);
          sum += c[i];
        }
        if (sum > 0.0)
          for (std::size_t i = 0; i < k; ++i) c[i] = c[i] / sum;
        // Stops once the gradient norm hardly changes between iterations; the infinite start value
        // keeps the first one from stopping. The update just made is kept.
        const bool done = std::fabs(std::sqrt(previous) - std::sqrt(q)) < 1e-8;
        previous = q;
        if (done) break;
      }
    }
    for (std::size_t i = 0; i < k; ++i) joint(w, i) = u[w] * c[i];
  }

  Matrix out(k, v);
  const double smooth_total = static_cast<double>(v) * 1e-8;
  for (std::size_t i = 0; i < k; ++i) {
    double total_k = 0.0;
    for (std::size_t w = 0; w < v; ++w) total_k += joint(w, i);
    double* row = out.data.data() + i * v;
    if (total_k <= 0.0) {
      std::fill(row, row + v, 1.0 / static_cast<double>(v));
    } else {
      // Adding 1e-8 to each of the v entries and v * 1e-8 to the divisor keeps the row's sum at 1
      // and leaves no word at zero.
      for (std::size_t w = 0; w < v; ++w) row[w] = (joint(w, i) + 1e-8) / (total_k + smooth_total);
    }
  }
  return out;
}

}  // namespace merova
