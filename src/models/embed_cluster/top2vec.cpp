/*
 * Fits Top2Vec topics from document embeddings and edits them afterwards. A fit optionally reduces
 * the embeddings, clusters them, derives topic vectors, word weights and document proportions from
 * the labels, and renumbers the topics by descending size. Topic ids index the rows of the topic
 * matrices, the columns of the document-topic matrix, the labels and the names, so a merge or
 * reordering has to change them together. The query helpers rank rows by cosine against a vector
 * such as the mean of some keywords' embeddings.
 */
#include "models/embed_cluster/top2vec.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "models/reduce/pca.hpp"
#include "models/reduce/umap.hpp"

namespace merova {

// Gives row w the embedding of the corpus word with id w, whatever order the caller's vocabulary
// has. A word the caller did not supply keeps a zero row, which nearest_words scores as 0. The
// map's keys are views into `vocabulary`, which outlives it.
Matrix align_word_embeddings(const std::vector<std::string>& corpus_vocabulary,
                             const std::vector<std::string>& vocabulary, const Matrix& rows) {
  std::unordered_map<std::string_view, std::size_t> row_of;  // lookups only
  row_of.reserve(vocabulary.size());
  for (std::size_t i = 0; i < vocabulary.size(); ++i) row_of[vocabulary[i]] = i;  // the last occurrence wins
  Matrix out(corpus_vocabulary.size(), rows.cols);
  for (std::size_t w = 0; w < corpus_vocabulary.size(); ++w) {
    const auto it = row_of.find(corpus_vocabulary[w]);
    if (it == row_of.end()) continue;
    const auto src = rows.row(it->second);
    std::copy(src.begin(), src.end(), out.row(w).begin());
  }
  return out;
}

// Turns cosines into proportions by dropping the negatives and dividing by the sum: 0.6, -0.2 and
// 0.2 become 0.75, 0 and 0.25. When no cosine is positive, each of the k topics gets 1/k, so the
// row still sums to 1. `out` must hold k values.
void centroid_doc_topic_row(std::span<const double> x, const Matrix& topic_vectors, std::span<double> out) {
  const std::size_t k = topic_vectors.rows;
  if (k == 0) return;
  double sum = 0.0;
  for (std::size_t t = 0; t < k; ++t) {
    const double c = prefix_cosine(x, topic_vectors.row(t));
    const double v = c > 0.0 ? c : 0.0;  // a NaN cosine fails the test and gives 0
    out[t] = v;
    sum += v;
  }
  if (sum > 0.0) {
    for (double& v : out) v /= sum;
  } else {
    for (double& v : out) v = 1.0 / static_cast<double>(k);
  }
}

// The result's rows are zeroed as they are reached, not all at once: a result of gigabytes stays
// stoppable from the start.
Matrix centroid_doc_topic(const Matrix& rows, const Matrix& topic_vectors, PollBudget& polls) {
  Matrix out;
  out.rows = rows.rows;
  out.cols = topic_vectors.rows;
  // Reserving the full size up front means the resize in the loop never reallocates or copies the
  // rows already written.
  out.data.reserve(rows.rows * out.cols);
  for (std::size_t d = 0; d < rows.rows; ++d) {
    // The extra 1 makes a row cost something even when there are no topics, so the loop still uses
    // up its polling budget.
    polls.spend(topic_vectors.size() + 1);
    out.data.resize((d + 1) * out.cols);
    centroid_doc_topic_row(rows.row(d), topic_vectors, out.row(d));
  }
  return out;
}

namespace {

// Noise and labels at or above k are left out, so the sizes may add up to less than the number of
// documents.
std::vector<std::size_t> topic_sizes(const std::vector<std::int64_t>& labels, std::size_t k) {
  std::vector<std::size_t> size(k, 0);
  for (const std::int64_t l : labels)
    if (l >= 0 && static_cast<std::size_t>(l) < k) ++size[static_cast<std::size_t>(l)];
  return size;
}

// Row j of the result is row p[j] of the input, so p maps new positions to old ones.
Matrix permute_rows(const Matrix& m, const std::vector<std::size_t>& p) {
  if (m.rows == 0) return m;
  Matrix out(p.size(), m.cols);
  for (std::size_t j = 0; j < p.size(); ++j) std::copy_n(m.row(p[j]).begin(), m.cols, out.row(j).begin());
  return out;
}

}  // namespace

// Renumbers topics so that id 0 is the largest, and returns the new-to-old permutation, or an
// empty vector when nothing moved. Sizes 2, 5, 5 give p = 1, 2, 0, so old topic 0 becomes topic 2.
// Names are not part of the model, so a caller that holds some must apply p to them.
std::vector<std::size_t> order_topics_by_size(Top2VecModel& model) {
  const std::size_t k = model.num_topics;
  if (k < 2) return {};
  const std::vector<std::size_t> size = topic_sizes(model.doc_labels, k);
  std::vector<std::size_t> p(k);
  std::iota(p.begin(), p.end(), std::size_t{0});
  // The stable sort leaves topics of equal size in their earlier order, so the numbering is
  // deterministic.
  std::stable_sort(p.begin(), p.end(), [&](std::size_t a, std::size_t b) { return size[a] > size[b]; });
  bool identity = true;
  for (std::size_t j = 0; j < k; ++j) identity = identity && p[j] == j;
  if (identity) return {};
  std::vector<std::int64_t> position(k);
  // The inverse of p, old id to new id, is what the labels need; for p = 1, 2, 0 it is 2, 0, 1.
  for (std::size_t j = 0; j < k; ++j) position[p[j]] = static_cast<std::int64_t>(j);
  model.topic_vectors = permute_rows(model.topic_vectors, p);
  model.topic_word = permute_rows(model.topic_word, p);
  std::vector<double> old(k);
  for (std::size_t d = 0; d < model.doc_topic.rows; ++d) {
    auto row = model.doc_topic.row(d);
    // The columns are rewritten in place, so the old row is copied first; otherwise later reads
    // would see values already moved.
    std::copy(row.begin(), row.end(), old.begin());
    for (std::size_t j = 0; j < k; ++j) row[j] = old[p[j]];
  }
  for (std::int64_t& l : model.doc_labels)
    if (l >= 0) l = position[static_cast<std::size_t>(l)];
  return p;
}

Matrix normalized_class_tfidf(const DocumentIds& docs, const std::vector<std::int64_t>& labels,
                              std::size_t vocabulary_size, std::size_t num_topics) {
  Matrix m = class_tfidf(docs, labels, vocabulary_size, false, false);
  if (m.rows < num_topics) {  // the highest topics hold no document: zero rows
    Matrix padded(num_topics, vocabulary_size);
    // The values lie row after row, so copying them to the front fills the first topics and leaves
    // the added rows at zero.
    std::copy(m.data.begin(), m.data.end(), padded.data.begin());
    m = std::move(padded);
  }
  for (std::size_t t = 0; t < m.rows; ++t) {
    auto row = m.row(t);
    double sum = 0.0;
    for (double v : row) sum += v;
    // A topic without weight stays a zero row instead of being divided by zero.
    if (sum > 0.0)
      for (double& v : row) v /= sum;
  }
  return m;
}

namespace {

// Mean unreduced embedding of each topic's members; zero rows for topics without members.
Matrix mean_topic_vectors(const Matrix& e, const std::vector<std::int64_t>& labels, std::size_t k) {
  // The sums build up in the output rows and are divided by the member counts at the end; noise
  // documents contribute to no topic.
  Matrix out(k, k == 0 ? 0 : e.cols);
  std::vector<std::size_t> count(k, 0);
  for (std::size_t d = 0; d < labels.size(); ++d) {
    const std::int64_t l = labels[d];
    if (l < 0 || static_cast<std::size_t>(l) >= k) continue;
    ++count[static_cast<std::size_t>(l)];
    auto dst = out.row(static_cast<std::size_t>(l));
    const auto src = e.row(d);
    for (std::size_t i = 0; i < e.cols; ++i) dst[i] += src[i];
  }
  for (std::size_t t = 0; t < k; ++t)
    if (count[t] > 0)
      for (double& v : out.row(t)) v /= static_cast<double>(count[t]);
  return out;
}

}  // namespace

std::optional<Matrix> reduce_embeddings(const Matrix& embeddings, const EmbeddingClusterOptions& options,
                                        Progress& progress) {
  // No result tells the caller to cluster the original embeddings. That happens when the target is
  // 0 or would not shrink the data, for example 5 components for embeddings of width 5.
  if (options.n_components == 0 || options.n_components >= embeddings.cols) return std::nullopt;
  if (options.reducer == ReducerKind::Umap)
    return umap_embed(embeddings, options.n_components, umap_options_of(options), progress);
  Matrix points = pca_reduce(embeddings, options.n_components, options.seed, progress);
  for (std::size_t r = 0; r < points.rows; ++r) {
    auto row = points.row(r);
    double ss = 0.0;
    for (double v : row) ss += v * v;
    // PCA rows are scaled to unit length, so the distance between two of them depends only on
    // their angle. A zero row has no direction and stays as it is. UMAP layouts are returned
    // unscaled above.
    if (ss > 0.0) {
      const double scale = 1.0 / std::sqrt(ss);
      for (double& v : row) v *= scale;
    }
  }
  return points;
}

Top2VecModel fit_top2vec_model(const Matrix& embeddings, const DocumentIds& docs, std::size_t vocabulary_size,
                               const EmbeddingClusterOptions& options, Progress& progress) {
  std::vector<std::int64_t> labels;
  {
    const std::optional<Matrix> points = reduce_embeddings(embeddings, options, progress);
    progress.poll();
    labels = cluster_points(points ? PointRows(*points) : PointRows(embeddings), cluster_settings_of(options),
                            progress);
  }  // the points are freed here
  progress.poll();
  // Starting at -1 makes an all-noise result give k = 0. Labels -1, 0 and 2 give k = 3, with topic
  // 1 left without members.
  std::int64_t largest = -1;
  for (const std::int64_t l : labels) largest = std::max(largest, l);
  const auto k = static_cast<std::size_t>(largest + 1);

  Top2VecModel model;
  model.num_topics = k;
  // The topic vectors come from the original embeddings, not the reduced points, so they share a
  // space with the documents and words they are compared with.
  model.topic_vectors = mean_topic_vectors(embeddings, labels, k);
  model.topic_word = normalized_class_tfidf(docs, labels, vocabulary_size, k);
  PollBudget polls(progress);
  model.doc_topic = centroid_doc_topic(embeddings, model.topic_vectors, polls);
  model.doc_labels = std::move(labels);
  model.doc_embeddings = embeddings;
  // Runs last because it reads the labels and permutes the matrices stored above; the permutation
  // is ignored since no names exist in the model.
  order_topics_by_size(model);
  return model;
}

void rank_scored_pairs(ScoredPairs& pairs, std::uint64_t n) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // Comparing integer keys instead of the doubles keeps the ordering strict whatever the scores
    // are, as std::sort requires; a NaN compared with < would break it. Equal keys fall back to
    // the lower id.
    const std::int64_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  if (pairs.size() > n) pairs.resize(static_cast<std::size_t>(n));
}

