// The LDA class: settings checked by the constructor, fit through the shared driver with the
// interpreter lock released, the read surface of the fitted state, transform and held-out
// evaluation, diagnostics and document queries, model files, token-state files and exports.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/gibbs/queries.hpp"
#include "models/lda/exports.hpp"
#include "models/lda/lda_diagnostics.hpp"
#include "models/lda/lda_fit.hpp"
#include "models/lda/lda_state.hpp"
#include "models/lda/token_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/fold_in.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace lda_binding {
namespace {

// The fitted state keeps copies of the constructor settings in its own fields (they are the
// first fields of the model file), so `save` writes the state as it is.
struct PyLda : ModelObject<LdaSettings, LdaState> {};

// The fitted parts that transform and evaluate read, after the fitted check.
struct HeldOutInputs {
  // Borrowed, not owned: it points into the LdaState given to held_out_inputs, so it must not
  // outlive that state or survive a refit that replaces it.
  const TopicModel* model;
  MappedDocs ids;
};
// Looks up the model and the corpus before touching `data`, so whatever those accessors reject is
// reported before the documents are converted. The data must go through the fitted corpus's
// vocabulary because the resulting ids are positions in it, and the model's word counts are
// indexed the same way.
HeldOutInputs held_out_inputs(const LdaState& s, nb::handle data) {
  const TopicModel& m = lda_topic_model(s);
  const Corpus& c = lda_corpus(s);
  // The ids produced below run up to vocabulary.size() - 1 and index word_topics, so the two sizes
  // must agree: with a vocabulary of 5000 words, id 4999 needs word_topics to have 5000 entries.
  ensure(m.word_topics.size() == c.vocabulary.size(), "validated count state covers the vocabulary");
  // A Corpus through its own vocabulary, or token lists, matched exactly; unknown tokens are
  // dropped and counted.
  std::uint64_t num_tokens = 0;
  // Kept as its own statement: num_tokens is written through the pointer, and within a single
  // argument list the order of evaluation is unspecified, so mapped_docs could be handed the
  // initial 0 instead of the count.
  auto ids = docs_to_vocab_ids_exact(data, c.vocabulary, &num_tokens);
  return HeldOutInputs{&m, mapped_docs(std::move(ids), num_tokens)};
}

// ---- parameter lists ---------------------------------------------------------------------

// The arguments of fit as converted: the options, then (after the options' checks, in this
// order) the progress reporter and the documents, checked against the settings.
struct LdaFitGiven : LdaFitOptions {
  PyProgress progress;
  // Optional because it stays empty until the "data" entry converts at stage 3. Checks that
  // dereference it must therefore run later, and fit moves the value out, so one LdaFitGiven
  // serves one fit.
  std::optional<LdaFitCorpus> corpus;
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
};
using LdaFitKeys = KeywordTable<LdaFitGiven, LdaFitGiven, PyLda>;

// A Corpus argument is shared with the fitted state, not copied; token lists are built.
std::shared_ptr<const Corpus> fit_corpus(nb::handle data) {
  // An argument that is not a Corpus gives an empty pointer here and falls through to the
  // token-list path.
  if (auto shared = shared_corpus_arg(data)) return shared;
  const DocumentLists docs = extract_or([&] { return DocumentLists("data", data); },
                                        "fit() expects a Corpus or a list of token lists (list[list[str]])");
  return std::make_shared<const Corpus>(docs.build(BuildOptions{}).corpus);
}
// Converts while the interpreter lock is still held, since it reads Python objects; fit then hands
// only the finished LdaFitCorpus to the code that runs without the lock.
LdaFitCorpus fit_corpus_of(const PyLda& self, const CallSite&, nb::handle data) {
  return lda_fit_corpus(fit_corpus(data), self.settings);
}

// Zero has to pass, because 0.0 is the keyword's default.
void check_tolerance(const LdaFitGiven& a) { check_finite_nonnegative("convergence_tol", a.convergence_tol); }
void check_num_samples(const LdaFitGiven& a) {
  if (a.num_samples == 0)
    throw_value_error(
        "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); use num_samples=1 for the "
        "terminal Gibbs state");
}
// Dereferences a.corpus to learn the number of documents, which is why it sits at stage 4, after
// the documents have converted at stage 3. The size grows with the product of its inputs: 25 draws
// over 10,000 documents and 100 topics come to 25 million weights.
void warn_draws_memory(const PyLda& self, const LdaFitGiven& a) {
  warn_theta_draws_memory(a.keep_theta_draws, a.num_theta_draws, (*a.corpus)->docs.size(), self.settings.num_topics);
}
// Runs at stage 4, after the documents, so a call with both unusable documents and
// turbo_merge_every=0 reports the documents first.
void check_turbo_merge(const LdaFitGiven& a) {
  if (a.turbo_merge_every == 0) throw_value_error("turbo_merge_every must be >= 1");
}
// The order of this list is not the order of execution: the trailing number of an entry is its
// stage. Plain options convert first, the tolerance is checked at 1, num_samples and the reporter
// come at 2, the documents at 3, and the memory warning and the turbo check at 4. Cheap mistakes
// are thus reported before a large token list is converted. A check that reads the corpus must
// stay above stage 3.
const LdaFitKeys kFit{
    {"LDA.fit", 1,
     "Fit the model on a Corpus or a list of token lists; returns self."
     MEROVA_DOC_SAMPLING_PHASE("`topic_word` and `doc_topic`") " The \"cvb0\" sampler has no such phase."},
    {LdaFitKeys::at<&LdaFitGiven::corpus, fit_corpus_of>("data", nullptr, 3),
     {"iters", "1000", LdaFitKeys::set<&LdaFitGiven::iters, to_u64>, nullptr},
     {"num_samples", "5", LdaFitKeys::set<&LdaFitGiven::num_samples, to_u64>, nullptr},
     {"sample_interval", "25", LdaFitKeys::set<&LdaFitGiven::sample_interval, to_u64>, nullptr},
     LdaFitKeys::progress<&LdaFitGiven::progress>(2),
     {"progress_interval", "50", LdaFitKeys::set<&LdaFitGiven::progress_interval, to_u64>, nullptr},
     {"keep_theta_draws", "True", LdaFitKeys::set<&LdaFitGiven::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", LdaFitKeys::set<&LdaFitGiven::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", LdaFitKeys::set<&LdaFitGiven::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", LdaFitKeys::set<&LdaFitGiven::check_every, to_u64>, nullptr},
     {"num_threads", "None", LdaFitKeys::set_opt<&LdaFitGiven::num_threads_given, to_u64>, nullptr},
     {"turbo_merge_every", "1", LdaFitKeys::set<&LdaFitGiven::turbo_merge_every, to_u64>, nullptr},
     LdaFitKeys::check<check_tolerance>(1),
     LdaFitKeys::check<check_num_samples>(2),
     LdaFitKeys::check<warn_draws_memory>(4),
     LdaFitKeys::check<check_turbo_merge>(4)}};

const FoldInKeys kTransform{
    {"LDA.transform", 1, "Topic proportions of new documents, sampled with the fitted topics held fixed.", kNdF64},
    {kFoldInData, kFoldInKeywords}};
const CoherenceKeys kCoherence{
    {"LDA.coherence", 1,
     "Coherence of each topic's n top words: UMass over the training corpus, computed here; \"c_v\", "
     "\"c_uci\" and \"c_npmi\" (and any measure over given `texts`) come from merova's coherence measures "
     "(merova.coherence).",
     kNdF64},
    {kCoherenceKeywords}};

const TopWordsKeys kTopWords{
    {"LDA.top_words", 1, "The n highest-weighted words of every topic (or of `topic`), optionally with their weights.",
     kTopWordsType},
    {kTopWordsKeywords}};

const MethodKeys kLogLikelihood{
    {"LDA.log_likelihood", 0, "Joint log-likelihood of the retained count state.", "float"},
    std::initializer_list<MethodKeys::Entry>{}};

// top_documents(topic, n=10), similar_documents(doc, n=10) and diagnostics(n=10).
struct RankArgs {
  // LDA.diagnostics has no entry that sets this field, so its reader must not use it.
  std::uint64_t index;  // the topic or the document
  // Not bounded here: the readers pass it on as given to the ranking and diagnostics functions.
  std::uint64_t n;
};
using RankKeys = KeywordTable<RankArgs, RankArgs>;
// The table cannot check the range of `topic`, because the bound is the number of topics of the
// fitted state; the reader does it once it has that state. The same holds for `doc` in kSimilar,
// whose bound is the number of fitted documents.
const RankKeys kTopDocuments{
    {"LDA.top_documents", 2, "The n training documents with the largest weight on `topic`.",
     "list[tuple[str, float]]"},
    {{"topic", nullptr, RankKeys::set<&RankArgs::index, to_u64>, nullptr},
     {"n", "10", RankKeys::set<&RankArgs::n, to_u64>, nullptr}}};
const RankKeys kSimilar{
    {"LDA.similar_documents", 2,
     "The n training documents closest to document `doc` by Jensen-Shannon divergence of their topic mixtures.",
     "list[tuple[str, float]]"},
    {{"doc", nullptr, RankKeys::set<&RankArgs::index, to_u64>, nullptr},
     {"n", "10", RankKeys::set<&RankArgs::n, to_u64>, nullptr}}};
const RankKeys kDiagnostics{
    {"LDA.diagnostics", 1, "One dictionary of summary measures per topic.", "list[dict[str, typing.Any]]"},
    {{"n", "10", RankKeys::set<&RankArgs::n, to_u64>, nullptr}}};

// evaluate and perplexity: the documents convert after the fitted check and num_particles'.
struct HeldOutArgs {
  // Empty until held_out_of runs at stage 2. It carries a pointer into the fitted state of the
  // same object, so it is meant to be used within the one call and not kept.
  std::optional<HeldOutInputs> data;
  std::uint64_t num_particles;
  // Empty means the constructor's seed, which evaluate fills in. An optional rather than a
  // reserved number keeps 0 usable as an explicit seed.
  std::optional<std::uint64_t> seed;
};
using HeldOutKeys = KeywordTable<HeldOutArgs, HeldOutArgs, PyLda>;
HeldOutInputs held_out_of(const PyLda& self, const CallSite&, nb::handle data) {
  return held_out_inputs(self.fitted(), data);
}
// The left-to-right estimator averages over its particles, so with none there is no estimate to
// return.
void check_num_particles(const HeldOutArgs& a) {
  if (a.num_particles == 0) throw_value_error("num_particles must be >= 1");
}
// One list for both methods, so evaluate and perplexity accept the same arguments and fail in the
// same order. The documents wait for stage 2 because converting them needs the fitted vocabulary
// and may be slow, while the two checks at stage 1 are cheap.
const HeldOutKeys::Entry kHeldOutKeywords[] = {
    HeldOutKeys::at<&HeldOutArgs::data, held_out_of>("data", nullptr, 2),
    {"num_particles", "10", HeldOutKeys::set<&HeldOutArgs::num_particles, to_u64>, nullptr},
    {"seed", "None", HeldOutKeys::set_opt<&HeldOutArgs::seed, to_u64>, nullptr},
    HeldOutKeys::fitted(1),
    HeldOutKeys::check<check_num_particles>(1)};
const HeldOutKeys kEvaluate{
    {"LDA.evaluate", 1, "Held-out log-likelihood and perplexity by the left-to-right estimator.",
     "dict[str, float | int]"},
    {kHeldOutKeywords}};
const HeldOutKeys kPerplexity{{"LDA.perplexity", 1, "Held-out perplexity (see evaluate).", "float"},
                              {kHeldOutKeywords}};

// The files beside the model file: save_state(path), save_doc_topic(path), save_topic_word(path)
// and the static load_state(path).
struct PathArgs {
  std::string path;
};
using PathKeys = KeywordTable<PathArgs, PathArgs>;
const PathKeys::Entry kPath[] = {{"path", nullptr, PathKeys::set<&PathArgs::path, to_string>, nullptr}};
const PathKeys kSaveState{
    {"LDA.save_state", 1, "Write the final Gibbs state as a gzip-compressed token-state file.", "None"}, {kPath}};
const PathKeys kSaveDocTopic{
    {"LDA.save_doc_topic", 1, "Write the document-topic proportions as a tab-separated table.", "None"}, {kPath}};
const PathKeys kSaveTopicWord{
    {"LDA.save_topic_word", 1, "Write the topic-word probabilities as a tab-separated table.", "None"}, {kPath}};
const PathKeys kLoadState{
    {"load_state", 1, "Rebuild a fitted model from a token-state file (gzip-compressed or plain).", "LDA"}, {kPath}};

// The constructor's keywords as converted, before the checks.
struct LdaGiven : LdaSettings {
  // A separate signed field, so that num_topics=-1 reaches checked_lda_settings as -1 and can be
  // judged there with the other settings. The table leaves the inherited num_topics unset, so
  // nothing should read that one before construct has run.
  std::int64_t num_topics_given = 0;
  // Kept as text until construct passes them to checked_lda_settings; the inherited sampler and
  // use_spectral_init do not yet reflect what the caller asked for.
  std::string sampler_name, init;
};
using LdaKeys = KeywordTable<LdaGiven, LdaSettings>;
// Each entry pairs a setter on LdaGiven with a reader on the checked LdaSettings. The sampler and
// `init` are stored in another form than they are given, so their readers turn the value back into
// keyword text: use_spectral_init = true reads as "spectral", false as "random". A new sampler
// must be known to gibbs_sampler_name as well, or its setting cannot be reported by name.
const LdaKeys kInit{
    "LDA",
    1,
    {
        {"num_topics", nullptr, LdaKeys::set<&LdaGiven::num_topics_given, to_i64>,
         LdaKeys::report<&LdaSettings::num_topics>},
        {"alpha_sum", "None", LdaKeys::set_opt<&LdaGiven::alpha_sum, to_f64>, LdaKeys::report<&LdaSettings::alpha_sum>},
        {"beta", "0.01", LdaKeys::set<&LdaGiven::beta, to_f64>, LdaKeys::report<&LdaSettings::beta>},
        {"optimize_interval", "50", LdaKeys::set<&LdaGiven::optimize_interval, to_u64>,
         LdaKeys::report<&LdaSettings::optimize_interval>},
        {"burn_in", "200", LdaKeys::set<&LdaGiven::burn_in, to_u64>, LdaKeys::report<&LdaSettings::burn_in>},
        {"seed", "13", LdaKeys::set<&LdaGiven::seed, to_u64>, LdaKeys::report<&LdaSettings::seed>},
        {"num_threads", "1", LdaKeys::set<&LdaGiven::num_threads, to_u64>, LdaKeys::report<&LdaSettings::num_threads>},
        {"sampler", "\"sparse\"", LdaKeys::set<&LdaGiven::sampler_name, to_string>,
         [](const LdaSettings& s) -> nb::object { return nb::str(gibbs_sampler_name(s.sampler)); }},
        {"mh_steps", "2", LdaKeys::set<&LdaGiven::mh_steps, to_u64>, LdaKeys::report<&LdaSettings::mh_steps>},
        {"use_symmetric_alpha", "False", LdaKeys::set<&LdaGiven::use_symmetric_alpha, to_bool>,
         LdaKeys::report<&LdaSettings::use_symmetric_alpha>},
        {"init", "\"random\"", LdaKeys::set<&LdaGiven::init, to_string>,
         [](const LdaSettings& s) -> nb::object { return nb::str(s.use_spectral_init ? "spectral" : "random"); }},
    }};

// num_topics converts as a signed count, checked with the other settings.
LdaSettings construct(LdaGiven& g) { return checked_lda_settings(g, g.num_topics_given, g.sampler_name, g.init); }

// Reads `self` but does not change it: the new state is the return value, so an exception from the
// fit or an interrupt leaves this function without having touched the object.
LdaState fit(PyLda& self, LdaFitGiven& a) {
  // Copies just the LdaFitOptions part of `a`, so the adjustments below do not alter the converted
  // arguments.
  LdaFitOptions o = a;
  // The thread count comes from num_threads_given, not from the inherited num_threads, which the
  // keyword table never sets. This is where a missing value falls back to the constructor's
  // setting.
  o.num_threads = sampler_threads(a.num_threads_given, self.settings.num_threads);
  // Without a reporter the log-likelihood of a report would be computed for nobody; the
  // per-sweep poll still sees Ctrl-C.
  if (!a.progress.has_reporter()) o.progress_interval = 0;
  // Copied while the interpreter lock is held. Once it is released another Python thread may reach
  // the same object, so the fit works from its own copy.
  const LdaSettings settings = self.settings;
  // The corpus is moved into the fit, so a.corpus is spent after this line. Code running inside
  // the lambda must not touch Python objects unless it takes the interpreter lock again.
  return without_gil([&] { return fit_lda(std::move(*a.corpus), settings, o, a.progress); });
}

// Turns (document index, value) pairs into (name, value) tuples in the order given, so the ranking
// order carries over: the pair (2, 0.7) becomes (doc_names[2], 0.7). An index without a name
// throws through at() rather than reading past the end.
nb::list named_pairs(const Corpus& c, const std::vector<std::pair<std::size_t, double>>& v) {
  nb::list out;
  for (const auto& [i, x] : v) out.append(nb::make_tuple(py_str(c.doc_names.at(i)), nb::float_(x)));
  return out;
}

// Does the work for both evaluate and perplexity. The documents were already converted and mapped
// by the keyword table, so nothing here reads the caller's data again.
nb::dict evaluate(const PyLda& self, const HeldOutArgs& a) {
  const HeldOutInputs& in = *a.data;
  const std::uint64_t seed_value = a.seed ? *a.seed : self.settings.seed;
  // Has no reporter; it is passed along so that the estimator can notice Ctrl-C while the lock is
  // released.
  PyProgress interrupts;
  const double ll =
      without_gil([&] { return left_to_right(*in.model, in.ids.docs, a.num_particles, seed_value, interrupts); });
  // Perplexity is exp(-log-likelihood / tokens), counting just the tokens found in the vocabulary,
  // since the dropped ones added nothing to the sum. A log-likelihood of -700 over 100 kept tokens
  // gives exp(7), about 1096.6. With no kept token the quotient is undefined and the result is
  // NaN.
  const double perplexity = in.ids.num_kept > 0 ? std::exp(-ll / static_cast<double>(in.ids.num_kept)) : NAN;
  nb::dict d;
  d["log_likelihood"] = nb::float_(ll);
  d["perplexity"] = nb::float_(perplexity);
  d["num_tokens"] = nb::int_(in.ids.num_kept);
  d["num_oov"] = nb::int_(in.ids.num_oov);
  return d;
}

// Copies the settings before the state is moved, because afterwards they would be read from a
// moved-from object. A state that is not fitted contributes its settings alone, and the object
// then stands as if freshly constructed with them.
void store_new_object(std::unique_ptr<PyLda>& object, LdaState&& state) {
  object->settings = state.settings;
  if (state.fitted) object->state = std::move(state);
}

}  // namespace

void add_class_lda(nb::module_& m) {
  auto cls = model_class<PyLda>(
      m, "LDA", kInit.signature(),
      "LDA: latent Dirichlet allocation, the classic topic model, fitted by collapsed Gibbs sampling (the "
      "sparse sampler by default; \"lightlda\", \"warp\" and \"cvb0\" on request). `fit` takes a Corpus or a "
      "list of token lists and yields the topics' word distributions (`topic_word`, topics x words) and the "
      "documents' topic proportions (`doc_topic`, documents x topics); `transform` and `evaluate` infer and "
      "score new documents with the topics held fixed.");
  def_init<PyLda>(cls, kInit, construct);
  def_fit<PyLda>(cls, kFit, fit);

  // ---- properties ----
  // The common members but top_words and coherence, which read the kept topic-word matrix, and
  // topic_names (def_gibbs_results).
  def_common_members<PyLda>(cls, kInit, nullptr,
                            {{"num_topics", [](const PyLda& s) { return repr_value(s.settings.num_topics); }},
                             {"beta", [](const PyLda& s) { return repr_value(s.settings.beta); }}},
                            {.topic_names = false});
  def_property<PyLda>(cls, props::topic_word,
                      [](const PyLda& s) { return to_numpy(lda_topic_word(s.fitted())); });
  def_property<PyLda>(cls, props::doc_topic,
                      [](const PyLda& s) { return to_numpy(lda_doc_topic(s.fitted())); });
  def_property<PyLda>(cls, "alpha", kNdF64,
                      "The asymmetric document-topic Dirichlet prior, one value per topic (optimised during the fit "
                      "unless use_symmetric_alpha). Available after fit.",
                      [](const PyLda& s) { return to_numpy(lda_topic_model(s.fitted()).alpha); });
  // Reads the value held by the fitted model, while the `beta` listed among the common members
  // above comes from the constructor's settings; this one is therefore unavailable before fit.
  def_property<PyLda>(cls, "beta", "float", "The symmetric topic-word Dirichlet prior of the fit. Available after fit.",
                      [](const PyLda& s) { return nb::float_(lda_topic_model(s.fitted()).beta); });
  def_property<PyLda>(cls, props::vocabulary,
                      [](const PyLda& s) { return str_list(lda_corpus(s.fitted()).vocabulary); });
  def_property<PyLda>(cls, props::doc_names,
                      [](const PyLda& s) { return str_list(lda_corpus(s.fitted()).doc_names); });
  def_property<PyLda>(cls, props::doc_lengths, [](const PyLda& s) {
    nb::list out;
    const LdaState& st = s.fitted();
    // A state without a corpus yields an empty list here instead of going through lda_corpus.
    // Otherwise each entry is a document's token count after building, so documents of 3 and 5
    // tokens give [3, 5].
    if (st.corpus)
      for (const auto& doc : st.corpus->docs) out.append(nb::int_(doc.size()));
    return out;
  });
  def_gibbs_results<PyLda>(cls, {props::log_likelihood_history, props::fit_history});
  // The getter stores nothing, so each read runs topic_divergence_matrix again. The result has one
  // row and one column per topic: 200 topics give 40,000 values.
  def_property<PyLda>(cls, "topic_divergence", kNdF64,
                      "Jensen-Shannon divergence between every pair of topics' word distributions, topics x topics. "
                      "Available after fit.",
                      [](const PyLda& s) { return to_numpy(topic_divergence_matrix(lda_topic_word(s.fitted()))); });

  // ---- top words, coherence, queries ----
  def_reader<PyLda>(cls, kTopWords, [](const PyLda& self, const TopWordsArgs& a) -> nb::object {
    const LdaState& s = self.fitted();
    const std::uint64_t k = s.settings.num_topics;
    // Valid topics are 0 to k - 1: with 20 topics, 19 passes and 20 throws. Without `topic` there
    // is nothing to check and the words of all topics are returned. The bound comes from the
    // fitted state, since that is what the matrix was built with.
    if (a.topic && *a.topic >= k) throw_value_error(fmt("topic {} out of range (num_topics={})", *a.topic, k));
    const Corpus& c = lda_corpus(s);
    return top_words_result(lda_topic_word(s), c.vocabulary, k, a.n, a.topic, a.weights);
  });

  def_reader<PyLda>(cls, kCoherence, [](const PyLda& self, const CoherenceArgs& c) -> nb::object {
    const LdaState& s = self.fitted();
    const Corpus& corpus = lda_corpus(s);
    // Ranked with the same n that goes to model_coherence below, so the length of the lists and
    // the n it is told agree.
    const TopLists lists = rank_top_word_ids(lda_topic_word(s), c.n);
    return model_coherence(corpus, lists, s.settings.num_topics, c.n, c.coherence_type, c.texts);
  });

  def_reader<PyLda>(cls, kLogLikelihood, [](const PyLda& self, const NoKeywords&) -> nb::object {
    const LdaState& s = self.fitted();
    const TopicModel& m = lda_topic_model(s);
    const Corpus& c = lda_corpus(s);
    // Needs the training tokens as well as the counts, so the value describes the training corpus;
    // held-out documents go through evaluate.
    return nb::float_(model_log_likelihood(m, c.docs));
  });

  def_reader<PyLda>(cls, kTopDocuments, [](const PyLda& self, const RankArgs& a) -> nb::object {
    const LdaState& s = self.fitted();
    // The topic is a column of the document-topic matrix, so it has to be below num_topics before
    // the ranking reads that column.
    if (a.index >= s.settings.num_topics)
      throw_value_error(fmt("topic {} out of range (num_topics={})", a.index, s.settings.num_topics));
    const Corpus& c = lda_corpus(s);
    // The result is dropped on purpose: the call is there for the check the accessor makes, ahead
    // of the ranking.
    lda_topic_model(s);
    return named_pairs(c, rank_top_documents(lda_doc_topic(s), a.index, a.n));
  });

  def_reader<PyLda>(cls, kSimilar, [](const PyLda& self, const RankArgs& a) -> nb::object {
    const LdaState& s = self.fitted();
    const Corpus& c = lda_corpus(s);
    lda_topic_model(s);
    const Matrix& dt = lda_doc_topic(s);
    // Here the index is a row, so the matrix must be fetched before the bound is known: with 100
    // rows, 99 is the last valid document.
    if (a.index >= dt.rows) throw_value_error(fmt("doc {} out of range (num_docs={})", a.index, dt.rows));
    return named_pairs(c, rank_similar_documents(dt, a.index, a.n));
  });

  def_reader<PyLda>(cls, kDiagnostics, [](const PyLda& self, const RankArgs& a) -> nb::object {
    const LdaState& s = self.fitted();
    PyProgress interrupts;  // n reaches the vocabulary: the coherence's work grows with its square
    const std::vector<TopicDiagnostics> rows = lda_diagnostics(s, a.n, &interrupts);
    const Corpus& c = *s.corpus;
    // Building the lists can itself take long: 200 topics with 10,000 words each make 2 million
    // Python strings. Each string is charged to this budget, so Ctrl-C is still noticed after the
    // numeric part is done.
    PollBudget polls(interrupts);
    nb::list out;
    for (const TopicDiagnostics& r : rows) {
      nb::dict d;
      d["topic"] = nb::int_(r.topic);
      d["tokens"] = nb::int_(r.tokens);
      d["coherence"] = nb::float_(r.coherence);
      d["exclusivity"] = nb::float_(r.exclusivity);
      d["effective_words"] = nb::float_(r.effective_words);
      d["document_entropy"] = nb::float_(r.document_entropy);
      d["uniform_dist"] = nb::float_(r.uniform_dist);
      d["corpus_dist"] = nb::float_(r.corpus_dist);
      d["rank1_docs"] = nb::int_(r.rank1_docs);
      d["alpha"] = nb::float_(r.alpha);
      nb::list words;
      for (std::uint32_t w : r.top_words) {
        polls.spend(kPyObjectPollUnits);
        // The word ids refer to the training vocabulary, so they have to be looked up in the
        // corpus of this same state; at() throws on an id outside it.
        words.append(py_str(c.vocabulary.at(w)));
      }
      d["top_words"] = words;
      out.append(d);
    }
    return out;
  });

  // ---- inference on new documents ----
  def_reader<PyLda>(cls, kTransform, [](const PyLda& self, const FoldInGiven& given) -> nb::object {
    // Resolved before the fitted check, so a bad option is reported first even on a model that was
    // never fitted. The constructor's seed is passed as the fallback.
    const FoldInOptions f = fold_in_options(given, self.settings.seed);
    // The initialisers are positional and all plain numbers, so reordering the fields of
    // TopicModelTransformOptions would swap them without a compile error. A sample_interval of 0
    // becomes 1, while 5 stays 5.
    const TopicModelTransformOptions o{f.iters, f.burn_in, f.num_samples,
                                       std::max<std::uint64_t>(f.sample_interval, 1), f.seed};
    const LdaState& s = self.fitted();
    HeldOutInputs in = held_out_inputs(s, given.data);
    PyProgress interrupts;
    // The sampler fills a plain matrix without the interpreter lock; the NumPy array is made
    // afterwards, because creating Python objects requires the lock.
    Matrix rows = without_gil([&] { return topic_model_transform(*in.model, in.ids.docs, o, interrupts); });
    return to_numpy(std::move(rows));
  });

  def_reader<PyLda>(cls, kEvaluate, [](const PyLda& self, const HeldOutArgs& a) -> nb::object {
    return evaluate(self, a);
  });
  // Runs the complete evaluation and keeps one entry, so a caller who wants both the likelihood
  // and the perplexity pays half as much by calling evaluate once. With no known token the value
  // is NaN, as there.
  def_reader<PyLda>(cls, kPerplexity, [](const PyLda& self, const HeldOutArgs& a) -> nb::object {
    return evaluate(self, a)["perplexity"];
  });

  // ---- files ----
  def_save<PyLda>(cls, ModelKind::Lda);
  def_load<PyLda>(cls, ModelKind::Lda);

  def_reader<PyLda>(cls, kSaveState, [](const PyLda& self, const PathArgs& a) -> nb::object {
    save_lda_state_file(a.path, self.fitted());
    return nb::none();
  });
  // The lambda below takes raw args and kwargs, so the readable signature has to be supplied by
  // hand from the keyword table. The string is a named local because nb::sig receives only its
  // character pointer, which must stay valid until def_static returns.
  const std::string load_state_signature =
      std::string("def ") + kLoadState.method() + "(" + kLoadState.signature() + ") -> " + kLoadState.result();
  // Bound directly rather than through def_reader, whose functions receive an existing object:
  // this one creates the object, so it also has to bind and convert its own arguments.
  cls.def_static(
      kLoadState.method(),
      [](nb::args args, nb::kwargs kwargs) {
        const PathArgs a = kLoadState.convert(bind_args(kLoadState.params(), args, kwargs));
        // Read before the object is created, so a file that cannot be read throws without leaving
        // a half-built model.
        LdaState state = load_lda_state_file(a.path);
        // The unique_ptr frees the object if storing the state throws. release() gives it up only
        // at the return, where the take_ownership policy makes Python responsible for deleting it;
        // without that policy the object would leak or be copied.
        auto object = std::make_unique<PyLda>();
        store_new_object(object, std::move(state));
        return object.release();
      },
      nb::sig(load_state_signature.c_str()), nb::rv_policy::take_ownership, kLoadState.doc());

  def_reader<PyLda>(cls, kSaveDocTopic, [](const PyLda& self, const PathArgs& a) -> nb::object {
    save_doc_topic_file(a.path, self.fitted());
    return nb::none();
  });
  def_reader<PyLda>(cls, kSaveTopicWord, [](const PyLda& self, const PathArgs& a) -> nb::object {
    save_topic_word_file(a.path, self.fitted());
    return nb::none();
  });

  register_class(m, cls, "LDA");
}

}  // namespace lda_binding

void add_class_lda(nb::module_& m) { lda_binding::add_class_lda(m); }

}  // namespace merova::py
