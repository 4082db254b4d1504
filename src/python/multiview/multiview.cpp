// The multi-view classes AuthorTopic (a topic mixture per author, every token explained by one
// of its document's authors) and PolylingualLDA (aligned document tuples in several languages,
// one mixture per tuple, one word distribution per topic and language): settings checked by
// the constructors, fits with the interpreter lock released, the read surface, the polylingual
// transform and model files.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/corpus/lookup.hpp"
#include "core/modelfile/archive.hpp"
#include "models/multiview/author_topic.hpp"
#include "models/multiview/multiview_state.hpp"
#include "models/multiview/pltm.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace multiview_binding {
namespace {

// ---- AuthorTopic ----------------------------------------------------------------------------

struct PyAuthorTopic : ModelObject<AuthorTopicSettings, AuthorTopicState> {
  // Set by the load callback and read by repr only while there is no state; after a fit the count
  // comes from the state's own authors.
  std::size_t unfitted_authors = 0;  // authors named by a file loaded unfitted (shown by repr)
};

// The constructor's keywords as converted, before the checks.
struct AuthorTopicGiven : AuthorTopicSettings {
  // Kept apart from the inherited `alpha` so that None is still distinguishable from a number when
  // the checks run.
  std::optional<double> alpha_given;
};
using AtKeys = KeywordTable<AuthorTopicGiven, AuthorTopicSettings>;
// Setters write to AuthorTopicGiven while reporters read AuthorTopicSettings. For `alpha` the two
// differ: the argument goes into `alpha_given`, and the report shows the `alpha` of the checked
// settings.
const AtKeys kAtInit{
    "AuthorTopic",
    1,
    {
        {"num_topics", nullptr, AtKeys::set_count<&AuthorTopicGiven::num_topics>,
         AtKeys::report<&AuthorTopicSettings::num_topics>},
        {"alpha", "None", AtKeys::set_opt<&AuthorTopicGiven::alpha_given, to_f64>,
         AtKeys::report<&AuthorTopicSettings::alpha>},
        {"beta", "0.01", AtKeys::set<&AuthorTopicGiven::beta, to_f64>, AtKeys::report<&AuthorTopicSettings::beta>},
        {"seed", "13", AtKeys::set<&AuthorTopicGiven::seed, to_u64>, AtKeys::report<&AuthorTopicSettings::seed>},
    }};

// The arguments of fit as converted: the authors, then iters, then the documents; `progress` is
// resolved once the authors have been matched to the documents.
struct AtFitArgs {
  // One list of labels per document, in the documents' order. The number of lists can be compared
  // with the corpus only in the later step that fills `sets`.
  TokenLists authors;
  std::uint64_t iters;
  Corpus corpus;
  // Empty until author_sets_of has run. The fit dereferences it without a test, so that step must
  // stay in the keyword table.
  std::optional<AuthorSets> sets;  // the authors of each document, once the corpus is known
  PyProgress progress;
};
// Needs the number of documents, so it can run only after `corpus` has been converted.
AuthorSets author_sets_of(const AtFitArgs& a) { return resolve_author_sets(a.authors, a.corpus.docs.size()); }
TokenLists author_lists(std::string_view name, nb::handle h) {
  return to_token_lists(name, h, "authors must be one list of author names per document");
}
using AtFitKeys = KeywordTable<AtFitArgs, AtFitArgs>;
// The numbers give the conversion order: `authors` has none, `iters` has 1, `data` 2, the author
// sets 3 and progress 4. The sets need both the authors and the corpus, so their number must stay
// above those two.
const AtFitKeys kAtFit{
    {"AuthorTopic.fit", 2,
     "Fit on a Corpus or a list of token lists with one list of author labels per document; returns self."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {AtFitKeys::at<&AtFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 2),
     {"authors", nullptr, AtFitKeys::set<&AtFitArgs::authors, author_lists>, nullptr},
     {"iters", "1000", AtFitKeys::set<&AtFitArgs::iters, to_u64>, nullptr, 1},
     AtFitKeys::progress<&AtFitArgs::progress>(4),
     AtFitKeys::derived<&AtFitArgs::sets, author_sets_of>(3)}};

struct TopAuthorsArgs {
  std::uint64_t topic, n;
};
using TopAuthorsKeys = KeywordTable<TopAuthorsArgs, TopAuthorsArgs>;
const TopAuthorsKeys kAtTopAuthors{
    {"AuthorTopic.top_authors", 2,
     "The n most probable authors of `topic` as (author, probability) pairs, best first.", kWordScores},
    {{"topic", nullptr, TopAuthorsKeys::set<&TopAuthorsArgs::topic, to_u64>, nullptr},
     {"n", "10", TopAuthorsKeys::set<&TopAuthorsArgs::n, to_u64>, nullptr}}};

// `g` is passed as its settings base, which does not include `alpha_given`, so the optional goes
// along as a second argument.
AuthorTopicSettings construct_author_topic(AuthorTopicGiven& g) {
  return checked_author_topic_settings(g, g.alpha_given);
}

// The sampler works on the corpus and author sets in place, and only when it has returned are they
// moved into the state. If it throws, no state is returned.
AuthorTopicState fit_author_topic_object(PyAuthorTopic& self, AtFitArgs& a) {
  Corpus& corpus = a.corpus;
  AuthorSets sets = std::move(*a.sets);
  PyProgress& progress = a.progress;
  // A local copy, used both for the sampling and for the record that is returned, so the two
  // agree.
  const AuthorTopicSettings settings = self.settings;
  const AuthorTopicOptions options{a.iters, progress.has_reporter()};
  AuthorTopicFit fit = without_gil([&] { return fit_author_topic(corpus, sets, settings, options, progress); });
  // Braces fill the fields by position: author labels, topic names, corpus, fit. The labels leave
  // `sets` only here because the sampler was still reading it.
  return AuthorTopicState{
      {std::move(sets.authors), default_topic_names(settings.num_topics), std::move(corpus), std::move(fit)},
      settings,
      true};
}

// Points into the fitted state instead of copying, so the view is valid only as long as that
// state. The topic count comes from the settings.
TopicView author_topic_view(const PyAuthorTopic& self) {
  const AuthorTopicModel& m = self.fitted();
  return TopicView{&m.fit.topic_word, &m.corpus.vocabulary, static_cast<std::size_t>(self.settings.num_topics),
                   &m.corpus};
}

// (label, probability) of the n most probable authors of `topic`, best first; equal
// probabilities keep the vocabulary order.
nb::list top_authors(const PyAuthorTopic& self, const TopAuthorsArgs& a) {
  const std::uint64_t topic = a.topic, n = a.n;
  const AuthorTopicModel& m = self.fitted();
  const std::uint64_t k = self.settings.num_topics;
  // Topics count from 0, so with num_topics=5 the last valid one is 4. This must precede the sort,
  // which uses `topic` as a column index.
  if (topic >= k) throw_value_error(fmt("topic {} out of range (num_topics={})", topic, k));
  const Matrix& theta = m.fit.author_topic;
  std::vector<std::size_t> order(m.authors.size());
  // Sorts row numbers instead of the probabilities themselves, so each rank still leads back to
  // its author.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Descending order, with ties left in row order by the stable sort. Probabilities 0.2, 0.5, 0.2
  // give the rows 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return total_order_key(theta(x, topic)) > total_order_key(theta(y, topic));
  });
  nb::list out;
  // An `n` above the number of authors returns them all, and 0 returns an empty list.
  for (std::size_t i = 0; i < order.size() && i < n; ++i) {
    // The label and the probability must both be looked up through order[i]; using `i` for either
    // would pair an author with another's value.
    const std::string& label = m.authors[order[i]];
    out.append(nb::make_tuple(nb::str(label.data(), label.size()), theta(order[i], topic)));
  }
  return out;
}

