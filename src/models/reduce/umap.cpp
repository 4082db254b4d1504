#include "models/reduce/umap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/sym_eigen.hpp"
#include "core/numeric/vector_ops.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace merova {

namespace {

constexpr std::uint64_t kSpectralKey = 0x5EED15DEADBEEF01ull;
constexpr std::uint64_t kRandomLayoutKey = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kJitterKey = 0xA5A55A5A12345678ull;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kPollEveryNegatives = 1u << 16;

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

// Truncates a quotient towards zero to a count: negative or NaN gives 0, one past the range
// the largest count.
std::uint64_t truncated_count(double q) {
  if (!(q > 0.0)) return 0;
  if (q >= 0x1.0p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

// The normalised adjacency D^-1/2 W D^-1/2 as per-edge coefficients over head ranges.
struct Adjacency {
  std::size_t n = 0;
  std::vector<std::size_t> start;  // n + 1 offsets into the edges, by head
  std::vector<std::uint32_t> tail;
  std::vector<double> coef;        // w * dinv_head * dinv_tail
};

Adjacency normalised_adjacency(const std::vector<FuzzyEdge>& edges, const std::vector<double>& degree) {
  Adjacency g;
  g.n = degree.size();
  std::vector<double> dinv(g.n, 0.0);
  for (std::size_t i = 0; i < g.n; ++i) dinv[i] = degree[i] > 0.0 ? 1.0 / std::sqrt(degree[i]) : 0.0;
  g.start.assign(g.n + 1, 0);
  for (const auto& e : edges) ++g.start[e.head + 1];
  for (std::size_t i = 0; i < g.n; ++i) g.start[i + 1] += g.start[i];
  g.tail.resize(edges.size());
  g.coef.resize(edges.size());
  for (std::size_t t = 0; t < edges.size(); ++t) {
    const auto& e = edges[t];
    g.tail[t] = e.tail;
    g.coef[t] = e.weight * dinv[e.head] * dinv[e.tail];
  }
  return g;
}

// out_e[i] for heads [first, end): the sum over the head's edges, in edge order, of coef times
// the tail's entry e of `rows` (n x m, point by point). M > 0 fixes m at compile time, so the m
// running sums stay in registers and advance side by side.
template <std::size_t M>
void adjacency_heads(const Adjacency& g, const double* rows, std::size_t m, std::size_t first, std::size_t end,
                     double* out) {
  if constexpr (M > 0) m = M;
  const std::size_t n = g.n;
  constexpr std::size_t kSlots = M > 0 ? M : 1;
  for (std::size_t i = first; i < end; ++i) {
    double acc[kSlots] = {};
    for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t) {
      const double w = g.coef[t];
      const double* vj = rows + static_cast<std::size_t>(g.tail[t]) * m;
      for (std::size_t e = 0; e < kSlots; ++e) acc[e] += w * vj[e];
    }
    for (std::size_t e = 0; e < kSlots; ++e) out[e * n + i] = acc[e];
  }
}

// The same for any m: one vector at a time, from the vectors themselves (m x n).
void adjacency_heads_any(const Adjacency& g, const std::vector<double>& v, std::size_t m, std::size_t first,
                         std::size_t end, double* out) {
  const std::size_t n = g.n;
  for (std::size_t e = 0; e < m; ++e) {
    const double* ve = v.data() + e * n;
    for (std::size_t i = first; i < end; ++i) {
      double acc = 0.0;
      for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t) acc += g.coef[t] * ve[g.tail[t]];
      out[e * n + i] = acc;
    }
  }
}

// out_e = A v_e for the m vectors (rows of length n), each output entry summed in edge order;
// outputs are independent, so heads are spread over the team. `rows` is scratch for the
// vectors point by point (n x m), read when m is small enough to sum all m at once.
void apply_adjacency(const Adjacency& g, const std::vector<double>& v, std::size_t m, std::vector<double>& out,
                     std::vector<double>& rows, int num_threads) {
  const std::size_t n = g.n;
  constexpr std::size_t kChunk = 2048;
  // The subspace iteration opens a region per product, between serial Gram-Schmidt passes: a
  // small graph keeps the products on the calling thread, so no team spins beside those passes.
  num_threads = static_cast<int>(
      threads_for_work(num_threads, static_cast<double>(g.tail.size()) * static_cast<double>(m), kMinStepTeamWork));
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  const bool together = m >= 2 && m <= 6;
  if (together) {
    rows.resize(n * m);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t e = 0; e < m; ++e) rows[i * m + e] = v[e * n + i];
  }
  parallel_for(
      chunks,
      [&](std::size_t c) {
        const std::size_t first = c * kChunk, end = std::min(n, (c + 1) * kChunk);
        switch (together ? m : 0) {
          case 2: adjacency_heads<2>(g, rows.data(), m, first, end, out.data()); break;
          case 3: adjacency_heads<3>(g, rows.data(), m, first, end, out.data()); break;
          case 4: adjacency_heads<4>(g, rows.data(), m, first, end, out.data()); break;
          case 5: adjacency_heads<5>(g, rows.data(), m, first, end, out.data()); break;
          case 6: adjacency_heads<6>(g, rows.data(), m, first, end, out.data()); break;
          default: adjacency_heads_any(g, v, m, first, end, out.data()); break;
        }
      },
      num_threads);
}

