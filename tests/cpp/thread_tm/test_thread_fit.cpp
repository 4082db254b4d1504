// The reply-thread EM: E-step priors and records, M-step updates and standard errors, the
// driver's phases and entry points, and the transform of a new forest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/numeric/sparse_doc.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/seed.hpp"
#include "models/ctm/logistic_normal.hpp"
#include "models/thread_tm/estep.hpp"
#include "models/thread_tm/fit.hpp"
#include "models/thread_tm/forest.hpp"
#include "models/thread_tm/mstep.hpp"
#include "models/thread_tm/transform.hpp"
#include "support/progress.hpp"
#include "thread_tm/thread_fixtures.hpp"

namespace merova::thread_tm_thread_fit_test {
namespace {
NoProgress quiet;

using thread_test::draw_thread_corpus;

// Row-major and flat, the layout in which the tests pass precisions and covariances. Its size is
// one less than the number of topics, because the last topic is the reference.
std::vector<double> identity(std::size_t n) {
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

// The weights and stored values are chosen as binary fractions, so the expected means are exact
// and can be compared with EXPECT_EQ.
TEST(ThreadEstep, PriorMeansOfRootsRepliesBlendsAndTokenlessParents) {
  const std::vector<std::int64_t> parents = {-1, 0, 1, 0};
  const std::vector<std::uint64_t> groups = {0, 1, 1, 0};
  Matrix anchors(2, 2);
  anchors.data = {0.5, -0.5, 2.0, 1.0};
  Matrix eta(4, 2);
  eta.data = {1.0, 3.0, 0.0, 0.0 /* token-less: its stored value */, 9.0, 9.0, 4.0, 4.0};
  std::vector<double> mu(2);
  ReplyCoupling c;
  c.kappa = 0.25;
  thread_prior_mean(0, parents, groups, anchors, eta, c, mu);
  EXPECT_EQ(mu, (std::vector<double>{0.5, -0.5}));  // a root: its anchor
  thread_prior_mean(1, parents, groups, anchors, eta, c, mu);
  // kappa is the pull towards the anchor of the reply's own group, and the rest goes to the
  // parent's mean. With anchor (2, 1) and parent (1, 3) this gives (1.25, 2.5).
  EXPECT_EQ(mu, (std::vector<double>{0.25 * 2.0 + 0.75 * 1.0, 0.25 * 1.0 + 0.75 * 3.0}));
  // The zeros stored for the token-less parent are used as its mean; the walk does not skip on to
  // the grandparent. The result is just 0.25 times the anchor (2, 1).
  thread_prior_mean(2, parents, groups, anchors, eta, c, mu);  // parent 1 holds 0
  EXPECT_EQ(mu, (std::vector<double>{0.5, 0.25}));
  // At kappa 1 the parent drops out and only the anchor remains.
  c.kappa = 1.0;
  thread_prior_mean(2, parents, groups, anchors, eta, c, mu);
  EXPECT_EQ(mu, (std::vector<double>{2.0, 1.0}));
  // At kappa 0 the anchor drops out and the mean is exactly the parent's.
  c.kappa = 0.0;
  thread_prior_mean(3, parents, groups, anchors, eta, c, mu);
  EXPECT_EQ(mu, (std::vector<double>{1.0, 3.0}));

  const std::vector<std::uint64_t> roots = compute_thread_roots(parents);
  // The blend uses three sources: the parent, the thread root, and the group anchor with the
  // remaining weight 1 - 0.5 - 0.25 = 0.25.
  ReplyCoupling b;
  b.blend = true;
  b.w_parent = 0.5;
  b.w_root = 0.25;
  b.thread_roots = roots;
  thread_prior_mean(2, parents, groups, anchors, eta, b, mu);
  // Parent 1 adds nothing, root 0 holds (1, 3) and the anchor is (2, 1), so the mean is (0.75, 1).
  EXPECT_EQ(mu, (std::vector<double>{0.5 * 0.0 + 0.25 * 1.0 + 0.25 * 2.0, 0.5 * 0.0 + 0.25 * 3.0 + 0.25 * 1.0}));
  // When parent and root are the same document, their weights add up to 0.75 on it.
  thread_prior_mean(3, parents, groups, anchors, eta, b, mu);  // parent is the root
  EXPECT_EQ(mu, (std::vector<double>{0.75 * 1.0 + 0.25 * 0.5, 0.75 * 3.0 + 0.25 * -0.5}));
}

// Owns all that an E-step pass reads. The inputs hold pointers to its anchors and eta, so the
// fixture has to outlive them.
struct EstepFixture {
  thread_test::ThreadCorpus corpus = draw_thread_corpus(400, 4, 40, 4, 40, 0.3, 3);
  std::vector<SparseDoc> docs;
  Matrix anchors{2, 3, 0.1};
  Matrix eta;
  std::vector<double> precision = identity(3);
  EstepFixture() {
    // Must come before the conversion below, so that the sparse form of document 5 is empty too.
    corpus.docs[5].clear();  // one token-less document
    for (const auto& d : corpus.docs) docs.push_back(sparse_doc_from_tokens(d));
    eta = Matrix(docs.size(), 3);
    // Gives values between -0.05 and 0.11 that vary across documents, so reading the wrong row as
    // parent or warm start would alter the records.
    for (std::size_t i = 0; i < eta.data.size(); ++i) eta.data[i] = 0.01 * static_cast<double>(i % 17) - 0.05;
  }
  // Only the team size varies between calls, so two passes differ in nothing else.
  ThreadEstepInputs inputs(int threads) const {
    ThreadEstepInputs in;
    in.docs = docs;
    in.parents = corpus.parents;
    in.groups = corpus.groups;
    in.group_anchor = &anchors;
    in.doc_eta = &eta;
    in.root_precision = precision;
    in.edge_precision = precision;
    // The log determinant of an identity matrix is 0; it has to change together with the
    // precision.
    in.root_logdet = 0.0;
    in.edge_logdet = 0.0;
    in.coupling.kappa = 0.4;
    in.topic_word = corpus.topic_word;
    in.num_threads = threads;
    return in;
  }
};

TEST(ThreadEstep, RecordsAreInDocumentOrderAndTeamIndependent) {
  const EstepFixture f;
  const auto one = estep_docs_thread_tm(f.inputs(1), 0, f.docs.size());
  const auto many = estep_docs_thread_tm(f.inputs(8), 0, f.docs.size());
  // The token-less document produces no record, which is why record positions and document indices
  // part after index 5.
  ASSERT_EQ(one.size(), f.docs.size() - 1);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].index, many[i].index);
    // Exact equality is intended: a document's result may not depend on which thread solved it or
    // in what order.
    EXPECT_EQ(one[i].lambda, many[i].lambda);
    EXPECT_EQ(one[i].nu, many[i].nu);
    EXPECT_EQ(one[i].phi, many[i].phi);
    EXPECT_EQ(one[i].bound, many[i].bound);
    EXPECT_NE(one[i].index, 5u);
    if (i > 0) {
      EXPECT_LT(one[i - 1].index, one[i].index);
    }
  }
  // With a poll budget the calling thread polls between its documents (a small budget: several
  // times in the pass) on the same records, and a stop there ends the pass. On a team, how many
  // of this small pass's documents the calling thread takes depends on the scheduler (possibly
  // none), so there only the records are checked; on one thread it takes them all.
  for (int threads : {1, 3}) {
    test_support::PollCounter counter;
    PollBudget polls(counter, 4096);
    const auto polled = estep_docs_thread_tm(f.inputs(threads), 0, f.docs.size(), &polls);
    if (threads == 1) EXPECT_GT(counter.polls, 2u);
    ASSERT_EQ(polled.size(), one.size()) << threads;
    for (std::size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(polled[i].lambda, one[i].lambda) << threads;
      EXPECT_EQ(polled[i].bound, one[i].bound) << threads;
    }
  }
  test_support::PollCounter stopper(2);
  PollBudget stop(stopper, 4096);
  // One thread is used so that the calling thread, the one that polls, is certain to have
  // documents to work on.
  EXPECT_THROW(estep_docs_thread_tm(f.inputs(1), 0, f.docs.size(), &stop), test_support::StopRequest);
  // A chunk gives the same records as the whole pass.
  const auto part = estep_docs_thread_tm(f.inputs(2), 10, 20);
  // The end of the range is exclusive, so documents 10 to 19 give ten records, and their index
  // stays that of the whole corpus, not of the chunk.
  ASSERT_EQ(part.size(), 10u);
  EXPECT_EQ(part[0].index, 10u);
  EXPECT_EQ(part[3].lambda, one[12].lambda);  // document 13; document 5 has no record
  // The reply's objective uses the parent's previous mean: its record is the CTM step at that mean.
  std::size_t reply = 0;
  while (f.corpus.parents[reply] < 0 || f.docs[reply].ids.empty()) ++reply;
  std::vector<double> mu(3);
  // The mean is built from the eta passed in, not from the parent's new lambda. That is what lets
  // a pass solve documents in parallel and in chunks without waiting for parents.
  thread_prior_mean(reply, f.corpus.parents, f.corpus.groups, f.anchors, f.eta, f.inputs(1).coupling, mu);
  EtaWorkspace ws;
  ws.set_quadratic_from_product(true);  // as the reply E-step's workspace
  const auto warm = f.eta.row(reply);
  // The start has to be the same stored row as in the pass: an iterative minimiser stops near the
  // optimum, so another start could end on different bits.
  const DocEtaPosterior direct = estep_doc_ctm(ws, f.docs[reply], f.corpus.topic_word, mu, f.precision, 0.0, false,
                                               std::vector<double>(warm.begin(), warm.end()));
  // Past document 5 the record sits one slot earlier. The chosen reply cannot be document 5
  // itself, since the search skips empty documents.
  const std::size_t slot = reply < 5 ? reply : reply - 1;
  EXPECT_EQ(one[slot].lambda, direct.lambda);
  EXPECT_EQ(one[slot].bound, direct.bound);
}

