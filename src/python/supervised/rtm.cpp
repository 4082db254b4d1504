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
  std::optional<std::string> link_name;
};
using RtmKeys = KeywordTable<RtmGiven, RtmSettings>;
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
using FitKeys = KeywordTable<RtmFitConfig, RtmFitConfig>;
const FitKeys kFit{"RTM.fit", 2,
                   {{"data", nullptr, FitKeys::read_by_method, nullptr},
                    {"links", nullptr, FitKeys::read_by_method, nullptr},
                    {"iters", "50", FitKeys::set<&RtmFitConfig::iters, to_u64>, nullptr},
                    {"e_sweeps", "3", FitKeys::set<&RtmFitConfig::e_sweeps, to_u64>, nullptr},
                    {"e_inner", "5", FitKeys::set<&RtmFitConfig::e_inner, to_u64>, nullptr},
                    {"progress", "None", FitKeys::read_by_method, nullptr}}};
const ParamList kPredictLink{"RTM.predict_link", {"i", "j"}, 2, 2};
// Document indices from any iterable; None gives none.
std::vector<std::uint64_t> to_index_list(std::string_view name, nb::handle value) {
  std::vector<std::uint64_t> out;
  if (!value.is_none()) for_each_item(name, value, [&](nb::handle h) { out.push_back(to_u64(name, h)); });
  return out;
}

// suggest_links's keywords as converted (the document is read by the method).
struct SuggestGiven {
  std::uint64_t top_n;
  std::vector<std::uint64_t> exclude;
  std::uint64_t infer_iters;
};
using SuggestKeys = KeywordTable<SuggestGiven, SuggestGiven>;
const SuggestKeys kSuggest{"RTM.suggest_links",
                           1,
                           {{"doc", nullptr, SuggestKeys::read_by_method, nullptr},
                            {"top_n", "20", SuggestKeys::set<&SuggestGiven::top_n, to_u64>, nullptr},
                            {"exclude", "None", SuggestKeys::set<&SuggestGiven::exclude, to_index_list>, nullptr},
                            {"infer_iters", "50", SuggestKeys::set<&SuggestGiven::infer_iters, to_u64>, nullptr}}};
const ParamList kTopWords = MEROVA_TOP_WORDS_PARAMS("RTM");
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("RTM");

RtmLink parse_rtm_link(const std::string& text) {
  const auto link = rtm_link_from_name(text);
  if (!link) throw_value_error("link must be 'logistic' or 'exponential', got '" + text + "'");
  return *link;
}

RtmSettings construct(RtmGiven& g) {
  RtmSettings s = g;
  const std::optional<std::string>& link = g.link_name;
  if (s.num_topics == 1) throw_value_error("num_topics must be >= 2");
  if (s.inference != "variational" && s.inference != "gibbs")
    throw_value_error("inference must be \"variational\" or \"gibbs\", got " + s.inference);
  if (s.inference == "variational") {
    s.link = link ? parse_rtm_link(*link) : RtmLink::Logistic;
  } else {
    if (link && *link != "exp" && *link != "exponential")
      throw_value_error("the gibbs backend supports only link=\"exponential\", got " + *link +
                        "; omit `link` or pass \"exponential\"");
    s.link = RtmLink::Exponential;
  }
  if (s.alpha) check_finite_positive("alpha", *s.alpha);
  check_finite_positive("beta", s.beta);
  if (s.rho) check_finite_positive("rho", *s.rho);
  check_finite_positive("negative_ratio", s.negative_ratio);
  check_finite_nonnegative("ridge", s.ridge);
  return s;
}

// ---- link pairs ------------------------------------------------------------------------

[[noreturn]] void links_error() { throw_value_error("links must be a sequence of (i, j) document-index pairs"); }

bool is_sequence_not_str(nb::handle h) { return !PyUnicode_Check(h.ptr()) && PySequence_Check(h.ptr()); }

