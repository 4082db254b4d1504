// HDP: the hierarchical Dirichlet process topic model, fitted by the direct-assignment Gibbs
// sampler (the Chinese restaurant franchise in its direct-assignment form), which infers the
// number of topics K. Every token carries a topic; a token may open a new topic, which takes a
// share of the unassigned rest of the corpus-level ("root") stick. A token's draw is summed by
// buckets (its word's topics, its document's topics, a cached smoothing mass of every topic),
// so it costs the topics it meets, not K. After a document's tokens, each of its topic groups
// (its tokens of one topic) is moved as a whole, to a topic the rest of the document does not
// use or to a new one: single tokens almost never leave a topic that holds the rest of their
// document (alpha beta_k is tiny beside n_dk), so without these moves whole documents could
// never change topic. The group moves weigh exactly the topics that share a word with the group
// and reach the others through a bound. Before the tokens, a few split-merge moves of whole
// topics: neither a token nor a document's group alone would leave a topic that two separate
// sets of words share. Topics left without tokens are dropped after each sweep (the survivors
// keep their order of birth); table counts drawn per document and topic then give gamma
// (optionally resampled by auxiliary variables, the stick integrated out), the root stick given
// gamma, and alpha (optionally resampled); both concentrations are clamped to
// [1e-3, concentration_max].
//
// Every random number of a fit comes from one MultiplicativePcg128, in a fixed order; the
// sampler is serial, so results depend on the seed only. The posterior theta draws use a second
// generator seeded from seed + 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "core/random/pcg.hpp"

namespace merova {

// One recorded sweep (saved in the model file, 40 bytes).
struct HdpTracePoint {
  std::uint64_t iteration = 0;   // the sweep number, from 1
  std::uint64_t num_topics = 0;  // K after that sweep's compaction
  double log_likelihood = 0.0;   // per token; NaN for a corpus without tokens
  double alpha = 0.0;            // the concentrations after that sweep's resampling
  double gamma = 0.0;
  bool operator==(const HdpTracePoint&) const = default;
};

template <class Archive>
void fields(Archive& a, HdpTracePoint& p) {
  a(p.iteration, p.num_topics, p.log_likelihood, p.alpha, p.gamma);
}

// The constructor's settings.
struct HdpSettings {
  double alpha = 0.1;  // start value of the document-level concentration
  double gamma = 0.1;  // start value of the corpus-level concentration
  double beta = 0.01;  // symmetric Dirichlet parameter of every topic's words (the sampler's eta)
  std::uint64_t seed = 13;
  bool resample_conc = true;
  double concentration_max = 1e6;
  bool operator==(const HdpSettings&) const = default;
};

// The constructor's checks after the eta fold, stopping at the first failure, on its keywords
// (each a ValueError: "alpha and gamma must be > 0", "beta must be > 0", concentration_max
// finite and > 1e-3) and, in the file's messages, on the settings a file held; a fit never
// checks them again.
HdpSettings checked_hdp_settings(HdpSettings s, SettingsFrom from = SettingsFrom::Keywords);

// The arguments of one fit call; the defaults are the keyword table's.
struct HdpFitOptions {
  std::uint64_t iters = 150;            // sweeps after the initial assignment (may be 0)
  std::uint64_t progress_interval = 0;  // the trace interval; 0: max(iters / 50, 1)
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
};

// The sweeps between trace points: a trace point at every multiple of it and at the last sweep.
std::uint64_t hdp_trace_every(const HdpFitOptions& options);

// The working state of one run. Counts are 32-bit. The topic-word counts are sparse and
// word-major: word w's row holds one cell (n_kw << 32 | k) per topic with a token of w, in
// descending order of the cell (the larger count first, equal counts the higher topic first),
// free cells (0) after them; so a token's draw reads the topics of its word and a birth costs
// nothing. n_dk is not stored but counted per document from `assignments`.
struct HdpSamplerState {
  std::size_t num_topics = 0;  // K
  std::uint64_t num_words = 0; // V
  std::vector<std::vector<std::uint64_t>> word_topics;  // the rows, V of them
  std::vector<std::uint32_t> topic_counts;           // n_k, K entries
  std::vector<double> root_weights;                  // beta_k, K entries
  std::vector<std::vector<std::uint32_t>> assignments;  // z_di, the topic of every token
  std::vector<HdpTracePoint> trace;                  // recorded sweeps, oldest first
  double eta = 0.01;
  double alpha = 0.1;  // current concentrations
  double gamma = 0.1;
  double root_rest = 1.0;  // unassigned rest of the root stick
  double concentration_max = 1e6;