// Scores each row by cosine, query {3, 4} and row {4, 3} giving 24 / 25 = 0.96, and keeps the best
// n. A zero query leaves all scores at 0, so the first n rows come back in order. Zero rows score
// 0 and so rank above rows with a negative cosine.
ScoredPairs nearest_words(std::span<const double> query, const Matrix& rows, std::uint64_t n) {
  double qq = 0.0;
  for (double v : query) qq += v * v;
  const double c = std::sqrt(qq);
  ScoredPairs pairs(rows.rows);
  for (std::size_t r = 0; r < rows.rows; ++r) {
    pairs[r] = {r, 0.0};
    if (c == 0.0) continue;
    const auto row = rows.row(r);
    double g = 0.0;
    for (double v : row) g += v * v;
    if (row.empty() || g == 0.0) continue;
    // The dot product covers the shared length, while both norms cover the full vectors, unlike in
    // prefix_cosine.
    const std::size_t m = std::min(query.size(), row.size());
    double dot = 0.0;
    for (std::size_t i = 0; i < m; ++i) dot += query[i] * row[i];
    pairs[r].second = dot / (std::sqrt(g) * c);
  }
  rank_scored_pairs(pairs, n);
  return pairs;
}

// Dot product and norms alike use only the shared leading values: {1, 0, 5} against {1, 0} gives
// 1. If either prefix is zero the result is 0 rather than a division by zero.
double prefix_cosine(std::span<const double> a, std::span<const double> b) {
  const std::size_t m = std::min(a.size(), b.size());
  double dot = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  if (aa == 0.0 || bb == 0.0) return 0.0;
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

std::vector<std::size_t> resolve_keywords(const std::vector<std::string>& vocabulary,
                                          const std::vector<std::string>& keywords) {
  std::unordered_map<std::string_view, std::size_t> id_of;  // lookups only
  id_of.reserve(vocabulary.size());
  // emplace keeps the first occurrence of a repeated word, whereas align_word_embeddings keeps the
  // last.
  for (std::size_t i = 0; i < vocabulary.size(); ++i) id_of.emplace(vocabulary[i], i);
  std::vector<std::size_t> ids;
  // Unknown keywords are skipped as long as one is known. A repeated keyword adds its id again and
  // so weighs more in keyword_centroid.
  for (const std::string& k : keywords)
    if (const auto it = id_of.find(k); it != id_of.end()) ids.push_back(it->second);
  if (ids.empty()) {
    throw_value_error(fmt("none of the keywords {} are in the fitted vocabulary; search keywords must be words the "
                          "model was fit on (they carry the word embeddings used to build the query)",
                          quoted_list(keywords)));
  }
  return ids;
}

// The plain mean of the chosen rows; ids 2, 2, 5 give row 2 two thirds of the weight. `ids` must
// not be empty, which resolve_keywords ensures by throwing.
std::vector<double> keyword_centroid(const Matrix& word_embeddings, const std::vector<std::size_t>& ids) {
  std::vector<double> q(word_embeddings.cols, 0.0);
  for (const std::size_t id : ids) {
    const auto row = word_embeddings.row(id);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] += row[i];
  }
  for (double& v : q) v /= static_cast<double>(ids.size());
  return q;
}

