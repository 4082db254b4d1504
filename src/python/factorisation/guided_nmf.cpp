// GuidedNMF: NMF whose topics are pulled towards seed-word groups by a second factorisation
// of a seed matrix sharing the topic factor; warns when two groups end on one topic.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "core/random/seed.hpp"
#include "models/factorisation/guided_nmf.hpp"
#include "models/factorisation/records.hpp"
#include "python/bindings.hpp"
#include "python/factorisation/factorisation_common.hpp"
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
#include "python/frame/seeds.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace guided_nmf_binding {
namespace {

// Binds seed-guided matrix factorisation to Python. Keyword tables convert the call's arguments,
// guided_settings checks them, and fit_guided turns settings and corpus into one problem that the
// core solver runs without the GIL. Seed patterns become rows of a matrix over the vocabulary, so
// they are matched in fit, when the vocabulary is known, and not in the constructor. The fitted
// state carries the factors and the corpus, and the result properties and the topic view read from
// it. Start factors live in the settings struct alone, so a loaded model with init "none" needs
// them again before a refit.
struct GuidedSettings : GuidedNmfSettings {
  std::optional<Matrix> init_a, init_s, init_b;  // start factors for init "none"; never saved
};

// The settings type carries the start factors and the state type is what a fit returns and a file
// holds, so loading has to build the one from the other (see def_load_split below).
struct PyGuidedNmf : ModelObject<GuidedSettings, GuidedNmfState> {};

// The constructor's keywords as converted, before the checks.
struct GuidedGiven : GuidedSettings {
  // A handle owns no reference, so it can be used only while the constructor call keeps its
  // arguments alive.
  nb::handle seed_words_arg;  // a dict, parsed once the scalar settings are checked
  // Another way to give guidance; when set it replaces guidance, even if both were passed.
  std::optional<double> lam;
  // Stays text until guided_settings parses it into the tfidf flag.
  std::string weighting;
};
using GuidedKeys = KeywordTable<GuidedGiven, GuidedSettings>;
// An entry pairs a setter with a reader for the checked settings, or nullptr where nothing is read
// back. lam has no reader because its value ends up in guidance, which has one. weighting is read
// back from the flag, so "TF-IDF" given comes back as "tfidf".
const GuidedKeys kInit{
    "GuidedNMF",
    2,
    {
        {"num_topics", nullptr, GuidedKeys::set_count<&GuidedGiven::num_topics>,
         GuidedKeys::report<&GuidedSettings::num_topics>},
        {"seed_words", nullptr, [](GuidedGiven& g, std::string_view, nb::handle h) {
           // Only the type is tested during conversion, and subclasses of dict pass; the groups
           // themselves are parsed in guided_settings.
           if (!PyDict_Check(h.ptr())) throw_type_error("argument 'seed_words': " + cannot_convert(h, "PyDict"));
           g.seed_words_arg = h;
         },
         nullptr},
        {"guidance", "3.0", GuidedKeys::set<&GuidedGiven::guidance, to_f64>,
         GuidedKeys::report<&GuidedSettings::guidance>},
        {"lam", "None", GuidedKeys::set_opt<&GuidedGiven::lam, to_f64>, nullptr},
        {"seed_weight", "1.0", GuidedKeys::set<&GuidedGiven::seed_weight, to_f64>,
         GuidedKeys::report<&GuidedSettings::seed_weight>},
        {"init", "\"random\"", GuidedKeys::set<&GuidedGiven::init, to_string>,
         GuidedKeys::report<&GuidedSettings::init>},
        {"weighting", "\"tfidf\"", GuidedKeys::set<&GuidedGiven::weighting, to_string>,
         [](const GuidedSettings& s) -> nb::object { return nb::str(s.tfidf ? "tfidf" : "count"); }},
        {"convergence_tol", "0.0", GuidedKeys::set<&GuidedGiven::convergence_tol, to_f64>,
         GuidedKeys::report<&GuidedSettings::convergence_tol>},
        {"seed_match", "\"fixed\"", GuidedKeys::set<&GuidedGiven::seed_match, to_string>,
         GuidedKeys::report<&GuidedSettings::seed_match>},
        {"case_insensitive", "False", GuidedKeys::set<&GuidedGiven::case_insensitive, to_bool>,
         GuidedKeys::report<&GuidedSettings::case_insensitive>},
        {"init_a", "None", GuidedKeys::set_opt<&GuidedGiven::init_a, to_f64_array2>, nullptr},
        {"init_s", "None", GuidedKeys::set_opt<&GuidedGiven::init_s, to_f64_array2>, nullptr},
        {"init_b", "None", GuidedKeys::set_opt<&GuidedGiven::init_b, to_f64_array2>, nullptr},
        {"seed", "13", GuidedKeys::set<&GuidedGiven::seed, to_u64>, GuidedKeys::report<&GuidedSettings::seed>},
    }};
// Options left at None stay empty here and are filled in by fit_guided: 50 iterations, the
// constructor's tolerance, the default pool.
const SolverFitKeys kFit{
    {"GuidedNMF.fit", 1,
     "Fit on a Corpus or a list of token lists; returns self. `iters` is the number of multiplicative-update "
     "iterations (default 50), `convergence_tol` overrides the constructor value for this run, and `num_threads` "
     "caps the worker pool of the parallel products and leaves the output the same." MEROVA_DOC_RUNS_SILENTLY},
    {kSolverData, kSolverOptions}};

// The first entry that is NaN, infinite or negative (-0 passes) fails the label.
void check_init_entries(const Matrix& m, const char* label) {
  // NaN compares false with everything, so v < 0.0 alone would let it through; isfinite catches it
  // along with the infinities. A matrix without entries passes.
  for (double v : m.data)
    if (!std::isfinite(v) || v < 0.0) throw_value_error(fmt("init={} entries must be finite and nonnegative", label));
}

// A factor without rows is of any width.
Matrix check_init_shape(const Matrix& m, const char* name, std::size_t r, std::size_t c) {
  // With r = 0 only the row count has to agree, since an empty list of rows cannot show a width.
  if (m.rows != r || (r > 0 && m.cols != c)) throw_value_error(fmt("init={} must have shape ({}, {})", name, r, c));
  // The empty case is rebuilt with the expected width: a 0 x 0 input with c = 5 comes back as 0 x
  // 5, so later code sees matching columns.
  return r > 0 ? m : Matrix(0, c);
}

// The kept settings are checked by checked_guided_nmf_settings; convergence_tol (before the seed
// groups are parsed), the start factors and the weighting are the constructor's own.
GuidedSettings guided_settings(GuidedGiven& g) {
  // The copy takes the settings part of g, start factors included; the handle, lam and the
  // weighting text stay behind and are read from g below.
  GuidedSettings s = g;
  s.convergence_tol = check_finite_nonnegative("convergence_tol", g.convergence_tol);
  SeedDict groups = parse_seed_dict(g.seed_words_arg);
  // Names and patterns are parallel lists. Index g means the same group here, in the rows of the
  // seed matrix, in the rows of B and in seed_topic_indices.
  s.group_names = std::move(groups.names);
  s.seed_words = std::move(groups.patterns);
  // Done before the settings check so that the value from lam is checked as guidance: guidance=3.0
  // with lam=5.0 goes on as 5.0.
  if (g.lam) s.guidance = *g.lam;
  // Assigning through a reference to the base replaces only the kept settings and leaves init_a,
  // init_s and init_b in s untouched.
  GuidedNmfSettings& kept = s;
  kept = checked_guided_nmf_settings(std::move(kept));
  // Presence and entries can be checked now, but shapes depend on the documents and the vocabulary
  // and wait for check_init_shape in fit_guided. Under any other init the start factors are
  // neither checked here nor used by the fit.
  if (s.init == "none") {
    if (!s.init_a || !s.init_s || !s.init_b)
      throw_value_error("init='none' requires init_a, init_s, and init_b (all three factors)");
    check_init_entries(*s.init_a, "none:init_a");
    check_init_entries(*s.init_s, "none:init_s");
    check_init_entries(*s.init_b, "none:init_b");
  }
  // Parsed last, so a bad weighting is reported only when the other settings have passed.
  s.tfidf = parse_weighting(g.weighting);
  return s;
}

// "topic {k}: {names}" for every topic that received two or more groups, sorted as strings.
std::string collapsed_groups(const std::vector<std::string>& names, const std::vector<std::uint64_t>& topics) {
  // Groups keep their given order within a topic. Names {a, b, c} with topics {2, 0, 2} give 0:
  // [b] and 2: [a, c], and the result is "topic 2: a, c".
  std::map<std::uint64_t, std::vector<std::string>> by_topic;
  for (std::size_t g = 0; g < names.size() && g < topics.size(); ++g) by_topic[topics[g]].push_back(names[g]);
  std::vector<std::string> entries;
  for (const auto& [k, group] : by_topic) {
    if (group.size() < 2) continue;
    std::string joined;
    for (std::size_t i = 0; i < group.size(); ++i) joined += (i ? ", " : "") + group[i];
    entries.push_back(fmt("topic {}: {}", k, joined));
  }
  // String order differs from the numeric order of the map: "topic 10: ..." comes before "topic 2:
  // ...".
  std::sort(entries.begin(), entries.end());
  // Stays empty when no topic is shared, which fit_guided takes as the sign that no warning is
  // due.
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "; " : "") + entries[i];
  return out;
}

