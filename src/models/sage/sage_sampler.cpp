/*
 * Keeps the state of a SAGE Gibbs sampler and the two steps that alternate on it. A sweep redraws
 * each token's topic from its document's topic counts and the fixed word probabilities of its
 * topic-group cell, keeping the cell counts in step. An update then fits the log deviations to
 * those counts by penalised L-BFGS and recomposes the probabilities for the next sweep. A new
 * sampler needs its background, then its starting assignments, before either step. Cell tables
 * share one layout, with topic t and group c in row t * G + c.
 */
#include "models/sage/sage_sampler.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/content_deviation.hpp"

namespace merova {
namespace {

// The precisions the prior gives deviations x: Laplace 1 / (max(|x|, 1e-3) variance), Jeffreys
// 1 / max(x^2, 1e-6). A NaN entry stays NaN (std::max keeps its first argument then).
void reweight(SagePrior prior, double variance, std::span<const double> x, std::vector<double>& lambda) {
  // The floors bound the precision of a deviation at or near zero. With variance 1, Laplace gives
  // 1 / 0.5 = 2 for x = 0.5 and 1000 for x = 0; Jeffreys gives 4 and 1e6. lambda must already have
  // the length of x.
  for (std::size_t i = 0; i < x.size(); ++i)
    lambda[i] = prior == SagePrior::Laplace ? 1.0 / (std::max(std::fabs(x[i]), 1e-3) * variance)
                                            : 1.0 / std::max(x[i] * x[i], 1e-6);
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

// Matching is exact and case-sensitive. The aliases are accepted on input only, as sage_prior_name
// gives back one name per prior.
std::optional<SagePrior> sage_prior_from_name(std::string_view text) {
  if (text == "gaussian" || text == "normal" || text == "ridge") return SagePrior::Gaussian;
  if (text == "laplace" || text == "sparse") return SagePrior::Laplace;
  if (text == "jeffreys") return SagePrior::Jeffreys;
  return std::nullopt;
}

ParsedSagePrior parse_sage_prior(const std::string& text) {
  if (const auto prior = sage_prior_from_name(text)) return {prior, {}};
  return {std::nullopt, "prior must be 'laplace', 'gaussian', or 'jeffreys', got '" + text + "'"};
}

const char* sage_prior_name(SagePrior prior) {
  switch (prior) {
    case SagePrior::Gaussian: return "gaussian";
    case SagePrior::Laplace: return "laplace";
    case SagePrior::Jeffreys: return "jeffreys";
  }
  return "gaussian";
}

SageSampler new_sage_sampler(std::uint64_t k, std::uint64_t g, std::uint64_t v, double alpha, double prior_variance,
                             SagePrior prior) {
  const std::size_t cells = checked_size("SAGE topic-group cells", {k, g});
  // In the plan below, the four doubles per cell entry are the interaction deviation and beta,
  // each held once here and once in the result; the 32-bit integer is the count. With 8-byte
  // doubles that is 36 bytes, so K = 10, G = 3 and V = 1000 charge 30 * 1000 * 36 = 1080000 bytes
  // for the cells.
  checked_size("SAGE deviations", {k + g + cells, v});
  // The cell tables of the sampler (deviations, beta, counts) and their copies in the result,
  // against physical memory: cells beyond memory are a MemoryError before anything is filled.
  MemoryPlan()
      .add("SAGE topic-group cells", {cells, v}, 4 * sizeof(double) + sizeof(std::uint32_t))
      .add("SAGE deviations", {k + g, v}, 2 * sizeof(double))
      .check();
  SageSampler s;
  s.alpha.assign(k, alpha);
  s.kappa.m.assign(v, 0.0);
  s.kappa.kappa_topic = Matrix(k, v);
  s.kappa.kappa_cov = Matrix(g, v);
  s.kappa.kappa_interaction = Matrix(cells, v);
  s.topic_word = Matrix(cells, v);
  s.cell_word_counts.assign(cells * v, 0);
  s.cell_totals.assign(cells, 0);
  s.num_topics = k;
  s.num_groups = g;
  s.num_words = v;
  s.prior_variance = prior_variance;
  s.prior = prior;
  return s;
}

// A word that never occurs is counted as if seen once, which keeps its logarithm finite. Counts 3,
// 1, 0 over 4 tokens give log 0.75, log 0.25 and log 0.25, so the exponentials need not sum to 1.
// An empty corpus gives 0 for each word.
void sage_background_log_freq(SageSampler& s, SageDocs docs) {
  std::vector<double> counts(s.num_words, 0.0);
  double tokens = 0.0;
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) {
      ensure(w < s.num_words, "SAGE: word id beyond the vocabulary");
      counts[w] += 1.0;
      tokens += 1.0;
    }
  const double n = std::max(tokens, 1.0);
  for (std::size_t w = 0; w < s.num_words; ++w) s.kappa.m[w] = std::log((counts[w] > 0.0 ? counts[w] : 1.0) / n);
}

// Reorders the composed rows, which run by group and then topic, into the sampler's
// topic-then-group order. With K = 3 and G = 2, topic 1 of group 0 moves from row 0 * 3 + 1 = 1 to
// row 1 * 2 + 0 = 2. Any change to the deviations or the background has to be followed by this
// call, or the sweeps go on reading old probabilities.
void compose_sage_beta(SageSampler& s) {
  if (s.num_topics == 0 || s.num_groups == 0) return;
  const Array3 beta = compose_content_beta(s.kappa);  // group, topic, word
  const std::size_t k = s.num_topics, g = s.num_groups, v = s.num_words;
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t c = 0; c < g; ++c)
      std::copy_n(beta.data.begin() + static_cast<std::ptrdiff_t>((c * k + t) * v), v,
                  s.topic_word.row(t * g + c).begin());
}

// Draws a uniform topic for each token in document order, then rebuilds the cell counts from zero,
// so a second call does not add to earlier counts. Group indices must be below G and word ids
// below V, because both go straight into the table offsets.
void init_sage_assignments(SageSampler& s, SageDocs docs, std::span<const std::uint32_t> group_of_document,
                           MultiplicativePcg128& rng, Progress* progress) {
  ensure(group_of_document.size() == docs.size(), "SAGE: one group per document");
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  compose_sage_beta(s);
  const std::size_t g = s.num_groups, v = s.num_words;
  std::vector<std::vector<std::uint32_t>> assignments(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(8 * docs[d].size() + 16);
    assignments[d].resize(docs[d].size());
    for (std::uint32_t& z : assignments[d]) z = static_cast<std::uint32_t>(uniform_below(rng, s.num_topics));
  }
  s.assignments = std::move(assignments);
  std::fill(s.cell_word_counts.begin(), s.cell_word_counts.end(), 0);
  std::fill(s.cell_totals.begin(), s.cell_totals.end(), 0);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(4 * docs[d].size() + 1);
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::size_t r = s.assignments[d][i] * g + group_of_document[d];
      ++s.cell_word_counts[r * v + docs[d][i]];
      ++s.cell_totals[r];
    }
  }
}

