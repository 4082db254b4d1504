/*
 * Checks `window_cooccurrence` against hand-counted results and against `enumerate_windows`, a
 * slow reference that builds the id set of each window. Both return a `WindowCounts` with windows
 * per id, windows per pair and the number of windows, so one equality covers the whole result.
 * Short fixed corpora pin down the rules for markers, repeats, empty documents and odd pairs;
 * seeded random corpora then compare the two over several window lengths. The last test pins the
 * wording of the refusals.
 */
#include <gtest/gtest.h>

#include "support/errors.hpp"

#include <algorithm>
#include <set>

#include "core/base/error.hpp"
#include "core/inspect/window_cooccurrence.hpp"

namespace inspect_window_cooccurrence_test {

using namespace merova;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
constexpr std::uint32_t X = kNotRelevantWord;

// Counts by enumerating every window, the definition the fast path must agree with.
WindowCounts enumerate_windows(const Docs& docs, std::size_t num_relevant, const Pairs& pairs, std::uint32_t window) {
  WindowCounts out{std::vector<double>(num_relevant, 0.0), std::vector<double>(pairs.size(), 0.0), 0.0};
  for (const auto& doc : docs) {
    const std::size_t L = doc.size();
    // Without this skip an empty document would get w = 0 and pass `s + w <= L` once, adding a
    // window that must not exist.
    if (L == 0) continue;
    // Window 2 on 4 tokens gives w = 2 and starts 0, 1 and 2; window 0, or one of at least L,
    // gives the whole document once.
    const std::size_t w = window > 0 && window < L ? window : L;
    for (std::size_t s = 0; s + w <= L; ++s) {
      out.n_windows += 1;
      std::set<std::uint32_t> in(doc.begin() + s, doc.begin() + s + w);
      // The marker stays in the set and takes up a position in the window, but it is far beyond
      // the end of `occ` and must not index it.
      for (std::uint32_t id : in)
        if (id != X) out.occ[id] += 1;
      for (std::size_t i = 0; i < pairs.size(); ++i)
        if (in.count(pairs[i].first) && in.count(pairs[i].second)) out.co[i] += 1;
    }
  }
  return out;
}

using merova::test_support::value_error_of;

}  // namespace

