// What the CTM and STM engines (batch variational EM, stochastic variational inference) return;
// the model classes' state records hold it as their fit, so the arrays a model file keeps are
// in its stored forms already. Data only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/ctm/content_kappa.hpp"

namespace merova {

// K topics, V words, D documents, P design columns, G content groups (1 without groups).
struct CtmFitResult {
  Matrix topic_word;                 // K x V; with groups the equal-weight average of the group rows
  std::vector<double> mu;            // K-1, the shared prior mean (zeros with a prevalence design)
  std::vector<double> sigma;         // (K-1)^2 row-major prior covariance
  Matrix eta_mean;                   // D x (K-1), lambda of the last E-step (the prior mean for
                                     // a document without words)
  std::optional<WidenedArray3F32> eta_cov;  // D x (K-1) x (K-1), narrowed; absent unless kept
  std::vector<double> sigma_estep;   // the sigma in force during the last E-step
  Matrix topic_word_estep;           // the topic_word in force during the last E-step
  std::vector<double> bound_history; // one bound per E-step
  std::optional<std::string> initialization;  // "provided", "spectral", "random" or "random-fallback"
                                              // (absent only in a model file older than the field)
  std::optional<Matrix> gamma;                         // P x (K-1), with a prevalence design
  std::optional<Array3> topic_word_by_group;           // G x K x V, with content groups
  std::optional<ContentKappa> content_kappa;           // with content groups
  std::vector<std::uint64_t> doc_groups;               // D, with content groups (else empty)
  std::optional<Array3> topic_word_by_group_estep;     // with content groups and eta_cov not kept
  std::uint64_t num_topics = 0;
  std::uint64_t num_words = 0;
  std::uint64_t num_groups = 1;
  double last_bound = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t iterations = 0;      // E-steps run, the length of bound_history
  bool converged = false;            // the tolerance test ended the loop
  bool diagonal = false;
};

}  // namespace merova
