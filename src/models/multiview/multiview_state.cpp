#include "models/multiview/multiview_state.hpp"

#include <cmath>
#include <unordered_set>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

void check_positive(std::string_view what, double v) {
  if (!(std::isfinite(v) && v > 0.0)) invalid_model_file(fmt("{} {} is not a positive finite number", what, v));
}

void check_positive_values(std::string_view what, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!(std::isfinite(values[i]) && values[i] > 0.0))
      invalid_model_file(fmt("{} entry {} is {}, not a positive finite number", what, i, values[i]));
}

void check_shape(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  expect_rows(what, m, rows);
  expect_cols(what, m, cols);
}

template <class T>
const T& present(const std::optional<T>& field, std::string_view what) {
  if (!field) invalid_model_file(fmt("the model is marked fitted but has no {}", what));
  return *field;
}

// A present field, or the empty value an absent one counts as.
template <class T>
const T& or_empty(const std::optional<T>& field) {
  static const T empty{};
  return field ? *field : empty;
}

template <class T>
T value_or_empty(std::optional<T>&& field) {
  return field ? std::move(*field) : T{};
}

}  // namespace

// ---- AuthorTopic ----------------------------------------------------------------------------

void validate_record(const AuthorTopicState& s) {
  if (s.num_topics < 1) invalid_model_file("num_topics is 0");
  check_positive("alpha", s.alpha);
  check_positive("beta", s.beta);
  if (!s.fitted) return;
  const std::uint64_t k = s.num_topics;
  const Corpus& corpus = present(s.corpus, "corpus");
  const Matrix& topic_word = present(s.topic_word, "topic_word");
  const std::uint64_t a = s.authors.size();
  for (std::size_t i = 1; i < s.authors.size(); ++i)
    if (!(s.authors[i - 1] < s.authors[i]))
      invalid_model_file(fmt("authors {} and {} are not distinct and ascending", quote_escaped(s.authors[i - 1]),
                             quote_escaped(s.authors[i])));
  if (s.num_authors.value_or(0) != a)
    invalid_model_file(fmt("num_authors is {} but {} authors are named", s.num_authors.value_or(0), a));
  expect_length("topic_names", s.topic_names.size(), k);
  const std::vector<double>& alpha = or_empty(s.alpha_vector);
  expect_length("alpha_vector", alpha.size(), k);
  check_positive_values("alpha_vector", alpha);
  check_positive("alpha_sum", s.alpha_sum.value_or(0.0));
  check_shape("topic_word", topic_word, k, corpus.vocabulary.size());
  check_shape("doc_topic", or_empty(s.doc_topic), corpus.docs.size(), k);
  check_shape("author_topic", or_empty(s.author_topic), a, k);
  expect_length("author_doc_counts", or_empty(s.author_doc_counts).size(), a);
}

AuthorTopicState author_topic_state_of(const AuthorTopicSettings& st, const AuthorTopicModel& m) {
  AuthorTopicState s;
  s.num_topics = st.num_topics;
  s.alpha = st.alpha;
  s.beta = st.beta;
  s.seed = st.seed;
  s.fitted = true;
  s.authors = m.authors;
  s.topic_names = m.topic_names;
  s.corpus = m.corpus;
  s.num_authors = m.fit.num_authors;
  s.alpha_vector = m.fit.alpha_vector;
  s.alpha_sum = m.fit.alpha_sum;
  s.topic_word = m.fit.topic_word;
  s.doc_topic = m.fit.doc_topic;
  s.author_topic = m.fit.author_topic;
  s.author_doc_counts = m.fit.author_doc_counts;
  s.fit_history = m.fit.fit_history;
  s.converged = m.fit.converged;
  return s;
}

AuthorTopicRestored author_topic_from_state(AuthorTopicState&& s) {
  AuthorTopicRestored out;
  out.settings = AuthorTopicSettings{s.num_topics, s.alpha, s.beta, s.seed};
  out.num_authors = s.authors.size();
  if (!s.fitted) return out;
  AuthorTopicModel& m = out.model.emplace();
  m.authors = std::move(s.authors);
  m.topic_names = std::move(s.topic_names);
  m.corpus = value_or_empty(std::move(s.corpus));
  m.fit.num_authors = s.num_authors.value_or(0);
  m.fit.alpha_vector = value_or_empty(std::move(s.alpha_vector));
  m.fit.alpha_sum = s.alpha_sum.value_or(0.0);
  m.fit.topic_word = value_or_empty(std::move(s.topic_word));
  m.fit.doc_topic = value_or_empty(std::move(s.doc_topic));
  m.fit.author_topic = value_or_empty(std::move(s.author_topic));
  m.fit.author_doc_counts = value_or_empty(std::move(s.author_doc_counts));
  m.fit.fit_history = value_or_empty(std::move(s.fit_history));
  m.fit.converged = s.converged.value_or(false);
  return out;
}

