/*
 * Fits the topic model with document priors driven by covariates. The design is standardised and
 * the sampler built, then run_key_atm_schedule runs the sweeps and calls back into CovariateHooks,
 * which refits lambda. lambda, prior_rows and basis live in fit_key_atm_covariate and the hooks
 * hold references to them, so a refit changes the prior that the sweeps read through row pointers.
 * Afterwards lambda, still on the standardised scale, yields the raw effects and errors, and only
 * then are the caller's matrices moved into the result.
 */
#include "models/keyatm/keyatm_covariate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "models/dmr/covariate_prior.hpp"
#include "models/keyatm/keyatm_schedule.hpp"

namespace merova {

KeyAtmStandardisation key_atm_standardisation(const Matrix& x) {
  const std::size_t D = x.rows, P = x.cols;
  KeyAtmStandardisation st{std::vector<double>(P, 0.0), std::vector<double>(P, 1.0)};
  const auto d_count = static_cast<double>(D);
  for (std::size_t c = 1; c < P; ++c) {
    double sum = 0.0;
    for (std::size_t d = 0; d < D; ++d) sum += x(d, c);
    const double mean = sum / d_count;
    double ss = 0.0;
    for (std::size_t d = 0; d < D; ++d) {
      const double dev = x(d, c) - mean;
      ss += dev * dev;
    }
    const double var = ss / d_count;
    st.means[c] = mean;
    // A constant column has variance 0; scale 1 turns it into zeros instead of 0 / 0. The values
    // 2, 4, 6 have mean 4 and variance 8 / 3, so they become about -1.22, 0 and 1.22.
    st.scales[c] = var > 1e-9 ? std::sqrt(var) : 1.0;
  }
  return st;
}

Matrix key_atm_standardise(const Matrix& x, const KeyAtmStandardisation& st) {
  Matrix z = x;
  for (std::size_t d = 0; d < x.rows; ++d)
    for (std::size_t c = 1; c < x.cols; ++c) z(d, c) = (x(d, c) - st.means[c]) / st.scales[c];
  return z;
}

Matrix key_atm_raw_effects(const Matrix& lambda, const KeyAtmStandardisation& st) {
  const std::size_t K = lambda.rows, P = lambda.cols;
  Matrix b = lambda;
  for (std::size_t k = 0; k < K; ++k) {
    double shift = 0.0;
    for (std::size_t c = 1; c < P; ++c) {
      b(k, c) = lambda(k, c) / st.scales[c];
      // With lambda 0.5, mean 4 and scale 2 the raw slope is 0.25 and the shift 1, so an intercept
      // of 0.2 becomes -0.8.
      shift += (lambda(k, c) * st.means[c]) / st.scales[c];
    }
    if (P > 1) b(k, 0) = lambda(k, 0) - shift;
  }
  return b;
}

Matrix key_atm_raw_standard_errors(const Matrix& lambda, const std::vector<double>& inverse,
                                   const KeyAtmStandardisation& st) {
  const std::size_t K = lambda.rows, P = lambda.cols, n = K * P;
  ensure(inverse.size() == n * n, "keyATM covariates: one inverse information entry per coefficient pair");
  // J row c: the raw coefficient c as a combination of the standardised ones.
  Matrix jac(P, P);
  jac(0, 0) = 1.0;
  for (std::size_t c = 1; c < P; ++c) {
    jac(0, c) = -st.means[c] / st.scales[c];
    jac(c, c) = 1.0 / st.scales[c];
  }
  Matrix se(K, P);
  for (std::size_t k = 0; k < K; ++k) {
    // Topic k's block starts at row and column k P: for K = 2, P = 3 the matrix is 6 wide and
    // topic 1 starts at 3 * 6 + 3 = 21. Covariances between topics are not needed, because a raw
    // coefficient combines coefficients of its own topic only.
    const double* block = inverse.data() + (k * P) * n + k * P;  // row i of the block at block + i * n
    for (std::size_t c = 0; c < P; ++c) {
      double var = 0.0;
      for (std::size_t i = 0; i < P; ++i) {
        double inner = 0.0;
        for (std::size_t j = 0; j < P; ++j) inner += block[i * n + j] * jac(c, j);
        var += jac(c, i) * inner;
      }
      // A NaN variance also fails the > 0 test, so an unusable inverse shows up as NaN errors.
      se(k, c) = std::fabs(lambda(k, c)) < 4.999999 && var > 0.0 ? std::sqrt(var)
                                                                 : std::numeric_limits<double>::quiet_NaN();
    }
  }
  return se;
}

namespace {

struct CovariateHooks : KeyAtmNoHooks {
  KeyAtmSampler& s;
  const KeyAtmFitOptions& o;
  const Matrix& z;
  const DmrPrior& prior;
  Matrix& lambda;
  Matrix& prior_rows;  // the sweeps' rows point into it
  // Holds the counts that the latest refit saw, not those of the last sweep, so that the errors
  // are evaluated on the data lambda was fitted to.
  std::optional<Matrix>& basis;

