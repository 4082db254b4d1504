/*
 * Turns cluster labels into topic matrices and scores documents against them. The labels are the
 * source of the rest: the topic count, ctfidf, idf and topic_word follow from them, and the window
 * scoring then reads ctfidf and idf. A fit clusters the points, optionally merges topics and
 * derives the matrices once; a mixture fit without merging keeps its responsibilities as document
 * rows instead of scoring windows. The two edits relabel a copy of the model, rebuild it and move
 * it back only at the end. The topic count has to be set before the windows are scored, because it
 * fixes the width of their rows.
 */
#include "models/embed_cluster/bertopic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/base/parallel.hpp"
#include "models/embed_cluster/top2vec.hpp"
#include "models/reduce/clusterers.hpp"

namespace merova {

namespace {

// K = largest label + 1, 0 when every label is negative.
std::uint64_t label_topic_count(const std::vector<std::int64_t>& labels) {
  // Starting at -1 makes an empty list give 0 as well. Unused ids below the largest still count:
  // labels 0, 2, -1 give 3.
  std::int64_t top = -1;
  for (const std::int64_t l : labels) top = std::max(top, l);
  return static_cast<std::uint64_t>(top + 1);
}

// Divides the row by its sum, or makes it uniform when the sum is not positive.
void scale_to_one(std::span<double> row) {
  double sum = 0.0;
  for (const double v : row) sum += v;
  // A NaN sum fails this test too and ends in the uniform branch. An empty row reaches that branch
  // without dividing by its size, since the loop body never runs.
  if (sum > 0.0) {
    for (double& v : row) v /= sum;
  } else {
    for (double& v : row) v = 1.0 / static_cast<double>(row.size());
  }
}

// Documents per poll of the window loop.
constexpr std::size_t kWindowBlock = 2048;

}  // namespace

std::vector<double> class_idf(const DocumentIds& docs, const std::vector<std::int64_t>& labels,
                              std::size_t vocabulary_size, bool bm25) {
  const std::uint64_t c = label_topic_count(labels);
  std::vector<double> out(vocabulary_size, 0.0);
  // Leaving here also keeps the average below from dividing by zero classes.
  if (c == 0) return out;
  std::vector<double> freq(vocabulary_size, 0.0);
  double tokens = 0.0;
  // When the lists differ in length, the surplus documents or labels are ignored.
  for (std::size_t d = 0; d < std::min(docs.size(), labels.size()); ++d) {
    if (labels[d] < 0) continue;
    for (const std::uint32_t w : docs[d]) {
      if (w >= vocabulary_size) continue;
      freq[w] += 1.0;
      tokens += 1.0;
    }
  }
  // Average number of counted tokens per class; ids outside the vocabulary and noise documents
  // have already been left out of it.
  const double a = tokens / static_cast<double>(c);
  for (std::size_t w = 0; w < vocabulary_size; ++w) {
    const double f = freq[w];
    if (f <= 0.0) continue;
    // With 12 tokens in 2 classes a is 6, so a word seen twice weighs ln(6 / 2 + 1) = ln 4, about
    // 1.39, or with bm25 ln(4.5 / 2.5 + 1) = ln 2.8, about 1.03. The bm25 argument equals (a + 1)
    // / (f + 0.5), so it stays positive, but the weight turns negative once f exceeds a + 0.5.
    out[w] = bm25 ? std::log((a - f + 0.5) / (f + 0.5) + 1.0) : std::log(a / f + 1.0);
  }
  return out;
}

Matrix normalize_topic_rows(const Matrix& rows) {
  Matrix out = rows;
  for (std::size_t t = 0; t < out.rows; ++t) {
    auto row = out.row(t);
    // Clipping has to come before the sum; otherwise negative weights would shrink the divisor and
    // the shares would no longer add up to 1.
    for (double& v : row) v = v > 0.0 ? v : 0.0;
    scale_to_one(row);
  }
  return out;
}

Matrix window_doc_topic_rows(const DocumentIds& docs, const Matrix& ctfidf, const std::vector<double>& idf,
                             std::uint64_t num_topics, std::uint64_t window, std::uint64_t stride,
                             bool reduce_frequent, double min_similarity, Progress& progress, int num_threads) {
  const std::size_t n_docs = docs.size();
  // Past this point k is at least 1, which the uniform share 1 / k relies on.
  if (num_topics == 0) return Matrix(n_docs, 0);
  const std::size_t k = static_cast<std::size_t>(num_topics);
  const std::size_t scored = std::min(k, ctfidf.rows);  // topic rows that exist
  const std::size_t v = std::min(idf.size(), ctfidf.cols);
  // Word-major copy of the rows, so a window word reads its K weights contiguously; each
  // topic's dot product still adds its terms in ascending word order.
  Matrix by_word(v, scored);
  std::vector<double> norm(scored, 0.0);
  for (std::size_t t = 0; t < scored; ++t) {
    const auto row = ctfidf.row(t);
    double ss = 0.0;
    // The norm runs over every column, even those past v, so a topic's length does not depend on
    // how long idf is.
    for (std::size_t w = 0; w < ctfidf.cols; ++w) ss += row[w] * row[w];
    norm[t] = std::sqrt(ss);
    for (std::size_t w = 0; w < v; ++w) by_word(w, t) = row[w];
  }
  // Ids are admitted by idf's length, not by v. A word with a weight but no topic column therefore
  // still lengthens the window vector and lowers its cosines.
  const std::size_t ids_bound = idf.size();
  Matrix out(n_docs, k);

  // Buffers owned by one worker and reused from document to document. There must be an entry for
  // every worker index the parallel loop hands out, or two documents would share buffers or index
  // past the end.
  struct Scratch {
    std::vector<std::uint32_t> ids;
    std::vector<std::pair<std::uint32_t, double>> terms;
    std::vector<double> dot;
  };
  const int team = team_size(num_threads, kWindowBlock);
  std::vector<Scratch> scratch(static_cast<std::size_t>(team));
  for (Scratch& s : scratch) s.dot.resize(scored);

  // Adds up the cosines of all windows of document d in its own output row, then scales the row.
  // Everything else it captures is only read, so documents can run at the same time as long as
  // each running worker has its own scratch.
  const auto one_document = [&](std::size_t d, Scratch& s) {
    const auto& doc = docs[d];
    auto acc = out.row(d);
    std::size_t windows = 0;
    for_each_window(doc.size(), window, stride, [&](std::size_t start, std::size_t end) {
      ++windows;
      s.ids.clear();
      for (std::size_t i = start; i < end; ++i)
        if (doc[i] < ids_bound) s.ids.push_back(doc[i]);
      // Sorting puts equal ids next to each other, so the length of a run is the word's count, and
      // it fixes the order of the additions whatever the token order in the window.
      std::sort(s.ids.begin(), s.ids.end());
      s.terms.clear();
      double squares = 0.0;
      for (std::size_t i = 0; i < s.ids.size();) {
        std::size_t j = i;
        while (j < s.ids.size() && s.ids[j] == s.ids[i]) ++j;
        const auto c = static_cast<double>(j - i);
        // A word seen 4 times with idf 1.5 gets 6, or 3 with reduce_frequent.
        const double x = (reduce_frequent ? std::sqrt(c) : c) * idf[s.ids[i]];
        s.terms.emplace_back(s.ids[i], x);
        squares += x * x;
        i = j;
      }
      // This return skips one window, not the document. It is taken when no token has a known id
      // or all the weights are 0, where the cosine would divide by zero.
      if (scored == 0 || !(squares > 0.0)) return;
      std::fill(s.dot.begin(), s.dot.end(), 0.0);
      for (const auto& [w, x] : s.terms) {
        if (w >= v) continue;  // a weight without a topic column scores nothing
        // The entries of word w start at w * scored because the matrix is stored row after row.
        const double* col = by_word.data.data() + static_cast<std::size_t>(w) * scored;
        for (std::size_t t = 0; t < scored; ++t) s.dot[t] += x * col[t];
      }
      const double root = std::sqrt(squares);
      for (std::size_t t = 0; t < scored; ++t) {
        if (!(norm[t] > 0.0)) continue;
        const double sim = s.dot[t] / (norm[t] * root);
        // The first test matters when min_similarity is 0 or negative: without it, negative
        // cosines could cancel positive ones in the sum.
        if (sim > 0.0 && sim >= min_similarity) acc[t] += sim;
      }
    });
    double total = 0.0;
    for (const double x : acc) total += x;
    // Sums of 0.6, 0.2 and 0 become 0.75, 0.25 and 0. An empty document forms no window and gets
    // the uniform row.
    if (windows > 0 && total > 0.0) {
      for (double& x : acc) x /= total;
    } else {
      for (double& x : acc) x = 1.0 / static_cast<double>(k);
    }
  };

  for (std::size_t begin = 0; begin < n_docs; begin += kWindowBlock) {
    progress.poll();
    const std::size_t end = std::min(n_docs, begin + kWindowBlock);
    // A rough operation count that only chooses the number of threads. 2048 documents of 100
    // tokens with window 4, stride 1 and 9 topics give 204800 * 4 * 10 = 8192000; the window's
    // factor is capped at 64.
    double work = 0.0;
    for (std::size_t d = begin; d < end; ++d) work += static_cast<double>(docs[d].size());
    work *= static_cast<double>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(window, 64))) *
            static_cast<double>(scored + 1) / static_cast<double>(std::max<std::uint64_t>(1, stride));
    parallel_for_workers(
        end - begin,
        [&](std::size_t i, int worker) { one_document(begin + i, scratch[static_cast<std::size_t>(worker)]); },
        threads_for_work(num_threads, work), 4);
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> most_similar_pair(const Matrix& rows) {
  const std::size_t k = rows.rows;
  if (k < 2) return std::nullopt;
  // The non-zero entries of each row: skipping zeros leaves every sum bit for bit the same.
  std::vector<std::vector<std::pair<std::size_t, double>>> sparse(k);
  std::vector<double> norm(k);
  // Columns are visited in ascending order, so each sparse row is sorted by column, which the
  // paired walk below depends on.
  for (std::size_t t = 0; t < k; ++t) {
    const auto row = rows.row(t);
    double ss = 0.0;
    for (std::size_t w = 0; w < row.size(); ++w) {
      if (row[w] == 0.0) continue;
      sparse[t].emplace_back(w, row[w]);
      ss += row[w] * row[w];
    }
    norm[t] = std::sqrt(ss);
  }
  std::optional<std::pair<std::size_t, std::size_t>> best;
  // Starting below every possible cosine lets a pair win even when all similarities are negative.
  double best_sim = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i + 1; j < k; ++j) {
      double sim = 0.0;
      // A pair with an all-zero row keeps similarity 0, so it beats pairs with a negative cosine
      // and can be the one merged.
      if (norm[i] != 0.0 && norm[j] != 0.0) {
        const auto& a = sparse[i];
        const auto& b = sparse[j];
        double dot = 0.0;
        // Walks both sorted rows at once and multiplies only where the columns match: columns 1,
        // 4, 7 against 4, 9 meet at 4 alone.
        for (std::size_t p = 0, q = 0; p < a.size() && q < b.size();) {
          if (a[p].first < b[q].first) {
            ++p;
          } else if (b[q].first < a[p].first) {
            ++q;
          } else {
            dot += a[p++].second * b[q++].second;
          }
        }
        sim = dot / (norm[i] * norm[j]);
      }
      if (sim > best_sim) {  // ties keep the earlier pair; a NaN fails the test
        best_sim = sim;
        best = std::pair{i, j};
      }
    }
  }
  return best;
}

