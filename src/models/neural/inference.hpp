// Deterministic read-outs of a trained network: the topic proportions of documents (one
// encoder pass each with the running batch-norm statistics, no dropout, no noise, the
// posterior location mapped to the simplex by the prior's map) and the topic-word matrix
// (the row-wise softmax of the decoder weights). Nothing is drawn and nothing is cached, so
// a document's row depends only on the model and that document.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/neural/network_records.hpp"

namespace merova {

// One row of K proportions for each of the first min(docs, extra.rows) documents. `extra`
// holds each document's E extra values (features or embedding); Bow networks ignore it.
// Documents are word ids below V. Blocks of documents run on the team of `num_threads`
// (0: the process default); the rows do not depend on its size. The calling thread polls
// `progress` between blocks (a stop throws out).
Matrix infer_doc_topic(const TrainedNetwork& model, std::span<const std::vector<std::uint32_t>> docs,
                       const Matrix& extra, Progress& progress, int num_threads = 0);
// infer_doc_topic with an empty extra row per document, for networks that read only the bag.
Matrix infer_doc_topic_bow(const TrainedNetwork& model, std::span<const std::vector<std::uint32_t>> docs,
                           Progress& progress, int num_threads = 0);

// K rows of V probabilities: softmax of each topic's decoder row.
Matrix softmax_topic_word(const TrainedNetwork& model, int num_threads = 0);

}  // namespace merova
