// The FactorialLDA class: topics as tuples of latent factors with log-linear priors. Settings
// checked by the constructor, the fit's dictionaries parsed with the lock held, the fit run
// without it, the read surface of the fit, and model files.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/inspect/top_words.hpp"
#include "models/factorial/flda_fit.hpp"
#include "models/factorial/flda_state.hpp"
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

namespace factorial_lda_binding {
namespace {

// Settings and fit are held apart: the members below read `settings` directly from construction
// on, while every fit result is reached through `fitted()`.
struct PyFlda : ModelObject<FldaSettings, FldaState> {};

using FldaKeys = KeywordTable<FldaSettings, FldaSettings>;
// One row per constructor keyword: its name, its default as Python text, the setter that converts
// a given value, and the reporter that turns the stored value back into a Python object. A null
// default, as for factor_sizes, means the keyword has none to show. Rows whose default is None use
// set_opt, so their fields must be able to stay unset. The signature, the constructor and the
// common members all take this table, so a new setting needs its row here.
const FldaKeys kInit{
    "FactorialLDA",
    1,
    {
        {"factor_sizes", nullptr, FldaKeys::set<&FldaSettings::factor_sizes, to_u64_list>,
         [](const FldaSettings& s) -> nb::object {
           // A fresh list is built on each report, so Python code that changes the list it
           // receives does not change the stored sizes.
           nb::list out;
           for (std::uint64_t n : s.factor_sizes) out.append(nb::int_(n));
           return out;
         }},
        {"sigma_alpha", "1.0", FldaKeys::set<&FldaSettings::sigma_alpha, to_f64>,
         FldaKeys::report<&FldaSettings::sigma_alpha>},
        {"sigma_alpha_bias", "1.0", FldaKeys::set<&FldaSettings::sigma_alpha_bias, to_f64>,
         FldaKeys::report<&FldaSettings::sigma_alpha_bias>},
        {"sigma_omega", "0.5", FldaKeys::set<&FldaSettings::sigma_omega, to_f64>,
         FldaKeys::report<&FldaSettings::sigma_omega>},
        {"sigma_omega_bias", "10.0", FldaKeys::set<&FldaSettings::sigma_omega_bias, to_f64>,
         FldaKeys::report<&FldaSettings::sigma_omega_bias>},
        {"delta0", "0.1", FldaKeys::set<&FldaSettings::delta0, to_f64>, FldaKeys::report<&FldaSettings::delta0>},
        {"delta1", "0.1", FldaKeys::set<&FldaSettings::delta1, to_f64>, FldaKeys::report<&FldaSettings::delta1>},
        {"alpha_bias_init", "-5.0", FldaKeys::set<&FldaSettings::alpha_bias_init, to_f64>,
         FldaKeys::report<&FldaSettings::alpha_bias_init>},
        {"omega_bias_init", "-5.0", FldaKeys::set<&FldaSettings::omega_bias_init, to_f64>,
         FldaKeys::report<&FldaSettings::omega_bias_init>},
        {"step_alpha_doc", "1e-2", FldaKeys::set<&FldaSettings::step_alpha_doc, to_f64>,
         FldaKeys::report<&FldaSettings::step_alpha_doc>},
        {"step_alpha_corpus", "None", FldaKeys::set_opt<&FldaSettings::step_alpha_corpus, to_f64>,
         FldaKeys::report<&FldaSettings::step_alpha_corpus>},
        {"step_alpha_bias", "None", FldaKeys::set_opt<&FldaSettings::step_alpha_bias, to_f64>,
         FldaKeys::report<&FldaSettings::step_alpha_bias>},
        {"step_omega", "1e-3", FldaKeys::set<&FldaSettings::step_omega, to_f64>,
         FldaKeys::report<&FldaSettings::step_omega>},
        {"step_omega_bias", "None", FldaKeys::set_opt<&FldaSettings::step_omega_bias, to_f64>,
         FldaKeys::report<&FldaSettings::step_omega_bias>},
        {"step_beta", "1e-3", FldaKeys::set<&FldaSettings::step_beta, to_f64>,
         FldaKeys::report<&FldaSettings::step_beta>},
        {"block_freq", "1", FldaKeys::set<&FldaSettings::block_freq, to_u64>,
         FldaKeys::report<&FldaSettings::block_freq>},
        {"weight_burnin", "100", FldaKeys::set<&FldaSettings::weight_burnin, to_u64>,
         FldaKeys::report<&FldaSettings::weight_burnin>},
        {"word_priors", "True", FldaKeys::set<&FldaSettings::word_priors, to_bool>,
         FldaKeys::report<&FldaSettings::word_priors>},
        {"sparsity", "True", FldaKeys::set<&FldaSettings::sparsity, to_bool>,
         FldaKeys::report<&FldaSettings::sparsity>},
        {"symmetric_word_prior", "False", FldaKeys::set<&FldaSettings::symmetric_word_prior, to_bool>,
         FldaKeys::report<&FldaSettings::symmetric_word_prior>},
        {"seed", "13", FldaKeys::set<&FldaSettings::seed, to_u64>, FldaKeys::report<&FldaSettings::seed>},
    }};
// The arguments of fit as converted: the counts, then the documents; the options and sizes are
// checked before the priors, the observed factors and `progress` are read, so that a call with
// several faults reports the same one first.
struct FldaFitArgs : FldaFitOptions {
  // Must be filled before the two fields below: the word priors are laid out over its vocabulary,
  // and the observed labels need one entry for each of its documents.
  Corpus corpus;
  OmegaPriors omega_priors;
  ObservedFactors observed_factors;
  PyProgress progress;
};
using FitKeys = KeywordTable<FldaFitArgs, FldaFitArgs, PyFlda>;
// Runs once the corpus is converted but before the priors and labels are. The cast only narrows
// the view to the options part of the arguments; nothing is copied.
void check_fit_input(const PyFlda& self, const FldaFitArgs& a) {
  check_flda_fit_input(self.settings, static_cast<const FldaFitOptions&>(a), a.corpus);
}
// Declared ahead of their definitions because the two adapters below call them, and those adapters
// have to exist before the fit table can name them as template arguments.
OmegaPriors parse_omega_priors(nb::handle h, const Corpus& corpus, const std::vector<std::uint64_t>& sizes);
ObservedFactors parse_observed(nb::handle h, std::size_t d, const std::vector<std::uint64_t>& sizes);
// Adapts the parser to the table's callback form and supplies what the Python value alone lacks:
// the vocabulary from the corpus converted earlier and the factor sizes from the constructor.
OmegaPriors omega_priors_of(const PyFlda& self, const FldaFitArgs& a, const CallSite&, nb::handle h) {
  return parse_omega_priors(h, a.corpus, self.settings.factor_sizes);
}
// Depends on the converted corpus too, here for its document count, which fixes how many labels
// each factor must bring.
ObservedFactors observed_of(const PyFlda& self, const FldaFitArgs& a, const CallSite&, nb::handle h) {
  return parse_observed(h, a.corpus.num_docs(), self.settings.factor_sizes);
}
// The trailing numbers set the stage of each step, not its place in the signature: the corpus is
// read at 1, the check runs at 2 although it is listed last, priors and labels are read at 3 and
// `progress` at 4. Moving the priors or labels ahead of stage 1 would parse them against an empty
// corpus.
const FitKeys kFit{
    {"FactorialLDA.fit", 1,
     "Fit on a Corpus or a list of token lists; returns self. `progress` is an optional (iteration, total, info) "
     "callback fired once per Gibbs sweep; True or False force or silence the default bar; a KeyboardInterrupt "
     "raised from it aborts the fit." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&FldaFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1),
     {"iters", "2000", FitKeys::set<&FldaFitArgs::iters, to_u64>, nullptr},
     {"samples", "100", FitKeys::set<&FldaFitArgs::samples, to_u64>, nullptr},
     {"eval_every", "0", FitKeys::set<&FldaFitArgs::eval_every, to_u64>, nullptr},
     FitKeys::at<&FldaFitArgs::omega_priors, omega_priors_of>("omega_priors", "None", 3),
     FitKeys::at<&FldaFitArgs::observed_factors, observed_of>("observed_factors", "None", 3),
     FitKeys::progress<&FldaFitArgs::progress>(4),
     FitKeys::check<check_fit_input>(2)}};

// The index is unsigned, so after conversion only the upper bound is left to test. That happens in
// the reader, where the fitted components are at hand.
struct FactorArgs {
  std::uint64_t factor;
};
using FactorKeys = KeywordTable<FactorArgs, FactorArgs>;
const FactorKeys kFactorWord{
    {"FactorialLDA.factor_word", 1, "The per-component word weights of `factor`, shape (Z_factor, V).", kNdF64},
    {{"factor", nullptr, FactorKeys::set<&FactorArgs::factor, to_u64>, nullptr}}};

// Both indices are zero-based and are checked against the fitted components in the reader; `n` is
// handed on to the ranking.
struct FactorTopArgs {
  std::uint64_t factor, component, n;
};
using FactorTopKeys = KeywordTable<FactorTopArgs, FactorTopArgs>;
const FactorTopKeys kFactorTop{
    {"FactorialLDA.factor_top_words", 3,
     "The n highest-weighted words of one component of one factor, as (word, weight) pairs.", kWordScores},
    {{"factor", nullptr, FactorTopKeys::set<&FactorTopArgs::factor, to_u64>, nullptr},
     {"component", nullptr, FactorTopKeys::set<&FactorTopArgs::component, to_u64>, nullptr},
     {"n", "10", FactorTopKeys::set<&FactorTopArgs::n, to_u64>, nullptr}}};

// The check also returns the number of tuples, the product of the factor sizes: [20, 2] gives 40.
// Storing it in the settings is what lets num_topics and num_tuples answer before any fit.
FldaSettings construct(FldaSettings& s) {
  s.num_tuples = check_flda_settings(s);
  return s;
}

// A prior-value: {word: float} over the vocabulary, or a sequence of exactly V floats.
std::vector<double> parse_omega_prior_values(nb::handle value, const std::unordered_map<std::string, std::uint32_t>& ids,
                                             std::size_t v) {
  std::vector<double> out;
  if (nb::isinstance<nb::dict>(value)) {
    // Starting from zeros means a dict may name just a few words; each one it leaves out keeps a
    // prior of 0.0.
    out.assign(v, 0.0);
    for (auto [key, item] : nb::borrow<nb::dict>(value)) {
      const std::string word = to_string("omega_priors", key);
      const double x = nb::cast<double>(nb::float_(item));
      // Words outside the vocabulary are skipped, so one prior dict can serve several corpora.
      // With the vocabulary [a, b, c], {b: 2.0, z: 1.0} becomes [0.0, 2.0, 0.0]. The value is
      // converted before the lookup, so a skipped word still needs a number.
      if (auto it = ids.find(word); it != ids.end()) out[it->second] = x;
    }
  } else {
    // In the sequence form the position is the word id, so the length has to equal V exactly;
    // there is no padding or cutting.
    out = extract_or([&] { return to_f64_list("omega_priors", value); },
                     "omega_priors values must be a {word: float} dict or a length-V list");
    if (out.size() != v) throw_value_error(fmt("omega_priors array length {} != vocabulary size {}", out.size(), v));
  }
  // Placed after both branches so that dict and sequence values are held to the same rule before
  // they reach the fit.
  for (double x : out)
    if (!std::isfinite(x)) throw_value_error("omega_priors values must be finite (no NaN or inf)");
  return out;
}

// Builds priors in full shape whatever part of the dict is given: V background values and, for
// every component of every factor, a vector of V values. With sizes [2, 3] and V = 4 there are 2 +
// 3 = 5 component vectors of 4 values, all zero until the dict fills them.
OmegaPriors parse_omega_priors(nb::handle h, const Corpus& corpus, const std::vector<std::uint64_t>& sizes) {
  OmegaPriors p;
  // An unset handle and None both give the default-constructed priors, without the zero vectors
  // that even an empty dict would produce.
  if (!h.is_valid() || h.is_none()) return p;
  if (!nb::isinstance<nb::dict>(h)) throw_value_error("omega_priors must be a dict");
  const std::size_t v = corpus.num_words(), kf = sizes.size();
  std::unordered_map<std::string, std::uint32_t> ids;
  // Inverts the vocabulary once, so that the background and each component can look up words by
  // hash instead of scanning the word list each time.
  for (std::size_t w = 0; w < v; ++w) ids[corpus.vocabulary[w]] = static_cast<std::uint32_t>(w);
  p.background.assign(v, 0.0);
  p.components.resize(kf);
  for (std::size_t k = 0; k < kf; ++k) p.components[k].assign(sizes[k], std::vector<double>(v, 0.0));
  nb::dict d = nb::borrow<nb::dict>(h);
  // A given background replaces the zero vector as a whole; without the key the zeros stay.
  if (d.contains("background")) p.background = parse_omega_prior_values(d["background"], ids, v);
  if (d.contains("components")) {
    nb::object comps = d["components"];
    if (!nb::isinstance<nb::dict>(comps)) throw_value_error("omega_priors['components'] must be a dict");
    for (auto [key, item] : nb::borrow<nb::dict>(comps)) {
      // The tuple test and both integer conversions sit inside one extract_or, so a key of the
      // wrong type, the wrong length or with non-integer parts is reported with the same message.
      const auto kz = extract_or(
          [&] {
            if (!nb::isinstance<nb::tuple>(key) || nb::len(key) != 2) throw_type_error("not a pair");
            return std::pair{to_u64("key", key[0]), to_u64("key", key[1])};
          },
          "omega_priors['components'] keys must be (factor, component) tuples");
      // The factor is tested first because the second half indexes `sizes` with it. For sizes [20,
      // 2], (1, 1) passes, (1, 2) fails on the component and (2, 0) fails on the factor without
      // reading past the end.
      if (kz.first >= kf || kz.second >= sizes[kz.first])
        throw_value_error(fmt("omega_priors component ({}, {}) is out of range for factor_sizes", kz.first, kz.second));
      p.components[kz.first][kz.second] = parse_omega_prior_values(item, ids, v);
    }
  }
  return p;
}

// Turns {factor: labels} into one row per document with one optional label per factor. For sizes
// [20, 2] and three documents, {1: [0, None, 1]} sets column 1 to 0, unset, 1 and leaves column 0
// unset throughout.
ObservedFactors parse_observed(nb::handle h, std::size_t d, const std::vector<std::uint64_t>& sizes) {
  ObservedFactors obs;
  // Without labels the result has no rows at all, whereas an empty dict gives D rows of unset
  // entries. Code that indexes it by document has to allow for the first form.
  if (!h.is_valid() || h.is_none()) return obs;
  if (!nb::isinstance<nb::dict>(h)) throw_value_error("observed_factors must be a dict {factor: labels}");
  const std::size_t kf = sizes.size();
  obs.assign(d, std::vector<std::optional<std::uint64_t>>(kf));
  for (auto [key, item] : nb::borrow<nb::dict>(h)) {
    const std::uint64_t k = extract_or([&] { return to_u64("key", key); }, "observed_factors keys must be factor indices");
    if (k >= kf) throw_value_error(fmt("observed factor {} out of range (K = {})", k, kf));
    // Labels are read as signed integers so that a negative one survives conversion and meets the
    // range test below, whose message names the label and its factor.
    std::vector<std::optional<std::int64_t>> labels = extract_or(
        [&] {
          std::vector<std::optional<std::int64_t>> out;
          for_each_item("labels", item, [&](nb::handle e) {
            if (e.is_none())
              out.emplace_back();
            else
              out.emplace_back(to_i64("labels", e));
          });
          return out;
        },
        "observed_factors[factor] must be a sequence of ints or None, one per document");
    // Has to precede the loop, which indexes `labels` by document. A short list is refused rather
    // than taken as unobserved for the remaining documents.
    if (labels.size() != d)
      throw_value_error(fmt("observed_factors[{}] has {} labels but the corpus has {} documents", k, labels.size(), d));
    for (std::size_t doc = 0; doc < d; ++doc) {
      if (!labels[doc]) continue;
      const std::int64_t l = *labels[doc];
      // The sign is tested before the cast, since a negative value cast to unsigned would turn
      // into a huge one. With two components the labels 0 and 1 pass, and 2 is refused.
      if (l < 0 || static_cast<std::uint64_t>(l) >= sizes[k])
        throw_value_error(fmt("observed label {} for factor {} is out of range [0, {})", l, k, sizes[k]));
      obs[doc][k] = static_cast<std::uint64_t>(l);
    }
  }
  return obs;
}

// Reads the settings, runs the fit and returns a new state instead of writing to `self`. A fit
// that throws therefore leaves through here with the object's state unchanged by this function.
FldaState fit(PyFlda& self, FldaFitArgs& a) {
  Corpus& corpus = a.corpus;
  const FldaSettings& st = self.settings;
  const FldaFitOptions& options = a;
  const OmegaPriors& priors = a.omega_priors;
  const ObservedFactors& observed = a.observed_factors;
  PyProgress& progress = a.progress;
  // All inputs are C++ values by now, so the lock can be released; `progress` is the one argument
  // that leads back to Python. The settings are passed by reference, so they must not change while
  // the fit runs.
  FldaFit f = without_gil([&] { return fit_factorial_lda(corpus, st, options, priors, observed, progress); });
  // The corpus is moved only now, because the fit has been reading it by reference. It stays with
  // the results since the vocabulary and the topic view are served from it.
  return FldaState{{std::move(f), std::move(corpus)}, st, true};
}

// Hands out pointers into the fitted state, with no copies, so a view must not outlive that state
// or be kept across another fit.
TopicView topic_view(const PyFlda& self) {
  const FldaFitted& f = self.fitted();
  return TopicView{&f.fit.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(f.fit.num_tuples), &f.corpus};
}

// Writes the sizes as Python would print the list, for the repr: {20, 2} becomes "[20, 2]", and an
// empty vector gives "[]".
std::string size_list(const std::vector<std::uint64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

}  // namespace

// Creates the class first, since every later call attaches to `cls`: constructor and fit, then the
// shared members fed by topic_view, then the model's own properties and readers, and last the
// model files and the registration.
void add_class_factorial_lda(nb::module_& m) {
  auto cls = model_class<PyFlda>(
      m, "FactorialLDA",
      kInit.signature(),
      "Factorial LDA: every token is drawn from a K-tuple of latent factors, one component per factor, for "
      "example factor_sizes=[20, 2] for 20 topics times 2 sentiments. The tuples are the model's topics, so "
      "num_tuples (the product of factor_sizes) equals num_topics. Structured word priors tie the word "
      "distributions of tuples that share a component, and a sparsity prior can switch unsupported tuples off.\n\n"
      "The fit is Monte Carlo EM: collapsed Gibbs sampling of the tuple assignments alternates with gradient "
      "ascent on the log-linear weights of the document-tuple and tuple-word priors and on the tuple activities."
      " `fit` takes a Corpus or token lists and yields one word distribution per tuple (`topic_word`, tuples x "
      "words), `doc_topic` and the tuples' components (`tuples`).");
  def_init<PyFlda>(cls, kInit, construct);
  def_fit<PyFlda>(cls, kFit, fit);

  // num_topics is num_tuples (the constructor takes factor_sizes); no topic_names: the state keeps none.
  def_common_members<PyFlda>(
      cls, kInit, topic_view,
      {{"factor_sizes", [](const PyFlda& s) { return size_list(s.settings.factor_sizes); }},
       {"num_topics", [](const PyFlda& s) { return repr_value(s.settings.num_tuples); }}},
      {.num_topics = false});
  def_property<PyFlda>(cls, props::num_topics, [](const PyFlda& s) { return s.settings.num_tuples; });
  def_property<PyFlda>(cls, "topic_word", kNdF64,
                       "Word distribution of every topic (tuple of components), tuples x words. Available after fit.",
                       [](const PyFlda& s) { return to_numpy(s.fitted().fit.topic_word); });
  def_property<PyFlda>(cls, "doc_topic", kNdF64,
                       "Proportions of every tuple in every training document, documents x tuples. Available after "
                       "fit.",
                       [](const PyFlda& s) { return to_numpy(s.fitted().fit.doc_topic); });
  def_property<PyFlda>(cls, props::vocabulary,
                       [](const PyFlda& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_converged<PyFlda>(cls, [](const PyFlda& s) { return s.fitted().fit.converged; });
  def_property<PyFlda>(cls, "factor_sizes", "list[int]",
                       "The number of components of every factor, as given to the constructor.",
                       [](const PyFlda& s) { return s.settings.factor_sizes; });
  def_property<PyFlda>(cls, "num_tuples", "int",
                       "The number of topics: the product of factor_sizes; available from construction.",
                       [](const PyFlda& s) { return s.settings.num_tuples; });
  // Row t lists the components behind row t of topic_word and column t of doc_topic, which makes
  // this the key for reading topics back as factor combinations.
  def_property<PyFlda>(cls, "tuples", "list[list[int]]",
                       "The component of every factor for every topic, topics x factors. Available after fit.",
                       [](const PyFlda& s) { return s.fitted().fit.tuples; });
  def_property<PyFlda>(cls, "tuple_activity", kNdF64,
                       "The fitted activity of every topic (tuple), one value per topic. Available after fit.",
                       [](const PyFlda& s) { return to_numpy(s.fitted().fit.tuple_activity); });
  def_property<PyFlda>(cls, "omega_background", "float",
                       "The fitted background log-weight of the word distributions. Available after fit.",
                       [](const PyFlda& s) { return s.fitted().fit.omega_background; });
  def_property<PyFlda>(cls, "omega_word", kNdF64,
                       "The fitted log-weight of every word, one value per word. Available after fit.",
                       [](const PyFlda& s) { return to_numpy(s.fitted().fit.omega_word); });
  def_property<PyFlda>(cls, props::fit_history,
                       [](const PyFlda& s) { return history_list(s.fitted().fit.fit_history); });

  // The weights are nested as factor, component, word, so fixing the factor leaves a table of
  // components by words. With factor_sizes [20, 2], factor 1 gives a 2 x V array.
  def_reader<PyFlda>(cls, kFactorWord, [](const PyFlda& self, const FactorArgs& a) -> nb::object {
    const auto& comps = self.fitted().fit.omega_components;
    if (a.factor >= comps.size()) throw_value_error(fmt("factor {} out of range (K = {})", a.factor, comps.size()));
    return rows_array(comps[a.factor]);
  });
  def_reader<PyFlda>(cls, kFactorTop, [](const PyFlda& self, const FactorTopArgs& a) -> nb::object {
    const FldaFitted& f = self.fitted();
    const auto& comps = f.fit.omega_components;
    // The order of the two tests matters: the component count can be read only once the factor is
    // known to exist.
    if (a.factor >= comps.size() || a.component >= comps[a.factor].size())
      throw_value_error("factor/component out of range");
    const std::vector<double>& w = comps[a.factor][a.component];
    const std::vector<std::string>& vocab = f.corpus.vocabulary;
    nb::list out;
    // Ranking stops at the shorter of the two lengths, so each returned id is a valid index into
    // both the weights and the vocabulary. The weights go out signed, as stored.
    for (std::uint32_t id : rank_words(w.data(), std::min(w.size(), vocab.size()), a.n))
      out.append(nb::make_tuple(py_str(vocab[id]), w[id]));
    return out;
  });

  // Saving and loading must name the same ModelKind, or a saved model would not be recognised by
  // its own class.
  def_save<PyFlda>(cls, ModelKind::FactorialLda);
  def_load_split<PyFlda, FldaState>(cls, ModelKind::FactorialLda, flda_fit_of);
  register_class(m, cls, "FactorialLDA");
}

}  // namespace factorial_lda_binding

// The qualified call reaches the function in the inner namespace; an unqualified one would find
// this function and recurse. The inner namespace keeps helper names as general as `fit` and
// `construct` apart from those of other bindings.
void add_class_factorial_lda(nb::module_& m) { factorial_lda_binding::add_class_factorial_lda(m); }

}  // namespace merova::py
