#include "models/thread_tm/tree_field.hpp"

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

}  // namespace

// Exact Gaussian message passing in information form, one upward pass per column. Every column
// shares the noise, so the precisions a reply sends up, and every term of the log-likelihood
// that does not involve the observations, are the same for all columns: they are computed once
// per call, and each column's pass is then a few multiply-adds per document, without logs.
double tree_field_log_likelihood(const ReplyTreeLayout& layout, const TreeFieldData& data,
                                 const TreeFieldParams& params, int num_threads) {
  const std::size_t cols = data.columns.size(), n = data.parents.size();
  ensure(data.noise.size() == n && layout.children.size() == n, "tree field: observations do not match the forest");
  for (const auto& c : data.columns) ensure(c.size() == n, "tree field: a column does not match the forest");
  const double a = params.a, s2 = params.sigma2, level = params.level, p0 = params.p0;
  const double f = (1.0 - a) * level;
  const std::vector<std::uint64_t>& order = layout.post_order;
  const std::size_t m = order.size();

  // Per document in post order: 1/w, the coefficients of C0^2 and of C0 in its term, the share
  // of C0 it passes to its parent (J = up C0 - up_shift), and its parent's position.
  std::vector<double> inv_w(m), quad(m), lin(m), up(m), up_shift(m);
  std::vector<std::size_t> parent_pos(m, SIZE_MAX), pos(n, SIZE_MAX);
  for (std::size_t t = 0; t < m; ++t) pos[order[t]] = t;
  std::vector<double> precision_in(m, 0.0);  // sum of the precisions the children send
  double shared = 0.0;
  for (std::size_t t = 0; t < m; ++t) {
    const std::uint64_t i = order[t];
    const double w = data.noise[i];
    double c1 = 1.0 / w + precision_in[t];
    inv_w[t] = 1.0 / w;
    shared += -0.5 * std::log(2.0 * std::numbers::pi * w);
    if (data.parents[i] < 0) {
      c1 += 1.0 / p0;
      quad[t] = 0.5 / c1;
      lin[t] = up[t] = up_shift[t] = 0.0;
      shared += 0.5 * kLn2Pi - 0.5 * std::log(c1) - 0.5 * (level * level / p0 + std::log(2.0 * std::numbers::pi * p0));
    } else {
      const double h = 1.0 + s2 * c1;
      const std::size_t pp = pos[static_cast<std::size_t>(data.parents[i])];
      parent_pos[t] = pp;
      precision_in[pp] += a * a * c1 / h;
      quad[t] = 0.5 / (1.0 / s2 + c1);
      lin[t] = f / h;
      up[t] = a / h;
      up_shift[t] = a * f * c1 / h;
      shared += -0.5 * c1 * f * f / h - 0.5 * std::log(s2) - 0.5 * std::log(1.0 / s2 + c1);
    }
  }
  const double root_shift = level / p0;
  std::vector<double> totals(cols, 0.0);
  parallel_for(
      cols,
      [&](std::size_t k) {
        const std::vector<double>& y = data.columns[k];
        std::vector<double> info_in(m, 0.0);  // sum of the information means the children send
        double total = 0.0;
        for (std::size_t t = 0; t < m; ++t) {
          const double yi = y[order[t]];
          const bool root = parent_pos[t] == SIZE_MAX;
          const double c0 = yi * inv_w[t] + info_in[t] + (root ? root_shift : 0.0);
          total += -0.5 * yi * yi * inv_w[t] + quad[t] * c0 * c0 + lin[t] * c0;
          if (!root) info_in[parent_pos[t]] += up[t] * c0 - up_shift[t];
        }
        totals[k] = total;
      },
      // A fit evaluates thousands of times: a team only for columns long enough to pay for it.
      threads_for_work(num_threads, static_cast<double>(cols) * static_cast<double>(m) * 6.0, kMinStepTeamWork));
  double sum = shared * static_cast<double>(cols);
  for (double t : totals) sum += t;
  return sum;
}

SimplexPoint simplex_trial_point(const SimplexPoint& centroid, const SimplexPoint& worst, double t) {
  SimplexPoint out;
  for (std::size_t j = 0; j < 3; ++j) out[j] = centroid[j] + t * (centroid[j] - worst[j]);
  return out;
}

TreeFieldFit fit_tree_field(const TreeFieldData& data, const TreeFieldParams& start, Progress& progress,
                            int num_threads) {
  const ReplyTreeLayout layout = build_reply_tree(data.parents);
  const auto params_of = [](const SimplexPoint& x) {
    TreeFieldParams p;
    p.a = 1.0 / (1.0 + std::exp(-x[0]));
    p.sigma2 = std::exp(x[1]);
    p.level = 0.0;
    p.p0 = std::exp(x[2]);
    return p;
  };
  const auto objective = [&](const SimplexPoint& x) {
    const TreeFieldParams p = params_of(x);
    if (!std::isfinite(p.a) || !(p.sigma2 > 1e-12) || !(p.p0 > 1e-12)) return std::numeric_limits<double>::infinity();
    return -tree_field_log_likelihood(layout, data, p, num_threads);
  };

  Simplex s;
  s.x[0] = {std::log(start.a / (1.0 - start.a)), std::log(start.sigma2), std::log(start.p0)};
  for (std::size_t i = 1; i < 4; ++i) {
    s.x[i] = s.x[0];
    s.x[i][i - 1] += 0.5;
  }
  for (std::size_t i = 0; i < 4; ++i) s.f[i] = objective(s.x[i]);

  for (int iter = 0; iter < 400; ++iter) {
    progress.poll();
    // Stable insertion sort by value: a vertex moves left only past strictly greater values.
    for (std::size_t i = 1; i < 4; ++i)
      for (std::size_t j = i; j > 0 && s.f[j - 1] > s.f[j]; --j) {
        std::swap(s.f[j - 1], s.f[j]);
        std::swap(s.x[j - 1], s.x[j]);
      }
    if (std::fabs(s.f[3] - s.f[0]) < 1e-9) break;
    SimplexPoint c{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) c[j] += s.x[i][j];
    for (std::size_t j = 0; j < 3; ++j) c[j] /= 3.0;
    const SimplexPoint xr = simplex_trial_point(c, s.x[3], 1.0);
    const double fr = objective(xr);
    if (fr < s.f[0]) {
      const SimplexPoint xe = simplex_trial_point(c, s.x[3], 2.0);
      const double fe = objective(xe);
      if (fe < fr) {
        s.x[3] = xe;
        s.f[3] = fe;
      } else {
        s.x[3] = xr;
        s.f[3] = fr;
      }
    } else if (fr < s.f[2]) {
      s.x[3] = xr;
      s.f[3] = fr;
    } else if (fr < s.f[3]) {
      const SimplexPoint xc = simplex_trial_point(c, s.x[3], 0.5);
      const double fc = objective(xc);
      if (fc <= fr) {
        s.x[3] = xc;
        s.f[3] = fc;
      } else {
        shrink_simplex(s, objective);
      }
    } else {
      const SimplexPoint xcc = simplex_trial_point(c, s.x[3], -0.5);
      const double fcc = objective(xcc);
      if (fcc < s.f[3]) {
        s.x[3] = xcc;
        s.f[3] = fcc;
      } else {
        shrink_simplex(s, objective);
      }
    }
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (s.f[i] < s.f[best]) best = i;
  const TreeFieldParams p = params_of(s.x[best]);
  return {p.a, p.sigma2, 0.0, p.p0, -s.f[best]};
}

}  // namespace merova
