/*
 * Chooses the inference path from the options and implements the base loop, in which all documents
 * share one alpha vector. The base fit sets up the sampler, that vector and the hooks, then lets
 * the shared schedule drive them. The hooks resample alpha after a sweep when estimation is on,
 * and record the histories.
 */
#include "models/keyatm/keyatm_fit.hpp"

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "models/keyatm/alpha_slice.hpp"
#include "models/keyatm/keyatm_covariate.hpp"
#include "models/keyatm/keyatm_cvb0.hpp"
#include "models/keyatm/keyatm_schedule.hpp"

namespace merova {

KeyAtmFit fit_key_atm(KeyAtmFitOptions options, Progress& progress) {
  if (options.covariates) return fit_key_atm_covariate(std::move(options), progress);
  if (options.use_cvb0) return fit_key_atm_cvb0(std::move(options), progress);
  return fit_key_atm_base(std::move(options), progress);
}

namespace {

struct BaseHooks : KeyAtmNoHooks {
  KeyAtmSampler& s;
  MultiplicativePcg128& rng;
  bool estimate;
  std::vector<double>& alpha;  // every prior row points at it
  const KeyAtmAssignments& assignments;
  std::uint64_t stride;
  double token_scale;
  KeyAtmSliceSettings slice;

  void after_sweep(std::uint64_t) {
    if (!estimate) return;
    const KeyAtmAlphaData data =
        key_atm_alpha_data(assignments, s.num_topics, {0, s.doc_topic_counts.rows}, stride, token_scale);
    // Overwrites alpha in place, so the next sweep sees the new values through the existing prior
    // rows.
    slice_sample_alpha(alpha, s.num_keyword_topics, data, slice, rng);
  }
  void publish(std::uint64_t) { s.alpha_vector = alpha; }
  void histories(std::uint64_t t) {
    if (estimate) s.alpha_history.push_back({t, alpha});
    if (s.num_keyword_topics > 0) s.pi_history.push_back({t, key_atm_keyword_rates(s)});
  }
};

}  // namespace

KeyAtmFit fit_key_atm_base(KeyAtmFitOptions o, Progress& progress) {
  // Checked only for a fixed alpha, since estimation starts the vector at 50 / K instead.
  if (!o.estimate_alpha && !key_atm_positive_finite(o.alpha))
    throw InternalError(fmt("alpha must be finite and positive when estimate_alpha is false (got {})", o.alpha));
  const std::span<const DocIds> docs = o.corpus.docs;
  KeyAtmBuild b = build_key_atm_state(docs, o.vocab_size, o.num_topics, o.keyword_ids, o.alpha, o.beta,
                                      o.beta_keyword, o.gamma1, o.gamma2, o.weighting, o.rng);
  KeyAtmSampler& s = b.sampler;
  std::vector<double> alpha(s.num_topics, o.estimate_alpha ? 50.0 / static_cast<double>(s.num_topics) : o.alpha);
  // The rows keep the address of alpha's storage, so the vector must not be resized or moved until
  // the schedule has finished.
  const std::vector<const double*> rows = key_atm_shared_rows(docs.size(), alpha.data());
  BaseHooks hooks{{}, s, o.rng, o.estimate_alpha, alpha, b.token_assignments, o.turbo_alpha_stride,
                  key_atm_token_scale(s, docs), {}};
  run_key_atm_schedule(b, docs, rows, o, o.rng, progress, hooks);
  // Moving is possible only here, once no sweep will read the prior rows again.
  s.alpha_vector = std::move(alpha);
  return {std::move(s), std::move(o.corpus)};
}

}  // namespace merova
