#include "models/reduce/clusterers.hpp"

#include <algorithm>
#include <memory>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/vector_clones.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/reduce/distance.hpp"
#include "models/reduce/graph_cluster.hpp"
#include "models/reduce/hdbscan.hpp"

namespace merova {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr int kMaxIterations = 100;
constexpr std::size_t kPanelsPerTask = 16;  // 128 points per task
constexpr std::size_t kRowsPerPoll = 256;   // triangle rows between polls
constexpr std::size_t kGmmComponents = 8;  // M-step task: 8 components x 32 entries
constexpr std::size_t kGmmCols = 32;
constexpr double kLn2Pi = 1.83787706640934548356;
const double kInf = std::numeric_limits<double>::infinity();

PackedRows pack_points(const PointRows& points) { return pack_rows(points, points.first_width(), false); }

// out[j] = the squared distance of `query` to packed row j (every pair summed in entry order);
// chunks of panels are independent outputs.
void squared_distances(const double* query, const PackedRows& rows, std::vector<double>& out, int threads) {
  const std::size_t panels = rows.panels();
  out.resize(panels * kPanelLanes);
  parallel_for(
      (panels + kPanelsPerTask - 1) / kPanelsPerTask,
      [&](std::size_t c) {
        const std::size_t p0 = c * kPanelsPerTask, p1 = std::min(panels, p0 + kPanelsPerTask);
        sum_row_panels(PairSum::SquaredDiff, query, rows, p0, p1, out.data() + p0 * kPanelLanes);
      },
      threads);
}

Matrix plus_plus_centres(const PackedRows& rows, std::size_t k, ChaCha8& rng, int threads) {
  const std::size_t n = rows.n, d = rows.width;
  std::vector<std::size_t> chosen{static_cast<std::size_t>(uniform_below(rng, n))};
  std::vector<double> nearest(n, kInf), dist, centre(d);
  while (chosen.size() < k) {
    rows.copy_row(chosen.back(), centre.data());
    squared_distances(centre.data(), rows, dist, threads);
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (dist[j] < nearest[j]) nearest[j] = dist[j];
      total += nearest[j];
    }
    if (total <= 0.0) break;  // every point lies on a centre
    double target = total * uniform01(rng);
    std::size_t pick = n - 1;
    for (std::size_t j = 0; j < n; ++j) {
      target -= nearest[j];
      if (target <= 0.0) {
        pick = j;
        break;
      }
    }
    chosen.push_back(pick);
  }
  Matrix centres(chosen.size(), d);
  for (std::size_t c = 0; c < chosen.size(); ++c) rows.copy_row(chosen[c], centres.data.data() + c * d);
  return centres;
}

// s[c] = the sum over entries j, in order, of -0.5 ((x_j - mu_cj)^2 / var_cj + ln var_cj + ln 2 pi)
// for the kc components, whose parameters lie component-minor (entry j of every component side
// by side). Clones for wider vector units: a lane is one component, so every clone gives the
// same bits.
MEROVA_VECTOR_CLONES void gmm_log_densities(
    const double* __restrict x, std::size_t d, std::size_t kc, const double* __restrict mean_t,
    const double* __restrict var_t, const double* __restrict lnvar_t, double* __restrict s) {
  std::fill_n(s, kc, 0.0);
  for (std::size_t j = 0; j < d; ++j) {
    const double xj = x[j];
    const double* mu = mean_t + j * kc;
    const double* vr = var_t + j * kc;
    const double* lv = lnvar_t + j * kc;
    for (std::size_t c = 0; c < kc; ++c) {
      const double t = xj - mu[c];
      s[c] += -0.5 * ((t * t) / vr[c] + lv[c] + kLn2Pi);
    }
  }
}

// The M-step sums of components comps[0 .. nc) over entries j0 .. j0 + w, every point in order:
// acc[a * kGmmCols + j] += r_ic x_ij, or with `means` (rows of d) r_ic (x_ij - mu_cj)^2, where
// c = comps[a] and j is entry j0 + j. A lane is one entry, so every clone gives the same bits.
MEROVA_VECTOR_CLONES void gmm_moment_sums(
    const double* __restrict resp, std::size_t kc, const double* __restrict x, std::size_t n, std::size_t d,
    std::size_t j0, std::size_t w, const std::size_t* comps, std::size_t nc, const double* __restrict means,
    double* __restrict acc) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = resp + i * kc;
    const double* xi = x + i * d + j0;
    for (std::size_t a = 0; a < nc; ++a) {
      const double ri = r[comps[a]];
      double* out = acc + a * kGmmCols;
      if (means == nullptr) {
        for (std::size_t j = 0; j < w; ++j) out[j] += ri * xi[j];
      } else {
        const double* mu = means + comps[a] * d + j0;
        for (std::size_t j = 0; j < w; ++j) {
          const double t = xi[j] - mu[j];
          out[j] += ri * (t * t);
        }
      }
    }
  }
}

