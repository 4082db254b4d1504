#include "models/multiview/author_topic.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {

AuthorSets resolve_author_sets(const std::vector<std::vector<std::string>>& doc_labels, std::size_t num_docs) {
  if (doc_labels.size() != num_docs)
    throw_value_error(fmt("authors has {} entries but there are {} documents", doc_labels.size(), num_docs));
  for (std::size_t d = 0; d < doc_labels.size(); ++d)
    if (doc_labels[d].empty())
      throw_value_error(fmt("document {} has an empty author set; every document needs >= 1 author", d));

  AuthorSets out;
  std::unordered_set<std::string_view> seen;
  for (const auto& labels : doc_labels)
    for (const std::string& l : labels)
      if (seen.insert(l).second) out.authors.push_back(l);
  if (out.authors.size() > UINT32_MAX) throw_value_error(fmt("{} distinct authors; at most {} are supported",
                                                             out.authors.size(), UINT32_MAX));
  // std::string compares as unsigned bytes: ascending UTF-8 byte order, prefixes first.
  std::sort(out.authors.begin(), out.authors.end());
  std::unordered_map<std::string_view, std::uint32_t> id;
  id.reserve(out.authors.size());
  for (std::size_t a = 0; a < out.authors.size(); ++a) id.emplace(out.authors[a], static_cast<std::uint32_t>(a));

  out.doc_authors.resize(doc_labels.size());
  for (std::size_t d = 0; d < doc_labels.size(); ++d) {
    auto& set = out.doc_authors[d];
    set.reserve(doc_labels[d].size());
    for (const std::string& l : doc_labels[d]) set.push_back(id.at(l));
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }
  return out;
}

namespace {

// The sampler's counts beside the packed word rows of the TopicModel: n_ak (also as n_ak +
// alpha_k in f64), n_a, each token's author, and per topic the cached denominator n_k + beta_sum and the factor beta / (n_k +
// beta_sum) of a word absent from the topic (the same expressions the conditional spells out,
// refreshed whenever n_k changes, so the values are bit for bit those of a fresh evaluation).
struct AuthorTopicCounts {
  std::size_t k = 0;
  double beta = 0.0;
  double beta_sum = 0.0;
  std::vector<std::uint32_t> author_topic;  // A x K
  std::vector<double> author_weight;        // A x K: n_ak + alpha_k, kept beside the count
  std::vector<std::uint32_t> author_totals;
  std::vector<std::vector<std::uint32_t>> token_authors;
  std::vector<double> topic_denom;
  std::vector<double> absent_factor;

  void refresh_topic(const TopicModel& m, std::size_t t) {
    topic_denom[t] = static_cast<double>(m.topic_totals[t]) + beta_sum;
    absent_factor[t] = beta / topic_denom[t];
  }
  void add_author_topic(std::uint32_t a, std::uint32_t t, const std::vector<double>& alpha, int delta) {
    const std::size_t at = a * k + t;
    author_topic[at] = static_cast<std::uint32_t>(static_cast<std::int64_t>(author_topic[at]) + delta);
    author_weight[at] = static_cast<double>(author_topic[at]) + alpha[t];
    author_totals[a] = static_cast<std::uint32_t>(static_cast<std::int64_t>(author_totals[a]) + delta);
  }
};

// f_k = (n_wk + beta) / (n_k + beta_sum) for every topic of word w's row.
inline void word_factors(const TopicModel& m, const AuthorTopicCounts& c, std::uint32_t w, double* f) {
  std::copy(c.absent_factor.begin(), c.absent_factor.end(), f);
  for (std::uint32_t e : m.word_topics[w]) {
    if (e == 0) break;
    const std::uint32_t t = e & m.topic_mask;
    f[t] = (static_cast<double>(e >> m.topic_bits) + c.beta) / c.topic_denom[t];
  }
}

// Summed log-likelihood of all tokens under the current counts: per token
// ln((1 / m_d) sum_k f_k sum_{a in A_d} theta_ak), tokens with a non-positive value skipped.
double author_topic_log_likelihood(const Corpus& corpus, const AuthorSets& sets, const TopicModel& m,
                                   const AuthorTopicCounts& c, const std::vector<double>& alpha, double alpha_sum,
                                   std::vector<double>& f, std::vector<double>& theta_sum) {
  const std::size_t k = c.k;
  double total = 0.0;
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const auto& doc = corpus.docs[d];
    if (doc.empty()) continue;
    const auto& set = sets.doc_authors[d];
    std::fill(theta_sum.begin(), theta_sum.end(), 0.0);
    for (std::size_t t = 0; t < k; ++t)
      for (std::uint32_t a : set)
        theta_sum[t] += c.author_weight[a * k + t] / (static_cast<double>(c.author_totals[a]) + alpha_sum);
    const double share = 1.0 / static_cast<double>(set.size());
    for (std::uint32_t w : doc) {
      word_factors(m, c, w, f.data());
      double s = 0.0;
      for (std::size_t t = 0; t < k; ++t) s += f[t] * theta_sum[t];
      const double p = share * s;
      if (p > 0.0) total += std::log(p);
    }
  }
  return total;
}

}  // namespace