  std::uint32_t n_kw(std::size_t k, std::size_t w) const;
};

// Runs the sampler on `corpus`: the initial assignment (the corpus's first token opens topic
// 0), one table draw, then `iters` sweeps, each followed by compaction, the table draw, the
// optional concentration resampling and, on the trace schedule, a trace point.
// The settings are the constructor's, checked by checked_hdp_settings (the sampler's eta is
// their beta). `progress.poll()` runs before every sweep (it may throw to stop the run, which
// then returns nothing). ValueErrors before any sampling: "fit_hdp: vocabulary size must be
// positive"; a corpus of 2^32 tokens or more (the counts are 32-bit).
HdpSamplerState fit_hdp(const Corpus& corpus, const HdpSettings& settings, const HdpFitOptions& options,
                        MultiplicativePcg128& rng, Progress& progress);

// ---- The steps of a sweep (public for tests) ------------------------------------------------
// A pass over the corpus is hdp_begin_pass, then per document hdp_draw_doc and (in a sweep)
// hdp_move_groups, in any order of documents and steps; compaction and the table draw come
// after the pass, which ends with them (they renumber topics and redraw the stick).

// The working storage of a pass. Between documents: coef[k] = alpha beta_k / (n_k + V eta),
// smooth[k] = eta alpha beta_k / (n_k + V eta), `smoothing` their sum, and doc_counts and
// doc_term all 0. Inside a document's draws coef[k] = (alpha beta_k + n_dk) / (n_k + V eta)
// and doc_term[k] = eta n_dk / (n_k + V eta). Every step keeps them so, births included.
struct HdpPassScratch {
  std::vector<double> coef, smooth, doc_term;
  double smoothing = 0.0;
  std::vector<std::uint32_t> doc_counts;  // n_dk of the current document
  std::vector<std::uint32_t> doc_topics;  // the current document's topics with n_dk > 0
  std::vector<double> cell_weight;        // a word row's weights, in row order
  // The group moves: the document's tokens as (topic << 32 | word), sorted, and its groups.
  struct Group {
    std::uint32_t topic;     // the group's topic before the moves
    std::size_t begin, end;  // its range of `keys`
    std::size_t first;       // the position of its first token in the document
  };
  std::vector<std::uint64_t> keys;
  std::vector<Group> groups;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> words;  // a group's (word, count)
  std::vector<char> marked;            // per topic: whether a word of the group touches it
  std::vector<double> weight;          // per touched topic: the log of its words' part
  std::vector<std::uint32_t> touched;  // the topics whose rows hold a word of the group
  std::vector<double> score;           // the weights of every topic, where all are weighed
  std::vector<double> ln_root;         // ln beta_k
  std::vector<double> root_cumulative; // running sums of beta_k over the topics
  // ln Gamma(x + eta) and ln Gamma(x + V eta) for counts x, grown on demand.
  std::vector<double> ln_gamma_eta, ln_gamma_eta_v;
  double table_eta = 0.0, table_eta_v = 0.0;  // the eta and V eta of the tables
  double root_max = 0.0;               // the largest beta_k
};

// Sizes the scratch for the current topics and forms its between-documents values.
void hdp_begin_pass(const HdpSamplerState& s, HdpPassScratch& p);
// Draws the topic of every token of document d in order, each token first taken out of the
// counts when `assigned` (in a sweep; in the initial pass nothing is assigned yet): weight
// (alpha beta_k + n_dk) (n_kw + eta) / (n_k + V eta) for an existing topic, summed by buckets
// (the word's topics, the document's topics, the smoothing of every topic), and
// alpha root_rest / V for a new topic, which takes a Beta(1, gamma) share of the rest.
void hdp_draw_doc(HdpSamplerState& s, std::size_t d, std::span<const std::uint32_t> doc, bool assigned,
                  HdpPassScratch& p, MultiplicativePcg128& rng);
// Moves each of document d's topic groups of two tokens or more (its tokens of one topic, in the
// order of their first tokens) as a whole: the group is taken out, its table count t is drawn
// given its size, and it goes to a topic absent from the rest of the document with weight
// beta_j^t times the Dirichlet-multinomial predictive of its words, or to a new topic (the
// marginal over the rest of the stick). The draw is exact; it costs the cells of the rows of
// the group's words (the topics they hold are weighed in logarithms from log-gamma tables), and
// the counts change only when the group moves.
void hdp_move_groups(HdpSamplerState& s, std::size_t d, std::span<const std::uint32_t> doc, HdpPassScratch& p,
                     MultiplicativePcg128& rng);
// The working storage of the split-merge moves.
struct HdpSplitMergeScratch {
  std::vector<std::uint64_t> doc_start;  // running token counts: token t is in the document whose range holds it
  struct Token {
    std::uint32_t doc, pos, word;
  };
  std::vector<Token> tokens;             // the tokens of the two topics, in corpus order
  std::vector<std::uint32_t> side;       // per token: 0 for the first topic, 1 for the second
  std::vector<std::size_t> order;        // the tokens by word
  std::vector<std::pair<std::size_t, std::size_t>> units;  // the words' ranges of `order`, in allocation order
  std::vector<std::uint32_t> word_count[2];  // per word, the allocated tokens of each side
  std::vector<std::uint32_t> doc_count[2];   // per document, the same
  std::vector<std::uint32_t> words, docs;    // the words and documents that the tokens touch
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_topic;  // (document, position) of every token, by topic, in corpus order
  std::vector<std::uint64_t> topic_start;    // per topic, the start of its range of by_topic (one past the last topic at the end)
  std::vector<std::uint64_t> next_slot;      // working storage of the listing
};

// Split-merge moves of whole topics, `proposals` of them, each a Metropolis-Hastings step that
// leaves the posterior of the assignments and the stick invariant (the stick's prior gives each
// topic gamma and a density 1 / beta_k; its rest is not touched). Two tokens are drawn
// uniformly from the corpus. On one topic a, a split: a new topic b takes the share 1 - u of
// a's stick weight (u uniform), the first token stays in a and the second goes to b, and the
// rest of a follows in a random order, each part to a or b in proportion to its predictive
// given the parts placed before it (a and b alone). On two topics a and b, a merge of b into a,
// which takes both weights, weighed with the chance of the split that would undo it; the
// merged-away topic keeps a weight of 0 and no tokens until the compaction. The parts are the
// tokens (`ByTokens`) or the words, all tokens of a word going together (`ByWords`: the anchors'
// words must differ, and no merge when a word has tokens in both topics). A split by words
// parts a topic that two sets of words share, which neither a token draw nor a group move does
// (no single token or document group goes alone to a new topic) and a split by tokens rarely
// finds; a merge by tokens joins two topics on the same words. `Both` alternates them, by
// words first.
enum class HdpSplitMerge { ByTokens, ByWords, Both };
void hdp_split_merge(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs, std::size_t proposals,
                     HdpSplitMergeScratch& scratch, MultiplicativePcg128& rng, HdpSplitMerge kind);
// The split-merge proposals of every sweep.
inline constexpr std::size_t kHdpSplitMergeProposals = 8;

// One pass: hdp_begin_pass, then every document's draws, each followed by its group moves when
// `assigned` (a sweep; the initial pass only draws). Polls `progress`, when given, between
// documents (a pass over a large corpus takes seconds).
void hdp_pass(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs, bool assigned, HdpPassScratch& p,
              MultiplicativePcg128& rng, Progress* progress = nullptr);
// A sweep as the fit runs it: the split-merge moves, the pass with its group moves, compaction,
// then hdp_update_globals; the pass polls `progress`, when given.
void hdp_sweep(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs, bool resample_conc,
               HdpPassScratch& pass, HdpSplitMergeScratch& split, MultiplicativePcg128& rng,
               Progress* progress = nullptr);
// Rebuilds the rows and n_k from the assignments and `docs` (K = num_topics).
void hdp_recount(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs);
// Drops the topics without tokens; the survivors keep their order.
void hdp_compact_topics(HdpSamplerState& s);
// Draws the table count of every (document, topic) with tokens (the number of tables among
// n_dk customers of a Chinese restaurant with concentration alpha beta_k) and returns the
// totals m_k per topic.
std::vector<std::uint64_t> hdp_sample_tables(const HdpSamplerState& s, MultiplicativePcg128& rng);
// m, the sum of the m_k (below 2^32: at most one table per token).
std::uint32_t hdp_total_tables(std::span<const std::uint64_t> tables);
// Redraws root_weights and root_rest from Dirichlet(m_1, ..., m_K, gamma).
void hdp_draw_root(HdpSamplerState& s, std::span<const std::uint64_t> tables, MultiplicativePcg128& rng);
// The auxiliary-variable draws of gamma (given K and m, the stick integrated out) and of alpha
// (20 steps given m and the document lengths), under Gamma(1, 1) priors, clamped to
// [1e-3, concentration_max]; m > 0.
void hdp_resample_gamma(HdpSamplerState& s, std::uint32_t m, MultiplicativePcg128& rng);
void hdp_resample_alpha(HdpSamplerState& s, std::uint32_t m, MultiplicativePcg128& rng);
// The global step after a pass: the tables, then (with `resample_conc` and m > 0) gamma, the
// root stick, then alpha; without resampling just the tables and the stick.
void hdp_update_globals(HdpSamplerState& s, bool resample_conc, MultiplicativePcg128& rng);
// Mean over the tokens of `corpus` (the fit's) of ln max(sum_k theta_dk phi_kw, 1e-300), with
// the estimates of hdp_doc_topic and hdp_topic_word; NaN without tokens.
double hdp_log_likelihood(const HdpSamplerState& s, const Corpus& corpus);

// phi_kw = (n_kw + eta) / (n_k + V eta), K x V.
Matrix hdp_topic_word(const HdpSamplerState& s);
// theta_dk = (alpha beta_k + n_dk) normalised over the K topics (unnormalised when the sum is
// not > 0), D x K.
Matrix hdp_doc_topic(const HdpSamplerState& s);
// `num_draws` Dirichlet draws of every document's topic proportions, parameters
// max(alpha beta_k + n_dk, 1e-12), from a generator seeded from seed + 1 (wrapping), as one
// (draws, D, K) array of floats (written in place: no second copy); absent for 0 draws.
// `progress.poll()` runs after every draw.
std::optional<Array3F32> hdp_theta_draws(const HdpSamplerState& s, std::uint64_t seed, std::uint64_t num_draws,
                                              Progress& progress);

// What a fit leaves.
struct HdpFit {
  std::uint64_t num_topics = 0;  // K
  double alpha = 0.1;            // the concentrations at the end of the fit
  double gamma = 0.1;
  Matrix topic_word;             // K x V
  Matrix doc_topic;              // D x K
  Corpus corpus;
  std::vector<HdpTracePoint> trace;
  std::vector<std::string> topic_names;          // "topic_0" ... by default
  std::optional<Array3F32> theta_draws;     // (draws, D, K); never saved
  bool operator==(const HdpFit&) const = default;
};

// The fit's results from the sampler's final state: the estimates, the trace, default topic
// names and `num_draws` theta draws (absent for 0).
HdpFit hdp_fit_result(const HdpSamplerState& s, Corpus corpus, std::uint64_t seed, std::uint64_t num_draws,
                      Progress& progress);

}  // namespace merova
