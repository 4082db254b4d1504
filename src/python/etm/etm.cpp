// ETM, the embedded topic model: topics as vectors in the caller's word-embedding space,
// fitted by a logistic-normal variational EM (inference "em") or as an autoencoder trained by
// minibatch Adam (inference "vae"). The constructor checks the settings; fit encodes the
// documents against the caller's vocabulary and runs the path's core with the interpreter lock
// released; transform infers new documents with the globals held fixed; save/load use model
// file 16.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "models/ctm/posterior.hpp"
#include "models/etm/em.hpp"
#include "models/etm/etm_fit.hpp"
#include "models/etm/etm_state.hpp"
#include "models/etm/vae_fit.hpp"
#include "core/base/retained.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/neural_results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace etm_binding {
namespace {

// The object behind the Python class. Its settings come from the constructor and its state from a
// fit or a load; readers go through fitted(), whose model holds the result of one path, em_result
// or vae_result, and branch on which one is present.
struct PyEtm : ModelObject<EtmSettings, EtmState> {};

// The constructor's keywords as converted, before the checks.
struct EtmGiven : EtmSettings {
  // Kept outside EtmSettings because it is only an input: construct folds it into convergence_tol,
  // and copying the base part leaves it behind.
  std::optional<double> em_tol;
};
using EtmKeys = KeywordTable<EtmGiven, EtmSettings>;
// Each row pairs a keyword and the text of its default with a setter into EtmGiven and a reporter
// from EtmSettings, so the signature, the conversion and the `settings` dict all come from this
// one table. num_topics has no default and must be given. em_tol reports None because the stored
// settings have no such field. The 1e-4 of convergence_tol is repeated as a number in construct,
// so the two must change together.
const EtmKeys kInit{
    "ETM",
    1,
    {
        {"num_topics", nullptr, EtmKeys::set_count<&EtmGiven::num_topics>, EtmKeys::report<&EtmSettings::num_topics>},
        {"inference", "\"em\"", EtmKeys::set<&EtmGiven::inference, to_string>,
         EtmKeys::report<&EtmSettings::inference>},
        {"convergence_tol", "1e-4", EtmKeys::set<&EtmGiven::convergence_tol, to_f64>,
         EtmKeys::report<&EtmSettings::convergence_tol>},
        {"sigma_shrink", "0.0", EtmKeys::set<&EtmGiven::sigma_shrink, to_f64>,
         EtmKeys::report<&EtmSettings::sigma_shrink>},
        {"prior_variance", "1e6", EtmKeys::set<&EtmGiven::prior_variance, to_f64>,
         EtmKeys::report<&EtmSettings::prior_variance>},
        {"max_inner", "25", EtmKeys::set<&EtmGiven::max_inner, to_u64>, EtmKeys::report<&EtmSettings::max_inner>},
        {"hidden_size", "800", EtmKeys::set<&EtmGiven::hidden_size, to_u64>,
         EtmKeys::report<&EtmSettings::hidden_size>},
        {"batch_size", "1000", EtmKeys::set<&EtmGiven::batch_size, to_u64>, EtmKeys::report<&EtmSettings::batch_size>},
        {"lr", "0.005", EtmKeys::set<&EtmGiven::lr, to_f64>, EtmKeys::report<&EtmSettings::lr>},
        {"wdecay", "1.2e-6", EtmKeys::set<&EtmGiven::wdecay, to_f64>, EtmKeys::report<&EtmSettings::wdecay>},
        {"seed", "13", EtmKeys::set<&EtmGiven::seed, to_u64>, EtmKeys::report<&EtmSettings::seed>},
        {"prior", "\"laplace\"", EtmKeys::set<&EtmGiven::prior, to_string>, EtmKeys::report<&EtmSettings::prior>},
        {"contrastive", "False", EtmKeys::set<&EtmGiven::contrastive, to_bool>,
         EtmKeys::report<&EtmSettings::contrastive>},
        {"contrastive_weight", "0.5", EtmKeys::set<&EtmGiven::contrastive_weight, to_f64>,
         EtmKeys::report<&EtmSettings::contrastive_weight>},
        {"contrastive_temp", "0.5", EtmKeys::set<&EtmGiven::contrastive_temp, to_f64>,
         EtmKeys::report<&EtmSettings::contrastive_temp>},
        {"em_tol", "None", EtmKeys::set_opt<&EtmGiven::em_tol, to_f64>,
         [](const EtmSettings&) -> nb::object { return nb::none(); }},
    }};
// The keywords fit and fit_transform convert (None: the constructor's), in runs the two share;
// the documents after them, then the embeddings with the documents on their vocabulary, then
// the progress reporter (fit_transform's follows the terminal, as a left-out `progress` does).
struct EtmFitGiven : EtmFitOptions {
  // Filled before the embeddings are read, since fit_input_of takes the tokens and the optional
  // Corpus from here.
  GivenDocuments documents;
  // Empty until fit_input_of has run. fit_etm dereferences it without a test, which relies on
  // word_embeddings having no default.
  std::optional<EtmFitInput> input;
  PyProgress progress;
  // Row i of the embeddings belongs to entry i, so this has to be converted before fit_input_of
  // pairs the two.
  std::vector<std::string> vocabulary;
};
using FitKeys = KeywordTable<EtmFitGiven, EtmFitGiven, PyEtm>;
// Documents as token lists; a Corpus's own names and labels replace the generated ones.
EtmFitInput fit_input_of(const PyEtm& self, EtmFitGiven& a, const CallSite&, nb::handle word_embeddings) {
  // A reference, so the tokens and the Corpus are read from the argument struct itself; the
  // keyword order in the tables guarantees they are there by now.
  GivenDocuments& given = a.documents;
  // Embeddings, tokens and vocabulary go in together, because the encoded documents and the
  // embedding rows must agree on the same word ids.
  auto [rho, corpus] =
      embedded_training_corpus(word_embeddings, given.tokens, a.vocabulary, self.settings.num_topics, given.corpus);
  // Both parts are moved, so the embedding matrix and the encoded corpus pass to the fit input
  // without a second copy.
  return etm_fit_input(std::move(corpus), std::move(rho), self.settings);
}
// fit_transform has no progress keyword, so this builds the reporter that an explicit None would
// give, under the call name a message would need.
PyProgress unasked_progress(const EtmFitGiven&) {
  return progress_of(CallSite{"progress", "fit_transform", "ETM"}, nb::none());
}
// The trailing 1 and 2 set the conversion order: plain keywords such as vocabulary first, then the
// documents, then the embeddings that need both. Giving word_embeddings an earlier place would
// make fit_input_of read an empty vocabulary or no documents. iters stays unset on None, which
// leaves the choice of 100 iterations or 150 epochs to the path being run.
constexpr FitKeys::Entry kFitInputs[] = {
    FitKeys::at<&EtmFitGiven::documents, given_documents_of>("data", nullptr, 1),
    FitKeys::at<&EtmFitGiven::input, fit_input_of>("word_embeddings", nullptr, 2),
    {"vocabulary", nullptr, FitKeys::set<&EtmFitGiven::vocabulary, to_string_list>, nullptr},
    {"iters", "None", FitKeys::set_opt<&EtmFitGiven::iters, to_u64>, nullptr}};
// Only fit lists these two. A tolerance given here travels in the fit options and not in the
// model's settings, so it holds for one run.
constexpr FitKeys::Entry kFitOptions[] = {
    {"convergence_tol", "None", FitKeys::set_opt<&EtmFitGiven::convergence_tol, to_f64>, nullptr},
    FitKeys::progress<&EtmFitGiven::progress>(3)};
// Fills the same progress field as fit's keyword does, at the same third stage, but without
// showing a keyword to the caller.
constexpr FitKeys::Entry kFitTransformProgress[] = {FitKeys::derived<&EtmFitGiven::progress, unasked_progress>(3)};
const FitKeys kFit{
    {"ETM.fit", 3,
     "Fit on `data` (a Corpus or a list of token lists) with `word_embeddings`, a (V, E) array whose row i is "
     "the embedding of `vocabulary[i]`. Tokens match vocabulary words exactly (no lower-casing); unknown tokens "
     "are dropped. `iters` is the number of EM iterations (default 100) or training epochs (\"vae\", default "
     "150); `convergence_tol`, when given, overrides the constructor value for this run. Reports "
     "{\"ll\": bound} once per iteration or epoch. Returns self.\n\n"
     "Scale: the embedding rows should be of norm about 1 or more, as trained word vectors are. Every topic "
     "starts at the embedding of a random vocabulary word (plus a jitter of at most 0.005 per coordinate) and "
     "its word distribution is the softmax of inner products with the word vectors, so rows of tiny norm (raw "
     "LSA loadings have norms of 0.01 or less on a real corpus) give nearly uniform topics that start, and "
     "stay, near-copies of each other. Scale such rows to unit length before the fit."},
    {kFitInputs, kFitOptions}};
// Shares kFitInputs with fit, so a change to the inputs reaches both methods. With no
// convergence_tol row the option stays unset, and the constructor's tolerance applies.
const FitKeys kFitTransform{
    {"ETM.fit_transform", 3,
     "Fit, then return the document-topic proportions of the training documents (the same as `doc_topic`).",
     kNdF64},
    {kFitInputs, kFitTransformProgress}};
// The documents of a transform, read against the fitted vocabulary; doc_embeddings is accepted
// and not read.
struct TransformArgs {
  // One list of word ids per document, numbered by the fitted vocabulary and therefore matching
  // the columns of topic_word.
  std::vector<std::vector<std::uint32_t>> docs;
  nb::object doc_embeddings;
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PyEtm>;
// Runs while the arguments are being converted, so the fitted model is already needed here, before
// transform itself starts. Since unknown tokens are dropped, a document can come out shorter than
// it was given, or empty.
std::vector<std::vector<std::uint32_t>> docs_of(const PyEtm& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, self.fitted().vocabulary);
}
const TransformKeys kTransform{
    {"ETM.transform", 2,
     "Topic proportions of new documents with the fitted globals held fixed: per document the logistic-normal "
     "mode by L-BFGS (\"em\") or one noise-free encoder pass (\"vae\"). Tokens match the vocabulary as given, "
     "else lower-cased; unknown ones are dropped. `doc_embeddings` is accepted and ignored. Shape (num_docs, "
     "num_topics).",
     kNdF64},
    {TransformKeys::at<&TransformArgs::docs, docs_of>("data", nullptr),
     {"doc_embeddings", "None", TransformKeys::keep<&TransformArgs::doc_embeddings>, nullptr}}};
const ParamList kTopWords = MEROVA_TOP_WORDS_PARAMS("ETM");
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("ETM");

// ---- construction ----

EtmSettings construct(EtmGiven& g) {
  // Copies only the EtmSettings part of g; em_tol has to be read from g itself.
  EtmSettings s = g;
  // With em_tol=1e-3 and convergence_tol left out, the difference from 1e-4 is 0 and the result is
  // 1e-3. With convergence_tol=1e-5 as well, the difference is 9e-5, far above the threshold, and
  // 1e-5 stays. An explicit convergence_tol=1e-4 can't be told from the default, so em_tol
  // replaces it. The negated comparison also lets em_tol replace a NaN.
  if (const auto& em_tol = g.em_tol) {
    warn_deprecated("ETM(em_tol=) is deprecated; use convergence_tol= instead");
    // A convergence_tol set to anything but its default wins over the old keyword.
    if (!(std::fabs(s.convergence_tol - 1e-4) > 2.220446049250313e-16)) s.convergence_tol = *em_tol;
  }
  // Checked after the merge, so a tolerance that came in through em_tol passes the same checks as
  // any other.
  return checked_etm_settings(s);
}

// ---- fits ----

// (fit_transform takes neither convergence_tol nor progress.)
EtmState fit_etm(const PyEtm& self, EtmFitGiven& options) {
  // Copied while the interpreter lock is still held, so the fit reads no settings from self once
  // the lock is released.
  const EtmSettings s = self.settings;
  // Moved out of the options, which can therefore serve one fit only; what fit_etm_state still
  // reads from them is the run's iters and convergence_tol.
  EtmFitInput input = std::move(*options.input);
  PyProgress& progress = options.progress;
  // The lambda captures by reference, which works because the call returns before any of these
  // locals end.
  EtmState state = without_gil([&] { return fit_etm_state(std::move(input), s, options, progress); });
  // The result that is present tells which path ran; the else branch relies on a state without
  // vae_result holding an em_result. The check names word_embeddings as the argument concerned and
  // comes before the state is handed back.
  if (state.vae_result)
    check_fit_finite("word_embeddings", {state.vae_result->topic_word.data, state.vae_result->doc_topic.data});
  else
    check_fit_finite("word_embeddings", {state.em_result->topic_word.data, state.em_result->eta_mean.data});
  return state;
}

// ---- reads ----

// The fields both results share, from whichever is present.
template <class Get>
auto from_result(const PyEtm& s, Get get) {
  // get is instantiated for both result types, so a field read through here must exist in both,
  // and the two calls must return the same type for the deduced return type to compile.
  const EtmModel& m = s.fitted();
  if (m.em_result) return get(*m.em_result);
  return get(fitted_part(m.vae_result));
}

// Follows the path that was fitted: the autoencoder branch runs the stored encoder, the EM branch
// infers against topic_word, mu and sigma. Neither writes to the model.
nb::object transform(const PyEtm& self, const TransformArgs& a) {
  const EtmModel& m = self.fitted();
  const auto& docs = a.docs;
  if (m.vae_result) {
    const EtmVaeFit& f = *m.vae_result;
    // transform has no progress keyword, so the core gets a default-constructed reporter in place
    // of a caller's.
    PyProgress interrupts;
    // Only the inference runs without the lock; building the numpy array happens outside the
    // lambda, because creating Python objects needs the lock.
    return rows_to_numpy(without_gil([&] { return etm_vae_doc_topics(f.encoder, f.prior, docs, interrupts); }));
  }
  const EtmEmFit& f = fitted_part(m.em_result);
  PyProgress interrupts;
  return to_numpy(
      without_gil([&] { return transform_docs_parallel(f.topic_word, f.mu, f.sigma, docs, interrupts); }));
}

// The view holds pointers into the fitted model and owns nothing, so it must not be kept beyond
// the state it was taken from.
TopicView topic_view(const PyEtm& s, bool needs_corpus) {
  const EtmModel& m = s.fitted();
  // Its address goes into the returned view, so this has to refer to a matrix stored in the model
  // and not to a temporary.
  const Matrix& topic_word = etm_topic_word(m);
  // Callers that can do without the training documents pass false and get a null corpus pointer
  // instead of this error.
  if (needs_corpus && !m.corpus) throw_value_error(kNoCorpus);
  return TopicView{&topic_word, &m.vocabulary, static_cast<std::size_t>(s.settings.num_topics),
                   m.corpus ? &*m.corpus : nullptr};
}

}  // namespace

