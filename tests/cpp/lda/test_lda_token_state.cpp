// Token-state files: the exact text and gzip framing that save writes, the wider grammar the
// reader accepts, and its refusals of malformed or hostile files.
#include <gtest/gtest.h>

#include <string>

#include "core/base/error.hpp"
#include "core/base/progress.hpp"
#include "lda_fixtures.hpp"
#include "models/lda/lda_fit.hpp"
#include "models/lda/token_state.hpp"

namespace merova::lda_token_state_test {
namespace {

// A view without a copy: the string has to outlive the span. A temporary passed within a single
// call expression lives long enough.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns the message for the caller to compare. A wrong error kind is recorded as a test failure
// here, but the message is still returned.
std::string read_error(const std::string& text, ErrorKind kind = ErrorKind::ValueError) {
  try {
    read_lda_state(bytes_of(text));
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  return "<no error>";
}

LdaState fitted() {
  LdaSettings st;
  st.num_topics = 3;
  LdaFitOptions o;
  o.iters = 20;
  o.num_samples = 1;
  NoProgress none;
  auto corpus = std::make_shared<const Corpus>(testing::planted_corpus(3, 5, 8, 12));
  return fit_lda(lda_fit_corpus(std::move(corpus), st), st, o, none);
}

TEST(TokenState, WritesTheDocumentedTextAndGzipHeader) {
  LdaState s = fitted();
  // The values must print in their shortest form: 5 without a decimal point, 0.1 without trailing
  // digits.
  s.topic_model->alpha = {0.1, 0.25, 5};
  // An empty name would leave a gap between two separators, so it is written as NA.
  testing::own_corpus(s).doc_names[1] = "";
  const std::string text = lda_state_text(s);
  EXPECT_EQ(text.substr(0, text.find('\n')), "#doc source pos typeindex type topic");
  EXPECT_NE(text.find("\n#alpha : 0.1 0.25 5\n#beta : 0.01\n0 doc_0 0 "), std::string::npos);
  EXPECT_NE(text.find("\n1 NA 0 "), std::string::npos);
  const auto gz = gzip_compress(text);
  const std::vector<std::uint8_t> header(gz.begin(), gz.begin() + 10);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff}));
  EXPECT_EQ(gzip_decompress(gz), text);
}

TEST(TokenState, RoundTripRebuildsTheState) {
  const LdaState s = fitted();
  const LdaState back = read_lda_state(gzip_compress(lda_state_text(s)));
  EXPECT_EQ(back.topic_model->assignments, s.topic_model->assignments);
  // Exact equality holds only if the text carries enough digits to restore each double.
  EXPECT_EQ(back.topic_model->alpha, s.topic_model->alpha);
  EXPECT_EQ(back.corpus->docs, s.corpus->docs);
  EXPECT_EQ(back.corpus->doc_names, s.corpus->doc_names);
  EXPECT_EQ(back.topic_model->word_topics, s.topic_model->word_topics);
  testing::expect_consistent(*back.topic_model, back.corpus->docs);
  EXPECT_NO_THROW(validate_record(back));
}

TEST(TokenState, ReadsTheWiderGrammar) {
  const LdaState s = read_lda_state(bytes_of(
      "# comment\r\n7\tb\t1\t2\tz\t1\r\n\n3 a 5 0 x 4\n3 a 2 1 y 0\n7 NA 0 0 x 1\n3 a 2 2 q 2 extra"));
  EXPECT_EQ(s.settings.num_topics, 5u);  // no alpha line: largest topic + 1
  EXPECT_EQ(s.topic_model->alpha, std::vector<double>(5, 1.0));
  EXPECT_EQ(s.settings.beta, 0.01);
  // Type index 2 is spelled z in the first row and q in the last, and q is the spelling that is
  // kept.
  EXPECT_EQ(s.corpus->vocabulary, (std::vector<std::string>{"x", "y", "q"}));
  EXPECT_EQ(s.corpus->doc_names, (std::vector<std::string>{"a", "b"}));  // first row decides
  // Source 3 becomes document 0 although source 7 comes first in the text. Its rows have positions
  // 5, 2 and 2, so y and q keep their file order and x goes last: words 1, 2, 0 with topics 0, 2,
  // 4.
  EXPECT_EQ(s.corpus->docs, (std::vector<DocIds>{{1, 2, 0}, {0, 2}}));     // by pos, stable
  EXPECT_EQ(s.topic_model->assignments, (std::vector<DocIds>{{0, 2, 4}, {1, 1}}));
  // With no named row at all, the name is built from the source number.
  const LdaState na = read_lda_state(bytes_of("9 NA 0 0 x 0\n"));
  EXPECT_EQ(na.corpus->doc_names, std::vector<std::string>{"doc_9"});
}

