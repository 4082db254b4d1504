/*
 * Checks how build_corpus turns tokenized documents into numbered words, per-word counts and a
 * list of surviving documents, and how corpus_with_vocabulary does the same against a given word
 * list. Most tests pass small documents whose ids and counts can be worked out by hand and compare
 * whole fields of the result. The two entry points differ on purpose in what they tolerate:
 * build_corpus drops emptied documents once words are filtered or pinned and rejects duplicate or
 * empty terms, while corpus_with_vocabulary keeps both.
 */
#include <gtest/gtest.h>

#include "support/errors.hpp"

#include <cmath>

#include "core/base/error.hpp"
#include "core/corpus/builder.hpp"

namespace corpus_builder_test {

using namespace merova;
using Docs = std::vector<std::vector<std::string>>;

namespace {

// The documents are taken by value so that they can be moved into build_corpus inside the lambda.
std::string value_error(Docs docs, const BuildOptions& o) {
  return merova::test_support::value_error_of([&] { build_corpus(std::move(docs), o); });
}

}  // namespace

TEST(BuildCorpus, FitSettingsKeepEveryDocumentAndNumberWordsByFirstAppearance) {
  // Ids follow first appearance: b = 0, a = 1, c = 2. doc_freqs counts documents and word_counts
  // counts tokens, so b, seen twice in one document, has 1 and 2. With default options the empty
  // document stays and keeps its index.
  auto b = build_corpus({{"b", "a", "b"}, {}, {"a", "c"}}, {});
  EXPECT_EQ(b.corpus.vocabulary, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(b.corpus.docs, (std::vector<std::vector<std::uint32_t>>{{0, 1, 0}, {}, {1, 2}}));
  EXPECT_EQ(b.corpus.doc_names, (std::vector<std::string>{"doc_0", "doc_1", "doc_2"}));
  EXPECT_EQ(b.corpus.doc_labels, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(b.corpus.doc_freqs, (std::vector<std::uint32_t>{1, 2, 1}));
  EXPECT_EQ(b.corpus.word_counts, (std::vector<std::uint32_t>{2, 2, 1}));
  EXPECT_EQ(b.kept_indices, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(BuildCorpus, PruningRenumbersAndDropsEmptiedDocuments) {
  BuildOptions o;
  // Only a occurs in two documents, so it survives and moves from id 1 to id 0. Document 1 has no
  // tokens left and is dropped; names, labels and kept_indices must all skip it together.
  o.min_doc_freq = 2;
  std::vector<std::string> names{"x", "y", "z"}, labels{"l0", "l1", "l2"};
  // The options hold pointers, so the vectors have to outlive the build_corpus call.
  o.doc_names = &names;
  o.doc_labels = &labels;
  auto b = build_corpus({{"b", "a", "b"}, {}, {"a", "c"}}, o);
  EXPECT_EQ(b.corpus.vocabulary, (std::vector<std::string>{"a"}));
  EXPECT_EQ(b.corpus.docs, (std::vector<std::vector<std::uint32_t>>{{0}, {0}}));
  EXPECT_EQ(b.corpus.doc_names, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(b.corpus.doc_labels, (std::vector<std::string>{"l0", "l2"}));
  EXPECT_EQ(b.corpus.doc_freqs, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(b.corpus.word_counts, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(b.kept_indices, (std::vector<std::uint64_t>{0, 2}));
}

TEST(BuildCorpus, FilterTable) {
  struct Case {
    const char* what;
    BuildOptions options;
    Docs docs;
    std::vector<std::string> vocabulary;
  };
  // a is in all 3 documents, above the limit of 2, and goes; b, in exactly 2, stays.
  BuildOptions half;
  half.max_doc_fraction = 0.5;  // 3 docs: df up to ceil(1.5) = 2
  // b and a both occur twice. b came first and has id 0, so it is the one removed.
  BuildOptions top1;
  top1.rm_top = 1;
  // Totals are x = 5, y = 3, z = 5, so y is cut. The survivors stay in id order.
  BuildOptions cap2;
  cap2.max_features = 2;
  // This limit counts tokens, not documents: a is in a single document but occurs twice, so it is
  // kept.
  BuildOptions cf2;
  cf2.min_cf = 2;
  BuildOptions stop;
  // Matching is case-sensitive both ways: "a" leaves "A" alone and "C" leaves "c" alone.
  StopwordSet sw{"a", "C"};
  stop.stopwords = &sw;
  BuildOptions nan_fraction;
  // A NaN limit lets no word through, so the build ends in the error for an empty vocabulary
  // instead of ignoring the filter.
  nan_fraction.max_doc_fraction = std::nan("");
  std::vector<Case> cases = {
      {"max_doc_fraction", half, {{"a", "b"}, {"a", "b"}, {"a", "c"}}, {"b", "c"}},
      {"rm_top ties go to the lower id", top1, {{"b", "a", "b"}, {}, {"a", "c"}}, {"a", "c"}},
      {"max_features by count then id", cap2, {{"x", "x", "x", "y", "z"}, {"x", "x", "y", "y", "z", "z", "z", "z"}},
       {"x", "z"}},
      {"min_cf", cf2, {{"a", "b", "a"}, {"c"}}, {"a"}},
      {"stop words are exact", stop, {{"a", "A", "c", "C"}}, {"A", "c"}},
      {"empty tokens are never words", {}, {{"", "x"}}, {"x"}},
  };
  // The reference is not const because each case gives up its documents by move.
  for (auto& c : cases) {
    auto b = build_corpus(std::move(c.docs), c.options);
    EXPECT_EQ(b.corpus.vocabulary, c.vocabulary) << c.what;
  }
  EXPECT_EQ(value_error({{"a"}}, nan_fraction),
            "corpus has no words after frequency filtering (min_doc_freq / rm_top too aggressive)");
}

TEST(BuildCorpus, PinnedVocabulary) {
  std::vector<std::string> vocab{"z", "a", "never"};
  BuildOptions o;
  o.vocabulary = &vocab;
  auto b = build_corpus({{"a", "q", "A"}, {"q"}, {"z", "a", "a"}}, o);
  // A pinned vocabulary comes back whole and in the given order, so "never" keeps its slot with
  // zero counts. "A" does not match "a", and unknown tokens vanish, which empties document 1 and
  // drops it. Default names use the original position, hence doc_2 for the second survivor.
  EXPECT_EQ(b.corpus.vocabulary, vocab);
  EXPECT_EQ(b.corpus.docs, (std::vector<std::vector<std::uint32_t>>{{1}, {0, 1, 1}}));
  EXPECT_EQ(b.corpus.doc_freqs, (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(b.corpus.word_counts, (std::vector<std::uint32_t>{1, 3, 0}));
  EXPECT_EQ(b.kept_indices, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(b.corpus.doc_names, (std::vector<std::string>{"doc_0", "doc_2"}));
}

TEST(BuildCorpus, ErrorsInOrder) {
  // The quoted term checks that a quote inside a word is escaped in the error message.
  std::vector<std::string> two{"n0", "n1"}, dup{"a", "a"}, empty_term{"a", ""}, none{}, quoted{"q\"x", "q\"x"};
  BuildOptions names2;
  names2.doc_names = &two;
  names2.vocabulary = &dup;  // also wrong, but the length check comes first
  BuildOptions labels2;
  labels2.doc_labels = &two;
  BuildOptions pin_dup, pin_empty, pin_none, pin_quote, pin_ok;
  pin_dup.vocabulary = &dup;
  pin_empty.vocabulary = &empty_term;
  pin_none.vocabulary = &none;
  pin_quote.vocabulary = &quoted;
  std::vector<std::string> ab{"a", "b"};
  pin_ok.vocabulary = &ab;
  EXPECT_EQ(value_error({{"a"}, {"b"}, {"c"}}, names2), "doc_names has 2 entries but there are 3 documents");
  EXPECT_EQ(value_error({{"a"}, {"b"}, {"c"}}, labels2), "doc_labels has 2 entries but there are 3 documents");
  EXPECT_EQ(value_error({{"a"}}, pin_dup), "vocabulary contains a duplicate term: \"a\"");
  EXPECT_EQ(value_error({{"a"}}, pin_quote), "vocabulary contains a duplicate term: \"q\\\"x\"");
  EXPECT_EQ(value_error({{"a"}}, pin_empty), "vocabulary contains an empty-string term");
  EXPECT_EQ(value_error({{"a"}}, pin_none), "vocabulary must not be empty");
  // Neither the unknown token nor the empty document leaves anything behind, and this has its own
  // message, separate from the one for an empty input.
  EXPECT_EQ(value_error({{"x"}, {}}, pin_ok), "no documents survived: none of the tokens matched the fixed vocabulary");
  EXPECT_EQ(value_error({}, {}), "corpus has no words after tokenization (all documents are empty)");
  // A document holding just an empty string counts as having no words, the same as no documents at
  // all.
  EXPECT_EQ(value_error({{}, {""}}, {}), "corpus has no words after tokenization (all documents are empty)");
}

TEST(CorpusWithVocabulary, ExactBytesLaterDuplicateWinsEmptyDocumentsStay) {
  const std::vector<std::string> vocab = {"Word", "word", "b", "word", ""};
  // "WORD" and "x" match nothing and disappear, but document 1 stays as an empty row. Here the
  // empty string is an ordinary term, so the "" token in the last document gets id 4.
  const Corpus c = corpus_with_vocabulary({{"word", "Word", "WORD", "x", "b", "word"}, {"x"}, {}, {"b", ""}}, vocab);
  EXPECT_EQ(c.vocabulary, vocab);
  // "word" takes its later position 3; position 1 never receives a token.
  EXPECT_EQ(c.docs, (std::vector<std::vector<std::uint32_t>>{{3, 0, 2, 3}, {}, {}, {2, 4}}));
  EXPECT_EQ(c.doc_names, (std::vector<std::string>{"doc_0", "doc_1", "doc_2", "doc_3"}));
  EXPECT_EQ(c.doc_labels, (std::vector<std::string>(4, "")));
  EXPECT_EQ(c.word_counts, (std::vector<std::uint32_t>{1, 0, 2, 2, 1}));
  EXPECT_EQ(c.doc_freqs, (std::vector<std::uint32_t>{1, 0, 2, 1, 1}));
  const Corpus none = corpus_with_vocabulary({}, vocab);
  EXPECT_TRUE(none.docs.empty() && none.doc_names.empty());
  // Without documents the counts still have one zero per vocabulary entry.
  EXPECT_EQ(none.word_counts, (std::vector<std::uint32_t>(5, 0)));
}

}  // namespace corpus_builder_test
