#include "models/thread_tm/tree_field.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/vector_clones.hpp"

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

// The observations laid out once per call for many evaluations. The post order is cut into at
// most kFieldBlocks runs of whole threads; each run is one task of an evaluation, and the runs'
// sums are added in run order, so the value does not depend on the team. Inside a run the
// documents are stored by depth, deepest first, so every reply comes before its parent and the
// documents of one depth are independent of each other; within a depth they are grouped by
// their number of values, then kept in post order. A reply adds its precision and its message
// into its parent's slots; a document reads its slots and clears them. The slots belong to the
// worker running the run (zero between runs, as every slot written is read within the run), so
// they stay in that worker's cache instead of moving between cores from one evaluation to the
// next.
//
// What an evaluation needs of the columns is linear in each document's scaled observations
// y / w and, with the level at 0, enters only through the squared norms of linear combinations
// of them within one thread. So a thread of n documents with n below the number of columns is
// carried by the coordinates of its observation vectors in an orthonormal basis of their span
// (n values per document instead of one per column); norms, and so the likelihood, are kept.
struct FieldGroup {
  std::size_t begin = 0, end = 0;  // documents, in the stored order
  std::size_t z = 0;               // offset of the first document's values
  std::uint32_t width = 0;         // values per document
  bool roots = false;
};

struct FieldPlan {
  std::size_t m = 0, cols = 0;
  std::vector<double> inv_w;            // 1 / noise, in the stored order
  std::vector<double> z;                // the documents' values, back to back in the stored order
  std::vector<std::uint32_t> parent;    // a reply's parent, as an offset from its run's first document
  std::vector<std::uint32_t> parent_z;  // offset of its parent's values from its run's first value
  std::vector<FieldGroup> groups;
  std::vector<std::size_t> run_groups;  // each run's first group, then groups.size()
  std::vector<std::size_t> run_begin, run_z;  // each run's first document and first value
  std::size_t max_run = 0, max_run_z = 0;
  double noise_terms = 0.0;             // sum of -ln(2 pi w) / 2: the same for every parameter
  double data_terms = 0.0;              // sum of -y^2 / (2 w) over every column: likewise
  std::size_t roots = 0;
  std::uint32_t max_width = 0;
  bool reduced = false;
  // Per worker: what the children have sent so far (precisions, then messages), and one
  // document's values.
  std::vector<double> slots;
  std::size_t worker_size() const { return max_run + max_run_z + max_width; }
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
  ensure(n < std::numeric_limits<std::uint32_t>::max(), "tree field: too many documents");
  const std::vector<std::uint64_t>& order = layout.post_order;
  FieldPlan p;
  p.m = order.size();
  p.cols = cols;
  p.reduced = reduce;
  std::vector<std::size_t> pos(n, SIZE_MAX);
  for (std::size_t t = 0; t < p.m; ++t) pos[order[t]] = t;
  // In post order: each document's values (offset, width), depth and the run boundaries.
  std::vector<std::size_t> offset(p.m), depth(p.m, 0);
  std::vector<std::uint32_t> width(p.m);
  std::vector<double> values, scaled, coords;
  std::vector<std::size_t> run_begin{0};
  const std::size_t run_target = (p.m + kFieldBlocks - 1) / kFieldBlocks;
  std::size_t thread_begin = 0;
  for (std::size_t t = 0; t < p.m; ++t) {
    const std::uint64_t i = order[t];
    const double iw = 1.0 / data.noise[i];
    p.noise_terms += -0.5 * std::log(2.0 * std::numbers::pi * data.noise[i]);
    for (std::size_t k = 0; k < cols; ++k) {
      const double y = data.columns[k][i];
      p.data_terms += -0.5 * y * y * iw;
      scaled.push_back(y * iw);
    }
    if (data.parents[i] >= 0) continue;
    ++p.roots;
    // The thread [thread_begin, t] is complete: its parents all lie inside it.
    const std::size_t size = t + 1 - thread_begin;
    const bool fewer = reduce && size < cols;
    const auto w = static_cast<std::uint32_t>(fewer ? size : cols);
    for (std::size_t s = t; s-- > thread_begin;) {
      const std::size_t q = pos[static_cast<std::size_t>(data.parents[order[s]])];
      ensure(q > s && q <= t, "tree field: a thread is not contiguous in the order");
      depth[s] = depth[q] + 1;
    }
    if (fewer) {
      coords.resize(size * size);
      householder_coordinates(scaled.data(), cols, size, coords.data());
    }
    const std::vector<double>& src = fewer ? coords : scaled;
    for (std::size_t s = thread_begin; s <= t; ++s) {
      offset[s] = values.size() + (s - thread_begin) * w;
      width[s] = w;
    }
    values.insert(values.end(), src.begin(), src.end());
    scaled.clear();
    p.max_width = std::max(p.max_width, w);
    thread_begin = t + 1;
    if (t + 1 - run_begin.back() >= run_target && t + 1 < p.m) run_begin.push_back(t + 1);
  }
  run_begin.push_back(p.m);
  // Each run in its stored order: deepest first, then by width, then in post order.
  std::vector<std::size_t> stored(p.m), slot(p.m);
  for (std::size_t t = 0; t < p.m; ++t) stored[t] = t;
  for (std::size_t r = 0; r + 1 < run_begin.size(); ++r) {
    const auto b = stored.begin() + static_cast<std::ptrdiff_t>(run_begin[r]);
    const auto e = stored.begin() + static_cast<std::ptrdiff_t>(run_begin[r + 1]);
    std::sort(b, e, [&](std::size_t x, std::size_t y) {
      if (depth[x] != depth[y]) return depth[x] > depth[y];
      if (width[x] != width[y]) return width[x] < width[y];
      return x < y;
    });
  }
  std::vector<std::size_t> stored_z(p.m);
  p.inv_w.resize(p.m);
  p.parent.assign(p.m, 0);
  p.parent_z.assign(p.m, 0);
  p.z.reserve(values.size());
  for (std::size_t r = 0; r + 1 < run_begin.size(); ++r) {
    p.run_groups.push_back(p.groups.size());
    p.run_begin.push_back(run_begin[r]);
    p.run_z.push_back(p.z.size());
    for (std::size_t k = run_begin[r]; k < run_begin[r + 1]; ++k) {
      const std::size_t t = stored[k];
      slot[t] = k;
      stored_z[t] = p.z.size();
      if (p.groups.size() == p.run_groups.back() || depth[t] != depth[stored[k - 1]] ||
          width[t] != width[stored[k - 1]])
        p.groups.push_back({k, k, p.z.size(), width[t], depth[t] == 0});
      p.groups.back().end = k + 1;
      p.inv_w[k] = 1.0 / data.noise[order[t]];
      p.z.insert(p.z.end(), values.begin() + static_cast<std::ptrdiff_t>(offset[t]),
                 values.begin() + static_cast<std::ptrdiff_t>(offset[t] + width[t]));
    }
  }
  p.run_groups.push_back(p.groups.size());
  for (std::size_t r = 0; r + 1 < run_begin.size(); ++r) {
    const std::size_t b = run_begin[r], e = run_begin[r + 1];
    const std::size_t zb = p.run_z[r], ze = r + 1 < p.run_z.size() ? p.run_z[r + 1] : p.z.size();
    ensure(ze - zb < std::numeric_limits<std::uint32_t>::max(), "tree field: a run holds too many values");
    p.max_run = std::max(p.max_run, e - b);
    p.max_run_z = std::max(p.max_run_z, ze - zb);
    for (std::size_t k = b; k < e; ++k) {
      const std::int64_t q = data.parents[order[stored[k]]];
      if (q < 0) continue;
      const std::size_t qt = pos[static_cast<std::size_t>(q)];
      p.parent[k] = static_cast<std::uint32_t>(slot[qt] - b);
      p.parent_z[k] = static_cast<std::uint32_t>(stored_z[qt] - zb);
    }
  }
  return p;
}

