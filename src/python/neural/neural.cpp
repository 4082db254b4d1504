// The ProdLDA family: ProdLDA (the bag of words in, the bag of words out), CombinedTM (the bag
// of words and an adapted document embedding in) and ZeroShotTM (the embedding alone in).
// Constructors check the settings, fits convert the corpus (and the embeddings) and run the
// family's training driver with the interpreter lock released, transforms make one
// deterministic encoder pass per document, and save/load use model files 17, 24 and 25.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/archive.hpp"
#include "models/neural/inference.hpp"
#include "models/neural/prodlda_fit.hpp"
#include "models/neural/prodlda_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/neural_results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace neural_binding {
namespace {

// One C++ type per class, so that each is its own nanobind class.
template <int Which, class State>
struct PyNeural : ModelObject<ProdldaSettings, State> {};
using PyProdlda = PyNeural<0, ProdldaState>;
using PyCombined = PyNeural<1, CtmEmbState>;
using PyZeroShot = PyNeural<2, CtmEmbState>;
using EmbeddingObject = ModelObject<ProdldaSettings, CtmEmbState>;  // the base of both embedding classes

// fit_options falls back to this when `iters` is None, and both fit_transform routes of ProdLDA
// and the embedding classes go through the same function. The Python docstrings spell out 200 as
// text, so a change here has to be made there too.
constexpr std::uint64_t kDefaultEpochs = 200;

// The constructor's keywords as converted, before the checks.
struct NeuralGiven : ProdldaSettings {
  // Optional, so that construct_prodlda can tell a keyword left out from one given as 0.0. It sits
  // outside ProdldaSettings because its value is folded into convergence_tol and is not kept under
  // its own name.
  std::optional<double> em_tol;
};
using NeuralKeys = KeywordTable<NeuralGiven, ProdldaSettings>;
// CombinedTM's and ZeroShotTM's keywords; ProdLDA adds the deprecated em_tol.
const NeuralKeys kCombinedInit{
    "CombinedTM",
    1,
    {
        {"num_topics", nullptr, NeuralKeys::set_count<&NeuralGiven::num_topics>,
         NeuralKeys::report<&ProdldaSettings::num_topics>},
        {"alpha", "1.0", NeuralKeys::set<&NeuralGiven::alpha, to_f64>, NeuralKeys::report<&ProdldaSettings::alpha>},
        {"hidden_size", "100", NeuralKeys::set<&NeuralGiven::hidden_size, to_u64>,
         NeuralKeys::report<&ProdldaSettings::hidden_size>},
        {"dropout", "0.2", NeuralKeys::set<&NeuralGiven::dropout, to_f64>,
         NeuralKeys::report<&ProdldaSettings::dropout>},
        {"batch_size", "200", NeuralKeys::set<&NeuralGiven::batch_size, to_u64>,
         NeuralKeys::report<&ProdldaSettings::batch_size>},
        {"lr", "0.002", NeuralKeys::set<&NeuralGiven::lr, to_f64>, NeuralKeys::report<&ProdldaSettings::lr>},
        {"convergence_tol", "0.0", NeuralKeys::set<&NeuralGiven::convergence_tol, to_f64>,
         NeuralKeys::report<&ProdldaSettings::convergence_tol>},
        {"seed", "13", NeuralKeys::set<&NeuralGiven::seed, to_u64>, NeuralKeys::report<&ProdldaSettings::seed>},
        {"prior", "\"laplace\"", NeuralKeys::set<&NeuralGiven::prior, to_string>,
         NeuralKeys::report<&ProdldaSettings::prior>},
        {"contrastive", "False", NeuralKeys::set<&NeuralGiven::contrastive, to_bool>,
         NeuralKeys::report<&ProdldaSettings::contrastive>},
        {"contrastive_weight", "0.5", NeuralKeys::set<&NeuralGiven::contrastive_weight, to_f64>,
         NeuralKeys::report<&ProdldaSettings::contrastive_weight>},
        {"contrastive_temp", "0.5", NeuralKeys::set<&NeuralGiven::contrastive_temp, to_f64>,
         NeuralKeys::report<&ProdldaSettings::contrastive_temp>},
    }};
// Takes over the rows of kCombinedInit under another class name. Objects in one source file are
// initialised in the order they are defined, so this table and kProdldaInit must stay below
// kCombinedInit.
const NeuralKeys kZeroShotInit{"ZeroShotTM", kCombinedInit};
// Adds one row to the shared ones. ProdldaSettings has no em_tol field to read back, so the row's
// reporter returns None whatever was passed to the constructor; the value itself shows up as
// convergence_tol.
const NeuralKeys kProdldaInit{"ProdLDA",
                              kCombinedInit,
                              {{"em_tol", "None", NeuralKeys::set_opt<&NeuralGiven::em_tol, to_f64>,
                                [](const ProdldaSettings&) -> nb::object { return nb::none(); }}}};
// ProdLDA's fit: the options convert first (convergence_tol before iters), then the documents
// and their checks, then the progress reporter (fit_transform's follows the terminal, as a
// left-out `progress` does).
struct ProdldaFitArgs {
  // fit_prodlda moves the corpus out of here, so one set of converted arguments serves one fit.
  Corpus corpus;
  std::optional<std::uint64_t> iters;
  // Empty means the constructor's tolerance. An explicit 0.0 is a value like any other and
  // overrides a nonzero constructor setting for the run.
  std::optional<double> convergence_tol;
  PyProgress progress;
};
using ProdldaFitKeys = KeywordTable<ProdldaFitArgs, ProdldaFitArgs, PyProdlda>;
// Needs the object as well as the arguments, because the corpus is checked against the number of
// topics chosen at construction. It reads a.corpus, so the corpus must be converted before it
// runs.
void check_prodlda_documents(const PyProdlda& self, const ProdldaFitArgs& a) {
  check_prodlda_corpus(a.corpus, self.settings.num_topics);
}
// Builds its CallSite by hand because fit_transform has no `progress` keyword to take one from;
// None then goes through the same progress_of conversion that a keyword's value would.
PyProgress unasked_progress(const ProdldaFitArgs&) {
  return progress_of(CallSite{"progress", "fit_transform", "ProdLDA"}, nb::none());
}
// The trailing numbers give the conversion order, which differs from the signature:
// convergence_tol has none and goes first, iters has 1, the corpus and its check have 2, and
// progress has 3. With both options wrong, the tolerance is therefore the one reported. The check
// shares the corpus's number and is listed after it, since it reads the converted documents.
const ProdldaFitKeys kProdldaFit{
    {"ProdLDA.fit", 1,
     "Fit on a Corpus or a list of token lists for `iters` epochs (default 200); `convergence_tol`, when "
     "given, overrides the constructor value for this run. Reports {\"ll\": bound} once per epoch, so the "
     "first report comes only when a whole pass over the documents is done (about 10 s on 55,000 documents). "
     "Returns self."},
    {ProdldaFitKeys::at<&ProdldaFitArgs::corpus, fit_corpus_of>("data", nullptr, 2),
     {"iters", "None", ProdldaFitKeys::set_opt<&ProdldaFitArgs::iters, to_u64>, nullptr, 1},
     {"convergence_tol", "None", ProdldaFitKeys::set_opt<&ProdldaFitArgs::convergence_tol, to_f64>, nullptr},
     ProdldaFitKeys::progress<&ProdldaFitArgs::progress>(3),
     ProdldaFitKeys::check<check_prodlda_documents>(2)}};
// With no rows for iters and convergence_tol, both optionals stay empty, so fit_prodlda trains for
// up to 200 epochs with the constructor's tolerance. The derived progress has the number 1 and so
// follows the corpus and its check.
const ProdldaFitKeys kProdldaFitTransform{
    {"ProdLDA.fit_transform", 1,
     "Fit with the defaults, then return the document-topic proportions of the training documents.", kNdF64},
    {ProdldaFitKeys::at<&ProdldaFitArgs::corpus, fit_corpus_of>("data"),
     ProdldaFitKeys::check<check_prodlda_documents>(),
     ProdldaFitKeys::derived<&ProdldaFitArgs::progress, unasked_progress>(1)}};

// The documents of a transform, read against the fitted vocabulary once the fit is checked
// (CombinedTM and ZeroShotTM: then their embeddings, a row per document of the fitted width).
struct DataArgs {
  std::vector<std::vector<std::uint32_t>> docs;
};
using DataKeys = KeywordTable<DataArgs, DataArgs, PyProdlda>;
// Takes the object because the ids mean positions in the vocabulary the network was trained on,
// not in one built from the new documents. Calling self.fitted() here puts the fit check ahead of
// any reading of `data`.
std::vector<std::vector<std::uint32_t>> prodlda_docs_of(const PyProdlda& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, neural_corpus(self.fitted()).vocabulary);
}
struct EmbeddingDataArgs {
  // Must be filled before the embeddings, whose row count is checked against docs.size().
  std::vector<std::vector<std::uint32_t>> docs;
  Matrix embeddings;
};
using EmbeddingDataKeys = KeywordTable<EmbeddingDataArgs, EmbeddingDataArgs, EmbeddingObject>;
// Declared on the base class, so that one converter and one argument table serve both CombinedTM
// and ZeroShotTM.
std::vector<std::vector<std::uint32_t>> embedding_docs_of(const EmbeddingObject& self, const CallSite&,
                                                          nb::handle data) {
  return docs_to_vocab_ids(data, neural_corpus(self.fitted()).vocabulary);
}
// Checks the array against two things: the documents already converted into a.docs, for the row
// count, and the fitted network, for the width. It relies on the documents standing before it in
// kEmbeddingTransformArgs.
Matrix transform_embeddings_of(const EmbeddingObject& self, const EmbeddingDataArgs& a, const CallSite&,
                               nb::handle h) {
  const ProdldaFit& f = self.fitted();
  PyProgress interrupts;  // the embeddings' checks and copy
  Matrix embeddings = check_doc_embeddings(read_matrix(h, "doc_embeddings", MatrixInput::Embeddings), a.docs.size(),
                                           neural_corpus(f).vocabulary.size(), &interrupts);
  // The embedding width the encoder was built with; fit_embedding records the same number as
  // embedding_dim.
  const std::uint64_t e = f.model.weights.extra_size;
  // A model fitted on 384 columns rejects a 768-column array here, before the encoder pass could
  // read rows of the wrong length. With no documents there are no rows to read, so the width is
  // not compared and an empty array of another width passes.
  if (!a.docs.empty() && embeddings.cols != e)
    throw_value_error(
        fmt("doc_embeddings has {} columns but the model was fitted on {}-column embeddings", embeddings.cols, e));
  return embeddings;
}
// The documents come first because transform_embeddings_of reads a.docs.size().
constexpr EmbeddingDataKeys::Entry kEmbeddingTransformArgs[] = {
    EmbeddingDataKeys::at<&EmbeddingDataArgs::docs, embedding_docs_of>("data", nullptr),
    EmbeddingDataKeys::at<&EmbeddingDataArgs::embeddings, transform_embeddings_of>("doc_embeddings", nullptr)};
