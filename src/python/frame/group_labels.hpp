// Per-document group labels read into dense ids (ThreadTM's covariates and content labels),
// and the fixed messages that refuse malformed seed-word and prevalence-anchor dictionaries.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace merova::py {

namespace nb = nanobind;

struct EncodedLabels {
  std::vector<std::uint64_t> ids;                  // one per element, in input order
  std::optional<std::vector<std::string>> labels;  // string input: the labels by id (first appearance)
};

// A sequence (never a str) read as integers, else as whole non-negative floats, else as strings
// (encoded 0, 1, ... in order of first appearance); the first attempt whose conversion
// succeeds decides. ValueErrors: "covariates[{}] = {} is negative; ...", "covariates[{}] = {} is
// not a non-negative whole number; ...", and the unsupported-type message when no attempt
// converts. The messages name `covariates` for every caller.
EncodedLabels parse_group_labels(nb::handle obj);

inline constexpr const char* kSeedWordsNotDict =
    "seed_words must be a dict mapping a topic (an int index or a string name) to a list of keyword strings, e.g. "
    "{0: [\"orbit\", \"planet\"]} or {\"space\": [\"orbit\", \"planet\"]}";
inline constexpr const char* kSeedWordsValues = "seed_words values must be a list of keyword strings";
inline constexpr const char* kPrevalenceAnchorNotDict =
    "prevalence_anchor must be a dict mapping a group (an int index or a string label) to a length-K topic mix";
inline constexpr const char* kPrevalenceAnchorValues = "prevalence_anchor values must be a length-K list of numbers";
// "prevalence_anchor label {key} is not one of the covariate groups [{names}]", all quoted.
std::string prevalence_anchor_label_message(const std::string& key, const std::vector<std::string>& group_names);

}  // namespace merova::py
