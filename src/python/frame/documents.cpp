#include "python/frame/documents.hpp"

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/corpus/lookup.hpp"
#include "python/frame/args.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/progress.hpp"

namespace merova::py {

std::optional<CorpusObject> clone_corpus_arg(nb::handle obj) {
  nb::gil_scoped_acquire locked;  // a no-op when the calling thread holds the lock
  if (!nb::isinstance<PyCorpus>(obj)) return std::nullopt;
  nb::object keep = nb::borrow(obj);
  const PyCorpus* p = nb::inst_ptr<PyCorpus>(obj);
  auto hold = p->flag.borrow();
  return CorpusObject(p->obj);
}

std::shared_ptr<const Corpus> shared_corpus_arg(nb::handle obj) {
  nb::gil_scoped_acquire locked;  // a no-op when the calling thread holds the lock
  if (!nb::isinstance<PyCorpus>(obj)) return nullptr;
  const PyCorpus* p = nb::inst_ptr<PyCorpus>(obj);
  auto hold = p->flag.borrow();
  std::shared_ptr<nb::object> owner(new nb::object(nb::borrow(obj)), [](nb::object* o) {
    nb::gil_scoped_acquire relock;
    delete o;
  });
  return std::shared_ptr<const Corpus>(owner, &p->obj.core);
}

namespace {

// The refusal of one conversion, with what the argument should hold when the caller says it.
[[noreturn]] void refuse(std::string_view name, const std::string& reason, std::string_view expected) {
  std::string message = "argument '" + std::string(name) + "': " + reason;
  if (!expected.empty()) message += "; " + std::string(expected);
  throw_type_error(message);
}

[[noreturn]] void not_a_sequence(std::string_view name, nb::handle h, std::string_view expected) {
  refuse(name, PyUnicode_Check(h.ptr()) ? "Can't extract `str` to `Vec`" : cannot_convert(h, "PySequence"), expected);
}

// The UTF-8 form of a token, or the conversion's TypeError when it is not a str.
std::string_view token_utf8(std::string_view name, PyObject* item, std::string_view expected) {
  if (!PyUnicode_Check(item)) refuse(name, cannot_convert(item, "PyString"), expected);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

TokenLists to_token_lists(std::string_view name, nb::handle value, std::string_view expected) {
  const DocumentLists lists(name, value, expected);
  // The native copy of the token lists (a string per token) and the corpus record built from
  // it must fit in memory before the copy is made: MemoryError naming the argument.
  MemoryPlan plan;
  plan.add(name, {lists.num_tokens()}, sizeof(std::string) + sizeof(std::uint32_t));
  plan.add(name, {static_cast<std::uint64_t>(lists.size())},
           sizeof(std::vector<std::string>) + sizeof(std::vector<std::uint32_t>) + 2 * sizeof(std::string) +
               sizeof(std::uint64_t));
  plan.check();
  PyProgress interrupts;  // a long copy stays stoppable (the lock is held throughout)
  PollBudget polls(interrupts);
  return translating_out_of_memory(name, "converting its token lists", [&] {
    TokenLists docs(lists.size());
    for (std::size_t d = 0; d < docs.size(); ++d) {
      polls.spend(1);
      lists.tokens(d, [&](std::string_view token) {
        polls.spend(4);
        docs[d].emplace_back(token);
      });
    }
    return docs;
  });
}

DocumentLists::DocumentLists(std::string_view name, nb::handle value, std::string_view expected)
    : name_(name), expected_(expected) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v) || !PySequence_Check(v)) not_a_sequence(name, value, expected);
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) throw nb::python_error();
  translating_out_of_memory(name, fmt("holding its {} documents", n),
                            [&] { docs_.reserve(static_cast<std::size_t>(n)); });
  PyProgress interrupts;  // a long check stays stoppable (the lock is held throughout)
  PollBudget polls(interrupts);
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object doc = nb::steal(PySequence_GetItem(v, i));
    if (!doc.is_valid()) throw nb::python_error();
    if (PyUnicode_Check(doc.ptr()) || !PySequence_Check(doc.ptr())) not_a_sequence(name, doc, expected);
    // Each token is checked as its conversion would check it: a str with a UTF-8 form (which
    // the str keeps, so reading it again costs nothing).
    auto check = [&](PyObject* item) { token_utf8(name, item, expected); };
    if (PyList_Check(doc.ptr())) {
      polls.spend(static_cast<std::uint64_t>(PyList_Size(doc.ptr())) * 4 + 1);
      for (Py_ssize_t k = 0; k < PyList_Size(doc.ptr()); ++k) {
        PyObject* item = PyList_GetItem(doc.ptr(), k);
        if (!item) throw nb::python_error();
        check(item);
      }
    } else {  // a tuple or another sequence: a new list of the same items, read as a sequence
      const Py_ssize_t m = PySequence_Size(doc.ptr());
      if (m < 0) throw nb::python_error();
      polls.spend(static_cast<std::uint64_t>(m) * 4 + 1);
      nb::object list = nb::steal(PyList_New(m));
      if (!list.is_valid()) throw nb::python_error();
      for (Py_ssize_t k = 0; k < m; ++k) {
        nb::object item = nb::steal(PySequence_GetItem(doc.ptr(), k));
        if (!item.is_valid()) throw nb::python_error();
        check(item.ptr());
        PyList_SetItem(list.ptr(), k, item.release().ptr());
      }
      doc = std::move(list);
    }
    num_tokens_ += static_cast<std::uint64_t>(PyList_Size(doc.ptr()));
    docs_.push_back(std::move(doc));
  }
}