// State with two groups of four token-bearing documents each.
struct MstepFixture {
  std::vector<std::int64_t> parents;
  std::vector<std::uint64_t> groups;
  std::vector<char> tokens;
  Matrix eta, var;
  std::vector<std::vector<double>> full;
  // Tests call this afresh for each update, so an edit made to the fixture in between, such as
  // clearing a token flag, is seen by the next step.
  ThreadMstepView view() const { return {parents, groups, tokens, &eta, &var, full}; }
  MstepFixture(std::vector<std::int64_t> p, std::vector<std::uint64_t> g, std::size_t k1) : parents(std::move(p)),
      groups(std::move(g)) {
    // Takes the size from the member because the argument has already been moved from.
    const std::size_t n = parents.size();
    tokens.assign(n, 1);
    eta = Matrix(n, k1);
    var = Matrix(n, k1);
    full.assign(n, std::vector<double>(k1 * k1, 0.0));
    for (std::size_t d = 0; d < n; ++d)
      for (std::size_t a = 0; a < k1; ++a) {
        // A sine gives uneven but repeatable values without a random generator.
        eta(d, a) = std::sin(1.3 * static_cast<double>(d) + static_cast<double>(a));
        var(d, a) = 0.01 * static_cast<double>(1 + (d + a) % 3);
        // The diagonal of the full covariance repeats var and the rest stays 0, so both forms
        // describe the same posterior.
        full[d][a * k1 + a] = var(d, a);
      }
  }
};

