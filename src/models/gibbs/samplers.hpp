// The sampling engines of the sparse count state and their names, as the `sampler` keyword
// gives them.
#pragma once

#include <optional>
#include <string_view>

namespace merova {

enum class GibbsSampler { Sparse, LightLda, Warp, Cvb0 };

// The sampler of a name ("sparse"; "lightlda", "light", "alias"; "warp", "warplda"; "cvb0",
// "cvb"), or nullopt.
std::optional<GibbsSampler> gibbs_sampler_from_name(std::string_view name);
const char* gibbs_sampler_name(GibbsSampler s);

}  // namespace merova
