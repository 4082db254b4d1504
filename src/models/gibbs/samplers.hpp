// The sampling engines of the sparse count state and their names, as the `sampler` keyword
// gives them.
#pragma once

#include <optional>
#include <string_view>

namespace merova {

enum class LdaSampler { Sparse, LightLda, Warp, Cvb0 };

// The sampler of a name ("sparse"; "lightlda", "light", "alias"; "warp", "warplda"; "cvb0",
// "cvb"), or nullopt.
std::optional<LdaSampler> lda_sampler_from_name(std::string_view name);
const char* lda_sampler_name(LdaSampler s);

}  // namespace merova
