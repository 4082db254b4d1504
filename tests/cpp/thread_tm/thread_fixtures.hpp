// Small corpora drawn from the reply-tree process, for the reply-thread tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/thread_tm/fit.hpp"
#include "models/thread_tm/state.hpp"

namespace merova::thread_test {

// A document's index is shared by docs, parents and groups. A parent is an index into the same
// lists, lower than the reply's own, or -1 for a root.
struct ThreadCorpus {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::int64_t> parents;
  std::vector<std::uint64_t> groups;
  Matrix topic_word;  // K x V
};

// `threads` threads, each a root with replies up to `max_depth` deep (each reply answers a
// random earlier post of its thread); two groups with distinct anchors; topic k owns words
// [k V/K, (k+1) V/K) with mass 0.9. A reply's eta is kappa mu_g + (1 - kappa) eta_parent plus
// N(0, 0.3) steps per coordinate.
inline ThreadCorpus draw_thread_corpus(std::size_t threads, std::size_t k, std::size_t v, std::size_t max_depth,
                                       std::size_t doc_len, double kappa, std::uint64_t seed) {
  ThreadCorpus c;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  // Each word starts with an equal share of 0.1, and the loop below adds 0.9 over the topic's
  // block. For K = 3 and V = 12 an owned word has 0.1/12 + 0.9/4, about 0.233, and the row sums to
  // 1.
  c.topic_word = Matrix(k, v, 0.1 / static_cast<double>(v));
  const std::size_t block = v / k;
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = t * block; w < (t + 1) * block; ++w) c.topic_word(t, w) += 0.9 / static_cast<double>(block);
  // Group 0 is anchored at zero and group 1 at alternating +1 and -1, which is (1, -1) for three
  // topics.
  Matrix anchors(2, k - 1, 0.0);
  for (std::size_t j = 0; j < k - 1; ++j) anchors(1, j) = j % 2 == 0 ? 1.0 : -1.0;
  // Kept per document beside the corpus lists, because a reply reads its parent's eta and depth.
  std::vector<std::vector<double>> eta;
  std::vector<std::size_t> depth;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::uint64_t g = t % 2;
    const std::size_t first = c.parents.size();
    // Truncation gives one to four posts, the root included.
    const std::size_t size = 1 + static_cast<std::size_t>(uniform01(rng) * 4.0);
    for (std::size_t i = 0; i < size; ++i) {
      std::vector<double> e(k - 1);
      std::int64_t parent = -1;
      std::size_t dep = 0;
      if (i > 0) {
        // Picks among the i posts already in this thread. If that parent is too deep, the loop
        // climbs to its ancestors; it relies on max_depth being at least 1, so that it can stop at
        // the root.
        std::size_t p = first + static_cast<std::size_t>(uniform01(rng) * static_cast<double>(i));
        while (depth[p] + 1 > max_depth) p = static_cast<std::size_t>(c.parents[p]);
        parent = static_cast<std::int64_t>(p);
        dep = depth[p] + 1;
      }
      for (std::size_t j = 0; j < k - 1; ++j) {
        const double base = parent < 0 ? anchors(g, j)
                                       : kappa * anchors(g, j) + (1.0 - kappa) * eta[static_cast<std::size_t>(parent)][j];
        // Roots spread around the anchor with standard deviation 0.8, replies around their base
        // with variance 0.3.
        e[j] = base + (parent < 0 ? 0.8 : std::sqrt(0.3)) * sample_normal_chacha(rng);
      }
      // The k - 1 free coordinates become k topic probabilities.
      const std::vector<double> theta = softmax_with_reference(e);
      std::vector<std::uint32_t> doc;
      for (std::size_t n = 0; n < doc_len; ++n) {
        double u = uniform01(rng), acc = 0.0;
        // Inverse-CDF draw: the first topic whose running sum passes u wins. The last topic is the
        // default in case rounding leaves the total at or below u. The word draw below works the
        // same way.
        std::size_t topic = k - 1;
        for (std::size_t z = 0; z < k; ++z)
          if ((acc += theta[z]) > u) { topic = z; break; }
        u = uniform01(rng);
        acc = 0.0;
        std::size_t word = v - 1;
        for (std::size_t w = 0; w < v; ++w)
          if ((acc += c.topic_word(topic, w)) > u) { word = w; break; }
        doc.push_back(static_cast<std::uint32_t>(word));
      }
      // The five lists grow together, after the draws, so the next post's index and parent lookups
      // stay aligned.
      c.docs.push_back(std::move(doc));
      c.parents.push_back(parent);
      c.groups.push_back(g);
      eta.push_back(std::move(e));
      depth.push_back(dep);
    }
  }
  return c;
}

// A ThreadTM state fitted (18 EM iterations) on six drawn threads, with the retained corpus;
// with content: two levels alternating over the documents.
inline ThreadTmState fitted_state(bool with_content) {
  // Six threads guarantee at least six documents, enough for tests that edit the first few
  // entries. The fixed seeds here and below make the state repeatable.
  const ThreadCorpus c = draw_thread_corpus(6, 3, 12, 3, 10, 0.3, 5);
  ThreadTmState s;
  s.settings.num_topics = 3;
  s.settings.em_iters = 18;
  ThreadTmInputs in;
  in.parents = c.parents;
  in.groups = c.groups;
  in.num_groups = 2;
  in.num_topics = 3;
  in.num_types = 12;
  in.em_iters = 18;
  // Declared outside the branch because the inputs hold its address until the fit has run.
  ContentSpec content;
  if (with_content) {
    content.content_levels.assign(c.docs.size(), 0);
    // Even documents get level 1 and odd ones stay at 0, so both levels occur.
    for (std::size_t d = 0; d < c.docs.size(); d += 2) content.content_levels[d] = 1;
    content.num_content_levels = 2;
    in.content = &content;
    s.content_labels = {"a", "b"};
  }
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  ThreadTmFit fit = fit_thread_tm_em_full(c.docs, in, rng, none);
  // Twelve names, w0 to w11, one per column of the fitted topic-word table.
  for (std::size_t w = 0; w < 12; ++w) s.vocabulary.push_back("w" + std::to_string(w));
  s.group_labels = {"group0", "group1"};
  s.topic_names = {"topic_0", "topic_1", "topic_2"};
  s.parents = c.parents;
  s.covariates = c.groups;
  Corpus corpus;
  corpus.vocabulary = s.vocabulary;
  corpus.docs = c.docs;
  // The name and label lists must be as long as docs, although their contents are placeholders.
  corpus.doc_names.assign(c.docs.size(), "d");
  corpus.doc_labels.assign(c.docs.size(), "");
  corpus.doc_freqs.assign(12, 0);
  corpus.word_counts.assign(12, 0);
  for (const auto& doc : c.docs)
    for (const std::uint32_t w : doc) ++corpus.word_counts[w];
  s.corpus = std::move(corpus);
  // Moves the fitted parameters into the record and marks it as fitted, so loading applies the
  // full checks to the fields filled in above.
  store_thread_tm_fit(s, std::move(fit));
  return s;
}

}  // namespace merova::thread_test