// The items of a sequence (not str) as new references, or nullopt.
std::optional<std::vector<nb::object>> sequence_items(nb::handle h) {
  if (!is_sequence_not_str(h)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<nb::object> items;
  for (Py_ssize_t i = 0; i < n; ++i) {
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
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Pairs given as 2-tuples of integers (a negative one refused), else as sequences of integers
// (each exactly two, non-negative); in the order given.
std::vector<LinkPair> parse_links(nb::handle links) {
  const auto items = sequence_items(links);
  if (!items) links_error();
  std::vector<std::pair<std::int64_t, std::int64_t>> tuples;
  bool all_tuples = true;
  for (const nb::object& item : *items) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_Size(item.ptr()) != 2) {
      all_tuples = false;
      break;
    }
    const auto i = index_value(PyTuple_GET_ITEM(item.ptr(), 0)), j = index_value(PyTuple_GET_ITEM(item.ptr(), 1));
    if (!i || !j) {
      all_tuples = false;
      break;
    }
    tuples.emplace_back(*i, *j);
  }
  std::vector<LinkPair> out;
  if (all_tuples) {
    for (const auto& [i, j] : tuples) {
      if (i < 0 || j < 0) throw_value_error("link indices must be non-negative");
      out.emplace_back(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j));
    }
    return out;
  }
  std::vector<std::vector<std::int64_t>> rows;
  for (const nb::object& item : *items) {
    const auto values = sequence_items(item);
    if (!values) links_error();
    std::vector<std::int64_t>& row = rows.emplace_back();
    for (const nb::object& v : *values) {
      const auto x = index_value(v);
      if (!x) links_error();
      row.push_back(*x);
    }
  }
  for (const auto& row : rows) {
    if (row.size() != 2 || row[0] < 0 || row[1] < 0)
      throw_value_error("each link must be a (i, j) pair of non-negative indices");
    out.emplace_back(static_cast<std::uint64_t>(row[0]), static_cast<std::uint64_t>(row[1]));
  }
  return out;
}

RtmState fit(PyRtm& self, const BoundArgs& a) {
  RtmFitConfig c = kFit.convert(a);
  Corpus corpus = training_corpus_arg(a["data"]);
  const std::uint64_t d = corpus.docs.size();
  const std::vector<LinkPair> links = parse_links(a["links"]);
  for (const auto& [i, j] : links)
    if (i >= d || j >= d) throw_value_error(fmt("link ({}, {}) refers to a document beyond the {} in the corpus", i, j, d));

  const RtmSettings s = self.settings;
  c.rho = s.rho;
  c.num_topics = s.num_topics;
  c.vocab_size = corpus.vocabulary.size();
  c.alpha = s.resolved_alpha();
  c.beta = s.beta;
  c.negative_ratio = s.negative_ratio;
  c.ridge = s.ridge;
  c.link = s.link;
  PyProgress progress(resolve_progress(a["progress"], "RTM"));
  RtmState state;
  static_cast<RtmFit&>(state) = without_gil([&] {
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
    return s.inference == "gibbs" ? fit_rtm_gibbs(corpus.docs, links, c, progress, rng)
                                  : fit_rtm_variational(corpus.docs, links, c, progress, rng);
  });
  state.settings = s;
  state.fitted = true;
  state.corpus = std::move(corpus);
  return state;
}

TopicView topic_view(const PyRtm& self) {
  const RtmState& f = self.fitted();
  return TopicView{&f.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(self.settings.num_topics),
                   &f.corpus};
}

// An unknown link name in a file is refused with the constructor's message.
RtmSettings settings_of(const RtmState& r) {
  if (r.unknown_link) parse_rtm_link(*r.unknown_link);
  return r.settings;
}

