// Members a record holds as plain values that its file keeps as std::optional values, values
// the file derives, and settings kept as a flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"

#include "core/modelfile/archive.hpp"
#include "core/modelfile/held.hpp"
#include "modelfile/bytes.hpp"

namespace modelfile_held_test {

using namespace merova;
using merova::test::Bytes;

namespace {

using merova::test_support::value_error_of;

// A fit placed through the held forms: topic_word held with its own flag, an optional
// doc_topic, two parts sharing one flag, a part without a flag, and the weight count the file
// derives from the weights.
struct Fit {
  Matrix topic_word;
  std::optional<Matrix> doc_topic;
  std::vector<double> weights;
  double bias = -1.0;
  std::uint64_t count = 5;
  std::uint64_t size_read = 0;
  bool held_topic_word = true;
  bool held_parts = true;
  bool operator==(const Fit&) const = default;
};
template <class Archive>
void fields(Archive& a, Fit& s) {
  Derived<std::uint64_t> size{s.weights.size(), &s.size_read};
  HeldMatrix topic_word{&s.topic_word, &s.held_topic_word};
  OptionalMatrix doc_topic{&s.doc_topic};
  AlwaysHeld<std::vector<double>> weights{&s.weights, &s.held_parts};
  AlwaysHeld<double> bias{&s.bias, &s.held_parts};
  AlwaysHeld<std::uint64_t> count{&s.count};
  a(size, topic_word, doc_topic, weights, bias, count);
}

// The same file as the plain fields it stands for.
struct AsStored {
  std::uint64_t size = 0;
  std::optional<SavedArray2> topic_word, doc_topic;
  std::optional<std::vector<double>> weights;
  std::optional<double> bias;
  std::optional<std::uint64_t> count;
};
template <class Archive>
void fields(Archive& a, AsStored& s) {
  a(s.size, s.topic_word, s.doc_topic, s.weights, s.bias, s.count);
}

Matrix matrix(std::size_t rows, std::size_t cols, std::vector<double> data) {
  Matrix m(rows, cols);
  m.data = std::move(data);
  return m;
}

}  // namespace

TEST(HeldForms, ReadWhatTheFileHoldsAndSaveAFitWhole) {
  struct Case {
    const char* name;
    AsStored file;
    Fit held;       // what the file restores
    AsStored again; // what the restored fit saves
  };
  const SavedArray2 tw{1, 2, {1.0, 2.0}}, dt{2, 1, {3.0, 4.0}};
  const std::vector<double> w{0.5, 0.25, 0.125};
  const std::vector<Case> cases = {
      {"everything held", {3, tw, dt, w, 2.0, 9},
       {matrix(1, 2, {1.0, 2.0}), matrix(2, 1, {3.0, 4.0}), w, 2.0, 9, 3, true, true},
       {3, tw, dt, w, 2.0, 9}},
      // Absent members keep their defaults; the flagged ones say so, and the always-held ones
      // are saved present; the derived count is written from the weights, not as read.
      {"nothing held", {7, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {Matrix(), std::nullopt, {}, -1.0, 5, 7, false, false},
       {0, std::nullopt, std::nullopt, std::vector<double>{}, -1.0, 5}},
      // One absent part clears the flag it shares with a part that is there.
      {"one shared part absent", {3, tw, std::nullopt, w, std::nullopt, 9},
       {matrix(1, 2, {1.0, 2.0}), std::nullopt, w, -1.0, 9, 3, true, false},
       {3, tw, std::nullopt, w, -1.0, 9}},
      // A held matrix is taken as declared; its count is checked later (below).
      {"short matrices", {3, SavedArray2{2, 2, {1.0}}, SavedArray2{1, 3, {}}, w, 2.0, 9},
       {matrix(2, 2, {1.0}), matrix(1, 3, {}), w, 2.0, 9, 3, true, true},
       {3, SavedArray2{2, 2, {1.0}}, SavedArray2{1, 3, {}}, w, 2.0, 9}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> file = encode_body(c.file);
    const Fit held = decode_body<Fit>(file);
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_EQ(encode_body(held), encode_body(c.again)) << c.name;
    EXPECT_EQ(encoded_size(held), encode_body(c.again).size()) << c.name;
  }
}

TEST(HeldForms, MatricesWhoseValuesDoNotFillTheirShapeAreRefusedWhenChecked) {
  EXPECT_EQ(value_error_of([] { check_held_matrix(matrix(2, 2, {1.0}), true); }),
            "corrupt saved 2-D array: data too short: shape 2 x 2 needs 4 values, found 1");
  check_held_matrix(matrix(2, 2, {1.0}), false);  // not held: nothing to check
  EXPECT_EQ(value_error_of([] { check_held_matrix(std::optional<Matrix>(matrix(1, 1, {1.0, 2.0}))); }),
            "corrupt saved 2-D array: data too long: shape 1 x 1 needs 1 values, found 2");
  check_held_matrix(std::optional<Matrix>());
  check_held_matrix(std::optional<Matrix>(matrix(1, 2, {1.0, 2.0})));
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fit of two parts kept beside its key matrix: written with it, read back as the fallback
// when a file holding the key lacks them.
struct KeyedFit {
  Matrix key;
  std::vector<double> history;
  double error = 0.0;
  bool held = false;
};
template <class Archive>
void fields(Archive& a, KeyedFit& f) {
  Held<Matrix> key{&f.key, &f.held};
  HeldWith<std::vector<double>> history{&f.history, &f.held};
  HeldWith<double> error{&f.error, &f.held, kNaN};
  a(key, history, error);
}
// The same file as plain optional values.
struct KeyedFitAsStored {
  std::optional<Matrix> key;
  std::optional<std::vector<double>> history;
  std::optional<double> error;
};
template <class Archive>
void fields(Archive& a, KeyedFitAsStored& f) {
  a(f.key, f.history, f.error);
}

Matrix two_by_one() {
  Matrix m(2, 1);
  m.data = {1.5, -2.0};
  return m;
}

}  // namespace

TEST(HeldWith, WritesItsPartsWithTheKeyAndReadsMissingPartsAsTheFallback) {
  struct Case {
    const char* name;
    KeyedFitAsStored file;
    bool held;                    // read back
    std::vector<double> history;  // read back
    double error;                 // read back (NaN compared as NaN)
    KeyedFitAsStored saved_again;      // what the read record writes
  };
  const std::vector<Case> cases = {
      {"whole", {two_by_one(), std::vector<double>{3.0}, 0.25}, true, {3.0}, 0.25,
       {two_by_one(), std::vector<double>{3.0}, 0.25}},
      {"parts missing", {two_by_one(), std::nullopt, std::nullopt}, true, {}, kNaN,
       {two_by_one(), std::vector<double>{}, kNaN}},
      // Without the key the parts are read as they stand and never written.
      {"no key", {std::nullopt, std::vector<double>{3.0}, std::nullopt}, false, {3.0}, 0.0, {}},
      {"nothing", {}, false, {}, 0.0, {}},
  };
  for (const Case& c : cases) {
    const KeyedFit fit = decode_body<KeyedFit>(encode_body(c.file));
    EXPECT_EQ(fit.held, c.held) << c.name;
    EXPECT_EQ(fit.history, c.history) << c.name;
    if (std::isnan(c.error))
      EXPECT_TRUE(std::isnan(fit.error)) << c.name;
    else
      EXPECT_EQ(fit.error, c.error) << c.name;
    if (c.held) {
      EXPECT_EQ(fit.key.data, c.file.key->data) << c.name;
    }
    EXPECT_EQ(encode_body(fit), encode_body(c.saved_again)) << c.name;
    EXPECT_EQ(encoded_size(fit), encode_body(c.saved_again).size()) << c.name;
  }
}

namespace {

enum class Loss : std::uint8_t { Squared, Divergence };
enum class Reducer { Pca, Umap };
struct Choices {
  Loss loss = Loss::Squared;
  Reducer reducer = Reducer::Pca;
};
template <class Archive>
void fields(Archive& a, Choices& c) {
  StoredChoice<Loss, std::uint8_t> loss{&c.loss, Loss::Divergence, Loss::Squared};
  StoredChoice<Reducer> reducer{&c.reducer, Reducer::Umap, Reducer::Pca};
  a(loss, reducer);
}

}  // namespace

TEST(StoredChoice, KeepsATwoValuedSettingAsAFlag) {
  struct Case {
    Bytes file;
    Loss loss;
    Reducer reducer;
    Bytes saved_again;
  };
  const std::vector<Case> cases = {
      {{0, 0}, Loss::Squared, Reducer::Pca, {0, 0}},
      {{1, 1}, Loss::Divergence, Reducer::Umap, {1, 1}},
      // A byte flag is set only by 1; any other byte is the other value, written back as 0.
      {{7, 1}, Loss::Squared, Reducer::Umap, {0, 1}},
      {{255, 0}, Loss::Squared, Reducer::Pca, {0, 0}},
  };
  for (const Case& c : cases) {
    const Choices choices = decode_body<Choices>(c.file);
    EXPECT_EQ(choices.loss, c.loss) << int(c.file[0]);
    EXPECT_EQ(choices.reducer, c.reducer) << int(c.file[0]);
    EXPECT_EQ(encode_body(choices), c.saved_again) << int(c.file[0]);
  }
  // A bool flag is decoded as a bool: any byte but 0 and 1 is refused.
  EXPECT_THROW(decode_body<Choices>(Bytes{0, 2}), DecodeError);
}

}  // namespace modelfile_held_test
