/*
 * Lays points out in a few dimensions by gradient descent so that near neighbours in the data stay
 * near in the layout. tsne_reduce screens the input and hands it to tsne_embed, which turns exact
 * neighbour lists into a sparse symmetric affinity matrix and then iterates on the layout y. In
 * each iteration one parallel pass fills the repulsion, the attraction and the per-point
 * normaliser terms from an unchanging y, and a serial step then moves y. The affinities are fixed
 * before the first iteration; the tree is rebuilt from y in each one.
 */
#include "models/reduce/tsne.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/random/chacha.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "models/reduce/knn_graph.hpp"
#include "models/reduce/pca.hpp"

namespace merova {

namespace {

// Largest accepted gap between a row's entropy and log(perplexity), both in natural logarithms.
constexpr double kEntropyTolerance = 1e-5;
constexpr int kBisectionSteps = 200;
// Coincident points never fall into different orthants, so without this limit their cell would be
// split forever.
constexpr std::uint8_t kMaxTreeDepth = 40;
constexpr float kMinGain = 0.01f;
constexpr float kInitialScale = 1e-4f;
constexpr std::size_t kPointsPerTask = 64;

// Expands the seed into the eight 32-bit words of a 256-bit key, so equal seeds give equal
// starting layouts; without a seed every call starts from fresh entropy.
ChaCha12 layout_generator(const std::optional<std::uint64_t>& seed) {
  if (!seed) return chacha12_from_entropy();
  SeedWords words(*seed);
  std::array<std::uint32_t, 8> key;
  for (auto& w : key) w = words.next();
  return ChaCha12::from_key_words(key);
}

// p_{j|i} over the entries 1 .. K of every list (rows summing to 1): a Gaussian kernel on the
// squared distances whose bandwidth is bisected until the entropy is log(perplexity).
// Distances are shifted by the nearest one, which leaves every ratio unchanged and keeps the
// largest term at 1.
std::vector<double> conditional_affinities(const NeighbourLists& lists, double perplexity, int threads) {
  // Entry 0 of each list is the point itself, so k counts the other points only and list entry m +
  // 1 maps to column m of the output.
  const std::size_t n = lists.n, k = lists.k - 1;
  std::vector<double> out(n * k);
  const double target = std::log(perplexity);
  const double inf = std::numeric_limits<double>::infinity();
  parallel_for(
      n,
      [&](std::size_t i) {
        const auto d = lists.distances_of(i);
        double* p = out.data() + i * k;
        // The lists are ascending, so no delta below is negative and the first term is exp(0) = 1.
        // The sum is therefore at least 1 and can be divided by.
        const double nearest = d[1];
        auto evaluate = [&](double beta, double& sum) {
          double weighted = 0.0;
          sum = 0.0;
          for (std::size_t m = 0; m < k; ++m) {
            const double delta = d[m + 1] - nearest;
            const double e = std::exp(-beta * delta);
            p[m] = e;
            sum += e;
            // An underflowed term adds nothing to the entropy, and skipping it avoids multiplying
            // 0 by a possibly infinite delta.
            if (e > 0.0) weighted += delta * e;
          }
          // Entropy of the normalised row, written so that p need not be divided first: log(sum)
          // plus beta times the mean delta. Two neighbours at equal distance give sum = 2 and
          // entropy log 2, which is perplexity 2.
          return std::log(sum) + beta * weighted / sum;
        };
        double beta = 1.0, lo = 0.0, hi = inf, sum = 0.0;
        for (int step = 0; step < kBisectionSteps; ++step) {
          const double gap = evaluate(beta, sum) - target;
          if (std::fabs(gap) < kEntropyTolerance) break;
          // Entropy falls as beta grows, so a positive gap calls for a larger beta. Until an upper
          // bound is known beta doubles, then the bracket is halved: with gaps positive at 1 and 2
          // and negative at 4, beta runs 1, 2, 4, 3.
          if (gap > 0.0) {
            lo = beta;
            beta = hi == inf ? 2.0 * beta : 0.5 * (beta + hi);
          } else {
            hi = beta;
            beta = 0.5 * (beta + lo);
          }
        }
        // When the steps run out, beta has moved on since p was last filled, so the row is
        // computed once more for the final beta before it is normalised.
        evaluate(beta, sum);
        for (std::size_t m = 0; m < k; ++m) p[m] /= sum;
      },
      threads, kPointsPerTask);
  return out;
}

// The symmetric affinities P_ij = (p_{j|i} + p_{i|j}) / 2n as rows sorted by column.
struct Affinities {
  // Row i occupies [start[i], start[i + 1]) of col and p; start has n + 1 entries.
  std::vector<std::size_t> start;
  std::vector<std::uint32_t> col;
  std::vector<float> p;
};

// Enters each conditional value under both (i, j) and (j, i), sorts, and merges equal keys, which
// makes the result symmetric even when only one of two points lists the other. With n = 4, values
// 0.5 and 0.3 for a mutual pair give 0.8 / 8 = 0.1 in both directions; a one-sided 0.5 gives
// 0.0625.
Affinities symmetric_affinities(const NeighbourLists& lists, const std::vector<double>& cond) {
  const std::size_t n = lists.n, k = lists.k - 1;
  std::vector<std::pair<std::uint64_t, double>> entries;
  entries.reserve(2 * n * k);
  for (std::size_t i = 0; i < n; ++i) {
    const auto idx = lists.indices_of(i);
    for (std::size_t m = 0; m < k; ++m) {
      // The row goes in the high 32 bits and the column in the low 32, so ordering by key orders
      // by row, then column.
      const std::uint64_t j = idx[m + 1];
      entries.push_back({(static_cast<std::uint64_t>(i) << 32) | j, cond[i * k + m]});
      entries.push_back({(j << 32) | i, cond[i * k + m]});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Affinities a;
  a.start.assign(n + 1, 0);
  const double scale = 1.0 / (2.0 * static_cast<double>(n));
  for (std::size_t t = 0; t < entries.size();) {
    std::size_t u = t + 1;
    double v = entries[t].second;
    for (; u < entries.size() && entries[u].first == entries[t].first; ++u) v += entries[u].second;
    const std::size_t row = static_cast<std::size_t>(entries[t].first >> 32);
    // Row sizes are counted one slot ahead, so the running sum after the loop turns them into row
    // starts, with empty rows getting equal bounds.
    ++a.start[row + 1];
    a.col.push_back(static_cast<std::uint32_t>(entries[t].first & 0xffffffffu));
    a.p.push_back(static_cast<float>(v * scale));
    t = u;
  }
  for (std::size_t i = 0; i < n; ++i) a.start[i + 1] += a.start[i];
  return a;
}

// A space-partitioning tree over a layout of D (1 to 3) dimensions: cubic cells, each split
// into its non-empty 2^D orthants; a leaf holds one point, or several at the depth limit.
template <int D>
struct SpaceTree {
  struct Cell {
    std::array<float, D> centre;
    std::array<float, D> com;  // centre of mass
    float width = 0.0f;
    std::uint32_t count = 0;
    // Children lie next to each other in cells, from child_begin on; a child_count of 0 marks a
    // leaf.
    std::uint32_t child_begin = 0, child_count = 0;
    std::uint32_t begin = 0, end = 0;  // points perm[begin .. end)
    std::uint8_t depth = 0;
  };
  // The root is cells[0] and children always come after their parent. perm holds the point
  // indices, regrouped so that each cell owns one contiguous range.
  std::vector<Cell> cells;
  std::vector<std::uint32_t> perm, scratch;

  // Builds the tree breadth first without recursion, reusing the storage of the previous build. It
  // expects n >= 1: with no points the bounds stay infinite and the root's mean would divide by
  // zero.
  void build(const float* y, std::size_t n) {
    perm.resize(n);
    scratch.resize(n);
    std::iota(perm.begin(), perm.end(), 0u);
    cells.clear();
    std::array<float, D> lo, hi;
    lo.fill(std::numeric_limits<float>::infinity());
    hi.fill(-std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < n; ++i)
      for (int e = 0; e < D; ++e) {
        lo[e] = std::min(lo[e], y[i * D + e]);
        hi[e] = std::max(hi[e], y[i * D + e]);
      }
    Cell root;
    float width = 0.0f;
    for (int e = 0; e < D; ++e) {
      root.centre[e] = 0.5f * (lo[e] + hi[e]);
      width = std::max(width, hi[e] - lo[e]);
    }
    // The slight enlargement puts the outermost points inside the root, and the added constant
    // keeps the width positive when all points coincide.
    root.width = width * (1.0f + 1e-5f) + 1e-20f;
    root.begin = 0;
    root.end = static_cast<std::uint32_t>(n);
    cells.push_back(root);
    // cells doubles as the work queue: splitting a cell appends its children, which this same loop
    // reaches later.
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // Work on a copy, because push_back below may reallocate cells and leave a reference
      // dangling; the finished cell is written back at the end of the loop body.
      Cell cell = cells[c];
      std::array<double, D> sum{};
      for (std::uint32_t t = cell.begin; t < cell.end; ++t)
        for (int e = 0; e < D; ++e) sum[e] += y[static_cast<std::size_t>(perm[t]) * D + e];
      cell.count = cell.end - cell.begin;
      for (int e = 0; e < D; ++e) cell.com[e] = static_cast<float>(sum[e] / cell.count);
      if (cell.count > 1 && cell.depth < kMaxTreeDepth) {
        // Stable counting partition of the cell's points into orthants.
        constexpr int kOrthants = 1 << D;
        std::array<std::uint32_t, kOrthants + 1> offset{};
        // Bit e is set when coordinate e is at or above the centre: in two dimensions a point
        // right of the centre and below it gets orthant 1.
        auto orthant = [&](std::uint32_t j) {
          int o = 0;
          for (int e = 0; e < D; ++e)
            if (y[static_cast<std::size_t>(j) * D + e] >= cell.centre[e]) o |= 1 << e;
          return o;
        };
        // Counting one slot ahead and then summing gives each orthant's start: counts 2, 0, 1, 0
        // become offsets 0, 2, 2, 3, 3.
        for (std::uint32_t t = cell.begin; t < cell.end; ++t) ++offset[orthant(perm[t]) + 1];
        for (int o = 0; o < kOrthants; ++o) offset[o + 1] += offset[o];
        std::array<std::uint32_t, kOrthants + 1> fill = offset;
        // fill advances as points are placed while offset keeps the boundaries, which the
        // children's ranges below still need.
        for (std::uint32_t t = cell.begin; t < cell.end; ++t) scratch[cell.begin + fill[orthant(perm[t])]++] = perm[t];
        std::copy(scratch.begin() + cell.begin, scratch.begin() + cell.end, perm.begin() + cell.begin);
        cell.child_begin = static_cast<std::uint32_t>(cells.size());
        for (int o = 0; o < kOrthants; ++o) {
          // Empty orthants get no cell, so every cell holds at least one point and its centre of
          // mass is defined.
          if (offset[o + 1] == offset[o]) continue;
          Cell child;
          // A child's centre lies a quarter of the parent's width away on each axis: width 8
          // around 0 gives children of width 4 centred at -2 and 2.
          for (int e = 0; e < D; ++e)
            child.centre[e] = cell.centre[e] + ((o >> e) & 1 ? 0.25f : -0.25f) * cell.width;
          child.width = 0.5f * cell.width;
          child.begin = cell.begin + offset[o];
          child.end = cell.begin + offset[o + 1];
          child.depth = static_cast<std::uint8_t>(cell.depth + 1);
          cells.push_back(child);
          ++cell.child_count;
        }
      }
      cells[c] = cell;
    }
  }

  // The repulsion on point i: z += sum of q_ij and force += sum of q_ij^2 (y_i - y_j) over
  // j != i, a cell counted as one at its centre of mass when width^2 < theta^2 r^2.
  void repulsion(const float* y, std::uint32_t i, float theta2, std::vector<std::uint32_t>& stack, double* force,
                 double& z) const {
    const float* yi = y + static_cast<std::size_t>(i) * D;
    stack.clear();
    // Depth-first walk from the root. The caller owns the stack so that its storage is reused from
    // point to point.
    stack.push_back(0);
    while (!stack.empty()) {
      const Cell& cell = cells[stack.back()];
      stack.pop_back();
      if (cell.child_count == 0) {
        // Pairs in a leaf are summed exactly, and the point itself is skipped here.
        for (std::uint32_t t = cell.begin; t < cell.end; ++t) {
          const std::uint32_t j = perm[t];
          if (j == i) continue;
          float diff[D], d2 = 0.0f;
          for (int e = 0; e < D; ++e) {
            diff[e] = yi[e] - y[static_cast<std::size_t>(j) * D + e];
            d2 += diff[e] * diff[e];
          }
          const float q = 1.0f / (1.0f + d2);
          z += q;
          for (int e = 0; e < D; ++e) force[e] += q * q * diff[e];
        }
        continue;
      }
      float diff[D], d2 = 0.0f;
      for (int e = 0; e < D; ++e) {
        diff[e] = yi[e] - cell.com[e];
        d2 += diff[e] * diff[e];
      }
      // Comparing squares avoids a square root. With theta = 0.5, a cell of width 1 at distance 3
      // is summarised (1 < 2.25) but opened at distance 1.5 (1 > 0.5625). A theta of 0 never
      // passes, so every leaf is visited and the sum is exact.
      if (cell.width * cell.width < theta2 * d2) {
        const float q = 1.0f / (1.0f + d2);
        const double nq = static_cast<double>(cell.count) * q;
        z += nq;
        for (int e = 0; e < D; ++e) force[e] += nq * q * diff[e];
      } else {
        for (std::uint32_t c = 0; c < cell.child_count; ++c) stack.push_back(cell.child_begin + c);
      }
    }
  }
};

// The repulsive forces (rep, n x dim) and each point's sum of q (z) for the layout y, with
// `also(i)` run for every point in the same pass (one team start an iteration).
class Repulsion {
 public:
  Repulsion(std::size_t n, std::size_t dim) : n_(n), dim_(dim) {}

  // Picks the tree that matches the layout's dimension. rep must hold n x dim entries and z n
  // entries; both are overwritten, not added to.
  template <class Also>
  void compute(const std::vector<float>& y, float theta, std::vector<float>& rep, std::vector<double>& z,
               int threads, const Also& also) {
    switch (dim_) {
      case 1: tree_pass(tree1_, y, theta, rep, z, threads, also); break;
      case 2: tree_pass(tree2_, y, theta, rep, z, threads, also); break;
      case 3: tree_pass(tree3_, y, theta, rep, z, threads, also); break;
      // Above three dimensions every pair is summed directly, so theta has no effect and the cost
      // grows with the square of n.
      default: exact_pass(y, rep, z, threads, also);
    }
  }

 private:
  template <int D, class Also>
  void tree_pass(SpaceTree<D>& tree, const std::vector<float>& y, float theta, std::vector<float>& rep,
                 std::vector<double>& z, int threads, const Also& also) {
    // The tree is built before the team starts and is only read afterwards. Each block has its own
    // stack and writes only the rep and z slots of its own points, so no locking is needed as long
    // as also(i) likewise writes only what belongs to point i.
    tree.build(y.data(), n_);
    const float theta2 = theta * theta;
    parallel_for(
        (n_ + kPointsPerTask - 1) / kPointsPerTask,
        [&](std::size_t blk) {
          std::vector<std::uint32_t> stack;
          for (std::size_t i = blk * kPointsPerTask; i < std::min(n_, (blk + 1) * kPointsPerTask); ++i) {
            double force[D] = {};
            double zi = 0.0;
            tree.repulsion(y.data(), static_cast<std::uint32_t>(i), theta2, stack, force, zi);
            for (int e = 0; e < D; ++e) rep[i * D + e] = static_cast<float>(force[e]);
            z[i] = zi;
            also(i);
          }
        },
        threads);
  }

  template <class Also>
  void exact_pass(const std::vector<float>& y, std::vector<float>& rep, std::vector<double>& z, int threads,
                  const Also& also) {
    const std::size_t dim = dim_;
    parallel_for(
        (n_ + kPointsPerTask - 1) / kPointsPerTask,
        [&](std::size_t blk) {
          std::vector<double> force(dim);
          std::vector<float> diff(dim);
          for (std::size_t i = blk * kPointsPerTask; i < std::min(n_, (blk + 1) * kPointsPerTask); ++i) {
            // The buffers are shared by the whole block, so the force must be cleared for every
            // point.
            std::fill(force.begin(), force.end(), 0.0);
            double zi = 0.0;
            const float* yi = y.data() + i * dim;
            for (std::size_t j = 0; j < n_; ++j) {
              if (j == i) continue;
              const float* yj = y.data() + j * dim;
              float d2 = 0.0f;
              for (std::size_t e = 0; e < dim; ++e) {
                diff[e] = yi[e] - yj[e];
                d2 += diff[e] * diff[e];
              }
              const float q = 1.0f / (1.0f + d2);
              zi += q;
              for (std::size_t e = 0; e < dim; ++e) force[e] += q * q * diff[e];
            }
            for (std::size_t e = 0; e < dim; ++e) rep[i * dim + e] = static_cast<float>(force[e]);
            z[i] = zi;
            also(i);
          }
        },
        threads);
  }

  std::size_t n_, dim_;
  // Kept as members so that the cell and index storage survives from one iteration to the next;
  // only the tree matching dim_ is ever built.
  SpaceTree<1> tree1_;
  SpaceTree<2> tree2_;
  SpaceTree<3> tree3_;
};

}  // namespace

// Clamps the request to between 1 and a third of the other points, rounded down: 50 requested for
// 100 points becomes 33, and 30 for 10 points becomes 3. Needs n >= 1, since n - 1 is unsigned.
// NaN passes through both comparisons, so check_tsne_perplexity has to run first.
float tsne_perplexity(std::size_t n, double requested) {
  const double upper = std::max(std::floor(static_cast<double>(n - 1) / 3.0), 1.0);
  return static_cast<float>(std::min(std::max(requested, 1.0), upper));
}

// Only NaN is rejected; infinite, zero or negative values are brought into range by
// tsne_perplexity.
void check_tsne_perplexity(double perplexity) {
  if (std::isnan(perplexity)) throw_value_error("perplexity must be a number, got NaN");
}

std::vector<float> tsne_embed(const PointRows& points, const TsneOptions& o, Progress& progress, int num_threads) {
  const std::size_t n = points.size(), d = points.first_width(), dim = o.n_components;
  ensure(n >= 2 && dim >= 1 && o.perplexity >= 1.0f && std::isfinite(o.perplexity),
         "tsne_embed needs two points, a dimension and a finite perplexity >= 1");
  // Three times the perplexity in neighbours, at most all other points: perplexity 30 gives 90, or
  // 49 when n is 50.
  const std::size_t k = std::max<std::size_t>(
      1, std::min<std::size_t>(n - 1, static_cast<std::size_t>(std::floor(3.0 * static_cast<double>(o.perplexity)))));
  MemoryPlan plan;
  plan.add("points", {n, d}, sizeof(double));
  plan_knn_search(plan, n, d);
  plan_neighbour_lists(plan, "perplexity", n, k + 1);
  // Per point and neighbour: one conditional value, two keyed entries for the sort, and two merged
  // entries of a 4-byte column and a 4-byte float.
  plan.add("perplexity", {n, k}, sizeof(double) + 2 * sizeof(std::pair<std::uint64_t, double>) + 2 * 8);
  // The five float arrays of the descent: y, update, gains, rep and attract.
  plan.add("n_components", {n, dim}, 5 * sizeof(float));
  plan.add("points", {n}, 2 * sizeof(double) + 2 * 64);
  plan.check();
  const int threads = resolve_num_threads(num_threads);

  // Only p outlives the block below; the copy of the points, the lists and the conditional values
  // are released before the descent starts.
  Affinities p;
  {
    Matrix x(n, d);
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = points.row(i);
      // Values are rounded to single precision although x stores doubles, so the distances are
      // those of the rounded points. Rows are cut or padded to the first row's width.
      for (std::size_t j = 0; j < std::min(d, r.size()); ++j) x(i, j) = static_cast<float>(r[j]);
    }
    NeighbourLists lists;
    {
      const KnnSearch search = prepare_knn_search(x, KnnMetric::SquaredEuclidean);
      // One entry more than k, because every list starts with the point itself.
      lists = knn_exact(search, k + 1, progress, threads);
    }
    progress.poll();
    const std::vector<double> cond = conditional_affinities(lists, o.perplexity, threads);
    p = symmetric_affinities(lists, cond);
  }

