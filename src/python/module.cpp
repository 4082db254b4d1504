// The extension module `_merova`: registers the classes, then the functions, then the two
// constants, in the fixed order that `__all__` reflects. Besides making OpenBLAS run on the
// calling thread, nothing else runs at import; thread pools, the experimental gate and compiled
// patterns are set up on first use.
//
// Class order: LDA, OnlineLDA, DMR, LabeledLDA, SAGE, CTM, STM, STS, HDP, DTM, SupervisedLDA,
// PT, GSDMM, BTM, CSATM, ThreadTM, FactorialLDA, PolylingualLDA, DiscLDA, Scholar, RTM,
// SeededLDA, KeyATM, Top2Vec, BERTopic, SemanticSignalSeparation, ETM, IdealPointTM,
// IdealPointSentenceTM, TBIP, TensorLDA, KeyNMF, Wordfish, Wordshoal, PartyEmbeddings,
// ProdLDA, InfoCTM, FASTopic, PA, HLDA, NMF, GuidedNMF, CorEx, AuthorTopic, GaussianLDA,
// MGLDA, TopicsOverTime, TopicalNGrams, LSA, CombinedTM, ZeroShotTM, DETM, Corpus.
// Function order: tokenize, tokenize_many, window_cooccurrence, thread_tm_fit,
// inspect_frex_scores, inspect_lift_scores, inspect_score_scores, inspect_exclusivity,
// inspect_semantic_coherence, inspect_residual_dispersion, project, _hdbscan_labels_debug,
// set_experimental, experimental_is_enabled, _sts_poisson_lasso.
// Each family's file declares its add_* functions in bindings.hpp; insert calls in order.
#include <nanobind/nanobind.h>

#include <atomic>

#include "core/base/blas.hpp"
#include "core/corpus/tokenizer.hpp"
#include "python/bindings.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/experimental.hpp"
#include "python/frame/registry.hpp"

namespace nb = nanobind;
using namespace merova::py;

namespace {
// Set once the module has been fully initialised; never cleared.
std::atomic<bool> module_initialised{false};
}  // namespace

NB_MODULE(_merova, m) {
  if (module_initialised.load())
    throw std::runtime_error("merova's extension module may only be initialized once per interpreter process");
  merova::blas_init_single_threaded();  // one set of threads: ours
  register_error_translation();
  m.attr("__doc__") = nb::str("");

  // Classes.
  add_class_lda(m);
  add_class_online_lda(m);  // class 2
  add_class_dmr(m);  // class 3
  add_class_labeled_lda(m);  // class 4
  add_class_sage(m);  // class 5
  add_class_ctm(m);  // class 6
  add_class_stm(m);  // class 7
  add_class_sts(m);  // class 8
  add_class_hdp(m);  // class 9
  add_class_dtm(m);  // class 10
  add_class_supervised_lda(m);  // class 11
  add_class_pt(m);  // class 12
  add_class_gsdmm(m);  // class 13
  add_class_btm(m);  // class 14
  add_class_csatm(m);  // class 15
  add_class_thread_tm(m);  // class 16
  add_class_factorial_lda(m);  // class 17
  add_class_polylingual_lda(m);  // class 18
  add_class_disc_lda(m);  // class 19
  add_class_scholar(m);  // class 20
  add_class_rtm(m);  // class 21
  add_class_seeded_lda(m);  // class 22
  add_class_key_atm(m);  // class 23
  add_class_top2vec(m);  // class 24
  add_class_bertopic(m);  // class 25
  add_class_semantic_signal_separation(m);  // class 26
  add_class_etm(m);  // class 27
  add_class_ideal_point_tm(m);  // class 28
  add_class_ideal_point_sentence_tm(m);  // class 29
  add_class_tbip(m);  // class 30
  add_class_tensor_lda(m);  // class 31
  add_class_key_nmf(m);  // class 32
  add_class_wordfish(m);  // class 33
  add_class_wordshoal(m);  // class 34
  add_class_party_embeddings(m);  // class 35
  add_class_prodlda(m);  // class 36
  add_class_info_ctm(m);  // class 37
  add_class_fastopic(m);  // class 38
  add_class_pa(m);  // class 39
  add_class_hlda(m);  // class 40
  add_class_nmf(m);  // class 41
  add_class_guided_nmf(m);  // class 42
  add_class_corex(m);  // class 43
  add_class_author_topic(m);  // class 44
  add_class_gaussian_lda(m);  // class 45
  add_class_mg_lda(m);  // class 46
  add_class_topics_over_time(m);  // class 47
  add_class_topical_ngrams(m);  // class 48
  add_class_lsa(m);  // class 49
  add_class_combined_tm(m);  // class 50
  add_class_zero_shot_tm(m);  // class 51
  add_class_detm(m);  // class 52
  add_class_corpus(m);  // last class: every model class goes above

  // Functions.
  add_tokenize_functions(m);  // tokenize, tokenize_many
  add_window_cooccurrence(m);
  add_thread_tm_functions(m);     // thread_tm_fit
  add_inspect_functions(m);       // inspect_frex_scores ... inspect_residual_dispersion
  add_reduce_functions(m);        // project, _hdbscan_labels_debug
  add_experimental_functions(m);  // set_experimental, experimental_is_enabled
  add_sts_functions(m);           // _sts_poisson_lasso

  // Constants.
  add_name(m, "DEFAULT_TOKEN_REGEX", nb::str(merova::kDefaultTokenRegex));
  add_name(m, "__version__", nb::str("0.60.0"));

  module_initialised.store(true);
}
