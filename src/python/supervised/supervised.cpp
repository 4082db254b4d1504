// The SupervisedLDA class: topics together with a linear regression of one real response per
// document on its topic frequencies. The constructor checks the settings, fit converts the
// documents and responses and runs the model's fit with the interpreter lock released,
// predict infers the response of new documents, transform folds new documents in against the
// fitted topics, the properties read the fitted state, and save/load use the model file of
// kind 10.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/lookup.hpp"
#include "core/modelfile/archive.hpp"
#include "models/supervised/slda_estep.hpp"
#include "models/supervised/slda_fit.hpp"
#include "models/supervised/slda_state.hpp"
#include "python/bindings.hpp"
#include "python/corpus/corpus.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/fold_in.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace supervised_binding {
namespace {

// ModelObject supplies the settings and the state. Below, `self.settings` is read directly, while
// everything a fit produces is reached through `self.fitted()`.
struct PySlda : ModelObject<SldaSettings, SldaState> {};

// The constructor's keywords as converted, before the checks.
struct SldaGiven : SldaSettings {
  // The keyword's text is kept apart from the settings because it still has to be checked:
  // construct hands it to checked_slda_settings, and reports print from `SldaSettings::inference`
  // instead.
  std::string inference_name;
};
using SldaKeys = KeywordTable<SldaGiven, SldaSettings>;
const SldaKeys kInit{
    "SupervisedLDA",
    1,
    {
        {"num_topics", nullptr,
         SldaKeys::set_unsigned_count<&SldaGiven::num_topics>,
         SldaKeys::report<&SldaSettings::num_topics>},
        {"alpha", "0.1", SldaKeys::set<&SldaGiven::alpha, to_f64>, SldaKeys::report<&SldaSettings::alpha>},
        {"seed", "13", SldaKeys::set<&SldaGiven::seed, to_u64>, SldaKeys::report<&SldaSettings::seed>},
        {"inference", "\"variational\"", SldaKeys::set<&SldaGiven::inference_name, to_string>,
         [](const SldaSettings& s) -> nb::object { return nb::str(slda_inference_name(s.inference)); }},
    }};
// The arguments of fit as converted: `y` first, then the options, then the documents; the
// progress reporter converts once the inputs are checked.
struct SldaFitArgs : SldaFitOptions {
  // One response per document, in document order; check_fit_inputs enforces the length.
  std::vector<double> y;
  // fit moves this into the model code, so the arguments serve a single run.
  Corpus corpus;
  std::optional<std::uint64_t> num_threads_given;  // None: 0, the default team
  PyProgress progress;
};
using FitKeys = KeywordTable<SldaFitArgs, SldaFitArgs, PySlda>;
// Runs after `y`, the options and the corpus have been converted, since it compares them with each
// other. It throws on the first problem found, so nothing is fitted on a partly valid input.
void check_fit_inputs(const PySlda& self, const SldaFitArgs& a) {
  const std::vector<double>& y = a.y;
  const std::size_t d = a.corpus.docs.size();
  check_finite_nonnegative("convergence_tol", a.convergence_tol);
  // Has to precede the loop below, which indexes `y` up to the document count. With 3 documents
  // and 2 responses the call stops here rather than reading y[2].
  if (y.size() != d) throw_value_error(fmt("y has length {} but there are {} documents", y.size(), d));
  // The message names the first offending position: for y = [1.0, nan] and two documents it
  // reports y[1].
  for (std::size_t i = 0; i < d; ++i)
    if (!std::isfinite(y[i])) throw_value_error(fmt("y must contain only finite values; y[{}] is {}", i, y[i]));
  // Comes last so that a call rejected above raises its error without a memory warning first.
  warn_theta_draws_memory(a.keep_theta_draws, a.num_theta_draws, d, self.settings.num_topics);
}
// The trailing numbers set the conversion order: `y` has none, the options have 1, the documents
// 2, check_fit_inputs 3 and the progress reporter 4. A bad option is therefore reported before a
// long document list is read, and the check sees both `y` and the corpus filled in.
const FitKeys kFit{
    {"SupervisedLDA.fit", 2,
     "Fit on a Corpus or a list of token lists with one finite response per document; returns self."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&SldaFitArgs::corpus, training_corpus_of>("data", nullptr, 2),
     {"y", nullptr, FitKeys::set<&SldaFitArgs::y, to_f64_list>, nullptr},
     {"iters", "25", FitKeys::set<&SldaFitArgs::iters, to_u64>, nullptr, 1},
     {"var_iters", "15", FitKeys::set<&SldaFitArgs::var_iters, to_u64>, nullptr, 1},
     {"keep_theta_draws", "True", FitKeys::set<&SldaFitArgs::keep_theta_draws, to_bool>, nullptr, 1},
     {"num_theta_draws", "25", FitKeys::set<&SldaFitArgs::num_theta_draws, to_u64>, nullptr, 1},
     {"convergence_tol", "0.0", FitKeys::set<&SldaFitArgs::convergence_tol, to_f64>, nullptr, 1},
     {"check_every", "1", FitKeys::set<&SldaFitArgs::check_every, to_u64>, nullptr, 1},
     {"num_threads", "None", FitKeys::set_opt<&SldaFitArgs::num_threads_given, to_u64>, nullptr, 1},
     FitKeys::progress<&SldaFitArgs::progress>(4),
     FitKeys::check<check_fit_inputs>(3)}};
// The documents are read once the fit is checked.
struct PredictArgs {
  // Token ids in the numbering of the fitted vocabulary, as slda_predict needs them to match the
  // fitted topics.
  std::vector<std::vector<std::uint32_t>> docs;
  std::uint64_t var_iters;
  bool return_std;
};
using PredictKeys = KeywordTable<PredictArgs, PredictArgs, PySlda>;
// Goes through `fitted()` because the ids mean nothing without the vocabulary the topics were
// fitted on.
std::vector<std::vector<std::uint32_t>> predict_docs(const PySlda& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, self.fitted().corpus->vocabulary, TokenLookup::Exact,
                           "predict() expects a Corpus or a list of token lists");
}
// `data` carries the later stage 1, so `var_iters` and `return_std` are converted before the
// documents are looked up.
const PredictKeys kPredict{
    {"SupervisedLDA.predict", 1,
     "The predicted response of every new document (tokens looked up exactly as written), and with `return_std` "
     "also its standard deviation.",
     kNdF64},
    {PredictKeys::at<&PredictArgs::docs, predict_docs>("data", nullptr, 1),
     {"var_iters", "20", PredictKeys::set<&PredictArgs::var_iters, to_u64>, nullptr},
     {"return_std", "False", PredictKeys::set<&PredictArgs::return_std, to_bool>, nullptr}}};