// ---- PolylingualLDA -------------------------------------------------------------------------

struct PyPolylingual : ModelObject<PltmSettings, PltmState> {
  // Set by the load callback and read by repr only while there is no state to count the languages
  // from.
  std::size_t unfitted_languages = 0;  // languages named by a file loaded unfitted (shown by repr)
};

using PlKeys = KeywordTable<PltmSettings, PltmSettings>;
// `alpha` is optional in the settings record itself, so unlike AuthorTopic this class needs no
// separate record for the keywords as given. `iters` is a constructor setting here, and fit may
// override it for one run.
const PlKeys kPlInit{
    "PolylingualLDA",
    1,
    {
        {"num_topics", nullptr, PlKeys::set<&PltmSettings::num_topics, to_u64>,
         PlKeys::report<&PltmSettings::num_topics>},
        {"alpha", "None", PlKeys::set_opt<&PltmSettings::alpha, to_f64>, PlKeys::report<&PltmSettings::alpha>},
        {"beta", "0.01", PlKeys::set<&PltmSettings::beta, to_f64>, PlKeys::report<&PltmSettings::beta>},
        {"iters", "1000", PlKeys::set<&PltmSettings::iters, to_u64>, PlKeys::report<&PltmSettings::iters>},
        {"optimize_alpha", "True", PlKeys::set<&PltmSettings::optimize_alpha, to_bool>,
         PlKeys::report<&PltmSettings::optimize_alpha>},
        {"optimize_interval", "10", PlKeys::set<&PltmSettings::optimize_interval, to_u64>,
         PlKeys::report<&PltmSettings::optimize_interval>},
        {"optimize_burn_in", "200", PlKeys::set<&PltmSettings::optimize_burn_in, to_u64>,
         PlKeys::report<&PltmSettings::optimize_burn_in>},
        {"seed", "13", PlKeys::set<&PltmSettings::seed, to_u64>, PlKeys::report<&PltmSettings::seed>},
    }};
