// The decoder's content-covariate terms (Scholar) and their gradients as tiled products over
// the minibatch. Content rows are mostly sparse (one-hot groups), so the documents are taken
// one content covariate c at a time: the n documents with x_dc != 0 form a group, whose
// x_dc theta_d rows (n x K) multiply the covariate's K x V slice of the interaction
// deviations in one neural_gemm, and whose dz rows give the interaction, content and theta
// gradients in three more. Every product has fixed tiles and every per-document sum runs in
// covariate order, so the bits do not depend on the team size.
#pragma once

#include <cstddef>

#include "core/base/array.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/forward.hpp"

namespace merova {

// Sizes the buffers for minibatches of up to b documents (ValueError past the size limit).
void reserve_content_scratch(ContentScratch& s, std::size_t b, std::size_t v, std::size_t k);

// logits (B x V) += sum_c x_dc (Delta_c + sum_k theta_dk I_kc), theta the dropped proportions.
void add_content_terms(const ContentTerms& content, const Matrix& theta_dropped, Matrix& logits,
                       ContentScratch& s, int threads);

// Adds the content and interaction gradients into grads, and the interaction terms' share
// into dtheta (B x K), from dz, the gradient at the decoder logits (B x V).
void content_backward(const ContentTerms& content, ContentGrads& grads, const Matrix& theta_dropped, const Matrix& dz,
                      Matrix& dtheta, ContentScratch& s, int threads);

}  // namespace merova
