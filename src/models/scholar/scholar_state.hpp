// Scholar's settings and its model-file record (kind 41): the settings, the metadata names,
// the classes, the topic names and the corpus, then the fit flattened into optional fields
// (the network's sizes and nine tensors, the mean-head running statistics). A load rebuilds
// the fit only from a record whose fitted flag is set and that holds the decoder, and refuses
// one whose parts disagree, so that no read-out meets a network of other sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/neural/prodlda_state.hpp"
#include "models/scholar/scholar_fit.hpp"

namespace merova {

// A fitted object's state: the fit with its corpus, classes and topic names.
struct ScholarTrained : ScholarFit {
  std::optional<Corpus> corpus;  // absent only after loading a file that held none
  std::vector<std::string> classes;
  std::vector<std::string> topic_names;
};

struct ScholarState {
  std::uint64_t num_topics = 0, hidden_size = 0;             // 1, 2
  double alpha = 0.0, dropout = 0.0;                         // 3, 4
  std::uint64_t batch_size = 0;                              // 5
  double lr = 0.0, l2_prior_reg = 0.0, convergence_tol = 0.0;  // 6-8
  std::uint64_t seed = 0;                                    // 9
  std::vector<std::string> covariate_names, content_names;   // 10, 11
  double l1_content_reg = 0.0;                               // 12
  bool interactions = false;                                 // 13
  std::vector<std::string> classes;                          // 14
  bool fitted = false;                                       // 15
  std::vector<std::string> topic_names;                      // 16
  std::optional<Corpus> corpus;                              // 17
  std::optional<std::uint64_t> num_covariates;               // 18
  std::optional<Matrix> doc_topic;                           // 19
  std::optional<double> bound;                               // 20
  std::optional<std::vector<double>> bound_history;          // 21
  std::optional<bool> converged;                             // 22
  std::optional<std::uint64_t> epochs_run;                   // 23
  OptionalTensor covariate_weights, classifier_weights, classifier_bias;  // 24-26
  std::optional<std::uint64_t> num_classes;                  // 27
  OptionalTensor content_deviations, interaction_deviations;  // 28, 29
  std::optional<std::uint64_t> num_content;                  // 30
  std::optional<std::uint64_t> net_vocab_size, net_extra_size, net_hidden_size, net_num_topics;  // 31-34
  NetworkTensors tensors;                                    // 35-43
  OptionalTensor bn_running_mean, bn_running_var;            // 44, 45
};

template <class Archive>
void fields(Archive& a, ScholarState& r) {
  a(r.num_topics, r.hidden_size, r.alpha, r.dropout, r.batch_size, r.lr, r.l2_prior_reg, r.convergence_tol, r.seed,
    r.covariate_names, r.content_names, r.l1_content_reg, r.interactions, r.classes, r.fitted, r.topic_names,
    r.corpus, r.num_covariates, r.doc_topic, r.bound, r.bound_history, r.converged, r.epochs_run,
    r.covariate_weights, r.classifier_weights, r.classifier_bias, r.num_classes, r.content_deviations,
    r.interaction_deviations, r.num_content, r.net_vocab_size, r.net_extra_size, r.net_hidden_size,
    r.net_num_topics, r.tensors, r.bn_running_mean, r.bn_running_var);
}

// The record of a fitted object: every optional field present but interaction_deviations,
// written as held; absent name lists as empty sequences.
ScholarState scholar_state_of(const ScholarSettings& settings, const ScholarTrained& trained);

struct LoadedScholar {
  ScholarSettings settings;  // names absent when stored empty; no constructor matrices
  std::optional<ScholarTrained> trained;
};
// The object of a decoded record; "not a valid merova model file: {detail}" when a fitted
// record lacks a network size or its parts disagree.
LoadedScholar scholar_from_state(ScholarState&& state);

}  // namespace merova
