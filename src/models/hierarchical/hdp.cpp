#include "models/hierarchical/hdp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/numeric/special.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/hierarchical/sweep_checks.hpp"

namespace merova {

namespace {

// A concentration draw kept inside [1e-3, concentration_max].
double clamp_concentration(double x, double concentration_max) {
  return std::min(concentration_max, std::max(1e-3, x));
}

// ln max(x / (x + y), 1e-12) for x + y > 0: the log of an auxiliary Beta draw.
double ln_beta_ratio(double x, double y) { return std::log(std::max(x / (x + y), 1e-12)); }

// Document d's row of n_dk, rebuilt from its assignments into `row` (K entries at least, zero
// on entry); the distinct topics, ascending, go to `topics` when it is given.
void fill_doc_counts(const std::vector<std::uint32_t>& z, std::vector<std::uint32_t>& row,
                     std::vector<std::uint32_t>* topics) {
  if (topics) topics->clear();
  for (std::uint32_t k : z)
    if (row[k]++ == 0 && topics) topics->push_back(k);
  if (topics) std::sort(topics->begin(), topics->end());
}

void clear_doc_counts(const std::vector<std::uint32_t>& z, std::vector<std::uint32_t>& row) {
  for (std::uint32_t k : z) row[k] = 0;
}

// alpha beta_k for every topic: the document-level prior mass of each topic.
void prior_mass(const HdpSamplerState& s, std::vector<double>& out) {
  out.resize(s.num_topics);
  for (std::size_t k = 0; k < s.num_topics; ++k) out[k] = s.alpha * s.root_weights[k];
}

double eta_v(const HdpSamplerState& s) { return s.eta * static_cast<double>(s.num_words); }

// Topic k's terms of the pass caches with n_dk = `nd` (0 between documents); the smoothing
// sum follows its term.
void set_terms(const HdpSamplerState& s, HdpPassScratch& p, std::size_t k, std::uint32_t nd) {
  const double denom = static_cast<double>(s.topic_counts[k]) + eta_v(s);
  const double ab = s.alpha * s.root_weights[k];
  p.smoothing -= p.smooth[k];
  p.smooth[k] = s.eta * ab / denom;
  p.smoothing += p.smooth[k];
  p.coef[k] = (ab + static_cast<double>(nd)) / denom;
  p.doc_term[k] = s.eta * static_cast<double>(nd) / denom;
}

// A birth: a new, empty topic K takes a Beta(share, gamma) part of the rest of the root stick
// (share 1 for a token; t for a group on t tables). Draws Gamma(share), then Gamma(gamma).
void open_topic(HdpSamplerState& s, HdpPassScratch& p, double share, MultiplicativePcg128& rng) {
  const double x = sample_gamma_pcg(share, rng);
  const double y = sample_gamma_pcg(s.gamma, rng);
  const double nu = x + y > 0.0 ? x / (x + y) : 0.5;
  const double beta = s.root_rest * nu;
  s.root_weights.push_back(beta);
  s.root_rest = (1.0 - nu) * s.root_rest;
  s.topic_counts.push_back(0);
  ++s.num_topics;
  p.coef.push_back(s.alpha * beta / eta_v(s));
  p.smooth.push_back(s.eta * p.coef.back());
  p.smoothing += p.smooth.back();
  p.doc_term.push_back(0.0);
  p.doc_counts.push_back(0);
  p.cell_weight.push_back(0.0);
  p.weight.push_back(0.0);
  p.marked.push_back(0);
  p.ln_root.push_back(std::log(beta));
  p.root_cumulative.push_back(p.root_cumulative.empty() ? beta : p.root_cumulative.back() + beta);
  p.root_max = std::max(p.root_max, beta);
}

// ---- word rows ------------------------------------------------------------------------------

constexpr std::uint64_t kCountOne = std::uint64_t{1} << 32;

std::uint32_t topic_of(std::uint64_t cell) { return static_cast<std::uint32_t>(cell); }
std::uint32_t count_of(std::uint64_t cell) { return static_cast<std::uint32_t>(cell >> 32); }

// Adds c tokens of topic k to a row (its cell, else the first free cell, else a new one) and
// moves the cell forward past every smaller one.
void row_add(std::vector<std::uint64_t>& row, std::uint32_t k, std::uint32_t c) {
  std::size_t at = 0;
  const std::size_t len = row.size();
  while (at < len && row[at] != 0 && topic_of(row[at]) != k) ++at;
  if (at == len) row.push_back(0);
  std::uint64_t* r = row.data();
  const std::uint64_t cell = (r[at] == 0 ? std::uint64_t{k} : r[at]) + kCountOne * c;
  while (at > 0 && r[at - 1] < cell) {
    r[at] = r[at - 1];
    --at;
  }
  r[at] = cell;
}

// Takes c tokens of topic k from a row (its cell holds at least c) and moves the cell back past
// every larger one; a cell left without tokens becomes free and goes behind the others.
void row_sub(std::vector<std::uint64_t>& row, std::uint32_t k, std::uint32_t c) {
  std::size_t at = 0;
  const std::size_t len = row.size();
  std::uint64_t* r = row.data();
  while (at < len && r[at] != 0 && topic_of(r[at]) != k) ++at;
  ensure(at < len && r[at] != 0 && count_of(r[at]) >= c, "the word row holds the tokens taken out");
  const std::uint64_t cell = count_of(r[at]) == c ? 0 : r[at] - kCountOne * c;
  while (at + 1 < len && r[at + 1] > cell) {
    r[at] = r[at + 1];
    ++at;
  }
  r[at] = cell;
}

// ---- log-gamma tables ------------------------------------------------------------------------

// ln Gamma(x + offset) for x = 0, 1, ..., grown on demand (the counts of a fit stay below its
// token count); the values depend on the offset alone, so growing never changes one.
[[gnu::noinline]] void grow_ln_gamma(std::vector<double>& table, double offset, std::size_t x) {
  const std::size_t from = table.size();
  table.resize(std::max(x + 1, 2 * from + 64));
  for (std::size_t i = from; i < table.size(); ++i) table[i] = ln_gamma_stirling10(static_cast<double>(i) + offset);
}

inline double ln_gamma_at(std::vector<double>& table, double offset, std::size_t x) {
  if (x >= table.size()) [[unlikely]]
    grow_ln_gamma(table, offset, x);
  return table[x];
}

}  // namespace

std::uint32_t HdpSamplerState::n_kw(std::size_t k, std::size_t w) const {
  for (std::uint64_t cell : word_topics[w]) {
    if (cell == 0) break;
    if (topic_of(cell) == k) return count_of(cell);
  }
  return 0;
}

HdpSettings checked_hdp_settings(HdpSettings s, SettingsFrom from) {
  for (const auto& [name, value] : {std::pair{"alpha", s.alpha}, std::pair{"gamma", s.gamma}})
    if (!positive_finite(value)) refuse_setting(from, "alpha and gamma must be > 0", not_positive_finite(name, value));
  if (!positive_finite(s.beta)) refuse_setting(from, "beta must be > 0", not_positive_finite("beta", s.beta));
  if (!(std::isfinite(s.concentration_max) && s.concentration_max > 1e-3))
    refuse_setting(from,
                   "concentration_max must be finite and > 1e-3 (it is the upper clamp for the resampled "
                   "concentrations, whose lower floor is 1e-3)",
                   fmt("concentration_max {} is not finite and > 1e-3", s.concentration_max));
  return s;
}

std::uint64_t hdp_trace_every(const HdpFitOptions& o) {
  return o.progress_interval > 0 ? o.progress_interval : std::max<std::uint64_t>(o.iters / 50, 1);
}

void hdp_begin_pass(const HdpSamplerState& s, HdpPassScratch& p) {
  const std::size_t K = s.num_topics;
  p.coef.assign(K, 0.0);
  p.smooth.assign(K, 0.0);
  p.doc_term.assign(K, 0.0);
  p.doc_counts.assign(K, 0);
  p.cell_weight.assign(K, 0.0);
  p.weight.assign(K, 0.0);
  p.marked.assign(K, 0);
  p.ln_root.resize(K);
  p.root_cumulative.resize(K);
  p.smoothing = 0.0;
  p.root_max = 0.0;
  double sum = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    set_terms(s, p, k, 0);
    sum += s.root_weights[k];
    p.root_cumulative[k] = sum;
    p.root_max = std::max(p.root_max, s.root_weights[k]);
    p.ln_root[k] = std::log(s.root_weights[k]);
  }
  if (p.table_eta != s.eta || p.table_eta_v != eta_v(s)) {
    p.table_eta = s.eta;
    p.table_eta_v = eta_v(s);
    p.ln_gamma_eta.clear();
    p.ln_gamma_eta_v.clear();
  }
  p.smoothing = 0.0;  // summed again in index order, free of the running updates' rounding
  for (std::size_t k = 0; k < K; ++k) p.smoothing += p.smooth[k];
}