PltmSettings construct_polylingual(PltmSettings& s) { return checked_pltm_settings(s); }

// The `data` of fit and transform: named per-language token lists, in the input's order.
struct PolylingualInput {
  // Parallel to `docs`: names[i] is the language of docs[i], for both input forms.
  std::vector<std::string> names;
  std::vector<TokenLists> docs;
  // Tells transform whether to match languages by name or by position. The fit does not read it,
  // since there the input's own order becomes the model's.
  bool from_dict = false;
};

// One language's documents: a Corpus's documents as their words, or a list of token lists.
TokenLists language_token_lists(nb::handle value) {
  // A Corpus is turned back into words, so both input forms go on alike: the fit builds every
  // corpus from strings, and transform looks strings up in the fitted vocabulary.
  if (auto copy = clone_corpus_arg(value)) return corpus_words(copy->core);
  return extract_or([&] { return to_token_lists("data", value); },
                    "each language must be a Corpus or a list of token lists (list[list[str]])");
}

// A dict {language: docs} (its items in order) or a sequence of per-language documents (named
// "lang_0", "lang_1", ...); at least one language. The caller's objects are only read.
PolylingualInput convert_polylingual_input(nb::handle data) {
  PolylingualInput in;
  // Dicts need their own branch because PySequence_Check is false for them.
  if (PyDict_Check(data.ptr())) {
    in.from_dict = true;
    // A snapshot of the items: converting a value cannot change what is walked.
    nb::object items = nb::steal(PyDict_Items(data.ptr()));
    // PyDict_Items returns null with an exception pending on failure, and that exception is passed
    // on as it is.
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PyList_Size(items.ptr());
    if (n == 0) throw_value_error("need at least one language");
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyList_GetItem and PyTuple_GetItem return borrowed references, so plain handles are enough
      // here. `items` owns the list and keeps the keys and values alive during the loop.
      nb::handle item = PyList_GetItem(items.ptr(), i);
      nb::handle key = PyTuple_GetItem(item.ptr(), 0);
      // Tested before the value is converted, so a wrong key is reported without first reading
      // that language's documents.
      if (!PyUnicode_Check(key.ptr())) throw_value_error("language keys must be strings");
      in.names.push_back(to_string("data", key));
      in.docs.push_back(language_token_lists(PyTuple_GetItem(item.ptr(), 1)));
    }
    return in;
  }
  const std::string message = "fit() expects a dict {language: docs} or a list of per-language corpora";
  // A str counts as a sequence, so it is excluded by name; otherwise "abc" would be taken for
  // three languages. Generators and sets fail the sequence test.
  if (PyUnicode_Check(data.ptr()) || !PySequence_Check(data.ptr())) throw_value_error(message);
  // Owned references to all the items are gathered before any is converted. Python code that runs
  // during a conversion may then change the caller's sequence without affecting the walk.
  std::vector<nb::object> values;
  extract_or(
      [&] {
        const Py_ssize_t n = PySequence_Size(data.ptr());
        // The size is -1 only with an exception pending, which nb::python_error needs, as it takes
        // over the current Python error.
        if (n < 0) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
          // PySequence_GetItem returns a new reference, so it is stolen here and then moved into
          // `values`.
          nb::object item = nb::steal(PySequence_GetItem(data.ptr(), i));
          if (!item.is_valid()) throw nb::python_error();
          values.push_back(std::move(item));
        }
        return 0;
      },
      message);
  // Later code reads the first language without a test, so an empty input must stop here, as it
  // does in the dict branch.
  if (values.empty()) throw_value_error("need at least one language");
  in.names = default_names("lang_", values.size());
  for (const nb::object& v : values) in.docs.push_back(language_token_lists(v));
  return in;
}

