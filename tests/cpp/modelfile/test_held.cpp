// Members a record holds as plain values that its file keeps as optional values, and settings
// kept as a flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/modelfile/held.hpp"
#include "modelfile/bytes.hpp"

namespace modelfile_held_test {

using namespace merova;
using merova::test::Bytes;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fit of two parts kept beside its key matrix: written with it, read back as the fallback
// when a file holding the key lacks them.
struct Fit {
  Matrix key;
  std::vector<double> history;
  double error = 0.0;
  bool held = false;
};
template <class Archive>
void fields(Archive& a, Fit& f) {
  Held<Matrix> key{&f.key, &f.held};
  HeldWith<std::vector<double>> history{&f.history, &f.held};
  HeldWith<double> error{&f.error, &f.held, kNaN};
  a(key, history, error);
}
// The same file as plain optional values.
struct FitAsStored {
  std::optional<Matrix> key;
  std::optional<std::vector<double>> history;
  std::optional<double> error;
};
template <class Archive>
void fields(Archive& a, FitAsStored& f) {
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
    FitAsStored file;
    bool held;                    // read back
    std::vector<double> history;  // read back
    double error;                 // read back (NaN compared as NaN)
    FitAsStored saved_again;      // what the read record writes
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
    const Fit fit = decode_body<Fit>(encode_body(c.file));
    EXPECT_EQ(fit.held, c.held) << c.name;
    EXPECT_EQ(fit.history, c.history) << c.name;
    if (std::isnan(c.error))
      EXPECT_TRUE(std::isnan(fit.error)) << c.name;
    else
      EXPECT_EQ(fit.error, c.error) << c.name;
    if (c.held) EXPECT_EQ(fit.key.data, c.file.key->data) << c.name;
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
