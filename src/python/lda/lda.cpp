// The LDA class: settings checked by the constructor, fit through the shared driver with the
// interpreter lock released, the read surface of the fitted state, transform and held-out
// evaluation, diagnostics and document queries, model files, token-state files and exports.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "models/lda/exports.hpp"
#include "models/lda/lda_fit.hpp"
#include "models/lda/lda_queries.hpp"
#include "models/lda/lda_state.hpp"
#include "models/lda/token_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/fold_in.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace lda_binding {
namespace {

// The fitted state keeps copies of the constructor settings in its own fields (they are the
// first fields of the model file), so `save` writes the state as it is.
struct PyLda : ModelObject<LdaSettings, LdaState> {};

// Token lists of `data` for transform/evaluate: a Corpus through its own vocabulary, or a
// sequence of sequences of str; anything else is ValueError.
TokenLists lda_token_lists(nb::handle data) {
  TokenLists docs;
  if (auto copy = clone_corpus_arg(data)) {
    const Corpus& c = copy->core;
    docs.resize(c.docs.size());
    for (std::size_t d = 0; d < c.docs.size(); ++d) {
      docs[d].reserve(c.docs[d].size());
      for (std::uint32_t id : c.docs[d]) docs[d].push_back(c.vocabulary.at(id));
    }
    return docs;
  }
  try {
    return to_token_lists("data", data);
  } catch (nb::python_error& e) {
    pass_interrupts(e);
  } catch (Error& e) {
    if (e.kind() != ErrorKind::TypeError) throw;
  }
  throw_value_error("expected a Corpus or a list of token lists (list[list[str]])");
}

// The fitted parts that transform and evaluate read, after the fitted check.
struct HeldOutInputs {
  const TopicModel* model;
  LdaDocIds ids;
};
HeldOutInputs held_out_inputs(const LdaState& s, nb::handle data) {
  const TopicModel& m = lda_topic_model(s);
  const Corpus& c = lda_corpus(s);
  ensure(m.word_topics.size() == c.vocabulary.size(), "validated count state covers the vocabulary");
  TokenLists docs = lda_token_lists(data);
  return HeldOutInputs{&m, lda_docs_to_vocab_ids(c.vocabulary, docs)};
}

// ---- parameter lists ---------------------------------------------------------------------

struct LdaFitGiven : LdaFitOptions {
  std::optional<std::uint64_t> num_threads_given;  // None: the constructor's
};
using LdaFitKeys = KeywordTable<LdaFitGiven, LdaFitGiven>;
const LdaFitKeys kFit{
    "LDA.fit", 1,
    {{"data", nullptr, LdaFitKeys::read_by_method, nullptr},
     {"iters", "1000", LdaFitKeys::set<&LdaFitGiven::iters, to_u64>, nullptr},
     {"num_samples", "5", LdaFitKeys::set<&LdaFitGiven::num_samples, to_u64>, nullptr},
     {"sample_interval", "25", LdaFitKeys::set<&LdaFitGiven::sample_interval, to_u64>, nullptr},
     {"progress", "None", LdaFitKeys::read_by_method, nullptr},
     {"progress_interval", "50", LdaFitKeys::set<&LdaFitGiven::progress_interval, to_u64>, nullptr},
     {"keep_theta_draws", "True", LdaFitKeys::set<&LdaFitGiven::keep_theta_draws, to_bool>, nullptr},
     {"num_theta_draws", "25", LdaFitKeys::set<&LdaFitGiven::num_theta_draws, to_u64>, nullptr},
     {"convergence_tol", "0.0", LdaFitKeys::set<&LdaFitGiven::convergence_tol, to_f64>, nullptr},
     {"check_every", "10", LdaFitKeys::set<&LdaFitGiven::check_every, to_u64>, nullptr},
     {"num_threads", "None", LdaFitKeys::set_opt<&LdaFitGiven::num_threads_given, to_u64>, nullptr},
     {"turbo_merge_every", "1", LdaFitKeys::set<&LdaFitGiven::turbo_merge_every, to_u64>, nullptr}}};
const FoldInKeys kTransform = MEROVA_FOLD_IN_KEYS("LDA");
const ParamList kEvaluate{"LDA.evaluate", {"data", "num_particles", "seed"}, 1, 1};
const ParamList kPerplexity{"LDA.perplexity", {"data", "num_particles", "seed"}, 1, 1};
const ParamList kDiagnostics{"LDA.diagnostics", {"n"}, 0};
const ParamList kTopDocuments{"LDA.top_documents", {"topic", "n"}, 1};
const ParamList kSimilar{"LDA.similar_documents", {"doc", "n"}, 1};
const ParamList kCoherence = MEROVA_COHERENCE_PARAMS("LDA");
const ParamList kNoArgs{"LDA.log_likelihood", {}, 0};
const ParamList kTopWords = MEROVA_TOP_WORDS_PARAMS("LDA");
const ParamList kSaveState{"LDA.save_state", {"path"}, 1};
const ParamList kSaveDocTopic{"LDA.save_doc_topic", {"path"}, 1};
const ParamList kSaveTopicWord{"LDA.save_topic_word", {"path"}, 1};

// The constructor's keywords as converted, before the checks.
struct LdaGiven : LdaSettings {
  std::int64_t num_topics_given = 0;
  std::string sampler_name, init;
};
using LdaKeys = KeywordTable<LdaGiven, LdaSettings>;
const LdaKeys kInit{
    "LDA",
    1,
    {
        {"num_topics", nullptr, LdaKeys::set<&LdaGiven::num_topics_given, to_i64>,
         LdaKeys::report<&LdaSettings::num_topics>},
        {"alpha_sum", "None", LdaKeys::set_opt<&LdaGiven::alpha_sum, to_f64>, LdaKeys::report<&LdaSettings::alpha_sum>},
        {"beta", "0.01", LdaKeys::set<&LdaGiven::beta, to_f64>, LdaKeys::report<&LdaSettings::beta>},
        {"optimize_interval", "50", LdaKeys::set<&LdaGiven::optimize_interval, to_u64>,
         LdaKeys::report<&LdaSettings::optimize_interval>},
        {"burn_in", "200", LdaKeys::set<&LdaGiven::burn_in, to_u64>, LdaKeys::report<&LdaSettings::burn_in>},
        {"seed", "13", LdaKeys::set<&LdaGiven::seed, to_u64>, LdaKeys::report<&LdaSettings::seed>},
        {"num_threads", "1", LdaKeys::set<&LdaGiven::num_threads, to_u64>, LdaKeys::report<&LdaSettings::num_threads>},
        {"sampler", "\"sparse\"", LdaKeys::set<&LdaGiven::sampler_name, to_string>,
         [](const LdaSettings& s) -> nb::object { return nb::str(lda_sampler_name(s.sampler)); }},
        {"mh_steps", "2", LdaKeys::set<&LdaGiven::mh_steps, to_u64>, LdaKeys::report<&LdaSettings::mh_steps>},
        {"use_symmetric_alpha", "False", LdaKeys::set<&LdaGiven::use_symmetric_alpha, to_bool>,
         LdaKeys::report<&LdaSettings::use_symmetric_alpha>},
        {"init", "\"random\"", LdaKeys::set<&LdaGiven::init, to_string>,
         [](const LdaSettings& s) -> nb::object { return nb::str(s.use_spectral_init ? "spectral" : "random"); }},
    }};

LdaSettings construct(LdaGiven& g) {
  LdaSettings& s = g;
  s.num_topics = check_at_least_one("num_topics", g.num_topics_given);
  if (!(std::isfinite(s.beta) && s.beta > 0.0)) throw_value_error("beta must be > 0");
  if (s.alpha_sum && !(std::isfinite(*s.alpha_sum) && *s.alpha_sum > 0.0))
    throw_value_error("alpha_sum must be a positive, finite number");
  const auto kind = lda_sampler_from_name(g.sampler_name);
  if (!kind)
    throw_value_error(fmt("unknown sampler {}; expected \"sparse\", \"lightlda\", \"warp\", or \"cvb0\"",
                          quote_escaped(g.sampler_name)));
  if (*kind == LdaSampler::LightLda && s.mh_steps == 0)
    throw_value_error("mh_steps must be >= 1 for the lightlda sampler");
  if (g.init != "random" && g.init != "spectral") throw_value_error("init must be 'spectral' or 'random'");
  s.num_threads = std::max<std::uint64_t>(s.num_threads, 1);
  s.sampler = *kind;
  s.use_spectral_init = g.init == "spectral";
  return s;
}

// A Corpus argument is shared with the fitted state, not copied; token lists are built.
std::shared_ptr<const Corpus> fit_corpus(nb::handle data) {
  if (auto shared = shared_corpus_arg(data)) return shared;
  const DocumentLists docs = extract_or([&] { return DocumentLists("data", data); },
                                        "fit() expects a Corpus or a list of token lists (list[list[str]])");
  return std::make_shared<const Corpus>(docs.build(BuildOptions{}).corpus);
}

LdaState fit(PyLda& self, const BoundArgs& a) {
  const LdaFitGiven given = kFit.convert(a);
  LdaFitOptions o = given;
  const std::optional<std::uint64_t> threads = given.num_threads_given;

  check_finite_nonnegative("convergence_tol", o.convergence_tol);
  PyProgress progress(resolve_progress(a["progress"], "LDA"));
  if (o.num_samples == 0)
    throw_value_error(
        "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); use num_samples=1 for the "
        "terminal Gibbs state");
  LdaFitCorpus corpus = lda_fit_corpus(fit_corpus(a["data"]), self.settings);
  warn_theta_draws_memory(o.keep_theta_draws, o.num_theta_draws, corpus->docs.size(), self.settings.num_topics);
  o.num_threads = std::max<std::uint64_t>(threads ? *threads : self.settings.num_threads, 1);
  if (o.turbo_merge_every == 0) throw_value_error("turbo_merge_every must be >= 1");
  // Without a reporter the log-likelihood of a report would be computed for nobody; the
  // per-sweep poll still sees Ctrl-C.
  if (!progress.has_reporter()) o.progress_interval = 0;
  const LdaSettings settings = self.settings;
  return without_gil([&] { return fit_lda(std::move(corpus), settings, o, progress); });
}

nb::list named_pairs(const Corpus& c, const std::vector<std::pair<std::size_t, double>>& v) {
  nb::list out;
  for (const auto& [i, x] : v) out.append(nb::make_tuple(py_str(c.doc_names.at(i)), nb::float_(x)));
  return out;
}

nb::list topic_word_list(const LdaState& s, std::size_t topic, const std::vector<std::uint32_t>& ids, bool weights) {
  const Corpus& c = lda_corpus(s);
  const SavedArray2& tw = lda_topic_word(s);
  nb::list out;
  for (std::uint32_t w : ids) {
    nb::str word = py_str(c.vocabulary.at(w));
    if (weights)
      out.append(nb::make_tuple(word, nb::float_(tw.data[topic * tw.cols + w])));
    else
      out.append(word);
  }
  return out;
}

void store_new_object(std::unique_ptr<PyLda>& object, LdaState&& state) {
  object->settings = state.settings;
  if (state.fitted) object->state = std::move(state);
}

}  // namespace

