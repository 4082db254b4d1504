// The field forms: the two encodings of a Matrix, members a record holds as plain values that its
// file keeps as std::optional values (and which of them the file held), values the file derives,
// and settings kept as a flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/held.hpp"
#include "modelfile/bytes.hpp"

namespace modelfile_held_test {

using namespace merova;
using merova::test::Bytes;
using merova::test::FlatLayout;
using merova::test::OneMatrix;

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
  Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held_topic_word};
  OptionalAs<Matrix, MatrixFlat> doc_topic{&s.doc_topic};
  AlwaysHeld<std::vector<double>> weights{&s.weights, &s.held_parts};
  AlwaysHeld<double> bias{&s.bias, &s.held_parts};
  AlwaysHeld<std::uint64_t> count{&s.count};
  a(size, topic_word, doc_topic, weights, bias, count);
}

// The same file as the plain fields it stands for.
struct AsStored {
  std::uint64_t size = 0;
  std::optional<FlatLayout> topic_word, doc_topic;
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
  const FlatLayout tw{1, 2, {1.0, 2.0}}, dt{2, 1, {3.0, 4.0}};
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
      {"short matrices", {3, FlatLayout{2, 2, {1.0}}, FlatLayout{1, 3, {}}, w, 2.0, 9},
       {matrix(2, 2, {1.0}), matrix(1, 3, {}), w, 2.0, 9, 3, true, true},
       {3, FlatLayout{2, 2, {1.0}}, FlatLayout{1, 3, {}}, w, 2.0, 9}},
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
  Held<Matrix, MatrixRows> key{&f.key, &f.held};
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
  OptionalAs<Matrix, MatrixRows> key{&f.key};
  a(key, f.history, f.error);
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


namespace {

using merova::test::cat;
using merova::test::le64;

Bytes f64(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  return le64(u);
}

// A record of one matrix placed in each encoding, and one flat matrix checked as it is read.
using Rows = OneMatrix<MatrixRows>;
using Flat = OneMatrix<MatrixFlat>;
using Checked = OneMatrix<CheckedAsRead<MatrixFlat>>;

template <class R>
std::string decode_error_of(const Bytes& b) {
  try {
    (void)decode_body<R>(b);
  } catch (const DecodeError& e) {
    return "DecodeError: " + e.detail();
  } catch (const Error& e) {
    return std::string("Error: ") + e.what();
  }
  return "<ok>";
}

}  // namespace

TEST(MatrixEncodings, EachKeepsItsBytesAndRefusesADamagedLength) {
  const Matrix m = matrix(2, 2, {1.0, 2.0, 3.0, 4.0});
  const Bytes rows = cat({le64(2), le64(2), f64(1.0), f64(2.0), le64(2), f64(3.0), f64(4.0)});
  const Bytes flat = cat({le64(2), le64(2), le64(4), f64(1.0), f64(2.0), f64(3.0), f64(4.0)});
  struct Case {
    const char* name;
    Bytes bytes;             // of m
    Bytes (*encode)(const Matrix&);
    std::string (*damaged)(const Bytes&);  // the outcome of a damaged file
    Bytes damage;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"rows", rows, [](const Matrix& x) { return encode_body(Rows{x}); }, decode_error_of<Rows>,
       cat({le64(2), le64(2), f64(1.0), f64(2.0), le64(1), f64(3.0), f64(4.0)}),
       "DecodeError: matrix row 1 has 1 values but row 0 has 2"},
      {"rows, a row count beyond the input", rows, [](const Matrix& x) { return encode_body(Rows{x}); },
       decode_error_of<Rows>, cat({le64(3), le64(2), f64(1.0), f64(2.0), le64(2), f64(3.0), f64(4.0)}),
       "DecodeError: io error: unexpected end of file"},
      // The flat form takes the shape as declared; check_held_matrix judges it later.
      {"flat", flat, [](const Matrix& x) { return encode_body(Flat{x}); }, decode_error_of<Flat>,
       cat({le64(2), le64(2), le64(3), f64(1.0), f64(2.0), f64(3.0)}), "<ok>"},
      {"flat, a value count beyond the input", flat, [](const Matrix& x) { return encode_body(Flat{x}); },
       decode_error_of<Flat>, cat({le64(2), le64(2), le64(5), f64(1.0), f64(2.0), f64(3.0), f64(4.0)}),
       "DecodeError: io error: unexpected end of file"},
      // A flat matrix checked as it is read.
      {"flat, checked", flat, [](const Matrix& x) { return encode_body(Checked{Matrix(x)}); },
       decode_error_of<Checked>, cat({le64(2), le64(2), le64(3), f64(1.0), f64(2.0), f64(3.0)}),
       "Error: corrupt saved 2-D array: data too short: shape 2 x 2 needs 4 values, found 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.encode(m), c.bytes) << c.name;
    EXPECT_EQ(c.damaged(c.bytes), "<ok>") << c.name;
    EXPECT_EQ(c.damaged(c.damage), c.outcome) << c.name;
  }
  EXPECT_EQ(decode_body<Rows>(rows).m, m);
  EXPECT_EQ(decode_body<Flat>(flat).m, m);
  EXPECT_EQ(decode_body<Checked>(flat).m, m);
  // An empty matrix: rows keeps no width, flat keeps both sizes.
  EXPECT_EQ(encode_body(Rows{Matrix(0, 3)}), le64(0));
  EXPECT_EQ(decode_body<Flat>(encode_body(Flat{Matrix(0, 3)})).m.cols, 3u);
}

// A record placing one member through each presence form, which of them the file held kept in
// `held`; and the same record with a flag of its own per member (the older way), which must
// write and read the same bytes. (Part is outside the anonymous namespace: HeldIn names its
// members.)
struct Part {
  std::vector<double> a;
  double b = 0.0;
  bool operator==(const Part&) const = default;
};

namespace {

constexpr double kFallback = 0.5;

struct Forms {
  bool fitted = true;
  Matrix rows, flat;
  std::vector<double> weights{9.0};
  double error = -1.0;
  std::optional<Part> part;
  std::uint64_t size = 3;
  HeldFields held;
  bool operator==(const Forms&) const = default;
};
template <class Archive>
void fields(Archive& a, Forms& s) {
  Held<Matrix, MatrixRows> rows{&s.rows, &s.held};
  Held<Matrix, MatrixFlat> flat{&s.flat, &s.held};
  AlwaysHeld<std::vector<double>> weights{&s.weights, &s.held};
  HeldWith<double> error{&s.error, s.held.of(s.flat), kFallback};
  HeldIn<&Part::a> part_a{&s.part, &s.held};
  HeldIn<&Part::b> part_b{&s.part, &s.held};
  FitField<std::uint64_t> size{&s.size, &s.fitted, &s.held};
  a(s.fitted, rows, flat, weights, error, part_a, part_b, size);
}
struct FormsWithFlags {
  bool fitted = true;
  Matrix rows, flat;
  std::vector<double> weights{9.0};
  double error = -1.0;
  std::optional<Part> part;
  std::uint64_t size = 3;
  bool held_rows = true, held_flat = true, held_weights = true, held_a = true, held_b = true, held_size = true;
};
template <class Archive>
void fields(Archive& a, FormsWithFlags& s) {
  Held<Matrix, MatrixRows> rows{&s.rows, &s.held_rows};
  Held<Matrix, MatrixFlat> flat{&s.flat, &s.held_flat};
  AlwaysHeld<std::vector<double>> weights{&s.weights, &s.held_weights};
  HeldWith<double> error{&s.error, &s.held_flat, kFallback};
  HeldIn<&Part::a> part_a{&s.part, &s.held_a};
  HeldIn<&Part::b> part_b{&s.part, &s.held_b};
  FitField<std::uint64_t> size{&s.size, &s.fitted, &s.held_size};
  a(s.fitted, rows, flat, weights, error, part_a, part_b, size);
}
// The file as plain optional values.
struct FormsAsStored {
  bool fitted = true;
  std::optional<Matrix> rows;
  std::optional<FlatLayout> flat;
  std::optional<std::vector<double>> weights;
  std::optional<double> error;
  std::optional<std::vector<double>> a;
  std::optional<double> b;
  std::optional<std::uint64_t> size;
};
template <class Archive>
void fields(Archive& a, FormsAsStored& s) {
  OptionalAs<Matrix, MatrixRows> rows{&s.rows};
  a(s.fitted, rows, s.flat, s.weights, s.error, s.a, s.b, s.size);
}

// What a read record says it holds, in the order of the fields.
struct HeldAnswers {
  bool rows, flat, weights, a, b, size;
  bool operator==(const HeldAnswers&) const = default;
};
HeldAnswers answers(const Forms& s) {
  return {s.held(s.rows), s.held(s.flat), s.held(s.weights), s.held.in<&Part::a>(s.part), s.held.in<&Part::b>(s.part),
          s.held(s.size)};
}
HeldAnswers answers(const FormsWithFlags& s) {
  return {s.held_rows, s.held_flat, s.held_weights, s.held_a, s.held_b, s.held_size};
}

}  // namespace

TEST(HeldFields, RecordWhatTheFileHeldAndSaveItAgainAsTheOwnFlagsDo) {
  const Matrix m = matrix(1, 2, {1.0, 2.0});
  const FlatLayout flat{1, 2, {1.0, 2.0}};
  const std::vector<double> w{0.25};
  struct Case {
    const char* name;
    FormsAsStored file;
    HeldAnswers held;
    double error;                     // read back
    std::optional<Part> part;         // read back
    FormsAsStored saved_again;
  };
  const std::vector<Case> cases = {
      {"whole", {true, m, flat, w, 0.75, w, 2.0, 4}, {true, true, true, true, true, true}, 0.75, Part{w, 2.0},
       {true, m, flat, w, 0.75, w, 2.0, 4}},
      // Each absent member reads back as not held and keeps its default; the always-held one is
      // saved present again, the member following an absent one is not saved.
      {"rows absent", {true, std::nullopt, flat, w, 0.75, w, 2.0, 4}, {false, true, true, true, true, true}, 0.75,
       Part{w, 2.0}, {true, std::nullopt, flat, w, 0.75, w, 2.0, 4}},
      {"flat absent", {true, m, std::nullopt, w, 0.75, w, 2.0, 4}, {true, false, true, true, true, true}, 0.75,
       Part{w, 2.0}, {true, m, std::nullopt, w, std::nullopt, w, 2.0, 4}},
      {"follower absent", {true, m, flat, w, std::nullopt, w, 2.0, 4}, {true, true, true, true, true, true}, kFallback,
       Part{w, 2.0}, {true, m, flat, w, kFallback, w, 2.0, 4}},
      {"always-held absent", {true, m, flat, std::nullopt, 0.75, w, 2.0, 4}, {true, true, false, true, true, true},
       0.75, Part{w, 2.0}, {true, m, flat, std::vector<double>{9.0}, 0.75, w, 2.0, 4}},
      // A part is made by the first member the file holds; an absent member of it stays absent.
      {"one part member absent", {true, m, flat, w, 0.75, std::nullopt, 2.0, 4}, {true, true, true, false, true, true},
       0.75, Part{{}, 2.0}, {true, m, flat, w, 0.75, std::nullopt, 2.0, 4}},
      {"part absent", {true, m, flat, w, 0.75, std::nullopt, std::nullopt, 4}, {true, true, true, false, false, true},
       0.75, std::nullopt, {true, m, flat, w, 0.75, std::nullopt, std::nullopt, 4}},
      // Without its fit the record reads the fit member as the file has it and saves it absent.
      {"unfitted", {false, m, flat, w, 0.75, w, 2.0, 4}, {true, true, true, true, true, true}, 0.75, Part{w, 2.0},
       {false, m, flat, w, 0.75, w, 2.0, std::nullopt}},
  };
  for (const Case& c : cases) {
    const Bytes file = encode_body(c.file);
    Forms s = decode_body<Forms>(file);  // saving it also records what it wrote of its fit
    FormsWithFlags f = decode_body<FormsWithFlags>(file);
    EXPECT_EQ(answers(s), c.held) << c.name;
    EXPECT_EQ(answers(f), c.held) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_EQ(s.part, c.part) << c.name;
    EXPECT_EQ(s.rows, c.held.rows ? m : Matrix()) << c.name;
    EXPECT_EQ(s.weights, c.held.weights ? w : std::vector<double>{9.0}) << c.name;
    // A copy answers for its own members.
    const Forms copy = s;
    EXPECT_EQ(answers(copy), c.held) << c.name;
    EXPECT_EQ(encode_body(s), encode_body(c.saved_again)) << c.name;
    EXPECT_EQ(encode_body(copy), encode_body(c.saved_again)) << c.name;
    EXPECT_EQ(encoded_size(s), encode_body(c.saved_again).size()) << c.name;
    EXPECT_EQ(encode_body(f), encode_body(c.saved_again)) << c.name;
  }
}

TEST(HeldFields, AFitHoldsEveryMemberAndSetAllMakesARecordOfNone) {
  Forms fit;
  fit.rows = matrix(1, 1, {5.0});
  fit.part = Part{{1.0}, 2.0};
  EXPECT_EQ(answers(fit), (HeldAnswers{true, true, true, true, true, true}));
  // Read whole, a fit equals the one saved (what it was told to hold is what it holds).
  EXPECT_EQ(decode_body<Forms>(encode_body(fit)), fit);

  Forms none = fit;
  none.held.set_all(false);
  EXPECT_EQ(answers(none), (HeldAnswers{false, false, false, false, false, false}));
  const FormsAsStored saved = decode_body<FormsAsStored>(encode_body(none));
  EXPECT_FALSE(saved.rows || saved.flat || saved.error || saved.a || saved.b || saved.size);
  EXPECT_EQ(saved.weights, std::vector<double>{9.0});  // always written
  // One member held again; set() back to the default leaves a record equal to a fresh one.
  none.held.set(none.rows, true);
  EXPECT_EQ(decode_body<FormsAsStored>(encode_body(none)).rows, fit.rows);
  Forms again = fit;
  again.held.set(again.flat, false);
  EXPECT_NE(again, fit);
  again.held.set(again.flat, true);
  EXPECT_EQ(again, fit);
}

TEST(HeldFields, ADamagedHeldMemberIsRefused) {
  const Bytes whole = encode_body(FormsAsStored{true, matrix(1, 2, {1.0, 2.0}), FlatLayout{1, 2, {1.0, 2.0}},
                                                std::vector<double>{}, 0.75, std::vector<double>{}, 2.0, 4});
  struct Case {
    const char* name;
    std::size_t at;       // byte changed
    std::uint8_t value;
    std::string outcome;
  };
  // Layout: fitted (byte 0), rows: tag 1, row count 2-9, row 0's width 10-17 and values; flat: tag
  // 34, rows, cols, value count 51-58 and values; ... (a count's last byte set makes it huge).
  const std::vector<Case> cases = {
      {"rows tag", 1, 2, "DecodeError: tag for enum is not valid, found 2"},
      {"rows row count", 9, 1, "DecodeError: io error: unexpected end of file"},
      {"rows row width", 17, 1, "DecodeError: io error: unexpected end of file"},
      {"flat tag", 34, 7, "DecodeError: tag for enum is not valid, found 7"},
      {"flat value count", 58, 1, "DecodeError: io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    Bytes b = whole;
    b[c.at] = c.value;
    EXPECT_EQ(decode_error_of<Forms>(b), c.outcome) << c.name;
    EXPECT_EQ(decode_error_of<FormsWithFlags>(b), c.outcome) << c.name;
  }
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(decode_error_of<Forms>(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))),
              "DecodeError: io error: unexpected end of file")
        << n;
}


