// Shared helpers of the short-text model tests: a corpus from word-id lists and the message a
// record check refuses a record with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/corpus/corpus.hpp"

namespace merova::testing {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Words "w0" ... over `v` ids, documents "doc_0" ..., counts left at zero.
inline Corpus corpus_of(const Docs& docs, std::size_t v) {
  Corpus c;
  for (std::size_t w = 0; w < v; ++w) c.vocabulary.push_back("w" + std::to_string(w));
  c.docs = docs;
  for (std::size_t d = 0; d < docs.size(); ++d) c.doc_names.push_back("doc_" + std::to_string(d)), c.doc_labels.emplace_back();
  c.doc_freqs.assign(v, 0);
  c.word_counts.assign(v, 0);
  return c;
}

// The message of the error validate_record throws for `record`, or "<accepted>".
template <class Record>
std::string refusal_of(const Record& record) {
  try {
    validate_record(record);
  } catch (const Error& e) {
    return e.what();
  }
  return "<accepted>";
}

// refusal_of without the "not a valid merova model file: " in front.
template <class Record>
std::string refusal_detail_of(const Record& record) {
  const std::string message = refusal_of(record), prefix = "not a valid merova model file: ";
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace merova::testing
