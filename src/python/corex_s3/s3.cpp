// SemanticSignalSeparation: independent signed axes of the caller's document embeddings
// (FastICA), with every vocabulary word scored on each axis; both poles of an axis can be listed.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/random/seed.hpp"
#include "models/corex_s3/s3.hpp"
#include "python/bindings.hpp"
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

namespace s3_binding {
namespace {

// Binds a model that finds signed topic axes in document embeddings to Python. The keyword table
// of fit converts the arguments in a fixed order, fit_s3 lines the word embeddings up with the
// corpus vocabulary and runs the fit with the interpreter lock released, and the returned state
// keeps the model beside the words and documents of the corpus. The readers top_words and
// coherence work from that state, so the caller need not pass the corpus again. Both go through
// checked_fit first, since a state can also come from a saved record whose shapes disagree with
// its settings.
struct PyS3 : ModelObject<S3Settings, S3State> {};

using S3Keys = KeywordTable<S3Settings, S3Settings>;
// Each row holds a keyword, the text of its default, the setter that converts the Python value and
// the function that reports the setting back. num_topics is the one row without a default.
const S3Keys kInit{
    "SemanticSignalSeparation",
    1,
    {
        {"num_topics", nullptr, S3Keys::set_count<&S3Settings::num_topics>, S3Keys::report<&S3Settings::num_topics>},
        {"feature_importance", "\"combined\"", S3Keys::set<&S3Settings::feature_importance, to_string>, S3Keys::report<&S3Settings::feature_importance>},
        {"iters", "200", S3Keys::set<&S3Settings::iters, to_u64>, S3Keys::report<&S3Settings::iters>},
        {"convergence_tol", "1e-4", S3Keys::set<&S3Settings::convergence_tol, to_f64>, S3Keys::report<&S3Settings::convergence_tol>},
        {"seed", "13", S3Keys::set<&S3Settings::seed, to_u64>, S3Keys::report<&S3Settings::seed>},
    }};
// The arguments of fit as converted: `vocabulary`, then the documents; the embeddings are read
// once the documents are checked.
// The arguments of fit as converted: the vocabulary, then the documents (with a word at
// least), then the document embeddings (a row per document, of one width), then the word
// embeddings (as wide).
struct S3FitArgs {
  // Gives the row count that doc_embeddings has to match and the word order in which the fit wants
  // the word embeddings. fit_s3 moves its words and documents into the state at the very end.
  Corpus corpus;
  // doc_rows has to be filled before vocab_rows, because its column count is the width the word
  // embeddings are compared with.
  Matrix doc_rows, vocab_rows;
  // Empty for None, in which case row i of vocab_rows belongs to corpus word i. When given, entry
  // i names the word of row i.
  std::optional<std::vector<std::string>> vocabulary;
};
using FitKeys = KeywordTable<S3FitArgs, S3FitArgs>;
void check_words(const S3FitArgs& a) {
  if (a.corpus.num_words() == 0)
    throw_value_error("corpus has an empty vocabulary; every topic_word row would be zero-width");
}
// Reads a.corpus, so the documents must have been converted before this runs.
Matrix doc_rows_of(const S3FitArgs& a, const CallSite&, nb::handle value) {
  MatrixRead read = float_matrix_arg(value, "doc_embeddings", a.corpus.num_docs(), MatrixInput::Embeddings);
  // The width becomes e in fit_s3, where it also limits num_topics; a width of zero would leave no
  // space to place an axis in.
  if (read.matrix.cols == 0) throw_value_error("doc_embeddings has zero-width rows");
  if (read.ragged)
    throw_value_error("doc_embeddings has ragged rows; every document vector must have the same length");
  // The matrix is a member of a local, which a plain return would copy; the explicit move avoids
  // duplicating the embeddings.
  return std::move(read.matrix);
}
// The row count is left open here, because the right number depends on whether `vocabulary` was
// given. fit_s3 compares it in either case.
Matrix vocab_rows_of(const S3FitArgs& a, const CallSite&, nb::handle value) {
  const std::size_t e = a.doc_rows.cols;
  MatrixRead read = read_matrix(value, "vocab_embeddings", MatrixInput::Embeddings);
  PyProgress interrupts;  // the checks of a row per word
  check_finite_read("vocab_embeddings", read, &interrupts);
  // A matrix without rows has no width to compare and passes. fit_s3 refuses it afterwards, by its
  // row count or because no corpus term finds a row.
  if (read.ragged || (read.matrix.rows > 0 && read.matrix.cols != e))
    throw_value_error(fmt("vocab_embeddings dim must equal doc_embeddings dim ({}); word and document vectors must "
                            "live in the same embedding space",
                            e));
  return std::move(read.matrix);
}
// The trailing numbers order the work: documents 1, the check for words 2, both embedding matrices
// 3. The matrices share a number, so doc_embeddings must stay listed ahead of vocab_embeddings,
// whose converter reads the width of the former.
const FitKeys kFit{
    {"SemanticSignalSeparation.fit", 3,
     "Fit on a Corpus or token lists with one embedding per document and per word (in corpus word order, or "
     "aligned by `vocabulary`); returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
    {FitKeys::at<&S3FitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1),
     FitKeys::at<&S3FitArgs::doc_rows, doc_rows_of>("doc_embeddings", nullptr, 3),
     FitKeys::at<&S3FitArgs::vocab_rows, vocab_rows_of>("vocab_embeddings", nullptr, 3),
     {"vocabulary", "None", FitKeys::set_opt<&S3FitArgs::vocabulary, to_string_list>, nullptr},
     FitKeys::check<check_words>(2)}};

struct TopWordsArgs {
  // May exceed the vocabulary size, which caps it; 0 gives empty lists.
  std::uint64_t n;
  // Also decides the shape of the result: empty gives a list per axis, a number gives the flat
  // list of that axis.
  std::optional<std::uint64_t> topic;
  std::string pole;
  bool weights;
};
using TopWordsKeys = KeywordTable<TopWordsArgs, TopWordsArgs>;
// The setters settle types alone. The spelling of `pole` and the range of `topic` are checked in
// top_words_s3, where the fitted model is at hand.
const TopWordsKeys kTop{
    {"SemanticSignalSeparation.top_words", 1,
     "The n words with the largest (pole 'positive') or most negative (pole 'negative') signed importance on "
     "every axis (or on `topic`), optionally with their signed weights.",
     kTopWordsType},
    {{"n", "10", TopWordsKeys::set<&TopWordsArgs::n, to_u64>, nullptr},
     {"topic", "None", TopWordsKeys::set_opt<&TopWordsArgs::topic, to_u64>, nullptr},
     {"pole", "'positive'", TopWordsKeys::set<&TopWordsArgs::pole, to_string>, nullptr},
     {"weights", "False", TopWordsKeys::set<&TopWordsArgs::weights, to_bool>, nullptr}}};
const CoherenceKeys kCoherence{
    {"SemanticSignalSeparation.coherence", 1,
     "Coherence of each axis's n top words of topic_word (the positive pole): UMass over the training corpus, "
     "computed here; \"c_v\", \"c_uci\" and \"c_npmi\" (and any measure over given `texts`) come from merova's "
     "coherence measures (merova.coherence).",
     kNdF64},
    {kCoherenceKeywords}};

// The object keeps what checked_s3_settings returns, and fit_s3 relies on that when it
// dereferences the parsed feature importance without a test.
S3Settings s3_settings(S3Settings& s) { return checked_s3_settings(s); }

// Consumes `a`, moving the matrices and the corpus out of it, and writes nothing to self: the
// result is a new state, so an error at some step leaves self as this function found it.
S3State fit_s3(PyS3& self, S3FitArgs& a) {
  const auto& vocabulary = a.vocabulary;
  Corpus& corpus = a.corpus;
  const std::size_t d = corpus.num_docs(), v = corpus.num_words();
  const std::size_t e = a.doc_rows.cols;
  Matrix& vocab_rows = a.vocab_rows;
  PyProgress interrupts;  // the fit stays stoppable
  S3Problem p;
  Matrix vocab;
  if (vocabulary) {
    // With equal counts, each position stored in row_of below is a valid row of vocab_rows.
    if (vocabulary->size() != vocab_rows.rows)
      throw_value_error(
          fmt("vocab_embeddings has {} rows but vocabulary has {} words", vocab_rows.rows, vocabulary->size()));
    // Maps a word to its row in the caller's matrix. The caller's order is free, and words the
    // corpus lacks are simply not looked up.
    std::unordered_map<std::string, std::size_t> row_of;
    row_of.reserve(vocabulary->size());
    // emplace leaves an existing key alone and says so through `second`, so a repeated word is
    // refused instead of being bound to its first row.
    for (std::size_t i = 0; i < vocabulary->size(); ++i)
      if (!row_of.emplace((*vocabulary)[i], i).second)
        throw_value_error(fmt("vocabulary has a duplicate word '{}'; every word must be unique", (*vocabulary)[i]));
    vocab = Matrix(v, e);
    // Starts with each word marked missing and clears the mark on a match. In the branch without
    // `vocabulary` the list stays empty, as each word has a row there.
    p.missing_words.assign(v, 1);
    bool any = false;
    for (std::size_t w = 0; w < v; ++w) {
      const auto it = row_of.find(corpus.vocabulary[w]);
      if (it == row_of.end()) continue;
      const auto row = vocab_rows.row(it->second);
      // Rows lie one after another, so word w starts at w * e. With corpus words [cat, dog],
      // vocabulary [dog, fish, cat] and e = 3, cat (word 0) takes row 2 into entries 0 to 2 and
      // dog (word 1) takes row 0 into entries 3 to 5.
      std::copy(row.begin(), row.end(), vocab.data.begin() + w * e);
      p.missing_words[w] = 0;
      any = true;
    }
    // A partial match is accepted, with the gaps marked in missing_words. No match at all leaves
    // no word to score.
    if (!any)
      throw_value_error("no corpus term has a vocab_embeddings row; check that `vocabulary` covers the corpus vocabulary");
  } else {
    // Without names the count is the one thing that can be compared; the caller answers for the
    // rows being in corpus word order.
    if (vocab_rows.rows != v)
      throw_value_error(fmt("vocab_embeddings has {} rows but the corpus vocabulary has {} terms; pass vocabulary= to "
                            "align them by word",
                            vocab_rows.rows, v));
    vocab = std::move(vocab_rows);
  }
  const S3Settings& s = self.settings;
  // The rank of a d x e matrix is at most min(d, e), and no more components than that can be
  // separated. 50 documents of width 384 allow at most 50 topics.
  if (s.num_topics > std::min(d, e))
    throw_value_error(fmt("num_topics ({}) must be <= min(num_docs, embedding_dim) = {} for FastICA", s.num_topics,
                          std::min(d, e)));
  const auto importance = parse_feature_importance(s.feature_importance);  // checked by the constructor or the load

  p.num_topics = s.num_topics;
  p.feature_importance = *importance;
  p.iters = s.iters;
  p.convergence_tol = s.convergence_tol;
  const Matrix docs = std::move(a.doc_rows);
  // Seeded afresh from the settings on each fit, so a second fit does not continue the random
  // stream of the first.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  // The lambda works on C++ locals captured by reference, which is what allows the interpreter
  // lock to be released around it. Python objects must not be brought into it.
  SemanticSignalSeparationModel model =
      without_gil([&] { return fit_semantic_signal_separation(docs, vocab, p, rng, interrupts); });
  // Finite input can still overflow in the iterations, so the signed results are tested before a
  // state is made of them.
  const auto finite = [](const Matrix& m) { return std::all_of(m.data.begin(), m.data.end(), [](double x) { return std::isfinite(x); }); };
  if (!finite(model.components) || !finite(model.source_scores))
    throw_value_error("S³ fit produced non-finite values; check that the embeddings are finite and reasonably scaled "
                      "(e.g. L2-normalized)");
  return S3State{s, true, std::move(model), std::move(corpus.vocabulary), std::move(corpus.docs)};
}

// The fitted model, checked against num_topics and the vocabulary (a damaged file may disagree).
const S3State& checked_fit(const PyS3& self) {
  const S3State& f = self.fitted();
  // The readers index components by topic * words and the vocabulary by word id, with limits taken
  // from the settings and the stored words. Agreement of these shapes is what keeps those reads in
  // range.
  const std::string error = s3_shape_error(f.model, self.settings.num_topics, f.vocabulary.size());
  if (!error.empty()) throw_value_error(fmt("the SemanticSignalSeparation model is inconsistent: {}", error));
  return f;
}

// One axis's words by signed importance: descending for the positive pole, ascending for the
// negative one, equal values by the lower word id.
nb::list pole_top_words(const S3State& f, std::size_t topic, bool positive, std::uint64_t n, bool weights) {
  const Matrix& c = f.model.components;
  const std::size_t v = c.cols;
  // Axis `topic` starts topic * v entries in: with v = 5000, axis 2 starts at 10000. The caller
  // must have checked that `topic` is in range.
  const double* row = c.data.data() + topic * v;
  std::vector<std::uint32_t> ids(v);
  std::iota(ids.begin(), ids.end(), 0u);
  // Integer keys give the comparator a strict order even for values that `<` on doubles cannot
  // order. The sort is stable over ascending ids, so ties keep the lower id first in both
  // directions: for the row [0.2, -0.5, 0.2, 0.1] the positive pole gives ids 0, 2, 3, 1 and the
  // negative one 1, 3, 0, 2.
  std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::int64_t ka = total_order_key(row[a]), kb = total_order_key(row[b]);
    return positive ? ka > kb : ka < kb;
  });
  // The minimum is taken in 64 bits before narrowing, so a huge n is capped at v and not truncated
  // by the cast.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, v));
  nb::list out;
  for (std::size_t i = 0; i < take; ++i) {
    nb::str word = py_str(f.vocabulary[ids[i]]);
    if (weights)
      out.append(nb::make_tuple(word, row[ids[i]]));
    else
      out.append(word);
  }
  return out;
}

