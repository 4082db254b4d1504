#include "models/thread_tm/tree_field.hpp"

#include <algorithm>
#include <bit>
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
constexpr double kLn2 = 0.69314718055994530942;
constexpr std::size_t kFieldBlocks = 64;
constexpr std::uint32_t kRootBit = 0x80000000u;

// The observations laid out once per call for many evaluations: documents in post order (every
// reply before its parent, each thread contiguous and each subtree contiguous before its root),
// and the order cut into at most kFieldBlocks runs of whole threads. Each run is one task of an
// evaluation; the runs' sums are added in run order, so the value does not depend on the team.
// Inside a run the messages children send up live on a stack: a document's children are the
// entries on top when it is reached.
//
// What an evaluation needs of the columns is linear in each document's scaled observations
// y / w and, with the level at 0, enters only through the squared norms of linear combinations
// of them within one thread. So a thread of n documents with n below the number of columns is
// carried by the coordinates of its observation vectors in an orthonormal basis of their span
// (n values per document instead of one per column); norms, and so the likelihood, are kept.
struct FieldPlan {
  std::size_t m = 0, cols = 0;
  std::vector<std::uint32_t> node;      // number of children, kRootBit for a root
  std::vector<std::uint32_t> width;     // values per document: its thread's coordinates or cols
  std::vector<double> inv_w;            // 1 / noise
  std::vector<double> z;                // the documents' values, back to back in the order
  std::vector<std::size_t> run_begin;   // runs, then m
  std::vector<std::size_t> run_z;       // offset of each run's first value in z
  std::size_t max_stack = 0;            // largest number of messages waiting in a run
  double noise_terms = 0.0;             // sum of -ln(2 pi w) / 2: the same for every parameter
  double data_terms = 0.0;              // sum of -y^2 / (2 w) over every column: likewise
  std::size_t roots = 0;
  bool reduced = false;
  std::vector<double> stacks;           // per worker: precisions, messages and one document's values
};

// R of the Householder QR of the n vectors a[0], ..., a[n-1] (each of length rows > n, given in
// `a` back to back and overwritten), written column by column into out: out[s * n + i] = R(i, s).
void householder_coordinates(double* a, std::size_t rows, std::size_t n, double* out) {
  for (std::size_t j = 0; j < n; ++j) {
    double* x = a + j * rows;
    double norm2 = 0.0;
    for (std::size_t i = j; i < rows; ++i) norm2 += x[i] * x[i];
    const double norm = std::sqrt(norm2);
    if (norm > 0.0) {
      const double alpha = x[j] > 0.0 ? -norm : norm;
      // v = x[j:] - alpha e_j, kept in x[j:]; H = I - v v^T / (norm2 - alpha x[j]).
      const double scale = norm2 - alpha * x[j];
      x[j] -= alpha;
      for (std::size_t s = j + 1; s < n; ++s) {
        double* b = a + s * rows;
        double dot = 0.0;
        for (std::size_t i = j; i < rows; ++i) dot += x[i] * b[i];
        const double g = dot / scale;
        for (std::size_t i = j; i < rows; ++i) b[i] -= g * x[i];
      }
      x[j] = alpha;
    }
    for (std::size_t i = 0; i < n; ++i) out[j * n + i] = i <= j ? x[i] : 0.0;
  }
}

FieldPlan plan_field(const ReplyTreeLayout& layout, const TreeFieldData& data, bool reduce) {
  const std::size_t cols = data.columns.size(), n = data.parents.size();
  ensure(data.noise.size() == n && layout.children.size() == n, "tree field: observations do not match the forest");
  for (const auto& c : data.columns) ensure(c.size() == n, "tree field: a column does not match the forest");
  const std::vector<std::uint64_t>& order = layout.post_order;
  FieldPlan p;
  p.m = order.size();
  p.cols = cols;
  p.reduced = reduce;
  p.node.resize(p.m);
  p.width.resize(p.m);
  p.inv_w.resize(p.m);
  const std::size_t run_target = (p.m + kFieldBlocks - 1) / kFieldBlocks;
  p.run_begin.push_back(0);
  p.run_z.push_back(0);
  // The stack discipline, checked on document ids: the top entries must be the children.
  std::vector<std::uint64_t> pending;
  std::vector<double> scaled, coords;
  std::size_t thread_begin = 0;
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
    for (std::size_t k = 0; k < cols; ++k) {
      const double y = data.columns[k][i];
      p.data_terms += -0.5 * y * y * p.inv_w[t];
      scaled.push_back(y * p.inv_w[t]);
    }
    if (data.parents[i] >= 0) {
      pending.push_back(i);
      p.max_stack = std::max(p.max_stack, pending.size());
      continue;
    }
    ensure(pending.empty(), "tree field: the order is not a post order of the forest");
    p.node[t] |= kRootBit;
    ++p.roots;
    // The thread [thread_begin, t] is complete: its values go to z.
    const std::size_t size = t + 1 - thread_begin;
    if (reduce && size < cols) {
      coords.resize(size * size);
      householder_coordinates(scaled.data(), cols, size, coords.data());
      p.z.insert(p.z.end(), coords.begin(), coords.end());
    } else {
      p.z.insert(p.z.end(), scaled.begin(), scaled.end());
    }
    std::fill(p.width.begin() + static_cast<std::ptrdiff_t>(thread_begin), p.width.begin() + static_cast<std::ptrdiff_t>(t + 1),
              static_cast<std::uint32_t>(reduce && size < cols ? size : cols));
    scaled.clear();
    thread_begin = t + 1;
    if (t + 1 - p.run_begin.back() >= run_target && t + 1 < p.m) {  // a run may end with a thread
      p.run_begin.push_back(t + 1);
      p.run_z.push_back(p.z.size());
    }
  }
  p.run_begin.push_back(p.m);
  return p;
}

