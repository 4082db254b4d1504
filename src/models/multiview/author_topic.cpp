/*
 * Turns raw author labels into sorted ids, then fits topics by collapsed Gibbs sampling over
 * (author, topic) pairs. The fit checks its input, builds a sampler with zero counts, draws a
 * random start, adds it to the counts and hands sweeps and trace values to the shared Gibbs
 * schedule; the estimates are read from the state after the last sweep. The word rows, topic
 * totals, author counts and stored assignments describe the same tokens, so a token that moves
 * must change all of them together. Per-topic denominators are cached beside the totals and have
 * to be refreshed after a total changes and before the next weights are computed.
 */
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
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// Works in two passes: the first collects the distinct labels and sorts them, the second maps each
// document's labels to positions in that sorted list. Ids therefore depend on the set of labels
// and not on the order in which documents mention them.
AuthorSets resolve_author_sets(const std::vector<std::vector<std::string>>& doc_labels, std::size_t num_docs) {
  if (doc_labels.size() != num_docs)
    throw_value_error(fmt("authors has {} entries but there are {} documents", doc_labels.size(), num_docs));
  for (std::size_t d = 0; d < doc_labels.size(); ++d)
    if (doc_labels[d].empty())
      throw_value_error(fmt("document {} has an empty author set; every document needs >= 1 author", d));

  AuthorSets out;
  // The views point into doc_labels, which stays unchanged during the call. Views into out.authors
  // would not do here, because push_back may reallocate and move the strings.
  std::unordered_set<std::string_view> seen;
  for (const auto& labels : doc_labels)
    for (const std::string& l : labels)
      if (seen.insert(l).second) out.authors.push_back(l);
  if (out.authors.size() > UINT32_MAX) throw_value_error(fmt("{} distinct authors; at most {} are supported",
                                                             out.authors.size(), UINT32_MAX));
  // std::string compares as unsigned bytes: ascending UTF-8 byte order, prefixes first.
  std::sort(out.authors.begin(), out.authors.end());
  // Built only after the sort, since the keys are views into out.authors and the ids are the
  // sorted positions. out.authors must not change while this map is in use.
  std::unordered_map<std::string_view, std::uint32_t> id;
  id.reserve(out.authors.size());
  for (std::size_t a = 0; a < out.authors.size(); ++a) id.emplace(out.authors[a], static_cast<std::uint32_t>(a));

  out.doc_authors.resize(doc_labels.size());
  for (std::size_t d = 0; d < doc_labels.size(); ++d) {
    auto& set = out.doc_authors[d];
    set.reserve(doc_labels[d].size());
    for (const std::string& l : doc_labels[d]) set.push_back(id.at(l));
    // A label repeated in one document must not give its author double weight in the draw. With
    // authors a and b, the labels b, a, b become 1, 0, 1 and end as 0, 1.
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }
  return out;
}

