/*
 * Fits a topic model in which each token belongs to a tuple, one component from each of several
 * factors, by Gibbs sampling alternated with gradient steps on the weights behind the priors.
 * Setup builds the tuple layout, weights, prior tables and zero counts, and the initial assignment
 * then fills the counts. Each sweep redraws the tokens, moves the weights using the counts and
 * rebuilds both prior tables. These steps share one FldaWork, whose counts must match its
 * assignments and whose tables must be rebuilt whenever the weights move. The estimates of the
 * final sweeps are averaged into the result.
 */
#include "models/factorial/flda_fit.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/numeric/logistic.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

namespace {

// Digamma diverges at zero, so the argument is floored to keep the differences below finite even
// for a prior of zero.
double psi(double x) { return digamma(std::max(x, 1e-10)); }
}  // namespace

// Sizes {3, 4, 2} give 24 tuples and an empty list gives 1. Overflow throws, because a wrapped
// product could look small enough to pass the later size checks.
std::uint64_t factor_sizes_product(const std::vector<std::uint64_t>& factor_sizes) {
  std::uint64_t t = 1;
  for (std::uint64_t z : factor_sizes)
    if (__builtin_mul_overflow(t, z, &t)) throw_value_error("factor_sizes product overflows usize; use fewer/smaller factors");
  return t;
}

// Covers the tables indexed by tuple and by component, over words and over documents. Empty
// dimensions count as 1, so the factor sizes are still tested when the corpus has no words or
// documents.
void check_flda_sizes(const std::vector<std::uint64_t>& factor_sizes, std::size_t num_words, std::size_t num_docs) {
  const std::uint64_t t = factor_sizes_product(factor_sizes);
  std::uint64_t components = 0;
  for (std::uint64_t z : factor_sizes)
    if (__builtin_add_overflow(components, z, &components)) throw_value_error("factor_sizes is too large to allocate");
  checked_size("factor_sizes", {t, std::max<std::size_t>(num_words, 1)});
  checked_size("factor_sizes", {t, std::max<std::size_t>(num_docs, 1)});
  checked_size("factor_sizes", {components, std::max<std::size_t>(num_words, 1)});
  checked_size("factor_sizes", {components, std::max<std::size_t>(num_docs, 1)});
  checked_size("factor_sizes", {t, factor_sizes.size()});
  // The tuple-word and document-tuple tables (prior, sample accumulator and result in doubles,
  // counts in 32 bits) against physical memory: tuples beyond memory are a MemoryError here,
  // not an out-of-memory kill while the tables are filled.
  const std::uint64_t per_cell = 3 * sizeof(double) + sizeof(std::uint32_t);
  // A cell costs 3 x 8 + 4 = 28 bytes, so 1000 tuples over 20000 words need 560 MB.
  MemoryPlan()
      .add("factor_sizes", {t, std::max<std::size_t>(num_words, 1)}, per_cell)
      .add("factor_sizes", {t, std::max<std::size_t>(num_docs, 1)}, per_cell)
      .check();
}

// Numbers the tuples in mixed radix with the last factor running fastest. Sizes {2, 3, 4} give
// strides {12, 4, 1} and offsets {0, 2, 5}; tuple 17 is then (1, 1, 1), since 12 + 4 + 1 = 17.
// Offsets place the components of all factors in one flat list, here of length 9.
TupleLayout make_tuple_layout(const std::vector<std::uint64_t>& factor_sizes) {
  TupleLayout l;
  const std::size_t k = factor_sizes.size();
  l.sizes = factor_sizes;
  l.num_tuples = factor_sizes_product(factor_sizes);
  l.strides.assign(k, 1);
  // Testing i before the decrement keeps the unsigned index from wrapping when there are no
  // factors or just one.
  for (std::size_t i = k; i-- > 1;) l.strides[i - 1] = l.strides[i] * factor_sizes[i];
  l.offsets.assign(k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    l.offsets[i] = l.num_components;
    l.num_components += factor_sizes[i];
  }
  l.table.resize(checked_size("factor_sizes", {l.num_tuples, k}));
  for (std::uint64_t x = 0; x < l.num_tuples; ++x)
    for (std::size_t i = 0; i < k; ++i)
      l.table[x * k + i] = (x / l.strides[i]) % factor_sizes[i];
  return l;
}