const DataKeys kProdldaTransform{
    {"ProdLDA.transform", 1,
     "Held-out topic proportions by one deterministic encoder pass per document; tokens outside the vocabulary "
     "are dropped. Shape (num_docs, num_topics).",
     kNdF64},
    {DataKeys::at<&DataArgs::docs, prodlda_docs_of>("data", nullptr)}};

// The keywords the fits of CombinedTM and ZeroShotTM convert (None: the constructor's), in
// runs that their fit and fit_transform share; the documents convert after the options, the
// embeddings (a row per document) after the corpus's checks.
struct EmbeddingFitArgs {
  Corpus corpus;
  // Stays in the argument object during training: fit_embedding only refers to it, while it moves
  // the corpus out.
  Matrix doc_embeddings;
  std::optional<std::uint64_t> iters;
  std::optional<double> convergence_tol;
};
using EmbeddingKeys = KeywordTable<EmbeddingFitArgs, EmbeddingFitArgs, EmbeddingObject>;
// The same corpus check as ProdLDA's, written again for the embedding classes' own object and
// argument types. Having it as a separate step lets it run before the embeddings are read.
void check_embedding_documents(const EmbeddingObject& self, const EmbeddingFitArgs& a) {
  check_prodlda_corpus(a.corpus, self.settings.num_topics);
}
// The counterpart of transform_embeddings_of for a fit. The row count comes from the corpus, so
// this must run after it is converted. There is no fitted width to compare with yet: the columns
// given here set the width that later transforms must match.
Matrix fit_embeddings_of(const EmbeddingFitArgs& a, const CallSite&, nb::handle h) {
  PyProgress interrupts;  // the embeddings' checks and copy
  Matrix embeddings = check_doc_embeddings(read_matrix(h, "doc_embeddings", MatrixInput::Embeddings),
                                           a.corpus.docs.size(), a.corpus.vocabulary.size(), &interrupts);
  require_columns("doc_embeddings", embeddings.cols);
  return embeddings;
}
// The numbers keep the corpus and its check (1) ahead of the embeddings (2), so a corpus that
// fails its check is reported before a possibly large array is read and copied. The options in
// kEpochs and kTolerance carry no number and convert before both.
constexpr EmbeddingKeys::Entry kDataEmbeddings[] = {
    EmbeddingKeys::at<&EmbeddingFitArgs::corpus, fit_corpus_of>("data", nullptr, 1),
    EmbeddingKeys::check<check_embedding_documents>(1),
    EmbeddingKeys::at<&EmbeddingFitArgs::doc_embeddings, fit_embeddings_of>("doc_embeddings", nullptr, 2)};