TEST(ThreadMstep, AnchorsPrevalenceTargetsAndCovariances) {
  MstepFixture f({-1, 0, -1, 2, 3}, {0, 0, 1, 1, 0}, 2);
  f.tokens[4] = 0;  // not counted anywhere
  // The third group owns no document; the 7.0 marks its row so that an unwanted overwrite or a
  // division by zero is noticed.
  Matrix anchors(3, 2, 7.0);
  update_group_anchors(anchors, f.view());
  EXPECT_DOUBLE_EQ(anchors(0, 0), (f.eta(0, 0) + f.eta(1, 0)) / 2.0);
  EXPECT_DOUBLE_EQ(anchors(1, 1), (f.eta(2, 1) + f.eta(3, 1)) / 2.0);
  EXPECT_EQ(anchors(2, 0), 7.0);  // no documents: kept
  // Keeps the plain means, because the next step changes the anchors in place.
  const Matrix mean = anchors;
  // Each entry is a target, a group and a strength. Two address group 0, one is too short for the
  // two coordinates, one names group 9, which does not exist, and one has a strength above 1.
  const std::vector<PrevalenceAnchor> targets = {{{1.0, 2.0}, 0, 0.5}, {{3.0, -1.0}, 0, 0.5}, {{1.0}, 1, 1.0},
                                                 {{1.0, 1.0}, 9, 1.0}, {{5.0, 5.0}, 1, 2.0}};
  apply_prevalence_anchors(anchors, targets);
  // Targets apply one after another. The first leaves 0.5 of the mean and 0.5 of the value 1; the
  // second halves both and adds 0.5 of the value 3. Swapping the entries would change the result.
  EXPECT_DOUBLE_EQ(anchors(0, 0), 0.25 * mean(0, 0) + 0.25 * 1.0 + 0.5 * 3.0);
  EXPECT_DOUBLE_EQ(anchors(0, 1), 0.25 * mean(0, 1) + 0.25 * 2.0 + 0.5 * -1.0);
  EXPECT_EQ(anchors(1, 0), 5.0);  // strength clamped to 1; the short target is skipped
  std::vector<double> sigma = identity(2);
  ASSERT_TRUE(update_root_covariance(sigma, anchors, f.view()));
  double expect = 0.0;
  // Documents 0 and 2 are the only roots, and replies do not enter the root covariance. Each
  // contributes its squared residual from the already pulled anchor plus its posterior variance.
  for (std::size_t d : {0, 2}) {
    const double e = f.eta(d, 0) - anchors(f.groups[d], 0);
    expect += e * e + f.var(d, 0);
  }
  // The average over the two roots gets 1e-6 added on the diagonal, which keeps the matrix
  // invertible.
  EXPECT_DOUBLE_EQ(sigma[0], expect / 2.0 + 1e-6);
  // Seeds outside the matrix are ignored, repeats add up.
  Matrix stats(2, 3, 1.0);
  const std::vector<SeedPseudocount> seeds = {{0, 1, 2.0}, {0, 1, 1.0}, {2, 0, 5.0}, {1, 3, 5.0}};
  const Matrix rows = topic_word_from_statistics(stats, seeds);
  // Row 0 gains 2 + 1 on word 1, so it holds 1, 4, 1 and the share is 4 / 6. Row 1 is untouched by
  // the seed in column 3 and stays uniform.
  EXPECT_DOUBLE_EQ(rows(0, 1), 4.0 / 6.0);
  EXPECT_DOUBLE_EQ(rows(1, 0), 1.0 / 3.0);
}

