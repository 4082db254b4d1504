// Shared helpers of the short-text model tests: a corpus from word-id lists and the message a
// record check refuses a record with.
#pragma once

#include <gtest/gtest.h>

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
  // Appending (not "w" + ...) keeps GCC 12's -Wrestrict false positive on inlined string
  // concatenation away when `v` is a constant.
  for (std::size_t w = 0; w < v; ++w) c.vocabulary.push_back(std::string("w").append(std::to_string(w)));
  c.docs = docs;
  for (std::size_t d = 0; d < docs.size(); ++d)
    c.doc_names.push_back(std::string("doc_").append(std::to_string(d))), c.doc_labels.emplace_back();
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

// One edit of a valid record and the start of the detail its refusal must carry.
template <class Record>
struct RecordFault {
  void (*edit)(Record&);
  std::string message;
};

// `good` is accepted, and every fault's edited copy is refused with
// "not a valid merova model file: {message}...".
template <class Record>
void expect_refusals(const Record& good, const std::vector<RecordFault<Record>>& faults) {
  const std::string prefix = "not a valid merova model file: ";
  EXPECT_EQ(refusal_of(good), "<accepted>");
  for (const RecordFault<Record>& f : faults) {
    Record bad = good;
    f.edit(bad);
    EXPECT_EQ(refusal_of(bad).substr(0, prefix.size() + f.message.size()), prefix + f.message) << f.message;
  }
}

// refusal_of without the "not a valid merova model file: " in front.
template <class Record>
std::string refusal_detail_of(const Record& record) {
  const std::string message = refusal_of(record), prefix = "not a valid merova model file: ";
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace merova::testing
