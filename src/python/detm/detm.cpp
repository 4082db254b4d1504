// DETM, the dynamic embedded topic model: topics as vectors in the caller's word-embedding
// space that drift over time slices, with a per-slice topic prior that drifts with them. The
// constructor checks the settings; fit checks the documents, the time indices and the
// embeddings, then trains with the interpreter lock released; the readers give each slice's
// topic-word matrix, all slices at once, or their mean; save/load use model file 26.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "models/detm/detm_state.hpp"
#include "models/detm/detm_fit.hpp"
#include "models/detm/fit.hpp"
#include "models/dtm/time_slices.hpp"
#include "core/base/retained.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/eta_results.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/neural_results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"

namespace merova::py {

namespace detm_binding {
namespace {

// Pairs the checked settings with the fitted state in one Python object; keyword tables drive the
// calls on it. A table converts arguments into a plain struct in numbered stages, later stages
// reading what earlier ones stored, and a handler then consumes that struct. fit moves its input
// out of the struct into the trainer, and the readers go through fitted() to reach the result.
// Word lists and coherence take a topic view that owns a freshly averaged matrix.
struct PyDetm : ModelObject<DetmSettings, DetmState> {};

using DetmKeys = KeywordTable<DetmSettings, DetmSettings>;
// One table serves three uses: its signature goes into the class, def_init converts arguments
// through the setters, and the `settings` property reads values back through the report functions.
// A new keyword therefore needs both a setter and a report, or the dict will not match the
// constructor. A nullptr default means there is no default text, as for num_topics; grad_clip uses
// set_opt so that None leaves it unset.
const DetmKeys kInit{
    "DETM",
    1,
    {
        {"num_topics", nullptr, DetmKeys::set_count<&DetmSettings::num_topics>,
         DetmKeys::report<&DetmSettings::num_topics>},
        {"delta", "0.005", DetmKeys::set<&DetmSettings::delta, to_f64>, DetmKeys::report<&DetmSettings::delta>},
        {"hidden_size", "800", DetmKeys::set<&DetmSettings::hidden_size, to_u64>,
         DetmKeys::report<&DetmSettings::hidden_size>},
        {"eta_hidden_size", "200", DetmKeys::set<&DetmSettings::eta_hidden_size, to_u64>,
         DetmKeys::report<&DetmSettings::eta_hidden_size>},
        {"eta_nlayers", "3", DetmKeys::set<&DetmSettings::eta_nlayers, to_u64>,
         DetmKeys::report<&DetmSettings::eta_nlayers>},
        {"batch_size", "1000", DetmKeys::set<&DetmSettings::batch_size, to_u64>,
         DetmKeys::report<&DetmSettings::batch_size>},
        {"lr", "0.005", DetmKeys::set<&DetmSettings::lr, to_f64>, DetmKeys::report<&DetmSettings::lr>},
        {"wdecay", "1.2e-6", DetmKeys::set<&DetmSettings::wdecay, to_f64>, DetmKeys::report<&DetmSettings::wdecay>},
        {"grad_clip", "None", DetmKeys::set_opt<&DetmSettings::grad_clip, to_f64>,
         DetmKeys::report<&DetmSettings::grad_clip>},
        {"convergence_tol", "0.0", DetmKeys::set<&DetmSettings::convergence_tol, to_f64>,
         DetmKeys::report<&DetmSettings::convergence_tol>},
        {"seed", "13", DetmKeys::set<&DetmSettings::seed, to_u64>, DetmKeys::report<&DetmSettings::seed>},
    }};
// The keywords fit converts; then, after the time inputs' checks, the documents, their time
// slices, the embeddings with the documents on their vocabulary, and the progress reporter.
struct DetmFitGiven : DetmFitOptions {
  // Filled at stage 2. Both later stages depend on it: the slices need the document count and the
  // training input needs the tokens.
  GivenDocuments documents;
  // Empty until stage 3 and moved from at stage 4, so nothing after fit_input_of may read the
  // slices here.
  std::optional<TimeSlices> slices;
  // Optional because it can only be built once documents, slices, vocabulary and embeddings are
  // all present. fit_detm_object dereferences it without a test, relying on stage 4 having run.
  std::optional<DetmFitInput> input;
  PyProgress progress;
  std::vector<std::string> vocabulary;
  std::optional<std::vector<std::int64_t>> times, timestamps;  // timestamps: another name of times
};
using FitKeys = KeywordTable<DetmFitGiven, DetmFitGiven, PyDetm>;
// Tests whether a list was given, not what it holds: times=[] counts as given and passes here. It
// runs at stage 1, before any document is converted, so a call with both names or neither fails
// early. slices_of relies on it when it picks a list.
void check_one_time_input(const DetmFitGiven& a) {
  if (a.times && a.timestamps) throw_value_error("pass either times= or timestamps=, not both");
  if (!a.times && !a.timestamps) throw_value_error("fit() requires times= (the per-document time-slice index)");
}
// Dereferences timestamps whenever times is absent, which is valid only because
// check_one_time_input has already established that one of them is set. The document count is
// taken from the converted tokens, so this has to follow stage 2.
TimeSlices slices_of(const DetmFitGiven& a) {
  return time_slices(a.times ? *a.times : *a.timestamps, a.documents.tokens.size());
}
// Documents as token lists; a Corpus's own names and labels replace the generated ones.
DetmFitInput fit_input_of(const PyDetm& self, DetmFitGiven& a, const CallSite&, nb::handle word_embeddings) {
  const DetmSettings& s = self.settings;
  GivenDocuments& given = a.documents;
  // Embeddings and corpus come back together because they must share one vocabulary: row i of the
  // matrix belongs to word i. Passing given.corpus lets names and labels survive when the caller
  // supplied a Corpus rather than token lists.
  auto [rho, corpus] =
      embedded_training_corpus(word_embeddings, given.tokens, a.vocabulary, s.num_topics, given.corpus);
  // Everything large is moved, not copied, into the result. Moving *a.slices needs stage 3 to have
  // filled it, and it means this converter can run only once per call.
  return detm_fit_input(std::move(corpus), std::move(rho), std::move(*a.slices), s);
}
// The order of the entries is the order of the keywords; the trailing numbers set the order of
// work. Plain conversions come first, then the time check (1), documents (2), slices (3),
// embeddings (4) and progress (5). So the check on times is listed near the end yet runs before
// `data` is read. Changing a number can make a stage read an optional that is still empty.
const FitKeys kFit{
    {"DETM.fit", 3,
     "Fit on `data` (a Corpus or a list of token lists) with `word_embeddings`, a (V, L) array whose row i is "
     "the embedding of `vocabulary[i]`, and `times` (or its alias `timestamps`), one time-slice index per "
     "document; the slices 0..max must each hold a document. Tokens match vocabulary words exactly; unknown "
     "tokens are dropped. `iters` is the number of epochs; `convergence_tol`, when given, overrides the "
     "constructor value for this run. Reports {\"ll\": bound} once per epoch. Returns self."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&DetmFitGiven::documents, given_documents_of>("data", nullptr, 2),
     FitKeys::at<&DetmFitGiven::input, fit_input_of>("word_embeddings", nullptr, 4),
     {"vocabulary", nullptr, FitKeys::set<&DetmFitGiven::vocabulary, to_string_list>, nullptr},
     {"times", "None", FitKeys::set_opt<&DetmFitGiven::times, to_i64_list>, nullptr},
     {"timestamps", "None", FitKeys::set_opt<&DetmFitGiven::timestamps, to_i64_list>, nullptr},
     {"iters", "100", FitKeys::set<&DetmFitGiven::iters, to_u64>, nullptr},
     {"convergence_tol", "None", FitKeys::set_opt<&DetmFitGiven::convergence_tol, to_f64>, nullptr},
     FitKeys::progress<&DetmFitGiven::progress>(5),
     FitKeys::check<check_one_time_input>(1),
     FitKeys::derived<&DetmFitGiven::slices, slices_of>(3)}};

// The keywords of the per-slice readers.
struct SliceArgs {
  // One struct serves both slice readers, but the table of topic_word_at has an entry for t alone.
  // Its reader must therefore not depend on n, topic or weights; only top_words_at, whose table
  // fills them, may use those.
  std::uint64_t t, n;
  std::optional<std::uint64_t> topic;
  bool weights;
};
using SliceKeys = KeywordTable<SliceArgs, SliceArgs>;
constexpr SliceKeys::Entry kSlice[] = {{"t", nullptr, SliceKeys::set<&SliceArgs::t, to_u64>, nullptr}};
constexpr SliceKeys::Entry kSliceWords[] = {
    {"n", "10", SliceKeys::set<&SliceArgs::n, to_u64>, nullptr},
    {"topic", "None", SliceKeys::set_opt<&SliceArgs::topic, to_u64>, nullptr},
    {"weights", "False", SliceKeys::set<&SliceArgs::weights, to_bool>, nullptr}};
const SliceKeys kTopicWordAt{
    {"DETM.topic_word_at", 1, "The topic-word matrix (num_topics, vocab) of time slice `t`.", kNdF64}, {kSlice}};
// Joins the shared `t` entry with the word-list entries, so the arguments run t, n=10, topic=None,
// weights=False. Changing kSlice alters topic_word_at as well.
const SliceKeys kTopWordsAt{
    {"DETM.top_words_at", 2, "The n highest-weighted words of every topic (or of `topic`) at time slice `t`.",
     "list[list[str]] | list[list[tuple[str, float]]]"},
    {kSlice, kSliceWords}};
const ParamList kTopWords = MEROVA_TOP_WORDS_PARAMS("DETM");
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("DETM");

// ---- construction ----

DetmSettings construct(DetmSettings& s) {
  // The check comes before the return, so settings that make it throw never reach a model object.
  // Later code, fit included, uses the settings without checking them again here.
  check_detm_settings(s);
  return s;
}

// ---- fit ----

DetmState fit_detm_object(const PyDetm& self, DetmFitGiven& keywords) {
  // A copy taken while the interpreter lock is still held, so the training below reads its
  // settings from this frame and not from the Python object, which other threads can reach once
  // the lock is released.
  const DetmSettings s = self.settings;
  DetmFitInput input = std::move(*keywords.input);
  PyProgress& progress = keywords.progress;
  // Inside the lambda the lock is not held, so code called from it must not touch Python objects
  // without taking the lock again. The captured references stay valid because the call returns the
  // state before this frame ends. keywords is passed for its DetmFitOptions part, iters and
  // convergence_tol among it.
  return without_gil([&] { return fit_detm_state(std::move(input), s, keywords, progress); });
}

// ---- reads ----

const Corpus& training_corpus(const DetmModel& m) {
  // A fitted model may have no corpus. Then doc_names and coherence raise this error, while the
  // topic matrices and word lists go on working because they use the model's own vocabulary.
  if (!m.corpus) throw_value_error(kNoCorpus);
  return *m.corpus;
}

// Slice t of beta_over_time as a K x V matrix; "time out of range" past the last slice.
Matrix slice_matrix(const DetmFit& f, std::uint64_t t) {
  // Must come before the offset is computed, since a t past the end would make the copy read
  // outside the array. With num_times = 5 the valid slices are 0 to 4. t is unsigned, so no lower
  // bound is needed.
  if (t >= f.num_times) throw_value_error("time out of range");
  const Array3& b = f.beta_over_time;
  Matrix m(b.d1, b.d2);
  // Slices lie one after another, each d1 * d2 values long. With 2 topics, 3 words and t = 1 the
  // copy starts at value 6 and takes values 6 to 11, which are the second slice's rows in order.
  std::copy_n(b.data.begin() + static_cast<std::ptrdiff_t>(t * b.d1 * b.d2), b.d1 * b.d2, m.data.begin());
  return m;
}

// TopicView holds raw pointers, and the matrix passed in is a temporary, so the view also carries
// the shared pointer that keeps the matrix alive. Without that last member the first pointer would
// dangle on return. The vocabulary and corpus still belong to the model, so a view must not
// outlive the fitted state.
TopicView topic_view(const PyDetm& s, Matrix&& topic_word, bool needs_corpus) {
  const DetmModel& m = s.fitted();
  auto owned = std::make_shared<const Matrix>(std::move(topic_word));
  return TopicView{owned.get(), &m.vocabulary, static_cast<std::size_t>(s.settings.num_topics),
                   needs_corpus ? &training_corpus(m) : nullptr, owned};
}

// Ranks the words of a single slice, unlike top_words, which ranks those of the mean over slices.
// The bound on t is enforced by slice_matrix, before any ranking starts.
nb::object top_words_at(const PyDetm& self, const SliceArgs& a) {
  const DetmModel& m = self.fitted();
  return top_words_result(slice_matrix(m.fit, a.t), m.vocabulary, self.settings.num_topics, a.n, a.topic, a.weights);
}

}  // namespace

void add_class_detm(nb::module_& m) {
  auto cls = model_class<PyDetm>(
      m, "DETM",
      kInit.signature(),
      "DETM: the dynamic embedded topic model. Each topic is a vector in the space of the caller's word "
      "embeddings that drifts over the time slices as a Gaussian random walk, so topic k at slice t is the softmax "
      "over the vocabulary of the word vectors' inner products with alpha[t][k]; a per-slice topic prior eta "
      "drifts with it. A document encoder and an LSTM over the slices amortise the posteriors; all are trained "
      "by minibatch Adam. Outputs: per-slice topic-word matrices (`beta_over_time`, `topic_word_at`), their "
      "mean (`topic_word`), the topic embeddings `alpha`, `eta` and the training documents' `doc_topic`."
      " `fit` takes a Corpus or token lists with word embeddings for a `vocabulary` and one time slice per "
      "document, and yields every slice's topics (`topic_word_over_time`, slices x topics x words), "
      "`topic_word` and `doc_topic`.");
  def_init<PyDetm>(cls, kInit, construct);
  def_fit<PyDetm>(cls, kFit, fit_detm_object);
  def_self<PyDetm>(cls, "__repr__", [](const PyDetm& s) {
    // The state may be dereferenced only when the model is fitted, so this test has to guard
    // num_times. A fitted model prints, for example, DETM(num_topics=20, num_times=5,
    // fitted=true).
    if (s.is_fitted())
      return py_str(fmt("DETM(num_topics={}, num_times={}, fitted=true)", s.settings.num_topics,
                        s.state->num_times));
    return py_str(fmt("DETM(num_topics={}, fitted=false)", s.settings.num_topics));
  });
  // seed and settings have docstrings of their own and the repr shows num_times once fitted, so
  // they stay out of the common bundle; top_words and coherence read a time slice.
  def_common_members<PyDetm>(cls, kInit, nullptr, {}, {.seed = false, .settings = false, .repr = false});
  def_property<PyDetm>(cls, "settings", "dict[str, typing.Any]",
                       "The constructor configuration as a dict, keyword-named to match ``__init__``.",
                       [](const PyDetm& s) { return kInit.settings(s.settings); });
  def_property<PyDetm>(cls, "seed", "int", "The random seed the model was constructed with.",
                       [](const PyDetm& s) { return nb::int_(s.settings.seed); });
  def_property<PyDetm>(cls, "num_times", "int", "The number of time slices T of the fit. Available after fit.",
                       [](const PyDetm& s) { return nb::int_(s.fitted().num_times); });
  def_property<PyDetm>(cls, props::vocabulary, [](const PyDetm& s) { return str_list(s.fitted().vocabulary); });
  def_property<PyDetm>(cls, props::doc_names,
                       [](const PyDetm& s) { return str_list(training_corpus(s.fitted()).doc_names); });
  // The explicit Matrix(...) makes a copy and hands that over, so the array given to Python cannot
  // be a view into the fitted state, and writing to it leaves the model unchanged. eta is read the
  // same way.
  def_property<PyDetm>(cls, "doc_topic", kNdF64,
                       "Topic proportions of the training documents (num_docs, num_topics); rows sum to 1. Available "
                       "after fit.",
                       [](const PyDetm& s) { return rows_to_numpy(Matrix(s.fitted().fit.doc_topic)); });
  def_property<PyDetm>(cls, "eta", kNdF64, "The per-slice topic prior eta (num_times, num_topics). Available after fit.",
                       [](const PyDetm& s) { return rows_to_numpy(Matrix(s.fitted().fit.eta)); });
  def_property<PyDetm>(cls, "alpha", kNdF64,
                       "Topic embeddings (num_times, num_topics, L), in the space of the word embeddings. Available "
                       "after fit.",
                       [](const PyDetm& s) { return to_numpy(s.fitted().fit.alpha); });
  def_property<PyDetm>(cls, "bound", "float", "The bound of the last epoch (NaN when none ran). Available after fit.",
                       [](const PyDetm& s) { return nb::float_(s.fitted().fit.bound); });
  // Both names read the one `converged` flag, so they cannot disagree. The lambda does not capture
  // the loop variable, which keeps it free of state.
  for (const char* name : {"converged", "early_stopped"})
    def_property<PyDetm>(cls, name, "bool", "True only if the fit stopped early on `convergence_tol`.",
                         [](const PyDetm& s) { return nb::bool_(s.fitted().fit.converged); });
  def_property<PyDetm>(cls, "fit_history", "list[tuple[int, float]]",
                       "``(epoch, bound)`` pairs, numbered from 1 (empty after `load`). Available after fit.",
                       [](const PyDetm& s) { return numbered_history(s.fitted().fit.fit_history); });
  // The mean is not stored: each read averages all slices again. Callers that need it repeatedly
  // should keep the array.
  def_property<PyDetm>(cls, "topic_word", kNdF64,
                       "The time-averaged topic-word matrix (num_topics, vocab). Available after fit.",
                       [](const PyDetm& s) { return to_numpy(detm_mean_topic_word(s.fitted().fit)); });
  for (const char* name : {"beta_over_time", "topic_word_over_time"})
    def_property<PyDetm>(cls, name, kNdF64, "Per-slice topic-word matrices (num_times, num_topics, vocab).",
                         [](const PyDetm& s) { return to_numpy(s.fitted().fit.beta_over_time); });
  def_reader<PyDetm>(cls, kTopicWordAt, [](const PyDetm& self, const SliceArgs& a) -> nb::object {
    return to_numpy(slice_matrix(self.fitted().fit, a.t));
  });
  def_reader<PyDetm>(cls, kTopWordsAt, top_words_at);
  // Passes false for needs_corpus, so the word lists work on a model without its training corpus.
  def_top_words<PyDetm>(cls, kTopWords, [](const PyDetm& s) {
    return topic_view(s, detm_mean_topic_word(s.fitted().fit), false);
  });
  // Coherence is scored against documents, so it asks for the corpus and raises the no-corpus
  // error when there is none, although the matrix is the same mean that top_words uses.
  def_coherence<PyDetm>(cls, kCoherence, [](const PyDetm& s) {
    return topic_view(s, detm_mean_topic_word(s.fitted().fit), true);
  });
  def_save<PyDetm>(cls, ModelKind::Detm);
  def_load_whole<PyDetm, DetmState>(cls, ModelKind::Detm, detm_fit_of);
  register_class(m, cls, "DETM");
}

}  // namespace detm_binding

// The qualified name matters: an unqualified call here would find this function itself and recurse
// without end.
void add_class_detm(nb::module_& m) { detm_binding::add_class_detm(m); }

}  // namespace merova::py