void hdp_draw_doc(HdpSamplerState& s, std::size_t d, std::span<const std::uint32_t> doc, bool assigned,
                  HdpPassScratch& p, MultiplicativePcg128& rng) {
  std::vector<std::uint32_t>& z = s.assignments[d];
  std::vector<std::uint32_t>& listed = p.doc_topics;
  listed.clear();
  double r = 0.0;  // the document bucket: eta n_dk / (n_k + V eta) over its topics
  if (assigned) {
    for (std::uint32_t k : z)
      if (p.doc_counts[k]++ == 0) listed.push_back(k);
    for (std::uint32_t k : listed) {
      set_terms(s, p, k, p.doc_counts[k]);
      r += p.doc_term[k];
    }
  }
  const double new_scale = s.alpha / static_cast<double>(s.num_words);
  constexpr std::uint32_t kNoTopic = 0xffffffffu;
  double* weight = p.cell_weight.data();
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const std::uint32_t w = doc[i];
    std::vector<std::uint64_t>& row_vec = s.word_topics[w];
    std::uint32_t old = kNoTopic;
    if (assigned) {
      old = z[i];
      r -= p.doc_term[old];
      --p.doc_counts[old];
      --s.topic_counts[old];
      set_terms(s, p, old, p.doc_counts[old]);
      r += p.doc_term[old];
      if (p.doc_counts[old] == 0) {
        *std::find(listed.begin(), listed.end(), old) = listed.back();
        listed.pop_back();
      }
    }
    // The word bucket, n_kw (alpha beta_k + n_dk) / (n_k + V eta) over the word's topics, with
    // the token's own cell counted one less; then that cell is decremented in place and moved
    // back past the larger cells (its weight with it), or out of the row when it empties.
    std::uint64_t* row = row_vec.data();
    const std::size_t len = row_vec.size();
    double q = 0.0;
    std::size_t cells = 0, at = len;
    for (; cells < len && row[cells] != 0; ++cells) {
      const std::uint64_t cell = row[cells];
      const std::uint32_t t = topic_of(cell);
      const std::uint32_t mine = t == old ? 1u : 0u;
      if (mine) at = cells;
      const double wt = static_cast<double>(count_of(cell) - mine) * p.coef[t];
      weight[cells] = wt;
      q += wt;
    }
    if (assigned) {
      ensure(at < cells, "the word row holds the token's topic");
      if (count_of(row[at]) == 1) {
        for (; at + 1 < cells; ++at) {
          row[at] = row[at + 1];
          weight[at] = weight[at + 1];
        }
        row[at] = 0;
        --cells;
      } else {
        const std::uint64_t cell = row[at] - kCountOne;
        const double own = weight[at];
        for (; at + 1 < cells && row[at + 1] > cell; ++at) {
          row[at] = row[at + 1];
          weight[at] = weight[at + 1];
        }
        row[at] = cell;
        weight[at] = own;
      }
    }
    if (listed.empty()) r = 0.0;  // no rounding left over from an emptied bucket
    const double fresh = new_scale * s.root_rest;
    double u = uniform01(rng) * (((q + r) + p.smoothing) + fresh);
    std::size_t k = s.num_topics;  // a new topic unless a bucket takes the draw
    if (u < q) {
      // The drawn cell takes the token and moves forward past the smaller cells.
      std::size_t c = 0;
      for (; c + 1 < cells; ++c) {
        u -= weight[c];
        if (u <= 0.0) break;
      }
      k = topic_of(row[c]);
      const std::uint64_t cell = row[c] + kCountOne;
      for (; c > 0 && row[c - 1] < cell; --c) row[c] = row[c - 1];
      row[c] = cell;
    } else {
      if ((u -= q) < r) {
        std::size_t c = 0;
        for (; c + 1 < listed.size(); ++c) {
          u -= p.doc_term[listed[c]];
          if (u <= 0.0) break;
        }
        k = listed[c];
      } else if ((u -= r) < p.smoothing && s.num_topics > 0) {
        k = 0;
        for (; k + 1 < s.num_topics; ++k) {
          u -= p.smooth[k];
          if (u <= 0.0) break;
        }
      } else {
        open_topic(s, p, 1.0, rng);
        weight = p.cell_weight.data();
      }
      row_add(row_vec, static_cast<std::uint32_t>(k), 1);
    }
    z[i] = static_cast<std::uint32_t>(k);
    if (p.doc_counts[k]++ == 0) listed.push_back(static_cast<std::uint32_t>(k));
    ++s.topic_counts[k];
    r -= p.doc_term[k];
    set_terms(s, p, k, p.doc_counts[k]);
    r += p.doc_term[k];
  }
  // Back to the between-documents values.
  for (std::uint32_t k : listed) {
    p.doc_counts[k] = 0;
    p.coef[k] = s.alpha * s.root_weights[k] / (static_cast<double>(s.topic_counts[k]) + eta_v(s));
    p.doc_term[k] = 0.0;
  }
  listed.clear();
}

