/*
 * Checks the label-restricted topic sampler from its random start to the full fit, mostly by
 * replaying its draws. A fixture supplies a corpus, label lists and a started model, and a dense
 * reference sweep recomputes each assignment from a generator in the same state, so results must
 * agree exactly. Parallel batches are checked by running that reference once per block with the
 * block's own seed. The driver tests then cover the draw schedule, early stopping, polling and the
 * CVB0 variant, and the last test recovers planted topics through the public fit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/labeled_lda/labeled_fit.hpp"
#include "models/labeled_lda/labeled_gibbs.hpp"
#include "support/errors.hpp"

namespace labeled_lda_labeled_gibbs_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::planted_corpus;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Dense re-statement of one label-restricted sweep: counts kept in dense tables, each token
// weighed over its document's allowed topics and drawn by the linear walk.
Docs reference_sweep(const TopicModel& start, const Docs& docs, const LabelLists& labels, MultiplicativePcg128& rng,
                     std::size_t first = 0, std::size_t count = SIZE_MAX) {
  // The counts are rebuilt from the assignments, not read from the model's own tables, so a fault
  // in those tables can't leak into the reference. They cover all documents even when only a range
  // is swept, because a block also starts from the counts of the whole corpus.
  const std::size_t k = start.num_topics, v = start.num_words;
  std::vector<double> nwk(v * k, 0), nk(k, 0);
  Docs z = start.assignments;
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) nwk[docs[d][i] * k + z[d][i]] += 1, nk[z[d][i]] += 1;
  // The inner cap keeps first plus the default SIZE_MAX from wrapping round. With 7 documents,
  // first 3 and the default count, the sum is 10 and the outer cap gives 7.
  const std::size_t end = std::min(docs.size(), first + std::min(count, docs.size()));
  for (std::size_t d = first; d < end; ++d) {
    std::vector<std::uint64_t> allowed = labels[d];
    // An empty label list means no restriction, so the document may use every topic.
    if (allowed.empty())
      for (std::size_t t = 0; t < k; ++t) allowed.push_back(t);
    std::vector<double> nd(k, 0);
    for (auto t : z[d]) nd[t] += 1;
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i], t = z[d][i];
      // The token is taken out of all counts before weighing, so its old topic has no advantage
      // from the token itself.
      nwk[w * k + t] -= 1, nk[t] -= 1, nd[t] -= 1;
      std::vector<double> wts;
      double total = 0;
      for (auto c : allowed) {
        wts.push_back(((nwk[w * k + c] + start.beta) * (nd[c] + start.alpha[c])) / (nk[c] + start.beta_sum));
        total += wts.back();
      }
      // The uniform is drawn even when one topic is allowed and the outcome is certain; skipping
      // it would put the stream out of step with the sampler's.
      double target = total * uniform01(rng);
      // The last allowed topic is the default, in case rounding leaves the target above zero after
      // the walk. With weights {1, 3} and a uniform of 0.5, the target goes 2, 1, -2 and picks the
      // second entry.
      std::size_t pick = allowed.size() - 1;
      for (std::size_t j = 0; j < allowed.size(); ++j)
        if ((target -= wts[j]) <= 0) {
          pick = j;
          break;
        }
      const auto c = static_cast<std::uint32_t>(allowed[pick]);
      z[d][i] = c;
      nwk[w * k + c] += 1, nk[c] += 1, nd[c] += 1;
    }
  }
  // Only the assignments are returned and the start model is unchanged, so several blocks can be
  // replayed from the same start.
  return z;
}

// The three parts belong together: labels has one list per document of the corpus, and the model's
// start was drawn under those lists.
struct Fixture {
  Corpus corpus;
  LabelLists labels;
  TopicModel model;
};

// A planted corpus with mixed label lists: one label, two labels, none.
Fixture labeled_fixture(std::size_t k = 4, std::size_t docs = 24, std::uint64_t seed = 3) {
  Fixture f;
  f.corpus = planted_corpus(k, 6, docs, 20, seed);
  // Labels follow from the document number, so a test can tell them without drawing. The min and
  // max keep a pair ascending: with 4 topics, document 7 would give 3 then 0 and is stored as {0,
  // 3}.
  for (std::size_t d = 0; d < docs; ++d) {
    switch (d % 3) {
      case 0: f.labels.push_back({d % k}); break;
      case 1: f.labels.push_back({std::min(d % k, (d + 1) % k), std::max(d % k, (d + 1) % k)}); break;
      default: f.labels.emplace_back(); break;
    }
  }
  f.model = new_topic_model(k, f.corpus.num_words(), 0.3 * static_cast<double>(k), 0.05);
  // The generator is seeded afresh after the corpus is made, so a test can replay the random start
  // from the seed alone.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  init_topic_model_labeled(f.model, f.corpus.docs, f.labels, rng);
  return f;
}

// Applies the same rule as the sweeps: a document without labels admits every topic.
bool allowed(const LabelLists& labels, std::size_t d, std::uint32_t t) {
  return labels[d].empty() || std::find(labels[d].begin(), labels[d].end(), t) != labels[d].end();
}

void expect_labels_respected(const TopicModel& m, const LabelLists& labels) {
  for (std::size_t d = 0; d < m.assignments.size(); ++d)
    for (std::uint32_t t : m.assignments[d]) EXPECT_TRUE(allowed(labels, d, t)) << "doc " << d << " topic " << t;
}

}  // namespace

TEST(LabeledGibbs, RandomStartRespectsLabelsAndDrawsUnbiasedIndices) {
  Fixture f = labeled_fixture();
  expect_consistent(f.model, f.corpus.docs);
  expect_labels_respected(f.model, f.labels);
  // The same draws by hand: index below the list's length, or a topic below K.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(3);
  for (std::size_t d = 0; d < f.corpus.docs.size(); ++d)
    for (std::size_t i = 0; i < f.corpus.docs[d].size(); ++i) {
      const auto& l = f.labels[d];
      // The drawn number is an index into the label list, not a topic: index 1 in {0, 3} means
      // topic 3. Documents and tokens must be visited in order for the replay to match.
      const std::uint64_t t = l.empty() ? uniform_below(rng, 4) : l[uniform_below(rng, l.size())];
      ASSERT_EQ(f.model.assignments[d][i], t);
    }
}

TEST(LabeledGibbs, RandomStartRefusesAWordBeyondThePackingLimit) {
  TopicModel m = new_topic_model(1u << 20, 1, 1.0, 0.1);  // 20 topic bits leave 12 count bits
  // Twelve bits hold counts up to 4095, so 4096 occurrences of a single word is the smallest count
  // that doesn't fit.
  Docs docs{std::vector<std::uint32_t>(4096, 0)};
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  const std::string msg = test_support::value_error_of([&] { init_topic_model_labeled(m, docs, {{}}, rng); });
  EXPECT_NE(msg.find("a word occurs 4096 times"), std::string::npos) << msg;
  // The refusal comes before any assignment is stored, so the model isn't left half started.
  EXPECT_TRUE(m.assignments.empty());
}

TEST(LabeledGibbs, SerialSweepMatchesTheDenseReference) {
  Fixture f = labeled_fixture();
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(11);
  auto ref_rng = rng;
  for (int sweep = 0; sweep < 3; ++sweep) {
    // The reference has to run first, because the sampler then overwrites the assignments it
    // starts from.
    const Docs expected = reference_sweep(f.model, f.corpus.docs, f.labels, ref_rng);
    LabeledScratch scratch(f.model.num_topics);
    sample_docs_labeled(f.model.word_topics, f.model.topic_totals, f.model.assignments, f.corpus.docs, f.labels,
                        sparse_priors(f.model), rng, scratch);
    ASSERT_EQ(f.model.assignments, expected) << "sweep " << sweep;
    expect_consistent(f.model, f.corpus.docs);
    // Comparing the next outputs shows that both generators stand at the same point. It also moves
    // both on by one, so they stay in step for the next sweep.
    EXPECT_EQ(rng.next_u64(), ref_rng.next_u64());  // one draw per token, single labels included
  }
  expect_labels_respected(f.model, f.labels);
}

TEST(LabeledGibbs, BatchRunsEachBlockOnItsOwnCopyAndMergesTheCounts) {
  for (std::uint64_t blocks : {2u, 5u}) {
    Fixture f = labeled_fixture(4, 7);
    const std::uint64_t batch = batch_seed(13, 1);
    // Each block by hand, from the same start, with its own seed; its documents' new topics.
    Docs expected = f.model.assignments;
    // Seven documents don't divide evenly into 2 or 5 blocks, so the uneven split is covered too.
    const auto ranges = split_even_ranges(7, blocks);
    for (std::size_t b = 0; b < ranges.size(); ++b) {
      auto rng = seed_rng_from_u64<MultiplicativePcg128>(block_seed(batch, b));
      // Each block is replayed from the untouched model and so doesn't see the topics chosen by
      // earlier blocks. Only the rows in its own range are kept from the result.
      const Docs z = reference_sweep(f.model, f.corpus.docs, f.labels, rng, ranges[b].begin,
                                     ranges[b].end - ranges[b].begin);
      for (std::size_t d = ranges[b].begin; d < ranges[b].end; ++d) expected[d] = z[d];
    }
    BatchContext ctx;
    ctx.num_threads = blocks;
    // Runs after all the reference blocks, as it replaces the model they start from.
    sweep_batch_labeled(ctx, f.model, f.corpus.docs, f.labels, batch);
    EXPECT_EQ(f.model.assignments, expected) << blocks << " blocks";
    // The merged rows and totals are exactly the counts of the new assignments (never negative).
    expect_consistent(f.model, f.corpus.docs);
    expect_labels_respected(f.model, f.labels);
  }
}

TEST(LabeledGibbs, ManyBatchesKeepTheCountsConsistent) {
  Fixture f = labeled_fixture(5, 40, 9);
  BatchContext ctx;
  ctx.num_threads = 4;
  // The sweep number goes into the batch seed, so successive batches draw from different streams.
  // Counting starts at 1, as in the driver's replay further down.
  for (std::uint64_t s = 1; s <= 15; ++s) sweep_batch_labeled(ctx, f.model, f.corpus.docs, f.labels, batch_seed(2, s));
  expect_consistent(f.model, f.corpus.docs);
  expect_labels_respected(f.model, f.labels);
}

// ---- the drivers ------------------------------------------------------------------------

namespace {

// A fixture with the records of a sparse fit: no kept draws and no reports unless asked.
struct LabeledRun {
  Fixture f;
  LabeledSettings st;
  LabeledFitOptions o;
};

// Takes over the fixture by move, so a caller that needs the start model afterwards must copy it
// first. The seed 21 set here is the one the early-stop test uses to rebuild the batch seeds.
LabeledRun params_of(Fixture&& f, std::uint64_t threads) {
  LabeledRun p{std::move(f), {}, {}};
  p.st.seed = 21;
  p.o.num_threads = threads;
  p.o.keep_theta_draws = false;
  p.o.progress_interval = 0;
  return p;
}

// Moves the model into the fit, which leaves p.f.model spent. Callers therefore copy the labels
// and documents they want to check before the call.
SparseFitResult fit_sparse(LabeledRun&& p, Progress& progress) {
  return fit_labeled_sparse(p.f.corpus.docs, std::move(p.f.model), seed_rng_from_u64<MultiplicativePcg128>(5),
                            p.f.labels, p.st, p.o, progress);
}

}  // namespace

TEST(LabeledDriver, DrawScheduleAndRestrictedThetaRows) {
  LabeledRun p = params_of(labeled_fixture(), 1);
  const LabelLists labels = p.f.labels;
  const Docs docs = p.f.corpus.docs;
  p.o.iters = 100;
  p.o.keep_theta_draws = true;
  p.o.num_theta_draws = 25;
  // 25 kept draws at interval 2 span 50 of the 100 sweeps, so draws don't cover the whole run. The
  // interval is asserted first because the draw count below rests on it.
  ASSERT_EQ(schedule_of(p.st, p.o).theta_interval, 2u);
  p.o.num_samples = 2;
  p.o.sample_interval = 3;
  NoProgress none;
  const SparseFitResult r = fit_sparse(std::move(p), none);
  ASSERT_EQ(r.theta_draws.size(), 25u);
  EXPECT_EQ(r.trace.size(), 10u);
  // The trace ends at sweep 100: the 2 samples taken 3 sweeps apart after the main loop add no
  // points to it.
  EXPECT_EQ(r.trace.back().sweeps, 100u);
  const std::size_t k = 4;
  // Takes the row as a function, so the same checks serve the averaged matrix and the flat array
  // of a kept draw, where topic t of document d lies at d * k + t. Topics outside the labels must
  // be exactly 0, not merely small.
  auto check_row = [&](std::size_t d, auto value) {
    double sum = 0;
    for (std::size_t t = 0; t < k; ++t) {
      const double x = value(t);
      if (!allowed(labels, d, static_cast<std::uint32_t>(t))) {
        EXPECT_EQ(x, 0.0) << d << " " << t;
      }
      sum += x;
    }
    EXPECT_NEAR(sum, 1.0, 1e-5) << "doc " << d;
  };
  for (std::size_t d = 0; d < labels.size(); ++d) {
    check_row(d, [&](std::size_t t) { return r.doc_topic(d, t); });
    check_row(d, [&](std::size_t t) { return static_cast<double>(r.theta_draws.back().values[d * k + t]); });
    // With a single label all the mass must sit on that topic, so the value is exactly 1, with no
    // smoothing spread over the others.
    if (labels[d].size() == 1) {
      EXPECT_EQ(r.doc_topic(d, labels[d][0]), 1.0);
    }
  }
  expect_consistent(r.model, docs);
}

TEST(LabeledDriver, SamplingPhaseAfterAnEarlyStopSeedsItsBatchesFromIters) {
  Fixture f = labeled_fixture(4, 30);
  // Copied before the fixture is moved into the run, because the replay below needs the same
  // starting assignments.
  TopicModel start = f.model;
  LabeledRun p = params_of(std::move(f), 3);
  const Docs docs = p.f.corpus.docs;
  const LabelLists labels = p.f.labels;
  p.o.iters = 1000;
  p.o.check_every = 5;
  p.o.convergence_tol = 1.0;  // the second trace point stops the main loop at sweep 10
  p.o.num_samples = 2;
  p.o.sample_interval = 2;
  NoProgress none;
  const SparseFitResult r = fit_sparse(std::move(p), none);
  ASSERT_TRUE(r.converged);
  ASSERT_EQ(r.trace.size(), 2u);
  EXPECT_EQ(r.trace.back().sweeps, 10u);

  BatchContext ctx;
  ctx.num_threads = 3;
  // Sweeps 1 to 10 are the main loop. The 2 samples, 2 sweeps apart, add 4 more, seeded from 1001
  // to 1004: the numbering goes on from iters = 1000 and not from the sweep where the loop
  // stopped. Seeds 11 to 14 would give other assignments.
  for (std::uint64_t s : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1001, 1002, 1003, 1004})
    sweep_batch_labeled(ctx, start, docs, labels, batch_seed(21, s));
  EXPECT_EQ(r.model.assignments, start.assignments);
}

TEST(LabeledDriver, StopsThroughThePollOfEverySweep) {
  // Counts the polls and throws at the seventh, which acts as a user's interrupt. Reports are
  // ignored, so only polling can end the run.
  struct StopAt final : Progress {
    int polls = 0;
    void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
    void poll() override {
      if (++polls == 7) throw std::runtime_error("stop");
    }
  } stop;
  LabeledRun p = params_of(labeled_fixture(), 1);
  p.o.iters = 100;
  EXPECT_THROW(fit_sparse(std::move(p), stop), std::runtime_error);
  // Exactly 7 shows that the exception ended the fit at once: no later sweep polled again.
  EXPECT_EQ(stop.polls, 7);

  // A second object with its own count from zero, to check that the CVB0 fit stops in the same
  // way.
  StopAt cvb;
  Fixture f = labeled_fixture();
  LabeledFitOptions o;
  o.iters = 100;
  EXPECT_THROW(fit_labeled_cvb0(f.corpus, MultiplicativePcg128{1}, f.labels, 4, LabeledSettings{}, o, cvb),
               std::runtime_error);
  EXPECT_EQ(cvb.polls, 7);
}

TEST(LabeledDriver, Cvb0ConfinesResponsibilitiesFromTheStart) {
  // Zero iterations exposes the starting responsibilities themselves, so the restriction must hold
  // before any update has run.
  for (std::uint64_t iters : {0u, 20u}) {
    Fixture f = labeled_fixture();
    LabeledFitOptions o;
    o.iters = iters;
    NoProgress none;
    const LabeledCvb0Result r =
        fit_labeled_cvb0(f.corpus, MultiplicativePcg128{1}, f.labels, 4, LabeledSettings{}, o, none);
    for (std::size_t d = 0; d < f.labels.size(); ++d) {
      double sum = 0;
      for (std::size_t t = 0; t < 4; ++t) {
        if (!allowed(f.labels, d, static_cast<std::uint32_t>(t))) {
          EXPECT_EQ(r.doc_topic(d, t), 0.0);
        }
        sum += r.doc_topic(d, t);
      }
      EXPECT_NEAR(sum, 1.0, 1e-9);
      if (f.labels[d].size() == 1) {
        EXPECT_DOUBLE_EQ(r.doc_topic(d, f.labels[d][0]), 1.0);
      }
    }
    for (std::size_t t = 0; t < 4; ++t) {
      // Here words are rows and topics are columns, so each topic's distribution is summed down a
      // column.
      double col = 0;
      for (std::size_t w = 0; w < r.word_topic.rows; ++w) col += r.word_topic(w, t);
      EXPECT_NEAR(col, 1.0, 1e-9);
    }
  }
}

TEST(LabeledFit, PlantedTopicsAreRecoveredPerLabel) {
  // Labeled generative process: each document has one or two labels and draws every token
  // from the planted topic of one of them; label k's topic must come out as planted topic k.
  const std::size_t k = 5, block = 8;
  Corpus c = planted_corpus(k, block, 1, 1);
  // Only the vocabulary of the planted corpus is kept. Its one document is dropped along with its
  // name and labels, so that these lists grow in step below.
  c.docs.clear();
  c.doc_names.clear();
  c.doc_labels.clear();
  std::vector<std::vector<std::string>> doc_labels;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(17);
  for (std::size_t d = 0; d < 120; ++d) {
    std::vector<std::uint64_t> own{uniform_below(rng, k)};
    // Odd documents get a second label that always differs from the first: the offset runs from 1
    // to 4 modulo 5. From label 3 with a draw of 2, it is (3 + 1 + 2) % 5 = 1.
    if (d % 2) own.push_back((own[0] + 1 + uniform_below(rng, k - 1)) % k);
    std::vector<std::uint32_t> doc;
    for (int i = 0; i < 25; ++i) {
      const std::uint64_t t = own[uniform_below(rng, own.size())];
      // Nine tokens in ten come from the topic's own block of 8 words and the rest from all 40. A
      // fifth of that noise also falls in the block, so about 0.92 of a topic's mass is its own,
      // well above the 0.8 asked for below.
      doc.push_back(static_cast<std::uint32_t>(uniform01(rng) < 0.9 ? t * block + uniform_below(rng, block)
                                                                     : uniform_below(rng, k * block)));
    }
    c.docs.push_back(doc);
    c.doc_names.push_back("d" + std::to_string(d));
    c.doc_labels.emplace_back();
    std::vector<std::string> names;
    for (auto t : own) names.push_back("label" + std::to_string(t));
    doc_labels.push_back(names);
  }
  for (LabeledSampler sampler : {LabeledSampler::Sparse, LabeledSampler::Cvb0})
    for (std::uint64_t threads : {1u, 3u}) {
      LabeledSettings st;
      st.sampler = sampler;
      LabeledFitOptions o;
      o.iters = 60;
      o.num_samples = 3;
      o.sample_interval = 2;
      o.num_threads = threads;
      NoProgress none;
      const LabeledFit fit = fit_labeled_lda(c, resolve_label_topics(doc_labels, std::nullopt, c.docs.size()), st, o, none);
      // The loop below takes topic t to be label t, so the order of the names is asserted first;
      // another order would compare topics with the wrong word blocks.
      ASSERT_EQ(fit.labels, (std::vector<std::string>{"label0", "label1", "label2", "label3", "label4"}));
      for (std::size_t t = 0; t < k; ++t) {
        double own = 0, total = 0;
        for (std::size_t w = 0; w < k * block; ++w) {
          total += (*fit.topic_word)(t, w);
          // Integer division gives a word's planted topic: word 17 lies in block 17 / 8 = 2. In
          // this matrix topics are the rows, unlike the CVB0 result above.
          if (w / block == t) own += (*fit.topic_word)(t, w);
        }
        EXPECT_NEAR(total, 1.0, 1e-9);
        EXPECT_GT(own / total, 0.8) << "label " << t << " sampler " << int(sampler) << " threads " << threads;
      }
    }
}

}  // namespace labeled_lda_labeled_gibbs_test
