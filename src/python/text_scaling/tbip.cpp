// The TBIP class: text-based ideal points. Settings checked by the constructor, fit from
// documents with author labels (its own vocabulary, the interpreter lock released around the
// stochastic variational steps), the read surface of the variational parameters, and model
// files that also keep unfitted objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/text_scaling/scaling_inputs.hpp"
#include "models/text_scaling/tbip_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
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

namespace tbip_binding {
namespace {

// Holds the settings from construction and the variational fit once there is one. Some fit
// arguments can override settings for a single run without changing them here.
struct PyTbip : ModelObject<TbipSettings, TbipState> {};

using TbipKeys = KeywordTable<TbipSettings, TbipSettings>;
// num_topics has no default and must be given. The values of iters, batch_size and learning_rate
// are what fit falls back on when its own arguments are None.
const TbipKeys kInit{
    "TBIP",
    1,
    {
        {"num_topics", nullptr, TbipKeys::set_count<&TbipSettings::num_topics>,
         TbipKeys::report<&TbipSettings::num_topics>},
        {"a_gamma", "0.3", TbipKeys::set<&TbipSettings::a_gamma, to_f64>, TbipKeys::report<&TbipSettings::a_gamma>},
        {"b_gamma", "0.3", TbipKeys::set<&TbipSettings::b_gamma, to_f64>, TbipKeys::report<&TbipSettings::b_gamma>},
        {"iters", "7000", TbipKeys::set<&TbipSettings::iters, to_u64>, TbipKeys::report<&TbipSettings::iters>},
        {"batch_size", "512", TbipKeys::set<&TbipSettings::batch_size, to_u64>,
         TbipKeys::report<&TbipSettings::batch_size>},
        {"learning_rate", "0.05", TbipKeys::set<&TbipSettings::learning_rate, to_f64>,
         TbipKeys::report<&TbipSettings::learning_rate>},
        {"min_count", "1", TbipKeys::set<&TbipSettings::min_count, to_u64>, TbipKeys::report<&TbipSettings::min_count>},
        {"seed", "13", TbipKeys::set<&TbipSettings::seed, to_u64>, TbipKeys::report<&TbipSettings::seed>},
    }};
// Converted and checked input, ready to run.
struct Prepared {
  // Kept after training: the state takes it over, and coherence and doc_names read it later.
  Corpus corpus;
  // For each document, the index of its author in author_names.
  std::vector<std::uint64_t> doc_author;
  std::vector<std::string> author_names;
  // The values in force for this run, after fit's overrides are applied.
  TbipOptions options;
};
// The arguments of fit: the documents, then their authors and vocabulary checked (and the
// memory plan), then the progress reporter.
struct TbipFitArgs : ScalingFitArgs {
  // Filled by prepared_of once the documents and keywords are there, so fit itself starts with
  // checked input.
  Prepared prepared;
  PyProgress progress;
};
using TbipFitKeys = KeywordTable<TbipFitArgs, TbipFitArgs, PyTbip>;
// Declared ahead of its definition because the keyword table below needs prepared_of, which calls
// it.
Prepared prepare(const PyTbip& self, ScalingFitArgs& given);
// Adapts prepare to the table's derived step, which passes the full argument struct; prepare needs
// just the shared scaling part.
Prepared prepared_of(const PyTbip& self, TbipFitArgs& a) { return prepare(self, a); }
// The trailing numbers set the order of work, not the order callers see: the documents are at 2,
// the checked input at 3 and the progress reporter at 4. Input refused by prepare therefore raises
// before a reporter is set up.
const TbipFitKeys kFit{
    {"TBIP.fit", 1,
     "Fit topics and one ideal point per author (documents pooled by their `group` label, each document its own "
     "author without one) to a Corpus or token lists; reports {\"ll\": ELBO} every step. Returns self."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {kScalingData<TbipFitKeys>,
     {"group", "None", TbipFitKeys::set_opt<&ScalingFitArgs::group, to_string_list>, nullptr},
     {"iters", "None", TbipFitKeys::set_opt<&ScalingFitArgs::iters, to_u64>, nullptr},
     {"batch_size", "None", TbipFitKeys::set_opt<&ScalingFitArgs::batch_size, to_u64>, nullptr},
     {"learning_rate", "None", TbipFitKeys::set_opt<&ScalingFitArgs::learning_rate, to_f64>, nullptr},
     TbipFitKeys::progress<&TbipFitArgs::progress>(4),
     TbipFitKeys::derived<&TbipFitArgs::prepared, prepared_of>(3)}};
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("TBIP");

// Checks the constructor's values only. A learning rate given to fit does not pass through here,
// so prepare checks that one again.
TbipSettings construct(TbipSettings& s) {
  return checked_tbip_settings(s);
}

// Resolves authors, vocabulary, corpus and options, then checks the planned memory before any
// training starts. It moves the document names out of the arguments, so they serve one call.
Prepared prepare(const PyTbip& self, ScalingFitArgs& given) {
  NamedDocuments& data = given.documents;
  const std::size_t num_docs = data.docs.size();
  Prepared p;
  // Has to come before data.names is moved into the corpus, because without group labels the
  // document names become the author names.
  LabelIndex authors = document_authors(given.group, data.names);
  p.author_names = std::move(authors.names);
  p.doc_author = std::move(authors.index);
  const std::uint64_t k = self.settings.num_topics;
  PyProgress interrupts;  // the counts and lookups of a large corpus stay stoppable
  ScalingVocabulary vocab = count_vocabulary(data.docs, self.settings.min_count, &interrupts);
  // Compared after pruning: with 50 topics, a vocabulary cut to 49 words is refused.
  if (vocab.words.size() < k)
    throw_value_error("vocabulary must have at least num_topics words after min_count pruning");
  // Reuses the words just counted, so the corpus and the check above agree on the pruned
  // vocabulary.
  p.corpus = corpus_with_vocabulary(data.docs, vocab.words, &interrupts);
  p.corpus.doc_names = std::move(data.names);

  TbipOptions& o = p.options;
  o.a_gamma = self.settings.a_gamma;
  o.b_gamma = self.settings.b_gamma;
  // An omitted argument falls back to the constructor's setting. The override lives in the options
  // alone, so self.settings still reports the constructor's value afterwards.
  o.iters = given.iters.value_or(self.settings.iters);
  // A batch size of 0 is raised to 1, so a step has at least one document to draw.
  o.batch_size = std::max<std::uint64_t>(given.batch_size.value_or(self.settings.batch_size), 1);
  o.learning_rate = checked_tbip_learning_rate(given.learning_rate.value_or(self.settings.learning_rate));

  // The fit's arrays: eight D x K (parameters, moments, accumulators), about thirty K x V
  // (parameters, moments, samples, noise, gradients, three per running chunk).
  const std::uint64_t d = num_docs, v = vocab.words.size(), b = std::min<std::uint64_t>(o.batch_size, d);
  MemoryPlan plan;
  // Eight doubles, or 64 bytes, per document and topic: 10000 documents with 50 topics plan
  // 32000000 bytes.
  plan.add("num_topics", {d, k}, 8 * sizeof(double));
  // 24 fixed arrays plus 3 for each of 16 chunks make 72 doubles, or 576 bytes, per topic and
  // word. With 50 topics and 20000 words that is 576000000 bytes, usually the largest share. New
  // arrays in the training code need to be counted here.
  plan.add("num_topics", {k, v}, (24 + 3 * 16) * sizeof(double));
  plan.add("batch_size", {b, k}, 8 * sizeof(double));
  plan.check();
  return p;
}

// Runs the training on input that the keyword table has already prepared, then moves the names and
// corpus into the returned state.
TbipState fit(PyTbip& self, TbipFitArgs& a) {
  Prepared& p = a.prepared;
  PyProgress& progress = a.progress;
  // Read before the lock is released, so the training lambda does not touch the Python-owned
  // object.
  const std::uint64_t k = self.settings.num_topics, seed = self.settings.seed;
  TbipFit result = without_gil([&] {
    // A new generator is seeded for each call, so a repeated fit starts from the same random
    // stream instead of continuing an earlier one.
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
    return fit_tbip(p.corpus.docs, p.doc_author, p.author_names.size(), k, p.corpus.vocabulary.size(), p.options,
                    progress, rng);
  });
  // Copied, not moved, because the corpus goes into the state whole and must keep its own
  // vocabulary.
  std::vector<std::string> vocabulary = p.corpus.vocabulary;
  return TbipState{std::move(result), self.settings, true, default_topic_names(k), std::move(p.author_names),
                   std::move(vocabulary), std::move(p.corpus), true};
}

// The corpus is an optional part of a fitted state, so being fitted is not enough for what needs
// it. Coherence and doc_names come through here and get a ValueError when there is none.
const Corpus& training_corpus(const PyTbip& s) {
  const TbipState& f = s.fitted();
  if (!f.corpus) throw_value_error("the model holds no training corpus");
  return *f.corpus;
}

// With needs_corpus false the corpus pointer stays null, so top_words also works on a fit that
// holds no corpus.
TopicView topic_view(const PyTbip& s, bool needs_corpus) {
  const TbipState& f = s.fitted();
  const Corpus* corpus = needs_corpus ? &training_corpus(s) : nullptr;
  // Normalised afresh on each call and held by a shared pointer, since the fitted state stores
  // mu_beta unnormalised.
  auto m = std::make_shared<Matrix>(tbip_normalised_rows(f.params.mu_beta, f.num_topics, f.num_words));
  // The view carries a raw pointer to the matrix and, as its last member, the shared pointer that
  // keeps it alive. The vocabulary and corpus pointers lead into the model's state, so the model
  // must outlive the view.
  return TopicView{m.get(), &f.vocabulary, static_cast<std::size_t>(f.num_topics), corpus, m};
}

using S = const PyTbip&;

void def_results(nb::class_<PyTbip>& cls) {
  // top_words reads the topics alone; coherence, with the training corpus, is declared apart.
  def_common_members<PyTbip>(
      cls, kInit, [](S s) { return topic_view(s, false); },
      {{"num_topics", [](S s) { return repr_value(s.settings.num_topics); }}}, {.coherence = false});
  // Passes true, so a fit without its training corpus raises here, while top_words keeps working.
  def_coherence<PyTbip>(cls, kCoherence, [](S s) { return topic_view(s, true); });
  def_property<PyTbip>(cls, props::num_authors, [](S s) { return s.fitted().num_authors; });
  def_property<PyTbip>(cls, props::iters_run, [](S s) { return s.fitted().iters_run; });
  def_property<PyTbip>(cls, props::doc_topic, [](S s) {
    const TbipState& f = s.fitted();
    // Normalises the rows of mu_theta, documents by topics, in the same way as topic_word does for
    // mu_beta.
    return to_numpy(tbip_normalised_rows(f.params.mu_theta, f.params.num_docs, f.num_topics));
  });
  def_property<PyTbip>(cls, props::topic_word, [](S s) {
    const TbipState& f = s.fitted();
    return to_numpy(tbip_normalised_rows(f.params.mu_beta, f.num_topics, f.num_words));
  });
  def_property<PyTbip>(cls, "ideological_topics", kNdF64,
                       "How every topic's word log-intensities move with the ideal point, topics x words. Available "
                       "after fit.",
                       [](S s) {
                         const TbipState& f = s.fitted();
                         // Handed over as stored, without the row normalisation of topic_word,
                         // because these values are shifts in log-intensity and not shares.
                         return new_numpy_array(f.params.mu_eta.data(), {f.num_topics, f.num_words});
                       });
  def_property<PyTbip>(cls, "ideal_points", kNdF64,
                       "The fitted ideal point of every author, one value per author. Available after fit.",
                       [](S s) { return to_numpy(s.fitted().params.mu_x); });
  def_property<PyTbip>(cls, "position_se", kNdF64,
                       "Standard error of every author's ideal point, one value per author. Available after fit.",
                       [](S s) {
                         std::vector<double> se;
                         // rho_x holds the spread in its unconstrained form; tbip_sigma turns each
                         // value into a standard deviation, in the order of author_names.
                         for (double rho : s.fitted().params.rho_x) se.push_back(tbip_sigma(rho));
                         return to_numpy(std::move(se));
                       });
  def_property<PyTbip>(cls, props::fit_history, [](S s) { return numbered_history(s.fitted().elbo_trace); });
  def_property<PyTbip>(cls, props::author_names, [](S s) { return str_list(s.fitted().author_names); });
  def_property<PyTbip>(cls, props::vocabulary, [](S s) { return str_list(s.fitted().vocabulary); });
  // The names live in the corpus, unlike author_names, so this property needs the training corpus
  // as well as a fit.
  def_property<PyTbip>(cls, props::doc_names, [](S s) { return str_list(training_corpus(s).doc_names); });
}

}  // namespace

void add_class_tbip(nb::module_& m) {
  auto cls = model_class<PyTbip>(
      m, "TBIP",
      kInit.signature(),
      "TBIP: the text-based ideal point model, a Poisson factorisation in which every author's ideal point "
      "tilts the word intensities of every topic, fitted by stochastic variational inference. `fit` takes a "
      "Corpus or token lists with an optional `group` label per document naming its author, and yields the "
      "topics (`topic_word`, `doc_topic`), one ideal point per author (`ideal_points`) and how each topic's "
      "words move with it (`ideological_topics`).");
  def_init<PyTbip>(cls, kInit, construct);
  def_fit<PyTbip>(cls, kFit, fit);
  def_results(cls);
  def_save_any<PyTbip>(cls, ModelKind::Tbip, "Save the model, fitted or not, to `path` (a merova model file).");
  def_load_whole<PyTbip, TbipState>(cls, ModelKind::Tbip, tbip_fit_of);
  register_class(m, cls, "TBIP");
}

}  // namespace tbip_binding

// Qualified so that it reaches the function in the inner namespace; the plain name would call this
// one again.
void add_class_tbip(nb::module_& m) { tbip_binding::add_class_tbip(m); }

}  // namespace merova::py
