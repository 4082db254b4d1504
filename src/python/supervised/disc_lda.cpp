// The DiscLDA class: one block of topics per document class beside a shared block. The
// constructor checks the settings and the class prior, fit converts the documents and labels
// and runs the restricted sampler with the interpreter lock released, predict / predict_proba /
// transform classify new documents, the properties and block queries read the fitted record,
// and save/load use the model file of kind 40.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/lookup.hpp"
#include "core/modelfile/archive.hpp"
#include "models/supervised/disc_lda.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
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
#include "python/frame/topics.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace disc_lda_binding {
namespace {

// State: the whole fitted record, saved as it is.
struct PyDisc : ModelObject<DiscLdaSettings, DiscLdaState> {};

// The constructor's keywords as converted, before the checks.
struct DiscGiven : DiscLdaSettings {
  // A nanobind handle is a borrowed pointer that owns no reference, so it may be read only while
  // the constructor call keeps its arguments alive. construct turns it into plain settings before
  // it returns.
  nb::handle class_prior_arg;  // parsed after the seed is converted
};
using DiscKeys = KeywordTable<DiscGiven, DiscLdaSettings>;
// Each row pairs a converter that writes into DiscGiven with a reporter that reads the checked
// DiscLdaSettings. A nullptr default marks a keyword without one. alpha is kept unset when None is
// given, and fit_plan picks the number then. class_prior has its own lambdas because its argument
// stays a raw handle until construct parses it.
const DiscKeys kInit{
    "DiscLDA",
    2,
    {
        {"k_class", nullptr, DiscKeys::set<&DiscGiven::k_class, to_u64>, DiscKeys::report<&DiscLdaSettings::k_class>},
        {"k_shared", nullptr, DiscKeys::set<&DiscGiven::k_shared, to_u64>, DiscKeys::report<&DiscLdaSettings::k_shared>},
        {"alpha", "None", DiscKeys::set_opt<&DiscGiven::alpha, to_f64>, DiscKeys::report<&DiscLdaSettings::alpha>},
        {"beta", "0.01", DiscKeys::set<&DiscGiven::beta, to_f64>, DiscKeys::report<&DiscLdaSettings::beta>},
        {"iters", "1000", DiscKeys::set<&DiscGiven::iters, to_u64>, DiscKeys::report<&DiscLdaSettings::iters>},
        {"infer_sweeps", "100", DiscKeys::set<&DiscGiven::infer_sweeps, to_u64>,
         DiscKeys::report<&DiscLdaSettings::infer_sweeps>},
        {"class_prior", "None", [](DiscGiven& g, std::string_view, nb::handle h) { g.class_prior_arg = h; },
         [](const DiscLdaSettings& s) -> nb::object {
           // Custom weights are reported as the list itself, not as the mode name:
           // parse_class_prior refuses the text "custom", so the name could not be passed back to
           // the constructor. Both conditions are tested because the weights are optional.
           if (s.class_prior == "custom" && s.class_prior_weights) {
             nb::list w;
             for (double x : *s.class_prior_weights) w.append(nb::float_(x));
             return w;
           }
           return py_str(s.class_prior);
         }},
        {"seed", "13", DiscKeys::set<&DiscGiven::seed, to_u64>, DiscKeys::report<&DiscLdaSettings::seed>},
    }};
// One class label per document: all str, or all integers written in decimal.
std::vector<std::string> to_class_labels(std::string_view, nb::handle y) {
  // The success path returns from inside the try block. The failures that mean bad input fall
  // through to the single message at the end, whichever item caused them.
  try {
    return parse_groups(y);
  } catch (nb::python_error& e) {
    // Called before the fall-through so that an interrupt during the conversion is not reported as
    // a bad label list.
    pass_interrupts(e);
  } catch (Error& e) {
    // Only the two kinds that describe a bad argument are reworded; an error of another kind is
    // rethrown unchanged.
    if (e.kind() != ErrorKind::ValueError && e.kind() != ErrorKind::TypeError) throw;
  }
  throw_value_error("y must be a sequence of class labels (str or int), one per document");
}

// What a fit's checked inputs give: the classes in byte order, each document's class, the
// class counts and prior, the options and the topic count.
struct DiscFitPlan {
  // The position of a name here is the class number used by doc_class, counts, log_prior and the
  // topic blocks, so this order must not change once the other fields are filled.
  std::vector<std::string> classes;
  // Parallel to the documents of the corpus: entry i is the class number of document i.
  std::vector<std::uint32_t> doc_class;
  std::vector<std::uint64_t> counts;
  // Kept as logarithms, one per class; the class_prior property applies exp before showing them.
  std::vector<double> log_prior;
  DiscLdaFitOptions options;
  std::uint64_t num_topics = 0;
};

// The arguments of fit as converted: `iters`, then the labels, then the documents, then the
// plan of the fit (the labels checked against the documents and the settings), then the
// progress reporter.
struct DiscFitArgs {
  // fit moves the corpus into the fitted record, so these arguments serve for one fit only.
  Corpus corpus;
  std::vector<std::string> labels;
  // Empty when the caller gave no iters; fit_plan then takes the constructor's value.
  std::optional<std::uint64_t> iters;
  DiscFitPlan plan;
  PyProgress progress;
};
using FitKeys = KeywordTable<DiscFitArgs, DiscFitArgs, PyDisc>;
// Declared ahead of its body because the table below needs its address.
DiscFitPlan fit_plan(const PyDisc& self, const DiscFitArgs& a);
// The trailing numbers rank the conversions: iters has none and goes first, then y (1), data (2),
// the plan (3) and progress (4). Bad labels are therefore reported before the documents are read,
// and fit_plan may rely on corpus, labels and iters being filled.
const FitKeys kFit{
    {"DiscLDA.fit", 2,
     "Fit on a Corpus or a list of token lists with one class label (str or int) per document; returns "
     "self." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&DiscFitArgs::corpus, corpus_of>("data", nullptr, 2),
     {"y", nullptr, FitKeys::set<&DiscFitArgs::labels, to_class_labels>, nullptr, 1},
     {"iters", "None", FitKeys::set_opt<&DiscFitArgs::iters, to_u64>, nullptr},
     FitKeys::progress<&DiscFitArgs::progress>(4),
     FitKeys::derived<&DiscFitArgs::plan, fit_plan>(3)}};
// The documents of the classifying readers, read once the fit is checked.
struct DataArgs {
  // One list of word ids per document; an id is a position in the fitted vocabulary and so a
  // column of topic_word.
  std::vector<std::vector<std::uint32_t>> docs;
};
using DataKeys = KeywordTable<DataArgs, DataArgs, PyDisc>;
// The ids have to come from the vocabulary of the fitted record, because classify sets them
// against that record's topic_word. This is why the converter takes self and not just the
// argument.
std::vector<std::vector<std::uint32_t>> classified_docs(const PyDisc& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids_exact(data, self.fitted().corpus->vocabulary);
}
// One entry shared by predict, predict_proba and transform, so the three read their documents in
// the same way.
constexpr DataKeys::Entry kData[] = {DataKeys::at<&DataArgs::docs, classified_docs>("data", nullptr)};
const DataKeys kPredict{
    {"DiscLDA.predict", 1, "The most probable class of every new document (tokens looked up exactly).", "list[str]"},
    {kData}};
const DataKeys kPredictProba{
    {"DiscLDA.predict_proba", 1, "Class posterior of every new document, columns in the order of `classes`.", kNdF64},
    {kData}};
const DataKeys kTransform{
    {"DiscLDA.transform", 1, "Topic proportions of every new document, averaged over the class posterior.", kNdF64},
    {kData}};
// The keywords of the block readers as converted.
struct BlockGiven {
  std::string label;
  std::uint64_t n;
};
using BlockKeys = KeywordTable<BlockGiven, BlockGiven>;
// The entries for n and label are kept apart so that the block readers can combine them:
// class_topics takes label and then n, shared_topics only n, and class_topic_ids only label.
constexpr BlockKeys::Entry kTopN[] = {{"n", "10", BlockKeys::set<&BlockGiven::n, to_u64>, nullptr}};
constexpr BlockKeys::Entry kLabel[] = {{"label", nullptr, BlockKeys::set<&BlockGiven::label, to_string>, nullptr}};
constexpr const char* kTopicLists = "list[list[tuple[str, float]]]";
const BlockKeys kClassTopics{
    {"DiscLDA.class_topics", 2, "The (word, weight) lists of the topics of class `label`.", kTopicLists},
    {kLabel, kTopN}};
const BlockKeys kSharedTopics{
    {"DiscLDA.shared_topics", 1, "The (word, weight) lists of the shared topics.", kTopicLists}, {kTopN}};
const BlockKeys kClassTopicIds{
    {"DiscLDA.class_topic_ids", 1, "The topic indices of class `label`.", "list[int]"}, {kLabel}};
// (A method without arguments: nanobind checks its call, the table states its signature.)
const MethodKeys kSharedTopicIds{
    {"DiscLDA.shared_topic_ids", 0,
     "The topic indices of the k_shared topics every class shares (after the class blocks); available after fit.",
     "list[int]"},
    std::initializer_list<MethodKeys::Entry>{}};

// One text for both refusals in parse_class_prior, the empty list and the weight out of range.
constexpr const char* kWeightsError = "class_prior weights must be non-empty, finite, and > 0";

// Fills the mode and, for custom weights, the weights. None gives "empirical", the string
// "uniform" gives that mode, and [1, 3] gives "custom" with weights 1.0 and 3.0. The number of
// weights cannot be compared with the number of classes here, since the classes are known only at
// fit.
void parse_class_prior(nb::handle value, DiscLdaSettings& s) {
  // Set first, so that an absent argument and None both return with the default mode.
  s.class_prior = "empirical";
  if (!value.is_valid() || value.is_none()) return;
  // Strings are handled before the list conversion because a Python str is itself iterable.
  // Without this branch a misspelt mode would be treated as a list of weights and get a message
  // about floats.
  if (PyUnicode_Check(value.ptr())) {
    const std::string mode = to_string("class_prior", value);
    if (mode != "empirical" && mode != "uniform")
      throw_value_error(fmt("class_prior must be \"empirical\", \"uniform\", or a sequence of per-class weights, got {}",
                            quote_escaped(mode)));
    s.class_prior = mode;
    return;
  }
  std::vector<double> w = extract_or([&] { return to_f64_list("class_prior", value); },
                                     "class_prior must be \"empirical\", \"uniform\", or a sequence of floats");
  if (w.empty()) throw_value_error(kWeightsError);
  // The condition is negated as a whole so that NaN is refused along with infinities, zeros and
  // negative numbers. A zero weight could not be used later, because the prior is kept as
  // logarithms.
  for (double x : w)
    if (!(std::isfinite(x) && x > 0.0)) throw_value_error(kWeightsError);
  // The mode and the weights are set together, after the checks have passed; the reporter in kInit
  // expects to find both for a custom prior.
  s.class_prior = "custom";
  s.class_prior_weights = std::move(w);
}

DiscLdaSettings construct(DiscGiven& g) {
  // Copies only the settings part of g. The borrowed handle stays behind, so nothing in the result
  // depends on the lifetime of the Python arguments.
  DiscLdaSettings s = g;
  // Parsed before the general check, so a bad class_prior is reported ahead of anything
  // checked_disc_lda_settings refuses.
  parse_class_prior(g.class_prior_arg, s);
  return checked_disc_lda_settings(s);
}

// Rebuilds the layout from the record alone, taking the class count from the stored names.
// classify therefore needs nothing left over from the fit call.
DiscLdaLayout layout_of(const DiscLdaState& s) { return {s.classes.size(), s.settings.k_class, s.settings.k_shared}; }

// Turns the labels into class numbers and settles the options before any sampling. The order of
// the checks decides which error a caller sees first: label count, number of classes, vocabulary
// size, then iters. It only reads the object, so a refusal here changes nothing in it.
DiscFitPlan fit_plan(const PyDisc& self, const DiscFitArgs& a) {
  const std::optional<std::uint64_t>& iters_arg = a.iters;
  const std::vector<std::string>& labels = a.labels;
  const Corpus& corpus = a.corpus;
  const std::size_t d = corpus.docs.size();
  // The loop below reads labels[i] for every document i, so the lengths must match exactly.
  if (labels.size() != d) throw_value_error(fmt("y has {} labels but there are {} documents", labels.size(), d));

  PyProgress interrupts;  // many labels stay stoppable (the lock is held)
  PollBudget polls(interrupts);
  std::set<std::string> distinct;  // byte order: "10" before "2"
  for (const std::string& label : labels) {
    polls.spend(64);
    distinct.insert(label);
  }
  // Labels b, a, b give the classes a and b, then doc_class 1, 0, 1 and counts 1, 2. The numbering
  // follows the sorted names and does not depend on the order of the documents.
  std::vector<std::string> classes(distinct.begin(), distinct.end());
  if (classes.size() < 2) throw_value_error("need at least 2 distinct classes");
  std::map<std::string, std::uint32_t> index;
  for (std::size_t c = 0; c < classes.size(); ++c) index.emplace(classes[c], static_cast<std::uint32_t>(c));
  std::vector<std::uint32_t> doc_class(d);
  for (std::size_t i = 0; i < d; ++i) {
    polls.spend(64);
    // at cannot fail here, because each label was put into the set that the index was built from.
    doc_class[i] = index.at(labels[i]);
  }

  const DiscLdaSettings& s = self.settings;
  // An empty result and a vocabulary smaller than K share one message, and the empty case is
  // tested first so that *k is read only when it holds a value. With 3 classes, k_class 2 and
  // k_shared 4, K is 3 * 2 + 4 = 10, so at least 10 words are needed.
  const auto k = disc_lda_num_topics(classes.size(), s.k_class, s.k_shared);
  if (!k || corpus.vocabulary.size() < *k)
    throw_value_error("vocabulary must have at least num_classes*k_class + k_shared words");
  DiscLdaFitOptions o;
  // An iters given to fit replaces the constructor's value for this run only; the settings are not
  // written. The zero check that follows covers both sources.
  o.iters = iters_arg ? *iters_arg : s.iters;
  if (o.iters == 0) throw_value_error("iters must be > 0");
  // An unset alpha becomes 0.1 here. fit stores the resolved number as fit_alpha, so that
  // classification uses the value the sampler used.
  o.alpha = s.alpha ? *s.alpha : 0.1;
  o.beta = s.beta;
  o.seed = s.seed;
  // Every class ends with a count of at least 1, since the classes were collected from these same
  // labels, and the counts add up to the number of documents.
  std::vector<std::uint64_t> counts(classes.size(), 0);
  for (std::uint32_t c : doc_class) ++counts[c];
  // Must follow the counting loop, because the finished counts are one of its inputs.
  std::vector<double> log_prior = disc_lda_log_prior(s.class_prior, s.class_prior_weights, counts);
  return DiscFitPlan{std::move(classes), std::move(doc_class), std::move(counts), std::move(log_prior), o, *k};
}

// Builds the new record in a separate object and only reads self. If the sampler throws or is
// interrupted, this function has not touched any earlier fit.
DiscLdaState fit(PyDisc& self, DiscFitArgs& a) {
  Corpus& corpus = a.corpus;
  const DiscLdaSettings& s = self.settings;
  DiscFitPlan& plan = a.plan;
  std::vector<std::string>& classes = plan.classes;
  const std::vector<std::uint32_t>& doc_class = plan.doc_class;
  const DiscLdaFitOptions& o = plan.options;
  PyProgress& progress = a.progress;

  // Takes the class count while the names are still in the plan; they are moved out further down.
  const DiscLdaLayout layout{classes.size(), s.k_class, s.k_shared};
  // The interpreter lock is released for the whole run, so the lambda works on converted C++ data
  // and not on Python objects. The corpus and doc_class are captured by reference and must stay in
  // place until it returns.
  DiscLdaEstimates e = without_gil([&] { return fit_disc_lda(corpus, doc_class, layout, o, progress); });
  DiscLdaState out;
  // The record carries its own copy of the settings: layout_of, classify and the block helpers
  // read k_class, k_shared, infer_sweeps and seed from there.
  out.settings = s;
  out.fitted = true;
  // Has to come before the next line, which moves the class names away.
  out.topic_names = disc_lda_topic_names(classes, s.k_class, s.k_shared);
  out.classes = std::move(classes);
  // Read before the corpus is moved into the record; afterwards the local corpus may no longer
  // hold its vocabulary.
  out.vocab_size = corpus.vocabulary.size();
  out.corpus = std::move(corpus);
  out.fit_alpha = o.alpha;
  out.num_topics = plan.num_topics;
  out.topic_word = std::move(e.topic_word);
  out.doc_topic = std::move(e.doc_topic);
  out.class_counts = std::move(plan.counts);
  out.log_class_prior = std::move(plan.log_prior);
  return out;
}

// Load checks guarantee the corpus, the topics and K of a fitted record.
TopicView topic_view(const PyDisc& self) {
  // The view holds pointers into the fitted record and copies nothing, so it must not outlive that
  // record, for example across another fit.
  const DiscLdaState& s = self.fitted();
  return TopicView{&*s.topic_word, &s.corpus->vocabulary, static_cast<std::size_t>(*s.num_topics), &*s.corpus};
}

// The common path of predict, predict_proba and transform; each call classifies the documents anew
// and then uses one part of the predictions.
std::vector<DiscLdaPrediction> classify(const PyDisc& self, const DataArgs& a) {
  const DiscLdaState& s = self.fitted();
  const auto& docs = a.docs;
  // Uses the alpha stored by the fit, because the one in the settings may be unset.
  const DiscLdaModelView view = disc_lda_model_view(*s.topic_word, *s.log_class_prior, layout_of(s), *s.fit_alpha);
  return without_gil([&] {
    // No reporter from the caller takes part here; this one is passed so that a long
    // classification can still be interrupted.
    PyProgress interrupts;
    // The sweep count and the seed come from the record's settings, so repeated calls on the same
    // documents start from the same seed.
    return classify_disc_lda(docs, view, s.settings.infer_sweeps, s.settings.seed, interrupts);
  });
}

// The rows of each prediction (posterior or mixture) as a 2-D array; (0, 0) for no documents.
template <class Get>
nb::object stack(const std::vector<DiscLdaPrediction>& p, Get get) {
  // Must come first, because the width of the matrix is read from the first prediction.
  if (p.empty()) return to_numpy(Matrix());
  Matrix m(p.size(), get(p[0]).size());
  // get has to return a reference, as the lambdas below do with const auto&. If it returned a
  // copy, begin and end would belong to two different temporaries. The copy also relies on every
  // row being as long as the first.
  for (std::size_t i = 0; i < p.size(); ++i) std::copy(get(p[i]).begin(), get(p[i]).end(), m.row(i).begin());
  return to_numpy(std::move(m));
}

// Compares the label text exactly and returns the class number that class_block expects. The error
// lists the known classes so that a caller can see how the labels were stored.
std::uint64_t class_index_of(const DiscLdaState& s, const std::string& label) {
  for (std::size_t c = 0; c < s.classes.size(); ++c)
    if (s.classes[c] == label) return c;
  throw_value_error(fmt("unknown class {}; known classes: {}", quote_escaped(label), quoted_list(s.classes)));
}

// The class blocks lie one after another from topic 0, k_class topics each: with k_class 2, class
// 1 owns topics 2 and 3. The caller must pass a valid class number, as no check is made here.
std::vector<std::uint64_t> class_block(const DiscLdaState& s, std::uint64_t c) {
  std::vector<std::uint64_t> ids;
  const std::uint64_t k_class = s.settings.k_class;
  for (std::uint64_t j = 0; j < k_class; ++j) ids.push_back(c * k_class + j);
  return ids;
}

// The shared topics start right after the last class block. With 3 classes, k_class 2 and k_shared
// 4 they are topics 6 to 9; with k_shared 0 the list is empty.
std::vector<std::uint64_t> shared_block(const DiscLdaState& s) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t j = 0; j < s.settings.k_shared; ++j) ids.push_back(s.classes.size() * s.settings.k_class + j);
  return ids;
}

