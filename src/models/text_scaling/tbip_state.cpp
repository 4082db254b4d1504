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
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    invalid_model_file(fmt("{} of {} x {} entries is too large", what, a, b));
  return a * b;
}

void expect_array(std::string_view what, const std::optional<std::vector<double>>& v, std::uint64_t want) {
  expect_length(what, v ? v->size() : 0, want);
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
  stored_settings_check([&] { checked_tbip_settings(s.settings); });
  const std::uint64_t k = s.settings.num_topics;
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (!(s.fitted && s.mu_x)) return;
  const std::uint64_t a = s.num_authors.value_or(0), v = s.num_words.value_or(0), d = s.num_docs.value_or(0);
  if (d == 0) invalid_model_file("a fitted record has no documents");
  expect_length("topic_names", s.topic_names.size(), k);
  expect_length("author_names", s.author_names.size(), a);
  expect_length("vocabulary", s.vocabulary.size(), v);
  const std::uint64_t dk = stored_product("mu_theta", d, k), kv = stored_product("mu_beta", k, v);
  expect_array("mu_theta", s.mu_theta, dk);
  expect_array("rho_theta", s.rho_theta, dk);
  expect_array("mu_beta", s.mu_beta, kv);
  expect_array("rho_beta", s.rho_beta, kv);
  expect_array("mu_eta", s.mu_eta, kv);
  expect_array("rho_eta", s.rho_eta, kv);
  expect_array("mu_x", s.mu_x, a);
  expect_array("rho_x", s.rho_x, a);
  expect_length("doc_author", s.doc_author ? s.doc_author->size() : 0, d);
  for (std::uint64_t author : *s.doc_author) expect_below("doc_author entry", author, a);
  const std::uint64_t run = s.iters_run.value_or(0);
  const std::size_t trace = s.elbo_trace ? s.elbo_trace->size() : 0;
  if (trace != run) invalid_model_file(fmt("elbo_trace has {} entries for {} steps", trace, run));
  if (!s.corpus) invalid_model_file("a fitted record has no training corpus");
  expect_length("the corpus's documents", s.corpus->docs.size(), d);
  if (s.corpus->vocabulary != s.vocabulary) invalid_model_file("the corpus's vocabulary differs from the model's");
}

TbipState tbip_state_of(const TbipSettings& settings, bool fitted, const std::vector<std::string>& topic_names,
                        const std::vector<std::string>& author_names, const std::vector<std::string>& vocabulary,
                        const std::optional<Corpus>& corpus, const TbipFit* fit) {
  TbipState s;
  s.settings = settings;
  s.fitted = fitted;
  s.topic_names = topic_names;
  s.author_names = author_names;
  s.vocabulary = vocabulary;
  s.corpus = corpus;
  if (fit) {
    const TbipParams& p = fit->params;
    s.num_words = fit->num_words;
    s.num_authors = fit->num_authors;
    s.num_docs = p.num_docs;
    s.mu_theta = p.mu_theta;
    s.rho_theta = p.rho_theta;
    s.mu_beta = p.mu_beta;
    s.rho_beta = p.rho_beta;
    s.mu_eta = p.mu_eta;
    s.rho_eta = p.rho_eta;
    s.mu_x = p.mu_x;
    s.rho_x = p.rho_x;
    s.doc_author = fit->doc_author;
    s.elbo_trace = fit->elbo_trace;
    s.iters_run = fit->iters_run;
  }
  return s;
}

std::optional<TbipFit> tbip_fit_of(TbipState& s) {
  if (!(s.fitted && s.mu_x)) return std::nullopt;
  TbipFit f;
  TbipParams& p = f.params;
  p.mu_theta = take_or_empty(s.mu_theta);
  p.rho_theta = take_or_empty(s.rho_theta);
  p.mu_beta = take_or_empty(s.mu_beta);
  p.rho_beta = take_or_empty(s.rho_beta);
  p.mu_eta = take_or_empty(s.mu_eta);
  p.rho_eta = take_or_empty(s.rho_eta);
  p.mu_x = take_or_empty(s.mu_x);
  p.rho_x = take_or_empty(s.rho_x);
  p.num_docs = s.num_docs.value_or(0);
  p.num_topics = f.num_topics = s.settings.num_topics;
  p.num_words = f.num_words = s.num_words.value_or(0);
  p.num_authors = f.num_authors = s.num_authors.value_or(0);
  f.doc_author = take_or_empty(s.doc_author);
  f.elbo_trace = take_or_empty(s.elbo_trace);
  f.iters_run = s.iters_run.value_or(0);
  return f;
}

}  // namespace merova
