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
#include "models/hierarchical/sweep_checks.hpp"
#include "models/hierarchical/word_topic.hpp"

namespace merova {

namespace {

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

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

// Room for one more topic in every word row (doubling the stride, moving each row once).
void reserve_topic(HdpSamplerState& s) {
  if (s.num_topics < s.stride) return;
  const std::size_t stride = std::max<std::size_t>(8, s.stride * 2);
  std::vector<std::uint32_t> grown(checked_size("HDP topics", {static_cast<std::size_t>(s.num_words), stride}), 0);
  for (std::size_t w = 0; w < s.num_words; ++w)
    std::copy_n(s.word_topic_counts.begin() + static_cast<std::ptrdiff_t>(w * s.stride), s.num_topics,
                grown.begin() + static_cast<std::ptrdiff_t>(w * stride));
  s.word_topic_counts = std::move(grown);
  s.stride = stride;
}

// A birth: a new, empty topic K takes a Beta(share, gamma) part of the rest of the root stick
// (share 1 for a token; t for a group on t tables). Draws Gamma(share), then Gamma(gamma).
void open_topic(HdpSamplerState& s, double share, std::vector<std::uint32_t>& doc_counts, MultiplicativePcg128& rng) {
  const double x = sample_gamma_pcg(share, rng);
  const double y = sample_gamma_pcg(s.gamma, rng);
  const double nu = x + y > 0.0 ? x / (x + y) : 0.5;
  reserve_topic(s);
  s.root_weights.push_back(s.root_rest * nu);
  s.root_rest = (1.0 - nu) * s.root_rest;
  s.topic_counts.push_back(0);
  ++s.num_topics;
  if (doc_counts.size() < s.num_topics + 1) doc_counts.resize(s.num_topics + 1, 0);
}

// One pass over every token of the corpus: the initial assignment (`remove` false: nothing is
// assigned yet) or a sweep, where each document's token draws are followed by the moves of its
// topic groups. The K + 1 weights share one buffer, grown with K.
void hdp_pass(HdpSamplerState& s, const Corpus& corpus, bool remove, MultiplicativePcg128& rng) {
  std::vector<double> weights;
  std::vector<std::uint32_t> row(s.num_topics + 1, 0);
  HdpGroupScratch groups;  // its stick logarithms hold for this pass's topic numbering
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const std::vector<std::uint32_t>& doc = corpus.docs[d];
    std::vector<std::uint32_t>& z = s.assignments[d];
    if (remove) fill_doc_counts(z, row, nullptr);
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t w = doc[i];
      if (remove) {
        const std::uint32_t k = z[i];
        --s.word_topic_counts[w * s.stride + k];
        --s.topic_counts[k];
        --row[k];
      }
      hdp_draw_topic(s, d, i, w, row, weights, rng);
    }
    if (remove) hdp_move_groups(s, d, doc, row, groups, rng);
    clear_doc_counts(z, row);
  }
}

}  // namespace

HdpSamplerOptions hdp_sampler_options(const HdpSettings& s, std::uint64_t iters, std::uint64_t progress_interval) {
  HdpSamplerOptions o;
  o.alpha = s.alpha;
  o.gamma = s.gamma;
  o.eta = s.beta;
  o.concentration_max = s.concentration_max;
  o.resample_conc = s.resample_conc;
  o.iters = iters;
  o.trace_every = progress_interval > 0 ? progress_interval : std::max<std::uint64_t>(iters / 50, 1);
  return o;
}

