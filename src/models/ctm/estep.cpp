/*
 * Computes per-document posteriors of a logistic-normal topic model and folds them into the sums
 * its M-step needs. estep_docs_ctm runs estep_doc_ctm over a chunk, each document starting from
 * its row of eta_mean. add_covariances and add_expected_counts accumulate the resulting records,
 * and covariance_from_residuals turns the covariance sum into sigma. In each parallel loop a task
 * writes outputs no other task touches, so no locks are needed.
 */
#include "models/ctm/estep.hpp"

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace merova {

// Here and in rows_of, d indexes the whole document set, not the chunk, so callers must add
// chunk_start first.
std::vector<double> EstepInputs::prior_mean(std::size_t d) const {
  if (design != nullptr && gamma != nullptr) {
    ensure(d < design->rows, "E-step: document beyond the prevalence design");
    return prior_mean_from_covariates(design->row(d), *gamma);
  }
  return {mu.begin(), mu.end()};
}

TopicRows EstepInputs::rows_of(std::size_t d) const {
  if (topic_word_by_group == nullptr) return topic_word;
  ensure(d < group_of_doc.size(), "E-step: document without a content group");
  return group_topic_rows(*topic_word_by_group, group_of_doc[d]);
}

DocEtaPosterior estep_doc_ctm(EtaWorkspace& ws, const SparseDoc& doc, TopicRows rows, std::span<const double> mu_d,
                              std::span<const double> sigma_inv, double half_log_det, bool diagonal,
                              std::vector<double> start) {
  // The topic count is the start's length plus one, as eta has K-1 coordinates. This call must
  // come first: minimize and laplace receive neither the document nor its topic rows.
  ws.prepare(rows, doc, start.size() + 1);
  DocEtaPosterior out;
  out.lambda = ws.minimize(std::move(start), mu_d, sigma_inv);
  LaplacePosterior lp = ws.laplace(out.lambda, mu_d, sigma_inv, half_log_det, diagonal);
  out.nu = std::move(lp.nu);
  out.phi = std::move(lp.phi);
  out.bound = lp.doc_bound;
  return out;
}

std::vector<DocEtaPosterior> estep_docs_ctm(std::span<const SparseDoc> chunk, std::size_t chunk_start,
                                            const EstepInputs& in, Progress* progress) {
  ensure(in.num_topics >= 2, "E-step needs at least 2 topics");
  ensure(in.eta_mean != nullptr && in.eta_mean->cols + 1 == in.num_topics &&
             in.eta_mean->rows >= chunk_start + chunk.size(),
         "E-step: warm starts do not match the documents");
  std::vector<DocEtaPosterior> slots(chunk.size());
  // Flags are char because vector<bool> packs its elements into shared words, and threads setting
  // neighbouring flags would race.
  std::vector<char> filled(chunk.size(), 0);
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  parallel_for_polled(
      chunk.size(), polls,
      [&](std::size_t i, int, PollBudget& budget) {
        // The +1 charges a document without words one unit, so a long run of them still spends
        // budget.
        budget.spend(kMinimiserPollUnits * chunk[i].ids.size() * in.num_topics + 1);
        if (chunk[i].ids.empty()) return;
        thread_local EtaWorkspace ws;
        const std::size_t d = chunk_start + i;
        const std::vector<double> mu_d = in.prior_mean(d);
        const auto warm = in.eta_mean->row(d);
        slots[i] = estep_doc_ctm(ws, chunk[i], in.rows_of(d), mu_d, in.sigma_inv, in.half_log_det, in.diagonal,
                                 std::vector<double>(warm.begin(), warm.end()));
        // Skipped documents close up the output, so the record keeps its place in the chunk: word
        // counts 5, 0, 3 give two records with index 0 and 2.
        slots[i].index = i;
        filled[i] = 1;
      },
      in.num_threads);
  std::vector<DocEtaPosterior> out;
  out.reserve(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i)
    if (filled[i]) out.push_back(std::move(slots[i]));
  return out;
}

void add_covariances(std::span<const std::span<const double>> nu, std::size_t k1, bool diagonal,
                     std::span<double> nu_sum, int num_threads) {
  const std::size_t len = nu.size();
  ensure(nu_sum.size() >= k1 * k1, "covariance sum smaller than (K-1)^2");
  for (const auto& v : nu) ensure(v.size() >= k1 * k1, "covariance smaller than (K-1)^2");
  // Small sums stay on one thread: at K-1 = 10, 655 records make 65,500 entries, below 65,536,
  // while 656 go to the team.
  parallel_for(
      k1,
      [&](std::size_t a) {
        double* sum = nu_sum.data() + a * k1;
        for (std::size_t i = 0; i < len; ++i) {
          const double* v = nu[i].data() + a * k1;
          if (diagonal) {
            sum[a] += v[a];  // off the diagonal every term is +0
          } else {
            for (std::size_t b = 0; b < k1; ++b) sum[b] += v[b];
          }
        }
      },
      len * k1 * k1 < (std::size_t{1} << 16) ? 1 : num_threads);
}

void add_expected_counts(Matrix& stats, std::span<const DocEtaPosterior* const> records,
                         std::span<const SparseDoc> docs, std::span<const std::size_t> groups,
                         std::size_t num_groups, std::size_t num_topics, int num_threads) {
  const std::size_t len = records.size();
  ensure(docs.size() >= len && groups.size() >= len && stats.rows >= num_topics * num_groups,
         "expected counts: records, documents and statistics disagree");
  // Records pair with docs and groups by position, with null for a gap. Only the last word id is
  // compared with the width, which covers the others as long as ids ascend.
  for (std::size_t i = 0; i < len; ++i)
    if (records[i] != nullptr)
      ensure(groups[i] < num_groups && records[i]->phi.rows >= num_topics &&
                 records[i]->phi.cols == docs[i].ids.size() &&
                 (docs[i].ids.empty() || docs[i].ids.back() < stats.cols),
             "expected counts: a record that does not fit its document");
  parallel_for(
      num_topics,
      [&](std::size_t t) {
        for (std::size_t i = 0; i < len; ++i) {
          if (records[i] == nullptr) continue;
          const Matrix& phi = records[i]->phi;
          // With 3 groups, topic 2 and group 1 land in row 2 * 3 + 1 = 7. Since groups[i] <
          // num_groups, tasks of different topics never share a row.
          double* row = stats.data.data() + (t * num_groups + groups[i]) * stats.cols;
          const double* p = phi.data.data() + t * phi.cols;
          for (std::size_t j = 0; j < phi.cols; ++j) row[docs[i].ids[j]] += p[j];
        }
      },
      len * num_topics < 4096 ? 1 : num_threads);
}

void covariance_from_residuals(const Matrix& residual, std::span<const double> nu_sum, double count, double shrink,
                               std::span<double> sigma, int num_threads) {
  const std::size_t k1 = residual.cols, n = residual.rows;
  ensure(nu_sum.size() >= k1 * k1 && sigma.size() >= k1 * k1, "covariance update: buffers smaller than (K-1)^2");
  parallel_for(
      k1,
      [&](std::size_t i) {
        // Residual products are symmetric, so task i sums only j <= i and writes both mirrored
        // entries. The two nu_sum entries are read separately, so count must be nonzero but nu_sum
        // need not be symmetric.
        std::vector<double> acc(i + 1, 0.0);
        for (std::size_t d = 0; d < n; ++d) {
          const double* row = residual.data.data() + d * k1;
          const double ri = row[i];
          for (std::size_t j = 0; j <= i; ++j) acc[j] += ri * row[j];
        }
        for (std::size_t j = 0; j <= i; ++j) {
          sigma[i * k1 + j] = (acc[j] + nu_sum[i * k1 + j]) / count;
          sigma[j * k1 + i] = (acc[j] + nu_sum[j * k1 + i]) / count;
        }
      },
      num_threads);
  // Shrinking leaves the variances alone: at 0.25 a covariance of 0.8 becomes 0.6.
  if (shrink > 0.0)
    for (std::size_t i = 0; i < k1; ++i)
      for (std::size_t j = 0; j < k1; ++j)
        if (i != j) sigma[i * k1 + j] *= 1.0 - shrink;
}

void check_ctm_fit_memory(std::size_t num_topics, std::size_t num_groups, std::size_t num_words,
                          std::size_t num_docs, bool keep_eta_cov) {
  const std::uint64_t k1 = num_topics - 1;
  MemoryPlan plan;
  plan.add("num_topics", {k1, k1}, 4 * sizeof(double));  // Sigma, its E-step copy, two sums
  plan.add("num_topics", {num_topics, num_groups, num_words}, 2 * sizeof(double));  // rows and statistics
  plan.add("num_topics", {num_docs, k1}, sizeof(double));
  // Usually the dominant term: 10,000 documents at K = 51 take 10,000 * 50 * 50 * 4 bytes = 100
  // MB, against 4 MB for the means.
  if (keep_eta_cov) plan.add("num_topics", {num_docs, k1, k1}, sizeof(float));
  plan.check();
}

}  // namespace merova
