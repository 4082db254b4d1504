// Reply-forest validation and helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/thread_tm/forest.hpp"
#include "models/thread_tm/transform.hpp"
#include "support/errors.hpp"

namespace merova::thread_tm_forest_test {
namespace {

using test_support::value_error_of;

// Only one fault is reported per call, so rows with several faults pin down the order of the
// checks, not just their wording.
TEST(ReplyForest, ValidatorReportsTheFirstFaultInOrder) {
  struct Case {
    std::vector<std::int64_t> parents;
    std::size_t docs;
    // Decides which negatives mean a root: -2 is out of range under MinusOneOnly but a valid root
    // under AnyNegative. The marker also changes the wording of the range message.
    RootMarker marker;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {{-1, 0, 0, 2}, 4, RootMarker::MinusOneOnly, ""},
      {{1, -1}, 2, RootMarker::MinusOneOnly, ""},
      {{-1, 0}, 3, RootMarker::MinusOneOnly, "parents has 2 entries but there are 3 documents"},
      {{0}, 1, RootMarker::MinusOneOnly, "parents[0] points at itself"},
      {{-1, 5}, 2, RootMarker::MinusOneOnly, "parents[1] = 5 out of range; must be -1 or in [0, 2)"},
      {{-2}, 1, RootMarker::MinusOneOnly, "parents[0] = -2 out of range; must be -1 or in [0, 1)"},
      {{-2, -7, 0}, 3, RootMarker::AnyNegative, ""},
      {{-1, 3}, 2, RootMarker::AnyNegative, "parents[1] = 3 out of range; must be negative or in [0, 2)"},
      // Range before self-reference within one entry, entries in index order, cycles last.
      {{1, 1, 9}, 3, RootMarker::MinusOneOnly, "parents[1] points at itself"},
      {{1, 0, 7}, 3, RootMarker::MinusOneOnly, "parents[2] = 7 out of range; must be -1 or in [0, 3)"},
      {{1, 0}, 2, RootMarker::MinusOneOnly,
       "parents contains a cycle reachable from document 0; the reply tree must be acyclic"},
      {{-1, 2, 1}, 3, RootMarker::MinusOneOnly,
       "parents contains a cycle reachable from document 1; the reply tree must be acyclic"},
      // Document 0 leads into the cycle 2 -> 3 -> 2 without lying on it.
      {{2, -1, 3, 2}, 4, RootMarker::AnyNegative,
       "parents contains a cycle reachable from document 0; the reply tree must be acyclic"},
  };
  for (const Case& c : cases) {
    const std::string got = value_error_of([&] { validate_reply_forest(c.parents, c.docs, c.marker); });
    // value_error_of returns "<no error>" when nothing is thrown, so an empty message in the table
    // is mapped to that text.
    EXPECT_EQ(got, c.message.empty() ? "<no error>" : c.message);
  }
}

// No time is asserted. A validator that walked from each document to the root would need about
// 200000 * 200000 / 2 = 2e10 steps here, and one that recursed along the chain would go 200000
// calls deep.
TEST(ReplyForest, LongChainIsValidatedInLinearTime) {
  std::vector<std::int64_t> parents(200000);
  parents[0] = -1;
  for (std::size_t d = 1; d < parents.size(); ++d) parents[d] = static_cast<std::int64_t>(d - 1);
  validate_reply_forest(parents, parents.size(), RootMarker::MinusOneOnly);
  EXPECT_EQ(reply_depths(parents).back(), parents.size() - 1);
  // Pointing the former root at the last document closes the whole chain into one cycle. All
  // documents lie on it, and the message names the lowest index.
  parents[0] = static_cast<std::int64_t>(parents.size() - 1);
  EXPECT_EQ(value_error_of([&] { validate_reply_forest(parents, parents.size(), RootMarker::MinusOneOnly); }),
            "parents contains a cycle reachable from document 0; the reply tree must be acyclic");
}

TEST(ReplyForest, RootsParentsDepthsAndLevels) {
  const std::vector<std::int64_t> parents = {-1, 0, 1, -1, 3};
  EXPECT_EQ(compute_thread_roots(parents), (std::vector<std::uint64_t>{0, 0, 0, 3, 3}));
  // Each reply is attached straight to its thread root, so document 2 moves from parent 1 to
  // parent 0 while roots keep -1.
  EXPECT_EQ(compute_root_parents(parents), (std::vector<std::int64_t>{-1, 0, 0, -1, 3}));
  EXPECT_EQ(reply_depths(parents), (std::vector<std::uint64_t>{0, 1, 2, 0, 1}));
  // Only document 2 counts, since its parent is not the root of its thread.
  EXPECT_EQ(count_deep_replies(parents, compute_thread_roots(parents)), 1u);
  const DepthLevels byDefault = depth_content_levels(parents, default_depth_bins());
  EXPECT_EQ(byDefault.levels, (std::vector<std::uint64_t>{0, 1, 1, 0, 1}));
  // The number of levels comes from the bins, not the data: no document here reaches the deep
  // level, yet it is counted and labelled.
  EXPECT_EQ(byDefault.num_levels, 3u);
  EXPECT_EQ(byDefault.labels, (std::vector<std::string>{"root", "shallow", "deep"}));

  const std::vector<std::int64_t> chain = {-1, 0, 1, 2, 3};
  // Bins are lower bounds, and a depth takes the last bound it reaches. Depths 0 and 1 fall in
  // level 0, and depths 2, 3 and 4 in level 1.
  const std::vector<std::uint64_t> bins = {0, 2};
  const DepthLevels two = depth_content_levels(chain, bins);
  EXPECT_EQ(two.levels, (std::vector<std::uint64_t>{0, 0, 1, 1, 1}));
  EXPECT_EQ(two.labels, (std::vector<std::string>{"depth>=0", "depth>=2"}));
  // The default bins put depth 0 in root, 1 and 2 in shallow, and 3 and beyond in deep.
  EXPECT_EQ(depth_content_levels(chain, default_depth_bins()).levels,
            (std::vector<std::uint64_t>{0, 1, 1, 2, 2}));
  // Replies listed before their parents, any negative value a root.
  EXPECT_EQ(compute_thread_roots(std::vector<std::int64_t>{2, 0, -5}), (std::vector<std::uint64_t>{2, 2, 2}));
  // Document 1 reaches root 2 through document 0, which has a higher-numbered parent. The root's
  // -5 is normalised to -1 in the result.
  EXPECT_EQ(compute_root_parents(std::vector<std::int64_t>{2, 0, -5}), (std::vector<std::int64_t>{2, 2, -1}));

  EXPECT_EQ(default_group_names(3), (std::vector<std::string>{"group0", "group1", "group2"}));
  EXPECT_EQ(default_content_names(2), (std::vector<std::string>{"content0", "content1"}));
}

TEST(ReplyForest, VisitOrderPutsParentsFirst) {
  EXPECT_EQ(reply_visit_order(std::vector<std::int64_t>{1, -1}), (std::vector<std::uint64_t>{1, 0}));
  // The order is breadth first: roots 1 and 3 in index order, then the replies of each in that
  // same order (4 under 1, 0 under 3), then document 2 under 0. Within a level the indices need
  // not ascend, so callers may rely only on parents preceding replies.
  EXPECT_EQ(reply_visit_order(std::vector<std::int64_t>{3, -1, 0, -1, 1}),
            (std::vector<std::uint64_t>{1, 3, 4, 0, 2}));
}

}  // namespace
}  // namespace merova::thread_tm_forest_test