// Kept apart from kTolerance because fit_transform takes `iters` but not `convergence_tol`.
constexpr EmbeddingKeys::Entry kEpochs[] = {
    {"iters", "None", EmbeddingKeys::set_opt<&EmbeddingFitArgs::iters, to_u64>, nullptr}};
// Only the `fit` table includes this run. In fit_transform the field stays empty and fit_options
// uses the constructor's value.
constexpr EmbeddingKeys::Entry kTolerance[] = {
    {"convergence_tol", "None", EmbeddingKeys::set_opt<&EmbeddingFitArgs::convergence_tol, to_f64>, nullptr}};

// One text for both classes, which is why it marks the part that holds for CombinedTM alone. The
// two macros at the end are joined to it by literal concatenation, so they must expand to string
// literals.
constexpr const char* kEmbeddingFitDoc =
    "Fit on `data` (a Corpus or a list of token lists) with `doc_embeddings`, a (num_docs, E) dense array, one "
    "row per document in corpus order. The decoder reconstructs the bag of words while the encoder reads the "
    "embedding (CombinedTM: and the bag of words). `iters` is the number of training epochs (default 200); "
    "`convergence_tol`, when given, overrides the constructor value for this run. Returns self."
    MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY;
constexpr const char* kEmbeddingFitTransformDoc =
    "Fit, then return the document-topic proportions of the training documents.";
