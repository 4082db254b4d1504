// The TBIP model file (kind 35): an object's fit with its settings, its `fitted` flag, its name
// lists and its training corpus, as the fields of the file, its checks, and the object a loaded
// record makes. The settings and the flag come first; the fit's members follow as optional
// fields, all present for an object with a fit and all absent for one without (which keeps its
// names and corpus all the same).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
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

// A TBIP object's record: the fit, the constructor's settings, the `fitted` flag, the topic,
// author and word names and the training corpus, which a record without a fit keeps too.
struct TbipState : TbipFit {
  TbipSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names, author_names, vocabulary;
  std::optional<Corpus> corpus;
  bool with_fit = false;   // not stored: whether the record holds its fit
  HeldFields held;         // not stored: whether the file held the ideal points (a fit does)
};

template <class Archive>
void fields(Archive& a, TbipState& s) {
  TbipSettings& o = s.settings;
  TbipParams& p = s.params;
  const bool* f = &s.with_fit;
  FitField<std::uint64_t> num_words{&s.num_words, f}, num_authors{&s.num_authors, f}, num_docs{&p.num_docs, f};
  FitField<std::vector<double>> mu_theta{&p.mu_theta, f}, rho_theta{&p.rho_theta, f}, mu_beta{&p.mu_beta, f},
      rho_beta{&p.rho_beta, f}, mu_eta{&p.mu_eta, f}, rho_eta{&p.rho_eta, f}, mu_x{&p.mu_x, f, &s.held},
      rho_x{&p.rho_x, f};
  FitField<std::vector<std::uint64_t>> doc_author{&s.doc_author, f};
  FitField<std::vector<double>> elbo_trace{&s.elbo_trace, f};
  FitField<std::uint64_t> iters_run{&s.iters_run, f};
  a(o.num_topics, o.a_gamma, o.b_gamma, o.iters, o.batch_size, o.learning_rate, o.min_count, o.seed, s.fitted,
    s.topic_names, s.author_names, s.vocabulary, s.corpus, num_words, num_authors, num_docs, mu_theta, rho_theta,
    mu_beta, rho_beta, mu_eta, rho_eta, mu_x, rho_x, doc_author, elbo_trace, iters_run);
}

// The settings by the constructor's rules; topic names none or K; and, when the record holds a
// fit (`fitted` set and `mu_x` present), everything the read surface indexes: A = num_authors
// author names and ideal points, V = num_words words, K topic names, D = num_docs documents,
// every parameter array of its D*K, K*V or A entries, one author below A per document, one ELBO
// per step run, and the training corpus of D documents over the same vocabulary. Faults are
// DecodeErrors.
void validate_record(const TbipState& s);

// A validated record as an object keeps it: its settings by the constructor's rules, and its
// fit (with_fit) only when `fitted` is set and the ideal points present (the file's absent
// fields empty or 0, the sizes copied into the parameters); without a fit, its names and corpus.
TbipState tbip_fit_of(TbipState&& s);

}  // namespace merova