namespace {

// A held member placed as an extension, its flag a bool of the record's own or its HeldFields.
struct WithFlag {
  std::uint64_t n = 1;
  std::vector<double> more;
  bool held_more = true;
};
template <class Archive>
void fields(Archive& a, WithFlag& s) {
  a(s.n);
  Held<std::vector<double>> more{&s.more, &s.held_more};
  a.extension("TESTMORE", more);
}
struct WithFields {
  std::uint64_t n = 1;
  std::vector<double> more;
  HeldFields held;
};
template <class Archive>
void fields(Archive& a, WithFields& s) {
  a(s.n);
  Held<std::vector<double>> more{&s.more, &s.held};
  a.extension("TESTMORE", more);
}

}  // namespace

TEST(HeldFields, AHeldExtensionIsWrittenOnlyWhenHeldAndReadBackAsWhetherItIsThere) {
  WithFlag flag{7, {0.5}, true};
  WithFields fields{7, {0.5}, {}};
  const Bytes with = encode_body(flag);
  EXPECT_EQ(with, cat({le64(7), Bytes{'T', 'E', 'S', 'T', 'M', 'O', 'R', 'E'}, le64(16), le64(1), f64(0.5)}));
  EXPECT_EQ(encode_body(fields), with);
  flag.held_more = false;
  fields.held.set(fields.more, false);
  EXPECT_EQ(encode_body(flag), le64(7));
  EXPECT_EQ(encode_body(fields), le64(7));
  EXPECT_EQ(encoded_size(fields), 8u);
  // Read back: there, or absent (the flag clear, the member at its default).
  EXPECT_TRUE(decode_body<WithFlag>(with).held_more);
  const WithFields back = decode_body<WithFields>(with);
  EXPECT_TRUE(back.held(back.more));
  EXPECT_EQ(back.more, std::vector<double>{0.5});
  EXPECT_FALSE(decode_body<WithFlag>(le64(7)).held_more);
  const WithFields none = decode_body<WithFields>(le64(7));
  EXPECT_FALSE(none.held(none.more));
  EXPECT_TRUE(none.more.empty());
}