namespace {

// The destination of a group of `size` tokens of topic k on `tables` tables, weighed as taken out
// of k's counts, whose distinct words and their counts are `p.words`; topics with
// p.doc_counts > 0 (the rest of the document) are not candidates. Returns K for a new topic,
// K + 1 when no candidate has weight.
//
// Topic j weighs beta_j^t prod_i (n_j,w_i + eta + r_i) / (n_j + V eta + i) over the group's
// tokens i (r_i: the copies of w_i before it), a new topic
// root_rest^t Gamma(t) Gamma(gamma + 1) / Gamma(t + gamma) prod_i (eta + r_i) / (V eta + i).
// In logarithms, divided by prod_i (eta + r_i) / (V eta + i) and through log-gamma tables: a
// topic holding none of the group's words weighs beta_j^t D_j with
// D_j = prod_i (V eta + i) / (n_j + V eta + i) <= 1, so the topics whose rows hold a word of the
// group ("touched") are weighed exactly and the others through the bound
// beta_j beta_max^(t-1): a draw from the bound is kept with probability
// (beta_j / beta_max)^(t-1) D_j, else the whole draw starts again. Where the bound is too loose
// to be worth it, every topic is weighed exactly instead; either way the draw is exact.
std::size_t draw_group_topic(const HdpSamplerState& s, HdpPassScratch& p, std::uint32_t k, std::uint32_t size,
                             std::uint32_t tables, double excluded_root, MultiplicativePcg128& rng) {
  const std::size_t K = s.num_topics;
  const double ev = eta_v(s);
  const double t = static_cast<double>(tables);
  auto lg_eta = [&](std::size_t x) { return ln_gamma_at(p.ln_gamma_eta, s.eta, x); };
  auto lg_ev = [&](std::size_t x) { return ln_gamma_at(p.ln_gamma_eta_v, ev, x); };
  // ln D_j from n_j (for k without the group).
  const double base = lg_ev(size) - lg_ev(0);
  auto ln_d = [&](std::size_t j) {
    const std::size_t n = s.topic_counts[j] - (j == k ? size : 0);
    return base - (lg_ev(n + size) - lg_ev(n));
  };
  // The touched topics and the word part of their weights, the sum over their rows' cells of
  // ln prod_{r < c} (n + eta + r) / (eta + r).
  p.touched.clear();
  double touched_root = 0.0;
  for (const auto& [w, c] : p.words) {
    const double own = lg_eta(c) - lg_eta(0);
    for (std::uint64_t cell : s.word_topics[w]) {
      if (cell == 0) break;
      const std::uint32_t j = topic_of(cell);
      if (p.doc_counts[j] > 0) continue;
      if (!p.marked[j]) {
        p.marked[j] = 1;
        p.touched.push_back(j);
        p.weight[j] = 0.0;
        touched_root += s.root_weights[j];
      }
      const std::size_t n = count_of(cell) - (j == k ? c : 0);
      p.weight[j] += (lg_eta(n + c) - lg_eta(n)) - own;
    }
  }
  const double ln_rest = std::log(s.root_rest);  // -inf for an empty rest
  const double fresh = t * ln_rest + (tables == 1 ? 0.0
                                                  : ln_gamma_stirling10(t) + ln_gamma_stirling10(s.gamma + 1.0) -
                                                        ln_gamma_stirling10(t + s.gamma));
  const double total_root = K > 0 ? p.root_cumulative[K - 1] : 0.0;
  const double untouched_root = total_root - touched_root - excluded_root;
  const double ln_root_max = std::log(p.root_max);
  std::size_t pick = K + 1;  // none yet

  if (untouched_root > 1e-9 * total_root && p.root_max > 0.0) {
    // The touched topics and the new one exactly, the others under their bound.
    const std::size_t n = p.touched.size();
    double top = fresh;
    for (std::size_t c = 0; c < n; ++c) {
      const std::uint32_t j = p.touched[c];
      const double x = s.root_weights[j] > 0.0 ? t * p.ln_root[j] + p.weight[j] + ln_d(j) : -INFINITY;
      p.cell_weight[c] = x;
      top = std::max(top, x);
    }
    const double bound = std::log(untouched_root) + (t - 1.0) * ln_root_max;
    top = std::max(top, bound);
    // A weight below e^-50 of the largest is left at 0: all of them together stay below the
    // resolution of the uniform that draws among them.
    double touched_sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
      const double x = p.cell_weight[c] - top;
      p.cell_weight[c] = x > -50.0 ? std::exp(x) : 0.0;
      touched_sum += p.cell_weight[c];
    }
    const double fresh_lin = std::exp(fresh - top);
    const double bound_lin = std::exp(bound - top);
    for (int attempt = 0; attempt < 64 && pick > K; ++attempt) {
      double u = uniform01(rng) * ((touched_sum + fresh_lin) + bound_lin);
      if (u < touched_sum) {
        std::size_t c = 0;
        for (; c + 1 < n; ++c) {
          u -= p.cell_weight[c];
          if (u <= 0.0) break;
        }
        pick = p.touched[c];
      } else if (u - touched_sum < fresh_lin) {
        pick = K;
      } else {
        // An untouched candidate in proportion to beta_j, then kept with its bound's share.
        std::size_t j = K;
        for (int tries = 0; tries < 64 && j == K; ++tries) {
          const double target = uniform01(rng) * total_root;
          j = static_cast<std::size_t>(std::upper_bound(p.root_cumulative.begin(), p.root_cumulative.begin() + K,
                                                        target) - p.root_cumulative.begin());
          if (j >= K || p.doc_counts[j] > 0 || p.marked[j]) j = K;
        }
        if (j == K) break;  // the candidates are too thin among the topics: weigh them all
        const double keep = ln_d(j) + (t - 1.0) * (p.ln_root[j] - ln_root_max);
        if (uniform01(rng) < std::exp(keep)) pick = j;
      }
    }
  }
  if (pick > K) {
    // Every candidate exactly.
    std::vector<double>& score = p.score;
    score.assign(K + 1, -INFINITY);
    for (std::size_t j = 0; j < K; ++j) {
      if (p.doc_counts[j] > 0 || !(s.root_weights[j] > 0.0)) continue;
      score[j] = t * p.ln_root[j] + (p.marked[j] ? p.weight[j] : 0.0) + ln_d(j);
    }
    score[K] = fresh;
    double top = -INFINITY;
    for (double x : score) top = std::max(top, x);
    if (top > -INFINITY) {
      double total = 0.0;
      for (double& x : score) {
        x = std::exp(x - top);
        total += x;
      }
      pick = pick_by_subtraction(score, uniform01(rng) * total);
    }
  }
  for (std::uint32_t j : p.touched) p.marked[j] = 0;
  return pick;
}

}  // namespace

