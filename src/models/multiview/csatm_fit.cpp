/*
 * Fits topics to comments arranged in reply trees. Parent links are turned into a forest, from
 * which each document gets a popularity; scaled by lambda, this becomes the weight of its tokens
 * in a Gibbs sampler with real-valued counts. The final counts give topic and document mixtures,
 * and the document rows are then averaged with those of their ancestors. The same depth weights
 * serve both directions, down to the replies and up to the ancestors. Parents must have passed
 * check_reply_parents before they reach the forest.
 */
#include "models/multiview/csatm_fit.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/ordered_walk.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

std::optional<WeightSequence> weight_sequence_from_name(std::string_view name) {
  if (name == "arithmetic") return WeightSequence::Arithmetic;
  if (name == "geometric") return WeightSequence::Geometric;
  if (name == "harmonic") return WeightSequence::Harmonic;
  return std::nullopt;
}

const char* weight_sequence_name(WeightSequence s) {
  switch (s) {
    case WeightSequence::Geometric:
      return "geometric";
    case WeightSequence::Harmonic:
      return "harmonic";
    case WeightSequence::Arithmetic:
      // Arithmetic leaves the switch and shares the final return, which also gives the function a
      // result on every path.
      break;
  }
  return "arithmetic";
}

// With c = 1, d = 0.5 and g = 1, depths 0, 1, 2 and 3 weigh 1, 0.5, 0.25 and 0.125 for geometric,
// and 1, 0.5, 0 and 0 for arithmetic. Harmonic gives 1 / 2 at depth 2.
double DepthWeights::operator()(std::uint64_t k) const {
  const double x = static_cast<double>(k);
  switch (sequence) {
    case WeightSequence::Geometric:
      return c * std::pow(d, x);
    case WeightSequence::Harmonic:
      return std::pow(c + x * d, -g);
    case WeightSequence::Arithmetic:
      break;
  }
  // Without the floor, deep replies would lower a document's popularity: at c = 1 and d = 0.5,
  // depth 3 would weigh -0.5.
  return std::max(c - x * d, 0.0);
}

// The range check must come before the walks, which use the parents as indices.
void check_reply_parents(std::span<const std::int64_t> parents, std::size_t n) {
  if (parents.size() != n) throw_value_error(fmt("parents has {} entries but there are {} documents", parents.size(), n));
  const auto count = static_cast<std::int64_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t p = parents[i];
    if (p < -1 || p >= count)
      throw_value_error(fmt(
          "parents[{}] = {} is out of range; must be -1 (a thread root) or a document index in [0, {})", i, p, n));
    if (p == static_cast<std::int64_t>(i))
      throw_value_error(fmt("parents[{}] = {} points at itself; a document cannot be its own parent", i, i));
  }
  // Each document is walked once: a walk ends at a root, at a document already known to reach
  // one, or back on its own path (a cycle, reported for the start of the first such walk).
  enum : std::uint8_t { kUnknown, kOnPath, kReachesRoot };
  std::vector<std::uint8_t> state(n, kUnknown);
  std::vector<std::size_t> path;
  for (std::size_t s = 0; s < n; ++s) {
    std::int64_t x = static_cast<std::int64_t>(s);
    path.clear();
    // Follows parents upward and marks each new document. For parents {1, 2, 1}, the walk from 0
    // marks 0, 1 and 2, then meets 1 again while it is still on the path, so the cycle is reported
    // for document 0.
    while (x != -1 && state[static_cast<std::size_t>(x)] == kUnknown) {
      state[static_cast<std::size_t>(x)] = kOnPath;
      path.push_back(static_cast<std::size_t>(x));
      x = parents[static_cast<std::size_t>(x)];
    }
    if (x != -1 && state[static_cast<std::size_t>(x)] == kOnPath)
      throw_value_error(fmt(
          "parents contains a cycle reachable from document {}; the reply structure must be a forest (acyclic)", s));
    // After this no document is left marked as on the path, so meeting that mark in a later walk
    // can only mean that the walk has met itself.
    for (std::size_t e : path) state[e] = kReachesRoot;
  }
}