TEST(ThreadMstep, PrevalenceStandardErrorsNeedTwoThreads) {
  // Group 0 spans threads 0 and 2; group 1 lies in thread 2 only.
  MstepFixture f({-1, 0, -1, 2, 2}, {0, 0, 0, 1, 1}, 2);
  Matrix anchors(2, 2, 0.0);
  update_group_anchors(anchors, f.view());
  const auto roots = compute_thread_roots(f.parents);
  const Matrix se = prevalence_standard_errors(anchors, f.view(), roots, 2);
  // Group 1 has two documents but a single thread. Threads, not documents, are the independent
  // units, so no error can be estimated.
  EXPECT_TRUE(std::isnan(se(1, 0)) && std::isnan(se(1, 1)));
  const double n = 3.0;
  // Residuals are summed within a thread before squaring, so documents of one thread may be
  // correlated without making the error look too small.
  const double t0 = f.eta(0, 0) + f.eta(1, 0) - 2.0 * anchors(0, 0), t2 = f.eta(2, 0) - anchors(0, 0);
  const double w = f.var(0, 0) + f.var(1, 0) + f.var(2, 0);
  // The leading 2 matches the small-sample factor G / (G - 1) for G = 2 threads. The second term
  // adds the posterior variances of the three documents, the uncertainty in eta itself.
  EXPECT_NEAR(se(0, 0), std::sqrt(2.0 * (t0 * t0 + t2 * t2) / (n * n) + w / (n * n)), 1e-14);
}

