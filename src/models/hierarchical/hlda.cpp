#include "models/hierarchical/hlda.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/exp_batch.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/hierarchical/sweep_checks.hpp"

namespace merova {

namespace {

// Index of a draw from unnormalised log weights `scores`: M = the largest, the weights
// exp(score - M) summed in order into T, then r = u T less each weight in order until r <= 0
// (the last index when rounding keeps r above 0). `weights` receives the exponentials.
std::size_t draw_from_log_weights(std::span<const double> scores, std::vector<double>& weights, double u) {
  const std::size_t n = scores.size();
  double m = scores[0];
  for (std::size_t i = 1; i < n; ++i)
    if (scores[i] > m) m = scores[i];
  weights.resize(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = std::exp(scores[i] - m);
    total += weights[i];
  }
  double r = u * total;
  for (std::size_t i = 0; i < n; ++i) {
    r -= weights[i];
    if (r <= 0.0) return i;
  }
  return n - 1;
}

// A slot of `level` for a new node: a released one (its counts are all 0), else the next unused.
std::size_t take_slot(HldaTree& tree, std::size_t level) {
  HldaLevelCounts& c = tree.level_counts[level];
  if (!c.free.empty()) {
    const std::size_t slot = c.free.back();
    c.free.pop_back();
    return slot;
  }
  return c.used++;
}

// Document d becomes a customer of every node of its path.
void seat_document(HldaTree& tree, std::size_t d) {
  std::vector<std::uint32_t>& slots = tree.doc_slots[d];
  const std::vector<std::size_t>& path = tree.doc_paths[d];
  slots.resize(path.size());
  for (std::size_t l = 0; l < path.size(); ++l) {
    HldaNode& node = tree.nodes[path[l]];
    slots[l] = static_cast<std::uint32_t>(node.docs.size());
    node.docs.push_back(static_cast<std::uint32_t>(d));
    ++node.num_docs;
    mark_changed(tree, path[l]);
  }
}

void unseat_document(HldaTree& tree, std::size_t d) {
  const std::vector<std::size_t>& path = tree.doc_paths[d];
  for (std::size_t l = 0; l < path.size(); ++l) {
    HldaNode& node = tree.nodes[path[l]];
    ensure(node.num_docs > 0 && !node.docs.empty(), "a path's nodes count its document");
    const std::uint32_t slot = tree.doc_slots[d][l], last = node.docs.back();
    node.docs[slot] = last;
    tree.doc_slots[last][l] = slot;
    node.docs.pop_back();
    --node.num_docs;
    mark_changed(tree, path[l]);
  }
}

bool prunable(const HldaNode& node) { return node.level != 0 && node.num_docs == 0 && node.children.empty(); }

// Removes node k (no documents, no children): out of its parent's children, the last node j
// into its place, every reference to j renamed k (the paths through j from j's document list,
// and `current`, the removed document's old path).
void remove_node(HldaTree& tree, std::size_t k, std::vector<std::size_t>& current) {
  ensure(tree.nodes[k].num_tokens == 0, "a node without documents holds no tokens");
  tree.level_counts[tree.nodes[k].level].free.push_back(tree.nodes[k].slot);
  std::vector<std::size_t>& siblings = tree.nodes[tree.nodes[k].parent].children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), k), siblings.end());
  const std::size_t j = tree.nodes.size() - 1;
  if (k != j) {
    tree.nodes[k] = std::move(tree.nodes[j]);
    HldaNode& moved = tree.nodes[k];
    for (std::size_t& c : tree.nodes[moved.parent].children)
      if (c == j) c = k;
    for (std::size_t c : moved.children) tree.nodes[c].parent = k;
    for (std::uint32_t doc : moved.docs) tree.doc_paths[doc][moved.level] = k;
    for (std::size_t& id : current)
      if (id == j) id = k;
  }
  tree.nodes.pop_back();
  tree.preorder_valid = false;
}

// Document d's token positions in increasing word order: `doc_word_order[d]`, sorted again
// only when the words along it are no longer in order.
const std::vector<std::uint32_t>& word_order(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc) {
  const std::size_t n = doc.size();
  std::vector<std::uint32_t>& order = tree.doc_word_order[d];
  bool sorted = order.size() == n;  // `order` is always a permutation of its length
  for (std::size_t k = 1; sorted && k < n; ++k) sorted = doc[order[k - 1]] <= doc[order[k]];
  if (!sorted) {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return doc[a] < doc[b]; });
  }
  return order;
}

// The per-level word lists of document d: its tokens taken in increasing word order, each
// appended to its level's list, or counted in it when its word is that list's last.
void level_word_lists(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, HldaScratch& s) {
  const std::size_t L = tree.depth, n = doc.size();
  const std::vector<std::uint32_t>& levels = tree.doc_levels[d];
  const std::vector<std::uint32_t>& order = word_order(tree, d, doc);
  // Level l's list is built from offset n_0 + ... + n_(l-1) of the buffers (room for n_l
  // distinct words), then the lists are packed.
  s.level_totals.assign(L, 0);
  for (std::uint32_t z : levels) ++s.level_totals[z];
  s.level_fill.resize(L);
  s.level_begin.resize(L + 1);
  for (std::size_t l = 0, at = 0; l < L; ++l) {
    s.level_begin[l] = at;
    s.level_fill[l] = 0;
    at += s.level_totals[l];
  }
  s.words.resize(n);
  s.counts.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = order[k], w = doc[i], l = levels[i];
    std::size_t& fill = s.level_fill[l];
    const std::size_t at = s.level_begin[l] + fill;
    if (fill > 0 && s.words[at - 1] == w) {
      ++s.counts[at - 1];
    } else {
      s.words[at] = w;
      s.counts[at] = 1;
      ++fill;
    }
  }
  std::size_t packed = 0;
  for (std::size_t l = 0; l < L; ++l) {
    const std::size_t from = s.level_begin[l];
    s.level_begin[l] = packed;
    for (std::size_t j = 0; j < s.level_fill[l]; ++j, ++packed) {
      s.words[packed] = s.words[from + j];
      s.counts[packed] = s.counts[from + j];
    }
  }
  s.level_begin[L] = packed;
}

