// Nested records: round trips, layouts, consistency checks, and corrupted files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <unistd.h>

#include "core/modelfile/archive.hpp"
#include "modelfile/bytes.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "models/corex_s3/s3_model.hpp"
#include "models/ctm/content_kappa.hpp"
#include "models/embed_cluster/cluster_records.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/neural/network_records.hpp"
#include "models/infoctm/infoctm_model.hpp"
#include "models/short_text/gsdmm_model.hpp"

namespace modelfile_records_test {

using namespace merova;
using merova::test::Bytes;
using merova::test::cat;
using merova::test::le64;

namespace {

// Values climb from start in steps of 0.25, so mat(2, 3, 0.5) holds 0.5, 0.75, up to 1.75. No two
// cells are equal, so a lost, repeated or swapped cell shows up in the comparison.
Matrix mat(std::size_t r, std::size_t c, double start) {
  Matrix m(r, c);
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = start + static_cast<double>(i) * 0.25;
  return m;
}

// Counts are worked out by hand from docs. Word 0 occurs twice, both times in document 0, so its
// frequency is 1 and its count 2. Word 1 occurs in documents 0 and 2, so both numbers are 2. The
// empty document, the empty labels and the non-ASCII word are edge cases for the encoder.
Corpus small_corpus() {
  Corpus c;
  c.vocabulary = {"b", "a", "c\xC3\xA9"};
  c.docs = {{0, 1, 0}, {}, {1, 2}};
  c.doc_names = {"doc_0", "doc_1", "doc_2"};
  c.doc_labels = {"", "x", ""};
  c.doc_freqs = {1, 2, 1};
  c.word_counts = {2, 2, 1};
  return c;
}

// The three views of the same four tokens must agree: word rows, topic totals and assignments.
// Here they give topic 0 two tokens and topics 1 and 2 one each.
TopicModel small_topic_model() {
  TopicModel m = new_topic_model(3, 2, 0.3, 0.01);
  // Each entry packs a count above the topic bits. Three topics need 2 bits, so (2u << 2) | 0u
  // means two tokens of topic 0. The closing 0u has a zero count and adds no token.
  m.word_topics = {{(2u << 2) | 0u}, {(1u << 2) | 2u, (1u << 2) | 1u, 0u}};
  m.topic_totals = {2, 1, 1};
  m.assignments = {{0, 2, 0}, {1}};
  return m;
}

// The counts follow from each other: assignments {0, 1, 0} give document counts {2, 1}, and the
// word rows sum to the token counts 3 and 1. A change to one field has to be carried into the
// others or validation refuses the record.
GsdmmModel small_gsdmm() {
  GsdmmModel g;
  g.max_topics = 2;
  g.num_words = 3;
  g.alpha = 0.1;
  g.beta = 0.1;
  g.cluster_doc_counts = {2, 1};
  g.cluster_token_counts = {3, 1};
  g.cluster_word_counts = {{1, 2, 0}, {0, 0, 1}};
  g.assignments = {0, 1, 0};
  g.trace = {{1, 2, -1.5}, {2, 2, -1.25}};
  return g;
}

Top2VecModel small_top2vec() {
  Top2VecModel t;
  t.num_topics = 2;
  // Label -1 is accepted beside the topic indices 0 and 1, so the round trip covers a negative
  // value.
  t.doc_labels = {0, -1, 1};
  t.topic_vectors = mat(2, 4, 0.0);
  t.topic_word = mat(2, 3, 1.0);
  t.doc_topic = mat(3, 2, 2.0);
  t.word_embeddings = mat(3, 4, 3.0);
  t.doc_embeddings = mat(3, 4, 4.0);
  return t;
}

BertopicModel small_bertopic() {
  BertopicModel b;
  b.num_topics = 2;
  b.doc_labels = {1, -1};
  b.topic_word = mat(2, 3, 0.5);
  b.doc_topic = mat(2, 2, 0.0);
  b.ctfidf = mat(2, 3, 9.0);
  b.idf = {0.5, 0.5, 0.5};
  b.reduce_frequent = true;
  b.weighting = "c-tf-idf";
  b.min_similarity = 0.1;
  return b;
}

SemanticSignalSeparationModel small_s3() {
  SemanticSignalSeparationModel s;
  s.num_topics = 2;
  s.feature_importance = FeatureImportance::Combined;
  s.components = mat(2, 3, -1.0);
  s.axial_components = mat(2, 3, 0.0);
  // Four rows here set the number of documents, and doc_topic has to have the same number of rows.
  s.source_scores = mat(4, 2, 1.0);
  s.topic_word = mat(2, 3, 0.1);
  s.doc_topic = mat(4, 2, 0.2);
  s.history = {{0, 1.0}, {1, 1e-9}};
  s.converged = true;
  return s;
}

// Builds weights whose every array length follows from V, K, H = 2 and the encoder kind, so the
// result passes validation and a test can break one length at a time.
Weights small_weights(std::uint64_t v, std::uint64_t k, EncoderKind kind = EncoderKind::Bow) {
  const std::uint64_t h = 2, e = kind == EncoderKind::Bow ? 0 : 3;
  Weights w;
  w.vocab_size = v;
  w.extra_size = e;
  w.hidden_size = h;
  w.num_topics = k;
  w.encoder_kind = kind;
  // The adapted kind takes 2V inputs, the others V plus the extra inputs. For V = 3 that is 3
  // inputs for Bow and 6 for the other kinds, so input_weight holds 6 or 12 values.
  const std::uint64_t in = kind == EncoderKind::BowAdaptedEmbedding ? 2 * v : v + e;
  w.input_weight.assign(in * h, 0.5);
  w.input_bias.assign(h, 0.0);
  w.hidden_weight.assign(h * h, 0.25);
  w.hidden_bias.assign(h, 0.0);
  w.mean_weight.assign(k * h, 0.125);
  w.mean_bias.assign(k, 0.0);
  w.logvar_weight.assign(k * h, -0.125);
  w.logvar_bias.assign(k, 0.0);
  w.topic_word_weight.assign(k * v, 1.0);
  // Only the adapted kind carries an adapter of V x E weights and V biases. For the others both
  // arrays have to stay empty, since validation expects 0 entries there.
  if (kind == EncoderKind::BowAdaptedEmbedding) {
    w.adapter_weight.assign(v * e, 2.0);
    w.adapter_bias.assign(v, 0.0);
  }
  return w;
}

// A trained network kept whole as a record of its own, as InfoCTM's file keeps each of its two.
struct KeptNetwork {
  TrainedNetwork model;
  // Comparison is left to TrainedNetwork's own equality. The test with a NaN bound needs that to
  // go by bits, because a plain double comparison would call a NaN unequal to itself.
  bool operator==(const KeptNetwork&) const = default;
};
template <class Archive>
void fields(Archive& a, KeptNetwork& k) {
  // The wrapper points at the model, so decoding through it fills k.model in place. It also puts K
  // and V ahead of the network's other fields, which the layout test reads at offsets 0 and 8.
  StoredNetwork n{&k.model};
  a(n);
}

// Leaves logvar_norm unset, so this network covers the absent case of that optional. The bound
// matches the last entry of its history.
KeptNetwork small_prodlda(std::uint64_t k = 2, std::uint64_t v = 3) {
  KeptNetwork kept;
  TrainedNetwork& p = kept.model;
  p.doc_topic = mat(2, k, 0.0);
  p.bound_history = {10.0, 9.5};
  p.bound = 9.5;
  p.converged = false;
  p.epochs_run = 2;
  p.weights = small_weights(v, k);
  p.mean_norm = init_batch_norm(k);
  p.prior = PriorKind::Laplace;
  return kept;
}

// The two networks share 2 topics but differ in vocabulary, 3 words against 4, so swapping them
// would be noticed. The second also has the optional batch norm and another prior, which covers
// both forms in one record.
InfoctmModel small_infoctm() {
  InfoctmModel m;
  m.num_topics = 2;
  m.net_a = small_prodlda(2, 3).model;
  m.net_b = small_prodlda(2, 4).model;
  m.net_b.logvar_norm = init_batch_norm(2);
  m.net_b.prior = PriorKind::StickBreaking;
  m.bound_history = {10.0, 9.5};
  m.epochs = 2;
  return m;
}

ContentKappa small_kappa() {
  ContentKappa c;
  c.m = {0.1, 0.2, 0.3};
  c.kappa_topic = mat(2, 3, 0.0);
  c.kappa_cov = mat(2, 3, 1.0);
  // Four rows go with the 2 rows of kappa_topic and the 2 rows of kappa_cov; validation refuses a
  // matrix of 3.
  c.kappa_interaction = mat(4, 3, 2.0);
  return c;
}

// Every nested record in one body, the way state records hold them.
struct Everything {
  std::optional<Corpus> corpus;
  std::vector<Corpus> corpora;
  std::optional<TopicModel> topic_model;
  std::optional<GsdmmModel> gsdmm;
  std::optional<Top2VecModel> top2vec;
  std::optional<BertopicModel> bertopic;
  std::optional<SemanticSignalSeparationModel> s3;
  InfoctmModel infoctm;
  std::optional<ContentKappa> kappa;
  std::optional<std::string> initialization;
  std::optional<Matrix> flat;
  std::optional<Array3F32> draws;
  bool operator==(const Everything&) const = default;
};

// The same list drives encoding, size counting and decoding, so its order is the byte layout. A
// member added to the struct but not here would come back empty and fail the equality check.
template <class Archive>
void fields(Archive& a, Everything& e) {
  // Stores the optional matrix in the MatrixFlat form instead of Matrix's usual one. The adapter
  // holds a pointer to e.flat, so decoded values land in the record itself.
  OptionalAs<Matrix, MatrixFlat> flat{&e.flat};
  a(e.corpus, e.corpora, e.topic_model, e.gsdmm, e.top2vec, e.bertopic, e.s3, e.infoctm, e.kappa,
    e.initialization, flat, e.draws);
}

// Fills each optional, so the body contains every kind of nested record and the truncation and
// corruption tests can hit all of them.
Everything everything() {
  Everything e;
  e.corpus = small_corpus();
  e.corpora = {small_corpus(), small_corpus(), small_corpus()};
  e.topic_model = small_topic_model();
  e.gsdmm = small_gsdmm();
  e.top2vec = small_top2vec();
  e.bertopic = small_bertopic();
  e.s3 = small_s3();
  e.infoctm = small_infoctm();
  e.kappa = small_kappa();
  e.initialization = "spectral";
  e.flat = Matrix(2, 2);
  e.flat->data = {1, 2, 3, 4};
  // The sizes 1 x 1 x 2 multiply to 2, matching the two values given.
  e.draws = Array3F32{1, 1, 2, {0.5f, 0.25f}};
  return e;
}

// Also checks that encoded_size predicts the exact number of bytes encode_body writes. That check
// is not fatal, so decoding still runs and its result can be compared.
template <class T>
T round_trip(const T& v) {
  const Bytes b = encode_body(v);
  EXPECT_EQ(b.size(), encoded_size(v));
  return decode_body<T>(b);
}

// Turns a refusal into text that can be compared. Only DecodeError is caught, so another exception
// type escapes and fails the test.
template <class T>
std::string detail_of(const T& v) {
  try {
    (void)round_trip(v);
  } catch (const DecodeError& e) {
    return e.detail();
  }
  // A broken record that gets through yields this marker, which then differs from the expected
  // message and names the case that was accepted.
  return "<ok>";
}

}  // namespace

TEST(NestedRecords, RoundTrips) {
  EXPECT_EQ(round_trip(small_corpus()), small_corpus());
  EXPECT_EQ(round_trip(small_topic_model()), small_topic_model());
  EXPECT_EQ(round_trip(small_gsdmm()), small_gsdmm());
  EXPECT_EQ(round_trip(small_top2vec()), small_top2vec());
  EXPECT_EQ(round_trip(small_bertopic()), small_bertopic());
  EXPECT_EQ(round_trip(small_s3()), small_s3());
  EXPECT_EQ(round_trip(small_infoctm()), small_infoctm());
  EXPECT_EQ(round_trip(small_kappa()), small_kappa());
  // Each kind is tried because the input width and the presence of the adapter depend on it.
  for (auto kind : {EncoderKind::Bow, EncoderKind::BowFeatures, EncoderKind::BowAdaptedEmbedding,
                    EncoderKind::EmbeddingOnly})
    EXPECT_EQ(round_trip(small_weights(3, 2, kind)), small_weights(3, 2, kind));
  EXPECT_EQ(round_trip(everything()), everything());
  // An absent optional takes one zero byte and nothing after it.
  EXPECT_EQ(encode_body(std::optional<TopicModel>()), Bytes{0});
  EXPECT_FALSE(round_trip(std::optional<GsdmmModel>()));
}

TEST(NestedRecords, EmptyModelsReadBackEqual) {
  GsdmmModel g;
  g.max_topics = 1;
  g.num_words = 0;
  g.alpha = g.beta = 0.5;
  g.cluster_doc_counts = {0};
  g.cluster_token_counts = {0};
  // One cluster row of zero words: the outer count is 1 and the inner count 0, which must not come
  // back as no rows at all.
  g.cluster_word_counts = {{}};
  EXPECT_EQ(round_trip(g), g);
  Top2VecModel t;
  EXPECT_EQ(round_trip(t), t);
  KeptNetwork p = small_prodlda();
  // An empty doc_topic is accepted although the weights have 2 topics, so its shape is not held
  // against K here.
  p.model.doc_topic = Matrix();
  p.model.bound_history.clear();
  // The payload makes this NaN differ from the default one, so a decoder that replaced it with a
  // standard NaN would fail the bitwise comparison.
  p.model.bound = std::nan("0x123");
  const KeptNetwork back = round_trip(p);
  EXPECT_EQ(back, p);  // the NaN bound keeps its bits
  EXPECT_TRUE(std::isnan(back.model.bound));
}

TEST(NestedRecords, Layouts) {
  // Corpus: six fields, no tag when plain.
  Corpus one;
  one.vocabulary = {"a"};
  one.docs = {{0}};
  one.doc_names = {"d"};
  one.doc_labels = {""};
  one.doc_freqs = {1};
  one.word_counts = {1};
  const Bytes c = encode_body(one);
  // Terms in field order: each list has an 8-byte count, each string an 8-byte length plus its
  // bytes, and word ids and counts take 4 bytes. The word "a" therefore costs 9, the one-word
  // document 12, the empty label 8, and the whole corpus 94.
  EXPECT_EQ(c.size(), 8 + 9 + 8 + 12 + 8 + 9 + 8 + 8 + 12 + 12u);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 17), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a'}));
  // Three corpora follow one count of 3.
  const Bytes many = encode_body(std::vector<Corpus>{one, one, one});
  EXPECT_EQ(Bytes(many.begin(), many.begin() + 8), le64(3));
  EXPECT_EQ(many.size(), 8 + 3 * c.size());
  // TopicModel: K, V, mask, bits, then alpha.
  const Bytes t = encode_body(new_topic_model(20, 0, 2.0, 0.5));
  // K and V take the first 16 bytes. Twenty topics have ids up to 19, which need 5 bits, so the
  // mask is 31; both are 4-byte little-endian numbers.
  EXPECT_EQ(Bytes(t.begin() + 16, t.begin() + 24), (Bytes{31, 0, 0, 0, 5, 0, 0, 0}));
  // A trained network kept whole: K and V (its weights'), then doc_topic; the present optional
  // second batch norm sits just before the prior.
  KeptNetwork p = small_prodlda();
  // Taken while the second norm is absent. Its presence byte is already counted, so filling it
  // later adds exactly the size of the norm.
  const std::size_t plain = encoded_size(p);
  p.model.logvar_norm = init_batch_norm(2);
  p.model.prior = PriorKind::Dirichlet;
  const Bytes pb = encode_body(p);
  for (const auto& [at, value] : {std::pair{0, 2u}, {8, 3u}, {16, 2u}})  // K, V, doc_topic's rows
    EXPECT_EQ(Bytes(pb.begin() + at, pb.begin() + at + 8), le64(value)) << at;
  EXPECT_EQ(pb.size(), plain + encoded_size(*p.model.logvar_norm));
  // The prior is the last field, a 4-byte variant index, and Dirichlet is number 1.
  EXPECT_EQ(Bytes(pb.end() - 4, pb.end()), (Bytes{1, 0, 0, 0}));
}