void hdp_draw_topic(HdpSamplerState& s, std::size_t d, std::size_t i, std::uint32_t w,
                    std::vector<std::uint32_t>& doc_counts, std::vector<double>& weights,
                    MultiplicativePcg128& rng) {
  const std::size_t K = s.num_topics;
  if (weights.size() < K + 1) weights.resize(K + 1);
  const double eta_v = s.eta * static_cast<double>(s.num_words);
  const std::uint32_t* nw = s.word_topic_counts.data() + w * s.stride;
  const std::uint32_t* nk = s.topic_counts.data();
  const std::uint32_t* nd = doc_counts.data();
  const double* root = s.root_weights.data();
  const double alpha = s.alpha, eta = s.eta;
  double* p = weights.data();
  // One loop for the weights and their running sum: the divisions overlap the chain of adds.
  double total = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    p[k] = (root[k] * alpha + static_cast<double>(nd[k])) *
           ((static_cast<double>(nw[k]) + eta) / (static_cast<double>(nk[k]) + eta_v));
    total += p[k];
  }
  p[K] = alpha * s.root_rest * (1.0 / static_cast<double>(s.num_words));
  total += p[K];
  const std::size_t k = pick_by_subtraction(std::span<const double>(p, K + 1), uniform01(rng) * total);
  if (k == K) open_topic(s, 1.0, doc_counts, rng);
  ++s.word_topic_counts[w * s.stride + k];
  ++s.topic_counts[k];
  ++doc_counts[k];
  s.assignments[d][i] = static_cast<std::uint32_t>(k);
}

namespace {

// The number of factors the products of a group weight's numerators and denominators take
// before their ratio is folded into its logarithm: every factor lies in [lo, hi], so with
// `chunk` of them each product and their ratio stay inside 2^-1000 .. 2^1000.
std::uint32_t product_chunk(double lo, double hi) {
  const double bits = std::max(1.0, std::log2(std::max(hi, 1.0)) - std::log2(std::min(lo, 1.0)));
  return static_cast<std::uint32_t>(std::max(1.0, std::floor(1000.0 / bits)));
}

}  // namespace