TEST(ThreadMstep, BlendWeightsAndTheirSandwich) {
  // Every reply answers its root (depth 1), four threads.
  MstepFixture flat({-1, 0, 0, -1, 3, 3, -1, 6, -1, 8, 8}, std::vector<std::uint64_t>(11, 0), 3);
  Matrix anchors(1, 3, 0.0);
  update_group_anchors(anchors, flat.view());
  const auto roots = compute_thread_roots(flat.parents);
  BlendSpec free_spec;
  // The two start values differ on purpose, so the equality below must come from the solve and not
  // from weights left as they were.
  double alpha = 0.5, beta = 0.25;
  update_blend_weights(alpha, beta, free_spec, blend_sums(anchors, flat.view(), roots));
  EXPECT_DOUBLE_EQ(alpha, beta);  // x1 = x2: the ridge splits the shared effect evenly
  BlendStandardErrors se = blend_standard_errors(alpha, beta, free_spec, anchors, flat.view(), roots);
  // Parent and root coincide for each reply, so the data determine only the sum of the weights.
  // The separate errors are undefined, while the anchor share, 1 - alpha - beta, depends on that
  // sum alone and has a finite error.
  EXPECT_TRUE(std::isnan(se.alpha) && std::isnan(se.beta));
  EXPECT_TRUE(std::isfinite(se.anchor));

  // With both weights pinned, the starting 0.9 values are replaced whatever the sums say.
  BlendSpec pinned;
  pinned.blend_alpha = 0.3;
  pinned.blend_beta = 0.2;
  alpha = 0.9;
  beta = 0.9;
  update_blend_weights(alpha, beta, pinned, blend_sums(anchors, flat.view(), roots));
  EXPECT_EQ(alpha, 0.3);
  EXPECT_EQ(beta, 0.2);
  se = blend_standard_errors(alpha, beta, pinned, anchors, flat.view(), roots);
  // A pinned weight is not estimated, so its error is 0 rather than NaN. The anchor share is then
  // fixed as well, at 1 - 0.3 - 0.2 = 0.5.
  EXPECT_EQ(se.alpha, 0.0);
  EXPECT_EQ(se.beta, 0.0);
  EXPECT_EQ(se.anchor, 0.0);

  // A reply that copies its parent and ignores the root: y = x1 exactly, with x1 and x2
  // different, solves to alpha = 1, beta = 0 after scaling.
  BlendSums sums;
  sums.n = 10;
  sums.s11 = 4.0;
  sums.s22 = 1.0;
  sums.s12 = 0.5;
  sums.sy1 = 8.0;
  sums.sy2 = 2.0;
  alpha = 0.5;
  beta = 0.25;
  update_blend_weights(alpha, beta, free_spec, sums);
  // Apart from the ridge, the equations 4a + 0.5b = 8 and 0.5a + b = 2 give about 1.87 and 1.07.
  // Their sum exceeds 1, which would leave the anchor a negative share, so the pair is brought
  // back to a sum of 1.
  EXPECT_NEAR(alpha + beta, 1.0, 1e-15);
  // No unit: the weights stay.
  alpha = 0.5;
  beta = 0.25;
  update_blend_weights(alpha, beta, free_spec, BlendSums{});
  EXPECT_EQ(alpha, 0.5);
  EXPECT_EQ(beta, 0.25);
  // One pinned weight: the other is clamped into [0, 1 - pin].
  BlendSpec half;
  // With alpha fixed at 0.8, least squares alone would ask for beta = (2 - 0.5 * 0.8) / 1 = 1.6,
  // far above the 0.2 that is left, so the upper limit matters here.
  half.blend_alpha = 0.8;
  alpha = 0.0;
  beta = 0.0;
  update_blend_weights(alpha, beta, half, sums);
  EXPECT_EQ(alpha, 0.8);
  EXPECT_GE(beta, 0.0);
  EXPECT_LE(beta, 0.2 + 1e-15);
}

// The vocabulary size is taken from the corpus's topic matrix, so the two cannot disagree. Options
// such as blend, content and seeding are left unset for the caller to attach.
ThreadTmInputs inputs_of(const thread_test::ThreadCorpus& c, std::uint64_t k, std::uint64_t iters) {
  ThreadTmInputs in;
  in.parents = c.parents;
  in.groups = c.groups;
  in.num_groups = 2;
  in.num_topics = k;
  in.num_types = c.topic_word.cols;
  in.em_iters = iters;
  return in;
}

// Compares without tolerance, so it holds only for fits that did the same arithmetic in the same
// order.
void expect_same_fit(const ThreadTmFit& a, const ThreadTmFit& b) {
  EXPECT_EQ(a.topic_word, b.topic_word);
  EXPECT_EQ(a.doc_eta, b.doc_eta);
  EXPECT_EQ(a.doc_topic_var_full, b.doc_topic_var_full);
  EXPECT_EQ(a.group_anchor, b.group_anchor);
  EXPECT_EQ(a.sigma_edge, b.sigma_edge);
  EXPECT_EQ(a.bound_history, b.bound_history);
  // NaN never equals itself, so the test first checks that both fits agree on whether kappa exists
  // and compares values only when it does.
  EXPECT_EQ(std::isnan(a.kappa), std::isnan(b.kappa));
  if (!std::isnan(a.kappa)) {
    EXPECT_EQ(a.kappa, b.kappa);
  }
  EXPECT_EQ(a.converged, b.converged);
}

