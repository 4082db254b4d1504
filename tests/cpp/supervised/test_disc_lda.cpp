// DiscLDA: the topic layout and allowed lists, the log prior of each mode, the restricted
// fit (zero doc_topic outside the allowed list, normalised rows, reports, reproducibility),
// classification, and the checks of loaded records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/supervised/disc_lda.hpp"
#include "support/progress.hpp"

namespace merova::supervised_disc_lda_test {
namespace {

using test_support::ReportRecorder;

// Runs DiscLDA from topic layout to saved record on small corpora built in memory. corpus_of turns
// lists of word ids into a Corpus and derives its counts; ids must be below v because they index
// the count vectors directly. planted samples two-class documents through it, the fit and
// classification tests train on those, and the classifier reads the fitted topic_word through a
// model view. The fit is handed no generator, so repeating it with unchanged inputs must give an
// equal result. The record test starts from one consistent state and damages a copy of it per
// case.
Corpus corpus_of(std::vector<std::vector<std::uint32_t>> docs, std::size_t v) {
  Corpus c;
  for (std::size_t w = 0; w < v; ++w) c.vocabulary.push_back("w" + std::to_string(w));
  c.docs = std::move(docs);
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    c.doc_names.push_back("doc_" + std::to_string(d));
    c.doc_labels.emplace_back();
  }
  c.doc_freqs.assign(v, 0);
  c.word_counts.assign(v, 0);
  for (const auto& doc : c.docs)
    for (std::uint32_t w : doc) ++c.word_counts[w];
  for (const auto& doc : c.docs) {
    // The flags start afresh for each document, so a repeated word counts once here while
    // word_counts takes every occurrence: the document {0, 1, 0} over two words adds {2, 1} to
    // word_counts but {1, 1} to doc_freqs.
    std::vector<bool> seen(v, false);
    for (std::uint32_t w : doc)
      if (!seen[w]) seen[w] = true, ++c.doc_freqs[w];
  }
  return c;
}

// Two classes over a vocabulary of 3 blocks of 6 words: class 0 writes block 0 and the shared
// block 2, class 1 block 1 and block 2.
struct Labelled {
  Corpus corpus;
  std::vector<std::uint32_t> classes;
};

Labelled planted(std::size_t docs_per_class, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::uint32_t> classes;
  for (std::uint32_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < docs_per_class; ++i) {
      std::vector<std::uint32_t> doc;
      for (int n = 0; n < 30; ++n) {
        // A token stays in its class's own block with probability 0.6 and otherwise goes to block
        // 2. For class 1, a draw of 0.3 gives block 1 and an id from 6 to 11; a draw of 0.7 gives
        // block 2 and an id from 12 to 17.
        const std::uint32_t block = uniform01(rng) < 0.6 ? c : 2;
        doc.push_back(static_cast<std::uint32_t>(block * 6 + uniform_below(rng, 6)));
      }
      docs.push_back(std::move(doc));
      classes.push_back(c);
    }
  // Documents come out grouped, class 0 first. The classes vector runs parallel to corpus.docs,
  // and the corpus itself does not carry the class.
  return {corpus_of(std::move(docs), 18), std::move(classes)};
}

TEST(DiscLdaLayout, BlocksAllowedListsAndNames) {
  // Two classes with two topics each and one shared topic make 2 * 2 + 1 = 5. Class c owns topics
  // 2c and 2c + 1, and the shared topic 4 ends both allowed lists.
  const DiscLdaLayout layout{2, 2, 1};
  EXPECT_EQ(layout.num_topics(), 5u);
  EXPECT_EQ(layout.allowed(0), (std::vector<std::uint32_t>{0, 1, 4}));
  EXPECT_EQ(layout.allowed(1), (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(disc_lda_topic_names({"a", "b"}, 2, 1), (std::vector<std::string>{"a_0", "a_1", "b_0", "b_1", "shared_0"}));
  EXPECT_EQ(disc_lda_num_topics(3, 4, 5), std::optional<std::uint64_t>(17));
  // Unchecked, 2 * 2^63 would wrap to 0 and the sum would come out as 1, which looks like a valid
  // count; hence the empty optional. In the next case UINT64_MAX + 1 would read as 0.
  EXPECT_EQ(disc_lda_num_topics(2, UINT64_MAX / 2 + 1, 1), std::nullopt);  // the product wraps
  EXPECT_EQ(disc_lda_num_topics(1, UINT64_MAX, 1), std::nullopt);          // the sum wraps
}

TEST(DiscLdaPrior, EveryModeAndItsErrors) {
  // ASSERT_EQ returns from this lambda only, which is enough to keep the loop from indexing past
  // the shorter vector when the sizes differ.
  const auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
  };
  // Custom weights are divided by their sum, 1/4 and 3/4, and the equal counts {5, 5} have no
  // effect. Uniform likewise ignores its counts, while empirical gets the same 1/4 and 3/4 from
  // the counts {1, 3}.
  near(disc_lda_log_prior("custom", std::vector<double>{1.0, 3.0}, {5, 5}), {std::log(0.25), std::log(0.75)});
  near(disc_lda_log_prior("uniform", std::nullopt, {1, 2, 3, 4}), std::vector<double>(4, -std::log(4.0)));
  near(disc_lda_log_prior("empirical", std::nullopt, {1, 3}), {std::log(0.25), std::log(0.75)});
  // Mode names match by exact case, so "Uniform" is an unknown mode although "uniform" is accepted
  // above.
  const struct {
    const char* mode;
    std::optional<std::vector<double>> weights;
    const char* message;
  } bad[] = {
      {"custom", std::nullopt, "custom class_prior weights missing"},
      {"custom", std::vector<double>{1, 2, 3},
       "class_prior has 3 weights but there are 2 classes (weights are in sorted-class order)"},
      {"Uniform", std::nullopt, "unknown class_prior mode \"Uniform\""},
  };
  for (const auto& b : bad) {
    try {
      disc_lda_log_prior(b.mode, b.weights, {1, 1});
      ADD_FAILURE() << b.mode;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(DiscLdaFit, RestrictedEstimatesReportsAndSeeds) {
  Labelled data = planted(10, 3);
  data.corpus.docs.push_back({});  // an empty document of class 1
  data.classes.push_back(1);
  const DiscLdaLayout layout{2, 2, 1};
  DiscLdaFitOptions o;
  o.iters = 20;
  ReportRecorder progress;
  const DiscLdaEstimates e = fit_disc_lda(data.corpus, data.classes, layout, o, progress);
  ASSERT_EQ(progress.calls.size(), 20u);
  EXPECT_EQ(progress.calls.front(), std::make_pair(std::uint64_t{1}, std::uint64_t{20}));
  EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{20}, std::uint64_t{20}));
  EXPECT_EQ(progress.polls, 20u);  // one before every sweep
  ASSERT_EQ(e.topic_word.rows, 5u);
  ASSERT_EQ(e.doc_topic.rows, data.corpus.docs.size());
  for (std::size_t t = 0; t < 5; ++t) {
    const auto row = e.topic_word.row(t);
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
  }
  for (std::size_t d = 0; d < e.doc_topic.rows; ++d) {
    const auto row = e.doc_topic.row(d);
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
    // Topics outside the list must be exactly 0.0, not merely small, while listed topics stay
    // positive even when no token of the document uses them.
    const std::vector<std::uint32_t> allowed = layout.allowed(data.classes[d]);
    for (std::uint32_t t = 0; t < 5; ++t) {
      const bool ok = std::find(allowed.begin(), allowed.end(), t) != allowed.end();
      if (!ok) EXPECT_EQ(row[t], 0.0) << d << " " << t;
      else EXPECT_GT(row[t], 0.0);
    }
  }
  const auto empty = e.doc_topic.row(e.doc_topic.rows - 1);
  // With no tokens, only the symmetric prior over class 1's list {2, 3, 4} is left, so each listed
  // topic gets 1/3.
  EXPECT_DOUBLE_EQ(empty[2], 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(empty[4], 1.0 / 3.0);
  // The shared topic takes the shared block's words, the class topics their class's block.
  double shared_mass = 0.0;
  // Words 12 to 17 are block 2 and topic 4 is the shared topic. A topic spread evenly over the 18
  // words would put only 6/18, about 0.33, of its mass here.
  for (std::size_t w = 12; w < 18; ++w) shared_mass += e.topic_word(4, w);
  EXPECT_GT(shared_mass, 0.8);

  ReportRecorder again;
  EXPECT_EQ(fit_disc_lda(data.corpus, data.classes, layout, o, again).topic_word, e.topic_word);
}

TEST(DiscLdaClassify, PlantedClassesAndThePriorForEmptyDocuments) {
  const Labelled train = planted(15, 5);
  const DiscLdaLayout layout{2, 2, 1};
  DiscLdaFitOptions o;
  o.iters = 60;
  ReportRecorder progress;
  const DiscLdaEstimates e = fit_disc_lda(train.corpus, train.classes, layout, o, progress);
  // Training has 15 documents of each class, so a 0.25 to 0.75 split can only come from this
  // vector. That lets the empty document show that the given prior is used.
  const std::vector<double> prior{std::log(0.25), std::log(0.75)};
  const DiscLdaModelView view = disc_lda_model_view(e.topic_word, prior, layout, 0.1);

  const Labelled test = planted(10, 99);
  ReportRecorder polls;
  std::vector<std::vector<std::uint32_t>> docs = test.corpus.docs;
  docs.push_back({});
  const auto predictions = classify_disc_lda(docs, view, 20, 13, polls);
  // This count must be read before the second classification at the end of the test, which polls
  // through the same recorder again.
  EXPECT_EQ(polls.polls, docs.size());  // one poll before each document
  std::size_t right = 0;
  // The loop runs over the 20 labelled documents and so leaves out the empty one appended last,
  // which has no true class.
  for (std::size_t d = 0; d < test.classes.size(); ++d) {
    const auto& p = predictions[d].posterior;
    EXPECT_NEAR(p[0] + p[1], 1.0, 1e-12);
    const auto& m = predictions[d].mixture;
    EXPECT_NEAR(std::accumulate(m.begin(), m.end(), 0.0), 1.0, 1e-12);
    // Adds 1 when the larger posterior belongs to the true class; a tie reads as class 0. Guessing
    // would get about 10 of 20 right, against the 19 required below.
    right += (p[1] > p[0]) == (test.classes[d] == 1);
  }
  EXPECT_GE(right, 19u);
  const auto& empty = predictions.back().posterior;
  EXPECT_NEAR(empty[0], 0.25, 1e-12);
  EXPECT_NEAR(empty[1], 0.75, 1e-12);
  EXPECT_EQ(classify_disc_lda(docs, view, 20, 13, polls)[3].posterior, predictions[3].posterior);
}

// A fitted record that passes the checks; each case breaks one thing.
DiscLdaState fitted_record() {
  // The sizes must agree with each other, or a damaged case could fail on a check other than the
  // one it names: two classes, two documents and four words run through all the fields.
  DiscLdaState s;
  s.settings.k_class = 1;
  s.settings.k_shared = 1;
  s.fitted = true;
  s.classes = {"a", "b"};
  s.topic_names = disc_lda_topic_names(s.classes, 1, 1);
  s.corpus = corpus_of({{0, 1}, {2, 3}}, 4);
  s.vocab_size = 4;
  s.fit_alpha = 0.1;
  // Two classes with one topic each plus one shared topic: 2 * 1 + 1 = 3, which is also the row
  // count of topic_word and the column count of doc_topic.
  s.num_topics = 3;
  s.topic_word = Matrix(3, 4, 0.25);
  s.doc_topic = Matrix(2, 3, 1.0 / 3.0);
  s.class_counts = {1, 1};
  s.log_class_prior = std::vector<double>{std::log(0.5), std::log(0.5)};
  return s;
}

TEST(DiscLdaRecord, RoundTripAndDamagedRecords) {
  const DiscLdaState good = fitted_record();
  EXPECT_EQ(decode_body<DiscLdaState>(encode_body(good)), good);
  // Each text is a fragment that the decoder's message must contain. The sizes are wrong relative
  // to the good record: num_topics 4 against 3, for instance, or k_class UINT64_MAX, whose product
  // with two classes no longer fits 64 bits.
  const std::vector<std::pair<const char*, std::function<void(DiscLdaState&)>>> cases = {
      {"k_class is 0", [](DiscLdaState& s) { s.settings.k_class = 0; }},
      {"k_shared is 0", [](DiscLdaState& s) { s.settings.k_shared = 0; }},
      {"infer_sweeps is 0", [](DiscLdaState& s) { s.settings.infer_sweeps = 0; }},
      {"unknown class_prior mode", [](DiscLdaState& s) { s.settings.class_prior = "other"; }},
      {"beta", [](DiscLdaState& s) { s.settings.beta = std::nan(""); }},
      {"1 classes", [](DiscLdaState& s) { s.classes = {"a"}; }},
      {"no corpus", [](DiscLdaState& s) { s.corpus.reset(); }},
      {"overflows", [](DiscLdaState& s) { s.settings.k_class = UINT64_MAX; }},
      {"num_topics is 4", [](DiscLdaState& s) { s.num_topics = 4; }},
      {"vocab_size is 5", [](DiscLdaState& s) { s.vocab_size = 5; }},
      {"topic_word has 2 rows", [](DiscLdaState& s) { s.topic_word = Matrix(2, 4); }},
      {"topic_word has 3 columns", [](DiscLdaState& s) { s.topic_word = Matrix(3, 3); }},
      {"doc_topic has 1 rows", [](DiscLdaState& s) { s.doc_topic = Matrix(1, 3); }},
      {"doc_topic has 2 columns", [](DiscLdaState& s) { s.doc_topic = Matrix(2, 2); }},
      {"class_counts has 1 entries", [](DiscLdaState& s) { s.class_counts = {2}; }},
      {"log_class_prior has 3 entries", [](DiscLdaState& s) { s.log_class_prior = std::vector<double>(3, 0.0); }},
      {"topic_names has 2 entries", [](DiscLdaState& s) { s.topic_names = {"x", "y"}; }},
  };
  for (const auto& [message, damage] : cases) {
    // A fresh copy per case keeps one damage from hiding behind another.
    DiscLdaState bad = good;
    damage(bad);
    try {
      decode_body<DiscLdaState>(encode_body(bad));
      ADD_FAILURE() << message;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // Not fitted: the estimates are not looked at.
  DiscLdaState unfitted = good;
  // A 1 x 1 topic_word disagrees with the 3 x 4 the settings imply, so this decodes only because
  // the flag turns the size checks on the estimates off.
  unfitted.fitted = false;
  unfitted.topic_word = Matrix(1, 1);
  EXPECT_NO_THROW(decode_body<DiscLdaState>(encode_body(unfitted)));
}

}  // namespace
}  // namespace merova::supervised_disc_lda_test