// The spectral layout (n x k), or an empty matrix when it is vanishingly small.
Matrix spectral_layout(const std::vector<FuzzyEdge>& edges, const std::vector<double>& degree, std::size_t k,
                       std::uint64_t seed, Progress& progress, int num_threads) {
  const std::size_t n = degree.size(), m = k + 1;
  const Adjacency g = normalised_adjacency(edges, degree);
  std::vector<double> v(m * n), z(m * n), ritz(m * n, 0.0), scratch;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed ^ kSpectralKey);
  for (double& x : v) x = 2.0 * uniform01_52(rng) - 1.0;
  orthonormalize_rows(v.data(), m, n);
  std::vector<double> previous(m, std::numeric_limits<double>::infinity());
  std::vector<double> t_mat(m * m);
  for (int it = 0; it < 300; ++it) {
    if (it % 10 == 0) progress.poll();
    apply_adjacency(g, v, m, z, scratch, num_threads);
    v.swap(z);
    orthonormalize_rows(v.data(), m, n);
    if (it % 10 != 9) continue;
    apply_adjacency(g, v, m, z, scratch, num_threads);
    for (std::size_t e = 0; e < m; ++e)
      for (std::size_t f = 0; f < m; ++f) t_mat[e * m + f] = dot(v.data() + e * n, z.data() + f * n, n);
    const DescendingEigen eig = sym_eigen_desc(t_mat, m);
    for (std::size_t e = 0; e < m; ++e) {
      double* re = ritz.data() + e * n;
      const double* u = eig.vectors.row(e).data();
      for (std::size_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (std::size_t f = 0; f < m; ++f) acc += u[f] * v[f * n + i];
        re[i] = acc;
      }
    }
    double drift = 0.0;
    for (std::size_t e = 0; e < m; ++e) {
      drift += std::fabs(eig.values[e] - previous[e]);
      previous[e] = eig.values[e];
    }
    if (drift < 1e-7) break;
  }
  Matrix y(n, k);
  bool visible = false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < k; ++c) {
      const double x = ritz[(c + 1) * n + i];
      y(i, c) = x;
      if (!(std::fabs(x) < 1e-12)) visible = true;
    }
  return visible ? y : Matrix();
}

}  // namespace

CheckedUmapOptions check_umap_options(double min_dist, double spread, std::uint64_t n_epochs,
                                      std::uint64_t negative_sample_rate, double repulsion_strength,
                                      std::string_view metric) {
  if (!(min_dist >= 0.0 && std::isfinite(min_dist)))
    throw_value_error(fmt("min_dist must be a non-negative finite number, got {}", min_dist));
  if (!positive_finite(spread)) throw_value_error(fmt("spread must be a positive finite number, got {}", spread));
  if (!positive_finite(repulsion_strength))
    throw_value_error(fmt("repulsion_strength must be a positive finite number, got {}", repulsion_strength));
  if (negative_sample_rate == 0) throw_value_error("negative_sample_rate must be >= 1");
  if (metric != "cosine" && metric != "euclidean")
    throw_value_error(fmt("unknown metric {}; expected 'cosine' or 'euclidean'", quote_escaped(metric)));
  return {std::string(metric), min_dist, spread, n_epochs, negative_sample_rate, repulsion_strength};
}