TEST(ThreadFit, PhasesEntryPointsAndTeamIndependence) {
  auto corpus = draw_thread_corpus(40, 3, 30, 4, 25, 0.3, 7);
  corpus.docs[1].clear();  // a token-less document with replies possibly below it
  // Each fit gets its own generator from the same seed. Sharing one would start the second fit
  // from an advanced state and the results would differ.
  ChaCha8 r1 = seed_rng_from_u64<ChaCha8>(13), r2 = seed_rng_from_u64<ChaCha8>(13);
  NoProgress progress;
  // Coupling starts after 15 warm-up iterations, so 18 leaves three coupled ones and kappa is
  // estimated.
  ThreadTmInputs in = inputs_of(corpus, 3, 18);
  // A zero tolerance keeps the fit from stopping early; hence 18 bounds in the history and
  // converged left false.
  in.em_tol = 0.0;
  in.num_threads = 1;
  const ThreadTmFit one = fit_thread_tm_em_minimal(corpus.docs, in, r1, progress);
  in.num_threads = 8;
  const ThreadTmFit many = fit_thread_tm_em_minimal(corpus.docs, in, r2, progress);
  expect_same_fit(one, many);
  EXPECT_EQ(one.bound_history.size(), 18u);
  EXPECT_FALSE(one.converged);
  EXPECT_TRUE(std::isfinite(one.kappa));
  // kappa may not fall below 0.001, so the coupling never drops the anchor completely.
  EXPECT_GE(one.kappa, 0.001);
  EXPECT_TRUE(std::isfinite(one.sigma2));
  EXPECT_TRUE(std::isnan(one.blend_alpha) && std::isnan(one.blend_anchor_se));
  EXPECT_FALSE(one.content_kappa.has_value() || one.topic_word_by_group.has_value());
  EXPECT_EQ(one.num_content_levels, 1u);
  EXPECT_TRUE(std::isnan(one.reserved_pair.first) && std::isnan(one.reserved_pair.second));
  // The token-less document has no covariance, and its mean is a prior mean, not a stale 0.
  EXPECT_TRUE(one.doc_topic_var_full[1].empty());
  // The missing posterior is stored as an empty covariance and zero variances, so code that needs
  // a covariance has to check for the empty vector first.
  EXPECT_EQ(one.doc_topic_var(1, 0), 0.0);
  EXPECT_NE(one.doc_eta(1, 0), 0.0);
  // Full with no options and tolerance 1e-6 equals minimal with 1e-6, and so does uncoupled on
  // a forest of roots.
  in.em_tol = 1e-6;
  // Leaves room beyond the warm-up, so the comparisons below cover the coupled phase and the
  // stopping rule.
  in.em_iters = 40;
  ChaCha8 r3 = seed_rng_from_u64<ChaCha8>(13), r4 = seed_rng_from_u64<ChaCha8>(13);
  expect_same_fit(fit_thread_tm_em_full(corpus.docs, in, r3, progress),
                  fit_thread_tm_em_minimal(corpus.docs, in, r4, progress));
  // Each document becomes a root, so there are no edges and the coupled and uncoupled algorithms
  // must coincide.
  const std::vector<std::int64_t> roots(corpus.parents.size(), -1);
  in.parents = roots;
  ChaCha8 r5 = seed_rng_from_u64<ChaCha8>(13), r6 = seed_rng_from_u64<ChaCha8>(13);
  const ThreadTmFit uncoupled = fit_thread_tm_em_uncoupled(corpus.docs, in, r5, progress);
  expect_same_fit(uncoupled, fit_thread_tm_em_minimal(corpus.docs, in, r6, progress));
  EXPECT_TRUE(std::isnan(uncoupled.kappa) && std::isnan(uncoupled.sigma2));
  EXPECT_TRUE(std::isfinite(uncoupled.p0));
  // No edge contributes to the edge covariance, so it keeps its identity start, 2 x 2 for three
  // topics.
  EXPECT_EQ(uncoupled.sigma_edge, identity(2));
}

TEST(ThreadFit, ZeroAndWarmupIterations) {
  const auto corpus = draw_thread_corpus(20, 3, 30, 3, 20, 0.3, 9);
  NoProgress progress;
  // One generator serves all three fits here. That is harmless because each fit is checked by
  // itself and never compared with another.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  const ThreadTmFit none = fit_thread_tm_em_minimal(corpus.docs, inputs_of(corpus, 3, 0), rng, progress);
  EXPECT_TRUE(none.bound_history.empty());
  // Without an iteration the result is the plain starting state: zero means, no kappa, and p0 at
  // 1.
  for (double x : none.doc_eta.data) EXPECT_EQ(x, 0.0);
  EXPECT_TRUE(std::isnan(none.kappa) && std::isnan(none.sigma2));
  EXPECT_EQ(none.p0, 1.0);
  // Fifteen iterations are all warm-up: the edge parameters are still untouched when the fit ends.
  // The sixteenth is the first that estimates kappa.
  const ThreadTmFit warm = fit_thread_tm_em_minimal(corpus.docs, inputs_of(corpus, 3, 15), rng, progress);
  EXPECT_TRUE(std::isnan(warm.kappa) && std::isnan(warm.sigma2));
  EXPECT_EQ(warm.sigma_edge, identity(2));
  const ThreadTmFit one_step = fit_thread_tm_em_minimal(corpus.docs, inputs_of(corpus, 3, 16), rng, progress);
  EXPECT_TRUE(std::isfinite(one_step.kappa));
  EXPECT_EQ(one_step.bound_history.size(), 16u);
}

