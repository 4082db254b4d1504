// What every sparse collapsed-Gibbs fit driver starts and ends with: the start checks, the
// sampling phase whose snapshots are averaged into the estimates, and the result it returns.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

struct SparseFitResult {
  Matrix topic_word;  // K x V, averaged (n_wk + beta) / (n_k + beta_sum)
  Matrix doc_topic;   // D x K, averaged (n_dk + alpha_k) / (N_d + alpha_sum)
  std::vector<ThetaDraw> theta_draws;  // oldest first
  std::vector<TracePoint> trace;
  bool converged = false;
  TopicModel model;  // terminal state
};

// The checks every sparse Gibbs driver starts with: the model was initialised for the
// documents (K >= 1), and the estimates and the draws the schedule keeps can be allocated.
void check_sparse_fit_start(const TopicModel& m, std::size_t num_docs, const GibbsSchedule& schedule);

// The sampling phase every sparse Gibbs driver ends with, on run_sampling_phase: the phase's
// sweeps run by sweep(s, count), then one snapshot that adds the topic-word estimate to
// `topic_word` (K x V) and calls doc_rows(add) with add(d, k, x) adding to `doc_topic`
// (D x K); both sums are then divided by max(num_samples, 1). The estimates are allocated
// after the first sample's sweeps, and `release()` runs once no sweep is left (before the last
// snapshot), so memory that only the sweeps need is handed back before the estimates are
// built: a fit whose sampling phase is a single snapshot never holds both.
template <class Sweep, class Release, class DocRows>
void average_samples(const TopicModel& m, std::size_t num_docs, const SamplingPhase& phase, Progress& progress,
                     Sweep&& sweep, Release&& release, DocRows&& doc_rows, Matrix& topic_word, Matrix& doc_topic) {
  struct Samples {
    const TopicModel& m;
    std::size_t num_docs;
    Sweep& run;
    Release& free;
    DocRows& rows;
    Matrix &topic_word, &doc_topic;
    void allocate() {
      topic_word = Matrix(m.num_topics, m.num_words);
      doc_topic = Matrix(num_docs, m.num_topics);
    }
    void sweep(std::uint64_t s, std::uint64_t count) { run(s, count); }
    void release() { free(); }
    void snapshot(std::uint64_t i) {
      if (i == 0) allocate();
      accumulate_phi_sample(m, topic_word, PhiLayout::TopicMajor);
      rows([&](std::size_t d, std::size_t t, double x) { doc_topic(d, t) += x; });
    }
  } samples{m, num_docs, sweep, release, doc_rows, topic_word, doc_topic};
  run_sampling_phase(phase, samples, progress, {&topic_word, &doc_topic});
  if (phase.num_samples == 0) samples.allocate();
}

}  // namespace merova
