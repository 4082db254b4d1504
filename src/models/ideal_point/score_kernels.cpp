// Comparisons are assumed not to trap (they never do here), so exp_lane's range selects and
// the running maxima become blends and the word loops vectorise; the AVX-512, AVX2 and default
// builds compute the same operations lane by lane, hence the same bits.
#pragma GCC optimize("no-trapping-math")

#include "models/ideal_point/score_kernels.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/base/vector_clones.hpp"
#include "core/numeric/exp_batch.hpp"

namespace merova {

namespace {

// Width of the interleaved sums. It is part of the numeric result and not just a speed setting,
// since another width regroups the additions and can change the last bits. combine, combine_max
// and the initialiser of top spell out eight entries and must change with it.
constexpr std::size_t kLanes = 8;
constexpr double kLow = -std::numeric_limits<double>::infinity();

// Eight doubles as one value, for loops the vectoriser would leave scalar (the running
// maxima); GCC splits it into the CPU's vector registers, lane by lane.
// Read and written through pointers of the unaligned type.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
// The reduced alignment allows loads at any double address, such as rows + v * stride + c, and
// may_alias permits the cast from plain double arrays.
typedef double LanesAt __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)), may_alias));

// Floating-point addition is not associative, so this bracketing must stay as it is for the sums
// to be reproducible.
inline double combine(const double* l) { return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])); }
inline double larger(double a, double b) { return a > b ? a : b; }  // NaN in a never wins
// Relies on lanes free of NaN, since larger would return a NaN passed as b. That holds in
// shifted_scores_max, where the lanes start at kLow and take z only if z > top, which is false for
// NaN.
inline double combine_max(const double* l) {
  return larger(larger(larger(l[0], l[1]), larger(l[2], l[3])), larger(larger(l[4], l[5]), larger(l[6], l[7])));
}

}  // namespace

// Passing the returned maximum as m to the exponential kernels keeps their exponents at or below
// zero. One dimension forms and scans the scores in a single pass; more dimensions build ell one
// loading row at a time and scan it afterwards. With n of 0 the result is minus infinity. The
// __restrict pointers require that ell does not overlap the inputs.
MEROVA_VECTOR_CLONES double shifted_scores_max(const double* __restrict base, const double* __restrict rows,
                                               std::size_t stride, const double* __restrict x, std::size_t num_dims,
                                               std::size_t n, double* __restrict ell) {
  // Whole blocks of eight go through the lanes and the rest is handled singly: n of 19 gives a
  // body of 16 and a tail of 3.
  const std::size_t body = n - n % kLanes;
  Lanes top = {kLow, kLow, kLow, kLow, kLow, kLow, kLow, kLow};
  if (num_dims == 1) {
    const double x0 = x[0];
    for (std::size_t v = 0; v < body; v += kLanes) {
      const Lanes z = *reinterpret_cast<const LanesAt*>(base + v) + x0 * *reinterpret_cast<const LanesAt*>(rows + v);
      *reinterpret_cast<LanesAt*>(ell + v) = z;
      top = z > top ? z : top;
    }
    for (std::size_t v = body; v < n; ++v) ell[v] = base[v] + x0 * rows[v];
  } else {
    for (std::size_t v = 0; v < n; ++v) ell[v] = base[v];
    for (std::size_t j = 0; j < num_dims; ++j) {
      const double xj = x[j];
      const double* r = rows + j * stride;
      for (std::size_t v = 0; v < n; ++v) ell[v] += xj * r[v];
    }
    for (std::size_t v = 0; v < body; v += kLanes) {
      const Lanes z = *reinterpret_cast<const LanesAt*>(ell + v);
      top = z > top ? z : top;
    }
  }
  double m[kLanes];
  std::memcpy(m, &top, sizeof m);
  double largest = combine_max(m);
  // The new score is the first argument, so a NaN in the tail loses the comparison and the running
  // maximum is kept.
  for (std::size_t v = body; v < n; ++v) largest = larger(ell[v], largest);
  return largest;
}

// The scores are overwritten, so whatever needs them must run first; dividing ell by the returned
// sum gives probabilities. Scores 2 and 2 - ln 2 with m = 2 become about 1 and 0.5, with a sum of
// 1.5.
MEROVA_VECTOR_CLONES double shifted_exp_sum(double* __restrict ell, double m, std::size_t n) {
  double s[kLanes] = {};
  const std::size_t body = n - n % kLanes;
  for (std::size_t v = 0; v < body; v += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double p = exp_lane(ell[v + l] - m);
      ell[v + l] = p;
      s[l] += p;
    }
  double total = combine(s);
  for (std::size_t v = body; v < n; ++v) {
    ell[v] = exp_lane(ell[v] - m);
    total += ell[v];
  }
  return total;
}

