// The registration entry points of the binding files, called by module.cpp in the module's
// order. Each class's binding sits in the folder of src/python named like the model folder
// that holds its state and inference (the README's layout table lists them all).
#pragma once

#include <nanobind/nanobind.h>

namespace merova::py {

namespace nb = nanobind;

// corex_s3/corex.cpp: CorEx; corex_s3/s3.cpp: SemanticSignalSeparation.
void add_class_corex(nb::module_& m);
void add_class_semantic_signal_separation(nb::module_& m);

// corpus/corpus.cpp: the Corpus class (the last class) and the functions tokenize and
// tokenize_many.
void add_class_corpus(nb::module_& m);
void add_tokenize_functions(nb::module_& m);

// ctm/ctm.cpp: CTM; ctm/stm.cpp: STM.
void add_class_ctm(nb::module_& m);
void add_class_stm(nb::module_& m);

// detm/detm.cpp: DETM.
void add_class_detm(nb::module_& m);

// dmr/dmr.cpp: DMR.
void add_class_dmr(nb::module_& m);

// dtm/dtm.cpp: DTM.
void add_class_dtm(nb::module_& m);

// embed_cluster/embed_cluster.cpp: Top2Vec and BERTopic.
void add_class_top2vec(nb::module_& m);
void add_class_bertopic(nb::module_& m);

// etm/etm.cpp: ETM.
void add_class_etm(nb::module_& m);

// factorial/factorial_lda.cpp: FactorialLDA.
void add_class_factorial_lda(nb::module_& m);

// factorisation/factorisation.cpp: NMF and LSA; factorisation/guided_nmf.cpp: GuidedNMF;
// factorisation/keynmf.cpp: KeyNMF.
void add_class_nmf(nb::module_& m);
void add_class_lsa(nb::module_& m);
void add_class_guided_nmf(nb::module_& m);
void add_class_key_nmf(nb::module_& m);

// fastopic/fastopic.cpp: FASTopic.
void add_class_fastopic(nb::module_& m);

// gaussian/gaussian_lda.cpp: GaussianLDA.
void add_class_gaussian_lda(nb::module_& m);

// hierarchical/hierarchical.cpp: HDP, PT and PA; hierarchical/hlda.cpp: HLDA.
void add_class_hdp(nb::module_& m);
void add_class_pt(nb::module_& m);
void add_class_pa(nb::module_& m);
void add_class_hlda(nb::module_& m);

// ideal_point/ideal_point.cpp: IdealPointTM; ideal_point/sentence_ideal.cpp:
// IdealPointSentenceTM.
void add_class_ideal_point_tm(nb::module_& m);
void add_class_ideal_point_sentence_tm(nb::module_& m);

// infoctm/infoctm.cpp: InfoCTM.
void add_class_info_ctm(nb::module_& m);

// inspect/inspect.cpp: window_cooccurrence and the six inspect_* functions, in order.
void add_window_cooccurrence(nb::module_& m);
void add_inspect_functions(nb::module_& m);

// keyatm/keyatm.cpp: KeyATM.
void add_class_key_atm(nb::module_& m);

// labeled_lda/labeled_lda.cpp: LabeledLDA.
void add_class_labeled_lda(nb::module_& m);

// lda/lda.cpp: LDA (the first class).
void add_class_lda(nb::module_& m);

// multiview/csatm.cpp: CSATM; multiview/mglda.cpp: MGLDA; multiview/multiview.cpp:
// PolylingualLDA and AuthorTopic.
void add_class_csatm(nb::module_& m);
void add_class_mg_lda(nb::module_& m);
void add_class_polylingual_lda(nb::module_& m);
void add_class_author_topic(nb::module_& m);

// neural/neural.cpp: ProdLDA, CombinedTM and ZeroShotTM.
void add_class_prodlda(nb::module_& m);
void add_class_combined_tm(nb::module_& m);
void add_class_zero_shot_tm(nb::module_& m);

// online_lda/online_lda.cpp: OnlineLDA.
void add_class_online_lda(nb::module_& m);

// reduce/reduce.cpp: the functions project and _hdbscan_labels_debug.
void add_reduce_functions(nb::module_& m);

// sage/sage.cpp: SAGE.
void add_class_sage(nb::module_& m);

// scholar/scholar.cpp: Scholar.
void add_class_scholar(nb::module_& m);

// seeded_lda/seeded_lda.cpp: SeededLDA.
void add_class_seeded_lda(nb::module_& m);

// short_text/short_text.cpp: GSDMM, BTM, TopicsOverTime and TopicalNGrams.
void add_class_gsdmm(nb::module_& m);
void add_class_btm(nb::module_& m);
void add_class_topics_over_time(nb::module_& m);
void add_class_topical_ngrams(nb::module_& m);

// sts/sts.cpp: STS and the function _sts_poisson_lasso.
void add_class_sts(nb::module_& m);
void add_sts_functions(nb::module_& m);

// supervised/supervised.cpp: SupervisedLDA; supervised/disc_lda.cpp: DiscLDA;
// supervised/rtm.cpp: RTM.
void add_class_supervised_lda(nb::module_& m);
void add_class_disc_lda(nb::module_& m);
void add_class_rtm(nb::module_& m);

// tensor_lda/tensor_lda.cpp: TensorLDA.
void add_class_tensor_lda(nb::module_& m);

// text_scaling/tbip.cpp: TBIP; text_scaling/wordfish.cpp: Wordfish; text_scaling/wordshoal.cpp:
// Wordshoal; text_scaling/party_embeddings.cpp: PartyEmbeddings.
void add_class_tbip(nb::module_& m);
void add_class_wordfish(nb::module_& m);
void add_class_wordshoal(nb::module_& m);
void add_class_party_embeddings(nb::module_& m);

// thread_tm/thread_tm.cpp: ThreadTM and the function thread_tm_fit.
void add_class_thread_tm(nb::module_& m);
void add_thread_tm_functions(nb::module_& m);

}  // namespace merova::py