namespace {

// Has to run after the total of topic t changes; word_factors reads both cached values and would
// otherwise mix new counts with an old denominator.
void refresh_topic(AuthorTopicSampler& s, std::size_t t) {
  s.topic_denom[t] = static_cast<double>(s.model.topic_totals[t]) + s.model.beta_sum;
  s.absent_factor[t] = s.model.beta / s.topic_denom[t];
}

// Changes only the author side of the counts; the caller updates the word row and the topic total.
// A delta of -1 needs a count of at least 1, or the unsigned value wraps.
void add_author_topic(AuthorTopicSampler& s, std::uint32_t a, std::uint32_t t, int delta) {
  const std::size_t at = a * s.alpha.size() + t;
  s.author_topic[at] = static_cast<std::uint32_t>(static_cast<std::int64_t>(s.author_topic[at]) + delta);
  // Recomputed from the integer count instead of adding delta to the double, so rounding errors
  // can't pile up over many sweeps.
  s.author_weight[at] = static_cast<double>(s.author_topic[at]) + s.alpha[t];
  s.author_totals[a] = static_cast<std::uint32_t>(static_cast<std::int64_t>(s.author_totals[a]) + delta);
}

// f_k = (n_wk + beta) / (n_k + beta_sum) for every topic of word w's row.
inline void word_factors(const AuthorTopicSampler& s, std::uint32_t w, double* f) {
  const TopicModel& m = s.model;
  // Every topic first gets the value for a zero count; the loop then overwrites just the topics
  // the word occurs in, so the divisions are limited to occupied slots.
  std::copy(s.absent_factor.begin(), s.absent_factor.end(), f);
  for (std::uint32_t e : m.word_topics[w]) {
    // A zero entry ends the occupied part of the row. An entry in use has a count of at least 1
    // above the topic bits, so it is nonzero even for topic 0. With 3 topic bits, count 5 in topic
    // 2 is stored as 42: 42 & 7 gives 2 and 42 >> 3 gives 5.
    if (e == 0) break;
    const std::uint32_t t = e & m.topic_mask;
    f[t] = (static_cast<double>(e >> m.topic_bits) + m.beta) / s.topic_denom[t];
  }
}

// Summed log-likelihood of all tokens under the current counts: per token
// ln((1 / m_d) sum_k f_k sum_{a in A_d} theta_ak), tokens with a non-positive value skipped.
double author_topic_log_likelihood(const Corpus& corpus, const AuthorSets& sets, AuthorTopicSampler& s,
                                   std::vector<double>& theta_sum, PollBudget& polls) {
  const std::size_t k = s.alpha.size();
  double* f = s.factor.data();
  double total = 0.0;
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const auto& doc = corpus.docs[d];
    if (doc.empty()) continue;
    const auto& set = sets.doc_authors[d];
    polls.spend((doc.size() + set.size()) * k + 1);
    // The sum over the authors doesn't depend on the word, so it is built once per document; each
    // token then costs K steps however many authors there are.
    std::fill(theta_sum.begin(), theta_sum.end(), 0.0);
    for (std::size_t t = 0; t < k; ++t)
      for (std::uint32_t a : set)
        theta_sum[t] += s.author_weight[a * k + t] / (static_cast<double>(s.author_totals[a]) + s.alpha_sum);
    const double share = 1.0 / static_cast<double>(set.size());
    for (std::uint32_t w : doc) {
      word_factors(s, w, f);
      double sum = 0.0;
      for (std::size_t t = 0; t < k; ++t) sum += f[t] * theta_sum[t];
      const double p = share * sum;
      if (p > 0.0) total += std::log(p);
    }
  }
  return total;
}

}  // namespace

// The returned sampler holds no tokens yet and its assignments are unset, so author_topic_assign
// must run before the first sweep.
AuthorTopicSampler new_author_topic_sampler(const Corpus& corpus, std::size_t num_authors, std::size_t widest_set,
                                            std::vector<double> alpha, double beta) {
  const std::size_t k = alpha.size(), v = corpus.vocabulary.size();
  AuthorTopicSampler s;
  s.alpha_sum = 0.0;
  for (double a : alpha) s.alpha_sum += a;
  s.model = new_topic_model(k, v, s.alpha_sum, beta);
  std::vector<std::uint64_t> freq(v, 0);
  for (const auto& doc : corpus.docs)
    for (std::uint32_t w : doc) ++freq[w];
  // A word can't occupy more topics than it has tokens, nor more than K. With K = 20, a word seen
  // 3 times gets 3 slots and one seen 500 times gets 20. A sweep removes a token before adding it
  // back, so this room is enough.
  for (std::size_t w = 0; w < v; ++w) s.model.word_topics[w].assign(std::min<std::uint64_t>(freq[w], k), 0);
  s.author_topic.assign(num_authors * k, 0);
  s.author_weight.resize(num_authors * k);
  // With zero counts, n_ak + alpha_k is just alpha_k, so each author's row starts as a copy of the
  // prior.
  for (std::size_t a = 0; a < num_authors; ++a) std::copy(alpha.begin(), alpha.end(), s.author_weight.begin() + a * k);
  s.author_totals.assign(num_authors, 0);
  s.topic_denom.resize(k);
  s.absent_factor.resize(k);
  s.factor.resize(k);
  s.weights.resize(std::max<std::size_t>(widest_set, 1) * k);
  // Moved only after the sum and the rows above have read it; the parameter is empty of use from
  // here on.
  s.alpha = std::move(alpha);
  for (std::size_t t = 0; t < k; ++t) refresh_topic(s, t);
  return s;
}