// Does not write to self: the new state is returned with its own copy of the settings. The seed
// groups and the start are checked before the solver is called.
GuidedNmfState fit_guided(PyGuidedNmf& self, SolverFitArgs& a) {
  // Only None becomes 50; an explicit 0 is passed on as 0.
  const std::uint64_t iters = a.iters.value_or(50);
  const GuidedSettings& s = self.settings;
  Corpus& corpus = a.corpus;
  const std::size_t d = corpus.num_docs(), v = corpus.num_words();
  const std::size_t k = static_cast<std::size_t>(s.num_topics), g = s.group_names.size();

  // matched[gi] lists the vocabulary positions that the patterns of group gi hit. The patterns are
  // matched anew in each fit because the positions belong to this corpus.
  const auto matched = match_seed_patterns(s.seed_words, corpus.vocabulary, g, parse_seed_match(s.seed_match),
                                           s.case_insensitive);
  GuidedNmfProblem p;
  p.seed_rows = Matrix(g, v);
  for (std::size_t gi = 0; gi < g; ++gi) {
    // A group without a match would have a seed row with no weight in it and nothing to tie it to
    // a topic, so the fit stops at the first such group and names it.
    if (matched[gi].empty())
      throw_value_error(fmt("seed group {} matched no vocabulary words; adjust the seed words, seed_match, or "
                            "case_insensitive",
                            s.group_names[gi]));
    // Assigned, not added, so a word hit by two patterns of one group still weighs seed_weight
    // once. A word matched by two groups gets the weight in both rows.
    for (std::uint64_t w : matched[gi]) p.seed_rows(gi, static_cast<std::size_t>(w)) = s.seed_weight;
  }
  if (s.init == "none") {
    // The constructor already insists on all three, but an object loaded from a file gets its
    // settings without them.
    if (!s.init_a || !s.init_s || !s.init_b)
      throw_value_error("init='none' requires init_a, init_s, init_b, but none are set (e.g. this model was loaded "
                        "from disk); re-supply them to re-fit, or construct a fresh GuidedNMF with the init factors");
    p.start = GuidedNmfStart::Given;
    // The results are copies, so the object keeps its start factors for another fit. With 100
    // documents, 500 words, 10 topics and 3 groups the shapes must be 100 x 10, 10 x 500 and 3 x
    // 10.
    p.init_a = check_init_shape(*s.init_a, "init_a", d, k);
    p.init_s = check_init_shape(*s.init_s, "init_s", k, v);
    p.init_b = check_init_shape(*s.init_b, "init_b", g, k);
  } else if (s.init == "nndsvd") {
    // This start takes its topics from singular vectors, and a D x V matrix has at most min(D, V)
    // of them: 20 documents and 500 words allow 20 topics, so 30 is refused.
    if (k > std::min(d, v))
      throw_value_error(fmt("init=\"nndsvd\" requires num_topics <= min(num_documents, num_words) = {} (got {}). Use "
                            "init=\"random\".",
                            std::min(d, v), k));
    p.start = GuidedNmfStart::Nndsvd;
  } else {
    p.start = GuidedNmfStart::Random;
  }
  // The factors and the per-sweep products: S, its normalised copy and four K x V products;
  // A, its normalised copy and two D x K products; the Gram matrices S S^T, A^T A and B^T B
  // (K x K each, the largest part when the random start takes K far above V).
  MemoryPlan plan;
  plan.add("num_topics", {s.num_topics, v}, 8 * sizeof(double));
  plan.add("num_topics", {d, s.num_topics}, 5 * sizeof(double));
  // This term grows with the square of num_topics whatever the data: 100,000 topics alone come to
  // 3 * 8 * 10^10 bytes, or 240 GB.
  plan.add("num_topics", {s.num_topics, s.num_topics}, 3 * sizeof(double));
  plan.check();

  p.vocab_size = v;
  p.num_topics = s.num_topics;
  p.guidance = s.guidance;
  p.tfidf = s.tfidf;
  p.iters = iters;
  // A tolerance given to fit holds for this run only; it is not written to the settings, so the
  // next fit without one uses the constructor's again.
  p.convergence_tol = a.convergence_tol.value_or(s.convergence_tol);
  // The generator is built anew from the seed in each fit, so a refit does not continue the random
  // stream of the previous one.
  p.rng = seed_rng_from_u64<ChaCha8>(s.seed);
  // 0 stands for the process default, which is also what a request above kMaxPoolSize gets: 8
  // stays 8, 2000 becomes 0.
  p.threads = pool_size(a.num_threads);
  PyProgress interrupts;
  // No Python object may be touched inside the lambda. The solver reads corpus.docs in place, so
  // the corpus must stay whole until this returns; it is moved only in the return statement.
  GuidedNmfFit fit = without_gil([&] { return fit_guided_nmf(corpus.docs, std::move(p), interrupts); });
  // Runs with the GIL held again, as the Python warning needs it, and before fit is moved away.
  const std::string collapsed = collapsed_groups(s.group_names, fit.seed_topic_indices);
  if (!collapsed.empty())
    warn_user(fmt("GuidedNMF: seed groups collapsed onto a shared topic ({}). Their document prevalence is "
                  "indistinguishable — do not report one group's doc_topic share as another's (see seed_topic_map). "
                  "Try a larger num_topics, a higher guidance, or more distinctive seed words.",
                  collapsed));
  return GuidedNmfState{std::move(fit), s, true, default_topic_names(k), std::move(corpus)};
}

