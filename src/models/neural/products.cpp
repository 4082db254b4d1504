/*
 * Runs matrix products and per-item loops as one flat list of parallel jobs. TeamStep's product
 * and loop only queue work; run cuts the products into tiles, appends the loop items, executes the
 * lot and empties the queues for the next step. Jobs have no order among themselves, so work that
 * needs a product's output belongs in its follow-up, not in a loop of the same step.
 */
#include "models/neural/products.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/base/parallel.hpp"

namespace merova {

void neural_gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, const double* a,
                 std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc,
                 int num_threads) {
  gemm_tiled(trans_a, trans_b, m, n, k, 1.0, a, lda, b, ldb, beta, c, ldc, resolve_num_threads(num_threads));
}

// The two lists grow together, so a tile's product index also finds its follow-up.
TeamStep& TeamStep::product(const GemmProduct& p, std::function<void(const Tile&)> after, After when) {
  products_.push_back(p);
  then_.push_back({std::move(after), when});
  return *this;
}

TeamStep& TeamStep::loop(std::size_t n, std::size_t work_per_item, std::function<void(std::size_t)> body) {
  loops_.push_back({n, work_per_item, std::move(body)});
  return *this;
}

void TeamStep::run(int num_threads) {
  const GemmTileJobs tiles(products_);
  // Per product waiting for bands of tiles: the band's size and a count of its finished tiles.
  struct Bands {
    GemmTiles tiles;
    // per_band is the number of tiles that complete a band, and first is the index in `done` of
    // the product's first counter.
    std::size_t per_band = 0, first = 0;
  };
  std::vector<Bands> bands(products_.size());
  std::size_t counters = 0;
  bool team = false;
  for (std::size_t p = 0; p < products_.size(); ++p) {
    const GemmProduct& g = products_[p];
    if (g.m == 0 || g.n == 0) continue;
    const GemmTiles t = gemm_tiles(g.m, g.n, g.k);
    // Rounded up to count partial tiles. If tiles were 64 by 128, a 150 by 500 product would have
    // 3 row bands and 4 column bands: WholeRows then needs 3 counters that each wait for 4 tiles,
    // the column case 4 counters that each wait for 3.
    const std::size_t row_bands = (g.m + t.rows - 1) / t.rows, col_bands = (g.n + t.cols - 1) / t.cols;
    team = team || row_bands * col_bands >= 2;
    if (!then_[p].after || then_[p].when == After::EachTile) continue;
    const bool rows = then_[p].when == After::WholeRows;
    bands[p] = {t, rows ? col_bands : row_bands, counters};
    counters += rows ? row_bands : col_bands;
  }
  // Created at its final size, since atomics cannot be moved when a vector grows.
  std::vector<std::atomic<std::size_t>> done(counters);
  // Jobs [0, tiles) are the tiles, then each loop's items in turn from first[l].
  std::vector<std::size_t> first(loops_.size() + 1, tiles.size());
  for (std::size_t l = 0; l < loops_.size(); ++l) {
    const Loop& loop = loops_[l];
    first[l + 1] = first[l] + loop.n;
    team = team || (loop.n >= 2 && loop.n * loop.work_per_item >= kTeamMinWork);
  }
  const std::size_t jobs = first.back();
  parallel_for(
      jobs,
      [&](std::size_t job) {
        if (job >= tiles.size()) {
          // Finds the last loop starting at or before the job. With 12 tiles and loops of 5 and 3
          // items, first is {12, 17, 20}, so job 18 is item 1 of the second loop. An empty loop
          // repeats its start and is passed over.
          const auto l = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), job) - first.begin() - 1);
          loops_[l].body(job - first[l]);
          return;
        }
        tiles.run(job);
        const Tile t = tiles.tile(job);
        const Then& then = then_[t.product];
        if (!then.after) return;
        if (then.when == After::EachTile) {
          then.after(t);
          return;
        }
        const GemmProduct& g = products_[t.product];
        const Bands& b = bands[t.product];
        const bool rows = then.when == After::WholeRows;
        const std::size_t band = b.first + (rows ? t.i0 / b.tiles.rows : t.j0 / b.tiles.cols);
        // The band's last tile: every other tile's writes are visible here (acquire-release).
        if (done[band].fetch_add(1, std::memory_order_acq_rel) + 1 != b.per_band) return;
        // Only the thread that finishes a band gets here, so the follow-up runs once per band, on
        // a tile widened to the product's full width or height.
        then.after(rows ? Tile{t.product, t.i0, t.rows, 0, g.n} : Tile{t.product, 0, g.m, t.j0, t.cols});
      },
      team ? resolve_num_threads(num_threads) : 1);
  products_.clear();
  then_.clear();
  loops_.clear();
}

namespace {
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }
}  // namespace

// The last block may be narrower than the others, and zero columns give zero blocks.
ColumnBlocks column_blocks(std::size_t n) {
  return {kColumnBlockWidth, ceil_div(n, kColumnBlockWidth)};
}

}  // namespace merova