// Draws an index in proportion to its weight; total must be the sum of the weights.
std::size_t flda_draw(std::span<const double> weights, double total, ChaCha8& rng) {
  // A total that is zero, infinite or NaN cannot be scaled by a uniform, so the first positive
  // weight is taken, or index 0 if there is none. This path uses up no random number.
  if (!(std::isfinite(total) && total > 0.0)) {
    for (std::size_t i = 0; i < weights.size(); ++i)
      if (weights[i] > 0.0) return i;
    return 0;
  }
  return pick_by_positive_sum(weights, uniform01(rng) * total);
}

// A document without a row, or with an empty one, accepts every tuple. In other rows an unset
// entry leaves its factor free, while a label of 0 is a real constraint, because the test is for
// presence and not for value.
bool FldaWork::compatible(std::size_t d, std::uint64_t x) const {
  if (d >= observed.size()) return true;
  const auto& row = observed[d];
  for (std::size_t k = 0; k < row.size(); ++k)
    if (row[k] && layout.component(x, k) != *row[k]) return false;
  return true;
}

// The unnormalised probability of tuple x for a token that has already been taken out of the
// counts. The document's own denominator is left out because it is the same for every tuple. With
// word count 2 and prior 0.1, document count 3 and prior 0.5, and a tuple total of 40 + 10, the
// result is 2.1 x 3.5 / 50 = 0.147.
double FldaWork::conditional(std::size_t d, std::uint64_t x, std::uint32_t w) const {
  const std::size_t t = layout.num_tuples;
  return (static_cast<double>(tuple_word_counts[x * num_words + w]) + tuple_word_prior(x, w)) *
         (static_cast<double>(doc_tuple_counts[d * t + x]) + doc_tuple_prior(d, x)) /
         (static_cast<double>(tuple_counts[x]) + tuple_prior_sum[x]);
}

// The prior is log-linear: the background, word and component weights add up in the exponent.
// Weights -4, 0.5, 0.3 and 0.2 give exp(-3), about 0.05. The row sum is stored alongside because
// the denominators elsewhere rely on it matching the table.
void compute_tuple_word_prior(FldaWork& s) {
  const std::size_t t = s.layout.num_tuples, v = s.num_words, kf = s.layout.sizes.size();
  for (std::uint64_t x = 0; x < t; ++x) {
    double sum = 0.0;
    for (std::size_t w = 0; w < v; ++w) {
      double e = s.omega_background + s.omega_word[w];
      for (std::size_t k = 0; k < kf; ++k) e += s.omega_components[(s.layout.offsets[k] + s.layout.component(x, k)) * v + w];
      // The floor keeps each entry positive when the exponent is very negative.
      const double b = std::max(std::exp(e), 1e-10);
      s.tuple_word_prior(x, w) = b;
      sum += b;
    }
    s.tuple_prior_sum[x] = sum;
  }
}

void compute_doc_tuple_prior(FldaWork& s) {
  const std::size_t t = s.layout.num_tuples, dn = s.num_docs, kf = s.layout.sizes.size();
  for (std::size_t d = 0; d < dn; ++d) {
    double sum = 0.0;
    for (std::uint64_t x = 0; x < t; ++x) {
      // A tuple that contradicts the document's labels keeps a prior of exactly 0, below the floor
      // used for the others, so it gets no share of the document through the prior.
      double a = 0.0;
      if (s.compatible(d, x)) {
        double e = s.alpha_bias;
        for (std::size_t k = 0; k < kf; ++k) {
          const std::size_t c = s.layout.offsets[k] + s.layout.component(x, k);
          // Document weights are stored component first, so the index is c * dn + d.
          e += s.alpha_corpus[c] + s.alpha_doc[c * dn + d];
        }
        // With sparsity on, each tuple's prior is scaled by a factor between 0 and 1. Setup starts
        // beta at 0, so the factor begins at 0.5.
        const double act = s.settings.sparsity ? logistic_direct(s.beta[x]) : 1.0;
        a = std::max(std::exp(e) * act, 1e-10);
      }
      s.doc_tuple_prior(d, x) = a;
      sum += a;
    }
    s.doc_prior_sum[d] = sum;
  }
}

void check_flda_fit_input(const FldaSettings& settings, const FldaFitOptions& o, const Corpus& corpus) {
  if (o.iters == 0) throw_value_error("iters must be >= 1");
  if (o.samples == 0) throw_value_error("samples must be >= 1");
  if (o.samples > o.iters) throw_value_error("samples must be <= iters (samples are collected from the final sweeps)");
  check_flda_sizes(settings.factor_sizes, corpus.num_words(), corpus.num_docs());
}