TEST(NestedRecords, NewTopicModel) {
  struct Case {
    std::uint64_t k;
    std::uint32_t mask, bits;
  };
  // The mask is the smallest run of one bits that covers the highest topic id. The cases sit on
  // the boundaries: 16 topics end at id 15 and fit 4 bits, 17 end at 16 and need 5, and a single
  // topic needs none.
  for (auto c : {Case{1, 0, 0}, Case{2, 1, 1}, Case{16, 15, 4}, Case{17, 31, 5}, Case{20, 31, 5}}) {
    const TopicModel m = new_topic_model(c.k, 4, 1.0, 0.25);
    EXPECT_EQ(m.topic_mask, c.mask) << c.k;
    EXPECT_EQ(m.topic_bits, c.bits) << c.k;
    // The third argument is the sum of alpha, split evenly: for 20 topics each gets 0.05. The
    // fourth is per word, so beta_sum is 4 x 0.25 = 1, which is exact in binary.
    EXPECT_EQ(m.alpha, std::vector<double>(c.k, 1.0 / static_cast<double>(c.k)));
    EXPECT_EQ(m.beta_sum, 1.0);
    EXPECT_NO_THROW(validate_record(m));
  }
}

TEST(NestedRecords, EnumerationsOutOfRange) {
  Bytes b = encode_body(small_s3());
  // This is the low byte of the 4-byte index that follows the 8-byte K. The upper three bytes are
  // already zero, so the stored index becomes exactly 3, one past the last variant.
  b[8] = 3;  // FeatureImportance follows K
  try {
    decode_body<SemanticSignalSeparationModel>(b);
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.detail(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  }
  Bytes p = encode_body(small_prodlda());
  // The prior ends the body, so its low byte is fourth from the end.
  p[p.size() - 4] = 3;
  EXPECT_THROW(decode_body<KeptNetwork>(p), DecodeError);
  EXPECT_EQ(feature_importance_name(FeatureImportance::Angular), "angular");
  EXPECT_EQ(parse_feature_importance("combined"), FeatureImportance::Combined);
  EXPECT_FALSE(parse_feature_importance("Axial"));
}

TEST(NestedRecords, ConsistencyChecks) {
  struct Case {
    std::string detail, expected;
  };
  std::vector<Case> cases;
  // The record is taken by value, so each mutation starts from a fresh fixture. It is encoded and
  // decoded at once and only the resulting text is kept, to be compared after all cases are
  // listed.
  auto add = [&](auto record, auto&& mutate, std::string expected) {
    mutate(record);
    cases.push_back({detail_of(record), std::move(expected)});
  };
  add(small_corpus(), [](Corpus& c) { c.doc_names.pop_back(); }, "corpus doc_names has 2 entries, expected 3");
  add(small_corpus(), [](Corpus& c) { c.doc_labels.push_back(""); }, "corpus doc_labels has 4 entries, expected 3");
  add(small_corpus(), [](Corpus& c) { c.doc_freqs.pop_back(); }, "corpus doc_freqs has 2 entries, expected 3");
  add(small_corpus(), [](Corpus& c) { c.word_counts.clear(); }, "corpus word_counts has 0 entries, expected 3");
  add(small_corpus(), [](Corpus& c) { c.docs[2][1] = 3; }, "corpus document 2 holds word id 3 (vocabulary has 3 words)");

  // Two topic bits call for mask 3, while 7 would be the mask of three bits.
  add(small_topic_model(), [](TopicModel& m) { m.topic_mask = 7; }, "topic model mask 7 does not match its 2 topic bits");
  // The mask is wrong for 32 bits as well, yet the message is about the bits, so the bit limit has
  // to be checked before the mask.
  add(small_topic_model(), [](TopicModel& m) { m.topic_bits = 32; }, "topic model has 32 topic bits (at most 31)");
  // Two bits can name topics 0 to 3 only. Alpha's length is wrong too, so this check must come
  // ahead of that one.
  add(small_topic_model(), [](TopicModel& m) { m.num_topics = 5; }, "topic model has 5 topics but 2 topic bits");
  add(small_topic_model(), [](TopicModel& m) { m.alpha.pop_back(); }, "topic model alpha has 2 entries, expected 3");
  add(small_topic_model(), [](TopicModel& m) { m.num_words = 3; }, "topic model word rows has 2 entries, expected 3");
  // Topic 3 fits in 2 bits and passes the mask check, but the model has only topics 0 to 2.
  add(small_topic_model(), [](TopicModel& m) { m.word_topics[1][1] = (1u << 2) | 3u; },
      "topic model row 1 names topic 3 (the model has 3 topics)");
  add(small_topic_model(), [](TopicModel& m) { m.topic_totals[0] = 3; },
      "topic model rows hold 2 tokens of topic 0 but its total is 3");
  // The word rows still agree with the totals, so only counting the assignments again finds this:
  // topic 1 has lost its single token.
  add(small_topic_model(), [](TopicModel& m) { m.assignments[1][0] = 2; },
      "topic model assigns 0 tokens to topic 1 but its total is 1");
  add(small_topic_model(), [](TopicModel& m) { m.assignments[0][0] = 3; },
      "topic model document 0 assigns topic 3 (the model has 3 topics)");

  add(small_gsdmm(), [](GsdmmModel& g) { g.cluster_doc_counts.pop_back(); }, "GSDMM documents per cluster has 1 entries, expected 2");
  add(small_gsdmm(), [](GsdmmModel& g) { g.cluster_word_counts[1].pop_back(); },
      "GSDMM word counts of cluster 1 has 2 entries, expected 3");
  add(small_gsdmm(), [](GsdmmModel& g) { g.cluster_token_counts[0] = 4; }, "GSDMM cluster 0 counts 3 tokens but its total is 4");
  add(small_gsdmm(), [](GsdmmModel& g) { g.assignments[2] = 2; },
      "GSDMM cluster of document 2: 2 is out of range (must be below 2)");
  add(small_gsdmm(), [](GsdmmModel& g) { g.assignments[2] = 1; }, "GSDMM cluster 0 holds 1 documents but its count is 2");
  add(small_gsdmm(), [](GsdmmModel& g) { g.alpha = 0.0; }, "GSDMM alpha 0 is not a positive finite number");
  add(small_gsdmm(), [](GsdmmModel& g) { g.beta = std::nan(""); }, "GSDMM beta NaN is not a positive finite number");
  add(small_gsdmm(), [](GsdmmModel& g) { g.trace[1].clusters = 3; },
      "GSDMM trace point of sweep 2 counts 3 clusters (the cap is 2)");
  // Assignments and document counts are changed together and agree with each other. What is left
  // over is the one token of cluster 1, which no document accounts for.
  add(small_gsdmm(), [](GsdmmModel& g) { g.assignments = {0, 0, 0}, g.cluster_doc_counts = {3, 0}; },
      "GSDMM cluster 1 holds no documents but 1 tokens");

  // Pins both ends of the label range for 2 topics: -1, 0 and 1 pass, while -2 and 2 are refused.
  add(small_top2vec(), [](Top2VecModel& t) { t.doc_labels[1] = -2; }, "Top2Vec label -2 of document 1 is out of range (2 topics)");
  add(small_top2vec(), [](Top2VecModel& t) { t.doc_labels[1] = 2; }, "Top2Vec label 2 of document 1 is out of range (2 topics)");
  add(small_top2vec(), [](Top2VecModel& t) { t.topic_vectors = mat(1, 4, 0); }, "Top2Vec topic vectors has 1 rows, expected 2");
  add(small_top2vec(), [](Top2VecModel& t) { t.doc_topic = mat(3, 3, 0); },
      "Top2Vec document-topic matrix has 3 columns, expected 2");
  // The embedding width is taken from topic_vectors, which has 4 columns.
  add(small_top2vec(), [](Top2VecModel& t) { t.doc_embeddings = mat(3, 5, 0); },
      "Top2Vec document embeddings has 5 columns, expected 4");
  add(small_top2vec(), [](Top2VecModel& t) { t.word_embeddings = mat(3, 2, 0); },
      "Top2Vec word embeddings has 2 columns, expected 4");
  add(small_bertopic(), [](BertopicModel& b) { b.doc_topic = mat(3, 2, 0); },
      "BERTopic document-topic matrix has 3 rows, expected 2");
  add(small_bertopic(), [](BertopicModel& b) { b.topic_word = Matrix(); }, "BERTopic topic-word weights has 0 rows, expected 2");

  add(small_s3(), [](SemanticSignalSeparationModel& s) { s.topic_word = mat(2, 4, 0); },
      "S3 topic-word matrix has 4 columns, expected 3");
  add(small_s3(), [](SemanticSignalSeparationModel& s) { s.doc_topic = mat(3, 2, 0); },
      "S3 document-topic matrix has 3 rows, expected 4");

  add(small_weights(3, 2), [](Weights& w) { w.hidden_weight.pop_back(); }, "network hidden-layer weights has 3 entries, expected 4");
  add(small_weights(3, 2), [](Weights& w) { w.topic_word_weight.push_back(0); }, "network decoder weights has 7 entries, expected 6");
  add(small_weights(3, 2), [](Weights& w) { w.input_weight.pop_back(); }, "network input-layer weights has 5 entries, expected 6");
  add(small_weights(3, 2), [](Weights& w) { w.adapter_bias = {1}; }, "network adapter bias has 1 entries, expected 0");
  // One extra input would also make the input weights too short, 6 against 8. The message shows
  // that the encoder kind's own rule is checked first.
  add(small_weights(3, 2), [](Weights& w) { w.extra_size = 1; }, "bag-of-words network stored with 1 extra inputs");
  // The adapted layout holds exactly H x 2V input weights: a whole extra row of H values is
  // refused too, since the input layer would read past its rows.
  add(small_weights(3, 2, EncoderKind::BowAdaptedEmbedding), [](Weights& w) { w.input_weight.pop_back(); },
      "network input-layer weights has 11 entries, expected 12");
  add(small_weights(3, 2, EncoderKind::BowAdaptedEmbedding), [](Weights& w) { w.input_weight.resize(18); },
      "network input-layer weights has 18 entries, expected 12");
  add(small_weights(3, 2, EncoderKind::EmbeddingOnly), [](Weights& w) { w.input_weight.resize(6); },
      "network input-layer weights has 6 entries, expected 12");
  add(small_weights(3, 2, EncoderKind::BowFeatures), [](Weights& w) { w.adapter_weight = {1}; },
      "network adapter weights has 1 entries, expected 0");
  add(small_weights(3, 2, EncoderKind::BowAdaptedEmbedding), [](Weights& w) { w.adapter_weight.pop_back(); },
      "network adapter weights has 8 entries, expected 9");
  // 2^63 words times 2 hidden units is 2^64, which would wrap to 0 in 64 bits. The expected size
  // stops at the largest 64-bit value instead, so it can't match a real array.
  add(small_weights(3, 2), [](Weights& w) { w.vocab_size = std::uint64_t{1} << 63; },
      "network input-layer weights has 6 entries, expected 18446744073709551615");
  add(init_batch_norm(2), [](BatchNorm& b) { b.running_var.pop_back(); }, "batch-norm running variance has 1 entries, expected 2");
  // The batch norm is consistent in itself with 3 entries; only the comparison with the weights' 2
  // topics refuses it.
  add(small_prodlda(), [](KeptNetwork& p) { p.model.mean_norm = init_batch_norm(3); },
      "mean-head batch-norm statistics has 3 entries, expected 2");
  add(small_infoctm(), [](InfoctmModel& m) { m.num_topics = 3; }, "InfoCTM networks have 2 and 2 topics but the model has 3");
  add(small_kappa(), [](ContentKappa& c) { c.kappa_interaction = mat(3, 3, 0); },
      "content kappa_interaction has 3 rows, expected 4");
  add(small_kappa(), [](ContentKappa& c) { c.kappa_cov = mat(2, 2, 0); }, "content kappa_cov has 2 columns, expected 3");

  // Non-fatal checks, so one run reports every message that differs.
  for (const auto& c : cases) EXPECT_EQ(c.detail, c.expected);
  // A network kept whole is refused when the K or V stored before it are not its weights'.
  const std::string stored = "network of 2 topics over 3 words stored with a model of ";
  for (const auto& [at, expected] :
       {std::pair{0, stored + "3 topics over 3 words"}, std::pair{8, stored + "2 topics over 4 words"}}) {
    Bytes b = encode_body(small_prodlda());
    const Bytes other = le64(at == 0 ? 3 : 4);
    // Overwrites the 8-byte K at offset 0 or V at offset 8 and leaves the weights as they were, so
    // the two copies disagree.
    std::copy(other.begin(), other.end(), b.begin() + at);
    try {
      decode_body<KeptNetwork>(b);
      ADD_FAILURE() << at;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.detail(), expected);
    }
  }
  // A nested record is checked wherever it stands (here inside an option inside a sequence).
  std::vector<std::optional<Corpus>> wrapped{small_corpus()};
  wrapped[0]->docs[0][0] = 9;
  EXPECT_THROW(round_trip(wrapped), DecodeError);
}

