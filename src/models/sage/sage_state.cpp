/*
 * Reads per-topic word tables out of a stored SAGE fit and checks a decoded model-file record
 * before it is used as one. The three readers find a (topic, group) cell at row k*G + g of
 * topic_word. For loading, validate_record settles the sizes, sage_settings_of refuses an
 * unrecognised prior name, and sage_fit_of fills in absent topic names and checks the values.
 */
#include "models/sage/sage_state.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {
namespace {

// Written as the negation of the accepted case, so NaN is refused along with infinities, zero and
// negative values.
void check_positive(const char* what, double v) {
  if (!(std::isfinite(v) && v > 0.0)) invalid_model_file(fmt("{} {} is not a positive finite number", what, v));
}

// rows x V, or no rows at all.
void expect_block(const char* what, const Matrix& m, std::uint64_t rows, std::uint64_t v) {
  // Files that end before the deviation blocks leave them empty, so zero rows pass whatever the
  // column count.
  if (m.rows == 0) return;
  expect_rows(what, m, rows);
  expect_cols(what, m, v);
}

}  // namespace

Matrix average_group_topic_word(const SageFitted& f, std::uint64_t num_topics) {
  const std::size_t g = f.num_groups, v = f.topic_word.cols;
  Matrix out(num_topics, v);
  if (g == 0) return out;
  ensure(f.topic_word.rows == num_topics * g, "SAGE: topic_word holds K*G rows");
  for (std::size_t k = 0; k < num_topics; ++k)
    for (std::size_t c = 0; c < g; ++c) {
      const auto row = f.topic_word.row(k * g + c);
      // Groups weigh the same however many tokens they hold. With G = 2, topic 1 reads rows 2 and
      // 3, and word probabilities 0.2 and 0.4 add up as 0.1 + 0.2 = 0.3.
      for (std::size_t w = 0; w < v; ++w) out(k, w) += row[w] / static_cast<double>(g);
    }
  return out;
}

Matrix group_topic_word(const SageFitted& f, std::uint64_t num_topics, std::uint64_t group) {
  ensure(group < f.num_groups && f.topic_word.rows == num_topics * f.num_groups, "SAGE: group row in range");
  Matrix out(num_topics, f.topic_word.cols);
  for (std::size_t k = 0; k < num_topics; ++k) {
    const auto row = f.topic_word.row(k * f.num_groups + group);
    std::copy(row.begin(), row.end(), out.row(k).begin());
  }
  return out;
}

std::vector<std::pair<std::uint32_t, double>> sage_word_contrast(const SageFitted& f, std::uint64_t topic,
                                                                 std::uint64_t group_a, std::uint64_t group_b,
                                                                 std::uint64_t n) {
  const std::size_t g = f.num_groups, v = f.topic_word.cols;
  // Testing the larger of the two rows also bounds the topic, whose count is not passed in.
  ensure(group_a < g && group_b < g && f.topic_word.rows > topic * g + std::max(group_a, group_b),
         "SAGE: contrast rows in range");
  const auto a = f.topic_word.row(topic * g + group_a), b = f.topic_word.row(topic * g + group_b);
  // std::max(NaN, 1e-300) would return the NaN, because its comparison is false, so NaN needs its
  // own test. The floor keeps a zero probability from giving a division by zero or ln 0.
  auto floor = [](double p) { return p != p ? 1e-300 : std::max(p, 1e-300); };
  std::vector<double> score(v);
  for (std::size_t w = 0; w < v; ++w) score[w] = std::log(floor(a[w]) / floor(b[w]));
  std::vector<std::uint32_t> ids(v);
  std::iota(ids.begin(), ids.end(), 0u);
  // The ids start in ascending order and the sort is stable, so equal scores keep the lower id
  // first.
  std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t x, std::uint32_t y) {
    return total_order_key(score[x]) > total_order_key(score[y]);
  });
  std::vector<std::pair<std::uint32_t, double>> out;
  for (std::size_t i = 0; i < std::min<std::uint64_t>(n, v); ++i) out.emplace_back(ids[i], score[ids[i]]);
  return out;
}

void validate_record(const SageState& s) {
  const SageSettings& o = s.settings;
  const std::uint64_t k = o.num_topics, g = s.num_groups;
  if (k < 1) invalid_model_file("num_topics is 0");
  check_positive("alpha", o.alpha);
  check_positive("prior_variance", o.prior_variance);
  if (o.lbfgs_iters == 0) invalid_model_file("lbfgs_iters is 0");
  expect_length("groups", s.groups.size(), g);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  std::uint64_t cells = 0;
  // The product is the expected row count below; a wrapped value could match a small matrix and
  // let a wrong shape through.
  if (__builtin_mul_overflow(k, g, &cells)) invalid_model_file("num_topics x num_groups overflows");
  if (s.fitted) {
    if (!s.corpus) invalid_model_file("a fitted SAGE record holds its training corpus");
    if (g == 0) invalid_model_file("a fitted SAGE record has at least one group");
    if (!s.doc_topic) invalid_model_file("a fitted SAGE record holds doc_topic");
  }
  // Without a corpus the width of topic_word stands as V, and the deviation blocks must agree with
  // it.
  const std::uint64_t v = s.corpus ? s.corpus->num_words() : s.topic_word.cols;
  if (s.fitted || s.topic_word.rows > 0) {
    expect_rows("topic_word", s.topic_word, cells);
    expect_cols("topic_word", s.topic_word, v);
  }
  expect_block("kappa_topic", s.kappa_topic, k, v);
  expect_block("kappa_group", s.kappa_group, g, v);
  expect_block("kappa_interaction", s.kappa_interaction, cells, v);
  // D falls back to the rows of doc_topic and then to 0, so draws stored without either must cover
  // no documents.
  const std::uint64_t d = s.corpus ? s.corpus->num_docs() : (s.doc_topic ? s.doc_topic->rows : 0);
  if (s.doc_topic) expect_saved_dims("doc_topic", *s.doc_topic, d, k);
  if (s.theta_draws) expect_theta_draws_shape(*s.theta_draws, d, k);
}

SageSettings sage_settings_of(const SageState& s) {
  if (s.unknown_prior) throw_value_error(parse_sage_prior(*s.unknown_prior).message);
  return s.settings;
}

SageState sage_fit_of(SageState&& s) {
  check_held_matrix(s.doc_topic);
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.settings.num_topics);
  s.theta_draws = checked_array3_f32(std::move(s.theta_draws));
  // The fit keeps only finite deviations (a non-finite update is dropped), so their softmax
  // rows are finite, and the proportions are count ratios.
  expect_finite("kappa_topic", s.kappa_topic);
  expect_finite("kappa_group", s.kappa_group);
  expect_finite("kappa_interaction", s.kappa_interaction);
  expect_finite("topic_word", s.topic_word);
  expect_finite_estimates(std::nullopt, s.doc_topic, s.theta_draws);
  return std::move(s);
}

}  // namespace merova
