// The SAGE class: one word distribution per (topic, document group), sparse additive log-space
// deviations from a background. Settings checked by the constructor, fit with the interpreter
// lock released, the read surface of the fit, group contrasts, transform by the shared fold-in
// on the group average, and model files.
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
#include "models/lda/lda_queries.hpp"
#include "models/sage/sage_fit.hpp"
#include "models/sage/sage_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/fold_in.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace sage_binding {
namespace {

struct PySage : ModelObject<SageSettings, SageState> {};

// The constructor's keywords as converted, before the checks.
struct SageGiven : SageSettings {
  std::string prior_name;
};
using SageKeys = KeywordTable<SageGiven, SageSettings>;
const SageKeys kInit{
    "SAGE",
    1,
    {
        {"num_topics", nullptr, SageKeys::set_count<&SageGiven::num_topics>, SageKeys::report<&SageSettings::num_topics>},
        {"alpha", "0.1", SageKeys::set<&SageGiven::alpha, to_f64>, SageKeys::report<&SageSettings::alpha>},
        {"prior", "\"laplace\"", SageKeys::set<&SageGiven::prior_name, to_string>,
         [](const SageSettings& s) -> nb::object { return nb::str(sage_prior_name(s.prior)); }},
        {"prior_variance", "1.0", SageKeys::set<&SageGiven::prior_variance, to_f64>,
         SageKeys::report<&SageSettings::prior_variance>},
        {"optimize_interval", "50", SageKeys::set<&SageGiven::optimize_interval, to_u64>,
         SageKeys::report<&SageSettings::optimize_interval>},
        {"burn_in", "200", SageKeys::set<&SageGiven::burn_in, to_u64>, SageKeys::report<&SageSettings::burn_in>},
        {"seed", "13", SageKeys::set<&SageGiven::seed, to_u64>, SageKeys::report<&SageSettings::seed>},
        {"lbfgs_iters", "20", SageKeys::set<&SageGiven::lbfgs_iters, to_u64>, SageKeys::report<&SageSettings::lbfgs_iters>},
    }};
using FitKeys = KeywordTable<SageFitOptions, SageFitOptions>;
const FitKeys kFit{
    "SAGE.fit", 2,
    {{"data", nullptr, FitKeys::read_by_method, nullptr},
     {"groups", nullptr, FitKeys::read_by_method, nullptr},
     {"group_names", "None", FitKeys::read_by_method, nullptr},
     {"iters", "1000", FitKeys::set<&SageFitOptions::iters, to_u64>, nullptr},
     {"num_samples", "5", FitKeys::set<&SageFitOptions::num_samples, to_u64>, nullptr},
     {"sample_interval", "25", FitKeys::set<&SageFitOptions::sample_interval, to_u64>, nullptr},
     {"progress", "None", FitKeys::read_by_method, nullptr},
     {"progress_interval", "50", FitKeys::set<&SageFitOptions::progress_interval, to_u64>, nullptr},
     {"keep_theta_draws", "True", FitKeys::set<&SageFitOptions::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", FitKeys::set<&SageFitOptions::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", FitKeys::set<&SageFitOptions::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", FitKeys::set<&SageFitOptions::check_every, to_u64>, nullptr}}};
const ParamList kTopWords{"SAGE.top_words", {"n", "topic", "group", "weights"}, 0, 1};
const ParamList kContrast{"SAGE.word_contrast", {"topic", "group_a", "group_b", "n"}, 3, 4};
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("SAGE");
const FoldInKeys kTransform = MEROVA_FOLD_IN_KEYS("SAGE");

constexpr const char* kKappaWarning =
    "SAGE: a κ (content-deviation) optimization step returned a non-finite result and was skipped; the affected "
    "topics keep their previous content deviations. Check for empty topic-group cells or use a less extreme "
    "prior_variance.";

SageSettings construct(SageGiven& g) {
  SageSettings s = g;
  const ParsedSagePrior parsed = parse_sage_prior(g.prior_name);
  if (!parsed.prior) throw_value_error(parsed.message);
  s.prior = *parsed.prior;
  if (!(std::isfinite(s.prior_variance) && s.prior_variance > 0.0)) throw_value_error("prior_variance must be > 0");
  if (!(std::isfinite(s.alpha) && s.alpha > 0.0)) throw_value_error("alpha must be > 0 and finite");
  if (s.lbfgs_iters == 0) throw_value_error("lbfgs_iters must be >= 1");
  return s;
}

SageState fit(PySage& self, const BoundArgs& a) {
  std::optional<std::vector<std::string>> group_names;
  if (a.has("group_names")) group_names = to_string_list("group_names", a["group_names"]);
  SageFitOptions o = kFit.convert(a);
  PyProgress progress(resolve_progress(a["progress"], "SAGE"));
  if (!progress.has_reporter()) o.progress_interval = 0;

  Corpus corpus = nonempty_corpus_arg(a["data"]);
  const std::size_t d = corpus.docs.size();
  if (o.num_samples == 0)
    throw_value_error(
        "num_samples must be >= 1 (it is the number of posterior snapshots averaged into doc_topic; 0 leaves "
        "doc_topic undefined)");
  if (!(std::isfinite(o.convergence_tol) && o.convergence_tol >= 0.0))
    throw_value_error("convergence_tol must be finite and >= 0 (0 disables early stopping)");
  const std::vector<std::string> labels = parse_groups(a["groups"]);
  SageGroups groups = resolve_sage_groups(labels, group_names, d);
  check_sage_token_count(corpus.docs);
  const SageSettings settings = self.settings;
  warn_theta_draws_memory(o.keep_theta_draws, o.num_theta_draws, d, settings.num_topics);
  SageRun run = without_gil(
      [&] { return run_sage_fit(std::move(corpus), std::move(groups), settings, o, progress); });
  if (!run.kappa_ok) warn_user_checked(kKappaWarning);
  return SageState{std::move(run.fitted), settings, true};
}

const Corpus& fit_corpus(const SageFitted& f) {
  if (!f.corpus) throw_runtime_error(kNoCorpus);
  return *f.corpus;
}

// A group named by a non-negative int (bools included) or by its exact name.
std::uint64_t resolve_group_index(const SageFitted& f, nb::handle h) {
  if (nb::isinstance<nb::int_>(h)) {
    std::uint64_t index = 0;
    if (nb::try_cast<std::uint64_t>(h, index)) {
      if (index >= f.num_groups)
        throw_value_error(fmt("group index {} out of range (num_groups={})", index, f.num_groups));
      return index;
    }
  } else if (nb::isinstance<nb::str>(h)) {
    const std::string name = nb::cast<std::string>(h);
    for (std::size_t g = 0; g < f.groups.size(); ++g)
      if (f.groups[g] == name) return g;
    throw_value_error(fmt("unknown group {}", quote_escaped(name)));
  }
  throw_value_error("group must be a name (str) or index (int)");
}

TopicView average_view(const PySage& self) {
  const SageFitted& f = self.fitted();
  const Corpus& c = fit_corpus(f);
  auto m = std::make_shared<Matrix>(average_group_topic_word(f, self.settings.num_topics));
  return TopicView{m.get(), &c.vocabulary, static_cast<std::size_t>(self.settings.num_topics), &c, m};
}


}  // namespace

void add_class_sage(nb::module_& m) {
  auto cls = model_class<PySage>(
      m, "SAGE",
      kInit.signature(),
      "Sparse additive generative topics: topics shared by all documents, each worded differently in each "
      "document group by sparse log-space deviations (topic, group and topic-by-group) from the background word "
      "frequencies, fitted by collapsed Gibbs sweeps alternating with MAP updates of the deviations."
      " `fit` takes a Corpus or token lists with one group label per document and yields every topic's words in "
      "every group (`topic_word`, topics x groups x words), their average (`topic_word_marginal`) and "
      "`doc_topic`.");
  def_init<PySage>(cls, kInit, construct);
  def_fit<PySage>(cls, "fit", kFit.params(), fit, kFit.method_signature("fit").c_str(),
                  "Fit on a Corpus or a list of token lists with one group label (str or int) per document; "
                  "`group_names` fixes the group order (default: the sorted labels). The first five scheduled deviation "
                  "updates fit the topic deviations alone, so that topic k is the same topic in every group; the group "
                  "and topic-by-group deviations are fitted from then on and after the main loop. Returns self."
                  MEROVA_DOC_SAMPLING_PHASE("`doc_topic`") MEROVA_DOC_ROWS_FOLLOW_CORPUS);

  // ---- properties ----
  def_property<PySage>(cls, "num_topics", [](const PySage& s) { return s.settings.num_topics; });
  def_property<PySage>(cls, "seed", [](const PySage& s) { return s.settings.seed; });
  def_property<PySage>(cls, "prior", [](const PySage& s) { return std::string(sage_prior_name(s.settings.prior)); });
  def_property<PySage>(cls, "settings", [](const PySage& s) { return kInit.settings(s.settings); });
  def_property<PySage>(cls, "alpha", [](const PySage& s) {
    s.fitted();
    return to_numpy(std::vector<double>(s.settings.num_topics, s.settings.alpha));
  });
  def_property<PySage>(cls, "num_groups", [](const PySage& s) { return s.fitted().num_groups; });
  def_property<PySage>(cls, "groups", [](const PySage& s) { return s.fitted().groups; });
  def_property<PySage>(cls, "vocabulary", [](const PySage& s) { return fit_corpus(s.fitted()).vocabulary; });
  def_property<PySage>(cls, "doc_names", [](const PySage& s) { return fit_corpus(s.fitted()).doc_names; });
  def_property<PySage>(cls, "doc_lengths", [](const PySage& s) {
    std::vector<std::uint64_t> lengths;
    if (const auto& c = s.fitted().corpus)
      for (const auto& doc : c->docs) lengths.push_back(doc.size());
    return lengths;
  });
  def_property<PySage>(cls, "doc_topic", [](const PySage& s) {
    const SageFitted& f = s.fitted();
    if (!f.doc_topic) throw_runtime_error("no doc_topic estimate retained; refit the model");
    return to_numpy(*f.doc_topic);
  });
  def_property<PySage>(cls, "topic_word", [](const PySage& s) {
    const SageFitted& f = s.fitted();
    const std::size_t k = s.settings.num_topics, v = fit_corpus(f).num_words();
    if (f.topic_word.rows != k * f.num_groups || f.topic_word.cols != v)
      throw_runtime_error("topic_word does not hold K*G rows of the vocabulary");
    return new_numpy_array(f.topic_word.data.data(), {k, static_cast<std::size_t>(f.num_groups), v});
  });
  def_property<PySage>(cls, "topic_word_marginal", [](const PySage& s) { return to_numpy(*average_view(s).topic_word); });
  def_property<PySage>(cls, "content_kappa", [](const PySage& s) {
    const SageFitted& f = s.fitted();
    nb::dict d;
    d["topic"] = to_numpy(f.kappa_topic);
    d["group"] = to_numpy(f.kappa_group);
    d["interaction"] = to_numpy(f.kappa_interaction);
    return d;
  });
  def_gibbs_results<PySage>(cls, {"fit_history"});
  def_self<PySage>(cls, "__repr__", [](const PySage& s) {
    return fmt("SAGE(num_topics={}, num_groups={}, fitted={})", s.settings.num_topics,
               s.state ? s.state->num_groups : 0, s.is_fitted() ? "true" : "false");
  });

  // ---- top words, contrasts, coherence, transform ----
  def_reader<PySage>(
      cls, "top_words", kTopWords,
      [](const PySage& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const auto topic = a.get_opt("topic", to_u64);
        const bool weights = a.given_or("weights", to_bool, false);
        const nb::handle group = a.has("group") ? a["group"] : nb::handle();
        const SageFitted& f = self.fitted();
        const std::uint64_t k = self.settings.num_topics;
        if (topic && *topic >= k) throw_value_error(fmt("topic {} out of range (num_topics={})", *topic, k));
        if (!group.is_valid() || group.is_none()) {
          const TopicView v = average_view(self);
          return top_words_result(*v.topic_word, *v.vocabulary, v.num_topics, n, topic, weights);
        }
        const Corpus& c = fit_corpus(f);
        const Matrix rows = group_topic_word(f, k, resolve_group_index(f, group));
        return top_words_result(rows, c.vocabulary, k, n, topic, weights);
      },
      "def top_words(self, n=10, *, topic=None, group=None, weights=False)",
      "The n most probable words of every topic (or of `topic`), in one group's wording (`group`, a name or "
      "index) or averaged over the groups; optionally with their probabilities.");
  def_reader<PySage>(
      cls, "word_contrast", kContrast,
      [](const PySage& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t topic = to_u64("topic", a["topic"]);
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const SageFitted& f = self.fitted();
        if (topic >= self.settings.num_topics) throw_value_error("topic out of range");
        const std::uint64_t ga = resolve_group_index(f, a["group_a"]);
        const std::uint64_t gb = resolve_group_index(f, a["group_b"]);
        const Corpus& c = fit_corpus(f);
        if (f.topic_word.cols != c.num_words()) throw_runtime_error("topic_word does not match the vocabulary");
        nb::list out;
        for (const auto& [w, score] : sage_word_contrast(f, topic, ga, gb, n))
          out.append(nb::make_tuple(c.vocabulary[w], score));
        return out;
      },
      "def word_contrast(self, topic, group_a, group_b, n=10)",
      "The n words of a topic that most favour group_a over group_b, with their log ratios "
      "ln(p_a / p_b).");
  def_coherence<PySage>(cls, kCoherence, average_view);
  def_reader<PySage>(
      cls, "transform", kTransform.params(),
      [](const PySage& self, const BoundArgs& a) -> nb::object {
        const FoldInOptions o = fold_in_options(kTransform, a, self.settings.seed);
        const TopicView v = average_view(self);
        const std::vector<double> alpha(self.settings.num_topics, self.settings.alpha);
        return gibbs_fold_in_transform(a["data"], *v.vocabulary, *v.topic_word, alpha, o);
      },
      kTransform.method_signature("transform").c_str(),
      "Topic proportions of new documents, sampled with the group-averaged topics held fixed.");

  // ---- files ----
  def_save<PySage>(cls, ModelKind::Sage);
  def_load_split<PySage, SageState>(cls, ModelKind::Sage, sage_settings_of, sage_fit_of);

  register_class(m, cls, "SAGE");
}

}  // namespace sage_binding

void add_class_sage(nb::module_& m) { sage_binding::add_class_sage(m); }

}  // namespace merova::py
