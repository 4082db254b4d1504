// The module's entry points, one line each, in the order module.cpp calls them and `__all__`
// lists what they add: the model classes, Corpus (the last class), then the functions. Each line
// names the binding file that defines it (a path under src/python, in the folder named like the
// model folder that holds the class's state and inference; the README's layout table lists them
// all) and what it registers. A new class is one line above Corpus's; the declarations below and
// module.cpp's calls are made from this list.
#pragma once

#include <nanobind/nanobind.h>

#define MEROVA_ENTRY_POINTS(X)                                                                                   \
  X(add_class_lda)                       /* lda/lda.cpp: LDA (the first class) */                                \
  X(add_class_online_lda)                /* online_lda/online_lda.cpp: OnlineLDA */                              \
  X(add_class_dmr)                       /* dmr/dmr.cpp: DMR */                                                  \
  X(add_class_labeled_lda)               /* labeled_lda/labeled_lda.cpp: LabeledLDA */                           \
  X(add_class_sage)                      /* sage/sage.cpp: SAGE */                                               \
  X(add_class_ctm)                       /* ctm/ctm.cpp: CTM */                                                  \
  X(add_class_stm)                       /* ctm/stm.cpp: STM */                                                  \
  X(add_class_sts)                       /* sts/sts.cpp: STS */                                                  \
  X(add_class_hdp)                       /* hierarchical/hierarchical.cpp: HDP */                                \
  X(add_class_dtm)                       /* dtm/dtm.cpp: DTM */                                                  \
  X(add_class_supervised_lda)            /* supervised/supervised.cpp: SupervisedLDA */                          \
  X(add_class_pt)                        /* hierarchical/hierarchical.cpp: PT */                                 \
  X(add_class_gsdmm)                     /* short_text/short_text.cpp: GSDMM */                                  \
  X(add_class_btm)                       /* short_text/short_text.cpp: BTM */                                    \
  X(add_class_csatm)                     /* multiview/csatm.cpp: CSATM */                                        \
  X(add_class_thread_tm)                 /* thread_tm/thread_tm.cpp: ThreadTM */                                 \
  X(add_class_factorial_lda)             /* factorial/factorial_lda.cpp: FactorialLDA */                         \
  X(add_class_polylingual_lda)           /* multiview/multiview.cpp: PolylingualLDA */                           \
  X(add_class_disc_lda)                  /* supervised/disc_lda.cpp: DiscLDA */                                  \
  X(add_class_scholar)                   /* scholar/scholar.cpp: Scholar */                                      \
  X(add_class_rtm)                       /* supervised/rtm.cpp: RTM */                                           \
  X(add_class_seeded_lda)                /* seeded_lda/seeded_lda.cpp: SeededLDA */                              \
  X(add_class_key_atm)                   /* keyatm/keyatm.cpp: KeyATM */                                         \
  X(add_class_top2vec)                   /* embed_cluster/embed_cluster.cpp: Top2Vec */                          \
  X(add_class_bertopic)                  /* embed_cluster/embed_cluster.cpp: BERTopic */                         \
  X(add_class_semantic_signal_separation)/* corex_s3/s3.cpp: SemanticSignalSeparation */                         \
  X(add_class_etm)                       /* etm/etm.cpp: ETM */                                                  \
  X(add_class_ideal_point_tm)            /* ideal_point/ideal_point.cpp: IdealPointTM */                         \
  X(add_class_ideal_point_sentence_tm)   /* ideal_point/sentence_ideal.cpp: IdealPointSentenceTM */              \
  X(add_class_tbip)                      /* text_scaling/tbip.cpp: TBIP */                                       \
  X(add_class_tensor_lda)                /* tensor_lda/tensor_lda.cpp: TensorLDA */                              \
  X(add_class_key_nmf)                   /* factorisation/keynmf.cpp: KeyNMF */                                  \
  X(add_class_wordfish)                  /* text_scaling/wordfish.cpp: Wordfish */                               \
  X(add_class_wordshoal)                 /* text_scaling/wordshoal.cpp: Wordshoal */                             \
  X(add_class_party_embeddings)          /* text_scaling/party_embeddings.cpp: PartyEmbeddings */                \
  X(add_class_prodlda)                   /* neural/neural.cpp: ProdLDA */                                        \
  X(add_class_info_ctm)                  /* infoctm/infoctm.cpp: InfoCTM */                                      \
  X(add_class_fastopic)                  /* fastopic/fastopic.cpp: FASTopic */                                   \
  X(add_class_pa)                        /* hierarchical/hierarchical.cpp: PA */                                 \
  X(add_class_hlda)                      /* hierarchical/hlda.cpp: HLDA */                                       \
  X(add_class_nmf)                       /* factorisation/factorisation.cpp: NMF */                              \
  X(add_class_guided_nmf)                /* factorisation/guided_nmf.cpp: GuidedNMF */                           \
  X(add_class_corex)                     /* corex_s3/corex.cpp: CorEx */                                         \
  X(add_class_author_topic)              /* multiview/multiview.cpp: AuthorTopic */                              \
  X(add_class_gaussian_lda)              /* gaussian/gaussian_lda.cpp: GaussianLDA */                            \
  X(add_class_mg_lda)                    /* multiview/mglda.cpp: MGLDA */                                        \
  X(add_class_topics_over_time)          /* short_text/short_text.cpp: TopicsOverTime */                         \
  X(add_class_topical_ngrams)            /* short_text/short_text.cpp: TopicalNGrams */                          \
  X(add_class_lsa)                       /* factorisation/factorisation.cpp: LSA */                              \
  X(add_class_combined_tm)               /* neural/neural.cpp: CombinedTM */                                     \
  X(add_class_zero_shot_tm)              /* neural/neural.cpp: ZeroShotTM */                                     \
  X(add_class_detm)                      /* detm/detm.cpp: DETM */                                               \
  X(add_class_corpus)                    /* corpus/corpus.cpp: Corpus (the last class) */                        \
  X(add_tokenize_functions)              /* corpus/corpus.cpp: tokenize, tokenize_many */                        \
  X(add_window_cooccurrence)             /* inspect/inspect.cpp: window_cooccurrence */                          \
  X(add_thread_tm_functions)             /* thread_tm/thread_tm.cpp: thread_tm_fit */                            \
  X(add_inspect_functions)               /* inspect/inspect.cpp: the six inspect_* functions, in order */        \
  X(add_reduce_functions)                /* reduce/reduce.cpp: project, _hdbscan_labels_debug */                 \
  X(add_experimental_functions)          /* frame/experimental.cpp: set_experimental, experimental_is_enabled */ \
  X(add_sts_functions)                   /* sts/sts.cpp: _sts_poisson_lasso */

namespace merova::py {

namespace nb = nanobind;

#define MEROVA_ENTRY_POINT_DECLARATION(entry) void entry(nb::module_& m);
MEROVA_ENTRY_POINTS(MEROVA_ENTRY_POINT_DECLARATION)
#undef MEROVA_ENTRY_POINT_DECLARATION

}  // namespace merova::py
