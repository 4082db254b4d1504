// The pieces of the relational topic model that both engines and link prediction share: the
// link graph, the link term, the two link updates, the link probability, the fold-in of a new
// document and the saved record.
#include "models/supervised/rtm.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/logistic.hpp"
#include "core/numeric/softmax.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/numeric/vector_ops.hpp"
#include "core/numeric/special.hpp"

namespace merova {

// Each link has two accepted spellings, matched exactly and case-sensitively. An unknown name
// yields nullopt, so the caller chooses how to refuse it.
std::optional<RtmLink> rtm_link_from_name(std::string_view name) {
  if (name == "logistic" || name == "sigmoid") return RtmLink::Logistic;
  if (name == "exponential" || name == "exp") return RtmLink::Exponential;
  return std::nullopt;
}

// The result is always a spelling that rtm_link_from_name accepts, which lets validate_record pass
// a stored link back through the text-based check.
const char* rtm_link_name(RtmLink link) { return link == RtmLink::Logistic ? "logistic" : "exponential"; }

LinkGraph build_link_graph(std::span<const LinkPair> pairs, std::uint64_t num_docs, Progress* progress) {
  // Without a progress object an idle budget stands in, so the loops can spend unconditionally.
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  LinkGraph g;
  g.neighbours.resize(num_docs);
  for (const auto& [i, j] : pairs) {
    polls.spend(8);
    // Self-links and pairs naming a document outside the range are dropped without an error.
    if (i >= num_docs || j >= num_docs || i == j) continue;
    // Links are undirected, so each end lists the other. A pair given in both directions creates
    // repeats, which are removed below.
    g.neighbours[i].push_back(j);
    g.neighbours[j].push_back(i);
  }
  // Each list sorted without repeats; an edge (i, j), i < j, for each j above i in list i, so the
  // edges come out ascending and once each.
  for (std::uint64_t d = 0; d < num_docs; ++d) {
    std::vector<std::uint64_t>& list = g.neighbours[d];
    polls.spend(8 * list.size() + 1);
    std::sort(list.begin(), list.end());
    // unique drops only adjacent repeats, hence the sort before it. For 3 documents and pairs
    // (2,0), (0,2), (1,2) the lists become {2}, {2}, {0,1} and the edges (0,2), (1,2).
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (auto it = std::upper_bound(list.begin(), list.end(), d); it != list.end(); ++it) g.edges.emplace_back(d, *it);
  }
  return g;
}

void link_gradient(const LinkGraph& graph, std::size_t d, const Matrix& phi_bar, std::span<const double> num_tokens,
                   std::span<const double> eta, double nu, RtmLink link, std::span<double> out) {
  const std::size_t k = eta.size();
  std::fill(out.begin(), out.end(), 0.0);
  const auto mine = phi_bar.row(d);
  for (std::uint64_t other : graph.neighbours[d]) {
    const auto theirs = phi_bar.row(other);
    // The weight is the derivative of the log link probability with respect to the score. It is 1
    // for the exponential link, whose log is the score itself, and 1 - logistic(score) for the
    // other, so links already predicted well pull less.
    double w = 1.0;
    if (link == RtmLink::Logistic) {
      double score = nu;
      for (std::size_t t = 0; t < k; ++t) score += eta[t] * mine[t] * theirs[t];
      w = 1.0 - logistic(score);
    }
    for (std::size_t t = 0; t < k; ++t) out[t] += w * eta[t] * theirs[t];
  }
  // A document without links keeps its zero gradient and skips the division. For the others,
  // phi_bar is a mean over tokens, so one token's share of the gradient is divided by the token
  // count.
  if (graph.neighbours[d].empty()) return;
  for (double& x : out) x /= num_tokens[d];
}

LinkCoefficients update_link_exponential(std::span<const double> pi_bar, double num_edges,
                                         std::span<const double> pair_prior, double rho) {
  double p = 0.0, c = 0.0;
  for (double x : pi_bar) p += x;
  for (double x : pair_prior) c += x;
  // The floor keeps both logarithms finite when the edge products sum to the number of edges. With
  // 10 edges, pi_bar {3, 3}, pair_prior {0.25, 0.25} and rho 4, x is 4 and nu is ln(4 / 6), about
  // -0.405.
  const double x = std::max(num_edges - p, 1e-12);
  LinkCoefficients out;
  out.nu = std::log(x) - std::log(std::max(1.0 - c, 0.0) * rho + x);
  out.eta.resize(pi_bar.size());
  // Subtracting nu makes eta[k] + nu the log ratio of topic k. In the same example that ratio is 3
  // / (1 + 3), so eta is ln 0.75 + 0.405, about 0.118. The small constants keep a topic with no
  // mass finite.
  for (std::size_t k = 0; k < pi_bar.size(); ++k)
    out.eta[k] = std::log(std::max(pi_bar[k], 1e-12)) - std::log(pair_prior[k] * rho + pi_bar[k] + 1e-12) - out.nu;
  return out;
}

double logistic_link_objective(const Matrix& edge_products, std::span<const double> pair_prior, double rho,
                               double ridge, std::span<const double> eta, double nu) {
  double j = 0.0;
  for (std::size_t e = 0; e < edge_products.rows; ++e) j += log_logistic(nu + dot(eta, edge_products.row(e)));
  // The absent links enter as rho copies of one average pair, pair_prior. Since ln(1 -
  // logistic(s)) is -softplus(s), this term lowers the objective as that pair's score grows.
  j -= rho * softplus_by_sign(nu + dot(eta, pair_prior));
  double sq = 0.0;
  for (double x : eta) sq += x * x;
  // The ridge penalises eta only; nu is left free, and the gradient in update_link_logistic must
  // match this.
  return j - ridge * sq;
}

// Maximises logistic_link_objective by gradient ascent with a backtracking line search, so an
// accepted step never lowers the objective. The start supplies both the first point and the number
// of topics.
LinkCoefficients update_link_logistic(const Matrix& edge_products, std::span<const double> pair_prior, double rho,
                                      double ridge, LinkCoefficients start) {
  const std::size_t k = start.eta.size();
  const double m = static_cast<double>(edge_products.rows);
  LinkCoefficients cur = std::move(start);
  double f = logistic_link_objective(edge_products, pair_prior, rho, ridge, cur.eta, cur.nu);
  std::vector<double> g(k);
  LinkCoefficients cand;
  cand.eta.resize(k);
  for (int accepted = 0; accepted < 200; ++accepted) {
    double g_nu = 0.0;
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t e = 0; e < edge_products.rows; ++e) {
      const auto pi = edge_products.row(e);
      // An edge contributes its residual 1 - logistic(score), so edges already given a probability
      // near 1 barely move the coefficients.
      const double w = 1.0 - logistic(cur.nu + dot(cur.eta, pi));
      for (std::size_t t = 0; t < k; ++t) g[t] += w * pi[t];
      g_nu += w;
    }
    const double s_alpha = logistic(cur.nu + dot(cur.eta, pair_prior));
    // The pseudo-pair's pull and the ridge are subtracted after the edge sums are complete; g_nu
    // gets the pseudo-pair but no ridge.
    for (std::size_t t = 0; t < k; ++t) g[t] = g[t] - rho * s_alpha * pair_prior[t] - 2.0 * ridge * cur.eta[t];
    g_nu -= rho * s_alpha;
    double gg = g_nu * g_nu;
    for (double x : g) gg += x * x;
    if (std::sqrt(gg) < 1e-8) break;
    // The search restarts from 1 / m at every iteration instead of reusing the last accepted step.
    // With 50 edges the trials are 0.02, 0.01, 0.005 and so on.
    double step = 1.0 / m;
    bool moved = false;
    for (int trial = 0; trial < 40; ++trial) {
      for (std::size_t t = 0; t < k; ++t) cand.eta[t] = cur.eta[t] + step * g[t];
      cand.nu = cur.nu + step * g_nu;
      const double fc = logistic_link_objective(edge_products, pair_prior, rho, ridge, cand.eta, cand.nu);
      // The gain must reach a small fraction of what the gradient predicts, not merely be
      // positive. A NaN objective fails this comparison and halves the step as well.
      if (fc >= f + 1e-4 * step * gg) {
        // The swap reuses the old point's storage for the next candidate, whose eta and nu are
        // fully rewritten before they are read. f must move with cur, or later trials would be
        // compared with a stale value.
        std::swap(cur, cand);
        f = fc;
        moved = true;
        break;
      }
      step *= 0.5;
    }
    // If 40 halvings find no acceptable step, the current point is returned as the best reached.
    if (!moved) break;
  }
  return cur;
}

