/*
 * Infers topic proportions for new documents in one pass down the reply forest. reply_visit_order
 * puts parents first, so each prior mean is built from rows of the means matrix that are already
 * final. The means become proportions only after the last visit.
 */
#include "models/thread_tm/transform.hpp"

#include "core/base/error.hpp"
#include "core/numeric/softmax.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/ctm/logistic_normal.hpp"
#include "models/thread_tm/estep.hpp"
#include "models/thread_tm/forest.hpp"

namespace merova {

std::vector<std::uint64_t> reply_visit_order(std::span<const std::int64_t> parents) {
  const std::size_t n = parents.size();
  std::vector<std::vector<std::uint64_t>> children(n);
  std::vector<std::uint64_t> order;
  order.reserve(n);
  for (std::size_t d = 0; d < n; ++d) {
    if (parents[d] < 0) {
      order.push_back(d);
    } else {
      ensure(static_cast<std::uint64_t>(parents[d]) < n, "reply forest: parent out of range");
      children[static_cast<std::size_t>(parents[d])].push_back(d);
    }
  }
  // The list serves as its own queue and grows while it is read, hence the index loop. Parents
  // [-1, 0, -1, 1] give 0, 2, 1, 3. Replies in a cycle would never be reached, so the input must
  // be a forest.
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::uint64_t c : children[order[i]]) order.push_back(c);
  return order;
}

Matrix transform_reply_forest(const TransformInputs& in, Progress& progress) {
  const std::size_t n = in.docs.size(), k = in.topic_word.rows, k1 = k - 1;
  ensure(k >= 2 && in.parents.size() == n && in.groups.size() == n && in.anchors.cols == k1 &&
             in.edge_precision.size() == k1 * k1 && in.root_precision.size() == k1 * k1 &&
             in.content_rows.has_value() == in.content_levels.has_value() &&
             (!in.content_levels || in.content_levels->size() == n),
         "reply-forest transform: inputs do not match");
  ReplyCoupling coupling;
  coupling.blend = in.is_blend;
  coupling.kappa = in.kappa;
  coupling.w_parent = in.blend_alpha;
  coupling.w_root = in.blend_beta;
  std::vector<std::uint64_t> roots;
  if (in.is_blend) {
    roots = compute_thread_roots(in.parents);
    coupling.thread_roots = roots;
  }
  Matrix means(n, k1, 0.0);
  EtaWorkspace ws;
  std::vector<double> mu(k1);
  PollBudget polls(progress);
  for (std::uint64_t d : reply_visit_order(in.parents)) {
    // The added 1 charges a document without tokens as well.
    polls.spend((in.docs[d].size() + 1) * k * kMinimiserPollUnits);
    thread_prior_mean(d, in.parents, in.groups, in.anchors, means, coupling, mu);
    const SparseDoc doc = sparse_doc_from_tokens(in.docs[d]);
    auto row = means.row(d);
    // With no words to weigh, the prior mean is the answer, and replies below inherit it.
    if (doc.ids.empty()) {
      std::copy(mu.begin(), mu.end(), row.begin());
      continue;
    }
    const TopicRows rows = in.content_rows ? group_topic_rows(*in.content_rows, (*in.content_levels)[d])
                                           : TopicRows(in.topic_word);
    ws.prepare(rows, doc, k);
    // Roots vary around their group's anchor and replies around their coupled mean, each with its
    // own precision.
    const std::span<const double> precision = in.parents[d] < 0 ? in.root_precision : in.edge_precision;
    const std::vector<double> eta = ws.minimize(mu, mu, precision);
    std::copy(eta.begin(), eta.end(), row.begin());
  }
  // Converted last because the prior means read log-ratios, not proportions.
  Matrix out(n, k);
  for (std::size_t d = 0; d < n; ++d) {
    const std::vector<double> theta = softmax_with_reference(means.row(d));
    std::copy(theta.begin(), theta.end(), out.row(d).begin());
  }
  return out;
}

}  // namespace merova
