// The model-file record of InfoCTM (kind 43), the fit with its settings: the settings, the two
// language names, the fitted flag, the training result with one network per language, and
// both training corpora. A load refuses any record whose parts disagree (the settings' topic count is the
// networks', each network's vocabulary is its corpus's, one document-topic row per corpus
// document), so no member reads past a tensor.
#pragma once

#include <string>
#include <utility>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/infoctm/infoctm_fit.hpp"
#include "models/infoctm/infoctm_model.hpp"

namespace merova {

using LanguageNames = std::pair<std::string, std::string>;

// An InfoCTM object's constructor settings: the model's and the names of its two languages.
struct InfoctmConfig {
  InfoctmSettings values;
  LanguageNames languages{"a", "b"};
  bool operator==(const InfoctmConfig&) const = default;
};

// An InfoCTM object's fit as its file keeps it. `fitted` is false only in a file that says so:
// its object answers the read-outs but reports itself unfitted and refuses to save.
struct InfoctmState {
  InfoctmConfig settings;
  bool fitted = false;
  InfoctmModel model;
  Corpus corpus_a;
  Corpus corpus_b;
  bool operator==(const InfoctmState&) const = default;
};

template <class Archive>
void fields(Archive& a, InfoctmState& s) {
  a(s.settings.values, s.settings.languages, s.fitted, s.model, s.corpus_a, s.corpus_b);
}

void validate_record(const InfoctmState& s);

}  // namespace merova
