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
#include "python/frame/model.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace {

// Settings and fitted record are held apart: construct fills the settings, and fit returns a whole
// new state instead of writing into the object. Each binding function first turns its Python
// arguments into plain C++ values, then hands those to the core routines, so the sampler can run
// without the interpreter lock. The array and vocabulary properties, top words and coherence go
// through fitted(), while settings, seed and num_topics answer before any fit. A file is turned
// back into an object by from_record, which sets the state only if the record holds a fit.
struct PyCsatm : ModelObject<CsatmSettings, CsatmState> {};

// The two closing numbers are the count of required arguments and the count that may be given by
// position; here num_topics is both.
const ParamList kInit{
    "CSATM", {"num_topics", "alpha", "beta", "lambda_", "weight_seq", "weight_c", "weight_d", "weight_g", "seed"}, 1,
    1};
// One argument is required and two may be positional, which matches the signature text `data,
// parents=None, *, iters=1000`.
const ParamList kFit{"CSATM.fit", {"data", "parents", "iters"}, 1, 2};
const ParamList kTopWords{"CSATM.top_words", {"n", "topic", "weights"}, 0, 1};
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("CSATM");

// The defaults here are repeated in the signature text passed to model_class, so a change must be
// made in both places.
CsatmSettings construct(const BoundArgs& a) {
  // num_topics is checked before any other argument is converted.
  const std::uint64_t k = check_at_least_one("num_topics", to_i64("num_topics", a["num_topics"]));
  const double alpha = a.given_or("alpha", to_f64, 0.1);
  const double beta = a.given_or("beta", to_f64, 0.01);
  // The trailing underscore is part of the Python name because `lambda` is a reserved word there.
  const double lambda = a.given_or("lambda_", to_f64, 0.1);
  const std::string seq = a.given_or("weight_seq", to_string, std::string("arithmetic"));
  const double c = a.given_or("weight_c", to_f64, 1.0);
  const double d = a.given_or("weight_d", to_f64, 0.5);
  const double g = a.given_or("weight_g", to_f64, 1.0);
  const std::uint64_t seed = a.given_or("seed", to_u64, std::uint64_t{13});
  return csatm_settings(k, alpha, beta, lambda, seq, c, d, g, seed);
}

CsatmState fit(PyCsatm& self, const BoundArgs& a) {
  // Parents and iters are converted before the corpus is built, so a value of the wrong type fails
  // early.
  const auto parents = a.get_opt("parents", to_i64_list);
  const std::uint64_t iters = a.given_or("iters", to_u64, std::uint64_t{1000});
  Corpus corpus = corpus_arg(a["data"], "fit");
  if (corpus.docs.empty()) throw_value_error("corpus contains no documents");
  // This check needs the document count, so it must follow corpus_arg. For three documents,
  // parents of [-1, 0, 0] make document 0 a thread root and the other two replies to it.
  if (parents) check_reply_parents(*parents, corpus.docs.size());
  const CsatmSettings settings = self.settings;
  // The span only views the vector inside `parents`, which therefore has to stay alive until the
  // fit returns. None becomes an empty span.
  const std::span<const std::int64_t> links = parents ? std::span<const std::int64_t>(*parents)
                                                      : std::span<const std::int64_t>();
  PyProgress interrupts;  // no reports: Ctrl-C is seen once per sweep
  // The lambda captures locals by reference; they outlive it because the call returns its result
  // before this frame ends.
  CsatmFit result = without_gil([&] { return fit_csatm(corpus, links, settings, iters, interrupts); });
  // The corpus is moved only now, since the sampler reads it. The state then owns it, and the
  // vocabulary property and topic_view read it from there.
  return csatm_state_of(settings, std::move(corpus), std::move(result));
}

