/*
 * Fits topics over time-ordered documents together with a left-to-right chain of hidden states,
 * each with its own alpha. The fit checks the segment indices, builds the sampler, lays out an
 * even starting path and hands its hooks to the shared schedule. Before a sweep the hooks point
 * each document's prior at its state's alpha; after a draw they run the regime step. That step has
 * a fixed order, as each stage reads what an earlier one wrote: alphas, segment scores, forward
 * filter, backward path, transitions. The next step in turn needs the path to give every state an
 * unbroken, non-empty run of segments.
 */
#include "models/keyatm/keyatm_dynamic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/special.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/keyatm/alpha_slice.hpp"
#include "models/keyatm/keyatm_schedule.hpp"

namespace merova {

double segment_log_likelihood(std::span<const double> alpha, IndexRange docs, const Matrix& counts,
                              std::span<const double> doc_lengths) {
  const std::size_t K = alpha.size();
  ensure(docs.begin <= docs.end && docs.end <= counts.rows && docs.end <= doc_lengths.size() && counts.cols == K,
         "keyATM dynamic: the segment lies inside the counts");
  double a_sum = 0.0;
  for (double a : alpha) a_sum += a;
  const double lg_a = ln_gamma_stirling10(a_sum);
  std::vector<double> lg_alpha(K);
  for (std::size_t k = 0; k < K; ++k) lg_alpha[k] = ln_gamma_stirling10(alpha[k]);
  double out = 0.0;
  for (std::size_t d = docs.begin; d < docs.end; ++d) {
    // With alpha {1, 1} and one document of counts {2, 0}, this line gives lnG(2) - lnG(4) = -ln 6
    // and topic 0 adds lnG(3) - lnG(1) = ln 2, about -ln 3 in total.
    out += lg_a - ln_gamma_stirling10(doc_lengths[d] + a_sum);
    const double* n = counts.row(d).data();
    for (std::size_t k = 0; k < K; ++k) {
      // Testing the rounded sum instead of n[k] == 0 also skips a count too small to change
      // alpha_k.
      const double x = alpha[k] + n[k];
      if (x == alpha[k]) continue;  // adds exactly 0
      out += ln_gamma_stirling10(x) - lg_alpha[k];
    }
  }
  return out;
}

KeyAtmForward key_atm_forward_filter(const Matrix& segment_ll, const Matrix& transition) {
  const std::size_t T = segment_ll.rows, S = transition.rows;
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  KeyAtmForward f{Matrix(T, S, 0.0), Matrix(T, S, kNegInf)};
  if (T == 0) return f;
  f.forward(0, 0) = 1.0;
  f.log_forward(0, 0) = 0.0;
  std::vector<double> q(S), g(S);
  for (std::size_t t = 1; t < T; ++t) {
    for (std::size_t s = 0; s < S; ++s) {
      double v = 0.0;
      // Reads the plain probabilities, so a state whose filtered value underflowed to 0 passes
      // nothing on to the next segment.
      for (std::size_t r = 0; r < S; ++r) v += f.forward(t - 1, r) * transition(r, s);
      q[s] = v;
      g[s] = v > 0.0 ? std::log(v) + segment_ll(t, s) : kNegInf;
    }
    double mx = kNegInf;
    for (double x : g)
      if (!std::isnan(x) && x > mx) mx = x;
    double sum = 0.0;
    // Taking out the maximum first keeps the largest term at 1, so very negative log-likelihoods
    // do not all underflow. For g = {-1000, -1001} the sum is 1 + 0.368, and the filtered values
    // become 0.731 and 0.269.
    for (double x : g) sum += std::exp(x - mx);
    const double norm = mx + std::log(sum);
    for (std::size_t s = 0; s < S; ++s) {
      if (!(q[s] > 0.0)) continue;
      // The plain value can underflow to 0 while its log stays finite; the degenerate branch of
      // the backward draw depends on that log.
      f.forward(t, s) = std::exp(g[s] - norm);
      f.log_forward(t, s) = g[s] - norm;
    }
  }
  return f;
}

namespace {

// One state from weights by the walk over the positive ones: the first at which
// total x u - (the positive weights so far) <= 0, the last positive one if rounding leaves a
// remainder. `weights` has a positive finite total.
std::size_t walk_positive(std::span<const double> weights, double total, MultiplicativePcg128& rng) {
  double rem = total * uniform01(rng);
  std::size_t last = weights.size();
  for (std::size_t r = 0; r < weights.size(); ++r) {
    // Without this skip, a remainder of exactly 0 would select a leading state of weight 0, which
    // the chain cannot occupy.
    if (!(weights[r] > 0.0)) continue;
    last = r;
    // For weights {0, 2, 3} and u = 0.5 the remainder goes 2.5, 0.5, -2.5, so index 2 is returned.
    rem -= weights[r];
    if (rem <= 0.0) return r;
  }
  ensure(last < weights.size(), "keyATM dynamic: a positive total has a positive weight");
  return last;
}

}  // namespace

void key_atm_backward_path(const KeyAtmForward& f, const Matrix& transition, MultiplicativePcg128& rng,
                           std::vector<std::uint64_t>& time_state, std::vector<std::uint64_t>& state_segments) {
  const std::size_t T = f.forward.rows, S = transition.rows;
  // The path climbs at most one state per segment, so getting from state 0 to S - 1 takes at least
  // S segments.
  ensure(T >= S && S >= 1, "keyATM dynamic: at least as many segments as states");
  time_state.assign(T, 0);
  state_segments.assign(S, 0);
  time_state[T - 1] = S - 1;
  state_segments[S - 1] = 1;
  std::vector<double> w(S);
  // Visits T - 2 down to 0, and nothing when T = 1; each draw needs the successor's state already
  // set.
  for (std::size_t t = T - 1; t-- > 0;) {
    const std::size_t next = time_state[t + 1];
    double total = 0.0;
    for (std::size_t r = 0; r < S; ++r) total += (w[r] = f.forward(t, r) * transition(r, next));
    std::size_t chosen;
    if (std::isfinite(total) && total > 0.0) {
      chosen = walk_positive(w, total, rng);
    } else {
      // Degenerate: the admissible predecessors only, weighed in log space.
      const std::size_t lo = next > 0 ? next - 1 : 0, hi = std::min(next, t);
      // Two slots are enough, since hi - lo is at most 1. The successor's state never exceeds t +
      // 1, so lo <= hi: with t = 2 and next = 3 both are 2, and the move is forced.
      double lw[2];
      double mx = -std::numeric_limits<double>::infinity();
      for (std::size_t r = lo; r <= hi; ++r) {
        const double v = f.log_forward(t, r) + std::log(transition(r, next));
        // NaN counts as impossible, so it cannot spoil the sum of exponentials below.
        lw[r - lo] = std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
        mx = std::max(mx, lw[r - lo]);
      }
      const std::size_t n = hi - lo + 1;
      constexpr double kInf = std::numeric_limits<double>::infinity();
      if (mx == -kInf || mx == kInf) {
        // Nothing to weigh (or nothing finite): uniformly among the candidates at the maximum.
        std::size_t at[2], m = 0;
        // At -inf all candidates tie and are kept; at +inf only the infinite ones are.
        for (std::size_t i = 0; i < n; ++i)
          if (mx == -kInf || lw[i] == kInf) at[m++] = i;
        chosen = lo + at[uniform_below(rng, m)];
      } else {
        double ew[2], sum = 0.0;
        // The largest term is exp(0) = 1, which gives walk_positive the positive finite total it
        // requires.
        for (std::size_t i = 0; i < n; ++i) sum += (ew[i] = std::exp(lw[i] - mx));
        chosen = lo + walk_positive({ew, n}, sum, rng);
      }
    }
    time_state[t] = chosen;
    ++state_segments[chosen];
  }
}

void key_atm_set_stay(Matrix& transition, std::size_t state, double g_stay, double g_move) {
  const double sum = g_stay + g_move;
  const double p = sum > 0.0 ? g_stay / sum : 0.5;
  transition(state, state) = p;
  // Writes column state + 1, so callers must leave out the last state, which has no successor.
  transition(state, state + 1) = 1.0 - p;
}

void key_atm_regime_step(KeyAtmRegimes& r, const KeyAtmSampler& s, const KeyAtmAssignments& assignments,
                         std::span<const IndexRange> segments, double token_scale, const KeyAtmSliceSettings& slice,
                         std::uint64_t num_threads, MultiplicativePcg128& rng) {
  const std::size_t S = r.state_alpha.rows, T = segments.size();
  ensure(r.time_state.size() == T && r.state_segments.size() == S && r.transition.rows == S,
         "keyATM dynamic: the regimes cover the segments and states");
  std::vector<IndexRange> state_docs(S);
  // Turns segment counts into document ranges, which works only because states hold consecutive
  // runs in order. Counts {2, 1} give state 0 the documents of segments 0 and 1, and state 1 those
  // of segment 2.
  for (std::size_t st = 0, first = 0; st < S; ++st) {
    const std::size_t count = r.state_segments[st];
    ensure(count > 0, "keyATM dynamic: every state holds a segment");
    state_docs[st] = {segments[first].begin, segments[first + count - 1].end};
    first += count;
  }
  auto sample_state = [&](std::size_t st, MultiplicativePcg128& g) {
    const KeyAtmAlphaData data = key_atm_alpha_data(assignments, s.num_topics, state_docs[st], 1, token_scale);
    // Updates the state's own alpha row in place; no two states share a row, which the parallel
    // branch relies on.
    slice_sample_alpha(r.state_alpha.row(st), s.num_keyword_topics, data, slice, g);
  };
  if (num_threads < 2) {
    for (std::size_t st = 0; st < S; ++st) sample_state(st, rng);
  } else {
    // Takes a single draw from the shared generator and derives one stream per state, so the
    // result does not depend on which thread runs which state. The serial branch consumes the
    // shared generator instead, so the two branches give different runs for the same seed.
    const std::uint64_t seed = rng.next_u64();
    parallel_for(
        S,
        [&](std::size_t st) {
          MultiplicativePcg128 own = seed_rng_from_u64<MultiplicativePcg128>(block_seed(seed, st));
          sample_state(st, own);
        },
        static_cast<std::int64_t>(std::min<std::uint64_t>(num_threads, INT32_MAX)));
  }
  // The segments weigh the states by the Dirichlet-multinomial of their documents' token counts
  // with each state's alpha in token units, as the slice steps price alpha: against the weighted
  // counts a token of weight c would count as c draws. Without weight the documents say nothing
  // about the states.
  Matrix segment_ll(T, S);
  const std::size_t D = assignments.doc_offsets.size() - 1, K = s.num_topics;
  Matrix token_counts(D, K), token_alpha(S, K);
  std::vector<double> token_lengths(D, 0.0);
  // When this is false every score is 0, and the path is drawn from the transitions and the fixed
  // end states alone.
  const bool weighed = token_scale > 0.0 && std::isfinite(token_scale);
  if (weighed) {
    for (std::size_t d = 0; d < D; ++d) {
      const std::span<const std::uint32_t> doc = assignments.doc(d);
      token_lengths[d] = static_cast<double>(doc.size());
      for (std::uint32_t bucket : doc) token_counts(d, KeyAtmAssignments::topic_of(bucket)) += 1.0;
    }
    for (std::size_t st = 0; st < S; ++st)
      for (std::size_t k = 0; k < K; ++k) token_alpha(st, k) = r.state_alpha(st, k) * token_scale;
  }
  auto segment_row = [&](std::size_t t) {
    for (std::size_t st = 0; st < S; ++st)
      segment_ll(t, st) =
          weighed ? segment_log_likelihood(token_alpha.row(st), segments[t], token_counts, token_lengths) : 0.0;
  };
  if (num_threads < 2) {
    // Segment 0 is skipped because the filter pins it to state 0 and never reads its row.
    for (std::size_t t = 1; t < T; ++t) segment_row(t);
  } else {
    parallel_for(T - 1, [&](std::size_t i) { segment_row(i + 1); },
                 static_cast<std::int64_t>(std::min<std::uint64_t>(num_threads, INT32_MAX)));
  }
  // Filter and backward draw must use the same transitions, so these are redrawn only after the
  // path is complete.
  key_atm_backward_path(key_atm_forward_filter(segment_ll, r.transition), r.transition, rng, r.time_state,
                        r.state_segments);
  for (std::size_t st = 0; st + 1 < S; ++st) {
    // Two unit-scale gammas, normalised, make a beta draw. A state with n_s segments shows n_s - 1
    // stays and one move, which turns a Beta(1, 1) prior into Beta(n_s, 2): 4 segments give
    // Beta(4, 2), with mean 2/3.
    const double g1 = sample_gamma_pcg(static_cast<double>(r.state_segments[st]), rng);
    const double g2 = sample_gamma_pcg(2.0, rng);
    key_atm_set_stay(r.transition, st, g1, g2);
  }
}

namespace {

// As a segment index this value would make the count, largest + 1, wrap to 0.
constexpr std::uint64_t kSegmentLimit = std::numeric_limits<std::uint64_t>::max();

// The segment ranges of the time-ordered documents, after the checks of the dynamic core.
std::vector<IndexRange> segment_ranges(const KeyAtmFitOptions& o, const KeyAtmTimeInputs& in) {
  const std::size_t D = in.time_docs.size();
  if (o.keyword_ids.size() != o.num_topics) throw InternalError("keywords length must equal num_topics");
  if (in.doc_segments.size() != D) throw InternalError("time_index length must equal number of documents");
  if (in.num_states == 0) throw InternalError("num_states must be at least 1");
  for (std::size_t d = 1; d < D; ++d)
    if (in.doc_segments[d] < in.doc_segments[d - 1])
      throw InternalError("documents must be sorted by time_index (non-decreasing)");
  const std::uint64_t largest = D == 0 ? 0 : in.doc_segments[D - 1];
  if (D > 0 && largest == kSegmentLimit) throw InternalError("time_index: the segment count overflows 64 bits");
  const std::uint64_t T = D == 0 ? 0 : largest + 1;
  // Also rejects an empty corpus, where T = 0 is below the minimum of one state, so the element
  // reads below have a document to read.
  if (T < in.num_states) throw InternalError(fmt("num_time ({}) must be >= num_states ({})", T, in.num_states));
  // Non-decreasing segments without gaps: they start at 0 and step by 0 or 1.
  const std::string gap = fmt(
      "time_index must be gap-free: every segment in 0..{} must contain at least one document (and it must start at 0)",
      T);
  if (in.doc_segments[0] != 0) throw InternalError(gap);
  std::vector<IndexRange> ranges(T);
  // The order check above keeps this unsigned difference from wrapping.
  for (std::size_t d = 1; d < D; ++d)
    if (in.doc_segments[d] - in.doc_segments[d - 1] > 1) throw InternalError(gap);
  for (std::size_t d = 0; d < D; ++d) {
    IndexRange& r = ranges[in.doc_segments[d]];
    // An empty range marks a segment not met yet. Segments {0, 0, 1} give the ranges [0, 2) and
    // [2, 3).
    if (r.end == r.begin) r.begin = d;
    r.end = d + 1;
  }
  return ranges;
}

// Connects the regimes to the schedule. Apart from the regimes and the token scale it holds
// references to the fit's locals, so it must not outlive that call.
struct DynamicHooks : KeyAtmNoHooks {
  KeyAtmSampler& s;
  const KeyAtmFitOptions& o;
  MultiplicativePcg128& rng;
  const KeyAtmTimeInputs& in;
  const std::vector<IndexRange>& segments;
  const KeyAtmAssignments& assignments;
  double token_scale;
  std::vector<const double*>& rows;
  KeyAtmRegimes regimes;

