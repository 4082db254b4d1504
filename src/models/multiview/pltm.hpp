// The polylingual topic model: latent Dirichlet allocation over aligned tuples of documents,
// one document per language. A tuple's documents share one topic mixture, and every topic
// has one word distribution per language, so topic k is the same theme in every language.
// The collapsed Gibbs sampler with re-estimation of the asymmetric tuple-topic prior, and the
// fold-in that infers mixtures of new tuples with the fitted word distributions held fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/chacha.hpp"

namespace merova {

// The constructor's settings; an absent alpha means 0.01 at fit time.
struct PltmSettings {
  std::uint64_t num_topics = 2;
  std::optional<double> alpha;
  double beta = 0.01;
  std::uint64_t iters = 1000;
  bool optimize_alpha = true;
  std::uint64_t optimize_interval = 10;
  std::uint64_t optimize_burn_in = 200;
  std::uint64_t seed = 13;
};

inline constexpr double kPltmDefaultAlpha = 0.01;

// What a fit leaves; the per-language entries follow the language order.
struct PltmFit {
  std::vector<std::uint64_t> vocab_sizes;  // V_l
  std::vector<double> learned_alpha;       // K, after re-estimation
  std::vector<double> betas;               // L, each the constructor's beta
  std::vector<Matrix> topic_word;          // L matrices of K x V_l
  Matrix doc_topic;                        // D x K, shared by the languages
  double alpha_sum = 0.0;                  // sum of learned_alpha
};

struct PltmOptions {
  std::uint64_t iters = 1000;  // sweeps of this fit (0: the estimates of the random start)
  bool report = false;         // call progress.report(sweep, iters, {}) after every sweep
};

// The sampler's state: 64-bit counts and every token's topic. The priors are its own copies:
// alpha (K values) with alpha_sum, and per language beta and beta_sum = V_l beta.
struct PltmSampler {
  std::vector<double> alpha;  // K
  double alpha_sum = 0.0;
  std::vector<double> beta, beta_sum;                   // L
  std::vector<std::vector<std::uint64_t>> word_topic;    // L tables of V_l x K, word-major: n_lwk
  std::vector<std::vector<std::uint64_t>> topic_totals;  // L x K: n_lk
  std::vector<std::uint64_t> doc_topic;                  // D x K: n_dk over all languages
  std::vector<std::vector<std::vector<std::uint32_t>>> topics;  // language, tuple, token
  std::vector<double> cumulative, denom;                 // scratch, K each
};

// A sampler for the corpora (one per language, D tuples each) without tokens: zero counts,
// K = alpha.size(), and the given alpha_sum (a fit passes alpha times K).
PltmSampler new_pltm_sampler(const std::vector<Corpus>& corpora, std::vector<double> alpha, double alpha_sum,
                             double beta);

// Adds every token with its topic topics[l][d][i], language by language, and stores the topics.
void pltm_assign(PltmSampler& s, const std::vector<Corpus>& corpora,
                 std::vector<std::vector<std::vector<std::uint32_t>>> topics);

// One sweep, language-major (all tuples of language 0, then language 1, ...): each token is
// removed, its topic drawn by one uniform from (n_lwk + beta_l)(n_dk + alpha_k) / (n_lk +
// beta_sum_l), and added back.
void pltm_sweep(PltmSampler& s, const std::vector<Corpus>& corpora, ChaCha8& rng);

// Sweeps language by language (all tuples of language 0, then language 1, ...), each token's
// topic drawn from (n_lwk + beta)(n_dk + alpha_k) / (n_lk + V_l beta) by one uniform; after
// sweep s (from 1), when optimize_alpha and optimize_interval > 0 and s > optimize_burn_in and
// s is a multiple of optimize_interval, one pltm_alpha_step. Draws come from the ChaCha8 keyed
// from the seed. `progress.poll()` runs before every sweep; a stop propagates and nothing is
// returned. Needs L >= 1 corpora of equal document counts and K >= 1.
PltmFit fit_pltm(const std::vector<Corpus>& corpora, const PltmSettings& settings, const PltmOptions& options,
                 Progress& progress);

// One fixed-point step (digamma form of Minka's update) of the asymmetric prior from the D x K
// tuple-topic counts: alpha_k <- max(alpha_k num_k / den, 1e-10) with
//   den   = sum_n L[n] (psi(n + alpha_sum) - psi(alpha_sum)),  L the tuple-length histogram,
//   num_k = sum_n H_k[n] (psi(n + alpha_k) - psi(alpha_k)),    H_k the histogram of n_dk,
// sums over n >= 1 ascending; nothing changes when every tuple is empty or den <= 0. alpha_sum
// becomes the new sum.
void pltm_alpha_step(std::vector<double>& alpha, double& alpha_sum, const std::vector<std::uint64_t>& doc_topic,
                     std::size_t num_docs);

// Tuple-topic mixtures of new tuples: docs[l][d] holds the word ids of tuple d in language l
// (ids of the fitted vocabulary of language l, the languages in fitted order, D tuples each).
// One ChaCha8 keyed from `seed` serves every tuple in order: a uniform start, `sweeps` fold-in
// sweeps with p_k = (n_k + alpha_k) phi_l[k][w], then (n_k + alpha_k) / (n_d + alpha_sum)
// (1 / K when that denominator is not positive). D x K, or 0 x 0 without tuples.
// `progress.poll()` runs about once per million token draws, between sweeps or tuples.
Matrix pltm_transform(const std::vector<std::vector<std::vector<std::uint32_t>>>& docs, const PltmFit& fit,
                      std::uint64_t seed, std::uint64_t sweeps, Progress& progress);

// The language index `lang` selects among the fitted languages: absent gives 0; else the first
// language named `lang` (byte for byte); else `lang` as an unsigned decimal ("+" allowed, ASCII
// digits only, within 64 bits) below L. Otherwise ValueError "lang must be one of ["en", "de"]
// or an index in 0..{L}; got "{lang}"", names and text quote_escaped.
std::size_t select_language(const std::vector<std::string>& languages, const std::optional<std::string>& lang);

}  // namespace merova
