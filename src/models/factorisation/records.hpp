// Model-file records of NMF (kind 22), LSA (kind 23), GuidedNMF (kind 47) and KeyNMF (kind 55):
// each is the class's fit with its settings (KeyNMF's also what an object keeps without a fit).
// Every matrix is stored as a sequence of rows. The fit parts are optional values so that files
// that carry only settings (or a partial fit) decode.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "models/factorisation/guided_nmf.hpp"
#include "models/factorisation/keynmf.hpp"
#include "models/factorisation/lsa.hpp"
#include "models/factorisation/nmf.hpp"

namespace merova {

// NMF's constructor settings.
struct NmfSettings {
  std::uint64_t num_topics = 0;
  NmfLoss loss = NmfLoss::Frobenius;
  NmfInit init = NmfInit::Nndsvd;
  bool tfidf = true;
  double convergence_tol = 1e-4;
  std::uint64_t seed = 13;
};

// An NMF object's fit as its file keeps it: the solver's result, the constructor's settings,
// the `fitted` flag, the topic names and the training corpus. The loss and the start are kept
// as bytes (1: kullback-leibler, random; any other byte the other value). The file keeps the
// corpus, V and the result's parts as optional values, all written by a save: a record without
// its corpus or topic rows holds no fit (`held` says which it has), and any other part it lacks
// reads back empty, 0, false or (the error) NaN.
struct NmfState : NmfFit {
  NmfSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  Corpus corpus;
  HeldFields held;
};

// The solver's result as NMF and KeyNMF files keep it, in file order: eight optional values
// written exactly when the record holds a fit (`held`, which answers for the topic rows and is
// read back as whether the file holds them); a part a held fit lacks reads back empty, 0, false
// or (the error) NaN.
template <class Archive>
void nmf_result_fields(Archive& a, NmfFit& f, HeldFlag held) {
  Held<Matrix, MatrixRows> topic_rows{&f.topic_rows, held};
  HeldWith<Matrix, MatrixRows> doc_rows{&f.doc_rows, held}, h{&f.h, held}, w{&f.w, held};
  HeldWith<double> error{&f.final_error, held, std::numeric_limits<double>::quiet_NaN()};
  HeldWith<std::vector<double>> history{&f.error_history, held};
  HeldWith<bool> converged{&f.converged, held};
  HeldWith<std::uint64_t> iterations{&f.iterations_run, held};
  a(topic_rows, doc_rows, h, w, error, history, converged, iterations);
}

// The constructor's checks of NMF's stored settings, which a load runs too: ValueError "need
// at least 2 topics", then the tolerance finite and >= 0.
NmfSettings checked_nmf_settings(NmfSettings s);
// A decoded record's settings pass checked_nmf_settings ("settings: {message}") and a fit's four
// matrices are finite.
void validate_record(const NmfState& s);

template <class Archive>
void fields(Archive& a, NmfState& s) {
  NmfSettings& o = s.settings;
  StoredChoice<NmfLoss, std::uint8_t> loss{&o.loss, NmfLoss::KullbackLeibler, NmfLoss::Frobenius};
  StoredChoice<NmfInit, std::uint8_t> init{&o.init, NmfInit::Random, NmfInit::Nndsvd};
  Held<Corpus> corpus{&s.corpus, &s.held};
  StoredOptional<std::uint64_t> vocab_size{&s.vocab_size, 0};
  a(o.num_topics, loss, init, o.tfidf, o.convergence_tol, o.seed, s.fitted, s.topic_names, corpus, vocab_size);
  nmf_result_fields(a, s, s.held.of(s.topic_rows));
}

// LSA's constructor settings.
struct LsaSettings {
  std::uint64_t num_topics = 0;
  bool tfidf = true;
  std::uint64_t seed = 13;
};

// An LSA object's fit as its file keeps it: the SVD's result, the constructor's settings, the
// `fitted` flag, the topic names and the training corpus. The corpus, V and the result's parts
// are optional values, all written by a save: a record without its corpus or topic_word holds
// no fit (`held` says which it has), and any other part it lacks reads back empty, 0 or (the
// error) NaN.
struct LsaState : LsaFit {
  LsaSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  Corpus corpus;
  HeldFields held;
};

// The constructor's check of LSA's stored settings, which a load runs too: ValueError "need at
// least 2 topics".
LsaSettings checked_lsa_settings(LsaSettings s);
// A decoded record's settings pass checked_lsa_settings ("settings: {message}") and a fit's
// factors and singular values are finite.
void validate_record(const LsaState& s);

template <class Archive>
void fields(Archive& a, LsaState& s) {
  LsaSettings& o = s.settings;
  Held<Corpus> corpus{&s.corpus, &s.held};
  StoredOptional<std::uint64_t> vocab_size{&s.vocab_size, 0};
  Held<Matrix, MatrixRows> topic_word{&s.topic_word, &s.held};
  StoredOptional<Matrix, MatrixRows> doc_topic{&s.doc_topic, {}};
  StoredOptional<std::vector<double>> singular_values{&s.singular_values, {}};
  StoredOptional<double> error{&s.reconstruction_error, std::numeric_limits<double>::quiet_NaN()};
  a(o.num_topics, o.tfidf, o.seed, s.fitted, s.topic_names, corpus, vocab_size, topic_word, doc_topic,
    singular_values, error);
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

// A GuidedNMF object's fit as its file keeps it: the solver's result, the constructor's
// settings, the `fitted` flag, the topic names and the training corpus. The corpus, V, G and the
// result's parts are optional values, all written by a save: a fitted record lacking its corpus
// or one of the five factor matrices is refused (`held` says which it has), and any other part
// it lacks reads back empty, 0, false or (G) the number of seed groups.
struct GuidedNmfState : GuidedNmfFit {
  GuidedNmfSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  Corpus corpus;
  HeldFields held;
};

template <class Archive>
void fields(Archive& a, GuidedNmfState& s) {
  a(s.settings, s.fitted, s.topic_names);
  Held<Corpus> corpus{&s.corpus, &s.held};
  StoredOptional<std::uint64_t> vocab_size{&s.vocab_size, 0};
  StoredOptional<std::uint64_t> num_groups{&s.num_groups, s.settings.group_names.size()};
  Held<Matrix, MatrixRows> topic_word{&s.topic_rows, &s.held}, doc_topic{&s.doc_rows, &s.held};
  Held<Matrix, MatrixRows> factor_a{&s.a, &s.held}, factor_s{&s.s, &s.held}, factor_b{&s.b, &s.held};
  StoredOptional<std::vector<std::uint64_t>> seed_topics{&s.seed_topic_indices, {}};
  StoredOptional<double> error{&s.reconstruction_error, 0.0};
  StoredOptional<std::vector<double>> history{&s.objective_history, {}};
  StoredOptional<bool> converged{&s.converged, false};
  StoredOptional<std::uint64_t> iters_run{&s.iterations_run, 0};
  a(corpus, vocab_size, num_groups, topic_word, doc_topic, factor_a, factor_s, factor_b, seed_topics, error, history,
    converged, iters_run);
}

// Checks a decoded record before any object is built from it: settings the constructor could
// have made (one word list per seed group, 1 to K groups, guidance and seed_weight in range,
// known init and seed_match); a fitted record holds its corpus (ids below its vocabulary, one
// name per document) and the five factor matrices in their shapes, all finite, and one seed topic
// below K per group. Faults are DecodeErrors.
void validate_record(const GuidedNmfState& s);

// The constructor's checks of the settings it keeps, on its keywords (the seed groups parsed,
// guidance the value of lam when given; init is lower-cased) and on the settings a file held:
// one word list per group and 1 to K groups (a constructor's groups at most K), guidance finite
// and >= 0, seed_weight finite and > 0, a known init and seed_match. A constructor checks
// seed_match and init before guidance and seed_weight, a file after.
GuidedNmfSettings checked_guided_nmf_settings(GuidedNmfSettings s, SettingsFrom from = SettingsFrom::Keywords);

// KeyNMF's constructor settings.
struct KeyNmfSettings {
  std::uint64_t num_topics = 0;
  std::uint64_t top_n = 25;
  std::string metric = "cosine";
  std::uint64_t seed = 13;
};

// The constructor's checks in their order, on its keywords and on the settings a file held:
// top_n >= 1, metric "cosine" or "dot" (a file's num_topics >= 1 first).
KeyNmfSettings checked_keynmf_settings(KeyNmfSettings s, SettingsFrom from = SettingsFrom::Keywords);

// A KeyNMF object as its file keeps it: the settings, the iteration cap and tolerance of the
// last fit, the `fitted` flag, the vocabulary, the document names, the keyword corpus's counts
// and documents (kept for a fitted object), and the fit: the solver's result and every
// document's keywords, optional values written when the record holds its fit. `held` answers for
// the fit as a whole (read back as whether the file holds the topic rows; the result's other
// parts and the keywords follow them): a record made without a fit says it holds none.
struct KeyNmfState {
  KeyNmfSettings settings;
  std::uint64_t iters = 200;
  double convergence_tol = 0.0;
  bool fitted = false;
  std::vector<std::string> vocabulary;
  std::vector<std::string> doc_names;
  std::vector<std::uint32_t> doc_freqs;
  std::vector<std::uint32_t> word_counts;
  std::vector<std::vector<std::uint32_t>> documents;
  KeyNmfFit fit;
  HeldFields held;
};

template <class Archive>
void fields(Archive& a, KeyNmfState& s) {
  KeyNmfSettings& o = s.settings;
  a(o.num_topics, o.top_n, o.metric, s.iters, s.convergence_tol, o.seed, s.fitted, s.vocabulary, s.doc_names,
    s.doc_freqs, s.word_counts, s.documents);
  const HeldFlag fit = s.held.of(s.fit);
  nmf_result_fields(a, s.fit.nmf, fit);
  HeldWith<std::vector<KeywordList>> keywords{&s.fit.keywords, fit};
  a(keywords);
}

// Checks a decoded record before any object is built from it: settings the constructor accepts
// (num_topics and top_n at least 1, a known metric); a fitted record's documents and word
// statistics agree with its vocabulary and document names, and a held fit has K x V topic and
// H rows, D x K document and W rows and one keyword list per document. Faults are DecodeErrors.
void validate_record(const KeyNmfState& s);

}  // namespace merova