// Adapter for the keyword table, which passes the argument's name as well. Fit and transform share
// it, so both accept the same input forms.
PolylingualInput polylingual_input(std::string_view, nb::handle data) { return convert_polylingual_input(data); }

// The arguments of fit as converted: iters, then the documents, then a corpus per language
// (checked against each other and the settings), then the progress reporter.
struct PlFitArgs {
  // language_corpora moves the documents out of this. The names stay for its error messages and
  // for the fitted state.
  PolylingualInput input;
  // Unset means the constructor's `iters`.
  std::optional<std::uint64_t> iters;
  // In the order of `input.names`, so that corpora[l] belongs to names[l].
  std::vector<Corpus> corpora;
  PyProgress progress;
};
using PlFitKeys = KeywordTable<PlFitArgs, PlFitArgs, PyPolylingual>;
// Builds every corpus first and compares afterwards, so a mismatch is found only once all
// languages have been read. It gets the object as well because the vocabulary check needs
// num_topics.
std::vector<Corpus> language_corpora(const PyPolylingual& self, PlFitArgs& a) {
  PolylingualInput& in = a.input;
  std::vector<Corpus> corpora;
  corpora.reserve(in.docs.size());
  // Each language gets a vocabulary of its own, so the same id stands for different words in
  // different languages.
  for (TokenLists& docs : in.docs) corpora.push_back(build_token_lists(std::move(docs)).corpus);
  // The first language sets the expected count. Index 0 exists because the conversion refuses an
  // input without languages.
  const std::size_t nd = corpora[0].docs.size();
  // Documents with the same index form a tuple, so the counts have to be equal. Counts 3, 3, 2
  // fail at l = 2, and the message names that language with 2 against 3.
  for (std::size_t l = 1; l < corpora.size(); ++l)
    if (corpora[l].docs.size() != nd)
      throw_value_error(fmt("all languages must have the same number of tuples; {} has {} but the first language has {}",
                            in.names[l], corpora[l].docs.size(), nd));
  // The smallest vocabulary decides: with num_topics=20, one language with 19 distinct words stops
  // the fit even if the others have thousands.
  for (const Corpus& c : corpora)
    if (c.vocabulary.size() < self.settings.num_topics)
      throw_value_error("each language's vocabulary must have at least num_topics words");
  return corpora;
}
// `iters` has no number, `data` has 1, the corpora 2 and progress 3. The corpora are built from
// the converted `data`, so their number must stay the higher one.
const PlFitKeys kPlFit{
    {"PolylingualLDA.fit", 1,
     "Fit on aligned tuples: a dict {language: documents} or a list of per-language Corpus objects or token "
     "lists, the same number of documents in every language; returns self."},
    {{"data", nullptr, PlFitKeys::set<&PlFitArgs::input, polylingual_input>, nullptr, 1},
     {"iters", "None", PlFitKeys::set_opt<&PlFitArgs::iters, to_u64>, nullptr},
     PlFitKeys::progress<&PlFitArgs::progress>(3),
     PlFitKeys::derived<&PlFitArgs::corpora, language_corpora>(2)}};

