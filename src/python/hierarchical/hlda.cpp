// HLDA, the hierarchical topic model of the nonparametric family: topics in a tree of fixed
// depth grown by the nested Chinese restaurant process, each document on one root-to-leaf
// path. The constructor checks the priors and gives alpha one value per level; fit runs the
// tree sampler with the interpreter lock released (Ctrl-C stops it within a sweep, storing
// nothing); the tree is read back by node id (node_levels, node_parents, doc_paths, leaves,
// topic_word rows, top_words(node)); model files are checked against their corpus on load.
// No transform or coherence: a document's topics are its path.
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
#include "models/hierarchical/hlda.hpp"
#include "models/hierarchical/hlda_state.hpp"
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
#include "python/frame/warnings.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace hlda_binding {
namespace {

struct PyHlda : ModelObject<HldaSettings, HldaState> {};

// The constructor's keywords as converted, before the checks.
struct HldaGiven : HldaSettings {
  LevelAlphaGiven alpha_given;  // checked against the depth with the settings
  std::optional<double> eta;
};
LevelAlphaGiven level_alpha_of(nb::handle alpha);
using HldaKeys = KeywordTable<HldaGiven, HldaSettings>;
const HldaKeys kHldaInit{
    "HLDA",
    0,
    {
        {"depth", "3", HldaKeys::set_count<&HldaGiven::depth>, HldaKeys::report<&HldaSettings::depth>},
        {"gamma", "1.0", HldaKeys::set<&HldaGiven::gamma, to_f64>, HldaKeys::report<&HldaSettings::gamma>},
        {"beta", "0.01", HldaKeys::set<&HldaGiven::beta, to_f64>, HldaKeys::report<&HldaSettings::beta>},
        {"alpha", "None", [](HldaGiven& g, std::string_view, nb::handle h) { g.alpha_given = level_alpha_of(h); },
         [](const HldaSettings& s) -> nb::object {
           nb::list alpha;
           for (double x : s.alpha) alpha.append(x);
           return alpha;
         }},
        {"level_prior", "\"dirichlet\"", HldaKeys::set<&HldaGiven::level_prior, to_string>,
         HldaKeys::report<&HldaSettings::level_prior>},
        {"gem_mean", "0.5", HldaKeys::set<&HldaGiven::gem_mean, to_f64>, HldaKeys::report<&HldaSettings::gem_mean>},
        {"gem_scale", "100.0", HldaKeys::set<&HldaGiven::gem_scale, to_f64>,
         HldaKeys::report<&HldaSettings::gem_scale>},
        {"seed", "13", HldaKeys::set<&HldaGiven::seed, to_u64>, HldaKeys::report<&HldaSettings::seed>},
        {"eta", "None", HldaKeys::set_opt<&HldaGiven::eta, to_f64>,
         [](const HldaSettings&) -> nb::object { return nb::none(); }},
    }};
struct HldaFitArgs {
  std::uint64_t iters, num_threads;
  Corpus corpus;
  PyProgress progress;
};
using HldaFitKeys = KeywordTable<HldaFitArgs, HldaFitArgs>;
const HldaFitKeys kHldaFit{
    {"HLDA.fit", 1,
     "Fit on a Corpus or a list of token lists; returns self. num_threads >= 2 shares the scoring of path draws "
     "over trees of many thousands of nodes out over threads; results do not depend on it."},
    {HldaFitKeys::at<&HldaFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1),
     {"iters", "500", HldaFitKeys::set<&HldaFitArgs::iters, to_u64>, nullptr},
     {"num_threads", "1", HldaFitKeys::set<&HldaFitArgs::num_threads, to_u64>, nullptr},
     HldaFitKeys::progress<&HldaFitArgs::progress>(2)}};
struct HldaTopWordsArgs {
  std::uint64_t node, n;
  bool weights;
};
using HldaTopWordsKeys = KeywordTable<HldaTopWordsArgs, HldaTopWordsArgs>;
const HldaTopWordsKeys kHldaTopWords{
    {"HLDA.top_words", 2, "The n highest-weighted words of tree node `node`, optionally with their probabilities.",
     "list[str] | list[tuple[str, float]]"},
    {{"node", nullptr, HldaTopWordsKeys::set<&HldaTopWordsArgs::node, to_u64>, nullptr},
     {"n", "10", HldaTopWordsKeys::set<&HldaTopWordsArgs::n, to_u64>, nullptr},
     {"weights", "False", HldaTopWordsKeys::set<&HldaTopWordsArgs::weights, to_bool>, nullptr}}};

// `alpha`: None (0.1 per level), one number (the same per level) or a list (`depth` numbers);
// anything else is kept as invalid, for the settings check to refuse in its place.
LevelAlphaGiven level_alpha_of(nb::handle alpha) {
  LevelAlphaGiven given;
  if (alpha.is_none()) return given;
  if (!PyUnicode_Check(alpha.ptr())) {
    const double v = PyFloat_AsDouble(alpha.ptr());
    if (!(v == -1.0 && PyErr_Occurred())) {
      given.scalar = v;
      return given;
    }
    PyErr_Clear();
  }
  try {
    given.levels = to_f64_list("alpha", alpha);
  } catch (nb::python_error& e) {
    pass_interrupts(e);
    given.invalid = true;
  } catch (Error&) {
    given.invalid = true;
  }
  return given;
}

// HLDA(eta=) is the old name of beta: an explicit beta (one away from its default) wins.
HldaSettings construct_hlda(HldaGiven& g) {
  HldaSettings s = g;
  if (g.eta) warn_deprecated("HLDA(eta=) is deprecated; use beta= instead");
  if (g.eta && !(std::fabs(s.beta - 0.01) > 2.220446049250313e-16)) s.beta = *g.eta;
  return checked_hlda_settings(std::move(s), g.alpha_given);
}