void merge_greedily(std::vector<std::int64_t>& labels, std::uint64_t target, const DocumentIds& docs,
                    std::size_t vocabulary_size, const BertopicOptions& topics, Progress& progress) {
  const std::uint64_t t = std::max<std::uint64_t>(target, 1);
  std::uint64_t k = label_topic_count(labels);
  while (k > t) {
    progress.poll();
    // Joining two topics changes the class statistics, so rows from the previous round cannot be
    // reused.
    const Matrix rows =
        represent_topics(docs, labels, vocabulary_size, topics.weighting, topics.bm25, topics.reduce_frequent);
    const auto pair = most_similar_pair(rows);
    // Without a comparable pair the loop stops, possibly with more topics than the target.
    if (!pair) break;
    const auto i = static_cast<std::int64_t>(pair->first), j = static_cast<std::int64_t>(pair->second);
    // Joining 0 and 2 among four topics turns label 2 into 0 and 3 into 2, while 1 and the noise
    // label stay. Since i is below j, a document just moved is not shifted again.
    for (std::int64_t& l : labels) {
      if (l == j) {
        l = i;
      } else if (l > j) {
        --l;
      }
    }
    --k;
  }
}

namespace {

// ctfidf, idf and topic_word of the labels (num_topics must already be set).
void derive_topic_rows(BertopicModel& m, const DocumentIds& docs, std::size_t vocabulary_size, bool bm25) {
  // Reads weighting and reduce_frequent from the model, so both have to be stored before the call.
  // topic_word comes last because it is computed from the new ctfidf.
  m.ctfidf = represent_topics(docs, m.doc_labels, vocabulary_size, m.weighting, bm25, m.reduce_frequent);
  m.idf = class_idf(docs, m.doc_labels, vocabulary_size, bm25);
  m.topic_word = normalize_topic_rows(m.ctfidf);
}

}  // namespace

