/*
 * Fits word distributions per topic and group as a background log-frequency plus topic, group and
 * interaction deviations. A start is built from corpus counts, then the optimizer packs the three
 * deviation blocks into one flat vector, minimises a penalised negative log-likelihood over it,
 * writes the result back and composes the normalised table. The block order in that vector is
 * shared by packing, unpacking, the objective's offsets and the optimizer's sparse boundary, so it
 * has to change in all of them together. While the search runs, the stored deviations supply only
 * shapes and background; the values tried come from the flat vector.
 */
#include "models/ctm/content_deviation.hpp"

#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/lbfgs.hpp"

namespace merova {
namespace {

struct Shape {
  std::size_t k, g, v;
};

// Takes the sizes from the blocks and checks that they agree, because the code below walks rows by
// raw pointer arithmetic.
Shape shape_of(const ContentKappa& c) {
  const Shape s{c.kappa_topic.rows, c.kappa_cov.rows, c.m.size()};
  ensure(c.kappa_topic.cols == s.v && c.kappa_cov.cols == s.v && c.kappa_interaction.cols == s.v &&
             c.kappa_interaction.rows == s.k * s.g,
         "content deviations: block shapes do not agree");
  return s;
}

// Row r = k*G + g of the log-weights: ((m + topic) + cov) + interaction, word by word.
void row_log_weights(const double* m, const double* t, const double* c, const double* i, std::size_t v, double* out) {
  // Composition and objective share this sum, so both round the weights in the same way.
  for (std::size_t w = 0; w < v; ++w) out[w] = m[w] + t[w] + c[w] + i[w];
}

// An empty row gives minus infinity, and NaN entries are passed over because the comparison is
// false.
double max_of(const double* x, std::size_t v) {
  double h = -std::numeric_limits<double>::infinity();
  for (std::size_t w = 0; w < v; ++w)
    if (x[w] > h) h = x[w];
  return h;
}

double norm2(std::span<const double> a) {
  double s = 0.0;
  for (double v : a) s += v * v;
  return std::sqrt(s);
}

}  // namespace

// With K = 2, G = 3 and V = 100 the topic block starts at 0, the group block at 200 and the
// interaction block at 500, for 1100 values in all.
std::vector<double> pack_content_kappa(const ContentKappa& c) {
  std::vector<double> x;
  x.reserve(c.kappa_topic.size() + c.kappa_cov.size() + c.kappa_interaction.size());
  x.insert(x.end(), c.kappa_topic.data.begin(), c.kappa_topic.data.end());
  x.insert(x.end(), c.kappa_cov.data.begin(), c.kappa_cov.data.end());
  x.insert(x.end(), c.kappa_interaction.data.begin(), c.kappa_interaction.data.end());
  return x;
}

// The blocks must already have their final shape, since their sizes decide how x is cut. The
// background m is not part of x and stays as it is.
void unpack_content_kappa(std::span<const double> x, ContentKappa& c) {
  auto it = x.begin();
  for (Matrix* block : {&c.kappa_topic, &c.kappa_cov, &c.kappa_interaction}) {
    std::copy(it, it + static_cast<std::ptrdiff_t>(block->size()), block->data.begin());
    it += static_cast<std::ptrdiff_t>(block->size());
  }
}

Array3 compose_content_beta(const ContentKappa& kappa) {
  const Shape s = shape_of(kappa);
  Array3 out(s.g, s.k, s.v, 0.0);
  std::vector<double> eta(s.v);
  for (std::size_t k = 0; k < s.k; ++k)
    for (std::size_t g = 0; g < s.g; ++g) {
      row_log_weights(kappa.m.data(), kappa.kappa_topic.row(k).data(), kappa.kappa_cov.row(g).data(),
                      kappa.kappa_interaction.row(k * s.g + g).data(), s.v, eta.data());
      const double h = max_of(eta.data(), s.v);
      double total = 0.0;
      // The output is ordered group first, the interaction rows topic first. With K = 2 and G = 3,
      // topic 1 in group 0 reads interaction row 3 but writes row 1.
      double* row = out.data.data() + (g * s.k + k) * s.v;
      for (std::size_t w = 0; w < s.v; ++w) {
        // Subtracting the maximum avoids overflow: weights 800 and 799 become 1 and 0.368, then
        // 0.731 and 0.269 after the division.
        row[w] = std::exp(eta[w] - h);
        total += row[w];
      }
      for (std::size_t w = 0; w < s.v; ++w) row[w] = row[w] / total;
    }
  return out;
}

// Returns the negated sum of log-likelihood less penalties. An empty gradient span asks for the
// value alone, which skips the residuals.
double content_kappa_objective(std::span<const double> x, const ContentObjectiveContext& ctx,
                               std::span<double> gradient) {
  const ContentKappa& kappa = *ctx.kappa;
  const Shape s = shape_of(kappa);
  const std::size_t rows = s.k * s.g, v = s.v;
  const std::size_t off_cov = s.k * v, off_int = off_cov + s.g * v;
  ensure(x.size() == off_int + rows * v, "content objective: parameter vector of the wrong length");
  ensure(ctx.counts->rows == rows && ctx.counts->cols == v && ctx.row_totals.size() == rows,
         "content objective: counts do not match the deviations");
  const bool with_gradient = !gradient.empty();
  ensure(!with_gradient || gradient.size() == x.size(), "content objective: gradient of the wrong length");

  // Likelihood rows in parallel, one topic's G rows per task: each row keeps its own partial sum
  // and residuals c - C p, and the task sums its topic's gradient block in group order. One team
  // per evaluation (the objective runs many times per M-step); small problems stay on one thread,
  // where a team would cost more than it saves.
  const int threads = rows * v < (std::size_t{1} << 16) ? 1 : ctx.num_threads;
  // One slot per row, added up in row order after the parallel part, so the rounding of the total
  // does not depend on the number of threads.
  std::vector<double> row_loglik(rows, 0.0);
  std::vector<double> residual(with_gradient ? rows * v : 0);
  parallel_for(
      s.k,
      [&](std::size_t k) {
        // Kept between tasks to avoid an allocation per topic; every entry is overwritten before
        // it is read.
        thread_local std::vector<double> eta;
        eta.resize(v);
        double* gt = with_gradient ? gradient.data() + k * v : nullptr;
        // The block is summed into below, and the caller's buffer may still hold the previous
        // evaluation.
        if (gt) std::fill(gt, gt + v, 0.0);
        for (std::size_t g = 0; g < s.g; ++g) {
          const std::size_t r = k * s.g + g;
          row_log_weights(kappa.m.data(), x.data() + k * v, x.data() + off_cov + g * v, x.data() + off_int + r * v, v,
                          eta.data());
          const double h = max_of(eta.data(), v);
          double total = 0.0;
          for (std::size_t w = 0; w < v; ++w) total += std::exp(eta[w] - h);
          // Log of the normaliser, so eta - lse is the log-probability of a word.
          const double lse = h + std::log(total);
          const double* c = ctx.counts->data.data() + r * v;
          double ll = 0.0;
          for (std::size_t w = 0; w < v; ++w) ll += c[w] * (eta[w] - lse);
          row_loglik[r] = ll;
          if (gt) {
            double* e = residual.data() + r * v;
            const double cr = ctx.row_totals[r];
            // Derivative of the row's log-likelihood in its log-weights. Counts (3, 1) with
            // probabilities (0.5, 0.5) leave residuals (1, -1).
            for (std::size_t w = 0; w < v; ++w) e[w] = c[w] - cr * std::exp(eta[w] - lse);
            for (std::size_t w = 0; w < v; ++w) gt[w] += e[w];
          }
        }
      },
      threads);
  double loglik = 0.0;
  for (double ll : row_loglik) loglik += ll;

  // Gradient of L (negated at the end): the group blocks sum their rows in topic order.
  if (with_gradient) {
    // Every topic adds to each group block, so summing it inside the per-topic tasks would make
    // them write to the same memory.
    for (std::size_t g = 0; g < s.g; ++g) {
      double* gc = gradient.data() + off_cov + g * v;
      std::fill(gc, gc + v, 0.0);
      for (std::size_t k = 0; k < s.k; ++k) {
        const double* e = residual.data() + (k * s.g + g) * v;
        for (std::size_t w = 0; w < v; ++w) gc[w] += e[w];
      }
    }
    // Each interaction parameter enters exactly one row, so the residuals are already its
    // gradient.
    std::copy(residual.begin(), residual.end(), gradient.begin() + static_cast<std::ptrdiff_t>(off_int));
  }

  // Gaussian prior: every block under "l2", kappa_topic alone under "l1"; a precision per
  // parameter when the caller gives them.
  const bool per_entry = !ctx.precisions.empty();
  ensure(!per_entry || ctx.precisions.size() == x.size(), "content objective: precisions of the wrong length");
  const std::size_t ridge_end = ctx.l1 > 0.0 ? off_cov : x.size();
  double ridge = 0.0;
  for (std::size_t i = 0; i < ridge_end; ++i) {
    const double lambda = per_entry ? ctx.precisions[i] : ctx.precision;
    // For x = 2 and lambda = 0.5 the penalty is 1 and the gradient falls by 1. It is subtracted
    // because the gradient is still that of the function to maximise.
    ridge += lambda * (x[i] * x[i]) / 2.0;
    if (with_gradient) gradient[i] -= lambda * x[i];
  }

  // Random walk between adjacent periods of one base level, for kappa_cov and kappa_interaction.
  double walk = 0.0;
  const ContentTimeRw& rw = ctx.time_rw;
  if (rw.enabled && rw.num_base > 0 && rw.num_times >= 2 && rw.content_smooth > 0.0) {
    // Groups must be numbered level by level, g = b * num_times + t, for neighbours in time to be
    // neighbours in g.
    ensure(rw.num_base * rw.num_times == s.g, "content random walk: num_base*num_times differs from the groups");
    const double sm = rw.content_smooth;
    // Penalises half the squared difference of two rows and pulls them towards each other with
    // equal and opposite gradient terms.
    auto tie = [&](std::size_t cur, std::size_t prev) {
      for (std::size_t w = 0; w < v; ++w) {
        const double d = x[cur + w] - x[prev + w];
        walk += sm * (d * d) / 2.0;
        if (with_gradient) {
          gradient[cur + w] -= sm * d;
          gradient[prev + w] += sm * d;
        }
      }
    };
    // Starting at t = 1 leaves each level's first period untied. With 2 levels and 3 periods the
    // pairs are (1,0), (2,1), (4,3) and (5,4); groups 3 and 2 belong to different levels.
    for (std::size_t b = 0; b < rw.num_base; ++b)
      for (std::size_t t = 1; t < rw.num_times; ++t) {
        const std::size_t g = b * rw.num_times + t;
        tie(off_cov + g * v, off_cov + (g - 1) * v);
        for (std::size_t k = 0; k < s.k; ++k) tie(off_int + (k * s.g + g) * v, off_int + (k * s.g + g - 1) * v);
      }
  }

  // Must come after every term has been added, as they all use the sign of the maximised function.
  if (with_gradient)
    for (double& gi : gradient) gi = -gi;
  return -(loglik - ridge - walk);
}

// Updates kappa in place and returns the table composed from it.
Array3 optimize_content_kappa(ContentKappa& kappa, const Matrix& counts, double content_prior_var, double content_l1,
                              const ContentTimeRw& time_rw, int num_threads) {
  const Shape s = shape_of(kappa);
  ContentObjectiveContext ctx;
  // The context only points to kappa and counts, so both must outlive the search; kappa is not
  // written until the search is over.
  ctx.kappa = &kappa;
  ctx.counts = &counts;
  ensure(counts.rows == s.k * s.g && counts.cols == s.v, "content M-step: counts do not match the deviations");
  // Row totals do not change during the search, so they are summed once here.
  ctx.row_totals.assign(counts.rows, 0.0);
  for (std::size_t r = 0; r < counts.rows; ++r)
    for (double c : counts.row(r)) ctx.row_totals[r] += c;
  // The variance must be positive for this to be a finite pull towards 0; a variance of 0.5 gives
  // precision 2.
  ctx.precision = 1.0 / content_prior_var;
  ctx.l1 = content_l1;
  ctx.time_rw = time_rw;
  ctx.num_threads = num_threads;
  std::vector<double> x0 = pack_content_kappa(kappa);

  std::vector<double> result;
  // Without an l1 weight the whole objective is smooth and L-BFGS can take it; the kink of |x| at
  // 0 needs the proximal steps below.
  if (!(content_l1 > 0.0)) {
    auto objective = [&](std::span<const double> x, std::span<double> g) { return content_kappa_objective(x, ctx, g); };
    result = lbfgs_minimize(objective, std::move(x0), 20, 1e-4, false).x;
  } else {
    // FISTA on the smooth part plus content_l1 * |x| over the group blocks; the step only shrinks.
    const std::size_t n = x0.size(), first_sparse = s.k * s.v;
    // y is the extrapolated point where gradients are taken, x_prev the last accepted iterate.
    std::vector<double> y = x0, x_prev = x0, x_next(n), g(n);
    double step = 1.0, t = 1.0;
    for (int iter = 0; iter < 40; ++iter) {
      const double fy = content_kappa_objective(y, ctx, g);
      for (;;) {
        const double shrink = content_l1 * step;
        for (std::size_t i = 0; i < n; ++i) {
          double val = y[i] - step * g[i];
          // Soft threshold. With shrink = 1, 1.5 becomes 0.5, -1.5 becomes -0.5 and 0.3 becomes
          // exactly 0.
          if (i >= first_sparse) val = val > shrink ? val - shrink : (val < -shrink ? val + shrink : 0.0);
          x_next[i] = val;
        }
        const double fx = content_kappa_objective(x_next, ctx, {});
        double lin = 0.0, sq = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double dlt = x_next[i] - y[i];
          lin += dlt * g[i];
          sq += dlt * dlt;
        }
        // Accepts the step once the smooth part lies under its quadratic bound around y; the l1
        // term is not in fx or fy. The step size carries over between iterations, so after 40
        // halvings in total it is below 1e-12 and the search ends even if the bound never holds.
        if (fx <= fy + lin + sq / (2.0 * step) + 1e-12 || step < 1e-12) break;
        step *= 0.5;
      }
      // t runs 1, 1.618, 2.194, so the first iteration adds no momentum and the second adds 0.282
      // of the last move.
      const double t_next = (1.0 + std::sqrt(1.0 + 4.0 * t * t)) / 2.0;
      double moved = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double dlt = x_next[i] - x_prev[i];
        y[i] = x_next[i] + ((t - 1.0) / t_next) * dlt;
        moved += dlt * dlt;
      }
      // Relative movement, taken before x_prev is overwritten; the small constant covers an
      // all-zero x_prev.
      const bool done = std::sqrt(moved) / (norm2(x_prev) + 1e-12) < 1e-4;
      x_prev = x_next;
      t = t_next;
      if (done) break;
    }
    // The accepted iterate is returned, not y, which has been pushed past it and may have lost its
    // exact zeros.
    result = std::move(x_prev);
  }
  unpack_content_kappa(result, kappa);
  return compose_content_beta(kappa);
}

