/*
 * Turns labels and token lists into sorted names, integer ids and sparse counts, then uses anchors
 * to decide the sign of an axis. Labels become unit indices, which together with the vocabulary's
 * word ids drive the pooled counting; anchors are resolved against the same sorted names. Hash
 * tables serve only for lookup and tallying, and whatever leaves them is sorted before it gets a
 * position. Without a Progress the counting loops spend from an idle budget.
 */
#include "models/text_scaling/scaling_inputs.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "core/base/format.hpp"

namespace merova {

// For labels b, 10, 9, b the names are 10, 9, b and the index is 2, 0, 1, 2.
LabelIndex index_labels(const std::vector<std::string>& labels, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  // The distinct labels first (one per document can be many, each seen once), then sorted.
  std::unordered_set<std::string_view> distinct;
  for (const auto& label : labels) {
    polls.spend(1);
    distinct.insert(label);
  }
  LabelIndex out;
  out.names.assign(distinct.begin(), distinct.end());
  std::sort(out.names.begin(), out.names.end());  // std::string compares bytes as unsigned char
  // These keys view the strings in out.names, so the map is built only after the sort, and the
  // names must not move while it is in use.
  std::unordered_map<std::string_view, std::uint64_t> position;
  position.reserve(out.names.size());
  for (std::size_t i = 0; i < out.names.size(); ++i) {
    polls.spend(1);
    position.emplace(out.names[i], i);
  }
  out.index.reserve(labels.size());
  for (const auto& label : labels) {
    polls.spend(1);
    out.index.push_back(position.at(label));
  }
  return out;
}

ScalingVocabulary count_vocabulary(const std::vector<std::vector<std::string>>& docs, std::uint64_t min_count,
                                   Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  std::unordered_map<std::string_view, std::uint64_t> count;
  for (const auto& doc : docs) {
    // The extra 1 makes empty documents use up budget too.
    polls.spend(doc.size() + 1);
    for (const auto& token : doc) ++count[token];
  }
  std::vector<std::pair<std::string_view, std::uint64_t>> kept;
  for (const auto& [word, n] : count)
    if (n >= min_count) kept.emplace_back(word, n);
  // Words are distinct here, so the tie-break on bytes leaves no two entries equal and the order
  // does not depend on the hash table.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  ScalingVocabulary v;
  v.words.reserve(kept.size());
  for (const auto& [word, n] : kept) v.words.emplace_back(word);
  // The map's keys view v.words, so it is filled once that vector is complete; growing or
  // reordering the words later would leave keys dangling or wrong. A copied vocabulary's keys
  // would still view the source's words.
  v.id_of.reserve(v.words.size());
  for (std::size_t i = 0; i < v.words.size(); ++i) v.id_of.emplace(v.words[i], static_cast<std::uint32_t>(i));
  return v;
}

CountRows pooled_word_counts(const std::vector<std::vector<std::string>>& docs,
                             const std::vector<std::uint64_t>& unit_of, std::uint64_t num_units,
                             const ScalingVocabulary& vocabulary, Progress* progress) {
  ensure(unit_of.size() == docs.size(), "pooled_word_counts: one unit per document");
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  std::vector<std::vector<std::uint32_t>> ids(num_units);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(docs[d].size() + 1);
    // The unit indexes ids directly, so each entry of unit_of must be below num_units.
    auto& out = ids[unit_of[d]];
    for (const auto& token : docs[d])
      if (auto it = vocabulary.id_of.find(token); it != vocabulary.id_of.end()) out.push_back(it->second);
  }
  CountRows rows(num_units);
  for (std::size_t u = 0; u < num_units; ++u) {
    auto& v = ids[u];
    // Sorting puts equal ids side by side, so each run gives one entry in ascending order: 4, 1, 4
    // becomes (1, 1), (4, 2).
    std::sort(v.begin(), v.end());
    for (std::size_t k = 0; k < v.size();) {
      std::size_t e = k;
      while (e < v.size() && v[e] == v[k]) ++e;
      rows[u].emplace_back(v[k], static_cast<double>(e - k));
      k = e;
    }
    // Swapping with an empty temporary frees the unit's id buffer at once, where clear() would
    // keep its capacity while the remaining rows are built.
    std::vector<std::uint32_t>().swap(v);
  }
  return rows;
}

Anchors sorted_anchors(const std::vector<std::pair<std::string, double>>& given,
                       const std::vector<std::string>& names, AnchorLabelError unknown) {
  Anchors out;
  out.reserve(given.size());
  for (const auto& [label, value] : given) {
    const auto it = std::find(names.begin(), names.end(), label);
    if (it == names.end()) throw unknown(label);
    out.emplace_back(static_cast<std::uint64_t>(it - names.begin()), value);
  }
  // A label given twice stays as two anchors, and the stable sort keeps them in the order given.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Error new_anchor_author_error(std::string_view label) {
  return Error(ErrorKind::ValueError, fmt("anchor label {} is not an author label", quote_escaped(label)));
}

Error new_anchor_speaker_error(std::string_view label) {
  return Error(ErrorKind::ValueError, fmt("anchor label {} is not a speaker label", quote_escaped(label)));
}

bool axis_needs_flip(const std::vector<double>& positions, const Anchors& anchors) {
  if (anchors.empty()) return positions.size() >= 2 && positions[0] > positions[1];
  // A single anchor has zero covariance with anything, so the sign of the product decides: value
  // -1 at position 0.8 gives -0.8 and flips.
  if (anchors.size() == 1) return anchors[0].second * positions.at(anchors[0].first) < 0.0;
  const double n = static_cast<double>(anchors.size());
  double value_sum = 0.0, position_sum = 0.0;
  for (const auto& [a, v] : anchors) {
    value_sum += v;
    position_sum += positions.at(a);
  }
  const double value_mean = value_sum / n, position_mean = position_sum / n;
  double cov = 0.0;
  // Only the sign matters, so the sum is not divided by n. Values 1 and -1 at positions -0.5 and
  // 0.5 have zero means and give -0.5 - 0.5 = -1, a flip; equal anchor values give 0 and leave the
  // axis alone.
  for (const auto& [a, v] : anchors) cov += (v - value_mean) * (positions.at(a) - position_mean);
  return cov < 0.0;
}

}  // namespace merova
