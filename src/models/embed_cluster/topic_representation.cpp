/*
 * Counts word ids per labelled topic to build topic-word weights, and derives new labellings from
 * old ones. Both weightings take K from the largest label and add each labelled document into the
 * row its label selects. Outlier reassignment scores documents against such rows and returns
 * labels, so weights built earlier no longer match the new labelling. Merging needs only labels:
 * union-find joins topic ids, then the roots are renumbered densely, and running it on the labels
 * 0 ... K-1 yields the map that the name merge takes.
 */
#include "models/embed_cluster/topic_representation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/parallel.hpp"
#include "core/base/union_find.hpp"

namespace merova {

namespace {

// K = largest label + 1, or 0 when no label is >= 0.
std::size_t topic_count(const std::vector<std::int64_t>& labels) {
  // Starting at -1 gives 0 topics for an empty or all-noise labelling, while labels {0, 3} give 4.
  std::int64_t top = -1;
  for (std::int64_t l : labels) top = std::max(top, l);
  return static_cast<std::size_t>(top + 1);
}

Matrix topic_matrix(std::size_t k, std::size_t v) {
  // The plan is checked before the matrix is allocated, and counts two doubles per cell, twice
  // what the returned matrix holds.
  MemoryPlan plan;
  plan.add("labels", {k, v}, 2 * sizeof(double));
  plan.check();
  return Matrix(k, v);
}

}  // namespace

Matrix class_tfidf(const DocumentIds& docs, const std::vector<std::int64_t>& labels, std::size_t vocabulary_size,
                   bool bm25, bool reduce_frequent) {
  const std::size_t k = topic_count(labels), v = vocabulary_size;
  if (k == 0) return Matrix();
  Matrix w = topic_matrix(k, v);
  for (std::size_t d = 0; d < std::min(docs.size(), labels.size()); ++d) {
    if (labels[d] < 0) continue;
    double* row = w.data.data() + static_cast<std::size_t>(labels[d]) * v;
    for (std::uint32_t id : docs[d])
      if (id < v) row[id] += 1.0;
  }
  // The word totals must be read while w still holds raw counts, since the last loop overwrites it
  // with weights. The mean divides by K, so topics without documents lower it.
  std::vector<double> freq(v, 0.0);
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t j = 0; j < v; ++j) freq[j] += w(t, j);
  double total = 0.0;
  for (double f : freq) total += f;
  const double mean = total / static_cast<double>(k);
  std::vector<double> idf(v, 0.0);
  for (std::size_t j = 0; j < v; ++j) {
    const double f = freq[j];
    if (f == 0.0) continue;
    // With mean 3 and f = 1 the plain weight is ln 4 = 1.39 and the bm25 one ln(2.5 / 1.5 + 1) =
    // 0.98. The bm25 argument equals (mean + 1) / (f + 0.5), so it stays positive even for a word
    // far more frequent than the mean.
    idf[j] = bm25 ? std::log((mean - f + 0.5) / (f + 0.5) + 1.0) : std::log(mean / f + 1.0);
  }
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t j = 0; j < v; ++j) {
      double& x = w(t, j);
      x = (reduce_frequent ? std::sqrt(x) : x) * idf[j];
    }
  return w;
}

Matrix represent_topics(const DocumentIds& docs, const std::vector<std::int64_t>& labels, std::size_t vocabulary_size,
                        std::string_view weighting, bool bm25, bool reduce_frequent) {
  if (weighting != "tfidf-idf") return class_tfidf(docs, labels, vocabulary_size, bm25, reduce_frequent);
  const std::size_t k = topic_count(labels), v = vocabulary_size;
  if (k == 0) return Matrix();
  const std::size_t taken_end = std::min(labels.size(), docs.size());
  Matrix acc = topic_matrix(k, v);
  std::vector<char> present(k * v, 0);
  std::vector<double> df(v, 0.0), tf(v, 0.0);
  std::vector<std::size_t> per_topic(k, 0);
  std::vector<std::uint32_t> words;  // the distinct words of one document, ascending
  // Fills tf with document d's counts (ids below V) and `words` with its distinct ids.
  auto count_words = [&](std::size_t d) {
    words.clear();
    for (std::uint32_t id : docs[d]) {
      if (id >= v) continue;
      // A zero in tf marks a word as not yet seen in this document, so both passes must zero the
      // entries listed in `words` before the next call.
      if (tf[id] == 0.0) words.push_back(id);
      tf[id] += 1.0;
    }
    std::sort(words.begin(), words.end());
  };
  std::size_t taken = 0;
  for (std::size_t d = 0; d < taken_end; ++d) {
    if (labels[d] < 0) continue;
    const auto t = static_cast<std::size_t>(labels[d]);
    ++taken;
    ++per_topic[t];
    count_words(d);
    for (std::uint32_t id : words) {
      df[id] += 1.0;
      present[t * v + id] = 1;
      tf[id] = 0.0;
    }
  }
  if (taken == 0) return acc;
  const double nf = static_cast<double>(taken), kf = static_cast<double>(k);
  std::vector<double> idf_doc(v), idf_topic(v);
  for (std::size_t j = 0; j < v; ++j) {
    // For 3 labelled documents, a word in one of them gets ln(4 / 2) + 1 = 1.69 and a word in all
    // three gets 1, so common words are damped but not removed.
    idf_doc[j] = std::log((nf + 1.0) / (df[j] + 1.0)) + 1.0;
    double cf = 0.0;
    for (std::size_t t = 0; t < k; ++t) cf += present[t * v + j];
    idf_topic[j] = std::log((kf + 1.0) / (cf + 1.0)) + 1.0;
  }
  for (std::size_t d = 0; d < taken_end; ++d) {
    if (labels[d] < 0) continue;
    double* row = acc.data.data() + static_cast<std::size_t>(labels[d]) * v;
    count_words(d);
    double squares = 0.0;
    for (std::uint32_t id : words) {
      const double x = tf[id] * idf_doc[id];
      squares += x * x;
    }
    // A document with no id below V has no norm to divide by and adds nothing. It still counts in
    // per_topic, but that divisor cancels, up to rounding, when the row is scaled to sum 1.
    if (squares != 0.0) {
      const double scale = 1.0 / std::sqrt(squares);
      for (std::uint32_t id : words) row[id] += tf[id] * idf_doc[id] * scale;
    }
    for (std::uint32_t id : words) tf[id] = 0.0;
  }
  for (std::size_t t = 0; t < k; ++t) {
    if (per_topic[t] == 0) continue;
    double* row = acc.data.data() + t * v;
    const double inv = 1.0 / static_cast<double>(per_topic[t]);
    double sum = 0.0;
    for (std::size_t j = 0; j < v; ++j) {
      row[j] = inv * row[j] * idf_topic[j];
      sum += row[j];
    }
    if (sum > 0.0) {
      const double s = 1.0 / sum;
      for (std::size_t j = 0; j < v; ++j) row[j] *= s;
    }
  }
  return acc;
}

