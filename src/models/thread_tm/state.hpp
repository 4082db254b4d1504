// The ThreadTM object's whole state and the body of its model file (kind 57): the constructor
// settings, every fitted result, the reply forest and covariates the fit used and the retained
// training corpus, in file order.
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
#include "models/thread_tm/model.hpp"

namespace merova {

// ThreadTM's constructor settings.
struct ThreadTmSettings {
  std::uint64_t num_topics = 2;
  std::uint64_t em_iters = 150;
  std::uint64_t seed = 13;
  std::string coupling = "parent";
  std::optional<double> blend_alpha, blend_beta;  // the pins
};

// K = num_topics, V = vocabulary size, D = training documents, G = group labels, G_c =
// num_content_levels.
struct ThreadTmState {
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();

  ThreadTmSettings settings;  // the constructor's
  double blend_alpha = nan, blend_beta = nan;
  double blend_alpha_se = nan, blend_beta_se = nan, blend_anchor_se = nan;
  bool fitted = false;
  std::vector<std::string> vocabulary;                 // V
  std::vector<std::string> group_labels;               // G
  std::vector<std::string> topic_names;                // K
  std::vector<std::vector<std::string>> seed_matches;  // K lists, or none after an unseeded fit
  Matrix topic_word;                                   // K x V
  Matrix doc_topic;                                    // D x K
  Matrix doc_eta;                                      // D x (K-1)
  Matrix doc_topic_var;                                // D x (K-1)
  std::vector<std::vector<double>> doc_topic_var_full;  // D entries, (K-1)^2 or empty
  Matrix group_prevalence;                             // G x K
  Matrix prevalence_se;                                // G x (K-1)
  double kappa = nan;
  std::pair<double, double> reserved_pair{nan, nan};
  double sigma2 = nan;
  double p0 = nan;
  std::vector<double> sigma_root, sigma_edge;          // (K-1)^2 row-major
  std::vector<double> bound_history;
  bool converged = false;
  Array3 topic_word_by_group;                          // G_c x K x V, empty without content
  std::vector<double> m;                               // V, empty without content
  Matrix kappa_topic;                                  // K x V
  Matrix kappa_cov;                                    // G_c x V
  Matrix kappa_interaction;                            // (K G_c) x V, row k G_c + g
  std::vector<std::string> content_labels;             // G_c, empty without content
  std::uint64_t num_content_levels = 1;
  std::vector<std::uint64_t> depth_bins;               // the bins of content="depth", else empty
  std::vector<std::int64_t> parents;                   // D, negative for a root
  std::vector<std::uint64_t> covariates;               // D, each below G
  std::optional<Corpus> corpus;
};

template <class Archive>
void fields(Archive& a, ThreadTmState& s) {
  ThreadTmSettings& o = s.settings;
  MatrixRows topic_word{&s.topic_word}, doc_topic{&s.doc_topic}, doc_eta{&s.doc_eta}, doc_topic_var{&s.doc_topic_var};
  MatrixRows group_prevalence{&s.group_prevalence}, prevalence_se{&s.prevalence_se};
  MatrixRows kappa_topic{&s.kappa_topic}, kappa_cov{&s.kappa_cov}, kappa_interaction{&s.kappa_interaction};
  a(o.num_topics, o.em_iters, o.seed, o.coupling, o.blend_alpha, o.blend_beta, s.blend_alpha,
    s.blend_beta, s.blend_alpha_se, s.blend_beta_se, s.blend_anchor_se, s.fitted, s.vocabulary, s.group_labels,
    s.topic_names, s.seed_matches, topic_word, doc_topic, doc_eta, doc_topic_var, s.doc_topic_var_full,
    group_prevalence, prevalence_se, s.kappa, s.reserved_pair, s.sigma2, s.p0, s.sigma_root, s.sigma_edge,
    s.bound_history, s.converged, s.topic_word_by_group, s.m, kappa_topic, kappa_cov, kappa_interaction,
    s.content_labels, s.num_content_levels, s.depth_bins, s.parents, s.covariates, s.corpus);
}

// The constructor's rules on the six settings, in its order; ValueErrors "num_topics must be
// >= 2", "em_iters must be >= 1", the coupling message, "blend_alpha/blend_beta are only valid
// with coupling="blend"", "{} must be in [0, 1]", and the pin-sum message.
void check_thread_tm_settings(std::uint64_t num_topics, std::uint64_t em_iters, const std::string& coupling,
                              std::optional<double> blend_alpha, std::optional<double> blend_beta);

// Moves a fit's results into `s` (whose settings and fit inputs the caller has set): the
// ThreadTmFit fields of the same names, doc_topic and group_prevalence as softmax([row, 0]) of
// the eta means and the anchors, the content deviations when the fit had content; sets fitted.
void store_thread_tm_fit(ThreadTmState& s, ThreadTmFit&& fit);

// A decoded record is usable by every member: the settings by the constructor's rules, and a
// fitted record's arrays against K, V, D (the forest's length), G (the group labels) and G_c,
// `parents` a forest over the documents, `covariates` below G, content arrays all present or
// all empty, the retained corpus (when kept) of V words and D documents. Faults are
// DecodeErrors.
void validate_record(const ThreadTmState& s);

}  // namespace merova
