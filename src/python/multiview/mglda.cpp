// The MGLDA class: multi-grain LDA over sentence-segmented documents. The constructor checks
// the sizes and priors, fit reads documents of sentences of tokens and runs the multi-grain
// sampler with the interpreter lock released, the properties read the fitted record, and
// save/load use the model file of kind 50.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/random/seed.hpp"
#include "models/multiview/mglda_sampler.hpp"
#include "models/multiview/mglda_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace mglda_binding {
namespace {

// Everything below reads the constructor's values through `settings` and the results through
// `fitted()`, so a member that touches only `settings` works before a fit.
struct PyMgLda : ModelObject<MgLdaSettings, MgLdaState> {};

using MgLdaKeys = KeywordTable<MgLdaSettings, MgLdaSettings>;
// The two topic counts have nullptr where the other keywords have default text, so the caller has
// to supply them. Each entry names the same field twice, once to set it and once to report it. A
// new setting needs both, with the converter that matches its type.
const MgLdaKeys kInit{
    "MGLDA",
    2,
    {
        {"num_global_topics", nullptr, MgLdaKeys::set<&MgLdaSettings::num_global_topics, to_u64>,
         MgLdaKeys::report<&MgLdaSettings::num_global_topics>},
        {"num_local_topics", nullptr, MgLdaKeys::set<&MgLdaSettings::num_local_topics, to_u64>,
         MgLdaKeys::report<&MgLdaSettings::num_local_topics>},
        {"window", "3", MgLdaKeys::set<&MgLdaSettings::window, to_u64>, MgLdaKeys::report<&MgLdaSettings::window>},
        {"alpha_global", "0.1", MgLdaKeys::set<&MgLdaSettings::alpha_global, to_f64>,
         MgLdaKeys::report<&MgLdaSettings::alpha_global>},
        {"alpha_local", "0.1", MgLdaKeys::set<&MgLdaSettings::alpha_local, to_f64>,
         MgLdaKeys::report<&MgLdaSettings::alpha_local>},
        {"alpha_mix_global", "0.1", MgLdaKeys::set<&MgLdaSettings::alpha_mix_global, to_f64>,
         MgLdaKeys::report<&MgLdaSettings::alpha_mix_global>},
        {"alpha_mix_local", "0.1", MgLdaKeys::set<&MgLdaSettings::alpha_mix_local, to_f64>,
         MgLdaKeys::report<&MgLdaSettings::alpha_mix_local>},
        {"beta_global", "0.01", MgLdaKeys::set<&MgLdaSettings::beta_global, to_f64>,
         MgLdaKeys::report<&MgLdaSettings::beta_global>},
        {"beta_local", "0.01", MgLdaKeys::set<&MgLdaSettings::beta_local, to_f64>,
         MgLdaKeys::report<&MgLdaSettings::beta_local>},
        {"gamma", "0.1", MgLdaKeys::set<&MgLdaSettings::gamma, to_f64>, MgLdaKeys::report<&MgLdaSettings::gamma>},
        {"seed", "13", MgLdaKeys::set<&MgLdaSettings::seed, to_u64>, MgLdaKeys::report<&MgLdaSettings::seed>},
    }};
// Runs after the table has converted the keywords, so the checks see the complete record and can
// compare fields with each other.
MgLdaSettings construct(MgLdaSettings& s) { return checked_mglda_settings(s); }

// ---- input: documents -> sentences -> tokens --------------------------------------------

// The tokens of every document, its sentences concatenated, with each sentence's number of
// non-empty tokens (the builder skips empty ones, so these split a corpus document back into
// its sentences).
struct SentenceInput {
  // Empty strings are still stored here, although the sizes leave them out. The sentences ["a",
  // "", "b"] and ["c"] give the tokens a, "", b, c and the sizes 2, 1.
  std::vector<std::vector<std::string>> tokens;
  // Parallel to `tokens`, one list per document. A sentence without any non-empty token keeps its
  // place as a 0.
  std::vector<std::vector<std::uint32_t>> sentence_sizes;
};

// A failed C API call leaves a Python exception pending. It is cleared first so that the
// ValueError raised here, with its message about the expected shape, is the one the caller sees.
[[noreturn]] void input_error(const char* message) {
  PyErr_Clear();
  throw_value_error(message);
}

constexpr const char* kSentenceError = "each sentence must be a list of token strings";

// Appends the sentence's tokens to the document's flat list and exactly one count to `sizes`. The
// caller relies on that count being there when it charges the poll budget.
void read_sentence(nb::handle sentence, std::vector<std::string>& tokens, std::vector<std::uint32_t>& sizes) {
  PyObject* s = sentence.ptr();
  // A str is itself a sequence of one-character strs, so without this test "cat" would pass as the
  // tokens c, a, t. A flat list[list[str]] arrives here in just that form, each token standing
  // where a sentence belongs.
  if (PyUnicode_Check(s))
    throw_value_error(
        "each sentence must be a list of token strings, not a string \xe2\x80\x94 MGLDA input is "
        "list[list[list[str]]] (doc -> sentences -> tokens); a flat list[list[str]] is not accepted");
  if (!PySequence_Check(s)) input_error(kSentenceError);
  const Py_ssize_t n = PySequence_Size(s);
  // PySequence_Size reports failure as -1 with an exception pending, which input_error then
  // replaces.
  if (n < 0) input_error(kSentenceError);
  std::uint32_t kept = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, so it is stolen and released on each pass. It is
    // null when the lookup fails, for example if the list shrank meanwhile, so validity has to be
    // tested before the type.
    nb::object item = nb::steal(PySequence_GetItem(s, i));
    if (!item.is_valid() || !PyUnicode_Check(item.ptr())) input_error(kSentenceError);
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the string object and lives only as long as `item`, hence the
    // copy into `tokens`. Passing the size keeps tokens with embedded NUL characters whole. The
    // call fails on text that has no UTF-8 form, such as a lone surrogate.
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (!data) input_error(kSentenceError);
    // This must match the builder's rule for skipping tokens. If the two differ, the sizes no
    // longer add up and split_sentences stops the fit.
    if (size > 0) ++kept;
    tokens.emplace_back(data, static_cast<std::size_t>(size));
  }
  // Pushed even when it is 0, so later sentences keep their positions.
  sizes.push_back(kept);
}