BertopicModel fit_bertopic_model(const Matrix& embeddings, const DocumentIds& docs, std::size_t vocabulary_size,
                                 const EmbeddingClusterOptions& cluster, const BertopicOptions& topics,
                                 Progress& progress, std::optional<TopicMerge>* merged) {
  BertopicModel m;
  m.weighting = topics.weighting;
  m.reduce_frequent = topics.reduce_frequent;
  m.min_similarity = topics.min_similarity;
  // Filled only on the mixture path; whether it holds a value later decides where doc_topic comes
  // from.
  std::optional<Matrix> responsibilities;
  {
    const std::optional<Matrix> points = reduce_embeddings(embeddings, cluster, progress);
    progress.poll();
    // Without reduced points the clustering runs on the embeddings themselves.
    const PointRows view = points ? PointRows(*points) : PointRows(embeddings);
    // With nr_topics set the mixture takes the general path, because merging would renumber the
    // labels and the responsibility columns would no longer match them.
    if (cluster.clusterer == "gmm" && !topics.nr_topics) {
      const ClusterSettings settings = cluster_settings_of(cluster);  // a count below 1 is not used
      GmmResult g = gmm_cluster(view, settings.num_clusters.value_or(settings.min_cluster_size), cluster.seed,
                                progress);
      // Keep the components that own a document, in ascending order.
      const std::size_t comps = g.responsibilities.cols;
      // Here -1 means the component owns no document and 0 is a temporary mark, replaced by the
      // new index in the second loop. Labels 3, 0, 3 over four components give positions 0, -1,
      // -1, 1 and become 1, 0, 1.
      std::vector<std::int64_t> position(comps, -1);
      for (const std::int64_t l : g.labels)
        if (l >= 0 && static_cast<std::size_t>(l) < comps) position[static_cast<std::size_t>(l)] = 0;
      std::vector<std::size_t> kept;
      for (std::size_t c = 0; c < comps; ++c)
        if (position[c] == 0) {
          position[c] = static_cast<std::int64_t>(kept.size());
          kept.push_back(c);
        }
      for (std::int64_t& l : g.labels) l = l >= 0 && static_cast<std::size_t>(l) < comps ? position[static_cast<std::size_t>(l)] : -1;
      Matrix r(g.responsibilities.rows, kept.size());
      for (std::size_t d = 0; d < r.rows; ++d) {
        for (std::size_t j = 0; j < kept.size(); ++j) r(d, j) = g.responsibilities(d, kept[j]);
        // Dropped components take their share with them, so 0.6 and 0.3 left after losing 0.1 are
        // rescaled to about 0.67 and 0.33.
        if (!kept.empty()) scale_to_one(r.row(d));
      }
      responsibilities = std::move(r);
      m.doc_labels = std::move(g.labels);
    } else {
      m.doc_labels = cluster_points(view, cluster_settings_of(cluster), progress);
    }
  }  // the points are freed here
  progress.poll();
  std::optional<TopicMerge> before;
  if (topics.nr_topics) {
    const std::uint64_t clustered = label_topic_count(m.doc_labels);
    // Recorded before the merge, which overwrites the labels in place.
    before = TopicMerge{*topics.nr_topics, clustered, largest_topic_share(m.doc_labels, clustered)};
    merge_greedily(m.doc_labels, *topics.nr_topics, docs, vocabulary_size, topics, progress);
  }
  // On the mixture path this equals the number of kept components, as each of them owns a
  // document.
  m.num_topics = label_topic_count(m.doc_labels);
  if (merged && before && m.num_topics < before->clustered) *merged = before;
  derive_topic_rows(m, docs, vocabulary_size, topics.bm25);
  if (responsibilities) {
    m.doc_topic = std::move(*responsibilities);
    for (std::size_t d = 0; d < m.doc_topic.rows; ++d)
      if (m.doc_topic.cols > 0) scale_to_one(m.doc_topic.row(d));
  } else {
    m.doc_topic = window_doc_topic_rows(docs, m.ctfidf, m.idf, m.num_topics, topics.window, topics.stride,
                                        m.reduce_frequent, m.min_similarity, progress);
  }
  return m;
}