namespace {

// The forest of checked parents: children in ascending index, a depth-first order from every
// root (ascending), each document's depth, and the weights a(0 ... max depth) with the length
// past which all of them are zero (histograms and ancestor walks stop there, which changes no
// sum: the dropped terms are +0).
struct Forest {
  std::vector<std::int64_t> parent;
  std::vector<std::vector<std::size_t>> children;
  // A parent stands before all of its descendants; reply_popularity depends on this when it reads
  // the order backwards.
  std::vector<std::size_t> preorder;
  std::vector<double> weight;
  std::size_t positive_prefix = 0;

  Forest(std::span<const std::int64_t> parents, std::size_t n, const DepthWeights& a) : children(n) {
    // Empty parents leave every entry at -1, which makes each document a root of its own.
    parent.assign(n, -1);
    if (!parents.empty()) std::copy(parents.begin(), parents.end(), parent.begin());
    std::vector<std::size_t> depth(n, 0);
    for (std::size_t d = 0; d < n; ++d)
      if (parent[d] >= 0) children[static_cast<std::size_t>(parent[d])].push_back(d);
    preorder.reserve(n);
    std::vector<std::size_t> stack;
    std::size_t max_depth = 0;
    for (std::size_t root = 0; root < n; ++root) {
      if (parent[root] >= 0) continue;
      stack.push_back(root);
      // An explicit stack instead of recursion, so a very long reply chain can't exhaust the call
      // stack. A child's depth is set when it is pushed, before its own children need it.
      while (!stack.empty()) {
        const std::size_t d = stack.back();
        stack.pop_back();
        preorder.push_back(d);
        for (std::size_t c : children[d]) {
          depth[c] = depth[d] + 1;
          max_depth = std::max(max_depth, depth[c]);
          stack.push_back(c);
        }
      }
    }
    // Documents on a cycle, or below one, can't be reached from a root, so they would be absent
    // from the order and the sizes would differ.
    ensure(preorder.size() == n, "reply forest: parents were not checked for cycles");
    weight.resize(max_depth + 1);
    for (std::size_t k = 0; k <= max_depth; ++k) {
      weight[k] = a(k);
      // Ends one past the last positive weight; zeros before it stay inside the prefix. Weights 1,
      // 0.5, 0 give 2.
      if (weight[k] > 0.0) positive_prefix = k + 1;
    }
  }
};

}  // namespace

// Builds for each document a histogram of how many documents lie k levels below it, then takes its
// dot product with the weights. Take a root with two replies, one of them answered once, and
// weights 1, 0.5, 0: the histogram is cut to {1, 2} and the popularity is 1 + 2 * 0.5 = 2.
std::vector<double> reply_popularity(std::span<const std::int64_t> parents, std::size_t n, const DepthWeights& a) {
  const Forest f(parents, n, a);
  const std::size_t cap = f.positive_prefix;
  std::vector<double> popularity(n, 0.0);
  // Replies are finished before their parents (the depth-first order backwards); a child's
  // depth histogram is merged one level down into its parent's and then dropped.
  std::vector<std::vector<std::uint64_t>> hist(n);
  for (auto it = f.preorder.rbegin(); it != f.preorder.rend(); ++it) {
    const std::size_t d = *it;
    std::vector<std::uint64_t>& h = hist[d];
    // The document counts itself at depth 0. If no weight is positive, the histogram stays empty
    // and the popularity is 0.
    if (cap > 0) h.assign(1, 1);
    for (std::size_t c : f.children[d]) {
      std::vector<std::uint64_t>& hc = hist[c];
      // Makes room for the child's levels shifted down by one, but never beyond the cap. The
      // resize can't shrink h, as h is no longer than the cap and the child's size plus one
      // exceeds h's size.
      if (hc.size() >= h.size()) h.resize(std::min(hc.size() + 1, cap), 0);
      for (std::size_t k = 0; k + 1 < h.size() && k < hc.size(); ++k) h[k + 1] += hc[k];
      // Swapping with an empty vector gives the memory back, whereas clear() would usually keep
      // it. Only histograms still waiting for their parent stay allocated.
      std::vector<std::uint64_t>().swap(hc);
    }
    double p = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k) p += static_cast<double>(h[k]) * f.weight[k];
    popularity[d] = p;
    // A root has no parent that would drop its histogram later, so it is released here.
    if (f.parent[d] < 0) std::vector<std::uint64_t>().swap(h);
  }
  return popularity;
}

