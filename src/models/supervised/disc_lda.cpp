/*
 * Fits and applies a topic model for labelled documents in which a token takes topics only from
 * its class's block or the shared block. fit_disc_lda gives tokens random allowed topics, runs
 * Gibbs sweeps over one shared set of counts, and turns the final counts into smoothed ratios. For
 * prediction, disc_lda_model_view transposes the fitted topics, and classify_disc_lda runs a chain
 * per class on each document and normalises the class scores. One generator is threaded through
 * all draws, so reordering the loops changes the results for a given seed. Loaded records pass
 * validate_record before disc_lda_fit_of fills their absent fields.
 */
#include "models/supervised/disc_lda.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

std::optional<std::uint64_t> disc_lda_num_topics(std::uint64_t num_classes, std::uint64_t k_class,
                                                 std::uint64_t k_shared) {
  std::uint64_t blocks = 0, k = 0;
  // The builtins return true on wraparound, and the product is tested before the sum that uses it.
  // With 3 classes, k_class 2 and k_shared 4, blocks is 6 and k is 10. DiscLdaLayout::num_topics
  // computes the same value without this test.
  if (__builtin_mul_overflow(num_classes, k_class, &blocks) || __builtin_add_overflow(blocks, k_shared, &k))
    return std::nullopt;
  return k;
}

std::vector<std::uint32_t> DiscLdaLayout::allowed(std::uint64_t c) const {
  std::vector<std::uint32_t> list;
  list.reserve(allowed_size());
  // With 3 classes, k_class 2 and k_shared 2, class 1 gets topics 2 and 3 here and the shared
  // topics 6 and 7 below. The samplers draw positions in this list, so its order is part of what a
  // seed reproduces.
  for (std::uint64_t j = 0; j < k_class; ++j) list.push_back(static_cast<std::uint32_t>(c * k_class + j));
  for (std::uint64_t j = 0; j < k_shared; ++j)
    list.push_back(static_cast<std::uint32_t>(num_classes * k_class + j));
  return list;
}

std::vector<std::string> disc_lda_topic_names(const std::vector<std::string>& classes, std::uint64_t k_class,
                                              std::uint64_t k_shared) {
  // A name's position is its topic index, so the order must match DiscLdaLayout::allowed. Classes
  // a and b with k_class 2 and k_shared 1 give a_0, a_1, b_0, b_1, shared_0.
  std::vector<std::string> names;
  for (const std::string& c : classes)
    for (std::uint64_t j = 0; j < k_class; ++j) names.push_back(c + "_" + std::to_string(j));
  for (std::uint64_t j = 0; j < k_shared; ++j) names.push_back("shared_" + std::to_string(j));
  return names;
}

std::vector<double> disc_lda_log_prior(const std::string& mode, const std::optional<std::vector<double>>& weights,
                                       const std::vector<std::uint64_t>& class_counts) {
  const std::size_t c = class_counts.size();
  std::vector<double> out(c);
  if (mode == "empirical") {
    std::uint64_t d = 0;
    // Counts 3 and 1 give ln 0.75 and ln 0.25. A class with count 0 among others gets minus
    // infinity, which validate_record accepts as a log prior.
    for (std::uint64_t n : class_counts) d += n;
    for (std::size_t i = 0; i < c; ++i)
      out[i] = std::log(static_cast<double>(class_counts[i]) / static_cast<double>(d));
  } else if (mode == "uniform") {
    std::fill(out.begin(), out.end(), -std::log(static_cast<double>(c)));
  } else if (mode == "custom") {
    if (!weights) throw_value_error("custom class_prior weights missing");
    if (weights->size() != c)
      throw_value_error(fmt("class_prior has {} weights but there are {} classes (weights are in sorted-class order)",
                            weights->size(), c));
    // Dividing by the largest weight keeps the sum finite. Two weights of 1e308 would add up to
    // infinity, but scaled they are 1 and 1, s is 2 and both classes get ln 0.5.
    const double m = *std::max_element(weights->begin(), weights->end());
    double s = 0.0;
    for (double w : *weights) s += w / m;
    for (std::size_t i = 0; i < c; ++i) out[i] = std::log(((*weights)[i] / m) / s);
  } else {
    throw_value_error(fmt("unknown class_prior mode {}", quote_escaped(mode)));
  }
  return out;
}

