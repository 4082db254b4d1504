// The OnlineLDA class: LDA fitted by online variational Bayes over shuffled minibatches, with
// partial_fit for streams. Settings checked by the constructor, fit and partial_fit with the
// interpreter lock released, the read surface of the fit, transform, and model files.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/archive.hpp"
#include "models/online_lda/online_fit.hpp"
#include "models/online_lda/online_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace online_lda_binding {
namespace {

// The settings and the optional fitted state (`state`, with the topic names and the training
// corpus of the fit), and the corpus of a file whose fit was not kept.
struct PyOnline : ModelObject<OnlineLdaSettings, OnlineLdaState> {
  // Filled by the load hook at the end of add_class_online_lda, for a file whose fit is not kept.
  // training_corpus reads it just when `state` is empty, so a later fit takes precedence without
  // this field having to be cleared.
  std::optional<Corpus> unfitted_corpus;
};

using OnlineKeys = KeywordTable<OnlineLdaSettings, OnlineLdaSettings>;
// The constructor's keywords: name, default as Python text, the converter that writes the setting,
// and the reporter that reads it back. A null default, as for num_topics, makes the argument
// required. The rows convert but do not judge ranges; construct does that once the settings are
// complete.
const OnlineKeys kInit{
    "OnlineLDA",
    1,
    {
        {"num_topics", nullptr, OnlineKeys::set_count<&OnlineLdaSettings::num_topics>,
         OnlineKeys::report<&OnlineLdaSettings::num_topics>},
        {"alpha_sum", "None", OnlineKeys::set_opt<&OnlineLdaSettings::alpha_sum, to_f64>,
         OnlineKeys::report<&OnlineLdaSettings::alpha_sum>},
        {"beta", "0.01", OnlineKeys::set<&OnlineLdaSettings::beta, to_f64>,
         OnlineKeys::report<&OnlineLdaSettings::beta>},
        {"tau", "1.0", OnlineKeys::set<&OnlineLdaSettings::tau, to_f64>, OnlineKeys::report<&OnlineLdaSettings::tau>},
        {"kappa", "0.7", OnlineKeys::set<&OnlineLdaSettings::kappa, to_f64>,
         OnlineKeys::report<&OnlineLdaSettings::kappa>},
        {"batch_size", "256", OnlineKeys::set<&OnlineLdaSettings::batch_size, to_u64>,
         OnlineKeys::report<&OnlineLdaSettings::batch_size>},
        {"inner_iters", "100", OnlineKeys::set<&OnlineLdaSettings::inner_iters, to_u64>,
         OnlineKeys::report<&OnlineLdaSettings::inner_iters>},
        {"mean_change_tol", "1e-3", OnlineKeys::set<&OnlineLdaSettings::mean_change_tol, to_f64>,
         OnlineKeys::report<&OnlineLdaSettings::mean_change_tol>},
        {"total_docs", "None", OnlineKeys::set_opt<&OnlineLdaSettings::total_docs, to_f64>,
         OnlineKeys::report<&OnlineLdaSettings::total_docs>},
        {"seed", "13", OnlineKeys::set<&OnlineLdaSettings::seed, to_u64>, OnlineKeys::report<&OnlineLdaSettings::seed>},
    }};
// The arguments of fit as converted: the options (convergence_tol checked as it converts, the
// last of them), then the documents, then the progress reporter.
struct OnlineFitArgs : OnlineFitOptions {
  // Read by reference during the run and moved into the new state afterwards, so it must stay
  // whole until fit_online_lda has returned.
  Corpus corpus;
  PyProgress progress;
};
using FitKeys = KeywordTable<OnlineFitArgs, OnlineFitArgs>;
// The trailing 1 on `data` and 2 on the progress row set the conversion order apart from the
// signature order: plain options first, then documents, then the reporter. A bad `iters` is
// therefore reported before a large corpus is converted.
const FitKeys kFit{{"OnlineLDA.fit", 1, "Fit on a Corpus or a list of token lists for `iters` passes; returns self."},
                   {FitKeys::at<&OnlineFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1),
                    {"iters", "100", FitKeys::set<&OnlineFitArgs::iters, to_u64>, nullptr},
                    {"convergence_tol", "0.0", FitKeys::set<&OnlineFitArgs::convergence_tol, to_tolerance>, nullptr},
                    FitKeys::progress<&OnlineFitArgs::progress>(2)}};