TEST(ThreadFit, RandomStartDrawsDocuments) {
  // Only the second document has tokens, so both topics must be drawn from it; an empty one would
  // give a row without any words.
  std::vector<SparseDoc> docs = {SparseDoc{}, sparse_doc_from_tokens(std::vector<std::uint32_t>{1, 1, 2})};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(4);
  const Matrix rows = thread_tm_random_start(docs, 2, 4, rng);
  // The row is 1, 21, 11, 1: ones plus ten times the counts 0, 2, 1, 0, which sum to 34.
  EXPECT_DOUBLE_EQ(rows(0, 1), 21.0 / 34.0);  // ones plus 10 x counts, normalised
  EXPECT_DOUBLE_EQ(rows(1, 0), 1.0 / 34.0);
  // If no document has tokens there is nothing to draw, and each of the four words gets 1 / 4.
  const Matrix uniform = thread_tm_random_start(std::vector<SparseDoc>(2), 2, 4, rng);
  EXPECT_EQ(uniform(1, 3), 0.25);
}

TEST(ThreadTransform, ParentsFirstAndPriorMeans) {
  const auto corpus = draw_thread_corpus(4, 3, 30, 3, 20, 0.3, 2);
  TransformInputs in;
  in.topic_word = corpus.topic_word;
  in.anchors = Matrix(1, 2);
  in.anchors.data = {0.4, -0.3};
  in.edge_precision = identity(2);
  // Twice the edge precision, so that solving the root with the wrong matrix would show in its
  // proportions.
  in.root_precision = {2.0, 0.0, 0.0, 2.0};
  in.kappa = 0.25;
  in.docs = {corpus.docs[0], corpus.docs[1]};
  // Index order would solve the reply before its parent's mean exists, so the transform has to
  // visit document 1 first.
  in.parents = {1, -1};  // the reply comes first
  in.groups = {0, 0};
  const Matrix theta = transform_reply_forest(in, quiet);
  // The root: minimised from its anchor under the root precision.
  EtaWorkspace ws;
  const SparseDoc root_doc = sparse_doc_from_tokens(corpus.docs[1]);
  // The workspace is bound to one document at a time and must be prepared again before the reply
  // is minimised.
  ws.prepare(corpus.topic_word, root_doc, 3);
  const std::vector<double> anchor = {0.4, -0.3};
  // The anchor serves as both the starting point and the prior mean.
  const std::vector<double> root_eta = ws.minimize(anchor, anchor, in.root_precision);
  // Unlike in an E-step pass, the reply builds on the root's newly solved mean: 0.25 of the anchor
  // plus 0.75 of root_eta.
  const std::vector<double> mu = {0.25 * 0.4 + 0.75 * root_eta[0], 0.25 * -0.3 + 0.75 * root_eta[1]};
  const SparseDoc reply_doc = sparse_doc_from_tokens(corpus.docs[0]);
  ws.prepare(corpus.topic_word, reply_doc, 3);
  const std::vector<double> reply_eta = ws.minimize(mu, mu, in.edge_precision);
  // Results are returned in document order, not in visit order. The softmax turns the two free
  // coordinates into three proportions.
  EXPECT_EQ(std::vector<double>(theta.row(1).begin(), theta.row(1).end()), softmax_with_reference(root_eta));
  EXPECT_EQ(std::vector<double>(theta.row(0).begin(), theta.row(0).end()), softmax_with_reference(reply_eta));
  // A token-less root gets its anchor's proportions; its reply builds on that mean.
  in.docs = {{}, corpus.docs[0]};
  in.parents = {-1, 0};
  // With kappa 0 the reply's prior mean is exactly its parent's, here the anchor of a root that
  // was never minimised.
  in.kappa = 0.0;
  const Matrix t2 = transform_reply_forest(in, quiet);
  EXPECT_EQ(std::vector<double>(t2.row(0).begin(), t2.row(0).end()), softmax_with_reference(anchor));
  double sum = 0.0;
  for (double x : t2.row(1)) sum += x;
  EXPECT_NEAR(sum, 1.0, 1e-15);
}

}  // namespace
}  // namespace merova::thread_tm_thread_fit_test