  ChaCha12 rng = layout_generator(o.seed);
  std::vector<float> y(n * dim), update(n * dim, 0.0f), gains(n * dim, 1.0f), rep(n * dim);
  // Drawn serially in point order, so the start depends on the seed and not on the thread count.
  for (float& v : y) v = kInitialScale * static_cast<float>(sample_normal(rng));
  std::vector<float> attract(n * dim);
  std::vector<double> z(n), mean(dim);
  Repulsion repulsion(n, dim);
  // The attraction sum_j P_ij q_ij (y_i - y_j) of point i, run beside its repulsion.
  auto attraction = [&](std::size_t i) {
    const float* yi = y.data() + i * dim;
    float* out = attract.data() + i * dim;
    std::fill_n(out, dim, 0.0f);
    // Only stored pairs attract, so the cost follows the number of affinities rather than n
    // squared.
    for (std::size_t t = p.start[i]; t < p.start[i + 1]; ++t) {
      const float* yj = y.data() + static_cast<std::size_t>(p.col[t]) * dim;
      float d2 = 0.0f;
      for (std::size_t e = 0; e < dim; ++e) {
        const float diff = yi[e] - yj[e];
        d2 += diff * diff;
      }
      const float pq = p.p[t] / (1.0f + d2);
      for (std::size_t e = 0; e < dim; ++e) out[e] += pq * (yi[e] - yj[e]);
    }
  };
  for (std::uint64_t it = 0; it < o.iterations; ++it) {
    progress.poll();
    // Early exaggeration scales the attraction alone, pulling neighbours into tight groups before
    // the repulsion regains its normal share.
    const float exaggeration = it < o.exaggeration_iterations ? o.exaggeration : 1.0f;
    const float momentum = it < o.momentum_switch ? o.momentum : o.final_momentum;
    repulsion.compute(y, o.theta, rep, z, threads, attraction);
    // Summed serially in point order, because floating-point addition depends on order and the
    // total must not change with the thread count.
    double zsum = 0.0;
    for (double v : z) zsum += v;
    const double inv_z = 1.0 / zsum;
    // Gradient 4 (exaggeration * attraction - repulsion / Z) and the step with momentum and
    // per-entry gains (raised where the gradient turns against the last step, else damped);
    // then the layout is centred again.
    std::fill(mean.begin(), mean.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t e = 0; e < dim; ++e) {
        const std::size_t at = i * dim + e;
        const float grad = static_cast<float>(4.0 * (exaggeration * attract[at] - rep[at] * inv_z));
        float& gain = gains[at];
        // The step runs against the gradient, so opposite signs mean the entry keeps moving the
        // same way and its gain goes from 1.0 to 1.2; otherwise it drops to 0.8. The first
        // iteration has no last step, so the product is 0 and every gain drops to 0.8.
        gain = update[at] * grad < 0.0f ? gain + 0.2f : gain * 0.8f;
        if (gain < kMinGain) gain = kMinGain;
        update[at] = momentum * update[at] - o.learning_rate * gain * grad;
        y[at] += update[at];
        mean[e] += y[at];
      }
    // The forces depend on differences only, so shifting every point by the same amount leaves
    // them unchanged while it stops the layout from drifting.
    for (std::size_t e = 0; e < dim; ++e) {
      const float m = static_cast<float>(mean[e] / static_cast<double>(n));
      for (std::size_t i = 0; i < n; ++i) y[i * dim + e] -= m;
    }
  }
  return y;
}

// Entry point that validates, sizes and runs the embedding. One to three points go to PCA with
// pca_seed, before the perplexity is looked at; from four points on only engine_seed matters, and
// leaving it unset makes each run differ.
Matrix tsne_reduce(const PointRows& points, std::uint64_t n_components, double perplexity, std::uint64_t pca_seed,
                   Progress& progress, int num_threads, std::optional<std::uint64_t> engine_seed) {
  const std::size_t n = points.size();
  if (n == 0) return Matrix(0, static_cast<std::size_t>(n_components));
  if (n < 4) return pca_reduce(points, n_components, pca_seed, progress, num_threads);
  check_tsne_perplexity(perplexity);
  // The engine works on a single-precision copy: an entry beyond its range would become
  // infinite and turn the whole layout into NaN.
  for (std::size_t i = 0; i < n; ++i) {
    // Whole rows are tested, including entries past the first row's width that the engine would
    // ignore. An entry that is already infinite is caught as well.
    const auto r = points.row(i);
    for (std::size_t j = 0; j < r.size(); ++j)
      if (std::isinf(static_cast<float>(r[j])))
        throw_value_error(fmt("data holds a value beyond single precision at row {}, col {}; method='tsne' works in "
                              "single precision, so rescale the data",
                              i, j));
  }
  MemoryPlan plan;
  // The double-precision result and the engine's float layout exist side by side during the final
  // copy.
  plan.add("n_components", {n, n_components}, sizeof(double) + sizeof(float));
  plan.check();
  TsneOptions o;
  o.n_components = static_cast<std::size_t>(n_components);
  o.perplexity = tsne_perplexity(n, perplexity);
  o.seed = engine_seed;
  const std::vector<float> y = tsne_embed(points, o, progress, num_threads);
  Matrix out(n, o.n_components);
  // y is stored point after point like the matrix, so a flat copy that widens each float is
  // enough.
  std::copy(y.begin(), y.end(), out.data.begin());
  return out;
}

}  // namespace merova
