/*
 * Checks a loaded clustering record against its own corpus and settings, then turns it into a fit
 * the models can use. Each model kind has a validator, which compares the held model's dimensions
 * with the vocabulary and documents and then reruns the constructor's checks on the settings. The
 * fit functions take over the record, rebuild the corpus and fill in what was stored empty. A
 * record without a model has only its settings checked and gives no fit.
 */
#include "models/embed_cluster/cluster_state.hpp"

#include <string>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// One document per label, every word id below the vocabulary's size.
void check_documents(const char* model, const Corpus& corpus, std::size_t num_labels) {
  const std::size_t v = corpus.vocabulary.size();
  expect_length(fmt("{} documents", model), corpus.docs.size(), num_labels);
  const std::string word_id = fmt("{} word id", model);
  for (const auto& doc : corpus.docs)
    for (const std::uint32_t w : doc) expect_below(word_id, w, v);
}

}  // namespace

// The check takes its options by value, so whatever it normalises is a temporary that is dropped;
// only a throw has an effect. Passing min_samples explicitly keeps the default of min_cluster_size
// from standing in for the stored value.
const EmbeddingClusterOptions& checked_top2vec_settings(const EmbeddingClusterOptions& s) {
  (void)check_embedding_cluster_options(s, s.min_samples, reducer_name(s.reducer));
  return s;
}

void validate_record(const Top2VecState& s) {
  if (s.held(s.model)) {
    const Top2VecModel& m = s.model;
    const std::size_t v = s.corpus.vocabulary.size();
    check_documents("Top2Vec", s.corpus, m.doc_labels.size());
    // With no topics the matrix has no rows and reads back 0 x 0, so there is no width to compare
    // with the vocabulary.
    if (m.num_topics != 0) expect_cols("Top2Vec topic-word weights", m.topic_word, v);
    expect_rows("Top2Vec word embeddings", m.word_embeddings, s.has_word_embeddings ? v : 0);
    if (!s.topic_names.empty()) expect_length("Top2Vec topic names", s.topic_names.size(), m.num_topics);
  }
  stored_settings_check([&] { checked_top2vec_settings(s.settings); });
}

std::optional<Top2VecState> top2vec_fit_of(Top2VecState&& s) {
  if (!s.held(s.model)) return std::nullopt;
  s.corpus = corpus_of_ids(std::move(s.corpus.vocabulary), std::move(s.corpus.docs));
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.model.num_topics);
  return std::move(s);
}

BertopicSettings bertopic_settings_of(const BertopicState& s) {
  BertopicSettings o = s.settings;
  // Only the returned copy is filled in; the record keeps its empty string, so validating it
  // changes nothing that would be saved.
  if (o.topics.weighting.empty()) o.topics.weighting = "c-tf-idf";
  return o;
}

const BertopicSettings& checked_bertopic_settings(const BertopicSettings& s) {
  checked_top2vec_settings(s.cluster);
  (void)check_bertopic_options(s.topics);
  return s;
}

void validate_record(const BertopicState& s) {
  if (s.held(s.model)) {
    const BertopicModel& m = s.model;
    const std::size_t v = s.corpus.vocabulary.size();
    check_documents("BERTopic", s.corpus, m.doc_labels.size());
    expect_cols("BERTopic topic-word weights", m.topic_word, v);
    expect_length("BERTopic class weights", m.idf.size(), v);
  }
  // The filled-in copy is tested, since the weighting check has no spelling that matches an empty
  // string.
  stored_settings_check([&] { checked_bertopic_settings(bertopic_settings_of(s)); });
}

std::optional<BertopicState> bertopic_fit_of(BertopicState&& s) {
  if (!s.held(s.model)) return std::nullopt;
  s.settings = bertopic_settings_of(s);
  if (s.model.weighting.empty()) s.model.weighting = "c-tf-idf";
  s.corpus = corpus_of_ids(std::move(s.corpus.vocabulary), std::move(s.corpus.docs));
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.model.num_topics);
  return std::move(s);
}

}  // namespace merova
