// The IdealPointTM class (experimental): settings checked behind the experimental gate, fit
// from documents with author and anchor labels in the count representation (vocabulary by
// min_count) or the word-embedding one (the caller's embeddings and vocabulary), the core run
// with the interpreter lock released, and the read surface of the fit.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/random/seed.hpp"
#include "models/ctm/posterior.hpp"
#include "models/ideal_point/ideal_point_fit.hpp"
#include "models/ideal_point/ideal_point_state.hpp"
#include "models/ideal_point/position_analysis.hpp"
#include "models/text_scaling/scaling_inputs.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/experimental.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/text_scaling/text_scaling.hpp"

namespace merova::py {

namespace ideal_point_binding {
namespace {

// The experimental gate, the constructor's keyword table and the class registration all take this
// one constant, so errors and the registry name the class alike.
constexpr const char* kName = "IdealPointTM";

// Topic names are settable before a fit (and kept by its state); every fit resets them.
struct PyIdealPoint : ModelObject<IdealPointSettings, IdealPointState> {};

// Narrows the state to the part that a count fit and a word-embedding fit share, so a reader built
// on it works for either. It has no check of its own for a model without a fit and leaves that
// case to fitted().
const IdealPointFitCommon& common(const PyIdealPoint& s) { return s.fitted(); }

using IdealKeys = KeywordTable<IdealPointSettings, IdealPointSettings>;
// Each row gives a keyword, its default as shown in the signature, the setter that converts the
// argument and the reader that reports the value. num_topics has no default and so must be given.
// The same table drives the constructor, the signature and the `settings` property; a setting that
// the core needs must also be copied into IdealPointOptions in fit().
const IdealKeys kInit{
    kName,
    1,
    {
        {"num_topics", nullptr, IdealKeys::set_count<&IdealPointSettings::num_topics>,
         IdealKeys::report<&IdealPointSettings::num_topics>},
        {"num_dims", "1", IdealKeys::set<&IdealPointSettings::num_dims, to_u64>,
         IdealKeys::report<&IdealPointSettings::num_dims>},
        {"convergence_tol", "1e-4", IdealKeys::set<&IdealPointSettings::convergence_tol, to_f64>,
         IdealKeys::report<&IdealPointSettings::convergence_tol>},
        {"sigma_shrink", "0.0", IdealKeys::set<&IdealPointSettings::sigma_shrink, to_f64>,
         IdealKeys::report<&IdealPointSettings::sigma_shrink>},
        {"prior_variance", "1e6", IdealKeys::set<&IdealPointSettings::prior_variance, to_f64>,
         IdealKeys::report<&IdealPointSettings::prior_variance>},
        {"w_prior_variance", "10.0", IdealKeys::set<&IdealPointSettings::w_prior_variance, to_f64>,
         IdealKeys::report<&IdealPointSettings::w_prior_variance>},
        {"x_prior_variance", "1.0", IdealKeys::set<&IdealPointSettings::x_prior_variance, to_f64>,
         IdealKeys::report<&IdealPointSettings::x_prior_variance>},
        {"max_inner", "15", IdealKeys::set<&IdealPointSettings::max_inner, to_u64>,
         IdealKeys::report<&IdealPointSettings::max_inner>},
        {"min_count", "1", IdealKeys::set<&IdealPointSettings::min_count, to_u64>,
         IdealKeys::report<&IdealPointSettings::min_count>},
        {"seed", "13", IdealKeys::set<&IdealPointSettings::seed, to_u64>, IdealKeys::report<&IdealPointSettings::seed>},
    }};
// The documents are read once the embeddings and the vocabulary are known to go together, the
// embeddings (whose rows the vocabulary decides) once the documents, their authors and the
// anchors are checked.
void check_embeddings_vocabulary(const ScalingFitArgs& a) {
  // by_embeddings is enough here, since the matrix itself is not converted until stage 4.
  // Embeddings alone would have no words to give their rows.
  if (a.by_embeddings && !a.vocabulary) throw_value_error("word_embeddings requires the aligned vocabulary= argument");
  // The opposite case is refused too, because the count path builds its own vocabulary and would
  // otherwise ignore the caller's list without a word.
  if (!a.by_embeddings && a.vocabulary)
    throw_value_error(
        "vocabulary is only used with word_embeddings; omit both for the count representation (the vocabulary is "
        "built from the corpus by min_count)");
}
// Works from the `group` labels and the document names, so it can run only after both have been
// read. The result pairs the distinct labels with one author index per document.
LabelIndex authors_of(const ScalingFitArgs& a) { return document_authors(a.group, a.documents.names); }
// Visited by label bytes (a dict's order is the caller's), so the label an error names and
// the anchors' sum are the same in every process.
Anchors anchors_of(ScalingFitArgs& a) {
  // A reference, so the sort reorders the argument's own list in place and no copy is made.
  std::vector<std::pair<std::string, double>>& anchors = a.anchors;
  // std::string compares by byte value and not by locale, so "Z" comes before "a" on every
  // machine. Given {"smith": 1.0, "jones": -1.0}, jones is visited first whatever order the dict
  // had. Floating-point sums depend on the order of their terms, which is why it has to be fixed.
  std::sort(anchors.begin(), anchors.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Turns labels into author indices, so a.authors must already be filled. It is derived at the
  // same stage, by the entry just before this one in kFitHead, and the two entries must keep that
  // order.
  return sorted_anchors(anchors, a.authors.names, new_anchor_author_error);
}
// Yields an empty optional for None, which leaves the fit on the count representation. Otherwise
// the matrix is read against the number of vocabulary words, one row per word.
std::optional<Matrix> word_embeddings_of(const ScalingFitArgs& a, const CallSite&, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  // Dereferencing the vocabulary without a test relies on check_embeddings_vocabulary having run
  // at stage 1, where embeddings without a vocabulary are refused.
  return word_embeddings_arg(value, a.vocabulary->size());
}
// The closing number of an entry is its stage, and the stages, not the positions in the signature,
// set the order of work: the pairing check is 1, the documents 2, authors and anchors 3, the
// embeddings 4. A cheap mistake, such as a missing vocabulary, is thus reported before a large
// corpus or matrix is read. by_embeddings is noted apart from the matrix because stage 1 needs it
// long before stage 4 converts the value.
constexpr ScalingFitKeys::Entry kFitHead[] = {
    ScalingFitKeys::at<&ScalingFitArgs::documents, named_documents_of>("data", nullptr, 2),
    ScalingFitKeys::noting<&ScalingFitArgs::by_embeddings>(
        ScalingFitKeys::at<&ScalingFitArgs::word_embeddings, word_embeddings_of>("word_embeddings", "None", 4)),
    {"vocabulary", "None", ScalingFitKeys::set_opt<&ScalingFitArgs::vocabulary, to_string_list>, nullptr},
    {"group", "None", ScalingFitKeys::set_opt<&ScalingFitArgs::group, to_string_list>, nullptr},
    ScalingFitKeys::check<check_embeddings_vocabulary>(1),
    ScalingFitKeys::derived<&ScalingFitArgs::authors, authors_of>(3),
    ScalingFitKeys::derived<&ScalingFitArgs::anchor_order, anchors_of>(3)};
// Joins the entries above with the shared anchors, iters and convergence_tol keywords. The default
// of 50 iterations quoted in the text is applied in fit(), so the two must be changed together.
const ScalingFitKeys kFit{{"IdealPointTM.fit", 1,
      "Fit the topics and the authors' latent positions to a Corpus or to token lists; returns self.\n\n"
      "Without `word_embeddings` the topics live over the vocabulary built from the documents by "
      "`min_count` (representation \"counts\"). With `word_embeddings` of shape (len(vocabulary), E) and the "
      "aligned `vocabulary` (row i is the embedding of vocabulary[i]), the topic-word matrix is factored "
      "through the word embeddings as ETM does (representation \"word2vec\"); tokens outside `vocabulary` "
      "are dropped. `vocabulary` must not be passed without `word_embeddings`.\n\n"
      "Documents sharing a `group` label share one latent position; without `group` each document is its "
      "own author. `anchors` maps author labels to signed values and orients the sign of the first latent "
      "dimension. `iters` sets the EM iteration count (default 50); `convergence_tol` overrides the model's "
      "relative-bound tolerance for this call." MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
                          {kFitHead, kAnchorsItersTol<>}};
// position_shift unpacks this struct by declaration order. Swapping `n` and `dim`, which have the
// same type, would still compile but exchange their meanings, so the fields and that binding must
// be changed together.
struct ShiftArgs {
  std::uint64_t topic, n, dim;
  double magnitude;
  std::string weighting;
};
using ShiftKeys = KeywordTable<ShiftArgs, ShiftArgs>;
// The rows follow the order of the Python signature, which differs from the field order in
// ShiftArgs; here that does no harm, as each row names its field. `weighting` is accepted as any
// string at this point and compared with the two allowed words in position_shift.
const ShiftKeys kShift{{"IdealPointTM.position_shift", 1,
      "The words whose use within `topic` rises at the positive versus the negative end of latent dimension "
      "`dim`: (positive, negative) lists of (word, score) for the top n words at +magnitude versus -magnitude. "
      "\"prob\" (the default) scores by the probability difference beta(+) - beta(-), which favours words the "
      "topic actually uses and keeps the contrast inside the topic's own vocabulary; \"logratio\" by log beta(+) "
      "- log beta(-), more sensitive but dominated by rare words and able to pull in off-topic vocabulary.",
                        "tuple[list[tuple[str, float]], list[tuple[str, float]]]"},
                       {{"topic", nullptr, ShiftKeys::set<&ShiftArgs::topic, to_u64>, nullptr},
                        {"n", "10", ShiftKeys::set<&ShiftArgs::n, to_u64>, nullptr},
                        {"magnitude", "1.0", ShiftKeys::set<&ShiftArgs::magnitude, to_f64>, nullptr},
                        {"dim", "0", ShiftKeys::set<&ShiftArgs::dim, to_u64>, nullptr},
                        {"weighting", "\"prob\"", ShiftKeys::set<&ShiftArgs::weighting, to_string>, nullptr}}};

// The gate comes before the check of the values, so a caller who has not opted in hears about the
// gate and not about a setting out of range.
IdealPointSettings construct(IdealPointSettings& s) {
  require_experimental(kName);
  return checked_ideal_point_settings(s);
}

// A caller's vocabulary lists each word once: a repeat would leave an embedding row that no
// token can reach.
void check_distinct(const std::vector<std::string>& vocabulary) {
  // Holds views into the caller's strings and copies none of them; the vector is const here and
  // outlives the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(vocabulary.size());
  // insert() reports false for a word already seen, so for ["tax", "vote", "tax"] the loop stops
  // at the third entry and the error quotes "tax".
  for (const std::string& w : vocabulary)
    if (!seen.insert(w).second) throw_value_error(fmt("vocabulary contains a duplicate: {}", quote_escaped(w)));
}

// Builds a fresh state from the checked arguments: authors and options first, then the corpus for
// the chosen representation, then the core run, and last the settings and topic names. Of `self`
// it only reads the settings, so an exception on the way does not touch an earlier fit from here.
// The arguments are consumed, as names, anchors and documents are moved out of `given`.
IdealPointState fit(PyIdealPoint& self, ScalingFitArgs& given) {
  const IdealPointSettings& s = self.settings;
  const auto& vocabulary = given.vocabulary;
  const bool embeddings = given.by_embeddings;
  NamedDocuments& data = given.documents;
  IdealPointState out;
  out.author_names = std::move(given.authors.names);
  // Holds one entry per document, the row of that document's author in author_names and
  // author_positions. The core reads it side by side with out.corpus.docs, so the corpus must keep
  // the documents in the order given.
  const std::vector<std::uint64_t> doc_author = std::move(given.authors.index);

  IdealPointOptions o;
  o.num_topics = s.num_topics;
  o.num_dims = s.num_dims;
  o.anchors = std::move(given.anchor_order);
  // This is where the default of 50 iterations takes effect; `iters` stays an empty optional until
  // then.
  o.iters = given.iters.value_or(50);
  // The override lasts for this call only. With a model built at 1e-4, fit(convergence_tol=1e-3)
  // runs at 1e-3, while the stored settings go on reporting 1e-4.
  o.convergence_tol = given.convergence_tol.value_or(s.convergence_tol);
  o.sigma_shrink = s.sigma_shrink;
  o.prior_variance = s.prior_variance;
  o.w_prior_variance = s.w_prior_variance;
  o.x_prior_variance = s.x_prior_variance;
  o.max_inner = s.max_inner;
  // Counted from the state's copy of the names, because given.authors.names has already been moved
  // from.
  const std::size_t num_authors = out.author_names.size();

  // One object follows the whole call, from building the corpus to the core run, so a long fit can
  // be interrupted in either part.
  PyProgress interrupts;
  if (embeddings) {
    // A set by_embeddings means that both the matrix and the vocabulary were given, which is why
    // neither optional is tested in this branch.
    const Matrix& rho = *given.word_embeddings;
    // Repeats are refused before the corpus is built, as a word must lead to exactly one row of
    // the embeddings.
    check_distinct(*vocabulary);
    // Counts the words listed, whether or not they occur in the documents. A list of 15 words with
    // num_topics at 20 is refused here, before the tokens are encoded.
    if (vocabulary->size() < s.num_topics) throw_value_error("vocabulary must have at least num_topics words");
    out.corpus = corpus_with_vocabulary(data.docs, *vocabulary, &interrupts);
    // Has to follow the corpus build, because only then have the tokens outside the vocabulary
    // been dropped. The count path needs no such call, as its words are taken from the documents
    // themselves.
    require_in_vocabulary_tokens(out.corpus.docs);
    out.corpus.doc_names = std::move(data.names);
    // Lets go of the input documents before the long run, so they are not held beside the encoded
    // corpus that the core reads.
    data.docs = {};
    // Assigning through the base class replaces only the fit's own fields; the author names and
    // the corpus set above stay in place. The lambda runs without the interpreter lock, so nothing
    // in it may touch a Python object.
    static_cast<IdealPointEmbeddingFit&>(out) = without_gil([&] {
      // The generator is made anew from the seed on every fit, so calling fit() twice with the
      // same input starts from the same random stream instead of continuing the earlier one.
      ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
      return fit_ideal_point_embeddings(out.corpus.docs, doc_author, num_authors, rho, o, rng, interrupts);
    });
    out.vocabulary = *vocabulary;
  } else {
    // The vocabulary comes from the raw documents, before anything is encoded, since min_count
    // decides which words get an index at all.
    ScalingVocabulary vocab = count_vocabulary(data.docs, s.min_count, &interrupts);
    // Tested after pruning, because a high min_count can leave too few words even in a large
    // corpus: 15 survivors with num_topics at 20 raise the error.
    if (vocab.words.size() < s.num_topics)
      throw_value_error("vocabulary must have at least num_topics words after min_count pruning");
    out.corpus = corpus_with_vocabulary(data.docs, vocab.words, &interrupts);
    out.corpus.doc_names = std::move(data.names);
    data.docs = {};
    // The count fit gets no matrix whose rows would tell it the vocabulary size, so the width is
    // passed as a number.
    const std::size_t num_words = vocab.words.size();
    // Only the shared base is assigned, as a count fit brings no separate word scores;
    // word_space() reads alpha and the loadings for it instead.
    static_cast<IdealPointFitCommon&>(out) = without_gil([&] {
      ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
      return fit_ideal_point_counts(out.corpus.docs, doc_author, num_authors, num_words, o, rng, interrupts);
    });
    // This flag later selects the representation's name, the matrices word_space() returns and the
    // kind of file written, so it must be set together with a count fit.
    out.counts = true;
    // Moved only after the run, once the corpus and the word count have been taken from it.
    out.vocabulary = std::move(vocab.words);
  }
  // The state carries the settings the model was constructed with, so a saved fit can be restored
  // with them.
  out.settings = s;
  out.fitted = out.with_fit = true;
  out.topic_names = default_topic_names(s.num_topics);
  return out;
}

// Returns a null pointer when there is no fit. Both callers must handle it: the repr prints
// "unset" and the property gives None.
const char* representation_of(const PyIdealPoint& s) {
  // Asks for a fit and not merely for a state, because topic names set before fitting already
  // create a state.
  if (!s.is_fitted()) return nullptr;
  return s.state->counts ? "counts" : "word2vec";
}

// W as (K, L * F): row k holds W_k0, ..., W_k,L-1.
Matrix loadings_by_topic(const IdealPointFitCommon& f) {
  // The width is derived from the data: with K = 3, L = 2 and F = 4 there are 24 values, so each
  // of the 3 rows gets 8. The test for zero topics keeps the division defined.
  Matrix m(f.num_topics, f.num_topics == 0 ? 0 : f.loadings.data.size() / f.num_topics);
  // The values are taken over as they lie, which is correct only while the loadings are stored
  // topic by topic and, within a topic, dimension by dimension.
  m.data = f.loadings.data;
  return m;
}

// Hands out pointers into the fitted state and copies nothing, so the view must not outlive that
// state.
TopicView topic_view(const PyIdealPoint& s) {
  const IdealPointState& f = s.fitted();
  return TopicView{&f.topic_word, &f.vocabulary, static_cast<std::size_t>(f.num_topics), &f.corpus};
}

// The word space of a fit: the base and loading rows over the vocabulary.
std::pair<const Matrix*, const Matrix*> word_space(const PyIdealPoint& s) {
  const IdealPointState& f = s.fitted();
  // In a word-embedding fit the loadings live in embedding space, so the scores per word are used
  // in their place. In a count fit alpha and the loadings already run over the vocabulary. The
  // pointers refer to the model's state and last only as long as it does.
  if (!f.counts) return {&f.neutral_word_scores, &f.loading_word_scores};
  return {&f.alpha, &f.loadings};
}

// Checks the arguments against the fit, lets position_shift_words rank the words by index at the
// two ends of the axis, then replaces the indices with the words of the vocabulary.
nb::object position_shift(const PyIdealPoint& self, const ShiftArgs& a) {
  // Binds by position, so the names must stand in the order in which ShiftArgs declares its
  // fields.
  const auto& [topic, n, dim, magnitude, weighting] = a;
  const IdealPointFitCommon& c = common(self);
  // Topics and dimensions count from 0 and are unsigned, so the upper bound is the only one to
  // test: with 20 topics, 19 is the last one accepted.
  if (topic >= c.num_topics) throw_value_error("topic out of range");
  if (dim >= c.num_dims) throw_value_error("dim out of range");
  if (weighting != "prob" && weighting != "logratio") throw_value_error("weighting must be \"prob\" or \"logratio\"");
  const auto [base, rows] = word_space(self);
  const auto [positive, negative] = position_shift_words(*base, *rows, topic, c.num_dims, dim, magnitude,
                                                         weighting == "logratio", n);
  const std::vector<std::string>& vocabulary = self.fitted().vocabulary;
  auto pairs = [&](const WordScores& scores) {
    nb::list out;
    for (const auto& [v, score] : scores) out.append(nb::make_tuple(nb::str(vocabulary[v].c_str()), nb::float_(score)));
    return out;
  };
  return nb::make_tuple(pairs(positive), pairs(negative));
}

// Nothing here is stored with the fit. Each read derives the topic shares from doc_eta, combines
// them with the token counts into expected tokens, and computes the errors from those, so a caller
// who needs the array often should keep it.
nb::object position_se(const PyIdealPoint& self) {
  const IdealPointFitCommon& c = common(self);
  const Matrix theta = doc_topic_from_eta(c.doc_eta);
  const Matrix tokens = expected_topic_tokens(theta, c.doc_author, self.fitted().corpus.docs, c.author_positions.rows);
  const auto [base, rows] = word_space(self);
  return to_numpy(position_information_se(tokens, *base, *rows, c.author_positions, self.settings.x_prior_variance));
}

// Kind 33 for a count fit, 31 for a word-embedding fit or none.
void write_ideal_point(const PyIdealPoint& s, const std::string& path) {
  // A model that was only constructed has no state, so a record is made from its settings alone
  // and it can still be saved.
  if (!s.state) return save_model_file(path, ModelKind::IdealPoint, settings_record(s));
  save_model_file(path, s.state->counts ? ModelKind::IdealPointLda : ModelKind::IdealPoint, *s.state);
}

// The gate first, then either layout; the record is validated before the object is built. A
// record without a fit keeps its settings, the fitted flag and the topic names.
std::unique_ptr<PyIdealPoint> read_ideal_point(const std::string& path) {
  require_experimental(kName);
  // Both kinds are accepted, since write_ideal_point picks one or the other according to the fit.
  const ModelFile file = read_model_file(path, {ModelKind::IdealPoint, ModelKind::IdealPointLda});
  IdealPointState record;
  // The kind in the file decides which layout the body is decoded with. A count record is then
  // converted to IdealPointState, so the steps after this see a single type.
  if (file.kind == ModelKind::IdealPointLda)
    record = decode_body<IdealPointLdaState>(file.body());
  else
    record = decode_body<IdealPointState>(file.body());
  return kept_object<PyIdealPoint>(std::move(record), ideal_point_fit_of);
}

}  // namespace

void add_class_ideal_point_tm(nb::module_& m) {
  auto cls = model_class<PyIdealPoint>(
      m, kName,
      kInit.signature(),
      "IdealPointTM: a topic model whose word distributions shift with each author's latent ideal position, for "
      "scaling authors (legislators, parties) by what they write about and how. `fit` takes a Corpus or token "
      "lists, optionally word embeddings and a `group` label per document naming its author, and yields the "
      "topics (`topic_word`, `doc_topic`) and one position per author (`author_positions`, authors x num_dims, "
      "with standard errors).");
  def_init<PyIdealPoint>(cls, kInit, construct);
  def_fit<PyIdealPoint>(cls, kFit, fit);

  // seed and settings say more here than the common members do.
  def_property<PyIdealPoint>(cls, "seed", "int", "The random seed the model was constructed with.",
                             [](const PyIdealPoint& s) { return s.settings.seed; });
  // Reports through the rows of kInit, so the keys match the constructor's keywords and a new row
  // shows up here with no further change.
  def_property<PyIdealPoint>(
      cls, "settings", "dict[str, typing.Any]",
      "The constructor configuration as a JSON-writable dict keyed like the constructor's keywords, holding "
      "the effective values in force (such as min_count after its floor of 1).",
      [](const PyIdealPoint& s) { return kInit.settings(s.settings); });
  // The common members but seed and settings, whose docstrings are the class's own.
  def_common_members<PyIdealPoint>(
      cls, kInit, topic_view,
      {{"num_topics", [](const PyIdealPoint& s) { return repr_value(s.settings.num_topics); }},
       {"num_dims", [](const PyIdealPoint& s) { return repr_value(s.settings.num_dims); }},
       {"representation", [](const PyIdealPoint& s) {
          // Tested for null before a string is made from it, because constructing std::string from
          // a null pointer is undefined.
          const char* r = representation_of(s);
          return std::string(r ? r : "unset");
        }}},
      {.seed = false, .settings = false});
  def_property<PyIdealPoint>(cls, props::num_dims, [](const PyIdealPoint& s) { return s.settings.num_dims; });
  def_property<PyIdealPoint>(cls, "representation", "str | None",
                             "\"word2vec\" for a fit with word_embeddings, \"counts\" for one without; None before "
                             "fit.",
                             [](const PyIdealPoint& s) -> nb::object {
                               const char* r = representation_of(s);
                               return r ? nb::object(nb::str(r)) : nb::none();
                             });
  def_property<PyIdealPoint>(cls, props::num_authors,
                             [](const PyIdealPoint& s) { return common(s).num_authors; });
  def_property<PyIdealPoint>(
      cls, "topic_word", kNdF64,
      "The topic-word matrix at the neutral position x = 0, (num_topics, vocab): the topics before any "
      "positional displacement; rows are simplices. Available after fit.",
      [](const PyIdealPoint& s) { return to_numpy(common(s).topic_word); });
  // Computed from doc_eta on each read, as the state keeps only the unnormalised form.
  def_property<PyIdealPoint>(
      cls, "doc_topic", kNdF64, "The document-topic matrix (num_docs, num_topics). Available after fit.",
      [](const PyIdealPoint& s) { return to_numpy(doc_topic_from_eta(common(s).doc_eta)); });
  def_property<PyIdealPoint>(
      cls, "author_positions", kNdF64,
      "The latent ideal points (num_authors, num_dims), standardised to mean 0 and unit variance per "
      "dimension. The scale is fixed, but each axis is identified only up to sign, and for num_dims > 1 only "
      "up to a rotation of the axes (the likelihood is invariant under x -> x R, W -> R^-1 W). Passing "
      "`anchors` to fit() fixes the sign of dimension 0; otherwise the orientation is deterministic for a "
      "given seed but arbitrary. Multi-dimensional positions are best read through the loadings. Available after fit.",
      [](const PyIdealPoint& s) { return to_numpy(common(s).author_positions); });
  def_property<PyIdealPoint>(
      cls, "author_names", "list[str]", "The author labels in the row order of author_positions. Available after fit.",
      [](const PyIdealPoint& s) { return str_list(s.fitted().author_names); });
  def_property<PyIdealPoint>(
      cls, "topic_discrimination", kNdF64,
      "Per-topic discrimination ||W_k|| (num_topics,): large where the topic sharply separates positions, "
      "near 0 where it is neutral. With the count representation the full-vocabulary loadings make it less "
      "concentrated on a single topic than with word embeddings, where it is measured in embedding space. Available "
      "after fit.",
      [](const PyIdealPoint& s) {
        // Each row holds every dimension and feature of one topic, so the norm runs across all
        // latent axes at once. A row of (3, 0, 4, 0) gives sqrt(9 + 16) = 5.
        const Matrix w = loadings_by_topic(common(s));
        std::vector<double> norms(w.rows, 0.0);
        for (std::size_t k = 0; k < w.rows; ++k) {
          double sum = 0.0;
          for (double v : w.row(k)) sum += v * v;
          norms[k] = std::sqrt(sum);
        }
        return to_numpy(std::move(norms));
      });
  def_property<PyIdealPoint>(
      cls, "loadings", kNdF64,
      "The position loadings W as a (num_topics, num_dims * feature_dim) array, row-major over (dim, "
      "feature), the feature dimension being the embedding width or the vocabulary: the per-topic "
      "discrimination directions, whose pairwise cosine alignment shows whether topics share one axis. Available "
      "after fit.",
      [](const PyIdealPoint& s) { return to_numpy(loadings_by_topic(common(s))); });
  def_property<PyIdealPoint>(cls, "fit_history", "list[tuple[int, float]]",
                             "The convergence trace as (iter, bound) pairs. Available after fit.",
                             [](const PyIdealPoint& s) { return numbered_history(common(s).fit_history); });
  def_property<PyIdealPoint>(cls, "early_stopped", "bool",
                             "True only when the fit stopped early on convergence_tol, false when the full `iters` "
                             "ran; available after fit.",
                             [](const PyIdealPoint& s) { return nb::bool_(common(s).converged); });
  // Reads the same field as early_stopped, so the two cannot disagree.
  def_property<PyIdealPoint>(cls, "converged", "bool", "Alias of early_stopped. Available after fit.",
                             [](const PyIdealPoint& s) { return nb::bool_(common(s).converged); });
  def_property<PyIdealPoint>(cls, "bound", "float", "The variational bound at the end of the fit. Available after fit.",
                             [](const PyIdealPoint& s) { return common(s).bound; });
  def_property<PyIdealPoint>(cls, props::iters_run, [](const PyIdealPoint& s) { return common(s).iters_run; });
  def_property<PyIdealPoint>(cls, props::vocabulary,
                             [](const PyIdealPoint& s) { return str_list(s.fitted().vocabulary); });
  def_property<PyIdealPoint>(cls, props::doc_names,
                             [](const PyIdealPoint& s) { return str_list(s.fitted().corpus.doc_names); });
  def_reader<PyIdealPoint>(cls, kShift, position_shift);
  def_property<PyIdealPoint>(
      cls, "position_se", kNdF64,
      "The asymptotic standard error of each author position (num_authors, num_dims) from the observed "
      "information of the penalised position objective at the fit, conditional on the fitted topic content "
      "(alpha and W); it shrinks with the number of tokens the author contributes and is aligned to "
      "author_positions and author_names. Available after fit.",
      position_se);

  // Saving and loading use the two functions above because the file kind depends on the fit, which
  // a single fixed kind could not express.
  def_save_with<PyIdealPoint>(cls, write_ideal_point, "Save the model, fitted or not, to `path` (a merova model file).");
  def_load_with<PyIdealPoint>(cls, read_ideal_point);

  register_class(m, cls, kName);
}

}  // namespace ideal_point_binding

// The entry point in merova::py forwards to the nested namespace, which keeps names such as kInit
// and fit apart from those of the other model classes.
void add_class_ideal_point_tm(nb::module_& m) { ideal_point_binding::add_class_ideal_point_tm(m); }

}  // namespace merova::py
