#include "models/reduce/knn_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/base/blas.hpp"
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

// ---- the screened search ----
//
// The exact scan forms n (n - 1) pair sums in double precision. Most pairs lie far outside
// every list, so a single-precision product of the rows (one sgemm per tile of 256 x 256 pairs,
// the tiles of a round over disjoint row blocks spread over the team) screens them out first:
// for each row it keeps every pair whose screening rank lies within 2 delta of the row's
// (k_nn - 1)-th best screening rank, delta bounding the difference between the screening rank
// and the rank the exact scan computes. Every pair of the exact list then survives the screen,
// and the survivors are ranked by their exact pair sums in double precision, by (distance,
// index): the lists are those of the exact scan, bit for bit, whatever the tiles, the order of
// the tiles or the team. A row whose survivors crowd its buffer (many points within rounding
// of each other, duplicates above all) is scanned exactly instead.
//
// Screening ranks, for rows f (single-precision copies) and the score s of a pair:
//   cosine: s = f_i . f_j, rank max(1 - s, 0), the exact rank being max(1 - u_i . u_j, 0);
//   Euclidean: f = the rows less their column means, times a power of two that puts the
//   largest norm in [0.5, 1); s = f_i . f_j - |f_i|^2 / 2 - |f_j|^2 / 2, rank -2 s, the exact
//   rank being the summed squared differences times the square of that power of two.
// A pair is kept for row i when s >= bound_i; the bounds only rise as better pairs arrive.
//
// delta_i, from the rounding of each step (w the width, u = 2^-24 for single, 2^-53 double):
//   cosine: the conversion to single changes a dot by <= 2u |u_i| |u_j|, the single product by
//   <= w u |f_i| |f_j|, the exact scan's own sum by <= w 2^-53 |u_i| |u_j|: in all below
//   (w + 3) 2^-24 |u_i| M, M the largest row norm; taken as (w + 8) 2^-23 |u_i| M + 2^-40.
//   Euclidean: the centring, the conversion, the squared norms, the product and the two
//   subtractions of the score each change the rank by <= (w / 4 + 1) 2^-23 (|c_i| + |c_j|)^2
//   at most; taken as (w + 8) 2^-22 (|c_i| + M)^2 + 2^-40.
// The 2^-40 covers single-precision underflow and the steps at which two exact ranks that
// differ in their last bits give the same distance.

constexpr std::size_t kScreenBlock = 256;

// Whether the screen pays: lists of at most an eighth of the other points.
bool screen_pays(std::size_t n, std::size_t k_nn) { return k_nn >= 2 && 8 * (k_nn - 1) <= n; }
// Survivors a row holds before its bound is raised (at first), and at most.
std::size_t screen_start_hits(std::size_t keep) { return std::max<std::size_t>(4 * keep, 64); }
std::size_t screen_max_hits(std::size_t keep) { return std::max<std::size_t>(8 * keep, 256); }

struct ScreenHit {
  float score;
  std::uint32_t index;
};

// The single-precision copy the tiles multiply, and the per-row margins.
struct ScreenRows {
  bool cosine = true;
  std::size_t n = 0, width = 0;
  std::vector<double> exact;     // the searched rows, n x width, for the exact pair sums
  std::vector<float> rows;       // n x width
  std::vector<float> half_norm;  // Euclidean: |f_j|^2 / 2
  std::vector<double> margin;    // the bound's distance below the (k_nn - 1)-th score
};

