#include "models/reduce/umap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/sym_eigen.hpp"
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

// out_e = A v_e for the m vectors (rows of length n), each output entry summed in edge order;
// outputs are independent, so heads are spread over the team.
void apply_adjacency(const Adjacency& g, const std::vector<double>& v, std::size_t m, std::vector<double>& out,
                     int num_threads) {
  const std::size_t n = g.n;
  constexpr std::size_t kChunk = 2048;
  parallel_for(
      (n + kChunk - 1) / kChunk,
      [&](std::size_t c) {
        const std::size_t end = std::min(n, (c + 1) * kChunk);
        for (std::size_t e = 0; e < m; ++e) {
          const double* ve = v.data() + e * n;
          double* oe = out.data() + e * n;
          for (std::size_t i = c * kChunk; i < end; ++i) {
            double acc = 0.0;
            for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t) acc += g.coef[t] * ve[g.tail[t]];
            oe[i] = acc;
          }
        }
      },
      num_threads);
}

double dot(const double* x, const double* y, std::size_t n) {
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += x[i] * y[i];
  return acc;
}

// The spectral layout (n x k), or an empty matrix when it is vanishingly small.
Matrix spectral_layout(const std::vector<FuzzyEdge>& edges, const std::vector<double>& degree, std::size_t k,
                       std::uint64_t seed, Progress& progress, int num_threads) {
  const std::size_t n = degree.size(), m = k + 1;
  const Adjacency g = normalised_adjacency(edges, degree);
  std::vector<double> v(m * n), z(m * n), ritz(m * n, 0.0);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed ^ kSpectralKey);
  for (double& x : v) x = 2.0 * uniform01_52(rng) - 1.0;
  orthonormalize_rows(v.data(), m, n);
  std::vector<double> previous(m, std::numeric_limits<double>::infinity());
  std::vector<double> t_mat(m * m);
  for (int it = 0; it < 300; ++it) {
    if (it % 10 == 0) progress.poll();
    apply_adjacency(g, v, m, z, num_threads);
    v.swap(z);
    orthonormalize_rows(v.data(), m, n);
    if (it % 10 != 9) continue;
    apply_adjacency(g, v, m, z, num_threads);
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

// The SplitMix64 output after advancing `s` by one step.
inline std::uint64_t splitmix_next(std::uint64_t& s) {
  s += kGolden;
  std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The sampling schedule of the edges: when each is sampled next and how many negative samples
// it owes; it depends on the epoch alone, never on the layout.
struct EdgeSchedule {
  std::vector<double> eps, next, eps_neg, next_neg;
  std::vector<std::uint64_t> state;  // per head point: its negative-sampling generator
};

struct LayoutStep {
  std::size_t k = 0;
  double a = 1.0, b = 1.0, c_att = 0.0, c_rep = 0.0, alpha = 1.0;

  // The update of one sampled edge (i, j): attraction moves both ends, then each negative
  // sample q (never i) pushes i away from q.
  void apply(double* y, std::size_t i, std::size_t j, const std::uint32_t* qs, std::size_t nq) const {
    double* yi = y + i * k;
    double* yj = y + j * k;
    double d2 = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double diff = yi[c] - yj[c];
      d2 += diff * diff;
    }
    double g = 0.0;
    if (d2 > 0.0) {
      const double p = std::pow(d2, b);
      // A (d2)^b beyond the double range takes the coefficient's limit instead of inf / inf.
      g = std::isinf(p) ? c_att / (a * d2) : c_att * p / d2 / (a * p + 1.0);
    }
    for (std::size_t c = 0; c < k; ++c) {
      const double delta = std::clamp((yi[c] - yj[c]) * g, -4.0, 4.0) * alpha;
      yi[c] += delta;
      yj[c] -= delta;
    }
    for (std::size_t r = 0; r < nq; ++r) repel(yi, y + static_cast<std::size_t>(qs[r]) * k);
  }
  void repel(double* yi, const double* yq) const {
    double dq = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double diff = yi[c] - yq[c];
      dq += diff * diff;
    }
    if (!(dq > 0.0)) return;
    const double gr = c_rep / ((a * std::pow(dq, b) + 1.0) * (dq + 0.001));
    if (!(gr > 0.0)) return;
    for (std::size_t c = 0; c < k; ++c) yi[c] += std::clamp((yi[c] - yq[c]) * gr, -4.0, 4.0) * alpha;
  }
};

