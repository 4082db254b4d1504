#include "models/thread_tm/tree_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace merova {

ReplyTreeLayout build_reply_tree(std::span<const std::int64_t> parents) {
  const std::size_t n = parents.size();
  ReplyTreeLayout out;
  out.children.resize(n);
  std::vector<std::uint64_t> roots;
  for (std::size_t d = 0; d < n; ++d) {
    if (parents[d] < 0) {
      roots.push_back(d);
    } else {
      ensure(static_cast<std::uint64_t>(parents[d]) < n, "reply tree: parent out of range");
      out.children[static_cast<std::size_t>(parents[d])].push_back(d);
    }
  }
  out.post_order.reserve(n);
  std::vector<std::pair<std::uint64_t, bool>> stack;
  for (std::uint64_t r : roots) {
    stack.push_back({r, false});
    while (!stack.empty()) {
      auto& top = stack.back();
      if (top.second) {
        out.post_order.push_back(top.first);
        stack.pop_back();
        continue;
      }
      top.second = true;
      const std::uint64_t node = top.first;  // `top` dies with the pushes below
      for (std::uint64_t c : out.children[node]) stack.push_back({c, false});
    }
  }
  return out;
}

namespace {

constexpr double kLn2Pi = 1.8378770664093454836;  // ln(2 pi)
constexpr std::size_t kFieldBlocks = 64;
constexpr std::uint32_t kRootBit = 0x80000000u;
// Columns go through an evaluation in chunks of up to kChunkWidth lanes; a chunk's width is a
// multiple of kLane, the lanes past the last column held at zero.
constexpr std::size_t kLane = 8, kChunkWidth = 32;

// The observations laid out once per call for many evaluations: documents in post order (every
// reply before its parent, each thread contiguous and each subtree contiguous before its root),
// and the order cut into at most kFieldBlocks runs of whole threads. Each run is one task of an
// evaluation; the runs' sums are added in run order, so the value does not depend on the team.
// Inside a run the messages children send up live on a stack: a document's children are the
// entries on top when it is reached, pushed in the order the children were visited.
struct FieldPlan {
  std::size_t m = 0, cols = 0;
  std::vector<std::uint32_t> node;      // number of children, kRootBit for a root
  std::vector<double> inv_w;            // 1 / noise
  // Chunk c holds columns [c * kChunkWidth, ...) as m rows of chunk_width[c] values.
  std::vector<std::size_t> chunk_width;
  std::vector<std::vector<double>> y;
  std::vector<std::size_t> run_begin;   // runs, then m
  std::size_t max_stack = 0;            // largest number of messages waiting in a run
  double noise_terms = 0.0;             // sum of -ln(2 pi w) / 2: the same for every parameter
  std::size_t roots = 0;
  // Scratch of one evaluation: per document the coefficients every column uses (the weight of
  // its squared information and of the message it sends up), and per worker the stacks.
  std::vector<double> q, u, l, us;
  std::vector<double> stacks;
};

FieldPlan plan_field(const ReplyTreeLayout& layout, const TreeFieldData& data) {
  const std::size_t cols = data.columns.size(), n = data.parents.size();
  ensure(data.noise.size() == n && layout.children.size() == n, "tree field: observations do not match the forest");
  for (const auto& c : data.columns) ensure(c.size() == n, "tree field: a column does not match the forest");
  const std::vector<std::uint64_t>& order = layout.post_order;
  FieldPlan p;
  p.m = order.size();
  p.cols = cols;
  p.node.resize(p.m);
  p.inv_w.resize(p.m);
  for (std::size_t c0 = 0; c0 < cols; c0 += kChunkWidth) {
    const std::size_t w = std::min(kChunkWidth, cols - c0);
    p.chunk_width.push_back((w + kLane - 1) / kLane * kLane);
    p.y.emplace_back(p.m * p.chunk_width.back(), 0.0);
  }
  const std::size_t run_target = (p.m + kFieldBlocks - 1) / kFieldBlocks;
  p.run_begin.push_back(0);
  // The stack discipline, checked on document ids: the top entries must be the children.
  std::vector<std::uint64_t> pending;
  for (std::size_t t = 0; t < p.m; ++t) {
    const std::uint64_t i = order[t];
    const std::size_t kids = layout.children[i].size();
    ensure(kids < kRootBit && pending.size() >= kids, "tree field: the order is not a post order of the forest");
    for (std::size_t c = 0; c < kids; ++c)
      ensure(static_cast<std::uint64_t>(data.parents[pending[pending.size() - kids + c]]) == i,
             "tree field: the order is not a post order of the forest");
    pending.resize(pending.size() - kids);
    p.node[t] = static_cast<std::uint32_t>(kids);
    p.inv_w[t] = 1.0 / data.noise[i];
    p.noise_terms += -0.5 * std::log(2.0 * std::numbers::pi * data.noise[i]);
    for (std::size_t c = 0; c < p.y.size(); ++c) {
      const std::size_t w = p.chunk_width[c], c0 = c * kChunkWidth, cn = std::min(kChunkWidth, cols - c0);
      for (std::size_t k = 0; k < cn; ++k) p.y[c][t * w + k] = data.columns[c0 + k][i];
    }
    if (data.parents[i] < 0) {
      p.node[t] |= kRootBit;
      ++p.roots;  // a thread ends here: a run may end too
      ensure(pending.empty(), "tree field: the order is not a post order of the forest");
      if (t + 1 - p.run_begin.back() >= run_target && t + 1 < p.m) p.run_begin.push_back(t + 1);
    } else {
      pending.push_back(i);
      p.max_stack = std::max(p.max_stack, pending.size());
    }
  }
  p.run_begin.push_back(p.m);
  p.q.resize(p.m);
  p.u.resize(p.m);
  return p;
}

struct FieldScalars {
  double a, s2, f, inv_p0, root_shift;
};

// The observation-free pass over the run [begin, end): each document's precision from its own
// noise and its children's messages, the coefficients its columns use, and the sum of the terms
// without observations. Returns that sum.
template <bool kLevel>
double run_shared_terms(FieldPlan& p, const FieldScalars& v, std::size_t begin, std::size_t end, double* stack) {
  const double a = v.a, s2 = v.s2, f = v.f, aa = a * a, hs2 = 0.5 * s2, af = a * f;
  double shared = 0.0;
  std::size_t top = 0;
  for (std::size_t t = begin; t < end; ++t) {
    const std::uint32_t node = p.node[t];
    const std::size_t kids = node & ~kRootBit;
    double c1 = p.inv_w[t];
    if (kids != 0) {
      top -= kids;
      double in = stack[top];
      for (std::size_t c = 1; c < kids; ++c) in += stack[top + c];
      c1 += in;
    }
    if (node & kRootBit) {
      c1 += v.inv_p0;
      p.q[t] = 0.5 / c1;
      shared += -0.5 * std::log(c1);
    } else {
      const double h = 1.0 + s2 * c1, ih = 1.0 / h;  // ln(1/s2 + c1) + ln s2 = ln h
      stack[top++] = aa * c1 * ih;
      p.q[t] = hs2 * ih;
      p.u[t] = a * ih;
      if constexpr (kLevel) {
        p.l[t] = f * ih;
        p.us[t] = af * c1 * ih;
        shared += -0.5 * c1 * f * f * ih - 0.5 * std::log(h);
      } else {
        shared -= 0.5 * std::log(h);
      }
    }
  }
  return shared;
}

// The columns of one chunk of W lanes over the run [begin, end), each lane summed over the
// documents in order into col[0, W). Every lane runs the same operations as one column alone
// (no multiply-add is fused), so the vector clones give the bits of the plain loop.
template <std::size_t W, bool kLevel>
[[gnu::always_inline]] inline void run_columns(const FieldPlan& p, const double* y, const FieldScalars& v,
                                               std::size_t begin, std::size_t end, double* stack, double* col) {
  double acc[W] = {};
  std::size_t top = 0;
  for (std::size_t t = begin; t < end; ++t) {
    const std::uint32_t node = p.node[t];
    const std::size_t kids = node & ~kRootBit;
    const double iw = p.inv_w[t], q = p.q[t];
    const double* yt = y + t * W;
    double c0[W], e[W];
    for (std::size_t k = 0; k < W; ++k) {
      c0[k] = yt[k] * iw;
      e[k] = -0.5 * yt[k] * yt[k] * iw;
    }
    if (kids != 0) {
      top -= kids;
      double in[W];
      for (std::size_t k = 0; k < W; ++k) in[k] = stack[top * W + k];
      for (std::size_t c = 1; c < kids; ++c)
        for (std::size_t k = 0; k < W; ++k) in[k] += stack[(top + c) * W + k];
      for (std::size_t k = 0; k < W; ++k) c0[k] += in[k];
    }
    if (node & kRootBit) {
      if constexpr (kLevel)
        for (std::size_t k = 0; k < W; ++k) c0[k] += v.root_shift;
      for (std::size_t k = 0; k < W; ++k) acc[k] += e[k] + q * c0[k] * c0[k];
    } else {
      const double u = p.u[t];
      double* out = stack + top * W;
      ++top;
      if constexpr (kLevel) {
        const double l = p.l[t], us = p.us[t];
        for (std::size_t k = 0; k < W; ++k) {
          acc[k] += e[k] + q * c0[k] * c0[k] + l * c0[k];
          out[k] = u * c0[k] - us;
        }
      } else {
        for (std::size_t k = 0; k < W; ++k) {
          acc[k] += e[k] + q * c0[k] * c0[k];
          out[k] = u * c0[k];
        }
      }
    }
  }
  for (std::size_t k = 0; k < W; ++k) col[k] = acc[k];
}

#define MEROVA_FIELD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

MEROVA_FIELD_CLONES void field_columns(const FieldPlan& p, const double* y, std::size_t width, bool level,
                                       const FieldScalars& v, std::size_t begin, std::size_t end, double* stack,
                                       double* col) {
  switch (width / kLane + (level ? 4 : 0)) {
    case 1: return run_columns<8, false>(p, y, v, begin, end, stack, col);
    case 2: return run_columns<16, false>(p, y, v, begin, end, stack, col);
    case 3: return run_columns<24, false>(p, y, v, begin, end, stack, col);
    case 4: return run_columns<32, false>(p, y, v, begin, end, stack, col);
    case 5: return run_columns<8, true>(p, y, v, begin, end, stack, col);
    case 6: return run_columns<16, true>(p, y, v, begin, end, stack, col);
    case 7: return run_columns<24, true>(p, y, v, begin, end, stack, col);
    default: return run_columns<32, true>(p, y, v, begin, end, stack, col);
  }
}

// Exact Gaussian message passing in information form, one upward pass. Every column shares the
// noise, so the precision a reply sends up and the terms without observations are computed once
// per document for all columns; the columns then cost a few multiply-adds each, side by side in
// vector lanes.
double plan_log_likelihood(FieldPlan& p, const TreeFieldParams& params, int num_threads) {
  const double a = params.a, s2 = params.sigma2, level = params.level, p0 = params.p0;
  const FieldScalars v{a, s2, (1.0 - a) * level, 1.0 / p0, level / p0};
  const bool with_level = level != 0.0;
  if (with_level && p.l.size() != p.m) {
    p.l.resize(p.m);
    p.us.resize(p.m);
  }
  const std::size_t cols = p.cols, runs = p.run_begin.size() - 1, chunks = p.y.size();
  std::size_t padded = 0;
  for (std::size_t w : p.chunk_width) padded += w;
  // A fit evaluates thousands of times: a team only for forests large enough to pay for it.
  const std::int64_t threads =
      threads_for_work(num_threads, static_cast<double>(p.m) * static_cast<double>(cols + 20) * 4.0, kMinStepTeamWork);
  const std::size_t stack_size = (p.max_stack + 1) * kChunkWidth;
  p.stacks.resize(static_cast<std::size_t>(team_size(threads, runs)) * stack_size);
  std::vector<double> run_shared(runs, 0.0), run_cols(runs * padded, 0.0);
  parallel_for_workers(
      runs,
      [&](std::size_t r, int worker) {
        const std::size_t begin = p.run_begin[r], end = p.run_begin[r + 1];
        double* stack = p.stacks.data() + static_cast<std::size_t>(worker) * stack_size;
        run_shared[r] = with_level ? run_shared_terms<true>(p, v, begin, end, stack)
                                   : run_shared_terms<false>(p, v, begin, end, stack);
        double* col = run_cols.data() + r * padded;
        for (std::size_t c = 0; c < chunks; ++c) {
          field_columns(p, p.y[c].data(), p.chunk_width[c], with_level, v, begin, end, stack, col);
          col += p.chunk_width[c];
        }
      },
      threads);
  const double per_column = p.noise_terms + static_cast<double>(p.roots) *
                                                (0.5 * kLn2Pi - 0.5 * (level * level / p0 +
                                                                       std::log(2.0 * std::numbers::pi * p0)));
  double shared = 0.0, observed = 0.0;
  for (std::size_t r = 0; r < runs; ++r) {
    shared += run_shared[r];
    const double* col = run_cols.data() + r * padded;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t cn = std::min(kChunkWidth, cols - c * kChunkWidth);
      for (std::size_t k = 0; k < cn; ++k) observed += col[k];
      col += p.chunk_width[c];
    }
  }
  return (per_column + shared) * static_cast<double>(cols) + observed;
}

}  // namespace