constexpr const char* kEmbeddingTransformDoc =
    "Held-out topic proportions by one encoder pass per document (no sampling, running batch-norm statistics); "
    "`data` and `doc_embeddings` as in fit. ZeroShotTM reads the embeddings alone, so a multilingual encoder "
    "maps documents of a new language to the trained topics; CombinedTM reads the bag of words as well. Tokens "
    "outside the vocabulary are dropped. Shape (num_docs, num_topics).";

// The tables and texts of CombinedTM and ZeroShotTM.
struct EmbeddingClass {
  const char* name;
  // Chooses what the encoder reads during training. The transform does not pass it again; it hands
  // over the trained model alone.
  EncoderKind kind;
  ModelKind file_kind;
  // Both classes store the same CtmEmbState, so this code is what marks a state as belonging to
  // one encoder or the other. fit_embedding writes it and loading passes the class's own code to
  // ctm_emb_fit_of.
  std::uint8_t encoder_code;
  const NeuralKeys* init;
  // The order of these members and of `transform` is the order in which MEROVA_EMBEDDING_TABLES
  // lists its three tables; reordering one side means reordering the other.
  EmbeddingKeys fit, fit_transform;
  EmbeddingDataKeys transform;
  const char* doc;
};

// Expands to three initialisers separated by commas, so it fits only inside a braced list. `cls`
// must be a string literal, since it is concatenated with the method name: "CombinedTM" gives
// "CombinedTM.fit". A fit runs through all three argument runs, fit_transform through the first
// two.
#define MEROVA_EMBEDDING_TABLES(cls)                                                                 \
  EmbeddingKeys{{cls ".fit", 2, kEmbeddingFitDoc}, {kDataEmbeddings, kEpochs, kTolerance}},          \
      EmbeddingKeys{{cls ".fit_transform", 2, kEmbeddingFitTransformDoc, kNdF64}, {kDataEmbeddings, kEpochs}}, \
      EmbeddingDataKeys{{cls ".transform", 2, kEmbeddingTransformDoc, kNdF64}, {kEmbeddingTransformArgs}}

