#include "models/reduce/knn_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"

namespace merova {

namespace {

// Query rows per poll of the search: 64 panels of 8.
constexpr std::size_t kPanelsPerBlock = 64;

PairSum pair_sum_of(KnnMetric metric) {
  return metric == KnnMetric::Cosine ? PairSum::Dot : PairSum::SquaredDiff;
}

double distance_from_sum(KnnMetric metric, double sum) {
  switch (metric) {
    case KnnMetric::Cosine: return std::max(1.0 - sum, 0.0);
    case KnnMetric::Euclidean: return std::sqrt(sum);
    case KnnMetric::SquaredEuclidean: return sum;
  }
  return sum;
}

// Orders candidates by distance (NaN after everything), then by index.
struct Candidate {
  std::int64_t key;
  std::uint32_t index;
  double distance;
  double rank;  // see Nearest
  bool operator<(const Candidate& o) const { return key != o.key ? key < o.key : index < o.index; }
};

inline std::int64_t distance_key(double d) { return nan_last_key(d); }

// The `limit` nearest candidates seen so far, as a max-heap on (distance, index). Candidates
// arrive as pair sums in ascending index. The distance never decreases with the rank of a sum
// (the sum itself, or its negation for cosine), so a sum ranked at or above the farthest kept
// one can never enter (an equal distance loses on its larger index): it is refused before its
// distance is formed.
class Nearest {
 public:
  void reset(std::size_t limit, KnnMetric metric) {
    limit_ = limit;
    metric_ = metric;
    heap_.clear();
    heap_.reserve(limit);
  }
  void offer(double sum, std::uint32_t j) {
    if (heap_.size() == limit_ && (rank(sum) >= top_rank_ || std::isnan(sum))) return;
    insert(sum, j);
  }
  // The largest kept distance (the heap is full when every candidate was offered).
  double largest() const { return heap_.front().distance; }
  // Writes self then the kept candidates, ascending, into the list slots.
  void write(std::uint32_t self, std::uint32_t* indices, double* distances) {
    std::sort_heap(heap_.begin(), heap_.end());
    indices[0] = self;
    distances[0] = 0.0;
    for (std::size_t t = 0; t < heap_.size(); ++t) {
      indices[t + 1] = heap_[t].index;
      distances[t + 1] = heap_[t].distance;
    }
  }

 private:
  double rank(double sum) const { return metric_ == KnnMetric::Cosine ? -sum : sum; }
  __attribute__((noinline)) void insert(double sum, std::uint32_t j) {
    if (limit_ == 0) return;
    const double d = distance_from_sum(metric_, sum);
    const Candidate c{distance_key(d), j, d, rank(sum)};
    if (heap_.size() < limit_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (c < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end());
    }
    if (heap_.size() == limit_) top_rank_ = heap_.front().rank;
  }

  std::size_t limit_ = 0;
  KnnMetric metric_ = KnnMetric::Cosine;
  double top_rank_ = 0.0;
  std::vector<Candidate> heap_;
};

// Calls emit(a, j, sum) with the pair sum (see distance_from_sum) of every query row
// first + a of panel `qp` (a below the panel's row count) and every other point j, in
// ascending j.
template <class Emit>
void scan_panel(const KnnSearch& s, std::size_t qp, Emit&& emit) {
  const PackedRows& rows = s.packed;
  const std::size_t first = qp * kPanelLanes;
  const std::size_t count = std::min(kPanelLanes, rows.n - first);
  if (s.ragged) {
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t j = 0; j < rows.n; ++j)
        if (j != first + a) emit(a, j, pair_sum(pair_sum_of(s.metric), s.points.row(first + a), s.points.row(j)));
    return;
  }
  std::vector<double> query_rows(kPanelLanes * rows.width);
  const double* q[kPanelLanes];
  for (std::size_t a = 0; a < kPanelLanes; ++a) {
    rows.copy_row(first + std::min(a, count - 1), query_rows.data() + a * rows.width);
    q[a] = query_rows.data() + a * rows.width;
  }
  const PairSum kind = pair_sum_of(s.metric);
  double tile[kPanelLanes * kPanelLanes];
  for (std::size_t p = 0; p < rows.panels(); ++p) {
    sum_tile_8x8(kind, q, rows, p, tile);
    const std::size_t lanes = std::min(kPanelLanes, rows.n - p * kPanelLanes);
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t j = p * kPanelLanes + l;
        if (j != first + a) emit(a, j, tile[a * kPanelLanes + l]);
      }
  }
}