// A state record with a check across its fields: the topic model covers the corpus.
struct StateWithCheck {
  std::optional<Corpus> corpus;
  std::optional<TopicModel> model;
};
template <class Archive>
void fields(Archive& a, StateWithCheck& s) {
  a(s.corpus, s.model);
}
// Runs only when both parts are present; a state with either one missing is accepted.
void validate_record(const StateWithCheck& s) {
  if (s.corpus && s.model && s.model->num_words != s.corpus->num_words()) invalid_model_file("vocabulary mismatch");
}

// A constructor's check run on stored values: its Error becomes the file's fault under either
// prefix, a DecodeError passes unchanged (no second prefix), other exceptions pass, and what
// the check returns is returned.
TEST(NestedRecords, StoredChecksMapTheirErrorsToTheFileFault) {
  const std::string fault = "not a valid merova model file: ";
  struct Case {
    std::function<void()> check;
    std::string prefixed, bare;  // the messages under kSettingsFault and under kBareSettingsFault
  };
  const Case cases[] = {
      {[] { throw_value_error("alpha must be > 0"); }, fault + "settings: alpha must be > 0", fault + "alpha must be > 0"},
      {[] { throw_type_error("odd"); }, fault + "settings: odd", fault + "odd"},
      {[] { invalid_model_file("num_topics is 0"); }, fault + "num_topics is 0", fault + "num_topics is 0"},
      // A check run on a file's settings refuses in the file's own wording, unprefixed.
      {[] { refuse_setting(SettingsFrom::File, "beta must be > 0", "beta 0 is not a positive finite number"); },
       fault + "beta 0 is not a positive finite number", fault + "beta 0 is not a positive finite number"},
      {[] { refuse_setting(SettingsFrom::Keywords, "beta must be > 0", "beta 0 is not a positive finite number"); },
       fault + "settings: beta must be > 0", fault + "beta must be > 0"},
  };
  for (const Case& c : cases) {
    // Runs the same check under whichever prefix the caller passes and returns the full message. A
    // check that does not throw gives "accepted", which matches no expected text.
    const auto message = [&](auto&& run) -> std::string {
      try {
        run(c.check);
      } catch (const DecodeError& e) {
        return e.what();
      }
      return "accepted";
    };
    EXPECT_EQ(message([](auto& f) { stored_settings_check(f); }), c.prefixed);
    EXPECT_EQ(message([](auto& f) { stored_settings_check(f, kBareSettingsFault); }), c.bare);
  }
  EXPECT_THROW(stored_settings_check([] { throw InternalError("invariant"); }, kBareSettingsFault), InternalError);
  EXPECT_EQ(stored_settings_check([] { return 6; }, kBareSettingsFault), 6);
  EXPECT_EQ(stored_settings_check([] { return std::string("kept"); }), "kept");
}