LevelWords words_of_level(const HldaScratch& s, std::size_t l) {
  const std::size_t b = s.level_begin[l], e = s.level_begin[l + 1];
  return LevelWords{std::span<const std::uint32_t>(s.words).subspan(b, e - b),
                    std::span<const std::uint32_t>(s.counts).subspan(b, e - b), s.level_totals[l]};
}

}  // namespace

void HldaLevelCounts::remove(std::uint32_t w, std::size_t slot, std::uint32_t k) {
  if (is_root) {
    ensure(root[w] >= k, "a word count removed below 0");
    root[w] -= k;
    return;
  }
  std::vector<SlotCount>& row = rows[w];
  for (SlotCount& e : row)
    if (e.slot == slot) {
      ensure(e.count >= k, "a word count removed below 0");
      if ((e.count -= k) == 0) {
        e = row.back();
        row.pop_back();
      }
      return;
    }
  throw InternalError("a word count removed below 0");
}

std::size_t add_node(HldaTree& tree, std::size_t parent, std::size_t level) {
  const std::size_t id = tree.nodes.size();
  HldaNode node;
  node.parent = parent;
  node.level = level;
  node.slot = take_slot(tree, level);
  tree.nodes.push_back(std::move(node));
  tree.nodes[parent].children.push_back(id);
  tree.preorder_valid = false;
  return id;
}

LevelPrior level_prior_of(const HldaSettings& settings) {
  LevelPrior p;
  p.gem = settings.level_prior == "gem";
  if (!p.gem) p.alpha = settings.alpha;
  p.gem_mean = settings.gem_mean;
  p.gem_scale = settings.gem_scale;
  return p;
}

void place_document(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc) {
  seat_document(tree, d);
  update_path_counts(tree, d, doc, +1);
}

void update_path_counts(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, int sign) {
  const std::vector<std::size_t>& path = tree.doc_paths[d];
  const std::vector<std::uint32_t>& levels = tree.doc_levels[d];
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (sign > 0) add_node_word(tree, path[levels[i]], doc[i]);
    else remove_node_word(tree, path[levels[i]], doc[i]);
  }
}

HldaTree init_hlda_tree(const Corpus& corpus, const HldaSettings& settings, ChaCha8& rng, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  const std::size_t D = corpus.num_docs(), V = corpus.num_words();
  ensure(settings.depth >= 2, "hLDA needs depth >= 2");
  HldaTree tree;
  tree.level_prior = level_prior_of(settings);
  ensure(tree.level_prior.gem || tree.level_prior.alpha.size() == settings.depth,
         "Dirichlet level prior needs one alpha per level");
  const std::uint64_t tokens = checked_token_count(corpus, "HLDA");
  if (D > UINT32_MAX) throw_value_error("data has too many documents (at most 4294967295)");
  // Sizes before any allocation: the two lnG tables, the paths and the nodes' word counts.
  const std::size_t memory = physical_memory_limit();
  if (settings.depth > UINT32_MAX) throw_value_error("depth is too large to allocate");
  const std::size_t L = settings.depth;
  std::size_t longest = 0;
  for (const auto& doc : corpus.docs) longest = std::max(longest, doc.size());
  const std::size_t table = static_cast<std::size_t>(tokens) + longest + 1;
  checked_size("data", {table, 2 * sizeof(double)}, memory);
  checked_size("depth", {D + 1, L, sizeof(std::size_t) + sizeof(std::uint32_t)}, memory);
  checked_size("depth", {L, std::max<std::size_t>(V, 1), sizeof(std::vector<SlotCount>)}, memory);

  tree.num_words = V;
  tree.depth = L;
  tree.gamma = settings.gamma;
  tree.beta = settings.beta;
  const double vb = static_cast<double>(V) * settings.beta;
  tree.lgamma_word.resize(table);
  tree.lgamma_total.resize(table);
  for (std::size_t n = 0; n < table; ++n) {
    polls.spend(64);
    tree.lgamma_word[n] = ln_gamma_stirling10(static_cast<double>(n) + settings.beta);
    tree.lgamma_total[n] = ln_gamma_stirling10(static_cast<double>(n) + vb);
  }
  tree.level_counts.resize(L);
  tree.level_counts[0].is_root = true;
  tree.level_counts[0].root.assign(V, 0);
  for (std::size_t l = 1; l < L; ++l) tree.level_counts[l].rows.resize(V);
  HldaNode root;
  root.slot = take_slot(tree, 0);
  tree.nodes.push_back(std::move(root));
  tree.doc_paths.resize(D);
  tree.doc_slots.resize(D);
  tree.doc_levels.resize(D);
  tree.doc_word_order.resize(D);
  for (std::size_t d = 0; d < D; ++d) tree.doc_levels[d].assign(corpus.docs[d].size(), 0);

  const double levels = static_cast<double>(L);
  std::vector<double> weights;
  for (std::size_t d = 0; d < D; ++d) {
    polls.spend(16 * (corpus.docs[d].size() + 1) * L);
    for (std::uint32_t& z : tree.doc_levels[d])
      z = static_cast<std::uint32_t>(static_cast<std::size_t>(uniform01(rng) * levels) % L);
    std::vector<std::size_t>& path = tree.doc_paths[d];
    path.assign(1, 0);
    std::size_t v = 0;
    for (std::size_t l = 1; l < L; ++l) {
      const HldaNode& node = tree.nodes[v];
      const std::size_t n = node.children.size();
      const double m = static_cast<double>(node.num_docs) + tree.gamma;
      weights.resize(n + 1);
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        weights[i] = static_cast<double>(tree.nodes[node.children[i]].num_docs) / m;
        s += weights[i];
      }
      weights[n] = tree.gamma / m;
      s += weights[n];
      double r = uniform01(rng) * s;
      std::size_t pick = n;
      for (std::size_t i = 0; i <= n; ++i) {
        r -= weights[i];
        if (r <= 0.0) {
          pick = i;
          break;
        }
      }
      v = pick < n ? node.children[pick] : add_node(tree, v, l);
      path.push_back(v);
    }
    place_document(tree, d, corpus.docs[d]);
  }
  return tree;
}

