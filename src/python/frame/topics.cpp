/*
 * Builds the Python results for top words and topic coherence from fitted matrices and corpora.
 * top_words_result ranks words and hands the index lists to top_words_of_topic, which turns ids
 * into strings. parse_coherence_args reads a call's arguments, and model_coherence scores the top
 * lists, either in C++ or by passing word lists and reference texts to merova.coherence. The loops
 * that build long lists poll for Ctrl-C, and the functions need the interpreter lock held because
 * they create Python objects.
 */
#include "python/frame/topics.hpp"

#include <nanobind/stl/string.h>

#include "core/base/error.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/progress.hpp"

namespace merova::py {

// top_lists must have an entry for k, since only num_topics is checked, and its ids must be below
// the vocabulary size, since vocabulary[id] is unchecked.
nb::list top_words_of_topic(std::size_t k, std::size_t num_topics, bool weights, const TopLists& top_lists,
                            const std::vector<std::string>& vocabulary, const Matrix& topic_word) {
  if (k >= num_topics) throw_value_error("topic out of range");
  PyProgress interrupts;  // n reaches the vocabulary: a long list stays stoppable
  PollBudget polls(interrupts);
  nb::list out;
  for (std::uint32_t id : top_lists[k]) {
    polls.spend(kPyObjectPollUnits);
    nb::str word(vocabulary[id].data(), vocabulary[id].size());
    if (weights)
      out.append(nb::make_tuple(word, topic_word(k, id)));
    else
      out.append(word);
  }
  return out;
}

nb::object top_words_result(const Matrix& topic_word, const std::vector<std::string>& vocabulary,
                            std::size_t num_topics, std::uint64_t n, std::optional<std::uint64_t> topic, bool weights) {
  if (topic) {
    if (*topic >= num_topics) throw_value_error("topic out of range");
    // Only the asked topic is ranked.
    TopLists one(num_topics);
    // Rows are stored one after another, so topic 2 with 5,000 words starts at element 10,000. The
    // other entries of one stay empty.
    one[*topic] = rank_words(topic_word.data.data() + *topic * topic_word.cols, topic_word.cols, n);
    return top_words_of_topic(*topic, num_topics, weights, one, vocabulary, topic_word);
  }
  PyProgress interrupts;
  const TopLists lists = top_word_indices(topic_word, num_topics, n, &interrupts);
  nb::list all;
  for (std::size_t k = 0; k < num_topics; ++k) all.append(top_words_of_topic(k, num_topics, weights, lists, vocabulary, topic_word));
  return all;
}

// Recursion unwraps nested lists: [[("a", 0.5), ("b", 0.2)]] becomes [["a", "b"]]. An element that
// is neither a tuple nor a list raises ValueError.
nb::object strip_weights(nb::handle result, bool weights) {
  if (weights) return nb::borrow(result);
  if (!PyList_Check(result.ptr())) throw_value_error("top_words: expected a list result");
  nb::list out;
  for (nb::handle item : result) {
    if (PyTuple_Check(item.ptr())) {
      // PyTuple_GET_ITEM does no bounds check, so an empty tuple must be caught here.
      if (PyTuple_Size(item.ptr()) == 0) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        throw nb::python_error();
      }
      out.append(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)));
    } else {
      out.append(strip_weights(item, false));
    }
  }
  return out;
}

nb::list corpus_token_lists(const Corpus& corpus) {
  PyProgress interrupts;  // a large corpus stays stoppable
  PollBudget polls(interrupts);
  // One str is made per vocabulary word and then shared by every token that uses it, so a repeated
  // word costs only a reference.
  std::vector<nb::str> words;
  words.reserve(corpus.vocabulary.size());
  for (const auto& w : corpus.vocabulary) {
    polls.spend(kPyObjectPollUnits);
    words.emplace_back(w.data(), w.size());
  }
  nb::list docs;
  for (const auto& doc : corpus.docs) {
    // A 100-token document spends 432 units: 4 for each append of a shared str and 32 for the
    // document's list.
    polls.spend(4 * doc.size() + kPyObjectPollUnits);
    nb::list tokens;
    for (std::uint32_t id : doc) tokens.append(words.at(id));
    docs.append(tokens);
  }
  return docs;
}

