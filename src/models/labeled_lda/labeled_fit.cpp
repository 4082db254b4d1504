/*
 * Resolves document labels into topic numbers and fits a topic model whose labeled documents may
 * use only their own topics. The label set is fixed first, since a label's position in it is its
 * topic number. The whole fit then makes a random start and passes the generator, by value, to the
 * sparse Gibbs driver or the CVB0 driver, so either one continues the stream where the start left
 * it. An empty topic list means that the document may use all K topics, in both drivers and in the
 * proportions.
 */
#include "models/labeled_lda/labeled_fit.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/corpus/tokenizer.hpp"
#include "core/numeric/linalg.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/gibbs/cvb0.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

// "cvb" is accepted as a second spelling, but labeled_sampler_name answers "cvb0" for it, so a
// name read and written back comes out in one form.
std::optional<LabeledSampler> labeled_sampler_from_name(std::string_view name) {
  if (name == "sparse") return LabeledSampler::Sparse;
  if (name == "cvb0" || name == "cvb") return LabeledSampler::Cvb0;
  return std::nullopt;
}

const char* labeled_sampler_name(LabeledSampler s) { return s == LabeledSampler::Cvb0 ? "cvb0" : "sparse"; }

LabeledSettings checked_labeled_settings(LabeledSettings s, std::string_view sampler, SettingsFrom from) {
  // The test is negated so that NaN, which fails each comparison, is refused along with infinity,
  // zero and negative values.
  for (const auto& [name, value, message] : {std::tuple{"alpha", s.alpha, "alpha must be > 0"},
                                             std::tuple{"beta", s.beta, "beta must be > 0"}})
    if (!(std::isfinite(value) && value > 0.0)) refuse_setting(from, message, not_positive_finite(name, value));
  const auto kind = labeled_sampler_from_name(sampler);
  if (!kind) throw_value_error(fmt("unknown sampler {}; expected \"sparse\" or \"cvb0\"", quote_escaped(sampler)));
  s.sampler = *kind;
  s.num_threads = sampler_threads(s.num_threads);
  return s;
}

LabelTopics resolve_label_topics(const std::vector<std::vector<std::string>>& doc_labels,
                                 const std::optional<std::vector<std::string>>& label_names, std::size_t num_docs) {
  if (doc_labels.size() != num_docs)
    throw_value_error(fmt("labels has {} entries but corpus has {} documents", doc_labels.size(), num_docs));
  LabelTopics out;
  // The transparent hash and equality let the lookup below search by string_view without building
  // a string.
  std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> index;
  if (label_names) {
    for (const std::string& name : *label_names) {
      // The size before push_back is the position the label is about to take, so index and
      // out.labels stay in step.
      if (!index.emplace(name, out.labels.size()).second)
        throw_value_error(fmt("label_names contains duplicate label {}", quote_escaped(name)));
      out.labels.push_back(name);
    }
  } else {
    // The set's views point into doc_labels, which stays unchanged here; views into out.labels
    // would break when that vector grows or is sorted.
    std::unordered_set<std::string_view> seen;
    for (const auto& list : doc_labels)
      for (const std::string& l : list)
        if (seen.insert(l).second) out.labels.push_back(l);
    // std::string compares as unsigned bytes: ascending UTF-8 byte order, prefixes first.
    std::sort(out.labels.begin(), out.labels.end());
    // Numbers are given only after the sort, because a label's topic is its sorted position:
    // documents {"b", "a"} and {"a"} give a = 0, b = 1 and the lists {0, 1} and {0}.
    for (std::size_t k = 0; k < out.labels.size(); ++k) index.emplace(out.labels[k], k);
  }
  if (out.labels.empty()) throw_value_error("no labels found; provide labels or label_names");

  out.doc_topics.resize(doc_labels.size());
  for (std::size_t d = 0; d < doc_labels.size(); ++d) {
    auto& topics = out.doc_topics[d];
    topics.reserve(doc_labels[d].size());
    for (const std::string& l : doc_labels[d]) {
      const auto it = index.find(std::string_view(l));
      if (it == index.end())
        throw_value_error(fmt("labels[{}] contains {}, which is absent from label_names", d, quote_escaped(l)));
      topics.push_back(it->second);
    }
    // fit_labeled_cvb0 searches these lists by bisection, which needs ascending order, and a
    // repeated topic would be weighed twice by the sparse sampler. Labels numbered {1, 0, 1} end
    // as {0, 1}.
    std::sort(topics.begin(), topics.end());
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  }
  return out;
}

