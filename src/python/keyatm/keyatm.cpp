// The KeyATM class: the keyword-assisted topic model. The constructor reads a keywords dict and
// the priors; fit resolves the keywords against the corpus, checks every argument, picks the
// base, covariate, dynamic or CVB0 run and stores its results; the accessors, transform,
// weighted_lda (the keyword-free baseline) and save/load (model file kind 19) read them.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/keyatm/keyatm_dynamic.hpp"
#include "models/keyatm/keyatm_fit.hpp"
#include "models/keyatm/keyatm_record.hpp"
#include "models/keyatm/keyatm_results.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/covariates.hpp"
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

namespace keyatm_binding {
namespace {

// Connects the keyword-assisted topic model to Python. The constructor turns the keyword dict and
// priors into checked KeyAtmSettings. A fit converts its arguments in numbered stages, from cheap
// option checks through the corpus to the inputs with one row per document, so each stage can rely
// on the earlier ones. fit_results then moves everything into KeyAtmFitOptions and calls either
// the dynamic fit or the common one with the interpreter lock released. The accessors and
// transform read the resulting KeyAtmState, some raising without a fit and others returning empty
// lists.
struct PyKeyAtm : ModelObject<KeyAtmSettings, KeyAtmState> {};

// The constructor's keywords as converted, before the checks.
struct KeyAtmGiven : KeyAtmSettings {
  // A handle holds no reference of its own, so it is usable only while the caller's arguments are
  // alive and must not be stored in the settings.
  nb::handle keywords_arg;  // a dict, parsed once every keyword is converted
  // Kept apart from the inherited num_topics and alpha, so that checked_keyatm_settings can tell
  // an omitted value from a given one.
  std::optional<std::uint64_t> num_topics_given;
  std::optional<double> alpha_given;
  // The text as given; the inherited `sampler` enum is settled only in checked_keyatm_settings.
  std::string sampler_name;
};
// Declared ahead because the num_topics setter in kInit calls it.
std::uint64_t at_least_one_topic(std::uint64_t k);
using KeyAtmKeys = KeywordTable<KeyAtmGiven, KeyAtmSettings>;
// The keywords row differs from the rest: its setter checks the type and stores the handle, and it
// has no reporter. Each other row writes a KeyAtmGiven field and reports from the finished
// KeyAtmSettings, so the settings show resolved values where the caller passed None.
const KeyAtmKeys kInit{
    "KeyATM",
    1,
    {
        {"keywords", nullptr, [](KeyAtmGiven& g, std::string_view, nb::handle h) {
           if (!PyDict_Check(h.ptr()))
             throw Error(ErrorKind::TypeError, "argument 'keywords': " + cannot_convert(h, "PyDict"));
           g.keywords_arg = h;
         },
         nullptr},
        {"num_topics", "None", [](KeyAtmGiven& g, std::string_view n, nb::handle h) {
           // The bound is tested during conversion, so num_topics=0 fails at this keyword, while
           // None leaves the optional empty.
           if (!h.is_none()) g.num_topics_given = at_least_one_topic(to_u64(n, h));
         },
         KeyAtmKeys::report<&KeyAtmSettings::num_topics>},
        {"alpha", "None", KeyAtmKeys::set_opt<&KeyAtmGiven::alpha_given, to_f64>,
         KeyAtmKeys::report<&KeyAtmSettings::alpha>},
        {"beta", "0.01", KeyAtmKeys::set<&KeyAtmGiven::beta, to_f64>, KeyAtmKeys::report<&KeyAtmSettings::beta>},
        {"beta_keyword", "0.1", KeyAtmKeys::set<&KeyAtmGiven::beta_keyword, to_f64>,
         KeyAtmKeys::report<&KeyAtmSettings::beta_keyword>},
        {"gamma1", "1.0", KeyAtmKeys::set<&KeyAtmGiven::gamma1, to_f64>, KeyAtmKeys::report<&KeyAtmSettings::gamma1>},
        {"gamma2", "1.0", KeyAtmKeys::set<&KeyAtmGiven::gamma2, to_f64>, KeyAtmKeys::report<&KeyAtmSettings::gamma2>},
        {"seed", "13", KeyAtmKeys::set<&KeyAtmGiven::seed, to_u64>, KeyAtmKeys::report<&KeyAtmSettings::seed>},
        {"estimate_alpha", "True", KeyAtmKeys::set<&KeyAtmGiven::estimate_alpha, to_bool>,
         KeyAtmKeys::report<&KeyAtmSettings::estimate_alpha>},
        {"sampler", "\"sparse\"", KeyAtmKeys::set<&KeyAtmGiven::sampler_name, to_string>,
         [](const KeyAtmSettings& s) -> nb::object { return nb::str(keyatm_sampler_name(s.sampler)); }},
        {"num_threads", "1", KeyAtmKeys::set<&KeyAtmGiven::num_threads, to_u64>,
         KeyAtmKeys::report<&KeyAtmSettings::num_threads>},
    }};
// The design rows of a covariate run (1.0, then the document's covariates) and their names.
struct Design {
  // One row per document in corpus order. Column 0 is the intercept, so covariate j of the caller
  // sits in column j + 1.
  Matrix rows;
  // Begins with "intercept" and needs one entry per column of `rows`, since a name labels the
  // column at its own position.
  std::vector<std::string> names;
};

// The fit's keywords as converted: the options; then, after the options' checks, the progress
// reporter and the documents; after the corpus's checks (and its keywords resolved) the time
// input, the covariates and the offset.
struct KeyAtmFitGiven : KeyAtmFitOptions {
  // Set by the noting entries of kFit. check_model_inputs needs them at stage 2, when the time
  // input, covariates and offset themselves are not yet converted.
  bool by_times = false, by_timestamps = false, by_covariates = false, by_offset = false;
  PyProgress progress;
  std::uint64_t trace_interval = 0;  // progress_interval, else the deprecated report_interval
  // fit_results moves this out, after which it must not be read.
  Corpus documents;
  // One list per topic, empty for topics without keywords.
  std::vector<std::vector<std::uint64_t>> keywords_in_vocabulary;
  // The parsed form of `weights`; the run uses this value and not the string.
  KeyAtmWeighting weighting_given{};
  std::optional<KeyAtmTimeSegments> times, timestamps;  // at most one given
  // fit_results dereferences this without a test when by_covariates is set, so the flag may be
  // true only if a design was built. `offset` and by_offset are tied in the same way.
  std::optional<Design> design;
  std::optional<Matrix> offset;
  std::optional<std::vector<std::string>> feature_names;
  std::uint64_t num_states;
  std::string weights;
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
  std::uint64_t progress_interval_given;           // 0: about 50 trace points over the fit
  // Draws are kept only if this is true and num_theta_draws is above 0; either one can switch them
  // off.
  bool keep_theta_draws;
  std::uint64_t num_theta_draws;
  std::optional<std::uint64_t> report_interval;    // deprecated name of progress_interval
};
using FitKeys = KeywordTable<KeyAtmFitGiven, KeyAtmFitGiven, PyKeyAtm>;
// This and the declarations below come ahead of their bodies because kFit takes the functions as
// template arguments.
void check_fit_options(const PyKeyAtm& self, const KeyAtmFitGiven& a);
void check_time_options(const KeyAtmFitGiven& a);
std::uint64_t progress_interval_of(const KeyAtmFitGiven& a);
void check_corpus_sizes(const PyKeyAtm& self, const KeyAtmFitGiven& a);
std::vector<std::vector<std::uint64_t>> keyword_ids_of(const PyKeyAtm& self, const KeyAtmFitGiven& a);
KeyAtmWeighting weighting_of(const KeyAtmFitGiven& a);
void check_model_inputs(const PyKeyAtm& self, const KeyAtmFitGiven& a);
std::optional<KeyAtmTimeSegments> segments_of(const KeyAtmFitGiven& a, const CallSite&, nb::handle h);
std::optional<Design> design_of(const KeyAtmFitGiven& a, const CallSite&, nb::handle h);
std::optional<Matrix> offset_of(const PyKeyAtm& self, const KeyAtmFitGiven& a, const CallSite&, nb::handle h);
// The trailing numbers are stages, and each depends on the ones before. Stage 1 refuses bad
// options before the documents are read. Stage 2 converts the documents, checks sizes, resolves
// keywords and rejects combinations of inputs that do not go together. Only then does stage 3
// convert the time input, covariates and offset, which need the document count. design_of also
// reads feature_names, iters, burn_in and optimize_interval, all plain keywords.
const FitKeys kFit{
    {"KeyATM.fit", 1,
     "Fit on a Corpus or a list of token lists; covariates, times/timestamps or prior_offset select "
     "the covariate or dynamic model. Returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS,
     nullptr, "keyATM"},  // the progress label is the model's own name, with a lower-case k
    {FitKeys::at<&KeyAtmFitGiven::documents, nonempty_corpus_of>("data", nullptr, 2),
     {"iters", "1500", FitKeys::set<&KeyAtmFitGiven::iters, to_u64>, nullptr},
     FitKeys::noting<&KeyAtmFitGiven::by_covariates>(
         FitKeys::at<&KeyAtmFitGiven::design, design_of>("covariates", "None", 3)),
     {"feature_names", "None", FitKeys::set_opt<&KeyAtmFitGiven::feature_names, to_string_list>, nullptr},
     FitKeys::noting<&KeyAtmFitGiven::by_times>(FitKeys::at<&KeyAtmFitGiven::times, segments_of>("times", "None", 3)),
     FitKeys::noting<&KeyAtmFitGiven::by_timestamps>(
         FitKeys::at<&KeyAtmFitGiven::timestamps, segments_of>("timestamps", "None", 3)),
     {"num_states", "5", FitKeys::set<&KeyAtmFitGiven::num_states, to_u64>, nullptr},
     {"weights", "'information-theory'", FitKeys::set<&KeyAtmFitGiven::weights, to_string>, nullptr},
     {"num_threads", "None", FitKeys::set_opt<&KeyAtmFitGiven::num_threads_given, to_u64>, nullptr},
     {"optimize_interval", "50", FitKeys::set<&KeyAtmFitGiven::optimize_interval, to_u64>, nullptr},
     {"burn_in", "200", FitKeys::set<&KeyAtmFitGiven::burn_in, to_u64>, nullptr},
     {"prior_variance", "1.0", FitKeys::set<&KeyAtmFitGiven::prior_variance, to_f64>, nullptr},
     {"lbfgs_iters", "20", FitKeys::set<&KeyAtmFitGiven::lbfgs_iters, to_u64>, nullptr},
     {"progress_interval", "0", FitKeys::set<&KeyAtmFitGiven::progress_interval_given, to_u64>, nullptr},
     FitKeys::noting<&KeyAtmFitGiven::by_offset>(
         FitKeys::at<&KeyAtmFitGiven::offset, offset_of>("prior_offset", "None", 3)),
     {"keep_theta_draws", "True", FitKeys::set<&KeyAtmFitGiven::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", FitKeys::set<&KeyAtmFitGiven::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", FitKeys::set<&KeyAtmFitGiven::convergence_tol, to_f64>, nullptr},
     {"report_interval", "None", FitKeys::set_opt<&KeyAtmFitGiven::report_interval, to_u64>, nullptr},
     {"turbo_alpha_stride", "1", FitKeys::set<&KeyAtmFitGiven::turbo_alpha_stride, to_u64>, nullptr},
     FitKeys::check<check_fit_options>(1),
     FitKeys::progress<&KeyAtmFitGiven::progress>(1),
     FitKeys::check<check_time_options>(1),
     FitKeys::derived<&KeyAtmFitGiven::trace_interval, progress_interval_of>(1),
     FitKeys::check<check_corpus_sizes>(2),
     FitKeys::derived<&KeyAtmFitGiven::keywords_in_vocabulary, keyword_ids_of>(2),
     FitKeys::derived<&KeyAtmFitGiven::weighting_given, weighting_of>(2),
     FitKeys::check<check_model_inputs>(2)}};
// weighted_lda(num_topics, *, alpha=0.1, beta=0.01, seed=13), a static method.
struct WeightedLdaArgs {
  std::uint64_t num_topics;
  double alpha, beta;
  std::uint64_t seed;
};
// Puts the conversion and the lower bound into the one-step form that the table takes as a
// converter.
std::uint64_t topic_count(std::string_view name, nb::handle h) { return at_least_one_topic(to_u64(name, h)); }
using WeightedLdaKeys = KeywordTable<WeightedLdaArgs, WeightedLdaArgs>;
// num_topics has no default here, whereas the constructor accepts None for it.
const WeightedLdaKeys kWeightedLda{
    {"KeyATM.weighted_lda", 1,
     "A KeyATM without keyword topics: the weighted-LDA baseline, fitted with the same `fit`.", "KeyATM"},
    {{"num_topics", nullptr, WeightedLdaKeys::set<&WeightedLdaArgs::num_topics, topic_count>, nullptr},
     {"alpha", "0.1", WeightedLdaKeys::set<&WeightedLdaArgs::alpha, to_f64>, nullptr},
     {"beta", "0.01", WeightedLdaKeys::set<&WeightedLdaArgs::beta, to_f64>, nullptr},
     {"seed", "13", WeightedLdaKeys::set<&WeightedLdaArgs::seed, to_u64>, nullptr}}};
// Lists only the shared fold-in entries, so the signature of transform follows whatever
// kFoldInData and kFoldInKeywords contain.
const FoldInKeys kTransform{
    {"KeyATM.transform", 1,
     "Topic proportions of new documents, sampled with the fitted topics (keyword mixtures included) held "
     "fixed under the fitted alpha.",
     kNdF64},
    {kFoldInData, kFoldInKeywords}};

// With 20 topics the starting value named in this text is 50/20 = 2.5 per topic.
constexpr const char* kAlphaIgnored =
    "KeyATM(alpha=\u2026) is ignored when estimate_alpha=True (the default): \u03b1 is learned each sweep starting "
    "from keyATM's 50/num_topics. Pass estimate_alpha=False to use your fixed \u03b1, or drop alpha= to silence "
    "this.";

// num_topics as given: 0 fails the shared lower-bound check.
std::uint64_t at_least_one_topic(std::uint64_t k) {
  // k is unsigned, so 0 is the only value below one. The shared check is called with 0 just to
  // raise its usual message.
  if (k == 0) check_at_least_one("num_topics", 0);
  return k;
}

// Combines three sources: the converted fields, the parsed keyword dict, and the optionals that
// still record what was left out. Nothing is stored until checked_keyatm_settings has returned the
// final settings.
KeyAtmSettings construct(KeyAtmGiven& g) {
  // A slicing copy: it drops the handle, both optionals and the sampler text, which is why the
  // last three are passed separately below.
  KeyAtmSettings s = g;
  SeedDict dict = parse_seed_dict(g.keywords_arg);
  // names[t] and patterns[t] describe the same topic. warn_keyword_coverage and resolve_keywords
  // index both with one t, so they have to stay parallel.
  s.keyword_names = std::move(dict.names);
  s.keyword_lists = std::move(dict.patterns);
  // The callback leaves it to the settings check to decide whether the alpha warning is due, while
  // the Python warning is issued from this file.
  return checked_keyatm_settings(std::move(s), g.num_topics_given, g.alpha_given, g.sampler_name,
                                 [] { warn_user_checked(kAlphaIgnored); });
}

// An empty list gives an empty string, and a single part comes back without a separator.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The two warnings about keywords missing from the vocabulary (topics that lose every keyword
// fail afterwards).
void warn_keyword_coverage(const KeyAtmSettings& s, const std::vector<std::string>& vocabulary) {
  // The set holds views into `vocabulary` and not copies, so it must not outlive that vector.
  const std::unordered_set<std::string_view> words(vocabulary.begin(), vocabulary.end());
  // `dropped` takes topics that lost fewer than half of their keywords, `weak` those that lost
  // half or more but not all. Of 4 keywords, 1 missing gives 2 < 4 and goes to `dropped`; 2
  // missing gives 4 < 4, which is false, and goes to `weak`.
  std::vector<std::string> dropped, weak;
  for (std::size_t t = 0; t < s.keyword_lists.size(); ++t) {
    const auto& list = s.keyword_lists[t];
    std::vector<std::string> missing;
    // A keyword listed twice counts twice, both in `missing` and in list.size(), because repeats
    // are removed only later in resolve_keywords.
    for (const auto& w : list)
      if (!words.count(w)) missing.push_back(w);
    if (missing.empty() || missing.size() == list.size()) continue;
    std::string piece = fmt("'{}' ({} of {} not in vocabulary, ignored: {})", s.keyword_names[t], missing.size(),
                            list.size(), joined(missing, ", "));
    (2 * missing.size() < list.size() ? dropped : weak).push_back(std::move(piece));
  }
  // The pieces are joined first, so a fit issues at most one warning of each kind however many
  // topics are affected.
  if (!dropped.empty()) warn_user_checked("KeyATM: some keywords were dropped \u2014 " + joined(dropped, "; "));
  if (!weak.empty())
    warn_user_checked(
        "KeyATM: these topics lost most of their keywords and are now only weakly anchored \u2014 they keep their "
        "names but behave like unseeded topics (keyword_rate near zero, generic top words): " +
        joined(weak, "; ") +
        ". A common cause is unstemmed seeds against a stemmed vocabulary, or corpus pruning (rm_top / "
        "min_doc_freq) removing them; stem your seeds to match preprocessing, or drop these topics.");
}

// K id lists: each keyword topic's vocabulary ids in keyword order, each once; every keyword
// topic must keep one.
std::vector<std::vector<std::uint64_t>> resolve_keywords(const KeyAtmSettings& s,
                                                         const std::vector<std::string>& vocabulary) {
  // Returns one list for each of the num_topics topics; those after the keyword topics have no
  // patterns and get empty lists.
  auto ids = match_seed_patterns(s.keyword_lists, vocabulary, s.num_topics, SeedMatch::Fixed, false);
  for (auto& list : ids) {
    // Created anew for each topic, so repeats go within a topic while one word may still serve
    // several topics.
    std::unordered_set<std::uint64_t> seen;
    // insert reports false for an id already in the set, so [7, 3, 7] becomes [7, 3]. `seen` is
    // captured by reference because the algorithm may copy the predicate, and the copies have to
    // share one set.
    list.erase(std::remove_if(list.begin(), list.end(), [&](std::uint64_t id) { return !seen.insert(id).second; }),
               list.end());
  }
  // Runs over the named topics only, since the lists beyond them are empty by design.
  for (std::size_t t = 0; t < s.keyword_names.size(); ++t)
    if (ids[t].empty())
      throw_value_error(fmt("KeyATM: seeded topic '{}' has no keywords left in the vocabulary (all were pruned or "
                            "out-of-vocabulary); remove the topic or adjust its keywords / the vocabulary pruning",
                            s.keyword_names[t]));
  return ids;
}

// Matching is exact and case-sensitive, with two spellings each for the first two schemes.
// Anything else raises and shows the text it was given.
KeyAtmWeighting parse_weights(const std::string& w) {
  if (w == "information-theory" || w == "info") return KeyAtmWeighting::InformationTheory;
  if (w == "inv-freq" || w == "inverse-frequency") return KeyAtmWeighting::InverseFrequency;
  if (w == "none") return KeyAtmWeighting::Unweighted;
  throw_value_error(
      fmt("unknown weights={}; expected 'information-theory', 'inv-freq', or 'none'", quote_escaped(w)));
}

// Builds the design matrix and its column names together, and warns if the iteration schedule
// leaves no room for estimating covariate effects. `d` is the number of documents.
Design covariate_design(nb::handle covariates, const std::optional<std::vector<std::string>>& feature_names,
                        std::size_t d, std::uint64_t iters, std::uint64_t burn_in, std::uint64_t optimize_interval) {
  static constexpr DesignMessages messages{
      "all covariate rows must have the same length", [](std::size_t names, std::size_t columns) {
        return fmt("feature_names has {} entries but covariates has {} columns", names, columns);
      }};
  // x.design already contains the intercept column, while num_covariates counts only the caller's
  // columns. That is why the name "intercept" is added by hand below.
  PrevalenceDesign x = design_arg(covariates, "covariates", feature_names, d, messages);
  const std::size_t f = x.num_covariates;
  // Needs a positive interval and one whole interval after burn-in. With burn_in 200 and interval
  // 50, iters 1500 leaves 1300 and passes, but iters 230 leaves 30 and does not. burn_in < iters
  // is tested before the subtraction because the unsigned difference would otherwise wrap to a
  // huge number.
  const bool optimised = optimize_interval > 0 && burn_in < iters && iters - burn_in >= optimize_interval;
  if (!optimised) {
    // An interval of 0 counts as 1 here, so the suggested iters still lies above burn_in.
    const std::uint64_t step = std::max<std::uint64_t>(1, optimize_interval);
    // Stops at the largest value instead of wrapping. With burn_in 200 and interval 50 it suggests
    // 250.
    const std::uint64_t suggested = burn_in > UINT64_MAX - step ? UINT64_MAX : burn_in + step;
    // Only a warning: the design is still built and the fit goes ahead.
    warn_user_checked(fmt(
        "KeyATM covariate fit: \u03bb was never optimized (iters={}, burn_in={}, optimize_interval={}), so "
        "feature_effects will be all-zero and feature_effect_se None \u2014 a null covariate result. The topics "
        "(\u03c6/\u03b8) are still valid. For covariate effects, fit with iters >= {} (>= burn_in + "
        "optimize_interval), lower burn_in, or set optimize_interval > 0.",
        iters, burn_in, optimize_interval, suggested));
  }
  Design out{std::move(x.design), {"intercept"}};
  // Default names are made for the f covariates alone, so together with "intercept" there are f +
  // 1 names.
  const auto more = feature_names ? *feature_names : default_feature_names(f);
  out.names.insert(out.names.end(), more.begin(), more.end());
  return out;
}

// Gives one row per document in corpus order and one column per topic, or raises.
Matrix offset_rows(nb::handle offset, std::size_t d, std::uint64_t k) {
  MatrixRead read = read_matrix(offset, "prior_offset");
  Matrix& m = read.matrix;
  if (m.rows != d) throw_value_error(fmt("prior_offset has {} rows but corpus has {} documents", m.rows, d));
  // Without rows there is no width to compare, so the test is skipped. `ragged` is tested as well
  // because a single column count cannot describe rows of different lengths.
  if (m.rows > 0 && (read.ragged || m.cols != k))
    throw_value_error(fmt("prior_offset must have {} columns (one per topic)", k));
  PyProgress interrupts;  // a row per document
  // The strides say that rows lie `cols` values apart and columns 1 apart, which is row-major
  // order.
  check_finite_strided("prior_offset", m.data.data(), m.rows, m.cols, static_cast<std::ptrdiff_t>(m.cols), 1,
                       &interrupts);
  // m is a reference into `read`, so returning it by name would copy the whole matrix; std::move
  // avoids that.
  return std::move(m);
}

// The time input as numbers, else as strings.
KeyAtmTimeSegments time_segments(nb::handle times, std::size_t d) {
  const char* message = "timestamps must be a sequence of numbers or strings, one per document";
  // Has a value only if the conversion succeeded; an empty sequence that converts still counts as
  // numbers.
  std::optional<std::vector<double>> numbers;
  try {
    numbers = to_f64_list("timestamps", times);
  } catch (nb::python_error& e) {
    // Only the errors that mean "these are not numbers" lead on to the string attempt. Others,
    // such as a keyboard interrupt or running out of memory, have to reach the caller.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
  } catch (Error& e) {
    // The same rule for the library's own exceptions: only a type error moves on to strings.
    if (e.kind() != ErrorKind::TypeError) throw;
  }
  if (numbers) return key_atm_time_segments(*numbers, d);
  // If this attempt fails as well, the caller gets the message that covers both accepted forms.
  const auto strings = extract_or([&] { return to_string_list("timestamps", times); }, message);
  return key_atm_time_segments(strings, d);
}

constexpr const char* kKeywordsUnknown =
    "this KeyATM was loaded from a model file that does not store its keywords, so fitting it again would "
    "silently drop them; construct a new KeyATM(keywords, ...) and fit that instead";

// ---- the conversions and checks of fit's table, in its order ----

void check_fit_options(const PyKeyAtm& self, const KeyAtmFitGiven& a) {
  // Tested at the first stage, so such an object is refused before a possibly large corpus is
  // converted.
  if (!self.settings.keywords_known) throw_value_error(kKeywordsUnknown);
  // A tolerance of 0 is accepted and is the default, whereas the variance below must be strictly
  // above 0.
  check_finite_nonnegative("convergence_tol", a.convergence_tol);
  check_finite_positive("prior_variance", a.prior_variance);
}
// Needs nothing but plain options and the by_ flags, so it can run before the documents are
// converted.
void check_time_options(const KeyAtmFitGiven& a) {
  if (a.turbo_alpha_stride == 0)
    throw_value_error(
        "turbo_alpha_stride must be >= 1 (1 = exact; >1 = approximate, subsample documents in the alpha sampler)");
  // fit_results takes a.times whenever by_times is set, so without this test a second time input
  // would be ignored.
  if (a.by_times && a.by_timestamps) throw_value_error("KeyATM.fit: pass either times= or timestamps=, not both");
}
// A nonzero progress_interval wins over the old name: 0 with report_interval=25 gives 25, and 10
// with report_interval=25 gives 10. Using the old name warns in both cases. If neither is set, the
// 0 returned is replaced in fit_results.
std::uint64_t progress_interval_of(const KeyAtmFitGiven& a) {
  if (!a.report_interval) return a.progress_interval_given;
  warn_deprecated("KeyATM.fit(report_interval=) is deprecated; use progress_interval= instead");
  return a.progress_interval_given == 0 ? *a.report_interval : a.progress_interval_given;
}
// Comes before the keywords are resolved and before the fit allocates its tables, so an oversized
// num_topics fails early under its own name.
void check_corpus_sizes(const PyKeyAtm& self, const KeyAtmFitGiven& a) {
  const Corpus& corpus = a.documents;
  const std::size_t d = corpus.docs.size();
  const std::uint64_t k = self.settings.num_topics;
  // The count tables are K x V and D x K; their sizes come from the user's num_topics.
  checked_size("num_topics", {corpus.vocabulary.size(), static_cast<std::size_t>(k), sizeof(double)});
  // For 100,000 documents and 1,000 topics this product is 100,000 x 1,000 x 8 bytes, or 800 MB.
  checked_size("num_topics", {d, static_cast<std::size_t>(k), sizeof(double)});
  // ... and the estimates the fit returns, K x V and D x K, are held together at its end.
  MemoryPlan()
      .add("num_topics", {corpus.vocabulary.size(), k}, sizeof(double))
      .add("num_topics", {d, k}, sizeof(double))
      .check();
  // The signed 64-bit maximum is 2^63 - 1, so 2^63 is the first value refused. With draws switched
  // off the number is not used and not tested.
  if (a.keep_theta_draws && a.num_theta_draws > 0 &&
      a.num_theta_draws > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw_value_error(fmt("num_theta_draws must be below 2^63 (got {})", a.num_theta_draws));
  warn_theta_draws_memory(a.keep_theta_draws, a.num_theta_draws, d, k);
}
// The warnings come first because resolve_keywords raises when a topic has lost every keyword;
// notes about other topics have then been issued already.
std::vector<std::vector<std::uint64_t>> keyword_ids_of(const PyKeyAtm& self, const KeyAtmFitGiven& a) {
  warn_keyword_coverage(self.settings, a.documents.vocabulary);
  return resolve_keywords(self.settings, a.documents.vocabulary);
}
KeyAtmWeighting weighting_of(const KeyAtmFitGiven& a) { return parse_weights(a.weights); }
// True under either time keyword. In fit_results it decides between the dynamic run and the common
// one.
bool timed(const KeyAtmFitGiven& a) { return a.by_times || a.by_timestamps; }
// Takes one branch per kind of run and only the first that applies. Covariates together with an
// offset match no refusal under the other samplers at stride 1, and fit_results passes both on.
void check_model_inputs(const PyKeyAtm& self, const KeyAtmFitGiven& a) {
  const bool with_covariates = a.by_covariates, with_offset = a.by_offset;
  // Comes first, so with this sampler the stride branch is not reached.
  if (self.settings.sampler == KeyAtmSamplerKind::Cvb0) {
    if (timed(a) || with_covariates || with_offset)
      throw_value_error(
          "sampler=\"cvb0\" supports only the base keyATM (no timestamps, covariates, or prior_offset)");
  } else if (a.turbo_alpha_stride > 1) {
    if (timed(a) || with_covariates)
      throw_value_error("turbo_alpha_stride > 1 applies only to the base keyATM (not the covariate or dynamic model)");
  } else if (timed(a)) {
    if (with_covariates) throw_value_error("`timestamps` (dynamic) and `covariates` are mutually exclusive");
    if (with_offset) throw_value_error("`prior_offset` (embedding anchor) is not supported with `timestamps`");
  }
}
// The time input under either keyword.
std::optional<KeyAtmTimeSegments> segments_of(const KeyAtmFitGiven& a, const CallSite&, nb::handle h) {
  if (h.is_none()) return std::nullopt;
  // Checked here and not among the options, because num_states matters only with a time input; a
  // fit without one does not look at it.
  if (a.num_states == 0) throw_value_error("num_states must be >= 1");
  KeyAtmTimeSegments seg = time_segments(h, a.documents.docs.size());
  // There can be at most one state per distinct label, so three distinct years with the default of
  // 5 states raise, and num_states=3 passes.
  if (seg.time_labels.size() < a.num_states)
    throw_value_error(fmt("num_states ({}) cannot exceed the number of distinct timestamps ({})", a.num_states,
                          seg.time_labels.size()));
  return seg;
}
// Runs at the last stage because it needs the document count, the feature names and the iteration
// schedule.
std::optional<Design> design_of(const KeyAtmFitGiven& a, const CallSite&, nb::handle h) {
  if (h.is_none()) return std::nullopt;
  return covariate_design(h, a.feature_names, a.documents.docs.size(), a.iters, a.burn_in, a.optimize_interval);
}
// Needs the object as well as the arguments, since the required column count is the num_topics of
// the settings.
std::optional<Matrix> offset_of(const PyKeyAtm& self, const KeyAtmFitGiven& a, const CallSite&, nb::handle h) {
  if (h.is_none()) return std::nullopt;
  return offset_rows(h, a.documents.docs.size(), self.settings.num_topics);
}

// Completes the options from the settings and the converted arguments, then follows one of two
// paths: a time input goes to the dynamic fit and returns early, everything else goes to
// fit_key_atm. Large members are moved out of `a`, so it can serve for one call only.
KeyAtmResults fit_results(PyKeyAtm& self, KeyAtmFitGiven& a) {
  // A slicing copy that brings over the fields the table wrote directly, such as iters, burn_in
  // and convergence_tol; the assignments below fill in the rest.
  KeyAtmFitOptions o = a;
  const std::uint64_t iters = o.iters;
  const std::uint64_t num_states = a.num_states;
  const std::uint64_t progress_interval = a.trace_interval;
  const bool keep_draws = a.keep_theta_draws;
  const std::uint64_t num_draws = a.num_theta_draws;

  const KeyAtmSettings& st = self.settings;
  PyProgress& progress = a.progress;
  o.num_threads = sampler_threads(a.num_threads_given, st.num_threads);

  // From here on the documents live in this local, so the counts below are read from it and not
  // from `a`.
  Corpus corpus = std::move(a.documents);
  const std::size_t d = corpus.docs.size();
  const std::uint64_t k = st.num_topics;
  // If draws are off, the limit and the interval keep the defaults of KeyAtmFitOptions.
  if (keep_draws && num_draws > 0) {
    o.theta_draw_limit = num_draws;
    o.theta_draw_interval = theta_interval_for(iters, num_draws);
  }
  o.keyword_ids = std::move(a.keywords_in_vocabulary);
  // The generator is made afresh from the stored seed in each fit, so a second fit does not
  // continue the random stream of the first.
  o.rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  o.weighting = a.weighting_given;
  // 0 stands for "not set": 1500 iterations give 1500 / 50 = 30, while 40 iterations give 0 by
  // integer division, which max raises to 1.
  o.progress_interval = progress_interval ? progress_interval : std::max<std::uint64_t>(1, iters / 50);

  const bool with_covariates = a.by_covariates, with_offset = a.by_offset;

  // Has to be read before the corpus is moved into the options further down.
  o.vocab_size = corpus.vocabulary.size();
  o.num_topics = k;
  o.alpha = st.alpha;
  o.beta = st.beta;
  o.beta_keyword = st.beta_keyword;
  o.gamma1 = st.gamma1;
  o.gamma2 = st.gamma2;
  o.estimate_alpha = st.estimate_alpha;
  // When this is true, check_model_inputs has already refused time inputs, covariates and offsets,
  // so neither special path below applies.
  o.use_cvb0 = st.sampler == KeyAtmSamplerKind::Cvb0;

  if (timed(a)) {
    // check_time_options has ruled out both keywords at once, so the optional selected here is the
    // one that holds a value.
    KeyAtmTimeSegments& seg = a.by_times ? *a.times : *a.timestamps;
    // order[j] is the corpus position of the j-th document in the reordered list. For segments [2,
    // 0, 1] and the order [1, 2, 0], doc_segments becomes [0, 1, 2]. The same list goes to
    // key_atm_dynamic_results, which needs it to relate documents to their corpus positions.
    const std::vector<std::size_t> order = key_atm_time_order(seg.segment_of_doc);
    KeyAtmTimeInputs in;
    in.num_states = num_states;
    in.time_docs.reserve(d);
    in.doc_segments.reserve(d);
    for (std::size_t i : order) {
      // Copied and not moved, because the whole corpus in its original order still goes into
      // o.corpus afterwards.
      in.time_docs.push_back(corpus.docs[i]);
      in.doc_segments.push_back(seg.segment_of_doc[i]);
    }
    o.corpus = std::move(corpus);
    return without_gil([&] {
      return key_atm_dynamic_results(fit_key_atm_dynamic(std::move(o), std::move(in), progress), order,
                                     std::move(seg.time_labels), st.keyword_names);
    });
  }

  // Stays empty in a base or CVB0 run without an offset, and otherwise gets one name per design
  // column.
  std::vector<std::string> names;
  if (with_covariates) {
    Design& design = *a.design;
    o.covariates = std::move(design.rows);
    names = std::move(design.names);
  }
  if (with_offset) {
    o.prior_offset = std::move(*a.offset);
    // An offset alone still needs a design, so it gets a single column of ones: 3 documents give a
    // 3 x 1 matrix of 1.0, named "intercept".
    if (!with_covariates) {
      o.covariates = Matrix(d, 1);
      std::fill(o.covariates->data.begin(), o.covariates->data.end(), 1.0);
      names = {"intercept"};
    }
  }
  o.corpus = std::move(corpus);
  // Base, covariate, offset and CVB0 runs all end here; the options set above make the difference.
  return without_gil(
      [&] { return key_atm_results(fit_key_atm(std::move(o), progress), st.keyword_names, std::move(names)); });
}

// The record keeps its own copy of the settings beside the results. If fit_results throws, no new
// record is built at all.
KeyAtmState fit(PyKeyAtm& self, KeyAtmFitGiven& a) { return KeyAtmState{fit_results(self, a), self.settings, true}; }

// A fitted object always holds its corpus (fit and load guarantee it).
const Corpus& corpus_of(const KeyAtmResults& r) {
  // An internal error and not the usual not-fitted one, because the caller has already passed
  // fitted() and a null corpus breaks the rule stated above.
  if (!r.corpus) throw InternalError("a fitted KeyATM holds no training corpus");
  return *r.corpus;
}

// The view holds pointers into the fitted state and copies nothing, so it must not be kept beyond
// that state, for instance across another fit.
TopicView topic_view(const PyKeyAtm& self) {
  const KeyAtmResults& r = self.fitted();
  const Corpus& c = corpus_of(r);
  return TopicView{&r.topic_word, &c.vocabulary, static_cast<std::size_t>(self.settings.num_topics), &c};
}

// Serves alpha_history and pi_history alike; an empty history gives an empty list.
nb::list values_history(const std::vector<KeyAtmHistoryPoint>& h) {
  nb::list out;
  for (const auto& p : h) {
    nb::list values;
    for (double v : p.values) values.append(nb::float_(v));
    out.append(nb::make_tuple(nb::int_(p.iteration), values));
  }
  return out;
}

// Callers pass a member of fitted(), so a model without a fit has already raised. This error means
// the model was fitted, but by another kind of run.
const Matrix& covariate_output(const std::optional<Matrix>& m) {
  if (!m) throw_runtime_error("model was fit without covariates");
  return *m;
}
const Matrix& time_output(const std::optional<Matrix>& m) {
  if (!m) throw_runtime_error("model was fit without timestamps");
  return *m;
}

// Binds its own arguments, because it is registered through def_static and not through the frame's
// helpers for methods. It skips `construct`, so no keyword dict is parsed; the object comes back
// unfitted, with its settings in place.
nb::object weighted_lda(nb::args args, nb::kwargs kwargs) {
  const WeightedLdaArgs a = kWeightedLda.convert(bind_args(kWeightedLda.params(), args, kwargs));
  KeyAtmSettings s = weighted_lda_settings(a.num_topics, a.alpha, a.beta, a.seed);
  // Owned by the unique_ptr while the settings are assigned. release() gives it up only in the
  // cast, where take_ownership makes Python responsible for deleting it.
  auto object = std::make_unique<PyKeyAtm>();
  object->settings = std::move(s);
  return nb::cast(object.release(), nb::rv_policy::take_ownership);
}

}  // namespace

// Attaches every member to one class object. Properties that call fitted() raise without a fit,
// while feature_names, time_state and time_labels look at the state pointer and return [].
void add_class_key_atm(nb::module_& m) {
  auto cls = model_class<PyKeyAtm>(
      m, "KeyATM",
      kInit.signature(),
      "Keyword-assisted topic model (keyATM). The first topics carry the keyword lists of the `keywords` dict; "
      "each token of a keyword topic comes either from a distribution over that topic's keywords alone or from "
      "the topic's full word distribution, so keyword topics land on their keywords while the remaining topics "
      "are learned freely. `fit` runs the base model, the covariate model (`covariates=`), the dynamic model "
      "(`times=`) or, with sampler=\"cvb0\", collapsed variational inference."
      " `fit` takes a Corpus or token lists (optionally with covariates or timestamps) and yields `topic_word` "
      "(topics x words), `doc_topic` and the share of keyword tokens per topic (`keyword_rate`).");
  def_init<PyKeyAtm>(cls, kInit, construct);
  def_fit<PyKeyAtm>(cls, kFit, fit);
  // Put together from the same table that binds the arguments, so the two cannot drift apart. It
  // needs a name because nb::sig stores only the pointer, which must stay valid through the
  // def_static call.
  const std::string weighted_lda_signature = std::string("def ") + kWeightedLda.method() + "(" +
                                             kWeightedLda.signature() + ") -> " + kWeightedLda.result();
  cls.def_static(kWeightedLda.method(), &weighted_lda, nb::sig(weighted_lda_signature.c_str()), kWeightedLda.doc());

  // ---- settings (answer before fit), top words, coherence ----
  def_common_members<PyKeyAtm>(
      cls, kInit, topic_view,
      {{"keyword_topics", [](const PyKeyAtm& s) { return repr_value(s.settings.keyword_names.size()); }},
       {"num_topics", [](const PyKeyAtm& s) { return repr_value(s.settings.num_topics); }}});

  // ---- results ----
  def_property<PyKeyAtm>(cls, props::topic_word, [](const PyKeyAtm& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyKeyAtm>(cls, props::doc_topic, [](const PyKeyAtm& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyKeyAtm>(cls, props::vocabulary,
                         [](const PyKeyAtm& s) { return str_list(corpus_of(s.fitted()).vocabulary); });
  def_property<PyKeyAtm>(cls, props::doc_names,
                         [](const PyKeyAtm& s) { return str_list(corpus_of(s.fitted()).doc_names); });
  def_property<PyKeyAtm>(cls, props::doc_lengths, [](const PyKeyAtm& s) {
    nb::list out;
    // Tests the pointer itself instead of calling corpus_of, so a null corpus would give [] here
    // and no error.
    if (const auto& c = s.fitted().corpus)
      for (const auto& doc : c->docs) out.append(nb::int_(doc.size()));
    return out;
  });
  def_property<PyKeyAtm>(cls, "keyword_rate", kNdF64,
                         "The share of every topic's tokens drawn from its keywords, one value per topic. Available "
                         "after fit.",
                         [](const PyKeyAtm& s) { return to_numpy(s.fitted().keyword_rate); });
  def_property<PyKeyAtm>(cls, props::alpha, [](const PyKeyAtm& s) {
    const KeyAtmResults& r = s.fitted();
    // Without a stored vector the prior is the same for all topics: num_topics=4 and alpha=0.1
    // give [0.1, 0.1, 0.1, 0.1]. transform builds the same fallback below, and the two have to
    // agree.
    return to_numpy(r.alpha_vector ? *r.alpha_vector : std::vector<double>(s.settings.num_topics, s.settings.alpha));
  });
  def_property<PyKeyAtm>(cls, "log_likelihood_history", "list[tuple[int, float, float]]",
                         "The trace as (iteration, log-likelihood, perplexity) triples. Available after fit.",
                         [](const PyKeyAtm& s) {
                           nb::list out;
                           for (const KeyAtmFitPoint& p : s.fitted().log_likelihood_history)
                             out.append(nb::make_tuple(nb::int_(p.iteration), nb::float_(p.log_likelihood),
                                                       nb::float_(p.perplexity)));
                           return out;
                         });
  // Reads the same trace as log_likelihood_history and leaves out the perplexity, so both lists
  // have the same length and iterations.
  def_property<PyKeyAtm>(cls, props::fit_history, [](const PyKeyAtm& s) {
    nb::list out;
    for (const KeyAtmFitPoint& p : s.fitted().log_likelihood_history)
      out.append(nb::make_tuple(nb::int_(p.iteration), nb::float_(p.log_likelihood)));
    return out;
  });
  def_property<PyKeyAtm>(cls, "alpha_history", "list[tuple[int, list[float]]]",
                         "The document-topic prior after every estimation as (iteration, one value per topic) pairs. "
                         "Available after fit.",
                         [](const PyKeyAtm& s) { return values_history(s.fitted().alpha_history); });
  def_property<PyKeyAtm>(cls, "pi_history", "list[tuple[int, list[float]]]",
                         "The keyword rates after every recorded iteration as (iteration, one value per topic) pairs. "
                         "Available after fit.",
                         [](const PyKeyAtm& s) { return values_history(s.fitted().pi_history); });
  def_converged<PyKeyAtm>(cls, [](const PyKeyAtm& s) { return nb::bool_(s.fitted().converged); });
  def_theta_draws<PyKeyAtm>(cls);
  def_property<PyKeyAtm>(cls, "feature_names", "list[str]",
                         "One name per covariate column of the fit ([] without covariates).",
                         [](const PyKeyAtm& s) { return s.state ? str_list(s.state->feature_names) : nb::list(); });
  def_property<PyKeyAtm>(cls, "time_state", "list[int]",
                         "The hidden state of every time segment of a dynamic fit ([] otherwise).",
                         [](const PyKeyAtm& s) {
                           nb::list out;
                           if (s.state)
                             for (std::uint64_t v : s.state->time_state) out.append(nb::int_(v));
                           return out;
                         });
  def_property<PyKeyAtm>(cls, "time_labels", "list[str]",
                         "The time-segment labels of a dynamic fit ([] otherwise).",
                         [](const PyKeyAtm& s) { return s.state ? str_list(s.state->time_labels) : nb::list(); });
  def_property<PyKeyAtm>(cls, props::feature_effects,
                         [](const PyKeyAtm& s) { return to_numpy(covariate_output(s.fitted().feature_effects)); });
  def_property<PyKeyAtm>(cls, props::feature_effect_se, [](const PyKeyAtm& s) -> nb::object {
    const KeyAtmResults& r = s.fitted();
    // Called only for its check; the result is ignored. A fit without covariates thus raises,
    // while one that has effects but no standard errors returns None on the next line.
    covariate_output(r.feature_effects);
    return r.feature_effect_se ? to_numpy(*r.feature_effect_se) : nb::none();
  });
  def_property<PyKeyAtm>(cls, "time_prevalence", kNdF64,
                         "The topic prevalence of every time segment of a dynamic fit, segments x topics; after a fit "
                         "with timestamps.",
                         [](const PyKeyAtm& s) { return to_numpy(time_output(s.fitted().time_prevalence)); });
  def_property<PyKeyAtm>(cls, "transition_matrix", kNdF64,
                         "The transition probabilities between hidden states of a dynamic fit, states x states; after "
                         "a fit with timestamps.",
                         [](const PyKeyAtm& s) { return to_numpy(time_output(s.fitted().transition_matrix)); });

  // ---- transform ----
  def_fold_in_transform<PyKeyAtm>(cls, kTransform, [](const PyKeyAtm& self) {
    // The view points into the state while alpha is copied into the source, as the learned vector
    // if there is one and otherwise as the symmetric prior.
    const KeyAtmResults& r = self.fitted();
    return FoldInSource{topic_view(self), r.alpha_vector ? *r.alpha_vector
                                                         : std::vector<double>(self.settings.num_topics,
                                                                               self.settings.alpha)};
  });

  // ---- files ----
  def_save<PyKeyAtm>(cls, ModelKind::KeyAtm);
  // std::identity returns its argument unchanged, so this model adds no step of its own between
  // reading and using the record.
  def_load_split<PyKeyAtm, KeyAtmState>(cls, ModelKind::KeyAtm, std::identity{});

  register_class(m, cls, "KeyATM");
}

}  // namespace keyatm_binding

// Makes the class available outside the inner namespace, whose helpers have names such as kInit
// and fit that other bindings use as well.
void add_class_key_atm(nb::module_& m) { keyatm_binding::add_class_key_atm(m); }

}  // namespace merova::py
