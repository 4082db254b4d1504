// FASTopic: topics from two entropic transport plans over frozen document embeddings. The
// constructor checks the settings (folding the deprecated `em_tol`), fits convert the corpus
// and the embeddings and train with the interpreter lock released, transforms read topic
// proportions off the distances to the learned topic points, and save/load use model file 18
// (an unfitted object's file loads unfitted).
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"
#include "models/fastopic/fastopic_state.hpp"
#include "core/base/retained.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/neural_results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace fastopic_binding {
namespace {

// Adds no members of its own. The code below reaches the constructor's settings through `settings`
// and the trained model through `fitted()`; `state` is tested directly only in the topic_names
// setter, which has to cope with an unfitted object.
struct PyFastopic : ModelObject<FastopicSettings, FastopicState> {};

// Stands in for `iters` when fit is called without it. It is not a constructor setting, so the
// `settings` dict does not show it.
constexpr std::uint64_t kDefaultEpochs = 200;

// The constructor's keywords as converted, before the checks.
struct FastopicGiven : FastopicSettings {
  // Lives here and not in FastopicSettings, so copying the base part in `construct` drops it. The
  // optional separates "left out" from any number, 0.0 included.
  std::optional<double> em_tol;
};
using FastopicKeys = KeywordTable<FastopicGiven, FastopicSettings>;
// Each row ties a keyword to its default text, the setter that fills FastopicGiven and the reader
// that reports it from the final settings. The "1e-6" must agree with the literal in `construct`:
// with "1e-5" here alone, an untouched convergence_tol would look chosen by the caller and em_tol
// would be ignored. em_tol reports None because its value is not kept.
const FastopicKeys kInit{
    "FASTopic",
    1,
    {
        {"num_topics", nullptr, FastopicKeys::set_count<&FastopicGiven::num_topics>,
         FastopicKeys::report<&FastopicSettings::num_topics>},
        {"lr", "0.002", FastopicKeys::set<&FastopicGiven::lr, to_f64>, FastopicKeys::report<&FastopicSettings::lr>},
        {"dt_alpha", "3.0", FastopicKeys::set<&FastopicGiven::dt_alpha, to_f64>,
         FastopicKeys::report<&FastopicSettings::dt_alpha>},
        {"tw_alpha", "2.0", FastopicKeys::set<&FastopicGiven::tw_alpha, to_f64>,
         FastopicKeys::report<&FastopicSettings::tw_alpha>},
        {"theta_temp", "1.0", FastopicKeys::set<&FastopicGiven::theta_temp, to_f64>,
         FastopicKeys::report<&FastopicSettings::theta_temp>},
        {"convergence_tol", "1e-6", FastopicKeys::set<&FastopicGiven::convergence_tol, to_f64>,
         FastopicKeys::report<&FastopicSettings::convergence_tol>},
        {"sinkhorn_iters", "5000", FastopicKeys::set<&FastopicGiven::sinkhorn_iters, to_u64>,
         FastopicKeys::report<&FastopicSettings::sinkhorn_iters>},
        {"sinkhorn_tol", "5e-3", FastopicKeys::set<&FastopicGiven::sinkhorn_tol, to_f64>,
         FastopicKeys::report<&FastopicSettings::sinkhorn_tol>},
        {"seed", "13", FastopicKeys::set<&FastopicGiven::seed, to_u64>, FastopicKeys::report<&FastopicSettings::seed>},
        {"em_tol", "None", FastopicKeys::set_opt<&FastopicGiven::em_tol, to_f64>,
         [](const FastopicSettings&) -> nb::object { return nb::none(); }},
    }};
// The keywords fit converts (None: the constructor's), the tolerance checked as it converts;
// fit_transform takes only its inputs. The documents convert after the keywords, then the
// embeddings (a row per document) and the progress reporter (fit_transform's follows the
// terminal, as a left-out `progress` does).
struct FastopicFitGiven {
  // `fit_model` moves this into the new model, so it must not be read after that step.
  Corpus corpus;
  Matrix doc_embeddings;
  PyProgress progress;
  // Empty means kDefaultEpochs; an explicit 0 is a given value and is passed on as 0.
  std::optional<std::uint64_t> iters;
  // Empty means the constructor's tolerance. The override lasts for one run and leaves the
  // object's settings as they are.
  std::optional<double> convergence_tol;
};
using FitKeys = KeywordTable<FastopicFitGiven, FastopicFitGiven, PyFastopic>;
// Needs `a.corpus` to be converted already, because the number of documents is the number of rows
// asked for. Rows of unequal length are reported before the column count is looked at.
Matrix fit_embeddings_of(const FastopicFitGiven& a, const CallSite&, nb::handle value) {
  MatrixRead read = float_matrix_arg(value, "doc_embeddings", a.corpus.docs.size(), MatrixInput::Embeddings);
  if (read.ragged) throw_value_error("doc_embeddings rows must all have the same length");
  require_columns("doc_embeddings", read.matrix.cols);
  // A member of a local is not moved implicitly on return, so without std::move the whole matrix
  // would be copied.
  return std::move(read.matrix);
}
// Equality is enough: 50 topics pass with 50 words and fail with 49. It needs the converted corpus
// and runs before any training starts.
void check_vocabulary(const PyFastopic& self, const FastopicFitGiven& a) {
  if (a.corpus.vocabulary.size() < self.settings.num_topics)
    throw_value_error("vocabulary must have at least num_topics words");
}
// Fills the field `fit_model` reads, as fit_transform has no `progress` keyword. Passing None
// sends it through `progress_of`, with fit_transform as the method named in messages.
PyProgress unasked_progress(const FastopicFitGiven&) {
  return progress_of(CallSite{"progress", "fit_transform", "FASTopic"}, nb::none());
}
// Shared by fit and fit_transform, so both convert and check their inputs identically. The
// trailing numbers rank the steps: corpus, embeddings, vocabulary size, then the progress reporter
// at 4 in the lists below.
constexpr FitKeys::Entry kFitInputs[] = {
    FitKeys::at<&FastopicFitGiven::corpus, nonempty_corpus_of>("data", nullptr, 1),
    FitKeys::at<&FastopicFitGiven::doc_embeddings, fit_embeddings_of>("doc_embeddings", nullptr, 2),
    FitKeys::check<check_vocabulary>(3)};
// A tolerance given here never reaches `check_fastopic_settings`, which sees only the
// constructor's values. That is why it converts with `to_tolerance`, refusing negative and
// non-finite numbers, where the constructor's keyword uses plain `to_f64`.
constexpr FitKeys::Entry kFitOptions[] = {
    {"iters", "None", FitKeys::set_opt<&FastopicFitGiven::iters, to_u64>, nullptr},
    {"convergence_tol", "None", FitKeys::set_opt<&FastopicFitGiven::convergence_tol, to_tolerance>, nullptr},
    FitKeys::progress<&FastopicFitGiven::progress>(4)};
constexpr FitKeys::Entry kFitTransformProgress[] = {FitKeys::derived<&FastopicFitGiven::progress, unasked_progress>(4)};
const FitKeys kFit{
    {"FASTopic.fit", 2,
     "Fit on `data` (a Corpus or a list of token lists) with `doc_embeddings`, one row per document in corpus "
     "order. `iters` is the number of epochs (default 200); `convergence_tol`, when given, overrides the "
     "constructor value for this run. Reports {\"ll\": -loss} once per epoch. Returns self."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {kFitInputs, kFitOptions}};
// With no option rows, `iters` and `convergence_tol` stay empty in FastopicFitGiven, and
// `fit_model` falls back to 200 epochs and the constructor's tolerance.
const FitKeys kFitTransform{
    {"FASTopic.fit_transform", 2,
     "Fit with the defaults, then return the topic proportions of the training documents.", kNdF64},
    {kFitInputs, kFitTransformProgress}};
// `data` is accepted for symmetry and not read; the embeddings are required, then checked
// against the fitted width.
struct TransformArgs {
  // Held as the object that was passed, with no conversion, so a value of any type is accepted.
  nb::object data;
  Matrix doc_embeddings;
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PyFastopic>;
// Takes the model as well as the value, since the expected width is known only from the fit. None
// is refused before the fitted model is consulted.
Matrix transform_embeddings_of(const PyFastopic& self, const CallSite&, nb::handle value) {
  if (value.is_none()) throw_value_error("FASTopic.transform requires doc_embeddings");
  // Topic points lie in the same space as the documents, so their column count is the width of the
  // training embeddings.
  const std::size_t e = self.fitted().fit.topic_embeddings.cols;
  MatrixRead given = read_matrix(value, "doc_embeddings", MatrixInput::Embeddings);
  PyProgress interrupts;  // the lock stays held; the polls still see Ctrl-C
  // Comes before the width test, so input that is both non-finite and of the wrong width is
  // reported for its values.
  check_finite_read("doc_embeddings", given, &interrupts);
  // Only the matrix member is moved out; `ragged` and `other_row` stay readable for the message
  // below.
  Matrix rows = std::move(given.matrix);
  // The first row of another width than the model's is named by its width; no rows are 0 x e.
  if (rows.rows == 0) rows.cols = e;
  // For a model fit with 384 columns, a matrix of 300 reports 300. If the first row has 384 and a
  // later one 380, `rows.cols` equals `e`, so the width comes from `other_row` and the message
  // says 380.
  if (rows.cols != e || given.ragged)
    throw_value_error(fmt("doc_embeddings has {} columns but the model was fit with {}",
                          rows.cols != e ? rows.cols : given.other_row.second, e));
  return rows;
}
// `doc_embeddings` is listed with default None although it is required, which lets
// `transform_embeddings_of` answer a call without it in its own words.
const TransformKeys kTransform{
    {"FASTopic.transform", 2,
     "Topic proportions of new documents from their embeddings (rows as wide as the training embeddings, "
     "finite); `data` is accepted for symmetry and not read. Shape (n, num_topics).",
     kNdF64},
    {{"data", "None", TransformKeys::keep<&TransformArgs::data>, nullptr},
     TransformKeys::at<&TransformArgs::doc_embeddings, transform_embeddings_of>("doc_embeddings", "None")}};
const ParamList kTopWords = MEROVA_TOP_WORDS_PARAMS("FASTopic");
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("FASTopic");

FastopicSettings construct(FastopicGiven& g) {
  // Copies just the FastopicSettings part of `g`; em_tol stays behind and is read from `g` below.
  FastopicSettings s = g;
  // Tests presence, not value, so em_tol=0.0 also warns and folds. em_tol=1e-4 alone gives a
  // tolerance of 1e-4; with convergence_tol=1e-5 the difference of 9e-6 exceeds 0x1.0p-52, about
  // 2.2e-16, and 1e-5 stays. An explicit 1e-6 cannot be told from the default and is overridden
  // too.
  if (const auto& em_tol = g.em_tol) {
    warn_deprecated("FASTopic(em_tol=) is deprecated; use convergence_tol= instead");
    // em_tol applies only while convergence_tol is at its default (NaN counts as default).
    if (!(std::fabs(s.convergence_tol - 1e-6) > 0x1.0p-52)) s.convergence_tol = *em_tol;
  }
  // Runs after the fold so that a tolerance taken from em_tol meets the same check as one given
  // directly.
  check_fastopic_settings(s);
  return s;
}

// Steps of a fit: convert and check with the lock held, train without it, and return the new
// model; the object is left alone until the template stores the result.
// (fit_transform takes neither convergence_tol nor progress.)
FastopicState fit_model(PyFastopic& self, FastopicFitGiven& given) {
  const FastopicSettings& s = self.settings;
  const auto& iters = given.iters;
  const auto& tol_given = given.convergence_tol;
  Corpus& corpus = given.corpus;
  const Matrix& embeddings = given.doc_embeddings;

  // Everything but `iters` and `convergence_tol` comes from the constructor's settings, which are
  // only read here.
  FastopicOptions o;
  o.num_topics = s.num_topics;
  o.iters = iters.value_or(kDefaultEpochs);
  o.lr = s.lr;
  o.dt_alpha = s.dt_alpha;
  o.tw_alpha = s.tw_alpha;
  o.theta_temp = s.theta_temp;
  o.convergence_tol = tol_given.value_or(s.convergence_tol);
  o.sinkhorn_iters = s.sinkhorn_iters;
  o.sinkhorn_tol = s.sinkhorn_tol;
  // A new generator is seeded on each call, so a second fit starts from the same random stream and
  // does not continue the first one's.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  PyProgress& progress = given.progress;
  const std::uint64_t v = corpus.vocabulary.size();
  // The corpus and the embeddings were turned into C++ values beforehand, which is what allows the
  // lock to be released. The lambda captures by reference, which works because this call returns
  // before those locals go away.
  FastopicFit fit =
      without_gil([&] { return fit_fastopic(corpus.docs, embeddings, v, o, progress, rng); });
  // Checked before the model is assembled, so a failure here leaves any earlier fit of the object
  // in place.
  check_fit_finite("doc_embeddings", {fit.topic_word.data, fit.doc_topic.data});
  FastopicModel m;
  // Each fit starts from default names; names set on an earlier fit do not carry over.
  m.topic_names = default_topic_names(s.num_topics);
  // Must precede the move of `corpus` below, which would leave nothing dependable to copy. The
  // separate copy lets the vocabulary be read on a model that has no corpus.
  m.vocabulary = corpus.vocabulary;
  m.corpus = std::move(corpus);
  m.fit = std::move(fit);
  return FastopicState{std::move(m), s};
}

nb::object transform(const PyFastopic& self, const TransformArgs& a) {
  const FastopicFit& f = self.fitted().fit;
  const Matrix& rows = a.doc_embeddings;
  // Finite input does not guarantee a finite result, so theta is checked again below before it is
  // moved into the array.
  PyProgress interrupts;  // the lock stays held; the polls still see Ctrl-C
  Matrix theta = fastopic_doc_topic(f, rows, interrupts);
  check_fit_finite("doc_embeddings", {theta.data}, "transform");
  return rows_to_numpy(std::move(theta));
}

// The model's corpus is optional, and this is the one place that turns its absence into a
// RuntimeError. The returned reference points into the model and lasts no longer than it.
const Corpus& training_corpus(const FastopicModel& m) {
  if (!m.corpus) throw_runtime_error(kNoCorpus);
  return *m.corpus;
}

// The view holds pointers into the fitted model and owns nothing, so it must not outlive that
// model. `need_corpus` is false for top words, which therefore work without a corpus, and true for
// coherence, which does not.
TopicView topic_view(const PyFastopic& self, bool need_corpus) {
  const FastopicModel& m = self.fitted();
  const Corpus* corpus = need_corpus ? &training_corpus(m) : nullptr;
  return TopicView{&m.fit.topic_word, &m.vocabulary, static_cast<std::size_t>(m.fit.topic_word.rows), corpus, nullptr};
}

// Builds a new list on each call, so changing it in Python does not touch the model.
nb::list float_list(const std::vector<double>& v) {
  nb::list out;
  for (double x : v) out.append(nb::float_(x));
  return out;
}

void def_results(nb::class_<PyFastopic>& cls) {
  using S = const PyFastopic&;
  // settings has a docstring of its own and topic_names its own setter, so they stay out of
  // the common bundle.
  def_common_members<PyFastopic>(cls, kInit, nullptr,
                                 {{"num_topics", [](S s) { return repr_value(s.settings.num_topics); }}},
                                 {.settings = false, .topic_names = false});
  def_property<PyFastopic>(cls, "settings", "dict[str, typing.Any]",
                           "The constructor configuration as a dict; `convergence_tol` holds the value after the "
                           "deprecated `em_tol` fold, and `em_tol` is always None.",
                           [](S s) { return kInit.settings(s.settings); });
  def_property<PyFastopic>(cls, "topic_word", kNdF64,
                           "Topic-word matrix (num_topics, vocab) read off the topic-word transport plan; rows sum "
                           "to 1. Available after fit.",
                           [](S s) { return to_numpy(s.fitted().fit.topic_word); });
  // The explicit Matrix copy gives `rows_to_numpy` a matrix it may take over, while the model
  // keeps its own.
  def_property<PyFastopic>(cls, "doc_topic", kNdF64,
                           "Topic proportions of the training documents (num_docs, num_topics). Available after fit.",
                           [](S s) { return rows_to_numpy(Matrix(s.fitted().fit.doc_topic)); });
  def_property<PyFastopic>(cls, props::topic_embeddings,
                           [](S s) { return to_numpy(s.fitted().fit.topic_embeddings); });
  def_property<PyFastopic>(cls, props::word_embeddings,
                           [](S s) { return to_numpy(s.fitted().fit.word_embeddings); });
  def_property<PyFastopic>(cls, "loss_history", "list[float]",
                           "The training loss of every epoch run, in order. Available after fit.",
                           [](S s) { return float_list(s.fitted().fit.loss_history); });
  // Both names read the same `converged` flag and so cannot disagree.
  for (const char* name : {"converged", "early_stopped"})
    def_property<PyFastopic>(cls, name, "bool", "True only when the convergence_tol early stop ended training.",
                             [](S s) { return nb::bool_(s.fitted().fit.converged); });
  def_property<PyFastopic>(cls, "fit_history", "list[tuple[int, float]]",
                           "``(epoch, -loss)`` pairs, one per epoch run. Available after fit.", [](S s) {
                             nb::list out;
                             const auto& h = s.fitted().fit.loss_history;
                             // Epochs count from 1 and the loss changes sign: losses 2.5, 2.1
                             // become (1, -2.5), (2, -2.1).
                             for (std::size_t i = 0; i < h.size(); ++i)
                               out.append(nb::make_tuple(nb::int_(i + 1), nb::float_(-h[i])));
                             return out;
                           });
  def_property_rw<PyFastopic>(
      cls, props::topic_names, [](S s) { return str_list(s.fitted().topic_names); },
      [](PyFastopic& s, nb::handle value) {
        // An unfitted object passes a null target, leaving `set_topic_names` to deal with it;
        // otherwise the names are written straight into the fitted model.
        set_topic_names(s.state ? &s.state->topic_names : nullptr, s.settings.num_topics, value);
      });
  def_property<PyFastopic>(cls, props::vocabulary, [](S s) { return str_list(s.fitted().vocabulary); });
  // Goes through `training_corpus`, so unlike `vocabulary` it raises when the model holds no
  // corpus.
  def_property<PyFastopic>(cls, props::doc_names,
                           [](S s) { return str_list(training_corpus(s.fitted()).doc_names); });
}

}  // namespace

void add_class_fastopic(nb::module_& m) {
  auto cls = model_class<PyFastopic>(
      m, "FASTopic",
      kInit.signature(),
      "FASTopic: topics from two entropic optimal-transport plans over frozen document embeddings. It learns "
      "topic and word embeddings in the documents' space and reads the document-topic proportions and the "
      "topic-word matrix off a documents-to-topics and a topics-to-words Sinkhorn plan, differentiated exactly "
      "through every iteration. No encoder network; the embeddings come from the caller, one row per document."
      " `fit` takes a Corpus or token lists with one embedding row per document and yields `topic_word` (topics "
      "x words), `doc_topic` (documents x topics) and the learned `topic_embeddings` and `word_embeddings`.");
  def_init<PyFastopic>(cls, kInit, construct);
  def_fit<PyFastopic>(cls, kFit, fit_model);
  // Trains with the same `fit_model` as fit, then copies the proportions out of the resulting
  // model without computing them again.
  def_fit_transform<PyFastopic>(cls, kFitTransform, fit_model,
                                [](const FastopicModel& m) { return rows_to_numpy(Matrix(m.fit.doc_topic)); });
  def_reader<PyFastopic>(cls, kTransform, transform);
  def_results(cls);
  def_top_words<PyFastopic>(cls, kTopWords, [](const PyFastopic& s) { return topic_view(s, false); });
  def_coherence<PyFastopic>(cls, kCoherence, [](const PyFastopic& s) { return topic_view(s, true); });
  def_save<PyFastopic>(cls, ModelKind::Fastopic);
  def_load_split<PyFastopic, FastopicState>(cls, ModelKind::Fastopic, fastopic_fit_of);
  register_class(m, cls, "FASTopic");
}

}  // namespace fastopic_binding

// The qualification is essential: an unqualified call would find this function itself and recurse
// without end.
void add_class_fastopic(nb::module_& m) { fastopic_binding::add_class_fastopic(m); }

}  // namespace merova::py