// Builds a state with weights and priors ready but no token counted yet. Flawed labels throw,
// while word priors of the wrong shape are passed over and leave zero means.
FldaWork flda_setup(const Corpus& corpus, const FldaSettings& st, const OmegaPriors& priors,
                    const ObservedFactors& observed) {
  FldaWork s;
  s.settings = st;
  // Unset step sizes default to a hundredth of the related one, e.g. 0.01 becomes 0.0001. The
  // weights they drive are shared, so their gradients sum over many documents or tuples and are
  // larger.
  s.step_alpha_corpus = st.step_alpha_corpus.value_or(st.step_alpha_doc / 100.0);
  s.step_alpha_bias = st.step_alpha_bias.value_or(st.step_alpha_doc / 100.0);
  s.step_omega_bias = st.step_omega_bias.value_or(st.step_omega / 100.0);
  // Only the address is kept, so the corpus must outlive the work state.
  s.corpus = &corpus;
  s.num_words = corpus.num_words();
  s.num_docs = corpus.num_docs();
  s.layout = make_tuple_layout(st.factor_sizes);
  const std::size_t kf = st.factor_sizes.size(), t = s.layout.num_tuples, v = s.num_words, dn = s.num_docs;
  const std::size_t nc = s.layout.num_components;

  // Empty means no labels at all. Otherwise there must be one row per document, though single rows
  // may be empty.
  if (!observed.empty() && observed.size() != dn)
    throw InternalError(fmt("observed has {} rows but the corpus has {} documents", observed.size(), dn));
  for (const auto& row : observed) {
    if (row.empty()) continue;
    if (row.size() != kf) throw InternalError(fmt("observed row has {} entries but K = {}", row.size(), kf));
    // A label past the end of its factor would carry into the next digit of the tuple index: with
    // sizes {2, 3}, label 3 on the second factor would land on tuple 3, which is (1, 0).
    for (std::size_t k = 0; k < kf; ++k)
      if (row[k] && *row[k] >= st.factor_sizes[k])
        throw InternalError(
            fmt("observed label {} out of range for factor {} (Z = {})", *row[k], k, st.factor_sizes[k]));
  }
  s.observed = observed;

  s.mean_word = (!st.symmetric_word_prior && priors.background.size() == v) ? priors.background
                                                                               : std::vector<double>(v, 0.0);
  s.mean_components.assign(nc * v, 0.0);
  if (st.word_priors && priors.components.size() == kf)
    for (std::size_t k = 0; k < kf; ++k)
      for (std::size_t z = 0; z < st.factor_sizes[k] && z < priors.components[k].size(); ++z) {
        const auto& row = priors.components[k][z];
        if (row.size() == v) std::copy(row.begin(), row.end(), s.mean_components.begin() + (s.layout.offsets[k] + z) * v);
      }
  s.alpha_bias = st.alpha_bias_init;
  s.omega_background = st.omega_bias_init;
  s.alpha_corpus.assign(nc, 0.0);
  s.alpha_doc.assign(nc * dn, 0.0);
  s.beta.assign(t, 0.0);
  // Starting at the prior means makes the Gaussian pull on these weights zero at first.
  s.omega_word = s.mean_word;
  s.omega_components = s.mean_components;

  s.tuple_word_prior = Matrix(t, v);
  s.doc_tuple_prior = Matrix(dn, t);
  s.tuple_prior_sum.assign(t, 0.0);
  s.doc_prior_sum.assign(dn, 0.0);
  // Both tables need the layout and the weights, and the document table also needs the observed
  // labels, so this cannot move up.
  compute_tuple_word_prior(s);
  compute_doc_tuple_prior(s);

  s.doc_tuple_counts.assign(dn * t, 0);
  s.tuple_word_counts.assign(t * v, 0);
  s.tuple_counts.assign(t, 0);
  s.doc_lengths.resize(dn);
  s.assignments.resize(dn);
  for (std::size_t d = 0; d < dn; ++d) {
    s.doc_lengths[d] = static_cast<std::uint32_t>(corpus.docs[d].size());
    // The zeros are placeholders that are not in the counts. A sweep run before the initial
    // assignment would decrement counters that are still zero.
    s.assignments[d].assign(corpus.docs[d].size(), 0);
  }
  return s;
}

