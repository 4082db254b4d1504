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

// The observations laid out once per call for many evaluations: documents in post order (every
// reply before its parent, each thread contiguous), all columns of one document side by side,
// and the order cut into at most kFieldBlocks runs of whole threads. Each run is one task of an
// evaluation; the runs' sums are added in run order, so the value does not depend on the team.
struct FieldPlan {
  std::size_t m = 0, cols = 0;
  std::vector<std::size_t> parent_pos;  // position of the parent in the order; SIZE_MAX for a root
  std::vector<double> inv_w;            // 1 / noise
  std::vector<double> y;                // m x cols
  std::vector<std::size_t> run_begin;   // runs, then m
  double noise_terms = 0.0;             // sum of -ln(2 pi w) / 2: the same for every parameter
  std::size_t roots = 0;
  // Scratch of one evaluation: the precision and the information means the children send up.
  std::vector<double> precision_in, info_in;
};

FieldPlan plan_field(const ReplyTreeLayout& layout, const TreeFieldData& data) {
  const std::size_t cols = data.columns.size(), n = data.parents.size();
  ensure(data.noise.size() == n && layout.children.size() == n, "tree field: observations do not match the forest");
  for (const auto& c : data.columns) ensure(c.size() == n, "tree field: a column does not match the forest");
  const std::vector<std::uint64_t>& order = layout.post_order;
  FieldPlan p;
  p.m = order.size();
  p.cols = cols;
  std::vector<std::size_t> pos(n, SIZE_MAX);
  for (std::size_t t = 0; t < p.m; ++t) pos[order[t]] = t;
  p.parent_pos.assign(p.m, SIZE_MAX);
  p.inv_w.resize(p.m);
  p.y.resize(p.m * cols);
  const std::size_t run_target = (p.m + kFieldBlocks - 1) / kFieldBlocks;
  p.run_begin.push_back(0);
  for (std::size_t t = 0; t < p.m; ++t) {
    const std::uint64_t i = order[t];
    p.inv_w[t] = 1.0 / data.noise[i];
    p.noise_terms += -0.5 * std::log(2.0 * std::numbers::pi * data.noise[i]);
    for (std::size_t k = 0; k < cols; ++k) p.y[t * cols + k] = data.columns[k][i];
    if (data.parents[i] < 0) {
      ++p.roots;  // a thread ends here: a run may end too
      if (t + 1 - p.run_begin.back() >= run_target && t + 1 < p.m) p.run_begin.push_back(t + 1);
    } else {
      p.parent_pos[t] = pos[static_cast<std::size_t>(data.parents[i])];
    }
  }
  p.run_begin.push_back(p.m);
  p.precision_in.resize(p.m);
  p.info_in.resize(p.m * cols);
  return p;
}

// Exact Gaussian message passing in information form, one upward pass. Every column shares the
// noise, so the precision a reply sends up and the terms without observations are computed once
// per document for all columns; the columns then cost a few multiply-adds each.
double plan_log_likelihood(FieldPlan& p, const TreeFieldParams& params, int num_threads) {
  const double a = params.a, s2 = params.sigma2, level = params.level, p0 = params.p0;
  const double f = (1.0 - a) * level, root_shift = level / p0;
  const std::size_t cols = p.cols, runs = p.run_begin.size() - 1;
  std::vector<double> run_shared(runs, 0.0), run_cols(runs * cols, 0.0);
  parallel_for(
      runs,
      [&](std::size_t r) {
        const std::size_t begin = p.run_begin[r], end = p.run_begin[r + 1];
        std::fill(p.precision_in.begin() + static_cast<std::ptrdiff_t>(begin),
                  p.precision_in.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
        std::fill(p.info_in.begin() + static_cast<std::ptrdiff_t>(begin * cols),
                  p.info_in.begin() + static_cast<std::ptrdiff_t>(end * cols), 0.0);
        double shared = 0.0;
        double* col = run_cols.data() + r * cols;
        for (std::size_t t = begin; t < end; ++t) {
          const double iw = p.inv_w[t];
          double c1 = iw + p.precision_in[t];
          const double* y = p.y.data() + t * cols;
          const double* info = p.info_in.data() + t * cols;
          const std::size_t pp = p.parent_pos[t];
          if (pp == SIZE_MAX) {
            c1 += 1.0 / p0;
            const double q = 0.5 / c1;
            shared += -0.5 * std::log(c1);
            for (std::size_t k = 0; k < cols; ++k) {
              const double c0 = y[k] * iw + info[k] + root_shift;
              col[k] += -0.5 * y[k] * y[k] * iw + q * c0 * c0;
            }
          } else {
            const double h = 1.0 + s2 * c1, ih = 1.0 / h;  // ln(1/s2 + c1) + ln s2 = ln h
            p.precision_in[pp] += a * a * c1 * ih;
            const double q = 0.5 * s2 * ih, l = f * ih, u = a * ih, us = a * f * c1 * ih;
            shared += -0.5 * c1 * f * f * ih - 0.5 * std::log(h);
            double* to_parent = p.info_in.data() + pp * cols;
            for (std::size_t k = 0; k < cols; ++k) {
              const double c0 = y[k] * iw + info[k];
              col[k] += -0.5 * y[k] * y[k] * iw + q * c0 * c0 + l * c0;
              to_parent[k] += u * c0 - us;
            }
          }
        }
        run_shared[r] = shared;
      },
      // A fit evaluates thousands of times: a team only for forests large enough to pay for it.
      threads_for_work(num_threads, static_cast<double>(p.m) * static_cast<double>(cols + 20) * 4.0,
                       kMinStepTeamWork));
  const double per_column = p.noise_terms + static_cast<double>(p.roots) *
                                                (0.5 * kLn2Pi - 0.5 * (level * level / p0 +
                                                                       std::log(2.0 * std::numbers::pi * p0)));
  double shared = 0.0, observed = 0.0;
  for (std::size_t r = 0; r < runs; ++r) {
    shared += run_shared[r];
    for (std::size_t k = 0; k < cols; ++k) observed += run_cols[r * cols + k];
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