double link_probability(std::span<const double> a, std::span<const double> b, std::span<const double> eta, double nu,
                        RtmLink link) {
  double score = nu;
  for (std::size_t k = 0; k < eta.size(); ++k) score += eta[k] * a[k] * b[k];
  // The exponential link is unbounded above, so it is capped: a score of 0.2 gives about 1.22 and
  // returns 1.
  if (link == RtmLink::Exponential) return std::min(std::exp(score), 1.0);
  return logistic(score);
}

std::vector<double> rtm_fold_in(std::span<const std::uint32_t> words, const Matrix& topic_word, double alpha,
                                std::uint64_t iters, Progress& progress) {
  const std::size_t k = topic_word.rows;
  const SparseDoc doc = sparse_doc_from_tokens(words);
  const std::size_t u = doc.ids.size();
  std::vector<double> phi_bar(k, 1.0 / static_cast<double>(k));
  // A document without words gets the uniform mixture, which also avoids dividing by n = 0 at the
  // end.
  if (u == 0) return phi_bar;
  double n = 0.0;
  for (double c : doc.counts) n += c;
  // log beta of the document's words only, word by word.
  Matrix log_beta(u, k);
  // The floor keeps the logarithm finite for a word that a topic gives probability 0.
  for (std::size_t i = 0; i < u; ++i)
    for (std::size_t t = 0; t < k; ++t) log_beta(i, t) = std::log(std::max(topic_word(t, doc.ids[i]), 1e-300));
  // This start matches the uniform phi below: with 10 tokens, 4 topics and alpha 0.1 each gamma is
  // 2.6. If iters is 0, the uniform phi leads to a uniform result.
  std::vector<double> gamma(k, alpha + n / static_cast<double>(k));
  Matrix phi(u, k, 1.0 / static_cast<double>(k));
  std::vector<double> e(k), a(k);
  PollBudget budget(progress);
  for (std::uint64_t it = 0; it < iters; ++it) {
    budget.spend(u * k + 1);
    double sum = 0.0;
    for (double g : gamma) sum += g;
    const double psi_sum = digamma(sum);
    for (std::size_t t = 0; t < k; ++t) e[t] = digamma(gamma[t]) - psi_sum;
    // All words are updated from the same e, computed before this loop, and gamma changes only
    // afterwards, so the order of the words does not steer the update.
    for (std::size_t i = 0; i < u; ++i) {
      for (std::size_t t = 0; t < k; ++t) a[t] = log_beta(i, t) + e[t];
      softmax_into(a, phi.row(i));
    }
    for (std::size_t t = 0; t < k; ++t) {
      double s = 0.0;
      for (std::size_t i = 0; i < u; ++i) s += doc.counts[i] * phi(i, t);
      gamma[t] = alpha + s;
    }
  }
  // The result is the count-weighted mean of the last phi, not gamma normalised, so alpha is not
  // added in and the entries sum to 1 up to rounding.
  for (std::size_t t = 0; t < k; ++t) {
    double s = 0.0;
    for (std::size_t i = 0; i < u; ++i) s += doc.counts[i] * phi(i, t);
    phi_bar[t] = s / n;
  }
  return phi_bar;
}