nb::object top_words_s3(const PyS3& self, const TopWordsArgs& a) {
  // The result is unused: the call stands here so that a missing fit is reported ahead of a bad
  // `pole`.
  self.fitted();
  if (a.pole != "positive" && a.pole != "negative") throw_value_error("pole must be 'positive' or 'negative'");
  const S3State& f = checked_fit(self);
  const std::uint64_t k = self.settings.num_topics;
  const bool positive = a.pole == "positive";
  if (a.topic) {
    // Compared before the cast to size_t; with 10 topics, 9 is the last one accepted.
    if (*a.topic >= k) throw_value_error(fmt("topic {} out of range (num_topics={})", *a.topic, k));
    return pole_top_words(f, static_cast<std::size_t>(*a.topic), positive, a.n, a.weights);
  }
  nb::list out;
  for (std::size_t t = 0; t < k; ++t) out.append(pole_top_words(f, t, positive, a.n, a.weights));
  return out;
}

nb::object coherence_s3(const PyS3& self, const CoherenceArgs& c) {
  const S3State& f = checked_fit(self);
  const std::size_t v = f.vocabulary.size();
  // The training corpus rebuilt from the stored words and documents; ids outside the
  // vocabulary (possible only in a damaged file) are dropped.
  std::vector<std::vector<std::uint32_t>> docs = f.docs;
  for (auto& doc : docs) std::erase_if(doc, [v](std::uint32_t w) { return w >= v; });
  const Corpus corpus = corpus_of_ids(f.vocabulary, std::move(docs));
  const std::size_t k = static_cast<std::size_t>(self.settings.num_topics);
  PyProgress interrupts;
  // Ranks topic_word and not the signed components, so the negative poles play no part in the
  // coherence.
  const TopLists lists = top_word_indices(f.model.topic_word, k, c.n, &interrupts);
  return model_coherence(corpus, lists, k, c.n, c.coherence_type, c.texts);
}

}  // namespace