UmapOptions umap_options(const CheckedUmapOptions& checked, std::uint64_t n_neighbors, std::uint64_t seed) {
  UmapOptions u;
  u.n_neighbors = n_neighbors;
  u.min_dist = checked.min_dist;
  u.spread = checked.spread;
  u.n_epochs = checked.n_epochs;
  u.negative_sample_rate = checked.negative_sample_rate;
  u.repulsion_strength = checked.repulsion_strength;
  u.metric = checked.metric;
  u.seed = seed;
  return u;
}

std::uint64_t umap_epoch_count(std::uint64_t n_epochs, std::size_t n_points) {
  if (n_epochs != 0) return n_epochs;
  return n_points <= 10000 ? 500 : 200;
}

UmapCurve fit_umap_curve(double min_dist, double spread) {
  double xs[300], ys[300];
  for (int t = 0; t < 300; ++t) {
    xs[t] = static_cast<double>(t) * (3.0 * spread) / 299.0;
    ys[t] = xs[t] < min_dist ? 1.0 : std::exp(-(xs[t] - min_dist) / spread);
  }
  double a = 1.0, b = 1.0;
  for (int it = 0; it < 100; ++it) {
    double haa = 0.0, hbb = 0.0, hab = 0.0, ga = 0.0, gb = 0.0;
    for (int t = 0; t < 300; ++t) {
      const double x = xs[t];
      if (!(x > 0.0)) continue;
      const double p = std::pow(x, 2.0 * b);
      // A step to a large b (a wide spread or min_dist) can overflow x^(2b); the sample then
      // sits at its limit, 1/D = 0 with zero derivatives, instead of making every sum NaN.
      const bool overflow = std::isinf(p);
      const double d = 1.0 + a * p;
      const double r = overflow ? -ys[t] : 1.0 / d - ys[t];
      const double ja = overflow ? 0.0 : -p / (d * d);
      const double jb = overflow ? 0.0 : -2.0 * a * p * std::log(x) / (d * d);
      haa += ja * ja;
      hbb += jb * jb;
      hab += ja * jb;
      ga += r * ja;
      gb += r * jb;
    }
    haa *= 1.001;
    hbb *= 1.001;
    const double det = haa * hbb - hab * hab;
    if (std::fabs(det) < 1e-30) break;
    const double da = -(hbb * ga - hab * gb) / det;
    const double db = -(haa * gb - hab * ga) / det;
    a = std::max(a + da, 0.001);
    b = std::max(b + db, 0.001);
    if (da * da + db * db < 1e-14) break;
  }
  return {a, b};
}

void orthonormalize_rows(double* rows, std::size_t m, std::size_t n) {
  for (std::size_t r = 0; r < m; ++r) {
    double* v = rows + r * n;
    for (std::size_t q = 0; q < r; ++q) {
      const double* u = rows + q * n;
      const double proj = dot(u, v, n);
      for (std::size_t i = 0; i < n; ++i) v[i] -= proj * u[i];
    }
    const double norm = std::sqrt(dot(v, v, n));
    if (norm > 1e-12)
      for (std::size_t i = 0; i < n; ++i) v[i] /= norm;
  }
}

Matrix umap_initial_layout(const std::vector<FuzzyEdge>& edges, std::size_t n, std::size_t k, std::uint64_t seed,
                           Progress& progress, int num_threads) {
  std::vector<double> degree(n, 0.0);
  for (const auto& e : edges) degree[e.head] += e.weight;
  std::size_t isolated = 0;
  for (double d : degree) isolated += d <= 0.0 ? 1 : 0;
  Matrix y;
  if (2 * isolated < n) y = spectral_layout(edges, degree, k, seed, progress, num_threads);
  if (y.rows == 0) {
    y = Matrix(n, k);
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed ^ kRandomLayoutKey);
    for (double& x : y.data) x = 20.0 * uniform01_52(rng) - 10.0;
  }
  for (std::size_t c = 0; c < k; ++c) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
      lo = std::min(lo, y(i, c));
      hi = std::max(hi, y(i, c));
    }
    const double range = hi - lo;
    for (std::size_t i = 0; i < n; ++i) y(i, c) = range > 1e-12 ? (y(i, c) - lo) * 10.0 / range : 5.0;
  }
  ChaCha8 jitter = seed_rng_from_u64<ChaCha8>(seed ^ kJitterKey);
  for (double& x : y.data) x += 0.002 * uniform01_52(jitter) - 0.001;
  return y;
}