namespace merova::thread_tm_thread_fit_test {
namespace {

TEST(ThreadFit, BlendContentAndSeedingOptions) {
  const auto corpus = draw_thread_corpus(40, 3, 30, 4, 25, 0.3, 21);
  const std::size_t n = corpus.docs.size();
  NoProgress progress;
  ThreadTmInputs in = inputs_of(corpus, 3, 18);

  BlendSpec blend;
  // The blend needs each document's thread root, which the caller has to supply from the same
  // parents as the fit.
  blend.thread_roots = compute_thread_roots(corpus.parents);
  in.blend = &blend;
  ChaCha8 r1 = seed_rng_from_u64<ChaCha8>(13);
  const ThreadTmFit b = fit_thread_tm_em_full(corpus.docs, in, r1, progress);
  // The blend takes the place of the single kappa, so no kappa is reported.
  EXPECT_TRUE(std::isnan(b.kappa));
  EXPECT_GE(b.blend_alpha, 0.0);
  EXPECT_GE(b.blend_beta, 0.0);
  EXPECT_LE(b.blend_alpha + b.blend_beta, 1.0 + 1e-15);
  EXPECT_TRUE(std::isfinite(b.blend_anchor_se));
  EXPECT_TRUE(std::isfinite(b.sigma2));
  // The inputs point at this object, so the pins reach the next fit without attaching it again.
  blend.blend_alpha = 0.4;
  blend.blend_beta = 0.1;
  ChaCha8 r2 = seed_rng_from_u64<ChaCha8>(13);
  const ThreadTmFit pinned = fit_thread_tm_em_full(corpus.docs, in, r2, progress);
  EXPECT_EQ(pinned.blend_alpha, 0.4);
  EXPECT_EQ(pinned.blend_beta, 0.1);
  EXPECT_EQ(pinned.blend_alpha_se, 0.0);
  // The minimal entry point ignores every option.
  ChaCha8 r3 = seed_rng_from_u64<ChaCha8>(13);
  // The blend is still attached at this point, so a NaN weight proves that it was ignored rather
  // than absent.
  EXPECT_TRUE(std::isnan(fit_thread_tm_em_minimal(corpus.docs, in, r3, progress).blend_alpha));
  // Detached so that the content fit below is tested by itself.
  in.blend = nullptr;

  ContentSpec content;
  content.num_content_levels = 2;
  // Bins 0 and 1 split the forest into roots at level 0 and all replies at level 1, whatever their
  // depth.
  content.content_levels = depth_content_levels(corpus.parents, std::vector<std::uint64_t>{0, 1}).levels;
  content.content_smooth = 0.5;
  in.content = &content;
  ChaCha8 r4 = seed_rng_from_u64<ChaCha8>(13);
  const ThreadTmFit c = fit_thread_tm_em_full(corpus.docs, in, r4, progress);
  ASSERT_TRUE(c.content_kappa.has_value() && c.topic_word_by_group.has_value());
  EXPECT_EQ(c.num_content_levels, 2u);
  EXPECT_EQ(c.topic_word_by_group->d0, 2u);
  // One interaction row for each pair of topic and level: 3 * 2 = 6.
  EXPECT_EQ(c.content_kappa->kappa_interaction.rows, 6u);
  // The overall topic table is the plain mean of the two level tables, not weighted by how many
  // documents each has. Every seventh word is enough to check this.
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t w = 0; w < 30; w += 7)
      EXPECT_DOUBLE_EQ(c.topic_word(t, w),
                       ((*c.topic_word_by_group)(0, t, w) + (*c.topic_word_by_group)(1, t, w)) / 2.0);
  // Switches on the L1 penalty through the attached pointer; the fit must still return its content
  // model.
  content.content_l1_penalty = 1.0;
  ChaCha8 r5 = seed_rng_from_u64<ChaCha8>(13);
  EXPECT_TRUE(fit_thread_tm_em_full(corpus.docs, in, r5, progress).content_kappa.has_value());
  in.content = nullptr;

  SeedSpec seeding;
  // The first seed puts a large weight on the last of the 30 words in topic 0. The second names
  // topic 7, which does not exist among three topics and must be ignored.
  seeding.seed_pseudocounts = {{0, 29, 500.0}, {7, 0, 5.0}};
  seeding.prevalence_anchors = {{{0.5, -0.5}, 1, 1.0}};
  in.seeding = &seeding;
  ChaCha8 r6 = seed_rng_from_u64<ChaCha8>(13);
  const ThreadTmFit s = fit_thread_tm_em_full(corpus.docs, in, r6, progress);
  // At strength 1 the target replaces the group mean entirely, so the anchor equals it exactly
  // even after many updates.
  EXPECT_EQ(s.group_anchor(1, 0), 0.5);
  EXPECT_EQ(s.group_anchor(1, 1), -0.5);
  // A uniform topic would give each word about 0.033, so 0.2 is reached only if the pseudocounts
  // take part in the updates.
  EXPECT_GT(s.topic_word(0, 29), 0.2);
  EXPECT_EQ(s.doc_eta.rows, n);
}

}  // namespace
}  // namespace merova::thread_tm_thread_fit_test