// The keys are the constructor's parameter names, including `lambda_`, so the dict shows how to
// build an equal model.
nb::object settings_dict(const CsatmSettings& s) {
  nb::dict d;
  d["num_topics"] = nb::int_(s.num_topics);
  d["alpha"] = nb::float_(s.alpha);
  d["beta"] = nb::float_(s.beta);
  d["lambda_"] = nb::float_(s.lambda);
  d["weight_seq"] = nb::str(weight_sequence_name(s.weights.sequence));
  d["weight_c"] = nb::float_(s.weights.c);
  d["weight_d"] = nb::float_(s.weights.d);
  d["weight_g"] = nb::float_(s.weights.g);
  d["seed"] = nb::int_(s.seed);
  return d;
}

// The view holds pointers into the fitted state and is valid only as long as that state stays in
// place.
TopicView topic_view(const PyCsatm& self) {
  const CsatmState& s = self.fitted();
  return TopicView{&*s.topic_word, &s.corpus->vocabulary, static_cast<std::size_t>(s.num_topics), &*s.corpus};
}

std::unique_ptr<PyCsatm> from_record(CsatmState&& state, const std::string&) {
  auto object = std::make_unique<PyCsatm>();
  // The settings are read out of the record before the next line may move it away.
  object->settings = csatm_settings_of(state);
  // A record without a fit still yields an object with its settings, but its state stays empty.
  if (csatm_holds_fit(state)) object->state = std::move(state);
  return object;
}

}  // namespace

void add_class_csatm(nb::module_& m) {
  auto cls = model_class<PyCsatm>(
      m, "CSATM",
      "num_topics, *, alpha=0.1, beta=0.01, lambda_=0.1, weight_seq=\"arithmetic\", weight_c=1.0, weight_d=0.5, "
      "weight_g=1.0, seed=13",
      "Topics of threaded discussions: each document is a comment, `parents` arranges them into reply trees. "
      "A comment's tokens weigh by its reply-tree popularity, and its topic mixture is smoothed toward those of "
      "its ancestors (`doc_topic`; the unsmoothed mixture is `doc_topic_raw`)."
      " `fit` takes a Corpus or token lists with one parent index per comment and yields `topic_word`, "
      "`doc_topic` (smoothed), `doc_topic_raw` and `popularity`.");
  def_init<PyCsatm>(cls, kInit, construct);
  def_fit<PyCsatm>(cls, "fit", kFit, fit, "def fit(self, data, parents=None, *, iters=1000)",
                   "Fit on a Corpus or a list of token lists, with one parent index per document (-1 for a "
                   "thread root) or None; returns self.");

  def_property<PyCsatm>(cls, "settings", [](const PyCsatm& s) { return settings_dict(s.settings); });
  def_property<PyCsatm>(cls, "seed", [](const PyCsatm& s) { return nb::int_(s.settings.seed); });
  def_property<PyCsatm>(cls, "num_topics", [](const PyCsatm& s) { return nb::int_(s.settings.num_topics); });
  def_property<PyCsatm>(cls, "topic_word", [](const PyCsatm& s) { return to_numpy(*s.fitted().topic_word); });
  def_property<PyCsatm>(cls, "doc_topic", [](const PyCsatm& s) { return to_numpy(*s.fitted().doc_topic); });
  def_property<PyCsatm>(cls, "doc_topic_raw", [](const PyCsatm& s) { return to_numpy(*s.fitted().doc_topic_raw); });
  def_property<PyCsatm>(cls, "popularity", [](const PyCsatm& s) { return to_numpy(*s.fitted().popularity); });
  def_property<PyCsatm>(cls, "vocabulary", [](const PyCsatm& s) { return str_list(s.fitted().corpus->vocabulary); });
  def_self<PyCsatm>(cls, "__repr__", [](const PyCsatm& s) {
    return py_str(fmt("CSATM(num_topics={}, fitted={})", s.settings.num_topics, s.is_fitted()));
  });

  def_top_words<PyCsatm>(cls, kTopWords, topic_view);
  def_coherence<PyCsatm>(cls, kCoherence, topic_view, /*none_n_is_default=*/true);

  def_save<PyCsatm>(cls, ModelKind::Csatm);
  // The kind must equal the one given to def_save, or the class could not read its own files.
  def_load_record<PyCsatm, CsatmState>(cls, ModelKind::Csatm, from_record);

  register_class(m, cls, "CSATM");
}

}  // namespace merova::py
