/*
 * Fits topics by Gibbs sampling, where each topic also has a Beta density over normalised document
 * time. fit_topics_over_time starts from random assignments; each sweep then re-estimates the Beta
 * pairs from the document-topic counts and redraws each token with those pairs held fixed. The
 * packed word counts, topic totals and document-topic counts are shared state that must describe
 * the same assignments, so a redraw changes all three together. The log-likelihood only reads
 * them. Times must be normalised beforehand, because the fit takes the logs of t and 1 - t.
 */
#include "models/short_text/topics_over_time.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/special.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/init.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

// Raw times 2000, 2005 and 2010 become 1e-6, 0.5 and 0.999999. Empty input returns the defaults,
// with a range of 0 to 1.
NormalizedTimes normalize_times(std::span<const double> raw) {
  NormalizedTimes out;
  if (raw.empty()) return out;
  const auto [lo_it, hi_it] = std::minmax_element(raw.begin(), raw.end());
  const double lo = *lo_it, hi = *hi_it;
  out.time_min = lo;
  out.time_max = hi;
  const double span = hi - lo;
  out.times.resize(raw.size());
  // A single document also lands here, since its minimum and maximum coincide and there is no span
  // to divide by.
  if (!(span > 0.0)) {
    out.identical = true;
    std::fill(out.times.begin(), out.times.end(), 0.5);
    return out;
  }
  // With times of -1.5e308 and 1.5e308 the span overflows to infinity. Halving each value first
  // gives a finite 1.5e308, and the factor cancels in the ratio.
  const bool halved = !std::isfinite(span);
  const double half_span = hi * 0.5 - lo * 0.5;
  for (std::size_t d = 0; d < raw.size(); ++d) {
    const double x = halved ? (raw[d] * 0.5 - lo * 0.5) / half_span : (raw[d] - lo) / span;
    // The earliest and latest documents would otherwise map to exactly 0 and 1, where ln t or ln(1
    // - t) is infinite.
    out.times[d] = std::min(std::max(x, 1e-6), 0.999999);
  }
  return out;
}

double time_from_normalized(double x, double time_min, double time_max) {
  if (std::isnan(x)) return x;
  // The end points are returned directly because multiplying and adding back could round away from
  // them. beta_peak yields exactly 0 or 1 for monotone profiles.
  if (x == 0.0) return time_min;
  if (x == 1.0) return time_max;
  const double span = time_max - time_min;
  if (std::isfinite(span)) return span * x + time_min;
  // Half the offset is added twice so that no partial sum overflows. For -1.5e308 to 1.5e308 and x
  // = 0.5, half is 0.75e308, and the steps give -0.75e308 and then 0.
  const double half = (time_max * 0.5 - time_min * 0.5) * x;
  return (time_min + half) + half;
}

// Example: n = 4, s1 = 2, s2 = 1.2 give mean 0.5 and variance 0.05, so c = 0.25 / 0.05 - 1 = 4 and
// the pair is (2, 2).
std::pair<double, double> beta_from_moments(double n, double s1, double s2) {
  if (!(n > 0.0)) return {1.0, 1.0};
  const double m = s1 / n;
  // Rounding can push the difference slightly below zero when the times are nearly equal, hence
  // the floor at 0.
  const double v = std::max(s2 / n - m * m, 0.0);
  // Zero variance would divide by zero below, and a variance of m(1 - m) or more would make c zero
  // or negative, which gives no valid Beta parameters.
  if (v <= 0.0 || v >= m * (1.0 - m)) return {1.0, 1.0};
  const double c = m * (1.0 - m) / v - 1.0;
  double a = m * c, b = (1.0 - m) * c;
  const double larger = std::max(a, b);
  if (larger > kTimeShapeCap) {
    // One factor for both keeps the mean a / (a + b): (3000, 1000) becomes (1000, 333.3), still
    // with mean 0.75.
    const double f = kTimeShapeCap / larger;
    a *= f;
    b *= f;
  }
  // Tested after the scaling, which can itself push the smaller parameter under the limit:
  // (2000000, 10) scales to (1000, 0.005) and falls back to (1, 1).
  if (a < 0.01 || b < 0.01) return {1.0, 1.0};
  return {a, b};
}