TEST(TokenState, RefusesMalformedFilesWithTheirLine) {
  EXPECT_EQ(read_error("#alpha : 1\n0 a 0 0 x\n"), "malformed state row: 0 a 0 0 x (line 2)");
  EXPECT_EQ(read_error("0 a 0 0 x -1\n"), "malformed state row: 0 a 0 0 x -1 (line 1)");
  // 4294967296 is 2^32, one more than a 32-bit topic id can hold.
  EXPECT_EQ(read_error("0 a 0 0 x 4294967296\n"), "malformed state row: 0 a 0 0 x 4294967296 (line 1)");
  EXPECT_EQ(read_error("# only\n\n"), "state file contains no token rows");
  // The alpha line fixes the number of topics, so two values allow only the ids 0 and 1.
  EXPECT_EQ(read_error("#alpha : 1 1\n0 a 0 0 x 2\n"), "document 0 has topic id 2 but the model has only 2 topics");
  EXPECT_EQ(read_error("#alpha : 1 nan\n0 a 0 0 x 0\n"),
            "state file line 1: alpha values must be finite and > 0, got NaN");
  EXPECT_EQ(read_error("#beta : 0\n0 a 0 0 x 0\n"), "state file line 1: beta must be finite and > 0, got 0");
  EXPECT_EQ(read_error("#beta : -inf\n0 a 0 0 x 0\n"), "state file line 1: beta must be finite and > 0, got -inf");
  EXPECT_EQ(read_error("ab\xff\n"), "invalid utf-8 sequence of 1 bytes from index 2");
  // One row cannot claim tables the file does not hold.
  EXPECT_NE(read_error("0 a 0 99999999999 x 0\n").find("line 1: typeindex"), std::string::npos);
  EXPECT_NE(read_error("0 a 0 0 x 2000000000\n").find("line 1: topic"), std::string::npos);
  // A broken gzip stream is an OSError.
  std::vector<std::uint8_t> gz = gzip_compress("0 a 0 0 x 0\n");
  // A gzip stream ends with a 4-byte checksum and a 4-byte length. The sixth byte from the end
  // lies in the checksum, so the compressed data still unpacks and only the final comparison
  // fails.
  gz[gz.size() - 6] ^= 0xff;
  EXPECT_THROW(
      {
        try {
          read_lda_state(gz);
        } catch (const Error& e) {
          EXPECT_EQ(e.kind(), ErrorKind::OSError);
          // Rethrown so that the surrounding EXPECT_THROW sees it after the kind has been checked.
          throw;
        }
      },
      Error);
}

TEST(TokenState, RefusesNamesTheFormatCannotCarry) {
  auto save_error = [](const LdaState& s) {
    try {
      lda_state_text(s);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  LdaState s = fitted();
  // Fields are separated by whitespace, so this name would read back as two fields.
  testing::own_corpus(s).doc_names[0] = "two words";
  EXPECT_NE(save_error(s).find("\"two words\""), std::string::npos);
  s = fitted();
  // Uses the word of the first token, which is certain to occur in a row. The message shows the
  // tab escaped.
  testing::own_corpus(s).vocabulary[s.corpus->docs[0][0]] = "a\tb";
  EXPECT_NE(save_error(s).find("\"a\\tb\""), std::string::npos);
  s = fitted();
  testing::own_corpus(s).vocabulary[s.corpus->docs[0][0]] = "";
  EXPECT_NE(save_error(s).find("is empty"), std::string::npos);
  s = fitted();
  // Leaves one assignment list fewer than there are documents, so the last document's tokens have
  // no topics to write.
  s.topic_model->assignments.pop_back();
  EXPECT_NE(save_error(s).find("covers"), std::string::npos);
}

}  // namespace
}  // namespace merova::lda_token_state_test
