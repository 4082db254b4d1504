/*
 * Fits topics shared by aligned documents in several languages with collapsed Gibbs sampling, and
 * infers topic mixtures for new documents. A fit draws random topics, builds the count tables from
 * them, alternates sweeps with optional prior updates, and reads smoothed ratios off the final
 * counts. The sampler's tables must agree with its per-token topics at all times, and its calls
 * must be given the same corpora. Languages meet only in the document counts, since each has its
 * own word table. Inference keeps the fitted word weights fixed and resamples only the new tokens.
 */
#include "models/multiview/pltm.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/numeric/dirichlet.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

namespace {

// Counts are kept in 64 bits; every count of a real corpus is far below 2^63, where the signed
// conversion (one instruction, unlike the unsigned one) gives the same double.
inline double as_double(std::uint64_t n) { return static_cast<double>(static_cast<std::int64_t>(n)); }

// floor(u K) clamped to K - 1: the topic of a uniform start.
template <class Rng>
inline std::size_t uniform_topic(Rng& rng, std::size_t k) {
  // With u = 0.7 and k = 4 the product is 2.8, giving topic 2. k must be at least 1, because k - 1
  // would wrap at zero; both callers ensure it.
  const auto t = static_cast<std::size_t>(uniform01(rng) * static_cast<double>(k));
  return std::min(t, k - 1);
}


}  // namespace

// One fixed-point update of the document prior: each alpha[t] is scaled by a digamma sum over that
// topic's counts, divided by the same kind of sum over document lengths.
void pltm_alpha_step(std::vector<double>& alpha, double& alpha_sum, const std::vector<std::uint64_t>& doc_topic,
                     std::size_t num_docs) {
  const std::size_t k = alpha.size();
  ensure(doc_topic.size() == num_docs * k, "tuple-topic counts are D x K");
  std::vector<std::uint64_t> values(num_docs);
  std::uint64_t longest = 0;
  for (std::size_t d = 0; d < num_docs; ++d) {
    std::uint64_t n = 0;
    for (std::size_t t = 0; t < k; ++t) n += doc_topic[d * k + t];
    values[d] = n;
    longest = std::max(longest, n);
  }
  // With no tokens there is nothing to learn from, so alpha and its sum stay as they were.
  if (longest == 0) return;
  // Computed once from the old alpha_sum, so every topic in this step is scaled by the same
  // denominator.
  const double den = digamma_histogram_sum(histogram_of(values), alpha_sum);
  if (den <= 0.0) return;
  for (std::size_t t = 0; t < k; ++t) {
    // The lengths are no longer needed once `den` is known, so their buffer is reused for one
    // topic's column.
    for (std::size_t d = 0; d < num_docs; ++d) values[d] = doc_topic[d * k + t];
    const double num = digamma_histogram_sum(histogram_of(values), alpha[t]);
    const double next = alpha[t] * num / den;
    // NaN needs its own test because std::max(next, 1e-10) would return it. The floor keeps a
    // topic that has lost all its tokens at a positive prior, which validate_record requires of
    // learned_alpha.
    alpha[t] = std::isnan(next) ? 1e-10 : std::max(next, 1e-10);
  }
  // Summed after flooring, so alpha_sum matches the stored entries; the next step and the document
  // ratios depend on that.
  double sum = 0.0;
  for (double a : alpha) sum += a;
  alpha_sum = sum;
}

PltmSampler new_pltm_sampler(const std::vector<Corpus>& corpora, std::vector<double> alpha, double alpha_sum,
                             double beta) {
  const std::size_t nl = corpora.size(), k = alpha.size(), nd = nl == 0 ? 0 : corpora[0].docs.size();
  PltmSampler s;
  s.alpha = std::move(alpha);
  // Taken as given, so the caller must pass the true sum of `alpha`.
  s.alpha_sum = alpha_sum;
  s.beta.assign(nl, beta);
  s.beta_sum.resize(nl);
  s.word_topic.resize(nl);
  s.topic_totals.assign(nl, std::vector<std::uint64_t>(k, 0));
  for (std::size_t l = 0; l < nl; ++l) {
    const std::size_t v = corpora[l].vocabulary.size();
    // Word-major layout: with k = 3, word 2 and topic 1 share cell 2 * 3 + 1 = 7. A sweep thus
    // reads all topics of one word contiguously.
    s.word_topic[l].assign(checked_size("num_topics", {v, k}), 0);
    s.beta_sum[l] = beta * static_cast<double>(v);
  }
  s.doc_topic.assign(nd * k, 0);
  s.cumulative.resize(k);
  s.denom.resize(k);
  return s;
}