// transform's documents are read once the model is known to be fitted.
struct PlTransformArgs {
  PolylingualInput input;
  std::uint64_t sweeps;
};
using PlTransformKeys = KeywordTable<PlTransformArgs, PlTransformArgs, PyPolylingual>;
// The fitted check has 1 and `data` has 2, so an unfitted model is refused before a possibly large
// input is read.
const PlTransformKeys kPlTransform{
    {"PolylingualLDA.transform", 1,
     "Tuple-topic mixtures of new aligned tuples (the languages of the fit, by name for a dict or by position "
     "for a list), sampled with the fitted topics held fixed.",
     kNdF64},
    {{"data", nullptr, PlTransformKeys::set<&PlTransformArgs::input, polylingual_input>, nullptr, 2},
     {"sweeps", "100", PlTransformKeys::set<&PlTransformArgs::sweeps, to_u64>, nullptr},
     PlTransformKeys::fitted(1)}};

// The readers of one language's results: the language by name (None: the first).
struct LangArgs {
  std::optional<std::string> lang;
};
using LangKeys = KeywordTable<LangArgs, LangArgs>;
// Shared by the two tables below, so `topic_word` and `vocabulary` take the same `lang` argument
// with the same default.
constexpr LangKeys::Entry kLang[] = {{"lang", "None", LangKeys::set_opt<&LangArgs::lang, to_string>, nullptr}};
const LangKeys kPlTopicWord{
    {"PolylingualLDA.topic_word", 1, "The K x V topic-word distributions of a language (the first by default).",
     kNdF64},
    {kLang}};
const LangKeys kPlVocabulary{
    {"PolylingualLDA.vocabulary", 1, "The training vocabulary of a language (the first by default).", "list[str]"},
    {kLang}};

struct PlTopWordsArgs {
  std::uint64_t n;
  std::optional<std::string> lang;
  // Unset means every topic.
  std::optional<std::uint64_t> topic;
  bool weights;
};
using PlTopWordsKeys = KeywordTable<PlTopWordsArgs, PlTopWordsArgs>;
const PlTopWordsKeys kPlTopWords{
    {"PolylingualLDA.top_words", 1,
     "The n most probable words of every topic (or of `topic`) in a language, optionally with their "
     "probabilities.",
     kTopWordsType},
    {{"n", "10", PlTopWordsKeys::set<&PlTopWordsArgs::n, to_u64>, nullptr},
     {"lang", "None", PlTopWordsKeys::set_opt<&PlTopWordsArgs::lang, to_string>, nullptr},
     {"topic", "None", PlTopWordsKeys::set_opt<&PlTopWordsArgs::topic, to_u64>, nullptr},
     {"weights", "False", PlTopWordsKeys::set<&PlTopWordsArgs::weights, to_bool>, nullptr}}};

// coherence's own keywords convert before `lang`.
struct PlCoherenceArgs {
  std::uint64_t n;
  // Left unset for the first language. Its table entry has a 1 while the others have none, which
  // puts its conversion last.
  std::optional<std::string> lang;
  std::string coherence_type;
  // Kept as the Python object that was passed, without conversion, and handed on unchanged to
  // model_coherence.
  nb::object texts;
};
using PlCoherenceKeys = KeywordTable<PlCoherenceArgs, PlCoherenceArgs>;
const PlCoherenceKeys kPlCoherence{
    {"PolylingualLDA.coherence", 1,
     "Coherence of each topic's n top words in a language: UMass over that language's training corpus, computed "
     "here; \"c_v\", \"c_uci\" and \"c_npmi\" (and any measure over given `texts`) come from merova's coherence "
     "measures (merova.coherence).",
     kNdF64},
    {{"n", "10", PlCoherenceKeys::set<&PlCoherenceArgs::n, to_coherence_n>, nullptr},
     {"lang", "None", PlCoherenceKeys::set_opt<&PlCoherenceArgs::lang, to_string>, nullptr, 1},
     {"coherence_type", "'u_mass'", PlCoherenceKeys::set<&PlCoherenceArgs::coherence_type, to_string>, nullptr},
     {"texts", "None", PlCoherenceKeys::keep<&PlCoherenceArgs::texts>, nullptr}}};

