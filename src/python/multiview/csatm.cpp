// The CSATM class: topics of reply threads. The constructor checks the priors and the depth
// weights, fit takes documents with an optional parent per document and runs the weighted
// sampler and the smoothing with the interpreter lock released, the properties read the
// fitted record, and save/load use the model file of kind 56.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "models/multiview/csatm_fit.hpp"
#include "models/multiview/csatm_state.hpp"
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

namespace csatm_binding {
namespace {

// The settings exist from construction on, while the state appears with a fit or a load and
// carries its own copy of the settings, which is the one topic_view reads.
struct PyCsatm : ModelObject<CsatmSettings, CsatmState> {};

// The constructor's keywords as converted, before the checks (num_topics is checked before any
// other argument is converted).
struct CsatmGiven {
  std::uint64_t num_topics = 0;
  double alpha = 0, beta = 0, lambda = 0, weight_c = 0, weight_d = 0, weight_g = 0;
  // Held as text until csatm_settings interprets it; afterwards the sequence is found in
  // weights.sequence and weight_sequence_name turns it back into the keyword's text.
  std::string weight_seq;
  std::uint64_t seed = 0;
};
using CsatmKeys = KeywordTable<CsatmGiven, CsatmSettings>;
// The keyword is `lambda_` because `lambda` is reserved in Python. The four weight entries need
// their own readers: their values lie inside the nested `weights`, which a pointer to a direct
// member of CsatmSettings cannot reach.
const CsatmKeys kInit{
    "CSATM",
    1,
    {
        {"num_topics", nullptr, CsatmKeys::set_count<&CsatmGiven::num_topics>,
         CsatmKeys::report<&CsatmSettings::num_topics>},
        {"alpha", "0.1", CsatmKeys::set<&CsatmGiven::alpha, to_f64>, CsatmKeys::report<&CsatmSettings::alpha>},
        {"beta", "0.01", CsatmKeys::set<&CsatmGiven::beta, to_f64>, CsatmKeys::report<&CsatmSettings::beta>},
        {"lambda_", "0.1", CsatmKeys::set<&CsatmGiven::lambda, to_f64>, CsatmKeys::report<&CsatmSettings::lambda>},
        {"weight_seq", "\"arithmetic\"", CsatmKeys::set<&CsatmGiven::weight_seq, to_string>,
         [](const CsatmSettings& s) -> nb::object { return nb::str(weight_sequence_name(s.weights.sequence)); }},
        {"weight_c", "1.0", CsatmKeys::set<&CsatmGiven::weight_c, to_f64>,
         [](const CsatmSettings& s) -> nb::object { return nb::float_(s.weights.c); }},
        {"weight_d", "0.5", CsatmKeys::set<&CsatmGiven::weight_d, to_f64>,
         [](const CsatmSettings& s) -> nb::object { return nb::float_(s.weights.d); }},
        {"weight_g", "1.0", CsatmKeys::set<&CsatmGiven::weight_g, to_f64>,
         [](const CsatmSettings& s) -> nb::object { return nb::float_(s.weights.g); }},
        {"seed", "13", CsatmKeys::set<&CsatmGiven::seed, to_u64>, CsatmKeys::report<&CsatmSettings::seed>},
    }};
// The arguments of fit as converted: the parents, then iters, then the documents.
struct CsatmFitArgs {
  // None and an empty list differ: None skips the parent check and fits without links, whereas a
  // given list, even an empty one, is checked against the number of documents.
  std::optional<std::vector<std::int64_t>> parents;
  std::uint64_t iters;
  Corpus corpus;
};
using FitKeys = KeywordTable<CsatmFitArgs, CsatmFitArgs>;
// The trailing numbers are stages: parents convert first, iters at 1 and the documents at 2,
// although `data` leads the signature. The parents cannot be checked against the documents in this
// table's early stages, so fit does that once both are present.
const FitKeys kFit{
    {"CSATM.fit", 2,
     "Fit on a Corpus or a list of token lists, with one parent index per document (-1 for a thread root) or "
     "None; returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
    {FitKeys::at<&CsatmFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 2),
     {"parents", "None", FitKeys::set_opt<&CsatmFitArgs::parents, to_i64_list>, nullptr},
     {"iters", "1000", FitKeys::set<&CsatmFitArgs::iters, to_u64>, nullptr, 1}}};

// The arguments are positional and several neighbours are doubles, so exchanging two of them would
// compile and silently change the model.
CsatmSettings construct(CsatmGiven& g) {
  return csatm_settings(g.num_topics, g.alpha, g.beta, g.lambda, g.weight_seq, g.weight_c, g.weight_d, g.weight_g,
                        g.seed);
}

// Leaves `self` unchanged and returns a complete new state, so an interrupted or failed run has
// altered nothing here.
CsatmState fit(PyCsatm& self, CsatmFitArgs& a) {
  const auto& parents = a.parents;
  const std::uint64_t iters = a.iters;
  Corpus& corpus = a.corpus;
  // Done before the lock is released and before any sampling, because the links are used as
  // document indices. For three comments the list {-1, 0, 0} makes the first a thread root and the
  // other two replies to it.
  if (parents) check_reply_parents(*parents, corpus.docs.size());
  // Serves twice: the sampler reads this copy while other Python threads may run, and the same
  // values are then stored with the result, so the record states what it was fitted with.
  const CsatmSettings settings = self.settings;
  // A view, not a copy: it stays valid because a.parents outlives the call below. An empty view
  // stands for None.
  const std::span<const std::int64_t> links = parents ? std::span<const std::int64_t>(*parents)
                                                      : std::span<const std::int64_t>();
  PyProgress interrupts;  // no reports: Ctrl-C is seen once per sweep
  // The corpus goes in by name, not moved, since it is still needed for the state built on the
  // next line.
  CsatmFit result = without_gil([&] { return fit_csatm(corpus, links, settings, iters, interrupts); });
  // Only now is the corpus moved into the record, where the vocabulary property and topic_view
  // find it later. The initialisers follow the field order of CsatmState, so a field added in the
  // middle must be added here too.
  return CsatmState{std::move(result), settings, std::nullopt, true, std::move(corpus)};
}

// Hands out pointers into the fitted state without copying, so the view is for immediate use and
// becomes stale when that state is replaced. The vocabulary and the corpus come from the same
// record as the matrix, which keeps word ids and columns in step.
TopicView topic_view(const PyCsatm& self) {
  const CsatmState& s = self.fitted();
  return TopicView{&s.topic_word, &s.corpus.vocabulary, static_cast<std::size_t>(s.settings.num_topics), &s.corpus};
}

// The record itself, when it holds a fit.
std::optional<CsatmState> csatm_fit(CsatmState&& state) {
  // Tested before the move, while the record is still whole. A record without a fit gives an empty
  // optional instead of a state that would pass for fitted.
  if (!csatm_holds_fit(state)) return std::nullopt;
  return std::move(state);
}

}  // namespace

void add_class_csatm(nb::module_& m) {
  auto cls = model_class<PyCsatm>(
      m, "CSATM",
      kInit.signature(),
      "Topics of threaded discussions: each document is a comment, `parents` arranges them into reply trees. "
      "A comment's tokens weigh by its reply-tree popularity, and its topic mixture is smoothed toward those of "
      "its ancestors (`doc_topic`; the unsmoothed mixture is `doc_topic_raw`)."
      " `fit` takes a Corpus or token lists with one parent index per comment and yields `topic_word`, "
      "`doc_topic` (smoothed), `doc_topic_raw` and `popularity`.");
  def_init<PyCsatm>(cls, kInit, construct);
  def_fit<PyCsatm>(cls, kFit, fit);

  // No topic_names: CSATM keeps none.
  def_common_members<PyCsatm>(cls, kInit, topic_view,
                              {{"num_topics", [](const PyCsatm& s) { return repr_value(s.settings.num_topics); }}},
                              {.coherence_none_n_is_default = true});
  def_property<PyCsatm>(cls, props::topic_word, [](const PyCsatm& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyCsatm>(cls, props::doc_topic, [](const PyCsatm& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyCsatm>(cls, "doc_topic_raw", kNdF64,
                        "Topic proportions of the training documents before smoothing over their ancestors, "
                        "documents x topics. Available after fit.",
                        [](const PyCsatm& s) { return to_numpy(s.fitted().doc_topic_raw); });
  def_property<PyCsatm>(cls, "popularity", kNdF64,
                        "The popularity weight of every training document, one value per document. Available after fit.",
                        [](const PyCsatm& s) { return to_numpy(s.fitted().popularity); });
  def_property<PyCsatm>(cls, props::vocabulary,
                        [](const PyCsatm& s) { return str_list(s.fitted().corpus.vocabulary); });

  def_save<PyCsatm>(cls, ModelKind::Csatm);
  // The split loader is given csatm_fit to decide whether the record read from the file counts as
  // a fit, so a model file without one does not have to be treated as an error by this class.
  def_load_split<PyCsatm, CsatmState>(cls, ModelKind::Csatm, csatm_fit);

  register_class(m, cls, "CSATM");
}

}  // namespace csatm_binding

void add_class_csatm(nb::module_& m) { csatm_binding::add_class_csatm(m); }

}  // namespace merova::py
