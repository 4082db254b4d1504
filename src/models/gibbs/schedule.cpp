#include "models/gibbs/schedule.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "models/gibbs/blocks.hpp"

namespace merova {

void push_theta_draw(std::vector<ThetaDraw>& draws, ThetaDraw&& draw, std::uint64_t keep) {
  draws.push_back(std::move(draw));
  if (draws.size() > keep) draws.erase(draws.begin());
}

// The array's memory is reserved up front but written draw by draw, so only the pages of the
// draws copied so far are resident, and each draw is freed once copied. The freed pages go back
// to the system whenever a few MiB have gathered: the peak stays within that of the draws held
// once, and many small draws do not pay a trim (a system call over the whole heap) each.
std::optional<Array3F32> saved_theta_draws(std::vector<ThetaDraw>&& draws, std::size_t docs,
                                                std::size_t topics,
                                                std::optional<std::span<const std::size_t>> placement) {
  if (draws.empty()) return std::nullopt;
  Array3F32 out{draws.size(), docs, topics, {}};
  const std::size_t per_draw = checked_size("num_theta_draws", {docs, topics});
  out.data.reserve(checked_size("num_theta_draws", {draws.size(), docs, topics}));
  constexpr std::size_t kTrimBytes = std::size_t{8} << 20;
  std::size_t freed = 0;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    ThetaDraw& d = draws[i];
    const std::size_t base = i * per_draw;
    ensure(d.cols == 0 || (d.cols <= topics && d.values.size() == d.rows * d.cols),
           "theta draw rows fit the packed array");
    if (!placement && d.rows == docs && d.cols == topics && d.values.size() == per_draw) {
      out.data.insert(out.data.end(), d.values.begin(), d.values.end());
    } else {
      out.data.resize(base + per_draw, 0.0f);
      for (std::size_t j = 0; d.cols > 0 && j < d.rows; ++j) {
        std::size_t r = j;
        if (placement) {
          ensure(j < placement->size(), "a placement entry exists for every theta row");
          r = (*placement)[j];
        }
        ensure(r < docs, "theta draw rows land inside the packed array");
        std::copy_n(d.values.begin() + static_cast<std::ptrdiff_t>(j * d.cols), d.cols,
                    out.data.begin() + static_cast<std::ptrdiff_t>(base + r * topics));
      }
    }
    freed += d.values.capacity() * sizeof(float);
    std::vector<float>().swap(d.values);
    if (freed >= kTrimBytes) {
      return_free_pages();
      freed = 0;
    }
  }
  draws.clear();
  return out;
}

std::vector<std::pair<std::uint64_t, double>> trace_history(std::span<const TracePoint> trace) {
  std::vector<std::pair<std::uint64_t, double>> out;
  out.reserve(trace.size());
  for (const TracePoint& t : trace) out.emplace_back(t.sweeps, t.log_likelihood);
  return out;
}

std::uint64_t theta_interval_for(std::uint64_t iters, std::uint64_t kept) {
  if (kept == 0) return 0;
  if (kept > UINT64_MAX / 2) return 1;
  return std::max<std::uint64_t>(1, iters / (2 * kept));
}

}  // namespace merova
