#include "models/embed_cluster/cluster_records.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {
void check_labels(const char* model, const std::vector<std::int64_t>& labels, std::uint64_t k) {
  for (std::size_t d = 0; d < labels.size(); ++d) {
    const std::int64_t t = labels[d];
    if (t < -1 || (t >= 0 && static_cast<std::uint64_t>(t) >= k))
      invalid_model_file(fmt("{} label {} of document {} is out of range ({} topics)", model, t, d, k));
  }
}
}  // namespace

void validate_record(const Top2VecModel& m) {
  const std::uint64_t k = m.num_topics;
  const std::size_t d = m.doc_labels.size();
  check_labels("Top2Vec", m.doc_labels, k);
  expect_rows("Top2Vec topic vectors", m.topic_vectors, k);
  expect_rows("Top2Vec topic-word weights", m.topic_word, k);
  expect_rows("Top2Vec document-topic matrix", m.doc_topic, d);
  expect_cols("Top2Vec document-topic matrix", m.doc_topic, k);
  if (m.doc_embeddings.rows != 0) expect_rows("Top2Vec document embeddings", m.doc_embeddings, d);
  if (m.topic_vectors.rows != 0) {
    expect_cols("Top2Vec document embeddings", m.doc_embeddings, m.topic_vectors.cols);
    expect_cols("Top2Vec word embeddings", m.word_embeddings, m.topic_vectors.cols);
  } else if (m.doc_embeddings.rows != 0 && m.word_embeddings.rows != 0) {
    expect_cols("Top2Vec word embeddings", m.word_embeddings, m.doc_embeddings.cols);
  }
  // Normalised class-based TF-IDF rows: logarithms of positive count ratios times counts.
  expect_finite("Top2Vec topic-word weights", m.topic_word);
  // The embeddings are the caller's, which a fit takes finite only; each topic vector is the
  // mean of its members' embeddings, finite unless they come near the largest double; each
  // document's proportions are its positive cosines to them normalised, or uniform.
  expect_finite("Top2Vec document embeddings", m.doc_embeddings);
  expect_finite("Top2Vec word embeddings", m.word_embeddings);
  if (m.doc_embeddings.rows != 0 && all_moderate(m.doc_embeddings.data))
    expect_finite("Top2Vec topic vectors", m.topic_vectors);
  expect_finite("Top2Vec document-topic matrix", m.doc_topic);
  expect_nonnegative("Top2Vec document-topic matrix", m.doc_topic);
}

void validate_record(const BertopicModel& m) {
  const std::uint64_t k = m.num_topics;
  const std::size_t d = m.doc_labels.size();
  check_labels("BERTopic", m.doc_labels, k);
  expect_rows("BERTopic topic-word weights", m.topic_word, k);
  expect_rows("BERTopic c-TF-IDF rows", m.ctfidf, k);
  expect_cols("BERTopic c-TF-IDF rows", m.ctfidf, m.topic_word.cols);
  expect_rows("BERTopic document-topic matrix", m.doc_topic, d);
  expect_cols("BERTopic document-topic matrix", m.doc_topic, k);
  // Counts times logarithms of positive count ratios, and those rows normalised.
  expect_finite("BERTopic topic-word weights", m.topic_word);
  expect_finite("BERTopic c-TF-IDF rows", m.ctfidf);
  expect_finite("BERTopic class weights", m.idf);
  // The topic rows are those weights with the negatives set to 0; each document's proportions
  // are its clusterer's responsibilities or its windows' positive cosines to the rows,
  // normalised, or uniform.
  expect_nonnegative("BERTopic topic-word weights", m.topic_word);
  expect_finite("BERTopic document-topic matrix", m.doc_topic);
  expect_nonnegative("BERTopic document-topic matrix", m.doc_topic);
}

}  // namespace merova