void enumerate_paths(HldaTree& tree, PathCandidates& out, const PathValues* values) {
  out.list.clear();
  out.scores.clear();
  ensure(!tree.nodes.empty() && tree.nodes[0].level == 0, "tree must have a root");
  const std::size_t L = tree.depth;
  const double gamma = tree.gamma;
  auto& stack = out.stack;
  auto& prefix = out.prefix;
  stack.assign(1, {0, 0, 0.0});
  prefix.clear();
  auto emit = [&](std::size_t num_existing, double log_prior) {
    out.list.push_back({prefix.back(), num_existing, log_prior});
    if (!values) return;
    double score = log_prior;
    for (std::size_t l = 0; l < L; ++l) score += l < num_existing ? values->node[prefix[l]] : values->fresh[l];
    out.scores.push_back(score);
  };
  while (!stack.empty()) {
    const PathCandidates::Visit at = stack.back();
    stack.pop_back();
    prefix.resize(at.level);
    prefix.push_back(at.node);
    HldaNode& a = tree.nodes[at.node];
    if (at.level + 1 == L) {
      emit(L, at.log_prior);
      continue;
    }
    const double m = static_cast<double>(a.num_docs) + gamma;
    if (!a.branch_known || a.branch_docs != a.num_docs) {
      a.log_branch = std::log(gamma / m);
      a.branch_docs = a.num_docs;
      a.branch_known = true;
    }
    emit(at.level + 1, at.log_prior + a.log_branch);
    // Children pushed last to first, so they are visited in `children` order.
    for (std::size_t i = a.children.size(); i-- > 0;) {
      HldaNode& b = tree.nodes[a.children[i]];
      if (!b.share_known || b.share_docs != b.num_docs || b.share_parent_docs != a.num_docs) {
        b.log_share = std::log(static_cast<double>(b.num_docs) / m);
        b.share_docs = b.num_docs;
        b.share_parent_docs = a.num_docs;
        b.share_known = true;
      }
      stack.push_back({a.children[i], at.level + 1, at.log_prior + b.log_share});
    }
  }
}

void candidate_nodes(const HldaTree& tree, const PathCandidate& c, std::vector<std::size_t>& out) {
  out.resize(c.num_existing);
  std::size_t id = c.last;
  for (std::size_t l = c.num_existing; l-- > 0;) {
    out[l] = id;
    id = tree.nodes[id].parent;
  }
}

double node_log_marginal(const HldaTree& tree, std::size_t k, const LevelWords& w) {
  if (w.total == 0) return 0.0;
  const HldaNode& node = tree.nodes[k];
  const double* lgw = tree.lgamma_word.data();
  ensure(node.num_tokens + w.total < tree.lgamma_total.size(), "lnGamma table index in range");
  double value = 0.0;
  for (std::size_t i = 0; i < w.words.size(); ++i) {
    const std::uint32_t n = node_word_count(tree, k, w.words[i]);
    value += lgw[n + w.counts[i]] - lgw[n];
  }
  return value + (tree.lgamma_total[node.num_tokens] - tree.lgamma_total[node.num_tokens + w.total]);
}

double new_node_log_marginal(const HldaTree& tree, const LevelWords& w) {
  if (w.total == 0) return 0.0;
  // lnG(c + beta) - lnG(beta) per word, then lnG(V beta) - lnG(n + V beta): entries c, 0 and n
  // of the tables (c <= n <= the longest document).
  const double* lgw = tree.lgamma_word.data();
  double value = 0.0;
  for (std::uint32_t c : w.counts) value += lgw[c] - lgw[0];
  return value + (tree.lgamma_total[0] - tree.lgamma_total[w.total]);
}

void prune_empty_nodes(HldaTree& tree, std::size_t d) {
  // Only nodes of the removed document's path can have lost their last document; `current`
  // follows their ids as nodes move. Among them the smallest prunable id goes first, as a
  // scan of every id from 0 would find it.
  std::vector<std::size_t>& current = tree.doc_paths[d];
  for (;;) {
    std::size_t k = kNoParent;
    for (std::size_t id : current)
      if (id < tree.nodes.size() && prunable(tree.nodes[id])) k = std::min(k, id);
    if (k == kNoParent) return;
    remove_node(tree, k, current);
  }
}

void remove_document(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc) {
  update_path_counts(tree, d, doc, -1);
  unseat_document(tree, d);
  prune_empty_nodes(tree, d);
}