// Reads ancestors from raw and not from out, so the order of documents doesn't matter and
// smoothing isn't applied twice along a chain.
Matrix smooth_toward_ancestors(const Matrix& raw, std::span<const std::int64_t> parents, const DepthWeights& a) {
  const std::size_t n = raw.rows, k = raw.cols;
  const Forest f(parents, n, a);
  Matrix out(n, k);
  std::vector<double> acc(k);
  for (std::size_t d = 0; d < n; ++d) {
    std::fill(acc.begin(), acc.end(), 0.0);
    double total = 0.0;
    std::int64_t e = static_cast<std::int64_t>(d);
    for (std::size_t j = 0; j < f.positive_prefix; ++j) {
      const double w = f.weight[j];
      if (w > 0.0) {
        const double* row = raw.row(static_cast<std::size_t>(e)).data();
        for (std::size_t t = 0; t < k; ++t) acc[t] += w * row[t];
        // Only ancestors that exist add to the divisor, so documents near a root are still proper
        // averages. With weights 1 and 0.5, a reply at {0.2, 0.8} under a parent at {0.8, 0.2}
        // becomes {0.6 / 1.5, 0.9 / 1.5} = {0.4, 0.6}.
        total += w;
      }
      // The step up is taken even when the weight was zero, because a farther ancestor within the
      // prefix may still have a positive one.
      e = f.parent[static_cast<std::size_t>(e)];
      if (e < 0) break;
    }
    double* dst = out.row(d).data();
    const double* own = raw.row(d).data();
    for (std::size_t t = 0; t < k; ++t) dst[t] = total > 0.0 ? acc[t] / total : own[t];
  }
  return out;
}

// The caller's generator supplies the start and then the sweeps, so its state on entry determines
// the result.
WeightedGibbsState sample_weighted_lda(const Corpus& corpus, std::span<const double> token_weight, std::uint64_t k,
                                       double alpha, double beta, std::uint64_t iters, ChaCha8& rng,
                                       Progress& progress) {
  const std::size_t D = corpus.docs.size(), V = corpus.vocabulary.size();
  ensure(k >= 1 && token_weight.size() == D, "weighted sampler needs K >= 1 and one weight per document");
  WeightedGibbsState st;
  // Weighted counts and the smoothed and raw estimates built from them.
  MemoryPlan().add("num_topics", {D, k}, 3 * sizeof(double)).add("num_topics", {V, k}, 2 * sizeof(double)).check();
  st.doc_topic = Matrix(D, k);
  st.word_topic = Matrix(V, k);
  st.topic_total.assign(k, 0.0);
  st.topics.resize(D);
  for (std::size_t d = 0; d < D; ++d) {
    const double w = token_weight[d];
    double* nd = st.doc_topic.row(d).data();
    st.topics[d].resize(corpus.docs[d].size());
    for (std::size_t i = 0; i < corpus.docs[d].size(); ++i) {
      const std::uint32_t v = corpus.docs[d][i];
      const auto t = static_cast<std::uint32_t>(uniform_index_scaled(rng, k));
      st.topics[d][i] = t;
      // The same weight goes into all three counts; the sweep later subtracts exactly this amount
      // from each.
      nd[t] += w;
      st.word_topic(v, t) += w;
      st.topic_total[t] += w;
    }
  }
  run_polled_sweeps(iters, progress,
                    [&](std::uint64_t) { weighted_lda_sweep(corpus, token_weight, alpha, beta, st, rng); });
  return st;
}