void disc_lda_sweep(std::span<const std::vector<std::uint32_t>> docs, std::span<const std::uint32_t> doc_class,
                    const std::vector<std::vector<std::uint32_t>>& allowed, double alpha, double beta,
                    std::size_t num_words, DiscLdaCounts& c, std::vector<double>& p, ChaCha8& rng,
                    PollBudget* polls) {
  const std::size_t k = c.nk.size();
  const double vbeta = beta * static_cast<double>(num_words);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    const auto& a = allowed[doc_class[d]];
    // p must have exactly the list's length, because pick_by_subtraction is handed the whole
    // vector and its result indexes a.
    p.resize(a.size());
    // The added 1 makes an empty document spend something too.
    if (polls) polls->spend((doc.size() + 1) * a.size());
    std::int64_t* nd = c.ndk.data() + d * k;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      // Counts are laid out word by word, so the K topic counts of one word are contiguous for the
      // inner loop.
      std::int64_t* nw = c.nkw.data() + static_cast<std::size_t>(doc[i]) * k;
      std::uint32_t t = c.z[d][i];
      // The token leaves all three counts before the weights are computed, so its current topic
      // does not favour itself. This requires that z and the counts agree on entry; the increments
      // after the draw restore that agreement.
      --nw[t];
      --c.nk[t];
      --nd[t];
      double total = 0.0;
      for (std::size_t j = 0; j < a.size(); ++j) {
        const std::uint32_t topic = a[j];
        // With beta 0.01 and 100 words vbeta is 1; for nw 4, nd 2, alpha 0.1 and nk 19 the weight
        // is 4.01 * 2.1 / 20, about 0.421. The document-length denominator is left out because it
        // is the same for every topic.
        p[j] = (static_cast<double>(nw[topic]) + beta) * (static_cast<double>(nd[topic]) + alpha) /
               (static_cast<double>(c.nk[topic]) + vbeta);
        total += p[j];
      }
      // Scaling the uniform draw by total spares normalising p. The pick is a position in the
      // allowed list, and a maps it to the topic index.
      t = a[pick_by_subtraction(p, total * uniform01(rng))];
      c.z[d][i] = t;
      ++nw[t];
      ++c.nk[t];
      ++nd[t];
    }
  }
}

DiscLdaEstimates fit_disc_lda(const Corpus& corpus, std::span<const std::uint32_t> doc_class,
                              const DiscLdaLayout& layout, const DiscLdaFitOptions& o, Progress& progress) {
  const std::size_t d_count = corpus.docs.size();
  const std::size_t v = corpus.vocabulary.size();
  const std::size_t k = layout.num_topics();
  const std::size_t l = layout.allowed_size();
  ensure(doc_class.size() == d_count, "DiscLDA: one class per document");
  const double alpha = o.alpha, beta = o.beta, vbeta = beta * static_cast<double>(v);

  // The lists are built once per class and shared by its documents. Values in doc_class index this
  // vector directly, so they must be below num_classes.
  std::vector<std::vector<std::uint32_t>> allowed(layout.num_classes);
  for (std::uint64_t c = 0; c < layout.num_classes; ++c) allowed[c] = layout.allowed(c);
  DiscLdaCounts counts;
  counts.nkw.assign(checked_size("DiscLDA topic-word counts", {v, k}), 0);
  counts.nk.assign(k, 0);
  counts.ndk.assign(checked_size("DiscLDA document-topic counts", {d_count, k}), 0);
  counts.z.resize(d_count);
  // These are references into counts, so the random start below fills the same state that the
  // sweeps update and the estimates read.
  std::vector<std::int64_t>&nkw = counts.nkw, &nk = counts.nk, &ndk = counts.ndk;

  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(o.seed);
  PollBudget polls(progress);  // the start and the sweeps poll within on a large corpus
  for (std::size_t d = 0; d < d_count; ++d) {
    const auto& doc = corpus.docs[d];
    const auto& a = allowed[doc_class[d]];
    std::int64_t* nd = ndk.data() + d * k;
    polls.spend(4 * doc.size() + 1);
    counts.z[d].resize(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
      // Every allowed list has length l, so one bound serves all classes. These draws come before
      // the sweeps from the same generator and therefore shift all later ones.
      const std::uint32_t t = a[uniform_index_scaled(rng, l)];
      counts.z[d][i] = t;
      ++nkw[static_cast<std::size_t>(doc[i]) * k + t];
      ++nk[t];
      ++nd[t];
    }
  }

  std::vector<double> p(l);
  const auto sweep_docs = [&] { disc_lda_sweep(corpus.docs, doc_class, allowed, alpha, beta, v, counts, p, rng, &polls); };
  // The schedule runner calls back through this object. The sweep number is ignored because all
  // sweeps do the same work on the captured counts.
  struct Hooks {
    decltype(sweep_docs)& run;
    Progress& progress;
    std::uint64_t iters;
    void sweep(std::uint64_t) { run(); }
    void report(std::uint64_t s) { progress.report(s, iters, {}); }
  } hooks{sweep_docs, progress, o.iters};
  GibbsSchedule schedule = schedule_of(o);
  // This must follow schedule_of, whose result it overrides.
  schedule.progress_interval = 1;  // a report after every sweep
  run_gibbs_schedule<GibbsStep::Report>(schedule, hooks, progress);

  DiscLdaEstimates e;
  e.topic_word = Matrix(k, v);
  // The loop also transposes, from word-major counts to topic rows. The word counts of a topic add
  // up to nk, so adding beta per word and vbeta below makes each row sum to 1.
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w)
      e.topic_word(t, w) = (static_cast<double>(nkw[w * k + t]) + beta) / (static_cast<double>(nk[t]) + vbeta);
  e.doc_topic = Matrix(d_count, k);
  for (std::size_t d = 0; d < d_count; ++d) {
    polls.spend(k + 1);
    // The denominator uses l rather than K, since only the allowed topics receive alpha. With 8
    // tokens, l 4 and alpha 0.5 it is 10, and a topic holding 3 tokens gets 0.35; the allowed
    // entries then sum to 1.
    const double denom = static_cast<double>(corpus.docs[d].size()) + static_cast<double>(l) * alpha;
    for (std::uint32_t t : allowed[doc_class[d]])
      e.doc_topic(d, t) = (static_cast<double>(ndk[d * k + t]) + alpha) / denom;
  }
  return e;
}

