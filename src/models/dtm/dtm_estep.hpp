// The per-document E-step of the dynamic topic model: a variational Dirichlet over the
// document's topic proportions (gamma) and a topic distribution per distinct word (phi),
// with the topics held at the word distributions of the document's own slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/dtm/word_chain.hpp"

namespace merova {

// Every topic's expected log-probabilities, frozen for one E-step while the M-step rewrites
// the chains. Laid out slice by word by topic, so the K values a word needs are adjacent.
struct ElpSnapshot {
  std::size_t num_topics = 0;
  std::size_t vocab_size = 0;
  std::size_t num_times = 0;
  std::vector<double> values;  // T x V x K

  // E_0(w) ... E_{K-1}(w) at slice t.
  const double* at(std::size_t t, std::uint64_t w) const {
    return values.data() + (t * vocab_size + static_cast<std::size_t>(w)) * num_topics;
  }
};

// Copies the chains' expected_log_prob into `snapshot` (resized on first use).
void take_snapshot(std::span<const WordChain> chains, ElpSnapshot& snapshot);

struct DocPosterior {
  std::vector<double> gamma;  // K
  Matrix phi;                 // H x K, rows in the document's ascending word order, each sums to 1
  std::uint64_t doc = 0;
  double bound = 0.0;
};

// The document's part of the variational bound. `phi` and `log_phi` are H x K row-major; an
// entry of phi that is 0 contributes nothing.
double document_bound(std::span<const double> gamma, std::span<const double> phi, std::span<const double> log_phi,
                      const SparseDoc& doc, std::size_t slice, const ElpSnapshot& snapshot, double alpha);

// Working rows of one document's passes, reused from document to document.
struct EstepScratch {
  std::vector<double> log_phi;  // H x K
  std::vector<double> psi;      // K
};

// Fixed-point passes from gamma = alpha + N/K and uniform phi until the relative bound change
// |(P - Q) / (N P)| is below 1e-8 (never on the first pass) or `pass_cap` passes ran. Writes
// gamma (K) and phi (H x K) and returns the last bound. A document without words keeps its
// start (the passes would not change it).
double estimate_document_into(const SparseDoc& doc, std::size_t slice, const ElpSnapshot& snapshot, double alpha,
                              std::size_t pass_cap, std::span<double> gamma, std::span<double> phi,
                              EstepScratch& scratch);

DocPosterior estimate_document(const SparseDoc& doc, std::uint64_t index, std::size_t slice,
                               const ElpSnapshot& snapshot, double alpha, std::size_t pass_cap);

// The posteriors of documents [begin, end), each in its own slots: document begin + i has
// gamma row i and phi rows [phi_offset[i], phi_offset[i + 1]).
struct PosteriorBlock {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t num_topics = 0;
  std::vector<std::size_t> phi_offset;  // end - begin + 1 row offsets
  std::vector<double> gamma;            // (end - begin) x K
  std::vector<double> phi;              // phi_offset.back() x K
  std::vector<double> bound;            // end - begin
};

// Runs the documents of [begin, end) in parallel on up to `num_threads` threads (0: the
// default team); the result does not depend on the split. `times[d]` is document d's slice.
PosteriorBlock estimate_documents(std::span<const SparseDoc> docs, std::span<const std::uint64_t> times,
                                  std::size_t begin, std::size_t end, const ElpSnapshot& snapshot, double alpha,
                                  std::size_t pass_cap, std::int64_t num_threads = 0);

}  // namespace merova