void weighted_lda_sweep(const Corpus& corpus, std::span<const double> token_weight, double alpha, double beta,
                        WeightedGibbsState& st, ChaCha8& rng) {
  const std::size_t D = corpus.docs.size(), k = st.topic_total.size();
  const double vbeta = static_cast<double>(corpus.vocabulary.size()) * beta;
  std::vector<double> q(k);
  OrderedWalk walk(k);
  double* nk = st.topic_total.data();
  for (std::size_t d = 0; d < D; ++d) {
    const double w = token_weight[d];
    double* nd = st.doc_topic.row(d).data();
    std::uint32_t* z = st.topics[d].data();
    const std::vector<std::uint32_t>& doc = corpus.docs[d];
    for (std::size_t i = 0; i < doc.size(); ++i) {
      double* nw = st.word_topic.row(doc[i]).data();
      const std::uint32_t old = z[i];
      // Repeated adding and subtracting of real weights leaves rounding errors, which could push
      // an emptied count slightly below zero and, with a small prior, make a sampling weight
      // negative.
      nd[old] = std::max(nd[old] - w, 0.0);
      nw[old] = std::max(nw[old] - w, 0.0);
      nk[old] = std::max(nk[old] - w, 0.0);
      for (std::size_t t = 0; t < k; ++t) q[t] = (nw[t] + beta) * (nd[t] + alpha) / (nk[t] + vbeta);
      // The sum in topic order and the walk over it (OrderedWalk's pick is the plain walk's);
      // a uniform topic when the sum is not finite and > 0.
      walk.load(q.data(), k);
      const auto pick = static_cast<std::uint32_t>(walk.total_finite_positive() ? walk.pick(uniform01(rng))
                                                                                : uniform_index_scaled(rng, k));
      // The stored topic must be the one that receives the weight below, as the next sweep
      // subtracts from the topic found here.
      z[i] = pick;
      nd[pick] += w;
      nw[pick] += w;
      nk[pick] += w;
    }
  }
}

// Popularity has to come first, since it sets the token weights; smoothing comes last, since it
// needs the finished raw rows.
CsatmFit fit_csatm(const Corpus& corpus, std::span<const std::int64_t> parents, const CsatmSettings& s,
                   std::uint64_t iters, Progress& progress) {
  const std::size_t D = corpus.docs.size(), V = corpus.vocabulary.size(), K = s.num_topics;
  CsatmFit fit;
  fit.popularity = reply_popularity(parents, D, s.weights);
  std::vector<double> token_weight(D);
  // A document with popularity 2 and lambda 0.1 gives each token a weight of 0.2. fit.popularity
  // itself keeps the unscaled value.
  for (std::size_t d = 0; d < D; ++d) token_weight[d] = s.lambda * fit.popularity[d];

  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  const WeightedGibbsState st = sample_weighted_lda(corpus, token_weight, K, s.alpha, s.beta, iters, rng, progress);

  const double vbeta = static_cast<double>(V) * s.beta, kalpha = static_cast<double>(K) * s.alpha;
  fit.topic_word = Matrix(K, V);
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t t = 0; t < K; ++t)
      fit.topic_word(t, w) = (st.word_topic(w, t) + s.beta) / (st.topic_total[t] + vbeta);
  fit.doc_topic_raw = Matrix(D, K);
  fit.doc_lengths.resize(D);
  for (std::size_t d = 0; d < D; ++d) {
    const double* nd = st.doc_topic.row(d).data();
    double n = 0.0;
    // This is the weighted length, not the token count: 50 tokens of weight 0.2 sum to about 10.
    // Dividing by doc_lengths instead would give rows that don't sum to 1.
    for (std::size_t t = 0; t < K; ++t) n += nd[t];
    for (std::size_t t = 0; t < K; ++t) fit.doc_topic_raw(d, t) = (nd[t] + s.alpha) / (n + kalpha);
    fit.doc_lengths[d] = corpus.docs[d].size();
  }
  fit.doc_topic = smooth_toward_ancestors(fit.doc_topic_raw, parents, s.weights);
  return fit;
}

}  // namespace merova