// Merges the given groups of topics and rebuilds what depends on topic ids. The new matrices and
// names are computed from the old model first and stored at the end, because the sizes, vectors
// and proportions must all be read under the old numbering.
void merge_top2vec_topics(Top2VecFit& fit, const std::vector<std::vector<std::uint64_t>>& groups) {
  Top2VecModel& m = fit.model;
  const std::size_t k = m.num_topics;
  if (k == 0) return;
  std::vector<std::int64_t> ids(k);
  std::iota(ids.begin(), ids.end(), std::int64_t{0});
  // Relabelling the ids 0 .. k - 1 themselves yields the old-to-new map used below.
  const std::vector<std::int64_t> map = merge_topic_labels(ids, groups);
  const auto k_new = static_cast<std::size_t>(*std::max_element(map.begin(), map.end()) + 1);
  const std::vector<std::size_t> size = topic_sizes(m.doc_labels, k);

  const std::size_t e = m.topic_vectors.rows == 0 ? 0 : m.topic_vectors.cols;
  Matrix vectors(k_new, e);
  std::vector<double> weight_sum(k_new, 0.0);
  for (std::size_t t = 0; t < k; ++t) {
    // Vectors are averaged by document count, so topics of 3 and 1 documents weigh 0.75 and 0.25.
    // The small floor keeps the weight sum positive when a merged topic has no documents.
    const double w = std::max(static_cast<double>(size[t]), 1e-9);
    const auto j = static_cast<std::size_t>(map[t]);
    weight_sum[j] += w;
    auto dst = vectors.row(j);
    const auto src = m.topic_vectors.row(t);
    for (std::size_t i = 0; i < e; ++i) dst[i] += w * src[i];
  }
  for (std::size_t j = 0; j < k_new; ++j)
    for (double& v : vectors.row(j)) v /= weight_sum[j];

  Matrix doc_topic(m.doc_topic.rows, k_new);
  for (std::size_t d = 0; d < m.doc_topic.rows; ++d) {
    const auto src = m.doc_topic.row(d);
    auto dst = doc_topic.row(d);
    // A merged topic's proportion is the sum of its parts; the row is then normalised again, or
    // made uniform if it sums to nothing.
    for (std::size_t t = 0; t < k && t < src.size(); ++t) dst[static_cast<std::size_t>(map[t])] += src[t];
    double sum = 0.0;
    for (double v : dst) sum += v;
    if (sum > 0.0) {
      for (double& v : dst) v /= sum;
    } else {
      for (double& v : dst) v = 1.0 / static_cast<double>(k_new);
    }
  }

  std::vector<std::string> names = merge_topic_names(fit.topic_names, map);

  m.doc_labels = merge_topic_labels(m.doc_labels, groups);
  // Word weights are recomputed from the relabelled documents, not combined from the old rows, so
  // the new labels must already be in place.
  m.topic_word = normalized_class_tfidf(fit.corpus.docs, m.doc_labels, fit.corpus.vocabulary.size(), k_new);
  m.topic_vectors = std::move(vectors);
  m.doc_topic = std::move(doc_topic);
  m.num_topics = k_new;
  fit.topic_names = std::move(names);
}

