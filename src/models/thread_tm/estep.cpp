/*
 * Finds each document's posterior given its place in the reply tree. estep_docs_thread_tm takes a
 * range of documents, asks thread_prior_mean for the prior mean and passes it, with the matching
 * precision and the document's counts, to estep_doc_ctm. Parents, roots and starting points are
 * all read from the incoming eta table, which is not written here, so documents can run in
 * parallel and in any order. The new posteriors go back to the caller in document order.
 */
#include "models/thread_tm/estep.hpp"

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace merova {

void thread_prior_mean(std::size_t d, std::span<const std::int64_t> parents, std::span<const std::uint64_t> groups,
                       const Matrix& group_anchor, const Matrix& eta, const ReplyCoupling& coupling,
                       std::span<double> out) {
  const std::size_t k1 = out.size();
  ensure(groups[d] < group_anchor.rows && group_anchor.cols == k1 && eta.cols == k1,
         "reply prior: group or eta table out of range");
  const auto mu = group_anchor.row(groups[d]);
  const std::int64_t p = parents[d];
  if (p < 0) {
    for (std::size_t j = 0; j < k1; ++j) out[j] = mu[j];
    return;
  }
  ensure(static_cast<std::uint64_t>(p) < eta.rows, "reply prior: parent out of range");
  const auto ep = eta.row(static_cast<std::size_t>(p));
  if (coupling.blend) {
    ensure(d < coupling.thread_roots.size() && coupling.thread_roots[d] < eta.rows, "reply prior: root out of range");
    const auto er = eta.row(coupling.thread_roots[d]);
    // The three weights sum to one: 0.5 for the parent and 0.2 for the root leave 0.3 for the
    // group. For a direct reply to the root, that row gets 0.7.
    const double wp = coupling.w_parent, wr = coupling.w_root, wa = 1.0 - wp - wr;
    for (std::size_t j = 0; j < k1; ++j) out[j] = wp * ep[j] + wr * er[j] + wa * mu[j];
  } else {
    // kappa is the pull back to the group: at 0.25 the mean is a quarter anchor and three quarters
    // parent, and at 1 the parent drops out.
    const double kappa = coupling.kappa;
    for (std::size_t j = 0; j < k1; ++j) out[j] = kappa * mu[j] + (1.0 - kappa) * ep[j];
  }
}

std::vector<ThreadDocPosterior> estep_docs_thread_tm(const ThreadEstepInputs& in, std::size_t begin, std::size_t end,
                                                     PollBudget* polls) {
  ensure(in.group_anchor != nullptr && in.doc_eta != nullptr, "reply E-step: missing anchors or eta table");
  const std::size_t k1 = in.doc_eta->cols;
  ensure(k1 >= 1 && begin <= end && end <= in.docs.size() && in.doc_eta->rows == in.docs.size() &&
             in.parents.size() == in.docs.size() && in.groups.size() == in.docs.size() &&
             in.root_precision.size() == k1 * k1 && in.edge_precision.size() == k1 * k1,
         "reply E-step: inputs do not match the documents");
  const std::size_t n = end - begin;
  // About 100 evaluations per document, each O(n_d K + (K-1)^2).
  double work = 0.0;
  for (std::size_t d = begin; d < end; ++d)
    work += 100.0 * static_cast<double>(in.docs[d].ids.size() * (k1 + 1) + k1 * k1);
  std::vector<ThreadDocPosterior> slots(n);
  // char and not bool, because vector<bool> packs flags into shared words and workers setting
  // neighbouring flags would race.
  std::vector<char> filled(n, 0);
  PollBudget idle = PollBudget::idle();
  parallel_for_polled(
      n, polls ? *polls : idle,
      [&](std::size_t i, int, PollBudget& budget) {
        const std::size_t d = begin + i;
        const SparseDoc& doc = in.docs[d];
        budget.spend(kMinimiserPollUnits * (doc.ids.size() * (k1 + 1) + k1 * k1) + 1);
        if (doc.ids.empty()) return;
        thread_local EtaWorkspace ws;
        // The workspace outlives the call on its thread, so the flag is set again for each
        // document.
        ws.set_quadratic_from_product(true);
        thread_local std::vector<double> mu;
        mu.resize(k1);
        thread_prior_mean(d, in.parents, in.groups, *in.group_anchor, *in.doc_eta, in.coupling, mu);
        const bool root = in.parents[d] < 0;
        TopicRows rows = in.topic_word;
        if (in.topic_word_by_group != nullptr) rows = group_topic_rows(*in.topic_word_by_group, in.content_levels[d]);
        const auto warm = in.doc_eta->row(d);
        slots[i] = estep_doc_ctm(ws, doc, rows, mu, root ? in.root_precision : in.edge_precision,
                                 root ? in.root_logdet : in.edge_logdet, false,
                                 std::vector<double>(warm.begin(), warm.end()));
        // The position in the whole corpus, not in the range: begin = 10 and i = 3 give 13.
        // Position in the result cannot stand in for it, because empty documents are left out.
        slots[i].index = d;
        filled[i] = 1;
      },
      threads_for_work(in.num_threads, work, kMinStepTeamWork));
  std::vector<ThreadDocPosterior> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (filled[i]) out.push_back(std::move(slots[i]));
  return out;
}

}  // namespace merova