namespace {

// The layout's constants and the learning rate of the running epoch.
struct LayoutStep {
  double a, b, c_att, c_rep, alpha;
};

// v clamped to [-4, 4]; a NaN stays NaN.
inline double clamp4(double v) { return v < -4.0 ? -4.0 : (4.0 < v ? 4.0 : v); }

// The two moves of the layout, each split around its power (the longest step) so that the
// powers of several heads can be computed back to back: the squared distance first, then
// p = pow(d2, b) when d2 > 0 (0 otherwise), then the update. K > 0 fixes the width k at
// compile time.
template <std::size_t K>
inline double squared_distance(const double* yi, const double* yj, std::size_t k) {
  if constexpr (K > 0) k = K;
  double d2 = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double diff = yi[c] - yj[c];
    d2 += diff * diff;
  }
  return d2;
}

inline double power_of(double d2, double b) { return d2 > 0.0 ? std::pow(d2, b) : 0.0; }

// The attraction of an edge (i, j): both endpoints move.
template <std::size_t K>
inline void attract_with(double* yi, double* yj, std::size_t k, double d2, double p, const LayoutStep& s) {
  if constexpr (K > 0) k = K;
  double g = 0.0;
  // A (d2)^b beyond the double range takes the coefficient's limit instead of inf / inf.
  if (d2 > 0.0) g = std::isinf(p) ? s.c_att / (s.a * d2) : s.c_att * p / d2 / (s.a * p + 1.0);
  for (std::size_t c = 0; c < k; ++c) {
    const double delta = clamp4((yi[c] - yj[c]) * g) * s.alpha;
    yi[c] += delta;
    yj[c] -= delta;
  }
}

// One negative sample q of head i: only i moves, and only when q sits elsewhere.
template <std::size_t K>
inline void repel_with(double* yi, const double* yq, std::size_t k, double dq, double p, const LayoutStep& s) {
  if constexpr (K > 0) k = K;
  if (!(dq > 0.0)) return;
  const double gr = s.c_rep / ((s.a * p + 1.0) * (dq + 0.001));
  if (!(gr > 0.0)) return;
  for (std::size_t c = 0; c < k; ++c) yi[c] += clamp4((yi[c] - yq[c]) * gr) * s.alpha;
}

template <std::size_t K>
inline void attract(double* yi, double* yj, std::size_t k, const LayoutStep& s) {
  const double d2 = squared_distance<K>(yi, yj, k);
  attract_with<K>(yi, yj, k, d2, power_of(d2, s.b), s);
}

template <std::size_t K>
inline void repel(double* yi, const double* yq, std::size_t k, const LayoutStep& s) {
  const double dq = squared_distance<K>(yi, yq, k);
  repel_with<K>(yi, yq, k, dq, power_of(dq, s.b), s);
}

// One head's moves in an epoch, in order: an attraction towards the tail of each sampled edge,
// each followed by its negative samples (the draws that hit the head itself left out).
struct LayoutMove {
  std::uint32_t point;
  std::uint32_t attract;
};

// Heads whose moves in one epoch exceed this run on their own, drawing as they go (a huge
// negative_sample_rate), instead of being listed first.
constexpr std::size_t kMaxLaneMoves = 1u << 14;

// The listed moves of a head, waiting or running.
struct MoveLane {
  std::vector<LayoutMove> moves = std::vector<LayoutMove>(kMaxLaneMoves);
  std::size_t listed = 0;          // moves listed
  std::size_t count = 0, next = 0;  // moves to run (0 until the head starts), moves run
  std::uint32_t head = 0;
  double* yi = nullptr;
  bool busy() const { return next < count; }
};

