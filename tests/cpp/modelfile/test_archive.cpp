// Records whose older files end early, and extensions after a record's last field.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/modelfile/archive.hpp"
#include "modelfile/bytes.hpp"

namespace modelfile_archive_test {

using namespace merova;
using merova::test::Bytes;
using merova::test::cat;
using merova::test::le64;

namespace {

// The payload of the toy's extension. `level` came later: older payloads end before it.
struct ToyKeywords {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> lists;
  std::uint64_t level = 3;
  bool operator==(const ToyKeywords&) const = default;
};
template <class Archive>
void fields(Archive& a, ToyKeywords& k) {
  a(k.names, k.lists);
  a.may_end_here();
  a(k.level);
}
void validate_record(const ToyKeywords& k) {
  if (k.names.size() != k.lists.size()) invalid_model_file("keyword names and lists differ in length");
}

// A state record that gained four fields after its first files were written, and then an
// extension that its fixed layout had no room for.
struct Toy {
  std::uint64_t num_topics = 0;
  std::string name;
  double bound = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> history;
  std::string variational = "laplace";
  std::optional<std::string> initialization;
  std::optional<ToyKeywords> keywords;
  bool operator==(const Toy& o) const {
    return num_topics == o.num_topics && name == o.name &&
           (bound == o.bound || (std::isnan(bound) && std::isnan(o.bound))) && history == o.history &&
           variational == o.variational && initialization == o.initialization && keywords == o.keywords;
  }
};
template <class Archive>
void fields(Archive& a, Toy& t) {
  a(t.num_topics, t.name);
  a.may_end_here();
  a(t.bound, t.history, t.variational, t.initialization);
  a.extension("KTOYKEYS", t.keywords);
}

Toy full_toy() {
  Toy t;
  t.num_topics = 5;
  t.name = "toy";
  t.bound = -12.5;
  t.history = {-20.0, -12.5};
  t.variational = "diagonal";
  t.initialization = "spectral";
  t.keywords = ToyKeywords{{"sport", "money"}, {{"ball", "goal"}, {"bank"}}, 9};
  return t;
}

// The body of `t` cut to its first `n` bytes, decoded.
Toy decode_prefix(const Bytes& body, std::size_t n) {
  return decode_body<Toy>(std::span<const std::uint8_t>(body.data(), n));
}

std::string decode_detail(const Bytes& body) {
  try {
    (void)decode_body<Toy>(body);
  } catch (const DecodeError& e) {
    return e.detail();
  }
  return "<ok>";
}

Bytes tag_bytes() { return Bytes{'K', 'T', 'O', 'Y', 'K', 'E', 'Y', 'S'}; }

// The toy's body up to its last field, without the extension.
Bytes fields_only(Toy t) {
  t.keywords.reset();
  return encode_body(t);
}

}  // namespace

TEST(RecordTails, FullFormRoundTripsAndLaysOutTheExtensionLast) {
  const Toy t = full_toy();
  const Bytes body = encode_body(t);
  EXPECT_EQ(body.size(), encoded_size(t));
  EXPECT_EQ(decode_body<Toy>(body), t);
  // Fields, then the tag, the payload's length and the payload.
  const Bytes payload = encode_body(*t.keywords);
  EXPECT_EQ(body, cat({fields_only(t), tag_bytes(), le64(payload.size()), payload}));
  // An absent optional extension writes nothing at all.
  Toy plain = t;
  plain.keywords.reset();
  EXPECT_EQ(encode_body(plain).size(), encoded_size(plain));
  EXPECT_EQ(encode_body(plain).size(), body.size() - 16 - payload.size());
  EXPECT_EQ(decode_body<Toy>(encode_body(plain)), plain);
}

TEST(RecordTails, CutsAtEachBoundaryAfterTheMarkLoadWithDefaults) {
  const Toy full = full_toy();
  const Bytes body = encode_body(full);
  const std::size_t head = 8 + encoded_size(full.name);  // num_topics, name: always required
  // Each boundary after the mark, with what the record holds when the body ends there.
  struct Case {
    std::size_t at;
    Toy expected;
  };
  std::vector<Case> cases;
  Toy t;
  t.num_topics = full.num_topics;
  t.name = full.name;
  std::size_t at = head;
  cases.push_back({at, t});
  t.bound = full.bound;
  cases.push_back({at += 8, t});
  t.history = full.history;
  cases.push_back({at += encoded_size(full.history), t});
  t.variational = full.variational;
  cases.push_back({at += encoded_size(full.variational), t});
  t.initialization = full.initialization;
  cases.push_back({at += encoded_size(full.initialization), t});  // an older file without the extension
  for (const Case& c : cases) EXPECT_EQ(decode_prefix(body, c.at), c.expected) << "cut at " << c.at;
  EXPECT_TRUE(std::isnan(decode_prefix(body, head).bound));
  EXPECT_EQ(decode_prefix(body, head).variational, "laplace");

  // Every other cut fails: before the mark, inside a field, inside the extension. A cut
  // inside the tag leaves bytes that are not a tag, which loaders ignore.
  const std::size_t tag_end = cases.back().at + 8;
  for (std::size_t n = 0; n < body.size(); ++n) {
    bool boundary = false;
    for (const Case& c : cases) boundary = boundary || c.at == n;
    if (boundary) continue;
    if (n > cases.back().at && n < tag_end) {
      EXPECT_EQ(decode_prefix(body, n), cases.back().expected) << n;
      continue;
    }
    try {
      (void)decode_prefix(body, n);
      ADD_FAILURE() << "a body cut at " << n << " of " << body.size() << " bytes decoded";
    } catch (const DecodeError& e) {
      // A cut inside a string's bytes has the short text.
      if (n < tag_end && e.detail() == "io error: ") continue;
      EXPECT_EQ(e.detail(), n < tag_end ? "io error: unexpected end of file"
                                        : "extension KTOYKEYS: io error: unexpected end of file")
          << n;
    }
  }
}

TEST(RecordTails, ExtensionsAbsentCorruptOrFollowedByBytes) {
  const Toy t = full_toy();
  const Bytes fields = fields_only(t);
  const Bytes payload = encode_body(*t.keywords);
  Toy without = t;
  without.keywords.reset();

  // An old file without the extension, and one with bytes a loader ignores after it.
  EXPECT_EQ(decode_body<Toy>(fields), without);
  EXPECT_EQ(decode_body<Toy>(cat({fields, Bytes{'K', 'T', 'O', 'Y', 'X', 0, 0, 0, 0, 0, 0, 0, 0}})), without);
  EXPECT_EQ(decode_body<Toy>(cat({encode_body(t), Bytes{1, 2, 3}})), t);
  // A payload written before `level` existed loads with its default.
  ToyKeywords older = *t.keywords;
  older.level = 3;
  const Bytes older_payload = cat({encode_body(older.names), encode_body(older.lists)});
  Toy old_ext = decode_body<Toy>(cat({fields, tag_bytes(), le64(older_payload.size()), older_payload}));
  EXPECT_EQ(old_ext.keywords, older);
  // Bytes after the payload's value but inside its length are the payload's own trailing bytes.
  const Bytes padded = cat({payload, Bytes{7, 7}});
  EXPECT_EQ(decode_body<Toy>(cat({fields, tag_bytes(), le64(padded.size()), padded})), t);

  // Corrupt extensions: every one is a DecodeError naming the extension.
  Bytes bad_string = payload;
  bad_string[16] = 0xFF;  // the first byte of "sport"
  ToyKeywords mismatched = *t.keywords;
  mismatched.lists.pop_back();
  const Bytes mismatched_payload = encode_body(mismatched);
  const struct {
    Bytes body;
    std::string detail;
  } corrupt[] = {
      {cat({fields, tag_bytes()}), "extension KTOYKEYS: io error: unexpected end of file"},
      {cat({fields, tag_bytes(), le64(payload.size() + 1), payload}),
       "extension KTOYKEYS: io error: unexpected end of file"},
      {cat({fields, tag_bytes(), le64(UINT64_MAX), payload}), "extension KTOYKEYS: io error: unexpected end of file"},
      {cat({fields, tag_bytes(), le64(payload.size() - 4), payload}),
       "extension KTOYKEYS: io error: unexpected end of file"},
      {cat({fields, tag_bytes(), le64(payload.size()), bad_string}),
       "extension KTOYKEYS: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {cat({fields, tag_bytes(), le64(mismatched_payload.size()), mismatched_payload}),
       "extension KTOYKEYS: keyword names and lists differ in length"},
  };
  for (const auto& c : corrupt) EXPECT_EQ(decode_detail(c.body), c.detail);
  try {
    (void)decode_body<Toy>(corrupt[0].body);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_STREQ(e.what(), "not a valid merova model file: extension KTOYKEYS: io error: unexpected end of file");
  }
}

namespace {
// An extension value that is not optional is always written and keeps its default when absent.
struct Plain {
  std::uint64_t a = 1;
  std::vector<std::uint64_t> extra = {4, 2};
};
template <class Archive>
void fields(Archive& a, Plain& p) {
  a(p.a);
  a.extension("PLAINEXT", p.extra);
}
struct Misdeclared {
  std::uint64_t a = 1, b = 2;
};
template <class Archive>
void fields(Archive& a, Misdeclared& m) {
  a.extension("MISDECL1", m.a);
  a(m.b);
}
}  // namespace

TEST(RecordTails, PlainExtensionsAndFieldsAfterAnExtension) {
  Plain p;
  p.extra = {9};
  const Bytes body = encode_body(p);
  EXPECT_EQ(body.size(), 8u + 16u + 16u);
  EXPECT_EQ(decode_body<Plain>(body).extra, std::vector<std::uint64_t>{9});
  EXPECT_EQ(decode_body<Plain>(std::span<const std::uint8_t>(body.data(), 8)).extra, (std::vector<std::uint64_t>{4, 2}));
  EXPECT_THROW(encoded_size(Misdeclared{}), InternalError);
  EXPECT_THROW(decode_body<Misdeclared>(Bytes(16, 0)), InternalError);
}

TEST(RecordTails, OlderFilesLoadThroughTheModelFileFlow) {
  char tmpl[] = "/tmp/merova-tails-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/toy.merova";
  save_model_file(path, ModelKind::Lda, full_toy());
  EXPECT_EQ(load_model_file<Toy>(path, ModelKind::Lda), full_toy());
  // A file written before the tail fields existed: header, num_topics, name.
  const Bytes whole = read_whole_file(path);
  const std::size_t old_size = 8 + 8 + encoded_size(std::string("toy"));
  write_file_atomically(path, std::span<const std::uint8_t>(whole.data(), old_size));
  const Toy old = load_model_file<Toy>(path, ModelKind::Lda);
  EXPECT_EQ(old.num_topics, 5u);
  EXPECT_TRUE(std::isnan(old.bound));
  EXPECT_EQ(old.variational, "laplace");
  EXPECT_FALSE(old.keywords);
  write_file_atomically(path, std::span<const std::uint8_t>(whole.data(), old_size - 1));
  EXPECT_THROW(load_model_file<Toy>(path, ModelKind::Lda), DecodeError);
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

namespace {

// Settings held in another form than the file keeps them: a mode kept by its name, a count
// kept as an always-written optional, a sampler kept as one flag per non-default variant.
enum class Mode { Fast, Exact };
const char* mode_name(Mode m) { return m == Mode::Exact ? "exact" : "fast"; }
std::optional<Mode> mode_from_name(std::string_view s) {
  if (s == "fast") return Mode::Fast;
  if (s == "exact") return Mode::Exact;
  return std::nullopt;
}
enum class Sampler { Plain, Warp, Cvb };
using Flags = std::array<bool, 2>;
struct Held {
  Mode mode = Mode::Fast;
  std::uint64_t batch = 64;
  Sampler sampler = Sampler::Plain;
  std::optional<std::string> unknown_mode;
  std::optional<Flags> unknown_flags;
  bool operator==(const Held&) const = default;
};
template <class Archive>
void fields(Archive& a, Held& h) {
  StoredName<Mode> mode{&h.mode, &h.unknown_mode, mode_name, mode_from_name};
  StoredOptional<std::uint64_t> batch{&h.batch, 128};
  StoredFlags<Sampler, 2> sampler{&h.sampler, &h.unknown_flags, {Sampler::Warp, Sampler::Cvb}, Sampler::Plain};
  a(mode, batch, sampler);
}
// The same file as the plain fields it stands for.
struct AsStored {
  std::string mode;
  std::optional<std::uint64_t> batch;
  bool warp = false, cvb = false;
};
template <class Archive>
void fields(Archive& a, AsStored& s) {
  a(s.mode, s.batch, s.warp, s.cvb);
}

}  // namespace

TEST(StoredForms, EncodeAsTheirStoredFieldsAndRestoreTheHeldValues) {
  struct Case {
    AsStored file;
    Held held;  // what the file restores
  };
  const std::vector<Case> cases = {
      {{"exact", 7, false, false}, {Mode::Exact, 7, Sampler::Plain, std::nullopt, std::nullopt}},
      {{"fast", 0, true, false}, {Mode::Fast, 0, Sampler::Warp, std::nullopt, std::nullopt}},
      {{"fast", std::nullopt, false, true}, {Mode::Fast, 128, Sampler::Cvb, std::nullopt, std::nullopt}},
      // Values the held form cannot take are kept for the record's check.
      {{"EXACT", 3, false, false}, {Mode::Fast, 3, Sampler::Plain, "EXACT", std::nullopt}},
      {{"", 3, false, false}, {Mode::Fast, 3, Sampler::Plain, "", std::nullopt}},
      {{"fast", 3, true, true}, {Mode::Fast, 3, Sampler::Plain, std::nullopt, Flags{true, true}}},
  };
  for (const Case& c : cases) {
    const Bytes file = encode_body(c.file);
    const Held held = decode_body<Held>(file);
    EXPECT_EQ(held, c.held) << c.file.mode;
    // Saved again: the same bytes, an always-present optional, unknown values as read.
    AsStored again = c.file;
    if (!again.batch) again.batch = 128;
    EXPECT_EQ(encode_body(held), encode_body(again)) << c.file.mode;
    EXPECT_EQ(encoded_size(held), encode_body(again).size());
  }
}
}  // namespace modelfile_archive_test
