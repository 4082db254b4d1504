// From a finished KeyATM run to the object's results, and the time segments of a dynamic run.
//
//   KeyAtmResults r = key_atm_results(std::move(fit), keyword_names, feature_names);   // base, covariate, CVB0
//
//   KeyAtmTimeSegments seg = key_atm_time_segments(values, D);          // numbers or strings
//   std::vector<std::size_t> order = key_atm_time_order(seg.segment_of_doc);
//   ... fit_key_atm_dynamic on the documents in `order` ...
//   KeyAtmResults r = key_atm_dynamic_results(std::move(fit), order, std::move(seg.time_labels), keyword_names);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "models/keyatm/keyatm_fit.hpp"
#include "models/keyatm/keyatm_record.hpp"

namespace merova {

// The results of a base, covariate or CVB0 run: topic_word, doc_topic (corpus order), theta
// draws, keyword rates, traces, the alpha vector, the covariate outputs when the run has
// coefficients (named by `feature_names`, "intercept" first), the topic names (the keyword
// names, then "topic_{k}" for each regular topic k) and the corpus that came back.
KeyAtmResults key_atm_results(KeyAtmFit&& fit, const std::vector<std::string>& keyword_names,
                              std::vector<std::string> feature_names);

// The results of a dynamic run whose document i is corpus document time_order[i]: per-document
// results placed back in corpus order, the time outputs (per segment, in label order) and the
// shared ones as above.
KeyAtmResults key_atm_dynamic_results(KeyAtmFit&& fit, std::span<const std::size_t> time_order,
                                      std::vector<std::string> time_labels,
                                      const std::vector<std::string>& keyword_names);

// Each document's time segment (its value's position among the distinct values, ascending) and
// one label per segment.
struct KeyAtmTimeSegments {
  std::vector<std::uint64_t> segment_of_doc;  // D, corpus order
  std::vector<std::string> time_labels;       // T, ascending
};

// Numbers: ValueError "timestamps has {} entries but corpus has {} documents", then "timestamps
// contains non-finite values (NaN or inf) at index {}" for the first NaN or infinity. Equal
// values (0.0 and -0.0 too) are one segment; a label is the integer in full decimal when the
// value has no fractional part, else the shortest round-trip decimal, never an exponent.
KeyAtmTimeSegments key_atm_time_segments(std::span<const double> values, std::size_t num_docs);
// Strings: the same count check; segments in byte-wise order of the UTF-8 text.
KeyAtmTimeSegments key_atm_time_segments(const std::vector<std::string>& values, std::size_t num_docs);

// "2020" for 2020.0, "0" for -0.0, "9223372036854775808" for 2^63, "2.5", "0.0000001".
std::string key_atm_time_label(double value);

// The documents sorted by segment, stable (a segment's documents keep corpus order).
std::vector<std::size_t> key_atm_time_order(std::span<const std::uint64_t> segment_of_doc);

}  // namespace merova