namespace {

// One matrix placed through a presence form in the encoding `As`: each writes a tag byte, then
// the matrix as `As` encodes it. HeldIn places the matrix of an optional part.
enum class Form { Fit, With, Always, Stored, In };
struct MatrixPart {
  Matrix m;
};
template <Form F, class As>
struct Through {
  Matrix m;
  std::optional<MatrixPart> part;
  bool fitted = true;
  HeldFields held;
};
template <class Archive, Form F, class As>
void fields(Archive& a, Through<F, As>& s) {
  if constexpr (F == Form::Fit) {
    FitField<Matrix, As> m{&s.m, &s.fitted, &s.held};
    a(m);
  } else if constexpr (F == Form::With) {
    HeldWith<Matrix, As> m{&s.m, s.held.of(s.m)};
    a(m);
  } else if constexpr (F == Form::Always) {
    AlwaysHeld<Matrix, As> m{&s.m, &s.held};
    a(m);
  } else if constexpr (F == Form::Stored) {
    StoredOptional<Matrix, As> m{&s.m, {}};
    a(m);
  } else {
    HeldIn<&MatrixPart::m, as<As>> m{&s.part, &s.held};
    a(m);
  }
}

struct FormCase {
  const char* name;
  Bytes body;  // after the tag byte
  Bytes (*encode)(const Matrix&);
  std::size_t (*size)(const Matrix&);
  Matrix (*decode)(const Bytes&);
};
template <Form F, class As>
Through<F, As> through(const Matrix& m) {
  Through<F, As> r;
  if constexpr (F == Form::In)
    r.part = MatrixPart{m};
  else
    r.m = m;
  return r;
}
template <Form F, class As>
FormCase form_case(const char* name, Bytes body) {
  return {name, std::move(body), [](const Matrix& m) { return encode_body(through<F, As>(m)); },
          [](const Matrix& m) { return encoded_size(through<F, As>(m)); },
          [](const Bytes& b) {
            Through<F, As> r = decode_body<Through<F, As>>(b);
            if constexpr (F == Form::In) return r.part.value().m;
            return r.m;
          }};
}

}  // namespace