// The corpora were built and checked by language_corpora, so this only chooses the sweep count,
// samples without the interpreter lock and assembles the state.
PltmState fit_polylingual_object(PyPolylingual& self, PlFitArgs& a) {
  PolylingualInput& in = a.input;
  std::vector<Corpus>& corpora = a.corpora;
  const PltmSettings settings = self.settings;
  PyProgress& progress = a.progress;
  // An `iters` given to fit counts for this run only. With 1000 from the constructor,
  // fit(iters=200) runs with 200, while the settings stored in the state still say 1000.
  const PltmOptions options{a.iters.value_or(settings.iters), progress.has_reporter()};
  PltmFit fit = without_gil([&] { return fit_pltm(corpora, settings, options, progress); });
  // The names, corpora and per-language topic matrices share one index, l, which the readers below
  // depend on. The corpora are moved only now because the sampler was still using them.
  return PltmState{{default_topic_names(settings.num_topics), std::move(in.names), std::move(corpora), std::move(fit)},
                   settings,
                   true};
}

// The topics of the first language, the one the language readers default to (the common members' view;
// top_words and coherence, which take a language, are declared on their own).
TopicView first_language_view(const PyPolylingual& self) {
  // The matrix and the vocabulary must come from the same language, here index 0 for both. The
  // view points into the state and copies neither.
  const PltmModel& m = self.fitted();
  return TopicView{&m.fit.topic_word[0], &m.corpora[0].vocabulary, static_cast<std::size_t>(self.settings.num_topics),
                   &m.corpora[0]};
}

// Matches the input languages to the fitted ones, checks that the tuples line up, turns words into
// the fit's ids and then samples without the interpreter lock. The rows of the result follow the
// order of the input tuples.
nb::object transform_polylingual(const PyPolylingual& self, const PlTransformArgs& a) {
  const std::uint64_t sweeps = a.sweeps;
  const PltmModel& m = self.fitted();
  const PolylingualInput& in = a.input;
  const std::size_t nl = m.languages.size();
  // Must come before the matching, which reads in.names[i] for every i below `nl`. It also means a
  // subset of the fitted languages is refused.
  if (in.names.size() != nl)
    throw_value_error(fmt("transform got {} languages but the model was fit on {}", in.names.size(), nl));
  // source[l]: the input language read as fitted language l.
  std::vector<std::size_t> source(nl);
  // The identity is the final answer for a list, whose languages are taken by position.
  for (std::size_t i = 0; i < nl; ++i) source[i] = i;
  if (in.from_dict)
    for (std::size_t i = 0; i < nl; ++i) {
      // With equal counts and distinct dict keys, finding every name means each fitted language is
      // matched exactly once, so every identity entry is overwritten.
      const auto it = std::find(m.languages.begin(), m.languages.end(), in.names[i]);
      if (it == m.languages.end())
        throw_value_error(fmt("transform got unknown language {}; the model was fit on {}", in.names[i],
                              quoted_list(m.languages)));
      // For a model fit on en, fr and the input {fr: ..., en: ...}, fr sets source[1] = 0 and en
      // sets source[0] = 1. Fitted language 0 then reads input 1.
      source[static_cast<std::size_t>(it - m.languages.begin())] = i;
    }
  // The reference count is that of the first fitted language, which in a dict need not be the
  // first entry given.
  const std::size_t nd = in.docs[source[0]].size();
  for (std::size_t l = 1; l < nl; ++l)
    if (in.docs[source[l]].size() != nd)
      throw_value_error(fmt("all languages must have the same number of tuples; {} differs", in.names[source[l]]));
  std::vector<std::vector<std::vector<std::uint32_t>>> ids(nl);
  for (std::size_t l = 0; l < nl; ++l) {
    // Built from language l's own training vocabulary, because the ids must fit the columns of
    // that language's topic matrix.
    const VocabularyIndex index(m.corpora[l].vocabulary);
    const TokenLists& docs = in.docs[source[l]];
    // Sized before any lookup, so a document with no known words stays as an empty entry and the
    // tuples remain aligned across languages.
    ids[l].resize(docs.size());
    for (std::size_t d = 0; d < docs.size(); ++d)
      for (const std::string& token : docs[d]) {
        const std::uint32_t id = index.find_exact(token);
        // Words the fit never saw in this language are dropped, as they have no column in its
        // topic matrix.
        if (id != VocabularyIndex::kMissing) ids[l][d].push_back(id);
      }
  }
  PyProgress interrupts;
  // Uses the seed setting on each call, so repeated calls begin from the same seed. Only C++ data
  // is passed in, since the interpreter lock is released.
  Matrix theta = without_gil([&] { return pltm_transform(ids, m.fit, self.settings.seed, sweeps, interrupts); });
  return to_numpy(std::move(theta));
}

}  // namespace