std::vector<std::int64_t> reassign_outliers(const DocumentIds& docs, const std::vector<std::int64_t>& labels,
                                            const Matrix& topic_rows, int num_threads) {
  std::vector<std::int64_t> out = labels;
  const std::size_t k = topic_rows.rows, v = topic_rows.cols;
  if (k == 0) return out;
  parallel_for(
      std::min(labels.size(), docs.size()),
      [&](std::size_t d) {
        // Without the empty test, a document without tokens would score 0 for each topic and land
        // in topic 0. Each task writes only its own out[d], so tasks need no locking.
        if (labels[d] >= 0 || docs[d].empty()) return;
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t winner = -1;
        for (std::size_t t = 0; t < k; ++t) {
          const double* row = topic_rows.data.data() + t * v;
          double score = 0.0;
          // The small offset keeps the logarithm finite: a token whose weight is 0 costs about
          // -27.6 instead of ruling the topic out.
          for (std::uint32_t id : docs[d])
            if (id < v) score += std::log(row[id] + 1e-12);
          if (score > best) {
            best = score;
            winner = static_cast<std::int64_t>(t);
          }
        }
        out[d] = winner;
      },
      num_threads, 16);
  return out;
}

std::vector<std::int64_t> merge_topic_labels(const std::vector<std::int64_t>& labels,
                                             const std::vector<std::vector<std::uint64_t>>& groups) {
  const std::size_t k = topic_count(labels);
  if (k == 0) return labels;
  // Union-find whose root is always the smallest member of its set.
  std::vector<std::size_t> parent = singleton_forest<std::size_t>(k);
  auto find = [&](std::size_t x) { return find_root(parent, x); };
  for (const auto& group : groups) {
    std::size_t first = k;
    for (std::uint64_t m : group) {
      if (m >= k) continue;
      const std::size_t r = find(static_cast<std::size_t>(m));
      if (first == k) {
        first = r;
        continue;
      }
      const std::size_t f = find(first);
      if (r == f) continue;
      // Hanging the larger root under the smaller keeps the smallest member as root, which the
      // renumbering below relies on.
      parent[std::max(r, f)] = std::min(r, f);
      first = std::min(r, f);
    }
  }
  // New ids: ranks of the distinct representatives.
  std::vector<std::int64_t> new_id(k, -1);
  std::int64_t next = 0;
  // With K = 5 and groups {1, 3} and {3, 4}, topics 3 and 4 hang under 1, the roots are 0, 1 and
  // 2, and old ids 0 to 4 become 0, 1, 2, 1, 1.
  for (std::size_t t = 0; t < k; ++t)
    if (find(t) == t) new_id[t] = next++;
  std::vector<std::int64_t> out(labels.size());
  for (std::size_t d = 0; d < labels.size(); ++d)
    out[d] = labels[d] < 0 ? -1 : new_id[find(static_cast<std::size_t>(labels[d]))];
  return out;
}

std::vector<std::string> merge_topic_names(const std::vector<std::string>& names, const std::vector<std::int64_t>& map) {
  std::int64_t top = -1;
  for (const std::int64_t j : map) top = std::max(top, j);
  std::vector<std::string> out(static_cast<std::size_t>(top + 1));
  for (std::size_t t = map.size(); t-- > 0;)  // downwards, so the smallest member's name is the one kept
    if (t < names.size() && map[t] >= 0) out[static_cast<std::size_t>(map[t])] = names[t];
  return out;
}

}  // namespace merova