namespace {

// The token must currently be counted under x. Its assignment stays stale until add_token runs, so
// each removal needs a matching add.
void remove_token(FldaWork& s, std::size_t d, std::uint32_t w, std::uint64_t x) {
  --s.tuple_word_counts[x * s.num_words + w];
  --s.tuple_counts[x];
  --s.doc_tuple_counts[d * s.layout.num_tuples + x];
}

void add_token(FldaWork& s, std::size_t d, std::size_t i, std::uint32_t w, std::uint64_t x) {
  ++s.tuple_word_counts[x * s.num_words + w];
  ++s.tuple_counts[x];
  ++s.doc_tuple_counts[d * s.layout.num_tuples + x];
  s.assignments[d][i] = x;
}

}  // namespace

// Weights use the word prior alone, without counts, so a token's draw does not depend on the
// tokens placed before it. Incompatible tuples weigh 0.
void flda_initial_assignment(FldaWork& s, ChaCha8& rng) {
  const std::size_t t = s.layout.num_tuples;
  std::vector<double> wts(t);
  for (std::size_t d = 0; d < s.num_docs; ++d) {
    const auto& doc = s.corpus->docs[d];
    for (std::size_t i = 0; i < doc.size(); ++i) {
      double total = 0.0;
      for (std::uint64_t x = 0; x < t; ++x) {
        wts[x] = s.compatible(d, x) ? s.tuple_word_prior(x, doc[i]) : 0.0;
        total += wts[x];
      }
      add_token(s, d, i, doc[i], flda_draw(wts, total, rng));
    }
  }
}

// Redraws all factors of a token jointly, at the cost of one conditional per compatible tuple:
// sizes {5, 4, 3} mean up to 60 per token, against 12 for a factor sweep.
void flda_block_sweep(FldaWork& s, ChaCha8& rng) {
  const std::size_t t = s.layout.num_tuples;
  std::vector<double> wts(t);
  for (std::size_t d = 0; d < s.num_docs; ++d) {
    const auto& doc = s.corpus->docs[d];
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t w = doc[i];
      // The token leaves the counts first, so that it does not support its own old tuple.
      remove_token(s, d, w, s.assignments[d][i]);
      double total = 0.0;
      for (std::uint64_t x = 0; x < t; ++x) {
        wts[x] = s.compatible(d, x) ? s.conditional(d, x, w) : 0.0;
        total += wts[x];
      }
      add_token(s, d, i, w, flda_draw(wts, total, rng));
    }
  }
}

// Redraws one factor at a time with the others held fixed, which costs the sum of the factor sizes
// per token and not their product.
void flda_factor_sweep(FldaWork& s, ChaCha8& rng) {
  const std::size_t kf = s.layout.sizes.size();
  // One buffer fits the largest factor and is reused; the draw below sees only the first zk
  // entries.
  std::uint64_t zmax = 0;
  for (std::uint64_t z : s.layout.sizes) zmax = std::max(zmax, z);
  std::vector<double> wts(zmax);
  std::vector<std::uint64_t> comp(kf);
  for (std::size_t d = 0; d < s.num_docs; ++d) {
    const auto& doc = s.corpus->docs[d];
    const auto* row = d < s.observed.size() && !s.observed[d].empty() ? &s.observed[d] : nullptr;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t w = doc[i];
      const std::uint64_t old = s.assignments[d][i];
      remove_token(s, d, w, old);
      std::uint64_t index = old;
      for (std::size_t k = 0; k < kf; ++k) comp[k] = s.layout.component(old, k);
      for (std::size_t k = 0; k < kf; ++k) {
        const std::uint64_t stride = s.layout.strides[k];
        // The index with digit k set to zero, from which the candidates are one stride apart. For
        // sizes {2, 3, 4}, index 17 and the middle factor, base is 13 and the candidates are 13,
        // 17 and 21.
        const std::uint64_t base = index - comp[k] * stride;
        // An observed factor is set to its label without a draw, so it uses up no random number.
        if (row && (*row)[k]) {
          comp[k] = *(*row)[k];
        } else {
          const std::uint64_t zk = s.layout.sizes[k];
          double total = 0.0;
          for (std::uint64_t e = 0; e < zk; ++e) {
            wts[e] = s.conditional(d, base + e * stride, w);
            total += wts[e];
          }
          comp[k] = flda_draw(std::span<const double>(wts.data(), zk), total, rng);
        }
        // Updated before the next factor, so that factor is drawn given the new component and not
        // the old one.
        index = base + comp[k] * stride;
      }
      add_token(s, d, i, w, index);
    }
  }
}