void hdp_move_groups(HdpSamplerState& s, std::size_t d, std::span<const std::uint32_t> doc, HdpPassScratch& p,
                     MultiplicativePcg128& rng) {
  std::vector<std::uint32_t>& z = s.assignments[d];
  if (z.empty()) return;
  std::vector<std::uint64_t>& keys = p.keys;
  keys.resize(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) keys[i] = (std::uint64_t{z[i]} << 32) | doc[i];
  std::sort(keys.begin(), keys.end());
  // The groups, in the order of their first token in the document: an order that the moves
  // themselves cannot change (an order by topic number would depend on where earlier moves put
  // the groups, and the sweep would no longer leave the posterior invariant).
  std::vector<HdpPassScratch::Group>& groups = p.groups;
  groups.clear();
  for (std::size_t begin = 0; begin < keys.size();) {
    std::size_t end = begin;
    while (end < keys.size() && (keys[end] >> 32) == (keys[begin] >> 32)) ++end;
    groups.push_back({static_cast<std::uint32_t>(keys[begin] >> 32), begin, end, 0});
    begin = end;
  }
  for (std::size_t i = z.size(); i-- > 0;) {
    auto at = std::lower_bound(groups.begin(), groups.end(), z[i],
                               [](const HdpPassScratch::Group& a, std::uint32_t k) { return a.topic < k; });
    at->first = i;
  }
  std::sort(groups.begin(), groups.end(),
            [](const HdpPassScratch::Group& a, const HdpPassScratch::Group& b) { return a.first < b.first; });
  for (const HdpPassScratch::Group& g : groups) p.doc_counts[g.topic] = static_cast<std::uint32_t>(g.end - g.begin);
  // The current topics of the groups (they change as groups move) and their stick weights.
  std::vector<std::uint32_t>& now = p.doc_topics;
  now.clear();
  for (const HdpPassScratch::Group& g : groups) now.push_back(g.topic);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const HdpPassScratch::Group& g = groups[gi];
    const std::uint32_t k = now[gi];
    const auto size = static_cast<std::uint32_t>(g.end - g.begin);
    // A group of one token is that token, whose own draw already reaches every topic.
    if (size == 1) continue;
    // Take the group out.
    p.words.clear();
    for (std::size_t i = g.begin; i < g.end; ++i) {
      const auto w = static_cast<std::uint32_t>(keys[i] & 0xffffffffu);
      if (p.words.empty() || p.words.back().first != w) p.words.push_back({w, 0});
      ++p.words.back().second;
    }
    // The group is weighed as taken out of topic k (draw_group_topic subtracts it from k's
    // counts); the counts change only when it moves.
    p.doc_counts[k] = 0;
    // Its table count t given n_dk = size: the first token always opens a table; token i > 0
    // opens one with probability ab / (i + ab).
    const double ab = s.alpha * s.root_weights[k];
    std::uint32_t tables = 1;
    for (std::uint32_t i = 1; i < size; ++i)
      if (ab / (static_cast<double>(i) + ab) > uniform01(rng)) ++tables;
    // The stick weight of the rest of the document's topics, which are not candidates.
    double excluded_root = 0.0;
    for (std::size_t o = 0; o < groups.size(); ++o)
      if (o != gi) excluded_root += s.root_weights[now[o]];
    std::size_t pick = draw_group_topic(s, p, k, size, tables, excluded_root, rng);
    if (pick > s.num_topics) pick = k;  // no weight anywhere (stick weights underflown to 0): stay
    if (pick == s.num_topics) open_topic(s, p, static_cast<double>(tables), rng);
    p.doc_counts[pick] = size;
    now[gi] = static_cast<std::uint32_t>(pick);
    if (pick == k) continue;
    for (const auto& [w, c] : p.words) {
      row_sub(s.word_topics[w], k, c);
      row_add(s.word_topics[w], static_cast<std::uint32_t>(pick), c);
    }
    s.topic_counts[k] -= size;
    s.topic_counts[pick] += size;
    set_terms(s, p, k, 0);
    set_terms(s, p, pick, 0);
    for (std::uint32_t& topic : z)
      if (topic == k) topic = static_cast<std::uint32_t>(pick);
  }
  for (std::uint32_t k : now) p.doc_counts[k] = 0;
  now.clear();
}

namespace {

// The split-merge moves' posterior terms of topics a (side 0) and b (side 1), from the counts of
// the scratch's tokens by side: per side and document lnG(alpha beta + n_dk) - lnG(alpha beta),
// and per side with tokens lnG(V eta) - lnG(n_k + V eta) plus per word lnG(n_kw + eta) -
// lnG(eta). The other topics' terms do not change.
double pair_log_posterior(const HdpSamplerState& s, const HdpSplitMergeScratch& m, const double (&beta)[2]) {
  const double ev = eta_v(s);
  const double ln_ev = ln_gamma_stirling10(ev), ln_eta = ln_gamma_stirling10(s.eta);
  double out = 0.0;
  for (int side = 0; side < 2; ++side) {
    const double ab = s.alpha * beta[side];
    const double ln_ab = ln_gamma_stirling10(ab);
    std::uint64_t n = 0;
    for (std::uint32_t d : m.docs) {
      const std::uint32_t c = m.doc_count[side][d];
      if (c == 0) continue;
      out += ln_gamma_stirling10(ab + static_cast<double>(c)) - ln_ab;
      n += c;
    }
    if (n == 0) continue;
    out += ln_ev - ln_gamma_stirling10(static_cast<double>(n) + ev);
    for (std::uint32_t w : m.words) {
      const std::uint32_t c = m.word_count[side][w];
      if (c > 0) out += ln_gamma_stirling10(static_cast<double>(c) + s.eta) - ln_eta;
    }
  }
  return out;
}

void clear_pair_counts(HdpSplitMergeScratch& m) {
  for (int side = 0; side < 2; ++side) {
    for (std::uint32_t w : m.words) m.word_count[side][w] = 0;
    for (std::uint32_t d : m.docs) m.doc_count[side][d] = 0;
  }
}

void count_token(HdpSplitMergeScratch& m, std::size_t t, std::uint32_t side) {
  ++m.word_count[side][m.tokens[t].word];
  ++m.doc_count[side][m.tokens[t].doc];
}

}  // namespace