// Adds to the counts already present instead of resetting them, so it expects a sampler fresh from
// new_author_topic_sampler. Topic and author ids index the arrays directly and must be in range.
void author_topic_assign(AuthorTopicSampler& s, const Corpus& corpus, std::vector<std::vector<std::uint32_t>> topics,
                         std::vector<std::vector<std::uint32_t>> authors, PollBudget* polls) {
  TopicModel& m = s.model;
  ensure(topics.size() == corpus.docs.size() && authors.size() == corpus.docs.size(),
         "a topic and an author per token");
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const auto& doc = corpus.docs[d];
    ensure(topics[d].size() == doc.size() && authors[d].size() == doc.size(), "a topic and an author per token");
    if (polls) polls->spend(4 * doc.size() + 1);
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t t = topics[d][i];
      ++m.topic_totals[t];
      row_add(m.word_topics[doc[i]], t, m.topic_mask, m.topic_bits);
      add_author_topic(s, authors[d][i], t, 1);
    }
  }
  m.assignments = std::move(topics);
  s.token_authors = std::move(authors);
  // One refresh per topic at the end is enough, because nothing in the loop above reads the cached
  // denominators.
  for (std::size_t t = 0; t < s.alpha.size(); ++t) refresh_topic(s, t);
}

void author_topic_sweep(AuthorTopicSampler& s, const Corpus& corpus, const AuthorSets& sets, ChaCha8& rng,
                        PollBudget* polls) {
  TopicModel& m = s.model;
  const std::size_t k = s.alpha.size();
  double* f = s.factor.data();
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const auto& doc = corpus.docs[d];
    const auto& set = sets.doc_authors[d];
    auto& z = m.assignments[d];
    auto& x = s.token_authors[d];
    const std::size_t pairs = set.size() * k;
    if (polls) polls->spend(doc.size() * (pairs + k) + 1);
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t w = doc[i], t_old = z[i], a_old = x[i];
      // The token leaves the counts before its weights are computed, so that it doesn't vote for
      // its own old pair. The refresh must follow the decrement it depends on.
      row_remove(m.word_topics[w], t_old, m.topic_mask, m.topic_bits);
      --m.topic_totals[t_old];
      refresh_topic(s, t_old);
      add_author_topic(s, a_old, t_old, -1);

      word_factors(s, w, f);
      double total = 0.0;
      double* p = s.weights.data();
      for (std::uint32_t a : set) {
        const double* nak = s.author_weight.data() + a * k;
        // Taken after the removal, so the author the token came from is counted without it. The
        // value is shared by all topics of one author.
        const double denom = static_cast<double>(s.author_totals[a]) + s.alpha_sum;
        for (std::size_t t = 0; t < k; ++t) p[t] = (nak[t] * f[t]) / denom;
        for (std::size_t t = 0; t < k; ++t) total += p[t];
        p += k;
      }
      // The scratch array is sized for the widest author set, so the span is cut to this
      // document's pairs; entries past it may be left over from another document.
      const std::size_t j = pick_by_subtraction(std::span<const double>(s.weights.data(), pairs), total * uniform01(rng));
      // The weights lie author by author, K at a time, so j / k is a position in the set and not
      // an author id. With set {4, 9} and K = 10, j = 13 gives position 1, author 9, and topic 3.
      const std::uint32_t a_new = set[j / k];
      const auto t_new = static_cast<std::uint32_t>(j % k);

      row_add(m.word_topics[w], t_new, m.topic_mask, m.topic_bits);
      ++m.topic_totals[t_new];
      refresh_topic(s, t_new);
      add_author_topic(s, a_new, t_new, 1);
      // Both assignments must match the pair just counted, since the next sweep uses them to
      // decide which counts to take down.
      z[i] = t_new;
      x[i] = a_new;
    }
  }
}

