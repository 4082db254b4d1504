// Dense products and the thread team of the neural kit. Every large product of the passes
// goes through `neural_gemm`, the shared tiled product (core/base/blas.hpp gemm_tiled): its
// output is cut into tiles fixed by the product's shape alone, each tile is one
// single-threaded gemm over the whole (never split) reduction, and the tiles are spread over
// the team. The bits therefore never depend on the team size.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/blas.hpp"
#include "core/base/parallel.hpp"

namespace merova {

// Below this much work (about one multiply-add per unit) a loop stays on the calling thread:
// starting and joining a team would cost more, above all on a busy machine.
inline constexpr std::size_t kTeamMinWork = std::size_t{1} << 15;

// body(i) for every i in [0, n), on the team when n items of `work_per_item` units are worth
// it. Each item runs wholly on one thread, so the bits are the same either way.
template <class Body>
void team_for(std::size_t n, std::size_t work_per_item, Body&& body, int num_threads) {
  if (n < 2 || n * work_per_item < kTeamMinWork) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  parallel_for(n, body, resolve_num_threads(num_threads));
}

// team_for whose calling thread spends each item's `work_per_item` on `polls` (parallel_for_polled).
template <class Body>
void team_for_polled(std::size_t n, std::size_t work_per_item, PollBudget& polls, Body&& body, int num_threads) {
  const int team = n < 2 || n * work_per_item < kTeamMinWork ? 1 : resolve_num_threads(num_threads);
  parallel_for_polled(
      n, polls,
      [&](std::size_t i, int, PollBudget& budget) {
        budget.spend(work_per_item);
        body(i);
      },
      team);
}

// C = op(A) op(B) + beta C (beta 0: C is not read), row-major with row strides lda, ldb,
// ldc, as merova::gemm; any dimension may be 0 (k = 0 gives beta C).
void neural_gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, const double* a,
                 std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc,
                 int num_threads);

// A step's independent work in one loop on one team: the tiles of products and the items of
// loops, each tile or item wholly on one thread, so every result has the bits of neural_gemm and
// team_for. A minibatch step starts one team where it would start one per product and loop; on
// an idle machine whose team threads sleep between loops every start is a wake-up. The step
// runs on the team only where one of its parts would on its own (a product of two tiles or more,
// a loop of team_for's size), else on the calling thread.
//
// A product's `after` runs on the thread that finished the last tile it waits for: after each
// tile (EachTile), or once a band of tiles that together hold whole rows of C (WholeRows: the
// tile passed spans every column) or whole columns (WholeColumns: it spans every row) is done.
// Nothing added may write what another product, `after` or loop item reads or writes.
class TeamStep {
 public:
  using Tile = GemmTileJobs::Tile;
  enum class After { EachTile, WholeRows, WholeColumns };
  TeamStep& product(const GemmProduct& p, std::function<void(const Tile&)> after = {},
                    After when = After::EachTile);
  TeamStep& loop(std::size_t n, std::size_t work_per_item, std::function<void(std::size_t)> body);
  // Runs everything added and empties the step.
  void run(int num_threads);

 private:
  struct Then {
    std::function<void(const Tile&)> after;
    After when;
  };
  struct Loop {
    std::size_t n, work_per_item;
    std::function<void(std::size_t)> body;
  };
  std::vector<GemmProduct> products_;
  std::vector<Then> then_;
  std::vector<Loop> loops_;
};

inline constexpr std::size_t kColumnBlockWidth = 256;

// Contiguous column blocks [begin, end) of a row-major m x n pass that walks columns: every
// block holds whole columns, and the cut depends on n alone.
struct ColumnBlocks {
  std::size_t width = 0;  // kColumnBlockWidth columns per block, the last block may hold fewer
  std::size_t count = 0;
  std::size_t begin(std::size_t i) const { return i * width; }
};
ColumnBlocks column_blocks(std::size_t n);

// Gives a reused buffer the shape rows x cols, keeping its allocation where it suffices.
// Its values are unspecified afterwards: callers overwrite or zero them.
inline void shape_buffer(Matrix& m, std::size_t rows, std::size_t cols) {
  m.rows = rows;
  m.cols = cols;
  m.data.resize(rows * cols);
}

}  // namespace merova