namespace {

// Calls sink(d, k, (n_dk + alpha_k) / (A_d + N_d)) for every document and allowed topic.
template <class Sink>
void labeled_doc_proportions(const TopicModel& m, std::span<const DocIds> docs, const LabelLists& labels,
                             const std::vector<std::uint64_t>& all_topics, Sink&& sink) {
  // One count row serves all documents and has to be zero at the start of each.
  std::vector<std::uint32_t> counts(m.num_topics, 0);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::vector<std::uint64_t>& allowed = labels[d].empty() ? all_topics : labels[d];
    for (std::uint32_t z : m.assignments[d]) ++counts[z];
    // The sum covers the allowed topics only, so a row adds up to 1 when the document's tokens all
    // lie on them: with alpha 0.1, two allowed topics and counts 3 and 1, the values are 3.1 / 4.2
    // and 1.1 / 4.2.
    double a_sum = 0.0;
    for (std::uint64_t t : allowed) a_sum += m.alpha[t];
    const double denom = a_sum + static_cast<double>(docs[d].size());
    for (std::uint64_t t : allowed) sink(d, t, (static_cast<double>(counts[t]) + m.alpha[t]) / denom);
    // Walking the assignments again clears just the cells that were raised, at a cost that follows
    // the document's length instead of K.
    for (std::uint32_t z : m.assignments[d]) counts[z] = 0;
  }
}

}  // namespace

SparseFitResult fit_labeled_sparse(std::span<const DocIds> docs, TopicModel model, MultiplicativePcg128 rng,
                                   const LabelLists& labels, const LabeledSettings& st, const LabeledFitOptions& o,
                                   Progress& progress) {
  const std::size_t k = model.num_topics, d_count = docs.size();
  ensure(labels.size() == d_count, "one label list per document");
  const GibbsSchedule schedule = schedule_of(st, o);
  check_sparse_fit_start(model, d_count, schedule);

  BatchContext ctx;
  ctx.num_threads = o.num_threads;
  ctx.seed = st.seed;
  const std::int64_t threads = ctx.team_request();
  LabeledScratch scratch(k);
  // Taken once and reused by each serial sweep, so the model's priors have to stay fixed for the
  // whole fit.
  const SparsePriors priors = sparse_priors(model);
  // Sweep number s: serial with the fit's generator, or one batch seeded from s.
  auto sweep_once = [&](std::uint64_t s) {
    // The serial branch advances `rng` from sweep to sweep, so its result depends on the sweeps
    // before it. The batch branch leaves `rng` alone and takes its randomness from the seed and s,
    // so sweep numbers must not repeat.
    if (ctx.num_threads < 2)
      sample_docs_labeled(model.word_topics, model.topic_totals, model.assignments, docs, labels, priors, rng,
                          scratch);
    else
      sweep_batch_labeled(ctx, model, docs, labels, batch_seed(st.seed, s));
  };

  // The callbacks of the schedule. The model is held by reference, so a draw, report or trace
  // value reads the counts the latest sweep left.
  struct Hooks {
    decltype(sweep_once)& run_sweep;
    const LabelLists& labels;
    const TopicModel& model;
    std::span<const DocIds> docs;
    const LabeledScratch& scratch;
    std::int64_t threads;
    double tokens;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t s) { run_sweep(s); }
    ThetaDraw theta_draw(std::uint64_t) {
      const std::size_t k = model.num_topics, d_count = docs.size();
      ThetaDraw draw;
      draw.rows = d_count;
      draw.cols = k;
      // Only allowed topics are written below, so this zero fill is what the other cells of a
      // labeled document keep. Cell (d, t) lies at d * k + t: with K = 3, document 2 and topic 1
      // give 7.
      draw.values.assign(d_count * k, 0.0f);
      labeled_doc_proportions(model, docs, labels, scratch.all_topics,
                              [&](std::size_t d, std::size_t t, double x) { draw.values[d * k + t] = static_cast<float>(x); });
      return draw;
    }
    void report(std::uint64_t s) {
      // Reports show the log-likelihood per token, while trace_value, which the early-stop test
      // works from, gives the undivided one.
      progress.report(s, iters, {{"ll", model_log_likelihood(model, docs, threads) / tokens}});
    }
    double trace_value(std::uint64_t) { return model_log_likelihood(model, docs, threads); }
  } hooks{sweep_once, labels, model, docs, scratch, threads, token_total(docs), schedule.iters, progress};
  GibbsRun run =
      run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Report, GibbsStep::Trace>(schedule, hooks, progress);

  Matrix topic_word;
  Matrix doc_topic;
  // The sampling phase runs the same sweep_once, so the serial generator simply carries on. The
  // model must still be whole here; it is moved into the result only afterwards.
  average_samples(
      model, d_count, sampling_phase_of(schedule, o), progress, [&](std::uint64_t s, std::uint64_t) { sweep_once(s); },
      [] {}, [&](auto&& add) { labeled_doc_proportions(model, docs, labels, scratch.all_topics, add); }, topic_word,
      doc_topic);
  return SparseFitResult{std::move(topic_word), std::move(doc_topic), std::move(run.theta_draws),
                         std::move(run.trace), run.converged, std::move(model)};
}