struct FieldScalars {
  double a, s2, f, inv_p0, root_shift;
};

struct RunSums {
  double shared = 0.0;    // terms without observations, the same in every column
  double observed = 0.0;  // the observations' terms, summed over the columns
};

// The state of one pass over a run. The log terms go into a running product of their mantissas
// (in [1, 2)) with the binary exponents summed apart, so a run takes one logarithm; the product
// is brought back to [1, 2) every kProductSpan factors, before it could overflow. A factor that
// is not a positive normal number is logged directly.
struct RunPass {
  static constexpr int kProductSpan = 512;
  double* precision;  // the precisions waiting on the stack
  double* messages;   // the messages waiting on the stack, d values each
  const double* z;
  std::size_t top = 0;
  RunSums sums;
  double direct_logs = 0.0, product = 1.0;
  std::int64_t exponent = 0;
  int factors = 0;

  void add_log(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t biased = bits >> 52;  // the sign bit makes a negative number's >= 2048
    if (biased - 1 < 2046) {
      exponent += static_cast<std::int64_t>(biased) - 1023;
      product *= std::bit_cast<double>((bits & kMantissa) | kOne);
      if (++factors == kProductSpan) renormalise();
    } else {
      direct_logs += std::log(x);
    }
  }
  void renormalise() {
    const auto bits = std::bit_cast<std::uint64_t>(product);
    exponent += static_cast<std::int64_t>(bits >> 52) - 1023;
    product = std::bit_cast<double>((bits & kMantissa) | kOne);
    factors = 0;
  }
  double log_sum() const { return direct_logs + (static_cast<double>(exponent) * kLn2 + std::log(product)); }

  static constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1, kOne = std::uint64_t{1023} << 52;
};

// One thread, from document t to its root, with d values per document (D of them when D > 0).
// Each document's precision comes from its own noise and its children's messages, its values
// from its own and its children's messages. Returns the position after the root.
template <std::size_t D, bool kLevel>
[[gnu::always_inline]] inline std::size_t thread_pass(const FieldPlan& p, const FieldScalars& v, std::size_t t,
                                                      std::size_t dyn, RunPass& s, double* scratch) {
  const std::size_t d = D > 0 ? D : dyn;
  const double a = v.a, s2 = v.s2, f = v.f, aa = a * a, hs2 = 0.5 * s2, af = a * f;
  double local[D > 0 ? D : 1];
  double* c0 = D > 0 ? local : scratch;
  for (;; ++t) {
    const std::uint32_t node = p.node[t];
    const std::size_t kids = node & ~kRootBit;
    double c1 = p.inv_w[t];
    for (std::size_t j = 0; j < d; ++j) c0[j] = s.z[j];
    s.z += d;
    if (kids != 0) {
      s.top -= kids;
      double in = s.precision[s.top];
      for (std::size_t c = 1; c < kids; ++c) in += s.precision[s.top + c];
      c1 += in;
      const double* from = s.messages + s.top * d;
      for (std::size_t c = 0; c < kids; ++c)
        for (std::size_t j = 0; j < d; ++j) c0[j] += from[c * d + j];
    }
    if (node & kRootBit) {
      c1 += v.inv_p0;
      if constexpr (kLevel)
        for (std::size_t j = 0; j < d; ++j) c0[j] += v.root_shift;
      double ss = 0.0;
      for (std::size_t j = 0; j < d; ++j) ss += c0[j] * c0[j];
      s.sums.observed += 0.5 * ss / c1;
      s.add_log(c1);
      return t + 1;
    }
    const double h = 1.0 + s2 * c1, ih = 1.0 / h;  // ln(1/s2 + c1) + ln s2 = ln h
    const double u = a * ih;
    double* to = s.messages + s.top * d;
    s.precision[s.top++] = aa * c1 * ih;
    double ss = 0.0;
    for (std::size_t j = 0; j < d; ++j) ss += c0[j] * c0[j];
    s.sums.observed += hs2 * ih * ss;
    if constexpr (kLevel) {
      const double us = af * c1 * ih;
      double sum = 0.0;
      for (std::size_t j = 0; j < d; ++j) {
        sum += c0[j];
        to[j] = u * c0[j] - us;
      }
      s.sums.observed += f * ih * sum;
      s.sums.shared += -0.5 * c1 * f * f * ih;
    } else {
      for (std::size_t j = 0; j < d; ++j) to[j] = u * c0[j];
    }
    s.add_log(h);
  }
}

