// InfoCTM: two ProdLDA-family networks, one per language over its own vocabulary, trained
// together with a topic-alignment term tied through a bilingual dictionary (optionally
// densified by word embeddings). Every per-language member selects its language by `lang`;
// save/load use model file 43 (the settings, the language names, both networks and corpora).
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/format.hpp"
#include "core/modelfile/archive.hpp"
#include "models/infoctm/infoctm_fit.hpp"
#include "models/infoctm/infoctm_state.hpp"
#include "models/neural/inference.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "core/base/checks.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/neural_results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"

namespace merova::py {

namespace infoctm_binding {
namespace {

// Connects a pair of per-language topic networks to Python. One keyword table turns the
// constructor's arguments into a checked InfoctmConfig, a second converts the arguments of fit,
// and small reader tables serve the per-language accessors. A fit trains on the converted values
// and packs settings, networks and corpora into a new InfoctmState. The readers turn `lang` into
// index 0 or 1 and pick the network and the corpus with that same index, so weights and words come
// from one side. `fit_history` and `converged` test the state pointer instead of calling fitted(),
// and so answer before a fit too.
struct PyInfoctm : ModelObject<InfoctmConfig, InfoctmState> {};

// The constructor's keywords as converted, before the checks.
struct InfoctmGiven : InfoctmSettings {
  // Stays in force when `languages` is None, because the setter in kInit then leaves this member
  // alone.
  LanguageNames languages{"a", "b"};
};
using InfoctmKeys = KeywordTable<InfoctmGiven, InfoctmConfig>;
// Each row pairs a setter into InfoctmGiven with a reporter that reads the same field back from
// InfoctmConfig, and the table also yields the signature and the settings dict. A new setting
// needs both halves here, or it can be given but not reported. A null default, as for num_topics,
// marks a required keyword.
const InfoctmKeys kInit{
    "InfoCTM",
    1,
    {
        {"num_topics", nullptr, InfoctmKeys::set_count<&InfoctmGiven::num_topics>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::num_topics>},
        {"mi_weight", "30.0", InfoctmKeys::set<&InfoctmGiven::mi_weight, to_f64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::mi_weight>},
        {"mi_temperature", "0.2", InfoctmKeys::set<&InfoctmGiven::mi_temperature, to_f64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::mi_temperature>},
        {"pos_threshold", "0.4", InfoctmKeys::set<&InfoctmGiven::pos_threshold, to_f64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::pos_threshold>},
        {"hidden_size", "100", InfoctmKeys::set<&InfoctmGiven::hidden_size, to_u64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::hidden_size>},
        {"dropout", "0.0", InfoctmKeys::set<&InfoctmGiven::dropout, to_f64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::dropout>},
        {"lr", "0.002", InfoctmKeys::set<&InfoctmGiven::lr, to_f64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::lr>},
        {"convergence_tol", "0.0", InfoctmKeys::set<&InfoctmGiven::convergence_tol, to_f64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::convergence_tol>},
        {"seed", "13", InfoctmKeys::set<&InfoctmGiven::seed, to_u64>,
         InfoctmKeys::report_in<&InfoctmConfig::values, &InfoctmSettings::seed>},
        {"languages", "None",
         [](InfoctmGiven& g, std::string_view n, nb::handle h) {
           // None keeps the default pair; any other value has to convert to two strings.
           if (!h.is_none()) g.languages = to_string_pair(n, h);
         },
         [](const InfoctmConfig& c) -> nb::object {
           // Reports the names in effect, so an object built with languages=None shows ("a", "b")
           // and not None.
           return nb::make_tuple(py_str(c.languages.first), py_str(c.languages.second));
         }},
    }};
using WordVectors = std::vector<std::pair<std::string, std::vector<double>>>;

// A dict of str to float sequences (list, tuple, 1-D array; not str).
WordVectors to_word_vectors(std::string_view name, nb::handle h) {
  // Dict subclasses pass this test but other mappings do not, and PyDict_Next below needs a real
  // dict.
  if (!PyDict_Check(h.ptr())) throw_type_error(fmt("argument '{}': {}", name, cannot_convert(h, "PyDict")));
  WordVectors out;
  // PyDict_Next lends these references: they are not released here, and what is kept must be
  // converted before the next step.
  PyObject *key = nullptr, *value = nullptr;
  // The iteration cursor of PyDict_Next; it has to start at 0 and belongs to that function between
  // calls.
  Py_ssize_t pos = 0;
  while (PyDict_Next(h.ptr(), &pos, &key, &value)) out.emplace_back(to_string(name, key), to_f64_list(name, value));
  // An empty dict gives an empty list, which is still a given map and not the absent one that None
  // stands for.
  return out;
}

// The arguments of fit as converted: the dictionary, the word vectors and the options, then
// both corpora; the progress reporter converts in the body, after the corpora's checks.
struct InfoctmFitGiven {
  // Handed to fit_info_ctm as words together with both corpora; nothing here turns them into ids.
  WordPairs dictionary;
  // Kept by word until both corpora are converted, because only then are the vocabularies known
  // that rows_a_of and rows_b_of align them to.
  std::optional<WordVectors> vectors_a, vectors_b;  // None: no map
  std::optional<std::uint64_t> iters;               // None: 500 epochs
  std::uint64_t batch_size;
  // Moved into the new state at the end of fit, so nothing may read them after that.
  Corpus corpus_a, corpus_b;
  // They own the rows that fit passes on by raw pointer, so this struct has to outlive the
  // training call.
  std::optional<Rows> rows_a, rows_b;  // the word vectors in each vocabulary's order, after the corpora's check
  PyProgress progress;
};
using FitKeys = KeywordTable<InfoctmFitGiven, InfoctmFitGiven, PyInfoctm>;
// Needs both corpora at once besides the object's topic count, so it cannot be part of converting
// either corpus.
void check_corpora(const PyInfoctm& self, const InfoctmFitGiven& a) {
  check_infoctm_corpora(a.corpus_a, a.corpus_b, self.settings.values.num_topics);
}
// Without vectors the result is empty, and fit turns that into a null pointer. Otherwise the rows
// follow the word order of the first corpus's vocabulary, which must therefore be converted
// already.
std::optional<Rows> rows_a_of(const InfoctmFitGiven& a) {
  if (!a.vectors_a) return std::nullopt;
  return align_embeddings_to_vocab(*a.vectors_a, a.corpus_a.vocabulary);
}
// The same for the second language. Each side tests its own optional, so vectors may be given for
// one language alone.
std::optional<Rows> rows_b_of(const InfoctmFitGiven& a) {
  if (!a.vectors_b) return std::nullopt;
  return align_embeddings_to_vocab(*a.vectors_b, a.corpus_b.vocabulary);
}
// The trailing numbers order the work: the corpora carry 1, their check and the aligned embeddings
// 2, the progress reporter 3. rows_a_of and rows_b_of read the corpora's vocabularies, so their
// number must stay above that of the corpora.
const FitKeys kFit{
    {"InfoCTM.fit", 2,
     "Fit on one Corpus or list of token lists per language. `dictionary` is a sequence of (word_a, word_b) "
     "str tuples (words matched exactly; unknown words ignored); `embeddings_a`/`embeddings_b` optionally map "
     "words to vectors. `iters` epochs (default 500) of paired minibatches of `batch_size` documents. Reports "
     "{\"ll\": bound} once per epoch. Returns self."},
    {FitKeys::at<&InfoctmFitGiven::corpus_a, corpus_of>("data_a", nullptr, 1),
     FitKeys::at<&InfoctmFitGiven::corpus_b, corpus_of>("data_b", nullptr, 1),
     {"dictionary", nullptr, FitKeys::set<&InfoctmFitGiven::dictionary, to_string_pairs>, nullptr},
     {"embeddings_a", "None", FitKeys::set_opt<&InfoctmFitGiven::vectors_a, to_word_vectors>, nullptr},
     {"embeddings_b", "None", FitKeys::set_opt<&InfoctmFitGiven::vectors_b, to_word_vectors>, nullptr},
     {"iters", "None", FitKeys::set_opt<&InfoctmFitGiven::iters, to_u64>, nullptr},
     {"batch_size", "128", FitKeys::set<&InfoctmFitGiven::batch_size, to_u64>, nullptr},
     FitKeys::progress<&InfoctmFitGiven::progress>(3),
     FitKeys::check<check_corpora>(2),
     FitKeys::derived<&InfoctmFitGiven::rows_a, rows_a_of>(2),
     FitKeys::derived<&InfoctmFitGiven::rows_b, rows_b_of>(2)}};

// The keywords of the readers; each reader's table lists its own, from shared runs.
struct InfoctmCallGiven {
  // Filled through kData, which only kTransform lists; the other readers leave it empty.
  std::vector<std::vector<std::uint32_t>> docs;  // in the selected language's vocabulary, after the fitted check
  // Only kTopWords lists the entry that fills this, so no other reader may rely on it. The same
  // holds for `weights`.
  std::uint64_t n;
  // The text as the caller gave it; select_language turns it into an index wherever one is needed.
  std::string lang;
  bool weights;
};
using CallKeys = KeywordTable<InfoctmCallGiven, InfoctmCallGiven, PyInfoctm>;
// Declared ahead because kData takes it as a template argument, while its body needs
// select_language and corpus, which come later.
std::vector<std::vector<std::uint32_t>> language_docs(const PyInfoctm& self, const InfoctmCallGiven& a,
                                                      const CallSite&, nb::handle data);
// Carries 1 so that it converts after the plain keywords: language_docs reads a.lang to choose the
// vocabulary, although `data` precedes `lang` in the signature.
constexpr CallKeys::Entry kData[] = {CallKeys::at<&InfoctmCallGiven::docs, language_docs>("data", nullptr, 1)};
// Listed by every reader table. The default works whatever the languages are called, since
// select_language accepts "a" for the first one in any case.
constexpr CallKeys::Entry kLang[] = {{"lang", "'a'", CallKeys::set<&InfoctmCallGiven::lang, to_string>, nullptr}};
constexpr CallKeys::Entry kTopN[] = {{"n", "10", CallKeys::set<&InfoctmCallGiven::n, to_u64>, nullptr}};
constexpr CallKeys::Entry kWeights[] = {
    {"weights", "False", CallKeys::set<&InfoctmCallGiven::weights, to_bool>, nullptr}};
// The inner braces hold whole runs of entries: one run here, three joined in kTopWords.
const CallKeys kDocTopic{
    {"InfoCTM.doc_topic", 1, "Topic proportions (num_docs, num_topics) of the selected language's training documents.",
     kNdF64},
    {kLang}};
const CallKeys kTopicWord{
    {"InfoCTM.topic_word", 1, "Topic-word matrix (num_topics, vocab) of the selected language; rows sum to 1.",
     kNdF64},
    {kLang}};
const CallKeys kVocabulary{
    {"InfoCTM.vocabulary", 1, "The selected language's vocabulary in word-id order.", "list[str]"}, {kLang}};
const CallKeys kTopWords{
    {"InfoCTM.top_words", 1,
     "The n highest-weighted words of every topic in the selected language, optionally as (word, weight) tuples.",
     "list[list[str]] | list[list[tuple[str, float]]]"},
    {kTopN, kLang, kWeights}};
const CallKeys kTransform{
    {"InfoCTM.transform", 1,
     "Topic proportions of new documents of the selected language by one deterministic encoder pass each; "
     "tokens are matched as given, then lower-cased, and unknown ones dropped.",
     kNdF64},
    {kData, kLang}};

// ---- construction ----

InfoctmConfig construct(InfoctmGiven& g) {
  // Slices the plain settings out of g and puts the names beside them. The check below runs on
  // this stored copy, so the values checked are the values kept.
  InfoctmConfig c{g, g.languages};
  const InfoctmSettings& s = c.values;
  check_infoctm_settings(s);
  return c;
}

// ---- language selection ----

// 0 for the first language (its name, "0" or "a", tested first), 1 for the second.
std::size_t select_language(const LanguageNames& names, const std::string& lang) {
  // Everything that can mean the first language is tested before the second. With languages ("b",
  // "c"), lang="b" matches names.first and returns 0; the second language is then reached by "c"
  // or "1".
  if (lang == names.first || lang == "0" || lang == "a") return 0;
  // Reached only when nothing above matched, so with languages ("en", "a") the text "a" has
  // already returned 0 and the second language needs "b" or "1".
  if (lang == names.second || lang == "1" || lang == "b") return 1;
  // The comparisons are exact, so "EN" ends here when the language is named "en".
  throw_value_error(fmt("lang must be one of {}, {}, \"a\", or \"b\"; got {}", quote_escaped(names.first),
                        quote_escaped(names.second), quote_escaped(lang)));
}

// Every index but 0 means the second network, so the value should come from select_language. The
// reference points into the state and is valid only as long as that state.
const TrainedNetwork& network(const InfoctmState& f, std::size_t lang) {
  return lang == 0 ? f.model.net_a : f.model.net_b;
}
// Has to be called with the same index as network(), since top_words labels the columns of one
// with the vocabulary of the other.
const Corpus& corpus(const InfoctmState& f, std::size_t lang) { return lang == 0 ? f.corpus_a : f.corpus_b; }

// ---- fits ----

InfoctmState fit(const PyInfoctm& self, InfoctmFitGiven& a) {
  InfoctmFitOptions o;
  // Only None becomes 500; an explicit 0 is passed on as 0.
  o.epochs = a.iters.value_or(500);
  o.batch_size = a.batch_size;
  // Copied while the interpreter lock is held, so the training call below reads no member of self.
  const InfoctmSettings s = self.settings.values;
  const std::optional<Rows>& rows_a = a.rows_a;
  const std::optional<Rows>& rows_b = a.rows_b;
  PyProgress& progress = a.progress;
  // Other Python threads can run during training, so the lambda works on values converted
  // beforehand and must not touch Python objects without taking the lock again.
  InfoctmModel model = without_gil([&] {
    // Absent vectors become null pointers; given ones are lent from `a` for the length of the
    // call.
    return fit_info_ctm(a.corpus_a, a.corpus_b, a.dictionary, rows_a ? &*rows_a : nullptr,
                        rows_b ? &*rows_b : nullptr, s, o, progress);
  });
  // The corpora move only now because training still needed them. The settings are copied into the
  // record, and `true` is the flag that saved_state and the repr test.
  return InfoctmState{self.settings, true, std::move(model), std::move(a.corpus_a), std::move(a.corpus_b)};
}

// ---- read-outs (the language is converted before the fitted check) ----

nb::object doc_topic(const PyInfoctm& self, const InfoctmCallGiven& a) {
  const std::size_t lang = select_language(self.settings.languages, a.lang);
  const InfoctmState& f = self.fitted();
  // Builds a temporary Matrix from the stored proportions and leaves the state unchanged.
  return rows_to_numpy(Matrix(network(f, lang).doc_topic));
}

// The matrix is computed from the network on every call and not read from the state, so callers
// that need it repeatedly should keep the result.
nb::object topic_word(const PyInfoctm& self, const InfoctmCallGiven& a) {
  const std::size_t lang = select_language(self.settings.languages, a.lang);
  const InfoctmState& f = self.fitted();
  return rows_to_numpy(softmax_topic_word(network(f, lang)));
}

// Position i holds the word with id i, which is also column i of topic_word for the same language.
nb::object vocabulary(const PyInfoctm& self, const InfoctmCallGiven& a) {
  const std::size_t lang = select_language(self.settings.languages, a.lang);
  return str_list(corpus(self.fitted(), lang).vocabulary);
}

// One index selects both the network and the vocabulary, so weight column v is labelled with word
// v of the same language. fitted() comes first here, so without a fit that is reported ahead of a
// bad `lang`.
nb::object top_words(const PyInfoctm& self, const InfoctmCallGiven& a) {
  const InfoctmState& f = self.fitted();
  const std::size_t l = select_language(self.settings.languages, a.lang);
  const TrainedNetwork& net = network(f, l);
  return top_words_result(softmax_topic_word(net), corpus(f, l).vocabulary, net.weights.num_topics, a.n,
                          std::nullopt, a.weights);
}

// Runs while the arguments convert, before transform itself, and therefore asks for the fitted
// state on its own. The ids it returns have meaning only in the selected language's vocabulary.
std::vector<std::vector<std::uint32_t>> language_docs(const PyInfoctm& self, const InfoctmCallGiven& a,
                                                      const CallSite&, nb::handle data) {
  const InfoctmState& f = self.fitted();
  return docs_to_vocab_ids(data, corpus(f, select_language(self.settings.languages, a.lang)).vocabulary);
}

// language_docs has already produced the ids. Selecting again from the same a.lang finds the
// network those ids belong to.
nb::object transform(const PyInfoctm& self, const InfoctmCallGiven& a) {
  const InfoctmState& f = self.fitted();
  const std::size_t l = select_language(self.settings.languages, a.lang);
  const auto& docs = a.docs;
  PyProgress interrupts;
  return rows_to_numpy(infer_doc_topic_bow(network(f, l), docs, interrupts));
}

// ---- files ----

// The state a save writes: only a fitted one.
const InfoctmState& saved_state(const PyInfoctm& self) {
  // Two separate tests: fitted() asks for a state record, and the flag below asks that the record
  // hold a fit.
  const InfoctmState& s = self.fitted();
  if (!s.fitted) throw_not_fitted();
  return s;
}

// Tests the pointer instead of calling fitted(), so an object without a state gives None and no
// error. It serves `converged` and `early_stopped`, which therefore always agree.
nb::object optional_converged(const PyInfoctm& s) {
  return s.state ? nb::object(nb::bool_(s.state->model.converged)) : nb::none();
}

}  // namespace

void add_class_info_ctm(nb::module_& m) {
  auto cls = model_class<PyInfoctm>(
      m, "InfoCTM",
      kInit.signature(),
      "InfoCTM: cross-lingual topics. Two ProdLDA-family networks, one per language over its own vocabulary, "
      "are trained together and share one topic index: a masked InfoNCE term on the decoders' word columns pulls "
      "topic k of both languages onto the translations a bilingual dictionary names (optionally widened to "
      "words with similar embeddings in the same language). Per-language members take `lang`: a language name, "
      "\"a\"/\"0\" for the first, \"b\"/\"1\" for the second."
      " `fit` takes one Corpus or token lists per language and a bilingual `dictionary`, and yields every "
      "language's `topic_word(lang)` and `doc_topic(lang)` over the shared topics.");
  def_init<PyInfoctm>(cls, kInit, construct);
  def_fit<PyInfoctm>(cls, kFit, fit);
  // Every reader is registered with its table, which supplies the name, signature and doc text. A
  // further reader needs a table, a function over InfoctmCallGiven and a line here.
  def_reader<PyInfoctm>(cls, kTopicWord, topic_word);
  def_reader<PyInfoctm>(cls, kDocTopic, doc_topic);
  def_reader<PyInfoctm>(cls, kVocabulary, vocabulary);
  def_reader<PyInfoctm>(cls, kTopWords, top_words);
  def_reader<PyInfoctm>(cls, kTransform, transform);
  // Looks at the pointer first and the flag second, so a record without a fit still prints as, for
  // example, InfoCTM(num_topics=20, unfitted).
  def_self<PyInfoctm>(cls, "__repr__", [](const PyInfoctm& s) {
    return py_str(fmt("InfoCTM(num_topics={}, {})", s.settings.values.num_topics,
                      s.state && s.state->fitted ? "fitted" : "unfitted"));
  });
  // The common members but settings (its docstring names the languages), the repr, which says
  // whether the record holds a fit, and the per-language top_words.
  def_common_members<PyInfoctm>(cls, kInit, nullptr, {}, {.settings = false, .repr = false});
  def_property<PyInfoctm>(cls, "settings", "dict[str, typing.Any]",
                          "The constructor configuration as a dict, keyword-named to match ``__init__``, with "
                          "`languages` as a tuple of the two names.",
                          [](const PyInfoctm& s) { return kInit.settings(s.settings); });
  def_property<PyInfoctm>(cls, "fit_history", "list[float]",
                          "The joint bound of every completed epoch, in order ([] before a fit).",
                          [](const PyInfoctm& s) {
                            nb::list out;
                            // The state is null until a fit or a load supplies one, and the loop
                            // would otherwise dereference it.
                            if (s.state)
                              for (double b : s.state->model.bound_history) out.append(nb::float_(b));
                            return out;
                          });
  def_property<PyInfoctm>(cls, "converged", "bool | None",
                          "True only when `convergence_tol` ended the fit early; None before a fit.",
                          optional_converged);
  def_property<PyInfoctm>(cls, "early_stopped", "bool | None", "The same as `converged`.", optional_converged);
  def_save_record<PyInfoctm>(cls, ModelKind::Infoctm, saved_state);
  def_load_whole<PyInfoctm, InfoctmState>(cls, ModelKind::Infoctm);
  register_class(m, cls, "InfoCTM");
}

}  // namespace infoctm_binding

// The qualified name is needed: a plain add_class_info_ctm(m) would find this very function and
// call itself without end.
void add_class_info_ctm(nb::module_& m) { infoctm_binding::add_class_info_ctm(m); }

}  // namespace merova::py
