// The Top2Vec (kind 14) and BERTopic (kind 15) model files: each object's fit with its
// settings, the fields of the file in order, their checks and the fit a loaded record holds.
#pragma once

#include <optional>

#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/embed_cluster/bertopic.hpp"
#include "models/embed_cluster/cluster_options.hpp"
#include "models/embed_cluster/cluster_records.hpp"
#include "models/embed_cluster/top2vec.hpp"

namespace merova {

// The settings the files keep after their fixed fields, in the extension "T2VSETS1" (older
// files lack it and load with the constructor's defaults, a fresh record's).
struct ClusterMoreSettings {
  EmbeddingClusterOptions* options;
};
template <class Archive>
void fields(Archive& a, ClusterMoreSettings& m) {
  EmbeddingClusterOptions& o = *m.options;
  a(o.resolution, o.knn_neighbors, o.diagnostics, o.umap.min_dist, o.umap.spread, o.umap.n_epochs,
    o.umap.negative_sample_rate, o.umap.repulsion_strength, o.umap.metric);
}

// A Top2Vec object's fit as its file keeps it: the fit (of its corpus only the vocabulary and
// the documents), the constructor's settings (the reducer kept as a flag set for UMAP) and a
// `fitted` flag written set and not read back: a record holds a fit where it holds the model,
// an optional value (`held` says whether the file holds it).
struct Top2VecState : Top2VecFit {
  EmbeddingClusterOptions settings;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, Top2VecState& s) {
  EmbeddingClusterOptions& o = s.settings;
  StoredChoice<ReducerKind> reducer{&o.reducer, ReducerKind::Umap, ReducerKind::Pca};
  bool fitted = true;
  Held<Top2VecModel> model{&s.model, &s.held};
  ClusterMoreSettings more{&o};
  a(o.n_components, reducer, o.n_neighbors, o.min_cluster_size, o.min_samples, o.clusterer, o.num_clusters, o.seed,
    fitted, s.has_word_embeddings, s.topic_names, model, s.corpus.vocabulary, s.corpus.docs);
  a.extension("T2VSETS1", more);
}

// A held model agrees with the documents and the vocabulary: D labels and documents, word ids
// below V, K x V topic words, V word embeddings exactly when has_word_embeddings, and topic
// names (if any) one per topic. Then the settings pass checked_top2vec_settings ("settings:
// {message}").
void validate_record(const Top2VecState& s);

// The fit a record holds (nullopt without a model): the training corpus rebuilt from its
// vocabulary and documents, empty topic names made the defaults.
std::optional<Top2VecState> top2vec_fit_of(Top2VecState&& s);

// The constructor's checks on the settings as a file keeps them, in the constructor's order and
// with its messages; the settings come back as stored (the constructor's normalisations are
// not applied, so that a loaded file re-saves byte for byte).
const EmbeddingClusterOptions& checked_top2vec_settings(const EmbeddingClusterOptions& s);

// BERTopic's constructor settings: the shared options and its own.
struct BertopicSettings {
  EmbeddingClusterOptions cluster;
  BertopicOptions topics;
};

// A BERTopic object's fit as its file keeps it, as Top2Vec's is; BERTopic's own settings
// follow the shared fixed ones.
struct BertopicState : BertopicFit {
  BertopicSettings settings;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, BertopicState& s) {
  EmbeddingClusterOptions& o = s.settings.cluster;
  BertopicOptions& t = s.settings.topics;
  StoredChoice<ReducerKind> reducer{&o.reducer, ReducerKind::Umap, ReducerKind::Pca};
  bool fitted = true;
  Held<BertopicModel> model{&s.model, &s.held};
  ClusterMoreSettings more{&o};
  a(o.n_components, reducer, o.n_neighbors, o.min_cluster_size, o.min_samples, t.nr_topics, t.window, t.stride,
    t.bm25, t.reduce_frequent, t.weighting, t.min_similarity, o.clusterer, o.num_clusters, o.seed, fitted,
    s.topic_names, model, s.corpus.vocabulary, s.corpus.docs);
  a.extension("T2VSETS1", more);
}

// A held model agrees with the documents and the vocabulary: D labels and documents, word ids
// below V, topic-word and ctfidf rows of V values, V class weights. Then the settings as loaded
// pass checked_bertopic_settings ("settings: {message}").
void validate_record(const BertopicState& s);

// The settings of a record as loaded: an empty weighting is "c-tf-idf".
BertopicSettings bertopic_settings_of(const BertopicState& s);

// checked_top2vec_settings for BERTopic: the shared options, then its own.
const BertopicSettings& checked_bertopic_settings(const BertopicSettings& s);

// The fit a record holds (nullopt without a model), its settings as loaded: the training corpus
// rebuilt from its vocabulary and documents, an empty weighting of the model "c-tf-idf", empty
// topic names made the defaults.
std::optional<BertopicState> bertopic_fit_of(BertopicState&& s);

}  // namespace merova
