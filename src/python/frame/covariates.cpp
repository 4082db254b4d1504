/*
 * Turns Python arguments into per-document inputs for a model: a design matrix with a leading
 * column of ones, and a group index for each document with the groups' names. The design is made
 * in one call, while the grouping takes two: content_levels_arg makes the levels, and
 * content_grouping_arg takes that result and crosses it with time periods. Both steps find a
 * label's index from its position in an ordered list, so that list must be final before the index
 * is built. Counts or labels that do not fit raise ValueError.
 */
#include "python/frame/covariates.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "models/ctm/content_deviation.hpp"
#include "python/frame/converters.hpp"

namespace merova::py {

std::vector<std::string> default_covariate_names(std::size_t f) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= f; ++i) names.push_back(fmt("x{}", i));
  return names;
}

PrevalenceDesign design_arg(nb::handle value, const char* name, const std::optional<std::vector<std::string>>& names,
                            std::size_t num_docs, const DesignMessages& messages) {
  const MatrixRead read = float_matrix_arg(value, name, num_docs);
  // Ragged rows have no common column count, so they are refused before x.cols is compared with
  // the names.
  if (read.ragged) throw_value_error(messages.ragged);
  const Matrix& x = read.matrix;
  const std::size_t f = x.cols;
  if (names && names->size() != f) throw_value_error(messages.names_mismatch(names->size(), f));
  PrevalenceDesign out;
  out.num_covariates = f;
  // Filling with 1.0 writes the intercept in advance. With F = 2, a document's row (5, 7) becomes
  // (1, 5, 7).
  out.design = Matrix(num_docs, checked_size(std::string(name) + " design", {f + 1}), 1.0);
  for (std::size_t d = 0; d < num_docs; ++d) std::copy(x.row(d).begin(), x.row(d).end(), out.design.row(d).begin() + 1);
  return out;
}

PrevalenceDesign prevalence_design_arg(nb::handle value, const std::optional<std::vector<std::string>>& names,
                                       std::size_t num_docs) {
  // The lambda captures nothing, so it converts to the plain function pointer that DesignMessages
  // holds.
  static constexpr DesignMessages messages{
      "all prevalence rows must have the same length", [](std::size_t, std::size_t) -> std::string {
        return "prevalence_names length must match the number of covariate columns";
      }};
  return design_arg(value, "prevalence", names, num_docs, messages);
}

namespace {

using LevelIndex = std::unordered_map<std::string, std::uint64_t>;

// One label per document: "{what} has {} entries but corpus has {} documents".
std::vector<std::string> labels_arg(const char* what, nb::handle value, std::size_t num_docs) {
  std::vector<std::string> labels = parse_groups(value);
  if (labels.size() != num_docs)
    throw_value_error(fmt("{} has {} entries but corpus has {} documents", what, labels.size(), num_docs));
  return labels;
}

// The distinct labels in byte order.
std::vector<std::string> distinct_sorted(std::vector<std::string> labels) {
  // std::unique drops only neighbouring duplicates, so the sort must come first. The vector is
  // taken by value, which leaves the caller's labels in document order.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

bool absent(nb::handle h) { return !h.is_valid() || h.is_none(); }

LevelIndex index_of(const std::vector<std::string>& levels) {
  LevelIndex index;
  for (std::size_t i = 0; i < levels.size(); ++i) index.emplace(levels[i], i);
  return index;
}

}  // namespace

ContentGrouping content_levels_arg(nb::handle content, const std::optional<std::vector<std::string>>& content_names,
                                   std::size_t num_docs) {
  ContentGrouping out;
  std::vector<std::string> levels;
  // The zeros are already the answer when content is absent: each document belongs to level 0,
  // "_all".
  std::vector<std::uint64_t> level_of_doc(num_docs, 0);
  if (!absent(content)) {
    const std::vector<std::string> labels = labels_arg("content", content, num_docs);
    if (content_names) {
      levels = *content_names;
      LevelIndex index;
      for (std::size_t i = 0; i < levels.size(); ++i)
        if (!index.emplace(levels[i], i).second)
          throw_value_error(fmt("content_names contains a duplicate: {}", quote_escaped(levels[i])));
      for (std::size_t d = 0; d < num_docs; ++d) {
        const auto it = index.find(labels[d]);
        // Only the labels are checked against the names. A name that no document uses stays a
        // level and counts in num_base.
        if (it == index.end()) throw_value_error(fmt("content group {} not in content_names", quote_escaped(labels[d])));
        level_of_doc[d] = it->second;
      }
    } else {
      levels = distinct_sorted(labels);
      const LevelIndex index = index_of(levels);
      // The levels come from these same labels, so at() finds each one.
      for (std::size_t d = 0; d < num_docs; ++d) level_of_doc[d] = index.at(labels[d]);
    }
  } else {
    levels = {"_all"};
  }
  // The count is read before levels is moved from.
  out.num_base = levels.size();
  out.group_of_doc = std::move(level_of_doc);
  out.names = std::move(levels);
  return out;
}

ContentGrouping content_grouping_arg(ContentGrouping levels, nb::handle content_time, std::size_t num_docs) {
  if (absent(content_time)) return levels;
  ContentGrouping out;
  out.num_base = levels.num_base;
  const std::vector<std::string> times = labels_arg("content_time", content_time, num_docs);
  std::vector<std::string> periods = distinct_sorted(times);
  // This reordering must precede index_of(periods), which numbers periods by position. Byte order
  // puts "10" before "9"; numeric order puts "9" first.
  if (labels_all_numeric(periods)) std::stable_sort(periods.begin(), periods.end(), compare_numeric_labels);
  out.num_times = periods.size();
  out.group_of_doc = flat_cell_indices(levels.group_of_doc, times, index_of(periods), out.num_times);
  out.names.reserve(checked_size("content groups", {levels.names.size(), periods.size()}));
  // Levels run outside and periods inside so that a name's position equals its cell index. With
  // levels a, b and periods 1, 2, 3, level b at period 2 is 1 * 3 + 1 = 4, and names[4] is "b@2".
  // Cells without documents get a name too.
  for (const std::string& level : levels.names)
    for (const std::string& period : periods) out.names.push_back(level + "@" + period);
  return out;
}

}  // namespace merova::py
