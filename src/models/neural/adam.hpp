// Adam optimisers of the neural models. `AdamState` spans the eleven tensors of one
// `Weights` network (the ProdLDA family, Scholar, InfoCTM); `AdamSlot` is the state of one
// flat tensor (ETM, DETM and FASTopic with beta1 0.9, Scholar's extra blocks with 0.99).
// Both apply the same update: coupled L2 weight decay (it enters the moments), second-moment
// decay 0.999, bias corrections by pow, and 1e-8 added after the square root. Neither is ever
// saved. TBIP's ascent has its own slot (adam_ascent.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/neural/network.hpp"

namespace merova {

// One tensor's moments and settings inside an `AdamState`.
struct AdamTensorState {
  std::vector<double> first_moment;
  std::vector<double> second_moment;
  std::uint64_t step = 0;
  double learning_rate = 0.0;
  double beta1 = 0.0;
  double weight_decay = 0.0;
};

// Entries in the tensor order of `tensors(Weights&)`.
struct AdamState {
  std::vector<AdamTensorState> entries;
};

// Zero moments of each tensor's length (empty tensors get empty moments), step 0, weight
// decay 0.
AdamState init_adam_state(const Weights& w, double learning_rate, double beta1);
// One step on every tensor of `w` in place with the gradient of the same position. Every
// entry counts the step, empty tensors included. Large tensors are updated in fixed chunks on
// the team of `num_threads` (0: the process default); each element sees the same arithmetic.
void adam_step(AdamState& state, Weights& w, const WeightGrads& grads, int num_threads = 0);

struct AdamSlot {
  std::vector<double> m;
  std::vector<double> v;
  std::uint64_t step = 0;
  double lr = 0.0;
  double wdecay = 0.0;
  double beta1 = 0.9;
};

AdamSlot init_adam_slot(std::size_t n, double lr, double wdecay, double beta1 = 0.9);
// One step on `params`; only the common prefix of the parameters, the gradient and the
// moments is touched.
void adam_slot_step(AdamSlot& slot, std::span<double> params, std::span<const double> grads);

// The shared update of one tensor after its step count became `step`: for every index below
// the shortest length, g = decay * p + grad, m = (1 - beta1) g + m beta1,
// v = (g (1 - 0.999)) g + v 0.999, p -= ((m / c1) lr) / (sqrt(v / c2) + 1e-8).
void adam_update(std::uint64_t step, double learning_rate, double beta1, double weight_decay, std::span<double> params,
                 std::span<const double> grads, std::span<double> first_moment, std::span<double> second_moment);

}  // namespace merova
