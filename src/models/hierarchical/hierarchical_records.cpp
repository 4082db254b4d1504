/*
 * Compares the fields of a decoded record with one another and reports a mismatch through
 * invalid_model_file; the checks share no state.
 */
#include "models/hierarchical/hierarchical_records.hpp"

#include <cmath>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void expect_positive_finite(std::initializer_list<std::pair<std::string_view, double>> values) {
  // Infinity passes v > 0, so isfinite has to be tested as well; zero and NaN fail too.
  for (const auto& [name, v] : values)
    if (!(std::isfinite(v) && v > 0.0)) invalid_model_file(fmt("{} {} is not a positive finite number", name, v));
}

void check_estimates(std::string_view model, bool fitted, std::uint64_t num_topics, const Matrix* topic_word,
                     const Matrix* doc_topic, const Corpus* corpus, const std::vector<std::string>& topic_names) {
  if (fitted) {
    if (!corpus) invalid_model_file(fmt("a fitted {} has no training corpus", model));
    if (!topic_word || !doc_topic) invalid_model_file(fmt("a fitted {} has no topic_word or doc_topic", model));
  }
  if (!topic_names.empty()) expect_length("topic_names", topic_names.size(), num_topics);
  // Without a corpus the array's own column count stands in for V, so only its rows are
  // constrained: for 5 topics, 5 x 900 fits and 4 x 900 does not.
  if (topic_word)
    expect_saved_dims("topic_word", *topic_word, num_topics, corpus ? corpus->num_words() : topic_word->cols);
  if (doc_topic)
    expect_saved_dims("doc_topic", *doc_topic, corpus ? corpus->num_docs() : doc_topic->rows, num_topics);
}

void expect_sweep_order(const std::vector<std::uint64_t>& sweeps) {
  // Starting at 0 also refuses a first sweep of 0; in 10, 20, 20 the third entry fails because 20
  // <= 20.
  std::uint64_t last = 0;
  for (std::uint64_t s : sweeps) {
    if (s <= last)
      invalid_model_file(fmt("trace point at sweep {} follows sweep {} (sweeps increase from 1)", s, last));
    last = s;
  }
}

}  // namespace merova