// Runs body(qp) for every query panel: blocks of panels on the team, a poll before each block.
template <class Body>
void for_each_query_panel(std::size_t n, std::size_t width, Progress& progress, int num_threads, Body&& body) {
  const std::size_t panels = (n + kPanelLanes - 1) / kPanelLanes;
  const int threads = resolve_num_threads(num_threads);
  PollBudget polls(progress);  // a panel scans every point: long when the points are many
  for (std::size_t b = 0; b < panels; b += kPanelsPerBlock) {
    progress.poll();
    parallel_for_polled(
        std::min(kPanelsPerBlock, panels - b), polls,
        [&](std::size_t t, int, PollBudget& budget) {
          budget.spend(kPanelLanes * n * (width + 1));
          body(b + t);
        },
        threads);
  }
}

}  // namespace

KnnMetric umap_metric(std::string_view metric) {
  return metric == "euclidean" ? KnnMetric::Euclidean : KnnMetric::Cosine;
}

KnnSearch prepare_knn_search(const PointRows& points, KnnMetric metric) {
  if (points.size() > std::numeric_limits<std::uint32_t>::max())
    throw_value_error(fmt("the neighbour search takes fewer than 4294967296 points, got {}", points.size()));
  KnnSearch s;
  s.metric = metric;
  s.points = points;
  s.ragged = metric != KnnMetric::Cosine && !points.uniform();
  // Cosine rows are zero-padded to the longest row: zeros add nothing to a dot product, so
  // every pair still reads its common prefix.
  if (!s.ragged) s.packed = pack_rows(points, points.max_width(), metric == KnnMetric::Cosine);
  else s.packed.n = points.size();
  return s;
}

double knn_distance(const KnnSearch& s, std::size_t i, std::size_t j) {
  const PairSum kind = pair_sum_of(s.metric);
  if (s.ragged) return distance_from_sum(s.metric, pair_sum(kind, s.points.row(i), s.points.row(j)));
  std::vector<double> a(s.packed.width), b(s.packed.width);
  s.packed.copy_row(i, a.data());
  s.packed.copy_row(j, b.data());
  return distance_from_sum(s.metric, pair_sum(kind, a, b));
}

KnnSearch packed_search(PackedRows rows, KnnMetric metric) {
  KnnSearch s;
  s.metric = metric;
  s.packed = std::move(rows);
  return s;
}

NeighbourList knn_row_exact(std::size_t i, const KnnSearch& s, std::size_t k_nn) {
  const std::size_t n = s.packed.n;
  ensure(i < n && k_nn >= 1 && k_nn <= n, "knn_row_exact: query or list length out of range");
  Nearest nearest;
  nearest.reset(k_nn - 1, s.metric);
  if (s.ragged) {
    for (std::size_t j = 0; j < n; ++j)
      if (j != i)
        nearest.offer(pair_sum(pair_sum_of(s.metric), s.points.row(i), s.points.row(j)), static_cast<std::uint32_t>(j));
  } else {
    std::vector<double> query(s.packed.width), sums(s.packed.panels() * kPanelLanes);
    s.packed.copy_row(i, query.data());
    sum_row_panels(pair_sum_of(s.metric), query.data(), s.packed, 0, s.packed.panels(), sums.data());
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) nearest.offer(sums[j], static_cast<std::uint32_t>(j));
  }
  NeighbourList out;
  out.indices.resize(k_nn);
  out.distances.resize(k_nn);
  nearest.write(static_cast<std::uint32_t>(i), out.indices.data(), out.distances.data());
  return out;
}

void plan_neighbour_lists(MemoryPlan& plan, std::string_view argument, std::size_t n, std::size_t k_nn) {
  plan.add(argument, {n, k_nn}, sizeof(std::uint32_t) + sizeof(double));
}

