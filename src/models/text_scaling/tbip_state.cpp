/*
 * Checks a TBIP record read from a model file and turns it into the state an object keeps.
 * Settings pass through one set of rules, used for stored records as well as by direct callers.
 * validate_record only inspects; tbip_fit_of expects a record that has passed it, applies the
 * count floors and completes the sizes inside the parameters. Both decide whether a fit is present
 * by the same test: the fitted flag set and mu_x held by the file.
 */
#include "models/text_scaling/tbip_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/validate.hpp"
#include "models/text_scaling/scaling_state.hpp"

namespace merova {

namespace {

// a * b, or a file fault when the product cannot be an array length.
std::uint64_t stored_product(std::string_view what, std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by a tests for overflow without multiplying, and a = 0 has to be ruled
  // out first. For a = 2^33 and b = 2^31 the quotient is 2^31 - 1, so b is refused; the wrapped
  // product would be 0 and would match an empty array.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    invalid_model_file(fmt("{} of {} x {} entries is too large", what, a, b));
  return a * b;
}

}  // namespace

double checked_tbip_learning_rate(double rate) {
  if (!(std::isfinite(rate) && rate > 0.0)) throw_value_error("learning_rate must be > 0");
  return rate;
}

TbipSettings checked_tbip_settings(TbipSettings s) {
  if (s.num_topics < 2) throw_value_error("num_topics must be >= 2");
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!(positive(s.a_gamma) && positive(s.b_gamma))) throw_value_error("a_gamma and b_gamma must be > 0");
  checked_tbip_learning_rate(s.learning_rate);
  if (s.iters < 1) throw_value_error("iters must be >= 1");
  s.batch_size = std::max<std::uint64_t>(s.batch_size, 1);
  s.min_count = std::max<std::uint64_t>(s.min_count, 1);
  return s;
}

void validate_record(const TbipState& s) {
  // The adjusted copy is dropped here, so a stored batch_size of 0 passes and stays 0 until
  // tbip_fit_of raises it to 1.
  stored_settings_check([&] { checked_tbip_settings(s.settings); });
  const std::uint64_t k = s.settings.num_topics;
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (!(s.fitted && s.held(s.params.mu_x))) return;
  const TbipParams& p = s.params;
  const std::uint64_t a = s.num_authors, v = s.num_words, d = p.num_docs;
  if (d == 0) invalid_model_file("a fitted record has no documents");
  expect_length("topic_names", s.topic_names.size(), k);
  expect_length("author_names", s.author_names.size(), a);
  expect_length("vocabulary", s.vocabulary.size(), v);
  const std::uint64_t dk = stored_product("mu_theta", d, k), kv = stored_product("mu_beta", k, v);
  expect_length("mu_theta", p.mu_theta.size(), dk);
  expect_length("rho_theta", p.rho_theta.size(), dk);
  expect_length("mu_beta", p.mu_beta.size(), kv);
  expect_length("rho_beta", p.rho_beta.size(), kv);
  expect_length("mu_eta", p.mu_eta.size(), kv);
  expect_length("rho_eta", p.rho_eta.size(), kv);
  expect_length("mu_x", p.mu_x.size(), a);
  expect_length("rho_x", p.rho_x.size(), a);
  expect_length("doc_author", s.doc_author.size(), d);
  for (std::uint64_t author : s.doc_author) expect_below("doc_author entry", author, a);
  const std::uint64_t run = s.iters_run;
  const std::size_t trace = s.elbo_trace.size();
  if (trace != run) invalid_model_file(fmt("elbo_trace has {} entries for {} steps", trace, run));
  // The optional has to be tested before the two checks below dereference it.
  if (!s.corpus) invalid_model_file("a fitted record has no training corpus");
  expect_length("the corpus's documents", s.corpus->docs.size(), d);
  if (s.corpus->vocabulary != s.vocabulary) invalid_model_file("the corpus's vocabulary differs from the model's");
  // A settled run ends on finite variational parameters.
  if (settled_training(s.elbo_trace, s.settings.learning_rate)) {
    // Reached only when settled_training accepts the trace; for other runs this function lets
    // non-finite parameters through.
    const std::pair<const char*, const std::vector<double>*> params[] = {
        {"mu_theta", &p.mu_theta}, {"rho_theta", &p.rho_theta}, {"mu_beta", &p.mu_beta}, {"rho_beta", &p.rho_beta},
        {"mu_eta", &p.mu_eta},     {"rho_eta", &p.rho_eta},     {"mu_x", &p.mu_x},       {"rho_x", &p.rho_x}};
    for (const auto& [what, values] : params) expect_finite(what, *values);
  }
}

TbipState tbip_fit_of(TbipState&& s) {
  s.settings = checked_tbip_settings(s.settings);  // validated: only the count floors apply
  if (!take_fit<TbipFit>(s, s.fitted && s.held(s.params.mu_x))) return std::move(s);
  TbipFit& f = s;
  TbipParams& p = f.params;
  // The record stores no topic count with the fit, so both copies come from the settings. num_docs
  // needs no copy, since the field list reads it straight into the parameters.
  p.num_topics = f.num_topics = s.settings.num_topics;
  p.num_words = f.num_words;
  p.num_authors = f.num_authors;
  return std::move(s);
}

}  // namespace merova