// One upward pass over run r, thread by thread; the small widths of reduced threads unrolled.
template <bool kLevel>
[[gnu::always_inline]] inline RunSums run_field(const FieldPlan& p, const FieldScalars& v, std::size_t r,
                                                double* work) {
  const std::size_t end = p.run_begin[r + 1];
  RunPass s{work, work + p.max_stack + 1, p.z.data() + p.run_z[r], 0, {}};
  double* scratch = s.messages + (p.max_stack + 1) * p.cols;
  for (std::size_t t = p.run_begin[r]; t < end;) {
    const std::size_t d = p.width[t];
    switch (d) {
      case 1: t = thread_pass<1, kLevel>(p, v, t, d, s, scratch); break;
      case 2: t = thread_pass<2, kLevel>(p, v, t, d, s, scratch); break;
      case 3: t = thread_pass<3, kLevel>(p, v, t, d, s, scratch); break;
      case 4: t = thread_pass<4, kLevel>(p, v, t, d, s, scratch); break;
      case 5: t = thread_pass<5, kLevel>(p, v, t, d, s, scratch); break;
      case 6: t = thread_pass<6, kLevel>(p, v, t, d, s, scratch); break;
      default: t = thread_pass<0, kLevel>(p, v, t, d, s, scratch); break;
    }
  }
  s.sums.shared += -0.5 * s.log_sum();
  return s.sums;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) RunSums field_run(const FieldPlan& p,
                                                                                const FieldScalars& v, bool level,
                                                                                std::size_t r, double* work) {
  return level ? run_field<true>(p, v, r, work) : run_field<false>(p, v, r, work);
}

// Exact Gaussian message passing in information form, one upward pass. Every column shares the
// noise, so the precisions, the coefficients and the terms without observations are computed
// once per document for all columns.
double plan_log_likelihood(FieldPlan& p, const TreeFieldParams& params, int num_threads) {
  const double a = params.a, s2 = params.sigma2, level = params.level, p0 = params.p0;
  const FieldScalars v{a, s2, (1.0 - a) * level, 1.0 / p0, level / p0};
  const bool with_level = level != 0.0;
  ensure(!(with_level && p.reduced), "tree field: a level needs the columns themselves");
  const std::size_t cols = p.cols, runs = p.run_begin.size() - 1;
  // A fit evaluates thousands of times: a team only for forests large enough to pay for it.
  const std::int64_t threads = threads_for_work(
      num_threads, static_cast<double>(p.z.size()) * 4.0 + static_cast<double>(p.m) * 40.0, kMinTeamWork);
  const std::size_t work_size = (p.max_stack + 2) * (p.cols + 1);
  p.stacks.resize(static_cast<std::size_t>(team_size(threads, runs)) * work_size);
  std::vector<RunSums> sums(runs);
  parallel_for_workers(
      runs,
      [&](std::size_t r, int worker) {
        sums[r] = field_run(p, v, with_level, r, p.stacks.data() + static_cast<std::size_t>(worker) * work_size);
      },
      threads);
  const double per_column = p.noise_terms + static_cast<double>(p.roots) *
                                                (0.5 * kLn2Pi - 0.5 * (level * level / p0 +
                                                                       std::log(2.0 * std::numbers::pi * p0)));
  double shared = 0.0, observed = 0.0;
  for (const RunSums& s : sums) {
    shared += s.shared;
    observed += s.observed;
  }
  return (per_column + shared) * static_cast<double>(cols) + (p.data_terms + observed);
}

}  // namespace

double tree_field_log_likelihood(const ReplyTreeLayout& layout, const TreeFieldData& data,
                                 const TreeFieldParams& params, int num_threads) {
  FieldPlan plan = plan_field(layout, data, params.level == 0.0);
  return plan_log_likelihood(plan, params, num_threads);
}

TreeFieldFit fit_tree_field(const TreeFieldData& data, const TreeFieldParams& start, Progress& progress,
                            int num_threads) {
  FieldPlan plan = plan_field(build_reply_tree(data.parents), data, true);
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
  FieldPlan plan = plan_field(layout, data, true);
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