// Scaling by kTimeShapeCap / larger may round to just under the cap, so a relative tolerance of
// 1e-12 is allowed.
bool beta_at_shape_cap(double a, double b) { return std::max(a, b) >= kTimeShapeCap * (1.0 - 1e-12); }

double beta_log_normalizer(double a, double b) {
  return ln_gamma_stirling2(a + b) - ln_gamma_stirling2(a) - ln_gamma_stirling2(b);
}

// The order of the tests matters: (1, 1) would also match the falling case, so the uniform case is
// caught before it. For example, (3, 2) peaks at 2/3, (0.5, 1) at 0 and (1, 0.5) at 1.
double beta_peak(double a, double b) {
  if (a > 1.0 && b > 1.0) return (a - 1.0) / (a + b - 2.0);
  if ((a < 1.0 && b < 1.0) || (a == 1.0 && b == 1.0)) return std::numeric_limits<double>::quiet_NaN();
  if (a <= 1.0 && b >= 1.0) return 0.0;
  return 1.0;
}

namespace {

// The prior sum is taken the same way for the model, the likelihood and the final doc_topic, so
// all three use an identically rounded value.
double sum_in_order(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// Expands a packed word row into dense per-topic counts; returns how many slots it wrote.
std::size_t expand_row(const std::vector<std::uint32_t>& row, const TopicModel& m, std::uint32_t* dense) {
  std::size_t used = 0;
  for (std::uint32_t e : row) {
    // An entry holds the count in its high bits and the topic in its low bits: with 3 topic bits
    // and mask 7, 42 means topic 2 with count 5. A zero entry ends the occupied part; topic 0 with
    // a positive count is still nonzero.
    if (e == 0) break;
    dense[e & m.topic_mask] = e >> m.topic_bits;
    ++used;
  }
  return used;
}

// Resets only the slots expand_row wrote, which costs less than clearing all K. The row must not
// change between the two calls, since the topics are read from it again.
void clear_row(const std::vector<std::uint32_t>& row, std::size_t used, const TopicModel& m, std::uint32_t* dense) {
  for (std::size_t i = 0; i < used; ++i) dense[row[i] & m.topic_mask] = 0;
}

// The Beta pairs and their log normalisers from the current document-topic counts.
struct TimeProfiles {
  std::vector<std::pair<double, double>> ab;
  std::vector<double> log_norm;
  std::vector<double> n, s1, s2;  // scratch

  // Each topic starts with the uniform Beta(1, 1), whose log normaliser is 0.
  explicit TimeProfiles(std::size_t k) : ab(k, {1.0, 1.0}), log_norm(k, 0.0), n(k), s1(k), s2(k) {}

  // Each document's time counts once per token it gives the topic, so long documents weigh more.
  // The sums are rebuilt from zero on each call, and a topic without tokens falls back to (1, 1).
  void estimate(const DocTopicCounts& counts, std::span<const double> times) {
    const std::size_t k = ab.size();
    std::fill(n.begin(), n.end(), 0.0);
    std::fill(s1.begin(), s1.end(), 0.0);
    std::fill(s2.begin(), s2.end(), 0.0);
    for (std::size_t d = 0; d < times.size(); ++d) {
      const std::uint32_t* row = counts.row(d);
      const double t = times[d];
      for (std::size_t j = 0; j < k; ++j) {
        if (row[j] == 0) continue;
        const double c = static_cast<double>(row[j]);
        n[j] += c;
        s1[j] += c * t;
        s2[j] += c * (t * t);
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      ab[j] = beta_from_moments(n[j], s1[j], s2[j]);
      log_norm[j] = beta_log_normalizer(ab[j].first, ab[j].second);
    }
  }
};

}  // namespace

double topics_over_time_log_likelihood(std::span<const std::vector<std::uint32_t>> docs, const TopicModel& model,
                                       const DocTopicCounts& doc_topic,
                                       std::span<const std::pair<double, double>> topic_time,
                                       std::span<const double> log_normalizers, std::span<const double> ln_t,
                                       std::span<const double> ln_1mt, std::span<const double> alpha,
                                       Progress* progress) {
  const std::size_t k = model.num_topics;
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  ensure(topic_time.size() == k && log_normalizers.size() == k && alpha.size() == k && doc_topic.num_topics == k &&
             ln_t.size() == docs.size() && ln_1mt.size() == docs.size() && model.topic_totals.size() == k,
         "topics-over-time likelihood inputs agree on K and D");
  const double a_sum = sum_in_order(alpha);
  const double beta = model.beta, v_beta = model.beta_sum;
  std::vector<double> empty_word(k), doc_part(k), terms(k);
  std::vector<std::uint32_t> dense(k, 0);
  // The word term of a topic in which the word never occurs depends only on that topic's total, so
  // it is computed once here instead of once per token.
  for (std::size_t j = 0; j < k; ++j)
    empty_word[j] = std::log(beta / (static_cast<double>(model.topic_totals[j]) + v_beta));
  double total = 0.0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend((docs[d].size() + 1) * k);
    if (docs[d].empty()) continue;
    const double n_d = static_cast<double>(docs[d].size());
    const std::uint32_t* counts = doc_topic.row(d);
    // The document and time parts are the same for all tokens of a document, so they are summed
    // once and only the word part is added per token.
    for (std::size_t j = 0; j < k; ++j)
      doc_part[j] = std::log((static_cast<double>(counts[j]) + alpha[j]) / (n_d + a_sum)) +
                    (topic_time[j].first - 1.0) * ln_t[d] + (topic_time[j].second - 1.0) * ln_1mt[d] +
                    log_normalizers[j];
    for (std::uint32_t w : docs[d]) {
      ensure(w < model.word_topics.size(), "document word ids lie below the model's V");
      const auto& row = model.word_topics[w];
      const std::size_t used = expand_row(row, model, dense.data());
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < k; ++j) {
        const double word = dense[j] == 0 ? empty_word[j]
                                          : std::log((static_cast<double>(dense[j]) + beta) /
                                                     (static_cast<double>(model.topic_totals[j]) + v_beta));
        terms[j] = word + doc_part[j];
        if (terms[j] > top) top = terms[j];
      }
      clear_row(row, used, model, dense.data());
      // Dividing by the largest term keeps the sum from underflowing: for terms -1000 and -1001
      // both plain exponentials would be 0, while this gives -1000 + ln(1 + 0.368), about -999.69.
      double sum = 0.0;
      for (std::size_t j = 0; j < k; ++j) sum += std::exp(terms[j] - top);
      total += top + std::log(sum);
    }
  }
  return total;
}