HldaState fit_hlda_object(PyHlda& self, HldaFitArgs& a) {
  const HldaSettings settings = self.settings;
  // Results do not depend on the thread count; the team is capped at the machine's threads.
  return hlda_state_of(settings, without_gil([&] {
                         return fit_hlda_model(std::move(a.corpus), settings, a.iters, a.num_threads, a.progress);
                       }));
}

nb::object top_words(const PyHlda& self, const HldaTopWordsArgs& a) {
  const HldaFit& f = self.fitted();
  if (a.node >= f.topic_word.rows) throw_value_error("node out of range");
  return top_words_result(f.topic_word, f.corpus.vocabulary, f.topic_word.rows, a.n, a.node, a.weights);
}

template <class T>
nb::list int_list(const std::vector<T>& v) {
  nb::list out;
  for (T x : v) out.append(x);
  return out;
}

// Node ids that are no node's parent, ascending.
nb::list leaf_ids(const HldaFit& f) {
  std::vector<bool> parent(f.node_parents.size(), false);
  for (std::int64_t p : f.node_parents)
    if (p >= 0 && static_cast<std::size_t>(p) < parent.size()) parent[static_cast<std::size_t>(p)] = true;
  nb::list out;
  for (std::size_t k = 0; k < parent.size(); ++k)
    if (!parent[k]) out.append(k);
  return out;
}

void add_hlda(nb::module_& m) {
  auto cls = model_class<PyHlda>(
      m, "HLDA",
      kHldaInit.signature(),
      "HLDA: hierarchical LDA. Topics form a tree of fixed `depth` grown by the nested Chinese restaurant process "
      "(concentration gamma); every document follows one path from the root to a leaf and each token takes one "
      "level of it, under a per-level Dirichlet (alpha) or the GEM stick-breaking prior (gem_mean, gem_scale). "
      "Fitted by collapsed Gibbs sampling of each document's path and each token's level; node ids are those the "
      "fit leaves (the root is 0)."
      " `fit` takes a Corpus or token lists and yields the topic tree (`node_parents`, `node_levels`), every "
      "node's words (`topic_word`, nodes x words) and every document's path (`doc_paths`).");
  def_init<PyHlda>(cls, kHldaInit, construct_hlda);
  def_fit<PyHlda>(cls, kHldaFit, fit_hlda_object);

  // The common members but num_topics, topic_names and the repr, which are HLDA's own: its
  // topics are the tree's nodes.
  def_common_members<PyHlda>(cls, kHldaInit, nullptr, {},
                             {.num_topics = false, .repr = false, .topic_names = false});
  def_property<PyHlda>(cls, "num_nodes", "int", "The number of nodes (topics) of the fitted tree. Available after fit.",
                       [](const PyHlda& s) { return s.fitted().topic_word.rows; });
  def_property<PyHlda>(cls, "topic_word", kNdF64,
                       "Word distribution of every node of the tree, nodes x words. Available after fit.",
                       [](const PyHlda& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyHlda>(cls, "node_levels", "list[int]",
                       "The depth of every node of the topic tree (0 for the root), in node-id order. Available after "
                       "fit.",
                       [](const PyHlda& s) { return int_list(s.fitted().node_levels); });
  def_property<PyHlda>(cls, "node_parents", "list[int]",
                       "The parent node id of every node (-1 for the root), in node-id order. Available after fit.",
                       [](const PyHlda& s) { return int_list(s.fitted().node_parents); });
  def_property<PyHlda>(cls, "doc_paths", "list[list[int]]",
                       "The tree path of every training document, root to leaf, as node ids. Available after fit.",
                       [](const PyHlda& s) {
                         nb::list out;
                         for (const auto& path : s.fitted().doc_paths) out.append(int_list(path));
                         return out;
                       });
  def_property<PyHlda>(cls, "leaves", "list[int]",
                       "The leaf node ids (nodes that are no node's parent). Available after fit.",
                       [](const PyHlda& s) { return leaf_ids(s.fitted()); });
  def_property<PyHlda>(cls, props::vocabulary,
                       [](const PyHlda& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property_rw<PyHlda>(
      cls, props::topic_names, [](const PyHlda& s) { return str_list(s.fitted().topic_names); },
      [](PyHlda& s, nb::handle value) {
        std::vector<std::string> given = to_string_list("names", value);
        const std::size_t n = s.state ? s.state->topic_word.rows : 0;
        if (given.size() != n)
          throw_value_error(fmt("topic_names must have length {} (num_nodes, got {})", n, given.size()));
        if (s.state) s.state->topic_names = std::move(given);
      });
  def_property<PyHlda>(cls, props::fit_history, [](const PyHlda& s) {
    s.fitted();  // no trace is kept, but only a fit says so
    return nb::list();
  });
  def_converged<PyHlda>(cls, [](const PyHlda& s) {
    s.fitted();
    return false;
  });
  def_self<PyHlda>(cls, "__repr__", [](const PyHlda& s) {
    if (s.is_fitted())
      return fmt("HLDA(depth={}, num_nodes={}, fitted=true)", s.settings.depth, s.state->topic_word.rows);
    return fmt("HLDA(depth={}, fitted=false)", s.settings.depth);
  });

  def_reader<PyHlda>(cls, kHldaTopWords, top_words);

  def_save<PyHlda>(cls, ModelKind::Hlda);
  def_load_split<PyHlda, HldaState>(cls, ModelKind::Hlda, hlda_fit_of);
  register_class(m, cls, "HLDA");
}

}  // namespace

void add_class_hlda(nb::module_& m) { add_hlda(m); }

}  // namespace hlda_binding

void add_class_hlda(nb::module_& m) { hlda_binding::add_class_hlda(m); }

}  // namespace merova::py
