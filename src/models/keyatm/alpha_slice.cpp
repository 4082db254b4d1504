/*
 * Resamples a vector of Dirichlet parameters entry by entry, given the topics assigned to tokens.
 * key_atm_token_scale and key_atm_alpha_data first condense the documents into histograms and two
 * factors, and slice_sample_alpha then works from that summary without going back to the
 * documents. It calls alpha_log_density once at the current point and once per proposal. The
 * density reads the whole vector, so proposals are written into alpha in place and later topics
 * see the values settled before them. The summary is a snapshot: once assignments change, it has
 * to be rebuilt.
 */
#include "models/keyatm/alpha_slice.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/error.hpp"
#include "core/numeric/special.hpp"
#include "core/random/uniform.hpp"

namespace merova {
namespace {

// sum over the histogram of h (lnG(n + a) - lnG(a)).
double rising_log_sum(const SparseHistogram& h, double a) {
  if (h.empty()) return 0.0;
  const double lg_a = ln_gamma_stirling10(a);
  double sum = 0.0;
  // Documents sharing a count share one evaluation: three documents with n = 2 at a = 0.5 add 3
  // (lnG(2.5) - lnG(0.5)) = 3 ln 0.75, about -0.86.
  for (const auto& [n, count] : h) sum += static_cast<double>(count) * (ln_gamma_stirling10(static_cast<double>(n) + a) - lg_a);
  return sum;
}

}  // namespace

double key_atm_token_scale(const KeyAtmSampler& s, std::span<const DocIds> docs) {
  double tokens = 0.0, weight = 0.0;
  for (const DocIds& doc : docs) {
    tokens += static_cast<double>(doc.size());
    for (std::uint32_t w : doc) weight += s.token_weights[w];
  }
  return weight > 0.0 ? tokens / weight : 0.0;
}

KeyAtmAlphaData key_atm_alpha_data(const KeyAtmAssignments& assignments, std::size_t num_topics, IndexRange docs,
                                   std::uint64_t stride, double token_scale) {
  ensure(docs.begin <= docs.end && docs.end + 1 <= assignments.doc_offsets.size(),
         "keyATM alpha sampler: the document range lies inside the assignments");
  const std::size_t K = num_topics;
  const std::size_t step = stride < 2 ? 1 : static_cast<std::size_t>(stride);
  CountHistograms topics(K), lengths(1);
  std::vector<std::uint64_t> counts(K, 0);
  std::vector<std::uint32_t> touched;
  std::size_t visited = 0;
  for (std::size_t d = docs.begin; d < docs.end; d += step) {
    ++visited;
    const std::span<const std::uint32_t> doc = assignments.doc(d);
    lengths.add(0, doc.size());
    for (std::uint32_t bucket : doc) {
      const std::uint32_t k = KeyAtmAssignments::topic_of(bucket);
      ensure(k < K, "keyATM alpha sampler: assigned topics lie below num_topics");
      // Noting a topic on its first token lets the reset below visit just the topics this document
      // uses, not all K.
      if (counts[k]++ == 0) touched.push_back(k);
    }
    for (std::uint32_t k : touched) {
      topics.add(k, counts[k]);
      counts[k] = 0;
    }
    touched.clear();
    if (docs.end - d <= step) break;  // d + step would pass the end (or wrap)
  }
  KeyAtmAlphaData data;
  data.topic_counts.resize(K);
  for (std::size_t k = 0; k < K; ++k) data.topic_counts[k] = topics.take(k);
  data.lengths = lengths.take(0);
  // Ten documents at stride 4 visit 0, 4 and 8, so each stands for 10 / 3 documents. An empty
  // range keeps the default weight.
  if (step > 1 && visited > 0)
    data.weight = static_cast<double>(docs.end - docs.begin) / static_cast<double>(visited);
  data.token_scale = token_scale > 0.0 && std::isfinite(token_scale) ? token_scale : 0.0;
  return data;
}

double alpha_log_density(std::span<const double> alpha, std::size_t k, const KeyAtmAlphaData& data,
                         KeyAtmGammaPrior prior) {
  ensure(k < alpha.size() && data.topic_counts.size() == alpha.size(),
         "keyATM alpha sampler: one count histogram per topic");
  const double x = alpha[k], a = prior.shape, b = prior.scale;
  const double p = (((-a * std::log(b)) - ln_gamma_stirling10(a)) + (a - 1.0) * std::log(x)) - x / b;
  const double s = data.token_scale;
  if (!(s > 0.0)) return p;
  double a_sum = 0.0;
  for (double v : alpha) a_sum += v;
  const double topic = rising_log_sum(data.topic_counts[k], x * s);
  const double docs = rising_log_sum(data.lengths, a_sum * s);
  return p + data.weight * (topic - docs);
}

void slice_sample_alpha(std::span<double> alpha, std::uint64_t num_keyword_topics, const KeyAtmAlphaData& data,
                        const KeyAtmSliceSettings& settings, MultiplicativePcg128& rng) {
  const std::size_t K = alpha.size();
  std::vector<std::size_t> order(K);
  for (std::size_t i = 0; i < K; ++i) order[i] = i;
  for (std::size_t i = K; i-- > 1;) std::swap(order[i], order[uniform_index_scaled(rng, i + 1)]);
  for (std::size_t k : order) {
    const KeyAtmGammaPrior prior = k < num_keyword_topics ? settings.keyword : settings.regular;
    const double x0 = alpha[k];
    const double y0 = x0 / (x0 + 1.0);
    const double f0 = alpha_log_density(alpha, k, data, prior);
    // The slice is taken in y, so the density carries the Jacobian dx/dy = 1 / (1 - y)^2, hence
    // the -2 ln(1 - y) here and in the acceptance test; at alpha = 1, y0 = 0.5 and the term adds 2
    // ln 2. The 1e-300 floor keeps the logarithm finite when the draw is 0.
    const double level = std::log(std::fmax(uniform01(rng), 1e-300)) + (f0 - 2.0 * std::log(1.0 - y0));
    double lo = settings.lower, hi = settings.upper;
    bool accepted = false;
    for (int proposal = 0; proposal < 200; ++proposal) {
      const double y = lo + (hi - lo) * uniform01(rng);
      alpha[k] = y / (1.0 - y);
      const double f = alpha_log_density(alpha, k, data, prior);
      if (f - 2.0 * std::log(1.0 - y) > level) {
        accepted = true;
        break;
      }
      // A rejected proposal becomes the bound on its own side of y0, so the interval shrinks but
      // keeps the current point if it began inside.
      if (y > y0) {
        hi = y;
      } else if (y < y0) {
        lo = y;
      } else {
        break;
      }
    }
    // alpha[k] still holds the last rejected proposal here, so the old value must be put back
    // before the next topic reads the vector.
    if (!accepted) alpha[k] = x0;
  }
}

}  // namespace merova
