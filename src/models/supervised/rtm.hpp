// The relational topic model: LDA topics fitted jointly with a model of the links between
// documents. A link between d and d' has probability psi(nu + sum_k eta_k phibar_dk phibar_d'k),
// phibar_d being the mean topic assignment of d and psi the logistic or the exponential
// function. Only observed links are enumerated; the unobserved pairs enter as rho
// pseudo-observations of a non-link at the prior's expected product.
//
// Two engines fill one result block: variational EM (either link) and a collapsed Gibbs
// sampler (exponential link) whose topic draws are tilted by the topics of each document's
// neighbours. Both run on the calling thread, visit documents in index order (so results
// depend only on the inputs and the seed) and report every EM iteration; a stop request
// thrown by `progress` leaves the fit.
//
//   LinkGraph g = build_link_graph(pairs, num_docs);
//   RtmFit fit = fit_rtm_variational(docs, pairs, config, progress, rng);
//   double p = link_probability(fit.phi_bar.row(i), fit.phi_bar.row(j), fit.eta, fit.nu, fit.link);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "core/random/chacha.hpp"

namespace merova {

enum class RtmLink : std::uint8_t { Logistic = 0, Exponential = 1 };

// "logistic" and "sigmoid", "exponential" and "exp" (exact spelling), or none.
std::optional<RtmLink> rtm_link_from_name(std::string_view name);
// "logistic" or "exponential".
const char* rtm_link_name(RtmLink link);

using LinkPair = std::pair<std::uint64_t, std::uint64_t>;

struct RtmFitConfig {
  std::optional<double> rho;  // weight of the implied non-links; absent: max(M, 1) * negative_ratio
  std::uint64_t num_topics = 2;
  std::uint64_t vocab_size = 0;
  double alpha = 0.5;  // resolved symmetric document-topic prior
  double beta = 0.1;   // topic-word smoothing (Gibbs)
  double negative_ratio = 1.0;
  double ridge = 1.0;  // L2 penalty of the logistic link update
  std::uint64_t iters = 50;
  std::uint64_t e_sweeps = 3;
  std::uint64_t e_inner = 5;
  double inner_tol = 1e-4;
  double em_tol = 1e-5;
  RtmLink link = RtmLink::Logistic;
};

struct RtmFit {
  Matrix topic_word;  // K x V
  Matrix doc_topic;   // D x K
  Matrix phi_bar;     // D x K, mean topic assignment of each document
  std::vector<double> eta;  // K link coefficients
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  std::uint64_t num_topics = 0;
  double nu = 0.0;  // link intercept
  RtmLink link = RtmLink::Logistic;
  bool converged = false;

