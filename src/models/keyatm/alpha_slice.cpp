#include "models/keyatm/alpha_slice.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/special.hpp"
#include "core/random/uniform.hpp"

namespace merova {
namespace {

// A density's terms go to a team only when every member gets at least this many (a few
// hundred microseconds of work): one pass starts a team per density evaluation, several per
// topic, and a team with less work costs more than it saves, badly so on a busy machine.
constexpr std::size_t kTermsPerThread = 4096;
constexpr std::size_t kTermChunk = 256;

}  // namespace

double alpha_log_density(std::span<const double> alpha, std::size_t k, IndexRange docs, const Matrix& counts,
                         std::span<const double> doc_lengths, KeyAtmGammaPrior prior, std::uint64_t stride,
                         std::uint64_t num_threads) {
  ensure(k < alpha.size() && docs.begin <= docs.end && docs.end <= counts.rows && docs.end <= doc_lengths.size() &&
             counts.cols == alpha.size(),
         "keyATM alpha sampler: the document range lies inside the counts");
  double a_sum = 0.0;
  for (double a : alpha) a_sum += a;
  const double x = alpha[k], a = prior.shape, b = prior.scale;
  const double p = (((-a * std::log(b)) - ln_gamma_stirling10(a)) + (a - 1.0) * std::log(x)) - x / b;
  const double lg_x = ln_gamma_stirling10(x);
  const double lg_common = ln_gamma_stirling10(a_sum) - lg_x;
  const std::size_t step = stride < 2 ? 1 : static_cast<std::size_t>(stride);
  const std::size_t first = docs.begin;
  const std::size_t m = docs.end > first ? (docs.end - first - 1) / step + 1 : 0;
  // t_d of the i-th visited document. lnG(n_dk + x) is lnG(x) when n_dk + x is x.
  auto term = [&](std::size_t i) {
    const std::size_t d = first + i * step;
    const double nx = counts.data[d * counts.cols + k] + x;
    const double lg = nx == x ? lg_x : ln_gamma_stirling10(nx);
    return (lg + lg_common) - ln_gamma_stirling10(doc_lengths[d] + a_sum);
  };
  // The terms may be evaluated in parallel; they are always summed in document order.
  std::vector<double> terms;
  const std::size_t team = static_cast<std::size_t>(std::min<std::uint64_t>(num_threads, m / kTermsPerThread));
  const bool parallel = team >= 2;
  if (parallel) {
    terms.resize(m);
    const std::size_t chunks = (m + kTermChunk - 1) / kTermChunk;
    parallel_for(
        chunks,
        [&](std::size_t c) {
          const std::size_t end = std::min(m, (c + 1) * kTermChunk);
          for (std::size_t i = c * kTermChunk; i < end; ++i) terms[i] = term(i);
        },
        static_cast<std::int64_t>(std::min<std::size_t>(team, INT32_MAX)));
  }
  auto get = [&](std::size_t i) { return parallel ? terms[i] : term(i); };
  if (step == 1) {
    double out = p;
    for (std::size_t i = 0; i < m; ++i) out += get(i);
    return out;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum += get(i);
  const double visited = static_cast<double>(m == 0 ? 1 : m);
  return p + (static_cast<double>(docs.end - first) / visited) * sum;
}

void slice_sample_alpha(std::span<double> alpha, std::uint64_t num_keyword_topics, IndexRange docs,
                        const Matrix& counts, std::span<const double> doc_lengths, const KeyAtmSliceSettings& settings,
                        MultiplicativePcg128& rng) {
  const std::size_t K = alpha.size();
  std::vector<std::size_t> order(K);
  for (std::size_t i = 0; i < K; ++i) order[i] = i;
  for (std::size_t i = K; i-- > 1;) std::swap(order[i], order[uniform_index_scaled(rng, i + 1)]);
  for (std::size_t k : order) {
    const KeyAtmGammaPrior prior = k < num_keyword_topics ? settings.keyword : settings.regular;
    auto density = [&] {
      return alpha_log_density(alpha, k, docs, counts, doc_lengths, prior, settings.stride, settings.num_threads);
    };
    const double x0 = alpha[k];
    const double y0 = x0 / (x0 + 1.0);
    const double f0 = density();
    const double level = std::log(std::fmax(uniform01(rng), 1e-300)) + (f0 - 2.0 * std::log(1.0 - y0));
    double lo = settings.lower, hi = settings.upper;
    bool accepted = false;
    for (int proposal = 0; proposal < 200; ++proposal) {
      const double y = lo + (hi - lo) * uniform01(rng);
      alpha[k] = y / (1.0 - y);
      const double f = density();
      if (f - 2.0 * std::log(1.0 - y) > level) {
        accepted = true;
        break;
      }
      if (y > y0) {
        hi = y;
      } else if (y < y0) {
        lo = y;
      } else {
        break;
      }
    }
    if (!accepted) alpha[k] = x0;
  }
}

}  // namespace merova