namespace {

CandidateNode candidate_of(const HldaNode& n) {
  return CandidateNode{.level = static_cast<std::uint32_t>(n.level),
                       .slot = static_cast<std::uint32_t>(n.slot),
                       .num_docs = n.num_docs,
                       .num_tokens = n.num_tokens,
                       .share_docs = n.share_docs,
                       .share_parent_docs = n.share_parent_docs,
                       .branch_docs = n.branch_docs,
                       .share_known = n.share_known,
                       .branch_known = n.branch_known,
                       .log_share = n.log_share,
                       .log_branch = n.log_branch};
}

// The tree's pre-order with the nodes' copies for the walk: listed again when a node was added
// or removed since the last listing, else the copies of the nodes whose counts changed renewed.
void list_preorder(HldaTree& tree, HldaScratch& s) {
  ensure(!tree.nodes.empty() && tree.nodes[0].level == 0, "tree must have a root");
  if (tree.preorder_valid) {
    for (std::size_t k : tree.changed_nodes) {
      HldaNode& node = tree.nodes[k];
      CandidateNode& c = tree.candidates[tree.position[k]];
      c.num_docs = node.num_docs;
      c.num_tokens = node.num_tokens;
      node.changed = false;
    }
    tree.changed_nodes.clear();
    return;
  }
  tree.preorder.clear();
  s.order_stack.assign(1, 0);
  while (!s.order_stack.empty()) {
    const std::size_t k = s.order_stack.back();
    s.order_stack.pop_back();
    tree.preorder.push_back(k);
    const std::vector<std::size_t>& children = tree.nodes[k].children;
    for (std::size_t i = children.size(); i-- > 0;) s.order_stack.push_back(children[i]);
  }
  const std::size_t N = tree.nodes.size();
  tree.position.resize(N);
  tree.candidates.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    HldaNode& node = tree.nodes[tree.preorder[i]];
    tree.position[tree.preorder[i]] = static_cast<std::uint32_t>(i);
    tree.candidates[i] = candidate_of(node);
    node.changed = false;
  }
  tree.changed_nodes.clear();
  tree.preorder_valid = true;
}

// The word part of every node's value (node_log_marginal without the lnG(n_k + V beta) terms),
// by level and slot, into s.slot_values: each slot sums its words' terms in increasing word
// order, lgG[n_kw + c_w] - lgG[n_kw], as node_log_marginal does. A slot holding none of the
// level's words (the common case deep in the tree) sums the terms of zero counts, the word part
// of a new node's value, so that sum is taken once for all of them. The others are found from
// the words' rows and add their terms word after word, all slots in step: a word's term is the
// zero-count one in every slot but those its row names.
void slot_values(const HldaTree& tree, HldaScratch& s) {
  const std::size_t L = tree.depth;
  s.slot_values.resize(L);
  const double* lgw = tree.lgamma_word.data();
  for (std::size_t l = 0; l < L; ++l) {
    const HldaLevelCounts& c = tree.level_counts[l];
    std::vector<double>& acc = s.slot_values[l];
    acc.resize(c.used);
    const LevelWords lw = words_of_level(s, l);
    if (lw.total == 0) continue;
    if (c.is_root) {
      double value = 0.0;
      for (std::size_t i = 0; i < lw.words.size(); ++i) {
        const std::uint32_t n = c.root[lw.words[i]];
        value += lgw[n + lw.counts[i]] - lgw[n];
      }
      acc.assign(c.used, value);
      continue;
    }
    double unseen = 0.0;
    for (std::uint32_t add : lw.counts) unseen += lgw[add] - lgw[0];
    std::fill(acc.begin(), acc.end(), unseen);
    // The slots holding any of the words, numbered in the order they are met.
    s.seen_index.resize(c.used, 0);  // slot -> its number + 1, 0 for none
    s.seen_slots.clear();
    for (std::uint32_t w : lw.words)
      for (const SlotCount& e : c.rows[w])
        if (s.seen_index[e.slot] == 0) {
          s.seen_slots.push_back(e.slot);
          s.seen_index[e.slot] = static_cast<std::uint32_t>(s.seen_slots.size());
        }
    const std::size_t seen = s.seen_slots.size(), m = lw.words.size();
    if (seen == 0) continue;
    s.seen_values.assign(seen, 0.0);
    s.seen_terms.resize(seen);
    double* __restrict values = s.seen_values.data();
    double* __restrict terms = s.seen_terms.data();
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t add = lw.counts[i];
      std::fill_n(terms, seen, lgw[add] - lgw[0]);
      for (const SlotCount& e : c.rows[lw.words[i]]) terms[s.seen_index[e.slot] - 1] = lgw[e.count + add] - lgw[e.count];
      for (std::size_t j = 0; j < seen; ++j) values[j] += terms[j];
    }
    for (std::size_t j = 0; j < seen; ++j) {
      acc[s.seen_slots[j]] = values[j];
      s.seen_index[s.seen_slots[j]] = 0;
    }
  }
}

// The cached log term of a candidate's node, or a fresh one (then kept with the copy and with
// the node itself, for the next listing of the pre-order).
double share_term(HldaTree& tree, CandidateNode& a, std::size_t i, std::uint32_t parent_docs) {
  if (!a.share_known || a.share_docs != a.num_docs || a.share_parent_docs != parent_docs) {
    a.log_share = std::log(static_cast<double>(a.num_docs) / (static_cast<double>(parent_docs) + tree.gamma));
    a.share_docs = a.num_docs;
    a.share_parent_docs = parent_docs;
    a.share_known = true;
    HldaNode& node = tree.nodes[tree.preorder[i]];
    node.log_share = a.log_share;
    node.share_docs = a.share_docs;
    node.share_parent_docs = a.share_parent_docs;
    node.share_known = true;
  }
  return a.log_share;
}