nb::object suggest_links(const PyRtm& self, const BoundArgs& a) {
  const auto [top_n, exclude, infer_iters] = kSuggest.convert(a);
  const RtmState& f = self.fitted();
  const std::vector<std::string> tokens =
      extract_or([&] { return to_string_list("doc", a["doc"]); }, "expected a document as a list of token strings");
  const VocabularyIndex index(f.corpus.vocabulary);
  std::vector<std::uint32_t> words;
  for (const std::string& t : tokens) {
    const std::uint32_t id = index.find_exact(t);
    if (id != VocabularyIndex::kMissing) words.push_back(id);
  }
  // Runs with the interpreter lock held; its polls still see Ctrl-C.
  PyProgress interrupts;
  const std::vector<double> phi_bar =
      rtm_fold_in(words, f.topic_word, self.settings.resolved_alpha(), infer_iters, interrupts);
  nb::list out;
  for (const auto& [i, p] : rank_link_candidates(phi_bar, f, exclude, top_n))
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
  def_fit<PyRtm>(cls, "fit", kFit.params(), fit, kFit.method_signature("fit").c_str(),
                 "Fit on a Corpus or a list of token lists and the observed links as (i, j) document-index pairs; "
                 "returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS);

  def_property<PyRtm>(cls, "num_topics", [](const PyRtm& s) { return nb::int_(s.settings.num_topics); });
  def_property<PyRtm>(cls, "link", [](const PyRtm& s) { return nb::str(rtm_link_name(s.settings.link)); });
  def_property<PyRtm>(cls, "seed", [](const PyRtm& s) { return nb::int_(s.settings.seed); });
  def_property<PyRtm>(cls, "settings", [](const PyRtm& s) { return kInit.settings(s.settings); });
  def_property<PyRtm>(cls, "topic_word", [](const PyRtm& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyRtm>(cls, "doc_topic", [](const PyRtm& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyRtm>(cls, "phi_bar", [](const PyRtm& s) { return to_numpy(s.fitted().phi_bar); });
  def_property<PyRtm>(cls, "eta", [](const PyRtm& s) { return to_numpy(s.fitted().eta); });
  def_property<PyRtm>(cls, "nu", [](const PyRtm& s) { return nb::float_(s.fitted().nu); });
  def_property<PyRtm>(cls, "vocabulary", [](const PyRtm& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property<PyRtm>(cls, "fit_history", [](const PyRtm& s) { return history_list(s.fitted().fit_history); });
  def_converged<PyRtm>(cls, [](const PyRtm& s) { return nb::bool_(s.fitted().converged); });
  def_self<PyRtm>(cls, "__repr__", [](const PyRtm& s) {
    return py_str(fmt("RTM(num_topics={}, link={}, fitted={})", s.settings.num_topics, rtm_link_name(s.settings.link),
                      s.is_fitted()));
  });

  def_top_words<PyRtm>(cls, kTopWords, topic_view);
  def_coherence<PyRtm>(cls, kCoherence, topic_view);
  def_reader<PyRtm>(
      cls, "predict_link", kPredictLink,
      [](const PyRtm& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t i = to_u64("i", a["i"]);
        const std::uint64_t j = to_u64("j", a["j"]);
        const RtmFit& f = self.fitted();
        const std::uint64_t d = f.phi_bar.rows;
        if (i >= d || j >= d) throw_value_error(fmt("document index out of range (have {} documents)", d));
        return nb::float_(link_probability(f.phi_bar.row(i), f.phi_bar.row(j), f.eta, f.nu, f.link));
      },
      "def predict_link(self, i, j)", "The fitted probability of a link between training documents i and j.");
  def_reader<PyRtm>(cls, "suggest_links", kSuggest.params(), suggest_links,
                    kSuggest.method_signature("suggest_links").c_str(),
                    "The training documents most likely linked to a new document (a list of tokens, matched "
                    "exactly), as (index, probability) pairs, highest first.");

  def_save_any<PyRtm>(cls, ModelKind::Rtm);
  def_load_split<PyRtm, RtmState>(cls, ModelKind::Rtm, settings_of, rtm_fit_of);

  register_class(m, cls, "RTM");
}

}  // namespace rtm_binding

void add_class_rtm(nb::module_& m) { rtm_binding::add_class_rtm(m); }

}  // namespace merova::py
