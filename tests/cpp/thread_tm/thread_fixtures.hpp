// Small corpora drawn from the reply-tree process, for the reply-thread tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace merova::thread_test {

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
  c.topic_word = Matrix(k, v, 0.1 / static_cast<double>(v));
  const std::size_t block = v / k;
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = t * block; w < (t + 1) * block; ++w) c.topic_word(t, w) += 0.9 / static_cast<double>(block);
  Matrix anchors(2, k - 1, 0.0);
  for (std::size_t j = 0; j < k - 1; ++j) anchors(1, j) = j % 2 == 0 ? 1.0 : -1.0;
  std::vector<std::vector<double>> eta;
  std::vector<std::size_t> depth;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::uint64_t g = t % 2;
    const std::size_t first = c.parents.size();
    const std::size_t size = 1 + static_cast<std::size_t>(uniform01(rng) * 4.0);
    for (std::size_t i = 0; i < size; ++i) {
      std::vector<double> e(k - 1);
      std::int64_t parent = -1;
      std::size_t dep = 0;
      if (i > 0) {
        std::size_t p = first + static_cast<std::size_t>(uniform01(rng) * static_cast<double>(i));
        while (depth[p] + 1 > max_depth) p = static_cast<std::size_t>(c.parents[p]);
        parent = static_cast<std::int64_t>(p);
        dep = depth[p] + 1;
      }
      for (std::size_t j = 0; j < k - 1; ++j) {
        const double base = parent < 0 ? anchors(g, j)
                                       : kappa * anchors(g, j) + (1.0 - kappa) * eta[static_cast<std::size_t>(parent)][j];
        e[j] = base + (parent < 0 ? 0.8 : std::sqrt(0.3)) * sample_normal_chacha(rng);
      }
      const std::vector<double> theta = softmax_with_reference(e);
      std::vector<std::uint32_t> doc;
      for (std::size_t n = 0; n < doc_len; ++n) {
        double u = uniform01(rng), acc = 0.0;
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
      c.docs.push_back(std::move(doc));
      c.parents.push_back(parent);
      c.groups.push_back(g);
      eta.push_back(std::move(e));
      depth.push_back(dep);
    }
  }
  return c;
}

}  // namespace merova::thread_test