std::vector<std::pair<std::uint64_t, double>> rank_link_candidates(std::span<const double> phi_bar, const RtmFit& fit,
                                                                   std::span<const std::uint64_t> excluded,
                                                                   std::uint64_t top_n) {
  const std::unordered_set<std::uint64_t> skip(excluded.begin(), excluded.end());
  std::vector<std::pair<std::uint64_t, double>> out;
  // Candidates are the training documents, identified by row index. Excluded indices outside the
  // range have no effect.
  for (std::size_t i = 0; i < fit.phi_bar.rows; ++i)
    if (!skip.count(i)) out.emplace_back(i, link_probability(phi_bar, fit.phi_bar.row(i), fit.eta, fit.nu, fit.link));
  // Stability keeps candidates of equal probability in ascending index order, so the cut to top_n
  // is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.second) > total_order_key(b.second);
  });
  if (out.size() > top_n) out.resize(static_cast<std::size_t>(top_n));
  return out;
}

RtmLink checked_rtm_link(const std::string& text) {
  const auto link = rtm_link_from_name(text);
  if (!link) throw_value_error("link must be 'logistic' or 'exponential', got '" + text + "'");
  return *link;
}

// The link arrives as text beside the settings so that an absent one can be told from a chosen one
// and take the default of the inference method.
RtmSettings checked_rtm_settings(RtmSettings s, const std::optional<std::string>& link, SettingsFrom from) {
  const bool file = from == SettingsFrom::File;
  if (s.num_topics < 2)
    refuse_setting(from, "num_topics must be >= 2", fmt("num_topics is {}, expected at least 2", s.num_topics));
  auto check_priors = [&] {
    const std::pair<const char*, const std::optional<double>> priors[] = {
        {"alpha", s.alpha}, {"beta", s.beta}, {"rho", s.rho}, {"negative_ratio", s.negative_ratio}};
    for (const auto& [name, value] : priors)
      if (value && !(std::isfinite(*value) && *value > 0.0))
        refuse_setting(from, finite_positive_message(name, *value), not_positive_finite(name, *value));
    // For a file this test comes first, so a bad ridge is reported as an invalid model file and
    // not with the constructor's error below.
    if (file && !(std::isfinite(s.ridge) && s.ridge >= 0.0))
      invalid_model_file(fmt("ridge {} is not a finite number >= 0", s.ridge));
    check_finite_nonnegative("ridge", s.ridge);
  };
  // A file has always been checked for its priors before its inference and link, a constructor
  // after; a file's link it cannot name (nullopt) is left to the load, which refuses it with the
  // constructor's message.
  if (file) {
    check_priors();
    if (!link) return s;
    if (s.inference == "gibbs" && s.link == RtmLink::Logistic)
      invalid_model_file("the gibbs backend supports only the exponential link");
  }
  if (s.inference != "variational" && s.inference != "gibbs")
    throw_value_error("inference must be \"variational\" or \"gibbs\", got " + s.inference);
  if (s.inference == "variational") {
    // Without a link, variational inference uses the logistic one. For gibbs the only choice is
    // exponential, so a given link is merely compared with its two spellings.
    s.link = link ? checked_rtm_link(*link) : RtmLink::Logistic;
  } else {
    if (link && *link != "exp" && *link != "exponential")
      throw_value_error("the gibbs backend supports only link=\"exponential\", got " + *link +
                        "; omit `link` or pass \"exponential\"");
    s.link = RtmLink::Exponential;
  }
  if (!file) check_priors();
  return s;
}

