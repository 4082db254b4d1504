/*
 * Turns a corpus and one group label per document into a fitted SAGE model. Labels are resolved to
 * group indices, then run_sage_fit builds the sampler, fills its background and starting topics
 * and passes it, with the generator already in use, to fit_sage. Gibbs sweeps move tokens between
 * topics while scheduled deviation updates rebuild the word probabilities those sweeps read. A
 * last update fixes the probabilities under which the document proportions are summed. Sampler and
 * generator are changed in place, so the order of the calls is part of the result.
 */
#include "models/sage/sage_fit.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {
namespace {

// (n_dk + alpha) / (length + K alpha) for every document, through `put(d, k, value)`.
template <class Put>
void doc_proportions(const SageSampler& s, SageDocs docs, Put&& put) {
  // Counts are rebuilt from the current assignments on each call. A row sums to 1 because the
  // denominator adds the same alphas as the numerators: with K = 2, alpha 0.5 and three tokens
  // split 2 and 1, the values are 2.5 / 4 = 0.625 and 1.5 / 4 = 0.375. An empty document gets its
  // alphas over their sum.
  const Matrix counts = doc_topic_counts(s.assignments, s.num_topics);
  double alpha_sum = 0.0;
  for (double a : s.alpha) alpha_sum += a;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const double denom = static_cast<double>(docs[d].size()) + alpha_sum;
    for (std::size_t k = 0; k < s.num_topics; ++k) put(d, k, (counts(d, k) + s.alpha[k]) / denom);
  }
}

}  // namespace

// The sum is kept in 64 bits so that it can pass the limit without wrapping. Below the limit no
// 32-bit cell count or cell total can wrap, since none exceeds the corpus total.
void check_sage_token_count(SageDocs docs) {
  std::uint64_t tokens = 0;
  for (const auto& doc : docs) tokens += doc.size();
  if (tokens >= (std::uint64_t{1} << 32))
    throw_value_error("SAGE counts tokens in 32 bits: the corpus must hold fewer than 4294967296 tokens");
}

SageFitResult fit_sage(SageSampler& s, const Corpus& corpus, std::span<const std::uint32_t> group_of_document,
                       MultiplicativePcg128& rng, const SageSettings& st, const SageFitOptions& o,
                       Progress& progress) {
  const SageDocs docs(corpus.docs);
  const std::size_t d_count = docs.size(), k = s.num_topics;
  double tokens = 0.0;
  for (const auto& doc : docs) tokens += static_cast<double>(doc.size());
  // Keeps the per-token likelihood in report() defined for a corpus without tokens.
  const double token_count = std::max(tokens, 1.0);
  const GibbsSchedule schedule = schedule_of(st, o);

  SageFitResult r;
  // The callbacks of the Gibbs schedule. They hold references to the arguments and locals of
  // fit_sage, so a Hooks object must not outlive this call.
  struct Hooks {
    SageSampler& s;
    SageDocs docs;
    std::span<const std::uint32_t> group_of_document;
    MultiplicativePcg128& rng;
    const SageSettings& st;
    std::uint64_t iters;
    SageFitResult& r;
    double token_count;
    Progress& progress;
    std::uint64_t kappa_successes = 0, scheduled_updates = 0;

    void sweep(std::uint64_t) { sweep_sage_gibbs(s, docs, group_of_document, rng, &progress); }
    void reestimate(std::uint64_t) {
      // The cells' likelihood does not change when one group's topics are relabelled, so
      // deviations fitted per cell from the start let each group number its topics its own way
      // (topic k would be a different topic in every group). The first updates therefore fit
      // the topic block alone on the pooled counts, every group sampling under the same rows,
      // and the group and interaction deviations are fitted only once the topics have formed.
      const SageKappaBlocks blocks =
          scheduled_updates++ < kSageTopicOnlyUpdates ? SageKappaBlocks::TopicOnly : SageKappaBlocks::All;
      // A failed update leaves the deviations and word probabilities as they were, so sweeping
      // goes on under the old ones. The failure is remembered in kappa_ok, which no later success
      // resets. It still counts as a scheduled update, so it uses up one of the topic-only turns.
      if (update_sage_kappa(s, st.lbfgs_iters, blocks))
        ++kappa_successes;
      else
        r.kappa_ok = false;
    }
    ThetaDraw theta_draw(std::uint64_t) {
      const std::size_t d_count = docs.size(), k = s.num_topics;
      ThetaDraw draw{d_count, k, std::vector<float>(d_count * k)};
      doc_proportions(s, docs, [&](std::size_t d, std::size_t t, double v) {
        draw.values[d * k + t] = static_cast<float>(v);
      });
      return draw;
    }
    // Reports show the likelihood per token, while the trace keeps the plain sum.
    void report(std::uint64_t t) { progress.report(t, iters, {{"ll", doc_word_log_likelihood(s) / token_count}}); }
    double trace_value(std::uint64_t) { return doc_word_log_likelihood(s); }
    // Until beta first moves the likelihood does not depend on the assignments, so only trace
    // points after a successful update are compared.
    bool compares(std::uint64_t) const { return kappa_successes > 0; }
  } hooks{s, docs, group_of_document, rng, st, o.iters, r, token_count, progress};
  GibbsRun run = run_gibbs_schedule<GibbsStep::Reestimate, GibbsStep::ThetaDraw, GibbsStep::Report, GibbsStep::Trace>(
      schedule, hooks, progress);
  r.theta_draws = std::move(run.theta_draws);
  r.fit_history = trace_history(run.trace);
  r.converged = run.converged;

  // Covers all blocks whatever number of scheduled updates ran. It has to come before the sampling
  // phase, because the sweeps there read the word probabilities it composes, and no update follows
  // that would change them again.
  if (!update_sage_kappa(s, st.lbfgs_iters)) r.kappa_ok = false;

  r.doc_topic = Matrix(d_count, k);
  // Reuses the sweep of the main loop, so the random stream simply continues. Each snapshot adds
  // its proportions to doc_topic, which is why the matrix is created afresh above and handed to
  // run_sampling_phase as the accumulator.
  struct Samples {
    Hooks& fit;
    Matrix& doc_topic;
    void sweep(std::uint64_t s) { fit.sweep(s); }
    void snapshot(std::uint64_t) {
      doc_proportions(fit.s, fit.docs, [&](std::size_t d, std::size_t t, double v) { doc_topic(d, t) += v; });
    }
  } samples{hooks, r.doc_topic};
  SamplingPhase phase = sampling_phase_of(schedule, o);
  phase.poll_snapshots = true;
  run_sampling_phase(phase, samples, progress, {&r.doc_topic});

  // Copies rather than moves, since the sampler belongs to the caller.
  r.topic_word = s.topic_word;
  r.kappa_topic = s.kappa.kappa_topic;
  r.kappa_group = s.kappa.kappa_cov;
  r.kappa_interaction = s.kappa.kappa_interaction;
  return r;
}