void disc_lda_fold_in_sweep(std::span<const std::uint32_t> words, std::span<const std::uint32_t> allowed,
                            const Matrix& word_topic, double alpha, std::span<std::int64_t> counts,
                            std::span<std::uint32_t> z, std::span<double> p, ChaCha8& rng) {
  const std::size_t l = allowed.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The entry count must already include z[i], so the caller fills counts from z before the
    // first sweep.
    --counts[z[i]];
    double total = 0.0;
    for (std::size_t j = 0; j < l; ++j) {
      // No topic total appears, unlike in disc_lda_sweep, because word_topic is already normalised
      // and stays fixed. Only the document's own counts change here.
      p[j] = (static_cast<double>(counts[allowed[j]]) + alpha) * word_topic(words[i], allowed[j]);
      total += p[j];
    }
    z[i] = allowed[pick_by_subtraction(p, total * uniform01(rng))];
    ++counts[z[i]];
  }
}

DiscLdaPrediction infer_disc_lda_class(std::span<const std::uint32_t> words, const DiscLdaModelView& m,
                                       std::uint64_t sweeps, ChaCha8& rng, PollBudget& budget) {
  const DiscLdaLayout& layout = m.layout;
  const Matrix& phi = m.word_topic;  // V x K
  const std::size_t c_count = layout.num_classes, k = layout.num_topics(), l = layout.allowed_size();
  const std::size_t n = words.size();
  const double alpha = m.alpha;
  DiscLdaPrediction out;
  out.posterior.assign(c_count, 0.0);
  out.mixture.assign(k, 0.0);
  // The buffers from here to p are shared by the class chains. Each chain resets counts and
  // overwrites z, while scores and theta keep one entry or row per class for the final averaging.
  std::vector<double> scores(c_count);
  Matrix theta(c_count, k);
  std::vector<std::int64_t> counts(k);
  std::vector<std::uint32_t> z(n);
  std::vector<double> p(l);

  for (std::size_t c = 0; c < c_count; ++c) {
    const std::vector<std::uint32_t>& a = m.allowed[c];
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      // The chain starts from uniform allowed topics. With no tokens nothing is drawn, the word
      // score stays 0 and the posterior comes from the log priors alone.
      z[i] = a[uniform_index_scaled(rng, l)];
      ++counts[z[i]];
    }
    for (std::uint64_t s = 0; s < sweeps; ++s) {
      budget.spend(n * l + 1);
      disc_lda_fold_in_sweep(words, a, phi, alpha, counts, z, p, rng);
    }
    const double denom = static_cast<double>(n) + static_cast<double>(l) * alpha;
    // Theta is taken from the counts after the last sweep, not averaged over sweeps. Entries
    // outside the allowed list stay 0, so the mixture gets nothing from class c for the other
    // classes' blocks.
    for (std::uint32_t t : a) theta(c, t) = (static_cast<double>(counts[t]) + alpha) / denom;
    double score = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double like = 0.0;
      for (std::uint32_t t : a) like += theta(c, t) * phi(words[i], t);
      // The topic is summed out for each word under the chain's theta. The tiny addend keeps the
      // logarithm finite: a word of likelihood 0 costs about -690.8 instead of making the score
      // minus infinity.
      score += std::log(like + 1e-300);
    }
    const auto& prior = m.log_class_prior;
    scores[c] = score + (c < prior.size() ? prior[c] : 0.0);
  }

  // Subtracting the best score before exponentiating avoids underflow. Scores -1000 and -1001
  // become 1 and about 0.368, giving posteriors near 0.731 and 0.269, where the raw exponentials
  // would both be 0.
  double best = -std::numeric_limits<double>::infinity();
  for (double s : scores) best = std::max(best, s);
  double z_sum = 0.0;
  for (std::size_t c = 0; c < c_count; ++c) z_sum += (out.posterior[c] = std::exp(scores[c] - best));
  for (double& p_c : out.posterior) p_c /= z_sum;
  for (std::size_t c = 0; c < c_count; ++c)
    for (std::size_t t = 0; t < k; ++t) out.mixture[t] += out.posterior[c] * theta(c, t);
  return out;
}