void add_class_lda(nb::module_& m) {
  auto cls = model_class<PyLda>(
      m, "LDA", kInit.signature(),
      "LDA: latent Dirichlet allocation, the classic topic model, fitted by collapsed Gibbs sampling (the "
      "sparse sampler by default; \"lightlda\", \"warp\" and \"cvb0\" on request). `fit` takes a Corpus or a "
      "list of token lists and yields the topics' word distributions (`topic_word`, topics x words) and the "
      "documents' topic proportions (`doc_topic`, documents x topics); `transform` and `evaluate` infer and "
      "score new documents with the topics held fixed.");
  def_init<PyLda>(cls, kInit, construct);
  def_fit<PyLda>(cls, "fit", kFit.params(), fit, kFit.method_signature("fit").c_str(),
                 "Fit the model on a Corpus or a list of token lists; returns self."
                 MEROVA_DOC_SAMPLING_PHASE("`topic_word` and `doc_topic`") " The \"cvb0\" sampler has no such "
                 "phase.");

  // ---- properties ----
  def_property<PyLda>(cls, "num_topics", [](const PyLda& s) { return nb::int_(s.settings.num_topics); });
  def_property<PyLda>(cls, "seed", [](const PyLda& s) { return nb::int_(s.settings.seed); });
  def_property<PyLda>(cls, "settings", [](const PyLda& s) { return kInit.settings(s.settings); });
  def_property<PyLda>(cls, "topic_word", [](const PyLda& s) { return saved_to_numpy(lda_topic_word(s.fitted())); });
  def_property<PyLda>(cls, "doc_topic", [](const PyLda& s) { return saved_to_numpy(lda_doc_topic(s.fitted())); });
  def_property<PyLda>(cls, "alpha", [](const PyLda& s) { return to_numpy(lda_topic_model(s.fitted()).alpha); });
  def_property<PyLda>(cls, "beta", [](const PyLda& s) { return nb::float_(lda_topic_model(s.fitted()).beta); });
  def_property<PyLda>(cls, "vocabulary", [](const PyLda& s) { return str_list(lda_corpus(s.fitted()).vocabulary); });
  def_property<PyLda>(cls, "doc_names", [](const PyLda& s) { return str_list(lda_corpus(s.fitted()).doc_names); });
  def_property<PyLda>(cls, "doc_lengths", [](const PyLda& s) {
    nb::list out;
    const LdaState& st = s.fitted();
    if (st.corpus)
      for (const auto& doc : st.corpus->docs) out.append(nb::int_(doc.size()));
    return out;
  });
  def_gibbs_results<PyLda>(cls, {"log_likelihood_history", "fit_history"});
  def_property<PyLda>(cls, "topic_divergence", [](const PyLda& s) {
    return to_numpy(lda_topic_divergence(lda_topic_word(s.fitted())));
  });

  def_self<PyLda>(cls, "__repr__", [](const PyLda& s) {
    return py_str(fmt("LDA(num_topics={}, beta={}, fitted={})", s.settings.num_topics, s.settings.beta, s.is_fitted()));
  });

  // ---- top words, coherence, queries ----
  def_reader<PyLda>(
      cls, "top_words", kTopWords,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const auto topic = a.get_opt("topic", to_u64);
        const bool weights = a.given_or("weights", to_bool, false);
        const LdaState& s = self.fitted();
        const std::uint64_t k = s.settings.num_topics;
        if (topic && *topic >= k) throw_value_error(fmt("topic {} out of range (num_topics={})", *topic, k));
        lda_corpus(s);
        const SavedArray2& tw = lda_topic_word(s);
        const std::uint64_t keep = std::min<std::uint64_t>(n, tw.cols);
        auto one = [&](std::size_t t) {
          return topic_word_list(s, t, rank_words(tw.data.data() + t * tw.cols, tw.cols, keep), weights);
        };
        if (topic) return one(*topic);
        nb::list out;
        for (std::size_t t = 0; t < k; ++t) out.append(one(t));
        return out;
      },
      "def top_words(self, n=10, *, topic=None, weights=False)",
      "The n highest-weighted words of every topic (or of `topic`), optionally with their weights.");

  def_reader<PyLda>(
      cls, "coherence", kCoherence,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        CoherenceArgs c = parse_coherence_args(a);
        const LdaState& s = self.fitted();
        const Corpus& corpus = lda_corpus(s);
        const TopLists lists = lda_top_word_ids(lda_topic_word(s), c.n);
        return model_coherence(corpus, lists, s.settings.num_topics, c.n, c.coherence_type, c.texts);
      },
      "def coherence(self, n=10, *, coherence_type='u_mass', texts=None)",
      "Coherence of each topic's n top words: UMass over the training corpus, computed here; \"c_v\", "
      "\"c_uci\" and \"c_npmi\" (and any measure over given `texts`) come from merova's coherence measures "
      "(merova.coherence).");

  def_reader<PyLda>(
      cls, "log_likelihood", kNoArgs,
      [](const PyLda& self, const BoundArgs&) -> nb::object {
        const LdaState& s = self.fitted();
        const TopicModel& m = lda_topic_model(s);
        const Corpus& c = lda_corpus(s);
        return nb::float_(model_log_likelihood(m, c.docs));
      },
      "def log_likelihood(self)", "Joint log-likelihood of the retained count state.");

  def_reader<PyLda>(
      cls, "top_documents", kTopDocuments,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t topic = to_u64("topic", a["topic"]);
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const LdaState& s = self.fitted();
        if (topic >= s.settings.num_topics)
          throw_value_error(fmt("topic {} out of range (num_topics={})", topic, s.settings.num_topics));
        const Corpus& c = lda_corpus(s);
        lda_topic_model(s);
        return named_pairs(c, lda_top_documents(lda_doc_topic(s), topic, n));
      },
      "def top_documents(self, topic, n=10)", "The n training documents with the largest weight on `topic`.");

  def_reader<PyLda>(
      cls, "similar_documents", kSimilar,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t doc = to_u64("doc", a["doc"]);
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const LdaState& s = self.fitted();
        const Corpus& c = lda_corpus(s);
        lda_topic_model(s);
        const SavedArray2& dt = lda_doc_topic(s);
        if (doc >= dt.rows) throw_value_error(fmt("doc {} out of range (num_docs={})", doc, dt.rows));
        return named_pairs(c, lda_similar_documents(dt, doc, n));
      },
      "def similar_documents(self, doc, n=10)",
      "The n training documents closest to document `doc` by Jensen-Shannon divergence of their topic mixtures.");

  def_reader<PyLda>(
      cls, "diagnostics", kDiagnostics,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const std::uint64_t n = a.given_or("n", to_u64, std::uint64_t{10});
        const LdaState& s = self.fitted();
        const std::vector<TopicDiagnostics> rows = lda_diagnostics(s, n);
        const Corpus& c = *s.corpus;
        nb::list out;
        for (const TopicDiagnostics& r : rows) {
          nb::dict d;
          d["topic"] = nb::int_(r.topic);
          d["tokens"] = nb::int_(r.tokens);
          d["coherence"] = nb::float_(r.coherence);
          d["exclusivity"] = nb::float_(r.exclusivity);
          d["effective_words"] = nb::float_(r.effective_words);
          d["document_entropy"] = nb::float_(r.document_entropy);
          d["uniform_dist"] = nb::float_(r.uniform_dist);
          d["corpus_dist"] = nb::float_(r.corpus_dist);
          d["rank1_docs"] = nb::int_(r.rank1_docs);
          d["alpha"] = nb::float_(r.alpha);
          nb::list words;
          for (std::uint32_t w : r.top_words) words.append(py_str(c.vocabulary.at(w)));
          d["top_words"] = words;
          out.append(d);
        }
        return out;
      },
      "def diagnostics(self, n=10)", "One dictionary of summary measures per topic.");

  // ---- inference on new documents ----
  def_reader<PyLda>(
      cls, "transform", kTransform.params(),
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const FoldInOptions f = fold_in_options(kTransform, a, self.settings.seed);
        const LdaTransformOptions o{f.iters, f.burn_in, f.num_samples, std::max<std::uint64_t>(f.sample_interval, 1),
                                    f.seed};
        const LdaState& s = self.fitted();
        HeldOutInputs in = held_out_inputs(s, a["data"]);
        PyProgress interrupts;
        Matrix rows = without_gil([&] { return lda_transform(*in.model, in.ids.docs, o, interrupts); });
        return to_numpy(std::move(rows));
      },
      kTransform.method_signature("transform").c_str(),
      "Topic proportions of new documents, sampled with the fitted topics held fixed.");

  auto evaluate = [](const PyLda& self, const BoundArgs& a) -> nb::dict {
    const std::uint64_t particles = a.given_or("num_particles", to_u64, std::uint64_t{10});
    const auto seed = a.get_opt("seed", to_u64);
    const LdaState& s = self.fitted();
    if (particles == 0) throw_value_error("num_particles must be >= 1");
    HeldOutInputs in = held_out_inputs(s, a["data"]);
    const std::uint64_t seed_value = seed ? *seed : self.settings.seed;
    PyProgress interrupts;
    const double ll =
        without_gil([&] { return lda_left_to_right(*in.model, in.ids.docs, particles, seed_value, interrupts); });
    const double perplexity = in.ids.num_kept > 0 ? std::exp(-ll / static_cast<double>(in.ids.num_kept)) : NAN;
    nb::dict d;
    d["log_likelihood"] = nb::float_(ll);
    d["perplexity"] = nb::float_(perplexity);
    d["num_tokens"] = nb::int_(in.ids.num_kept);
    d["num_oov"] = nb::int_(in.ids.num_oov);
    return d;
  };
  def_reader<PyLda>(
      cls, "evaluate", kEvaluate, [evaluate](const PyLda& self, const BoundArgs& a) -> nb::object {
        return evaluate(self, a);
      },
      "def evaluate(self, data, *, num_particles=10, seed=None)",
      "Held-out log-likelihood and perplexity by the left-to-right estimator.");
  def_reader<PyLda>(
      cls, "perplexity", kPerplexity, [evaluate](const PyLda& self, const BoundArgs& a) -> nb::object {
        return evaluate(self, a)["perplexity"];
      },
      "def perplexity(self, data, *, num_particles=10, seed=None)", "Held-out perplexity (see evaluate).");

  // ---- files ----
  def_save<PyLda>(cls, ModelKind::Lda);
  def_load<PyLda>(cls, ModelKind::Lda);

  def_reader<PyLda>(
      cls, "save_state", kSaveState,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const std::string path = to_string("path", a["path"]);
        save_lda_state_file(path, self.fitted());
        return nb::none();
      },
      "def save_state(self, path)", "Write the final Gibbs state as a gzip-compressed token-state file.");
  cls.def_static(
      "load_state",
      [](nb::args args, nb::kwargs kwargs) {
        static const ParamList params{"load_state", {"path"}, 1};
        auto a = bind_args(params, args, kwargs);
        const std::string path = to_string("path", a["path"]);
        LdaState state = load_lda_state_file(path);
        auto object = std::make_unique<PyLda>();
        store_new_object(object, std::move(state));
        return object.release();
      },
      nb::sig("def load_state(path) -> LDA"), nb::rv_policy::take_ownership,
      "Rebuild a fitted model from a token-state file (gzip-compressed or plain).");

  def_reader<PyLda>(
      cls, "save_doc_topic", kSaveDocTopic,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const std::string path = to_string("path", a["path"]);
        save_doc_topic_file(path, self.fitted());
        return nb::none();
      },
      "def save_doc_topic(self, path)", "Write the document-topic proportions as a tab-separated table.");
  def_reader<PyLda>(
      cls, "save_topic_word", kSaveTopicWord,
      [](const PyLda& self, const BoundArgs& a) -> nb::object {
        const std::string path = to_string("path", a["path"]);
        save_topic_word_file(path, self.fitted());
        return nb::none();
      },
      "def save_topic_word(self, path)", "Write the topic-word probabilities as a tab-separated table.");

  register_class(m, cls, "LDA");
}

}  // namespace lda_binding

void add_class_lda(nb::module_& m) { lda_binding::add_class_lda(m); }

}  // namespace merova::py