// Adds to the tables without clearing them, so it needs a new sampler; a second call would count
// every token twice.
void pltm_assign(PltmSampler& s, const std::vector<Corpus>& corpora,
                 std::vector<std::vector<std::vector<std::uint32_t>>> topics) {
  const std::size_t k = s.alpha.size();
  ensure(topics.size() == corpora.size(), "topics for every language");
  for (std::size_t l = 0; l < corpora.size(); ++l) {
    const auto& docs = corpora[l].docs;
    ensure(topics[l].size() == docs.size(), "topics for every tuple");
    for (std::size_t d = 0; d < docs.size(); ++d) {
      ensure(topics[l][d].size() == docs[d].size(), "a topic per token");
      for (std::size_t i = 0; i < docs[d].size(); ++i) {
        const std::uint32_t w = docs[d][i], t = topics[l][d][i];
        // Checked before any increment, since an oversized topic would otherwise land in the next
        // row's cells.
        ensure(w < corpora[l].vocabulary.size() && t < k, "word ids and topics in range");
        // This row is shared by all languages of tuple d, and that sharing is what ties their
        // topics together.
        ++s.doc_topic[d * k + t];
        ++s.word_topic[l][w * k + t];
        ++s.topic_totals[l][t];
      }
    }
  }
  s.topics = std::move(topics);
}

void pltm_sweep(PltmSampler& s, const std::vector<Corpus>& corpora, ChaCha8& rng) {
  const std::size_t k = s.alpha.size();
  const double* alpha = s.alpha.data();
  double* cumulative = s.cumulative.data();
  double* denom = s.denom.data();
  for (std::size_t l = 0; l < corpora.size(); ++l) {
    const double beta = s.beta[l], bsum = s.beta_sum[l];
    std::uint64_t* totals = s.topic_totals[l].data();
    // The denominators are cached per language. Moving a token alters just two totals, so
    // refreshing the old and the new topic's entries keeps the cache exact.
    for (std::size_t t = 0; t < k; ++t) denom[t] = as_double(totals[t]) + bsum;
    const auto& docs = corpora[l].docs;
    for (std::size_t d = 0; d < docs.size(); ++d) {
      std::uint64_t* nd_row = s.doc_topic.data() + d * k;
      auto& zd = s.topics[l][d];
      for (std::size_t i = 0; i < docs[d].size(); ++i) {
        std::uint64_t* nw = s.word_topic[l].data() + static_cast<std::size_t>(docs[d][i]) * k;
        const std::size_t old = zd[i];
        // The token is taken out first so that its weights depend on the other tokens alone. These
        // counts are at least 1 as long as the tables match `topics`; otherwise the unsigned
        // decrement would wrap.
        --nd_row[old];
        --nw[old];
        --totals[old];
        denom[old] = as_double(totals[old]) + bsum;
        double acc = 0.0;
        for (std::size_t t = 0; t < k; ++t) {
          // With nw = 2, beta = 0.5, nd = 3, alpha = 1 and a denominator of 8, the weight is 2.5 *
          // 4 / 8 = 1.25. The document's own denominator is the same for every topic, so it is
          // left out.
          acc += (as_double(nw[t]) + beta) * (as_double(nd_row[t]) + alpha[t]) / denom[t];
          cumulative[t] = acc;
        }
        // The running sums are not normalised; the last one is the total weight.
        const std::size_t t = pick_by_cumulative(std::span<const double>(cumulative, k), uniform01(rng));
        zd[i] = static_cast<std::uint32_t>(t);
        ++nd_row[t];
        ++nw[t];
        ++totals[t];
        denom[t] = as_double(totals[t]) + bsum;
      }
    }
  }
}