static std::uint64_t coherence_n(nb::handle h) {
  const char* prefix = "argument 'n': ";
  // bool is a subclass of int, so without this test True would count as 1.
  if (PyBool_Check(h.ptr()))
    throw_type_error(std::string(prefix) + "coherence()'s `n` (number of top words per topic) must be a non-negative int, got a bool.");
  if (PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())) {
    if (PyLong_Check(h.ptr())) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
      // The value standing for failure is also a legal count, 2^64 - 1; only a pending error marks
      // a negative or too large int.
      if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
      PyErr_Clear();
    }
    throw_type_error(std::string(prefix) + "coherence()'s `n` (number of top words per topic) must be a non-negative int.");
  }
  // Objects with __index__ (NumPy integers) are counts too.
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (index.is_valid()) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
    PyErr_Clear();
    throw_type_error(std::string(prefix) + "coherence()'s `n` (number of top words per topic) must be a non-negative int.");
  }
  PyErr_Clear();
  throw_type_error(std::string(prefix) +
                   "coherence()'s first positional argument is `n`, the number of top words per topic (an int) \u2014 "
                   "not the reference texts. Pass reference texts as the keyword `texts=`, e.g. "
                   "model.coherence(10, texts=docs).");
}

CoherenceArgs parse_coherence_args(const BoundArgs& args, bool none_n_is_default) {
  CoherenceArgs out;
  if (args.given("n") && !(none_n_is_default && args["n"].is_none())) out.n = coherence_n(args["n"]);
  out.coherence_type = args.given_or("coherence_type", to_string, out.coherence_type);
  if (args.has("texts")) out.texts = nb::borrow(args["texts"]);
  return out;
}

nb::object model_coherence(const Corpus& corpus, const TopLists& top_lists, std::size_t num_topics, std::uint64_t n,
                           const std::string& coherence_type, nb::handle texts) {
  const bool have_texts = texts.is_valid() && !texts.is_none();
  PyProgress interrupts;  // n reaches the vocabulary: the work grows with its square
  // The lists in top_lists carry their own lengths, so n is not passed on here. With texts given,
  // u_mass goes to the host function too.
  if (coherence_type == "u_mass" && !have_texts)
    return to_numpy(umass_coherence(corpus, top_lists, num_topics, &interrupts));
  PollBudget polls(interrupts);
  nb::list top_words;
  for (std::size_t k = 0; k < num_topics && k < top_lists.size(); ++k) {
    nb::list words;
    for (std::uint32_t id : top_lists[k]) {
      polls.spend(kPyObjectPollUnits);
      const std::string& w = corpus.vocabulary.at(id);
      words.append(nb::str(w.data(), w.size()));
    }
    top_words.append(words);
  }
  nb::dict kwargs;
  kwargs["coherence_type"] = nb::str(coherence_type.data(), coherence_type.size());
  kwargs["n"] = nb::int_(n);
  nb::object host = nb::module_::import_("merova").attr("coherence");
  nb::object result = have_texts ? host(top_words, texts, **kwargs) : host(top_words, corpus_token_lists(corpus), **kwargs);
  if (PyUnicode_Check(result.ptr()) || !PySequence_Check(result.ptr())) {
    throw_type_error(cannot_convert(result, "PySequence"));
  }
  std::vector<double> values;
  for (nb::handle item : result) {
    const double v = PyFloat_AsDouble(item.ptr());
    // -1.0 can also be a real score, so the pending error decides.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    values.push_back(v);
  }
  return to_numpy(std::move(values));
}

// The argument name is ignored because coherence_n writes 'n' into its messages itself.
std::uint64_t to_coherence_n(std::string_view, nb::handle h) { return coherence_n(h); }

}  // namespace merova::py
