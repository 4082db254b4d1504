// Document inputs of model methods: a Corpus or a list of token lists.
//
//   Corpus corpus = corpus_arg(data, "fit");          // fit(data, ...)
//   auto ids = docs_to_vocab_ids(data, vocabulary);   // transform(data, ...)
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/corpus/builder.hpp"
#include "core/corpus/corpus.hpp"
#include "core/corpus/lookup.hpp"
#include "python/corpus/corpus.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace nb = nanobind;

using TokenLists = std::vector<std::vector<std::string>>;

// A deep copy of a Corpus argument's record, or nullopt when `obj` is not a Corpus.
// A Corpus held exclusively (only re-entrant code can cause it) raises RuntimeError
// "Already mutably borrowed". After return no access to the Python object is held.
std::optional<CorpusObject> clone_corpus_arg(nb::handle obj);

// The record of a Corpus argument shared instead of copied (nullptr when `obj` is not a
// Corpus): a Corpus's record never changes once made, and the pointer keeps the Python object
// alive through a reference it gives up, taking the interpreter lock, with its last owner.
// The borrow check is clone_corpus_arg's.
std::shared_ptr<const Corpus> shared_corpus_arg(nb::handle obj);

// A sequence (not str) of sequences (not str) of str, converted to native strings; TypeError
// "argument '{name}': ..." otherwise, followed by "; {expected}" when `expected` says what the
// argument holds (a flat list of labels in place of one list per document, say).
TokenLists to_token_lists(std::string_view name, nb::handle value, std::string_view expected = {});

// A documents argument checked as to_token_lists checks it (the same errors, in the same order)
// but not copied: its lists of token strings are held as they are (any other sequence of
// tokens as a new list of the same strings) and read again, one document at a time, while a
// corpus is built from them, so the input is never held twice over. Needs the interpreter lock
// for its whole life. A token that is no longer a str when it is read (Python code that ran in
// between changed a list) raises the conversion's TypeError.
class DocumentLists {
 public:
  DocumentLists(std::string_view name, nb::handle value, std::string_view expected = {});
  std::size_t size() const { return docs_.size(); }
  // The number of tokens the documents hold.
  std::uint64_t num_tokens() const { return num_tokens_; }
  // emit(token) for every token of document d, in order, as a view of its UTF-8 form.
  void tokens(std::size_t d, const EmitToken& emit) const;
  // The build of a corpus from the documents (build_corpus over tokens()), polled for Ctrl-C
  // when `options` name no Progress of their own.
  BuiltCorpus build(const BuildOptions& options) const;

 private:
  std::string name_, expected_;
  std::vector<nb::object> docs_;  // each a list
  std::uint64_t num_tokens_ = 0;
};

// build_corpus of native token lists, polled for Ctrl-C when `options` name no Progress.
BuiltCorpus build_token_lists(TokenLists&& docs, const BuildOptions& options = {});

// ValueError "fit() expects a Corpus or a list of token lists".
[[noreturn]] void fit_input_error();

// Runs `extract`; a conversion failure (a Python error or a TypeError) becomes ValueError
// `message`, for inputs whose own message says what was expected.
template <class F>
auto extract_or(F&& extract, const std::string& message) -> decltype(extract()) {
  try {
    return extract();
  } catch (nb::python_error& e) {
    pass_interrupts(e);
  } catch (Error& e) {
    if (e.kind() != ErrorKind::TypeError) throw;
  }
  throw_value_error(message);
}

// The documents of a corpus as lists of their words.
TokenLists corpus_words(const Corpus& corpus);

// The documents of `data` for a method such as fit: a copy of a Corpus's record, or token
// lists built into a corpus with every non-empty token a word and every document kept.
// Anything else is ValueError "{method}() expects a Corpus or a list of token lists".
Corpus corpus_arg(nb::handle data, std::string_view method = "fit");

// corpus_arg for a fit that needs documents: a corpus without documents is ValueError "corpus
// contains no documents" (an empty list of documents gets the builder's "no words" first).
Corpus nonempty_corpus_arg(nb::handle data);

// nonempty_corpus_arg where an empty list of documents, too, is "corpus contains no documents".
Corpus training_corpus_arg(nb::handle data);

// The documents of `data` as token lists: a Corpus turned back into words through its own
// vocabulary, or token lists as given. Anything else is ValueError "{method}() expects a Corpus
// or a list of token lists".
TokenLists token_lists_arg(nb::handle data, std::string_view method);
// The same with ValueError `message` for anything else.
TokenLists token_lists_or(nb::handle data, const std::string& message);

// Word-id lists of `data` (a Corpus, whose words are matched by text, or token lists) over a
// fitted model's vocabulary; one list per input document, unknown tokens dropped. Each token
// is looked up as given first and, when that fails, by its full Unicode lower-case form: a
// model fitted on lower-cased text matches "Apple" as "apple", and a model whose vocabulary
// kept capitals (fits keep tokens as given) still matches its own words. When a term occurs
// twice in `vocabulary` the later position wins. With TokenLookup::Exact tokens match only as
// given. Anything but a Corpus or token lists is ValueError `message`. `num_tokens`, when
// given, receives the number of tokens read (known and unknown).
std::vector<std::vector<std::uint32_t>> docs_to_vocab_ids(
    nb::handle data, const std::vector<std::string>& vocabulary,
    TokenLookup lookup = TokenLookup::ExactThenLowercase,
    const std::string& message = "transform() expects a Corpus or a list of token lists",
    std::uint64_t* num_tokens = nullptr);

// docs_to_vocab_ids with every token matched exactly as written and the ValueError "expected
// a Corpus or a list of token lists (list[list[str]])".
std::vector<std::vector<std::uint32_t>> docs_to_vocab_ids_exact(nb::handle data,
                                                                const std::vector<std::string>& vocabulary,
                                                                std::uint64_t* num_tokens = nullptr);

// The inputs of a fit on word embeddings: `word_embeddings` (one row per vocabulary word), a
// vocabulary of at least `num_topics` words, the documents' tokens on that vocabulary (every
// token in it), and a given Corpus's own names and labels in place of the generated ones.
struct EmbeddedCorpus {
  Matrix word_embeddings;
  Corpus corpus;
};
EmbeddedCorpus embedded_training_corpus(nb::handle word_embeddings, const TokenLists& tokens,
                                        const std::vector<std::string>& vocabulary, std::size_t num_topics,
                                        std::optional<CorpusObject>& given);

// The documents of a fit as token lists (a Corpus turned back into words through its own
// vocabulary) and a copy of the Corpus when one was given, whose names and labels
// embedded_training_corpus carries over. Anything else is ValueError "fit() expects a Corpus
// or a list of token lists"; given_documents_or raises `message` instead (token_lists_or keeps
// only the tokens).
struct GivenDocuments {
  TokenLists tokens;
  std::optional<CorpusObject> corpus;
};
GivenDocuments given_documents_arg(nb::handle data);
GivenDocuments given_documents_or(nb::handle data, const std::string& message);

}  // namespace merova::py
