// What a KeyATM object keeps: time segments and their labels, the results of a run (dynamic
// rows placed back in corpus order), and the kind-19 record with its extension: round trips,
// files without the extension, and the checks that refuse inconsistent records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "keyatm/keyatm_fixtures.hpp"
#include "models/keyatm/keyatm_dynamic.hpp"
#include "models/keyatm/keyatm_estimates.hpp"
#include "models/keyatm/keyatm_record.hpp"
#include "models/keyatm/keyatm_results.hpp"
#include "support/progress.hpp"

namespace keyatm_record_test {

using namespace merova;
using namespace merova::keyatm_test;

namespace {

// Runs f and returns the message of the Error it throws, after checking that its kind is
// ValueError. If nothing is thrown the result is an empty string, which then fails the caller's
// comparison with the expected text. Exceptions of other types are not caught here and fail the
// test on their own.
std::string value_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    return e.what();
  }
  return "";
}

}  // namespace

TEST(KeyAtmTime, LabelsInFullDecimal) {
  // The large cases are 2^63 and -2^64, which a signed 64-bit integer cannot hold, so a label
  // cannot be made by casting a whole number to int64. 1e-7 and 1e20 must be written out without
  // an exponent, and negative zero must lose its sign.
  const std::pair<double, const char*> cases[] = {
      {2020.0, "2020"},       {-0.0, "0"},   {-3.0, "-3"},     {1.5, "1.5"},     {0.1, "0.1"},
      {1e-7, "0.0000001"},    {2.0, "2"},    {9223372036854775808.0, "9223372036854775808"},
      {-18446744073709551616.0, "-18446744073709551616"},      {1e20, "100000000000000000000"},
  };
  for (const auto& [value, label] : cases) EXPECT_EQ(key_atm_time_label(value), label) << value;
}

TEST(KeyAtmTime, SegmentsOfNumbersAndStrings) {
  // Equal values share one segment and segments are numbered in ascending order: 2020 becomes 0
  // and 2021 becomes 1, giving {1, 0, 1}. key_atm_time_order then lists document indices by
  // segment, with ties in corpus order, hence {1, 0, 2}.
  const std::vector<double> years = {2021, 2020, 2021.0};
  const KeyAtmTimeSegments a = key_atm_time_segments(years, 3);
  EXPECT_EQ(a.time_labels, (std::vector<std::string>{"2020", "2021"}));
  EXPECT_EQ(a.segment_of_doc, (std::vector<std::uint64_t>{1, 0, 1}));
  EXPECT_EQ(key_atm_time_order(a.segment_of_doc), (std::vector<std::size_t>{1, 0, 2}));

  // 0.0 and -0.0 compare equal, so they must fall into a single segment with the label "0" rather
  // than two segments with the same label.
  const std::vector<double> zeros = {0.0, -0.0, 1.5};
  const KeyAtmTimeSegments z = key_atm_time_segments(zeros, 3);
  EXPECT_EQ(z.time_labels, (std::vector<std::string>{"0", "1.5"}));
  EXPECT_EQ(z.segment_of_doc, (std::vector<std::uint64_t>{0, 0, 1}));

  // Strings are sorted as text, not as numbers, so "10" comes before "9". The two "b" documents, 0
  // and 4, both land in segment 3 and keep their corpus order at the end of the time order.
  const KeyAtmTimeSegments s = key_atm_time_segments(std::vector<std::string>{"b", "9", "a", "10", "b"}, 5);
  EXPECT_EQ(s.time_labels, (std::vector<std::string>{"10", "9", "a", "b"}));
  EXPECT_EQ(s.segment_of_doc, (std::vector<std::uint64_t>{3, 1, 2, 0, 3}));
  EXPECT_EQ(key_atm_time_order(s.segment_of_doc), (std::vector<std::size_t>{3, 1, 2, 0, 4}));
  // Byte order: a character above U+007F sorts after every ASCII one.
  const KeyAtmTimeSegments u = key_atm_time_segments(std::vector<std::string>{"\xc3\xa9", "z"}, 2);
  EXPECT_EQ(u.time_labels.front(), "z");
}

TEST(KeyAtmTime, RefusesWrongCountsAndNonFiniteValues) {
  // Two entries are non-finite, but the message names only the first one, at index 1.
  const std::vector<double> bad = {1.0, std::numeric_limits<double>::quiet_NaN(), INFINITY};
  EXPECT_EQ(value_error([&] { key_atm_time_segments(bad, 3); }),
            "timestamps contains non-finite values (NaN or inf) at index 1");
  // The same vector still holds a NaN, yet the count is what gets reported: the length check comes
  // before the check on the values.
  EXPECT_EQ(value_error([&] { key_atm_time_segments(bad, 4); }), "timestamps has 3 entries but corpus has 4 documents");
  EXPECT_EQ(value_error([&] { key_atm_time_segments(std::vector<std::string>{"a"}, 2); }),
            "timestamps has 1 entries but corpus has 2 documents");
}