double branch_term(HldaTree& tree, CandidateNode& a, std::size_t i) {
  if (!a.branch_known || a.branch_docs != a.num_docs) {
    a.log_branch = std::log(tree.gamma / (static_cast<double>(a.num_docs) + tree.gamma));
    a.branch_docs = a.num_docs;
    a.branch_known = true;
    HldaNode& node = tree.nodes[tree.preorder[i]];
    node.log_branch = a.log_branch;
    node.branch_docs = a.branch_docs;
    node.branch_known = true;
  }
  return a.log_branch;
}

// The candidates are the pre-order, one per node: a node at the last level stands for its own
// path, any other for a new branch below it. Walking the pre-order keeps, per level, the
// running nested-CRP log prior and the value of the path's node there, so each score takes the
// same terms in the same order as enumerate_paths with node_log_marginal values.
// The walk over candidates [begin, end), the path state (per level: the running log prior, the
// node's value and its position) given for the ancestors of candidate `begin`; returns the
// largest score. kL is the depth when it is fixed at compile time (the level loops unroll and
// the state stays in registers), 0 for any depth.
template <std::size_t kL>
double walk_candidates(HldaTree& tree, const HldaScratch& s, double* scores, std::size_t begin, std::size_t end,
                       double* prior_state, double* values_state, std::size_t* path_state) {
  const std::size_t L = kL != 0 ? kL : tree.depth;
  const double* const* const slot_value = s.level_slot_values.data();
  const double* const fresh = s.new_values.data();
  const std::uint64_t* const totals = s.level_totals.data();
  CandidateNode* const cand = tree.candidates.data();
  const double* const lgt = tree.lgamma_total.data();
  const std::size_t table = tree.lgamma_total.size();
  double top = -std::numeric_limits<double>::infinity();
  // The value of a node at level l: 0 without words there, else its slot's word part and the
  // lnG(n_k + V beta) terms.
  auto value_of = [&](const CandidateNode& a, std::size_t l) {
    const std::uint64_t n = totals[l];
    if (n == 0) return 0.0;
    ensure(a.num_tokens + n < table, "lnGamma table index in range");
    return slot_value[l][a.slot] + (lgt[a.num_tokens] - lgt[a.num_tokens + n]);
  };
  if constexpr (kL != 0) {
    // Each level's entry is written and read under a test against the level, which the
    // unrolled loops turn into registers.
    double prior[kL], values[kL];
    std::size_t on_path[kL];
    for (std::size_t j = 0; j < kL; ++j) prior[j] = prior_state[j], values[j] = values_state[j], on_path[j] = path_state[j];
    for (std::size_t i = begin; i < end; ++i) {
      CandidateNode& a = cand[i];
      const std::size_t l = a.level;
      double score = 0.0;
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kL; ++j) {
        if (j != l) continue;
        on_path[j] = i;
        if (j == 0) prior[0] = 0.0;
        else prior[j] = prior[j - 1] + share_term(tree, a, i, cand[on_path[j - 1]].num_docs);
        values[j] = value_of(a, j);
        score = prior[j];
        if (j + 1 < kL) score += branch_term(tree, a, i);
      }
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kL; ++j) score += j <= l ? values[j] : fresh[j];
      scores[i] = score;
      if (score > top) top = score;
    }
  } else {
    double* const prior = prior_state;
    double* const values = values_state;
    std::size_t* const on_path = path_state;
    for (std::size_t i = begin; i < end; ++i) {
      CandidateNode& a = cand[i];
      const std::size_t l = a.level;
      on_path[l] = i;
      prior[l] = l == 0 ? 0.0 : prior[l - 1] + share_term(tree, a, i, cand[on_path[l - 1]].num_docs);
      values[l] = value_of(a, l);
      double score = prior[l];
      if (l + 1 < L) score += branch_term(tree, a, i);
      for (std::size_t j = 0; j < L; ++j) score += j <= l ? values[j] : fresh[j];
      scores[i] = score;
      if (score > top) top = score;
    }
  }
  return top;
}

// The path state of the ancestors of candidate `begin` as the walk from the root leaves it there:
// the same log priors (each computed afresh, not read from the caches, which the walk over
// another block may be writing) and values.
void path_state_at(const HldaTree& tree, const HldaScratch& s, std::size_t begin, double* prior, double* values,
                   std::size_t* on_path) {
  const std::size_t level = tree.candidates[begin].level;
  std::size_t id = tree.preorder[begin];
  for (std::size_t l = level; l-- > 0;) {
    id = tree.nodes[id].parent;
    on_path[l] = tree.position[id];
  }
  for (std::size_t l = 0; l < level; ++l) {
    const CandidateNode& a = tree.candidates[on_path[l]];
    if (l == 0) {
      prior[0] = 0.0;
    } else {
      const double parent_docs = static_cast<double>(tree.candidates[on_path[l - 1]].num_docs);
      prior[l] = prior[l - 1] + std::log(static_cast<double>(a.num_docs) / (parent_docs + tree.gamma));
    }
    const std::uint64_t n = s.level_totals[l];
    values[l] = n == 0 ? 0.0
                       : s.slot_values[l][a.slot] +
                             (tree.lgamma_total[a.num_tokens] - tree.lgamma_total[a.num_tokens + n]);
  }
}

// Candidates per block of a path draw's scores on a team: the blocks, and so the scores, do not
// depend on the team's size.
constexpr std::size_t kCandidateBlock = 256;

