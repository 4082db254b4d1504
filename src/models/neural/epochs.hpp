// The epoch loops of the trained networks (the ProdLDA family, Scholar, ETM's amortised
// training, DETM, InfoCTM, FASTopic): one driver for the loop around an epoch — the poll,
// the bound of the epoch, its record and the early stop — and one for the shuffled minibatch
// epoch most of them train by. The model supplies the epoch (or the minibatch step); the
// driver writes the trace into the model's own fields.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "core/random/shuffle.hpp"
#include "models/neural/network_records.hpp"

namespace merova {

// Where a driver writes its trace: the bound of every epoch, the epochs run, whether the
// early stop ended the run and, where the model keeps one, the last bound (NaN without an
// epoch).
struct EpochTrace {
  std::vector<double>& history;
  std::uint64_t& epochs_run;
  bool& converged;
  double* bound = nullptr;
};

// How a driver polls for a stop: once at the start of every epoch and then once per budget
// of work inside it (each minibatch spending its documents' work), or before every
// minibatch and nowhere else.
enum class EpochPolls { EpochAndBudget, EveryMinibatch };

// Epochs 1..`epochs`: progress.poll() first unless `polls` is EveryMinibatch, then
// `epoch(budget)` returns the epoch's bound (the budget the epoch spends its work on, one
// for the whole run), then trace.epochs_run = epoch and record_bound(history, bound, epoch,
// epochs, tolerance, progress) — its early stop sets trace.converged and ends the run.
template <class Epoch>
void run_epochs(std::uint64_t epochs, double tolerance, EpochPolls polls, Progress& progress, EpochTrace trace,
                Epoch&& epoch) {
  PollBudget budget(progress);
  for (std::uint64_t e = 1; e <= epochs; ++e) {
    if (polls == EpochPolls::EpochAndBudget) progress.poll();
    const double bound = epoch(budget);
    trace.epochs_run = e;
    if (record_bound(trace.history, bound, e, epochs, tolerance, progress)) {
      trace.converged = true;
      break;
    }
  }
  if (trace.bound)
    *trace.bound = trace.history.empty() ? std::numeric_limits<double>::quiet_NaN() : trace.history.back();
}

// The minibatches of an epoch over d documents.
struct MinibatchEpochs {
  std::uint64_t epochs = 0;
  double tolerance = 0.0;        // > 0 enables the early stop
  std::size_t batch = 1;         // documents per minibatch, >= 1 (the last takes the remainder)
  std::size_t min_batch = 1;     // shorter minibatches are skipped (batch normalisation needs 2)
  EpochPolls polls = EpochPolls::EpochAndBudget;
  std::uint64_t doc_work = 0;    // poll units per document of a minibatch (EpochAndBudget)
};

// The minibatch epochs of a network with batch-normalised heads (the ProdLDA family, Scholar):
// runs of `batch` documents, a lone last document skipped (batch normalisation needs two),
// polled each epoch and per budget of `doc_work` units per document.
inline MinibatchEpochs network_epochs(std::uint64_t epochs, double tolerance, std::size_t batch,
                                      std::uint64_t doc_work) {
  return MinibatchEpochs{epochs, tolerance, batch, 2, EpochPolls::EpochAndBudget, doc_work};
}

// A trained network's trace: its bound history, epochs run, early-stop flag and last bound.
inline EpochTrace network_epoch_trace(TrainedNetwork& m) {
  return {m.bound_history, m.epochs_run, m.converged, &m.bound};
}

// run_epochs whose epoch reshuffles the persisting document order (identity at the start;
// d - 1 draws from `rng`) and gives each run of s.batch documents (a shorter last one unless
// below s.min_batch) to `step(ids)`, which returns the run's mean loss: the epoch's bound is
// -(the mean over the runs given), -0 when none was. Before each run the driver polls
// (EveryMinibatch) or spends the run's documents' work on the budget.
template <class Step>
void run_minibatch_epochs(std::size_t d, const MinibatchEpochs& s, ChaCha8& rng, Progress& progress,
                          EpochTrace trace, Step&& step) {
  std::vector<std::size_t> order(d);
  for (std::size_t i = 0; i < d; ++i) order[i] = i;
  run_epochs(s.epochs, s.tolerance, s.polls, progress, trace, [&](PollBudget& budget) {
    shuffle_in_place(order, rng);
    double loss_sum = 0.0;
    std::uint64_t batches = 0;
    for (std::size_t start = 0; start < d; start += s.batch) {
      const std::size_t n = std::min(s.batch, d - start);
      if (n < s.min_batch) continue;
      if (s.polls == EpochPolls::EveryMinibatch)
        progress.poll();
      else
        budget.spend(saturating_mul(n, s.doc_work));
      loss_sum += step(std::span<const std::size_t>(order.data() + start, n));
      ++batches;
    }
    return -loss_sum / static_cast<double>(std::max<std::uint64_t>(batches, 1));
  });
}

}  // namespace merova