void hdp_split_merge(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs, std::size_t proposals,
                     HdpSplitMergeScratch& m, MultiplicativePcg128& rng, HdpSplitMerge kind) {
  const std::size_t D = docs.size(), V = s.num_words;
  m.doc_start.assign(D + 1, 0);
  for (std::size_t d = 0; d < D; ++d) m.doc_start[d + 1] = m.doc_start[d] + docs[d].size();
  const std::uint64_t N = m.doc_start[D];
  if (N < 2) return;
  for (int side = 0; side < 2; ++side) {
    m.word_count[side].assign(V, 0);
    m.doc_count[side].assign(D, 0);
  }
  const double ev = eta_v(s);
  // The tokens by topic, each topic's in corpus order, listed again after every accepted move
  // (`listed_topics` past any topic count marks the list as stale).
  std::size_t listed_topics = ~std::size_t{0};
  const auto list_tokens_by_topic = [&] {
    const std::size_t K = s.num_topics;
    m.topic_start.assign(K + 1, 0);
    for (std::size_t d = 0; d < D; ++d)
      for (std::uint32_t k : s.assignments[d]) ++m.topic_start[k + 1];
    for (std::size_t k = 0; k < K; ++k) m.topic_start[k + 1] += m.topic_start[k];
    m.by_topic.resize(N);
    std::vector<std::uint64_t>& next = m.next_slot;
    next.assign(m.topic_start.begin(), m.topic_start.end() - 1);
    for (std::size_t d = 0; d < D; ++d)
      for (std::size_t i = 0; i < s.assignments[d].size(); ++i)
        m.by_topic[next[s.assignments[d][i]]++] = {static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(i)};
    listed_topics = K;
  };
  auto locate = [&](std::uint64_t t) {
    const std::size_t d =
        static_cast<std::size_t>(std::upper_bound(m.doc_start.begin(), m.doc_start.end(), t) - m.doc_start.begin()) - 1;
    return std::pair<std::size_t, std::size_t>{d, static_cast<std::size_t>(t - m.doc_start[d])};
  };
  for (std::size_t proposal = 0; proposal < proposals; ++proposal) {
    const bool by_words = kind == HdpSplitMerge::ByWords || (kind == HdpSplitMerge::Both && proposal % 2 == 0);
    const std::uint64_t ti = uniform_below(rng, N), tj = uniform_below(rng, N);
    if (ti == tj) continue;
    const auto [di, pi] = locate(ti);
    const auto [dj, pj] = locate(tj);
    const std::uint32_t a = s.assignments[di][pi], b = s.assignments[dj][pj];
    const bool split = a == b;
    // The stick weights of the two sides before the move (`now`) and of the split state
    // (`beta`): a split parts a's weight at a uniform u, a merge joins the two weights, whose
    // split would part them at u = beta_a / (beta_a + beta_b).
    double now[2] = {s.root_weights[a], split ? 0.0 : s.root_weights[b]};
    double beta[2] = {now[0], now[1]};
    double u = 0.0;
    if (split) {
      u = uniform01(rng);
      beta[0] = u * now[0];
      beta[1] = (1.0 - u) * now[0];
      if (!(beta[0] > 0.0 && beta[1] > 0.0)) continue;
    } else {
      u = now[0] / (now[0] + now[1]);
      if (!(u > 0.0 && u < 1.0)) continue;
    }
    // The tokens of the two topics in corpus order, their sides now, and their words and
    // documents.
    m.tokens.clear();
    m.side.clear();
    m.words.clear();
    m.docs.clear();
    if (listed_topics != s.num_topics) list_tokens_by_topic();
    std::size_t anchor_i = 0, anchor_j = 0;
    const auto* ra = m.by_topic.data() + m.topic_start[a];
    const auto* const ra_end = m.by_topic.data() + m.topic_start[a + 1];
    const auto* rb = split ? ra_end : m.by_topic.data() + m.topic_start[b];
    const auto* const rb_end = split ? ra_end : m.by_topic.data() + m.topic_start[b + 1];
    while (ra != ra_end || rb != rb_end) {
      const bool from_a = rb == rb_end || (ra != ra_end && *ra < *rb);
      const auto [d, i] = from_a ? *ra++ : *rb++;
      if (d == di && i == pi) anchor_i = m.tokens.size();
      if (d == dj && i == pj) anchor_j = m.tokens.size();
      const std::uint32_t w = docs[d][i];
      if (m.docs.empty() || m.docs.back() != d) m.docs.push_back(d);
      if (m.word_count[0][w] == 0 && m.word_count[1][w] == 0) m.words.push_back(w);
      const std::uint32_t side = from_a ? 0 : 1;
      m.tokens.push_back({d, i, w});
      m.side.push_back(side);
      count_token(m, m.tokens.size() - 1, side);
    }
    const double before = pair_log_posterior(s, m, now);
    double log_q = 0.0;
    const auto allocate_by_words = [&]() -> bool {
    // The allocation by words: all tokens of one word go to one side, the anchors' words to
    // their anchors' sides, the other words in a random order, each to a side in proportion to
    // the predictive of its tokens given the words placed before it. Drawn for a split; for a
    // merge, the chance of the present sides, none when a word sits on both.
    const std::uint32_t wi = m.tokens[anchor_i].word, wj = m.tokens[anchor_j].word;
    if (wi == wj) {
      clear_pair_counts(m);
      return false;
    }
    m.order.resize(m.tokens.size());
    for (std::size_t t = 0; t < m.tokens.size(); ++t) m.order[t] = t;
    std::sort(m.order.begin(), m.order.end(), [&](std::size_t x, std::size_t y) {
      const auto& tx = m.tokens[x];
      const auto& ty = m.tokens[y];
      return tx.word != ty.word ? tx.word < ty.word : x < y;
    });
    // The words' ranges of `order`, in a random order with the anchors' words first.
    m.units.clear();
    bool pure = true;
    for (std::size_t begin = 0; begin < m.order.size();) {
      std::size_t end = begin;
      const std::uint32_t w = m.tokens[m.order[begin]].word;
      while (end < m.order.size() && m.tokens[m.order[end]].word == w) {
        pure = pure && m.side[m.order[end]] == m.side[m.order[begin]];
        ++end;
      }
      m.units.push_back({begin, end});
      begin = end;
    }
    if (!split && !pure) {
      clear_pair_counts(m);
      return false;
    }
    auto unit_of = [&](std::uint32_t w) {
      return static_cast<std::size_t>(std::find_if(m.units.begin(), m.units.end(), [&](const auto& u) {
                                        return m.tokens[m.order[u.first]].word == w;
                                      }) - m.units.begin());
    };
    std::swap(m.units[0], m.units[unit_of(wi)]);
    std::swap(m.units[1], m.units[unit_of(wj)]);
    for (std::size_t u = m.units.size(); u > 3; --u) std::swap(m.units[u - 1], m.units[2 + uniform_below(rng, u - 2)]);
    clear_pair_counts(m);
    std::uint64_t total[2] = {0, 0};
    for (std::size_t u = 0; u < m.units.size(); ++u) {
      const auto [begin, end] = m.units[u];
      const double c = static_cast<double>(end - begin);
      // ln of the predictive of the word's tokens on each side: its documents' terms, its word
      // term (no token of it placed yet) and the topic's normaliser.
      double ln_pred[2];
      for (int side = 0; side < 2; ++side) {
        const double ab = s.alpha * beta[side];
        double x = ln_gamma_stirling10(c + s.eta) - ln_gamma_stirling10(s.eta) +
                   ln_gamma_stirling10(static_cast<double>(total[side]) + ev) -
                   ln_gamma_stirling10(static_cast<double>(total[side]) + c + ev);
        for (std::size_t t = begin; t < end;) {
          const std::uint32_t d = m.tokens[m.order[t]].doc;
          std::size_t next = t;
          while (next < end && m.tokens[m.order[next]].doc == d) ++next;
          const double n = static_cast<double>(m.doc_count[side][d]);
          x += ln_gamma_stirling10(ab + n + static_cast<double>(next - t)) - ln_gamma_stirling10(ab + n);
          t = next;
        }
        ln_pred[side] = x;
      }
      std::uint32_t side = u == 0 ? 0u : u == 1 ? 1u : m.side[m.order[begin]];
      if (u >= 2) {
        const double top = std::max(ln_pred[0], ln_pred[1]);
        const double p0 = std::exp(ln_pred[0] - top), p1 = std::exp(ln_pred[1] - top);
        if (split) side = uniform01(rng) * (p0 + p1) < p0 ? 0u : 1u;
        log_q += (side == 0 ? ln_pred[0] - top : ln_pred[1] - top) - std::log(p0 + p1);
      }
      for (std::size_t t = begin; t < end; ++t) {
        m.side[m.order[t]] = side;
        count_token(m, m.order[t], side);
      }
      total[side] += end - begin;
    }
      return true;
    };
    const auto allocate_by_tokens = [&]() -> bool {
    // The allocation by tokens: the anchors on their sides, every other token in a random
    // order to a side in proportion to its conditional given the tokens placed before it.
    clear_pair_counts(m);
    m.order.clear();
    for (std::size_t t = 0; t < m.tokens.size(); ++t)
      if (t != anchor_i && t != anchor_j) m.order.push_back(t);
    for (std::size_t t = m.order.size(); t > 1; --t) std::swap(m.order[t - 1], m.order[uniform_below(rng, t)]);
    count_token(m, anchor_i, 0);
    count_token(m, anchor_j, 1);
    if (split) m.side[anchor_j] = 1;
    std::uint64_t total[2] = {1, 1};
    for (std::size_t t : m.order) {
      const HdpSplitMergeScratch::Token& tok = m.tokens[t];
      double weight[2];
      for (int side = 0; side < 2; ++side)
        weight[side] = (s.alpha * beta[side] + static_cast<double>(m.doc_count[side][tok.doc])) *
                       (static_cast<double>(m.word_count[side][tok.word]) + s.eta) /
                       (static_cast<double>(total[side]) + ev);
      const double sum = weight[0] + weight[1];
      if (split) m.side[t] = uniform01(rng) * sum < weight[0] ? 0 : 1;
      const std::uint32_t side = m.side[t];
      log_q += std::log(weight[side] / sum);
      count_token(m, t, side);
      ++total[side];
    }
      return true;
    };
    if (!(by_words ? allocate_by_words() : allocate_by_tokens())) continue;
    // The stick's prior, gamma per topic and 1 / beta_k per topic weight, with the Jacobian
    // beta_a of the parting: gamma / (u (1 - u)) for a split, its inverse for a merge.
    const double ln_stick = std::log(s.gamma) - std::log(u * (1.0 - u));
    double log_accept;
    if (split) {
      log_accept = pair_log_posterior(s, m, beta) - before + ln_stick - log_q;
    } else {
      clear_pair_counts(m);
      for (std::size_t t = 0; t < m.tokens.size(); ++t) count_token(m, t, 0);
      const double merged[2] = {now[0] + now[1], 0.0};
      log_accept = pair_log_posterior(s, m, merged) - before - ln_stick + log_q;
    }
    clear_pair_counts(m);
    if (!(std::log(uniform01(rng)) < log_accept)) continue;
    // Accepted.
    std::uint32_t to = a, from = b;
    if (split) {
      from = a;
      to = static_cast<std::uint32_t>(s.num_topics);
      s.root_weights[a] = beta[0];
      s.root_weights.push_back(beta[1]);
      s.topic_counts.push_back(0);
      ++s.num_topics;
    } else {
      s.root_weights[a] = now[0] + now[1];
      s.root_weights[b] = 0.0;
    }
    for (std::size_t t = 0; t < m.tokens.size(); ++t) {
      if (m.side[t] != 1) continue;
      const HdpSplitMergeScratch::Token& tok = m.tokens[t];
      row_sub(s.word_topics[tok.word], from, 1);
      row_add(s.word_topics[tok.word], to, 1);
      s.assignments[tok.doc][tok.pos] = to;
      --s.topic_counts[from];
      ++s.topic_counts[to];
    }
    listed_topics = ~std::size_t{0};
  }
}