// The scores of the path candidates of the document whose level word lists `s` holds, the
// document already taken out of the tree, into s.scores, their largest into s.max_score. With a
// team (`team` >= 2) the pre-order is cut into blocks, each walked from the path state at its
// start on a thread of its own; every score is the same number either way.
void score_paths(HldaTree& tree, HldaScratch& s, std::int64_t team) {
  const std::size_t L = tree.depth;
  s.new_values.resize(L);
  for (std::size_t l = 0; l < L; ++l) s.new_values[l] = new_node_log_marginal(tree, words_of_level(s, l));
  slot_values(tree, s);
  list_preorder(tree, s);
  const std::size_t N = tree.preorder.size();
  s.scores.resize(N);
  s.level_slot_values.resize(L);
  for (std::size_t l = 0; l < L; ++l) s.level_slot_values[l] = s.slot_values[l].data();
  auto walk = [&](std::size_t begin, std::size_t end, double* prior, double* values, std::size_t* on_path) {
    double* scores = s.scores.data();
    switch (L) {
      case 2: return walk_candidates<2>(tree, s, scores, begin, end, prior, values, on_path);
      case 3: return walk_candidates<3>(tree, s, scores, begin, end, prior, values, on_path);
      case 4: return walk_candidates<4>(tree, s, scores, begin, end, prior, values, on_path);
      default: return walk_candidates<0>(tree, s, scores, begin, end, prior, values, on_path);
    }
  };
  const std::size_t blocks = (N + kCandidateBlock - 1) / kCandidateBlock;
  if (team < 2 || blocks < 2) {
    s.path_prior.assign(L, 0.0);
    s.path_values.assign(L, 0.0);
    s.path_nodes.assign(L, 0);
    s.max_score = walk(0, N, s.path_prior.data(), s.path_values.data(), s.path_nodes.data());
    return;
  }
  s.block_max.resize(blocks);
  parallel_for(
      blocks,
      [&](std::size_t b) {
        std::vector<double> prior(L, 0.0), values(L, 0.0);
        std::vector<std::size_t> on_path(L, 0);
        const std::size_t begin = b * kCandidateBlock, end = std::min(N, begin + kCandidateBlock);
        path_state_at(tree, s, begin, prior.data(), values.data(), on_path.data());
        s.block_max[b] = walk(begin, end, prior.data(), values.data(), on_path.data());
      },
      team);
  double top = -std::numeric_limits<double>::infinity();
  for (double m : s.block_max)
    if (m > top) top = m;
  s.max_score = top;
}

}  // namespace

namespace {

// The draw among the scored candidates, over exp(score - M) in candidate order (exp_batch:
// within 2 ulp of exp; the scores become those weights in place): document d's path becomes the
// chosen node's path from the root, then new nodes down to the last level. Nothing is seated.
// With a team the exponentials are taken block by block on it, to the same numbers.
void choose_path(HldaTree& tree, std::size_t d, ChaCha8& rng, HldaScratch& s, std::int64_t team) {
  const std::size_t L = tree.depth, N = s.scores.size();
  const std::size_t blocks = (N + kCandidateBlock - 1) / kCandidateBlock;
  double total = 0.0;
  if (team < 2 || blocks < 2) {
    total = exp_shifted_sum(s.scores, s.max_score);
  } else {
    // The same exponentials block by block on the team, then their sum in order.
    parallel_for(
        blocks,
        [&](std::size_t b) {
          const std::size_t begin = b * kCandidateBlock, end = std::min(N, begin + kCandidateBlock);
          for (std::size_t i = begin; i < end; ++i) s.scores[i] -= s.max_score;
          exp_batch(std::span<double>(s.scores).subspan(begin, end - begin));
        },
        team);
    for (double w : s.scores) total += w;
  }
  const std::size_t pick = pick_by_subtraction(s.scores, uniform01(rng) * total);
  const std::size_t last = tree.preorder[pick];
  const std::size_t existing = tree.nodes[last].level + 1;
  std::vector<std::size_t>& path = tree.doc_paths[d];
  path.resize(existing);
  for (std::size_t l = existing, id = last; l-- > 0; id = tree.nodes[id].parent) path[l] = id;
  for (std::size_t l = existing; l < L; ++l) path.push_back(add_node(tree, path.back(), l));
}

// Adds (sign +1) or takes out (-1) the words of the level lists in `s` at the nodes of `path`,
// each (word, count) pair at once: the same counts as update_path_counts token by token.
void apply_level_words(HldaTree& tree, const std::vector<std::size_t>& path, const HldaScratch& s, int sign) {
  for (std::size_t l = 0; l < tree.depth; ++l) {
    const std::uint64_t total = s.level_totals[l];
    if (total == 0) continue;
    HldaNode& node = tree.nodes[path[l]];
    HldaLevelCounts& c = tree.level_counts[l];
    const LevelWords lw = words_of_level(s, l);
    for (std::size_t j = 0; j < lw.words.size(); ++j) {
      if (sign > 0) c.add(lw.words[j], node.slot, lw.counts[j]);
      else c.remove(lw.words[j], node.slot, lw.counts[j]);
    }
    if (sign > 0) node.num_tokens += static_cast<std::uint32_t>(total);
    else node.num_tokens -= static_cast<std::uint32_t>(total);
    mark_changed(tree, path[l]);
  }
}

// Document d's path drawn (its level word lists in `s`, the document taken out; nothing is
// seated). `num_threads` >= 2 lets the candidates' scores and weights go to a team of that many
// threads (capped at the machine's) when there are many of them and `s.team_choice` finds the
// team faster; the draw is the same either way.
void draw_path(HldaTree& tree, std::size_t d, ChaCha8& rng, std::uint64_t num_threads, HldaScratch& s) {
  const double work = static_cast<double>(tree.nodes.size() * tree.depth);
  const std::int64_t team = num_threads >= 2 ? thread_request(num_threads, work, s.min_team_work) : 1;
  auto draw = [&](bool on_team) {
    const std::int64_t threads = on_team ? team : 1;
    score_paths(tree, s, threads);
    choose_path(tree, d, rng, s, threads);
  };
  if (team >= 2)
    s.team_choice.run(work, draw);
  else
    draw(false);
}

}  // namespace