NeighbourLists knn_exact(const KnnSearch& s, std::size_t k_nn, Progress& progress, int num_threads) {
  const std::size_t n = s.packed.n;
  ensure(k_nn >= 1 && k_nn <= n, "knn_exact: list length out of range");
  NeighbourLists out;
  out.n = n;
  out.k = k_nn;
  out.indices.resize(n * k_nn);
  out.distances.resize(n * k_nn);
  for_each_query_panel(n, s.packed.width, progress, num_threads, [&](std::size_t qp) {
    std::vector<Nearest> nearest(kPanelLanes);
    for (auto& h : nearest) h.reset(k_nn - 1, s.metric);
    scan_panel(s, qp, [&](std::size_t a, std::size_t j, double sum) {
      nearest[a].offer(sum, static_cast<std::uint32_t>(j));
    });
    const std::size_t first = qp * kPanelLanes;
    for (std::size_t a = 0; a < std::min(kPanelLanes, n - first); ++a)
      nearest[a].write(static_cast<std::uint32_t>(first + a), out.indices.data() + (first + a) * k_nn,
                       out.distances.data() + (first + a) * k_nn);
  });
  return out;
}

std::vector<double> kth_neighbour_distances(const KnnSearch& s, std::size_t kth, Progress& progress,
                                            int num_threads) {
  const std::size_t n = s.packed.n;
  ensure(kth < n, "kth_neighbour_distances: position out of range");
  std::vector<double> out(n, 0.0);
  if (kth == 0) return out;
  // Few positions: a bounded heap per row; many: the whole row and an exact selection.
  const bool heap = kth <= 64;
  for_each_query_panel(n, s.packed.width, progress, num_threads, [&](std::size_t qp) {
    const std::size_t first = qp * kPanelLanes, count = std::min(kPanelLanes, n - first);
    std::vector<Nearest> nearest(heap ? kPanelLanes : 0);
    for (auto& h : nearest) h.reset(kth, s.metric);
    std::vector<double> row(heap ? 0 : kPanelLanes * n);
    scan_panel(s, qp, [&](std::size_t a, std::size_t j, double sum) {
      if (heap) nearest[a].offer(sum, static_cast<std::uint32_t>(j));
      else row[a * n + j - (j > first + a ? 1 : 0)] = distance_from_sum(s.metric, sum);
    });
    for (std::size_t a = 0; a < count; ++a) {
      if (heap) {
        out[first + a] = nearest[a].largest();
      } else {
        double* r = row.data() + a * n;  // the n - 1 other points; position kth counts itself
        std::nth_element(r, r + (kth - 1), r + (n - 1),
                         [](double x, double y) { return distance_key(x) < distance_key(y); });
        out[first + a] = r[kth - 1];
      }
    }
  });
  return out;
}

double mean_neighbour_distance(const NeighbourLists& lists) {
  if (lists.distances.empty()) return 0.0;
  double sum = 0.0;
  for (double d : lists.distances) sum += d;
  return sum / static_cast<double>(lists.distances.size());
}