// Copies the chosen rows into a smaller matrix so that the general top-words code can treat them
// as a complete set of topics. Entry i of the result belongs to topic ids[i], so positions count
// from 0 within the block.
nb::object topic_set_top_words(const DiscLdaState& s, const std::vector<std::uint64_t>& ids, std::uint64_t n) {
  Matrix m(ids.size(), s.topic_word->cols);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto row = s.topic_word->row(ids[i]);
    std::copy(row.begin(), row.end(), m.row(i).begin());
  }
  return top_words_result(m, s.corpus->vocabulary, ids.size(), n, std::nullopt, true);
}

nb::list int_list(const std::vector<std::uint64_t>& v) {
  nb::list out;
  for (std::uint64_t x : v) out.append(nb::int_(x));
  return out;
}

}  // namespace

void add_class_disc_lda(nb::module_& m) {
  auto cls = model_class<PyDisc>(
      m, "DiscLDA",
      kInit.signature(),
      "DiscLDA: labelled documents, with one block of `k_class` topics per class beside `k_shared` topics shared by "
      "all classes; a document of class c draws its words from the block of c and the shared block. `predict` and "
      "`predict_proba` classify new documents, `transform` maps them into the topic space."
      " `fit` takes a Corpus or token lists with one class label per document and yields `topic_word` (class "
      "blocks, then shared topics), `doc_topic` and the classes (`classes`, `class_prior`).");
  def_init<PyDisc>(cls, kInit, construct);
  def_fit<PyDisc>(cls, kFit, fit);

  // ---- classification ----
  def_reader<PyDisc>(cls, kPredict, [](const PyDisc& self, const DataArgs& a) -> nb::object {
    // Classification is finished before the Python list is built, so the loop below only picks and
    // appends names with the lock held again.
    const auto p = classify(self, a);
    const auto& classes = self.fitted().classes;
    nb::list out;
    for (const auto& doc : p) {
      std::size_t best = 0;  // the last of equal maxima wins
      // For a posterior of 0.4, 0.2, 0.4 the second value loses and the third ties with the first,
      // so best ends at 2. Changing >= to > would return the first class instead.
      for (std::size_t c = 1; c < doc.posterior.size(); ++c)
        if (total_order_key(doc.posterior[c]) >= total_order_key(doc.posterior[best])) best = c;
      out.append(py_str(classes[best]));
    }
    return out;
  });
  // Column c of the array belongs to classes[c], since the posterior is indexed by class number.
  def_reader<PyDisc>(cls, kPredictProba, [](const PyDisc& self, const DataArgs& a) {
    return stack(classify(self, a), [](const DiscLdaPrediction& p) -> const auto& { return p.posterior; });
  });
  // Does the same work as predict_proba and differs only in the field it stacks, so calling both
  // classifies the documents twice.
  def_reader<PyDisc>(cls, kTransform, [](const PyDisc& self, const DataArgs& a) {
    return stack(classify(self, a), [](const DiscLdaPrediction& p) -> const auto& { return p.mixture; });
  });

  // ---- blocks ----
  def_reader<PyDisc>(cls, kClassTopics, [](const PyDisc& self, const BlockGiven& a) {
    const DiscLdaState& s = self.fitted();
    // The label becomes a class number, the number a range of topic ids, and the ids select the
    // rows to list.
    return topic_set_top_words(s, class_block(s, class_index_of(s, a.label)), a.n);
  });
  def_reader<PyDisc>(cls, kSharedTopics, [](const PyDisc& self, const BlockGiven& a) {
    const DiscLdaState& s = self.fitted();
    return topic_set_top_words(s, shared_block(s), a.n);
  });
  def_reader<PyDisc>(cls, kClassTopicIds, [](const PyDisc& self, const BlockGiven& a) -> nb::object {
    const DiscLdaState& s = self.fitted();
    return int_list(class_block(s, class_index_of(s, a.label)));
  });
  def_self<PyDisc>(
      cls, kSharedTopicIds.method(), [](const PyDisc& s) { return int_list(shared_block(s.fitted())); },
      nb::sig(kSharedTopicIds.member_signature().c_str()), kSharedTopicIds.doc());

  // ---- properties ----
  // The common members but num_topics and topic_names: K and the topic names are the fit's, the
  // settings hold no num_topics for the bundle's topic_names.
  def_common_members<PyDisc>(cls, kInit, topic_view,
                             {{"k_class", [](const PyDisc& s) { return repr_value(s.settings.k_class); }},
                              {"k_shared", [](const PyDisc& s) { return repr_value(s.settings.k_shared); }},
                              {"classes", [](const PyDisc& s) {
                                 // Tests the state directly and does not call fitted(), so that
                                 // the value can also be given for an unfitted object, where it is
                                 // 0.
                                 return repr_value(s.state ? s.state->classes.size() : 0);
                               }}},
                             {.num_topics = false, .topic_names = false});
  // K is the fit's: num_classes * k_class + k_shared.
  def_property<PyDisc>(cls, props::num_topics,
                       [](const PyDisc& s) { return nb::int_(*s.fitted().num_topics); });
  def_property<PyDisc>(cls, "classes", "list[str]",
                       "The document classes of the fit, in class order. Available after fit.",
                       [](const PyDisc& s) { return str_list(s.fitted().classes); });
  def_property<PyDisc>(cls, "class_prior", "list[float]",
                       "The prior probability of every class, in class order. Available after fit.",
                       [](const PyDisc& s) {
                         nb::list out;
                         // Undoes the logarithm the record is kept in, so small rounding
                         // differences from the weights behind it are possible.
                         for (double x : *s.fitted().log_class_prior) out.append(nb::float_(std::exp(x)));
                         return out;
                       });
  def_property<PyDisc>(cls, "class_counts", "list[int]",
                       "The number of training documents of every class, in class order. Available after fit.",
                       [](const PyDisc& s) { return int_list(s.fitted().class_counts); });
  def_property<PyDisc>(cls, "topic_word", kNdF64,
                       "Word distribution of every topic (the class blocks of k_class topics each, then the "
                       "k_shared shared topics), topics x words. Available after fit.",
                       [](const PyDisc& s) { return to_numpy(*s.fitted().topic_word); });
  def_property<PyDisc>(cls, props::doc_topic, [](const PyDisc& s) { return to_numpy(*s.fitted().doc_topic); });
  def_property<PyDisc>(cls, props::vocabulary,
                       [](const PyDisc& s) { return str_list(s.fitted().corpus->vocabulary); });
  def_property<PyDisc>(cls, props::doc_names,
                       [](const PyDisc& s) { return str_list(s.fitted().corpus->doc_names); });
  def_property_rw<PyDisc>(
      cls, props::topic_names, [](const PyDisc& s) { return str_list(s.fitted().topic_names); },
      [](PyDisc& s, nb::handle value) {
        // The whole list is converted and its length compared with K before anything is assigned,
        // so a refused value leaves the old names in place.
        std::vector<std::string> names = to_string_list("names", value);
        DiscLdaState& st = s.fitted();
        if (names.size() != *st.num_topics)
          throw_value_error(fmt("topic_names must have length {} (got {})", *st.num_topics, names.size()));
        st.topic_names = std::move(names);
      });
  def_property<PyDisc>(cls, props::model_family, [](const PyDisc&) { return nb::str("none"); });
  // The getter does not ask for the fitted record and builds a new empty list each time, so a
  // caller who changes the list does not affect the model.
  def_property<PyDisc>(cls, "fit_history", "list[tuple[int, float]]",
                       "Always empty: this model keeps no convergence trace.",
                       [](const PyDisc&) { return nb::list(); });
  // Both names are string literals, so the pointers handed on stay valid after the loop ends.
  for (const char* name : {"converged", "early_stopped"})
    def_property<PyDisc>(cls, name, "None", "Always None: this model has no early-stopping criterion.",
                         [](const PyDisc&) { return nb::none(); });

  // ---- files ----
  def_save<PyDisc>(cls, ModelKind::DiscLda);
  def_load_split<PyDisc, DiscLdaState>(cls, ModelKind::DiscLda, disc_lda_fit_of);

  register_class(m, cls, "DiscLDA");
}

}  // namespace disc_lda_binding

// The class's helpers sit in a namespace of their own because names such as fit, construct and
// topic_view are used by other model classes too; this wrapper is the entry point in merova::py.
void add_class_disc_lda(nb::module_& m) { disc_lda_binding::add_class_disc_lda(m); }

}  // namespace merova::py
