// Model-file records of NMF (kind 22), LSA (kind 23), GuidedNMF (kind 47) and KeyNMF (kind 55). Every matrix is stored as a
// sequence of rows. The fit parts are optional so that files that carry only settings (or
// a partial fit) decode; the classes decide what a decoded record restores and check it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/factorisation/nmf.hpp"

namespace merova {

// The multiplicative-update solver's result as NMF and KeyNMF store it, every part optional.
struct NmfFitRecord {
  std::optional<Matrix> topic_rows;
  std::optional<Matrix> doc_rows;
  std::optional<Matrix> h_rows;
  std::optional<Matrix> w_rows;
  std::optional<double> final_error;
  std::optional<std::vector<double>> error_history;
  std::optional<bool> converged;
  std::optional<std::uint64_t> iterations_run;
};

template <class Archive>
void fields(Archive& a, NmfFitRecord& f) {
  a(f.topic_rows, f.doc_rows, f.h_rows, f.w_rows, f.final_error, f.error_history, f.converged, f.iterations_run);
}

inline NmfFitRecord nmf_fit_record(const NmfFit& f) {
  return NmfFitRecord{f.topic_rows, f.doc_rows, f.h, f.w, f.final_error, f.error_history, f.converged, f.iterations_run};
}

// The stored parts moved into a fit (absent matrices empty, an absent error NaN); the caller
// checks the shapes and sets K and V.
inline NmfFit restore_nmf_fit(NmfFitRecord&& r) {
  NmfFit f;
  if (r.topic_rows) f.topic_rows = std::move(*r.topic_rows);
  if (r.doc_rows) f.doc_rows = std::move(*r.doc_rows);
  if (r.h_rows) f.h = std::move(*r.h_rows);
  if (r.w_rows) f.w = std::move(*r.w_rows);
  if (r.error_history) f.error_history = std::move(*r.error_history);
  f.final_error = r.final_error.value_or(std::numeric_limits<double>::quiet_NaN());
  f.converged = r.converged.value_or(false);
  f.iterations_run = r.iterations_run.value_or(0);
  return f;
}

struct NmfState {
  std::uint64_t num_topics = 0;
  std::uint8_t beta_loss = 0;  // 1: kullback-leibler, anything else frobenius
  std::uint8_t init = 0;       // 1: random, anything else nndsvd
  bool tfidf = true;
  double convergence_tol = 1e-4;
  std::uint64_t seed = 13;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> vocab_size;
  NmfFitRecord fit;
};

template <class Archive>
void fields(Archive& a, NmfState& s) {
  a(s.num_topics, s.beta_loss, s.init, s.tfidf, s.convergence_tol, s.seed, s.fitted, s.topic_names, s.corpus,
    s.vocab_size, s.fit);
}

struct LsaState {
  std::uint64_t num_topics = 0;
  bool tfidf = true;
  std::uint64_t seed = 13;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> vocab_size;
  std::optional<Matrix> topic_word;
  std::optional<Matrix> doc_topic;
  std::optional<std::vector<double>> singular_values;
  std::optional<double> reconstruction_error;
};

template <class Archive>
void fields(Archive& a, LsaState& s) {
  a(s.num_topics, s.tfidf, s.seed, s.fitted, s.topic_names, s.corpus, s.vocab_size, s.topic_word, s.doc_topic,
    s.singular_values, s.reconstruction_error);
}

// GuidedNMF's constructor settings, the head of its record.
struct GuidedNmfSettings {
  std::uint64_t num_topics = 0;
  std::vector<std::string> group_names;
  std::vector<std::vector<std::string>> seed_words;
  double guidance = 3.0;
  double seed_weight = 1.0;
  std::string init = "random";
  bool tfidf = true;
  double convergence_tol = 0.0;
  std::string seed_match = "fixed";
  bool case_insensitive = false;
  std::uint64_t seed = 13;
};

template <class Archive>
void fields(Archive& a, GuidedNmfSettings& s) {
  a(s.num_topics, s.group_names, s.seed_words, s.guidance, s.seed_weight, s.init, s.tfidf, s.convergence_tol,
    s.seed_match, s.case_insensitive, s.seed);
}

struct GuidedNmfState {
  GuidedNmfSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> vocab_size;
  std::optional<std::uint64_t> num_groups;
  std::optional<Matrix> topic_word;
  std::optional<Matrix> doc_topic;
  std::optional<Matrix> factor_a;
  std::optional<Matrix> factor_s;
  std::optional<Matrix> factor_b;
  std::optional<std::vector<std::uint64_t>> seed_topic_indices;
  std::optional<double> reconstruction_error;
  std::optional<std::vector<double>> error_history;
  std::optional<bool> converged;
  std::optional<std::uint64_t> iters_run;
};

template <class Archive>
void fields(Archive& a, GuidedNmfState& s) {
  a(s.settings, s.fitted, s.topic_names, s.corpus, s.vocab_size, s.num_groups,
    s.topic_word, s.doc_topic, s.factor_a, s.factor_s, s.factor_b, s.seed_topic_indices, s.reconstruction_error,
    s.error_history, s.converged, s.iters_run);
}

struct KeyNmfState {
  std::uint64_t num_topics = 0;
  std::uint64_t top_n = 25;
  std::string metric = "cosine";
  std::uint64_t iters = 200;
  double convergence_tol = 0.0;
  std::uint64_t seed = 13;
  bool fitted = false;
  std::vector<std::string> vocabulary;
  std::vector<std::string> doc_names;
  std::vector<std::uint32_t> doc_freqs;
  std::vector<std::uint32_t> word_counts;
  std::vector<std::vector<std::uint32_t>> documents;
  NmfFitRecord fit;
  std::optional<std::vector<std::vector<std::pair<std::uint32_t, double>>>> keywords;
};

template <class Archive>
void fields(Archive& a, KeyNmfState& s) {
  a(s.num_topics, s.top_n, s.metric, s.iters, s.convergence_tol, s.seed, s.fitted, s.vocabulary, s.doc_names,
    s.doc_freqs, s.word_counts, s.documents, s.fit, s.keywords);
}

}  // namespace merova