// The heads of an epoch run on kLanes lanes, one move of every running lane per round, so the
// dependent steps of different heads overlap in the processor. A head starts, in head order,
// once no running head moves a point it touches nor touches a point it moves; a point then
// sees the moves of one head after the other, in head order, exactly as when the heads run one
// at a time. The points each running head touches are counted here.
constexpr std::size_t kLanes = 4;

class LaneClaims {
 public:
  explicit LaneClaims(std::size_t n) : readers_(n, 0), moved_(n, 0) {}
  // Whether the head (moving `head` and the attraction tails, reading the negative samples)
  // can start beside the running ones.
  bool free(const MoveLane& l) const {
    if (readers_[l.head] != 0 || moved_[l.head] != 0) return false;
    for (std::size_t t = 0; t < l.listed; ++t) {
      const LayoutMove m = l.moves[t];
      if (moved_[m.point] != 0 || (m.attract && readers_[m.point] != 0)) return false;
    }
    return true;
  }
  void claim(const MoveLane& l) { update(l, 1); }
  void release(const MoveLane& l) { update(l, -1); }

 private:
  void update(const MoveLane& l, int by) {
    moved_[l.head] = static_cast<std::uint8_t>(by > 0);
    for (std::size_t t = 0; t < l.listed; ++t) {
      const LayoutMove m = l.moves[t];
      if (m.attract) moved_[m.point] = static_cast<std::uint8_t>(by > 0);
      else readers_[m.point] = static_cast<std::uint32_t>(static_cast<int>(readers_[m.point]) + by);
    }
  }
  std::vector<std::uint32_t> readers_;
  std::vector<std::uint8_t> moved_;
};

struct LayoutSchedule {
  std::vector<double> eps, next, eps_neg, next_neg;
  std::vector<std::uint64_t> state;
  std::vector<std::size_t> start;  // edges of head i: [start[i], start[i + 1])
};