  void reestimate(std::uint64_t) {
    const bool ok = optimize_dmr_lambda(lambda, z, s.doc_topic_counts, prior, o.lbfgs_iters, false);
    if (ok)
      basis = s.doc_topic_counts;
    else
      basis.reset();
    // Clamping comes before the prior rows are recomputed, so the rows match the lambda that is
    // kept. It also bounds the exponents that the next sweeps use.
    for (double& v : lambda.data) v = std::clamp(v, -5.0, 5.0);
    dmr_doc_alpha_into(lambda, z, prior, prior_rows);
  }
  // Puts lambda on the standardised scale into the sampler, to go with the standardised design
  // stored there during the run; both are replaced by their raw forms at the end.
  void publish(std::uint64_t) { s.feature_effects = lambda; }
  void histories(std::uint64_t t) { s.pi_history.push_back({t, key_atm_keyword_rates(s)}); }
};

}  // namespace

KeyAtmFit fit_key_atm_covariate(KeyAtmFitOptions o, Progress& progress) {
  ensure(o.covariates.has_value(), "the covariate loop runs with covariates");
  const Matrix& x = *o.covariates;
  const std::span<const DocIds> docs = o.corpus.docs;
  const std::size_t D = docs.size();
  if (x.rows == 0) throw InternalError("covariates must have at least one row");
  if (o.keyword_ids.size() != o.num_topics) throw InternalError("keywords length must equal num_topics");
  if (x.rows != D) throw InternalError("features rows must equal number of documents");
  if (o.prior_offset) {
    if (o.prior_offset->rows != D) throw InternalError("offset rows must equal number of documents");
    if (o.prior_offset->cols != o.num_topics) throw InternalError("offset columns must equal num_topics");
  }
  const std::size_t P = x.cols;
  const KeyAtmStandardisation st = key_atm_standardisation(x);
  const Matrix z = key_atm_standardise(x, st);
  KeyAtmBuild b = build_key_atm_state(docs, o.vocab_size, o.keyword_ids.size(), o.keyword_ids, 1.0, o.beta,
                                      o.beta_keyword, o.gamma1, o.gamma2, o.weighting, o.rng);
  KeyAtmSampler& s = b.sampler;
  const std::size_t K = s.num_topics;
  Matrix lambda(K, P);
  const std::vector<double> mu(P, 0.0);
  const DmrPrior prior{mu, o.prior_variance, 0.0, o.prior_offset ? &*o.prior_offset : nullptr};
  Matrix prior_rows = dmr_doc_alpha(lambda, z, prior);
  s.covariates = z;
  s.prior_offset = o.prior_offset;
  // These pointers are taken once and used for the whole schedule, so prior_rows must keep its
  // storage: refits have to write into it and must not resize or replace it.
  const std::vector<const double*> rows = key_atm_matrix_rows(prior_rows);
  std::optional<Matrix> basis;
  CovariateHooks hooks{{}, s, o, z, prior, lambda, prior_rows, basis};
  run_key_atm_schedule(b, docs, rows, o, o.rng, progress, hooks);

  if (basis && dmr_hessian_fits(K, P))
    s.feature_effect_se = key_atm_raw_standard_errors(lambda, dmr_lambda_hessian(lambda, z, *basis, prior), st);
  s.feature_effects = key_atm_raw_effects(lambda, st);
  s.covariates = std::move(*o.covariates);
  // prior holds a pointer to this offset and the Hessian call above receives prior, so the move
  // has to come after it.
  s.prior_offset = std::move(o.prior_offset);
  return {std::move(s), std::move(o.corpus)};
}

}  // namespace merova