TEST(KeyAtmResults, BaseRunNamesTopicsAndKeepsShapes) {
  // Four topics, of which only the first two have keywords. Twenty iterations with a progress
  // interval of 5 give the four log-likelihood entries checked below, and an interval of 2 offers
  // more theta draws than the limit of 3 lets the run keep.
  KeyAtmFitOptions o = base_options(random_docs(30, 12, 5), 12, {{0, 1}, {2, 3}, {}, {}}, 20);
  o.progress_interval = 5;
  o.theta_draw_limit = 3;
  o.theta_draw_interval = 2;
  NoProgress none;
  const KeyAtmResults r = key_atm_results(fit_key_atm(std::move(o), none), {"econ", "health"}, {"unused"});
  EXPECT_EQ(r.topic_names, (std::vector<std::string>{"econ", "health", "topic_2", "topic_3"}));
  EXPECT_EQ(r.topic_word.rows, 4u);
  EXPECT_EQ(r.topic_word.cols, 12u);
  EXPECT_EQ(r.doc_topic.rows, 30u);
  ASSERT_TRUE(r.theta_draws);
  EXPECT_EQ(r.theta_draws->d0, 3u);
  EXPECT_EQ(r.keyword_rate.size(), 4u);
  EXPECT_GT(r.keyword_rate[0], 0.0);
  // A topic without keywords has a rate of exactly zero, so the vector still has one entry for
  // each topic and can be indexed by topic number.
  EXPECT_EQ(r.keyword_rate[2], 0.0);
  EXPECT_EQ(r.log_likelihood_history.size(), 4u);
  EXPECT_TRUE(r.alpha_vector);
  // Without coefficients the covariate outputs stay empty, whatever names were passed.
  EXPECT_FALSE(r.feature_effects);
  EXPECT_TRUE(r.feature_names.empty());
  ASSERT_TRUE(r.corpus);
  EXPECT_EQ(r.corpus->docs.size(), 30u);
}

TEST(KeyAtmResults, DynamicRowsGoBackToCorpusOrder) {
  const Docs docs = random_docs(12, 10, 9);
  // Sorting by segment gives the order 1, 4, 6, 9, then 2, 5, 8, 10, then 0, 3, 7, 11. Row 0 of
  // the sampler is therefore corpus document 1, and a result left in time order would fail the
  // comparison below.
  const std::vector<std::uint64_t> segment_of_doc = {2, 0, 1, 2, 0, 1, 0, 2, 1, 0, 1, 2};
  const std::vector<std::size_t> order = key_atm_time_order(segment_of_doc);
  KeyAtmTimeInputs in;
  // Documents and their segments must be pushed in the same order, since entry i of both vectors
  // describes the same document.
  for (std::size_t i : order) {
    in.time_docs.push_back(docs[i]);
    in.doc_segments.push_back(segment_of_doc[i]);
  }
  in.num_states = 2;
  KeyAtmFitOptions o = base_options(docs, 10, {{0, 1}, {}, {}}, 6);
  o.theta_draw_limit = 2;
  o.theta_draw_interval = 1;
  NoProgress none;
  KeyAtmFit fit = fit_key_atm_dynamic(std::move(o), std::move(in), none);
  // The expected rows and draws are taken in time order here, before fit is moved into
  // key_atm_dynamic_results.
  const Matrix time_rows = key_atm_doc_topic(fit.final_sampler);
  const std::vector<ThetaDraw> draws = fit.final_sampler.theta_draws;
  const KeyAtmResults r = key_atm_dynamic_results(std::move(fit), order, {"a", "b", "c"}, {"k"});
  ASSERT_EQ(r.doc_topic.rows, 12u);
  ASSERT_TRUE(r.theta_draws);
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(r.doc_topic(order[i], k), time_rows(i, k));
      // theta_draws is flat, laid out as draw, document, topic. Draw 1 starts after 12 documents,
      // so with i = 0 and k = 2 the corpus document is 1 and the index is (12 + 1) * 3 + 2 = 41,
      // compared with entry 2 of the time-ordered draw. Checking the second draw shows that the
      // reordering is applied within each draw.
      EXPECT_EQ(r.theta_draws->data[(12 + order[i]) * 3 + k], draws[1].values[i * 3 + k]);
    }
  EXPECT_EQ(r.time_labels, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.time_state.size(), 3u);
  ASSERT_TRUE(r.time_prevalence && r.transition_matrix);
  EXPECT_EQ(r.time_prevalence->rows, 3u);
  EXPECT_EQ(r.transition_matrix->rows, 2u);
  EXPECT_FALSE(r.alpha_vector);
  EXPECT_EQ(r.topic_names, (std::vector<std::string>{"k", "topic_1", "topic_2"}));
  EXPECT_EQ(r.corpus->docs, docs);  // never reordered
}