void path_scores(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, std::uint64_t num_threads,
                 HldaScratch& s) {
  level_word_lists(tree, d, doc, s);
  const double work = static_cast<double>(tree.nodes.size() * tree.depth);
  score_paths(tree, s, num_threads >= 2 ? thread_request(num_threads, work, s.min_team_work) : 1);
}

void resample_path(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, ChaCha8& rng,
                   std::uint64_t num_threads, HldaScratch& s) {
  level_word_lists(tree, d, doc, s);
  draw_path(tree, d, rng, num_threads, s);
  place_document(tree, d, doc);
}

void level_log_weights(const LevelPrior& prior, std::span<const std::uint64_t> n, std::vector<double>& suffix,
                       std::span<double> out) {
  const std::size_t L = n.size();
  if (!prior.gem) {
    for (std::size_t l = 0; l < L; ++l) out[l] = std::log(static_cast<double>(n[l]) + prior.alpha[l]);
    return;
  }
  const double m = prior.gem_mean, pi = prior.gem_scale;
  suffix.assign(L + 1, 0.0);  // S_L = 0
  for (std::size_t l = L; l-- > 0;) suffix[l] = suffix[l + 1] + static_cast<double>(n[l]);
  double a = 0.0;  // A_l, the log of going past levels 0 .. l - 1
  for (std::size_t l = 0; l < L; ++l) {
    out[l] = l + 1 < L ? std::log(static_cast<double>(n[l]) + m * pi) - std::log(suffix[l] + pi) + a : a;
    a = a + std::log(suffix[l + 1] + (1.0 - m) * pi) - std::log(suffix[l] + pi);
  }
}

namespace {

// The level draws of document d, seated on its path with its words not yet counted there: its
// word counts at its path's nodes are read once into a table (distinct words by levels) that
// holds them as the tree would with the document's tokens in place, the draws run on the table,
// and the words are then added with their final levels. Each draw sees the counts that the
// token-by-token removal and addition would show, so the draws are the same.
void draw_levels(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, ChaCha8& rng, HldaScratch& s) {
  const std::size_t L = tree.depth, n = doc.size();
  const std::vector<std::size_t>& path = tree.doc_paths[d];
  std::vector<std::uint32_t>& levels = tree.doc_levels[d];
  const LevelPrior& prior = tree.level_prior;
  const double beta = tree.beta, vb = static_cast<double>(tree.num_words) * beta;
  // The distinct words in increasing order and each token's place among them.
  const std::vector<std::uint32_t>& order = word_order(tree, d, doc);
  s.token_word.resize(n);
  s.doc_words.clear();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t w = doc[order[k]];
    if (s.doc_words.empty() || s.doc_words.back() != w) s.doc_words.push_back(w);
    s.token_word[order[k]] = static_cast<std::uint32_t>(s.doc_words.size() - 1);
  }
  const std::size_t m = s.doc_words.size();
  s.base_counts.resize(m * L);
  for (std::size_t l = 0; l < L; ++l) {
    const HldaLevelCounts& c = tree.level_counts[l];
    const std::size_t slot = tree.nodes[path[l]].slot;
    for (std::size_t j = 0; j < m; ++j) s.base_counts[j * L + l] = c.count(s.doc_words[j], slot);
  }
  s.word_counts = s.base_counts;
  s.level_counts.assign(L, 0);
  s.path_tokens.resize(L);
  for (std::size_t l = 0; l < L; ++l) s.path_tokens[l] = tree.nodes[path[l]].num_tokens;
  for (std::size_t i = 0; i < n; ++i) {
    ++s.word_counts[s.token_word[i] * L + levels[i]];
    ++s.level_counts[levels[i]];
    ++s.path_tokens[levels[i]];
  }
  std::vector<std::uint64_t>& nl = s.level_counts;
  s.scores.resize(L);
  s.weights.resize(L);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t* counts = s.word_counts.data() + s.token_word[i] * L;
    const std::uint32_t z = levels[i];
    --nl[z], --counts[z], --s.path_tokens[z];
    std::uint32_t drawn;
    if (!prior.gem) {
      // The weights themselves, (n_l + alpha_l) (n_kw + beta) / (n_k + V beta): the
      // exponentials of the log weights up to rounding, without a logarithm or exponential.
      double total = 0.0;
      for (std::size_t l = 0; l < L; ++l) {
        s.weights[l] = ((static_cast<double>(nl[l]) + prior.alpha[l]) * (static_cast<double>(counts[l]) + beta)) /
                       (static_cast<double>(s.path_tokens[l]) + vb);
        total += s.weights[l];
      }
      drawn = static_cast<std::uint32_t>(pick_by_subtraction(s.weights, uniform01(rng) * total));
    } else {
      level_log_weights(prior, nl, s.suffix, s.scores);
      for (std::size_t l = 0; l < L; ++l)
        s.scores[l] += std::log((static_cast<double>(counts[l]) + beta) / (static_cast<double>(s.path_tokens[l]) + vb));
      drawn = static_cast<std::uint32_t>(draw_from_log_weights(s.scores, s.weights, uniform01(rng)));
    }
    levels[i] = drawn;
    ++nl[drawn], ++counts[drawn], ++s.path_tokens[drawn];
  }
  for (std::size_t l = 0; l < L; ++l) {
    HldaNode& node = tree.nodes[path[l]];
    HldaLevelCounts& c = tree.level_counts[l];
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t add = s.word_counts[j * L + l] - s.base_counts[j * L + l];
      if (add > 0) c.add(s.doc_words[j], node.slot, add);
    }
    if (s.path_tokens[l] != node.num_tokens) {
      node.num_tokens = s.path_tokens[l];
      mark_changed(tree, path[l]);
    }
  }
}