ContentKappa init_content_kappa(std::span<const std::vector<std::uint32_t>> docs, const Matrix& beta0,
                                std::size_t num_groups) {
  const std::size_t k = beta0.rows, v = beta0.cols;
  // The three blocks together hold (K + G + K G) V values; the size is checked before they are
  // allocated.
  checked_size("content deviations", {k + num_groups + k * num_groups, v});
  // Starting at 1 keeps the logarithm finite for unseen words. With V = 4 and 6 tokens, a word
  // seen twice gets 3/10 and an unseen one 1/10.
  std::vector<double> counts(v, 1.0);
  double tokens = 0.0;
  for (const auto& doc : docs)
    for (std::uint32_t id : doc) {
      ensure(id < v, "content deviations: word id beyond the vocabulary");
      counts[id] += 1.0;
      tokens += 1.0;
    }
  ContentKappa out;
  out.m.resize(v);
  const double denom = tokens + static_cast<double>(v);
  for (std::size_t w = 0; w < v; ++w) out.m[w] = std::log(counts[w] / denom);
  out.kappa_topic = Matrix(k, v);
  // Subtracting m makes m + topic equal ln beta0, so with zero group blocks every group starts
  // from beta0, apart from the floor and renormalising. std::fmax also turns a NaN into 1e-12.
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w) out.kappa_topic(t, w) = std::log(std::fmax(beta0(t, w), 1e-12)) - out.m[w];
  out.kappa_cov = Matrix(num_groups, v, 0.0);
  out.kappa_interaction = Matrix(k * num_groups, v, 0.0);
  return out;
}

// True for an empty list as well; the first label that is not numeric ends the scan.
bool labels_all_numeric(std::span<const std::string> labels) {
  for (const std::string& label : labels)
    if (!label_is_numeric(label)) return false;
  return true;
}

}  // namespace merova