AuthorTopicFit fit_author_topic(const Corpus& corpus, const AuthorSets& sets, const AuthorTopicSettings& st,
                                const AuthorTopicOptions& o, Progress& progress) {
  const std::uint64_t k = st.num_topics;
  const std::size_t v = corpus.vocabulary.size(), nd = corpus.docs.size(), na = sets.authors.size();
  ensure(k >= 1 && sets.doc_authors.size() == nd, "an author set per document and at least one topic");

  std::vector<std::uint64_t> freq(v, 0);
  std::uint64_t tokens = 0, largest = 0;
  for (const auto& doc : corpus.docs) {
    for (std::uint32_t w : doc) {
      ensure(w < v, "corpus word ids lie below the vocabulary size");
      largest = std::max(largest, ++freq[w]);
    }
    tokens += doc.size();
  }
  for (const auto& set : sets.doc_authors) {
    ensure(!set.empty(), "every document has an author");
    for (std::uint32_t a : set) ensure(a < na, "author ids lie below the number of authors");
  }
  if (tokens > UINT32_MAX)
    throw_value_error(fmt("corpus has {} tokens, but AuthorTopic counts at most {} (32-bit counts); split the corpus",
                          tokens, std::uint64_t{UINT32_MAX}));
  check_packing_limit(largest, k, topic_bits_for(k));
  checked_size("num_topics", {k, v});
  checked_size("num_topics", {nd, k});
  checked_size("num_topics", {na, k});
  // The estimates the fit returns (K x V, D x K, A x K) and the author counts beside them.
  MemoryPlan()
      .add("num_topics", {k, v}, sizeof(double))
      .add("num_topics", {nd, k}, sizeof(double))
      .add("num_topics", {na, k}, 2 * sizeof(double) + sizeof(std::uint32_t))
      .check();

  std::vector<double> alpha(k, st.alpha);
  double alpha_sum = 0.0;
  for (double a : alpha) alpha_sum += a;
  TopicModel m = new_topic_model(k, v, alpha_sum, st.beta);
  for (std::size_t w = 0; w < v; ++w) m.word_topics[w].assign(std::min<std::uint64_t>(freq[w], k), 0);

  AuthorTopicCounts c;
  c.k = k;
  c.beta = m.beta;
  c.beta_sum = m.beta_sum;
  c.author_topic.assign(na * k, 0);
  c.author_weight.resize(na * k);
  for (std::size_t a = 0; a < na; ++a) std::copy(alpha.begin(), alpha.end(), c.author_weight.begin() + a * k);
  c.author_totals.assign(na, 0);
  c.topic_denom.resize(k);
  c.absent_factor.resize(k);
  std::vector<std::uint32_t> author_docs(na, 0);
  for (const auto& set : sets.doc_authors)
    for (std::uint32_t a : set) ++author_docs[a];

  // Start: per token an author of its document and a topic, both uniform.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  m.assignments.resize(nd);
  c.token_authors.resize(nd);
  for (std::size_t d = 0; d < nd; ++d) {
    const auto& doc = corpus.docs[d];
    const auto& set = sets.doc_authors[d];
    m.assignments[d].resize(doc.size());
    c.token_authors[d].resize(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t a = set[uniform_below(rng, set.size())];
      const auto t = static_cast<std::uint32_t>(uniform_below(rng, k));
      m.assignments[d][i] = t;
      c.token_authors[d][i] = a;
      ++m.topic_totals[t];
      row_add(m.word_topics[doc[i]], t, m.topic_mask, m.topic_bits);
      c.add_author_topic(a, t, alpha, 1);
    }
  }
  for (std::size_t t = 0; t < k; ++t) c.refresh_topic(m, t);

  std::size_t widest = 1;
  for (const auto& set : sets.doc_authors) widest = std::max(widest, set.size());
  std::vector<double> f(k), weights(widest * k), theta_sum(k);
  auto log_likelihood = [&] { return author_topic_log_likelihood(corpus, sets, m, c, alpha, alpha_sum, f, theta_sum); };
  auto one_sweep = [&] {
    for (std::size_t d = 0; d < nd; ++d) {
      const auto& doc = corpus.docs[d];
      const auto& set = sets.doc_authors[d];
      auto& z = m.assignments[d];
      auto& x = c.token_authors[d];
      const std::size_t pairs = set.size() * k;
      for (std::size_t i = 0; i < doc.size(); ++i) {
        const std::uint32_t w = doc[i], t_old = z[i], a_old = x[i];
        row_remove(m.word_topics[w], t_old, m.topic_mask, m.topic_bits);
        --m.topic_totals[t_old];
        c.refresh_topic(m, t_old);
        c.add_author_topic(a_old, t_old, alpha, -1);

        word_factors(m, c, w, f.data());
        double total = 0.0;
        double* p = weights.data();
        for (std::uint32_t a : set) {
          const double* nak = c.author_weight.data() + a * k;
          const double denom = static_cast<double>(c.author_totals[a]) + alpha_sum;
          for (std::size_t t = 0; t < k; ++t) p[t] = (nak[t] * f[t]) / denom;
          for (std::size_t t = 0; t < k; ++t) total += p[t];
          p += k;
        }
        const std::size_t j =
            pick_by_subtraction(std::span<const double>(weights.data(), pairs), total * uniform01(rng));
        const std::uint32_t a_new = set[j / k];
        const auto t_new = static_cast<std::uint32_t>(j % k);

        row_add(m.word_topics[w], t_new, m.topic_mask, m.topic_bits);
        ++m.topic_totals[t_new];
        c.refresh_topic(m, t_new);
        c.add_author_topic(a_new, t_new, alpha, 1);
        z[i] = t_new;
        x[i] = a_new;
      }
    }
  };
  struct Hooks {
    decltype(one_sweep)& run_sweep;
    decltype(log_likelihood)& ll;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { run_sweep(); }
    double trace_value(std::uint64_t) { return ll(); }
    void report(std::uint64_t t) { progress.report(t, iters, {}); }
  } hooks{one_sweep, log_likelihood, o.iters, progress};
  // A trace point at the first sweep, every max(iters / 50, 1) after it and at the last.
  const GibbsSchedule schedule{.iters = o.iters, .check_every = std::max<std::uint64_t>(o.iters / 50, 1),
                               .trace_phase = TracePhase::FromFirst, .trace_last = true,
                               .progress_interval = o.report ? 1u : 0u};
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress);

  AuthorTopicFit fit;
  fit.num_authors = na;
  fit.alpha_sum = alpha_sum;
  fit.topic_word = topic_word_from_model(m);
  fit.doc_topic = Matrix(nd, k);
  for (std::size_t d = 0; d < nd; ++d) {
    const auto& z = m.assignments[d];
    if (z.empty()) {
      std::fill(fit.doc_topic.row(d).begin(), fit.doc_topic.row(d).end(), 1.0 / static_cast<double>(k));
      continue;
    }
    double* row = fit.doc_topic.row(d).data();
    for (std::uint32_t t : z) row[t] += 1.0;
    const double n = static_cast<double>(z.size());
    for (std::size_t t = 0; t < k; ++t) row[t] /= n;
  }
  fit.author_topic = Matrix(na, k);
  for (std::size_t a = 0; a < na; ++a) {
    const double denom = static_cast<double>(c.author_totals[a]) + alpha_sum;
    for (std::size_t t = 0; t < k; ++t)
      fit.author_topic(a, t) = (static_cast<double>(c.author_topic[a * k + t]) + alpha[t]) / denom;
  }
  fit.alpha_vector = std::move(alpha);
  fit.author_doc_counts = std::move(author_docs);
  fit.fit_history = trace_history(run.trace);
  fit.converged = false;
  return fit;
}

}  // namespace merova