namespace {

// A small fitted record with every optional part present.
KeyAtmState full_state() {
  // Several settings differ from what a record without the extension loads with, such as
  // estimate_alpha and the sampler, so a lost extension shows up in the tests. The repeated "w0"
  // checks that keyword lists are stored as given, without removing duplicates.
  KeyAtmSettings st;
  st.keyword_names = {"econ"};
  st.keyword_lists = {{"w0", "w1", "w0"}};
  st.num_topics = 3;
  st.alpha = 0.25;
  st.estimate_alpha = false;
  st.sampler = KeyAtmSamplerKind::Cvb0;
  st.num_threads = 2;
  // Ten documents, six words and three topics: the shapes quoted in the refusal messages further
  // down, such as 3 x 6 and 10 x 3, depend on these numbers.
  KeyAtmFitOptions o = base_options(random_docs(10, 6, 2), 6, {{0, 1}, {}, {}}, 4);
  o.progress_interval = 1;
  o.theta_draw_limit = 2;
  o.theta_draw_interval = 1;
  NoProgress none;
  KeyAtmResults r = key_atm_results(fit_key_atm(std::move(o), none), st.keyword_names, {});
  // A base run yields no covariate or time outputs, so they are filled in by hand. Their sizes
  // must agree: 3 topics by 2 features, 2 segments by 3 topics, and 2 by 2 states, with every
  // time_state entry below 2.
  r.feature_names = {"intercept", "x"};
  r.feature_effects = Matrix(3, 2);
  r.feature_effect_se = Matrix(3, 2);
  r.time_labels = {"2020", "2021"};
  r.time_state = {0, 1};
  r.time_prevalence = Matrix(2, 3);
  r.transition_matrix = Matrix(2, 2);
  return KeyAtmState{std::move(r), st, true};
}

// Decodes and encodes again, so that comparing bytes covers every stored field at once. A field
// missing from both directions would go unnoticed, which is why the tests also check individual
// fields.
std::vector<std::uint8_t> reencoded(const std::vector<std::uint8_t>& body) {
  return encode_body(decode_body<KeyAtmState>(body));
}

}  // namespace

