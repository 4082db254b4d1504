// The Wordfish class: authors scaled on one latent axis from their word counts. Settings
// checked by the constructor, fit from documents with author, control and anchor labels (the
// interpreter lock released around the Newton iterations), the read surface of the fit, and
// model files that also keep unfitted objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/format.hpp"
#include "core/inspect/top_words.hpp"
#include "core/modelfile/archive.hpp"
#include "models/text_scaling/scaling_state.hpp"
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
#include "python/text_scaling/text_scaling.hpp"

namespace merova::py {

namespace wordfish_binding {
namespace {

// Turns labelled token documents into integer-coded counts, estimates a one-axis scaling from them
// and exposes the stored result to Python. Keyword tables convert the arguments; prepare then
// groups documents into authors, codes the control levels, counts words and resolves anchors, and
// fit hands this to the estimator and moves the names into the new state. Positions are the shared
// contract: an author, word or level index means the same entry in the input and in the name
// lists. The readers start from the fitted state, so they belong after fit.
struct PyWordfish : ModelObject<WordfishSettings, WordfishState> {};

using WordfishKeys = KeywordTable<WordfishSettings, WordfishSettings>;
// One table drives the constructor's signature text, its argument parsing and the common members,
// so a setting added here reaches all three. The defaults are written as Python source text, not
// as C++ values.
const WordfishKeys kInit{
    "Wordfish",
    0,
    {
        {"beta_prior_sd", "3.0", WordfishKeys::set<&WordfishSettings::beta_prior_sd, to_f64>, WordfishKeys::report<&WordfishSettings::beta_prior_sd>},
        {"theta_prior_sd", "1.0", WordfishKeys::set<&WordfishSettings::theta_prior_sd, to_f64>, WordfishKeys::report<&WordfishSettings::theta_prior_sd>},
        {"min_count", "1", WordfishKeys::set<&WordfishSettings::min_count, to_u64>, WordfishKeys::report<&WordfishSettings::min_count>},
        {"convergence_tol", "1e-6", WordfishKeys::set<&WordfishSettings::convergence_tol, to_f64>, WordfishKeys::report<&WordfishSettings::convergence_tol>},
        {"seed", "13", WordfishKeys::set<&WordfishSettings::seed, to_u64>, WordfishKeys::report<&WordfishSettings::seed>},
    }};
// Converted and checked input, ready to run.
struct Prepared {
  // Integer-coded data and the numeric settings, which is all the estimator is given.
  WordfishInput input;
  // Kept beside the input because the estimator works on indices alone; entry i of author_names
  // labels author i of input.rows, and fit moves all three lists into the state.
  std::vector<std::string> author_names, vocabulary, control_names;
};
// The arguments of fit: the documents, then the pooled counts checked, then the progress
// reporter.
struct WordfishFitArgs : ScalingFitArgs {
  Prepared prepared;
  PyProgress progress;
};
using WordfishFitKeys = KeywordTable<WordfishFitArgs, WordfishFitArgs, PyWordfish>;
// Declared ahead of its body because prepared_of, which calls it, is a template argument of the
// table below.
Prepared prepare(const PyWordfish& self, ScalingFitArgs& given);
// Adapter that gives the derived entry the signature it takes while prepare itself sees just the
// base arguments.
Prepared prepared_of(const PyWordfish& self, WordfishFitArgs& a) { return prepare(self, a); }
constexpr WordfishFitKeys::Entry kFitHead[] = {
    kScalingData<WordfishFitKeys>,
    {"group", "None", WordfishFitKeys::set_opt<&ScalingFitArgs::group, to_string_list>, nullptr},
    {"control", "None", WordfishFitKeys::set_opt<&ScalingFitArgs::control, to_string_list>, nullptr}};
// The numbers set the order of the steps, not their place in the list: the counts are prepared at
// 3 and the reporter is made at 4, so bad data raises before a reporter exists.
constexpr WordfishFitKeys::Entry kFitTail[] = {WordfishFitKeys::progress<&WordfishFitArgs::progress>(4),
                                               WordfishFitKeys::derived<&WordfishFitArgs::prepared, prepared_of>(3)};
const WordfishFitKeys kFit{{"Wordfish.fit", 1,
                           "Scale the authors of a Corpus or of token lists (documents pooled by their `group` "
                           "label, each document its own author without one) on one latent axis; returns self."
                           MEROVA_DOC_ROWS_FOLLOW_CORPUS},
                          {kFitHead, kAnchorsItersTol<WordfishFitKeys>, kFitTail}};
struct CountArgs {
  std::uint64_t n;
};
using CountKeys = KeywordTable<CountArgs, CountArgs>;
const CountKeys kDiscriminating{
    {"Wordfish.discriminating_words", 1,
     "The n words of largest and of most negative discrimination: (positive, negative), each a list of (word, "
     "beta).",
     "tuple[list[tuple[str, float]], list[tuple[str, float]]]"},
    {{"n", "10", CountKeys::set<&CountArgs::n, to_u64>, nullptr}}};

WordfishSettings construct(WordfishSettings& s) { return checked_wordfish_settings(s);
}

// Resolves authors first, since control levels, pooled rows and anchors are all expressed in
// author indices. Each check raises before the estimator starts, and the result is built in a
// local, so a failure leaves self as it was.
Prepared prepare(const PyWordfish& self, ScalingFitArgs& given) {
  const auto& group = given.group;
  const auto& control = given.control;

  NamedDocuments& data = given.documents;
  const std::size_t num_docs = data.docs.size();
  Prepared p;
  // With group labels a, b, a the third document shares the author index of the first, giving 2
  // authors for 3 documents; without group there is one author per document.
  LabelIndex authors = document_authors(group, data.names);
  p.author_names = std::move(authors.names);
  const std::vector<std::uint64_t> author_of = std::move(authors.index);
  PyProgress interrupts;  // the labels and counts of a large corpus stay stoppable
  const std::size_t n = p.author_names.size();
  // A position has meaning relative to other authors, so a single one cannot be scaled.
  if (n < 2) throw_value_error("Wordfish needs at least 2 authors/documents to scale");
  WordfishInput& in = p.input;
  // The state without control: one level, numbered 0, shared by all authors.
  in.author_level.assign(n, 0);
  in.num_levels = 1;
  if (control) {
    if (control->size() != num_docs)
      throw_value_error(fmt("control must have length num_docs ({}), got {}", num_docs, control->size()));
    LabelIndex levels = index_labels(*control, &interrupts);
    // A separate flag is needed because 0 is both the initial value of author_level and a valid
    // level, so the value cannot tell whether an author has been met.
    std::vector<bool> seen(n, false);
    for (std::size_t d = 0; d < num_docs; ++d) {
      // The first document of an author fixes its level and later ones must agree. With authors 0,
      // 1, 0, levels 0, 1, 0 pass, while levels 0, 1, 1 raise at the third document because author
      // 0 already holds level 0.
      const std::uint64_t i = author_of[d], level = levels.index[d];
      if (!seen[i]) {
        seen[i] = true;
        in.author_level[i] = level;
      } else if (in.author_level[i] != level) {
        throw_value_error("control must be constant within each author group");
      }
    }
    p.control_names = std::move(levels.names);
    // Counted from the moved-to list; levels.names has just been emptied by the move.
    in.num_levels = p.control_names.size();
  }
  // Pruning by min_count comes before pooling, so the rows are built against the surviving words.
  ScalingVocabulary vocab = count_vocabulary(data.docs, self.settings.min_count, &interrupts);
  if (vocab.words.size() < 2) throw_value_error("vocabulary has fewer than 2 words after min_count pruning");
  in.rows = pooled_word_counts(data.docs, author_of, n, vocab, &interrupts);
  // Must be read before vocab.words is moved into p.vocabulary below.
  in.num_words = vocab.words.size();
  // Anchors are looked up among the author names, which makes the grouping above a precondition.
  in.anchors = sorted_anchors(given.anchors, p.author_names, new_anchor_author_error);
  in.iters = given.iters.value_or(100);
  // A tolerance given to fit overrides the constructor's for this call; the stored settings stay
  // unchanged.
  in.convergence_tol = given.convergence_tol.value_or(self.settings.convergence_tol);
  in.beta_prior_sd = self.settings.beta_prior_sd;
  in.theta_prior_sd = self.settings.theta_prior_sd;
  p.vocabulary = std::move(vocab.words);
  return p;
}

// Preparation has already run as an argument step, so what remains is the estimate and the
// assembly of the state.
WordfishState fit(PyWordfish& self, WordfishFitArgs& a) {
  Prepared& p = a.prepared;
  PyProgress& progress = a.progress;
  // A braced initialiser is evaluated left to right, so the estimate finishes before the name
  // lists are moved out. The lambda runs without the interpreter lock and therefore touches plain
  // C++ data and the reporter, no Python objects.
  return WordfishState{without_gil([&] { return estimate_wordfish(p.input, progress); }), self.settings, true,
                       std::move(p.author_names), std::move(p.vocabulary), std::move(p.control_names), true, {}};
}

// (word, beta) pairs of the given word ids.
nb::list word_pairs(const WordfishState& f, const std::vector<std::uint32_t>& ids) {
  nb::list out;
  // The vocabulary lookup is bounds-checked and beta is not; callers pass ids ranked over beta,
  // which keeps the second in range.
  for (std::uint32_t id : ids) out.append(nb::make_tuple(py_str(f.vocabulary.at(id)), f.beta[id]));
  return out;
}

// Ranks all words once and reads the order from both ends.
nb::object discriminating_words(const PyWordfish& self, const CountArgs& a) {
  const std::uint64_t n = a.n;
  const WordfishState& f = self.fitted();
  const std::size_t v = f.beta.size();
  // The state can come from a model file, so the two lengths are compared before word ids index
  // the vocabulary.
  if (f.vocabulary.size() < v) throw_value_error("the fit holds more words than its vocabulary");
  const std::vector<std::uint32_t> order = rank_words(f.beta.data(), v, v);
  // The minimum is taken in 64 bits before narrowing; n = 10 with 4 words gives k = 4.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, v));
  const std::vector<std::uint32_t> positive(order.begin(), order.begin() + k);
  // The lists are cut by rank, not by sign. For betas 0.5, -2, 1 the order is 2, 0, 1, so n = 2
  // gives ids 2, 0 and ids 1, 0: word 0 is in both once 2k exceeds the word count.
  const std::vector<std::uint32_t> negative(order.rbegin(), order.rbegin() + k);
  return nb::make_tuple(word_pairs(f, positive), word_pairs(f, negative));
}

}  // namespace

void add_class_wordfish(nb::module_& m) {
  auto cls = model_class<PyWordfish>(
      m, "Wordfish",
      kInit.signature(),
      "Wordfish: Poisson scaling of authors on one latent axis from their word counts, each word with its own "
      "intercept and discrimination. `fit` takes a Corpus or token lists, with an optional `group` label per "
      "document (documents pooled by author), an optional `control` grouping and `anchors` that fix the "
      "direction of the axis, and yields `author_positions` (with standard errors), `word_discrimination` and "
      "`word_intercept`.");
  def_init<PyWordfish>(cls, kInit, construct);
  def_fit<PyWordfish>(cls, kFit, fit);

  // num_topics is switched off because the model has one axis and no topics.
  def_common_members<PyWordfish>(cls, kInit, nullptr, {}, {.num_topics = false});
  def_property<PyWordfish>(cls, props::num_authors, [](const PyWordfish& s) { return s.fitted().num_authors; });
  def_property<PyWordfish>(cls, "author_positions", kNdF64,
                           "The fitted position of every author, authors x 1. Available after fit.",
                           [](const PyWordfish& s) { return column_array(s.fitted().theta); });
  // Computed from the state at each read rather than stored, so keep the result when it is needed
  // repeatedly.
  def_property<PyWordfish>(cls, "position_se", kNdF64,
                           "Standard error of every author's position, one value per author. Available after fit.",
                           [](const PyWordfish& s) { return to_numpy(wordfish_position_se(s.fitted())); });
  def_property<PyWordfish>(cls, props::author_names,
                           [](const PyWordfish& s) { return str_list(s.fitted().author_names); });
  def_property<PyWordfish>(cls, "word_discrimination", kNdF64,
                           "How strongly every word's rate moves with position (beta), one value per word. Available "
                           "after fit.",
                           [](const PyWordfish& s) { return to_numpy(s.fitted().beta); });
  def_property<PyWordfish>(cls, "word_intercept", kNdF64,
                           "The fixed effect of every word (psi), one value per word. Available after fit.",
                           [](const PyWordfish& s) { return to_numpy(s.fitted().psi); });
  def_property<PyWordfish>(cls, props::vocabulary,
                           [](const PyWordfish& s) { return str_list(s.fitted().vocabulary); });
  def_property<PyWordfish>(cls, props::log_likelihood,
                           [](const PyWordfish& s) { return s.fitted().log_likelihood; });
  def_property<PyWordfish>(cls, props::fit_history,
                           [](const PyWordfish& s) { return numbered_history(s.fitted().ll_trace); });
  def_converged<PyWordfish>(cls, [](const PyWordfish& s) { return nb::bool_(s.fitted().converged); });
  def_property<PyWordfish>(cls, props::iters_run, [](const PyWordfish& s) { return s.fitted().iters_run; });
  // Without control the list is empty although the estimator was given one level, so its length is
  // not the level count.
  def_property<PyWordfish>(cls, "control_names", "list[str]",
                           "The levels of the control grouping of the fit ([] without control=). Available after fit.",
                           [](const PyWordfish& s) { return str_list(s.fitted().control_names); });
  def_property<PyWordfish>(cls, "control_word_offsets", kNdF64,
                           "The word offsets of every control level, levels x words. Available after fit.",
                           [](const PyWordfish& s) { return rows_array(s.fitted().delta); });
  def_reader<PyWordfish>(cls, kDiscriminating, discriminating_words);

  def_save_any<PyWordfish>(cls, ModelKind::Wordfish);
  def_load_whole<PyWordfish, WordfishState>(cls, ModelKind::Wordfish, wordfish_fit_of);

  register_class(m, cls, "Wordfish");
}

}  // namespace wordfish_binding

// Entry point for the module; the nested namespace keeps general names such as fit and kInit out
// of merova::py.
void add_class_wordfish(nb::module_& m) { wordfish_binding::add_class_wordfish(m); }

}  // namespace merova::py