// The initialisers are matched to EmbeddingClass by position, with the macro filling the three
// tables between the constructor's table and the class text.
const EmbeddingClass kCombined{
    "CombinedTM", EncoderKind::BowAdaptedEmbedding, ModelKind::CombinedTm, kCombinedTmEncoderCode, &kCombinedInit,
    MEROVA_EMBEDDING_TABLES("CombinedTM"),
    "CombinedTM: the ProdLDA network with a document embedding in its encoder input. Each document's "
    "embedding is first passed through a learned linear projection into vocabulary space, then concatenated "
    "with the raw bag-of-words counts, so the first encoder layer has 2V inputs; the decoder reconstructs the "
    "bag of words. The embeddings are document or sentence embeddings, one row per document, not word "
    "embeddings. `fit` takes a Corpus or token lists with one embedding row per document and yields "
    "`topic_word` (topics x words) and `doc_topic` (documents x topics)."};
// Differs from kCombined in its encoder, file kind, code and texts; the argument runs are the
// same, so `data` is required here too: the decoder needs the bag of words in training even though
// the encoder does not.
const EmbeddingClass kZeroShot{
    "ZeroShotTM", EncoderKind::EmbeddingOnly, ModelKind::ZeroShotTm, kZeroShotTmEncoderCode, &kZeroShotInit,
    MEROVA_EMBEDDING_TABLES("ZeroShotTM"),
    "ZeroShotTM: the ProdLDA network whose encoder reads the document embedding only, while the decoder "
    "reconstructs the bag of words. Documents of another language, embedded by a multilingual encoder, are "
    "placed on the topics learned from the training language. The embeddings are document or sentence "
    "embeddings, one row per document, not word embeddings. `fit` takes a Corpus or token lists with one "
    "embedding row per document and yields `topic_word` (topics x words) and `doc_topic` (documents x "
    "topics)."};

// Every type other than PyCombined gets ZeroShotTM's tables, so a third embedding class would need
// its own branch. Both operands are named objects, so the result refers to the table itself and
// not to a temporary.
template <class Py>
const EmbeddingClass& embedding_class() {
  return std::is_same_v<Py, PyCombined> ? kCombined : kZeroShot;
}