void DocumentLists::tokens(std::size_t d, const EmitToken& emit) const {
  PyObject* doc = docs_.at(d).ptr();
  // The list is read as it is now; no Python code runs while it is read.
  for (Py_ssize_t k = 0; k < PyList_Size(doc); ++k) {
    PyObject* item = PyList_GetItem(doc, k);
    if (!item) throw nb::python_error();
    emit(token_utf8(name_, item, expected_));
  }
}

BuiltCorpus DocumentLists::build(const BuildOptions& options) const {
  PyProgress interrupts;
  BuildOptions o = options;
  if (!o.progress) o.progress = &interrupts;
  return build_corpus(docs_.size(), num_tokens_, [this](std::size_t d, const EmitToken& emit) { tokens(d, emit); }, o);
}

BuiltCorpus build_token_lists(TokenLists&& docs, const BuildOptions& options) {
  PyProgress interrupts;
  BuildOptions o = options;
  if (!o.progress) o.progress = &interrupts;
  return build_corpus(std::move(docs), o);
}

void fit_input_error() { throw_value_error("fit() expects a Corpus or a list of token lists"); }

TokenLists corpus_words(const Corpus& c) {
  PyProgress interrupts;  // a large corpus stays stoppable (the lock is held throughout)
  PollBudget polls(interrupts);
  TokenLists docs(c.docs.size());
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    polls.spend(4 * c.docs[d].size() + 1);
    docs[d].reserve(c.docs[d].size());
    for (std::uint32_t id : c.docs[d]) docs[d].push_back(c.vocabulary[id]);
  }
  return docs;
}

Corpus corpus_arg(nb::handle data, std::string_view method) {
  if (auto copy = clone_corpus_arg(data)) return std::move(copy->core);
  const std::string message = std::string(method) + "() expects a Corpus or a list of token lists";
  const DocumentLists docs = extract_or([&] { return DocumentLists("data", data); }, message);
  BuildOptions options;
  options.argument = "data";
  return docs.build(options).corpus;
}

namespace {
constexpr const char* kNoDocuments = "corpus contains no documents";
}  // namespace

Corpus nonempty_corpus_arg(nb::handle data) {
  Corpus corpus = corpus_arg(data, "fit");
  if (corpus.docs.empty()) throw_value_error(kNoDocuments);
  return corpus;
}

Corpus training_corpus_arg(nb::handle data) {
  PyObject* p = data.ptr();
  if (!nb::isinstance<PyCorpus>(data) && !PyUnicode_Check(p) && PySequence_Check(p)) {
    const Py_ssize_t n = PySequence_Size(p);
    if (n < 0) PyErr_Clear();
    if (n == 0) throw_value_error(kNoDocuments);
  }
  return nonempty_corpus_arg(data);
}