const FoldInKeys kTransform{
    {"SupervisedLDA.transform", 1,
     "Topic proportions of new documents, sampled with the fitted topics held fixed (no response takes part).",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

// `g` serves as both the settings and the carrier of the raw inference name; only the plain
// SldaSettings is returned, so the name does not outlive construction.
SldaSettings construct(SldaGiven& g) { return checked_slda_settings(g, g.inference_name); }

// Returns the new state without writing to `self`, so an exception from the run leaves the object
// as this function found it.
SldaState fit(PySlda& self, SldaFitArgs& a) {
  // Copies just the SldaFitOptions base of the arguments; the responses, corpus and progress
  // reporter stay in `a`.
  SldaFitOptions o = a;
  // An explicit 4 stays 4, and None becomes 0. This must follow the copy above, which would
  // otherwise overwrite it.
  o.num_threads = a.num_threads_given.value_or(0);
  const std::vector<double>& y = a.y;
  // A local copy, so the run does not read settings from the Python-owned object while the lock is
  // released.
  const SldaSettings settings = self.settings;
  PyProgress& progress = a.progress;
  o.report = progress.has_reporter();
  // The corpus is moved here and must not be read from `a` afterwards. `y`, `o` and `progress` are
  // passed from objects that live until the call returns.
  return without_gil([&] { return fit_supervised_lda(std::move(a.corpus), y, settings, o, progress); });
}

// Load checks guarantee the topics and the corpus of a fitted state.
TopicView topic_view(const PySlda& self) {
  const SldaState& s = self.fitted();
  // The view holds pointers into the state and owns nothing, so it must not be kept beyond the
  // life of that state.
  return TopicView{&*s.topic_word, &s.corpus->vocabulary, static_cast<std::size_t>(s.settings.num_topics), &*s.corpus};
}

// Runs the inference on C++ data with the lock released, then builds the Python result once the
// lock is held again.
nb::object predict(const PySlda& self, const PredictArgs& a) {
  const std::uint64_t var_iters = a.var_iters;
  const SldaState& s = self.fitted();
  const auto& vocabulary = s.corpus->vocabulary;
  const auto& docs = a.docs;
  const auto predictions = without_gil([&] {
    return slda_predict(*s.log_beta, vocabulary.size(), *s.eta, s.sigma2, s.settings.alpha, docs, var_iters);
  });
  // Sized by the input, so slda_predict has to yield one entry per document in the same order. An
  // empty list gives empty arrays.
  std::vector<double> mean(docs.size()), std_dev(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    mean[i] = predictions[i].mean;
    // Rounding can leave a variance just below zero, whose square root would be NaN. A value of
    // -1e-17 becomes 0, and 0.25 becomes 0.5.
    std_dev[i] = std::sqrt(std::max(predictions[i].variance, 0.0));
  }
  // The return type depends on the flag: a bare array of means, or a (mean, standard deviation)
  // tuple.
  if (!a.return_std) return to_numpy(std::move(mean));
  return nb::make_tuple(to_numpy(std::move(mean)), to_numpy(std::move(std_dev)));
}

}  // namespace

void add_class_supervised_lda(nb::module_& m) {
  auto cls = model_class<PySlda>(
      m, "SupervisedLDA",
      kInit.signature(),
      "Supervised LDA: topics fitted together with a linear regression of one real response per document on the "
      "document's topic frequencies, by variational EM (default) or collapsed Gibbs sampling. `predict` gives the "
      "response of new documents, optionally with a standard deviation."
      " `fit` takes a Corpus or token lists with one response per document and yields `topic_word`, `doc_topic` "
      "and the response regression (`coefficients`, `sigma2`).");
  def_init<PySlda>(cls, kInit, construct);
  def_fit<PySlda>(cls, kFit, fit);

  // ---- properties ----
  def_common_members<PySlda>(
      cls, kInit, topic_view, {{"num_topics", [](const PySlda& s) { return repr_value(s.settings.num_topics); }}},
      {.topic_names = false});
  // Reads the settings rather than the fitted state, so it does not depend on a fit.
  def_property<PySlda>(cls, props::inference,
                       [](const PySlda& s) { return nb::str(slda_inference_name(s.settings.inference)); });
  def_gibbs_results<PySlda>(cls, {props::fit_history});
  // Expands the single symmetric prior to one value per topic: 3 topics with alpha 0.1 give [0.1,
  // 0.1, 0.1]. The length comes through `fitted()`, which ties the property to a fitted model.
  def_property<PySlda>(cls, props::alpha, [](const PySlda& s) {
    return to_numpy(std::vector<double>(s.fitted().settings.num_topics, s.settings.alpha));
  });
  def_property<PySlda>(cls, "sigma2", "float", "The fitted residual variance of the response. Available after fit.",
                       [](const PySlda& s) { return nb::float_(s.fitted().sigma2); });
  def_property<PySlda>(cls, "coefficients", kNdF64,
                       "The response regression coefficient of every topic, one value per topic. Available after fit.",
                       [](const PySlda& s) { return to_numpy(*s.fitted().eta); });
  def_property<PySlda>(cls, "coefficient_se", kNdF64,
                       "Standard errors of coefficients, one value per topic. Available after fit.",
                       [](const PySlda& s) -> nb::object {
                         // The result may be empty, in which case Python sees None instead of an
                         // array.
                         auto se = slda_coefficient_se(s.fitted());
                         return se ? to_numpy(std::move(*se)) : nb::none();
                       });
  def_property<PySlda>(cls, props::topic_word,
                       [](const PySlda& s) { return to_numpy(*s.fitted().topic_word); });
  def_property<PySlda>(cls, props::doc_topic,
                       [](const PySlda& s) { return to_numpy(*s.fitted().doc_topic); });
  def_property<PySlda>(cls, props::vocabulary,
                       [](const PySlda& s) { return str_list(s.fitted().corpus->vocabulary); });
  def_property<PySlda>(cls, props::doc_names,
                       [](const PySlda& s) { return str_list(s.fitted().corpus->doc_names); });
  // Counts are taken from the retained corpus, in its document order; an empty document
  // contributes 0.
  def_property<PySlda>(cls, props::doc_lengths, [](const PySlda& s) {
    nb::list out;
    for (const auto& doc : s.fitted().corpus->docs) out.append(nb::int_(doc.size()));
    return out;
  });

  // ---- transform, predict ----
  def_fold_in_transform<PySlda>(cls, kTransform, [](const PySlda& self) {
    // The fold-in gets the topics and a symmetric prior only; neither `eta` nor `sigma2` is passed
    // on.
    const SldaState& s = self.fitted();
    return FoldInSource{topic_view(self), std::vector<double>(s.settings.num_topics, s.settings.alpha)};
  });
  def_reader<PySlda>(cls, kPredict, predict);

  // ---- files ----
  def_save<PySlda>(cls, ModelKind::SupervisedLda);
  // Must name the same kind as the save above, or the class could not read its own files.
  def_load<PySlda>(cls, ModelKind::SupervisedLda);

  register_class(m, cls, "SupervisedLDA");
}

}  // namespace supervised_binding

// The qualification matters: an unqualified call would resolve to this very function and recurse
// without end.
void add_class_supervised_lda(nb::module_& m) { supervised_binding::add_class_supervised_lda(m); }

}  // namespace merova::py