// ---- construction ----

// The checks of CombinedTM and ZeroShotTM (the tolerance after alpha) and of ProdLDA, whose
// deprecated em_tol stands in for convergence_tol left at 0 (the tolerance first).
ProdldaSettings construct_embedding(NeuralGiven& g) { return checked_prodlda_settings(g, ToleranceCheck::AfterAlpha); }
// Assigning NeuralGiven to ProdldaSettings copies the settings part and leaves em_tol behind. The
// checks come last, so a tolerance that arrived through em_tol is checked just as one given
// directly.
ProdldaSettings construct_prodlda(NeuralGiven& g) {
  ProdldaSettings s = g;
  if (g.em_tol) {
    // Warns whenever em_tol is passed, also when convergence_tol takes precedence and the value
    // goes unused.
    warn_deprecated("ProdLDA(em_tol=) is deprecated; use convergence_tol= instead");
    // With em_tol=0.01 alone the tolerance becomes 0.01; with convergence_tol=0.001 beside it,
    // 0.001 stays. A convergence_tol written out as 0.0 looks the same as the default, so em_tol
    // replaces that too.
    if (s.convergence_tol == 0.0) s.convergence_tol = *g.em_tol;
  }
  return checked_prodlda_settings(s, ToleranceCheck::First);
}

// ---- fits ----

NeuralFitOptions fit_options(const ProdldaSettings& s, std::optional<std::uint64_t> iters,
                             std::optional<double> convergence_tol) {
  NeuralFitOptions o;
  // Only None selects the default: iters=50 gives 50, and iters=0 is passed on as 0 rather than
  // turned into 200.
  o.epochs = iters.value_or(kDefaultEpochs);
  // The override lives in these options and not in the settings, so it lasts for one run. An
  // object built with 0.01 and fitted with 0.001 goes back to 0.01 at the next fit that gives no
  // tolerance.
  o.convergence_tol = convergence_tol.value_or(s.convergence_tol);
  return o;
}

// Trains with the lock released and returns what a successful fit stores.
ProdldaFit train(Corpus&& corpus, const Matrix& extra, EncoderKind kind, const ProdldaSettings& settings,
                 const NeuralFitOptions& o, Progress& progress) {
  // The lambda works on C++ values alone, which is what allows it to run without the interpreter
  // lock. `corpus` is a named reference, so it is passed on as it is and remains whole for the
  // return below.
  TrainedNetwork model = without_gil([&] { return fit_prodlda_network(corpus, extra, kind, settings, o, progress); });
  std::vector<std::string> names = default_topic_names(settings.num_topics);
  // The corpus is moved only now, after training has read it; the fit keeps it because transforms
  // look up tokens in its vocabulary.
  return ProdldaFit{std::move(model), std::move(corpus), std::move(names)};
}

// Works on a copy of the settings, so training does not read the Python object while the lock is
// released. The state stores that copy, with the constructor's tolerance and not the run's
// override.
ProdldaState fit_prodlda(const PyProdlda& self, ProdldaFitArgs& a) {
  const ProdldaSettings settings = self.settings;
  const NeuralFitOptions o = fit_options(settings, a.iters, a.convergence_tol);
  Corpus corpus = std::move(a.corpus);
  PyProgress& progress = a.progress;
  // The training driver takes a second input for every encoder kind. ProdLDA has none, so it
  // passes a matrix with a row per document and no columns: 1000 documents give 1000 x 0. The size
  // has to be read before the corpus is handed to train.
  const Matrix no_extra(corpus.docs.size(), 0);
  return ProdldaState{train(std::move(corpus), no_extra, EncoderKind::Bow, settings, o, progress), settings};
}

