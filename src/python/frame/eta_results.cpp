/*
 * Serves the read members of fitted logistic-normal models from an EtaResultsView, and prepares
 * the two heavier computations, posterior sampling and covariance recomputation. Stored pieces are
 * checked for presence and matching shape before they are used, and a mismatch becomes a Python
 * error. Sampling runs here with the interpreter lock released, while recomputation is returned as
 * a job that def_recompute_eta_cov runs later.
 */
#include "python/frame/eta_results.hpp"

#include "core/base/parallel.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "python/frame/progress.hpp"

namespace merova::py {

const PosteriorKeys kPosteriorKeys{
    {"posterior_doc_topic", 0,
     "Posterior-mean topic proportions of the training documents, E[softmax(eta, 0)] under each document's "
     "Gaussian posterior, by `n_samples` draws per document from a generator keyed by `seed`.",
     kNdF64},
    {{"n_samples", "400", PosteriorKeys::set<&PosteriorArgs::n_samples, to_u64>, nullptr},
     {"seed", "13", PosteriorKeys::set<&PosteriorArgs::seed, to_u64>, nullptr}}};
const MethodKeys kRecomputeKeys{
    {"_recompute_eta_cov", 0,
     "Every training document's variational covariance of eta, recomputed at its stored mean (float32, "
     "D x (K-1) x (K-1)); nothing is stored.",
     kNdF32},
    std::initializer_list<MethodKeys::Entry>{}};

const Matrix& view_eta_mean(const EtaResultsView& v) {
  if (v.eta_mean == nullptr) throw_runtime_error("no variational eta_mean retained; refit");
  return *v.eta_mean;
}

nb::object eta_cov_array(const EtaResultsView& v) {
  if (v.eta_cov == nullptr) throw_runtime_error(kEtaCovNotKept);
  const Array3F32& c = *v.eta_cov;
  return new_numpy_array(c.data.data(), {c.d0, c.d1, c.d2});
}

nb::object topic_covariance_array(const EtaResultsView& v) {
  // The guard keeps K = 0 from wrapping around in unsigned arithmetic. K = 5 gives n = 4, so sigma
  // must hold 16 values; the saturating product cannot wrap to a small size that happens to match.
  const std::uint64_t n = v.num_topics >= 1 ? v.num_topics - 1 : 0;
  if (v.sigma.size() != saturating_mul(n, n))
    throw_runtime_error("this model was fit before topic_covariance was stored; refit to use it");
  return new_numpy_array(v.sigma.data(), {n, n});
}

nb::object posterior_doc_topic(const EtaResultsView& v, std::uint64_t n_samples, std::uint64_t seed) {
  if (n_samples == 0) throw_value_error("n_samples must be >= 1");
  if (v.eta_mean == nullptr) throw_runtime_error("no variational eta_mean retained; refit");
  if (v.eta_cov == nullptr)
    throw_value_error("posterior_doc_topic needs the variational covariance ν; refit with keep_eta_cov=True");
  const Matrix& mean = *v.eta_mean;
  const Array3F32& cov = *v.eta_cov;
  // The sampler gets the covariances as flat data without their dimensions, so the shapes must
  // agree beforehand. For K = 5 and 100 documents that means a 100 x 4 mean and 100 x 4 x 4
  // covariances.
  if (v.num_topics < 2 || mean.cols + 1 != v.num_topics || cov.d0 != mean.rows || cov.d1 != mean.cols ||
      cov.d2 != mean.cols)
    throw_runtime_error("the stored eta_mean and eta_cov do not match num_topics; refit");
  PyProgress interrupts;
  Matrix theta = without_gil([&] {
    return sample_posterior_doc_topic(mean, cov.data, static_cast<std::size_t>(v.num_topics), n_samples, seed,
                                      interrupts);
  });
  return to_numpy(std::move(theta));
}

EtaCovRecompute engine_eta_cov_job(const Corpus* corpus, const EtaCovInputs& in) {
  if (corpus == nullptr) throw_runtime_error("no corpus retained; cannot recompute eta_cov");
  if (in.num_topics < 2 || in.eta_mean == nullptr || in.eta_mean->rows != corpus->docs.size() ||
      in.eta_mean->cols + 1 != in.num_topics)
    throw_runtime_error("the stored eta_mean does not match the retained corpus; refit");
  EtaCovRecompute job;
  job.num_docs = corpus->docs.size();
  job.k1 = in.num_topics - 1;
  // Copying `in` copies its pointers and spans, not the arrays behind them, and the corpus is held
  // by pointer too. The job must therefore run while the model that owns them is alive and
  // unchanged.
  job.run = [corpus, in](Progress& progress) {
    std::vector<SparseDoc> docs(corpus->docs.size());
    // The vector is sized beforehand and each iteration writes its own slot, so the parallel loop
    // needs no locking.
    parallel_for(docs.size(), [&](std::size_t d) { docs[d] = sparse_doc_from_tokens(corpus->docs[d]); }, 0, 64);
    return recompute_eta_cov_parallel(in, docs, progress);
  };
  return job;
}

}  // namespace merova::py
