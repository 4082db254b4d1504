// What the text-scaling classes (Wordfish, Wordshoal, TBIP, PartyEmbeddings and the ideal-point
// models) share at the Python boundary: their documents with names, label sequences, anchor
// dicts, the keywords of their fits and the result conversions of positions and per-unit rows.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/text_scaling/scaling_inputs.hpp"
#include "core/base/array.hpp"
#include "python/frame/args.hpp"
#include "python/frame/params.hpp"

namespace merova::py {

namespace nb = nanobind;

// The documents of a fit as token strings, with one name per document: a Corpus's words and
// document names, or token lists named "doc_0", "doc_1", ...; anything else is ValueError
// "fit() expects a Corpus or a list of token lists", and no documents "data contains no
// documents".
struct NamedDocuments {
  std::vector<std::vector<std::string>> docs;
  std::vector<std::string> names;
};
NamedDocuments named_documents(nb::handle data);

// The authors of a fit's documents: the distinct `group` labels in byte order and each
// document's index among them (ValueError "group must have length num_docs ({}), got {}"),
// or without `group` every document its own author, named by its document name.
LabelIndex document_authors(const std::optional<std::vector<std::string>>& group,
                            const std::vector<std::string>& doc_names);

// Per-document labels from any iterable (not a str, which is the template's TypeError naming
// the argument): a sequence of str as it is, otherwise every item through str() (3 -> "3").
// A non-iterable is ValueError "{name} must be a sequence of labels".
std::vector<std::string> parse_label_sequence(nb::handle value, std::string_view name);
// The same as a keyword converter.
inline std::vector<std::string> to_label_sequence(std::string_view name, nb::handle value) {
  return parse_label_sequence(value, name);
}

// A dict from str labels to numbers, in the dict's order; None gives no entries. Anything else
// (a non-dict, a non-str key, a non-numeric value) is a TypeError naming the argument.
std::vector<std::pair<std::string, double>> to_label_values(std::string_view name, nb::handle value);

// The arguments of the scaling classes' fits as converted, in each table's order: the plain
// keywords first, then the label sequences (Wordshoal's speakers and domains), then the
// documents; then, where a table says so, the authors and anchors of the documents and the
// word embeddings on the given vocabulary (IdealPointTM). A fit that converts more (its
// checked input, then its progress reporter) derives its own arguments from these, and its
// table from the runs below written for its Keys.
struct ScalingFitArgs {
  NamedDocuments documents;
  std::vector<std::string> speakers, domains;
  bool by_embeddings = false;  // word_embeddings given
  LabelIndex authors;
  Anchors anchor_order;
  std::optional<Matrix> word_embeddings;
  MatrixRead embeddings;
  std::optional<std::vector<std::string>> group, control, vocabulary;
  std::vector<std::pair<std::string, double>> anchors;
  std::optional<std::uint64_t> iters, batch_size;
  std::optional<double> convergence_tol, learning_rate;
};
using ScalingFitKeys = KeywordTable<ScalingFitArgs, ScalingFitArgs>;

// The documents of a fit (named_documents) as a keyword converter, and the entry of `data`,
// converted after the other keywords.
NamedDocuments named_documents_of(const CallSite& site, nb::handle data);
template <class Keys = ScalingFitKeys>
inline constexpr typename Keys::Entry kScalingData =
    Keys::template at<&ScalingFitArgs::documents, named_documents_of>("data", nullptr, 2);

// The keywords that close most of those fits: anchors=None (label -> value dicts that orient the
// axis), iters=None and convergence_tol=None (the fit's own defaults).
template <class Keys = ScalingFitKeys>
inline constexpr typename Keys::Entry kAnchorsItersTol[] = {
    {"anchors", "None", Keys::template set<&ScalingFitArgs::anchors, to_label_values>, nullptr},
    {"iters", "None", Keys::template set_opt<&ScalingFitArgs::iters, to_u64>, nullptr},
    {"convergence_tol", "None", Keys::template set_opt<&ScalingFitArgs::convergence_tol, to_f64>, nullptr}};

// One value per unit as an (n, 1) array; no values give the 0 x 0 array of an empty row list.
nb::object column_array(const std::vector<double>& values);

}  // namespace merova::py