TokenLists token_lists_arg(nb::handle data, std::string_view method) {
  return token_lists_or(data, std::string(method) + "() expects a Corpus or a list of token lists");
}

TokenLists token_lists_or(nb::handle data, const std::string& message) {
  // A Corpus is matched by text; only its documents are read, so its record is not copied.
  if (auto corpus = shared_corpus_arg(data)) return corpus_words(*corpus);
  return extract_or([&] { return to_token_lists("data", data); }, message);
}

std::vector<std::vector<std::uint32_t>> docs_to_vocab_ids(nb::handle data, const std::vector<std::string>& vocabulary,
                                                          TokenLookup lookup, const std::string& message,
                                                          std::uint64_t* num_tokens) {
  PyProgress interrupts;
  // A Corpus's words are matched by text, each once (its record is shared, not copied).
  if (auto corpus = shared_corpus_arg(data)) {
    if (num_tokens) {
      *num_tokens = 0;
      for (const auto& doc : corpus->docs) *num_tokens += doc.size();
    }
    return translating_out_of_memory(
        "data", fmt("matching its {} documents to the vocabulary", corpus->docs.size()),
        [&] { return docs_to_ids(corpus->docs, corpus->vocabulary, vocabulary, lookup, &interrupts); });
  }
  // Token lists are looked up where they are, without a native copy of their strings.
  return extract_or(
      [&] {
        const DocumentLists docs("data", data);
        if (num_tokens) *num_tokens = docs.num_tokens();
        MemoryPlan plan;
        plan.add("data", {docs.num_tokens()}, sizeof(std::uint32_t));
        plan.add("data", {static_cast<std::uint64_t>(docs.size())}, sizeof(std::vector<std::uint32_t>));
        plan.check();
        return translating_out_of_memory("data", fmt("matching its {} documents to the vocabulary", docs.size()), [&] {
          return docs_to_ids(
              docs.size(), [&](std::size_t d, const EmitToken& emit) { docs.tokens(d, emit); }, vocabulary, lookup,
              &interrupts);
        });
      },
      message);
}

std::vector<std::vector<std::uint32_t>> docs_to_vocab_ids_exact(nb::handle data,
                                                                const std::vector<std::string>& vocabulary,
                                                                std::uint64_t* num_tokens) {
  return docs_to_vocab_ids(data, vocabulary, TokenLookup::Exact,
                           "expected a Corpus or a list of token lists (list[list[str]])", num_tokens);
}

EmbeddedCorpus embedded_training_corpus(nb::handle word_embeddings, const TokenLists& tokens,
                                        const std::vector<std::string>& vocabulary, std::size_t num_topics,
                                        std::optional<CorpusObject>& given) {
  EmbeddedCorpus out{word_embeddings_arg(word_embeddings, vocabulary.size()), {}};
  if (vocabulary.size() < num_topics) throw_value_error("vocabulary must have at least num_topics words");
  require_columns("word_embeddings", out.word_embeddings.cols);
  PyProgress interrupts;  // the lookups of a large corpus stay stoppable
  out.corpus = corpus_with_vocabulary(tokens, vocabulary, &interrupts);
  require_in_vocabulary_tokens(out.corpus.docs);
  if (given) {
    out.corpus.doc_names = std::move(given->core.doc_names);
    out.corpus.doc_labels = std::move(given->core.doc_labels);
  }
  return out;
}

GivenDocuments given_documents_or(nb::handle data, const std::string& message) {
  GivenDocuments out;
  out.corpus = clone_corpus_arg(data);
  if (out.corpus)
    out.tokens = corpus_words(out.corpus->core);
  else
    out.tokens = extract_or([&] { return to_token_lists("data", data); }, message);
  return out;
}

GivenDocuments given_documents_arg(nb::handle data) {
  return given_documents_or(data, "fit() expects a Corpus or a list of token lists");
}

}  // namespace merova::py