DiscLdaModelView disc_lda_model_view(const Matrix& topic_word, const std::vector<double>& log_class_prior,
                                     const DiscLdaLayout& layout, double alpha) {
  // Rows and columns are swapped for the V x K copy, which puts one word's topics in one row for
  // the inner loops of classification.
  DiscLdaModelView m{Matrix(topic_word.cols, topic_word.rows), log_class_prior, layout, alpha, {}};
  for (std::uint64_t c = 0; c < layout.num_classes; ++c) m.allowed.push_back(layout.allowed(c));
  for (std::size_t t = 0; t < topic_word.rows; ++t)
    for (std::size_t w = 0; w < topic_word.cols; ++w) m.word_topic(w, t) = topic_word(t, w);
  return m;
}

std::vector<DiscLdaPrediction> classify_disc_lda(const std::vector<std::vector<std::uint32_t>>& docs,
                                                 const DiscLdaModelView& model, std::uint64_t sweeps,
                                                 std::uint64_t seed, Progress& progress) {
  // The generator is not reseeded between documents, so a document's prediction depends on those
  // classified before it as well as on the seed.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<DiscLdaPrediction> out;
  out.reserve(docs.size());
  PollBudget budget(progress);
  for (const auto& doc : docs) {
    // This poll happens for every document, even one too short to use up much of the budget.
    progress.poll();
    out.push_back(infer_disc_lda_class(doc, model, sweeps, rng, budget));
  }
  return out;
}

DiscLdaSettings checked_disc_lda_settings(DiscLdaSettings s, SettingsFrom from) {
  const bool file = from == SettingsFrom::File;
  if (s.k_class == 0) refuse_setting(from, "k_class must be >= 1", "k_class is 0");
  if (s.k_shared == 0) refuse_setting(from, "k_shared must be >= 1", "k_shared is 0");
  // A file has always been checked for infer_sweeps before the priors, a constructor last.
  if (file && s.infer_sweeps == 0) invalid_model_file("infer_sweeps is 0");
  // An absent alpha passes unchecked. refuse_setting gets two wordings, one for each origin of the
  // settings.
  if (s.alpha && !(std::isfinite(*s.alpha) && *s.alpha > 0.0))
    refuse_setting(from, "alpha must be finite and > 0.0", not_positive_finite("alpha", *s.alpha));
  if (!(std::isfinite(s.beta) && s.beta > 0.0))
    refuse_setting(from, "beta must be finite and > 0.0", not_positive_finite("beta", s.beta));
  // A constructor's class prior is checked as it is read; a file's is checked here.
  if (file) {
    if (s.class_prior != "empirical" && s.class_prior != "uniform" && s.class_prior != "custom")
      invalid_model_file(fmt("unknown class_prior mode {}", quote_escaped(s.class_prior)));
    // Stored weights are checked whenever they are present, even if the mode does not use them.
    if (s.class_prior_weights)
      for (double w : *s.class_prior_weights) expect_positive_finite("class_prior weight", w);
  }
  // This check serves both origins. The one after it can only fire for a constructor, since a file
  // with infer_sweeps 0 was refused above.
  if (s.iters == 0) throw_value_error("iters must be > 0");
  if (s.infer_sweeps == 0) throw_value_error("infer_sweeps must be > 0");
  return s;
}