// Documents, and the sentences within a document, are walked by iterator, so generators work and
// are consumed once. A sentence itself must be a sequence with a length. An empty document is
// accepted, but an input with no documents is not.
SentenceInput read_sentence_docs(nb::handle data) {
  nb::object docs = nb::steal(PyObject_GetIter(data.ptr()));
  if (!docs.is_valid())
    input_error("fit() expects sentence-segmented docs: list[list[list[str]]] (documents -> sentences -> tokens)");
  SentenceInput in;
  PyProgress interrupts;  // the lock is held throughout a long read
  PollBudget polls(interrupts);
  for (;;) {
    nb::object doc = nb::steal(PyIter_Next(docs.ptr()));
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // tells them apart. Without the check, a generator that raises halfway would look like a
    // shorter input.
    if (!doc.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();  // raised by the iteration itself
      break;
    }
    // A str is iterable too, so it would otherwise get as far as read_sentence and be reported as
    // a bad sentence instead of a bad document.
    if (PyUnicode_Check(doc.ptr())) throw_value_error("each document must be a list of sentences, not a string");
    nb::object sentences = nb::steal(PyObject_GetIter(doc.ptr()));
    if (!sentences.is_valid()) input_error("each document must be a list of sentences (list of tokens)");
    // Both lists grow together, once per document, which keeps them parallel. The references stay
    // valid through the inner loop because the outer vectors are not extended until the next
    // document.
    std::vector<std::string>& tokens = in.tokens.emplace_back();
    std::vector<std::uint32_t>& sizes = in.sentence_sizes.emplace_back();
    for (;;) {
      nb::object sentence = nb::steal(PyIter_Next(sentences.ptr()));
      if (!sentence.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        break;
      }
      read_sentence(sentence, tokens, sizes);
      // The cost grows with the sentence's non-empty tokens. The extra 1 makes a long run of empty
      // sentences use up budget as well.
      polls.spend(kPyObjectPollUnits * (sizes.back() + 1));
    }
  }
  if (in.tokens.empty()) throw_value_error("no documents provided");
  return in;
}

// Adapter for the keyword table, whose converters also receive the argument's name; the messages
// here don't use it.
SentenceInput sentence_docs(std::string_view, nb::handle data) { return read_sentence_docs(data); }

// The corpus of a fit and its documents cut back into their sentences.
struct SentenceCorpus {
  Corpus corpus;
  std::vector<SentenceDoc> docs;
};

// The arguments of fit as converted: iters, then the documents, then their corpus, then the
// progress reporter.
struct MgLdaFitArgs {
  // sentence_corpus moves the tokens out of this, so once the corpus is built only
  // `sentence_sizes` still holds its data.
  SentenceInput input;
  std::uint64_t iters;
  SentenceCorpus built;
  PyProgress progress;
};
// Declared ahead of its body because kFit names it as the step that fills `built`.
SentenceCorpus sentence_corpus(MgLdaFitArgs& a);
using FitKeys = KeywordTable<MgLdaFitArgs, MgLdaFitArgs>;
// The closing numbers give the conversion order described above: `iters` has none, `data` has 1,
// `built` 2 and `progress` 3. `built` is computed from `input`, so it must keep a higher number
// than `data`.
const FitKeys kFit{
    {"MGLDA.fit", 1, "Fit on sentence-segmented documents (documents -> sentences -> tokens); returns self."},
    {{"data", nullptr, FitKeys::set<&MgLdaFitArgs::input, sentence_docs>, nullptr, 1},
     {"iters", "1000", FitKeys::set<&MgLdaFitArgs::iters, to_u64>, nullptr},
     FitKeys::progress<&MgLdaFitArgs::progress>(3),
     FitKeys::derived<&MgLdaFitArgs::built, sentence_corpus>(2)}};

