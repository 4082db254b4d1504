/*
 * Renders a fitted LDA's two estimate matrices as tab-separated text. Each table is built whole in
 * memory, after its shape and names are checked, and only then handed to the atomic file writer,
 * so a refused name or a mismatched shape throws before the target path is touched.
 */
#include "models/lda/exports.hpp"

#include <cstdio>
#include <span>

#include "core/base/error.hpp"
#include "core/base/file_io.hpp"
#include "core/base/format.hpp"
#include "models/lda/lda_state.hpp"

namespace merova {

namespace {

void check_field(const char* what, const std::string& value) {
  if (value.find_first_of("\t\n\r") != std::string::npos)
    throw_value_error(fmt("{} {} contains a tab or a line break and cannot be written to a tab-separated file", what,
                          quote_escaped(value)));
}

void append_fixed8(std::string& out, double value) {
  // Room for the widest finite double: a sign, 309 integer digits, the point and 8 decimals make
  // 319 characters, 320 with the terminator.
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.8f", value);
  out.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

void write_text(const std::string& path, const std::string& text) {
  write_file_atomically(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                            text.size()));
}

}  // namespace

std::string doc_topic_table(const LdaState& s) {
  const Corpus& c = lda_corpus(s);
  const Matrix& dt = lda_doc_topic(s);
  const std::size_t d = c.docs.size(), k = s.settings.num_topics;
  // The loops below index flat arrays by D and K without further checks, so every extent must
  // agree first.
  if (dt.rows != d || dt.cols != k || c.doc_names.size() != d || c.doc_labels.size() != d)
    throw_runtime_error("the model's document table does not match its training corpus; refit the model");
  bool labels = false;
  for (std::size_t j = 0; j < d; ++j) {
    check_field("document name", c.doc_names[j]);
    check_field("document label", c.doc_labels[j]);
    // One non-empty label is enough to give the table a label column; unlabeled documents then get
    // an empty field, which keeps the columns aligned.
    labels = labels || !c.doc_labels[j].empty();
  }
  std::string out = "doc";
  if (labels) out += "\tlabel";
  if (d > 0)
    for (std::size_t t = 0; t < k; ++t) out += fmt("\ttopic_{}", t);
  out += '\n';
  for (std::size_t j = 0; j < d; ++j) {
    out += c.doc_names[j];
    if (labels) {
      out += '\t';
      out += c.doc_labels[j];
    }
    for (std::size_t t = 0; t < k; ++t) {
      out += '\t';
      // Rows lie one after another: with K = 3, topic 1 of document 2 is data[7].
      append_fixed8(out, dt.data[j * k + t]);
    }
    out += '\n';
  }
  return out;
}

std::string topic_word_table(const LdaState& s) {
  const Corpus& c = lda_corpus(s);
  const Matrix& tw = lda_topic_word(s);
  const std::size_t v = c.vocabulary.size(), k = s.settings.num_topics;
  if (tw.rows != k || tw.cols != v)
    throw_runtime_error("the model's topic-word table does not match its training vocabulary; refit the model");
  for (const std::string& word : c.vocabulary) check_field("word", word);
  std::string out = "topic\tword\tprobability\n";
  // 24 bytes a line is an estimate: topic 0, a four-letter word and 0.12345678 take 18 with
  // separators. Longer words only make the string grow again.
  out.reserve(out.size() + k * v * 24);
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w) {
      out += std::to_string(t);
      out += '\t';
      out += c.vocabulary[w];
      out += '\t';
      append_fixed8(out, tw.data[t * v + w]);
      out += '\n';
    }
  return out;
}

void save_doc_topic_file(const std::string& path, const LdaState& s) { write_text(path, doc_topic_table(s)); }
void save_topic_word_file(const std::string& path, const LdaState& s) { write_text(path, topic_word_table(s)); }

}  // namespace merova