template <std::size_t K>
void optimize_epochs(double* y, std::size_t n, std::size_t k, const std::vector<FuzzyEdge>& edges,
                     LayoutSchedule& sc, LayoutStep step, std::uint64_t n_epochs, Progress& progress) {
  if constexpr (K > 0) k = K;
  const double epochs = static_cast<double>(n_epochs);
  const FixedModulus modulus(n);
  std::size_t widest = 0;
  for (std::size_t i = 0; i < n; ++i) widest = std::max(widest, sc.start[i + 1] - sc.start[i]);
  std::vector<std::size_t> due(widest);
  std::vector<std::uint64_t> draws(widest);
  MoveLane lanes[kLanes];
  LaneClaims claims(n);
  std::uint64_t since_poll = 0;
  auto count_draws = [&](std::uint64_t m) {
    since_poll += m;
    if (since_poll >= kPollEveryNegatives) {
      since_poll = 0;
      progress.poll();
    }
  };
  auto next_q = [&](std::uint64_t& s) {
    s += kGolden;
    std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return modulus.of(z);
  };
  // One round: a move of every running lane, in three sweeps over the lanes (squared distance,
  // power, update) so that the lanes' powers, the longest step, are computed back to back; a
  // lane that ends gives up its claims.
  auto round = [&]() {
    double d2[kLanes], p[kLanes];
    double* target[kLanes];
    bool on[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      MoveLane& lane = lanes[l];
      on[l] = lane.busy();
      if (!on[l]) continue;
      target[l] = y + static_cast<std::size_t>(lane.moves[lane.next].point) * k;
      d2[l] = squared_distance<K>(lane.yi, target[l], k);
    }
    for (std::size_t l = 0; l < kLanes; ++l) p[l] = on[l] ? power_of(d2[l], step.b) : 0.0;
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (!on[l]) continue;
      MoveLane& lane = lanes[l];
      if (lane.moves[lane.next].attract) attract_with<K>(lane.yi, target[l], k, d2[l], p[l], step);
      else repel_with<K>(lane.yi, target[l], k, d2[l], p[l], step);
      if (++lane.next == lane.count) claims.release(lane);
    }
  };
  auto running = [&]() {
    for (const auto& l : lanes)
      if (l.busy()) return true;
    return false;
  };
  auto idle_lane = [&]() -> std::size_t {
    for (std::size_t l = 0; l < kLanes; ++l)
      if (!lanes[l].busy()) return l;
    return kLanes;
  };
  for (std::uint64_t epoch = 0; epoch < n_epochs; ++epoch) {
    progress.poll();
    const double t_now = static_cast<double>(epoch);
    step.alpha = 1.0 - t_now / epochs;
    for (std::size_t i = 0; i < n; ++i) {
      // The head's sampled edges and their negative-sample counts: they depend on the schedule
      // alone, never on the layout.
      std::size_t count = 0;
      for (std::size_t t = sc.start[i]; t < sc.start[i + 1]; ++t) {
        due[count] = t;
        count += static_cast<std::size_t>((sc.eps[t] > 0.0) & (sc.next[t] <= t_now));
      }
      if (count == 0) continue;
      std::uint64_t total = count;
      for (std::size_t d = 0; d < count; ++d) {
        const std::size_t t = due[d];
        draws[d] = truncated_count((t_now - sc.next_neg[t]) / sc.eps_neg[t]);
        total = total + draws[d] < total ? std::numeric_limits<std::uint64_t>::max() : total + draws[d];
      }
      double* yi = y + i * k;
      if (total > kMaxLaneMoves) {
        // Too many moves to list: finish the running heads, then move and draw as the epoch goes.
        while (running()) round();
        std::uint64_t& s = sc.state[i];
        for (std::size_t d = 0; d < count; ++d) {
          const std::size_t t = due[d];
          attract<K>(yi, y + static_cast<std::size_t>(edges[t].tail) * k, k, step);
          sc.next[t] += sc.eps[t];
          for (std::uint64_t r = 0; r < draws[d]; ++r) {
            count_draws(1);
            const std::uint64_t q = next_q(s);
            if (q != i) repel<K>(yi, y + q * k, k, step);
          }
          sc.next_neg[t] += static_cast<double>(draws[d]) * sc.eps_neg[t];
        }
        continue;
      }
      std::size_t l = idle_lane();
      while (l == kLanes) {
        round();
        l = idle_lane();
      }
      MoveLane& lane = lanes[l];
      LayoutMove* out = lane.moves.data();
      std::size_t listed = 0;
      std::uint64_t s = sc.state[i];
      for (std::size_t d = 0; d < count; ++d) {
        const std::size_t t = due[d];
        // The moves run soon, a round at a time: fetch their points meanwhile.
        __builtin_prefetch(y + static_cast<std::size_t>(edges[t].tail) * k);
        out[listed++] = {edges[t].tail, 1};
        sc.next[t] += sc.eps[t];
        count_draws(draws[d]);
        for (std::uint64_t r = 0; r < draws[d]; ++r) {
          const std::uint64_t q = next_q(s);
          __builtin_prefetch(y + q * k);
          out[listed] = {static_cast<std::uint32_t>(q), 0};
          listed += static_cast<std::size_t>(q != i);
        }
        sc.next_neg[t] += static_cast<double>(draws[d]) * sc.eps_neg[t];
      }
      sc.state[i] = s;
      lane.listed = listed;
      lane.count = lane.next = 0;
      lane.head = static_cast<std::uint32_t>(i);
      lane.yi = yi;
      while (!claims.free(lane)) round();
      claims.claim(lane);
      lane.count = listed;
    }
    while (running()) round();
  }
}

}  // namespace