void hdp_sweep(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs, bool resample_conc,
               HdpPassScratch& pass, HdpSplitMergeScratch& split, MultiplicativePcg128& rng, Progress* progress) {
  hdp_split_merge(s, docs, kHdpSplitMergeProposals, split, rng, HdpSplitMerge::Both);
  hdp_pass(s, docs, true, pass, rng, progress);
  hdp_compact_topics(s);
  hdp_update_globals(s, resample_conc, rng);
}

void hdp_recount(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs) {
  s.word_topics.assign(s.num_words, {});
  s.topic_counts.assign(s.num_topics, 0);
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      row_add(s.word_topics[docs[d][i]], s.assignments[d][i], 1);
      ++s.topic_counts[s.assignments[d][i]];
    }
}

void hdp_compact_topics(HdpSamplerState& s) {
  const std::size_t K = s.num_topics;
  std::vector<std::uint32_t> new_index(K, 0);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < K; ++k)
    if (s.topic_counts[k] > 0) new_index[k] = static_cast<std::uint32_t>(kept++);
  if (kept == K) return;
  // The survivors keep their order, so renumbering keeps every row in descending order.
  for (std::vector<std::uint64_t>& row : s.word_topics)
    for (std::uint64_t& cell : row) {
      if (cell == 0) break;
      cell = (cell & ~std::uint64_t{0xffffffffu}) | new_index[topic_of(cell)];
    }
  std::size_t j = 0;
  for (std::size_t k = 0; k < K; ++k) {
    if (s.topic_counts[k] == 0) continue;
    s.topic_counts[j] = s.topic_counts[k];
    s.root_weights[j] = s.root_weights[k];
    ++j;
  }
  s.topic_counts.resize(kept);
  s.root_weights.resize(kept);
  for (auto& z : s.assignments)
    for (std::uint32_t& k : z) k = new_index[k];
  s.num_topics = kept;
}

