// HLDA: hierarchical LDA. Topics sit in a tree of fixed depth L grown and shrunk by the nested
// Chinese restaurant process (concentration gamma); every document follows one root-to-leaf
// path and each of its tokens takes one level of that path, under a per-level Dirichlet or the
// two-parameter GEM stick-breaking prior. The collapsed Gibbs sampler redraws, document after
// document, the document's path (over every existing path and every new branch) and then each
// token's level. Driven by one ChaCha8; results depend on the seed alone, never on the thread
// count (threads only share the candidates' scores of a path draw).
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/parallel.hpp"
#include "core/base/progress.hpp"
#include "core/base/team_choice.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/chacha.hpp"

namespace merova {

// The constructor's settings (checked by the class). `alpha` holds one value per level.
struct HldaSettings {
  std::uint64_t depth = 3;
  double gamma = 1.0;
  double beta = 0.01;
  std::vector<double> alpha = std::vector<double>(3, 0.1);
  std::string level_prior = "dirichlet";  // or "gem"
  double gem_mean = 0.5;
  double gem_scale = 100.0;
  std::uint64_t seed = 13;
  bool operator==(const HldaSettings&) const = default;
};

// The per-token level prior: one alpha per level, or GEM(mean, scale).
struct LevelPrior {
  bool gem = false;
  std::vector<double> alpha;  // L values when !gem
  double gem_mean = 0.5, gem_scale = 100.0;
};

LevelPrior level_prior_of(const HldaSettings& settings);

inline constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

struct HldaNode {
  std::size_t parent = kNoParent;      // kNoParent for the root only
  std::vector<std::size_t> children;   // in the order they were attached
  std::size_t slot = 0;                // the node's slot in its level's word counts
  std::size_t level = 0;
  std::uint32_t num_docs = 0;          // documents whose path passes through the node
  std::uint32_t num_tokens = 0;        // sum of the node's word counts
  std::vector<std::uint32_t> docs;     // those documents, in no particular order
  // The node's nested-CRP log terms, ln(num_docs / (parent's num_docs + gamma)) and
  // ln(gamma / (num_docs + gamma)), with the counts they were computed from: recomputed only
  // when a count differs, so they always equal a fresh evaluation.
  double log_share = 0.0, log_branch = 0.0;
  std::uint32_t share_docs = 0, share_parent_docs = 0, branch_docs = 0;
  bool share_known = false, branch_known = false;
  bool changed = false;                // counts changed since a path draw last copied them
};

// One word's count at one node, named by the node's slot in its level.
struct SlotCount {
  std::uint32_t slot, count;
};

// The word counts of the nodes of one level, word by word: each word's row lists the slots of
// the nodes holding it with their counts (never 0), in no particular order. A document's words
// so lead straight to the nodes that hold them, a few contiguous entries each, and all counts
// of a level take room in proportion to what they hold, not to words times nodes. A node keeps
// its slot for life; the slot of a pruned node (every count 0 by then) is reused. The root's
// level holds one node only: its counts are a plain array by word (`root`), its rows empty.
struct HldaLevelCounts {
  std::vector<std::vector<SlotCount>> rows;  // V, at levels below the root
  std::vector<std::uint32_t> root;           // V, at the root's level
  bool is_root = false;
  std::size_t used = 0;                      // slots handed out so far (the highest plus one)
  std::vector<std::size_t> free;             // released slots, the last released reused first