void rebuild_bertopic(BertopicModel& model, const DocumentIds& docs, std::size_t vocabulary_size, bool bm25,
                      bool reduce_frequent, std::uint64_t window, std::uint64_t stride, Progress& progress) {
  BertopicModel& m = model;
  m.num_topics = label_topic_count(m.doc_labels);
  // Has to precede the derivation, which takes the flag from the model.
  m.reduce_frequent = reduce_frequent;
  derive_topic_rows(m, docs, vocabulary_size, bm25);
  m.doc_topic = window_doc_topic_rows(docs, m.ctfidf, m.idf, m.num_topics, window, stride, m.reduce_frequent,
                                      m.min_similarity, progress);
}

void merge_bertopic_topics(BertopicFit& fit, const std::vector<std::vector<std::uint64_t>>& groups,
                           const BertopicOptions& topics, Progress& progress) {
  BertopicModel& m = fit.model;
  std::vector<std::string> names = fit.topic_names;
  if (m.num_topics > 0) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(m.num_topics));
    std::iota(ids.begin(), ids.end(), std::int64_t{0});
    // Sending the ids 0 to K - 1 through the same relabelling as the documents yields the new
    // topic of each old one, which is what the names need.
    names = merge_topic_names(fit.topic_names, merge_topic_labels(ids, groups));
  }
  // The rebuild can be interrupted at a poll; working on a copy leaves the fit's model and names
  // as they were, in step with each other.
  BertopicModel work = m;
  work.doc_labels = merge_topic_labels(m.doc_labels, groups);
  rebuild_bertopic(work, fit.corpus.docs, fit.corpus.vocabulary.size(), topics.bm25, topics.reduce_frequent,
                   topics.window, topics.stride, progress);
  m = std::move(work);
  fit.topic_names = std::move(names);
}

std::uint64_t reduce_bertopic_outliers(BertopicFit& fit, const BertopicOptions& topics, Progress& progress) {
  const auto count_noise = [](const std::vector<std::int64_t>& labels) {
    return static_cast<std::uint64_t>(std::count_if(labels.begin(), labels.end(), [](std::int64_t l) { return l < 0; }));
  };
  BertopicModel work = fit.model;
  const std::uint64_t before = count_noise(work.doc_labels);
  // Noise is placed with the topic_word from before the edit; the rebuild then lets the moved
  // documents change the topics' rows.
  work.doc_labels = reassign_outliers(fit.corpus.docs, work.doc_labels, work.topic_word);
  rebuild_bertopic(work, fit.corpus.docs, fit.corpus.vocabulary.size(), topics.bm25, topics.reduce_frequent,
                   topics.window, topics.stride, progress);
  fit.model = std::move(work);
  // Reads the labels from the fit because work has been moved from.
  return before - count_noise(fit.model.doc_labels);
}

}  // namespace merova