LabeledCvb0Result fit_labeled_cvb0(const Corpus& corpus, MultiplicativePcg128 rng, LabelLists labels,
                                   std::uint64_t num_topics, const LabeledSettings& st, const LabeledFitOptions& o,
                                   Progress& progress) {
  const std::size_t k = num_topics;
  ensure(k >= 1 && labels.size() == corpus.docs.size(), "the labeled CVB0 fit has K >= 1 and a list per document");
  // Both K-dependent table sizes are checked before the state and the result matrices are
  // allocated.
  checked_size("num_topics", {corpus.num_words(), k});
  checked_size("num_topics", {corpus.num_docs(), k});
  const std::vector<double> alpha(k, st.alpha);
  Cvb0State s = init_cvb0_state(corpus, k, alpha, st.beta, rng);

  // Confine each labeled document's responsibilities to its topics.
  const std::size_t nd = s.num_docs();
  // The starting state spreads entries over K topics without regard to labels, so this has to
  // happen before the first sweep.
  for (std::size_t d = 0; d < nd; ++d) {
    const auto& list = labels[d];
    if (list.empty()) continue;
    for (std::uint64_t t : list) ensure(t < k, "label lists name topics below K");
    for (std::size_t e = s.doc_offsets[d]; e < s.doc_offsets[d + 1]; ++e) {
      double* g = s.responsibilities.data() + e * k;
      // Negative zero is the exact identity of floating-point addition, and the test below still
      // counts it as not positive.
      double sum = -0.0;
      for (std::size_t t = 0; t < k; ++t) {
        if (!std::binary_search(list.begin(), list.end(), std::uint64_t{t})) g[t] = 0.0;
        sum += g[t];
      }
      // With shares {0.2, 0.3, 0.5} and list {0, 2}, the middle one is zeroed and the rest divided
      // by 0.7, giving about {0.286, 0, 0.714}. If nothing is left, both listed topics get 0.5;
      // the unlisted ones are already 0.
      if (sum > 0.0) {
        for (std::size_t t = 0; t < k; ++t) g[t] /= sum;
      } else {
        for (std::uint64_t t : list) g[t] = 1.0 / static_cast<double>(list.size());
      }
    }
  }
  // The expected tables again from the confined responsibilities.
  std::fill(s.doc_topic_expected.data.begin(), s.doc_topic_expected.data.end(), 0.0);
  std::fill(s.word_topic_expected.data.begin(), s.word_topic_expected.data.end(), 0.0);
  std::fill(s.topic_expected.begin(), s.topic_expected.end(), 0.0);
  for (std::size_t d = 0; d < nd; ++d)
    for (std::size_t e = s.doc_offsets[d]; e < s.doc_offsets[d + 1]; ++e) {
      // An entry stands for entry_counts[e] occurrences of its word, so a share of 0.25 with count
      // 3 adds 0.75. The same amount goes to the three tables, which keeps their totals in
      // agreement.
      const double c = static_cast<double>(s.entry_counts[e]);
      const double* g = s.responsibilities.data() + e * k;
      double* dt = s.doc_topic_expected.row(d).data();
      double* wt = s.word_topic_expected.row(s.entry_words[e]).data();
      for (std::size_t t = 0; t < k; ++t) {
        const double x = g[t] * c;
        dt[t] += x;
        wt[t] += x;
        s.topic_expected[t] += x;
      }
    }
  // The move has to follow the confinement loop, which still reads `labels`.
  s.doc_labels = std::move(labels);

  run_polled_sweeps(o.iters, progress, [&](std::uint64_t) { cvb0_sweep(s); });
  LabeledCvb0Result r;
  r.word_topic = Matrix(corpus.num_words(), k);
  r.doc_topic = Matrix(corpus.num_docs(), k);
  cvb0_topic_word(s, r.word_topic);
  cvb0_doc_topic(s, r.doc_topic);
  return r;
}