PltmFit fit_pltm(const std::vector<Corpus>& corpora, const PltmSettings& st, const PltmOptions& o,
                 Progress& progress) {
  const std::size_t nl = corpora.size(), k = st.num_topics;
  ensure(nl >= 1 && k >= 1, "a polylingual fit has a language and a topic");
  const std::size_t nd = corpora[0].docs.size();
  for (const Corpus& c : corpora) ensure(c.docs.size() == nd, "every language has one document per tuple");
  checked_size("num_topics", {nd, k});
  // The count tables: V_l x K per language and D x K, all held through the sweeps.
  MemoryPlan plan;
  // All tables are added before the check, so it judges their combined size before any is
  // allocated.
  for (const Corpus& c : corpora) plan.add("num_topics", {c.vocabulary.size(), k}, sizeof(std::uint64_t));
  plan.add("num_topics", {nd, k}, sizeof(std::uint64_t));
  plan.check();

  const double alpha0 = st.alpha.value_or(kPltmDefaultAlpha);
  PltmSampler s = new_pltm_sampler(corpora, std::vector<double>(k, alpha0), alpha0 * static_cast<double>(k), st.beta);

  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  std::vector<std::vector<std::vector<std::uint32_t>>> topics(nl);
  for (std::size_t l = 0; l < nl; ++l) {
    const auto& docs = corpora[l].docs;
    topics[l].resize(nd);
    for (std::size_t d = 0; d < nd; ++d) {
      topics[l][d].resize(docs[d].size());
      // One generator serves these draws and then every sweep, so changing the order of languages,
      // documents or tokens changes the result for a given seed.
      for (std::uint32_t& t : topics[l][d]) t = static_cast<std::uint32_t>(uniform_topic(rng, k));
    }
  }
  pltm_assign(s, corpora, std::move(topics));

  struct Hooks {
    PltmSampler& s;
    const std::vector<Corpus>& corpora;
    ChaCha8& rng;
    std::size_t nd;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { pltm_sweep(s, corpora, rng); }
    void reestimate(std::uint64_t) { pltm_alpha_step(s.alpha, s.alpha_sum, s.doc_topic, nd); }
    void report(std::uint64_t i) { progress.report(i, iters, {}); }
  } hooks{s, corpora, rng, nd, o.iters, progress};
  // The alpha step after sweep s > optimize_burn_in when s is a multiple of optimize_interval.
  GibbsSchedule schedule = schedule_of(o);
  schedule.burn_in = st.optimize_burn_in;
  // An interval of 0 turns the alpha step off. With a burn-in of 200 and an interval of 50, the
  // first step follows sweep 250, not 200.
  schedule.optimize_interval = st.optimize_alpha && nd > 0 ? st.optimize_interval : 0;
  run_gibbs_schedule<GibbsStep::Reestimate, GibbsStep::Report>(schedule, hooks, progress);

  PltmFit fit;
  fit.topic_word.resize(nl);
  for (std::size_t l = 0; l < nl; ++l) {
    const std::size_t v = corpora[l].vocabulary.size();
    fit.vocab_sizes.push_back(v);
    fit.betas.push_back(st.beta);
    Matrix& phi = fit.topic_word[l];
    phi = Matrix(k, v);
    for (std::size_t t = 0; t < k; ++t) {
      // beta_sum is beta times V, so each topic row sums to 1: counts 3, 1, 0, 0 with beta 0.5
      // give a denominator of 6 and numerators 3.5, 1.5, 0.5 and 0.5.
      const double den = as_double(s.topic_totals[l][t]) + s.beta_sum[l];
      for (std::size_t w = 0; w < v; ++w) phi(t, w) = (as_double(s.word_topic[l][w * k + t]) + st.beta) / den;
    }
  }
  fit.doc_topic = Matrix(nd, k);
  for (std::size_t d = 0; d < nd; ++d) {
    std::uint64_t n = 0;
    for (std::size_t t = 0; t < k; ++t) n += s.doc_topic[d * k + t];
    // An empty tuple has n = 0 and gets alpha[t] / alpha_sum, the prior mixture.
    const double den = as_double(n) + s.alpha_sum;
    for (std::size_t t = 0; t < k; ++t) fit.doc_topic(d, t) = (as_double(s.doc_topic[d * k + t]) + s.alpha[t]) / den;
  }
  // Moved out last, because the document ratios above still read it.
  fit.learned_alpha = std::move(s.alpha);
  fit.alpha_sum = s.alpha_sum;
  return fit;
}