  std::uint32_t count(std::uint32_t w, std::size_t slot) const {
    if (is_root) return root[w];
    for (const SlotCount& e : rows[w])
      if (e.slot == slot) return e.count;
    return 0;
  }
  // k more (fewer) tokens of word w at the slot.
  void add(std::uint32_t w, std::size_t slot, std::uint32_t k = 1) {
    if (is_root) {
      root[w] += k;
      return;
    }
    std::vector<SlotCount>& row = rows[w];
    for (SlotCount& e : row)
      if (e.slot == slot) {
        e.count += k;
        return;
      }
    row.push_back({static_cast<std::uint32_t>(slot), k});
  }
  void remove(std::uint32_t w, std::size_t slot, std::uint32_t k = 1);
};

// A node as a path draw's walk over the pre-order reads it: a copy of its level, slot, counts
// and cached nested-CRP log terms (see HldaNode), kept in pre-order so that the walk reads
// contiguous memory.
struct CandidateNode {
  std::uint32_t level = 0, slot = 0, num_docs = 0, num_tokens = 0;
  std::uint32_t share_docs = 0, share_parent_docs = 0, branch_docs = 0;
  bool share_known = false, branch_known = false;
  double log_share = 0.0, log_branch = 0.0;
};

// The sampler state of one fit. Node ids are positions in `nodes`, always dense: removing a
// node moves the last node into its place. `doc_slots[d][l]` is the position of document d in
// the `docs` list of its level-l node, so a node's documents can be renamed or dropped without
// scanning every path.
struct HldaTree {
  std::vector<HldaNode> nodes;
  std::vector<HldaLevelCounts> level_counts;  // L
  std::vector<std::vector<std::size_t>> doc_paths;    // L ids per document once placed
  std::vector<std::vector<std::uint32_t>> doc_levels;  // one level per token
  std::vector<std::vector<std::uint32_t>> doc_slots;   // L entries per placed document
  std::vector<std::vector<std::uint32_t>> doc_word_order;  // per document, its tokens by word
  std::vector<double> lgamma_word;   // lnG(n + beta), n = 0 .. tokens + longest document
  std::vector<double> lgamma_total;  // lnG(n + V beta)
  LevelPrior level_prior;
  std::size_t num_words = 0;  // V
  std::size_t depth = 0;      // L
  double gamma = 1.0, beta = 0.01;
  // The node ids in pre-order (children in `children` order), the order of the path
  // candidates, with each node's position in it and its copy for the walk: listed again by
  // the first path draw after a node was added or removed. Between listings the nodes whose
  // counts changed (their `changed` flag set, their ids in `changed_nodes`) are copied again.
  std::vector<std::size_t> preorder;
  std::vector<std::uint32_t> position;  // by node id
  std::vector<CandidateNode> candidates;  // by position
  std::vector<std::size_t> changed_nodes;
  bool preorder_valid = false;
};

// Node k's counts changed: its copy for the walk is refreshed before the next path draw.
inline void mark_changed(HldaTree& tree, std::size_t k) {
  HldaNode& node = tree.nodes[k];
  if (!node.changed) {
    node.changed = true;
    tree.changed_nodes.push_back(k);
  }
}

// Builds the tables, the root and every document's initial levels (floor(u L) mod L per token)
// and path (drawn level by level from the nested CRP over the documents placed before it).
// ValueErrors before any work: 2^32 tokens or more, tables or paths too large to allocate.
// Polls `progress`, when given, as it goes.
HldaTree init_hlda_tree(const Corpus& corpus, const HldaSettings& settings, ChaCha8& rng,
                        Progress* progress = nullptr);

// Word w's count at node k, and one token of word w added to or taken from node k.
inline std::uint32_t node_word_count(const HldaTree& tree, std::size_t k, std::uint32_t w) {
  const HldaNode& node = tree.nodes[k];
  return tree.level_counts[node.level].count(w, node.slot);
}
inline void add_node_word(HldaTree& tree, std::size_t k, std::uint32_t w) {
  HldaNode& node = tree.nodes[k];
  tree.level_counts[node.level].add(w, node.slot);
  ++node.num_tokens;
  mark_changed(tree, k);
}
inline void remove_node_word(HldaTree& tree, std::size_t k, std::uint32_t w) {
  HldaNode& node = tree.nodes[k];
  tree.level_counts[node.level].remove(w, node.slot);
  --node.num_tokens;
  mark_changed(tree, k);
}

// A new node below `parent` at `level` (zero counts, no documents), appended to the nodes and
// to the parent's children; its id is returned.
std::size_t add_node(HldaTree& tree, std::size_t parent, std::size_t level);

// Puts document d on the path `doc_paths[d]` with the levels `doc_levels[d]`: it becomes a
// customer of every node of the path and its tokens join their nodes' counts.
void place_document(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc);

// Adds `sign` (+1 or -1) of document d's tokens to the counts of the nodes at their levels.
void update_path_counts(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, int sign);

// One path candidate: the existing nodes of levels 0 .. num_existing - 1 (the path from the
// root down to `last`), new nodes below them, and the nested-CRP log prior.
struct PathCandidate {
  std::size_t last = 0;
  std::size_t num_existing = 0;
  double log_prior = 0.0;
};

// The values a candidate's score adds to its log prior, level by level: node[k] for an
// existing node k, fresh[l] for a new node at level l.
struct PathValues {
  std::span<const double> node, fresh;
};

struct PathCandidates {
  std::vector<PathCandidate> list;
  std::vector<double> scores;  // with values: log_prior + the values of levels 0 .. L - 1, in order
  // Scratch of the listing: the nodes still to visit (id, level, running log prior) and the
  // ids above the current one.
  struct Visit {
    std::size_t node, level;
    double log_prior;
  };
  std::vector<Visit> stack;
  std::vector<std::size_t> prefix;
};

// Every candidate path of the current tree, in pre-order from the root: an inner node's
// new-branch candidate, then the candidates below its children in `children` order; a leaf
// stands for its own path. One candidate per node. With `values`, each candidate's score as
// well. The nodes' cached prior terms are brought up to date on the way.
void enumerate_paths(HldaTree& tree, PathCandidates& out, const PathValues* values = nullptr);

// The existing nodes of candidate `c`, root first.
void candidate_nodes(const HldaTree& tree, const PathCandidate& c, std::vector<std::size_t>& out);

// One level's words of a document: distinct word ids in increasing order with their counts.
struct LevelWords {
  std::span<const std::uint32_t> words;
  std::span<const std::uint32_t> counts;
  std::uint64_t total = 0;  // n_l
};

// The log marginal likelihood of `words` under existing node k, and under a new empty node;
// 0 for no words. Both by table lookup: the tables hold lnG at exactly the arguments a direct
// evaluation would use, so the values are the same.
double node_log_marginal(const HldaTree& tree, std::size_t k, const LevelWords& words);
double new_node_log_marginal(const HldaTree& tree, const LevelWords& words);

// Removes every node that the removal of document d left without documents and children
// (never the root), the smallest such id first each time; the last node moves into the freed
// id and every reference to it (its parent's children entry, its children's parent, the
// documents' paths, d's old path included) follows. Only the nodes on d's old path are
// examined: between documents every other node has a document.
void prune_empty_nodes(HldaTree& tree, std::size_t d);

// Scratch of one document's update, reused across documents.
struct HldaScratch {
  std::vector<std::size_t> level_fill;                // list lengths while the lists are built
  std::vector<std::uint32_t> words, counts;           // the per-level lists, level after level
  std::vector<std::size_t> level_begin;               // L + 1 offsets into words/counts
  std::vector<std::uint64_t> level_totals;            // n_l
  std::vector<std::vector<double>> slot_values;       // per level, the word sums of every slot
  std::vector<std::uint32_t> seen_slots, seen_index;  // a level's slots holding its words
  std::vector<double> seen_values, seen_terms;
  std::vector<double> new_values, scores, weights;
  double max_score = 0.0;                             // the largest of `scores`
  std::vector<double> suffix;                         // S_l of the GEM level weights
  std::vector<std::uint64_t> level_counts;            // n_l during the level draws
  // The level draws' table: the document's distinct words, each token's place among them, and
  // per (distinct word, level) the tree's counts without the document and as the draws go.
  std::vector<std::uint32_t> doc_words, token_word, base_counts, word_counts, path_tokens;
  // The walk over the path candidates (the tree's pre-order): per level, the nodes, running
  // log priors and values of the path at hand; the stack of the pre-order's listing.
  std::vector<std::size_t> order_stack;
  std::vector<std::size_t> path_nodes;
  std::vector<double> path_prior, path_values;
  std::vector<const double*> level_slot_values;  // per level, slot_values[l].data()
  std::vector<double> block_max;                  // the largest score of each block on a team
  // Work (candidates times levels) below which a path draw's scores and weights stay on the
  // calling thread. Above it `team_choice` decides: every document's draw starts a team of its
  // own, which pays only for trees of many thousands of nodes, or on an idle machine whose
  // threads still spin from the last draw, and loses to one thread where they sleep or must
  // wait for a core behind other jobs.
  double min_team_work = kMinTeamWork;
  TeamChoice team_choice;
};

// Takes document d out of the tree: its counts, its customers, then the prune.
void remove_document(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc);

// The scores of document d's path candidates (the document already removed) into s.scores, in
// the order of enumerate_paths, whose candidate i ends at node tree.preorder[i]: the same
// numbers as enumerate_paths gives with node_log_marginal and new_node_log_marginal as values.
// `num_threads` as for resample_path.
void path_scores(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, std::uint64_t num_threads,
                 HldaScratch& s);

// Draws document d's path (the document already removed) from all candidates and puts the
// document back on it. `num_threads` >= 2 lets the candidates' scores and weights of a large
// draw go to a team of that many threads (capped at the machine's) where `scratch.team_choice`
// finds it faster; the scores, and so the draw, are the same either way.
void resample_path(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, ChaCha8& rng,
                   std::uint64_t num_threads, HldaScratch& scratch);

// The prior part g_l of a token's level weights, from the document's other tokens per level
// (`n`, L entries): ln(n_l + alpha_l) under a Dirichlet; under GEM(m, pi) the truncated
// stick-breaking posterior (stop at l with (n_l + m pi) / (S_l + pi), go past it with
// (S_(l+1) + (1 - m) pi) / (S_l + pi), the last level takes the rest; S_l = n_l + ... + n_(L-1)).
// `suffix` is scratch.
void level_log_weights(const LevelPrior& prior, std::span<const std::uint64_t> n, std::vector<double>& suffix,
                       std::span<double> out);

// Redraws the level of each token of document d in order.
void resample_levels(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, ChaCha8& rng,
                     HldaScratch& scratch);

// `iters` sweeps over the documents in order (remove, path, levels), each followed by a poll and
// progress.report(s, iters, {}), and polling between its documents. A throw from `progress`
// ends the sweeps and propagates.
void fit_hlda(std::span<const std::vector<std::uint32_t>> docs, HldaTree& tree, ChaCha8& rng, std::uint64_t iters,
              std::uint64_t num_threads, Progress& progress);

// What a fit leaves (node ids as the sampler left them).
struct HldaFit {
  Matrix topic_word;  // N x V, row k = (n_kw + beta) / (n_k + V beta)
  std::vector<std::uint64_t> node_levels;
  std::vector<std::int64_t> node_parents;  // -1 for the root
  std::vector<std::vector<std::uint64_t>> doc_paths;
  Corpus corpus;
  std::vector<std::string> topic_names;  // "topic_{}" per node
  bool operator==(const HldaFit&) const = default;
};

// The estimates read out of a tree.
HldaFit hlda_estimates(const HldaTree& tree);

// The whole fit on `corpus` (at least one document): a ChaCha8 keyed from the seed, the tree,
// `iters` sweeps, the estimates. Internal errors for settings the class refuses (depth < 2, a
// Dirichlet prior without one alpha per level).
HldaFit fit_hlda_model(Corpus corpus, const HldaSettings& settings, std::uint64_t iters, std::uint64_t num_threads,
                       Progress& progress);

}  // namespace merova