SmoothKnn smooth_knn_distances(const NeighbourLists& lists, double target, double global_mean,
                               int num_threads) {
  SmoothKnn out;
  out.rho.assign(lists.n, 0.0);
  out.sigma.assign(lists.n, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  parallel_for(
      lists.n,
      [&](std::size_t i) {
        const auto d = lists.distances_of(i);
        double rho = 0.0, total = 0.0;
        for (double x : d)
          if (x > 0.0) {
            rho = x;
            break;
          }
        for (double x : d) total += x;
        double lo = 0.0, hi = inf, mid = 1.0;
        for (int it = 0; it < 64; ++it) {
          double psum = 0.0;
          for (std::size_t m = 1; m < d.size(); ++m) {
            const double x = d[m] - rho;
            psum += x > 0.0 ? std::exp(-x / mid) : 1.0;
          }
          if (std::fabs(psum - target) < 1e-5) break;
          if (psum > target) {
            hi = mid;
            mid = (lo + hi) / 2.0;
          } else {
            lo = mid;
            mid = hi == inf ? 2.0 * mid : (lo + hi) / 2.0;
          }
        }
        const double mean = d.empty() ? 0.0 : total / static_cast<double>(d.size());
        const double floor = rho > 0.0 ? 1e-3 * mean : 1e-3 * global_mean;
        out.rho[i] = rho;
        out.sigma[i] = mid < floor ? floor : mid;
      },
      num_threads, 64);
  return out;
}

std::vector<FuzzyEdge> fuzzy_union_edges(const NeighbourLists& lists, const SmoothKnn& scales,
                                         std::uint64_t n_epochs) {
  const std::size_t n = lists.n, k = lists.k;
  std::vector<FuzzyEdge> edges;
  if (n == 0 || k < 2) return edges;
  // Strengths per list entry (entry 0, the point itself, has none); 0 means absent.
  std::vector<double> strength(n * k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = lists.distances_of(i);
    for (std::size_t m = 1; m < k; ++m) {
      const double x = d[m] - scales.rho[i];
      strength[i * k + m] = (x <= 0.0 || scales.sigma[i] == 0.0) ? 1.0 : std::exp(-x / scales.sigma[i]);
    }
  }
  // Lookup of "is i in j's list, and at which entry": each list's other entries sorted by index.
  std::vector<std::uint64_t> by_index(n * (k - 1));
  for (std::size_t i = 0; i < n; ++i) {
    const auto idx = lists.indices_of(i);
    std::uint64_t* row = by_index.data() + i * (k - 1);
    for (std::size_t m = 1; m < k; ++m) row[m - 1] = (static_cast<std::uint64_t>(idx[m]) << 32) | m;
    std::sort(row, row + (k - 1));
  }
  // The list entry of `target` in the list of `owner`, or 0 when absent.
  auto entry_of = [&](std::size_t owner, std::uint32_t target) -> std::size_t {
    const std::uint64_t* row = by_index.data() + owner * (k - 1);
    const std::uint64_t probe = static_cast<std::uint64_t>(target) << 32;
    const std::uint64_t* it = std::lower_bound(row, row + (k - 1), probe);
    if (it != row + (k - 1) && (*it >> 32) == target) return static_cast<std::size_t>(*it & 0xffffffffu);
    return 0;
  };
  edges.reserve(2 * n * (k - 1));
  for (std::size_t i = 0; i < n; ++i) {
    const auto idx = lists.indices_of(i);
    for (std::size_t m = 1; m < k; ++m) {
      const std::uint32_t j = idx[m];
      const std::size_t back = entry_of(j, static_cast<std::uint32_t>(i));
      if (j < i && back != 0) continue;  // the pair was handled from j's list
      const double a = strength[i * k + m];
      const double b = back != 0 ? strength[j * k + back] : 0.0;
      const double u = a + b - a * b;
      if (u > 0.0) {
        edges.push_back({static_cast<std::uint32_t>(i), j, u});
        edges.push_back({j, static_cast<std::uint32_t>(i), u});
      }
    }
  }
  double max_w = 0.0;
  for (const auto& e : edges) max_w = std::max(max_w, e.weight);
  const double threshold = max_w > 0.0 ? max_w / static_cast<double>(n_epochs) : 0.0;
  std::erase_if(edges, [&](const FuzzyEdge& e) { return e.weight < threshold; });
  std::sort(edges.begin(), edges.end(), [](const FuzzyEdge& x, const FuzzyEdge& y) {
    return x.head != y.head ? x.head < y.head : x.tail < y.tail;
  });
  edges.shrink_to_fit();
  return edges;
}

std::vector<FuzzyEdge> build_fuzzy_graph(const PointRows& points, std::uint64_t n_neighbors,
                                         std::string_view metric, std::uint64_t n_epochs,
                                         Progress& progress, int num_threads) {
  const std::size_t n = points.size();
  if (n < 2) return {};
  const std::size_t k_nn = static_cast<std::size_t>(std::max<std::uint64_t>(2, std::min<std::uint64_t>(n_neighbors, n)));
  MemoryPlan plan;
  plan_neighbour_lists(plan, "n_neighbors", n, k_nn);
  plan.add("n_neighbors", {n, k_nn}, 2 * sizeof(double) + sizeof(std::uint64_t) + 2 * sizeof(FuzzyEdge));
  plan.add("points", {n, points.max_width()}, sizeof(double));
  plan.check();

  NeighbourLists lists;
  {
    const KnnSearch search = prepare_knn_search(points, umap_metric(metric));
    lists = knn_exact(search, k_nn, progress, num_threads);
  }
  progress.poll();
  const SmoothKnn scales =
      smooth_knn_distances(lists, std::log2(static_cast<double>(k_nn)), mean_neighbour_distance(lists), num_threads);
  progress.poll();
  return fuzzy_union_edges(lists, scales, n_epochs == 0 ? 1 : n_epochs);
}

}  // namespace merova