// Each corpus document cut back into its sentences.
std::vector<SentenceDoc> split_sentences(const Corpus& corpus, const std::vector<std::vector<std::uint32_t>>& sizes) {
  // The documents are matched by index alone, so the builder has to keep even those left with no
  // tokens.
  ensure(corpus.docs.size() == sizes.size(), "MGLDA: the builder dropped a document");
  std::vector<SentenceDoc> docs(sizes.size());
  PyProgress interrupts;  // a long corpus stays stoppable
  PollBudget polls(interrupts);
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    // Charged by tokens and by sentences, since a document may have many empty sentences. The
    // final 1 covers a document with neither.
    polls.spend(4 * corpus.docs[d].size() + 16 * sizes[d].size() + 1);
    const std::vector<std::uint32_t>& ids = corpus.docs[d];
    // `at` is the start of the next sentence in the document's ids. For 3 ids and the sizes 2, 0,
    // 1 the slices are [0, 2), [2, 2) and [2, 3), and `at` ends at 3.
    std::size_t at = 0;
    docs[d].reserve(sizes[d].size());
    for (std::uint32_t n : sizes[d]) {
      // Checked before the iterators are formed, because moving one past the end of `ids` is
      // undefined behaviour.
      ensure(at + n <= ids.size(), "MGLDA: the builder dropped a token");
      // A size of 0 adds an empty sentence. Dropping it would shift the later ones, and the
      // model's windows count consecutive sentences.
      docs[d].emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                           ids.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    // Ids left over would mean the builder kept a token that read_sentence did not count, so the
    // cuts above could be in the wrong places.
    ensure(at == ids.size(), "MGLDA: the builder added a token");
  }
  return docs;
}

// The tokens are moved into the builder, which spares a second copy of the text. The sizes are
// left untouched because the split needs them next.
SentenceCorpus sentence_corpus(MgLdaFitArgs& a) {
  SentenceCorpus out;
  out.corpus = build_token_lists(std::move(a.input.tokens)).corpus;
  out.docs = split_sentences(out.corpus, a.input.sentence_sizes);
  return out;
}

// The fraction is shown to three decimals, so 0.98765 reads as 0.988.
std::string global_fraction_warning(double fraction) {
  char number[64];
  std::snprintf(number, sizeof number, "%.3f", fraction);
  return std::string("MGLDA: global_fraction=") + number +
         " \xe2\x80\x94 the local grain captured almost no tokens, so local_topic_word is prior-dominated and its "
         "topics are not identified. Treat local topics as unreliable here; the local grain needs text with "
         "within-document aspect locality (e.g. reviews). The global topics are unaffected.";
}

// Arguments are unpacked while the lock is held, sampling runs without it, and the warning and the
// state follow once it is held again.
MgLdaState fit(PyMgLda& self, MgLdaFitArgs& a) {
  const std::uint64_t iters = a.iters;
  Corpus corpus = std::move(a.built.corpus);
  const std::vector<SentenceDoc>& docs = a.built.docs;
  const MgLdaSettings settings = self.settings;
  PyProgress& progress = a.progress;
  // Read before `corpus` is moved into the state at the end.
  const std::uint64_t v = corpus.vocabulary.size();
  // The lambda runs without the interpreter lock, so it must not use Python objects directly. The
  // generator is created inside from the seed setting, so every fit of the same object starts from
  // the same random state.
  MgLdaFit result = without_gil([&] {
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
    return fit_mg_lda(docs, v, settings, iters, progress, rng);
  });
  // The limit itself does not warn: 0.9 is silent and 0.95 warns. It has to stay outside
  // without_gil, since issuing a warning needs the interpreter.
  if (result.global_fraction > 0.9) warn_user_checked(global_fraction_warning(result.global_fraction));
  return mg_lda_state_of(std::move(corpus), std::move(result));
}

// Counts both grains. With 10 global and 5 local topics this is 15, and local topic 0 is row 10 of
// `topic_word`.
std::uint64_t num_topics(const MgLdaSettings& s) { return s.num_global_topics + s.num_local_topics; }
std::uint64_t all_topics(const PyMgLda& s) { return num_topics(s.settings); }

