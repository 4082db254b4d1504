// What every topic model answers the same way: `top_words` and `coherence`.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/inspect/top_words.hpp"
#include "python/frame/args.hpp"

namespace merova::py {

namespace nb = nanobind;

// One topic's list for top_words: words, or (word, weight) tuples with the matrix entry.
// "topic out of range" for k >= num_topics.
nb::list top_words_of_topic(std::size_t k, std::size_t num_topics, bool weights, const TopLists& top_lists,
                            const std::vector<std::string>& vocabulary, const Matrix& topic_word);

// top_words(n, topic=None, weights=False): one topic's list, or a list of all topics' lists.
nb::object top_words_result(const Matrix& topic_word, const std::vector<std::string>& vocabulary,
                            std::size_t num_topics, std::uint64_t n, std::optional<std::uint64_t> topic, bool weights);

// Drops the weights of (word, weight) tuples in a (nested) list unless `weights` is set.
nb::object strip_weights(nb::handle result, bool weights);

// The documents of a corpus as lists of word strings.
nb::list corpus_token_lists(const Corpus& corpus);

// The arguments of coherence(n=10, *, coherence_type="u_mass", texts=None), checked in order.
struct CoherenceArgs {
  std::uint64_t n = 10;
  std::string coherence_type = "u_mass";
  nb::object texts;  // invalid when absent or None
};
// With `none_n_is_default`, n=None also means 10 (a class whose coherence documents it so).
CoherenceArgs parse_coherence_args(const BoundArgs& args, bool none_n_is_default = false);
// The ParamList of coherence for a class: {name, {"n", "coherence_type", "texts"}, 0, 1}.
#define MEROVA_COHERENCE_PARAMS(cls) ::merova::py::ParamList{cls ".coherence", {"n", "coherence_type", "texts"}, 0, 1}
// The ParamList of top_words for a class: {name, {"n", "topic", "weights"}, 0, 1}.
#define MEROVA_TOP_WORDS_PARAMS(cls) ::merova::py::ParamList{cls ".top_words", {"n", "topic", "weights"}, 0, 1}

// UMass over the training corpus natively; every other measure (or given texts) through the
// host package's merova.coherence(top_word_lists, texts, coherence_type=..., n=...).
nb::object model_coherence(const Corpus& corpus, const TopLists& top_lists, std::size_t num_topics, std::uint64_t n,
                           const std::string& coherence_type, nb::handle texts);

// coherence's `n` as a keyword converter: a non-negative int, with the messages of
// parse_coherence_args (a bool or anything else is a TypeError naming `n`).
std::uint64_t to_coherence_n(std::string_view name, nb::handle h);

}  // namespace merova::py