std::vector<std::uint32_t> lookup_group_labels(const std::unordered_map<std::string, std::uint32_t>& index,
                                               const std::vector<std::string>& labels, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  std::vector<std::uint32_t> out;
  out.reserve(labels.size());
  for (const std::string& label : labels) {
    polls.spend(1);
    const auto it = index.find(label);
    if (it == index.end()) throw_value_error(fmt("group {} not in group_names", quote_escaped(label)));
    out.push_back(it->second);
  }
  return out;
}

// Labels b, a, b without group_names give the names a, b and the indices 1, 0, 1; with group_names
// b, a they give 0, 1, 0. A given name that no document uses still takes an index and so becomes a
// group.
SageGroups resolve_sage_groups(const std::vector<std::string>& labels,
                               const std::optional<std::vector<std::string>>& group_names, std::size_t num_docs,
                               Progress* progress) {
  if (labels.size() != num_docs)
    throw_value_error(fmt("groups has {} entries but corpus has {} documents", labels.size(), num_docs));
  SageGroups g;
  if (group_names) {
    // The views point into group_names, which outlives the set.
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : *group_names)
      if (!seen.insert(name).second) throw_value_error(fmt("group_names contains a duplicate: {}", quote_escaped(name)));
    g.names = *group_names;
  } else {
    // The distinct labels (each document's seen once), then sorted.
    PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
    std::unordered_set<std::string_view> distinct;
    for (const std::string& label : labels) {
      polls.spend(1);
      distinct.insert(label);
    }
    // The iteration order of the set is unspecified, so the sort is what makes group indices
    // reproducible.
    g.names.assign(distinct.begin(), distinct.end());
    std::sort(g.names.begin(), g.names.end());
  }
  if (g.names.size() > UINT32_MAX) throw_value_error("too many groups");
  std::unordered_map<std::string, std::uint32_t> index;
  for (std::size_t i = 0; i < g.names.size(); ++i) index.emplace(g.names[i], static_cast<std::uint32_t>(i));
  g.of_document = lookup_group_labels(index, labels, progress);
  return g;
}

SageRun run_sage_fit(Corpus corpus, SageGroups groups, const SageSettings& settings, const SageFitOptions& o,
                     Progress& progress) {
  // Runs before the sampler allocates its tables, so an oversized corpus is refused early.
  check_sage_token_count(corpus.docs);
  const std::uint64_t k = settings.num_topics, g = groups.names.size(), v = corpus.num_words();
  SageSampler s = new_sage_sampler(k, g, v, settings.alpha, settings.prior_variance, settings.prior);
  // The background must be in place before init_sage_assignments, which composes the first word
  // probabilities from it.
  sage_background_log_freq(s, corpus.docs);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(settings.seed);
  init_sage_assignments(s, corpus.docs, groups.of_document, rng, &progress);

  SageFitResult r = fit_sage(s, corpus, groups.of_document, rng, settings, o, progress);

  SageRun run;
  run.kappa_ok = r.kappa_ok;
  SageFitted& f = run.fitted;
  f.num_groups = g;
  f.topic_word = std::move(r.topic_word);
  // Read before the corpus is moved into the result below.
  const std::size_t d = corpus.docs.size();
  f.doc_topic = std::move(r.doc_topic);
  f.theta_draws = saved_theta_draws(std::move(r.theta_draws), d, k);
  f.topic_names = default_topic_names(k);
  f.groups = std::move(groups.names);
  f.fit_history = std::move(r.fit_history);
  f.converged = r.converged;
  f.kappa_topic = std::move(r.kappa_topic);
  f.kappa_group = std::move(r.kappa_group);
  f.kappa_interaction = std::move(r.kappa_interaction);
  f.corpus = std::move(corpus);
  return run;
}

}  // namespace merova