// Repeatedly merges the smallest topic into the one whose vector is closest by cosine, until
// num_topics remain, then sorts the topics by size again. Sizes and neighbours are found afresh
// each round because a merge changes ids, sizes and vectors.
void hierarchical_topic_reduction(Top2VecFit& fit, std::uint64_t num_topics, Progress& progress) {
  const std::uint64_t k = fit.model.num_topics;
  if (num_topics == 0) throw_value_error("num_topics must be >= 1");
  if (num_topics >= k)
    throw_value_error(
        fmt("num_topics ({}) must be less than the current number of topics ({})", num_topics, k));
  Top2VecFit work = fit;  // an interrupted reduction changes nothing
  while (work.model.num_topics > num_topics) {
    progress.poll();
    const Top2VecModel& m = work.model;
    const std::size_t kk = m.num_topics;
    const std::vector<std::size_t> size = topic_sizes(m.doc_labels, kk);
    std::size_t s = 0;
    for (std::size_t t = 1; t < kk; ++t)
      if (size[t] < size[s]) s = t;
    // The target is at least 1 and the loop runs only above it, so two topics exist here and
    // `best` can start at the lowest id other than s.
    std::size_t best = s == 0 ? 1 : 0;
    double best_cos = prefix_cosine(m.topic_vectors.row(s), m.topic_vectors.row(best));
    for (std::size_t t = best + 1; t < kk; ++t) {
      if (t == s) continue;
      const double c = prefix_cosine(m.topic_vectors.row(s), m.topic_vectors.row(t));
      if (c > best_cos) {  // equal keeps the lower id; a NaN never wins nor is replaced
        best = t;
        best_cos = c;
      }
    }
    merge_top2vec_topics(work, {{s, best}});
  }
  const std::vector<std::size_t> p = order_topics_by_size(work.model);
  if (!p.empty()) {
    std::vector<std::string> names(p.size());
    // Names follow the same new-to-old permutation as the model's rows, so each stays with its
    // topic.
    for (std::size_t j = 0; j < p.size(); ++j) names[j] = work.topic_names[p[j]];
    work.topic_names = std::move(names);
  }
  fit = std::move(work);
}

// Gives noise documents a topic by their words and returns how many fewer remain at -1. Only the
// labels and word weights change; the topic vectors, document proportions, names and topic order
// stay as they were.
std::uint64_t reduce_top2vec_outliers(Top2VecFit& fit) {
  Top2VecModel& m = fit.model;
  const auto count_noise = [](const std::vector<std::int64_t>& labels) {
    return static_cast<std::uint64_t>(std::count_if(labels.begin(), labels.end(), [](std::int64_t l) { return l < 0; }));
  };
  const std::uint64_t before = count_noise(m.doc_labels);
  // Reassignment reads the current word weights, so the new labels go into a local first and the
  // weights are rebuilt from them afterwards. Passing num_topics keeps one row per topic.
  std::vector<std::int64_t> labels = reassign_outliers(fit.corpus.docs, m.doc_labels, m.topic_word);
  m.topic_word = normalized_class_tfidf(fit.corpus.docs, labels, fit.corpus.vocabulary.size(), m.num_topics);
  m.doc_labels = std::move(labels);
  return before - count_noise(m.doc_labels);
}

}  // namespace merova
