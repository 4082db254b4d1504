// Warnings through Python's `warnings` module. The caller holds the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merova::py {

// Emits a UserWarning; if a filter turns it into an error, that error is discarded.
void warn_user(const std::string& message);
// Emits a UserWarning; a failure to emit it propagates (the caller stops with it).
void warn_user_checked(const std::string& message);
// Emits a DeprecationWarning at stack level 2 (the caller of the method); a failure to emit
// it propagates.
void warn_deprecated(const std::string& message);
// Warns (checked) when kept theta draws would exceed 512 MiB of f32 values; a fit whose draws
// also cost time of their own appends what they cost as `cost` (a sentence after the text).
void warn_theta_draws_memory(bool keep, std::uint64_t draws, std::uint64_t docs, std::uint64_t topics,
                             std::string_view cost = {});
// Handles transform(iterations=): returns the sweep count to use, warning (checked) with a
// DeprecationWarning at stack level 2 when the old keyword was given.
std::int64_t warn_iterations_deprecated(std::int64_t iters, std::optional<std::int64_t> iterations);

}  // namespace merova::py