// ---- PolylingualLDA -------------------------------------------------------------------------

void validate_record(const PltmState& s) {
  if (s.num_topics < 2) invalid_model_file(fmt("num_topics is {} (at least 2)", s.num_topics));
  if (s.alpha) check_positive("alpha", *s.alpha);
  check_positive("beta", s.beta);
  expect_length("corpora", s.corpora.size(), s.languages.size());
  if (!s.fitted) return;
  const std::uint64_t k = s.num_topics;
  const std::size_t nl = s.languages.size();
  const std::vector<Matrix>& topic_word = present(s.topic_word, "topic_word");
  if (nl == 0) invalid_model_file("the model is marked fitted but has no language");
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : s.languages)
    if (!seen.insert(name).second) invalid_model_file(fmt("languages lists {} twice", quote_escaped(name)));
  expect_length("topic_names", s.topic_names.size(), k);
  const auto& sizes = or_empty(s.vocab_sizes);
  const auto& betas = or_empty(s.betas);
  expect_length("vocab_sizes", sizes.size(), nl);
  expect_length("betas", betas.size(), nl);
  expect_length("topic_word", topic_word.size(), nl);
  check_positive_values("betas", betas);
  const std::size_t nd = s.corpora[0].docs.size();
  for (std::size_t l = 0; l < nl; ++l) {
    const Corpus& c = s.corpora[l];
    const std::string what = fmt("topic_word of language {}", l);
    if (sizes[l] != c.vocabulary.size())
      invalid_model_file(fmt("vocab_sizes entry {} is {} but its corpus has {} words", l, sizes[l],
                             c.vocabulary.size()));
    check_shape(what, topic_word[l], k, c.vocabulary.size());
    if (c.docs.size() != nd)
      invalid_model_file(fmt("corpus {} has {} documents but corpus 0 has {}", l, c.docs.size(), nd));
  }
  check_shape("doc_topic", or_empty(s.doc_topic), nd, k);
  const auto& alpha = or_empty(s.learned_alpha);
  expect_length("learned_alpha", alpha.size(), k);
  check_positive_values("learned_alpha", alpha);
  check_positive("alpha_sum", s.alpha_sum.value_or(0.0));
}

PltmState pltm_state_of(const PltmSettings& st, const PltmModel& m) {
  PltmState s;
  s.num_topics = st.num_topics;
  s.alpha = st.alpha;
  s.beta = st.beta;
  s.iters = st.iters;
  s.optimize_alpha = st.optimize_alpha;
  s.optimize_interval = st.optimize_interval;
  s.optimize_burn_in = st.optimize_burn_in;
  s.seed = st.seed;
  s.fitted = true;
  s.topic_names = m.topic_names;
  s.languages = m.languages;
  s.corpora = m.corpora;
  s.vocab_sizes = m.fit.vocab_sizes;
  s.learned_alpha = m.fit.learned_alpha;
  s.alpha_sum = m.fit.alpha_sum;
  s.betas = m.fit.betas;
  s.topic_word = m.fit.topic_word;
  s.doc_topic = m.fit.doc_topic;
  return s;
}

PltmRestored pltm_from_state(PltmState&& s) {
  PltmRestored out;
  out.settings = PltmSettings{s.num_topics,        s.alpha,           s.beta, s.iters, s.optimize_alpha,
                              s.optimize_interval, s.optimize_burn_in, s.seed};
  out.num_languages = s.languages.size();
  if (!s.fitted) return out;
  PltmModel& m = out.model.emplace();
  m.topic_names = std::move(s.topic_names);
  m.languages = std::move(s.languages);
  m.corpora = std::move(s.corpora);
  m.fit.vocab_sizes = value_or_empty(std::move(s.vocab_sizes));
  m.fit.learned_alpha = value_or_empty(std::move(s.learned_alpha));
  m.fit.alpha_sum = s.alpha_sum.value_or(0.0);
  m.fit.betas = value_or_empty(std::move(s.betas));
  m.fit.topic_word = value_or_empty(std::move(s.topic_word));
  m.fit.doc_topic = value_or_empty(std::move(s.doc_topic));
  return out;
}

}  // namespace merova