// The screening copy, or an empty one when the rows do not suit it (non-finite or huge values,
// every Euclidean row the same): the exact scan then runs for every row.
ScreenRows screen_rows(const KnnSearch& s) {
  ScreenRows out;
  const PackedRows& p = s.packed;
  const std::size_t n = p.n, w = p.width;
  if (s.ragged || n == 0 || w == 0) return out;
  std::vector<double> exact(n * w);
  for (std::size_t j = 0; j < n; ++j) p.copy_row(j, exact.data() + j * w);
  for (double x : exact)
    if (!(std::fabs(x) < 1e150)) return out;
  std::vector<double> rows = exact;
  out.cosine = s.metric == KnnMetric::Cosine;
  if (!out.cosine) {
    std::vector<double> mean(w, 0.0);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < w; ++k) mean[k] += rows[j * w + k];
    for (double& m : mean) m /= static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < w; ++k) rows[j * w + k] -= mean[k];
  }
  std::vector<double> norm(n);
  double largest = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double sq = 0.0;
    for (std::size_t k = 0; k < w; ++k) sq += rows[j * w + k] * rows[j * w + k];
    norm[j] = std::sqrt(sq);
    largest = std::max(largest, norm[j]);
  }
  if (!(largest > 0.0)) return out;
  double scale = 1.0;
  if (!out.cosine) {
    int e = 0;
    std::frexp(largest, &e);  // largest = f 2^e with f in [0.5, 1)
    scale = std::ldexp(1.0, -e);
    largest *= scale;
    for (double& x : rows) x *= scale;
    for (double& v : norm) v *= scale;
  }
  out.n = n;
  out.width = w;
  out.exact = std::move(exact);
  out.rows.resize(n * w);
  for (std::size_t t = 0; t < rows.size(); ++t) out.rows[t] = static_cast<float>(rows[t]);
  out.margin.resize(n);
  const double wd = static_cast<double>(w);
  for (std::size_t j = 0; j < n; ++j) {
    // Cosine bounds sit 2 delta below the score; Euclidean ranks are -2 s, so delta below.
    if (out.cosine) out.margin[j] = 2.0 * ((wd + 8.0) * 0x1p-23 * norm[j] * largest + 0x1p-40);
    else out.margin[j] = (wd + 8.0) * 0x1p-22 * (norm[j] + largest) * (norm[j] + largest) + 0x1p-40;
  }
  if (!out.cosine) {
    out.half_norm.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      double sq = 0.0;
      for (std::size_t k = 0; k < w; ++k) {
        const double f = out.rows[j * w + k];
        sq += f * f;
      }
      out.half_norm[j] = static_cast<float>(sq / 2.0);
    }
  }
  return out;
}