void hdp_move_groups(HdpSamplerState& s, std::size_t d, std::span<const std::uint32_t> doc,
                     std::vector<std::uint32_t>& doc_counts, HdpGroupScratch& g, MultiplicativePcg128& rng) {
  std::vector<std::uint32_t>& z = s.assignments[d];
  if (z.empty()) return;
  g.keys.resize(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) g.keys[i] = (std::uint64_t{z[i]} << 32) | doc[i];
  std::sort(g.keys.begin(), g.keys.end());
  // The groups, in the order of their first token in the document: an order that the moves
  // themselves cannot change (an order by topic number would depend on where earlier moves put
  // the groups, and the sweep would no longer leave the posterior invariant).
  g.groups.clear();
  for (std::size_t begin = 0; begin < g.keys.size();) {
    std::size_t end = begin;
    while (end < g.keys.size() && (g.keys[end] >> 32) == (g.keys[begin] >> 32)) ++end;
    g.groups.push_back({static_cast<std::uint32_t>(g.keys[begin] >> 32), begin, end, 0});
    begin = end;
  }
  for (std::size_t i = z.size(); i-- > 0;) {
    auto at = std::lower_bound(g.groups.begin(), g.groups.end(), z[i],
                               [](const HdpGroupScratch::Group& a, std::uint32_t k) { return a.topic < k; });
    at->first = i;
  }
  std::sort(g.groups.begin(), g.groups.end(),
            [](const HdpGroupScratch::Group& a, const HdpGroupScratch::Group& b) { return a.first < b.first; });
  const double eta = s.eta, eta_v = s.eta * static_cast<double>(s.num_words);
  const double ln_gamma_gamma1 = ln_gamma_stirling10(s.gamma + 1.0);
  for (const HdpGroupScratch::Group& group : g.groups) {
    const std::uint32_t k = group.topic;
    const std::size_t begin = group.begin, end = group.end;
    const auto size = static_cast<std::uint32_t>(end - begin);
    // A group of one token is that token, whose own draw already reaches every topic.
    if (size == 1) continue;
    const std::size_t K = s.num_topics;
    while (g.log_root.size() < K) g.log_root.push_back(std::log(s.root_weights[g.log_root.size()]));

    // Take the group out, then draw its table count t given n_dk = size (the first token
    // always opens a table; token i > 0 opens one with probability ab / (i + ab)).
    for (std::size_t i = begin; i < end; ++i) --s.word_topic_counts[(g.keys[i] & 0xffffffffu) * s.stride + k];
    s.topic_counts[k] -= size;
    doc_counts[k] = 0;
    const double ab = s.alpha * s.root_weights[k];
    std::uint32_t tables = 1;
    for (std::uint32_t i = 1; i < size; ++i)
      if (ab / (static_cast<double>(i) + ab) > uniform01(rng)) ++tables;

    // ln f_j: the Dirichlet-multinomial predictive of the group's words under topic j (K
    // stands for a new, empty topic), as products of its factors folded into logs by chunks.
    g.num.assign(K + 1, 1.0);
    g.den.assign(K + 1, 1.0);
    g.score.assign(K + 1, 0.0);
    std::uint32_t largest = 0;
    for (std::size_t j = 0; j < K; ++j) largest = std::max(largest, s.topic_counts[j]);
    const std::uint32_t chunk = product_chunk(std::min(eta, eta_v), static_cast<double>(largest) + size + eta_v + eta);
    double* num = g.num.data();
    double* den = g.den.data();
    double* score = g.score.data();
    const std::uint32_t* nk = s.topic_counts.data();
    auto fold = [&] {
      for (std::size_t j = 0; j <= K; ++j) {
        score[j] += std::log(num[j] / den[j]);
        num[j] = 1.0;
        den[j] = 1.0;
      }
    };
    std::uint32_t pending = 0, repeat = 0;
    for (std::size_t i = begin; i < end; ++i) {
      repeat = i > begin && g.keys[i] == g.keys[i - 1] ? repeat + 1 : 0;
      const std::uint32_t* nw = s.word_topic_counts.data() + (g.keys[i] & 0xffffffffu) * s.stride;
      const double a = eta + static_cast<double>(repeat), b = eta_v + static_cast<double>(i - begin);
      for (std::size_t j = 0; j < K; ++j) {
        num[j] *= static_cast<double>(nw[j]) + a;
        den[j] *= static_cast<double>(nk[j]) + b;
      }
      num[K] *= a;
      den[K] *= b;
      if (++pending == chunk) {
        fold();
        pending = 0;
      }
    }
    if (pending > 0) fold();

    // The prior of the group's t tables sitting at topic j: beta_j^t for a topic absent from
    // the document; a new topic takes a share p of the rest of the stick with density
    // proportional to p^(t-1) (1 - p)^(gamma-1), which integrates to
    // root_rest^t Gamma(t) Gamma(gamma + 1) / Gamma(t + gamma).
    const double t = static_cast<double>(tables);
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < K; ++j)
      score[j] = doc_counts[j] > 0 || !(s.root_weights[j] > 0.0) ? kNone : score[j] + t * g.log_root[j];
    score[K] = !(s.root_rest > 0.0)
                   ? kNone
                   : score[K] + t * std::log(s.root_rest) +
                         (tables == 1 ? 0.0
                                      : ln_gamma_stirling10(t) + ln_gamma_gamma1 - ln_gamma_stirling10(t + s.gamma));
    double top = kNone;
    for (std::size_t j = 0; j <= K; ++j) top = std::max(top, score[j]);
    std::size_t pick = k;  // stays where it was when no weight is left (stick weights underflown to 0)
    if (top > kNone) {
      double total = 0.0;
      for (std::size_t j = 0; j <= K; ++j) {
        score[j] = std::exp(score[j] - top);
        total += score[j];
      }
      pick = pick_by_subtraction(std::span<const double>(score, K + 1), uniform01(rng) * total);
      if (pick == K) open_topic(s, t, doc_counts, rng);
    }
    for (std::size_t i = begin; i < end; ++i) ++s.word_topic_counts[(g.keys[i] & 0xffffffffu) * s.stride + pick];
    s.topic_counts[pick] += size;
    doc_counts[pick] = size;
    if (pick != k)
      for (std::uint32_t& topic : z)
        if (topic == k) topic = static_cast<std::uint32_t>(pick);
  }
}

