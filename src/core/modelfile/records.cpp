/*
 * Checks a decoded Corpus for agreement between its parts, stopping at the first mismatch.
 */
#include "core/modelfile/records.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const Corpus& c) {
  const std::size_t v = c.vocabulary.size();
  const std::size_t d = c.docs.size();
  // With 2^32 words the largest id is 4294967295, which still fits the std::uint32_t ids in docs.
  if (v > (std::uint64_t{1} << 32)) invalid_model_file(fmt("corpus vocabulary has {} words (at most 4294967296)", v));
  expect_length("corpus doc_names", c.doc_names.size(), d);
  expect_length("corpus doc_labels", c.doc_labels.size(), d);
  expect_length("corpus doc_freqs", c.doc_freqs.size(), v);
  expect_length("corpus word_counts", c.word_counts.size(), v);
  // Ids run from 0 to v - 1, so an empty vocabulary admits only empty documents.
  for (std::size_t j = 0; j < d; ++j)
    for (std::uint32_t id : c.docs[j])
      if (id >= v) invalid_model_file(fmt("corpus document {} holds word id {} (vocabulary has {} words)", j, id, v));
}

}  // namespace merova
