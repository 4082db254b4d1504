// The DTM class: topics whose word distributions drift over integer time slices. Settings
// checked by the constructor, the fit with the interpreter lock released, the per-slice
// queries (top words, topic-word tables, drifting words, a word's trajectory) and model files.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/inspect/top_words.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/dtm/dtm_fit.hpp"
#include "models/dtm/dtm_state.hpp"
#include "models/dtm/time_slices.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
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

namespace merova::py {

namespace dtm_binding {
namespace {

// Pairs the checked settings with the state a fit or a load leaves behind. The queries reach the
// state through `fitted()`, while `__repr__` and `initialization` test for it themselves and so
// also answer before a fit.
struct PyDtm : ModelObject<DtmSettings, DtmState> {};

// The constructor's keywords as converted, before the checks.
struct DtmGiven : DtmSettings {
  // The keyword's raw text. The stored settings keep only the flag `init_spectral`, so this string
  // lives no longer than the constructor call.
  std::string init;
};
using DtmKeys = KeywordTable<DtmGiven, DtmSettings>;
// Each row gives a keyword's name, its default as source text, the converter that writes into
// DtmGiven and the reporter that reads the checked DtmSettings. `init` needs a reporter of its own
// because only a flag is stored: true reads back as "spectral", false as "random".
const DtmKeys kInit{
    "DTM",
    1,
    {
        {"num_topics", nullptr, DtmKeys::set_count<&DtmGiven::num_topics>, DtmKeys::report<&DtmSettings::num_topics>},
        {"alpha", "0.01", DtmKeys::set<&DtmGiven::alpha, to_f64>, DtmKeys::report<&DtmSettings::alpha>},
        {"chain_variance", "0.005", DtmKeys::set<&DtmGiven::chain_variance, to_f64>,
         DtmKeys::report<&DtmSettings::chain_variance>},
        {"obs_variance", "0.5", DtmKeys::set<&DtmGiven::obs_variance, to_f64>,
         DtmKeys::report<&DtmSettings::obs_variance>},
        {"seed", "13", DtmKeys::set<&DtmGiven::seed, to_u64>, DtmKeys::report<&DtmSettings::seed>},
        {"init", "\"random\"", DtmKeys::set<&DtmGiven::init, to_string>,
         [](const DtmSettings& s) -> nb::object { return nb::str(s.init_spectral ? "spectral" : "random"); }},
    }};
// The fit's arguments as converted: the slices, iters, then the documents; progress stays as
// given, read once the slices are checked against the documents.
struct DtmFitArgs {
  // Consumed by `fit`, which moves it into the new state, so one set of converted arguments serves
  // a single fit.
  Corpus corpus;
  // Signed and unchecked as converted; `slices_of` turns the list into slices once the document
  // count is known.
  std::vector<std::int64_t> times;
  std::uint64_t iters;
  // Stays empty until the derived row of kFit fills it. `fit` dereferences it without a test, so
  // that row must not be dropped.
  std::optional<TimeSlices> slices;  // each document's slice, once the corpus is known
  PyProgress progress;
};
using FitKeys = KeywordTable<DtmFitArgs, DtmFitArgs>;
// Needs the corpus already converted, because the times are held against its number of documents.
TimeSlices slices_of(const DtmFitArgs& a) { return time_slices(a.times, a.corpus.docs.size()); }
// The rows are not listed in the order they take effect. The numbers put the corpus at 1, the
// slices derived from it at 2 and progress at 3, which is the order DtmFitArgs relies on.
const FitKeys kFit{
    {"DTM.fit", 2,
     "Fit on a Corpus or a list of token lists with one time-slice index per document (slices "
     "0..max, none empty); returns self. The first progress report comes after the first EM "
     "iteration; before it the fit builds its starting topics and shows nothing: a 50-sweep Gibbs warm "
     "start (init=\"random\", the default) or the spectral initialiser, which on a large corpus "
     "take as long as a few iterations (about 10 s on 55,000 documents)." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&DtmFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1),
     {"times", nullptr, FitKeys::set<&DtmFitArgs::times, to_i64_list>, nullptr},
     {"iters", "20", FitKeys::set<&DtmFitArgs::iters, to_u64>, nullptr},
     FitKeys::progress<&DtmFitArgs::progress>(3),
     FitKeys::derived<&DtmFitArgs::slices, slices_of>(2)}};
// The indices are unsigned, so `top_words` needs only an upper bound check on each of them.
struct TopWordsArgs {
  std::uint64_t topic, time, n;
  bool weights;
};
using TopWordsKeys = KeywordTable<TopWordsArgs, TopWordsArgs>;
const TopWordsKeys kTopWords{
    {"DTM.top_words", 3, "The n most probable words of `topic` at slice `time`, optionally with their probabilities.",
     "list[str] | list[tuple[str, float]]"},
    {{"topic", nullptr, TopWordsKeys::set<&TopWordsArgs::topic, to_u64>, nullptr},
     {"time", nullptr, TopWordsKeys::set<&TopWordsArgs::time, to_u64>, nullptr},
     {"n", "10", TopWordsKeys::set<&TopWordsArgs::n, to_u64>, nullptr},
     {"weights", "False", TopWordsKeys::set<&TopWordsArgs::weights, to_bool>, nullptr}}};
struct TimeArgs {
  std::uint64_t time;
};
using TimeKeys = KeywordTable<TimeArgs, TimeArgs>;
const TimeKeys kTopicWord{{"DTM.topic_word", 1, "The K x V topic-word probabilities at slice `time`.", kNdF64},
                          {{"time", nullptr, TimeKeys::set<&TimeArgs::time, to_u64>, nullptr}}};
struct DriftArgs {
  std::uint64_t topic, n, from_time;
  // Empty means the last slice. The default cannot be a fixed number because the slice count is
  // known only from the fitted state, so `word_drift` fills it in.
  std::optional<std::uint64_t> to_time;
};
using DriftKeys = KeywordTable<DriftArgs, DriftArgs>;
const DriftKeys kWordDrift{
    {"DTM.word_drift", 1,
     "The words of `topic` whose probability rose or fell most from `from_time` to `to_time` "
     "(default the last slice): {\"rising\": [(word, gain), ...], \"falling\": [...]}.",
     "dict[str, list[tuple[str, float]]]"},
    {{"topic", nullptr, DriftKeys::set<&DriftArgs::topic, to_u64>, nullptr},
     {"n", "10", DriftKeys::set<&DriftArgs::n, to_u64>, nullptr},
     {"from_time", "0", DriftKeys::set<&DriftArgs::from_time, to_u64>, nullptr},
     {"to_time", "None", DriftKeys::set_opt<&DriftArgs::to_time, to_u64>, nullptr}}};
struct EvolutionArgs {
  std::uint64_t topic;
  std::size_t word;  // an id or a vocabulary string, resolved once the fit and the topic are checked
};
using EvolutionKeys = KeywordTable<EvolutionArgs, EvolutionArgs, PyDtm>;
// Declared ahead of their definitions because the table below takes both functions as template
// arguments.
void check_evolution_topic(const PyDtm& self, const EvolutionArgs& a);
std::size_t word_of(const PyDtm& self, const CallSite&, nb::handle word);
// The fit and topic checks stand at 1 and the word at 2 although the word is listed earlier.
// `word_of` reads the vocabulary out of the fitted state, so it can only run after the fit check,
// and a bad topic is reported before a bad word.
const EvolutionKeys kWordEvolution{
    {"DTM.word_evolution", 2,
     "The probability of `word` (a word id or a vocabulary string) in `topic` at every slice.", kNdF64},
    {{"topic", nullptr, EvolutionKeys::set<&EvolutionArgs::topic, to_u64>, nullptr},
     EvolutionKeys::at<&EvolutionArgs::word, word_of>("word", nullptr, 2),
     EvolutionKeys::fitted(1),
     EvolutionKeys::check<check_evolution_topic>(1)}};

constexpr const char* kNoDocTopic =
    "doc_topic is unavailable; this model was saved before doc_topic existed -- refit to populate it";

// The init text travels as a separate argument because the DtmSettings part of `g` has no place
// for it.
DtmSettings construct(DtmGiven& g) { return checked_dtm_settings(g, g.init); }

// Builds a new DtmState and returns it. `self` is only read here, so an exception during the fit
// leaves the earlier state as this function found it.
DtmState fit(PyDtm& self, DtmFitArgs& a) {
  Corpus& corpus = a.corpus;
  const TimeSlices& slices = *a.slices;
  // A copy, so the code that runs without the interpreter lock does not read `self`, which other
  // Python threads can reach meanwhile.
  const DtmSettings settings = self.settings;
  // The generator is seeded afresh on every call, so a refit starts from the same random stream
  // instead of continuing the previous one.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  PyProgress& progress = a.progress;

  DtmOptions o;
  o.alpha = settings.alpha;
  o.chain_variance = settings.chain_variance;
  o.obs_variance = settings.obs_variance;
  o.iters = a.iters;
  o.init_spectral = settings.init_spectral;
  // Other Python threads may run while this lambda does, so it must work on C++ values only.
  // Argument conversion is finished before this point, and building Python objects from the result
  // is left to the properties and queries.
  return without_gil([&] {
    DtmFit f = fit_dtm(corpus.docs, slices.of_doc, corpus.vocabulary.size(), settings.num_topics, slices.count, o,
                       progress, rng);
    // The state repeats the settings it was fitted with, so it describes the fit without the
    // object around it.
    DtmState s;
    s.num_topics = settings.num_topics;
    s.alpha = settings.alpha;
    s.chain_variance = settings.chain_variance;
    s.obs_variance = settings.obs_variance;
    s.seed = settings.seed;
    s.init_spectral = settings.init_spectral;
    // Must follow `fit_dtm`, which still reads the documents and the vocabulary; after this move
    // `corpus` may not be used.
    store_dtm_fit(s, std::move(f), std::move(corpus));
    return s;
  });
}

// The K x V rows of slice t (load checked the table's shape against num_times, K and V).
const double* slice_row(const DtmState& s, std::uint64_t t, std::uint64_t k) {
  const Array3& tw = *s.slice_topic_word;
  // Slices lie one after another, and inside a slice the topics' rows of d2 words do. With d1 = 3
  // and d2 = 100, slice 2 and topic 1 start at (2 * 3 + 1) * 100 = 700. Nothing is range checked
  // here, so callers must check `t` and `k` first.
  return tw.data.data() + (static_cast<std::size_t>(t) * tw.d1 + static_cast<std::size_t>(k)) * tw.d2;
}

// Topics count from 0, so with 5 topics 4 passes and 5 throws.
void check_topic(const DtmState& s, std::uint64_t topic) {
  if (topic >= s.num_topics) throw_value_error("topic out of range");
}

// `values` is indexed by word id, not by position in `ids`, so it has to cover the whole
// vocabulary. The order of `ids` is the order of the list.
nb::list word_list(const std::vector<std::string>& vocabulary, const std::vector<std::uint32_t>& ids,
                   const double* values, bool weights) {
  nb::list out;
  for (std::uint32_t w : ids) {
    if (weights)
      out.append(nb::make_tuple(py_str(vocabulary[w]), nb::float_(values[w])));
    else
      out.append(py_str(vocabulary[w]));
  }
  return out;
}

nb::object top_words(const PyDtm& self, const TopWordsArgs& a) {
  const std::uint64_t topic = a.topic, time = a.time;
  // Comes before the range checks because their limits are part of the fitted state.
  const DtmState& s = self.fitted();
  check_topic(s, topic);
  if (time >= s.num_times) throw_value_error("time out of range");
  const std::vector<std::string>& vocabulary = s.corpus->vocabulary;
  const double* row = slice_row(s, time, topic);
  // The same row both ranks the words and supplies the weights, so the reported numbers are the
  // probabilities themselves.
  return word_list(vocabulary, rank_words(row, vocabulary.size(), a.n), row, a.weights);
}

nb::object topic_word(const PyDtm& self, const TimeArgs& a) {
  const std::uint64_t time = a.time;
  const DtmState& s = self.fitted();
  if (time >= s.num_times) throw_value_error("time out of range");
  const std::size_t v = s.slice_topic_word->d2;
  // Topic 0's row begins the slice's block, and the other topics' rows follow it without gaps, so
  // one pointer covers all K x V values.
  return new_numpy_array(slice_row(s, time, 0), {static_cast<std::size_t>(s.num_topics), v});
}

// Words ordered by their gain from `from_time` to `to_time`: the gains, largest first in
// the IEEE total order, ties to the lower word id; "rising" takes positive gains from the
// front, "falling" negative ones from the back.
nb::object word_drift(const PyDtm& self, const DriftArgs& a) {
  const std::uint64_t topic = a.topic, n = a.n, from_time = a.from_time;
  const std::optional<std::uint64_t> to_opt = a.to_time;
  const DtmState& s = self.fitted();
  check_topic(s, topic);
  // With no slices the subtraction would wrap round, but the check below then throws whatever
  // `from_time` is.
  const std::uint64_t to_time = to_opt ? *to_opt : s.num_times - 1;
  // The two slices may come in either order. Going from a later to an earlier one flips the sign
  // of the gains, and naming the same slice twice leaves both lists empty.
  if (from_time >= s.num_times || to_time >= s.num_times) throw_value_error("time slice out of range");
  const std::vector<std::string>& vocabulary = s.corpus->vocabulary;
  const std::size_t v = vocabulary.size();
  const double* before = slice_row(s, from_time, topic);
  const double* after = slice_row(s, to_time, topic);
  std::vector<double> delta(v);
  for (std::size_t w = 0; w < v; ++w) delta[w] = after[w] - before[w];
  // Ranks the whole vocabulary, not just n words, because the falling words are read from the far
  // end.
  const std::vector<std::uint32_t> order = rank_words(delta.data(), v, v);
  nb::list rising, falling;
  // Words that did not change enter neither list, so a list may hold fewer than n entries; n = 0
  // gives two empty lists.
  for (std::size_t i = 0; i < v && rising.size() < n; ++i) {
    const std::uint32_t w = order[i];
    if (delta[w] > 0.0) rising.append(nb::make_tuple(py_str(vocabulary[w]), nb::float_(delta[w])));
  }
  // The test happens before the decrement, so the body sees v - 1 down to 0 and an empty
  // vocabulary is skipped. Gains of 0.03, -0.02, 0 and -0.05 for words 0 to 3 rank as 0, 2, 1, 3:
  // rising holds word 0, falling holds 3 and then 1. Tied falls come out with the higher id first.
  for (std::size_t i = v; i-- > 0 && falling.size() < n;) {
    const std::uint32_t w = order[i];
    if (delta[w] < 0.0) falling.append(nb::make_tuple(py_str(vocabulary[w]), nb::float_(delta[w])));
  }
  nb::dict out;
  out["rising"] = rising;
  out["falling"] = falling;
  return out;
}

// A word given as an id (any non-negative integer) or as a vocabulary string, compared
// exactly as written.
std::size_t resolve_word(nb::handle word, const std::vector<std::string>& vocabulary) {
  // Accepts whatever implements `__index__`, so NumPy integers work as well as int, and True
  // counts as 1. The call returns a new reference, which `steal` takes over, or null with a Python
  // error set.
  nb::object index = nb::steal(PyNumber_Index(word.ptr()));
  if (index.is_valid()) {
    const unsigned long long id = PyLong_AsUnsignedLongLong(index.ptr());
    // The all-ones value is both the error mark and a possible id, so only a pending Python error
    // tells them apart. A negative or too large integer fails here and falls through to the type
    // error below.
    if (!(id == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      if (id >= vocabulary.size()) throw_value_error("word id out of range");
      return static_cast<std::size_t>(id);
    }
  }
  // Drops the error left by whichever integer step failed; it must not stay pending while further
  // Python calls are made.
  PyErr_Clear();
  if (!PyUnicode_Check(word.ptr())) throw_type_error(cannot_convert(word, "PyString"));
  Py_ssize_t size = 0;
  // The bytes belong to the str object and stay valid only while it lives. Null means the text has
  // no UTF-8 form, as with a lone surrogate, and Python's own error is passed on.
  const char* data = PyUnicode_AsUTF8AndSize(word.ptr(), &size);
  if (!data) throw nb::python_error();
  const std::string_view text(data, static_cast<std::size_t>(size));
  // A linear search, so a lookup by string costs time in proportion to the vocabulary; an id skips
  // it.
  const auto it = std::find(vocabulary.begin(), vocabulary.end(), text);
  if (it == vocabulary.end()) throw_value_error(fmt("word {} not in vocabulary", quote_escaped(text)));
  return static_cast<std::size_t>(it - vocabulary.begin());
}

void check_evolution_topic(const PyDtm& self, const EvolutionArgs& a) { check_topic(self.fitted(), a.topic); }
// The call site goes unused; the parameter is there to fit the signature the table's row expects.
std::size_t word_of(const PyDtm& self, const CallSite&, nb::handle word) {
  return resolve_word(word, self.fitted().corpus->vocabulary);
}

// Topic and word arrive already checked by the rows of kWordEvolution, so the loop indexes without
// tests of its own. The result has one value per slice, in slice order.
nb::object word_evolution(const PyDtm& self, const EvolutionArgs& a) {
  const std::uint64_t topic = a.topic;
  const DtmState& s = self.fitted();
  const std::size_t w = a.word;
  std::vector<double> path(static_cast<std::size_t>(s.num_times));
  for (std::uint64_t t = 0; t < s.num_times; ++t) path[t] = slice_row(s, t, topic)[w];
  return to_numpy(std::move(path));
}

}  // namespace

void add_class_dtm(nb::module_& m) {
  auto cls = model_class<PyDtm>(
      m, "DTM",
      kInit.signature(),
      "Dynamic topic model: `num_topics` topics shared by all documents, each topic's word distribution "
      "drifting over integer time slices as a Gaussian random walk of the words' log-weights, fitted by "
      "variational EM with a Kalman smoother per topic and word."
      " `fit` takes a Corpus or token lists with one time-slice index per document and yields every topic's "
      "words at every slice (`topic_word(topic, time)`, `top_words(topic, time)`) and `doc_topic` (documents x "
      "topics).");
  def_init<PyDtm>(cls, kInit, construct);
  def_fit<PyDtm>(cls, kFit, fit);

  // ---- properties ----
  // The common members but the repr, which shows num_times once fitted, topic_names and top_words,
  // which takes a slice.
  def_common_members<PyDtm>(cls, kInit, nullptr, {}, {.repr = false, .topic_names = false});
  // Gives None, not an error, both before a fit and when the state has no record of its
  // initialisation.
  def_property<PyDtm>(cls, props::initialization, [](const PyDtm& s) -> nb::object {
    if (!s.state || !s.state->initialization) return nb::none();
    return py_str(*s.state->initialization);
  });
  def_property<PyDtm>(cls, props::num_times, [](const PyDtm& s) { return s.fitted().num_times; });
  def_property<PyDtm>(cls, "bound", "float", "The variational bound at the end of the fit. Available after fit.",
                      [](const PyDtm& s) { return s.fitted().bound; });
  def_converged<PyDtm>(cls, [](const PyDtm& s) { return nb::bool_(s.fitted().converged); });
  def_property<PyDtm>(cls, props::fit_history,
                      [](const PyDtm& s) { return history_list(s.fitted().fit_history); });
  def_property<PyDtm>(cls, props::vocabulary,
                      [](const PyDtm& s) { return str_list(s.fitted().corpus->vocabulary); });
  def_topic_names<PyDtm>(cls);
  def_property<PyDtm>(cls, props::doc_topic, [](const PyDtm& s) {
    const DtmState& st = s.fitted();
    // A fitted state can still lack this matrix, so being fitted is not enough to dereference it.
    if (!st.doc_topic) throw_runtime_error(kNoDocTopic);
    return to_numpy(static_cast<const Matrix&>(*st.doc_topic));
  });
  def_self<PyDtm>(cls, "__repr__", [](const PyDtm& s) {
    // The state pointer may be read only in this branch; the other form relies on the settings
    // alone.
    if (s.is_fitted())
      return fmt("DTM(num_topics={}, num_times={}, fitted=true)", s.settings.num_topics, s.state->num_times);
    return fmt("DTM(num_topics={}, fitted=false)", s.settings.num_topics);
  });

  // ---- queries ----
  def_reader<PyDtm>(cls, kTopWords, top_words);
  def_reader<PyDtm>(cls, kTopicWord, topic_word);
  def_reader<PyDtm>(cls, kWordDrift, word_drift);
  def_reader<PyDtm>(cls, kWordEvolution, word_evolution);

  // ---- files ----
  def_save<PyDtm>(cls, ModelKind::Dtm);
  def_load<PyDtm>(cls, ModelKind::Dtm, dtm_settings_of);

  register_class(m, cls, "DTM");
}

}  // namespace dtm_binding

// The entry point in the outer namespace. The work sits in `dtm_binding`, so general names such as
// `fit` and `construct` stay out of `merova::py`.
void add_class_dtm(nb::module_& m) { dtm_binding::add_class_dtm(m); }

}  // namespace merova::py