// One document's update within a sweep: taken out (its level word lists built once and taken
// out pair by pair), its path drawn, then its levels, as remove_document, resample_path and
// resample_levels do one after another.
void resample_document(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, ChaCha8& rng,
                       std::uint64_t num_threads, HldaScratch& s) {
  level_word_lists(tree, d, doc, s);
  apply_level_words(tree, tree.doc_paths[d], s, -1);
  unseat_document(tree, d);
  prune_empty_nodes(tree, d);
  draw_path(tree, d, rng, num_threads, s);
  seat_document(tree, d);
  draw_levels(tree, d, doc, rng, s);
}

}  // namespace

void resample_levels(HldaTree& tree, std::size_t d, std::span<const std::uint32_t> doc, ChaCha8& rng,
                     HldaScratch& s) {
  update_path_counts(tree, d, doc, -1);
  draw_levels(tree, d, doc, rng, s);
}

void fit_hlda(std::span<const std::vector<std::uint32_t>> docs, HldaTree& tree, ChaCha8& rng, std::uint64_t iters,
              std::uint64_t num_threads, Progress& progress) {
  HldaScratch scratch;
  // Every document resampled per sweep, a report after each.
  struct Hooks {
    std::span<const std::vector<std::uint32_t>> docs;
    HldaTree& tree;
    ChaCha8& rng;
    std::uint64_t num_threads, iters;
    Progress& progress;
    HldaScratch& scratch;
    void sweep(std::uint64_t) {
      PollBudget polls(progress);  // a document's path walks every node of the tree
      for (std::size_t d = 0; d < docs.size(); ++d) {
        polls.spend(16 * (docs[d].size() + 1) * tree.depth + tree.nodes.size());
        resample_document(tree, d, docs[d], rng, num_threads, scratch);
      }
    }
    void report(std::uint64_t s) { progress.report(s, iters, {}); }
  } hooks{docs, tree, rng, num_threads, iters, progress, scratch};
  run_gibbs_schedule<GibbsStep::Report>(GibbsSchedule{.iters = iters, .progress_interval = 1}, hooks, progress);
}

HldaFit hlda_estimates(const HldaTree& tree) {
  const std::size_t N = tree.nodes.size(), V = tree.num_words;
  HldaFit fit;
  fit.topic_word = Matrix(N, V);
  const double vb = static_cast<double>(V) * tree.beta;
  fit.node_levels.resize(N);
  fit.node_parents.resize(N);
  // Rows start at the zero-count value beta / (n_k + V beta); the words each level's rows name
  // then get (n_kw + beta) / (n_k + V beta) at their nodes (found by slot).
  std::vector<std::vector<std::size_t>> node_of_slot(tree.depth);
  for (std::size_t l = 0; l < tree.depth; ++l) node_of_slot[l].assign(tree.level_counts[l].used, kNoParent);
  for (std::size_t k = 0; k < N; ++k) {
    const HldaNode& node = tree.nodes[k];
    node_of_slot[node.level][node.slot] = k;
    const double total = static_cast<double>(node.num_tokens) + vb;
    std::fill_n(fit.topic_word.data.data() + k * V, V, (0.0 + tree.beta) / total);
    fit.node_levels[k] = node.level;
    fit.node_parents[k] = node.parent == kNoParent ? -1 : static_cast<std::int64_t>(node.parent);
  }
  for (std::size_t l = 0; l < tree.depth; ++l) {
    const HldaLevelCounts& c = tree.level_counts[l];
    for (std::size_t w = 0; w < V; ++w) {
      auto set = [&](std::size_t slot, std::uint32_t count) {
        const std::size_t k = node_of_slot[l][slot];
        ensure(k != kNoParent, "a counted slot belongs to a node");
        fit.topic_word.data[k * V + w] =
            (static_cast<double>(count) + tree.beta) / (static_cast<double>(tree.nodes[k].num_tokens) + vb);
      };
      if (c.is_root) {
        if (c.root[w] > 0) set(0, c.root[w]);
      } else {
        for (const SlotCount& e : c.rows[w]) set(e.slot, e.count);
      }
    }
  }
  fit.doc_paths.reserve(tree.doc_paths.size());
  for (const auto& path : tree.doc_paths) fit.doc_paths.emplace_back(path.begin(), path.end());
  fit.topic_names = default_topic_names(N);
  return fit;
}

HldaFit fit_hlda_model(Corpus corpus, const HldaSettings& settings, std::uint64_t iters, std::uint64_t num_threads,
                       Progress& progress) {
  if (corpus.num_docs() == 0) throw_value_error("corpus contains no documents");
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  HldaTree tree = init_hlda_tree(corpus, settings, rng, &progress);
  fit_hlda(corpus.docs, tree, rng, iters, num_threads, progress);
  HldaFit fit = hlda_estimates(tree);
  fit.corpus = std::move(corpus);
  return fit;
}

}  // namespace merova