void validate_record(const DiscLdaState& s) {
  const DiscLdaSettings& o = s.settings;
  // Settings are checked before the fitted test, so an unfitted record with bad settings is
  // refused too.
  stored_settings_check([&] { checked_disc_lda_settings(o, SettingsFrom::File); });
  if (!s.fitted || !s.topic_word) return;  // loads as an unfitted object

  const std::uint64_t c = s.classes.size();
  if (c < 2) invalid_model_file(fmt("a fitted state has {} classes, expected at least 2", c));
  if (!s.corpus) invalid_model_file("a fitted state has no corpus");
  // K is recomputed with the overflow test, because the stored value is optional and later code
  // multiplies without one.
  const auto k = disc_lda_num_topics(c, o.k_class, o.k_shared);
  if (!k) invalid_model_file("num_classes * k_class + k_shared overflows");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  if (s.num_topics && *s.num_topics != *k) invalid_model_file(fmt("num_topics is {}, expected {}", *s.num_topics, *k));
  if (s.vocab_size && *s.vocab_size != v) invalid_model_file(fmt("vocab_size is {}, expected {}", *s.vocab_size, v));
  if (s.fit_alpha) expect_positive_finite("fit_alpha", *s.fit_alpha);
  expect_rows("topic_word", *s.topic_word, *k);
  expect_cols("topic_word", *s.topic_word, v);
  // A doc_topic with zero rows is treated like an absent one, so its shape is not compared with
  // the corpus.
  if (s.doc_topic && s.doc_topic->rows != 0) {
    expect_rows("doc_topic", *s.doc_topic, d);
    expect_cols("doc_topic", *s.doc_topic, *k);
  }
  // Smoothed count ratios, and log priors of at most 0 (-inf for a weight too small to show).
  expect_finite("topic_word", *s.topic_word);
  if (s.doc_topic) expect_finite("doc_topic", *s.doc_topic);
  expect_nonnegative("topic_word", *s.topic_word);
  if (s.doc_topic) expect_nonnegative("doc_topic", *s.doc_topic);
  expect_length("class_counts", s.class_counts.size(), c);
  if (s.log_class_prior) {
    expect_length("log_class_prior", s.log_class_prior->size(), c);
    for (std::size_t i = 0; i < c; ++i) {
      const double x = (*s.log_class_prior)[i];
      // The negated comparison refuses NaN as well as positive values, while minus infinity
      // passes.
      if (!(x <= 0.0)) invalid_model_file(fmt("log_class_prior holds {} at entry {}, not a log probability", x, i));
    }
  }
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), *k);
}

std::optional<DiscLdaState> disc_lda_fit_of(DiscLdaState&& s) {
  if (!s.fitted || !s.topic_word) return std::nullopt;
  const DiscLdaSettings& o = s.settings;
  const std::size_t c = s.classes.size();
  if (!s.num_topics) s.num_topics = c * o.k_class + o.k_shared;  // checked by validate_record
  // An absent vocabulary size becomes 0 and is not taken from the corpus.
  if (!s.vocab_size) s.vocab_size = 0;
  if (!s.fit_alpha) s.fit_alpha = 0.1;
  if (!s.doc_topic) s.doc_topic = Matrix();
  // The fallback treats the classes as equally likely; with 4 classes each entry is -ln 4, about
  // -1.386.
  if (!s.log_class_prior) s.log_class_prior = std::vector<double>(c, -std::log(static_cast<double>(c)));
  if (s.topic_names.empty()) s.topic_names = disc_lda_topic_names(s.classes, o.k_class, o.k_shared);
  return std::move(s);
}

}  // namespace merova