// The points at the first row's width as a dense n x d matrix (missing entries 0).
Matrix dense_points(const PointRows& points, std::size_t d) {
  Matrix x(points.size(), d);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto r = points.row(i);
    std::copy_n(r.begin(), std::min(d, r.size()), x.data.begin() + i * d);
  }
  return x;
}

// Index of pair (a, b), a < b, in the row-major upper triangle of an n x n matrix.
inline std::size_t triangle_index(std::size_t n, std::size_t a, std::size_t b) {
  return a * (2 * n - a - 1) / 2 + (b - a - 1);
}

}  // namespace

void relabel_dense(std::vector<std::int64_t>& labels) {
  std::vector<std::int64_t> distinct;
  for (std::int64_t l : labels)
    if (l >= 0) distinct.push_back(l);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::int64_t& l : labels)
    if (l >= 0) l = std::lower_bound(distinct.begin(), distinct.end(), l) - distinct.begin();
}

std::size_t fixed_cluster_count(std::uint64_t k, std::size_t n) {
  if (k == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
}

Matrix kmeans_plus_plus_init(const PointRows& points, std::size_t k, ChaCha8& rng, int num_threads) {
  ensure(!points.empty() && k >= 1, "kmeans_plus_plus_init needs points and k >= 1");
  return plus_plus_centres(pack_points(points), k, rng, resolve_num_threads(num_threads));
}

std::vector<std::int64_t> kmeans_labels(const PointRows& points, std::uint64_t k, std::uint64_t seed, Progress& progress,
                                        int num_threads) {
  const std::size_t n = points.size(), d = points.first_width();
  if (n == 0) return {};
  const std::size_t kk = fixed_cluster_count(k, n);
  MemoryPlan plan;
  plan.add("points", {n + kPanelLanes, d}, sizeof(double));
  plan.add("points", {n}, sizeof(std::int64_t) + 2 * sizeof(double));
  plan.add("num_clusters", {kk, d}, 3 * sizeof(double));
  plan.check();
  const int threads = resolve_num_threads(num_threads);
  const PackedRows rows = pack_points(points);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix centres = plus_plus_centres(rows, kk, rng, threads);
  const std::size_t e = centres.rows, groups = (e + kPanelLanes - 1) / kPanelLanes;
  std::vector<std::int64_t> labels(n, 0);
  const std::size_t panels = rows.panels(), tasks = (panels + kPanelsPerTask - 1) / kPanelsPerTask;
  std::vector<char> moved(tasks);
  Matrix sums(e, d);
  std::vector<std::size_t> counts(e);
  std::vector<double> buf(d);
  for (int it = 0; it < kMaxIterations; ++it) {
    progress.poll();
    // Assignment: eight centres against eight points per kernel call, centres scanned in
    // index order so that a tie keeps the lower centre.
    std::fill(moved.begin(), moved.end(), 0);
    parallel_for(
        tasks,
        [&](std::size_t t) {
          double tile[kPanelLanes * kPanelLanes];
          const double* q[kPanelLanes];
          for (std::size_t p = t * kPanelsPerTask; p < std::min(panels, (t + 1) * kPanelsPerTask); ++p) {
            double best[kPanelLanes];
            std::size_t index[kPanelLanes];
            std::fill_n(best, kPanelLanes, kInf);
            std::fill_n(index, kPanelLanes, 0);
            for (std::size_t g = 0; g < groups; ++g) {
              const std::size_t count = std::min(kPanelLanes, e - g * kPanelLanes);
              for (std::size_t a = 0; a < kPanelLanes; ++a)
                q[a] = centres.data.data() + (g * kPanelLanes + std::min(a, count - 1)) * d;
              sum_tile_8x8(PairSum::SquaredDiff, q, rows, p, tile);
              for (std::size_t a = 0; a < count; ++a)
                for (std::size_t l = 0; l < kPanelLanes; ++l)
                  if (tile[a * kPanelLanes + l] < best[l]) {
                    best[l] = tile[a * kPanelLanes + l];
                    index[l] = g * kPanelLanes + a;
                  }
            }
            for (std::size_t l = 0; l < std::min(kPanelLanes, n - p * kPanelLanes); ++l) {
              std::int64_t& label = labels[p * kPanelLanes + l];
              if (label != static_cast<std::int64_t>(index[l])) {
                label = static_cast<std::int64_t>(index[l]);
                moved[t] = 1;
              }
            }
          }
        },
        threads);
    // Update: each centre becomes the mean of its points (summed in point order).
    std::fill(sums.data.begin(), sums.data.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = static_cast<std::size_t>(labels[i]);
      ++counts[c];
      rows.copy_row(i, buf.data());
      double* s = sums.data.data() + c * d;
      for (std::size_t j = 0; j < d; ++j) s[j] += buf[j];
    }
    for (std::size_t c = 0; c < e; ++c)
      if (counts[c] > 0)
        for (std::size_t j = 0; j < d; ++j) centres(c, j) = sums(c, j) / static_cast<double>(counts[c]);
    if (std::find(moved.begin(), moved.end(), 1) == moved.end()) break;
  }
  relabel_dense(labels);
  return labels;
}

std::vector<std::int64_t> agglomerative_labels(const PointRows& points, std::uint64_t k, Progress& progress,
                                               int num_threads) {
  const std::size_t n = points.size(), d = points.first_width();
  if (n == 0) return {};
  const std::size_t kk = fixed_cluster_count(k, n);
  MemoryPlan plan;
  plan.add("points", {n, n - 1}, sizeof(double) / 2);  // the upper triangle
  plan.add("points", {n + kPanelLanes, d}, sizeof(double));
  plan.add("points", {n}, 6 * sizeof(std::size_t));
  plan.check();
  if (n == 1) return {0};
  const int threads = resolve_num_threads(num_threads);
  // Every entry is written by the fill below before it is read, so the triangle is allocated
  // without zero-filling it: a large one costs no pass over its memory before the first poll.
  const std::unique_ptr<double[]> tri(new double[n * (n - 1) / 2]);
  {
    const PackedRows rows = pack_points(points);
    const int team = team_size(threads, kRowsPerPoll);
    std::vector<std::vector<double>> query(team, std::vector<double>(d)), sums(team);
    for (std::size_t r0 = 0; r0 + 1 < n; r0 += kRowsPerPoll) {
      progress.poll();
      parallel_for_workers(
          std::min(kRowsPerPoll, n - 1 - r0),
          [&](std::size_t t, int w) {
            const std::size_t a = r0 + t, p0 = (a + 1) / kPanelLanes;
            rows.copy_row(a, query[w].data());
            sums[w].resize((rows.panels() - p0) * kPanelLanes);
            sum_row_panels(PairSum::SquaredDiff, query[w].data(), rows, p0, rows.panels(), sums[w].data());
            double* out = tri.get() + triangle_index(n, a, a + 1);
            for (std::size_t b = a + 1; b < n; ++b) out[b - a - 1] = std::sqrt(sums[w][b - p0 * kPanelLanes]);
          },
          threads);
    }
  }
  auto dist = [&](std::size_t x, std::size_t y) -> double& {
    return x < y ? tri[triangle_index(n, x, y)] : tri[triangle_index(n, y, x)];
  };
  std::vector<char> active(n, 1);
  std::vector<double> size(n, 1.0);
  std::vector<std::size_t> next(n, kNone), tail(n);
  for (std::size_t i = 0; i < n; ++i) tail[i] = i;
  // Each row's nearest active partner above it: the first b > l at the row's least distance
  // (NaN last), so the first pair in (a, b) order at the least distance is found from the
  // partners alone, the same pair a full scan finds.
  std::vector<std::size_t> partner(n, kNone);
  std::vector<std::int64_t> partner_key(n, std::numeric_limits<std::int64_t>::max());
  auto recompute = [&](std::size_t l) {
    partner[l] = kNone;
    const double* row = tri.get() + (l + 1 < n ? triangle_index(n, l, l + 1) : 0);
    for (std::size_t b = l + 1; b < n; ++b) {
      if (!active[b]) continue;
      const std::int64_t key = nan_last_key(row[b - l - 1]);
      if (partner[l] == kNone || key < partner_key[l]) {
        partner[l] = b;
        partner_key[l] = key;
      }
    }
  };
  PollBudget polls(progress);
  for (std::size_t l = 0; l + 1 < n; ++l) {
    polls.spend(n - l);
    recompute(l);
  }
  for (std::size_t clusters = n; clusters > kk; --clusters) {
    progress.poll();
    std::size_t a = kNone;
    for (std::size_t l = 0; l < n; ++l)
      if (active[l] && partner[l] != kNone && (a == kNone || partner_key[l] < partner_key[a])) a = l;
    ensure(a != kNone, "agglomerative_labels: no pair left to merge");
    const std::size_t b = partner[a];
    const double sa = size[a], sb = size[b];
    for (std::size_t l = 0; l < n; ++l)
      if (active[l] && l != a && l != b) dist(a, l) = (dist(a, l) * sa + dist(b, l) * sb) / (sa + sb);
    size[a] = sa + sb;
    active[b] = 0;
    next[tail[a]] = b;
    tail[a] = tail[b];
    recompute(a);
    for (std::size_t l = 0; l < b; ++l) {
      if (!active[l] || l == a) continue;
      if (partner[l] == a || partner[l] == b) {
        recompute(l);
      } else if (l < a) {
        const std::int64_t key = nan_last_key(dist(l, a));
        if (key < partner_key[l] || (key == partner_key[l] && a < partner[l])) {
          partner[l] = a;
          partner_key[l] = key;
        }
      }
    }
  }
  std::vector<std::int64_t> labels(n, -1);
  std::int64_t number = 0;
  for (std::size_t c = 0; c < n; ++c) {
    if (!active[c]) continue;
    for (std::size_t p = c; p != kNone; p = next[p]) labels[p] = number;
    ++number;
  }
  return labels;
}

GmmResult gmm_cluster(const PointRows& points, std::uint64_t k, std::uint64_t seed, Progress& progress,
                      int num_threads) {
  const std::size_t n = points.size(), d = points.first_width();
  GmmResult out;
  if (n == 0) return out;
  const std::size_t kk = fixed_cluster_count(k, n);
  MemoryPlan plan;
  plan.add("points", {n + kPanelLanes, d}, 2 * sizeof(double));
  plan.add("points", {n}, sizeof(std::int64_t) + 3 * sizeof(double));
  plan.add("num_clusters", {n, kk}, sizeof(double));
  plan.add("num_clusters", {kk, d}, 7 * sizeof(double));
  plan.check();
  const int threads = resolve_num_threads(num_threads);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix means = plus_plus_centres(pack_points(points), kk, rng, threads);
  const std::size_t kc = means.rows;
  const Matrix x = dense_points(points, d);
  const double nf = static_cast<double>(n);

  std::vector<double> mean(d, 0.0), var(d, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) mean[j] += x(i, j);
  for (double& m : mean) m /= nf;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      const double t = x(i, j) - mean[j];
      var[j] += t * t;
    }
  double var_total = 0.0;
  for (double& v : var) {
    v /= nf;
    var_total += v;
  }
  const double reg = std::max(var_total / static_cast<double>(std::max<std::size_t>(d, 1)), 1e-12) * 1e-6;

  Matrix variances(kc, d);
  for (std::size_t c = 0; c < kc; ++c)
    for (std::size_t j = 0; j < d; ++j) variances(c, j) = std::max(var[j], reg);
  std::vector<double> weight(kc, 1.0 / static_cast<double>(kc));
  Matrix resp(n, kc);
  // Component-minor copies (entry j of every component side by side), so the E-step sums
  // each component in entry order across vector lanes.
  std::vector<double> mean_t(d * kc), var_t(d * kc), lnvar_t(d * kc), lnw(kc), lse(n), mass(kc);
  std::vector<std::size_t> live;  // components with mass above 1e-12
  double previous = -kInf;
  for (int it = 0; it < kMaxIterations; ++it) {
    progress.poll();
    for (std::size_t c = 0; c < kc; ++c) {
      lnw[c] = std::log(std::max(weight[c], 1e-300));
      for (std::size_t j = 0; j < d; ++j) {
        mean_t[j * kc + c] = means(c, j);
        var_t[j * kc + c] = variances(c, j);
        lnvar_t[j * kc + c] = std::log(variances(c, j));
      }
    }
    parallel_for(
        (n + 127) / 128,
        [&](std::size_t blk) {
          std::vector<double> s(kc);
          for (std::size_t i = blk * 128; i < std::min(n, (blk + 1) * 128); ++i) {
            gmm_log_densities(x.data.data() + i * d, d, kc, mean_t.data(), var_t.data(), lnvar_t.data(), s.data());
            double* r = resp.data.data() + i * kc;
            double top = -kInf;
            for (std::size_t c = 0; c < kc; ++c) {
              r[c] = lnw[c] + s[c];
              if (r[c] > top) top = r[c];
            }
            double total = 0.0;
            for (std::size_t c = 0; c < kc; ++c) total += std::exp(r[c] - top);
            lse[i] = top + std::log(total);
            for (std::size_t c = 0; c < kc; ++c) r[c] = std::exp(r[c] - lse[i]);
          }
        },
        threads);
    double ll = 0.0;
    for (double v : lse) ll += v;
    // M-step. Each component's mass, then its means and variances: every (component, entry)
    // sum runs over the points in order, so the values are those of a pass per component,
    // but a task covers a block of components and entries and reads the points twice, not
    // twice per component.
    std::fill(mass.begin(), mass.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* r = resp.data.data() + i * kc;
      for (std::size_t c = 0; c < kc; ++c) mass[c] += r[c];
    }
    live.clear();
    for (std::size_t c = 0; c < kc; ++c) {
      if (mass[c] <= 1e-12) {
        weight[c] = 0.0;  // mean and variances stay
      } else {
        weight[c] = mass[c] / nf;
        live.push_back(c);
      }
    }
    const std::size_t col_blocks = (d + kGmmCols - 1) / kGmmCols;
    const std::size_t comp_blocks = (live.size() + kGmmComponents - 1) / kGmmComponents;
    parallel_for(
        col_blocks * comp_blocks,
        [&](std::size_t task) {
          const std::size_t c0 = (task / col_blocks) * kGmmComponents, j0 = (task % col_blocks) * kGmmCols;
          const std::size_t nc = std::min(kGmmComponents, live.size() - c0), w = std::min(kGmmCols, d - j0);
          double acc[kGmmComponents * kGmmCols] = {};
          const std::size_t* comps = live.data() + c0;
          gmm_moment_sums(resp.data.data(), kc, x.data.data(), n, d, j0, w, comps, nc, nullptr, acc);
          for (std::size_t a = 0; a < nc; ++a) {
            const std::size_t c = live[c0 + a];
            for (std::size_t j = 0; j < w; ++j) means(c, j0 + j) = acc[a * kGmmCols + j] / mass[c];
          }
          std::fill_n(acc, kGmmComponents * kGmmCols, 0.0);
          gmm_moment_sums(resp.data.data(), kc, x.data.data(), n, d, j0, w, comps, nc, means.data.data(), acc);
          for (std::size_t a = 0; a < nc; ++a) {
            const std::size_t c = live[c0 + a];
            for (std::size_t j = 0; j < w; ++j)
              variances(c, j0 + j) = std::max(acc[a * kGmmCols + j] / mass[c], reg);
          }
        },
        threads);
    if (std::fabs(ll - previous) < 1e-6 * (std::fabs(ll) + 1.0)) break;
    previous = ll;
  }
  out.labels.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    double best = -kInf;
    for (std::size_t c = 0; c < kc; ++c)
      if (resp(i, c) > best) {
        best = resp(i, c);
        out.labels[i] = static_cast<std::int64_t>(c);
      }
  }
  out.responsibilities = std::move(resp);
  return out;
}

std::vector<std::int64_t> cluster_points(const PointRows& points, const ClusterSettings& s, Progress& progress,
                                         int num_threads) {
  const std::uint64_t k = s.num_clusters.value_or(s.min_cluster_size);
  if (s.clusterer == "gmm") {
    std::vector<std::int64_t> labels = gmm_cluster(points, k, s.seed, progress, num_threads).labels;
    relabel_dense(labels);
    return labels;
  }
  if (s.clusterer == "kmeans") return kmeans_labels(points, k, s.seed, progress, num_threads);
  if (s.clusterer == "louvain" || s.clusterer == "leiden")
    return graph_cluster(points, s.resolution, s.knn_neighbors, s.seed, s.clusterer == "leiden", progress,
                         num_threads);
  if (s.clusterer == "agglomerative") return agglomerative_labels(points, k, progress, num_threads);
  if (!points.empty() && !points.uniform()) throw_value_error("all points must share the same dimensionality");
  return hdbscan_labels(points, s.min_cluster_size, s.min_samples, progress, num_threads);
}

}  // namespace merova
