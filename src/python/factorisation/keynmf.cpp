// KeyNMF: topics from a keyword matrix scored by the similarity of the caller's word and
// document embeddings (nothing here loads an encoder), factorised by the NMF solver.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "models/factorisation/keynmf.hpp"
#include "models/factorisation/records.hpp"
#include "python/bindings.hpp"
#include "python/corpus/corpus.hpp"
#include "python/factorisation/factorisation_common.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace keynmf_binding {
namespace {

using KeySettings = KeyNmfSettings;

// What an object keeps besides its fit comes back from its file with it, fitted or not.
struct PyKeyNmf : ModelObject<KeySettings, KeyNmfFit> {
  // The caller's vocabulary of the last fit. Its order gives the meaning of the keyword positions
  // and of the columns of topic_word.
  std::vector<std::string> vocabulary;
  std::vector<std::string> doc_names;
  // The documents as vocabulary positions. Empty until a fit, or until a record marked as fitted
  // is loaded.
  std::optional<Corpus> corpus;
  std::uint64_t iters = 200;       // of the last fit
  double convergence_tol = 0.0;    // of the last fit; carried to the next one
};

using KeyKeys = KeywordTable<KeySettings, KeySettings>;
// The keywords are written straight into the settings struct, with no separate struct of raw
// values, and key_settings then checks them.
const KeyKeys kInit{
    "KeyNMF",
    1,
    {
        {"num_topics", nullptr, KeyKeys::set_count<&KeySettings::num_topics>, KeyKeys::report<&KeySettings::num_topics>},
        {"top_n", "25", KeyKeys::set<&KeySettings::top_n, to_u64>, KeyKeys::report<&KeySettings::top_n>},
        {"metric", "\"cosine\"", KeyKeys::set<&KeySettings::metric, to_string>, KeyKeys::report<&KeySettings::metric>},
        {"seed", "13", KeyKeys::set<&KeySettings::seed, to_u64>, KeyKeys::report<&KeySettings::seed>},
    }};
// The arguments of fit as converted: the keywords, then the documents; the embeddings are
// read once the documents and the vocabulary are checked.
struct KeyFitArgs {
  // Holds the token lists and, when the caller passed a Corpus, that corpus too, from which
  // fit_key takes the document names.
  GivenDocuments documents;
  MatrixRead doc_embeddings, word_embeddings;  // after the counts' checks: a row per document, per word
  // Row i of word_embeddings belongs to word i of this list.
  std::vector<std::string> vocabulary;
  std::optional<std::uint64_t> iters;     // None: 200
  std::optional<double> convergence_tol;  // None: the previous fit's
};
using KeyFitKeys = KeywordTable<KeyFitArgs, KeyFitArgs>;
// Runs as pass 2, between the documents (pass 1) and the embeddings (pass 3), so the embedding
// readers compare their rows with counts already known to be at least one document and two words.
void check_counts(const KeyFitArgs& a) {
  if (a.documents.tokens.empty()) throw_value_error("data contains no documents");
  if (a.vocabulary.size() < 2) throw_value_error("vocabulary must have at least 2 words");
}
// Declared ahead because the two readers below, which the kFit table names, come before its
// definition.
MatrixRead embedding_read(const char* name, nb::handle value, std::size_t expected, const char* of,
                          const char* unit);
// Needs a.documents to be converted already, which the pass numbers in kFit provide.
MatrixRead doc_embeddings_of(const KeyFitArgs& a, const CallSite&, nb::handle value) {
  return embedding_read("doc_embeddings", value, a.documents.tokens.size(), "data", "documents");
}
// Takes its row count from the vocabulary, a plain keyword converted before the numbered passes.
MatrixRead word_embeddings_of(const KeyFitArgs& a, const CallSite&, nb::handle value) {
  return embedding_read("word_embeddings", value, a.vocabulary.size(), "vocabulary", "words");
}
// The pass numbers carry the order: plain keywords, documents, count check, embeddings. Reading
// the embeddings any earlier would compare their rows with a token list that is still empty, and
// would spend the work of a large read on a call that the count check refuses.
const KeyFitKeys kFit{
    {"KeyNMF.fit", 2,
     "Fit on a Corpus or token lists with one embedding row per document and per vocabulary word; returns self. "
     "`iters` caps the solver sweeps (200 by default); `convergence_tol` defaults to the tolerance of the previous "
     "fit (0.0 at first)." MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
    {KeyFitKeys::at<&KeyFitArgs::documents, given_documents_of>("data", nullptr, 1),
     KeyFitKeys::at<&KeyFitArgs::doc_embeddings, doc_embeddings_of>("doc_embeddings", nullptr, 3),
     KeyFitKeys::at<&KeyFitArgs::word_embeddings, word_embeddings_of>("word_embeddings", nullptr, 3),
     {"vocabulary", nullptr, KeyFitKeys::set<&KeyFitArgs::vocabulary, to_string_list>, nullptr},
     {"iters", "None", KeyFitKeys::set_opt<&KeyFitArgs::iters, to_u64>, nullptr},
     {"convergence_tol", "None", KeyFitKeys::set_opt<&KeyFitArgs::convergence_tol, to_tolerance>, nullptr},
     KeyFitKeys::check<check_counts>(2)}};
// doc is a zero-based position among the fitted documents, not a document name.
struct KeywordsArgs {
  std::uint64_t doc;
  std::optional<std::uint64_t> n;  // None: all
};
using KeywordsKeys = KeywordTable<KeywordsArgs, KeywordsArgs>;
const KeywordsKeys kKeywords{
    {"KeyNMF.keywords", 2,
     "The keywords the fit kept for document `doc` as (word, score) pairs, highest score first (at most `n`).",
     kWordScores},
    {{"doc", nullptr, KeywordsKeys::set<&KeywordsArgs::doc, to_u64>, nullptr},
     {"n", "None", KeywordsKeys::set_opt<&KeywordsArgs::n, to_u64>, nullptr}}};

// Nothing has to be derived from the arguments here, so the whole step is the check of the
// settings.
KeySettings key_settings(KeySettings& s) { return checked_keynmf_settings(s); }

// The documents as vocabulary positions, with per-word document frequencies and counts.
Corpus keyword_corpus(std::vector<std::string> vocabulary, std::vector<std::vector<std::uint32_t>> docs,
                      std::vector<std::string> names) {
  // Positions index the count arrays directly, so each must be below vocabulary.size(). With three
  // words and documents {0, 2, 0} and {2}, word_counts becomes {2, 0, 2} and doc_freqs {1, 0, 2}.
  Corpus c;
  c.doc_freqs.assign(vocabulary.size(), 0);
  c.word_counts.assign(vocabulary.size(), 0);
  // One flag per word, shared by all documents, marks the words already met in the current one.
  std::vector<char> seen(vocabulary.size(), 0);
  for (const auto& doc : docs) {
    for (std::uint32_t p : doc) {
      ++c.word_counts[p];
      // A repeated word raises word_counts each time but doc_freqs only once per document.
      if (!seen[p]) {
        seen[p] = 1;
        ++c.doc_freqs[p];
      }
    }
    // Clears just the flags this document set, so the cost follows the document's length and not
    // the size of the vocabulary.
    for (std::uint32_t p : doc) seen[p] = 0;
  }
  // The moves come last because the sizes and the loop above still need both lists.
  c.vocabulary = std::move(vocabulary);
  c.docs = std::move(docs);
  c.doc_names = std::move(names);
  return c;
}

MatrixRead embedding_read(const char* name, nb::handle value, std::size_t expected, const char* of, const char* unit) {
  MatrixRead read = read_matrix(value, name, MatrixInput::Embeddings);
  // Compared before the scan for non-finite values, so a matrix with the wrong number of rows is
  // refused without that pass over its entries.
  if (read.matrix.rows != expected)
    throw_value_error(fmt("{} has {} rows but {} has {} {}", name, read.matrix.rows, of, expected, unit));
  PyProgress interrupts;  // a row per document or word
  check_finite_read(name, read, &interrupts);
  // Rows of unequal length are not refused here: the ragged flag travels with the result and
  // fit_key tests it.
  return read;
}

// Checks first, solves second and updates the object last. The fit itself is returned, while the
// vocabulary, names, corpus and options are stored on self here.
KeyNmfFit fit_key(PyKeyNmf& self, KeyFitArgs& a) {
  std::vector<std::string> vocabulary = std::move(a.vocabulary);
  const std::size_t v = vocabulary.size();
  const std::uint64_t iters = a.iters.value_or(200);
  // The fallback is the last fit's tolerance: after a fit with 1e-4, a fit without one runs at
  // 1e-4 too, not at 0.0.
  const double tol = a.convergence_tol.value_or(self.convergence_tol);
  TokenLists& words = a.documents.tokens;
  // A Corpus brings its own names; plain token lists get one default name per document.
  std::vector<std::string> names =
      a.documents.corpus ? std::move(a.documents.corpus->core.doc_names) : default_doc_names(words.size());
  const std::size_t d = words.size();
  MatrixRead& docs_e = a.doc_embeddings;
  MatrixRead& words_e = a.word_embeddings;
  const std::size_t e = docs_e.matrix.cols;
  // Testing the document side is enough, since the next check ties the word embeddings to the same
  // width.
  if (e == 0) throw_value_error("doc_embeddings has zero width");
  // A word and a document can be compared only in the same space: 384 columns against 768 is
  // refused. Equal row lengths also matter because the solver gets the values as flat arrays.
  if (docs_e.ragged || words_e.ragged || words_e.matrix.cols != e)
    throw_value_error("doc_embeddings and word_embeddings must be rectangular with the same width");
  // Yields two things with different uses: the candidates go to the solver, and the tokens, as
  // positions, become the corpus kept on the object.
  VocabularyMapping mapping = map_to_vocabulary(vocabulary, words);
  // Without a single vocabulary word there are no keywords to factorise.
  require_in_vocabulary_tokens(mapping.tokens);
  const std::uint64_t k = self.settings.num_topics;
  // Cannot be checked in the constructor, as both limits come from the data: 8 documents and 500
  // words allow 8 topics, so 10 is refused.
  if (k > std::min(d, v))
    throw_value_error(fmt("num_topics ({}) must be <= min(num_docs, vocab) = {} (the NNDSVD initialization requires it)",
                          k, std::min(d, v)));
  KeyNmfProblem p;
  p.candidates = std::move(mapping.candidates);
  // The flat values travel without their shape, so num_docs, vocab_size and width below must
  // describe them exactly: 100 documents of width 384 are 38,400 values.
  p.doc_embeddings = std::move(docs_e.matrix.data);
  p.word_embeddings = std::move(words_e.matrix.data);
  p.num_docs = d;
  p.vocab_size = v;
  p.width = e;
  p.num_topics = k;
  p.top_n = self.settings.top_n;
  p.iters = iters;
  p.convergence_tol = tol;
  p.seed = self.settings.seed;
  // "dot" sets the flag; the default "cosine" leaves it false.
  p.dot = self.settings.metric == "dot";
  PyProgress interrupts;
  // The problem is moved in whole and holds no Python objects, so the GIL can be released while it
  // is solved.
  KeyNmfFit fit = without_gil([&] { return fit_key_nmf(std::move(p), interrupts); });
  // The object is changed only from here on, so a refused call or a solver run that throws leaves
  // the previous vocabulary, corpus and tolerance as they were.
  self.iters = iters;
  self.convergence_tol = tol;
  // Copies vocabulary and names, which the next two lines move away; moving them first would build
  // the corpus from emptied lists.
  self.corpus = keyword_corpus(vocabulary, std::move(mapping.tokens), names);
  self.vocabulary = std::move(vocabulary);
  self.doc_names = std::move(names);
  return fit;
}

// Copies all of its data, so saving leaves the object as it was.
KeyNmfState key_record(const PyKeyNmf& self) {
  KeyNmfState st{self.settings, self.iters, self.convergence_tol, self.fitted_byte(), self.vocabulary, self.doc_names};
  // Without a corpus the document fields of the record stay empty.
  if (self.corpus) {
    st.doc_freqs = self.corpus->doc_freqs;
    st.word_counts = self.corpus->word_counts;
    st.documents = self.corpus->docs;
  }
  // An object without a fit marks the field as not held. key_from_record reads that mark, so an
  // absent fit is not taken for an empty one.
  if (self.state)
    st.fit = *self.state;
  else
    st.held.set(st.fit, false);
  return st;
}

// The object of a record (checked as it was read): the keyword corpus of a fitted record, and
// its fit where it holds one.
std::unique_ptr<PyKeyNmf> key_from_record(KeyNmfState&& st, const std::string&) {
  // There are three outcomes: settings and lists only for an unfitted record, a corpus as well for
  // a fitted one, and the fit on top where the record holds it.
  auto obj = std::make_unique<PyKeyNmf>();
  obj->settings = std::move(st.settings);
  obj->iters = st.iters;
  obj->convergence_tol = st.convergence_tol;
  // A file that marks a fit it lacks keeps the mark for its next save.
  obj->kept_fit_mark = st.fitted && !st.held(st.fit);
  obj->vocabulary = std::move(st.vocabulary);
  obj->doc_names = std::move(st.doc_names);
  if (!st.fitted) return obj;

  Corpus c;
  // Copied, not moved, because the object keeps its own vocabulary and names beside those of the
  // corpus.
  c.vocabulary = obj->vocabulary;
  c.docs = std::move(st.documents);
  c.doc_names = obj->doc_names;
  c.doc_freqs = std::move(st.doc_freqs);
  c.word_counts = std::move(st.word_counts);
  obj->corpus = std::move(c);
  if (!st.held(st.fit)) return obj;

  // Both sizes are set from the object's own settings and vocabulary, so the fit agrees with the
  // object it joins. This has to happen before the fit is moved into state.
  st.fit.nmf.num_topics = obj->settings.num_topics;
  st.fit.nmf.vocab_size = obj->vocabulary.size();
  obj->state = std::move(st.fit);
  return obj;
}

// Returns the stored list from its start without sorting, so the order of the scores is the one
// the fit left.
nb::object keywords(const PyKeyNmf& self, const KeywordsArgs& a) {
  const auto& lists = self.fitted().keywords;
  // Compared as a 64-bit number before the cast below. With three documents, 0 to 2 are valid and
  // 3 is refused.
  if (a.doc >= lists.size()) throw_value_error(fmt("document index {} out of range", a.doc));
  const KeywordList& list = lists[static_cast<std::size_t>(a.doc)];
  // n is a cap, not a demand: for a list of 4 keywords, n=10 gives 4, n=0 gives an empty list and
  // None gives all 4. The minimum is taken in 64 bits, so a huge n is cut down before it is
  // narrowed.
  const std::size_t take = a.n ? static_cast<std::size_t>(std::min<std::uint64_t>(*a.n, list.size())) : list.size();
  nb::list out;
  for (std::size_t i = 0; i < take; ++i) {
    const auto [w, score] = list[i];
    // The vocabulary is stored apart from the fit, so the position is tested before it is used as
    // an index.
    if (w >= self.vocabulary.size())
      throw_value_error(fmt("keyword position {} of document {} is outside the vocabulary", w, a.doc));
    out.append(nb::make_tuple(py_str(self.vocabulary[w]), score));
  }
  return out;
}

// The vocabulary comes from the object and not from the corpus, which may be absent and is then
// passed as null. The view only borrows these addresses, so it must not be kept across a refit.
TopicView key_view(const PyKeyNmf& s) {
  const KeyNmfFit& f = s.fitted();
  return TopicView{&f.nmf.topic_rows, &s.vocabulary, static_cast<std::size_t>(s.settings.num_topics),
                   s.corpus ? &*s.corpus : nullptr};
}

}  // namespace

void add_class_key_nmf(nb::module_& m) {
  auto cls = model_class<PyKeyNmf>(
      m, "KeyNMF",
      kInit.signature(),
      "KeyNMF: every document keeps its top_n in-vocabulary words by similarity of their embeddings to the "
      "document's embedding (positive scores only); the document x vocabulary keyword matrix is factorised by "
      "NMF from NNDSVD. Embeddings come from the caller as arrays."
      " `fit` takes a Corpus or token lists with embeddings of the documents and of the vocabulary words, and "
      "yields `topic_word` (topics x words) and `doc_topic` (documents x topics).");
  def_init<PyKeyNmf>(cls, kInit, key_settings);
  def_fit<PyKeyNmf>(cls, kFit, fit_key);
  // topic_names are the default names of a fit, not stored: the class's own.
  def_common_members<PyKeyNmf>(cls, kInit, key_view,
                               {{"num_topics", [](const PyKeyNmf& s) { return repr_value(s.settings.num_topics); }}},
                               {.topic_names = false});
  def_property<PyKeyNmf>(cls, props::topic_word,
                         [](const PyKeyNmf& s) { return to_numpy(s.fitted().nmf.topic_rows); });
  def_property<PyKeyNmf>(cls, props::doc_topic,
                         [](const PyKeyNmf& s) { return to_numpy(s.fitted().nmf.doc_rows); });
  def_property<PyKeyNmf>(cls, props::vocabulary, [](const PyKeyNmf& s) {
    // The result is dropped on purpose: the call is there to require a fit. The vocabulary sits on
    // the object and can be filled without one, as after loading a record that holds no fit.
    s.fitted();
    return str_list(s.vocabulary);
  });
  def_property<PyKeyNmf>(cls, props::doc_names, [](const PyKeyNmf& s) {
    // Requires a fit for the same reason, as the names are also stored outside it.
    s.fitted();
    return str_list(s.doc_names);
  });
  def_property<PyKeyNmf>(cls, props::topic_names, [](const PyKeyNmf& s) {
    s.fitted();
    // Built on each read from num_topics, so there is no stored list to keep in step.
    return str_list(default_topic_names(s.settings.num_topics));
  });
  def_property<PyKeyNmf>(cls, props::fit_history,
                         [](const PyKeyNmf& s) { return numbered_history(s.fitted().nmf.error_history); });
  def_converged<PyKeyNmf>(cls, [](const PyKeyNmf& s) { return s.fitted().nmf.converged; });
  def_property<PyKeyNmf>(cls, props::reconstruction_error,
                         [](const PyKeyNmf& s) { return s.fitted().nmf.final_error; });
  def_reader<PyKeyNmf>(cls, kKeywords, keywords);
  // Saves through a record function of its own because the vocabulary, names, corpus and last
  // options sit on the object, outside its fit. A new member that should survive a save has to be
  // added to both key_record and key_from_record.
  def_save_record<PyKeyNmf>(cls, ModelKind::KeyNmf, key_record);
  def_load_record<PyKeyNmf, KeyNmfState>(cls, ModelKind::KeyNmf, key_from_record);
  register_class(m, cls, "KeyNMF");
}

}  // namespace keynmf_binding

void add_class_key_nmf(nb::module_& m) { keynmf_binding::add_class_key_nmf(m); }

}  // namespace merova::py
