/*
 * Checks that write_corpus_file and read_corpus_file agree on the binary corpus format, and that
 * damaged files end in an error of a known kind. Tests write a small sample corpus or hand-made
 * bytes to a temporary file, read it back, and compare the corpus, the optional metadata trailer
 * or the error. Problems in the body raise OSError, or ValueError for an id outside the
 * vocabulary, whereas an unusable trailer is reported in a field and the corpus still loads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include "core/base/error.hpp"
#include "core/corpus/builder.hpp"
#include "core/corpus/corpus_file.hpp"

namespace corpus_file_test {

using namespace merova;

namespace {

// The process id keeps test processes that run at once apart, and the tag does the same for tests
// within one process.
std::string temp_name(const char* tag) {
  return ::testing::TempDir() + "merova_corpus_" + tag + "_" + std::to_string(getpid()) + ".crp";
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes, and so flushes, when the function returns, so a caller can read the file
// straight afterwards.
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Covers a non-ASCII word, a repeated token and an empty label. The options point at the local
// labels, so the corpus has to be built before this function returns.
Corpus sample() {
  std::vector<std::string> labels{"pos", "", "neg"};
  BuildOptions o;
  o.doc_labels = &labels;
  return build_corpus({{"caf\u00e9", "b", "b"}, {"c"}, {"b", "c", "d"}}, o).corpus;
}

// Every failure must be a merova::Error (OSError or ValueError), never a crash.
void expect_clean_failure_or_valid(const std::string& path) {
  // Corruption can still give a loadable file, for instance when it changes one letter of a word.
  // Such a file passes only if its ids all lie inside the vocabulary.
  try {
    CorpusFileContents c = read_corpus_file(path);
    for (const auto& doc : c.corpus.docs)
      for (auto id : doc) ASSERT_LT(id, c.corpus.vocabulary.size());
  } catch (const Error& e) {
    EXPECT_TRUE(e.kind() == ErrorKind::OSError || e.kind() == ErrorKind::ValueError) << e.what();
  }
}

}  // namespace

TEST(CorpusFile, RoundTripWithAndWithoutTrailer) {
  const std::string path = temp_name("rt");
  const Corpus c = sample();
  write_corpus_file(path, c, nullptr);
  CorpusFileContents back = read_corpus_file(path);
  EXPECT_EQ(back.corpus, c);
  EXPECT_FALSE(back.trailer.has_value());
  EXPECT_TRUE(back.trailer_error.empty());
  // Kept as the reference for the body: the file with a trailer must begin with exactly these
  // bytes.
  const std::string body = read_all(path);
  EXPECT_EQ(body.substr(0, 4), "CRP2");

  // The explicit length of 13 keeps the NUL in the middle; without it the string would end after
  // "pickled".
  const std::string meta("pickled\0bytes", 13);
  write_corpus_file(path, c, &meta);
  back = read_corpus_file(path);
  EXPECT_EQ(back.corpus, c);
  ASSERT_TRUE(back.trailer.has_value());
  EXPECT_EQ(*back.trailer, meta);
  const std::string full = read_all(path);
  // The magic closes the file, so a reader can detect a trailer from the last 8 bytes.
  EXPECT_EQ(full.substr(full.size() - 8), "MRVAMET1");
  EXPECT_EQ(full.substr(0, body.size()), body);

  // Bytes appended without the trailer magic are ignored.
  write_all(path, body + "junk bytes here!");
  back = read_corpus_file(path);
  EXPECT_EQ(back.corpus, c);
  EXPECT_FALSE(back.trailer.has_value());
  std::remove(path.c_str());
}

TEST(CorpusFile, EmptyCorpusAndBadHeaders) {
  const std::string path = temp_name("hdr");
  // The smallest valid file: 4 magic bytes, then the word count and the document count in 4 bytes
  // each, both zero.
  write_all(path, std::string("CRP2\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(read_corpus_file(path).corpus, Corpus{});
  struct Case {
    std::string bytes;
    std::string message;
  };
  // A magic that is not UTF-8 is shown as "?". In the two word cases 0xc3 opens a two-byte
  // sequence: followed by 0x28, which cannot continue it, the word is invalid, while at the end of
  // the word it is incomplete.
  const Case cases[] = {
      {"ABCDxxxxxxxx",
       "unrecognised corpus format (got ABCD, expected CRP2). Re-run preprocess to regenerate the corpus file."},
      {"\xff\xfe\xfd\xfcxxxxxxxx",
       "unrecognised corpus format (got ?, expected CRP2). Re-run preprocess to regenerate the corpus file."},
      {"CR", "failed to fill whole buffer"},
      // V = 1, a word of length 2 whose bytes are not UTF-8.
      {std::string("CRP2\1\0\0\0\0\0\0\0\2\0\xc3\x28", 16) + std::string(8, '\0'),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {std::string("CRP2\1\0\0\0\0\0\0\0\1\0\xc3", 15) + std::string(8, '\0'),
       "incomplete utf-8 byte sequence from index 0"},
      // D = 4 billion documents in a 12-byte file: no huge reservation, just a short read.
      {std::string("CRP2\0\0\0\0\xff\xff\xff\xff", 12), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    write_all(path, c.bytes);
    try {
      read_corpus_file(path);
      // Reached only if the read returns; the catch below does not hide this failure, because
      // ADD_FAILURE records it without throwing.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::OSError);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::remove(path.c_str());
}

TEST(CorpusFile, TrailerProblemsAreReportedNotRaised) {
  const std::string path = temp_name("trl");
  write_corpus_file(path, sample(), nullptr);
  const std::string body = read_all(path);
  // Both end bytes are nonzero, so the length is enormous in either byte order and far beyond the
  // file size.
  std::string len(8, '\0');
  len[0] = '\x7f';
  len[7] = '\x01';
  write_all(path, body + len + "MRVAMET1");
  // The read must not throw: the bad length leaves the trailer unset and the reason in
  // trailer_error.
  CorpusFileContents c = read_corpus_file(path);
  EXPECT_FALSE(c.trailer.has_value());
  EXPECT_EQ(c.trailer_error, "metadata trailer length exceeds file size");
  std::remove(path.c_str());
}

TEST(CorpusFile, OutOfRangeIdIsRejected) {
  const std::string path = temp_name("id");
  // V = 1 ("ab"), D = 1 with one token id 1.
  std::string bytes("CRP2\1\0\0\0\1\0\0\0\2\0ab\1\0\0\0\1\0\0\0\0\0\0\0\1\0\0\0\1\0\0\0", 36);
  // The last 4 bytes hold the token id. With one word the only valid id is 0, so 1 is just past
  // the end.
  write_all(path, bytes);
  try {
    read_corpus_file(path);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The bytes can be read in full, only their meaning is wrong, hence ValueError and not the
    // OSError of a short file.
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_NE(std::string(e.what()).find("word id 1"), std::string::npos);
  }
  std::remove(path.c_str());
}

TEST(CorpusFile, EveryTruncationAndRandomCorruptionFailsCleanly) {
  const std::string path = temp_name("fuzz");
  write_corpus_file(path, sample(), nullptr);
  const std::string good = read_all(path);
  // The sample is written without a trailer, so every byte belongs to the body and any shorter
  // prefix must fail, including the empty file at n = 0.
  for (std::size_t n = 0; n < good.size(); ++n) {
    write_all(path, good.substr(0, n));
    try {
      read_corpus_file(path);
      ADD_FAILURE() << "truncated at " << n << " loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::OSError) << n;
    }
  }
  // A fixed seed gives the same damaged files on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    std::string bad = good;
    // Between 1 and 4 single-bit flips per trial. Two flips may hit the same bit and cancel, which
    // is one more reason the helper accepts a valid load.
    const int flips = 1 + trial % 4;
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
    write_all(path, bad);
    expect_clean_failure_or_valid(path);
  }
  std::remove(path.c_str());
}

TEST(CorpusFile, LimitsAreValueErrorsAndFailedSavesKeepTheOldFile) {
  const std::string path = temp_name("lim");
  const Corpus good = sample();
  write_corpus_file(path, good, nullptr);
  const std::string before = read_all(path);
  Corpus big = good;
  // Word lengths are stored in 2 bytes, so 65535 is the limit and 70000 cannot be written.
  big.vocabulary[0] = std::string(70000, 'x');
  try {
    write_corpus_file(path, big, nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_NE(std::string(e.what()).find("65535"), std::string::npos);
  }
  // The rejected save must leave the earlier file byte for byte as it was.
  EXPECT_EQ(read_all(path), before);
  try {
    write_corpus_file("/nonexistent-dir/x.crp", good, nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
    // Error number 2 means no such file or directory, here because the target directory does not
    // exist.
    EXPECT_NE(std::string(e.what()).find("(os error 2)"), std::string::npos);
  }
  std::remove(path.c_str());
}

}  // namespace corpus_file_test