void hdp_compact_topics(HdpSamplerState& s) {
  const std::size_t K = s.num_topics;
  std::vector<std::uint32_t> new_index(K, 0);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < K; ++k)
    if (s.topic_counts[k] > 0) new_index[k] = static_cast<std::uint32_t>(kept++);
  if (kept == K) return;
  for (std::size_t w = 0; w < s.num_words; ++w) {
    std::uint32_t* row = s.word_topic_counts.data() + w * s.stride;
    for (std::size_t k = 0; k < K; ++k)
      if (s.topic_counts[k] > 0) row[new_index[k]] = row[k];  // new_index[k] <= k: forward in place
    std::fill(row + kept, row + K, 0u);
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
  const std::size_t K = s.num_topics, V = s.num_words;
  // phi word-major, with the values of hdp_topic_word.
  const double eta_v = static_cast<double>(V) * s.eta;
  std::vector<double> phi(checked_size("HDP topics", {V, K}));
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t k = 0; k < K; ++k)
      phi[w * K + k] = (static_cast<double>(s.n_kw(k, w)) + s.eta) / (static_cast<double>(s.topic_counts[k]) + eta_v);
  std::vector<double> mass, theta(K);
  prior_mass(s, mass);
  std::vector<std::uint32_t> row(K, 0);
  double total = 0.0;
  std::uint64_t tokens = 0;
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const std::vector<std::uint32_t>& z = s.assignments[d];
    if (z.empty()) continue;
    fill_doc_counts(z, row, nullptr);
    doc_theta_row(mass, row.data(), theta.data());
    clear_doc_counts(z, row);
    for (std::uint32_t w : corpus.docs[d]) {
      const double* f = phi.data() + static_cast<std::size_t>(w) * K;
      double p = 0.0;
      for (std::size_t k = 0; k < K; ++k) p += theta[k] * f[k];
      total += std::log(std::max(p, 1e-300));
    }
    tokens += z.size();
  }
  if (tokens == 0) return std::numeric_limits<double>::quiet_NaN();
  return total / static_cast<double>(tokens);
}

Matrix hdp_topic_word(const HdpSamplerState& s) {
  return topic_word_from_word_major(s.word_topic_counts, s.stride, s.topic_counts, s.num_words, s.eta);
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

HdpSamplerState fit_hdp(const Corpus& corpus, const HdpSamplerOptions& o, MultiplicativePcg128& rng,
                        Progress& progress) {
  const std::size_t V = corpus.num_words();
  if (V == 0) throw_value_error("fit_hdp: vocabulary size must be positive");
  for (const auto& [name, value] : {std::pair{"alpha", o.alpha}, std::pair{"gamma", o.gamma}, std::pair{"eta", o.eta}})
    if (!positive_finite(value)) throw_value_error(fmt("fit_hdp: {} must be finite and positive, got {}", name, value));
  if (!(std::isfinite(o.concentration_max) && o.concentration_max > 1e-3))
    throw_value_error(fmt("fit_hdp: concentration_max must be finite and > 1e-3, got {}", o.concentration_max));
  checked_token_count(corpus, "HDP");

  HdpSamplerState s;
  s.num_words = V;
  s.eta = o.eta;
  s.alpha = o.alpha;
  s.gamma = o.gamma;
  s.concentration_max = o.concentration_max;
  s.assignments.resize(corpus.docs.size());
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) s.assignments[d].assign(corpus.docs[d].size(), 0);

  hdp_pass(s, corpus, false, rng);
  hdp_update_globals(s, false, rng);
  progress.poll();
  for (std::uint64_t sweep = 1; sweep <= o.iters; ++sweep) {
    hdp_pass(s, corpus, true, rng);
    hdp_compact_topics(s);
    hdp_update_globals(s, o.resample_conc, rng);
    if (sweep % std::max<std::uint64_t>(o.trace_every, 1) == 0 || sweep == o.iters)
      s.trace.push_back(HdpTracePoint{sweep, s.num_topics, hdp_log_likelihood(s, corpus), s.alpha, s.gamma});
    progress.poll();
  }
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