// The largest float at or below v.
float float_at_or_below(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// One row's survivors of the screen.
class ScreenList {
 public:
  void reset(std::size_t keep) {
    keep_ = keep;
    limit_ = screen_start_hits(keep);
    most_ = screen_max_hits(keep);
    hits_.clear();
    crowded_ = false;
  }
  bool crowded() const { return crowded_; }
  std::vector<ScreenHit>& hits() { return hits_; }
  // Adds a pair that passed `bound`; returns the row's new bound.
  float add(float score, std::uint32_t j, float bound, bool cosine, double margin) {
    hits_.push_back({score, j});
    if (hits_.size() < limit_) return bound;
    // The keep_-th best score fixes the bound; pairs below it can never reach the list.
    auto nth = hits_.begin() + static_cast<std::ptrdiff_t>(keep_ - 1);
    std::nth_element(hits_.begin(), nth, hits_.end(),
                     [](const ScreenHit& a, const ScreenHit& b) { return a.score > b.score; });
    const double best = cosine ? std::min<double>(nth->score, 1.0) : nth->score;
    const float next = std::max(bound, float_at_or_below(best - margin));
    std::erase_if(hits_, [&](const ScreenHit& h) { return h.score < next; });
    if (2 * hits_.size() > most_) {
      crowded_ = true;
      std::vector<ScreenHit>().swap(hits_);
      return std::numeric_limits<float>::infinity();
    }
    limit_ = std::max(limit_, 2 * hits_.size());
    return next;
  }

 private:
  std::size_t keep_ = 1, limit_ = 64, most_ = 256;
  bool crowded_ = false;
  std::vector<ScreenHit> hits_;
};

// The pairs of rows [i0, i0 + ni) with rows [j0, j0 + nj) (the same block when i0 == j0),
// screened into both rows' lists (a block with itself: each pair once per direction).
struct ScreenScratch {
  std::vector<float> tile = std::vector<float>(kScreenBlock * kScreenBlock);
  std::vector<std::uint32_t> hits = std::vector<std::uint32_t>(kScreenBlock);
  std::vector<float> no_bounds = std::vector<float>(kScreenBlock, std::numeric_limits<float>::quiet_NaN());
};

void screen_tile(const ScreenRows& r, std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                 std::vector<ScreenList>& lists, std::vector<float>& bound, ScreenScratch& scratch) {
  const std::size_t w = r.width, ld = kScreenBlock, cols = (nj + 7) / 8 * 8;
  float* tile = scratch.tile.data();
  gemm(Trans::No, Trans::Yes, ni, nj, w, 1.0f, r.rows.data() + i0 * w, w, r.rows.data() + j0 * w, w, 0.0f, tile, ld);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const bool diagonal = i0 == j0;
  for (std::size_t a = 0; a < ni; ++a) {
    float* row = tile + a * ld;
    if (!r.cosine) {
      const float hi = r.half_norm[i0 + a];
      const float* hj = r.half_norm.data() + j0;
      for (std::size_t l = 0; l < nj; ++l) row[l] = (row[l] - hj[l]) - hi;
    }
    for (std::size_t l = nj; l < cols; ++l) row[l] = nan;
    if (diagonal) row[a] = nan;
  }
  // Column bounds of a partial last block: NaN past nj never passes (the scores there are NaN).
  const float* col_bounds = diagonal ? scratch.no_bounds.data() : bound.data() + j0;
  std::vector<float> tail;
  if (!diagonal && cols > nj) {
    tail.assign(bound.begin() + static_cast<std::ptrdiff_t>(j0), bound.begin() + static_cast<std::ptrdiff_t>(j0 + nj));
    tail.resize(cols, nan);
  }
  for (std::size_t a = 0; a < ni; ++a) {
    const std::size_t i = i0 + a;
    const float* row = tile + a * ld;
    const float* cb = tail.empty() ? col_bounds : tail.data();
    const std::size_t count = screen_scores(row, bound[i], cb, cols, scratch.hits.data());
    for (std::size_t h = 0; h < count; ++h) {
      const std::size_t l = scratch.hits[h], j = j0 + l;
      const float v = row[l];
      if (v >= bound[i]) bound[i] = lists[i].add(v, static_cast<std::uint32_t>(j), bound[i], r.cosine, r.margin[i]);
      if (!diagonal && v >= bound[j]) {
        bound[j] = lists[j].add(v, static_cast<std::uint32_t>(i), bound[j], r.cosine, r.margin[j]);
        if (!tail.empty()) tail[l] = bound[j];
      }
    }
  }
}

// Every row's survivors. The tiles (every block with itself, then every pair of blocks) are
// spread over the team; a tile holds the locks of its two blocks, so a row's list is touched by
// one tile at a time, and the tiles come in rounds of disjoint pairs, so the team seldom waits
// for a lock. What a row keeps never depends on the order of its tiles: only its final ranking
// decides, and that is exact.
void screen_all(const ScreenRows& r, std::size_t k_nn, Progress& progress, int num_threads,
                std::vector<ScreenList>& lists, std::vector<float>& bound) {
  const std::size_t n = r.n, blocks = (n + kScreenBlock - 1) / kScreenBlock;
  lists.assign(n, ScreenList());
  for (auto& l : lists) l.reset(k_nn - 1);
  bound.assign(n, -std::numeric_limits<float>::infinity());
  // The circle method: `slots` (blocks rounded up to even; the extra one sits out) over
  // slots - 1 rounds meet every other block once.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles;
  for (std::size_t b = 0; b < blocks; ++b) tiles.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b)});
  const std::size_t slots = blocks + blocks % 2;
  for (std::size_t round = 0; round + 1 < slots; ++round) {
    auto at = [&](std::size_t pos) { return pos == 0 ? 0 : (pos - 1 + round) % (slots - 1) + 1; };
    for (std::size_t t = 0; t < slots / 2; ++t) {
      const std::size_t bi = at(t), bj = at(slots - 1 - t);
      if (bi < blocks && bj < blocks) tiles.push_back({static_cast<std::uint32_t>(bi), static_cast<std::uint32_t>(bj)});
    }
  }
  const int team = team_size(num_threads, tiles.size());
  std::vector<ScreenScratch> scratch(static_cast<std::size_t>(team));
  std::vector<std::mutex> locks(blocks);
  blas_init_single_threaded();  // one product per tile on each member of the team
  PollBudget polls(progress, 4);  // a tile is a few milliseconds of work
  parallel_for_polled(
      tiles.size(),
      polls,
      [&](std::size_t t, int worker, PollBudget& budget) {
        budget.spend(1);
        const std::size_t bi = tiles[t].first, bj = tiles[t].second;
        const std::size_t i0 = bi * kScreenBlock, j0 = bj * kScreenBlock;
        auto run = [&] {
          screen_tile(r, i0, std::min(kScreenBlock, n - i0), j0, std::min(kScreenBlock, n - j0), lists, bound,
                      scratch[static_cast<std::size_t>(worker)]);
        };
        if (bi == bj) {
          const std::lock_guard<std::mutex> hold(locks[bi]);
          run();
        } else {
          const std::scoped_lock hold(locks[bi], locks[bj]);
          run();
        }
      },
      team);
}

