/*
 * Checks read_text_corpus, which reads a text file line by line, takes a name, label and text from
 * each line, splits the text into lower-case tokens and builds a pruned corpus. The helpers write
 * the content to a temporary file, read it with the given options and delete it again, so a test
 * needs only a string. Failures, including a bad token pattern, are expected as OSError.
 */
#include <gtest/gtest.h>

#include "support/errors.hpp"

#include <cstdio>
#include <fstream>

#include <unistd.h>

#include "core/base/error.hpp"
#include "core/corpus/text_reader.hpp"

namespace corpus_text_reader_test {

using namespace merova;
using Ids = std::vector<std::vector<std::uint32_t>>;
using Strings = std::vector<std::string>;

namespace {

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    // The counter separates files within one process and the process id separates processes.
    static int counter = 0;
    path = ::testing::TempDir() + "merova_text_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".txt";
    // The unnamed stream is destroyed at the end of this statement, so the content is on disk
    // before anyone opens the path.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

Corpus read(const std::string& content, TextCorpusOptions o = {}) {
  TempFile f(content);
  return read_text_corpus(f.path, o);
}

// Columns count from 0: id, label, text. Passing nullopt means the file has no label column, but
// the text column stays at 2 until the caller moves it.
TextCorpusOptions tsv(std::optional<std::uint64_t> label = 1) {
  TextCorpusOptions o;
  o.format.tsv = true;
  o.format.id_column = 0;
  o.format.label_column = label;
  o.format.text_column = 2;
  return o;
}

// With a path given, the content is ignored and no temporary file is made, which is how missing
// files are tested.
std::string os_error(const std::string& content, const TextCorpusOptions& o, const char* path = nullptr) {
  return merova::test_support::error_message_of(ErrorKind::OSError, [&] {
    if (path) read_text_corpus(path, o);
    else read(content, o);
  });
}

}  // namespace

TEST(TextReader, PlainLines) {
  Corpus c = read("red fox\n\nblue sky\r\na b\nThe the\n");
  // Default names use the line number, not the count of kept documents, so skipped lines leave
  // gaps. "a b" gives no tokens under the default pattern, hence no doc_3, and "The the" becomes
  // one word counted twice.
  EXPECT_EQ(c.doc_names, (Strings{"doc_0", "doc_2", "doc_4"}));
  EXPECT_EQ(c.vocabulary, (Strings{"red", "fox", "blue", "sky", "the"}));
  EXPECT_EQ(c.docs, (Ids{{0, 1}, {2, 3}, {4, 4}}));
  EXPECT_EQ(c.doc_freqs, (std::vector<std::uint32_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(c.word_counts, (std::vector<std::uint32_t>{1, 1, 1, 1, 2}));
  EXPECT_EQ(read("").num_docs(), 0u);
  EXPECT_EQ(read("\n  \n\t\n").num_words(), 0u);
  EXPECT_EQ(read("one\rtwo\r").num_docs(), 1u);  // a lone CR does not end a line
  EXPECT_EQ(read("last line without end").num_docs(), 1u);
}

TEST(TextReader, PlainWithIdField) {
  TextCorpusOptions o;
  o.format.id_field = true;
  Corpus c = read("d17  The cat sat\nalone\n\xef\xbb\xbfid2 word\n", o);
  // A line with a single field is treated as text and gets its default name. A byte order mark in
  // front of an id stays part of that name.
  EXPECT_EQ(c.doc_names, (Strings{"d17", "doc_1", "\xef\xbb\xbfid2"}));
  EXPECT_EQ(c.vocabulary, (Strings{"the", "cat", "sat", "alone", "word"}));
}

TEST(TextReader, TsvColumnsAndSkippedLines) {
  ::testing::internal::CaptureStderr();
  // Only the first line is usable. The others have two columns, an empty id and an empty text, and
  // all three are counted in the same warning.
  Corpus c = read("id1\tpos\tGood film\nid2\tneg\n\tpos\ttext\nid\tpos\t\n", tsv());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Warning: skipped 3 lines with too few columns\n");
  EXPECT_EQ(c.doc_names, (Strings{"id1"}));
  EXPECT_EQ(c.doc_labels, (Strings{"pos"}));
  EXPECT_EQ(c.vocabulary, (Strings{"good", "film"}));
  TextCorpusOptions no_label = tsv(std::nullopt);
  no_label.format.text_column = 1;
  c = read("a1\tSome words\n", no_label);
  EXPECT_EQ(c.doc_labels, (Strings{""}));
  EXPECT_EQ(c.vocabulary, (Strings{"some", "words"}));
}

TEST(TextReader, PruningStopWordsAndPatterns) {
  TextCorpusOptions o;
  // "common" is in all three lines, more than half, so it is removed. The third line is then empty
  // and dropped.
  o.max_doc_fraction = 0.5;
  Corpus c = read("common rare\ncommon other\ncommon\n", o);
  EXPECT_EQ(c.vocabulary, (Strings{"rare", "other"}));
  EXPECT_EQ(c.docs, (Ids{{0}, {1}}));
  EXPECT_EQ(c.doc_names, (Strings{"doc_0", "doc_1"}));
  EXPECT_EQ(c.word_counts, (std::vector<std::uint32_t>{1, 1}));
  TextCorpusOptions stop;
  stop.stopwords = {"the"};
  EXPECT_EQ(read("the the\nthe cat\n", stop).doc_names, (Strings{"doc_1"}));
  TextCorpusOptions empty_match;
  // This pattern can match nothing at all, and it runs before lower-casing: at "H" it yields an
  // empty token, then "ello". Unlike build_corpus, the reader keeps the empty token as a word.
  empty_match.token_regex = "[a-z]*";
  EXPECT_EQ(read("Hello world\n", empty_match).vocabulary, (Strings{"", "ello", "world"}));
}

TEST(TextReader, Errors) {
  TextCorpusOptions bad_regex;
  bad_regex.token_regex = "(";
  // Both the pattern and the path are bad, and the pattern error wins, so the pattern is compiled
  // before the file is opened.
  EXPECT_EQ(os_error("", bad_regex, "/no/such/file").rfind("regex parse error:", 0), 0u);
  EXPECT_NE(os_error("", {}, "/no/such/file").find("(os error 2)"), std::string::npos);
  // One invalid byte on the second line fails the whole read, and the good first line is not
  // returned.
  EXPECT_EQ(os_error("good line\nbad \xff line\n", {}), "stream did not contain valid UTF-8");
}

}  // namespace corpus_text_reader_test