namespace {

// K x V from the drivers' V x K topic-word rows.
Matrix topic_rows(const Matrix& word_topic) {
  // The dimensions are swapped together with the data, so that rows and cols describe the
  // transposed layout.
  Matrix out;
  out.rows = word_topic.cols;
  out.cols = word_topic.rows;
  out.data = transpose(word_topic.data, word_topic.rows, word_topic.cols);
  return out;
}

}  // namespace

LabeledFit fit_labeled_lda(Corpus corpus, LabelTopics topics, const LabeledSettings& st, const LabeledFitOptions& o,
                           Progress& progress) {
  const std::uint64_t k = topics.labels.size();
  const std::uint64_t v = corpus.vocabulary.size();
  const std::uint64_t d = corpus.docs.size();
  ensure(k >= 1 && topics.doc_topics.size() == d, "one topic list per document and at least one topic");

  TopicModel model = new_topic_model(k, v, static_cast<double>(k) * st.alpha, st.beta);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  // This runs for the CVB0 sampler too. That driver does not take the model, but the draws made
  // here advance `rng` and so decide its starting state.
  init_topic_model_labeled(model, corpus.docs, topics.doc_topics, rng);

  LabeledFit fit;
  fit.num_topics = k;
  // k was read before this move; from here on topics.labels must not be used for the topic count.
  fit.labels = std::move(topics.labels);
  fit.topic_names = default_topic_names(k);
  if (st.sampler == LabeledSampler::Cvb0) {
    LabeledCvb0Result r = fit_labeled_cvb0(corpus, rng, std::move(topics.doc_topics), k, st, o, progress);
    fit.topic_word = topic_rows(r.word_topic);
    fit.doc_topic = std::move(r.doc_topic);
  } else {
    // The lists are passed by reference here, while the CVB0 branch gives them away. This driver's
    // topic-word matrix needs no transposing.
    SparseFitResult r = fit_labeled_sparse(corpus.docs, std::move(model), rng, topics.doc_topics, st, o, progress);
    fit.topic_word = std::move(r.topic_word);
    fit.doc_topic = std::move(r.doc_topic);
    fit.theta_draws = saved_theta_draws(std::move(r.theta_draws), d, k);
    fit.fit_history = trace_history(r.trace);
    fit.converged = r.converged;
  }
  // Moved last, because both drivers read the documents from the local corpus.
  fit.corpus = std::move(corpus);
  return fit;
}

}  // namespace merova