std::vector<std::uint64_t> hdp_sample_tables(const HdpSamplerState& s, MultiplicativePcg128& rng) {
  const std::size_t K = s.num_topics;
  std::vector<double> mass;
  prior_mass(s, mass);
  std::vector<std::uint64_t> tables(K, 0);
  std::vector<std::uint32_t> row(K, 0), topics;
  for (const auto& z : s.assignments) {
    fill_doc_counts(z, row, &topics);
    for (std::uint32_t k : topics) {
      const double ab = mass[k];
      std::uint64_t c = 0;
      for (std::uint32_t t = 0; t < row[k]; ++t) {
        const double u = uniform01(rng);
        if (ab / (static_cast<double>(t) + ab) > u) ++c;
      }
      tables[k] += std::max<std::uint64_t>(c, 1);
    }
    clear_doc_counts(z, row);
  }
  return tables;
}

std::uint32_t hdp_total_tables(std::span<const std::uint64_t> tables) {
  std::uint64_t m = 0;
  for (std::uint64_t t : tables) m += t;
  return static_cast<std::uint32_t>(m);  // at most one table per token: m < 2^32
}

void hdp_draw_root(HdpSamplerState& s, std::span<const std::uint64_t> tables, MultiplicativePcg128& rng) {
  // The root stick given the tables: Dirichlet(m_1, ..., m_K, gamma).
  const std::size_t K = s.num_topics;
  std::vector<double> g(K);
  for (std::size_t k = 0; k < K; ++k) g[k] = sample_gamma_pcg(static_cast<double>(tables[k]), rng);
  const double rest = sample_gamma_pcg(s.gamma, rng);
  double total = 0.0;
  for (double x : g) total += x;
  total += rest;
  if (!(total > 0.0)) total = 1.0;
  for (std::size_t k = 0; k < K; ++k) s.root_weights[k] = g[k] / total;
  s.root_rest = rest / total;
}

void hdp_resample_gamma(HdpSamplerState& s, std::uint32_t m, MultiplicativePcg128& rng) {
  const double K = static_cast<double>(s.num_topics);
  const double tables = static_cast<double>(m);
  const double x = sample_gamma_pcg(s.gamma + 1.0, rng);
  const double y = sample_gamma_pcg(tables, rng);
  const double rate = x + y > 0.0 ? 1.0 - ln_beta_ratio(x, y) : 1.6931471805599454;
  const double u = uniform01(rng);
  const double shape = u < K / (tables * rate + K) ? K + 1.0 : K;
  s.gamma = clamp_concentration(sample_gamma_pcg(shape, rng) / rate, s.concentration_max);
}

void hdp_resample_alpha(HdpSamplerState& s, std::uint32_t m, MultiplicativePcg128& rng) {
  const double tables = static_cast<double>(m);
  std::vector<double> lengths;
  lengths.reserve(s.assignments.size());
  for (const auto& z : s.assignments) lengths.push_back(static_cast<double>(z.size()));
  for (int iteration = 0; iteration < 20; ++iteration) {
    std::uint64_t flips = 0;
    double log_sum = 0.0;
    for (double n : lengths) {
      if (!(n > 0.0)) continue;
      const double x = sample_gamma_pcg(s.alpha + 1.0, rng);
      const double y = sample_gamma_pcg(n, rng);
      log_sum += x + y > 0.0 ? ln_beta_ratio(x, y) : -0.6931471805599453;
      const double u = uniform01(rng);
      if (u < n / (s.alpha + n)) ++flips;
    }
    const double shape = tables + 1.0 - static_cast<double>(flips);
    const double rate = 1.0 - log_sum;
    if (shape > 0.0 && rate > 0.0)
      s.alpha = clamp_concentration(sample_gamma_pcg(shape, rng) / rate, s.concentration_max);
  }
}

void hdp_update_globals(HdpSamplerState& s, bool resample_conc, MultiplicativePcg128& rng) {
  const std::vector<std::uint64_t> tables = hdp_sample_tables(s, rng);
  const std::uint32_t m = hdp_total_tables(tables);
  const bool resample = resample_conc && m > 0;
  // gamma given the tables with the stick integrated out, and only then the stick given gamma:
  // drawn the other way round, the stick would carry the previous gamma into the next sweep
  // and the pair would not be a draw from its conditional.
  if (resample) hdp_resample_gamma(s, m, rng);
  hdp_draw_root(s, tables, rng);
  if (resample) hdp_resample_alpha(s, m, rng);
}

namespace {

// Document d's theta row, (alpha beta_k + n_dk) / sum, from its n_dk row and the prior mass.
void doc_theta_row(std::span<const double> mass, const std::uint32_t* counts, double* out) {
  const std::size_t K = mass.size();
  double total = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    out[k] = mass[k] + static_cast<double>(counts[k]);
    total += out[k];
  }
  if (total > 0.0)
    for (std::size_t k = 0; k < K; ++k) out[k] /= total;
}

}  // namespace

double hdp_log_likelihood(const HdpSamplerState& s, const Corpus& corpus) {
  // sum_k theta_dk phi_kw = sum_k (alpha beta_k + n_dk) (n_kw + eta) / (n_k + V eta) over the
  // normaliser alpha sum_k beta_k + n_d, summed by the buckets of the token draw: the smoothing
  // of every topic (the same for every token), the document's topics, the word's topics.
  const std::size_t K = s.num_topics;
  const double ev = eta_v(s);
  std::vector<double> mass, inv(K);
  prior_mass(s, mass);
  double smoothing = 0.0, prior_total = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    inv[k] = 1.0 / (static_cast<double>(s.topic_counts[k]) + ev);
    smoothing += s.eta * mass[k] * inv[k];
    prior_total += mass[k];
  }
  std::vector<std::uint32_t> row(K, 0), topics;
  double total = 0.0;
  std::uint64_t tokens = 0;
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const std::vector<std::uint32_t>& z = s.assignments[d];
    if (z.empty()) continue;
    fill_doc_counts(z, row, &topics);
    double doc_part = 0.0;
    for (std::uint32_t k : topics) doc_part += s.eta * static_cast<double>(row[k]) * inv[k];
    const double norm = prior_total + static_cast<double>(z.size());
    for (std::uint32_t w : corpus.docs[d]) {
      double word_part = 0.0;
      for (std::uint64_t cell : s.word_topics[w]) {
        if (cell == 0) break;
        const std::uint32_t k = topic_of(cell);
        word_part += static_cast<double>(count_of(cell)) * (mass[k] + static_cast<double>(row[k])) * inv[k];
      }
      const double p = ((smoothing + doc_part) + word_part) / norm;
      total += std::log(std::max(p, 1e-300));
    }
    clear_doc_counts(z, row);
    tokens += z.size();
  }
  if (tokens == 0) return std::numeric_limits<double>::quiet_NaN();
  return total / static_cast<double>(tokens);
}

