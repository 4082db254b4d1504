// The registration entry points of each binding file, called by module.cpp in order.
#pragma once

#include <nanobind/nanobind.h>

namespace merova::py {

namespace nb = nanobind;

// lda.cpp: the LDA class (the first class).
void add_class_lda(nb::module_& m);

// online_lda.cpp: OnlineLDA (class 2).
void add_class_online_lda(nb::module_& m);

// dmr.cpp: the DMR class (class 3).
void add_class_dmr(nb::module_& m);

// labeled_lda.cpp: LabeledLDA (class 4).
void add_class_labeled_lda(nb::module_& m);
void add_class_sage(nb::module_& m);

// hierarchical.cpp: HDP (class 9) and PT (class 12).
void add_class_hdp(nb::module_& m);
void add_class_pt(nb::module_& m);
void add_class_pa(nb::module_& m);
void add_class_hlda(nb::module_& m);

// dtm.cpp: DTM (class 10).
void add_class_dtm(nb::module_& m);
// supervised.cpp: SupervisedLDA (class 11).
void add_class_supervised_lda(nb::module_& m);
// ctm.cpp: CTM (class 6).
void add_class_ctm(nb::module_& m);
// stm.cpp: STM (class 7).
void add_class_stm(nb::module_& m);
void add_class_sts(nb::module_& m);
void add_sts_functions(nb::module_& m);  // _sts_poisson_lasso
// thread_tm.cpp: ThreadTM (class 16) and the function thread_tm_fit.
void add_class_thread_tm(nb::module_& m);
void add_thread_tm_functions(nb::module_& m);

// short_text.cpp: GSDMM (class 13) and TopicsOverTime (class 47).
void add_class_gsdmm(nb::module_& m);
void add_class_btm(nb::module_& m);
void add_class_topics_over_time(nb::module_& m);
void add_class_topical_ngrams(nb::module_& m);

// csatm.cpp: CSATM (class 15); mglda.cpp: MGLDA (class 46).
void add_class_csatm(nb::module_& m);
void add_class_mg_lda(nb::module_& m);

// factorial_lda.cpp: FactorialLDA (class 17); gaussian_lda.cpp: GaussianLDA (class 45).
void add_class_factorial_lda(nb::module_& m);
void add_class_gaussian_lda(nb::module_& m);

// embed_cluster.cpp: Top2Vec (class 24) and BERTopic (class 25).
void add_class_top2vec(nb::module_& m);
void add_class_bertopic(nb::module_& m);

// multiview.cpp: PolylingualLDA (class 18) and AuthorTopic (class 44).
void add_class_polylingual_lda(nb::module_& m);
void add_class_author_topic(nb::module_& m);

// disc_lda.cpp: DiscLDA (class 19); rtm.cpp: RTM (class 21).
void add_class_disc_lda(nb::module_& m);
// scholar.cpp: Scholar (class 20).
void add_class_scholar(nb::module_& m);
void add_class_rtm(nb::module_& m);

// seeded_lda.cpp: SeededLDA (class 22).
void add_class_seeded_lda(nb::module_& m);
// keyatm.cpp: KeyATM (class 23).
void add_class_key_atm(nb::module_& m);

// corex.cpp: CorEx (class 43); s3.cpp: SemanticSignalSeparation (class 26).
void add_class_corex(nb::module_& m);
void add_class_semantic_signal_separation(nb::module_& m);

// etm.cpp: ETM (class 27).
void add_class_etm(nb::module_& m);

// ideal_point.cpp: IdealPointTM (class 28).
void add_class_ideal_point_tm(nb::module_& m);
// sentence_ideal.cpp: IdealPointSentenceTM (class 29).
void add_class_ideal_point_sentence_tm(nb::module_& m);

// tbip.cpp: TBIP (class 30).
void add_class_tbip(nb::module_& m);

// tensor_lda.cpp: TensorLDA (class 31).
void add_class_tensor_lda(nb::module_& m);

// wordfish.cpp, wordshoal.cpp: Wordfish (class 33) and Wordshoal (class 34).
void add_class_wordfish(nb::module_& m);
void add_class_wordshoal(nb::module_& m);

// party_embeddings.cpp: PartyEmbeddings (class 35).
void add_class_party_embeddings(nb::module_& m);

// neural.cpp: ProdLDA (class 36), CombinedTM (class 50) and ZeroShotTM (class 51).
void add_class_prodlda(nb::module_& m);
void add_class_combined_tm(nb::module_& m);
void add_class_zero_shot_tm(nb::module_& m);

// infoctm.cpp: InfoCTM (class 37).
void add_class_info_ctm(nb::module_& m);
// fastopic.cpp: FASTopic (class 38).
void add_class_fastopic(nb::module_& m);

// detm.cpp: DETM (class 52).
void add_class_detm(nb::module_& m);

// factorisation.cpp: NMF (class 41) and LSA (class 49).
void add_class_nmf(nb::module_& m);
void add_class_lsa(nb::module_& m);
// guided_nmf.cpp: GuidedNMF (class 42); keynmf.cpp: KeyNMF (class 32).
void add_class_guided_nmf(nb::module_& m);
void add_class_key_nmf(nb::module_& m);

// corpus.cpp: the Corpus class (the last class) and tokenize, tokenize_many (functions 1, 2).
void add_class_corpus(nb::module_& m);
void add_tokenize_functions(nb::module_& m);

// inspect.cpp
void add_window_cooccurrence(nb::module_& m);
void add_inspect_functions(nb::module_& m);  // the six inspect_* functions, in order

// reduce.cpp: project and _hdbscan_labels_debug (functions 11, 12).
void add_reduce_functions(nb::module_& m);

}  // namespace merova::py
