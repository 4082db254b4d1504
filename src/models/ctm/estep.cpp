#include "models/ctm/estep.hpp"

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace merova {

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
                                            const EstepInputs& in) {
  ensure(in.num_topics >= 2, "E-step needs at least 2 topics");
  ensure(in.eta_mean != nullptr && in.eta_mean->cols + 1 == in.num_topics &&
             in.eta_mean->rows >= chunk_start + chunk.size(),
         "E-step: warm starts do not match the documents");
  std::vector<DocEtaPosterior> slots(chunk.size());
  std::vector<char> filled(chunk.size(), 0);
  parallel_for(
      chunk.size(),
      [&](std::size_t i) {
        if (chunk[i].ids.empty()) return;
        thread_local EtaWorkspace ws;
        const std::size_t d = chunk_start + i;
        const std::vector<double> mu_d = in.prior_mean(d);
        const auto warm = in.eta_mean->row(d);
        slots[i] = estep_doc_ctm(ws, chunk[i], in.rows_of(d), mu_d, in.sigma_inv, in.half_log_det, in.diagonal,
                                 std::vector<double>(warm.begin(), warm.end()));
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

}  // namespace merova
