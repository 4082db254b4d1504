/*
 * Fits the topic model by alternating an E-step that reads frozen parameters with M-step updates
 * that read the posteriors it left in `fit`. The starting topic rows come from a spectral or
 * random start, pass through the seeds and, with a content covariate, become one set of rows per
 * level. Inside the loop, the posterior means, variances, anchors and covariances live in `fit`,
 * and `view` lets the M-step functions see them without copies. The coupling weights and field
 * parameters are locals that carry over from one iteration to the next. After the loop these are
 * turned into reported values, with NaN for what was not estimated.
 */
#include "models/thread_tm/fit.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/convergence.hpp"
#include "core/base/error.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/spectral.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/content_deviation.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/thread_tm/estep.hpp"
#include "models/thread_tm/forest.hpp"
#include "models/thread_tm/mstep.hpp"
#include "models/thread_tm/tree_field.hpp"

namespace merova {

// Topics draw their documents independently, so two topics may start from the same one. With V = 4
// and a drawn document holding one word twice, that word gets 1 + 20 = 21 of a total of 24, or
// 0.875, and the others 1/24 each. Word ids must be below `num_types`, as they index the row
// directly.
Matrix thread_tm_random_start(std::span<const SparseDoc> docs, std::size_t num_topics, std::size_t num_types,
                              ChaCha8& rng) {
  Matrix rows(num_topics, num_types, 1.0 / static_cast<double>(num_types));
  std::vector<std::size_t> bearing;
  for (std::size_t d = 0; d < docs.size(); ++d)
    if (!docs[d].ids.empty()) bearing.push_back(d);
  // Returning here leaves the generator untouched and avoids drawing an index from an empty range.
  if (bearing.empty()) return rows;
  const auto n = static_cast<std::uint64_t>(bearing.size());
  for (std::size_t k = 0; k < num_topics; ++k) {
    const std::uint64_t i = uniform_index_scaled(rng, n);
    const SparseDoc& doc = docs[bearing[i]];
    auto row = rows.row(k);
    // The ones keep every word's probability above zero, including words the drawn document lacks.
    std::fill(row.begin(), row.end(), 1.0);
    for (std::size_t j = 0; j < doc.ids.size(); ++j) row[doc.ids[j]] += 10.0 * doc.counts[j];
    double sum = 0.0;
    for (double v : row) sum += v;
    for (double& v : row) v /= sum;
  }
  return rows;
}

namespace {

// Half of every seeded topic's row from its pseudocounts: 0.5 seed / sum + 0.5 row, renormalised.
void mix_seed_rows(Matrix& rows, std::span<const SeedPseudocount> seeds) {
  Matrix seed(rows.rows, rows.cols, 0.0);
  // Repeated entries for the same cell add up, and entries outside the matrix are skipped.
  for (const SeedPseudocount& s : seeds)
    if (s.topic < rows.rows && s.word < rows.cols) seed(s.topic, s.word) += s.pseudocount;
  for (std::size_t k = 0; k < rows.rows; ++k) {
    const auto sr = seed.row(k);
    double ssum = 0.0;
    for (double v : sr) ssum += v;
    // A topic without positive seed mass keeps its row as it was; the negated test also catches a
    // NaN sum, which would otherwise spread over the row.
    if (!(ssum > 0.0)) continue;
    auto row = rows.row(k);
    // Seeds of 30 and 10 on two words become shares 0.75 and 0.25, so a first word at 0.2 moves to
    // 0.375 + 0.1 = 0.475.
    for (std::size_t w = 0; w < rows.cols; ++w) row[w] = 0.5 * (sr[w] / ssum) + 0.5 * row[w];
    double sum = 0.0;
    for (double v : row) sum += v;
    for (double& v : row) v /= sum;
  }
}

// Reads a row-major n x n matrix, where the diagonal entries are n + 1 apart. `n` must be
// positive; the callers pass K-1, which is at least 1 once the preconditions hold.
double mean_diagonal(const std::vector<double>& m, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += m[i * n + i];
  return s / static_cast<double>(n);
}

std::vector<double> identity(std::size_t n) {
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

// Guards the indexing done later with groups, parents, roots and levels. Any negative parent
// passes as a root. Only self-links are rejected here, not longer cycles, so the caller must
// supply a valid forest.
void check_preconditions(std::span<const std::vector<std::uint32_t>> docs, const ThreadTmInputs& in) {
  const std::size_t n = docs.size();
  // A group count of 0 is read as one group, so every document must then have group 0.
  const std::uint64_t g = std::max<std::uint64_t>(1, in.num_groups);
  ensure(in.num_topics >= 2 && in.num_types >= 1, "reply-thread fit: needs K >= 2 and V >= 1");
  ensure(in.parents.size() == n && in.groups.size() == n, "reply-thread fit: parents or groups do not match");
  for (std::size_t d = 0; d < n; ++d)
    ensure(in.groups[d] < g && in.parents[d] < static_cast<std::int64_t>(n) &&
               in.parents[d] != static_cast<std::int64_t>(d),
           "reply-thread fit: a group or parent out of range");
  if (in.blend != nullptr) {
    ensure(in.blend->thread_roots.size() == n, "reply-thread fit: thread roots do not match");
    for (std::uint64_t r : in.blend->thread_roots) ensure(r < n, "reply-thread fit: thread root out of range");
  }
  if (in.content != nullptr) {
    ensure(in.content->content_levels.size() == n, "reply-thread fit: content levels do not match");
    for (std::uint64_t l : in.content->content_levels)
      ensure(l < std::max<std::uint64_t>(1, in.content->num_content_levels), "reply-thread fit: level out of range");
  }
}

}  // namespace

ThreadTmFit fit_thread_tm_em(std::span<const std::vector<std::uint32_t>> docs, const ThreadTmInputs& in, ChaCha8& rng,
                             Progress& progress) {
  // Has to come first: `k - 1` below is unsigned and would wrap for K = 0.
  check_preconditions(docs, in);
  const std::size_t n_docs = docs.size(), k = in.num_topics, v = in.num_types, k1 = k - 1;
  const std::size_t n_groups = std::max<std::uint64_t>(1, in.num_groups);
  const int threads = in.num_threads;
  const BlendSpec* blend = in.blend;
  const ContentSpec* content = in.content;
  const std::size_t n_levels = content ? std::max<std::uint64_t>(1, content->num_content_levels) : 1;

  const std::vector<SparseDoc> sparse = sparse_docs_of(docs, v, threads);
  std::vector<char> has_tokens(n_docs, 0);
  std::size_t n_edges = 0;
  // Replies are counted whether or not they have tokens; the count decides when the fit may stop
  // and whether coupling weights are reported.
  for (std::size_t d = 0; d < n_docs; ++d) {
    has_tokens[d] = sparse[d].ids.empty() ? 0 : 1;
    if (in.parents[d] >= 0) ++n_edges;
  }

  // Start rows: spectral, else seeded random documents; then seed mixing and the content start.
  Matrix beta;
  // A spectral result is taken only if it has exactly K rows and V columns. Otherwise the random
  // start runs, the one place where `rng` is consumed.
  if (std::optional<Matrix> s = spectral_init(docs, k, v, 10000, progress); s && s->rows == k && s->cols == v)
    beta = std::move(*s);
  else
    beta = thread_tm_random_start(sparse, k, v, rng);
  // Without seeding both spans are empty, so the M-step calls further down need no separate case.
  const std::span<const SeedPseudocount> seeds =
      in.seeding ? std::span<const SeedPseudocount>(in.seeding->seed_pseudocounts) : std::span<const SeedPseudocount>();
  const std::span<const PrevalenceAnchor> targets =
      in.seeding ? std::span<const PrevalenceAnchor>(in.seeding->prevalence_anchors)
                 : std::span<const PrevalenceAnchor>();
  // Seeds go in before the content start so that the level rows are built from seeded topics. With
  // content this is the only point where they act, since the content update does not receive them.
  if (in.seeding) mix_seed_rows(beta, seeds);
  ContentKappa kappa_blocks;
  Array3 level_rows;
  ContentTimeRw smoothing;
  std::vector<std::size_t> level_of(n_docs, 0);
  if (content) {
    kappa_blocks = init_content_kappa(docs, beta, n_levels);
    level_rows = compose_content_beta(kappa_blocks);
    // Smoothing ties neighbouring levels together, so it needs at least two of them as well as a
    // positive weight.
    smoothing.enabled = n_levels >= 2 && content->content_smooth > 0.0;
    smoothing.num_base = 1;
    smoothing.num_times = n_levels;
    smoothing.content_smooth = content->content_smooth;
    for (std::size_t d = 0; d < n_docs; ++d) level_of[d] = content->content_levels[d];
  }

  ThreadTmFit fit;
  // Means and anchors start at 0 and both covariances at the identity, so the first E-step gives
  // every document a zero prior mean.
  fit.doc_eta = Matrix(n_docs, k1, 0.0);
  fit.doc_topic_var = Matrix(n_docs, k1, 0.0);
  fit.doc_topic_var_full.assign(n_docs, {});
  fit.group_anchor = Matrix(n_groups, k1, 0.0);
  fit.sigma_root = identity(k1);
  fit.sigma_edge = identity(k1);
  // Given weights replace the starting values. With the defaults, a reply's prior mean takes 0.5
  // from its parent, 0.25 from its root and the remaining 0.25 from the group anchor.
  double alpha = blend && blend->blend_alpha ? *blend->blend_alpha : 0.5;
  double beta_w = blend && blend->blend_beta ? *blend->blend_beta : 0.25;
  // `persistence` is the parent's share of a reply's prior mean, so the start of 0.7 means kappa =
  // 0.3 until the first tree step.
  double persistence = 0.7, field_sigma2 = 1.0, field_p0 = 1.0;
  bool tree_ran = false, edge_refit = false;
  // Captures by reference, so each call reflects the weights at that moment: one call feeds the
  // E-step, another the edge covariance after the tree step has changed them.
  const auto coupling = [&] {
    ReplyCoupling c;
    c.blend = blend != nullptr;
    c.kappa = 1.0 - persistence;
    c.w_parent = alpha;
    c.w_root = beta_w;
    if (blend) c.thread_roots = blend->thread_roots;
    return c;
  };
  // Refers to storage inside `fit`, so it must be built after those members have their final size;
  // later writes replace elements in place and show through it.
  const ThreadMstepView view{in.parents, in.groups, has_tokens, &fit.doc_eta, &fit.doc_topic_var,
                             fit.doc_topic_var_full};

  // Records are applied chunk by chunk, so only one chunk's records are held at a time; every
  // document's prior reads `previous`, the means as the last E-step left them.
  const std::size_t chunk = ctm_estep_chunk_size(k, n_docs);
  Matrix previous;
  std::vector<const ThreadDocPosterior*> record_of;
  std::vector<std::size_t> level_chunk;
  // An E-step of a large corpus takes seconds: its documents are polled within it.
  PollBudget polls(progress);
  std::uint64_t j = 0;
  for (; j < in.em_iters; ++j) {
    progress.poll();
    const InverseLogdet edge = spd_inverse_logdet(fit.sigma_edge, k1);
    const InverseLogdet root = spd_inverse_logdet(fit.sigma_root, k1);
    // The loop below overwrites `fit.doc_eta` chunk by chunk. Without this copy, a reply in a
    // later chunk would see a parent already updated in this iteration, and results would depend
    // on the chunk size.
    previous = fit.doc_eta;
    ThreadEstepInputs ei;
    ei.docs = sparse;
    ei.parents = in.parents;
    ei.groups = in.groups;
    ei.group_anchor = &fit.group_anchor;
    ei.doc_eta = &previous;
    ei.root_precision = root.inverse;
    ei.root_logdet = root.half_logdet;
    ei.edge_precision = edge.inverse;
    ei.edge_logdet = edge.half_logdet;
    ei.coupling = coupling();
    ei.topic_word = beta;
    // With content the E-step reads the level rows, and `beta` stays at its starting value until
    // the end of the fit.
    if (content) {
      ei.topic_word_by_group = &level_rows;
      ei.content_levels = content->content_levels;
    }
    ei.num_threads = threads;

    // The small floor gives words without any expected count a positive entry in every topic and
    // level.
    Matrix stats(k * n_levels, v, 1e-8);
    double bound = 0.0;
    // Ten documents with a chunk of four are handled as [0, 4), [4, 8) and [8, 10).
    for (std::size_t b = 0; b < n_docs; b += chunk) {
      const std::size_t e = std::min(n_docs, b + chunk);
      std::vector<ThreadDocPosterior> records = estep_docs_thread_tm(ei, b, e, &polls);
      // One slot per document of the chunk, null where a document has no tokens and so no record.
      // The pointers refer into `records`, which must not be resized while they are in use.
      record_of.assign(e - b, nullptr);
      level_chunk.assign(level_of.begin() + static_cast<std::ptrdiff_t>(b),
                         level_of.begin() + static_cast<std::ptrdiff_t>(e));
      for (const ThreadDocPosterior& r : records) record_of[r.index - b] = &r;
      add_expected_counts(stats, record_of, std::span<const SparseDoc>(sparse).subspan(b, e - b), level_chunk,
                          n_levels, k, threads);
      // Runs serially in document order, which keeps the floating-point sum of the bound the same
      // for every team size.
      for (ThreadDocPosterior& r : records) {
        const std::size_t d = r.index;
        bound += r.bound;
        std::copy(r.lambda.begin(), r.lambda.end(), fit.doc_eta.row(d).begin());
        // Picks the diagonal of the row-major covariance; with K = 4 these are entries 0, 4 and 8.
        // It must be read before `nu` is moved away on the next line.
        for (std::size_t a = 0; a < k1; ++a) fit.doc_topic_var(d, a) = r.nu[a * k1 + a];
        fit.doc_topic_var_full[d] = std::move(r.nu);
      }
    }
    // A document without tokens takes its prior mean, so its replies see a coordinate its
    // thread implies rather than a stale 0.
    for (std::size_t d = 0; d < n_docs; ++d)
      if (!has_tokens[d]) thread_prior_mean(d, in.parents, in.groups, fit.group_anchor, previous, ei.coupling,
                                            fit.doc_eta.row(d));
    fit.bound_history.push_back(bound);

    // While there are replies, stopping waits until a tree step has run and a later E-step has
    // seen its result. Leaving before the M-step keeps the parameters equal to those that produced
    // the final means and bound. Running out of iterations instead ends with an M-step and leaves
    // `converged` false.
    if ((n_edges == 0 || tree_ran) && trace_converged(fit.bound_history, in.em_tol)) {
      fit.converged = true;
      break;
    }

    if (content) {
      level_rows = optimize_content_kappa(kappa_blocks, stats, content->content_prior_var,
                                          content->content_l1_penalty, smoothing, threads);
    } else {
      beta = topic_word_from_statistics(std::move(stats), seeds);
    }
    // The order matters: the anchors are re-estimated, then pulled towards their targets, and only
    // then is the root covariance computed from the anchors as they finally stand.
    update_group_anchors(fit.group_anchor, view);
    apply_prevalence_anchors(fit.group_anchor, targets);
    update_root_covariance(fit.sigma_root, fit.group_anchor, view);

    // `j` counts from 0, so a fit of 15 iterations or fewer never gets here and reports NaN for
    // kappa or the blend weights, while 16 iterations give exactly one tree step.
    if (j >= 15) {
      progress.poll();
      if (blend) {
        update_blend_weights(alpha, beta_w, *blend, blend_sums(fit.group_anchor, view, blend->thread_roots));
      } else {
        // The field is fitted to deviations from the group anchor, one column per coordinate, with
        // a single noise value per document shared by all columns.
        std::vector<std::vector<double>> columns(k1, std::vector<double>(n_docs));
        std::vector<double> noise(n_docs);
        for (std::size_t d = 0; d < n_docs; ++d) {
          const auto mu_g = fit.group_anchor.row(in.groups[d]);
          double s = 0.0;
          for (std::size_t a = 0; a < k1; ++a) {
            columns[a][d] = fit.doc_eta(d, a) - mu_g[a];
            s += fit.doc_topic_var(d, a);
          }
          // Variances of 0.2 and 0.4 give a noise of 0.3. The floor avoids a zero noise, and the
          // huge value for a document without tokens leaves its placeholder mean with practically
          // no weight.
          noise[d] = has_tokens[d] ? std::max(s / static_cast<double>(k1), 1e-6) : 1e12;
        }
        const TreeFieldData data{in.parents, columns, noise};
        // Starts from the values left by the previous tree step.
        const TreeFieldFit tf = fit_tree_field(data, {persistence, field_sigma2, 0.0, field_p0}, progress, threads);
        // The cap keeps kappa at 0.001 or more. NaN needs its own test because `std::min` and
        // `std::max` return their first argument when it is NaN.
        persistence = std::isnan(tf.a) ? 0.999 : std::min(tf.a, 0.999);
        // This value and `field_p0` serve only as starting points for the next field fit; the
        // reported `sigma2` and `p0` come from the covariances.
        field_sigma2 = std::isnan(tf.sigma2) ? 0.1 : std::max(tf.sigma2, 0.1);
        field_p0 = std::isnan(tf.p0) ? 0.1 : std::max(tf.p0, 0.1);
      }
      // `coupling()` is called again so that the edge covariance is measured around prior means
      // with the new weights. The flag stays set once any update has succeeded.
      if (update_edge_covariance(fit.sigma_edge, fit.group_anchor, view, coupling())) edge_refit = true;
      tree_ran = true;
    }
  }

  // Without replies, or without a tree step, the weights still hold their starting values, so NaN
  // is reported in their place.
  const bool ok = n_edges > 0 && tree_ran;
  if (blend) {
    fit.blend_alpha = ok ? alpha : ThreadTmFit::nan;
    fit.blend_beta = ok ? beta_w : ThreadTmFit::nan;
  } else {
    fit.kappa = ok ? 1.0 - persistence : ThreadTmFit::nan;
  }
  fit.sigma2 = edge_refit ? mean_diagonal(fit.sigma_edge, k1) : ThreadTmFit::nan;
  const double p0 = mean_diagonal(fit.sigma_root, k1);
  fit.p0 = p0 > 0.0 && std::isfinite(p0) ? p0 : ThreadTmFit::nan;
  const std::vector<std::uint64_t> roots = compute_thread_roots(in.parents);
  fit.prevalence_se = prevalence_standard_errors(fit.group_anchor, view, roots, n_groups);
  if (blend && ok) {
    const BlendStandardErrors se = blend_standard_errors(alpha, beta_w, *blend, fit.group_anchor, view, roots);
    fit.blend_alpha_se = se.alpha;
    fit.blend_beta_se = se.beta;
    fit.blend_anchor_se = se.anchor;
  }
  // The reported topic rows are the unweighted mean over levels: 0.2 and 0.4 for a word give 0.3,
  // however many documents each level has. This has to happen before `level_rows` is moved out.
  if (content) {
    beta = Matrix(k, v, 0.0);
    for (std::size_t g = 0; g < n_levels; ++g)
      for (std::size_t t = 0; t < k; ++t)
        for (std::size_t w = 0; w < v; ++w) beta(t, w) += level_rows(g, t, w);
    for (double& x : beta.data) x /= static_cast<double>(n_levels);
    fit.content_kappa = std::move(kappa_blocks);
    fit.topic_word_by_group = std::move(level_rows);
  }
  fit.topic_word = std::move(beta);
  fit.num_content_levels = n_levels;
  return fit;
}

// `in` is taken by value, so the changed tolerance does not reach the caller's copy.
ThreadTmFit fit_thread_tm_em_full(std::span<const std::vector<std::uint32_t>> docs, ThreadTmInputs in, ChaCha8& rng,
                                  Progress& progress) {
  in.em_tol = 1e-6;
  return fit_thread_tm_em(docs, in, rng, progress);
}

ThreadTmFit fit_thread_tm_em_minimal(std::span<const std::vector<std::uint32_t>> docs, ThreadTmInputs in,
                                     ChaCha8& rng, Progress& progress) {
  in.blend = nullptr;
  in.content = nullptr;
  in.seeding = nullptr;
  return fit_thread_tm_em(docs, in, rng, progress);
}

// Does not clear the parents itself. When they are all negative there are no replies, so the stop
// test applies without waiting for a tree step and kappa stays NaN.
ThreadTmFit fit_thread_tm_em_uncoupled(std::span<const std::vector<std::uint32_t>> docs, ThreadTmInputs in,
                                       ChaCha8& rng, Progress& progress) {
  in.em_tol = 1e-6;
  return fit_thread_tm_em_minimal(docs, in, rng, progress);
}

}  // namespace merova