// Serves fit and fit_transform of both classes; the class type matters only for choosing the
// encoder kind and the code. It returns a complete state, so an exception in training leaves the
// caller with no half-filled one.
template <class Py>
CtmEmbState fit_embedding(const Py& self, EmbeddingFitArgs& a) {
  const EmbeddingClass& ec = embedding_class<Py>();
  const ProdldaSettings settings = self.settings;
  const NeuralFitOptions o = fit_options(settings, a.iters, a.convergence_tol);  // fit_transform: no convergence_tol
  Corpus corpus = std::move(a.corpus);
  const Matrix& embeddings = a.doc_embeddings;
  // The embedding tables have no `progress` keyword, so the driver gets a default reporter in
  // place of a converted one.
  PyProgress interrupts;
  // The inner braces fill the part shared with ProdLDA, the fit and its settings; the two fields
  // that only the embedding classes have are set below.
  CtmEmbState state{{train(std::move(corpus), embeddings, ec.kind, settings, o, interrupts), settings}};
  // Read back from the trained weights, so the recorded width agrees with the one
  // transform_embeddings_of compares against.
  state.embedding_dim = state.model.weights.extra_size;
  state.encoder_code = ec.encoder_code;
  return state;
}

// ---- transforms ----

nb::object transform_prodlda(const PyProdlda& self, const DataArgs& a) {
  const ProdldaFit& f = self.fitted();
  const auto& docs = a.docs;
  PyProgress interrupts;
  // The lock is released for the encoder passes alone. rows_to_numpy creates a Python object and
  // must run after the lock is held again, so it stays outside the lambda.
  return rows_to_numpy(without_gil([&] { return infer_doc_topic_bow(f.model, docs, interrupts); }));
}

// Passes both inputs for either class and leaves it to the model to use them. The references point
// into the fitted object and the argument struct, which must both outlive the call.
template <class Py>
nb::object transform_embedding(const Py& self, const EmbeddingDataArgs& a) {
  const ProdldaFit& f = self.fitted();
  const auto& docs = a.docs;
  const Matrix& embeddings = a.embeddings;
  PyProgress interrupts;
  return rows_to_numpy(without_gil([&] { return infer_doc_topic(f.model, docs, embeddings, interrupts); }));
}

// fit_transform returns these proportions as stored by training and makes no new encoder pass. The
// matrix is copied first because the fit is const here and keeps its own for `doc_topic`.
nb::object doc_topic_of(const ProdldaFit& f) { return rows_to_numpy(Matrix(f.model.doc_topic)); }

// ---- registration ----

const char* kFitHistoryDoc =
    "Uniform convergence trace: ``(epoch, elbo)`` pairs, one per epoch.";
const char* kProdldaFitHistoryDoc =
    "Uniform convergence trace: ``(epoch, elbo)`` pairs, one per training epoch, the same as "
    "`bound_history` but indexed.";
const char* kSettingsDoc =
    "The constructor configuration as a JSON-serialisable dict, keyword-named to match ``__init__``, with "
    "`prior` reported as its public string.";
const char* kProdldaSettingsDoc =
    "The constructor configuration as a JSON-serialisable dict, keyword-named to match ``__init__``, with "
    "`prior` reported as its public string. `convergence_tol` is the effective tolerance in force; the "
    "deprecated `em_tol` alias is folded into it and reported as None.";