// kInit feeds the signature, the constructor and the common members, so these stay in step. A new
// setting that the fit should use must also be copied into S3Problem in fit_s3.
void add_class_semantic_signal_separation(nb::module_& m) {
  auto cls = model_class<PyS3>(
      m, "SemanticSignalSeparation",
      kInit.signature(),
      "Semantic signal separation: topics are independent signed axes of the caller's document embeddings, found "
      "by FastICA after whitening; every vocabulary word is scored on each axis from its own embedding. "
      "components, axial_components and source_scores are signed; topic_word and doc_topic are their "
      "normalised positive poles."
      " `fit` takes a Corpus or token lists with one embedding per document and per word, and yields the axes' "
      "word scores (`components`, `axial_components`, `topic_word`) and documents' scores (`source_scores`, "
      "`doc_topic`).");
  def_init<PyS3>(cls, kInit, s3_settings);
  def_fit<PyS3>(cls, kFit, fit_s3);
  // Of the common members the class has num_topics, settings and the repr alone: no seed property
  // or topic names, its top_words takes a pole, and its coherence reads the stored documents.
  def_common_members<PyS3>(cls, kInit, nullptr,
                           {{"num_topics", [](const PyS3& s) { return repr_value(s.settings.num_topics); }},
                            {"feature_importance",
                             [](const PyS3& s) { return "'" + s.settings.feature_importance + "'"; }}},
                           {.seed = false, .topic_names = false});
  // The array properties read through fitted() without the shape check, as they hand over a whole
  // matrix and index nothing by the settings.
  def_property<PyS3>(cls, "components", kNdF64,
                     "The word importance of every semantic axis, topics x words. Available after fit.",
                     [](const PyS3& s) { return to_numpy(s.fitted().model.components); });
  def_property<PyS3>(cls, "axial_components", kNdF64,
                     "The signed projection of every word on every semantic axis, topics x words. Available after "
                     "fit.",
                     [](const PyS3& s) { return to_numpy(s.fitted().model.axial_components); });
  def_property<PyS3>(cls, "source_scores", kNdF64,
                     "The signed score of every training document on every axis, documents x topics. Available "
                     "after fit.",
                     [](const PyS3& s) { return to_numpy(s.fitted().model.source_scores); });
  def_property<PyS3>(cls, props::topic_word,
                     [](const PyS3& s) { return to_numpy(s.fitted().model.topic_word); });
  def_property<PyS3>(cls, props::doc_topic, [](const PyS3& s) { return to_numpy(s.fitted().model.doc_topic); });
  def_converged<PyS3>(cls, [](const PyS3& s) { return s.fitted().model.converged; });
  def_property<PyS3>(cls, props::fit_history,
                     [](const PyS3& s) { return history_list(s.fitted().model.history); });
  def_property<PyS3>(cls, props::vocabulary, [](const PyS3& s) { return str_list(s.fitted().vocabulary); });
  def_reader<PyS3>(cls, kTop, top_words_s3);
  def_reader<PyS3>(cls, kCoherence, coherence_s3);
  def_save<PyS3>(cls, ModelKind::SemanticSignalSeparation);
  // A record's model is kept whatever its `fitted` mark says; a mark without the model is kept for
  // the next save.
  def_load_record<PyS3, S3State>(cls, ModelKind::SemanticSignalSeparation, [](S3State&& s, const std::string&) {
    auto object = std::make_unique<PyS3>();
    object->settings = s.settings;
    // True just for a record marked as fitted that lacks its model. It must be worked out before
    // `s` is moved from in the next statement.
    object->kept_fit_mark = s.fitted && !s.held(s.model);
    if (s.held(s.model)) object->state = std::move(s);
    return object;
  });
  register_class(m, cls, "SemanticSignalSeparation");
}

}  // namespace s3_binding

// The qualified call matters: without s3_binding:: the name would resolve to this function itself
// and recurse without end.
void add_class_semantic_signal_separation(nb::module_& m) { s3_binding::add_class_semantic_signal_separation(m); }

}  // namespace merova::py