// One step of gradient ascent on the Dirichlet-multinomial likelihood of the words plus the
// Gaussian priors of the weights. All gradients are gathered before any weight moves, so they
// refer to the same prior table.
void flda_word_weight_step(FldaWork& s) {
  const FldaSettings& c = s.settings;
  const std::size_t t = s.layout.num_tuples, v = s.num_words, kf = s.layout.sizes.size();
  const std::size_t nc = s.layout.num_components;
  double g_bg = 0.0;
  std::vector<double> g_word(v, 0.0), g_comp(nc * v, 0.0);
  // psi(B_x) - psi(B_x + n_x) is the same for every word of a tuple.
  std::vector<double> tuple_term(t);
  for (std::uint64_t x = 0; x < t; ++x)
    tuple_term[x] = psi(s.tuple_prior_sum[x]) - psi(s.tuple_prior_sum[x] + static_cast<double>(s.tuple_counts[x]));
  const double var = c.sigma_omega * c.sigma_omega;
  for (std::size_t w = 0; w < v; ++w) {
    for (std::uint64_t x = 0; x < t; ++x) {
      const double b = s.tuple_word_prior(x, w);
      const double n = static_cast<double>(s.tuple_word_counts[x * v + w]);
      // The leading b comes from differentiating the exponential. For two words with b = 1 each
      // and counts 2 and 0, the tuple term is psi(2) - psi(4) = -0.833; the used word gets 1.5 -
      // 0.833 = 0.667 and the unused one -0.833. The same value goes to every weight in the
      // exponent.
      const double g = b * (psi(n + b) - psi(b) + tuple_term[x]);
      g_bg += g;
      g_word[w] += g;
      for (std::size_t k = 0; k < kf; ++k) g_comp[(s.layout.offsets[k] + s.layout.component(x, k)) * v + w] += g;
    }
    for (std::size_t r = 0; r < nc; ++r) {
      double& gc = g_comp[r * v + w];
      // Pulls the weight towards its prior mean, more strongly for a small variance; with word
      // priors off the gradient is dropped.
      gc = c.word_priors ? gc - (s.omega_components[r * v + w] - s.mean_components[r * v + w]) / var : 0.0;
    }
    g_word[w] = c.symmetric_word_prior ? 0.0 : g_word[w] - (s.omega_word[w] - s.mean_word[w]) / var;
  }
  // The background is pulled towards 0, not towards its initial value.
  g_bg -= s.omega_background / (c.sigma_omega_bias * c.sigma_omega_bias);
  if (c.word_priors)
    for (std::size_t i = 0; i < nc * v; ++i) s.omega_components[i] += c.step_omega * g_comp[i];
  if (!c.symmetric_word_prior)
    for (std::size_t w = 0; w < v; ++w) s.omega_word[w] += c.step_omega * g_word[w];
  s.omega_background += s.step_omega_bias * g_bg;
}

