// The RTM class: topics fitted jointly with the links between documents. The constructor
// checks the link, backend and priors, fit reads the documents and the (i, j) link pairs and
// runs the chosen engine with the interpreter lock released, predict_link and suggest_links
// score links from the fitted state, and save/load use the model file of kind 42 (unfitted
// objects included).
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/lookup.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/supervised/rtm.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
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

namespace rtm_binding {
namespace {

struct PyRtm : ModelObject<RtmSettings, RtmState> {};

// The constructor's keywords as converted, before the checks.
struct RtmGiven : RtmSettings {
  // Kept as text beside the inherited link value, because the name still has to be checked. It is
  // empty when None was given, which leaves the choice of link to checked_rtm_settings.
  std::optional<std::string> link_name;
};
using RtmKeys = KeywordTable<RtmGiven, RtmSettings>;
// Most rows write straight into the settings fields. link is the exception: it is read as a name
// into link_name and reported from the resolved link, so a constructor called with None reports
// the link that was chosen.
const RtmKeys kInit{
    "RTM",
    1,
    {
        {"num_topics", nullptr, RtmKeys::set_count<&RtmGiven::num_topics>, RtmKeys::report<&RtmSettings::num_topics>},
        {"link", "None", RtmKeys::set_opt<&RtmGiven::link_name, to_string>,
         [](const RtmSettings& s) -> nb::object { return nb::str(rtm_link_name(s.link)); }},
        {"inference", "\"variational\"", RtmKeys::set<&RtmGiven::inference, to_string>,
         RtmKeys::report<&RtmSettings::inference>},
        {"alpha", "None", RtmKeys::set_opt<&RtmGiven::alpha, to_f64>, RtmKeys::report<&RtmSettings::alpha>},
        {"beta", "0.1", RtmKeys::set<&RtmGiven::beta, to_f64>, RtmKeys::report<&RtmSettings::beta>},
        {"rho", "None", RtmKeys::set_opt<&RtmGiven::rho, to_f64>, RtmKeys::report<&RtmSettings::rho>},
        {"negative_ratio", "1.0", RtmKeys::set<&RtmGiven::negative_ratio, to_f64>,
         RtmKeys::report<&RtmSettings::negative_ratio>},
        {"ridge", "1.0", RtmKeys::set<&RtmGiven::ridge, to_f64>, RtmKeys::report<&RtmSettings::ridge>},
        {"seed", "13", RtmKeys::set<&RtmGiven::seed, to_u64>, RtmKeys::report<&RtmSettings::seed>},
    }};
// Document indices from any iterable; None gives none.
std::vector<std::uint64_t> to_index_list(std::string_view name, nb::handle value) {
  std::vector<std::uint64_t> out;
  // None is tested first because it cannot be iterated. Every item is converted under the
  // argument's own name, and order and repeats are kept.
  if (!value.is_none()) for_each_item(name, value, [&](nb::handle h) { out.push_back(to_u64(name, h)); });
  return out;
}

// Declared ahead of its body because the kFit table needs its address.
std::vector<LinkPair> to_links(std::string_view, nb::handle links);

// The arguments of fit as converted: the options, then the documents, then the links; the
// progress reporter converts once the links are checked against the documents.
struct RtmFitArgs : RtmFitConfig {
  Corpus corpus;
  // Both numbers of a pair are positions in corpus.docs, counted from 0; check_links enforces the
  // upper bound.
  std::vector<LinkPair> links;
  PyProgress progress;
};
using FitKeys = KeywordTable<RtmFitArgs, RtmFitArgs>;
// Needs both the corpus and the links, so the table runs it at rank 3, after the two are
// converted. With 3 documents the link (2, 0) passes and (0, 3) is refused. A link from a document
// to itself or a repeated link is not refused here.
void check_links(const RtmFitArgs& a) {
  const std::uint64_t d = a.corpus.docs.size();
  for (const auto& [i, j] : a.links)
    if (i >= d || j >= d) throw_value_error(fmt("link ({}, {}) refers to a document beyond the {} in the corpus", i, j, d));
}
// The unranked options convert first, then data (1), links (2), the link check (3) and progress
// (4). Unlike in DiscLDA.fit, the documents are read before the second argument.
const FitKeys kFit{
    {"RTM.fit", 2,
     "Fit on a Corpus or a list of token lists and the observed links as (i, j) document-index pairs; "
     "returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&RtmFitArgs::corpus, training_corpus_of>("data", nullptr, 1),
     {"links", nullptr, FitKeys::set<&RtmFitArgs::links, to_links>, nullptr, 2},
     {"iters", "50", FitKeys::set<&RtmFitArgs::iters, to_u64>, nullptr},
     {"e_sweeps", "3", FitKeys::set<&RtmFitArgs::e_sweeps, to_u64>, nullptr},
     {"e_inner", "5", FitKeys::set<&RtmFitArgs::e_inner, to_u64>, nullptr},
     FitKeys::progress<&RtmFitArgs::progress>(4),
     FitKeys::check<check_links>(3)}};
struct PairArgs {
  std::uint64_t i, j;
};
using PairKeys = KeywordTable<PairArgs, PairArgs>;
const PairKeys kPredictLink{
    {"RTM.predict_link", 2, "The fitted probability of a link between training documents i and j.", "float"},
    {{"i", nullptr, PairKeys::set<&PairArgs::i, to_u64>, nullptr},
     {"j", nullptr, PairKeys::set<&PairArgs::j, to_u64>, nullptr}}};
// suggest_links's keywords as converted (the document is read once the fit is checked).
struct SuggestGiven {
  std::vector<std::string> tokens;
  std::uint64_t top_n;
  std::vector<std::uint64_t> exclude;
  std::uint64_t infer_iters;
};
using SuggestKeys = KeywordTable<SuggestGiven, SuggestGiven, PyRtm>;
// Replaces the conversion's own error with one message about the expected shape of a document.
std::vector<std::string> document_of(std::string_view name, nb::handle doc) {
  return extract_or([&] { return to_string_list(name, doc); }, "expected a document as a list of token strings");
}
// The fitted check has rank 1 and doc has rank 2, so an unfitted model is reported before the
// document is read. The other keywords have no rank and convert before both.
const SuggestKeys kSuggest{
    {"RTM.suggest_links", 1,
     "The training documents most likely linked to a new document (a list of tokens, matched exactly), as "
     "(index, probability) pairs, highest first.",
     "list[tuple[int, float]]"},
    {{"doc", nullptr, SuggestKeys::set<&SuggestGiven::tokens, document_of>, nullptr, 2},
     {"top_n", "20", SuggestKeys::set<&SuggestGiven::top_n, to_u64>, nullptr},
     {"exclude", "None", SuggestKeys::set<&SuggestGiven::exclude, to_index_list>, nullptr},
     {"infer_iters", "50", SuggestKeys::set<&SuggestGiven::infer_iters, to_u64>, nullptr},
     SuggestKeys::fitted(1)}};

// g is passed as the settings, and the link name goes separately because it is not part of them.
RtmSettings construct(RtmGiven& g) { return checked_rtm_settings(g, g.link_name); }

// ---- link pairs ------------------------------------------------------------------------

[[noreturn]] void links_error() { throw_value_error("links must be a sequence of (i, j) document-index pairs"); }

// A str also answers to the sequence protocol and would be split into characters, so it is
// excluded explicitly. Sets and generators do not support the protocol and are refused as well.
bool is_sequence_not_str(nb::handle h) { return !PyUnicode_Check(h.ptr()) && PySequence_Check(h.ptr()); }

// The items of a sequence (not str) as new references, or nullopt; spends on `polls` per item.
std::optional<std::vector<nb::object>> sequence_items(nb::handle h, PollBudget& polls) {
  if (!is_sequence_not_str(h)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) {
    // A failed call leaves a Python exception set. It must be cleared before nullopt is returned,
    // or it would surface in a later, unrelated call.
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<nb::object> items;
  for (Py_ssize_t i = 0; i < n; ++i) {
    polls.spend(kPyObjectPollUnits);
    // PySequence_GetItem returns a new reference, which steal takes over without adding another.
    // The length was read once before the loop, so a sequence that shrinks meanwhile fails here
    // and gives nullopt.
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// An integer (index protocol) as a signed 64-bit value, or nullopt.
std::optional<std::int64_t> index_value(nb::handle h) {
  // Accepts int and other types with __index__, such as NumPy integers. A float is refused even
  // when it is whole, so 1.0 is not taken as 1.
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long v = PyLong_AsLongLong(index.ptr());
  // The value -1 is both a valid result and the error mark, so the pending exception has to be
  // asked for. A real -1 is returned and later refused as negative, while a number too large for
  // 64 bits gives nullopt.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Pairs given as 2-tuples of integers (a negative one refused), else as sequences of integers
// (each exactly two, non-negative); in the order given. Polls for interrupts throughout.
std::vector<LinkPair> to_links(std::string_view, nb::handle links) {
  PyProgress interrupts;
  PollBudget polls(interrupts);
  const auto items = sequence_items(links, polls);
  if (!items) links_error();
  std::vector<std::pair<std::int64_t, std::int64_t>> tuples;
  bool all_tuples = true;
  for (const nb::object& item : *items) {
    polls.spend(kPyObjectPollUnits);
    // The type and size tests must come before the item access below, which checks neither.
    if (!PyTuple_Check(item.ptr()) || PyTuple_Size(item.ptr()) != 2) {
      all_tuples = false;
      break;
    }
    // PyTuple_GET_ITEM gives borrowed references; they stay valid because items holds each tuple
    // for the whole function.
    const auto i = index_value(PyTuple_GET_ITEM(item.ptr(), 0)), j = index_value(PyTuple_GET_ITEM(item.ptr(), 1));
    if (!i || !j) {
      all_tuples = false;
      break;
    }
    tuples.emplace_back(*i, *j);
  }
  std::vector<LinkPair> out;
  // An empty list of links never clears the flag, so it returns here with no pairs.
  if (all_tuples) {
    for (const auto& [i, j] : tuples) {
      // The sign is tested before the cast, because a negative number converted to unsigned would
      // become a huge index.
      if (i < 0 || j < 0) throw_value_error("link indices must be non-negative");
      out.emplace_back(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j));
    }
    return out;
  }
  // All rows are converted before a length is looked at. A value that is not an integer is
  // therefore reported ahead of a wrong length, even when the short or long row comes first.
  std::vector<std::vector<std::int64_t>> rows;
  for (const nb::object& item : *items) {
    const auto values = sequence_items(item, polls);
    if (!values) links_error();
    // This reference is valid only until the next emplace_back on rows, so it is taken afresh for
    // each item.
    std::vector<std::int64_t>& row = rows.emplace_back();
    for (const nb::object& v : *values) {
      const auto x = index_value(v);
      if (!x) links_error();
      row.push_back(*x);
    }
  }
  for (const auto& row : rows) {
    // The size is tested first, so that row[0] and row[1] are read only when they exist.
    if (row.size() != 2 || row[0] < 0 || row[1] < 0)
      throw_value_error("each link must be a (i, j) pair of non-negative indices");
    out.emplace_back(static_cast<std::uint64_t>(row[0]), static_cast<std::uint64_t>(row[1]));
  }
  return out;
}

RtmState fit(PyRtm& self, RtmFitArgs& a) {
  // Copies the options converted from the keywords (iters, e_sweeps, e_inner); the remaining
  // fields come from the constructor's settings below.
  RtmFitConfig c = a;
  Corpus& corpus = a.corpus;
  const std::vector<LinkPair>& links = a.links;

  // Taken as a copy, so the engine does not read the Python-owned object while the interpreter
  // lock is released.
  const RtmSettings s = self.settings;
  c.rho = s.rho;
  c.num_topics = s.num_topics;
  c.vocab_size = corpus.vocabulary.size();
  // alpha may have been left unset, so the resolved number is passed; suggest_links resolves it
  // the same way for new documents.
  c.alpha = s.resolved_alpha();
  c.beta = s.beta;
  c.negative_ratio = s.negative_ratio;
  c.ridge = s.ridge;
  c.link = s.link;
  PyProgress& progress = a.progress;
  RtmState state;
  // The engines return only the RtmFit part of the record. The cast assigns that base, and the
  // settings, the flag and the corpus are added afterwards.
  static_cast<RtmFit&>(state) = without_gil([&] {
    // The generator is made anew from the seed for each fit, so it does not continue from an
    // earlier one.
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
    // Any inference name other than "gibbs" takes the variational engine, so a new engine needs
    // its own branch here.
    return s.inference == "gibbs" ? fit_rtm_gibbs(corpus.docs, links, c, progress, rng)
                                  : fit_rtm_variational(corpus.docs, links, c, progress, rng);
  });
  state.settings = s;
  state.fitted = true;
  // Moved only after the engine has returned, since it reads corpus.docs by reference.
  state.corpus = std::move(corpus);
  return state;
}

TopicView topic_view(const PyRtm& self) {
  const RtmState& f = self.fitted();
  // These pointers refer into the fitted record, so the view must not be kept once that record is
  // replaced.
  return TopicView{&f.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(self.settings.num_topics),
                   &f.corpus};
}

// An unknown link name in a file is refused with the constructor's message.
RtmSettings settings_of(const RtmState& r) {
  if (r.unknown_link) checked_rtm_link(*r.unknown_link);
  return r.settings;
}

nb::object suggest_links(const PyRtm& self, const SuggestGiven& a) {
  const RtmState& f = self.fitted();
  const std::vector<std::string>& tokens = a.tokens;
  // Built again on every call from the complete vocabulary, so even a short document pays for
  // indexing all the words.
  const VocabularyIndex index(f.corpus.vocabulary);
  std::vector<std::uint32_t> words;
  for (const std::string& t : tokens) {
    const std::uint32_t id = index.find_exact(t);
    // Tokens outside the fitted vocabulary are dropped, while repeats of a known one are kept and
    // count each time. A document with no known token goes on with an empty word list.
    if (id != VocabularyIndex::kMissing) words.push_back(id);
  }
  // Runs with the interpreter lock held; its polls still see Ctrl-C.
  PyProgress interrupts;
  // Gives the new document a topic vector that can be compared with the stored phi_bar rows of the
  // training documents. The topics themselves are passed in from the fit.
  const std::vector<double> phi_bar =
      rtm_fold_in(words, f.topic_word, self.settings.resolved_alpha(), a.infer_iters, interrupts);
  nb::list out;
  // The pairs are appended in the order the ranking returns them, so the order of the result is
  // decided there.
  for (const auto& [i, p] : rank_link_candidates(phi_bar, f, a.exclude, a.top_n))
    out.append(nb::make_tuple(nb::int_(i), nb::float_(p)));
  return out;
}

}  // namespace

void add_class_rtm(nb::module_& m) {
  auto cls = model_class<PyRtm>(
      m, "RTM",
      kInit.signature(),
      "Relational topic model: LDA topics fitted together with a model of the links between documents, by "
      "variational EM (logistic or exponential link) or collapsed Gibbs sampling (exponential link). "
      "`predict_link` scores a pair of training documents, `suggest_links` ranks them for a new document."
      " `fit` takes a Corpus or token lists and the observed links as (i, j) pairs, and yields `topic_word`, "
      "`doc_topic` and the link regression (`eta`, `nu`).");
  def_init<PyRtm>(cls, kInit, construct);
  def_fit<PyRtm>(cls, kFit, fit);

  def_common_members<PyRtm>(cls, kInit, topic_view,
                            {{"num_topics", [](const PyRtm& s) { return repr_value(s.settings.num_topics); }},
                             {"link", [](const PyRtm& s) { return std::string(rtm_link_name(s.settings.link)); }}});
  // Reads the settings and not the fitted record, which is why it works before fit.
  def_property<PyRtm>(cls, "link", "str", "The link function chosen in the constructor; available from construction.",
                      [](const PyRtm& s) { return nb::str(rtm_link_name(s.settings.link)); });
  def_property<PyRtm>(cls, props::topic_word, [](const PyRtm& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyRtm>(cls, props::doc_topic, [](const PyRtm& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyRtm>(cls, "phi_bar", kNdF64,
                      "The mean topic assignment of every training document's words, documents x topics. Available "
                      "after fit.",
                      [](const PyRtm& s) { return to_numpy(s.fitted().phi_bar); });
  def_property<PyRtm>(cls, "eta", kNdF64,
                      "The link regression weight of every topic, one value per topic. Available after fit.",
                      [](const PyRtm& s) { return to_numpy(s.fitted().eta); });
  def_property<PyRtm>(cls, "nu", "float", "The link regression intercept. Available after fit.",
                      [](const PyRtm& s) { return nb::float_(s.fitted().nu); });
  def_property<PyRtm>(cls, props::vocabulary,
                      [](const PyRtm& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property<PyRtm>(cls, props::fit_history,
                      [](const PyRtm& s) { return history_list(s.fitted().fit_history); });
  def_converged<PyRtm>(cls, [](const PyRtm& s) { return nb::bool_(s.fitted().converged); });

  def_reader<PyRtm>(cls, kPredictLink, [](const PyRtm& self, const PairArgs& a) -> nb::object {
    const RtmFit& f = self.fitted();
    // phi_bar has one row per training document, so its row count bounds both indices.
    const std::uint64_t d = f.phi_bar.rows;
    if (a.i >= d || a.j >= d) throw_value_error(fmt("document index out of range (have {} documents)", d));
    // Computed directly from the two stored rows and the regression, with no new inference, so the
    // same pair gives the same value each time. The link function is the one kept with the fit.
    return nb::float_(link_probability(f.phi_bar.row(a.i), f.phi_bar.row(a.j), f.eta, f.nu, f.link));
  });
  def_reader<PyRtm>(cls, kSuggest, suggest_links);

  def_save_any<PyRtm>(cls, ModelKind::Rtm);
  // The loaded record is split by two functions: settings_of supplies the settings and handles an
  // unknown link name, and rtm_fit_of supplies the fitted part.
  def_load_split<PyRtm, RtmState>(cls, ModelKind::Rtm, settings_of, rtm_fit_of);

  register_class(m, cls, "RTM");
}

}  // namespace rtm_binding

void add_class_rtm(nb::module_& m) { rtm_binding::add_class_rtm(m); }

}  // namespace merova::py
