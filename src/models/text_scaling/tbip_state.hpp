// The TBIP model file (kind 35): the record's fields in file order, its checks, and the
// conversions between it and an object's pieces (settings, the `fitted` flag, the name lists,
// the training corpus and the optional fit). The settings and the flag come first; the fit
// results follow as optional fields, all present for an object with a fit and all absent for
// one without.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/text_scaling/tbip.hpp"

namespace merova {

struct TbipSettings {
  std::uint64_t num_topics = 2;
  double a_gamma = 0.3;
  double b_gamma = 0.3;
  std::uint64_t iters = 7000;
  std::uint64_t batch_size = 512;
  double learning_rate = 0.05;
  std::uint64_t min_count = 1;
  std::uint64_t seed = 13;
};

// The constructor's rules after conversion, first failure only (ValueError): "num_topics must
// be >= 2", "a_gamma and b_gamma must be > 0" (both finite and > 0), "learning_rate must be > 0"
// (finite), "iters must be >= 1". `batch_size` and `min_count` 0 become 1.
TbipSettings checked_tbip_settings(TbipSettings s);
// ValueError "learning_rate must be > 0" unless the rate is finite and > 0.
double checked_tbip_learning_rate(double rate);

struct TbipState {
  TbipSettings settings;                              // 1-8
  bool fitted = false;                                // 9
  std::vector<std::string> topic_names;               // 10
  std::vector<std::string> author_names;              // 11
  std::vector<std::string> vocabulary;                // 12
  std::optional<Corpus> corpus;                       // 13
  std::optional<std::uint64_t> num_words;             // 14
  std::optional<std::uint64_t> num_authors;           // 15
  std::optional<std::uint64_t> num_docs;              // 16
  std::optional<std::vector<double>> mu_theta;        // 17
  std::optional<std::vector<double>> rho_theta;       // 18
  std::optional<std::vector<double>> mu_beta;         // 19
  std::optional<std::vector<double>> rho_beta;        // 20
  std::optional<std::vector<double>> mu_eta;          // 21
  std::optional<std::vector<double>> rho_eta;         // 22
  std::optional<std::vector<double>> mu_x;            // 23
  std::optional<std::vector<double>> rho_x;           // 24
  std::optional<std::vector<std::uint64_t>> doc_author;  // 25
  std::optional<std::vector<double>> elbo_trace;      // 26
  std::optional<std::uint64_t> iters_run;             // 27
};

template <class Archive>
void fields(Archive& a, TbipState& s) {
  TbipSettings& o = s.settings;
  a(o.num_topics, o.a_gamma, o.b_gamma, o.iters, o.batch_size, o.learning_rate, o.min_count, o.seed, s.fitted,
    s.topic_names, s.author_names, s.vocabulary, s.corpus, s.num_words, s.num_authors, s.num_docs, s.mu_theta,
    s.rho_theta, s.mu_beta, s.rho_beta, s.mu_eta, s.rho_eta, s.mu_x, s.rho_x, s.doc_author, s.elbo_trace,
    s.iters_run);
}

// The settings by the constructor's rules; topic names none or K; and, when the record holds a
// fit (`fitted` set and `mu_x` present), everything the read surface indexes: A = num_authors
// author names and ideal points, V = num_words words, K topic names, D = num_docs documents,
// every parameter array of its D*K, K*V or A entries, one author below A per document, one ELBO
// per step run, and the training corpus of D documents over the same vocabulary. Faults are
// DecodeErrors.
void validate_record(const TbipState& s);

// The record of an object; `fit` null for an object without one.
TbipState tbip_state_of(const TbipSettings& settings, bool fitted, const std::vector<std::string>& topic_names,
                        const std::vector<std::string>& author_names, const std::vector<std::string>& vocabulary,
                        const std::optional<Corpus>& corpus, const TbipFit* fit);
// The fit of a validated record, or nullopt when it holds none.
std::optional<TbipFit> tbip_fit_of(TbipState& s);

}  // namespace merova
