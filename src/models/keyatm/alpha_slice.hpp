// KeyATM's asymmetric document-topic prior, resampled entry by entry by univariate slice
// sampling on its collapsed posterior: a Gamma(shape, scale) prior on alpha_k times the
// Dirichlet-multinomial likelihood of a range of documents' topic assignments. Sampling runs
// in y = x / (1 + x), which maps alpha_k in (0, inf) onto (0, 1), on a fixed interval without
// stepping out (1e-9 <= alpha_k < 100 by default).
//
// Units. The token sampler adds alpha_k to weighted counts, so against one token of weight c
// the prior weighs alpha_k / c. The likelihood is therefore taken over the documents' token
// counts (how many tokens each topic holds) with the prior in token units, alpha * s, where s
// is the number of tokens per unit of weight over the corpus (key_atm_token_scale; exactly 1
// without weighting). With weighted counts in place of token counts the likelihood would treat
// every token as c independent draws, read the documents as c times more concentrated than the
// sampler makes them, and drive alpha towards 0 sweep after sweep.
//
// Cost. The likelihood depends on the documents only through how often each token count
// occurs, so it is evaluated over count histograms built once per pass (key_atm_alpha_data):
// per topic its non-zero token counts, and the documents' token lengths.
//
//   KeyAtmAlphaData data = key_atm_alpha_data(assignments, K, {0, D}, stride, token_scale);
//   slice_sample_alpha(alpha, Kw, data, KeyAtmSliceSettings{}, rng);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/numeric/dirichlet.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/keyatm/keyatm_state.hpp"

namespace merova {

struct KeyAtmGammaPrior {
  double shape = 1.0;
  double scale = 1.0;
};

struct KeyAtmSliceSettings {
  KeyAtmGammaPrior keyword{1.0, 1.0};  // topics below num_keyword_topics
  KeyAtmGammaPrior regular{2.0, 1.0};  // the others
  double lower = 1e-9 / (1.0 + 1e-9);  // interval in y
  double upper = 100.0 / 101.0;
};

// The documents' side of the alpha posterior over one document range, grouped by count.
struct KeyAtmAlphaData {
  std::vector<SparseHistogram> topic_counts;  // per topic: its token count in each visited document, zeros dropped
  SparseHistogram lengths;                    // the visited documents' token counts, zeros dropped
  double weight = 1.0;       // the visited documents stand for this many each (stride subsampling)
  double token_scale = 1.0;  // tokens per unit of weight; 0 when the tokens carry no weight
};

// Tokens per unit of token weight over `docs`: their number over their summed weight (1 when
// every weight is 1; 0 when the weights sum to 0, and then the documents say nothing about alpha).
double key_atm_token_scale(const KeyAtmSampler& s, std::span<const DocIds> docs);

// Counts the assignments of the documents docs.begin, +stride, +2 stride, ... below docs.end
// (every document when stride < 2); with stride >= 2 each visited document stands for
// |docs| / (number visited) documents.
KeyAtmAlphaData key_atm_alpha_data(const KeyAtmAssignments& assignments, std::size_t num_topics, IndexRange docs,
                                   std::uint64_t stride, double token_scale);

// The log density of alpha_k up to a constant in alpha_k. With s = token_scale, A = s x (sum of
// alpha, index order), x = s alpha_k, lnG = ln_gamma_stirling10 and, over the visited
// documents, n_dk their token counts of topic k and n_d their lengths:
//   P = -a ln b - lnG(a) + (a - 1) ln alpha_k - alpha_k / b  (the Gamma prior on alpha_k) plus
//   weight x [ sum_d (lnG(n_dk + x) - lnG(x)) + sum_d (lnG(A) - lnG(n_d + A)) ],
// each sum taken over the distinct counts times how often they occur. Without data (no
// document, or token_scale 0) it is P.
double alpha_log_density(std::span<const double> alpha, std::size_t k, const KeyAtmAlphaData& data,
                         KeyAtmGammaPrior prior);

// One pass over the topics in a shuffled order (K - 1 draws, from the back), each alpha_k
// resampled with one draw for the slice level and one per proposal (at most 200; a proposal
// landing on the current point, or 200 rejections, keep the current value).
void slice_sample_alpha(std::span<double> alpha, std::uint64_t num_keyword_topics, const KeyAtmAlphaData& data,
                        const KeyAtmSliceSettings& settings, MultiplicativePcg128& rng);

}  // namespace merova