void topics_over_time_redraw(std::span<const std::vector<std::uint32_t>> docs, TopicModel& model,
                             DocTopicCounts& doc_topic, std::span<const std::pair<double, double>> topic_time,
                             std::span<const double> log_normalizers, std::span<const double> ln_t,
                             std::span<const double> ln_1mt, std::span<const double> alpha,
                             TopicsOverTimeScratch& scratch, ChaCha8& rng, PollBudget* polls) {
  const std::size_t k = model.num_topics;
  ensure(topic_time.size() == k && log_normalizers.size() == k && alpha.size() == k && doc_topic.num_topics == k &&
             ln_t.size() == docs.size() && ln_1mt.size() == docs.size() && scratch.p.size() == k,
         "topics-over-time sweep inputs agree on K and D");
  const double beta = model.beta, v_beta = model.beta_sum;
  std::vector<double>& weights = scratch.weights;
  std::vector<double>& p = scratch.p;
  std::uint32_t* dense = scratch.dense.data();
  for (std::size_t d = 0; d < docs.size(); ++d) {
    if (polls) polls->spend((docs[d].size() + 1) * k);
    // Narrow profiles give very large or very small densities, so the weights are scaled to a
    // largest value of 1 before exponentiating. The shared factor cancels in the draw.
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < k; ++j) {
      weights[j] = (topic_time[j].first - 1.0) * ln_t[d] + (topic_time[j].second - 1.0) * ln_1mt[d] + log_normalizers[j];
      if (weights[j] > top) top = weights[j];
    }
    for (std::size_t j = 0; j < k; ++j) weights[j] = std::exp(weights[j] - top);
    std::uint32_t* doc_counts = doc_topic.row(d);
    std::vector<std::uint32_t>& z = model.assignments[d];
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i];
      const std::uint32_t old = z[i];
      // The token leaves all three counts before the weights are computed, so that its old topic
      // does not favour itself. The row is read only after this, as the removal changes it.
      remove_token_count(model, w, old);
      --model.topic_totals[old];
      --doc_counts[old];
      const auto& row = model.word_topics[w];
      const std::size_t used = expand_row(row, model, dense);
      double total = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        // The document denominator N_d + sum alpha is left out because it is the same for each
        // topic and cannot change the draw.
        p[j] = (static_cast<double>(dense[j]) + beta) * (static_cast<double>(doc_counts[j]) + alpha[j]) /
               (static_cast<double>(model.topic_totals[j]) + v_beta) * weights[j];
        total += p[j];
      }
      // Must come before add_token_count, which changes the row that clear_row reads its topics
      // from; a stale dense count would leak into the next token.
      clear_row(row, used, model, dense);
      // Scaling the uniform by the total spares normalising p: with p = (1, 3) and a uniform of
      // 0.5, the target 2 lies past the first weight and picks topic 1.
      const auto chosen = static_cast<std::uint32_t>(pick_by_subtraction(p, uniform01(rng) * total));
      z[i] = chosen;
      add_token_count(model, w, chosen);
      ++model.topic_totals[chosen];
      ++doc_counts[chosen];
    }
  }
}