TEST(NestedRecords, StateRecordsThroughFiles) {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/merova-records-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/state.bin";
  // Each record is valid alone, but the model covers 2 words and the corpus has 3, so only the
  // state's own check can refuse the pair.
  StateWithCheck s{small_corpus(), small_topic_model()};
  try {
    save_model_file(path, ModelKind::Lda, s);
    load_model_file<StateWithCheck>(path, ModelKind::Lda);
    FAIL() << "the state record's own check did not run";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "not a valid merova model file: vocabulary mismatch");
  }
  // Three words now match the corpus, so the same path has to load.
  s.model = new_topic_model(2, 3, 1.0, 0.1);
  save_model_file(path, ModelKind::Lda, s);
  const auto back = load_model_file<StateWithCheck>(path, ModelKind::Lda);
  EXPECT_EQ(back.corpus, s.corpus);
  EXPECT_EQ(back.model, s.model);

  // Every prefix of a whole file fails with a ValueError: the header's or the decoder's.
  save_model_file(path, ModelKind::Lda, everything());
  const Bytes whole = read_whole_file(path);
  // The file is the encoded body behind an 8-byte header.
  EXPECT_EQ(whole.size(), 8 + encoded_size(everything()));
  // A step of 7 keeps the number of file writes down while the cut still drifts through the 8-byte
  // fields. Lengths 0 and 7 fall inside the header, 14 and up inside the body.
  for (std::size_t n = 0; n < whole.size(); n += 7) {
    write_file_atomically(path, std::span<const std::uint8_t>(whole.data(), n));
    try {
      load_model_file<Everything>(path, ModelKind::Lda);
      ADD_FAILURE() << n;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      const std::string m = e.what();
      EXPECT_TRUE(m.rfind("not a merova model file", 0) == 0 || m.rfind("not a valid merova model file: io error", 0) == 0)
          << m;
    }
  }
  // The file goes first, because rmdir removes only an empty directory.
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(NestedRecords, TruncationAnywhereFails) {
  const Bytes full = encode_body(everything());
  // Works in memory, so every length short of the full body can be tried, one byte at a time. A
  // prefix that decoded would mean the decoder missed data it should have read.
  for (std::size_t n = 0; n < full.size(); ++n) {
    try {
      (void)decode_body<Everything>(std::span<const std::uint8_t>(full.data(), n));
      ADD_FAILURE() << "truncated body of " << n << " bytes decoded";
    } catch (const DecodeError& e) {
      const std::string& d = e.detail();
      EXPECT_TRUE(d == "io error: unexpected end of file" || d == "io error: ") << n << ": " << d;
    }
  }
}

