/*
 * Applies Adam descent steps, either to one flat tensor held in a slot or to a whole network with
 * one entry per tensor. Both paths raise the step count first and then run adam_update, which
 * writes the moments and the parameters. The network path cuts the tensors into chunks for a
 * single parallel loop, where each chunk owns its range of parameters and moments. An init call
 * has to size the moments beforehand, because the shortest length bounds the update.
 */
#include "models/neural/adam.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/base/error.hpp"
#include "models/neural/products.hpp"

namespace merova {

void adam_update(std::uint64_t step, double learning_rate, double beta1, double weight_decay, std::span<double> params,
                 std::span<const double> grads, std::span<double> first_moment, std::span<double> second_moment) {
  // The step count enters pow as a 32-bit signed integer taken to a double.
  const double t = static_cast<double>(static_cast<std::int32_t>(step));
  // At step 1 with beta1 0.9, c1 is 0.1 and a fresh first moment is 0.1 g, so their ratio is g
  // again and the first move is about the learning rate in size. Step 0 would make both
  // corrections zero divisors, so callers count before they call.
  const double c1 = 1.0 - std::pow(beta1, t);
  const double c2 = 1.0 - std::pow(0.999, t);
  const double d1 = 1.0 - beta1;
  const double d2 = 1.0 - 0.999;  // 0.0010000000000000009
  const std::size_t n = std::min({params.size(), grads.size(), first_moment.size(), second_moment.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double g = weight_decay * params[i] + grads[i];
    first_moment[i] = d1 * g + first_moment[i] * beta1;
    second_moment[i] = (g * d2) * g + second_moment[i] * 0.999;
    params[i] = params[i] - ((first_moment[i] / c1) * learning_rate) / (std::sqrt(second_moment[i] / c2) + 1e-8);
  }
}

AdamState init_adam_state(const Weights& w, double learning_rate, double beta1) {
  AdamState state;
  for (const auto* t : tensors(w)) {
    AdamTensorState e;
    e.first_moment.assign(t->size(), 0.0);
    e.second_moment.assign(t->size(), 0.0);
    e.learning_rate = learning_rate;
    e.beta1 = beta1;
    state.entries.push_back(std::move(e));
  }
  return state;
}

void adam_step(AdamState& state, Weights& w, const WeightGrads& grads, int num_threads) {
  ensure(state.entries.size() == kNetworkTensors, "Adam state of another network");
  const auto params = tensors(w);
  const auto g = tensors(grads);
  // Fixed chunks of independent elements: the same arithmetic per element on any team. The
  // chunks of every tensor go to one loop, so a step starts one team, not one per tensor.
  constexpr std::size_t kChunk = 8192;
  // Tensor i owns chunks first_chunk[i] up to first_chunk[i + 1]: sizes 20000, 0 and 100 give 0,
  // 3, 3, 4.
  std::array<std::size_t, kNetworkTensors + 1> first_chunk{};
  std::array<std::size_t, kNetworkTensors> sizes{};
  for (std::size_t i = 0; i < kNetworkTensors; ++i) {
    AdamTensorState& e = state.entries[i];
    // Counted before the loop, since several chunks of one tensor read the same step.
    e.step += 1;
    sizes[i] = std::min({params[i]->size(), g[i]->size(), e.first_moment.size(), e.second_moment.size()});
    first_chunk[i + 1] = first_chunk[i] + (sizes[i] + kChunk - 1) / kChunk;
  }
  team_for(
      first_chunk[kNetworkTensors], 8 * kChunk,
      [&](std::size_t chunk) {
        // The last start not above the chunk wins, so chunk 3 of that example skips the empty
        // tensor and lands in the third.
        const auto i = static_cast<std::size_t>(
            std::upper_bound(first_chunk.begin(), first_chunk.end(), chunk) - first_chunk.begin() - 1);
        AdamTensorState& e = state.entries[i];
        const std::size_t lo = (chunk - first_chunk[i]) * kChunk, len = std::min(kChunk, sizes[i] - lo);
        const std::span<double> p = *params[i], m = e.first_moment, v = e.second_moment;
        const std::span<const double> gi = *g[i];
        adam_update(e.step, e.learning_rate, e.beta1, e.weight_decay, p.subspan(lo, len), gi.subspan(lo, len),
                    m.subspan(lo, len), v.subspan(lo, len));
      },
      num_threads);
}

AdamSlot init_adam_slot(std::size_t n, double lr, double wdecay, double beta1) {
  AdamSlot slot;
  slot.m.assign(n, 0.0);
  slot.v.assign(n, 0.0);
  slot.lr = lr;
  slot.wdecay = wdecay;
  slot.beta1 = beta1;
  return slot;
}

void adam_slot_step(AdamSlot& slot, std::span<double> params, std::span<const double> grads) {
  slot.step += 1;
  adam_update(slot.step, slot.lr, slot.beta1, slot.wdecay, params, grads, slot.m, slot.v);
}

}  // namespace merova