TEST(KeyAtmRecord, RoundTripsWithTheExtension) {
  const KeyAtmState st = full_state();
  const auto body = encode_body(st);
  EXPECT_EQ(reencoded(body), body);
  const KeyAtmState back = decode_body<KeyAtmState>(body);
  EXPECT_TRUE(back.settings.keywords_known);
  EXPECT_EQ(back.settings.keyword_lists, (std::vector<std::vector<std::string>>{{"w0", "w1", "w0"}}));
  EXPECT_FALSE(back.settings.estimate_alpha);
  EXPECT_EQ(back.settings.sampler, KeyAtmSamplerKind::Cvb0);
  EXPECT_EQ(back.settings.num_threads, 2u);
  ASSERT_TRUE(back.fitted);
  EXPECT_EQ(back.feature_names.size(), 2u);
  EXPECT_EQ(back.time_state, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(back.transition_matrix);
  // Trailing bytes after the extension are ignored.
  auto longer = body;
  longer.push_back(7);
  EXPECT_EQ(reencoded(longer), body);
}

TEST(KeyAtmRecord, FileWithoutExtensionLoadsWithoutKeywords) {
  KeyAtmState st = full_state();
  // With this flag off, encoding leaves the extension out. The covariate and time outputs go with
  // it, while the base record keeps topic_word, and the settings held there come back with their
  // defaults.
  st.settings.keywords_known = false;
  const auto body = encode_body(st);
  EXPECT_EQ(reencoded(body), body);  // saving it again adds nothing
  const KeyAtmState back = decode_body<KeyAtmState>(body);
  EXPECT_FALSE(back.settings.keywords_known);
  EXPECT_TRUE(back.settings.keyword_names.empty());
  EXPECT_TRUE(back.settings.estimate_alpha);
  EXPECT_EQ(back.settings.sampler, KeyAtmSamplerKind::Sparse);
  ASSERT_TRUE(back.fitted);
  EXPECT_FALSE(back.feature_effects);
  EXPECT_TRUE(back.time_labels.empty());
  EXPECT_EQ(back.topic_word.rows, 3u);
  // An unknown extension is bytes after the record: ignored.
  auto other = body;
  for (char c : std::string("OTHERTAG")) other.push_back(static_cast<std::uint8_t>(c));
  EXPECT_NO_THROW(decode_body<KeyAtmState>(other));
}

TEST(KeyAtmRecord, RefusesInconsistentRecords) {
  using Edit = std::function<void(KeyAtmState&)>;
  // Each edit breaks one rule, and the text is a part of the expected message. Edits that change a
  // shape also keep rows times columns equal to the data length, as in 3 x 5 = 15 or 2 x 30 x 1 =
  // 60; otherwise the "corrupt saved" array check would answer first.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](KeyAtmState& s) { s.settings.num_topics = 1; }, "num_topics is 1, expected at least 2"},
      {[](KeyAtmState& s) { s.settings.gamma2 = 0.0; }, "gamma2 0 is not finite and > 0"},
      {[](KeyAtmState& s) { s.settings.beta = NAN; }, "beta NaN is not finite and > 0"},
      {[](KeyAtmState& s) { s.settings.num_threads = 0; }, "num_threads is 0"},
      {[](KeyAtmState& s) { s.topic_names.pop_back(); }, "topic_names has 2 entries, expected 3"},
      {[](KeyAtmState& s) { s.corpus.reset(); }, "a fitted model has no training corpus"},
      {[](KeyAtmState& s) { s.topic_word.cols = 5, s.topic_word.data.resize(15); }, "topic_word is 3 x 5, expected 3 x 6"},
      {[](KeyAtmState& s) { s.topic_word.data[0] = -1.0; }, "topic_word holds a negative or non-finite value"},
      {[](KeyAtmState& s) { s.doc_topic.rows = 9, s.doc_topic.data.resize(27); }, "doc_topic is 9 x 3, expected 10 x 3"},
      {[](KeyAtmState& s) { s.keyword_rate.push_back(0.0); }, "keyword_rate has 4 entries, expected 3"},
      {[](KeyAtmState& s) { s.pi_history[0].values.pop_back(); }, "pi_history entry has 2 entries, expected 3"},
      {[](KeyAtmState& s) { s.alpha_vector = std::vector<double>{1.0, -1.0, 1.0}; }, "alpha_vector holds a value"},
      {[](KeyAtmState& s) { s.alpha_vector = std::vector<double>{1.0}; }, "alpha_vector has 1 entries, expected 3"},
      {[](KeyAtmState& s) { s.theta_draws->d2 = 1, s.theta_draws->d1 = 30; }, "theta_draws is 2 x 30 x 1"},
      {[](KeyAtmState& s) { s.settings.keyword_names = {"a", "b", "c", "d"}; }, "4 keyword topics exceed num_topics 3"},
      {[](KeyAtmState& s) { s.settings.keyword_lists.clear(); }, "keyword_lists has 0 entries, expected 1"},
      {[](KeyAtmState& s) { s.feature_names.pop_back(); }, "feature_names has 1 entries, expected 2"},
      {[](KeyAtmState& s) { s.feature_effects.reset(); }, "covariate outputs without feature_effects"},
      {[](KeyAtmState& s) { s.time_state = {0, 2}; }, "time_state entry 2 is out of range (must be below 2)"},
      {[](KeyAtmState& s) { s.time_labels.pop_back(); }, "time_state has 2 entries, expected 1"},
      {[](KeyAtmState& s) { s.time_prevalence.reset(); }, "time segments without time_prevalence"},
      {[](KeyAtmState& s) { s.topic_word.data.pop_back(); }, "corrupt saved 2-D array"},
      {[](KeyAtmState& s) { s.theta_draws->data.pop_back(); }, "corrupt saved 3-D array"},
      {[](KeyAtmState& s) { s.transition_matrix->data.push_back(1.0); }, "corrupt saved 2-D array"},
  };
  for (const auto& [edit, message] : cases) {
    // A fresh state for each case keeps one edit from leaking into the next.
    KeyAtmState st = full_state();
    edit(st);
    // Encoding stays outside value_error, so the refusal has to come from decoding: the encoder
    // must write an inconsistent state without complaint.
    const auto body = encode_body(st);
    const std::string got = value_error([&] { decode_body<KeyAtmState>(body); });
    EXPECT_NE(got.find(message), std::string::npos) << got << " / " << message;
  }
  // A damaged extension is a model-file fault naming its tag.
  auto body = encode_body(full_state());
  // The extension is the last part of the body, so cutting three bytes leaves the base record
  // whole and the fault falls inside the extension. Extra bytes at the end are ignored, but
  // missing ones are refused.
  body.resize(body.size() - 3);
  EXPECT_NE(value_error([&] { decode_body<KeyAtmState>(body); }).find("extension KATMEXTS: io error"), std::string::npos);
}

}  // namespace keyatm_record_test
