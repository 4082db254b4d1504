// GaussianLDA's settings and its model file (kind 52): a fit with its settings, as the 21
// fields of the file, its checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/gaussian/gaussian_lda.hpp"

namespace merova {

struct GaussianSettings {
  std::uint64_t num_topics = 1;
  std::optional<double> alpha{};
  double kappa = 0.1;
  std::optional<double> nu{};
  double psi_scale = 3.0;
  std::string init = "kmeans";
  std::uint64_t seed = 13;
};

// The constructor's checks after conversion, in order: init, alpha, kappa, nu, psi_scale; on the
// settings a file held, num_topics >= 1 first.
void check_gaussian_settings(const GaussianSettings& s, SettingsFrom from = SettingsFrom::Keywords);

// What a fitted object holds.
struct GaussianFitted {
  GaussianLdaFit fit;
  Corpus corpus;
  std::vector<std::string> topic_names;
};

// A GaussianLDA object's fit as its file keeps it: the fit with its corpus and topic names, the
// constructor's settings and the `fitted` flag. The file keeps the corpus and every part of the
// fit as optional values (a fit writes them all); `held` says whether it held the corpus, and of
// the fit as a whole whether it held every part a fit needs (all but the history and the
// converged flag): a load asks only whether it held them all. The fit's topic count is the
// settings'.
struct GaussianLdaState : GaussianFitted {
  GaussianSettings settings{.num_topics = 0};  // the constructor's (a blank record has no topics)
  bool fitted = false;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, GaussianLdaState& s) {
  GaussianSettings& o = s.settings;
  GaussianLdaFit& f = s.fit;
  const HeldFlag fit = s.held.of(s.fit);
  AlwaysHeld<Corpus> corpus{&s.corpus, &s.held};
  AlwaysHeld<std::uint64_t> embedding_dim{&f.embedding_dim, fit};
  AlwaysHeld<Matrix, MatrixRows> topic_word{&f.topic_word, fit}, word_log_density{&f.word_log_density, fit},
      doc_topic{&f.doc_topic, fit}, topic_means{&f.topic_means, fit},
      topic_scale_cholesky{&f.topic_scale_cholesky, fit};
  AlwaysHeld<std::vector<std::uint64_t>> topic_counts{&f.topic_counts, fit};
  AlwaysHeld<double> kappa{&f.kappa, fit}, effective_nu{&f.effective_nu, fit};
  AlwaysHeld<std::vector<std::pair<std::uint64_t, double>>> fit_history{&f.fit_history};
  AlwaysHeld<bool> converged{&f.converged};
  a(o.num_topics, o.alpha, o.kappa, o.nu, o.psi_scale, o.init, o.seed, s.fitted, s.topic_names, corpus, embedding_dim,
    topic_word, word_log_density, doc_topic, topic_means, topic_scale_cholesky, topic_counts, kappa, effective_nu,
    fit_history, converged);
}

// K >= 1 and the constructor's checks on the settings; for a fitted record: its corpus, K
// topic names, every array present and shaped against K, E, the corpus's V and D, counts
// summing to the corpus's tokens, a finite positive fit kappa and an effective nu >= E.
void validate_record(const GaussianLdaState& s);

// The fit a fitted record holds (nullopt for an unfitted one).
std::optional<GaussianLdaState> gaussian_fit_of(GaussianLdaState&& s);

}  // namespace merova
