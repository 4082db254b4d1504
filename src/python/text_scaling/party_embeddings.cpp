// The PartyEmbeddings class: word vectors trained jointly with one vector per group label
// (and per control label), the groups placed on the standardised principal components of
// their vectors. Settings checked by the constructor, fit from documents with group, control
// and anchor labels (the interpreter lock released around training and placement), the
// vectors and their analyses, and model files that also keep unfitted objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/archive.hpp"
#include "models/text_scaling/party_embeddings_state.hpp"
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

namespace party_embeddings_binding {
namespace {

// Joins the checked constructor settings with the state a fit produces. prepare and fit read the
// settings; the analyses and the fitted properties go through fitted() to reach the state.
struct PyPartyEmbeddings : ModelObject<PartyEmbeddingsSettings, PartyEmbeddingsState> {};

using PartyKeys = KeywordTable<PartyEmbeddingsSettings, PartyEmbeddingsSettings>;
// One table drives the constructor's parsing, the signature shown for the class and the reporting
// of settings, so a default changed here changes in all of them. The converters handle types;
// ranges are left to construct.
const PartyKeys kInit{
    "PartyEmbeddings",
    1,
    {
        {"num_dims", "2", PartyKeys::set<&PartyEmbeddingsSettings::num_dims, to_u64>,
         PartyKeys::report<&PartyEmbeddingsSettings::num_dims>},
        {"vector_size", "200", PartyKeys::set<&PartyEmbeddingsSettings::vector_size, to_u64>,
         PartyKeys::report<&PartyEmbeddingsSettings::vector_size>},
        {"window", "20", PartyKeys::set<&PartyEmbeddingsSettings::window, to_u64>,
         PartyKeys::report<&PartyEmbeddingsSettings::window>},
        {"min_count", "5", PartyKeys::set<&PartyEmbeddingsSettings::min_count, to_u64>,
         PartyKeys::report<&PartyEmbeddingsSettings::min_count>},
        {"negative", "5", PartyKeys::set<&PartyEmbeddingsSettings::negative, to_u64>,
         PartyKeys::report<&PartyEmbeddingsSettings::negative>},
        {"sample", "1e-4", PartyKeys::set<&PartyEmbeddingsSettings::sample, to_f64>,
         PartyKeys::report<&PartyEmbeddingsSettings::sample>},
        {"learning_rate", "0.025", PartyKeys::set<&PartyEmbeddingsSettings::learning_rate, to_f64>,
         PartyKeys::report<&PartyEmbeddingsSettings::learning_rate>},
        {"seed", "13", PartyKeys::set<&PartyEmbeddingsSettings::seed, to_u64>,
         PartyKeys::report<&PartyEmbeddingsSettings::seed>},
    }};
// The fit's arguments as converted: the keywords, then the documents.
struct FitArgs {
  // Consumed by prepare, which frees the token strings of a document once its ids are stored.
  NamedDocuments documents;
  // One label per document. Its length can only be compared with the documents once both are
  // converted, which is why prepare does it.
  std::vector<std::string> group;
  // Empty optional when control is None, which trains without control labels. That differs from an
  // empty list, which prepare refuses for its length.
  std::optional<std::vector<std::string>> control;
  // Label and value pairs in the dict's order; None gives no pairs, so the axes are placed without
  // anchors.
  std::vector<std::pair<std::string, double>> anchors;
  std::uint64_t iters;
};
using FitKeys = KeywordTable<FitArgs, FitArgs>;
// The data argument comes first for callers but is converted after the plain keywords, so a badly
// typed label list is refused before a large corpus is turned into token strings.
const FitKeys kFit{
    {"PartyEmbeddings.fit", 1,
     "Train word and group vectors on a Corpus or token lists (one `group` label per document, an optional "
     "`control` label absorbed by vectors of its own) and place the groups on the standardised principal "
     "components of their vectors, each column oriented by `anchors` when given; returns self."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
    {FitKeys::at<&FitArgs::documents, named_documents_of>("data", nullptr, 1),
     {"group", nullptr, FitKeys::set<&FitArgs::group, to_string_list>, nullptr},
     {"control", "None", FitKeys::set_opt<&FitArgs::control, to_string_list>, nullptr},
     {"anchors", "None", FitKeys::set<&FitArgs::anchors, to_label_values>, nullptr},
     {"iters", "5", FitKeys::set<&FitArgs::iters, to_u64>, nullptr}}};
// Both labels must be known group labels; group_row refuses others when the distance is taken.
struct DistanceArgs {
  std::string group_a, group_b;
};
using DistanceKeys = KeywordTable<DistanceArgs, DistanceArgs>;
const DistanceKeys kDistance{
    {"PartyEmbeddings.distance", 2, "Euclidean distance between the vectors of two group labels.", "float"},
    {{"group_a", nullptr, DistanceKeys::set<&DistanceArgs::group_a, to_string>, nullptr},
     {"group_b", nullptr, DistanceKeys::set<&DistanceArgs::group_b, to_string>, nullptr}}};
struct NearestArgs {
  // Looked up by exact bytes in group_row, so case and spacing matter.
  std::string group;
  std::uint64_t n;
};
using NearestKeys = KeywordTable<NearestArgs, NearestArgs>;
const NearestKeys kNearest{
    {"PartyEmbeddings.nearest_words", 2,
     "The n words whose vectors have the highest cosine with the group's vector: a list of (word, cosine), equal "
     "cosines in vocabulary order.",
     kWordScores},
    {{"group", nullptr, NearestKeys::set<&NearestArgs::group, to_string>, nullptr},
     {"n", "10", NearestKeys::set<&NearestArgs::n, to_u64>, nullptr}}};
struct GuidedArgs {
  // Words, not group labels: they are looked up against the fitted vocabulary, whereas the
  // resulting positions are those of the groups.
  std::vector<std::string> left, right;
};
using GuidedKeys = KeywordTable<GuidedArgs, GuidedArgs>;
const GuidedKeys kGuided{
    {"PartyEmbeddings.guided_positions", 2,
     "Each group's standardised projection on the axis from the mean vector of the `left` words to that of the "
     "`right` words (right end positive).",
     kNdF64},
    {{"left", nullptr, GuidedKeys::set<&GuidedArgs::left, to_string_list>, nullptr},
     {"right", nullptr, GuidedKeys::set<&GuidedArgs::right, to_string_list>, nullptr}}};

// The settings pass through the shared check here, so prepare and fit can use them without
// repeating it.
PartyEmbeddingsSettings construct(PartyEmbeddingsSettings& s) {
  return checked_party_embeddings_settings(s);
}

// Converted and checked input, ready to train.
struct Prepared {
  // Owns everything training reads, and is moved into the training call. The names below stay
  // outside it so that they survive that move.
  PartyEmbeddingsInput input;
  Anchors anchors;
  // Group labels in the order of the group indices, and words in the order of the word ids; these
  // two orders give the rows of the fitted vectors their meaning.
  std::vector<std::string> author_names, vocabulary;
};

// Turns converted arguments into training input while the interpreter lock is still held. The
// cheap length checks come first, then the vocabulary, the ids, the labels and the anchors. It
// empties the token lists in the arguments as it goes, so they cannot be prepared a second time.
Prepared prepare(const PyPartyEmbeddings& self, FitArgs& a) {
  const auto& group = a.group;
  const auto& control = a.control;
  const auto& given_anchors = a.anchors;
  const std::uint64_t iters = a.iters;
  NamedDocuments& data = a.documents;
  const std::size_t num_docs = data.docs.size();
  if (group.size() != num_docs)
    throw_value_error(fmt("group must have length num_docs ({}), got {}", num_docs, group.size()));
  // The optional is tested first, so an omitted control skips the check, while a given list must
  // match the document count exactly.
  if (control && control->size() != num_docs)
    throw_value_error(fmt("control must have length num_docs ({}), got {}", num_docs, control->size()));
  if (iters == 0) throw_value_error("iters (epochs) must be >= 1");

  const PartyEmbeddingsSettings& s = self.settings;
  PyProgress interrupts;  // the counts of a large corpus stay stoppable
  ScalingVocabulary vocab = count_vocabulary(data.docs, s.min_count, &interrupts);
  // Counted after pruning, so a large corpus of rare words can still fail here when min_count is
  // high.
  if (vocab.words.size() < 2) throw_value_error("vocabulary has fewer than 2 words after min_count pruning");
  Prepared p;
  PartyEmbeddingsInput& in = p.input;
  in.num_words = vocab.words.size();
  // Counted in 64 bits so that a very frequent word cannot wrap around before the clamp below.
  std::vector<std::uint64_t> counts(in.num_words, 0);
  in.docs.resize(num_docs);
  PollBudget polls(interrupts);
  for (std::size_t d = 0; d < num_docs; ++d) {
    // The extra 1 makes an empty document cost something too, so a long run of empty documents
    // still uses up the budget and gets polled.
    polls.spend(data.docs[d].size() + 1);
    auto& ids = in.docs[d];
    // Words pruned from the vocabulary are skipped, but the document keeps its place, possibly
    // with no ids, so it stays aligned with its labels. With a and b as ids 0 and 1 and c pruned,
    // the documents [a b a] and [b c] become {0, 1, 0} and {1}, and the counts are {2, 2}.
    for (const auto& token : data.docs[d])
      if (auto it = vocab.id_of.find(token); it != vocab.id_of.end()) {
        ids.push_back(it->second);
        ++counts[it->second];
      }
    // Swapping with an empty temporary releases the strings and the list's capacity, which clear()
    // would keep. The ids and the token strings of the whole corpus are thus never held together.
    std::vector<std::string>().swap(data.docs[d]);
  }
  in.word_counts.resize(in.num_words);
  // Counts saturate at 4294967295 instead of wrapping: 5000000000 occurrences are stored as that
  // maximum, where a bare cast would give 705032704.
  for (std::size_t w = 0; w < in.num_words; ++w)
    in.word_counts[w] = static_cast<std::uint32_t>(std::min<std::uint64_t>(counts[w], 0xffffffffu));

  // Gives the distinct labels in byte order and, for each document, an index among them: B, A, B
  // becomes the names {A, B} and the indices {1, 0, 1}.
  LabelIndex groups = index_labels(group, &interrupts);
  // Distinct labels are counted, not documents, so many documents under a single label are
  // refused.
  if (groups.names.size() < 2) throw_value_error("PartyEmbeddings needs at least 2 groups to scale");
  in.num_groups = groups.names.size();
  in.groups = std::move(groups.index);
  // Control labels get an index of their own, separate from the groups, so the same text may occur
  // in both. Without control the two fields keep their initial values.
  if (control) {
    LabelIndex levels = index_labels(*control, &interrupts);
    in.num_controls = levels.names.size();
    in.controls = std::move(levels.index);
  }
  // Must run before groups.names is moved out below, since the anchors are matched against those
  // names.
  p.anchors = sorted_anchors(given_anchors, groups.names, new_anchor_group_error);

  in.vector_size = s.vector_size;
  in.window = s.window;
  in.negative = s.negative;
  in.sample = s.sample;
  in.learning_rate = s.learning_rate;
  // The floor is a ten-thousandth of the starting rate, capped at 0.0001. The default 0.025 gives
  // 0.0000025; the cap takes effect only for starting rates above 1.
  in.min_learning_rate = std::min(s.learning_rate * 0.0001, 0.0001);
  in.iters = iters;
  in.seed = s.seed;
  // The names and words are moved last because the counts and the anchors above still read them.
  p.author_names = std::move(groups.names);
  p.vocabulary = std::move(vocab.words);
  return p;
}

// Prepares and checks with the interpreter lock held, trains and places with it released, then
// assembles the state with it held again. An exception at any step leaves before a state is
// returned.
PartyEmbeddingsState fit(PyPartyEmbeddings& self, FitArgs& a) {
  Prepared p = prepare(self, a);
  // Copied to locals so that the work done without the lock reads nothing from the Python-owned
  // object.
  const std::uint64_t num_dims = self.settings.num_dims, seed = self.settings.seed;
  // Both checks come before training, so sizes they refuse cost no epochs. The second one needs
  // the number of groups, which is known only once the labels are indexed.
  check_party_training_size(p.input);
  check_group_placement(p.input.num_groups, p.input.vector_size, num_dims);
  PyProgress progress;  // no reporter: polls for Ctrl-C
  // Placement needs the finished vectors, so it follows training within the same release of the
  // lock. The input is consumed by the first call; the anchors live outside it and are still there
  // for the second.
  auto [model, positions] = without_gil([&] {
    PartyEmbeddingsModel m = fit_party_embeddings(std::move(p.input), progress);
    Rows placed = place_groups(m, num_dims, seed, p.anchors, progress);
    // Moving both into the pair avoids copying the vector tables, which can be large.
    return std::pair{std::move(m), std::move(placed)};
  });
  // Stores the settings used beside the vectors, and moves in the label and word lists whose order
  // matches the vector rows.
  return PartyEmbeddingsState{std::move(model), self.settings, true, std::move(p.author_names),
                              std::move(p.vocabulary), std::move(positions), true};
}

// Row index of the first group label byte-equal to `label`; ValueError "{quoted} is not a
// group label" otherwise.
std::uint64_t group_row(const PartyEmbeddingsState& m, const std::string& label) {
  // A linear scan, made once per label asked for. The position found is also the label's row in
  // the group vectors, because both follow the index made in prepare.
  const auto& names = m.author_names;
  const auto it = std::find(names.begin(), names.end(), label);
  if (it == names.end()) throw_value_error(fmt("{} is not a group label", quote_escaped(label)));
  return static_cast<std::uint64_t>(it - names.begin());
}

// `rows` x `cols` float32 values widened into a float64 array.
nb::object widened_array(const float* data, std::size_t rows, std::size_t cols) {
  // The range constructor converts float to double value by value. The data must hold at least
  // rows * cols values in row order: 3 groups with vectors of 200 read 600 floats.
  std::vector<double> out(data, data + rows * cols);
  return numpy_from_vector(std::move(out), {rows, cols});
}

nb::object distance(const PyPartyEmbeddings& self, const DistanceArgs& a) {
  const PartyEmbeddingsState& m = self.fitted();
  // Resolved in a statement of its own, ahead of the second label, so when both are unknown the
  // error names group_a.
  const std::uint64_t ia = group_row(m, a.group_a);
  return nb::float_(group_distance(m, ia, group_row(m, a.group_b)));
}

nb::object nearest(const PyPartyEmbeddings& self, const NearestArgs& a) {
  const auto& [group, n] = a;
  const PartyEmbeddingsState& m = self.fitted();
  nb::list out;
  // The results carry word ids, not words, and the vocabulary turns them into text. An unknown
  // group label raises before any cosine is computed.
  for (const auto& [w, cosine] : nearest_words(m, group_row(m, group), n))
    out.append(nb::make_tuple(py_str(m.vocabulary.at(w)), cosine));
  return out;
}

nb::object guided(const PyPartyEmbeddings& self, const GuidedArgs& a) {
  const PartyEmbeddingsState& m = self.fitted();
  // The vocabulary is passed along so that the left and right words can be matched to rows of the
  // word vectors. The result has its own scale and axis, apart from the stored author_positions.
  return to_numpy(guided_positions(m, m.vocabulary, a.left, a.right));
}

}  // namespace

// Builds the Python class: constructor and fit from their keyword tables, then properties,
// analyses and model files, and finally its registration.
void add_class_party_embeddings(nb::module_& m) {
  auto cls = model_class<PyPartyEmbeddings>(
      m, "PartyEmbeddings",
      kInit.signature(),
      "PartyEmbeddings: word embeddings trained jointly with one vector per group (party, speaker), whose "
      "principal components place the groups in a low-dimensional space. `fit` takes a Corpus or token lists "
      "with one `group` label per document and yields the group vectors (`author_vectors`), the word vectors "
      "(`word_vectors`) and the groups' positions on the leading components (`author_positions`, groups x "
      "num_dims).");
  def_init<PyPartyEmbeddings>(cls, kInit, construct);
  def_fit<PyPartyEmbeddings>(cls, kFit, fit);

  using S = const PyPartyEmbeddings&;
  // The null argument stands where a topic model supplies its topic view; this model has no
  // topics, so num_topics is switched off as well.
  def_common_members<PyPartyEmbeddings>(cls, kInit, nullptr,
                                        {{"num_dims", [](S s) { return repr_value(s.settings.num_dims); }},
                                         {"vector_size", [](S s) { return repr_value(s.settings.vector_size); }}},
                                        {.num_topics = false});
  // No early stop: converged and early_stopped are None after a fit.
  for (const SharedProperty& p : {props::converged, props::early_stopped})
    def_property<PyPartyEmbeddings>(cls, p.name, "None", p.doc, [](S s) {
      // Called for its check alone: without it an unfitted object would answer None, just like a
      // fitted one.
      s.fitted();
      return nb::none();
    });
  def_property<PyPartyEmbeddings>(cls, props::vocabulary, [](S s) { return str_list(s.fitted().vocabulary); });
  def_property<PyPartyEmbeddings>(cls, props::fit_history,
                                  [](S s) { return numbered_history(s.fitted().epoch_losses); });
  def_property<PyPartyEmbeddings>(cls, props::num_authors, [](S s) { return s.fitted().num_groups; });
  def_property<PyPartyEmbeddings>(cls, props::author_names,
                                  [](S s) { return str_list(s.fitted().author_names); });
  def_property<PyPartyEmbeddings>(cls, "word_vectors", kNdF64,
                                  "The embedding vector of every word, words x vector dimensions. Available after fit.",
                                  [](S s) {
                                    const PartyEmbeddingsState& m = s.fitted();
                                    // Stored as one flat float table, with row w belonging to word
                                    // w of the vocabulary.
                                    return widened_array(m.word_vectors.data(), m.num_words, m.vector_size);
                                  });
  def_property<PyPartyEmbeddings>(cls, "author_vectors", kNdF64,
                                  "The embedding vector of every author (party), authors x vector dimensions. "
                                  "Available after fit.",
                                  [](S s) {
                                    const PartyEmbeddingsState& m = s.fitted();
                                    // Reads the first num_groups rows of the label vectors, row g
                                    // belonging to author_names[g].
                                    return widened_array(m.label_vectors.data(), m.num_groups, m.vector_size);
                                  });
  // A fit restored without its positions is not fitted for them either.
  def_property<PyPartyEmbeddings>(cls, "author_positions", kNdF64,
                                  "The position of every author (party) on the leading principal axes, authors x "
                                  "num_dims. Available after fit.",
                                  [](S s) {
                                    return rows_array(fitted_part(s.fitted().author_positions));
                                  });
  def_reader<PyPartyEmbeddings>(cls, kDistance, distance);
  def_reader<PyPartyEmbeddings>(cls, kNearest, nearest);
  def_reader<PyPartyEmbeddings>(cls, kGuided, guided);

  def_save_any<PyPartyEmbeddings>(cls, ModelKind::PartyEmbeddings,
                                  "Save the model, fitted or not, to `path` (a merova model file).");
  def_load_whole<PyPartyEmbeddings, PartyEmbeddingsState>(cls, ModelKind::PartyEmbeddings, party_embeddings_fit_of);

  register_class(m, cls, "PartyEmbeddings");
}

}  // namespace party_embeddings_binding

// The qualified name is needed: a plain call here would find this function itself and recurse
// without end.
void add_class_party_embeddings(nb::module_& m) { party_embeddings_binding::add_class_party_embeddings(m); }

}  // namespace merova::py