// Registers one embedding class entirely from its EmbeddingClass entry, so CombinedTM and
// ZeroShotTM cannot drift apart in methods. The class object has to exist before the def_ calls
// add to it.
template <class Py>
void add_embedding_class(nb::module_& m) {
  const EmbeddingClass& ec = embedding_class<Py>();
  auto cls = model_class<Py>(m, ec.name, ec.init->signature(), ec.doc);
  def_init<Py>(cls, *ec.init, construct_embedding);
  def_fit<Py>(cls, ec.fit, fit_embedding<Py>);
  // Uses the same fit function as above; what differs is the table, which lacks convergence_tol,
  // and doc_topic_of, which picks the result to return.
  def_fit_transform<Py>(cls, ec.fit_transform, fit_embedding<Py>, doc_topic_of);
  def_reader<Py>(cls, ec.transform, transform_embedding<Py>);
  // Reports through CombinedTM's table for both classes, which works because kZeroShotInit has the
  // same rows. A keyword added to ZeroShotTM alone would be missing from its settings until this
  // used ec.init.
  def_neural_results<Py>(cls, [](const ProdldaSettings& s) { return kCombinedInit.settings(s); }, kSettingsDoc,
                         kFitHistoryDoc);
  def_save<Py>(cls, ec.file_kind);
  // Settings read from a file go through loaded_prodlda_settings with the same tolerance order as
  // the constructor. The second lambda looks its class entry up again instead of capturing `ec`,
  // so both lambdas stay free of captures.
  def_load_split<Py, CtmEmbState>(
      cls, ec.file_kind,
      [](const CtmEmbState& r) { return loaded_prodlda_settings(r.settings, ToleranceCheck::AfterAlpha); },
      [](CtmEmbState&& state) { return ctm_emb_fit_of(std::move(state), embedding_class<Py>().encoder_code); });
  register_class(m, cls, ec.name);
}

}  // namespace

// Follows the same steps as add_embedding_class, written out because ProdLDA has its own state
// type, argument tables and progress keyword.
void add_class_prodlda(nb::module_& m) {
  auto cls = model_class<PyProdlda>(
      m, "ProdLDA",
      kProdldaInit.signature(),
      "ProdLDA: a neural topic model with a product-of-experts decoder, whose word distribution is "
      "softmax(beta theta) rather than a mixture softmax(beta) theta. An encoder network maps each document's "
      "bag of words to a posterior over topic proportions (amortised inference), trained with minibatch Adam on "
      "the evidence lower bound; batch normalisation and high-momentum Adam keep topics from collapsing. Unlike "
      "ETM, no embeddings are needed."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words) and `doc_topic` (documents "
      "x topics).");
  def_init<PyProdlda>(cls, kProdldaInit, construct_prodlda);
  def_fit<PyProdlda>(cls, kProdldaFit, fit_prodlda);
  def_fit_transform<PyProdlda>(cls, kProdldaFitTransform, fit_prodlda, doc_topic_of);
  def_reader<PyProdlda>(cls, kProdldaTransform, transform_prodlda);
  // Uses ProdLDA's own table, so the reported dict includes em_tol, as None, beside the effective
  // convergence_tol.
  def_neural_results<PyProdlda>(cls, [](const ProdldaSettings& s) { return kProdldaInit.settings(s); },
                                kProdldaSettingsDoc, kProdldaFitHistoryDoc);
  def_save<PyProdlda>(cls, ModelKind::Prodlda);
  // The tolerance is checked first, as in construct_prodlda. No encoder code is passed, since
  // ProdLDA has a state type and file kind to itself.
  def_load_split<PyProdlda, ProdldaState>(
      cls, ModelKind::Prodlda,
      [](const ProdldaState& r) { return loaded_prodlda_settings(r.settings, ToleranceCheck::First); },
      prodlda_fit_of);
  register_class(m, cls, "ProdLDA");
}

void add_class_combined_tm(nb::module_& m) { add_embedding_class<PyCombined>(m); }
void add_class_zero_shot_tm(nb::module_& m) { add_embedding_class<PyZeroShot>(m); }

}  // namespace neural_binding

// These three forward from merova::py to the functions of the same names in neural_binding. The
// qualification is needed: without it each would call itself.
void add_class_prodlda(nb::module_& m) { neural_binding::add_class_prodlda(m); }
void add_class_combined_tm(nb::module_& m) { neural_binding::add_class_combined_tm(m); }
void add_class_zero_shot_tm(nb::module_& m) { neural_binding::add_class_zero_shot_tm(m); }

}  // namespace merova::py
