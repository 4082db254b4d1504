// The members most model classes share, declared together: `seed`, `num_topics` and `settings`
// from the constructor's keyword table, `__repr__` from is_fitted(), `topic_names`, and
// `top_words` and `coherence` over the class's topic view.
//
//   def_common_members<PySage>(cls, kInit, average_view,
//                              {{"num_topics", [](const PySage& s) { return repr_value(s.settings.num_topics); }},
//                               {"num_groups", [](const PySage& s) { return repr_value(s.state ? s.state->num_groups : 0); }}},
//                              {.top_words = false});   // SAGE's top_words takes a group
#pragma once

#include <nanobind/nanobind.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/format.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fold_in.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace nb = nanobind;


// The parameter list of a member the frame declares for a class, "{class}.{method}" in its
// messages; kept for the life of the module.
const ParamList& member_params(nb::handle cls, const char* method, std::span<const char* const> names,
                               std::size_t required, std::size_t positional);

// A class's `__name__`, and "{class}.{method}".
std::string class_name(nb::handle cls);
std::string qualified_name(nb::handle cls, const char* method);

// One field of a repr: "name=value".
template <class Py>
struct ReprField {
  const char* name;
  std::string (*value)(const Py&);
};

// A value as a repr shows it (numbers as messages write them, bools as true/false).
template <class T>
std::string repr_value(const T& v) {
  return fmt("{}", v);
}

// __repr__: "{class}({name}={value}, ..., fitted={is_fitted()})".
template <class Py>
void def_repr(nb::class_<Py>& cls, std::initializer_list<ReprField<Py>> fields) {
  const std::string prefix = class_name(cls) + "(";
  def_self<Py>(cls, "__repr__", [prefix, list = std::vector<ReprField<Py>>(fields)](const Py& s) {
    std::string out = prefix;
    for (const ReprField<Py>& f : list) out += std::string(f.name) + "=" + f.value(s) + ", ";
    return out + "fitted=" + repr_value(s.is_fitted()) + ")";
  });
}

// Which of the common members a class takes from the bundle (the others it declares itself).
struct CommonMembers {
  bool seed = true;
  bool num_topics = true;
  bool settings = true;
  bool repr = true;         // a class whose repr shows fields only a fit has declares its own
  bool topic_names = true;
  bool top_words = true;
  bool coherence = true;
  std::size_t top_words_positional = 1;   // top_words(self, n=10, *, topic=None, weights=False)
  bool coherence_none_n_is_default = false;
};

// seed and num_topics as the constructor's table reports them, settings, __repr__ (`repr`'s
// fields, then fitted), topic_names (def_topic_names), top_words and coherence over `view(self)`
// (a TopicView; it raises "model is not fitted yet" for an unfitted object). A class whose
// top_words and coherence are its own (or that has none) passes nullptr for `view`.
template <class Py, class Given, class Settings, class View>
void def_common_members(nb::class_<Py>& cls, const KeywordTable<Given, Settings>& init, View view,
                        std::initializer_list<ReprField<Py>> repr, CommonMembers which = {}) {
  for (const SharedProperty& p : {props::seed, props::num_topics}) {
    if (!(std::string_view(p.name) == "seed" ? which.seed : which.num_topics)) continue;
    auto report = init.report_of(p.name);
    def_property<Py>(cls, p, [report](const Py& s) { return report(s.settings); });
  }
  if (which.settings)
    def_property<Py>(cls, props::settings, [&init](const Py& s) { return init.settings(s.settings); });
  if (which.repr) def_repr<Py>(cls, repr);
  // (A class whose state keeps no topic names declares its own.)
  if constexpr (requires(Py& s) {
                  s.state->topic_names;
                  { s.settings.num_topics } -> std::convertible_to<std::uint64_t>;
                })
    if (which.topic_names) def_topic_names<Py>(cls);
  if constexpr (!std::is_null_pointer_v<View>) {
    if (which.top_words) {
      static constexpr const char* kNames[] = {"n", "topic", "weights"};
      def_top_words<Py>(cls, member_params(cls, "top_words", kNames, 0, which.top_words_positional), view);
    }
    if (which.coherence) {
      static constexpr const char* kNames[] = {"n", "coherence_type", "texts"};
      def_coherence<Py>(cls, member_params(cls, "coherence", kNames, 0, 1), view, which.coherence_none_n_is_default);
    }
  }
}

// What the shared fold-in transform holds fixed: the topics of a view and the prior.
struct FoldInSource {
  TopicView topics;
  std::vector<double> alpha;
};

// transform(data, *, iters=100, burn_in=10, ...) of a table of the fold-in keywords
// (FoldInKeys{{"SAGE.transform", 1, doc}, {kFoldInData, kFoldInKeywords}}): the keywords
// convert (seed None is the settings' seed), then `source(self)` gives what is held fixed, then
// the documents are folded in against it. Topics without rows (a fit that found none) give every
// document an empty row.
template <class Py, class Source>
void def_fold_in_transform(nb::class_<Py>& cls, const FoldInKeys& table, Source source) {
  def_reader<Py>(
      cls, table.method(), table.params(),
      [&table, source](const Py& self, const BoundArgs& a) -> nb::object {
        const FoldInGiven given = table.convert(a);
        const FoldInOptions o = fold_in_options(given, self.settings.seed);
        const FoldInSource s = source(self);
        if (s.topics.topic_word->rows == 0)
          return to_numpy(Matrix(docs_to_vocab_ids(given.data, *s.topics.vocabulary).size(), 0));
        return gibbs_fold_in_transform(given.data, *s.topics.vocabulary, *s.topics.topic_word, s.alpha, o);
      },
      table.member_signature(kNdF64).c_str(), table.doc());
}

// The keywords of top_words(n=10, topic=None, weights=False) for a class whose top_words is its
// own: TopWordsKeys{{"DMR.top_words", 1, doc, kTopWordsType}, {kTopWordsKeywords}}.
struct TopWordsArgs {
  std::uint64_t n;
  std::optional<std::uint64_t> topic;
  bool weights;
};
using TopWordsKeys = KeywordTable<TopWordsArgs, TopWordsArgs>;
inline constexpr TopWordsKeys::Entry kTopWordsKeywords[] = {
    {"n", "10", TopWordsKeys::set<&TopWordsArgs::n, to_u64>, nullptr},
    {"topic", "None", TopWordsKeys::set_opt<&TopWordsArgs::topic, to_u64>, nullptr},
    {"weights", "False", TopWordsKeys::set<&TopWordsArgs::weights, to_bool>, nullptr}};

// The keywords of coherence(n=10, *, coherence_type="u_mass", texts=None) for a class whose
// coherence is its own: CoherenceKeys{{"S3.coherence", 1, doc, kNdF64}, {kCoherenceKeywords}}.
using CoherenceKeys = KeywordTable<CoherenceArgs, CoherenceArgs>;
inline constexpr CoherenceKeys::Entry kCoherenceKeywords[] = {
    {"n", "10", CoherenceKeys::set<&CoherenceArgs::n, to_coherence_n>, nullptr},
    {"coherence_type", "'u_mass'", CoherenceKeys::set<&CoherenceArgs::coherence_type, to_string>, nullptr},
    {"texts", "None", CoherenceKeys::keep<&CoherenceArgs::texts>, nullptr}};

}  // namespace merova::py