// The counterpart for the document side, with the corpus, document, bias and activity weights. It
// reads the priors and sums of the last rebuild, so it must run before they are recomputed.
void flda_doc_weight_step(FldaWork& s, std::uint64_t it) {
  const FldaSettings& c = s.settings;
  const std::size_t t = s.layout.num_tuples, dn = s.num_docs, kf = s.layout.sizes.size();
  const std::size_t nc = s.layout.num_components;
  const double var = c.sigma_alpha * c.sigma_alpha;
  double g_bias = 0.0;
  std::vector<double> g_corpus(nc, 0.0), g_doc(nc * dn, 0.0), g_beta(t, 0.0), act(t);
  for (std::uint64_t x = 0; x < t; ++x) act[x] = logistic_direct(s.beta[x]);
  for (std::size_t d = 0; d < dn; ++d) {
    const double a_sum = s.doc_prior_sum[d];
    const double doc_term = psi(a_sum) - psi(a_sum + static_cast<double>(s.doc_lengths[d]));
    for (std::uint64_t x = 0; x < t; ++x) {
      const double a = s.doc_tuple_prior(d, x);
      const double n = static_cast<double>(s.doc_tuple_counts[d * t + x]);
      // For an incompatible tuple a is 0, and the floor inside psi keeps the bracket finite, so h
      // is 0 and not NaN.
      const double h = a * (psi(n + a) - psi(a) + doc_term);
      g_bias += h;
      for (std::size_t k = 0; k < kf; ++k) {
        const std::size_t r = s.layout.offsets[k] + s.layout.component(x, k);
        g_corpus[r] += h;
        g_doc[r * dn + d] += h;
      }
      // The derivative of log(act) with respect to beta is 1 - act, hence the factor.
      if (c.sparsity) g_beta[x] += (1.0 - act[x]) * h;
    }
    for (std::size_t r = 0; r < nc; ++r) g_doc[r * dn + d] -= s.alpha_doc[r * dn + d] / var;
  }
  for (std::size_t r = 0; r < nc; ++r) g_corpus[r] -= s.alpha_corpus[r] / var;
  // The activity weights wait for the burn-in, while the other weights here move from the first
  // sweep.
  const bool move_beta = c.sparsity && it >= c.weight_burnin;
  // The added term is the slope of (delta0 - 1) log(act) + (delta1 - 1) log(1 - act). With both
  // deltas at 0.1 and act = 0.8 it is -0.18 + 0.72 = 0.54, which pushes act towards 1; deltas
  // below 1 favour the extremes.
  for (std::uint64_t x = 0; x < t; ++x)
    g_beta[x] = move_beta ? g_beta[x] + ((c.delta0 - 1.0) * (1.0 - act[x]) - (c.delta1 - 1.0) * act[x]) : 0.0;
  g_bias -= s.alpha_bias / (c.sigma_alpha_bias * c.sigma_alpha_bias);
  for (std::size_t r = 0; r < nc; ++r) s.alpha_corpus[r] += s.step_alpha_corpus * g_corpus[r];
  for (std::size_t i = 0; i < nc * dn; ++i) s.alpha_doc[i] += c.step_alpha_doc * g_doc[i];
  s.alpha_bias += s.step_alpha_bias * g_bias;
  if (move_beta)
    for (std::uint64_t x = 0; x < t; ++x) s.beta[x] += c.step_beta * g_beta[x];
}

// Sums the log probability of each token under the current smoothed estimates, mixing over all
// tuples. The token's own count is included, so this follows the fit and is not a held-out score.
double flda_log_likelihood(const FldaWork& s) {
  const std::size_t t = s.layout.num_tuples, v = s.num_words;
  double ll = 0.0;
  std::vector<double> phi_den(t);
  for (std::uint64_t x = 0; x < t; ++x) phi_den[x] = static_cast<double>(s.tuple_counts[x]) + s.tuple_prior_sum[x];
  for (std::size_t d = 0; d < s.num_docs; ++d) {
    const double theta_den = static_cast<double>(s.doc_lengths[d]) + s.doc_prior_sum[d];
    for (std::uint32_t w : s.corpus->docs[d]) {
      double p = 0.0;
      for (std::uint64_t x = 0; x < t; ++x) {
        const double theta = (static_cast<double>(s.doc_tuple_counts[d * t + x]) + s.doc_tuple_prior(d, x)) / theta_den;
        const double phi = (static_cast<double>(s.tuple_word_counts[x * v + w]) + s.tuple_word_prior(x, w)) / phi_den[x];
        p += theta * phi;
      }
      // The floor caps the cost of a token with no probability at about -691 and keeps the sum
      // finite.
      ll += std::log(std::max(p, 1e-300));
    }
  }
  return ll;
}