// Heads per block of the schedule (a fixed split, whatever the team).
constexpr std::size_t kHeadsPerBlock = 512;
// Negative sample rates above this keep the epochs on the calling thread: the samples drawn
// beforehand would take too much memory.
constexpr std::uint64_t kMaxParallelRate = 64;
// The schedules drawn beforehand take about this many bytes (a batch of 1 to 32 epochs).
constexpr double kBatchBytes = 64.0 * 1024 * 1024;
// Graphs with fewer edges keep the whole epoch on the calling thread.
constexpr std::size_t kMinParallelEdges = 1u << 12;

// One sampled edge of an epoch: its negative samples (q != head) are qs[q_begin, q_end).
struct EdgeUpdate {
  std::uint32_t head = 0, tail = 0;
  std::size_t q_begin = 0, q_end = 0;
};

// The updates of one block of heads for a batch of epochs, in edge order within each epoch.
struct UpdateBlock {
  std::vector<EdgeUpdate> updates;
  std::vector<std::uint32_t> qs;
  std::vector<std::size_t> epoch_end;       // updates up to the end of each epoch of the batch
  std::vector<std::uint64_t> epoch_draws;   // negative samples drawn in each epoch
};

}  // namespace

void umap_optimize_layout(Matrix& layout, const std::vector<FuzzyEdge>& edges, UmapCurve curve,
                          std::uint64_t n_epochs, std::uint64_t negative_sample_rate, double repulsion_strength,
                          std::uint64_t seed, Progress& progress, int num_threads) {
  const std::size_t n = layout.rows, k = layout.cols, ne = edges.size();
  const double epochs = static_cast<double>(n_epochs);
  double max_w = 0.0;
  for (const auto& e : edges) max_w = std::max(max_w, e.weight);
  if (!(max_w > 0.0)) max_w = 1.0;
  EdgeSchedule sch;
  sch.eps.resize(ne);
  sch.next.resize(ne);
  sch.eps_neg.resize(ne);
  sch.next_neg.resize(ne);
  for (std::size_t t = 0; t < ne; ++t) {
    const double s = (edges[t].weight / max_w) * epochs;
    sch.eps[t] = s > 0.0 ? epochs / s : -1.0;
    sch.next[t] = sch.eps[t];
    sch.eps_neg[t] = sch.eps[t] / static_cast<double>(negative_sample_rate);
    sch.next_neg[t] = sch.eps_neg[t];
  }
  sch.state.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint64_t z = seed ^ (static_cast<std::uint64_t>(v) * kGolden);
    sch.state[v] = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  }
  LayoutStep step;
  step.k = k;
  step.a = curve.a;
  step.b = curve.b;
  step.c_att = -2.0 * curve.a * curve.b;
  step.c_rep = 2.0 * repulsion_strength * curve.b;
  double* y = layout.data.data();
  std::uint64_t since_poll = 0;

  // The epoch on the calling thread: every edge in order, its samples drawn as it goes.
  auto serial_epoch = [&](double t_now) {
    for (std::size_t t = 0; t < ne; ++t) {
      if (!(sch.eps[t] > 0.0 && sch.next[t] <= t_now)) continue;
      const std::size_t i = edges[t].head, j = edges[t].tail;
      step.apply(y, i, j, nullptr, 0);
      sch.next[t] += sch.eps[t];
      const std::uint64_t draws = truncated_count((t_now - sch.next_neg[t]) / sch.eps_neg[t]);
      if (draws > 0) {
        std::uint64_t s = sch.state[i];
        for (std::uint64_t r = 0; r < draws; ++r) {
          if (++since_poll == kPollEveryNegatives) {
            since_poll = 0;
            progress.poll();
          }
          const std::size_t q = static_cast<std::size_t>(splitmix_next(s) % n);
          if (q != i) step.repel(y + i * k, y + q * k);
        }
        sch.state[i] = s;
      }
      sch.next_neg[t] += static_cast<double>(draws) * sch.eps_neg[t];
    }
  };

  // With a team, the schedules of a batch of epochs (which edges are sampled, their negative
  // samples) are drawn beforehand by blocks of heads in parallel: they depend on the epoch
  // alone, and each head's edges and generator belong to one block. The updates themselves
  // then run in edge order on the calling thread: each update reads points that the updates
  // just before it moved (every negative sample lands on a random point), so the chains of
  // dependent updates span the epoch and leave no work to share. One team start serves a
  // whole batch, so the team does not spin beside the updates of every epoch.
  const int threads = resolve_num_threads(num_threads);
  const bool parallel = threads > 1 && ne >= kMinParallelEdges && negative_sample_rate <= kMaxParallelRate &&
                        n < std::numeric_limits<std::uint32_t>::max();
  std::vector<std::size_t> head_start;
  std::vector<UpdateBlock> blocks;
  std::uint64_t batch = 1;
  if (parallel) {
    head_start.assign(n + 1, 0);
    for (const auto& e : edges) ++head_start[e.head + 1];
    for (std::size_t i = 0; i < n; ++i) head_start[i + 1] += head_start[i];
    blocks.resize((n + kHeadsPerBlock - 1) / kHeadsPerBlock);
    // An edge of weight w is sampled about w / max_w times an epoch and draws at most
    // 2 negative_sample_rate + 1 samples each time.
    double per_epoch = 0.0;
    for (const auto& e : edges) per_epoch += e.weight / max_w;
    const double bytes = per_epoch * static_cast<double>(sizeof(EdgeUpdate) + 4 * (2 * negative_sample_rate + 1));
    batch = static_cast<std::uint64_t>(std::clamp(kBatchBytes / std::max(bytes, 1.0), 1.0, 32.0));
  }
  for (std::uint64_t first = 0; first < n_epochs; first += batch) {
    const std::uint64_t count = std::min(batch, n_epochs - first);
    if (!parallel) {
      progress.poll();
      const double t_now = static_cast<double>(first);
      step.alpha = 1.0 - t_now / epochs;
      serial_epoch(t_now);
      continue;
    }
    progress.poll();
    parallel_for(
        blocks.size(),
        [&](std::size_t bk) {
          UpdateBlock& out = blocks[bk];
          out.updates.clear();
          out.qs.clear();
          out.epoch_end.clear();
          out.epoch_draws.clear();
          const std::size_t e0 = head_start[bk * kHeadsPerBlock];
          const std::size_t e1 = head_start[std::min(n, (bk + 1) * kHeadsPerBlock)];
          for (std::uint64_t epoch = first; epoch < first + count; ++epoch) {
            const double t_now = static_cast<double>(epoch);
            std::uint64_t drawn = 0;
            for (std::size_t t = e0; t < e1; ++t) {
              if (!(sch.eps[t] > 0.0 && sch.next[t] <= t_now)) continue;
              const std::uint32_t i = edges[t].head;
              EdgeUpdate u{i, edges[t].tail, out.qs.size(), 0};
              sch.next[t] += sch.eps[t];
              const std::uint64_t draws = truncated_count((t_now - sch.next_neg[t]) / sch.eps_neg[t]);
              std::uint64_t s = sch.state[i];
              for (std::uint64_t r = 0; r < draws; ++r) {
                const std::uint32_t q = static_cast<std::uint32_t>(splitmix_next(s) % n);
                if (q != i) out.qs.push_back(q);
              }
              sch.state[i] = s;
              sch.next_neg[t] += static_cast<double>(draws) * sch.eps_neg[t];
              drawn += draws;
              u.q_end = out.qs.size();
              out.updates.push_back(u);
            }
            out.epoch_end.push_back(out.updates.size());
            out.epoch_draws.push_back(drawn);
          }
        },
        threads);
    // The updates, epoch by epoch and in edge order, on the calling thread.
    for (std::uint64_t e = 0; e < count; ++e) {
      if (e > 0) progress.poll();
      step.alpha = 1.0 - static_cast<double>(first + e) / epochs;
      for (const UpdateBlock& b : blocks) {
        for (std::size_t r = e == 0 ? 0 : b.epoch_end[e - 1]; r < b.epoch_end[e]; ++r) {
          const EdgeUpdate& u = b.updates[r];
          step.apply(y, u.head, u.tail, b.qs.data() + u.q_begin, u.q_end - u.q_begin);
        }
        since_poll += b.epoch_draws[e];
        if (since_poll >= kPollEveryNegatives) {
          since_poll = 0;
          progress.poll();
        }
      }
    }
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
  plan.add("points", {n, width}, sizeof(double));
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
                       options.seed, progress, num_threads);
  return y;
}

}  // namespace merova