struct FieldScalars {
  double a, s2, f, inv_p0, root_shift;
};

struct RunSums {
  double shared = 0.0;    // terms without observations, the same in every column
  double observed = 0.0;  // the observations' terms, summed over the columns
};

// The sum of logarithms of one pass: a running product of the factors' mantissas (in [1, 2))
// with their binary exponents summed apart, so a run takes one logarithm; the product is brought
// back to [1, 2) every kSpan factors, before it could overflow. A factor that is not a positive
// normal number is logged directly.
struct LogSum {
  static constexpr int kSpan = 512;
  static constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1, kOne = std::uint64_t{1023} << 52;
  double direct = 0.0, product = 1.0;
  std::int64_t exponent = 0;
  int factors = 0;

  void add(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t biased = bits >> 52;  // the sign bit makes a negative number's >= 2048
    if (biased - 1 < 2046) {
      exponent += static_cast<std::int64_t>(biased) - 1023;
      product *= std::bit_cast<double>((bits & kMantissa) | kOne);
      if (++factors == kSpan) {
        const auto pb = std::bit_cast<std::uint64_t>(product);
        exponent += static_cast<std::int64_t>(pb >> 52) - 1023;
        product = std::bit_cast<double>((pb & kMantissa) | kOne);
        factors = 0;
      }
    } else {
      direct += std::log(x);
    }
  }
  double value() const { return direct + (static_cast<double>(exponent) * kLn2 + std::log(product)); }
};

