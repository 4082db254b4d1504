// Shared fixtures of the reduction and clustering tests: planted Gaussian clusters, the
// adjusted Rand index, and a progress that counts polls or stops after a number of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace merova::test_support {

// n rows of d standard normal entries.
inline Rows random_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Rows rows(n, std::vector<double>(d));
  for (auto& r : rows)
    for (double& x : r) x = sample_normal(rng);
  return rows;
}

struct Planted {
  Rows rows;
  std::vector<std::int64_t> truth;
};

// `clusters` groups of `per_cluster` points in `dim` dimensions: centres with N(0, spread^2)
// entries, points at N(0, 1) around them; rows interleaved across clusters.
inline Planted planted_clusters(std::size_t clusters, std::size_t per_cluster, std::size_t dim, double spread,
                                std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<std::vector<double>> centres(clusters, std::vector<double>(dim));
  for (auto& c : centres)
    for (double& x : c) x = spread * sample_normal(rng);
  Planted p;
  for (std::size_t t = 0; t < per_cluster; ++t)
    for (std::size_t c = 0; c < clusters; ++c) {
      std::vector<double> row(dim);
      for (std::size_t k = 0; k < dim; ++k) row[k] = centres[c][k] + sample_normal(rng);
      p.rows.push_back(std::move(row));
      p.truth.push_back(static_cast<std::int64_t>(c));
    }
  return p;
}

inline double adjusted_rand_index(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::map<std::pair<std::int64_t, std::int64_t>, double> joint;
  std::map<std::int64_t, double> ra, rb;
  for (std::size_t i = 0; i < a.size(); ++i) {
    joint[{a[i], b[i]}] += 1;
    ra[a[i]] += 1;
    rb[b[i]] += 1;
  }
  auto pairs = [](double x) { return x * (x - 1) / 2; };
  double sj = 0, sa = 0, sb = 0;
  for (auto& [k, v] : joint) sj += pairs(v);
  for (auto& [k, v] : ra) sa += pairs(v);
  for (auto& [k, v] : rb) sb += pairs(v);
  const double expected = sa * sb / pairs(static_cast<double>(a.size()));
  const double top = (sa + sb) / 2;
  return top == expected ? 1.0 : (sj - expected) / (top - expected);
}

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

// Counts polls; throws Stopped at poll number `stop_at` (0: never).
class CountingProgress final : public Progress {
 public:
  explicit CountingProgress(std::uint64_t stop_at = 0) : stop_at_(stop_at) {}
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    ++polls;
    if (stop_at_ != 0 && polls >= stop_at_) throw Stopped();
  }
  std::uint64_t polls = 0;

 private:
  std::uint64_t stop_at_;
};

}  // namespace merova::test_support