  bool operator==(const RtmFit&) const = default;
};

// The undirected graph of the pairs: pairs with an index >= num_docs and self-pairs are
// skipped, repeats in either orientation give one edge. Polls `progress` (when given) on a
// large graph.
struct LinkGraph {
  std::vector<std::vector<std::uint64_t>> neighbours;  // ascending, without repeats or self
  std::vector<LinkPair> edges;                         // (i, j), i < j, ascending
};
LinkGraph build_link_graph(std::span<const LinkPair> pairs, std::uint64_t num_docs, Progress* progress = nullptr);

// The E-step's link term of document d (K values into `out`): for each neighbour d',
// w * eta_k * phibar_d'k with w = 1 (exponential) or 1 - sigma(nu + eta . (phibar_d o phibar_d'))
// (logistic), all divided by num_tokens[d]; zeros without neighbours.
void link_gradient(const LinkGraph& graph, std::size_t d, const Matrix& phi_bar, std::span<const double> num_tokens,
                   std::span<const double> eta, double nu, RtmLink link, std::span<double> out);

struct LinkCoefficients {
  std::vector<double> eta;
  double nu = 0.0;
};

// Closed form of the exponential link from the sum of the edge products over M edges.
LinkCoefficients update_link_exponential(std::span<const double> pi_bar, double num_edges,
                                         std::span<const double> pair_prior, double rho);
// J(eta, nu) = sum_e ln sigma(nu + eta . pi_e) - rho ln(1 + exp(nu + eta . pair_prior)) - ridge |eta|^2
// over the edge products (one row per edge).
double logistic_link_objective(const Matrix& edge_products, std::span<const double> pair_prior, double rho,
                               double ridge, std::span<const double> eta, double nu);
// Gradient ascent on J from `start` with a backtracking line search (step 1/M, halved up to
// 40 times, at most 200 accepted steps).
LinkCoefficients update_link_logistic(const Matrix& edge_products, std::span<const double> pair_prior, double rho,
                                      double ridge, LinkCoefficients start);

// psi(nu + sum_k eta_k a_k b_k): min(exp, 1) for the exponential link, sigma for the logistic.
double link_probability(std::span<const double> a, std::span<const double> b, std::span<const double> eta, double nu,
                        RtmLink link);

// The engines. Documents are word-id lists below config.vocab_size; link pairs index them.
// Variational EM starts its topics from gibbs_warm_start on the words (the generator's
// only use), then alternates the E-step with the link term, the topic and the link M-steps.
RtmFit fit_rtm_variational(const std::vector<std::vector<std::uint32_t>>& docs, std::span<const LinkPair> links,
                           const RtmFitConfig& config, Progress& progress, ChaCha8& rng);
// The sampler state of the Gibbs engine: document-topic (D x K) and word-major topic-word
// (V x K) counts, topic totals, and one topic per token.
struct RtmGibbsCounts {
  std::vector<std::int64_t> ndk, nwk, nk;
  std::vector<std::vector<std::uint32_t>> z;
};
struct RtmGibbsScratch {
  std::vector<double> lambda, x, p;
};
// One sweep of the Gibbs engine, documents and tokens in order: every token drawn uniformly
// (`uniform`: the start, counts holding the tokens drawn so far) or removed and redrawn from
// (n_dk + alpha)(n_kw + beta) / (n_k + V beta), times, when `eta` is given, the link weights
// exp(eta_k sum_{d' linked} (n_d'k / N'_d') / N'_l) of the neighbours' current counts
// (N' = `length`, the token counts floored at 1): collapsed Gibbs on the topics given the
// words and the observed links at the coefficients. With `polls`, each document's work is spent
// on it.
void rtm_gibbs_sweep(const std::vector<std::vector<std::uint32_t>>& docs, const LinkGraph& graph,
                     std::span<const double> length, std::span<const double> eta, double alpha, double beta,
                     std::size_t num_words, bool uniform, RtmGibbsCounts& counts, RtmGibbsScratch& scratch,
                     ChaCha8& rng, PollBudget* polls = nullptr);
// Collapsed Gibbs with the exponential link. From a uniform random start, kRtmPlainSweeps
// sweeps without link weights let the topics form from the words; then the EM iterations
// follow, the assignment and counts carrying over from one to the next. After each iteration
// eta and nu come from the documents' topic frequencies by the closed form of
// update_link_exponential, so topics shared by linked documents raise their link scores.
inline constexpr int kRtmPlainSweeps = 50;
RtmFit fit_rtm_gibbs(const std::vector<std::vector<std::uint32_t>>& docs, std::span<const LinkPair> links,
                     const RtmFitConfig& config, Progress& progress, ChaCha8& rng);

// The mean topic assignment of a new document from its words alone: `iters` mean-field passes
// against the fixed topics (1/K everywhere for a document without words or with iters 0). Polls
// `progress` by the work done, so a long run sees an interrupt.
std::vector<double> rtm_fold_in(std::span<const std::uint32_t> words, const Matrix& topic_word, double alpha,
                                std::uint64_t iters, Progress& progress);

// The training documents by the probability of a link to a document with mean assignment
// `phi_bar`, highest first (a stable sort by the floats' total order, so equal probabilities
// keep ascending index), skipping `excluded` (indices past D ignored), at most top_n.
std::vector<std::pair<std::uint64_t, double>> rank_link_candidates(std::span<const double> phi_bar, const RtmFit& fit,
                                                                   std::span<const std::uint64_t> excluded,
                                                                   std::uint64_t top_n);

// The constructor's settings, fixed for the object's life.
struct RtmSettings {
  std::uint64_t num_topics = 2;
  RtmLink link = RtmLink::Logistic;
  std::optional<double> alpha;  // absent: 1 / num_topics at each fit
  double beta = 0.1;
  std::optional<double> rho;
  double negative_ratio = 1.0;
  double ridge = 1.0;
  std::string inference = "variational";
  std::uint64_t seed = 13;

