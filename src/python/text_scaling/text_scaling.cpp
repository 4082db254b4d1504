/*
 * Converts Python arguments into the plain C++ values that the scaling fits work on, and positions
 * back into arrays. Documents become token lists with parallel names, and document_authors then
 * maps those documents to authors, either by label or one by one. The label and dict converters
 * use the Python C API directly, so they need the interpreter lock and must pass on errors already
 * set there.
 */
#include "python/text_scaling/text_scaling.hpp"

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/progress.hpp"

namespace merova::py {

NamedDocuments named_documents(nb::handle data) {
  NamedDocuments out;
  if (auto copy = clone_corpus_arg(data)) {
    // The words are extracted before the names are moved out. The move takes them from a clone, so
    // the caller's Corpus keeps its own.
    out.docs = corpus_words(copy->core);
    out.names = std::move(copy->core.doc_names);
  } else {
    out.docs =
        extract_or([&] { return to_token_lists("data", data); }, "fit() expects a Corpus or a list of token lists");
    out.names.reserve(out.docs.size());
    for (std::size_t d = 0; d < out.docs.size(); ++d) out.names.push_back("doc_" + std::to_string(d));
  }
  if (out.docs.empty()) throw_value_error("data contains no documents");
  return out;
}

NamedDocuments named_documents_of(const CallSite&, nb::handle data) { return named_documents(data); }

LabelIndex document_authors(const std::optional<std::vector<std::string>>& group,
                            const std::vector<std::string>& doc_names) {
  const std::size_t num_docs = doc_names.size();
  if (group) {
    if (group->size() != num_docs)
      throw_value_error(fmt("group must have length num_docs ({}), got {}", num_docs, group->size()));
    PyProgress interrupts;  // a label per document
    return index_labels(*group, &interrupts);
  }
  LabelIndex authors;
  authors.names = doc_names;
  authors.index.resize(num_docs);
  // Documents with equal names stay separate authors here, whereas equal group labels are merged.
  for (std::size_t d = 0; d < num_docs; ++d) authors.index[d] = d;
  return authors;
}

std::vector<std::string> parse_label_sequence(nb::handle value, std::string_view name) {
  // The empty callback is never meant to do work: the call is made for its refusal of a str, which
  // would otherwise be iterated letter by letter.
  if (PyUnicode_Check(value.ptr())) for_each_item(name, value, [](nb::handle) {});  // refuses a str
  nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
  if (!it.is_valid()) {
    // Only a TypeError means the value is not iterable; other errors, such as one raised inside
    // __iter__, reach the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    throw_value_error(std::string(name) + " must be a sequence of labels");
  }
  std::vector<std::string> labels;
  // A null result means either the end or a failure, which the check after the loop tells apart.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    // A missing label is refused, as the other label arguments refuse it, rather than read as
    // a speaker or domain named "None".
    if (item.is_none()) throw_type_error("argument '" + std::string(name) + "': " + cannot_convert(item, "PyString"));
    nb::object text = PyUnicode_Check(raw) ? item : nb::steal(PyObject_Str(raw));
    if (!text.is_valid()) throw nb::python_error();
    Py_ssize_t size = 0;
    // The bytes belong to text and are copied before it is released. The explicit size keeps
    // embedded null characters.
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) throw nb::python_error();
    labels.emplace_back(bytes, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return labels;
}

std::vector<std::pair<std::string, double>> to_label_values(std::string_view name, nb::handle value) {
  std::vector<std::pair<std::string, double>> out;
  if (!value.is_valid() || value.is_none()) return out;
  if (!PyDict_Check(value.ptr())) throw_type_error("argument '" + std::string(name) + "': " + cannot_convert(value, "PyDict"));
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item))
    out.emplace_back(to_string(name, key), to_f64(name, item));
  return out;
}

nb::object column_array(const std::vector<double>& values) {
  return new_numpy_array(values.data(), {values.size(), values.empty() ? std::size_t{0} : std::size_t{1}});
}


}  // namespace merova::py
