// Scholar's model-file record (kind 41), the fit with its settings: the settings, the metadata
// names, the classes, the topic names and the corpus, then the fit flattened into optional
// fields (the network's sizes and nine tensors, the mean-head running statistics). A load
// keeps the fit only from a record whose fitted flag is set and that holds the decoder, and
// refuses one whose parts disagree, so that no read-out meets a network of other sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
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

// A list of names the settings may lack, kept as a plain list: none is written empty, and an
// empty list reads back as none.
struct StoredNames {
  using Stored = std::vector<std::string>;
  std::optional<std::vector<std::string>>* names;
  Stored stored() const { return names->value_or(Stored()); }
  void restore(Stored&& s) {
    if (s.empty())
      names->reset();
    else
      *names = std::move(s);
  }
};

// A Scholar object's fit as its file (kind 41) keeps it: the settings with the names the fit
// resolved (1-13), the classes, the fitted flag, the topic names and the corpus (14-17), then
// the fit flattened into optional fields (18-45). `held` says which of those the file held:
// the network's (trace, sizes, tensors and mean-head statistics) and the metadata blocks'
// sizes and weights. A fit holds them all; a load gives the absent ones their defaults and
// then holds them all again.
struct ScholarState : ScholarTrained {
  ScholarSettings settings;
  bool fitted = false;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, ScholarState& s) {
  ScholarSettings& o = s.settings;
  StoredNames covariate_names{&o.covariate_names}, content_names{&o.content_names};
  a(o.num_topics, o.hidden_size, o.alpha, o.dropout, o.batch_size, o.lr, o.l2_prior_reg, o.convergence_tol, o.seed,
    covariate_names, content_names, o.l1_content_reg, o.interactions, s.classes, s.fitted, s.topic_names, s.corpus);

  HeldFields* h = &s.held;
  ScholarBlocks& b = s.blocks;
  Held<std::uint64_t> num_covariates{&s.num_covariates, h};
  HeldTrace trace{&s.model, h};
  Held<std::vector<double>> covariate_weights{&b.covariate_weights, h}, classifier_weights{&b.classifier_weights, h},
      classifier_bias{&b.classifier_bias, h};
  Held<std::uint64_t> num_classes{&s.num_classes, h};
  Held<std::vector<double>> content_deviations{&b.content_deviations, h};
  Held<std::uint64_t> num_content{&s.num_content, h};
  HeldNetwork network{&s.model.weights, h, true};
  HeldMeanNorm mean_norm{&s.model.mean_norm, h};
  a(num_covariates, trace, covariate_weights, classifier_weights, classifier_bias, num_classes, content_deviations,
    b.interaction_deviations, num_content, network, mean_norm);
}

// The fit of a decoded record: nullopt unless its fitted flag is set and it holds the decoder;
// absent fields given their defaults (the bound NaN, the running statistics K zeros and K
// ones, the block sizes 0). "not a valid merova model file: {detail}" when a fitted record
// lacks a network size or tensor or its parts disagree.
std::optional<ScholarState> scholar_fit_of(ScholarState&& s);

}  // namespace merova