// The documents of partial_fit and transform as word ids of the training vocabulary.
struct DataArgs {
  // One inner list per document, holding ids that index the training vocabulary and so the columns
  // of topic_word.
  std::vector<std::vector<std::uint32_t>> ids;
};
using DataKeys = KeywordTable<DataArgs, DataArgs, PyOnline>;
// Declared ahead of its definition because batch_of and the kTransform table below refer to it,
// while its body needs training_corpus, which comes later.
std::vector<std::vector<std::uint32_t>> online_docs_of(const PyOnline& self, const CallSite&, nb::handle data);
// The partial_fit converter: the same id lookup as transform, with two extra conditions around it,
// a fitted model before the conversion and at least one document after it.
std::vector<std::vector<std::uint32_t>> batch_of(const PyOnline& self, const CallSite& site, nb::handle data) {
  // Must come before the conversion. An object loaded with nothing but its corpus has a
  // vocabulary, so online_docs_of would accept the documents although there are no topic
  // parameters to update.
  if (!self.is_fitted())
    throw_runtime_error(
        "partial_fit requires a fitted model: call fit() on an initial batch first to establish the vocabulary, "
        "then stream further minibatches with partial_fit()");
  auto ids = online_docs_of(self, site, data);
  // Tests the outer list alone. Whether the documents in it still hold any known words is not
  // examined here.
  if (ids.empty()) throw_value_error("partial_fit received no documents");
  return ids;
}
// Differs from kTransform in its converter: batch_of adds the fitted check and refuses an empty
// batch. The result has a row for each of the B documents of the batch and a column for each of
// the K topics.
const DataKeys kPartialFit{
    {"OnlineLDA.partial_fit", 1, "One update with `data` as a single minibatch; returns its (B, K) topic proportions.",
     kNdF64},
    {DataKeys::at<&DataArgs::ids, batch_of>("data", nullptr)}};
// Uses online_docs_of directly, so an empty list of documents is not refused during conversion but
// passed on to transform_online_lda.
const DataKeys kTransform{{"OnlineLDA.transform", 1,
                           "Topic proportions (rows summing to 1) of new documents; tokens are matched to the training "
                           "vocabulary exactly as written and unknown ones dropped.",
                           kNdF64},
                          {DataKeys::at<&DataArgs::ids, online_docs_of>("data", nullptr)}};

// Runs after every keyword is converted, so the check sees the settings as a whole. If it throws,
// no settings are returned to the constructor.
OnlineLdaSettings construct(OnlineLdaSettings& s) {
  check_online_lda_settings(s);
  return s;
}

// Builds a complete new state and hands it back to the frame; `self` is just read. An exception or
// an interrupt during the run therefore leaves through here without having touched an earlier fit.
OnlineLdaState fit(PyOnline& self, OnlineFitArgs& a) {
  // Copied while the interpreter lock is held, so the unlocked run does not read the Python
  // object, and the state records exactly the settings the run used.
  const OnlineLdaSettings settings = self.settings;
  // The options are the base part of the argument struct, so this is a view of `a` and not a
  // second copy.
  const OnlineFitOptions& o = a;
  OnlineLdaFit result = without_gil([&] { return fit_online_lda(a.corpus, settings, o, a.progress); });
  // The corpus is moved here, after the run has finished reading it. It stays with the state
  // because its vocabulary gives meaning to the word ids of every later partial_fit and transform
  // call.
  return OnlineLdaState{std::move(result), settings, true, default_topic_names(settings.num_topics), std::move(a.corpus)};
}

// The training corpus, which partial_fit, transform and the vocabulary readers need.
const Corpus& training_corpus(const PyOnline& self) {
  // The state's own corpus wins; the one kept by the load hook is the fallback when there is no
  // state. Getting a corpus from here is thus no proof that the model is fitted, and callers that
  // need a fit call fitted() as well.
  return fitted_part(self.state ? self.state->corpus : self.unfitted_corpus);
}

// New documents as word ids of the training vocabulary, tokens matched exactly as written.
std::vector<std::vector<std::uint32_t>> online_docs_of(const PyOnline& self, const CallSite&, nb::handle data) {
  // Goes through training_corpus and not fitted(), so on an object loaded without its fit the
  // documents still convert, and it is the fitted() call in transform that then decides.
  return docs_to_vocab_ids_exact(data, training_corpus(self).vocabulary);
}

// One update with the whole batch. batch_of has already made sure that a state exists and that the
// batch is not empty, which the dereference of self.state below relies on.
nb::object partial_fit(PyOnline& self, const DataArgs& a) {
  const auto& ids = a.ids;
  // Updated on a copy, so that a failure leaves the object as it was.
  OnlineLdaFit next = self.fitted();
  // Made without a reporter: it serves the run as an interrupt poll, not as a progress display.
  PyProgress interrupts;
  // Updates `next` in place and returns the batch's topic proportions. The lock is released, which
  // is possible because the documents are already plain id lists.
  Matrix theta = without_gil([&] { return partial_fit_online_lda(next, ids, interrupts); });
  // Assigns just the OnlineLdaFit base part of the state. Settings, topic names and the training
  // corpus stay as they were, so the batch's documents do not join the corpus and the vocabulary
  // keeps its size and order. Assigning a whole new state would lose names the user may have set.
  static_cast<OnlineLdaFit&>(*self.state) = std::move(next);
  return to_numpy(std::move(theta));
}