void validate_record(const RtmState& s) {
  const RtmSettings& o = s.settings;
  stored_settings_check([&] {
    // An unknown stored link is passed as nullopt, which ends the check after the priors instead
    // of judging a link value the file did not name.
    checked_rtm_settings(o, s.unknown_link ? std::nullopt : std::optional<std::string>(rtm_link_name(o.link)),
                         SettingsFrom::File);
  });
  if (!s.fitted) return;

  if (!s.held(s.corpus)) invalid_model_file("a fitted state has no corpus");
  const std::uint64_t k = o.num_topics, v = s.corpus.vocabulary.size(), d = s.corpus.docs.size();
  // The shapes are compared before the values are scanned. Each expected size comes from the
  // settings or the corpus, which is why the corpus must be present first.
  expect_matrix_shape("topic_word", s.topic_word, s.held(s.topic_word), k, v);
  expect_matrix_shape("doc_topic", s.doc_topic, s.held(s.doc_topic), d, k);
  expect_matrix_shape("phi_bar", s.phi_bar, s.held(s.phi_bar), d, k);
  expect_finite_count_estimates(s);
  expect_finite("phi_bar", s.phi_bar);
  if (!s.held(s.eta)) invalid_model_file("a fitted state has no eta");
  expect_length("eta", s.eta.size(), k);
  for (double x : s.eta)
    if (!std::isfinite(x)) invalid_model_file(fmt("eta holds {}", x));
  if (!std::isfinite(s.nu)) invalid_model_file(fmt("nu is {}", s.nu));
}

std::optional<RtmState> rtm_fit_of(RtmState&& s) {
  if (!s.fitted) return std::nullopt;
  // The fit keeps its own topic count and link beside the settings, so both are copied from the
  // settings here before the record is handed on.
  s.num_topics = s.settings.num_topics;
  s.link = s.settings.link;
  return std::move(s);
}

}  // namespace merova