// Validates ids and sizes first, because the sampler indexes by them without further checks. The
// sampler is local, so an exception from a poll or report leaves no partial result behind.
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
      // Tracks the highest number of occurrences of a single word, which is the largest count one
      // packed entry could have to hold if all its tokens fell into one topic.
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
  // The products are checked before the memory plan uses them. The A x K term below counts 20
  // bytes per cell: 8 for the estimate, 8 for author_weight and 4 for the integer count.
  checked_size("num_topics", {k, v});
  checked_size("num_topics", {nd, k});
  checked_size("num_topics", {na, k});
  // The estimates the fit returns (K x V, D x K, A x K) and the author counts beside them.
  MemoryPlan()
      .add("num_topics", {k, v}, sizeof(double))
      .add("num_topics", {nd, k}, sizeof(double))
      .add("num_topics", {na, k}, 2 * sizeof(double) + sizeof(std::uint32_t))
      .check();

  std::size_t widest = 1;
  for (const auto& set : sets.doc_authors) widest = std::max(widest, set.size());
  AuthorTopicSampler s = new_author_topic_sampler(corpus, na, widest, std::vector<double>(k, st.alpha), st.beta);
  // Counts documents, not tokens, and relies on each set being free of repeats.
  std::vector<std::uint32_t> author_docs(na, 0);
  for (const auto& set : sets.doc_authors)
    for (std::uint32_t a : set) ++author_docs[a];

  // Start: per token an author of its document and a topic, both uniform.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  // A fit of a large corpus takes seconds in each pass: every pass spends its work on `polls`.
  PollBudget polls(progress);
  std::vector<std::vector<std::uint32_t>> topics(nd), authors(nd);
  for (std::size_t d = 0; d < nd; ++d) {
    const auto& set = sets.doc_authors[d];
    polls.spend(4 * corpus.docs[d].size() + 1);
    topics[d].resize(corpus.docs[d].size());
    authors[d].resize(corpus.docs[d].size());
    for (std::size_t i = 0; i < corpus.docs[d].size(); ++i) {
      // The author is drawn before the topic, token by token. Swapping the two draws or splitting
      // them into separate loops would change the result for a given seed.
      authors[d][i] = set[uniform_below(rng, set.size())];
      topics[d][i] = static_cast<std::uint32_t>(uniform_below(rng, k));
    }
  }
  author_topic_assign(s, corpus, std::move(topics), std::move(authors), &polls);

  std::vector<double> theta_sum(k);
  auto log_likelihood = [&] { return author_topic_log_likelihood(corpus, sets, s, theta_sum, polls); };
  auto one_sweep = [&] { author_topic_sweep(s, corpus, sets, rng, &polls); };
  // The hooks hold references to the two lambdas, which must outlive the run; here all of them are
  // locals of the same function.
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
  GibbsSchedule schedule = schedule_of(st, o);
  // 1000 sweeps give a step of 20, so the trace holds sweeps 1, 21, ..., 981 and then 1000. Below
  // 50 sweeps the division gives 0, and the maximum raises it to 1.
  schedule.check_every = std::max<std::uint64_t>(o.iters / 50, 1);
  schedule.trace_phase = TracePhase::FromFirst;
  schedule.trace_last = true;
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress);

  AuthorTopicFit fit;
  fit.num_authors = na;
  fit.alpha_sum = s.alpha_sum;
  fit.topic_word = topic_word_from_model(s.model);
  fit.doc_topic = Matrix(nd, k);
  for (std::size_t d = 0; d < nd; ++d) {
    const auto& z = s.model.assignments[d];
    if (z.empty()) {
      // A document without tokens has no shares to count, and dividing by its length would give 0
      // / 0, so it gets a uniform row.
      std::fill(fit.doc_topic.row(d).begin(), fit.doc_topic.row(d).end(), 1.0 / static_cast<double>(k));
      continue;
    }
    double* row = fit.doc_topic.row(d).data();
    // Plain shares without the prior: topics 0, 2, 2, 2 with K = 4 give 0.25, 0, 0.75, 0.
    for (std::uint32_t t : z) row[t] += 1.0;
    const double n = static_cast<double>(z.size());
    for (std::size_t t = 0; t < k; ++t) row[t] /= n;
  }
  fit.author_topic = Matrix(na, k);
  for (std::size_t a = 0; a < na; ++a) {
    // Unlike the document rows, author rows include the prior, so an author who holds no token
    // still gets a proper mixture, alpha_k / alpha_sum.
    const double denom = static_cast<double>(s.author_totals[a]) + s.alpha_sum;
    for (std::size_t t = 0; t < k; ++t)
      fit.author_topic(a, t) = (static_cast<double>(s.author_topic[a * k + t]) + s.alpha[t]) / denom;
  }
  // Comes after the loop above, which still reads s.alpha.
  fit.alpha_vector = std::move(s.alpha);
  fit.author_doc_counts = std::move(author_docs);
  fit.fit_history = trace_history(run.trace);
  // The schedule is run with trace and report steps only, with no convergence test, so there is
  // nothing that could set this to true.
  fit.converged = false;
  return fit;
}

}  // namespace merova