// Each index must lie inside dense, as there is no bounds check. Entry i of the body goes to lane
// i mod 4: with n of 6, entries 0 to 3 use the lanes and entries 4 and 5 are added in order.
double sparse_dot(const double* __restrict values, const std::uint32_t* __restrict index,
                  const double* __restrict dense, std::size_t n) {
  double l[4] = {};
  const std::size_t body = n - n % 4;
  for (std::size_t i = 0; i < body; i += 4)
    for (std::size_t j = 0; j < 4; ++j) l[j] += values[i + j] * dense[index[i + j]];
  double s = (l[0] + l[1]) + (l[2] + l[3]);
  for (std::size_t i = body; i < n; ++i) s += values[i] * dense[index[i]];
  return s;
}

MEROVA_VECTOR_CLONES void add_content_gradient(const double* __restrict e, const double* __restrict counts, double c,
                                               const double* __restrict x, std::size_t num_dims, std::size_t n,
                                               std::size_t stride, double* __restrict grad_base,
                                               double* __restrict grad_rows) {
  if (num_dims == 1) {
    const double x0 = x[0];
    for (std::size_t v = 0; v < n; ++v) {
      const double r = counts[v] - c * e[v];
      grad_base[v] += r;
      grad_rows[v] += x0 * r;
    }
    return;
  }
  for (std::size_t v = 0; v < n; ++v) grad_base[v] += counts[v] - c * e[v];
  for (std::size_t j = 0; j < num_dims; ++j) {
    const double xj = x[j];
    double* g = grad_rows + j * stride;
    // The residual is formed again for each dimension, which avoids a scratch array; it depends
    // only on counts, c and e, so the update of grad_base above does not affect it.
    for (std::size_t v = 0; v < n; ++v) g[v] += xj * (counts[v] - c * e[v]);
  }
}

// The moments are not normalised: divide them by the returned sum to get the mean loadings under
// the word probabilities. One dimension gathers both sums in one pass.
MEROVA_VECTOR_CLONES double exp_sum_moments(double* __restrict ell, double m, const double* __restrict rows,
                                            std::size_t stride, std::size_t num_dims, std::size_t n,
                                            double* __restrict moments) {
  const std::size_t body = n - n % kLanes;
  if (num_dims == 1) {
    double s[kLanes] = {}, d[kLanes] = {};
    for (std::size_t v = 0; v < body; v += kLanes)
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double p = exp_lane(ell[v + l] - m);
        ell[v + l] = p;
        s[l] += p;
        d[l] += p * rows[v + l];
      }
    double total = combine(s), moment = combine(d);
    for (std::size_t v = body; v < n; ++v) {
      const double p = exp_lane(ell[v] - m);
      ell[v] = p;
      total += p;
      moment += p * rows[v];
    }
    moments[0] = moment;
    return total;
  }
  // This must come before the moment loops, because it turns ell into the exponentials that they
  // use as weights.
  const double total = shifted_exp_sum(ell, m, n);
  for (std::size_t j = 0; j < num_dims; ++j) {
    const double* r = rows + j * stride;
    double d[kLanes] = {};
    for (std::size_t v = 0; v < body; v += kLanes)
      for (std::size_t l = 0; l < kLanes; ++l) d[l] += ell[v + l] * r[v + l];
    double moment = combine(d);
    for (std::size_t v = body; v < n; ++v) moment += ell[v] * r[v];
    moments[j] = moment;
  }
  return total;
}

// Here stride separates successive v and the columns are summed, whereas in the kernels above it
// separates dimensions. Each block of eight columns makes its own pass over the n rows, so a width
// of 11 takes one block and three single columns. out is overwritten, with zeros when n is 0.
MEROVA_VECTOR_CLONES void weighted_row_sum(const double* __restrict p, const double* __restrict rows,
                                           std::size_t stride, std::size_t width, std::size_t n,
                                           double* __restrict out) {
  std::size_t c = 0;
  for (; c + kLanes <= width; c += kLanes) {
    Lanes acc = {};
    for (std::size_t v = 0; v < n; ++v) acc += p[v] * *reinterpret_cast<const LanesAt*>(rows + v * stride + c);
    *reinterpret_cast<LanesAt*>(out + c) = acc;
  }
  for (; c < width; ++c) {
    double acc = 0.0;
    for (std::size_t v = 0; v < n; ++v) acc += p[v] * rows[v * stride + c];
    out[c] = acc;
  }
}

// Evaluates just the listed words, with no vocabulary-sized buffer. m and sum must come from the
// same base, rows and x, or the results do not belong to one distribution. The ids are not
// range-checked.
MEROVA_VECTOR_CLONES void scores_at_words(const double* __restrict base, const double* __restrict rows,
                                          std::size_t stride, const double* __restrict x, std::size_t num_dims,
                                          const std::uint64_t* __restrict ids, std::size_t n, double m, double sum,
                                          double* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t w = ids[i];
    double z = base[w];
    for (std::size_t j = 0; j < num_dims; ++j) z += x[j] * rows[j * stride + w];
    out[i] = exp_lane(z - m) / sum;
  }
}

}  // namespace merova
