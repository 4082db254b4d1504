// The SeededLDA class: topics named by the user and guided by seed words (or patterns), each
// matched seed adding prior mass in its topic, plus residual topics learned freely. The
// constructor checks the settings, fit resolves the seeds against the training corpus and runs
// one of three cores with the interpreter lock released, the read surface copies out of the
// fit, transform folds new documents in, and save/load use the model file of kind 13.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/base/retained.hpp"
#include "core/modelfile/archive.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/seeded_lda/seed_prior.hpp"
#include "models/seeded_lda/seeded_fit.hpp"
#include "models/seeded_lda/seeded_state.hpp"
#include "python/bindings.hpp"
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
#include "python/frame/seeds.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace seeded_lda_binding {
namespace {

// Pairs the constructor's settings with the result of a fit or a load. The topic count comes from
// the settings, so it can be read before there is a fit.
struct PySeeded : ModelObject<SeededSettings, SeededState> {};

// The constructor's keywords as converted, before the checks.
struct SeededGiven : SeededSettings {
  // A borrowed reference that construct reads during the call; the parsed names and patterns are
  // what the object keeps.
  nb::handle seed_words_arg;
  // Kept as text because the settings store the sampler as an enum. checked_seeded_settings
  // receives the name, and the reporter below turns the enum back into text.
  std::string sampler_name;
};
using SeededKeys = KeywordTable<SeededGiven, SeededSettings>;
// The closing list repeats the ten keywords that have a reporter, in an order of its own.
// `seed_words` has none and is missing from it, so a new reported keyword has to be added in both
// places.
const SeededKeys kInit{
    "SeededLDA",
    1,
    {
        {"seed_words", nullptr, [](SeededGiven& g, std::string_view, nb::handle h) { g.seed_words_arg = h; }, nullptr},
        {"residual", "0", SeededKeys::set<&SeededGiven::residual, to_u64>, SeededKeys::report<&SeededSettings::residual>},
        {"alpha", "0.5", SeededKeys::set<&SeededGiven::alpha, to_f64>, SeededKeys::report<&SeededSettings::alpha>},
        {"beta", "0.1", SeededKeys::set<&SeededGiven::beta, to_f64>, SeededKeys::report<&SeededSettings::beta>},
        {"weight", "0.01", SeededKeys::set<&SeededGiven::weight, to_f64>, SeededKeys::report<&SeededSettings::weight>},
        {"seed", "13", SeededKeys::set<&SeededGiven::seed, to_u64>, SeededKeys::report<&SeededSettings::seed>},
        {"seed_prior", "\"frequency\"", SeededKeys::set<&SeededGiven::seed_prior, to_string>,
         SeededKeys::report<&SeededSettings::seed_prior>},
        {"sampler", "\"sparse\"", SeededKeys::set<&SeededGiven::sampler_name, to_string>,
         [](const SeededSettings& s) -> nb::object { return nb::str(gibbs_sampler_name(s.sampler)); }},
        {"seed_match", "\"fixed\"", SeededKeys::set<&SeededGiven::seed_match, to_string>,
         SeededKeys::report<&SeededSettings::seed_match>},
        {"case_insensitive", "False", SeededKeys::set<&SeededGiven::case_insensitive, to_bool>,
         SeededKeys::report<&SeededSettings::case_insensitive>},
        {"num_threads", "1", SeededKeys::set<&SeededGiven::num_threads, to_u64>,
         SeededKeys::report<&SeededSettings::num_threads>},
    },
    {"residual", "alpha", "beta", "weight", "seed_prior", "seed_match", "case_insensitive", "seed", "sampler",
     "num_threads"}};
// The arguments of fit as converted: the options; then, after the options' check and in this
// order, the documents with their seeds, the per-document prior (a row per document), the
// seeds' warnings and the progress reporter.
struct SeededFitGiven : SeededFitOptions {
  // Optional because it is filled only after the options' check. The prior and the warnings read
  // it, so they must come later.
  std::optional<SeededFitInput> input;
  PyProgress progress;
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
};
using FitKeys = KeywordTable<SeededFitGiven, SeededFitGiven, PySeeded>;
// Zero is accepted, while negative and non-finite values are refused. It runs ahead of the
// documents, so a bad value costs no corpus conversion.
void check_tolerance(const SeededFitGiven& a) { check_finite_nonnegative("convergence_tol", a.convergence_tol); }
// The seeds are matched against the vocabulary of this very corpus, so the two travel as one
// value.
SeededFitInput fit_input_of(const PySeeded& self, const CallSite&, nb::handle data) {
  return seeded_fit_input(nonempty_corpus_arg(data), self.settings);
}
// None leaves the prior empty and the fit uses the symmetric alpha from the settings.
std::optional<Matrix> doc_prior_of(const PySeeded& self, const SeededFitGiven& a, const CallSite&, nb::handle prior) {
  if (prior.is_none()) return std::nullopt;
  PyProgress interrupts;  // a row per document
  // Expects one row per document and one column per topic, residual topics included: 100 documents
  // with 3 seeded and 2 residual topics need 100 rows of 5.
  return checked_doc_topic_prior(read_matrix(prior, "doc_topic_prior"), a.input->corpus().docs.size(),
                                 self.settings.num_topics(), &interrupts);
}
// Runs after the conversions and checks numbered 1 to 3, so a call they reject gives no warnings
// first.
void warn_seeds_and_draws(const PySeeded& self, const SeededFitGiven& a) {
  const SeededSettings& st = self.settings;
  for (const std::string& message :
       unmatched_seed_warnings("SeededLDA", st.seed_names, st.seed_words, a.input->seeds().seeds))
    warn_user_checked(message);
  // Passes the draws, documents and topics, whose product is what the kept draws of the topic
  // proportions grow with.
  warn_theta_draws_memory(a.keep_theta_draws, a.num_theta_draws, a.input->corpus().docs.size(), st.num_topics());
}
// Only the sparse core reports; the others are polled every sweep all the same.
PyProgress fit_progress_of(const PySeeded& self, const CallSite& site, nb::handle progress) {
  // With another sampler the argument is not even converted, and the empty reporter makes fit turn
  // reporting off.
  return self.settings.sampler == GibbsSampler::Sparse ? progress_of(site, progress) : PyProgress();
}
// The numbers order the steps: tolerance, documents with seeds, prior, warnings, progress. The
// prior and the warnings both read the input made in step 2, so it can't move behind them.
const FitKeys kFit{
    {"SeededLDA.fit", 1, "Fit on a Corpus or a list of token lists; returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&SeededFitGiven::input, fit_input_of>("data", nullptr, 2),
     {"iters", "2000", FitKeys::set<&SeededFitGiven::iters, to_u64>, nullptr},
     FitKeys::at<&SeededFitGiven::doc_alpha, doc_prior_of>("doc_topic_prior", "None", 3),
     {"keep_theta_draws", "True", FitKeys::set<&SeededFitGiven::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", FitKeys::set<&SeededFitGiven::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", FitKeys::set<&SeededFitGiven::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", FitKeys::set<&SeededFitGiven::check_every, to_u64>, nullptr},
     {"num_threads", "None", FitKeys::set_opt<&SeededFitGiven::num_threads_given, to_u64>, nullptr},
     FitKeys::at<&SeededFitGiven::progress, fit_progress_of>("progress", "None", 5),
     FitKeys::check<check_tolerance>(1),
     FitKeys::check<warn_seeds_and_draws>(4)}};
const MethodKeys kLogLikelihood{
    {"SeededLDA.log_likelihood", 0, "The log-likelihood of the last trace point of the fit.", "float"},
    std::initializer_list<MethodKeys::Entry>{}};
const FoldInKeys kTransform{
    {"SeededLDA.transform", 1,
     "Topic proportions of new documents, sampled with the fitted topics held fixed under the symmetric "
     "alpha (a per-document prior given to fit is not used).",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

SeededSettings construct(SeededGiven& g) {
  nb::handle seed_words = g.seed_words_arg;
  SeededSettings s = g;
  // Tested before parsing so that the error names the argument and the expected type.
  if (!PyDict_Check(seed_words.ptr())) throw_type_error("argument 'seed_words': " + cannot_convert(seed_words, "dict"));
  SeedDict dict = parse_seed_dict(seed_words);
  s.seed_names = std::move(dict.names);
  s.seed_words = std::move(dict.patterns);
  // The remaining rules are applied once the seeds are in place, and the sampler's name goes along
  // to be turned into the enum.
  return checked_seeded_settings(std::move(s), g.sampler_name);
}

SeededState fit(PySeeded& self, SeededFitGiven& a) {
  // Moves only the options part of `a`. The input, the progress reporter and the thread count
  // belong to the derived struct and stay usable below.
  SeededFitOptions o = std::move(a);
  const SeededSettings& st = self.settings;
  o.num_threads = sampler_threads(a.num_threads_given, st.num_threads);
  // The value is present because `data` has no default and its conversion fills it.
  SeededFitInput input = std::move(*a.input);
  PyProgress& progress = a.progress;
  // Tells the core whether there is a reporter to call; polling for interrupts does not depend on
  // it.
  o.report = progress.has_reporter();
  // The input and the options are moved into the core, so the lambda can run only once. The
  // settings are copied into the state next to the result.
  return SeededState{
      without_gil([&] { return fit_seeded_lda(std::move(input), st, std::move(o), progress); }), st, true};
}

// The parts a loaded file may lack.
const Corpus& fit_corpus(const SeededResult& f) { return retained(f.corpus, kNoCorpus); }
const Matrix& fit_topic_word(const SeededResult& f) { return retained(f.topic_word, kNoTopicWord); }
const Matrix& fit_doc_topic(const SeededResult& f) { return retained(f.doc_topic, kNoDocTopic); }

// What top_words and coherence read; load checks topic_word against the corpus.
TopicView topic_view(const PySeeded& self) {
  const SeededResult& f = self.fitted();
  const Matrix& tw = fit_topic_word(f);
  const Corpus& c = fit_corpus(f);
  // The view points into the fitted state and copies nothing, so it must not outlive that state.
  return TopicView{&tw, &c.vocabulary, static_cast<std::size_t>(self.settings.num_topics()), &c};
}

}  // namespace

void add_class_seeded_lda(nb::module_& m) {
  auto cls = model_class<PySeeded>(
      m, "SeededLDA",
      kInit.signature(),
      "Seeded (guided) LDA: name topics and give each seed words or patterns; every matched seed word adds "
      "prior mass in its topic's distribution over words, so those topics form around their seeds, and "
      "`residual` further topics are learned freely. Samplers: collapsed Gibbs (\"sparse\"), WarpLDA "
      "(\"warp\") and CVB0 (\"cvb0\")."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words) and `doc_topic` (documents "
      "x topics).");
  def_init<PySeeded>(cls, kInit, construct);
  def_fit<PySeeded>(cls, kFit, fit);

  // ---- properties ----
  // The common members but num_topics, which counts the seeded topics and the residual ones
  // (the constructor reports no num_topics keyword), and topic_names, which follows it.
  def_common_members<PySeeded>(
      cls, kInit, topic_view,
      {{"seeded", [](const PySeeded& s) { return repr_value(s.settings.seed_names.size()); }},
       {"residual", [](const PySeeded& s) { return repr_value(s.settings.residual); }}},
      {.num_topics = false, .topic_names = false});
  // Needs no fit: the settings already fix the number of seeded and residual topics.
  def_property<PySeeded>(cls, props::num_topics,
                         [](const PySeeded& s) { return nb::int_(s.settings.num_topics()); });
  def_property<PySeeded>(cls, props::alpha, [](const PySeeded& s) {
    // Called for its check alone, as the values below come from the settings.
    s.fitted();
    // One equal entry per topic: 3 seeded and 2 residual topics with alpha 0.5 give five times
    // 0.5. A per-document prior passed to fit does not show here.
    return to_numpy(std::vector<double>(s.settings.num_topics(), s.settings.alpha));
  });
  def_property<PySeeded>(cls, props::topic_word,
                         [](const PySeeded& s) { return to_numpy(fit_topic_word(s.fitted())); });
  def_property<PySeeded>(cls, props::doc_topic,
                         [](const PySeeded& s) { return to_numpy(fit_doc_topic(s.fitted())); });
  def_property<PySeeded>(cls, props::vocabulary,
                         [](const PySeeded& s) { return str_list(fit_corpus(s.fitted()).vocabulary); });
  def_property<PySeeded>(cls, props::doc_names,
                         [](const PySeeded& s) { return str_list(fit_corpus(s.fitted()).doc_names); });
  def_property<PySeeded>(cls, props::doc_lengths, [](const PySeeded& s) {
    nb::list out;
    // A fit without a corpus yields an empty list here, whereas the vocabulary and the document
    // names go through fit_corpus.
    if (const auto& c = s.fitted().corpus)
      for (const auto& doc : c->docs) out.append(nb::int_(doc.size()));
    return out;
  });
  def_gibbs_results<PySeeded>(cls, {props::log_likelihood_history, props::fit_history},
                              [](const PySeeded& s) { return s.settings.num_topics(); });
  def_property<PySeeded>(cls, "seed_prior_matrix", kNdF64,
                         "The topic-word prior the seed words put on every topic, topics x words. Available after fit.",
                         [](const PySeeded& s) {
                           // The matrix is not stored. It is worked out again on each read from
                           // the settings and the training corpus, so it depends on the corpus
                           // having been kept.
                           const Corpus& c = fit_corpus(s.fitted());
                           const SeedTables tables =
                               resolve_seed_tables(seed_spec(s.settings), c, s.settings.num_topics());
                           return to_numpy(seed_mass_matrix(tables, c.vocabulary.size()));
                         });

  // ---- queries ----
  def_reader<PySeeded>(cls, kLogLikelihood, [](const PySeeded& self, const NoKeywords&) -> nb::object {
    const SeededResult& f = self.fitted();
    // The history is empty when no trace point was recorded, and back() on an empty vector would
    // be undefined.
    if (f.fit_history.empty()) throw_runtime_error("no log-likelihood was recorded (fit with check_every > 0)");
    // The history holds pairs with the value second: after (10, -5.2) and (20, -4.9) the result is
    // -4.9.
    return nb::float_(f.fit_history.back().second);
  });
  def_fold_in_transform<PySeeded>(cls, kTransform, [](const PySeeded& self) {
    // Builds the symmetric alpha afresh from the settings, with one entry per topic of the view it
    // accompanies.
    return FoldInSource{topic_view(self), std::vector<double>(self.settings.num_topics(), self.settings.alpha)};
  });

  // ---- files ----
  def_save<PySeeded>(cls, ModelKind::SeededLda);
  def_load_split<PySeeded, SeededState>(cls, ModelKind::SeededLda, seeded_fit_of);

  register_class(m, cls, "SeededLDA");
}

}  // namespace seeded_lda_binding

// Forwards from the shared namespace to the nested one, where the file's own helpers live.
void add_class_seeded_lda(nb::module_& m) { seeded_lda_binding::add_class_seeded_lda(m); }

}  // namespace merova::py
