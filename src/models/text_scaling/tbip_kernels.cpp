// The likelihood pass of a TBIP chunk: per slot, the Poisson rates of every vocabulary word and
// the gradients with respect to the samples. Comparisons are assumed not to trap (they never do
// here), so the clamps and masks become blends and the word loops vectorise; the AVX-512, AVX2
// and default builds compute the same operations lane by lane, hence the same bits. Sums over
// words run in eight interleaved lanes combined in a fixed tree, then the tail in order.
#pragma GCC optimize("no-trapping-math")

#include <algorithm>
#include <cmath>

#include "core/numeric/exp_batch.hpp"
#include "core/base/vector_clones.hpp"
#include "models/text_scaling/tbip.hpp"

namespace merova {

namespace {

constexpr std::size_t kLanes = 8;
constexpr double kRateFloor = 1e-7;
constexpr double kEtaClamp = 8.0;

inline double combine(const double* l) { return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])); }

// mult[v] = exp(clamp(eta[v] * x, -8, 8)); rate[v] += (theta * beta[v]) * mult[v].
MEROVA_VECTOR_CLONES void add_topic_rates(const double* eta, const double* beta,
                              double x, double theta, std::size_t n,
                              double* mult, double* rate) {
  for (std::size_t v = 0; v < n; ++v) {
    const double a = eta[v] * x;
    const double c = a < -kEtaClamp ? -kEtaClamp : (a > kEtaClamp ? kEtaClamp : a);
    const double e = exp_lane(c);
    mult[v] = e;
    rate[v] += (theta * beta[v]) * e;
  }
}

// With h = ((theta * beta[v]) * mult[v]) * ratio[v]: grad_beta[v] += h / beta[v]; where
// |eta[v] * x| <= 8, grad_eta[v] += x * h and the author's sum takes eta[v] * h; the topic's
// intensity sum takes h / theta. Returns (author sum, intensity sum).
struct TopicSums {
  double author = 0.0, intensity = 0.0;
};
MEROVA_VECTOR_CLONES TopicSums add_topic_gradients(
    const double* eta, const double* beta, const double* mult, const double* ratio, double x, double theta,
    std::size_t n, double* grad_beta, double* grad_eta) {
  double la[kLanes] = {}, lt[kLanes] = {};
  const std::size_t body = n - n % kLanes;
  auto one = [&](std::size_t v, double& author, double& intensity) {
    const double h = ((theta * beta[v]) * mult[v]) * ratio[v];
    grad_beta[v] += h / beta[v];
    const double a = eta[v] * x;
    const bool inside = std::fabs(a) <= kEtaClamp;
    grad_eta[v] = inside ? grad_eta[v] + x * h : grad_eta[v];
    author += inside ? eta[v] * h : 0.0;
    intensity += h / theta;
  };
  for (std::size_t v = 0; v < body; v += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) one(v + l, la[l], lt[l]);
  TopicSums s{combine(la), combine(lt)};
  for (std::size_t v = body; v < n; ++v) one(v, s.author, s.intensity);
  return s;
}

// ratio[v] = y[v] / rate[v] - 1; returns sum over v of y[v] ln(rate[v]) - rate[v] (the
// logarithm only where y[v] > 0: elsewhere the term is -rate[v] exactly).
double rates_log_lik(const double* y, const double* rate, std::size_t n, double* ratio) {
  double ll = 0.0;
  for (std::size_t v = 0; v < n; ++v) {
    ratio[v] = y[v] / rate[v] - 1.0;
    ll += (y[v] > 0.0 ? y[v] * std::log(rate[v]) : 0.0) - rate[v];
  }
  return ll;
}

}  // namespace

void tbip_chunk_gradients(std::size_t chunk, const TbipStepView& view, TbipChunkGrads& out, TbipChunkScratch& scratch) {
  const std::size_t k_n = view.num_topics, v_n = view.num_words;
  const std::size_t first = std::min(view.batch, chunk * view.chunk_size);
  const std::size_t last = std::min(view.batch, first + view.chunk_size);
  out.grad_beta.assign(k_n * v_n, 0.0);
  out.grad_eta.assign(k_n * v_n, 0.0);
  out.grad_x.assign(view.num_authors, 0.0);
  out.grad_theta.assign((last - first) * k_n, 0.0);
  out.log_lik = 0.0;
  out.first_slot = chunk * view.chunk_size;
  if (first == last) return;
  auto& [y, rate, ratio, mult] = scratch;
  y.assign(v_n, 0.0);
  rate.resize(v_n);
  ratio.resize(v_n);
  mult.resize(k_n * v_n);
  for (std::size_t i = first; i < last; ++i) {
    const std::uint64_t d = view.slot_doc[i];
    const std::uint64_t u = view.doc_author[d];
    const double x = view.x[u];
    const double* theta = view.theta.data() + i * k_n;
    const auto& doc = (*view.docs)[d];
    for (std::uint32_t w : doc) y[w] += 1.0;
    std::fill(rate.begin(), rate.end(), kRateFloor);
    for (std::size_t k = 0; k < k_n; ++k)
      add_topic_rates(view.eta.data() + k * v_n, view.beta.data() + k * v_n, x, theta[k], v_n,
                      mult.data() + k * v_n, rate.data());
    out.log_lik += rates_log_lik(y.data(), rate.data(), v_n, ratio.data());
    double* grad_theta = out.grad_theta.data() + (i - first) * k_n;
    for (std::size_t k = 0; k < k_n; ++k) {
      const TopicSums s = add_topic_gradients(view.eta.data() + k * v_n, view.beta.data() + k * v_n,
                                              mult.data() + k * v_n, ratio.data(), x, theta[k], v_n,
                                              out.grad_beta.data() + k * v_n, out.grad_eta.data() + k * v_n);
      out.grad_x[u] += s.author;
      grad_theta[k] = s.intensity;
    }
    for (std::uint32_t w : doc) y[w] = 0.0;
  }
}

TbipChunkGrads tbip_chunk_gradients(std::size_t chunk, const TbipStepView& view) {
  TbipChunkGrads out;
  TbipChunkScratch scratch;
  tbip_chunk_gradients(chunk, view, out, scratch);
  return out;
}

}  // namespace merova
