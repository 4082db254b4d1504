/*
 * Encodes small fitted models to bytes, decodes them and rebuilds the fit, checking that intact
 * records come back unchanged and that contradictory ones are refused with an exact message.
 * Loading has two stages: decoding yields a record with a flag for each optional field, and the
 * rebuild then applies defaults, drops unfitted networks and compares sizes. Damage is done to the
 * record before encoding, so the bytes stay readable and it is the rebuild that has to notice.
 * Expected sizes follow from 2 topics, 3 hidden units, 5 words and 4 documents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/neural/inference.hpp"
#include "models/neural/prodlda_fit.hpp"
#include "models/neural/prodlda_state.hpp"
#include "support/errors.hpp"

namespace neural_prodlda_state_test {

using namespace merova;
using merova::test_support::value_error_of;

namespace {

// The per-word numbers agree with the documents and must be changed along with them: word 1 occurs
// twice in the first document and once in the last, giving document frequency 2 and count 3.
Corpus small_corpus() {
  Corpus c;
  c.vocabulary = {"a", "b", "c", "d", "e"};
  c.docs = {{0, 1, 1}, {2, 3}, {4, 0, 2}, {1, 3, 4}};
  c.doc_names = {"d0", "d1", "d2", "d3"};
  c.doc_labels = {"", "", "", ""};
  c.doc_freqs = {2, 2, 2, 2, 2};
  c.word_counts = {2, 3, 2, 2, 2};
  return c;
}

// Fields left at their defaults are asserted byte by byte in FileLayoutOfTheFields, so a new
// default has to be carried over there.
ProdldaSettings small_settings() {
  ProdldaSettings s;
  s.num_topics = 2;
  s.hidden_size = 3;
  s.batch_size = 2;
  return s;
}

// Runs a real fit of two epochs with a fixed seed, so repeated calls with the same arguments give
// the same model. With e = 2 the eight embedding values run from -0.3 to 0.4; with e = 0 the
// matrix is empty.
ProdldaFit trained(EncoderKind kind, std::size_t e = 0) {
  const Corpus c = small_corpus();
  Matrix x(4, e);
  for (std::size_t i = 0; i < x.size(); ++i) x.data[i] = 0.1 * static_cast<double>(i) - 0.3;
  NeuralFitOptions o;
  o.epochs = 2;
  NoProgress progress;
  const ProdldaSettings s = small_settings();
  ProdldaFit fit;
  fit.model = fit_prodlda_network(c, x, kind, s, o, progress);
  fit.corpus = c;
  fit.topic_names = {"first", "second"};
  return fit;
}

// The record of a fitted object.
ProdldaState prodlda_state(const ProdldaFit& fit) { return ProdldaState{fit, small_settings(), true, {}}; }
// The code is stored as given and not compared with the layout of the fit, so the caller has to
// pass a matching pair.
CtmEmbState ctm_state(const ProdldaFit& fit, std::uint8_t code) {
  CtmEmbState st{{fit, small_settings(), true, {}}};
  st.embedding_dim = fit.model.weights.extra_size;
  st.encoder_code = code;
  return st;
}

template <class State>
State reread(const State& state) {
  // Going through bytes makes a cleared presence flag count: the field is really missing from the
  // decoded record.
  return decode_body<State>(encode_body(state));
}

// The load's message for a record damaged by `damage`.
std::string prodlda_load_error(const std::function<void(ProdldaState&)>& damage) {
  // Each call trains anew, so damage from one case cannot carry over to another.
  ProdldaState st = prodlda_state(trained(EncoderKind::Bow));
  damage(st);
  return value_error_of([&] { prodlda_fit_of(reread(st)); });
}

// The argument code has two uses: it picks the layout to train and it is the code the loader is
// told to expect. Damage may then change the code inside the record so that the two differ.
std::string ctm_load_error(const std::function<void(CtmEmbState&)>& damage,
                           std::uint8_t code = kCombinedTmEncoderCode) {
  const EncoderKind kind = code == kCombinedTmEncoderCode ? EncoderKind::BowAdaptedEmbedding : EncoderKind::EmbeddingOnly;
  CtmEmbState st = ctm_state(trained(kind, 2), code);
  damage(st);
  return value_error_of([&] { ctm_emb_fit_of(reread(st), code); });
}

// Load refusals start with this prefix, followed by the particular fault.
const std::string kInvalid = "not a valid merova model file: ";

}  // namespace

TEST(ProdldaState, RoundTripsEveryLayoutExactly) {
  const ProdldaFit bow = trained(EncoderKind::Bow);
  const ProdldaState st = prodlda_state(bow);
  const std::vector<std::uint8_t> bytes = encode_body(st);
  const std::optional<ProdldaState> back = prodlda_fit_of(decode_body<ProdldaState>(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->settings, small_settings());
  // The cast limits the comparison to the fitted part; the settings are compared on their own
  // above.
  EXPECT_EQ(static_cast<const ProdldaFit&>(*back), bow);
  // Encoding the rebuilt record again must give the same bytes, so saving a loaded model leaves
  // its file unchanged.
  EXPECT_EQ(encode_body(*back), bytes);

  for (std::uint8_t code : {kCombinedTmEncoderCode, kZeroShotTmEncoderCode}) {
    const EncoderKind kind =
        code == kCombinedTmEncoderCode ? EncoderKind::BowAdaptedEmbedding : EncoderKind::EmbeddingOnly;
    const ProdldaFit fit = trained(kind, 2);
    const std::vector<std::uint8_t> ctm = encode_body(ctm_state(fit, code));
    const std::optional<CtmEmbState> loaded = ctm_emb_fit_of(decode_body<CtmEmbState>(ctm), code);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(static_cast<const ProdldaFit&>(*loaded), fit);
    EXPECT_EQ(encode_body(*loaded), ctm);
    // Field 16 (after the 15 header fields) is the embedding width, field 17 the code.
    const CtmEmbState st2 = decode_body<CtmEmbState>(ctm);
    EXPECT_EQ(st2.embedding_dim, 2u);
    EXPECT_EQ(st2.encoder_code, code);
    // Both layouts write the adapter fields. EmbeddingOnly has no adapter and stores an empty
    // vector that still counts as present, which is not the same as an absent field.
    EXPECT_TRUE(st2.held(st2.model.weights.adapter_weight) && st2.held(st2.model.weights.adapter_bias));
    EXPECT_EQ(st2.model.weights.adapter_weight.empty(), code == kZeroShotTmEncoderCode);
  }
}

TEST(ProdldaState, FileLayoutOfTheFields) {
  const ProdldaFit fit = trained(EncoderKind::Bow);
  ProdldaState st = prodlda_state(fit);
  const std::vector<std::uint8_t> b = encode_body(st);
  auto u64_at = [&](std::size_t at) {
    std::uint64_t v = 0;
    // Integers are stored with the lowest byte first, so the loop starts at the highest address:
    // bytes 2, 0, 0 and so on read as 2.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
  };
  auto f64_at = [&](std::size_t at) {
    const std::uint64_t bits = u64_at(at);
    double v;
    // Copies the bit pattern into the double; a plain conversion would turn the bits into a number
    // of the same integer value.
    std::memcpy(&v, &bits, 8);
    return v;
  };
  EXPECT_EQ(u64_at(0), 2u);     // num_topics
  EXPECT_EQ(u64_at(8), 3u);     // hidden_size
  EXPECT_EQ(f64_at(16), 1.0);   // alpha
  EXPECT_EQ(f64_at(24), 0.2);   // dropout
  EXPECT_EQ(u64_at(32), 2u);    // batch_size
  EXPECT_EQ(f64_at(40), 0.002);  // lr
  EXPECT_EQ(u64_at(56), 13u);   // seed
  // A string is its length in 8 bytes and then its characters. Offsets after this point hold only
  // for a 7-letter prior; "dirichlet" would move them on by 2.
  EXPECT_EQ(u64_at(64), 7u);    // "laplace"
  EXPECT_EQ(std::string(b.begin() + 72, b.begin() + 79), "laplace");
  EXPECT_EQ(b[79], 0);          // contrastive
  EXPECT_EQ(f64_at(80), 0.5);
  EXPECT_EQ(f64_at(88), 0.5);
  EXPECT_EQ(b[96], 1);          // fitted
  EXPECT_EQ(u64_at(97), 2u);    // two topic names
  // The last field: the log-variance running variance, tag 1, K values.
  EXPECT_EQ(b[b.size() - 25], 1);
  EXPECT_EQ(u64_at(b.size() - 24), 2u);
  EXPECT_EQ(f64_at(b.size() - 8), fit.model.logvar_norm->running_var[1]);
  // Without the last two fields the record ends in two absent tags and loads without logvar_norm.
  st.held.set_in<&BatchNorm::running_mean>(st.model.logvar_norm, false);
  st.held.set_in<&BatchNorm::running_var>(st.model.logvar_norm, false);
  const std::vector<std::uint8_t> shorter = encode_body(st);
  // An absent field is a single 0 byte with no length after it, so two absent fields make up the
  // last two bytes.
  EXPECT_EQ(shorter[shorter.size() - 1], 0);
  EXPECT_EQ(shorter[shorter.size() - 2], 0);
  const std::optional<ProdldaState> loaded = prodlda_fit_of(decode_body<ProdldaState>(shorter));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->model.logvar_norm);
}

// Absence has three outcomes here: a record without its fitted flag or vocabulary size counts as
// unfitted, absent results take defaults, and a pair of statistics with one half missing is
// dropped whole.
TEST(ProdldaState, AbsentFieldsFollowTheRebuildRules) {
  // Unfitted: the flag clear, or V absent; the network is dropped whatever it holds.
  for (int which = 0; which < 2; ++which) {
    ProdldaState st = prodlda_state(trained(EncoderKind::Bow));
    if (which == 0) st.fitted = false;
    if (which == 1) st.held.set(st.model.weights.vocab_size, false);
    const ProdldaState loaded = reread(st);
    // The rebuild gets a copy, so the settings of the decoded record can still be checked
    // afterwards.
    EXPECT_FALSE(prodlda_fit_of(ProdldaState(loaded)));
    EXPECT_EQ(loaded.settings, small_settings());
  }
  // Absent results take their defaults; absent mean-norm statistics are zeros and ones.
  ProdldaState st = prodlda_state(trained(EncoderKind::Bow));
  // A reference and not a copy, so the flags are cleared for the fields of st itself.
  const TrainedNetwork& absent = st.model;
  st.held.set(absent.bound, false);
  st.held.set(absent.bound_history, false);
  st.held.set(absent.converged, false);
  st.held.set(absent.epochs_run, false);
  st.held.set(absent.mean_norm.running_mean, false);
  st.held.set(absent.mean_norm.running_var, false);
  st.held.set_in<&BatchNorm::running_var>(absent.logvar_norm, false);  // only one of the pair: no logvar_norm
  st.settings.prior = "Dirichlet";
  const std::optional<ProdldaState> loaded = prodlda_fit_of(reread(st));
  ASSERT_TRUE(loaded);
  const TrainedNetwork& m = loaded->model;
  EXPECT_TRUE(std::isnan(m.bound));
  EXPECT_TRUE(m.bound_history.empty());
  EXPECT_FALSE(m.converged);
  EXPECT_EQ(m.epochs_run, 0u);
  EXPECT_EQ(m.mean_norm.running_mean, std::vector<double>(2, 0.0));
  EXPECT_EQ(m.mean_norm.running_var, std::vector<double>(2, 1.0));
  EXPECT_FALSE(m.logvar_norm);
  // A prior name the loader does not know, here one with a capital letter, rebuilds as Laplace,
  // while the stored text is kept as it was.
  EXPECT_EQ(m.prior, PriorKind::Laplace);
  EXPECT_EQ(loaded->settings.prior, "Dirichlet");
  for (const char* name : {"dirichlet", "stick_breaking"}) {
    ProdldaState p = prodlda_state(trained(EncoderKind::Bow));
    p.settings.prior = name;
    const PriorKind want = std::string(name) == "dirichlet" ? PriorKind::Dirichlet : PriorKind::StickBreaking;
    EXPECT_EQ(prodlda_fit_of(reread(p))->model.prior, want);
  }
  // A fitted record without its training corpus loads; without the doc-topic rows too.
  ProdldaState bare = prodlda_state(trained(EncoderKind::Bow));
  bare.corpus.reset();
  // Leaving out the proportions is accepted only because the corpus is gone too. With a corpus of
  // 4 documents the same gap is refused, as the next test shows.
  bare.held.set(bare.model.doc_topic, false);
  const std::optional<ProdldaState> no_corpus = prodlda_fit_of(reread(bare));
  ASSERT_TRUE(no_corpus);
  EXPECT_FALSE(no_corpus->corpus);
  EXPECT_EQ(no_corpus->model.doc_topic.rows, 0u);
}

TEST(ProdldaState, RefusesRecordsWhosePartsDisagree) {
  struct Case {
    std::function<void(ProdldaState&)> damage;
    std::string message;
  };
  // Expected sizes are products of the small dimensions: 3 hidden units by 5 words give 15 input
  // weights, 2 topics by 5 words give 10 decoder weights. Where one change alone would make a part
  // contradict itself, its companions change too: the corpus gains a frequency and a count with
  // its extra word, and the 3-row matrix keeps 3 times 2 values. The fault left is then the
  // disagreement between parts.
  const std::vector<Case> cases = {
      {[](ProdldaState& s) { s.held.set(s.model.weights.hidden_size, false); },
       "fitted model without its network's hidden size or topic count"},
      {[](ProdldaState& s) { s.held.set(s.model.weights.num_topics, false); },
       "fitted model without its network's hidden size or topic count"},
      {[](ProdldaState& s) { s.model.weights.topic_word_weight.pop_back(); },
       "network decoder weights has 9 entries, expected 10"},
      {[](ProdldaState& s) { s.held.set(s.model.weights.input_weight, false); },
       "network input-layer weights has 0 entries, expected 15"},
      {[](ProdldaState& s) { s.settings.num_topics = 3; },
       "network of 2 topics over 5 words stored with a model of 3 topics over 5 words"},
      {[](ProdldaState& s) { s.settings.hidden_size = 4; }, "hidden_size 4 stored with a network of hidden size 3"},
      {[](ProdldaState& s) { s.corpus->vocabulary.push_back("f"), s.corpus->doc_freqs.push_back(0),
                              s.corpus->word_counts.push_back(0); },
       "network over 5 words stored with a corpus of 6 words"},
      {[](ProdldaState& s) { s.model.doc_topic.rows = 3, s.model.doc_topic.data.resize(6); },
       "neural document-topic matrix has 3 rows, expected 4"},
      {[](ProdldaState& s) { s.held.set(s.model.doc_topic, false); },
       "neural document-topic matrix has 0 rows, expected 4"},
      {[](ProdldaState& s) { s.model.mean_norm.running_var.push_back(1.0); },
       "batch-norm running variance has 3 entries, expected 2"},
      {[](ProdldaState& s) {
         // Both halves shrink together, so they still agree with each other and only the topic
         // count of 2 contradicts them.
         s.model.logvar_norm->running_mean.pop_back(), s.model.logvar_norm->running_var.pop_back();
       },
       "log-variance-head batch-norm statistics has 1 entries, expected 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(prodlda_load_error(c.damage), kInvalid + c.message);
}

TEST(CtmEmbState, RefusesAnotherClassCodeAndAnEmbeddingWidthOtherThanE) {
  // The stored code must equal that of the class being loaded: 3 for CombinedTM and 2 for
  // ZeroShotTM. Code 1 in the next case belongs to neither.
  EXPECT_EQ(ctm_load_error([](CtmEmbState& s) { s.encoder_code = kZeroShotTmEncoderCode; }),
            kInvalid + "encoder code 2 in a file of a class whose encoder code is 3");
  EXPECT_EQ(ctm_load_error([](CtmEmbState& s) { s.encoder_code = 1; }, kZeroShotTmEncoderCode),
            kInvalid + "encoder code 1 in a file of a class whose encoder code is 2");
  EXPECT_EQ(ctm_load_error([](CtmEmbState& s) { s.embedding_dim = 3; }),
            kInvalid + "embedding_dim 3 stored with a network of 2 embedding inputs (at least 1 expected)");
  // The two widths agree here, so it is the minimum of 1 that refuses the record.
  EXPECT_EQ(ctm_load_error([](CtmEmbState& s) { s.embedding_dim = 0, s.model.weights.extra_size = 0; }),
            kInvalid + "embedding_dim 0 stored with a network of 0 embedding inputs (at least 1 expected)");
  // The adapter bias has one entry per word, so 5 are expected whatever the embedding width is.
  EXPECT_EQ(ctm_load_error([](CtmEmbState& s) { s.model.weights.adapter_bias.pop_back(); }),
            kInvalid + "network adapter bias has 4 entries, expected 5");
  // EmbeddingOnly has no adapter, so a single stray weight is already too many.
  EXPECT_EQ(ctm_load_error([](CtmEmbState& s) { s.model.weights.adapter_weight.push_back(0.0); },
                           kZeroShotTmEncoderCode),
            kInvalid + "network adapter weights has 1 entries, expected 0");
  // An unfitted record keeps only the settings.
  CtmEmbState st = ctm_state(trained(EncoderKind::EmbeddingOnly, 2), kZeroShotTmEncoderCode);
  // The network is still encoded with the record; the cleared flag alone makes the rebuild return
  // nothing.
  st.fitted = false;
  EXPECT_FALSE(ctm_emb_fit_of(reread(st), kZeroShotTmEncoderCode));
}

}  // namespace neural_prodlda_state_test