// Reads the fitted parameters by reference, with no copy as in partial_fit, because
// transform_online_lda is given a const fit and leaves the model unchanged.
nb::object transform(const PyOnline& self, const DataArgs& a) {
  const auto& ids = a.ids;
  const OnlineLdaFit& f = self.fitted();
  PyProgress interrupts;
  return to_numpy(without_gil([&] { return transform_online_lda(f, ids, interrupts); }));
}

// Lends the shared topic readers pointers into the object itself. The view owns nothing, so it
// must not outlive the state it was taken from or be used across a new fit.
TopicView topic_view(const PyOnline& self) {
  const OnlineLdaFit& f = self.fitted();
  const Corpus& c = training_corpus(self);
  return TopicView{&f.topic_word, &c.vocabulary, static_cast<std::size_t>(self.settings.num_topics), &c};
}

}  // namespace

// Creates the Python class and attaches the tables and functions above to it. The constructor
// table is used three times: for the signature text, for the constructor and for the common
// members.
void add_class_online_lda(nb::module_& m) {
  auto cls = model_class<PyOnline>(
      m, "OnlineLDA",
      kInit.signature(),
      "LDA fitted by online (stochastic) variational Bayes: passes over the corpus in shuffled minibatches, one "
      "update of the topic-word parameters per minibatch with the step size (updates + tau)^-kappa; "
      "partial_fit folds further minibatches of a stream into a fitted model."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words) and `doc_topic` (documents "
      "x topics).");
  // Ties the keyword table to its function: the table fills the settings, then construct checks
  // them. The next lines do the same for fit, partial_fit and transform.
  def_init<PyOnline>(cls, kInit, construct);
  def_fit<PyOnline>(cls, kFit, fit);
  def_writer<PyOnline>(cls, kPartialFit, partial_fit);
  def_reader<PyOnline>(cls, kTransform, transform);

  // ---- properties ----
  def_common_members<PyOnline>(cls, kInit, topic_view,
                               {{"num_topics", [](const PyOnline& s) { return repr_value(s.settings.num_topics); }}});
  def_property<PyOnline>(cls, "beta", "float",
                         "The symmetric topic-word Dirichlet prior; available from construction.",
                         [](const PyOnline& s) { return s.settings.beta; });
  // This fit keeps no posterior draws, so the property is None in every state. It does not call
  // fitted() and so answers before a fit as well.
  def_property<PyOnline>(cls, props::theta_draws, [](const PyOnline&) { return nb::none(); });
  // The per-topic vector held by the fit, not the alpha_sum setting, which may be None. Unlike
  // beta it therefore needs a fitted model.
  def_property<PyOnline>(cls, props::alpha, [](const PyOnline& s) { return to_numpy(s.fitted().alpha); });
  def_property<PyOnline>(cls, "updates", "int",
                         "The number of mini-batch updates applied so far (fit and partial_fit). Available after fit.",
                         [](const PyOnline& s) { return s.fitted().updates; });
  def_converged<PyOnline>(cls, [](const PyOnline& s) { return nb::bool_(s.fitted().converged); });
  def_property<PyOnline>(cls, props::topic_word,
                         [](const PyOnline& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyOnline>(cls, props::doc_topic, [](const PyOnline& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyOnline>(cls, props::doc_lengths, [](const PyOnline& s) { return s.fitted().doc_lengths; });
  def_property<PyOnline>(cls, props::fit_history,
                         [](const PyOnline& s) { return history_list(s.fitted().fit_history); });
  // fitted() is called for its check alone. Without it, training_corpus would answer from the
  // corpus of a file whose fit was not kept, and an unfitted object would show a vocabulary.
  def_property<PyOnline>(cls, props::vocabulary, [](const PyOnline& s) {
    s.fitted();
    return str_list(training_corpus(s).vocabulary);
  });
  // Same guard as for the vocabulary. The names are those of the documents given to fit;
  // partial_fit adds none.
  def_property<PyOnline>(cls, props::doc_names, [](const PyOnline& s) {
    s.fitted();
    return str_list(training_corpus(s).doc_names);
  });

  // ---- files ----
  def_save<PyOnline>(cls, ModelKind::OnlineLda);
  // Loading rebuilds settings and fit separately through record_settings and online_fit_of. The
  // last argument is a hook that sees both the new object and the whole state read from the file.
  def_load_split<PyOnline, OnlineLdaState>(
      cls, ModelKind::OnlineLda, record_settings, online_fit_of,
      [](PyOnline& object, const OnlineLdaState& s) {
        // When the fit is not kept, the object gets no state, and the corpus would be lost with
        // the record. It is copied, since the record is const here.
        if (!online_keeps_fit(s)) object.unfitted_corpus = s.corpus;
      });

  register_class(m, cls, "OnlineLDA");
}

}  // namespace online_lda_binding

// The qualified name is needed: the inner function has the same name, and an unqualified call
// would call this function again.
void add_class_online_lda(nb::module_& m) { online_lda_binding::add_class_online_lda(m); }

}  // namespace merova::py