Matrix hdp_topic_word(const HdpSamplerState& s) {
  const std::size_t K = s.num_topics, V = s.num_words;
  const double ev = eta_v(s);
  Matrix phi(K, V);
  for (std::size_t k = 0; k < K; ++k) {
    const double denom = static_cast<double>(s.topic_counts[k]) + ev;
    for (std::size_t w = 0; w < V; ++w) phi(k, w) = s.eta / denom;
  }
  for (std::size_t w = 0; w < V; ++w)
    for (std::uint64_t cell : s.word_topics[w]) {
      if (cell == 0) break;
      const std::uint32_t k = topic_of(cell);
      phi(k, w) = (static_cast<double>(count_of(cell)) + s.eta) / (static_cast<double>(s.topic_counts[k]) + ev);
    }
  return phi;
}

Matrix hdp_doc_topic(const HdpSamplerState& s) {
  const std::size_t K = s.num_topics, D = s.assignments.size();
  Matrix theta(D, K);
  std::vector<double> mass;
  prior_mass(s, mass);
  std::vector<std::uint32_t> row(K, 0);
  for (std::size_t d = 0; d < D; ++d) {
    fill_doc_counts(s.assignments[d], row, nullptr);
    doc_theta_row(mass, row.data(), theta.data.data() + d * K);
    clear_doc_counts(s.assignments[d], row);
  }
  return theta;
}

std::optional<Array3F32> hdp_theta_draws(const HdpSamplerState& s, std::uint64_t seed, std::uint64_t num_draws,
                                              Progress& progress) {
  if (num_draws == 0) return std::nullopt;
  const std::size_t K = s.num_topics, D = s.assignments.size();
  Array3F32 out{num_draws, D, K, {}};
  out.data.resize(checked_size("num_theta_draws", {static_cast<std::size_t>(num_draws), D, K, sizeof(float)},
                               physical_memory_limit()) /
                  sizeof(float));
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(seed + 1);  // wraps at 2^64
  std::vector<double> mass, g(K);
  prior_mass(s, mass);
  std::vector<std::uint32_t> row(K, 0);
  float* values = out.data.data();
  for (std::uint64_t t = 0; t < num_draws; ++t) {
    for (std::size_t d = 0; d < D; ++d) {
      const std::vector<std::uint32_t>& z = s.assignments[d];
      fill_doc_counts(z, row, nullptr);
      double total = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        g[k] = sample_gamma_pcg(std::max(mass[k] + static_cast<double>(row[k]), 1e-12), rng);
        total += g[k];
      }
      clear_doc_counts(z, row);
      if (total > 0.0)
        for (std::size_t k = 0; k < K; ++k) g[k] /= total;
      for (std::size_t k = 0; k < K; ++k) *values++ = static_cast<float>(g[k]);
    }
    progress.poll();
  }
  return out;
}

void hdp_pass(HdpSamplerState& s, std::span<const std::vector<std::uint32_t>> docs, bool assigned, HdpPassScratch& p,
              MultiplicativePcg128& rng, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  hdp_begin_pass(s, p);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(8 * (s.num_topics + 1) * (docs[d].size() + 1));
    hdp_draw_doc(s, d, docs[d], assigned, p, rng);
    if (assigned) hdp_move_groups(s, d, docs[d], p, rng);
  }
}

HdpSamplerState fit_hdp(const Corpus& corpus, const HdpSettings& settings, const HdpFitOptions& o,
                        MultiplicativePcg128& rng, Progress& progress) {
  const std::size_t V = corpus.num_words();
  if (V == 0) throw_value_error("fit_hdp: vocabulary size must be positive");
  checked_token_count(corpus, "HDP");

  HdpSamplerState s;
  s.num_words = V;
  s.eta = settings.beta;
  s.alpha = settings.alpha;
  s.gamma = settings.gamma;
  s.concentration_max = settings.concentration_max;
  s.assignments.resize(corpus.docs.size());
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) s.assignments[d].assign(corpus.docs[d].size(), 0);

  s.word_topics.resize(V);

  HdpPassScratch scratch;
  hdp_pass(s, corpus.docs, false, scratch, rng, &progress);
  hdp_update_globals(s, false, rng);
  // A trace point (K, the per-token log-likelihood and the concentrations) every trace_every
  // sweeps and after the last; no reports.
  struct Hooks {
    HdpSamplerState& s;
    const Corpus& corpus;
    HdpPassScratch& scratch;
    HdpSplitMergeScratch split;
    MultiplicativePcg128& rng;
    bool resample_conc;
    Progress& progress;
    void sweep(std::uint64_t) { hdp_sweep(s, corpus.docs, resample_conc, scratch, split, rng, &progress); }
    double trace_value(std::uint64_t) { return hdp_log_likelihood(s, corpus); }
    void traced(std::uint64_t sweep, double ll) {
      s.trace.push_back(HdpTracePoint{sweep, s.num_topics, ll, s.alpha, s.gamma});
    }
  } hooks{s, corpus, scratch, {}, rng, settings.resample_conc, progress};
  GibbsSchedule schedule = schedule_of(settings, o);
  schedule.check_every = hdp_trace_every(o);
  schedule.trace_last = true;
  run_gibbs_schedule<GibbsStep::Trace>(schedule, hooks, progress);
  return s;
}

HdpFit hdp_fit_result(const HdpSamplerState& s, Corpus corpus, std::uint64_t seed, std::uint64_t num_draws,
                      Progress& progress) {
  HdpFit f;
  f.num_topics = s.num_topics;
  f.alpha = s.alpha;
  f.gamma = s.gamma;
  f.topic_word = hdp_topic_word(s);
  f.doc_topic = hdp_doc_topic(s);
  f.trace = s.trace;
  f.topic_names = default_topic_names(s.num_topics);
  f.theta_draws = hdp_theta_draws(s, seed, num_draws, progress);
  f.corpus = std::move(corpus);
  return f;
}

}  // namespace merova
