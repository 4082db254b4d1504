// What the logistic-normal models answer from fitted eta means and covariances: plug-in topic
// proportions, their correlation across documents, per-document covariances recomputed at the
// stored means, Monte-Carlo posterior proportions, and the proportions of new documents.
// Parallel operations place each document's result by index: no result depends on the team.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/ctm/fit_result.hpp"
#include "models/ctm/logistic_normal.hpp"

namespace merova {

// D x K: each row softmax([eta, 0]) with the maximum subtracted, so large components stay finite.
Matrix doc_topic_from_eta(const Matrix& eta);

// K x K Pearson correlation across the rows of theta (D x K); a topic without spread has 1 on
// its diagonal and 0 elsewhere. No rows give the identity.
Matrix topic_correlation_from_theta(const Matrix& theta);
// The same for the proportions of a fit's eta means.
Matrix topic_correlation_from_theta(const CtmFitResult& fit);

// The parameters at which every training document's nu is recomputed. Rows: the group's rows
// of `topic_word_by_group` when it and `doc_groups` are given, else `topic_word`.
struct EtaCovInputs {
  std::size_t num_topics = 0;
  TopicRows topic_word;
  const Array3* topic_word_by_group = nullptr;
  std::span<const std::uint64_t> doc_groups;
  std::span<const double> mu;     // K-1
  std::span<const double> sigma;  // (K-1)^2
  const Matrix* eta_mean = nullptr;  // D x (K-1)
  bool diagonal = false;
};

// nu of document d at its stored mean (no optimisation), given P = Sigma^-1 and half ln det Sigma.
std::vector<double> recompute_doc_eta_cov(std::size_t d, const EtaCovInputs& in, std::span<const SparseDoc> docs,
                                          std::span<const double> precision, double half_log_det);

// Every document's nu, D (K-1)^2 values in document order, narrowed to 32-bit floats as each is
// computed (the stored form of eta_cov). The calling thread polls `progress` between documents
// (a stop throws out).
std::vector<float> recompute_eta_cov_parallel(const EtaCovInputs& in, std::span<const SparseDoc> docs,
                                              Progress& progress, int num_threads = 0);
// From a fit's last-E-step parameters: topic_word_estep, sigma_estep and the per-group rows of
// the last E-step (or, absent those, of the fit).
std::vector<float> recompute_eta_cov_parallel(const CtmFitResult& fit, std::span<const SparseDoc> docs,
                                              Progress& progress, int num_threads = 0);

// D x K: E[softmax([eta, 0])] under N(eta_mean[d], eta_cov[d]) by `draws` Box-Muller draws per
// document from one ChaCha8 keyed by `seed`; eta_cov holds D C x C 32-bit covariances,
// C = eta_mean.cols <= K - 1. Serial; fixed by the seed; polls `progress` every million or so
// multiply-adds (a stop throws out).
Matrix sample_posterior_doc_topic(const Matrix& eta_mean, std::span<const float> eta_cov, std::size_t num_topics,
                                  std::uint64_t draws, std::uint64_t seed, Progress& progress);

// D x K proportions of new documents (word ids below V) with the globals held fixed. Sigma is
// inverted once: directly, else after the diagonal-dominance repair, else with growing jitter.
// The calling thread polls `progress` between documents (a stop throws out).
Matrix transform_docs_parallel(TopicRows topic_word, std::span<const double> mu, std::span<const double> sigma,
                               std::span<const std::vector<std::uint32_t>> docs, Progress& progress,
                               int num_threads = 0);
// The same with the prior mean of document d in row d of `prior_means` (D x (K-1)).
Matrix transform_docs_parallel(TopicRows topic_word, const Matrix& prior_means, std::span<const double> sigma,
                               std::span<const std::vector<std::uint32_t>> docs, Progress& progress,
                               int num_threads = 0);

}  // namespace merova