// The fit a fitted record holds (its checks ran as it was read): K from the settings.
std::optional<GuidedNmfState> guided_fit_of(GuidedNmfState&& s) {
  if (!s.fitted) return std::nullopt;
  s.num_topics = s.settings.num_topics;
  return std::move(s);
}

// The view holds addresses inside the object's fitted state, not copies, so it must not be kept
// across a refit or outlive the object.
TopicView guided_view(const PyGuidedNmf& s) {
  const GuidedNmfState& f = s.fitted();
  return TopicView{&f.topic_rows, &f.corpus.vocabulary, static_cast<std::size_t>(s.settings.num_topics), &f.corpus};
}

}  // namespace

// The signature, the constructor and the common members all read kInit, so a new keyword goes into
// that table, its settings struct and, where needed, guided_settings.
void add_class_guided_nmf(nb::module_& m) {
  auto cls = model_class<PyGuidedNmf>(
      m, "GuidedNMF",
      kInit.signature(),
      "Seed-word guided NMF: factorises the TF-IDF (or raw-count) document-term matrix X ~ A S while a seed "
      "matrix Y (one row per seed group, seed_weight at its matched words) is factorised as Y ~ B S with the same "
      "topics S, weighted by `guidance`. Each seed group is attached to the topic maximising B[g, k] * sum(S[k])."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words), `doc_topic` (documents x "
      "topics) and the topic of every seed group (`seed_topic_map`).");
  def_init<PyGuidedNmf>(cls, kInit, guided_settings);
  def_fit<PyGuidedNmf>(cls, kFit, fit_guided);
  // The listed values are read from the settings, not the fit, so they exist before fit.
  // seed_groups shows the number of groups, not their names.
  def_common_members<PyGuidedNmf>(
      cls, kInit, guided_view,
      {{"num_topics", [](const PyGuidedNmf& s) { return repr_value(s.settings.num_topics); }},
       {"seed_groups", [](const PyGuidedNmf& s) { return repr_value(s.settings.group_names.size()); }},
       {"guidance", [](const PyGuidedNmf& s) { return repr_value(s.settings.guidance); }}});
  // Returns the value in force: after a constructor call with lam, this is lam.
  def_property<PyGuidedNmf>(cls, "guidance", "float", "The weight of the seed guidance; available from construction.",
                            [](const PyGuidedNmf& s) { return s.settings.guidance; });
  def_property<PyGuidedNmf>(cls, "seed_group_names", "list[str]",
                            "The names of the seed groups given to the constructor.",
                            [](const PyGuidedNmf& s) { return str_list(s.settings.group_names); });
  // topic_rows and doc_rows are the normalised results; factor_s and factor_a below give the raw
  // factors behind them.
  def_property<PyGuidedNmf>(cls, props::topic_word,
                            [](const PyGuidedNmf& s) { return to_numpy(s.fitted().topic_rows); });
  def_property<PyGuidedNmf>(cls, props::doc_topic,
                            [](const PyGuidedNmf& s) { return to_numpy(s.fitted().doc_rows); });
  def_property<PyGuidedNmf>(
      cls, "factor_a", kNdF64,
      "The raw document factor before scaling and normalisation, documents x topics. Available after fit.",
      [](const PyGuidedNmf& s) { return to_numpy(s.fitted().a); });
  def_property<PyGuidedNmf>(cls, "factor_s", kNdF64,
                            "The raw topic-word factor before normalisation, topics x words. Available after fit.",
                            [](const PyGuidedNmf& s) { return to_numpy(s.fitted().s); });
  def_property<PyGuidedNmf>(cls, "factor_b", kNdF64,
                            "The seed-group factor, seed groups x topics. Available after fit.",
                            [](const PyGuidedNmf& s) { return to_numpy(s.fitted().b); });
  def_property<PyGuidedNmf>(cls, "seed_topic_indices", "list[int]",
                            "The topic index of every seed group, in seed-group order. Available after fit.",
                            [](const PyGuidedNmf& s) { return s.fitted().seed_topic_indices; });
  def_property<PyGuidedNmf>(cls, "seed_topic_map", "dict[str, int]",
                            "The topic index of every seed group, by group name. Available after fit.",
                            [](const PyGuidedNmf& s) {
                              const auto& idx = s.fitted().seed_topic_indices;
                              const auto& names = s.settings.group_names;
                              nb::dict d;
                              // Pairs by position and stops at the shorter list: names {"sport",
                              // "health"} with indices {4, 1} give {"sport": 4, "health": 1}.
                              for (std::size_t g = 0; g < names.size() && g < idx.size(); ++g)
                                d[py_str(names[g])] = idx[g];
                              return d;
                            });
  def_property<PyGuidedNmf>(cls, props::error_history,
                            [](const PyGuidedNmf& s) { return s.fitted().objective_history; });
  // The same objective_history as error_history, passed through numbered_history.
  def_property<PyGuidedNmf>(cls, props::fit_history,
                            [](const PyGuidedNmf& s) { return numbered_history(s.fitted().objective_history); });
  def_property<PyGuidedNmf>(cls, props::reconstruction_error,
                            [](const PyGuidedNmf& s) { return s.fitted().reconstruction_error; });
  def_property<PyGuidedNmf>(cls, props::iters_run,
                            [](const PyGuidedNmf& s) { return s.fitted().iterations_run; });
  def_converged<PyGuidedNmf>(cls, [](const PyGuidedNmf& s) { return s.fitted().converged; });
  def_property<PyGuidedNmf>(cls, props::vocabulary,
                            [](const PyGuidedNmf& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property<PyGuidedNmf>(cls, props::doc_names,
                            [](const PyGuidedNmf& s) { return str_list(s.fitted().corpus.doc_names); });
  def_save<PyGuidedNmf>(cls, ModelKind::GuidedNmf);
  // Building GuidedSettings from the saved base leaves the three start factors empty, which is why
  // fit_guided tests for them again. guided_fit_of supplies the fit, or none for an unfitted
  // record.
  def_load_split<PyGuidedNmf, GuidedNmfState>(
      cls, ModelKind::GuidedNmf, [](const GuidedNmfState& s) { return GuidedSettings{s.settings}; }, guided_fit_of);
  register_class(m, cls, "GuidedNMF");
}

}  // namespace guided_nmf_binding

// The qualified name matters: a bare call would find this function itself and recurse without end.
void add_class_guided_nmf(nb::module_& m) { guided_nmf_binding::add_class_guided_nmf(m); }

}  // namespace merova::py
