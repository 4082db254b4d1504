// Corpora drawn from ETM's own process, shared by the ETM tests: word embeddings rho (V x E)
// and topic embeddings alpha (K x E) with normal entries, beta = softmax_v(rho_v . alpha_k),
// each document's proportions the softmax of scaled normals, each token a topic then a word.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/etm/embedding_map.hpp"

namespace merova::etm_test {

struct PlantedEtm {
  Matrix rho, alpha, beta;
  std::vector<std::vector<std::uint32_t>> docs;
};

inline Matrix normal_matrix(std::size_t r, std::size_t c, double scale, ChaCha8& rng) {
  Matrix m(r, c);
  for (double& x : m.data) x = scale * sample_normal(rng);
  return m;
}

inline std::size_t draw_index(std::span<const double> p, ChaCha8& rng) {
  return pick_by_subtraction(p, uniform01(rng));
}

inline PlantedEtm planted_etm(std::size_t k, std::size_t v, std::size_t e, std::size_t d, std::size_t length,
                              double topic_scale, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  PlantedEtm p;
  p.rho = normal_matrix(v, e, 1.0, rng);
  p.alpha = normal_matrix(k, e, topic_scale, rng);
  p.beta = topic_word_from_embeddings(p.rho, p.alpha, 1);
  p.docs.resize(d);
  std::vector<double> z(k);
  for (auto& doc : p.docs) {
    for (double& x : z) x = 2.0 * sample_normal(rng);
    const std::vector<double> theta = softmax(z);
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t t = draw_index(theta, rng);
      doc.push_back(static_cast<std::uint32_t>(draw_index(p.beta.row(t), rng)));
    }
  }
  return p;
}

// For every planted topic, the best cosine with a learned topic-word row.
inline std::vector<double> best_match_cosines(const Matrix& planted, const Matrix& learned) {
  std::vector<double> best(planted.rows, -1.0);
  for (std::size_t a = 0; a < planted.rows; ++a)
    for (std::size_t b = 0; b < learned.rows; ++b) {
      double ab = 0.0, aa = 0.0, bb = 0.0;
      for (std::size_t v = 0; v < planted.cols; ++v) {
        ab += planted(a, v) * learned(b, v);
        aa += planted(a, v) * planted(a, v);
        bb += learned(b, v) * learned(b, v);
      }
      best[a] = std::max(best[a], ab / std::sqrt(aa * bb));
    }
  return best;
}

}  // namespace merova::etm_test
