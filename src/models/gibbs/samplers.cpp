/*
 * Translates between sampler names and enum values; several aliases may lead to one sampler, while
 * the way back gives one canonical name that parses to the same value.
 */
#include "models/gibbs/samplers.hpp"

namespace merova {

std::optional<GibbsSampler> gibbs_sampler_from_name(std::string_view name) {
  // Matching is exact, including case.
  if (name == "sparse") return GibbsSampler::Sparse;
  if (name == "lightlda" || name == "light" || name == "alias") return GibbsSampler::LightLda;
  if (name == "warp" || name == "warplda") return GibbsSampler::Warp;
  if (name == "cvb0" || name == "cvb") return GibbsSampler::Cvb0;
  return std::nullopt;
}

const char* gibbs_sampler_name(GibbsSampler s) {
  switch (s) {
    case GibbsSampler::LightLda: return "lightlda";
    case GibbsSampler::Warp: return "warp";
    case GibbsSampler::Cvb0: return "cvb0";
    default: return "sparse";
  }
}

}  // namespace merova
