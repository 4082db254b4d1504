// The Python `Corpus` object: the core record plus what only the Python side needs (input
// positions of the kept documents, user metadata, the filtering settings it was built with).
// Model classes read a Corpus argument through frame/documents.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/corpus/tokenizer.hpp"
#include "python/frame/borrow.hpp"

namespace merova::py {

namespace nb = nanobind;

// The vocabulary-filtering settings a corpus was built with.
struct CorpusPreprocessing {
  std::uint32_t min_doc_freq = 1;
  double max_doc_fraction = 1.0;
  std::uint32_t min_cf = 0;
  std::uint64_t rm_top = 0;
  std::optional<std::uint64_t> max_features;
  bool vocabulary = false;  // pinned to a given term list
};

// Everything one Python Corpus owns. Copying it (with the interpreter lock held) is a deep copy
// of the record and a new reference to the metadata.
struct CorpusObject {
  Corpus core;
  std::vector<std::uint64_t> kept_indices;
  nb::object metadata;  // invalid or None: no metadata
  std::optional<CorpusPreprocessing> preprocessing;
};

// The C++ object behind a Python Corpus. Immutable after creation except `metadata`, which the
// setter changes under an exclusive borrow; readers hold shared borrows.
struct PyCorpus {
  CorpusObject obj;
  mutable BorrowFlag flag;

  explicit PyCorpus(CorpusObject&& o) : obj(std::move(o)) {}
  PyCorpus(PyCorpus&& other) noexcept : obj(std::move(other.obj)) {}
};

// A new Python Corpus holding `o`.
nb::object corpus_into_py(CorpusObject&& o);

// The Python `stopwords` argument as a set: None or absent -> empty; a str names a list of
// the host package (merova.stopwords(name)); any other iterable gives its str items as they
// are. Exceptions raised on the way propagate; a non-str item is TypeError.
StopwordSet resolve_stopwords(nb::handle stopwords);

}  // namespace merova::py
