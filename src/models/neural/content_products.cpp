/*
 * Adds covariate-dependent terms to the decoder logits and, on the way back, spreads the logit
 * gradient over the content deviations, the interaction deviations and theta. Both directions walk
 * the covariates in order and call gather_group first, which fills the scratch with the group's
 * documents, weights and scaled proportions. Scratch row j stands for document docs[j] until the
 * next group replaces it. One scratch therefore serves one pass at a time, and threads are used
 * only inside a group.
 */
#include "models/neural/content_products.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "models/neural/products.hpp"

namespace merova {
namespace {

// Keeps a row stride at 1 or more even for a zero-width matrix, as BLAS-style products expect.
std::size_t ld(std::size_t n) { return std::max<std::size_t>(n, 1); }

// The batch rows whose covariate c is non-zero, their x_dc, and (with K > 0) x_dc theta_d.
void gather_group(const ContentTerms& content, const Matrix& theta_dropped, std::size_t c, bool scaled,
                  ContentScratch& s) {
  const std::size_t b = theta_dropped.rows, k = theta_dropped.cols;
  // Clearing keeps the reserved capacity, so later groups reuse the storage.
  s.docs.clear();
  s.weights.clear();
  // Documents enter in ascending order and at most once, so loops over the group may write to
  // their batch rows in parallel.
  for (std::size_t d = 0; d < b; ++d) {
    const double x = content.content_rows(d, c);
    if (x == 0.0) continue;
    s.docs.push_back(d);
    s.weights.push_back(x);
  }
  // Without interactions s.scaled keeps whatever an earlier group left, so it must not be read.
  if (!scaled) return;
  const std::size_t n = s.docs.size();
  shape_buffer(s.scaled, n, k);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t t = 0; t < k; ++t) s.scaled(j, t) = s.weights[j] * theta_dropped(s.docs[j], t);
}

}  // namespace

// The largest possible group is the whole batch, so b rows are enough for every covariate.
void reserve_content_scratch(ContentScratch& s, std::size_t b, std::size_t v, std::size_t k) {
  s.docs.reserve(b);
  s.weights.reserve(b);
  s.scaled.data.reserve(checked_size("the content products", {b, k}));
  s.theta_part.data.reserve(checked_size("the content products", {b, k}));
  s.rows.data.reserve(checked_size("the content products", {b, v}));
}

void add_content_terms(const ContentTerms& content, const Matrix& theta_dropped, Matrix& logits, ContentScratch& s,
                       int threads) {
  const std::size_t v = logits.cols, c_count = content.num_content, k = theta_dropped.cols;
  const bool interactions = content.interaction_deviation && k > 0;
  // Covariates stay sequential because a document with several non-zero covariates belongs to
  // several groups, and each adds to the same logits row.
  for (std::size_t c = 0; c < c_count; ++c) {
    gather_group(content, theta_dropped, c, interactions, s);
    const std::size_t n = s.docs.size();
    if (n == 0) continue;
    // The group's interaction terms: its x_dc theta_d rows against I[:, c, :] (rows C V apart).
    if (interactions) {
      shape_buffer(s.rows, n, v);
      // Element (k, c, v) sits at (k C + c) V + v, so covariate c's slice starts at c V with rows
      // C V apart. With C = 3, V = 5 and c = 1 the rows start at 5, 20, 35. The 0.0 overwrites the
      // previous group's rows.
      neural_gemm(Trans::No, Trans::No, n, v, k, s.scaled.data.data(), ld(k),
                  content.interaction_deviation->data() + c * v, ld(c_count * v), 0.0, s.rows.data.data(), ld(v),
                  threads);
    }
    const double* dev = content.content_deviation.data() + c * v;
    team_for(
        n, 2 * v,
        [&](std::size_t j) {
          double* row = logits.row(s.docs[j]).data();
          const double x = s.weights[j];
          if (interactions) {
            const double* inter = s.rows.row(j).data();
            // The interaction row already carries x through s.scaled, so only the deviation is
            // multiplied by it here.
            for (std::size_t i = 0; i < v; ++i) row[i] += x * dev[i] + inter[i];
          } else {
            for (std::size_t i = 0; i < v; ++i) row[i] += x * dev[i];
          }
        },
        threads);
  }
}

void content_backward(const ContentTerms& content, ContentGrads& grads, const Matrix& theta_dropped, const Matrix& dz,
                      Matrix& dtheta, ContentScratch& s, int threads) {
  const std::size_t v = dz.cols, c_count = content.num_content, k = theta_dropped.cols;
  // Without both interaction tensors, only the content gradient is computed and dtheta is left as
  // it was.
  const bool interactions = content.interaction_deviation && grads.interaction_grad && k > 0;
  if (interactions)
    ensure(grads.interaction_grad->size() >= k * c_count * v, "interaction gradient smaller than K x C x V");
  if (c_count == 0 || v == 0) return;
  ensure(grads.content_grad.size() >= c_count * v, "content gradient smaller than C x V");
  for (std::size_t c = 0; c < c_count; ++c) {
    gather_group(content, theta_dropped, c, interactions, s);
    const std::size_t n = s.docs.size();
    if (n == 0) continue;
    shape_buffer(s.rows, n, v);
    // The group's documents can be scattered over the batch, so their dz rows are packed together
    // for the products below.
    team_for(
        n, v, [&](std::size_t j) { std::copy_n(dz.row(s.docs[j]).data(), v, s.rows.row(j).data()); }, threads);
    // dDelta_c += sum_d x_dc dz_d.
    neural_gemm(Trans::No, Trans::No, 1, v, n, s.weights.data(), ld(n), s.rows.data.data(), ld(v), 1.0,
                grads.content_grad.data() + c * v, ld(v), threads);
    if (!interactions) continue;
    // dI[:, c, :] += sum_d x_dc theta_d dz_d^T.
    neural_gemm(Trans::Yes, Trans::No, k, v, n, s.scaled.data.data(), ld(k), s.rows.data.data(), ld(v), 1.0,
                grads.interaction_grad->data() + c * v, ld(c_count * v), threads);
    // dtheta_dk += x_dc sum_v I[k, c, v] dz_dv.
    shape_buffer(s.theta_part, n, k);
    // The packed dz rows carry no x_dc, so this product is unweighted and the loop below applies
    // the weight: x_dc = 2 and an entry of 0.5 add 1 to dtheta.
    neural_gemm(Trans::No, Trans::Yes, n, k, v, s.rows.data.data(), ld(v), content.interaction_deviation->data() + c * v,
                ld(c_count * v), 0.0, s.theta_part.data.data(), ld(k), threads);
    // Adds to what dtheta already holds, so the caller must have shaped and filled it beforehand.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t t = 0; t < k; ++t) dtheta(s.docs[j], t) += s.weights[j] * s.theta_part(j, t);
  }
}

}  // namespace merova