void add_class_etm(nb::module_& m) {
  auto cls = model_class<PyEtm>(
      m, "ETM",
      kInit.signature(),
      "ETM: the embedded topic model. Each topic is a vector in the space of the caller's word embeddings, and "
      "its word distribution is the softmax over the vocabulary of the inner products with the word vectors, so "
      "topics stay smooth over rare words that share their neighbours. inference=\"em\" fits logistic-normal "
      "document proportions by variational EM (a Laplace E-step per document, closed-form prior updates and "
      "L-BFGS on the topic embeddings); inference=\"vae\" amortises the posterior with an encoder network trained "
      "by minibatch Adam, under a laplace, dirichlet or stick_breaking prior."
      " `fit` takes a Corpus or token lists with word embeddings for a `vocabulary`, and yields `topic_word` "
      "(topics x words), `doc_topic` (documents x topics) and `topic_embeddings`. The embeddings want the scale "
      "of trained word vectors, rows of norm about 1 or more (see `fit`).");
  def_init<PyEtm>(cls, kInit, construct);
  def_fit<PyEtm>(cls, kFit, fit_etm);
  // Runs the same fit_etm as fit, then reads the proportions through etm_doc_topic, the function
  // behind the doc_topic property, so the two agree.
  def_fit_transform<PyEtm>(cls, kFitTransform, fit_etm,
                           [](const EtmModel& f) { return rows_to_numpy(etm_doc_topic(f)); });
  def_reader<PyEtm>(cls, kTransform, transform);
  // seed and settings have docstrings of their own, and top_words and coherence views of their
  // own (coherence needs the corpus), so they stay out of the common bundle.
  def_common_members<PyEtm>(
      cls, kInit, nullptr,
      {{"num_topics", [](const PyEtm& s) { return repr_value(s.settings.num_topics); }},
       {"inference", [](const PyEtm& s) { return s.settings.inference; }}},
      {.seed = false, .settings = false});
  // Reads the constructor's settings, so a convergence_tol passed to a single fit doesn't appear
  // here.
  def_property<PyEtm>(cls, "settings", "dict[str, typing.Any]",
                      "The constructor configuration as a JSON-serialisable dict, keyword-named to match "
                      "``__init__``. `convergence_tol` is the effective tolerance; the deprecated `em_tol` alias "
                      "is folded into it and reported as None.",
                      [](const PyEtm& s) { return kInit.settings(s.settings); });
  def_property<PyEtm>(cls, "inference", "str", "The inference path: \"em\" or \"vae\".",
                      [](const PyEtm& s) { return py_str(s.settings.inference); });
  def_property<PyEtm>(cls, "seed", "int", "The random seed the model was constructed with.",
                      [](const PyEtm& s) { return nb::int_(s.settings.seed); });
  def_property<PyEtm>(cls, "topic_word", kNdF64,
                      "Topic-word matrix (num_topics, vocab): row k is the softmax of the word embeddings' inner "
                      "products with topic k's embedding. Available after fit.",
                      [](const PyEtm& s) { return to_numpy(etm_topic_word(s.fitted())); });
  def_property<PyEtm>(
      cls, "topic_embeddings", kNdF64,
      "Topic embeddings alpha (num_topics, E), in the space of the word embeddings. Available after fit.",
      [](const PyEtm& s) { return from_result(s, [](const auto& f) { return to_numpy(f.topic_embeddings); }); });
  def_property<PyEtm>(cls, "doc_topic", kNdF64,
                      "Document-topic proportions of the training documents (num_docs, num_topics); rows sum to 1. "
                      "Available after fit.",
                      [](const PyEtm& s) { return rows_to_numpy(etm_doc_topic(s.fitted())); });
  def_property<PyEtm>(
      cls, "bound", "float", "The variational bound of the last iteration or epoch (NaN when none ran). Available after fit.",
      [](const PyEtm& s) { return from_result(s, [](const auto& f) { return nb::float_(f.bound); }); });
  // Both names read the one `converged` field, so they can't disagree.
  for (const char* name : {"converged", "early_stopped"})
    def_property<PyEtm>(
        cls, name, "bool",
        "True only if the fit stopped early on `convergence_tol`; `converged` and `early_stopped` are aliases.",
        [](const PyEtm& s) { return from_result(s, [](const auto& f) { return nb::bool_(f.converged); }); });
  def_property<PyEtm>(
      cls, "fit_history", "list[tuple[int, float]]",
      "Uniform convergence trace: ``(iteration, bound)`` pairs, numbered from 1 (empty after `load`). Available "
      "after fit.",
      [](const PyEtm& s) { return from_result(s, [](const auto& f) { return numbered_history(f.fit_history); }); });
  def_property<PyEtm>(cls, props::vocabulary, [](const PyEtm& s) { return str_list(s.fitted().vocabulary); });
  def_property<PyEtm>(cls, props::doc_names,
                      [](const PyEtm& s) { return str_list(neural_corpus(s.fitted()).doc_names); });
  // top_words needs only the topic matrix and the vocabulary, so it also works on a model that
  // holds no corpus; coherence below passes true and raises instead.
  def_top_words<PyEtm>(cls, kTopWords, [](const PyEtm& s) { return topic_view(s, false); });
  def_coherence<PyEtm>(cls, kCoherence, [](const PyEtm& s) { return topic_view(s, true); });
  def_save<PyEtm>(cls, ModelKind::Etm);
  // The loaded EtmState is split in two: its settings become the object's settings and etm_fit_of
  // supplies the fitted part. The model kind has to be the one def_save uses.
  def_load_split<PyEtm, EtmState>(
      cls, ModelKind::Etm, [](const EtmState& r) { return loaded_etm_settings(r.settings); }, etm_fit_of);
  register_class(m, cls, "ETM");
}

}  // namespace etm_binding

// The entry point visible outside etm_binding. The qualified name matters: an unqualified call
// here would find this function itself and recurse without end.
void add_class_etm(nb::module_& m) { etm_binding::add_class_etm(m); }

}  // namespace merova::py