// One pass over the tokens in corpus order, changing assignments and cell counts in place. Word
// probabilities stay fixed throughout, so the cell counts do not affect the draws; they are
// maintained for the next deviation update and the likelihood.
void sweep_sage_gibbs(SageSampler& s, SageDocs docs, std::span<const std::uint32_t> group_of_document,
                      MultiplicativePcg128& rng, Progress* progress) {
  const std::size_t k = s.num_topics, g = s.num_groups, v = s.num_words;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  std::vector<std::uint32_t> doc_counts(k);
  std::vector<double> p(k);
  const double* beta = s.topic_word.data.data();
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    polls.spend(4 * k * doc.size() + 1);
    if (doc.empty()) continue;
    auto& z = s.assignments[d];
    const std::size_t grp = group_of_document[d];
    std::fill(doc_counts.begin(), doc_counts.end(), 0);
    // Document counts are not stored between sweeps but rebuilt from the assignments.
    for (std::uint32_t t : z) ++doc_counts[t];
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t w = doc[i];
      std::size_t r = z[i] * g + grp;
      // The token leaves its counts before the weights are formed, so its old topic does not
      // favour itself. It was counted in this cell when last assigned, so the unsigned counts
      // cannot drop below zero.
      --s.cell_word_counts[r * v + w];
      --s.cell_totals[r];
      --doc_counts[z[i]];
      double total = 0.0;
      for (std::size_t t = 0; t < k; ++t) {
        // With counts 3 and 0, alpha 0.1 and beta 0.01 and 0.05, the weights are 0.031 and 0.005.
        // They are not normalised; the uniform draw is scaled by their total 0.036 instead.
        p[t] = (doc_counts[t] + s.alpha[t]) * beta[(t * g + grp) * v + w];
        total += p[t];
      }
      const std::size_t topic = pick_by_subtraction(p, uniform01(rng) * total);
      z[i] = static_cast<std::uint32_t>(topic);
      r = topic * g + grp;
      ++s.cell_word_counts[r * v + w];
      ++s.cell_totals[r];
      ++doc_counts[topic];
    }
  }
}