TEST(WindowCooccurrence, WorkedExample) {
  // The windows are {7, X}, {X, 3} and {3, 7}: ids 3 and 7 are each in two of them, and together
  // only in the last.
  const Docs docs{{7, X, 3, 7}};
  const Pairs pairs{{3, 7}};
  auto r = window_cooccurrence(docs, 8, pairs, 2);
  EXPECT_EQ(r.n_windows, 3.0);
  EXPECT_EQ(r.occ, (std::vector<double>{0, 0, 0, 2, 0, 0, 0, 2}));
  EXPECT_EQ(r.co, (std::vector<double>{1}));
  r = window_cooccurrence(docs, 8, pairs, 0);
  EXPECT_EQ(r.n_windows, 1.0);
  EXPECT_EQ(r.occ, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(r.co, (std::vector<double>{1}));
}

TEST(WindowCooccurrence, EdgeCases) {
  // No documents; empty documents add no window; marker-only documents add windows only.
  EXPECT_EQ(window_cooccurrence(Docs{}, 2, Pairs{{0, 1}}, 3), (WindowCounts{{0, 0}, {0}, 0.0}));
  EXPECT_EQ(window_cooccurrence(Docs{{}, {}}, 2, Pairs{{0, 1}}, 0), (WindowCounts{{0, 0}, {0}, 0.0}));
  EXPECT_EQ(window_cooccurrence(Docs{{X, X, X}}, 2, Pairs{{0, 1}}, 2), (WindowCounts{{0, 0}, {0}, 2.0}));
  // A document no longer than the window is one window, as with window 0.
  const Docs short_doc{{0, 1, 0}};
  EXPECT_EQ(window_cooccurrence(short_doc, 2, Pairs{{0, 1}}, 3), window_cooccurrence(short_doc, 2, Pairs{{0, 1}}, 0));
  EXPECT_EQ(window_cooccurrence(short_doc, 2, Pairs{{0, 1}}, 10), (WindowCounts{{1, 1}, {1}, 1.0}));
  // Repeats inside a window count once; window 1 never pairs distinct ids.
  EXPECT_EQ(window_cooccurrence(Docs{{0, 0, 0, 1}}, 2, Pairs{{0, 1}}, 3), (WindowCounts{{2, 1}, {1}, 2.0}));
  EXPECT_EQ(window_cooccurrence(Docs{{0, 1, 0, 1}}, 2, Pairs{{0, 1}}, 1), (WindowCounts{{2, 2}, {0}, 4.0}));
  // A pair given twice, reversed, or with itself.
  EXPECT_EQ(window_cooccurrence(Docs{{0, 1, X, X, 0}}, 2, Pairs{{0, 1}, {1, 0}, {0, 1}, {0, 0}}, 2),
            (WindowCounts{{2, 2}, {1, 1, 1, 2}, 4.0}));
  EXPECT_EQ(window_cooccurrence(Docs{{X}, {X, X}}, 0, Pairs{}, 0), (WindowCounts{{}, {}, 2.0}));
}

TEST(WindowCooccurrence, AgreesWithWindowEnumeration) {
  std::uint64_t state = 12345;
  auto next = [&](std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Drops the low bits, which have short periods in a generator modulo a power of two.
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  const std::uint32_t R = 6;
  Pairs pairs;
  // Starting b at a includes each id paired with itself, 21 pairs in all; the extra (4, 1) repeats
  // (1, 4) in reverse.
  for (std::uint32_t a = 0; a < R; ++a)
    for (std::uint32_t b = a; b < R; ++b) pairs.push_back({a, b});
  pairs.push_back({4, 1});
  for (int trial = 0; trial < 20; ++trial) {
    Docs docs(1 + next(6));
    for (auto& doc : docs) {
      doc.resize(next(40));
      for (auto& t : doc) t = next(R + 3) >= R ? X : next(R);
    }
    // Documents have at most 39 tokens, so 60 always falls back to the whole document, while 17
    // slides over some and covers others.
    for (std::uint32_t window : {0u, 1u, 2u, 3u, 5u, 17u, 60u})
      ASSERT_EQ(window_cooccurrence(docs, R, pairs, window), enumerate_windows(docs, R, pairs, window))
          << "trial " << trial << " window " << window;
  }
}

TEST(WindowCooccurrence, OutOfRangeIdsAreRefused) {
  EXPECT_EQ(value_error_of([] { window_cooccurrence(Docs{{0, 1}, {1, 5, X}}, 3, Pairs{}, 2); }),
            "docs[1][1] is 5, expected a word id below num_relevant (3) or the marker 4294967295");
  EXPECT_EQ(value_error_of([] { window_cooccurrence(Docs{{0, 7}}, 3, Pairs{}, 0); }),
            "docs[0][1] is 7, expected a word id below num_relevant (3) or the marker 4294967295");
  EXPECT_EQ(value_error_of([] { window_cooccurrence(Docs{}, 3, Pairs{{0, 1}, {3, 0}}, 0); }),
            "pairs[1] is (3, 0), but word ids must be below num_relevant (3)");
  EXPECT_EQ(value_error_of([] { window_cooccurrence(Docs{}, 3, Pairs{{0, 4}}, 0); }),
            "pairs[0] is (0, 4), but word ids must be below num_relevant (3)");
  EXPECT_EQ(value_error_of([] { window_cooccurrence(Docs{}, UINT64_MAX, Pairs{}, 0); }),
            "num_relevant is too large to allocate");
}

}  // namespace inspect_window_cooccurrence_test
