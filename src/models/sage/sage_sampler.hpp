// The working state of one SAGE fit and its operations. Each (topic k, group g) cell,
// r = k*G + g, has its own word distribution
//     beta[r] = softmax(m + kappa_topic[k] + kappa_cov[g] + kappa_interaction[r]),
// m the background log-frequency. Topics are drawn token by token by collapsed Gibbs with the
// document proportions collapsed and beta fixed; the deviations are re-estimated by MAP under a
// Gaussian, Laplace or Jeffreys prior (the content objective of the STM content model, with one
// precision per parameter).
//
//   SageSampler s = new_sage_sampler(k, g, v, alpha, prior_variance, prior);
//   sage_background_log_freq(s, docs);
//   init_sage_assignments(s, docs, group_of_document, rng);
//   sweep_sage_gibbs(s, docs, group_of_document, rng);  // ... with update_sage_kappa on a schedule
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/random/pcg.hpp"
#include "models/ctm/content_kappa.hpp"

namespace merova {

enum class SagePrior : std::uint8_t { Gaussian = 0, Laplace = 1, Jeffreys = 2 };

// The code of an accepted prior name ("gaussian", "normal", "ridge"; "laplace", "sparse";
// "jeffreys"; exact match), or the refusal message.
struct ParsedSagePrior {
  std::optional<SagePrior> prior;
  std::string message;
};
ParsedSagePrior parse_sage_prior(const std::string& text);
// The prior of a name parse_sage_prior accepts, or nullopt.
std::optional<SagePrior> sage_prior_from_name(std::string_view text);
// "gaussian", "laplace" or "jeffreys".
const char* sage_prior_name(SagePrior prior);

struct SageSampler {
  std::vector<double> alpha;  // K copies of the document-topic prior
  // m (the background, V), kappa_topic (K x V), kappa_cov (the group deviations, G x V) and
  // kappa_interaction (K*G x V, row k*G + g).
  ContentKappa kappa;
  Matrix topic_word;                           // beta, K*G x V, each row sums to 1
  std::vector<std::uint32_t> cell_word_counts; // K*G x V, row-major
  std::vector<std::uint32_t> cell_totals;      // K*G
  std::vector<std::vector<std::uint32_t>> assignments;  // topic of each token
  std::uint64_t num_topics = 0, num_groups = 0, num_words = 0;
  double prior_variance = 1.0;
  SagePrior prior = SagePrior::Gaussian;
};

using SageDocs = std::span<const std::vector<std::uint32_t>>;

// Zero deviations, background, beta and counts; no assignments. The K*G*V blocks are sized
// with checked_size.
SageSampler new_sage_sampler(std::uint64_t k, std::uint64_t g, std::uint64_t v, double alpha, double prior_variance,
                             SagePrior prior);
// m_v = ln(c_v / max(N, 1)), c_v the occurrences of word v (1 when none), N the tokens.
void sage_background_log_freq(SageSampler& s, SageDocs docs);
// Rewrites every beta row from m and the deviations; nothing when K or G is 0.
void compose_sage_beta(SageSampler& s);

// Recomposes beta, draws every token's topic uniformly (uniform_below) and fills the counts.
// This and the sweep poll `progress`, when given, as they go.
void init_sage_assignments(SageSampler& s, SageDocs docs, std::span<const std::uint32_t> group_of_document,
                           MultiplicativePcg128& rng, Progress* progress = nullptr);
// One collapsed-Gibbs sweep: one generator output per token of every non-empty document.
void sweep_sage_gibbs(SageSampler& s, SageDocs docs, std::span<const std::uint32_t> group_of_document,
                      MultiplicativePcg128& rng, Progress* progress = nullptr);
// Sum over cells and words with n > 0 of n ln(max(beta, 1e-300)).
double doc_word_log_likelihood(const SageSampler& s);

// The cell counts as the K*G x V matrix the deviation objective reads.
Matrix sage_cell_counts(const SageSampler& s);
// Minus the penalised log-likelihood of the deviations x (kappa_topic, kappa_cov,
// kappa_interaction, row after row) with one precision per entry; the gradient goes to
// `gradient` unless it is empty.
double sage_kappa_objective(const SageSampler& s, const Matrix& counts, std::span<const double> precisions,
                            std::span<const double> x, std::span<double> gradient);
// L-BFGS on that objective from x0: history 7, tolerance 1e-4, no first-step cap.
LbfgsResult lbfgs_minimize_sage(std::vector<double> x0, const SageSampler& s, const Matrix& counts,
                                std::span<const double> precisions, std::uint64_t max_iterations);
// Which deviation blocks an update estimates: all three, or the topic block alone with the group
// and interaction blocks held where they are (the fit's first updates, see fit_sage).
enum class SageKappaBlocks : std::uint8_t { All, TopicOnly };

// One MAP re-estimation of the deviations: one minimisation under the Gaussian prior, four
// minimise-then-reweight cycles under Laplace and Jeffreys. Laplace and Jeffreys precisions come
// from the current deviations, except that a block whose entries are all exactly zero (every
// block at the first update; the group and interaction blocks after topic-only updates) starts
// from unit precisions. Returns false, leaving the sampler exactly as it was, when a precision
// or a minimiser's result is not finite.
bool update_sage_kappa(SageSampler& s, std::uint64_t lbfgs_iters, SageKappaBlocks blocks = SageKappaBlocks::All);

}  // namespace merova
