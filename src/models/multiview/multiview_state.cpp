/*
 * Checks AuthorTopic and PolylingualLDA settings, and checks decoded records of both models before
 * they are used. The settings are tested first, fitted or not; an unfitted record then stops
 * early. For a fitted one, sizes are derived from the settings, the labels and the corpora, and
 * every array is compared with them. The order matters, because list lengths are settled before
 * loops index into those lists.
 */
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
  if (!positive_finite(v)) invalid_model_file(not_positive_finite(what, v));
}

// Stops at the first bad entry and names its index. NaN fails the isfinite test, and an empty list
// passes, so callers check the length separately.
void check_positive_values(std::string_view what, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!(std::isfinite(values[i]) && values[i] > 0.0))
      invalid_model_file(fmt("{} entry {} is {}, not a positive finite number", what, i, values[i]));
}

void check_shape(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  expect_rows(what, m, rows);
  expect_cols(what, m, cols);
}

// A member a fitted record must hold.
template <class T>
const T& present(const T& field, bool held, std::string_view what) {
  // Call this only once the record is known to be fitted, as the message says so. The field comes
  // back by reference, so large matrices and corpora are not copied.
  if (!held) invalid_model_file(fmt("the model is marked fitted but has no {}", what));
  return field;
}

}  // namespace

// ---- AuthorTopic ----------------------------------------------------------------------------

AuthorTopicSettings checked_author_topic_settings(AuthorTopicSettings s, std::optional<double> alpha,
                                                  SettingsFrom from) {
  // The alpha in use replaces whatever `s.alpha` held, so later code reads one settled value and
  // need not know whether the caller gave one.
  s.alpha = checked_topic_priors(s.num_topics, alpha, s.beta, from);
  return s;
}

void validate_record(const AuthorTopicState& s) {
  const AuthorTopicSettings& o = s.settings;
  const AuthorTopicFit& f = s.fit;
  // The stored alpha is passed as a given one, so a bad value in the file is refused and not
  // replaced by the default.
  stored_settings_check([&] { checked_author_topic_settings(o, o.alpha, SettingsFrom::File); });
  if (!s.fitted) return;
  const std::uint64_t k = o.num_topics;
  const Corpus& corpus = present(s.corpus, s.held(s.corpus), "corpus");
  const Matrix& topic_word = present(f.topic_word, s.held(f.topic_word), "topic_word");
  const std::uint64_t a = s.authors.size();
  // Comparing neighbours with a strict < proves the whole list both sorted and free of duplicates:
  // {"a", "a"} and {"b", "a"} both fail at i = 1. Lists of zero or one author pass.
  for (std::size_t i = 1; i < s.authors.size(); ++i)
    if (!(s.authors[i - 1] < s.authors[i]))
      invalid_model_file(fmt("authors {} and {} are not distinct and ascending", quote_escaped(s.authors[i - 1]),
                             quote_escaped(s.authors[i])));
  if (f.num_authors != a) invalid_model_file(fmt("num_authors is {} but {} authors are named", f.num_authors, a));
  expect_length("topic_names", s.topic_names.size(), k);
  expect_length("alpha_vector", f.alpha_vector.size(), k);
  check_positive_values("alpha_vector", f.alpha_vector);
  check_positive("alpha_sum", f.alpha_sum);
  check_shape("topic_word", topic_word, k, corpus.vocabulary.size());
  check_shape("doc_topic", f.doc_topic, corpus.docs.size(), k);
  check_shape("author_topic", f.author_topic, a, k);
  expect_length("author_doc_counts", f.author_doc_counts.size(), a);
  expect_finite("topic_word", topic_word);  // smoothed count ratios
  expect_finite("doc_topic", f.doc_topic);
  expect_finite("author_topic", f.author_topic);
}

// ---- PolylingualLDA -------------------------------------------------------------------------

PltmSettings checked_pltm_settings(PltmSettings s, SettingsFrom from) {
  if (s.num_topics < 2)
    refuse_setting(from, "num_topics must be >= 2", fmt("num_topics is {} (at least 2)", s.num_topics));
  // An unset alpha is valid and stays unset here; fit_pltm puts kPltmDefaultAlpha in its place.
  if (s.alpha && !positive_finite(*s.alpha))
    refuse_setting(from, finite_positive_message("alpha", *s.alpha), not_positive_finite("alpha", *s.alpha));
  if (!positive_finite(s.beta))
    refuse_setting(from, finite_positive_message("beta", s.beta), not_positive_finite("beta", s.beta));
  if (s.iters == 0) refuse_setting(from, "iters must be > 0", "iters is 0");
  return s;
}

void validate_record(const PltmState& s) {
  const PltmSettings& o = s.settings;
  const PltmFit& f = s.fit;
  stored_settings_check([&] { checked_pltm_settings(o, SettingsFrom::File); });
  // This holds for unfitted records too. It also keeps the indexing of `corpora` by language
  // number below within range.
  expect_length("corpora", s.corpora.size(), s.languages.size());
  if (!s.fitted) return;
  const std::uint64_t k = o.num_topics;
  const std::size_t nl = s.languages.size();
  const std::vector<Matrix>& topic_word = present(f.topic_word, s.held(f.topic_word), "topic_word");
  // Must come before `corpora[0]` is read for the document count.
  if (nl == 0) invalid_model_file("the model is marked fitted but has no language");
  // The views point into `s.languages`, which outlives the set, so no name is copied.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : s.languages)
    if (!seen.insert(name).second) invalid_model_file(fmt("languages lists {} twice", quote_escaped(name)));
  expect_length("topic_names", s.topic_names.size(), k);
  const auto& sizes = f.vocab_sizes;
  const auto& betas = f.betas;
  // These three lengths guard the loop below, which indexes each list by language.
  expect_length("vocab_sizes", sizes.size(), nl);
  expect_length("betas", betas.size(), nl);
  expect_length("topic_word", topic_word.size(), nl);
  check_positive_values("betas", betas);
  // Documents with the same index form one tuple across languages, so corpus 0 sets the count that
  // the others must match.
  const std::size_t nd = s.corpora[0].docs.size();
  for (std::size_t l = 0; l < nl; ++l) {
    const Corpus& c = s.corpora[l];
    const std::string what = fmt("topic_word of language {}", l);
    if (sizes[l] != c.vocabulary.size())
      invalid_model_file(fmt("vocab_sizes entry {} is {} but its corpus has {} words", l, sizes[l],
                             c.vocabulary.size()));
    // Each language has its own width: with k = 4 and vocabularies of 3 and 5 words, the matrices
    // must be 4 x 3 and 4 x 5.
    check_shape(what, topic_word[l], k, c.vocabulary.size());
    if (c.docs.size() != nd)
      invalid_model_file(fmt("corpus {} has {} documents but corpus 0 has {}", l, c.docs.size(), nd));
  }
  check_shape("doc_topic", f.doc_topic, nd, k);
  expect_length("learned_alpha", f.learned_alpha.size(), k);
  check_positive_values("learned_alpha", f.learned_alpha);
  check_positive("alpha_sum", f.alpha_sum);
  // Values are read only after every shape has passed, so a shape fault in any language is
  // reported ahead of a non-finite number.
  for (std::size_t l = 0; l < nl; ++l) expect_finite(fmt("topic_word of language {}", l), topic_word[l]);
  expect_finite("doc_topic", f.doc_topic);  // smoothed count ratios
}

}  // namespace merova
