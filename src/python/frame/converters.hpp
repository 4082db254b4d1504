// Numeric side inputs and groupings from Python: NumPy arrays of any dtype and layout,
// pandas frames and nested sequences, with one set of rules and messages.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "python/frame/args.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/progress.hpp"

namespace merova::py {

namespace nb = nanobind;

// What a float-matrix argument holds, which decides how a refusal is worded: covariate-like
// inputs (features, covariates, offsets) get the advice to encode categorical columns first,
// embeddings the same refusal naming the argument, without that advice.
enum class MatrixInput { Covariates, Embeddings };

// Any matrix-like object as one float64 matrix: a 2-D float64 NumPy array of any strides; a
// sequence of sequences of numbers; or anything numpy.asarray(x, "float64") takes (1-D becomes
// one column). Another dimension count is "{name} must be a 1-D or 2-D array; got a {}-D array".
// A data frame with text columns gets a message naming them; anything else, and nested
// sequences whose rows differ in length, the general conversion message. An input without rows
// gives a 0 x 0 matrix.
Matrix to_matrix(nb::handle value, std::string_view name = "features", MatrixInput input = MatrixInput::Covariates);
// What to_matrix reads, as a MatrixRead, for a caller that words the refusal of ragged rows
// itself (after checks of its own that come first): nested sequences whose rows differ in length
// are `ragged`. Every other input and refusal is to_matrix's.
MatrixRead read_matrix(nb::handle value, std::string_view name = "features",
                       MatrixInput input = MatrixInput::Covariates);
// The same as keyword converters, named by the keyword: covariate-like inputs and embeddings.
Matrix to_matrix_arg(std::string_view name, nb::handle value);
Matrix to_embeddings_arg(std::string_view name, nb::handle value);

// Keyword converters of a method's documents and progress (KeywordTable::at, ::progress):
// corpus_arg (the method named in its message), nonempty_corpus_arg, training_corpus_arg and
// token_lists_arg (the method named) of `data`, each with its messages; and the reporter of
// `progress` (resolve_progress under the class's label) as the PyProgress a fit reports to.
Corpus corpus_of(const CallSite& site, nb::handle data);
// corpus_arg of a fit's documents, its message naming fit() whichever method fits (fit,
// fit_transform).
Corpus fit_corpus_of(const CallSite& site, nb::handle data);
Corpus nonempty_corpus_of(const CallSite& site, nb::handle data);
Corpus training_corpus_of(const CallSite& site, nb::handle data);
TokenLists token_lists_of(const CallSite& site, nb::handle data);
PyProgress progress_of(const CallSite& site, nb::handle progress);

// read_matrix for one row per document: "{label} has {} rows but corpus has {} documents" for
// another count, then every value finite (check_finite_read under `label`, which defaults to
// `name`), ragged rows included; each caller then refuses ragged rows in its own words and
// takes the matrix.
MatrixRead float_matrix_arg(nb::handle value, std::string_view name, std::size_t num_docs,
                            MatrixInput input = MatrixInput::Covariates, std::string_view label = {});

// The caller's word embeddings of an embedding topic model (ETM, DETM), after `read_matrix`:
// one row per vocabulary word ("word_embeddings has {} rows but vocabulary has {} words"),
// all of one width ("word_embeddings rows must all have the same length"), every value
// finite (checked under the name "word_embeddings").
Matrix word_embeddings_arg(nb::handle value, std::size_t vocabulary_size);

// ValueError "{name} must have at least one column" for a matrix argument of width 0: embeddings
// without a single dimension carry nothing a model could fit.
void require_columns(std::string_view name, std::size_t width);

// The results of a fit (or of a transform, `step`) on finite input, refused when any value is NaN
// or infinite: input of extreme scale (embeddings times 1e300) overflows the arithmetic, and a
// model of NaN rows must be neither stored nor handed out. ValueError "{input} is too large in
// scale: the {step}'s results came out non-finite (NaN or inf); rescale {input}, for example to
// unit-length rows".
void check_fit_finite(std::string_view input, std::initializer_list<std::span<const double>> results,
                      std::string_view step = "fit");

// Rows of floats from a sequence (not str) of sequences of numbers, ragged allowed; a 2-D
// float64 NumPy array is read directly. TypeErrors name the argument.
Rows to_f64_rows(std::string_view name, nb::handle value);

// A 2-D float64 NumPy array exactly (any strides, read-only allowed): no lists, frames or other
// dtypes. Anything else is TypeError "argument '{name}': expected a 2-D float64 NumPy array,
// got {type}". The matrix keeps the array's shape, without rows too.
Matrix to_f64_array2(std::string_view name, nb::handle value);

// The optional topic-word starting matrix of a fit: absent for None, else num_topics rows
// of num_words finite entries >= 0 each, no row summing to 0 and no column 0 in every row.
std::optional<Matrix> check_beta_init(nb::handle beta_init, std::size_t num_topics, std::size_t num_words,
                                      bool svi);

// One label per document: a sequence of str, or of ints (written in decimal); anything else
// is ValueError `message`.
std::vector<std::string> parse_groups(nb::handle value,
                                      const char* message = "groups must be a list of strings or ints");

// outer[i] * stride + level_of(labels[i]) for each document i.
std::vector<std::uint64_t> flat_cell_indices(const std::vector<std::uint64_t>& outer,
                                             const std::vector<std::string>& labels,
                                             const std::unordered_map<std::string, std::uint64_t>& level_of,
                                             std::uint64_t stride);

// given_documents_arg of `data` as a keyword converter (KeywordTable::at).
GivenDocuments given_documents_of(const CallSite& site, nb::handle data);

}  // namespace merova::py
