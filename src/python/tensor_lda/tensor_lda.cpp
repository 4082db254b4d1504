// The TensorLDA class (experimental): LDA by the method of moments, fitted in one call or from
// a stream of batches (partial_fit, then finalize), with transform by variational inference
// over the fixed factors, top words, coherence and model files.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/lookup.hpp"
#include "core/modelfile/archive.hpp"
#include "models/tensor_lda/tensor_fit.hpp"
#include "models/tensor_lda/tensor_state.hpp"
#include "models/tensor_lda/tensor_stream.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/experimental.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace tensor_lda_binding {
namespace {

// Shared by the constructor table, the experimental gate, the class, its loader and the registry.
// The method tables below spell the name out in their own strings, so a rename has to touch those
// too.
constexpr const char* kName = "TensorLDA";

// A stream in progress: the accumulator and the vocabulary its first batch fixed.
struct TensorStream {
  // Built for a fixed vocabulary size, advanced by each partial_fit and turned into topics by
  // finalize.
  TensorStreamState state;
  // A word's position is its id in every batch, so the order must not change while the stream is
  // open.
  std::vector<std::string> vocabulary;
};

// `state` is the fit result with the names and the corpus a fit (or a file) gave it; the
// object also keeps an open stream.
struct PyTensor : ModelObject<TensorSettings, TensorLdaState> {
  // Filled by the first successful partial_fit, and emptied by a completed fit or finalize.
  std::optional<TensorStream> stream;
};

using TensorKeys = KeywordTable<TensorSettings, TensorSettings>;
// The settings struct takes both the given and the checked role here, as no keyword needs a
// separate raw form. `n_eigenvec` stays optional, and open_stream asks `whiten_rank()` for the
// rank in effect.
const TensorKeys kInit{
    kName,
    1,
    {
        {"num_topics", nullptr, TensorKeys::set<&TensorSettings::num_topics, to_u64>,
         TensorKeys::report<&TensorSettings::num_topics>},
        {"alpha_0", "1.0", TensorKeys::set<&TensorSettings::alpha_0, to_f64>,
         TensorKeys::report<&TensorSettings::alpha_0>},
        {"n_iter_train", "100", TensorKeys::set<&TensorSettings::n_iter_train, to_u64>,
         TensorKeys::report<&TensorSettings::n_iter_train>},
        {"n_iter_test", "30", TensorKeys::set<&TensorSettings::n_iter_test, to_u64>,
         TensorKeys::report<&TensorSettings::n_iter_test>},
        {"learning_rate", "0.01", TensorKeys::set<&TensorSettings::learning_rate, to_f64>,
         TensorKeys::report<&TensorSettings::learning_rate>},
        {"batch_size", "10", TensorKeys::set<&TensorSettings::batch_size, to_u64>,
         TensorKeys::report<&TensorSettings::batch_size>},
        {"smoothing", "0.01", TensorKeys::set<&TensorSettings::smoothing, to_f64>,
         TensorKeys::report<&TensorSettings::smoothing>},
        {"theta", "1.0", TensorKeys::set<&TensorSettings::theta, to_f64>, TensorKeys::report<&TensorSettings::theta>},
        {"n_eigenvec", "None", TensorKeys::set_opt<&TensorSettings::n_eigenvec, to_u64>,
         TensorKeys::report<&TensorSettings::n_eigenvec>},
        {"pca_batch_size", "128", TensorKeys::set<&TensorSettings::pca_batch_size, to_u64>,
         TensorKeys::report<&TensorSettings::pca_batch_size>},
        {"seed", "13", TensorKeys::set<&TensorSettings::seed, to_u64>, TensorKeys::report<&TensorSettings::seed>},
    }};
// The arguments of fit as converted: `iters`, then the documents, then their check against the
// settings, then the progress reporter.
struct TensorFitArgs {
  // Needed twice: first to derive `input`, then as the corpus kept in the fitted state.
  Corpus corpus;
  // None stands for the model's `n_iter_train`.
  std::optional<std::uint64_t> iters;
  // Optional because it can be built only once the corpus is there. fit dereferences it without a
  // test, so the derived step of kFit must have run.
  std::optional<TensorFitInput> input;
  PyProgress progress;
};
using FitKeys = KeywordTable<TensorFitArgs, TensorFitArgs, PyTensor>;
TensorFitInput fit_input_of(const PyTensor& self, const TensorFitArgs& a) {
  return tensor_fit_input(a.corpus, self.settings);
}
// The stages run in the order `iters` (no number), documents (1), derived input (2), progress (3).
// Moving the derived input ahead of the documents would build it from an empty corpus.
const FitKeys kFit{{"TensorLDA.fit", 1, "Fit on a Corpus or a list of token lists; returns self."},
                   {FitKeys::at<&TensorFitArgs::corpus, corpus_of>("data", nullptr, 1),
                    {"iters", "None", FitKeys::set_opt<&TensorFitArgs::iters, to_u64>, nullptr},
                    FitKeys::progress<&TensorFitArgs::progress>(3),
                    FitKeys::derived<&TensorFitArgs::input, fit_input_of>(2)}};
// The batch is read once the object is known to stream.
struct PartialFitArgs {
  // Kept unconverted, so that a call on a finalized model fails before its documents are read.
  nb::object data;
  std::int64_t batch_index;
  // Read only by the call that opens a stream; once one is open, its own vocabulary applies.
  std::optional<std::vector<std::string>> vocabulary;
};
using PartialFitKeys = KeywordTable<PartialFitArgs, PartialFitArgs>;
const PartialFitKeys kPartialFit{
    {"TensorLDA.partial_fit", 2,
     "Stream one batch: its first sighting builds the whitening, later sightings of the same batch_index train "
     "the factors.",
     "None"},
    {{"data", nullptr, PartialFitKeys::keep<&PartialFitArgs::data>, nullptr},
     {"batch_index", nullptr, PartialFitKeys::set<&PartialFitArgs::batch_index, to_i64>, nullptr},
     {"vocabulary", "None", PartialFitKeys::set_opt<&PartialFitArgs::vocabulary, to_string_list>, nullptr}}};
const MethodKeys kFinalize{
    {"TensorLDA.finalize", 0, "End a stream: unwhiten the streamed factors into topics.", "None"},
    std::initializer_list<MethodKeys::Entry>{}};
// The documents are read once the fit is checked.
struct TransformArgs {
  std::vector<SparseDoc> counts;
  std::optional<std::uint64_t> seed;  // None: the model's
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PyTensor>;
// Declared ahead because kTransform takes it as a template argument, while its body needs helpers
// defined further down.
std::vector<SparseDoc> counts_of(const PyTensor& self, const CallSite&, nb::handle data);
const TransformKeys kTransform{
    {"TensorLDA.transform", 1, "Topic proportions of new documents with the fitted factors held fixed.", kNdF64},
    {TransformKeys::at<&TransformArgs::counts, counts_of>("data", nullptr, 1),
     {"seed", "None", TransformKeys::set_opt<&TransformArgs::seed, to_u64>, nullptr}}};
const ParamList kTopWords = MEROVA_TOP_WORDS_PARAMS("TensorLDA");
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("TensorLDA");

// The experimental gate comes first, so it is reported ahead of any invalid setting.
TensorSettings construct(TensorSettings& s) {
  require_experimental(kName);
  return checked_tensor_settings(s);
}

// Each document's counts (its tokens sorted); polls for Ctrl-C as it goes (a document each of
// millions takes seconds in all).
std::vector<SparseDoc> sparse_docs(const std::vector<std::vector<std::uint32_t>>& ids) {
  PyProgress interrupts;
  PollBudget polls(interrupts);
  std::vector<SparseDoc> out;
  out.reserve(ids.size());
  for (const auto& doc : ids) {
    // The charge grows with the document, and the flat 16 makes empty documents count as well. A
    // document of 100 tokens spends 16 * 100 + 16 = 1616.
    polls.spend(16 * doc.size() + 16);
    out.push_back(sparse_doc_from_tokens(doc));
  }
  return out;
}

// What the results (fit or file) come with: the stored names, or the corpus the vocabulary
// members read ("not fitted" when a file kept none).
const Corpus& retained_corpus(const PyTensor& self) {
  // Two conditions are checked in turn: the model has a state, and that state has a corpus.
  // Callers below rely on this before they dereference `self.state`.
  return fitted_part(self.fitted().corpus);
}

// Runs the whole decomposition on the derived input and returns the state; of the object itself it
// changes only the open stream.
TensorLdaState fit(PyTensor& self, TensorFitArgs& a) {
  const std::optional<std::uint64_t>& iters = a.iters;
  Corpus& corpus = a.corpus;
  const TensorSettings settings = self.settings;
  const TensorFitInput& input = *a.input;
  PyProgress& progress = a.progress;
  // With the default settings None gives 100 epochs, while `iters=5` gives 5.
  const std::uint64_t epochs = iters.value_or(settings.n_iter_train);
  TensorFitResult result = without_gil([&] { return fit_tensor_lda(input, settings, epochs, progress); });
  // Placed after the run, so a fit that throws leaves an open stream as it was, and one that
  // succeeds discards it.
  self.stream.reset();
  // The corpus is moved only now, after the fit has finished with the input derived from it.
  return TensorLdaState{std::move(result), settings, true, default_topic_names(settings.num_topics), std::move(corpus)};
}

// The stream a first batch opens: the given vocabulary, or the batch's distinct tokens in
// byte order.
TensorStream open_stream(const TensorSettings& settings, const TokenLists& docs,
                         std::optional<std::vector<std::string>> vocabulary) {
  std::vector<std::string> words;
  if (vocabulary) {
    if (vocabulary->empty()) throw_value_error("vocabulary must be non-empty");
    // The set holds views into the strings of `*vocabulary`, which therefore has to stay in place
    // until the loop ends. A repeated word would otherwise own two ids.
    std::unordered_set<std::string_view> seen;
    for (const std::string& w : *vocabulary)
      if (!seen.insert(w).second) throw_value_error("vocabulary must not contain duplicate words");
    // The caller's order is kept, so the first word given gets id 0.
    words = std::move(*vocabulary);
  } else {
    // Collects every token with its repeats: [["b", "a"], ["b"]] gives b, a, b, which sorts to a,
    // b, b and shrinks to a, b with ids 0 and 1.
    for (const auto& doc : docs) words.insert(words.end(), doc.begin(), doc.end());
    std::sort(words.begin(), words.end());
    // std::unique drops only adjacent repeats, so it depends on the sort above.
    words.erase(std::unique(words.begin(), words.end()), words.end());
  }
  const std::uint64_t V = words.size();
  // With num_topics = 10 and a first batch of 8 distinct words the stream is refused. As the
  // vocabulary never grows later, a small first batch needs an explicit `vocabulary`.
  if (V < settings.num_topics) throw_value_error("vocabulary must have at least num_topics words");
  if (settings.whiten_rank() > V)
    throw_value_error(fmt("whitening rank n_eigenvec={} cannot exceed vocabulary size {}", settings.whiten_rank(), V));
  // `V` was taken before the words are moved, and the accumulator and the word list must agree on
  // that size.
  return TensorStream{new_tensor_stream_state(settings, V), std::move(words)};
}

// Validates and converts the whole batch before touching the accumulator. The first call builds
// its stream in a local, later calls work on the stored one.
nb::object partial_fit(PyTensor& self, PartialFitArgs& a) {
  // This also covers a model fitted in one call, not just a finalized stream.
  if (self.is_fitted()) throw_runtime_error("model is already finalized; construct a new TensorLDA to stream again");
  const TokenLists docs = token_lists_arg(a.data, "partial_fit");
  // Checked before a stream is opened, so an empty first batch cannot fix an empty vocabulary.
  if (docs.empty()) throw_value_error("partial_fit() got an empty batch");
  std::optional<TensorStream> fresh;
  if (!self.stream) fresh = open_stream(self.settings, docs, std::move(a.vocabulary));
  // Both cases share the code below through this reference, which points into `fresh` on a first
  // call and must not be used once `fresh` has been moved.
  TensorStream& stream = fresh ? *fresh : *self.stream;
  // Ids come from the stream's vocabulary rather than the batch's own, so a word has the same id
  // in every batch.
  const std::vector<SparseDoc> batch = sparse_docs(docs_to_ids(docs, stream.vocabulary, TokenLookup::Exact));
  // The accumulator changes only when the call succeeds; a new stream is kept only then.
  without_gil([&] { stream_tensor_batch(stream.state, batch, a.batch_index); });
  // Reached only when the batch was accepted. Had a first batch failed, the object would still
  // have no stream, and the next call could choose another vocabulary.
  if (fresh) self.stream = std::move(fresh);
  return nb::none();
}

// Converts the accumulated stream into the same kind of state that fit produces, but with a corpus
// that has a vocabulary and no documents.
nb::object finalize(PyTensor& self, const NoKeywords&) {
  if (!self.stream) throw_runtime_error("no streamed batches; call partial_fit() before finalize()");
  // If this throws, the stream is still attached, because it is reset only at the end.
  TensorFitResult result = without_gil([&] { return finalize_tensor_stream(self.stream->state); });
  Corpus corpus;
  corpus.vocabulary = std::move(self.stream->vocabulary);
  // The size is read from `corpus.vocabulary`, as the stream's copy has just been moved away. The
  // counts are zeros with one entry per word, so their lengths still match the vocabulary.
  corpus.doc_freqs.assign(corpus.vocabulary.size(), 0);
  corpus.word_counts.assign(corpus.vocabulary.size(), 0);
  self.state = TensorLdaState{std::move(result), self.settings, true, default_topic_names(self.settings.num_topics),
                              std::move(corpus)};
  // From here on partial_fit is refused because the model is fitted, and a second finalize because
  // no stream is open.
  self.stream.reset();
  return nb::none();
}

// Uses the retained vocabulary, so the word ids match the rows of the fitted factors.
std::vector<SparseDoc> counts_of(const PyTensor& self, const CallSite&, nb::handle data) {
  return sparse_docs(docs_to_vocab_ids(data, retained_corpus(self).vocabulary, TokenLookup::Exact,
                                       "expected a Corpus or a list of token lists (list[list[str]])"));
}

nb::object transform(const PyTensor& self, const TransformArgs& a) {
  // A given seed overrides the model's for this call alone; without one, calls repeat with the
  // constructor's seed.
  const std::uint64_t seed = a.seed.value_or(self.settings.seed);
  const std::vector<std::string>& vocabulary = retained_corpus(self).vocabulary;
  // Dereferenced only after retained_corpus above has established that the model is fitted.
  const TensorFitResult& f = *self.state;
  const std::vector<SparseDoc>& counts = a.counts;
  const std::uint64_t n_iter = self.settings.n_iter_test;
  PyProgress interrupts;  // no reporter: polls for Ctrl-C
  Matrix theta = without_gil([&] {
    return infer_tensor_doc_topic(counts, f.unwhitened_raw, f.weights, f.num_topics, vocabulary.size(), n_iter,
                                  seed, interrupts);
  });
  // A result without rows could still carry a column count, so it is replaced by a default matrix.
  if (theta.rows == 0) theta = Matrix();  // an empty list of documents gives shape (0, 0)
  return to_numpy(std::move(theta));
}

// Works for fitted and streamed models alike, since both keep a vocabulary. The pointers refer to
// the object's state and last only as long as it does.
TopicView topic_view(const PyTensor& self) {
  const Corpus& c = retained_corpus(self);
  const TensorFitResult& f = *self.state;
  return TopicView{&f.topic_word, &c.vocabulary, static_cast<std::size_t>(f.num_topics), &c};
}

TopicView coherence_view(const PyTensor& self) {
  TopicView v = topic_view(self);
  // finalize leaves `docs` empty, which is how a streamed model is recognised here.
  if (v.corpus->docs.empty())
    throw_runtime_error(
        "coherence is unavailable for a streamed (partial_fit) model; it needs the training documents, which "
        "streaming does not retain");
  return v;
}

}  // namespace

void add_class_tensor_lda(nb::module_& m) {
  auto cls = model_class<PyTensor>(
      m, kName,
      kInit.signature(),
      "Experimental tensor (method-of-moments) LDA: the centred word counts are whitened against their second "
      "moment and the whitened third moment is decomposed into num_topics factors by stochastic gradient steps. "
      "Fit in one call with `fit`, or from a stream of batches with `partial_fit` and then `finalize`.");
  def_init<PyTensor>(cls, kInit, construct);
  def_fit<PyTensor>(cls, kFit, fit);
  def_writer<PyTensor>(cls, kPartialFit, partial_fit);
  def_writer<PyTensor>(cls, kFinalize, finalize);
  def_reader<PyTensor>(cls, kTransform, transform);

  // ---- properties ----
  // The common members but the repr (the class shows none of its own), top_words and coherence
  // (declared below).
  def_common_members<PyTensor>(cls, kInit, nullptr, {}, {.repr = false});
  // A constant that ignores the object, so it reads the same before and after a fit.
  def_property<PyTensor>(cls, props::model_family, [](const PyTensor&) { return std::string("none"); });
  def_converged<PyTensor>(cls, [](const PyTensor& s) { return s.fitted().converged; });
  def_property<PyTensor>(cls, props::topic_word,
                         [](const PyTensor& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyTensor>(cls, props::doc_topic, [](const PyTensor& s) {
    const Matrix& dt = s.fitted().doc_topic;
    // A stream keeps no per-document proportions, so zero rows select an AttributeError that
    // points to transform.
    if (dt.rows == 0)
      throw Error(ErrorKind::AttributeError,
                  "doc_topic is unavailable for a streamed (partial_fit) model; call transform(docs) to infer "
                  "document topics");
    return to_numpy(dt);
  });
  def_property<PyTensor>(cls, "weights", kNdF64,
                         "The fitted Dirichlet weight of every topic (summing to alpha_0), one value per topic. "
                         "Available after fit.",
                         [](const PyTensor& s) { return to_numpy(s.fitted().weights); });
  def_property<PyTensor>(cls, props::fit_history,
                         [](const PyTensor& s) { return history_list(s.fitted().fit_history); });
  def_property<PyTensor>(cls, "unwhitened_raw", kNdF64,
                         "The unwhitened factors before normalisation, words x topics. Available after fit.",
                         [](const PyTensor& s) {
                           // retained_corpus comes first because it checks the state that the next
                           // two lines dereference directly.
                           const std::size_t V = retained_corpus(s).vocabulary.size();
                           const std::size_t K = s.state->num_topics;
                           const std::vector<double>& raw = s.state->unwhitened_raw;
                           // The array is built from a bare pointer with shape (V, K), so a
                           // shorter buffer would be read past its end. For 5000 words and 10
                           // topics it must hold 50,000 values.
                           ensure(raw.size() == V * K, "unwhitened_raw holds V x K values");  // load checks the shapes
                           return new_numpy_array(raw.data(), {V, K});
                         });
  def_property<PyTensor>(cls, props::vocabulary,
                         [](const PyTensor& s) { return str_list(retained_corpus(s).vocabulary); });
  // Empty after a streamed fit, as finalize stores no document names.
  def_property<PyTensor>(cls, props::doc_names,
                         [](const PyTensor& s) { return str_list(retained_corpus(s).doc_names); });

  // ---- top words, coherence ----
  def_top_words<PyTensor>(cls, kTopWords, topic_view);
  // Takes the stricter view, which demands documents, whereas top words need only the topics and
  // the vocabulary.
  def_coherence<PyTensor>(cls, kCoherence, coherence_view);

  // ---- files ----
  def_save<PyTensor>(cls, ModelKind::TensorLda);
  // The file record is a TensorLdaState, split on loading into the settings and the fit result. An
  // open stream belongs to PyTensor and has no place in that record.
  def_load_record<PyTensor, TensorLdaState>(
      cls, ModelKind::TensorLda,
      split_record<PyTensor, TensorLdaState>(record_settings, tensor_fit_of),
      true, kName, "Load a model saved with `save` (always a TensorLDA).");

  register_class(m, cls, kName);
}

}  // namespace tensor_lda_binding

// Qualified with the inner namespace, since the plain name would call this function again.
void add_class_tensor_lda(nb::module_& m) { tensor_lda_binding::add_class_tensor_lda(m); }

}  // namespace merova::py