TEST(MatrixEncodings, EachPresenceFormPlacesTheEncodingItNames) {
  const Matrix m = matrix(2, 3, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  const Bytes rows = cat({le64(2), le64(3), f64(1.0), f64(2.0), f64(3.0), le64(3), f64(4.0), f64(5.0), f64(6.0)});
  const Bytes flat = cat({le64(2), le64(3), le64(6), f64(1.0), f64(2.0), f64(3.0), f64(4.0), f64(5.0), f64(6.0)});
  const std::vector<FormCase> cases = {
      form_case<Form::Fit, MatrixRows>("FitField rows", rows),
      form_case<Form::Fit, MatrixFlat>("FitField flat", flat),
      form_case<Form::With, MatrixRows>("HeldWith rows", rows),
      form_case<Form::With, MatrixFlat>("HeldWith flat", flat),
      form_case<Form::Always, MatrixRows>("AlwaysHeld rows", rows),
      form_case<Form::Always, MatrixFlat>("AlwaysHeld flat", flat),
      form_case<Form::Stored, MatrixRows>("StoredOptional rows", rows),
      form_case<Form::Stored, MatrixFlat>("StoredOptional flat", flat),
      form_case<Form::In, MatrixRows>("HeldIn rows", rows),
      form_case<Form::In, MatrixFlat>("HeldIn flat", flat),
  };
  for (const FormCase& c : cases) {
    const Bytes file = cat({Bytes{1}, c.body});
    EXPECT_EQ(c.encode(m), file) << c.name;
    EXPECT_EQ(c.size(m), file.size()) << c.name;
    EXPECT_EQ(c.decode(file), m) << c.name;
  }
}

TEST(MatrixEncodings, AVectorOfMatricesPlacesEachAsItsFormSays) {
  using merova::test::ManyMatrices;
  const std::vector<Matrix> ms = {matrix(1, 2, {1.0, 2.0}), matrix(2, 1, {3.0, 4.0}), Matrix(0, 2)};
  const Bytes rows = cat({le64(3), le64(1), le64(2), f64(1.0), f64(2.0), le64(2), le64(1), f64(3.0), le64(1), f64(4.0),
                          le64(0)});
  const Bytes flat = cat({le64(3), le64(1), le64(2), le64(2), f64(1.0), f64(2.0), le64(2), le64(1), le64(2), f64(3.0),
                          f64(4.0), le64(0), le64(2), le64(0)});
  EXPECT_EQ(encode_body(ManyMatrices<MatrixRows>{ms}), rows);
  EXPECT_EQ(encoded_size(ManyMatrices<MatrixRows>{ms}), rows.size());
  EXPECT_EQ(encode_body(ManyMatrices<MatrixFlat>{ms}), flat);
  EXPECT_EQ(encoded_size(ManyMatrices<MatrixFlat>{ms}), flat.size());
  // Rows keep no width for an empty matrix; flat keeps both sizes.
  EXPECT_EQ(decode_body<ManyMatrices<MatrixRows>>(rows).ms, (std::vector<Matrix>{ms[0], ms[1], Matrix()}));
  EXPECT_EQ(decode_body<ManyMatrices<MatrixFlat>>(flat).ms, ms);
  // A count the bytes cannot hold runs out of input.
  EXPECT_EQ(decode_error_of<ManyMatrices<MatrixRows>>(cat({le64(4), Bytes(rows.begin() + 8, rows.end())})),
            "DecodeError: io error: unexpected end of file");
}

}  // namespace modelfile_held_test