// Sums count times log probability over the cells, which equals the sum over tokens because tokens
// with the same cell and word share one probability. The flat index serves both tables since their
// rows agree. The floor keeps a probability of zero from turning the sum infinite. Topic
// proportions of documents do not enter.
double doc_word_log_likelihood(const SageSampler& s) {
  double ll = 0.0;
  for (std::size_t i = 0; i < s.cell_word_counts.size(); ++i)
    if (s.cell_word_counts[i] > 0)
      ll += s.cell_word_counts[i] * std::log(std::max(s.topic_word.data[i], 1e-300));
  return ll;
}

Matrix sage_cell_counts(const SageSampler& s) {
  Matrix counts(s.cell_totals.size(), s.num_words);
  std::copy(s.cell_word_counts.begin(), s.cell_word_counts.end(), counts.data.begin());
  return counts;
}

namespace {

// The context points at s.kappa and counts, so both must outlive it, while the row totals are
// copied in.
ContentObjectiveContext sage_objective_context(const SageSampler& s, const Matrix& counts,
                                               std::span<const double> precisions) {
  ContentObjectiveContext ctx;
  ctx.kappa = &s.kappa;
  ctx.counts = &counts;
  ctx.row_totals.assign(s.cell_totals.begin(), s.cell_totals.end());
  ctx.precisions = precisions;
  ctx.num_threads = 1;  // the fit runs on one thread
  return ctx;
}

}  // namespace

double sage_kappa_objective(const SageSampler& s, const Matrix& counts, std::span<const double> precisions,
                            std::span<const double> x, std::span<double> gradient) {
  return content_kappa_objective(x, sage_objective_context(s, counts, precisions), gradient);
}

// The context is built once for the whole minimisation, whereas sage_kappa_objective builds one on
// each call.
LbfgsResult lbfgs_minimize_sage(std::vector<double> x0, const SageSampler& s, const Matrix& counts,
                                std::span<const double> precisions, std::uint64_t max_iterations) {
  const ContentObjectiveContext ctx = sage_objective_context(s, counts, precisions);
  auto objective = [&](std::span<const double> x, std::span<double> g) { return content_kappa_objective(x, ctx, g); };
  return lbfgs_minimize(objective, std::move(x0), max_iterations, 1e-4, false);
}

