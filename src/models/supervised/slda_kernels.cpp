// Floating-point comparisons are assumed not to trap (they never do here), so the maxima and
// the exponential's range selects become lane-wise blends; no result changes.
#pragma GCC optimize("no-trapping-math")
// Lanes4 values pass between the inlined helpers of this file by value (see lanes4.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

#include "models/supervised/slda_kernels.hpp"

#include <limits>

#include "core/base/vector_clones.hpp"
#include "core/numeric/exp_batch.hpp"
#include "core/numeric/lanes4.hpp"

namespace merova {

// Every K-long loop below runs whole blocks of four topics as Lanes4 and its last K % 4 topics
// one by one. A sum or dot product keeps four lanes over the blocks, combines them as
// (l0 + l1) + (l2 + l3) and adds the last topics in order (the order of lane_sums.hpp); a
// maximum keeps four lanes, folds the last topics into lane 0 and combines (l0, l1), (l2, l3),
// then the two.

namespace {

inline double combine_max(Lanes4 m) {
  const double a = m[1] > m[0] ? m[1] : m[0], b = m[3] > m[2] ? m[3] : m[2];
  return b > a ? b : a;
}

// w[t] = exp(x[t] - m) times scale(t) for the K weights, whose largest is m, and their sum.
// The blocks of four hold x in w. When K is at least 4, the topics past them take their x from
// `last`, the exponents of topics K-4..K-1, and the exponential is run on that whole block
// (its first lanes repeat topics already done and are dropped), so that no four-lane load reads
// single values just stored (a load that would wait for them). Below 4 topics w holds every x
// and the padding of w takes exp(0).
// `scale` gives the factor of a block of four topics (block(t), a Lanes4) and of one topic
// (one(t)); Unscaled leaves the exponentials as they are.
struct Unscaled {
  Lanes4 block(std::size_t) const { return lanes4(1.0); }
  double one(std::size_t) const { return 1.0; }
  static constexpr bool kIdentity = true;
};

// Up to four blocks of exponents in place, interleaved.
[[gnu::always_inline]] inline void exp_blocks(Lanes4 (&q)[4], std::size_t n) {
  switch (n) {
    case 4: return exp_lanes_nonpositive_n(q);
    case 3: {
      Lanes4 x[3] = {q[0], q[1], q[2]};
      exp_lanes_nonpositive_n(x);
      for (std::size_t i = 0; i < 3; ++i) q[i] = x[i];
      return;
    }
    case 2: {
      Lanes4 x[2] = {q[0], q[1]};
      exp_lanes_nonpositive_n(x);
      q[0] = x[0], q[1] = x[1];
      return;
    }
    default: q[0] = exp_lane_nonpositive(q[0]);
  }
}

template <class Scale>
[[gnu::always_inline]] inline double exp_shifted_weights(double* w, double m, std::size_t k, Lanes4 last,
                                                         const Scale& scale) {
  const std::size_t body = k - k % 4, full = body / 4;
  const bool overlap = body < k && k >= 4;
  // The blocks of four and, when K is not a multiple of four, the overlapping last one, their
  // exponentials four blocks at a time; the sum takes the blocks in order as before.
  const std::size_t blocks = full + (overlap ? 1 : 0);
  Lanes4 sum = lanes4(0.0), tail = last;
  for (std::size_t g = 0; g < blocks; g += 4) {
    const std::size_t n = blocks - g < 4 ? blocks - g : 4;
    Lanes4 q[4];
    for (std::size_t i = 0; i < n; ++i) q[i] = (g + i < full ? load4(w + 4 * (g + i)) : last) - m;
    exp_blocks(q, n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t t = 4 * (g + i);
      if (g + i == full) {
        tail = q[i];
        continue;
      }
      if constexpr (!Scale::kIdentity) q[i] = q[i] * scale.block(t);
      store4(w + t, q[i]);
      sum += q[i];
    }
  }
  double total = lanes4_sum(sum);
  if (overlap) {
    for (std::size_t t = body; t < k; ++t) {
      double x = tail[t - (k - 4)];
      if constexpr (!Scale::kIdentity) x *= scale.one(t);
      w[t] = x;
      total += x;
    }
  } else if (body < k) {
    for (std::size_t t = k; t < body + 4; ++t) w[t] = m;
    store4(w + body, exp_lane_nonpositive(load4(w + body) - m));
    for (std::size_t t = body; t < k; ++t) {
      if constexpr (!Scale::kIdentity) w[t] *= scale.one(t);
      total += w[t];
    }
  }
  return total;
}

// phi_l = w / total and the next pass's expected counts summed as the words are replaced,
// next += c phi_l new (the words in order, as slda_expected_counts adds them). With `kRunning`
// the pass's own counts s are kept current too, s += c (phi_l new - phi_l old), for the words
// after this one; a pass whose weights do not read s leaves it alone. A word seen once
// (c = 1, most words of a document) skips the products by c, which would give the same bits.
template <bool kRunning, bool kOnce>
[[gnu::always_inline]] inline void replace_phi_by(const double* w, double total, double c, double* p, double* s,
                                                  double* next, std::size_t k) {
  const auto times_c = [c](auto x) {
    if constexpr (kOnce) return x;
    else return c * x;
  };
  const std::size_t body = k - k % 4;
  const double inv = 1.0 / total;
  for (std::size_t t = 0; t < body; t += 4) {
    const Lanes4 fresh = load4(w + t) * inv;
    if constexpr (kRunning) store4(s + t, load4(s + t) + times_c(fresh - load4(p + t)));
    store4(next + t, load4(next + t) + times_c(fresh));
    store4(p + t, fresh);
  }
  for (std::size_t t = body; t < k; ++t) {
    const double fresh = w[t] * inv;
    if constexpr (kRunning) s[t] += times_c(fresh - p[t]);
    next[t] += times_c(fresh);
    p[t] = fresh;
  }
}

template <bool kRunning>
[[gnu::always_inline]] inline void replace_phi(const double* w, double total, double c, double* p, double* s,
                                               double* next, std::size_t k) {
  if (c == 1.0)
    replace_phi_by<kRunning, true>(w, total, c, p, s, next, k);
  else
    replace_phi_by<kRunning, false>(w, total, c, p, s, next, k);
}

// The Gibbs weights' count factor (n_wk + beta)(n_dk + alpha) inv_den of each topic.
struct TokenCounts {
  const double *n_wk, *n_dk, *inv_den;
  double beta, alpha;
  Lanes4 block(std::size_t t) const {
    return (load4(n_wk + t) + beta) * (load4(n_dk + t) + alpha) * load4(inv_den + t);
  }
  double one(std::size_t t) const { return (n_wk[t] + beta) * (n_dk[t] + alpha) * inv_den[t]; }
  static constexpr bool kIdentity = false;
};

}  // namespace

MEROVA_AVX2_CLONES double slda_token_weights(const double* n_wk, const double* n_dk, const double* inv_den,
                                             const double* eta, const double* slope, const double* quad, double y,
                                             double n, double beta, double alpha, double* p, std::size_t k) {
  const std::size_t body = k - k % 4;
  Lanes4 acc = lanes4(0.0);
  for (std::size_t t = 0; t < body; t += 4) acc += load4(eta + t) * load4(n_dk + t);
  double dot = lanes4_sum(acc);
  for (std::size_t t = body; t < k; ++t) dot += eta[t] * n_dk[t];
  const double resid = y - dot / n;
  Lanes4 mx = lanes4(-std::numeric_limits<double>::infinity());
  for (std::size_t t = 0; t < body; t += 4) {
    const Lanes4 x = load4(slope + t) * resid - load4(quad + t);
    store4(p + t, x);
    mx = lanes4_max(x, mx);
  }
  // The last topics as one overlapping block (a repeated topic leaves the largest as it is).
  Lanes4 last = mx;
  if (k >= 4 && body < k) {
    last = load4(slope + k - 4) * resid - load4(quad + k - 4);
    mx = lanes4_max(last, mx);
  } else {
    for (std::size_t t = body; t < k; ++t) {
      p[t] = slope[t] * resid - quad[t];
      mx[0] = p[t] > mx[0] ? p[t] : mx[0];
    }
  }
  return exp_shifted_weights(p, combine_max(mx), k, last, TokenCounts{n_wk, n_dk, inv_den, beta, alpha});
}

MEROVA_AVX2_CLONES void slda_move_token(double* n_dk, double* n_wk, double* n_k, double* inv_den, std::uint32_t t,
                                        double by, double vbeta, std::size_t k) {
  const std::size_t body = k - k % 4;
  if (t < body) {
    // The block of four holding t, read and written whole (the others' lanes kept as they are).
    const std::size_t b = t - t % 4;
    const Lanes4Int lane = {0, 1, 2, 3};
    const Lanes4Int hit = lane == static_cast<std::int64_t>(t - b);
    for (double* row : {n_dk, n_wk, n_k}) {
      const Lanes4 x = load4(row + b);
      store4(row + b, hit ? x + by : x);
    }
    store4(inv_den + b, hit ? lanes4(1.0 / (n_k[t] + vbeta)) : load4(inv_den + b));
  } else {
    n_dk[t] += by, n_wk[t] += by, n_k[t] += by;
    inv_den[t] = 1.0 / (n_k[t] + vbeta);
  }
}

MEROVA_AVX2_CLONES void slda_response_pass(const double* log_beta_wk, const std::uint64_t* ids,
                                           const double* counts, std::size_t len, const double* shift,
                                           const double* slope, const double* eta, double* phi, double* s,
                                           double* next, double* w, std::size_t k) {
  const std::size_t body = k - k % 4;
  for (std::size_t l = 0; l < len; ++l) {
    const double* lb = log_beta_wk + ids[l] * k;
    double* p = phi + l * k;
    // e = eta . (s - phi_l), then the log-weights and their largest.
    Lanes4 acc = lanes4(0.0);
    for (std::size_t t = 0; t < body; t += 4) acc += load4(eta + t) * (load4(s + t) - load4(p + t));
    double e = lanes4_sum(acc);
    for (std::size_t t = body; t < k; ++t) e += eta[t] * (s[t] - p[t]);
    Lanes4 mx = lanes4(-std::numeric_limits<double>::infinity());
    for (std::size_t t = 0; t < body; t += 4) {
      const Lanes4 x = (load4(shift + t) + load4(lb + t)) - load4(slope + t) * e;
      store4(w + t, x);
      mx = lanes4_max(x, mx);
    }
    Lanes4 last = mx;
    if (k >= 4 && body < k) {
      last = (load4(shift + k - 4) + load4(lb + k - 4)) - load4(slope + k - 4) * e;
      mx = lanes4_max(last, mx);
    } else {
      for (std::size_t t = body; t < k; ++t) {
        w[t] = (shift[t] + lb[t]) - slope[t] * e;
        mx[0] = w[t] > mx[0] ? w[t] : mx[0];
      }
    }
    const double m = combine_max(mx);
    replace_phi<true>(w, exp_shifted_weights(w, m, k, last, Unscaled{}), counts[l], p, s, next, k);
  }
}

MEROVA_AVX2_CLONES void slda_plain_pass(const double* beta_wk, const std::uint64_t* ids, const double* counts,
                                        std::size_t len, const double* scale, double* phi, double* next, double* w,
                                        std::size_t k) {
  const std::size_t body = k - k % 4;
  for (std::size_t l = 0; l < len; ++l) {
    const double* b = beta_wk + ids[l] * k;
    Lanes4 sum = lanes4(0.0);
    for (std::size_t t = 0; t < body; t += 4) {
      const Lanes4 x = load4(scale + t) * load4(b + t);
      store4(w + t, x);
      sum += x;
    }
    double total = lanes4_sum(sum);
    for (std::size_t t = body; t < k; ++t) total += (w[t] = scale[t] * b[t]);
    replace_phi<false>(w, total, counts[l], phi + l * k, nullptr, next, k);
  }
}

MEROVA_AVX2_CLONES void slda_expected_counts(const double* phi, const double* counts, std::size_t len, double* s,
                                             std::size_t k) {
  const std::size_t body = k - k % 4;
  for (std::size_t t = 0; t < k; ++t) s[t] = 0.0;
  for (std::size_t l = 0; l < len; ++l) {
    const double c = counts[l];
    const double* p = phi + l * k;
    for (std::size_t t = 0; t < body; t += 4) store4(s + t, load4(s + t) + c * load4(p + t));
    for (std::size_t t = body; t < k; ++t) s[t] += c * p[t];
  }
}

MEROVA_AVX2_CLONES void slda_gram_term(const double* phi, const double* counts, std::size_t len, const double* s,
                                       double n, double* out, double* row_scratch, std::size_t k) {
  const double n2 = n * n;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t cells = i + 1, body = cells - cells % 4;
    // sum_l c_l phi_l[i] phi_l[j] for j <= i, words in order, four columns at a time.
    for (std::size_t j = 0; j < body; j += 4) {
      Lanes4 acc = lanes4(0.0);
      for (std::size_t l = 0; l < len; ++l) {
        const double* p = phi + l * k;
        acc += counts[l] * (load4(p + j) * p[i]);
      }
      store4(row_scratch + j, lanes4(s[i]) * load4(s + j) - acc);
    }
    for (std::size_t j = body; j < cells; ++j) {
      double acc = 0.0;
      for (std::size_t l = 0; l < len; ++l) acc += counts[l] * (phi[l * k + j] * phi[l * k + i]);
      row_scratch[j] = s[i] * s[j] - acc;
    }
    row_scratch[i] += s[i];
    for (std::size_t j = 0; j < cells; ++j) *out++ = row_scratch[j] / n2;
  }
}

}  // namespace merova