Matrix pltm_transform(const std::vector<std::vector<std::vector<std::uint32_t>>>& docs, const PltmFit& fit,
                      std::uint64_t seed, std::uint64_t sweeps, Progress& progress) {
  const std::size_t nl = docs.size(), k = fit.learned_alpha.size();
  ensure(nl == fit.topic_word.size(), "one document list per fitted language");
  const std::size_t nd = nl == 0 ? 0 : docs[0].size();
  for (const auto& lang : docs) ensure(lang.size() == nd, "every language has one document per tuple");
  // With no documents the result is a default Matrix, not one with k columns.
  if (nd == 0) return Matrix();
  ensure(k >= 1, "a fitted model has topics");

  // phi of each language word-major, so one token reads its K weights contiguously.
  std::vector<std::vector<double>> phi(nl);
  for (std::size_t l = 0; l < nl; ++l) {
    const Matrix& m = fit.topic_word[l];
    ensure(m.rows == k, "topic-word rows match the prior");
    phi[l].resize(checked_size("num_topics", {m.cols, k}));
    for (std::size_t t = 0; t < k; ++t)
      for (std::size_t w = 0; w < m.cols; ++w) phi[l][w * k + t] = m(t, w);
  }

  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  PollBudget budget(progress);
  Matrix theta(nd, k);
  std::vector<std::uint64_t> counts(k);
  std::vector<double> cumulative(k);
  std::vector<std::vector<std::uint32_t>> z(nl);
  const std::vector<double>& alpha = fit.learned_alpha;
  for (std::size_t d = 0; d < nd; ++d) {
    // Counts start afresh for each document, but the generator runs on, so a document's result
    // also depends on those before it.
    std::fill(counts.begin(), counts.end(), 0);
    std::uint64_t n = 0;
    for (std::size_t l = 0; l < nl; ++l) {
      const auto& ids = docs[l][d];
      z[l].resize(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        ensure(ids[i] < fit.topic_word[l].cols, "word ids lie within the language's vocabulary");
        const std::size_t t = uniform_topic(rng, k);
        z[l][i] = static_cast<std::uint32_t>(t);
        ++counts[t];
      }
      n += ids.size();
    }
    // The extra 1 makes empty documents use up budget too.
    budget.spend(n + 1);
    for (std::uint64_t s = 0; s < sweeps; ++s) {
      for (std::size_t l = 0; l < nl; ++l) {
        const auto& ids = docs[l][d];
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const double* p = phi[l].data() + static_cast<std::size_t>(ids[i]) * k;
          --counts[z[l][i]];
          double acc = 0.0;
          for (std::size_t t = 0; t < k; ++t) {
            // The word weights are fixed, so only this document's counts change and no topic
            // totals are kept.
            acc += (as_double(counts[t]) + alpha[t]) * p[t];
            cumulative[t] = acc;
          }
          const std::size_t t = pick_by_cumulative(std::span<const double>(cumulative.data(), k), uniform01(rng));
          z[l][i] = static_cast<std::uint32_t>(t);
          ++counts[t];
        }
      }
      budget.spend(n + 1);
    }
    // The mixture comes from the state after the last sweep, without averaging; zero sweeps leave
    // the random start. With counts 3 and 1 and alpha 0.5 each, it is 3.5 / 5 = 0.7 and 0.3. If
    // the denominator is 0, the mixture is uniform.
    const double den = as_double(n) + fit.alpha_sum;
    for (std::size_t t = 0; t < k; ++t)
      theta(d, t) = den > 0.0 ? (as_double(counts[t]) + alpha[t]) / den : 1.0 / static_cast<double>(k);
  }
  return theta;
}

// Names are tried before indices, so a language called "1" wins over position 1. Without `lang`,
// the first language is chosen.
std::size_t select_language(const std::vector<std::string>& languages, const std::optional<std::string>& lang) {
  if (!lang) return 0;
  for (std::size_t l = 0; l < languages.size(); ++l)
    if (languages[l] == *lang) return l;
  const std::string_view text(*lang);
  const std::size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
  // Empty text and a lone "+" contain no digits and are refused.
  bool read = start < text.size();
  std::uint64_t index = 0;
  for (std::size_t i = start; read && i < text.size(); ++i) {
    const char c = text[i];
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The character tests come first, so the overflow test only ever sees a real digit. It asks in
    // advance whether index * 10 + digit would pass UINT64_MAX: for index 1844674407370955161, a
    // digit of 5 still fits and 6 does not.
    if (c < '0' || c > '9' || index > (UINT64_MAX - digit) / 10) read = false;
    else index = index * 10 + digit;
  }
  if (read && index < languages.size()) return static_cast<std::size_t>(index);
  throw_value_error(fmt("lang must be one of {} or an index in 0..{}; got {}", quoted_list(languages),
                        languages.size(), quote_escaped(*lang)));
}

}  // namespace merova
