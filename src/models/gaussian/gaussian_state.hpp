// GaussianLDA's settings and its model file (kind 52): the record's 21 fields in file order and
// its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/gaussian/gaussian_lda.hpp"

namespace merova {

struct GaussianSettings {
  std::uint64_t num_topics = 1;
  std::optional<double> alpha;
  double kappa = 0.1;
  std::optional<double> nu;
  double psi_scale = 3.0;
  std::string init = "kmeans";
  std::uint64_t seed = 13;
};

// The constructor's checks after conversion, in order: init, alpha, kappa, nu, psi_scale.
void check_gaussian_settings(const GaussianSettings& s);

// What a fitted object holds.
struct GaussianFitted {
  GaussianLdaFit fit;
  Corpus corpus;
  std::vector<std::string> topic_names;
};

struct GaussianLdaState {
  GaussianSettings settings{0};  // the constructor's (a blank record has no topics)
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> embedding_dim;
  std::optional<Matrix> topic_word, word_log_density, doc_topic, topic_means, topic_scale_cholesky;
  std::optional<std::vector<std::uint64_t>> topic_counts;
  std::optional<double> fit_kappa, effective_nu;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> fit_history;
  std::optional<bool> converged;
};

template <class Archive>
void fields(Archive& a, GaussianLdaState& s) {
  GaussianSettings& o = s.settings;
  a(o.num_topics, o.alpha, o.kappa, o.nu, o.psi_scale, o.init, o.seed, s.fitted, s.topic_names, s.corpus,
    s.embedding_dim, s.topic_word, s.word_log_density, s.doc_topic, s.topic_means, s.topic_scale_cholesky,
    s.topic_counts, s.fit_kappa, s.effective_nu, s.fit_history, s.converged);
}

// K >= 1 and the constructor's checks on the settings; for a fitted record: its corpus, K
// topic names, every array present and shaped against K, E, the corpus's V and D, counts
// summing to the corpus's tokens, a finite positive fit kappa and an effective nu >= E.
void validate_record(const GaussianLdaState& s);

GaussianLdaState gaussian_state_of(const GaussianSettings& settings, const GaussianFitted& fitted);
std::optional<GaussianFitted> gaussian_fitted_of(GaussianLdaState&& s);

}  // namespace merova