void add_class_author_topic(nb::module_& m) {
  using Py = PyAuthorTopic;
  auto cls = model_class<Py>(
      m, "AuthorTopic",
      kAtInit.signature(),
      "Author-topic model: every author has a topic mixture, and each token of a document is explained by one "
      "of the document's authors (chosen uniformly) and a topic of that author's mixture. Fitted by collapsed "
      "Gibbs sampling of each token's (author, topic) pair. With one distinct author per document it is LDA."
      " `fit` takes a Corpus or token lists with one list of authors per document and yields `topic_word` "
      "(topics x words), `author_topic` (authors x topics) and `doc_topic`.");
  def_init<Py>(cls, kAtInit, construct_author_topic);
  def_fit<Py>(cls, kAtFit, fit_author_topic_object);

  // For repr, the number of authors comes from the state if there is one and otherwise from the
  // count noted at loading.
  def_common_members<Py>(
      cls, kAtInit, author_topic_view,
      {{"num_topics", [](const Py& s) { return repr_value(s.settings.num_topics); }},
       {"authors", [](const Py& s) { return repr_value(s.state ? s.state->authors.size() : s.unfitted_authors); }}});
  def_property<Py>(cls, "authors", "list[str]",
                   "The author labels, in the row order of author_topic. Available after fit.",
                   [](const Py& s) { return s.fitted().authors; });
  def_property<Py>(cls, "author_topic", kNdF64, "Topic proportions of every author, authors x topics. Available after fit.",
                   [](const Py& s) { return to_numpy(s.fitted().fit.author_topic); });
  def_property<Py>(cls, "author_doc_counts", kNdI64,
                   "The number of training documents of every author, one value per author. Available after fit.",
                   [](const Py& s) {
                     // The counts are copied one by one into signed 64-bit integers, the element
                     // type the property declares.
                     const auto& counts = s.fitted().fit.author_doc_counts;
                     return to_numpy(std::vector<std::int64_t>(counts.begin(), counts.end()));
                   });
  def_property<Py>(cls, props::doc_topic, [](const Py& s) { return to_numpy(s.fitted().fit.doc_topic); });
  def_property<Py>(cls, props::topic_word, [](const Py& s) { return to_numpy(s.fitted().fit.topic_word); });
  def_property<Py>(cls, props::vocabulary, [](const Py& s) { return s.fitted().corpus.vocabulary; });
  def_property<Py>(cls, props::doc_names, [](const Py& s) { return s.fitted().corpus.doc_names; });
  def_property<Py>(cls, props::fit_history,
                   [](const Py& s) { return history_list(s.fitted().fit.fit_history); });
  def_converged<Py>(cls, [](const Py& s) { return s.fitted().fit.converged; });

  def_reader<Py>(cls, kAtTopAuthors, top_authors);
  def_save<Py>(cls, ModelKind::AuthorTopic);
  // The AuthorTopicState already contains its settings, and std::identity passes it through
  // unchanged. The callback notes the author count for repr, in case the file was saved without a
  // fit.
  def_load_split<Py, AuthorTopicState>(
      cls, ModelKind::AuthorTopic, record_settings, std::identity{},
      [](Py& object, const AuthorTopicState& s) { object.unfitted_authors = s.authors.size(); });
  register_class(m, cls, "AuthorTopic");
}

