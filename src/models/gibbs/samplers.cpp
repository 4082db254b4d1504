#include "models/gibbs/samplers.hpp"

namespace merova {

std::optional<LdaSampler> lda_sampler_from_name(std::string_view name) {
  if (name == "sparse") return LdaSampler::Sparse;
  if (name == "lightlda" || name == "light" || name == "alias") return LdaSampler::LightLda;
  if (name == "warp" || name == "warplda") return LdaSampler::Warp;
  if (name == "cvb0" || name == "cvb") return LdaSampler::Cvb0;
  return std::nullopt;
}

const char* lda_sampler_name(LdaSampler s) {
  switch (s) {
    case LdaSampler::LightLda: return "lightlda";
    case LdaSampler::Warp: return "warp";
    case LdaSampler::Cvb0: return "cvb0";
    default: return "sparse";
  }
}

}  // namespace merova
