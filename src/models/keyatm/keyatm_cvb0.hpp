// KeyATM by collapsed variational Bayes with the zero-order approximation. Every distinct word
// of a document is one entry (w, c), c the summed weight of its tokens there, with
// responsibilities r_k over the K topics (switch 0) and q over the keyword slots of w
// (switch 1), together summing to 1 (or all 0). The sampler's counts become expected counts:
// the entry adds c r_k to n_dk, n_kw, n_k and c q to n_dk, m_kj, m_k.
//
// After the sampler build (whose random start advances the generator by one draw per token;
// its counts are then cleared), each entry starts from r_k = u + 1e-6 and q = u + 1e-6, K
// draws then one per slot, divided by their sum. Each of `iters` passes (documents in order,
// entries by ascending word id) removes an entry, recomputes
//   r_k = max(0, ((((n_dk + alpha) (n_kw + beta)) / (n_k + V beta)) f_k)),
//         f_k = (gamma2 + n_k) / (((gamma1 + gamma2) + n_k) + m_k) for keyword topics, else 1,
//   q   = max(0, ((((n_dk + alpha) (m_kj + beta_kw)) / (m_k + L_k beta_kw)) (m_k + gamma1))
//               / (((m_k + n_k) + gamma1) + gamma2)),
// NaN to 0, scales them by 1 / their sum (all 0 when the sum is not positive), and adds it
// back. No trace, no early stop, one thread; interrupts are polled once per pass.
#pragma once

#include "core/base/progress.hpp"
#include "models/keyatm/keyatm_fit.hpp"

namespace merova {

KeyAtmFit fit_key_atm_cvb0(KeyAtmFitOptions options, Progress& progress);

}  // namespace merova
