// Model-file records of NMF (kind 22) and LSA (kind 23). Every matrix is stored as a
// sequence of rows. The fit parts are optional so that files that carry only settings (or
// a partial fit) decode; the classes decide what a decoded record restores and check it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"

namespace merova {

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
void fields(Archive& a, NmfState& s) {
  a(s.num_topics, s.beta_loss, s.init, s.tfidf, s.convergence_tol, s.seed, s.fitted, s.topic_names, s.corpus,
    s.vocab_size, s.topic_rows, s.doc_rows, s.h_rows, s.w_rows, s.final_error, s.error_history, s.converged,
    s.iterations_run);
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

}  // namespace merova