  double resolved_alpha() const { return alpha ? *alpha : 1.0 / static_cast<double>(num_topics); }
  bool operator==(const RtmSettings&) const = default;
};

// The link named `text` ("logistic" or "sigmoid", "exponential" or "exp"); any other name is
// ValueError "link must be 'logistic' or 'exponential', got '{text}'".
RtmLink checked_rtm_link(const std::string& text);

// The constructor's checks of the settings with the link as given (nullopt: the backend's
// default), ValueErrors in this order: num_topics below 2, an inference other than
// "variational" or "gibbs", a link the backend does not take (the gibbs backend takes only
// the exponential link), a non-finite or non-positive alpha, beta, rho or negative_ratio, a
// non-finite or negative ridge. Returns the settings with the link resolved. On the settings a
// file held (the link by its stored name, nullopt for a name the file held but the class does
// not know), in the file's order: num_topics, the priors and ridge, then, the link known, not
// "gibbs" with the logistic link, the inference.
RtmSettings checked_rtm_settings(RtmSettings s, const std::optional<std::string>& link,
                                 SettingsFrom from = SettingsFrom::Keywords);

// The model file of kind 42: the settings, the fitted flag, the training corpus and the fit
// (its K and link copies come from the settings). A record without a fit holds its settings
// alone; `held` says which of the fit's fields a file held (a fit holds them all).
struct RtmState : RtmFit {
  RtmSettings settings;  // the link kept by its name
  std::optional<std::string> unknown_link;  // not stored: a name the file holds that no link has
  bool fitted = false;
  Corpus corpus;
  HeldFields held{};

  bool operator==(const RtmState&) const = default;
};

template <class Archive>
void fields(Archive& a, RtmState& s) {
  RtmSettings& o = s.settings;
  StoredName<RtmLink> link{&o.link, &s.unknown_link, rtm_link_name, rtm_link_from_name};
  FitField<Corpus> corpus{&s.corpus, &s.fitted, &s.held};
  FitField<Matrix, MatrixRows> topic_word{&s.topic_word, &s.fitted, &s.held};
  FitField<Matrix, MatrixRows> doc_topic{&s.doc_topic, &s.fitted, &s.held};
  FitField<Matrix, MatrixRows> phi_bar{&s.phi_bar, &s.fitted, &s.held};
  FitField<std::vector<double>> eta{&s.eta, &s.fitted, &s.held};
  FitField<double> nu{&s.nu, &s.fitted};
  FitField<std::vector<std::pair<std::uint64_t, double>>> fit_history{&s.fit_history, &s.fitted};
  FitField<bool> converged{&s.converged, &s.fitted};
  a(o.num_topics, link, o.alpha, o.beta, o.rho, o.negative_ratio, o.ridge, o.inference, o.seed, s.fitted, corpus,
    topic_word, doc_topic, phi_bar, eta, nu, fit_history, converged);
}

// Checks a decoded record: K >= 2, finite priors as the constructor admits them, not "gibbs"
// with the logistic link; when fitted, the corpus present, topic_word K x V of the corpus,
// doc_topic and phi_bar D x K, eta of K and eta, nu finite; every setting the constructor would
// refuse ("settings: {message}", checked_rtm_settings). An unknown link name is left to the
// caller, whose message for it is the constructor's (checked_rtm_link). Faults are DecodeErrors.
void validate_record(const RtmState& s);

// The fit a validated record holds (nullopt for an unfitted one): K and the link from the
// settings; an absent nu, history or flag reads as 0, none and not converged.
std::optional<RtmState> rtm_fit_of(RtmState&& s);

}  // namespace merova