double tree_field_log_likelihood(const ReplyTreeLayout& layout, const TreeFieldData& data,
                                 const TreeFieldParams& params, int num_threads) {
  FieldPlan plan = plan_field(layout, data);
  return plan_log_likelihood(plan, params, num_threads);
}

TreeFieldFit fit_tree_field(const TreeFieldData& data, const TreeFieldParams& start, Progress& progress,
                            int num_threads) {
  FieldPlan plan = plan_field(build_reply_tree(data.parents), data);
  const auto params_of = [](const SimplexPoint& x) {
    TreeFieldParams p;
    p.a = 1.0 / (1.0 + std::exp(-x[0]));
    p.sigma2 = std::exp(x[1]);
    p.level = 0.0;
    p.p0 = std::exp(x[2]);
    return p;
  };
  std::uint64_t evaluations = 0;
  const auto objective = [&](const SimplexPoint& x) {
    ++evaluations;
    const TreeFieldParams p = params_of(x);
    if (!std::isfinite(p.a) || !(p.sigma2 > 1e-12) || !(p.p0 > 1e-12)) return std::numeric_limits<double>::infinity();
    return -plan_log_likelihood(plan, p, num_threads);
  };

  Simplex s;
  s.x[0] = {std::log(start.a / (1.0 - start.a)), std::log(start.sigma2), std::log(start.p0)};
  for (std::size_t i = 1; i < 4; ++i) {
    s.x[i] = s.x[0];
    s.x[i][i - 1] += 0.5;
  }
  for (std::size_t i = 0; i < 4; ++i) s.f[i] = objective(s.x[i]);

  run_nelder_mead(s, objective, 400, [&] { progress.poll(); });
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (s.f[i] < s.f[best]) best = i;
  const TreeFieldParams p = params_of(s.x[best]);
  return {p.a, p.sigma2, 0.0, p.p0, -s.f[best], evaluations};
}

