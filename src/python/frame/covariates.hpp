// Document covariates of the structural models (STM, STS): the prevalence design with its
// intercept, and the content grouping of documents by level and, optionally, time period.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"

namespace merova::py {

namespace nb = nanobind;

// D rows of P = F + 1 values: 1.0, then the document's F covariates in column order.
struct PrevalenceDesign {
  Matrix design;
  std::size_t num_covariates = 0;  // F
};

// "x1" ... "x{f}": the names of f covariate columns given without names.
std::vector<std::string> default_covariate_names(std::size_t f);

// The refusals of a design argument whose rows are ragged, or whose column names are not one
// per column.
struct DesignMessages {
  const char* ragged;
  std::string (*names_mismatch)(std::size_t names, std::size_t columns);
};

// The design of `value` (anything read_matrix takes) under the argument name `name`, checked in
// this order: "{name} has {} rows but corpus has {} documents", finite entries, ragged rows included
// (float_matrix_arg), `messages.ragged`, and with `names` the names' count against the columns.
// F may be 0.
PrevalenceDesign design_arg(nb::handle value, const char* name, const std::optional<std::vector<std::string>>& names,
                            std::size_t num_docs, const DesignMessages& messages);

// design_arg of "prevalence": "all prevalence rows must have the same length" and "prevalence_names
// length must match the number of covariate columns".
PrevalenceDesign prevalence_design_arg(nb::handle value, const std::optional<std::vector<std::string>>& names,
                                       std::size_t num_docs);

// Every document's content group and the groups' names. Levels are `content_names` in the
// given order, else the distinct `content` labels in byte order, else the single level "_all"
// (only `content_time`). With `content_time` a group is a cell level * T + period, named
// "{level}@{period}", the T periods ordered numerically (IEEE total order, then bytes) when all
// read as numbers, else by bytes.
struct ContentGrouping {
  std::vector<std::uint64_t> group_of_doc;  // D entries, each below names.size()
  std::vector<std::string> names;           // G
  std::uint64_t num_base = 0;               // B
  std::uint64_t num_times = 0;              // T, 0 without content_time
};

// `content` and `content_time` are absent, None or group labels (parse_groups), not both absent:
// content_levels_arg reads `content` (absent: the one level "_all") into the grouping without
// periods, content_grouping_arg crosses those levels with the periods of `content_time`.
// Messages: "content has {} entries but corpus has {} documents", "content_names contains a
// duplicate: {}", "content group {} not in content_names", "content_time has {} entries but
// corpus has {} documents".
ContentGrouping content_levels_arg(nb::handle content, const std::optional<std::vector<std::string>>& content_names,
                                   std::size_t num_docs);
ContentGrouping content_grouping_arg(ContentGrouping levels, nb::handle content_time, std::size_t num_docs);

}  // namespace merova::py