  KeyAtmTimeState time_model() const {
    return {in.doc_segments,          regimes.state_alpha, regimes.time_state, regimes.transition,
            regimes.state_alpha.rows, segments.size()};
  }

  void before_sweep(std::uint64_t) {
    // The rows start as null pointers and the path changes with each regime step, so they have to
    // be set again before every sweep.
    for (std::size_t d = 0; d < rows.size(); ++d)
      rows[d] = regimes.state_alpha.row(regimes.time_state[in.doc_segments[d]]).data();
  }
  void after_draw(std::uint64_t) {
    // Changes the alpha values that the prior rows point at, so it belongs after the theta draw,
    // which then sees the same priors as the sweep.
    key_atm_regime_step(regimes, s, assignments, segments, token_scale, KeyAtmSliceSettings{}, o.num_threads, rng);
  }
  void publish(std::uint64_t) { s.time_model = time_model(); }
  void histories(std::uint64_t t) { s.pi_history.push_back({t, key_atm_keyword_rates(s)}); }
};

}  // namespace

KeyAtmFit fit_key_atm_dynamic(KeyAtmFitOptions o, KeyAtmTimeInputs in, Progress& progress) {
  const std::vector<IndexRange> segments = segment_ranges(o, in);
  const std::span<const DocIds> docs = in.time_docs;
  // Builds from the time-ordered documents, not from the options' corpus, so document indices
  // match the segment ranges. The scalar alpha of 1 is not the sweep's prior; the rows supply
  // that.
  KeyAtmBuild b = build_key_atm_state(docs, o.vocab_size, o.num_topics, o.keyword_ids, 1.0, o.beta, o.beta_keyword,
                                      o.gamma1, o.gamma2, o.weighting, o.rng);
  KeyAtmSampler& s = b.sampler;
  const std::size_t K = s.num_topics, S = in.num_states, T = segments.size();
  std::vector<const double*> rows(docs.size());
  DynamicHooks h{{},
                 s,
                 o,
                 o.rng,
                 in,
                 segments,
                 b.token_assignments,
                 key_atm_token_scale(s, docs),
                 rows,
                 {Matrix(S, K, 50.0 / static_cast<double>(K)), std::vector<std::uint64_t>(T),
                  std::vector<std::uint64_t>(S), Matrix(S, S)}};
  KeyAtmRegimes& r = h.regimes;
  // The initial path: S runs of consecutive segments, the first T mod S one segment longer.
  for (std::size_t st = 0, t = 0; st < S; ++st) {
    // For T = 7 and S = 3 the runs are 3, 2 and 2 segments long; T >= S gives each state at least
    // one.
    r.state_segments[st] = T / S + (st < T % S ? 1 : 0);
    for (std::size_t i = 0; i < r.state_segments[st]; ++i) r.time_state[t++] = st;
  }
  for (std::size_t st = 0; st + 1 < S; ++st) {
    // Two Gamma(1) draws make the starting stay probability uniform on (0, 1).
    const double g1 = sample_gamma_pcg(1.0, o.rng);
    const double g2 = sample_gamma_pcg(1.0, o.rng);
    key_atm_set_stay(r.transition, st, g1, g2);
  }
  r.transition(S - 1, S - 1) = 1.0;
  run_key_atm_schedule(b, docs, rows, o, o.rng, progress, h);
  // Set once more after the schedule, so the returned sampler carries the regimes as last updated.
  s.time_model = h.time_model();
  return {std::move(s), std::move(o.corpus)};
}

}  // namespace merova