TEST(NestedRecords, CorruptedBodiesRaiseErrorsOnly) {
  // Random flips, overwritten bytes and planted huge counts: decoding either succeeds or
  // raises DecodeError, and converting the saved arrays raises ValueError at most.
  const Bytes full = encode_body(everything());
  // The fixed seed gives the same edits on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  int failures = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes b = full;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Uses the current size, since an earlier edit in this round may have cut the body short.
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 2:
          // The planted number takes 8 bytes, so it is skipped when fewer are left.
          if (at + 8 <= b.size()) {
            // Both kinds are far larger than any real count. Multiplied by an element size they
            // can wrap around, for example 2^60 x 16 is 2^64, which tests that the decoder does
            // not trust a count before using it.
            const Bytes big = le64(rng() % 2 ? (std::uint64_t{1} << 60) : UINT64_MAX - (rng() % 16));
            std::copy(big.begin(), big.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
          }
          break;
        default: b.resize(at); break;
      }
      // The cut at offset 0 leaves nothing to edit, and another round would take a remainder by
      // zero. This break leaves the edit loop, unlike those inside the switch.
      if (b.empty()) break;
    }
    try {
      Everything e = decode_body<Everything>(b);
      // Decoding can succeed with a shape that does not fit its values, so the saved arrays are
      // checked in a separate step with their own error.
      check_held_matrix(e.flat);
      (void)checked_array3_f32(e.draws);
    } catch (const DecodeError&) {
      ++failures;
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), ErrorKind::ValueError);
      EXPECT_EQ(std::string(err.what()).rfind("corrupt saved ", 0), 0u) << err.what();
    }
  }
  // Guards the test itself: if the edits rarely did damage, the loop would pass while proving
  // little. More than a quarter of the 4000 bodies have to be refused.
  EXPECT_GT(failures, 1000);
}

}  // namespace modelfile_records_test