void check_topics_over_time_sizes(std::size_t num_docs, std::size_t num_words, std::uint64_t num_topics) {
  checked_size("num_topics", {num_words, num_topics});
  checked_size("num_topics", {num_docs, num_topics});
  // Each table is planned at two doubles per entry: 50,000 words by 200 topics at 16 bytes come to
  // 160 MB.
  MemoryPlan()
      .add("num_topics", {num_words, num_topics}, 2 * sizeof(double))
      .add("num_topics", {num_docs, num_topics}, 2 * sizeof(double))
      .check();
}

TopicsOverTimeInput topics_over_time_input(const Corpus& corpus, std::uint64_t num_topics) {
  check_topics_over_time_sizes(corpus.num_docs(), corpus.num_words(), num_topics);
  return TopicsOverTimeInput(corpus, num_topics);
}

TopicsOverTimeFit fit_topics_over_time(TopicsOverTimeInput input, std::span<const double> times,
                                       std::vector<double> alpha, double beta, std::uint64_t iters, Progress& progress,
                                       ChaCha8& rng) {
  const Corpus& corpus = input.corpus();
  const std::size_t k = input.num_topics(), v = corpus.num_words(), d_count = corpus.num_docs();
  // This product passed the size check when the input was made, so it cannot wrap.
  const std::size_t dk = d_count * k;
  ensure(k >= 1 && alpha.size() == k && times.size() == d_count, "one alpha per topic and one time per document");
  const std::span<const std::vector<std::uint32_t>> docs(corpus.docs);
  // The packing check before anything K-sized is allocated (the start repeats it).
  PollBudget polls(progress);  // the start and the sweeps poll within on a large corpus
  // If all occurrences of a word fall into one topic, its packed count equals the word's corpus
  // frequency, so the highest frequency is the count that must fit beside the topic bits.
  std::vector<std::uint64_t> freq(v, 0);
  std::uint64_t largest = 0;
  for (const auto& doc : docs) {
    polls.spend(doc.size() + 1);
    for (std::uint32_t w : doc) {
      ensure(w < v, "corpus word ids lie below the vocabulary size");
      largest = std::max(largest, ++freq[w]);
    }
  }
  check_packing_limit(largest, k, topic_bits_for(k));

  TopicModel model = new_topic_model(k, v, sum_in_order(alpha), beta);
  init_topic_model_with(model, docs, [&](std::size_t, std::uint32_t) {
    polls.spend(4);
    return static_cast<std::uint32_t>(uniform_below(rng, k));
  });
  // Built from the random start so that it matches the model's assignments; from here on the
  // redraw keeps the two in step.
  DocTopicCounts n_dk{k, std::vector<std::uint32_t>(dk, 0)};
  for (std::size_t d = 0; d < d_count; ++d) {
    polls.spend(model.assignments[d].size() + 1);
    for (std::uint32_t z : model.assignments[d]) ++n_dk.row(d)[z];
  }
  // The times stay fixed during the fit, so their logs are taken once. Each time must lie strictly
  // between 0 and 1.
  std::vector<double> ln_t(d_count), ln_1mt(d_count);
  for (std::size_t d = 0; d < d_count; ++d) {
    polls.spend(8);
    ln_t[d] = std::log(times[d]);
    ln_1mt[d] = std::log(1.0 - times[d]);
  }

  TimeProfiles profiles(k);
  // Captures by reference, so each call sees the current counts and profiles.
  auto log_likelihood = [&] {
    return topics_over_time_log_likelihood(docs, model, n_dk, profiles.ab, profiles.log_norm, ln_t, ln_1mt, alpha,
                                           &progress);
  };
  TopicsOverTimeScratch scratch(k);
  // One sweep: the time profiles from the counts, then every token redrawn.
  auto redraw = [&] {
    profiles.estimate(n_dk, times);
    topics_over_time_redraw(docs, model, n_dk, profiles.ab, profiles.log_norm, ln_t, ln_1mt, alpha, scratch, rng,
                            &polls);
  };
  // A trace point after the first sweep, every max(1, iters / 25) sweeps after it and after the
  // last; a report after every sweep.
  struct Hooks {
    decltype(redraw)& run;
    decltype(log_likelihood)& trace;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { run(); }
    double trace_value(std::uint64_t) { return trace(); }
    void report(std::uint64_t s) { progress.report(s, iters, {}); }
  } hooks{redraw, log_likelihood, iters, progress};
  // With 100 iterations check_every is 4, which traces sweeps 0, 4, up to 96, and then the last,
  // 99. Below 25 iterations the division gives 0 and the floor of 1 traces each sweep.
  const GibbsSchedule schedule{.iters = iters,
                               .check_every = std::max<std::uint64_t>(1, iters / 25),
                               .trace_phase = TracePhase::FromFirst,
                               .trace_last = true,
                               .progress_interval = 1};
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress);
  std::vector<std::pair<std::uint64_t, double>> history = trace_history(run.trace);

  // The profiles still date from before the last sweep's draws; this brings them in line with the
  // final counts that the fit returns.
  profiles.estimate(n_dk, times);
  // The last trace value was computed with the older profiles, so it is replaced to match the
  // returned state.
  if (!history.empty()) history.back().second = log_likelihood();

  TopicsOverTimeFit fit;
  fit.num_topics = k;
  fit.beta = beta;
  fit.topic_word = topic_word_from_model(model);
  fit.doc_topic = Matrix(d_count, k);
  const double a_sum = sum_in_order(alpha);
  for (std::size_t d = 0; d < d_count; ++d) {
    double* row = fit.doc_topic.row(d).data();
    const std::uint32_t* counts = n_dk.row(d);
    const double n_d = static_cast<double>(docs[d].size());
    // An empty document gets a uniform row rather than its prior share alpha_j / sum alpha; the
    // two differ when the alphas are unequal.
    for (std::size_t j = 0; j < k; ++j)
      row[j] = docs[d].empty() ? 1.0 / static_cast<double>(k) : (static_cast<double>(counts[j]) + alpha[j]) / (n_d + a_sum);
  }
  fit.topic_time = profiles.ab;
  for (const auto& [a, b] : profiles.ab) {
    fit.topic_peak_normalized.push_back(beta_peak(a, b));
    fit.topic_mean_normalized.push_back(a / (a + b));
  }
  fit.fit_history = std::move(history);
  // Moved last, because the final likelihood and the doc_topic rows above still read alpha.
  fit.alpha_vector = std::move(alpha);
  return fit;
}

}  // namespace merova