void add_class_polylingual_lda(nb::module_& m) {
  using Py = PyPolylingual;
  auto cls = model_class<Py>(
      m, "PolylingualLDA",
      kPlInit.signature(),
      "Polylingual topic model: LDA over aligned tuples of documents in L languages. The documents of a tuple "
      "share one topic mixture theta, and every topic has one word distribution per language, so topic k is "
      "the same theme in every language without matching after the fit. Fit on comparable or parallel corpora "
      "given as a dict {language: documents} or a list of per-language corpora."
      " `fit` takes aligned documents per language (a dict {language: documents} or a list) and yields the "
      "shared `doc_topic` (tuples x topics) and every language's topics (`topic_word(lang)`).");
  def_init<Py>(cls, kPlInit, construct_polylingual);
  def_fit<Py>(cls, kPlFit, fit_polylingual_object);
  def_reader<Py>(cls, kPlTransform, transform_polylingual);

  // top_words and coherence take a language (below).
  def_common_members<Py>(
      cls, kPlInit, first_language_view,
      {{"num_topics", [](const Py& s) { return repr_value(s.settings.num_topics); }},
       {"languages",
        [](const Py& s) { return repr_value(s.state ? s.state->languages.size() : s.unfitted_languages); }}},
      {.top_words = false, .coherence = false});
  // A constant that does not look at the object, so it can be read before a fit.
  def_property<Py>(cls, props::model_family, [](const Py&) { return "none"; });
  // The values from the fit, not the constructor's `alpha`, which may be None.
  def_property<Py>(cls, props::alpha, [](const Py& s) { return to_numpy(s.fitted().fit.learned_alpha); });
  def_property<Py>(cls, "languages", "list[str]",
                   "The languages of the fit, in the order of the per-language results. Available after fit.",
                   [](const Py& s) { return s.fitted().languages; });
  // Names come from the first language only; the other corpora keep their own, but this property
  // does not show them.
  def_property<Py>(cls, props::doc_names, [](const Py& s) { return s.fitted().corpora[0].doc_names; });
  def_property<Py>(cls, props::doc_topic, [](const Py& s) { return to_numpy(s.fitted().fit.doc_topic); });

  // select_language turns the optional name into the index shared by the matrices and corpora, so
  // the K x V result has that language's vocabulary as its columns.
  def_reader<Py>(cls, kPlTopicWord, [](const Py& s, const LangArgs& a) -> nb::object {
    const PltmModel& m = s.fitted();
    return to_numpy(m.fit.topic_word[select_language(m.languages, a.lang)]);
  });
  def_reader<Py>(cls, kPlVocabulary, [](const Py& s, const LangArgs& a) -> nb::object {
    const PltmModel& m = s.fitted();
    return nb::cast(m.corpora[select_language(m.languages, a.lang)].vocabulary);
  });
  // The index is resolved once and used for both the matrix and the vocabulary. Taking them from
  // different languages would label the columns with the wrong words.
  def_reader<Py>(cls, kPlTopWords, [](const Py& s, const PlTopWordsArgs& a) -> nb::object {
    const PltmModel& m = s.fitted();
    const std::size_t l = select_language(m.languages, a.lang);
    return top_words_result(m.fit.topic_word[l], m.corpora[l].vocabulary, s.settings.num_topics, a.n, a.topic,
                            a.weights);
  });
  // The top words are found first, as indices into this language's vocabulary, and then scored.
  // `n` goes to both calls so that the lists and the measure agree on the length.
  def_reader<Py>(cls, kPlCoherence, [](const Py& s, const PlCoherenceArgs& a) -> nb::object {
    const PltmModel& m = s.fitted();
    const std::size_t l = select_language(m.languages, a.lang);
    const std::size_t k = s.settings.num_topics;
    PyProgress interrupts;
    const TopLists lists = top_word_indices(m.fit.topic_word[l], k, a.n, &interrupts);
    return model_coherence(m.corpora[l], lists, k, a.n, a.coherence_type, a.texts);
  });

  def_save<Py>(cls, ModelKind::PolylingualLda);
  // Works like the AuthorTopic loader: the state is used as it is, and the callback keeps the
  // number of languages for repr.
  def_load_split<Py, PltmState>(
      cls, ModelKind::PolylingualLda, record_settings, std::identity{},
      [](Py& object, const PltmState& s) { object.unfitted_languages = s.languages.size(); });
  register_class(m, cls, "PolylingualLDA");
}

}  // namespace multiview_binding

void add_class_author_topic(nb::module_& m) { multiview_binding::add_class_author_topic(m); }
void add_class_polylingual_lda(nb::module_& m) { multiview_binding::add_class_polylingual_lda(m); }

}  // namespace merova::py