FldaFit fit_factorial_lda(const Corpus& corpus, const FldaSettings& st, const FldaFitOptions& o,
                          const OmegaPriors& priors, const ObservedFactors& observed, Progress& progress) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  FldaWork s = flda_setup(corpus, st, priors, observed);
  const std::size_t t = s.layout.num_tuples, v = s.num_words, dn = s.num_docs;
  flda_initial_assignment(s, rng);

  Matrix acc_doc(dn, t), acc_word(t, v);
  double accumulated = 0.0;
  // A sweep (a block sweep every block_freq-th, factor sweeps between), then the prior
  // weights' gradient steps and the priors they give.
  const std::uint64_t block = std::max<std::uint64_t>(st.block_freq, 1);
  auto one_sweep = [&](std::uint64_t it) {
    if (it % block == 0)
      flda_block_sweep(s, rng);
    else
      flda_factor_sweep(s, rng);
    // The word weights stay put until the burn-in is over; the document step is called regardless
    // and applies the burn-in to beta itself.
    if (it >= st.weight_burnin) flda_word_weight_step(s);
    flda_doc_weight_step(s, it);
    // The next sweep, the trace and the averages all read these tables, so both are rebuilt after
    // the weights have moved.
    compute_doc_tuple_prior(s);
    compute_tuple_word_prior(s);
  };
  // The smoothed estimates of the last `samples` sweeps, summed.
  auto accumulate = [&](std::uint64_t it) {
    // With 100 iterations and 10 samples, it = 90 is still skipped and it = 91 is the first one
    // kept.
    if (it + o.samples <= o.iters) return;
    for (std::size_t d = 0; d < dn; ++d) {
      // Guards the division when a document has no tokens and no prior mass.
      const double den = std::max(static_cast<double>(s.doc_lengths[d]) + s.doc_prior_sum[d], 1e-300);
      for (std::uint64_t x = 0; x < t; ++x)
        acc_doc(d, x) += (static_cast<double>(s.doc_tuple_counts[d * t + x]) + s.doc_tuple_prior(d, x)) / den;
    }
    for (std::uint64_t x = 0; x < t; ++x) {
      const double den = std::max(static_cast<double>(s.tuple_counts[x]) + s.tuple_prior_sum[x], 1e-300);
      for (std::size_t w = 0; w < v; ++w)
        acc_word(x, w) += (static_cast<double>(s.tuple_word_counts[x * v + w]) + s.tuple_word_prior(x, w)) / den;
    }
    accumulated += 1.0;
  };
  // Adapts the two lambdas to the interface of the scheduler. It holds references to locals, so it
  // must not outlive this call.
  struct Hooks {
    decltype(one_sweep)& run_sweep;
    decltype(accumulate)& run_accumulate;
    const FldaWork& s;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t it) { run_sweep(it); }
    double trace_value(std::uint64_t) { return flda_log_likelihood(s); }
    void update(std::uint64_t it) { run_accumulate(it); }
    void report(std::uint64_t it) { progress.report(it, iters, {}); }
  } hooks{one_sweep, accumulate, s, o.iters, progress};
  // A trace point at the multiples of eval_every and one more after the last sweep; a report
  // after every sweep.
  GibbsSchedule schedule = schedule_of(st, o);
  schedule.check_every = o.eval_every;
  schedule.trace_after = true;
  schedule.progress_interval = 1;
  const GibbsRun run =
      run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Update, GibbsStep::Report>(schedule, hooks, progress);

  FldaFit f;
  // Turns the sums into means; the lower bound of 1 avoids dividing by zero if no sweep was kept.
  const double div = std::max(accumulated, 1.0);
  for (double& x : acc_doc.data) x /= div;
  for (double& x : acc_word.data) x /= div;
  f.factor_sizes = st.factor_sizes;
  const std::size_t kf = st.factor_sizes.size();
  f.tuples.resize(t);
  for (std::uint64_t x = 0; x < t; ++x) f.tuples[x].assign(s.layout.table.begin() + x * kf, s.layout.table.begin() + (x + 1) * kf);
  f.topic_word = std::move(acc_word);
  f.doc_topic = std::move(acc_doc);
  // The weights returned are those of the last sweep, whereas topic_word and doc_topic are
  // averages.
  f.omega_word = s.omega_word;
  f.omega_components.resize(kf);
  // Splits the flat component table back into one list per factor, with a row of V weights per
  // component.
  for (std::size_t k = 0; k < kf; ++k)
    for (std::uint64_t z = 0; z < st.factor_sizes[k]; ++z) {
      const auto first = s.omega_components.begin() + (s.layout.offsets[k] + z) * v;
      f.omega_components[k].emplace_back(first, first + v);
    }
  f.tuple_activity.resize(t);
  // Matches the factor used in the document prior, which is 1 when sparsity is off.
  for (std::uint64_t x = 0; x < t; ++x) f.tuple_activity[x] = st.sparsity ? logistic_direct(s.beta[x]) : 1.0;
  f.fit_history = trace_history(run.trace);
  f.num_tuples = t;
  f.omega_background = s.omega_background;
  // The sweep count is set in advance and no convergence test is made here.
  f.converged = false;
  return f;
}

}  // namespace merova