// The documents of one group, D values each (D = 0: the group's width). Each document's
// precision is its own noise's plus what its children sent, its information likewise.
template <std::size_t D, bool kLevel>
[[gnu::always_inline]] inline void group_pass(const FieldPlan& p, const FieldGroup& g, std::size_t r,
                                              const FieldScalars& v, RunSums& out, LogSum& logs, double* slots) {
  const std::size_t d = D > 0 ? D : g.width;
  const double a = v.a, s2 = v.s2, f = v.f, aa = a * a, hs2 = 0.5 * s2, af = a * f;
  double local[D > 0 ? D : 1];
  // The run's slots: precisions by document, then messages by value, then one document's values.
  const std::size_t first = p.run_begin[r];
  double* precision = slots;
  double* info_base = slots + p.max_run;
  double* c0 = D > 0 ? local : info_base + p.max_run_z;
  const double* z = p.z.data() + g.z;
  double* info = info_base + (g.z - p.run_z[r]);
  double observed = 0.0, shared = 0.0;
  for (std::size_t t = g.begin; t < g.end; ++t, z += d, info += d) {
    double c1 = p.inv_w[t] + precision[t - first];
    precision[t - first] = 0.0;
    double ss = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      c0[j] = z[j] + info[j];
      info[j] = 0.0;
    }
    if (g.roots) {
      c1 += v.inv_p0;
      if constexpr (kLevel)
        for (std::size_t j = 0; j < d; ++j) c0[j] += v.root_shift;
      for (std::size_t j = 0; j < d; ++j) ss += c0[j] * c0[j];
      observed += 0.5 * ss / c1;
      logs.add(c1);
      continue;
    }
    const double h = 1.0 + s2 * c1, ih = 1.0 / h;  // ln(1/s2 + c1) + ln s2 = ln h
    const double u = a * ih;
    precision[p.parent[t]] += aa * c1 * ih;
    double* to = info_base + p.parent_z[t];
    for (std::size_t j = 0; j < d; ++j) ss += c0[j] * c0[j];
    observed += hs2 * ih * ss;
    if constexpr (kLevel) {
      const double us = af * c1 * ih;
      double sum = 0.0;
      for (std::size_t j = 0; j < d; ++j) {
        sum += c0[j];
        to[j] += u * c0[j] - us;
      }
      observed += f * ih * sum;
      shared += -0.5 * c1 * f * f * ih;
    } else {
      for (std::size_t j = 0; j < d; ++j) to[j] += u * c0[j];
    }
    logs.add(h);
  }
  out.observed += observed;
  out.shared += shared;
}

// One upward pass over run r, group by group; the small widths of reduced threads unrolled.
template <bool kLevel>
[[gnu::always_inline]] inline RunSums run_field(const FieldPlan& p, const FieldScalars& v, std::size_t r, double* slots) {
  RunSums out;
  LogSum logs;
  for (std::size_t gi = p.run_groups[r]; gi < p.run_groups[r + 1]; ++gi) {
    const FieldGroup& g = p.groups[gi];
    switch (g.width) {
      case 1: group_pass<1, kLevel>(p, g, r, v, out, logs, slots); break;
      case 2: group_pass<2, kLevel>(p, g, r, v, out, logs, slots); break;
      case 3: group_pass<3, kLevel>(p, g, r, v, out, logs, slots); break;
      case 4: group_pass<4, kLevel>(p, g, r, v, out, logs, slots); break;
      case 5: group_pass<5, kLevel>(p, g, r, v, out, logs, slots); break;
      case 6: group_pass<6, kLevel>(p, g, r, v, out, logs, slots); break;
      default: group_pass<0, kLevel>(p, g, r, v, out, logs, slots); break;
    }
  }
  out.shared += -0.5 * logs.value();
  return out;
}

MEROVA_VECTOR_CLONES RunSums field_run(const FieldPlan& p,
                                      const FieldScalars& v, bool level,
                                      std::size_t r, double* slots) {
  return level ? run_field<true>(p, v, r, slots) : run_field<false>(p, v, r, slots);
}

// Exact Gaussian message passing in information form, one upward pass. Every column shares the
// noise, so the precisions, the coefficients and the terms without observations are computed
// once per document for all columns.
double plan_log_likelihood(FieldPlan& p, const TreeFieldParams& params, int num_threads) {
  const double a = params.a, s2 = params.sigma2, level = params.level, p0 = params.p0;
  const FieldScalars v{a, s2, (1.0 - a) * level, 1.0 / p0, level / p0};
  const bool with_level = level != 0.0;
  ensure(!(with_level && p.reduced), "tree field: a level needs the columns themselves");
  const std::size_t cols = p.cols, runs = p.run_groups.size() - 1;
  // A team only for forests large enough to pay for its start (a document costs about as much
  // as five multiply-adds, a value one).
  const std::int64_t threads = threads_for_work(
      num_threads, static_cast<double>(p.z.size()) + static_cast<double>(p.m) * 5.0, kMinTeamWork);
  const std::size_t team = static_cast<std::size_t>(team_size(threads, runs));
  if (p.slots.size() < team * p.worker_size()) p.slots.resize(team * p.worker_size(), 0.0);
  std::vector<RunSums> sums(runs);
  parallel_for_workers(
      runs,
      [&](std::size_t r, int worker) {
        sums[r] = field_run(p, v, with_level, r, p.slots.data() + static_cast<std::size_t>(worker) * p.worker_size());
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
