#include "models/scholar/scholar_state.hpp"

#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

ScholarState scholar_state_of(const ScholarSettings& s, const ScholarTrained& t) {
  const ProdldaModel& m = t.model;
  const Weights& w = m.weights;
  ScholarState r;
  r.num_topics = s.num_topics;
  r.hidden_size = s.hidden_size;
  r.alpha = s.alpha;
  r.dropout = s.dropout;
  r.batch_size = s.batch_size;
  r.lr = s.lr;
  r.l2_prior_reg = s.l2_prior_reg;
  r.convergence_tol = s.convergence_tol;
  r.seed = s.seed;
  r.covariate_names = s.covariate_names.value_or(std::vector<std::string>());
  r.content_names = s.content_names.value_or(std::vector<std::string>());
  r.l1_content_reg = s.l1_content_reg;
  r.interactions = s.interactions;
  r.classes = t.classes;
  r.fitted = true;
  r.topic_names = t.topic_names;
  r.corpus = t.corpus;
  r.num_covariates = t.num_covariates;
  r.doc_topic = m.doc_topic;
  r.bound = m.bound;
  r.bound_history = m.bound_history;
  r.converged = m.converged;
  r.epochs_run = m.epochs_run;
  r.covariate_weights = t.blocks.covariate_weights;
  r.classifier_weights = t.blocks.classifier_weights;
  r.classifier_bias = t.blocks.classifier_bias;
  r.num_classes = t.num_classes;
  r.content_deviations = t.blocks.content_deviations;
  r.interaction_deviations = t.blocks.interaction_deviations;
  r.num_content = t.num_content;
  r.net_vocab_size = w.vocab_size;
  r.net_extra_size = w.extra_size;
  r.net_hidden_size = w.hidden_size;
  r.net_num_topics = w.num_topics;
  r.tensors = network_tensors_of(w);
  r.bn_running_mean = m.mean_norm.running_mean;
  r.bn_running_var = m.mean_norm.running_var;
  return r;
}

namespace {

std::optional<std::vector<std::string>> names_or_absent(std::vector<std::string>&& names) {
  if (names.empty()) return std::nullopt;
  return std::move(names);
}

std::vector<double> take(OptionalTensor& t) { return t ? std::move(*t) : std::vector<double>(); }

std::uint64_t required(const std::optional<std::uint64_t>& v, const char* what) {
  if (!v) invalid_model_file(fmt("fitted model without its {}", what));
  return *v;
}

}  // namespace

LoadedScholar scholar_from_state(ScholarState&& r) {
  LoadedScholar out;
  ScholarSettings& s = out.settings;
  s.num_topics = r.num_topics;
  s.hidden_size = r.hidden_size;
  s.alpha = r.alpha;
  s.dropout = r.dropout;
  s.batch_size = r.batch_size;
  s.lr = r.lr;
  s.l2_prior_reg = r.l2_prior_reg;
  s.l1_content_reg = r.l1_content_reg;
  s.convergence_tol = r.convergence_tol;
  s.seed = r.seed;
  s.interactions = r.interactions;
  s.covariate_names = names_or_absent(std::move(r.covariate_names));
  s.content_names = names_or_absent(std::move(r.content_names));
  if (!r.fitted || !r.tensors.topic_word_weight) return out;

  const std::uint64_t v = required(r.net_vocab_size, "network's vocabulary size");
  const std::uint64_t e = required(r.net_extra_size, "network's extra input width");
  const std::uint64_t h = required(r.net_hidden_size, "network's hidden size");
  const std::uint64_t k = required(r.net_num_topics, "network's topic count");
  for (const auto* t : {&r.tensors.input_weight, &r.tensors.input_bias, &r.tensors.hidden_weight,
                        &r.tensors.hidden_bias, &r.tensors.mean_weight, &r.tensors.mean_bias,
                        &r.tensors.logvar_weight, &r.tensors.logvar_bias})
    if (!*t) invalid_model_file("fitted model without one of its network's tensors");
  ScholarTrained t;
  ProdldaModel& m = t.model;
  OptionalTensor no_adapter_weight, no_adapter_bias;
  m.weights = weights_from_tensors(v, e, h, k, EncoderKind::BowFeatures, r.tensors, no_adapter_weight,
                                   no_adapter_bias);
  m.num_topics = k;
  m.vocab_size = v;
  m.mean_norm = norm_from_stats(r.bn_running_mean, r.bn_running_var, k);
  m.doc_topic = r.doc_topic ? std::move(*r.doc_topic) : Matrix();
  m.bound = r.bound.value_or(std::nan(""));
  m.bound_history = r.bound_history ? std::move(*r.bound_history) : std::vector<double>();
  m.converged = r.converged.value_or(false);
  m.epochs_run = r.epochs_run.value_or(0);
  m.prior = PriorKind::Laplace;
  validate_record(m.mean_norm);
  validate_record(m);

  t.num_covariates = r.num_covariates.value_or(0);
  t.num_classes = r.num_classes.value_or(0);
  t.num_content = r.num_content.value_or(0);
  t.l2_prior_reg = r.l2_prior_reg;
  t.interactions = r.interactions;
  t.blocks.covariate_weights = take(r.covariate_weights);
  t.blocks.classifier_weights = take(r.classifier_weights);
  t.blocks.classifier_bias = take(r.classifier_bias);
  t.blocks.content_deviations = take(r.content_deviations);
  t.blocks.interaction_deviations = std::move(r.interaction_deviations);

  const std::uint64_t p = t.num_covariates, c = t.num_content, l = t.num_classes;
  if (k != r.num_topics) invalid_model_file(fmt("num_topics {} stored with a network of {} topics", r.num_topics, k));
  if (h != r.hidden_size)
    invalid_model_file(fmt("hidden_size {} stored with a network of hidden size {}", r.hidden_size, h));
  if (p > e || c != e - p)
    invalid_model_file(fmt("{} covariates and {} content columns stored with a network of {} extra inputs", p, c, e));
  // Products saturate, so a damaged count can only fail the comparison.
  expect_length("covariate_weights", t.blocks.covariate_weights.size(), saturating_mul(k, p));
  expect_length("classifier_weights", t.blocks.classifier_weights.size(), saturating_mul(l, k));
  expect_length("classifier_bias", t.blocks.classifier_bias.size(), l);
  expect_length("content_deviations", t.blocks.content_deviations.size(), saturating_mul(c, v));
  if (t.blocks.interaction_deviations) {
    if (c == 0) invalid_model_file("interaction_deviations stored without content columns");
    expect_length("interaction_deviations", t.blocks.interaction_deviations->size(),
                  saturating_mul(saturating_mul(k, c), v));
  }
  expect_length("classes", r.classes.size(), l);
  if (s.covariate_names) expect_length("covariate_names", s.covariate_names->size(), p);
  if (s.content_names) expect_length("content_names", s.content_names->size(), c);
  expect_length("topic_names", r.topic_names.size(), k);
  if (r.corpus) {
    if (r.corpus->vocabulary.size() != v)
      invalid_model_file(fmt("network over {} words stored with a corpus of {} words", v, r.corpus->vocabulary.size()));
    expect_rows("Scholar document-topic matrix", m.doc_topic, r.corpus->docs.size());
  }
  t.corpus = std::move(r.corpus);
  t.classes = std::move(r.classes);
  t.topic_names = std::move(r.topic_names);
  out.trained = std::move(t);
  return out;
}

}  // namespace merova
