// The reply-thread topic model's module function thread_tm_fit: the EM on integer-encoded
// documents, parents and groups, returning the raw fit as plain lists. Not behind the
// experimental gate.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"
#include "models/thread_tm/fit.hpp"
#include "models/thread_tm/forest.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"

namespace merova::py {

namespace {

// Checks integer-coded documents, reply parents and groups, then runs the minimal EM on them and
// returns the raw estimates as a tuple. Conversion comes first, then range and forest checks, then
// a size check of the largest tables, so bad or oversized input raises before the fit begins. The
// EM runs with the interpreter lock released, and the lists are built after it has been taken
// back. Nothing is kept between calls.
nb::object thread_tm_fit_impl(nb::args args, nb::kwargs kwargs) {
  // The first six names are required; the last three are optional and get their defaults through
  // given_or.
  static constexpr ParamList params{
      "thread_tm_fit",
      {"docs", "parents", "groups", "num_groups", "num_topics", "num_types", "em_iters", "em_tol", "seed"},
      6};
  const BoundArgs a = bind_args(params, args, kwargs);
  // Arguments are converted one by one in signature order, so with several bad ones the earliest
  // is reported.
  const std::vector<std::vector<std::uint32_t>> docs = to_u32_lists("docs", a["docs"]);
  const std::vector<std::int64_t> parents = to_i64_list("parents", a["parents"]);
  const std::vector<std::uint64_t> groups = to_u64_list("groups", a["groups"]);
  const std::uint64_t num_groups = to_u64("num_groups", a["num_groups"]);
  const std::uint64_t num_topics = to_u64("num_topics", a["num_topics"]);
  const std::uint64_t num_types = to_u64("num_types", a["num_types"]);
  // This default and the two below must agree with the signature text registered at the end.
  const std::uint64_t em_iters = a.given_or("em_iters", to_u64, std::uint64_t{150});
  const double em_tol = a.given_or("em_tol", to_f64, 1e-6);
  const std::uint64_t seed = a.given_or("seed", to_u64, std::uint64_t{13});

  const std::size_t n_docs = docs.size();
  // Topics are described by K-1 coordinates against the last topic, so K = 1 would leave none.
  if (num_topics < 2) throw_value_error("num_topics must be >= 2");
  if (num_types < 1) throw_value_error("num_types must be >= 1");
  // Any negative parent marks a root here.
  validate_reply_forest(parents, n_docs, RootMarker::AnyNegative);
  if (groups.size() != n_docs)
    throw_value_error(fmt("groups has {} entries but there are {} documents", groups.size(), n_docs));
  // Zero groups count as one, so num_groups = 0 accepts documents in group 0 and nothing else.
  const std::uint64_t n_groups = std::max<std::uint64_t>(1, num_groups);
  for (std::size_t d = 0; d < n_docs; ++d)
    if (groups[d] >= n_groups)
      throw_value_error(fmt("groups[{}] = {} out of range; must be below max(1, num_groups) = {}", d, groups[d],
                            n_groups));
  for (std::size_t d = 0; d < n_docs; ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i)
      if (docs[d][i] >= num_types)
        throw_value_error(fmt("docs[{}][{}] = {} out of range; token ids must be below num_types ({})", d, i,
                              docs[d][i], num_types));
  // The fit's largest tables, sized before anything is allocated.
  const std::size_t k1 = num_topics - 1;
  // The products are checked apart from the memory total. For 1000 documents and 20 topics the
  // first table has 1000 x 19 x 19 = 361000 cells, and it grows with the square of the topic
  // count.
  checked_size("num_topics", {n_docs, k1, k1});
  checked_size("num_types", {num_topics, num_types});
  checked_size("num_groups", {n_groups, k1});
  MemoryPlan plan;
  // At 8 bytes a cell that example needs about 2.9 MB; the factors 3 and 2 below count several
  // doubles per cell.
  plan.add("num_topics", {n_docs, k1, k1}, sizeof(double));
  plan.add("num_types", {num_topics, num_types}, 3 * sizeof(double));
  plan.add("num_groups", {n_groups, k1}, 2 * sizeof(double));
  plan.check();

  ThreadTmInputs in;
  in.parents = parents;
  in.groups = groups;
  in.num_groups = num_groups;
  in.num_topics = num_topics;
  in.num_types = num_types;
  in.em_iters = em_iters;
  in.em_tol = em_tol;
  // Declared outside the block so that it outlives the unlocked section; the closing brace takes
  // the lock back.
  ThreadTmFit fit;
  {
    PyProgress interrupts;  // no reports: Ctrl-C is seen once per EM iteration and tree step
    nb::gil_scoped_release unlocked;
    // A fresh generator from the seed on each call makes repeated calls start from the same random
    // stream.
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
    fit = fit_thread_tm_em_minimal(docs, in, rng, interrupts);
  }
  // Creates Python objects, so it must stay outside the unlocked block. Callers unpack by
  // position, which makes the order part of the interface.
  return nb::make_tuple(rows_to_lists(fit.topic_word), rows_to_lists(fit.doc_eta), rows_to_lists(fit.group_anchor),
                        nb::float_(fit.kappa), nb::float_(fit.sigma2), nb::float_(fit.p0),
                        floats_to_list(fit.bound_history));
}

}  // namespace

void add_thread_tm_functions(nb::module_& m) {
  add_function<thread_tm_fit_impl>(
      m, "thread_tm_fit",
      "thread_tm_fit(docs, parents, groups, num_groups, num_topics, num_types, em_iters=150, em_tol=1e-6, seed=13)",
      "A minimal, experimental fit entry point for trying the reply-threaded topic model on real corpora. `docs` "
      "are token-id lists, `parents[d]` is document d's parent index (a negative value marks a root), `groups[d]` "
      "is d's covariate group id in 0..num_groups (all zeros with num_groups 1 means no covariate) and "
      "`num_types` is the vocabulary size. Returns the raw fit: the topic-word matrix (K x V), the eta means "
      "(D x (K-1)), the group anchors (G x (K-1)), kappa, sigma2, p0 and the bound history. Take softmax of "
      "[eta, 0] for a document's topic proportions and of [anchor, 0] for a group's prevalence; the raw eta and "
      "anchors give the tree-prior predictive means for held-out scoring. `em_iters` and `em_tol` bound the EM "
      "loop; `seed` makes the fit deterministic.");
}

}  // namespace merova::py