void umap_optimize_layout(Matrix& layout, const std::vector<FuzzyEdge>& edges, UmapCurve curve,
                          std::uint64_t n_epochs, std::uint64_t negative_sample_rate, double repulsion_strength,
                          std::uint64_t seed, Progress& progress) {
  const std::size_t n = layout.rows, k = layout.cols, ne = edges.size();
  if (n == 0 || ne == 0 || n_epochs == 0) return;
  const double epochs = static_cast<double>(n_epochs);
  double max_w = 0.0;
  for (const auto& e : edges) max_w = std::max(max_w, e.weight);
  if (!(max_w > 0.0)) max_w = 1.0;
  LayoutSchedule sc;
  sc.eps.resize(ne);
  sc.next.resize(ne);
  sc.eps_neg.resize(ne);
  sc.next_neg.resize(ne);
  for (std::size_t t = 0; t < ne; ++t) {
    const double s = (edges[t].weight / max_w) * epochs;
    sc.eps[t] = s > 0.0 ? epochs / s : -1.0;
    sc.next[t] = sc.eps[t];
    sc.eps_neg[t] = sc.eps[t] / static_cast<double>(negative_sample_rate);
    sc.next_neg[t] = sc.eps_neg[t];
  }
  sc.state.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint64_t z = seed ^ (static_cast<std::uint64_t>(v) * kGolden);
    sc.state[v] = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  }
  // Edges come sorted by head: one range per head.
  sc.start.assign(n + 1, 0);
  for (const auto& e : edges) ++sc.start[e.head + 1];
  for (std::size_t i = 0; i < n; ++i) sc.start[i + 1] += sc.start[i];
  const double a = curve.a, b = curve.b;
  const LayoutStep step{a, b, -2.0 * a * b, 2.0 * repulsion_strength * b, 1.0};
  double* y = layout.data.data();
  switch (k) {
    case 2: optimize_epochs<2>(y, n, k, edges, sc, step, n_epochs, progress); break;
    case 3: optimize_epochs<3>(y, n, k, edges, sc, step, n_epochs, progress); break;
    case 5: optimize_epochs<5>(y, n, k, edges, sc, step, n_epochs, progress); break;
    default: optimize_epochs<0>(y, n, k, edges, sc, step, n_epochs, progress); break;
  }
}

void plan_umap_memory(MemoryPlan& plan, std::size_t n, std::uint64_t n_components, std::uint64_t n_neighbors,
                      std::size_t width) {
  const std::uint64_t k_nn = std::max<std::uint64_t>(2, std::min<std::uint64_t>(n_neighbors, n));
  const std::uint64_t m = n_components == std::numeric_limits<std::uint64_t>::max() ? n_components : n_components + 1;
  plan.add("n_components", {n, n_components}, 2 * sizeof(double));  // layout and its spectral source
  plan.add("n_components", {n, m}, 3 * sizeof(double));              // start, image and Ritz vectors
  plan.add("n_components", {m, m}, 5 * sizeof(double));              // Rayleigh-Ritz and Jacobi buffers
  plan_neighbour_lists(plan, "n_neighbors", n, static_cast<std::size_t>(k_nn));
  // Strengths, lookup rows, edges (both directions) and their four sampling schedules.
  plan.add("n_neighbors", {n, k_nn}, sizeof(double) + sizeof(std::uint64_t) + 2 * (sizeof(FuzzyEdge) + 4 * sizeof(double)));
  plan_knn_search(plan, n, width);
}

Matrix umap_embed(const PointRows& points, std::uint64_t n_components, const UmapOptions& options,
                  Progress& progress, int num_threads) {
  const std::size_t n = points.size();
  if (n == 0) return Matrix(0, static_cast<std::size_t>(n_components));
  // n <= n_components + 1 without forming n_components + 1, which wraps at the top of the range.
  if (n_components >= n - 1) {
    MemoryPlan plan;
    plan.add("n_components", {n, n_components}, sizeof(double));
    plan.check();
    return Matrix(n, static_cast<std::size_t>(n_components));
  }
  const std::size_t k = static_cast<std::size_t>(n_components);
  MemoryPlan plan;
  plan_umap_memory(plan, n, n_components, options.n_neighbors, points.max_width());
  plan.check();
  const std::uint64_t epochs = umap_epoch_count(options.n_epochs, n);
  const std::vector<FuzzyEdge> edges =
      build_fuzzy_graph(points, options.n_neighbors, options.metric, epochs, progress, num_threads);
  if (edges.empty()) return Matrix(n, k);
  const UmapCurve curve = fit_umap_curve(options.min_dist, options.spread);
  Matrix y = umap_initial_layout(edges, n, k, options.seed, progress, num_threads);
  umap_optimize_layout(y, edges, curve, epochs, options.negative_sample_rate, options.repulsion_strength,
                       options.seed, progress);
  return y;
}

}  // namespace merova