std::pair<double, double> profile_kappa_grid_job(double a, const ReplyTreeLayout& layout, const TreeFieldData& data,
                                                 double sigma2_0, double p0_0) {
  FieldPlan plan = plan_field(layout, data);
  using Point = std::array<double, 2>;
  const auto objective = [&](const Point& x) {
    TreeFieldParams p;
    p.a = a;
    p.sigma2 = std::exp(x[0]);
    p.level = 0.0;
    p.p0 = std::exp(x[1]);
    if (!(p.sigma2 > 1e-12) || !(p.p0 > 1e-12)) return std::numeric_limits<double>::infinity();
    return -plan_log_likelihood(plan, p, 1);
  };
  SimplexOf<2> s;
  s.x[0] = {std::log(sigma2_0 > 1e-6 ? sigma2_0 : 1e-6), std::log(p0_0 > 1e-6 ? p0_0 : 1e-6)};  // NaN: 1e-6
  s.x[1] = {s.x[0][0] + 0.5, s.x[0][1]};
  s.x[2] = {s.x[0][0], s.x[0][1] + 0.5};
  for (std::size_t i = 0; i < 3; ++i) s.f[i] = objective(s.x[i]);
  run_nelder_mead(s, objective, 200, [] {});
  std::size_t best = 0;
  for (std::size_t i = 1; i < 3; ++i)
    if (s.f[i] < s.f[best]) best = i;
  return {a, -s.f[best]};
}

}  // namespace merova