// The view holds pointers into the fitted state rather than copies, so it must not outlive that
// state.
TopicView topic_view(const PyMgLda& self) {
  const MgLdaState& s = self.fitted();
  return TopicView{&s.topic_word, &s.vocabulary, static_cast<std::size_t>(num_topics(self.settings)), &s.corpus};
}

template <class Get>
void def_matrix(nb::class_<PyMgLda>& cls, const char* name, const char* doc, Get get) {
  // `get` is captured by value because the property outlives this call. It returns a pointer to
  // the matrix, so choosing one copies nothing.
  def_property<PyMgLda>(cls, name, kNdF64, doc, [get](const PyMgLda& s) { return to_numpy(*get(s.fitted())); });
}

}  // namespace

void add_class_mg_lda(nb::module_& m) {
  auto cls = model_class<PyMgLda>(
      m, "MGLDA",
      kInit.signature(),
      "Multi-grain LDA: global topics mixed per document and local topics mixed per sliding window of "
      "`window` consecutive sentences. Fit on documents given as lists of sentences, each a list of tokens."
      " `fit` takes documents as lists of sentences of tokens and yields the global and local topics "
      "(`global_topic_word`, `local_topic_word`) and `doc_topic` (documents x all topics).");
  def_init<PyMgLda>(cls, kInit, construct);
  def_fit<PyMgLda>(cls, kFit, fit);

  // The common members, num_topics and topic_names counting the topics of both grains.
  def_common_members<PyMgLda>(
      cls, kInit, topic_view,
      {{"num_global_topics", [](const PyMgLda& s) { return repr_value(s.settings.num_global_topics); }},
       {"num_local_topics", [](const PyMgLda& s) { return repr_value(s.settings.num_local_topics); }},
       {"window", [](const PyMgLda& s) { return repr_value(s.settings.window); }}},
      {.num_topics = false, .topic_names = false});
  // Names are counted over both grains, which is why the common members above leave out their own
  // `num_topics` and `topic_names`.
  def_topic_names<PyMgLda>(cls, all_topics);
  def_property<PyMgLda>(cls, "num_global_topics", "int", "The number of global topics; available from construction.",
                        [](const PyMgLda& s) { return nb::int_(s.settings.num_global_topics); });
  def_property<PyMgLda>(cls, "num_local_topics", "int", "The number of local topics; available from construction.",
                        [](const PyMgLda& s) { return nb::int_(s.settings.num_local_topics); });
  // Computed from the settings, so it is available before a fit, unlike the matrices below.
  def_property<PyMgLda>(cls, props::num_topics, [](const PyMgLda& s) { return nb::int_(all_topics(s)); });
  def_matrix(cls, "topic_word",
             "Word distribution of every topic, the global topics first, then the local ones, topics x words. "
             "Available after fit.",
             [](const MgLdaState& s) { return &s.topic_word; });
  def_matrix(cls, "global_topic_word",
             "Word distribution of every global topic, global topics x words. Available after fit.",
             [](const MgLdaState& s) { return &s.global_topic_word; });
  def_matrix(cls, "local_topic_word", "Word distribution of every local topic, local topics x words. Available after fit.",
             [](const MgLdaState& s) { return &s.local_topic_word; });
  def_matrix(cls, "doc_topic",
             "Topic proportions of the training documents over all global then local topics, documents x topics. "
             "Available after fit.",
             [](const MgLdaState& s) { return &s.doc_topic; });
  def_matrix(cls, "global_doc_topic",
             "Global-topic proportions of the training documents, documents x global topics. Available after fit.",
             [](const MgLdaState& s) { return &s.global_doc_topic; });
  // The same value that fit compares with its warning limit, so a caller can check it later.
  def_property<PyMgLda>(cls, "global_fraction", "float",
                        "The share of tokens assigned to global topics at the end of the fit. Available after fit.",
                        [](const PyMgLda& s) { return nb::float_(s.fitted().global_fraction); });
  def_property<PyMgLda>(cls, props::fit_history,
                        [](const PyMgLda& s) { return history_list(s.fitted().fit_history); });
  def_converged<PyMgLda>(cls, [](const PyMgLda& s) { return nb::bool_(s.fitted().converged); });
  def_property<PyMgLda>(cls, props::vocabulary, [](const PyMgLda& s) { return str_list(s.fitted().vocabulary); });
  def_property<PyMgLda>(cls, props::doc_names, [](const PyMgLda& s) { return str_list(s.fitted().doc_names); });

  // Save and load must name the same kind.
  def_save<PyMgLda>(cls, ModelKind::MgLda);
  def_load_split<PyMgLda, MgLdaState>(cls, ModelKind::MgLda, mg_lda_fit_of);

  register_class(m, cls, "MGLDA");
}

}  // namespace mglda_binding

void add_class_mg_lda(nb::module_& m) { mglda_binding::add_class_mg_lda(m); }

}  // namespace merova::py