// Writes row i's list from its survivors at or above the row's final bound: exact pair sums,
// then the k_nn - 1 least by (distance, index).
void rank_survivors(KnnMetric metric, const ScreenRows& r, std::size_t i, const std::vector<ScreenHit>& hits,
                    float bound, std::size_t k_nn, std::uint32_t* indices, double* distances) {
  const std::size_t w = r.width;
  const std::span<const double> a(r.exact.data() + i * w, w);
  const PairSum kind = pair_sum_of(metric);
  std::vector<Candidate> c;
  c.reserve(hits.size());
  for (const auto& h : hits) {
    if (!(h.score >= bound)) continue;
    const double d = distance_from_sum(metric, pair_sum(kind, a, {r.exact.data() + h.index * w, w}));
    c.push_back({distance_key(d), h.index, d, 0.0});
  }
  const std::size_t keep = k_nn - 1;
  std::partial_sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(keep), c.end());
  indices[0] = static_cast<std::uint32_t>(i);
  distances[0] = 0.0;
  for (std::size_t t = 0; t < keep; ++t) {
    indices[t + 1] = c[t].index;
    distances[t + 1] = c[t].distance;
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

void plan_knn_search(MemoryPlan& plan, std::size_t n, std::size_t width) {
  // Packed rows, the screen's exact copy and its working copy (doubles), its single copy.
  plan.add("points", {n + kPanelLanes, width}, 3 * sizeof(double) + sizeof(float));
}

void plan_neighbour_lists(MemoryPlan& plan, std::string_view argument, std::size_t n, std::size_t k_nn) {
  plan.add(argument, {n, k_nn}, sizeof(std::uint32_t) + sizeof(double));
  if (screen_pays(n, k_nn)) plan.add(argument, {n, screen_start_hits(k_nn - 1)}, sizeof(ScreenHit));
}

NeighbourLists knn_exact(const KnnSearch& s, std::size_t k_nn, Progress& progress, int num_threads) {
  const std::size_t n = s.packed.n;
  ensure(k_nn >= 1 && k_nn <= n, "knn_exact: list length out of range");
  NeighbourLists out;
  out.n = n;
  out.k = k_nn;
  out.indices.resize(n * k_nn);
  out.distances.resize(n * k_nn);
  const ScreenRows screen = screen_pays(n, k_nn) ? screen_rows(s) : ScreenRows();
  if (screen.n == n) {
    std::vector<ScreenList> lists;
    std::vector<float> bound;
    screen_all(screen, k_nn, progress, num_threads, lists, bound);
    progress.poll();
    std::vector<std::size_t> crowded;
    for (std::size_t i = 0; i < n; ++i)
      if (lists[i].crowded()) crowded.push_back(i);
    parallel_for(
        n,
        [&](std::size_t i) {
          if (lists[i].crowded()) return;
          rank_survivors(s.metric, screen, i, lists[i].hits(), bound[i], k_nn, out.indices.data() + i * k_nn,
                         out.distances.data() + i * k_nn);
          std::vector<ScreenHit>().swap(lists[i].hits());
        },
        num_threads, 256);
    const int threads = resolve_num_threads(num_threads);
    for (std::size_t b = 0; b < crowded.size(); b += kPanelsPerBlock * kPanelLanes) {
      progress.poll();
      parallel_for(
          std::min(kPanelsPerBlock * kPanelLanes, crowded.size() - b),
          [&](std::size_t t) {
            const std::size_t i = crowded[b + t];
            const NeighbourList one = knn_row_exact(i, s, k_nn);
            std::copy(one.indices.begin(), one.indices.end(), out.indices.begin() + static_cast<std::ptrdiff_t>(i * k_nn));
            std::copy(one.distances.begin(), one.distances.end(),
                      out.distances.begin() + static_cast<std::ptrdiff_t>(i * k_nn));
          },
          threads);
    }
    return out;
  }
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
  plan_knn_search(plan, n, points.max_width());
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