namespace {

// The same minimisation over the topic block x[0, K V) alone, the other entries of x held.
std::vector<double> minimize_topic_block(std::vector<double> x, const SageSampler& s, const Matrix& counts,
                                         std::span<const double> precisions, std::uint64_t max_iterations) {
  const ContentObjectiveContext ctx = sage_objective_context(s, counts, precisions);
  const std::size_t kv = s.num_topics * s.num_words;
  // full carries the held entries through each evaluation. They still shape the objective, but
  // only the first K * V entries are ever overwritten.
  std::vector<double> full = x, full_gradient(x.size());
  auto objective = [&](std::span<const double> y, std::span<double> g) {
    std::copy(y.begin(), y.end(), full.begin());
    // An empty g asks for the value alone, and that is passed on. Otherwise the gradient is
    // computed for all entries and cut to the topic block, the only part the minimiser knows.
    const double f = content_kappa_objective(full, ctx, g.empty() ? std::span<double>() : std::span<double>(full_gradient));
    if (!g.empty()) std::copy_n(full_gradient.begin(), kv, g.begin());
    return f;
  };
  LbfgsResult r = lbfgs_minimize(objective, std::vector<double>(x.begin(), x.begin() + kv), max_iterations, 1e-4, false);
  std::copy(r.x.begin(), r.x.end(), x.begin());
  return x;
}

// Unit precisions for every block (topic, group, interaction) whose deviations are all zero.
void unit_precisions_for_zero_blocks(const SageSampler& s, std::span<const double> x, std::vector<double>& lambda) {
  const std::size_t v = s.num_words;
  // End offsets of the blocks in the packed vector. K = 2, G = 3 and V = 4 give 8, 20 and 44, the
  // last block holding 6 cells of 4 words.
  const std::size_t ends[] = {s.num_topics * v, (s.num_topics + s.num_groups) * v, x.size()};
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    // An all-zero block would otherwise get the floor precision, 1000 / variance or 1e6, and be
    // held close to zero by the penalty. A precision of 1 lets it move in the first cycle. One
    // nonzero entry is enough to leave the block's precisions alone.
    if (std::all_of(x.begin() + begin, x.begin() + end, [](double e) { return e == 0.0; }))
      std::fill(lambda.begin() + begin, lambda.begin() + end, 1.0);
    begin = end;
  }
}

}  // namespace

// Works on a packed copy and writes it back only at the end, so a false return leaves deviations
// and word probabilities untouched.
bool update_sage_kappa(SageSampler& s, std::uint64_t lbfgs_iters, SageKappaBlocks blocks) {
  std::vector<double> x = pack_content_kappa(s.kappa);
  std::vector<double> lambda(x.size());
  if (s.prior == SagePrior::Gaussian) {
    std::fill(lambda.begin(), lambda.end(), 1.0 / s.prior_variance);
  } else {
    reweight(s.prior, s.prior_variance, x, lambda);
    unit_precisions_for_zero_blocks(s, x, lambda);
  }
  // A prior variance of 0 under the Gaussian prior, for example, gives an infinite precision and
  // ends here.
  if (!all_finite(lambda)) return false;

  const Matrix counts = sage_cell_counts(s);
  // Gaussian precisions do not depend on the deviations, so one minimisation is enough. For the
  // other priors each cycle solves a quadratic-penalty problem, then derives new precisions from
  // its solution for the next, starting from that solution.
  const int cycles = s.prior == SagePrior::Gaussian ? 1 : 4;
  for (int c = 0; c < cycles; ++c) {
    x = blocks == SageKappaBlocks::TopicOnly ? minimize_topic_block(std::move(x), s, counts, lambda, lbfgs_iters)
                                             : lbfgs_minimize_sage(std::move(x), s, counts, lambda, lbfgs_iters).x;
    if (!all_finite(x)) return false;
    if (s.prior != SagePrior::Gaussian) {
      reweight(s.prior, s.prior_variance, x, lambda);
      if (!all_finite(lambda)) return false;
    }
  }
  // These two belong together: the sweeps read topic_word, not the deviations.
  unpack_content_kappa(x, s.kappa);
  compose_sage_beta(s);
  return true;
}

}  // namespace merova
