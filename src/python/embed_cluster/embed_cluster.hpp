// What the fits of the embedding-cluster classes (embed_cluster.cpp) share beyond the class glue.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/embed_cluster/cluster_options.hpp"

namespace merova::py {

// Issues cluster_diagnostics' warnings as UserWarnings, in order; the first that raises (a
// filter that turns warnings into errors) ends the call with that exception. Needs the lock.
void warn_cluster_diagnostics(std::string_view model, std::string_view clusterer, std::uint64_t num_topics,
                              const std::vector<std::int64_t>& labels,
                              const std::optional<TopicMerge>& merge = std::nullopt);

}  // namespace merova::py
