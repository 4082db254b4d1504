// The matrix-factorisation classes NMF and LSA: settings, an optional fit with the training
// corpus, topic names that may be set before a fit, and model files that record all of it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/inspect/top_words.hpp"
#include "models/factorisation/lsa.hpp"
#include "models/factorisation/nmf.hpp"
#include "models/factorisation/records.hpp"
#include "models/factorisation/svd.hpp"
#include "python/bindings.hpp"
#include "python/factorisation/factorisation_common.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace factorisation_binding {
namespace {

// ---------------------------------------------------------------------------------------- NMF

struct PyNmf : ModelObject<NmfSettings, NmfState> {};

// Declared here because the reporter in the table below already uses it; the definition follows
// with the other NMF helpers.
const char* loss_name(NmfLoss l);

// The constructor's keywords as converted, before the checks.
struct NmfGiven : NmfSettings {
  // Held as text until nmf_settings maps them to the loss, the start and the weighting flag. The
  // remaining keywords are written straight into the inherited settings fields.
  std::string beta_loss, init_name, weighting;
};
using NmfKeys = KeywordTable<NmfGiven, NmfSettings>;
// Setters write to NmfGiven while reporters read NmfSettings, so the three text options are
// reported from what they were resolved to, not as typed. An object built with beta_loss "KL"
// reports "kullback-leibler".
const NmfKeys kNmfInit{
    "NMF",
    1,
    {
        {"num_topics", nullptr, NmfKeys::set_count<&NmfGiven::num_topics>, NmfKeys::report<&NmfSettings::num_topics>},
        {"beta_loss", "\"frobenius\"", NmfKeys::set<&NmfGiven::beta_loss, to_string>,
         [](const NmfSettings& s) -> nb::object { return nb::str(loss_name(s.loss)); }},
        {"init", "\"nndsvd\"", NmfKeys::set<&NmfGiven::init_name, to_string>,
         [](const NmfSettings& s) -> nb::object { return nb::str(s.init == NmfInit::Nndsvd ? "nndsvd" : "random"); }},
        {"weighting", "\"tfidf\"", NmfKeys::set<&NmfGiven::weighting, to_string>,
         [](const NmfSettings& s) -> nb::object { return nb::str(s.tfidf ? "tfidf" : "count"); }},
        {"convergence_tol", "1e-4", NmfKeys::set<&NmfGiven::convergence_tol, to_f64>,
         NmfKeys::report<&NmfSettings::convergence_tol>},
        {"seed", "13", NmfKeys::set<&NmfGiven::seed, to_u64>, NmfKeys::report<&NmfSettings::seed>},
    }};
// A given convergence_tol is checked before the documents convert.
void check_nmf_tolerance(const SolverFitArgs& a) {
  // With no override there is nothing to test here, and fit_nmf falls back on the constructor's
  // tolerance.
  if (a.convergence_tol) check_finite_nonnegative("convergence_tol", *a.convergence_tol);
}
// Kept as an array of its own so it can be joined to the shared solver rows in the table below; it
// goes with the data row that converts after the checks.
constexpr SolverFitKeys::Entry kNmfFitChecks[] = {SolverFitKeys::check<check_nmf_tolerance>(1)};
// Put together from rows shared with LSA's solver arguments plus NMF's own check. The data row is
// the variant that waits for the checks, so a bad tolerance is reported before a large document
// list is converted.
const SolverFitKeys kNmfFit{
    {"NMF.fit", 1,
     "Fit on a Corpus or a list of token lists; returns self. `iters` caps the update sweeps (200 by default), "
     "`convergence_tol` overrides the constructor's tolerance for this fit, and `num_threads` only caps the "
     "workers of the parallel products: the result never depends on it." MEROVA_DOC_RUNS_SILENTLY},
    {kSolverDataAfterChecks, kSolverOptions, kNmfFitChecks}};

// The general checks run first and the text options follow in the order beta_loss, init,
// weighting, which decides the error shown when several are wrong. Only the plain settings are
// returned; the strings end with the call.
NmfSettings nmf_settings(NmfGiven& g) {
  NmfSettings s = checked_nmf_settings(g);
  const std::string& beta = g.beta_loss;
  const std::string& init = g.init_name;
  const std::string& weighting = g.weighting;
  // Names are matched without regard to ASCII case, so "KL" and "Frobenius" are accepted. The
  // error message quotes the lower-cased text.
  const std::string b = ascii_lower(beta);
  if (b == "frobenius")
    s.loss = NmfLoss::Frobenius;
  else if (b == "kullback-leibler" || b == "kl")
    s.loss = NmfLoss::KullbackLeibler;
  else
    throw_value_error(fmt("beta_loss must be 'frobenius' or 'kullback-leibler' (got {})", quote_escaped(b)));
  const std::string i = ascii_lower(init);
  if (i == "nndsvd")
    s.init = NmfInit::Nndsvd;
  else if (i == "random")
    s.init = NmfInit::Random;
  else
    throw_value_error(fmt("init must be 'nndsvd' or 'random' (got {})", quote_escaped(i)));
  s.tfidf = parse_weighting(weighting);
  return s;
}

// Settles everything that can be refused cheaply, namely the rank against the corpus and the
// memory needed, before the lock is released and the solver starts. `self` is only read; the
// result is a new state.
NmfState fit_nmf(PyNmf& self, SolverFitArgs& a) {
  const NmfSettings& s = self.settings;
  // The override holds for this fit alone: the state below stores the constructor's settings, with
  // their own tolerance.
  const double tol = a.convergence_tol.value_or(s.convergence_tol);
  // Takes the documents over from the arguments, so `a.corpus` must not be read after this point.
  // The local copy outlives the solver and ends up in the state.
  Corpus corpus = std::move(a.corpus);
  const std::size_t d = corpus.num_docs(), v = corpus.num_words();
  const std::uint64_t k = s.num_topics;
  // Applies to both starts, whereas the next test concerns NNDSVD alone.
  if (v < k) throw_value_error("vocabulary must have at least num_topics words");
  // NNDSVD begins from a truncated SVD, whose rank cannot exceed the smaller side of the matrix.
  // With 10 documents, 500 words and 20 topics the test above passes and this one fails, while
  // init="random" would go on.
  if (s.init == NmfInit::Nndsvd && std::min(d, v) < k)
    throw_value_error(fmt("init=\"nndsvd\" requires num_topics <= min(num_documents, num_words) = {} (got "
                          "num_topics={} with {} documents and {} words). Reduce num_topics, or use init=\"random\", "
                          "which supports a larger rank.",
                          std::min(d, v), k, d, v));
  // The factors W (D x K) and H (K x V) with H's transpose, the normalised results and a
  // sweep's products, the Gram matrices, and the NNDSVD start's SVD; the matrix X at its
  // entries with its column order and X's values there, and W H at them (with the
  // Kullback-Leibler ratios).
  const std::uint64_t entries = count_matrix_entries(corpus.docs, v);
  // Adds up the large arrays before any of them is allocated, each under the argument that drives
  // its size. The factors below count arrays, so a solver that gains or loses one needs its line
  // here changed as well.
  MemoryPlan plan;
  // Three arrays of D x K doubles: 1000 documents and 50 topics come to 1000 * 50 * 24 = 1,200,000
  // bytes.
  plan.add("num_topics", {d, k}, 3 * sizeof(double));
  plan.add("num_topics", {k, v}, 4 * sizeof(double));
  plan.add("num_topics", {k, k}, 3 * sizeof(double));
  // A random start computes no SVD, so its working space is counted only for NNDSVD.
  if (s.init == NmfInit::Nndsvd) plan_randomized_svd(plan, "num_topics", d, v, k);
  // Kullback-Leibler keeps one more value per nonzero entry, the ratio, which makes 56 bytes an
  // entry against 48 for Frobenius.
  plan.add("data", {entries}, (s.loss == NmfLoss::Frobenius ? 6 : 7) * sizeof(double));
  plan.add("data", {d + v}, 3 * sizeof(std::uint64_t));
  // Has to stand before the solver call, since that is where the planned arrays come into being.
  plan.check();
  NmfOptions o;
  o.num_topics = k;
  o.loss = s.loss;
  o.init = s.init;
  o.iters = a.iters.value_or(200);
  o.convergence_tol = tol;
  o.seed = s.seed;
  o.threads = pool_size(a.num_threads);
  // Created while the lock is still held and given to the solver, so that a long silent fit can
  // still be interrupted from Python.
  PyProgress interrupts;
  NmfFit fit = without_gil([&] {
    // The matrix is built inside the unlocked section as well, since it needs only the C++
    // documents. It is then moved into the solver, which avoids a second copy of its entries.
    CsrMatrix x = s.tfidf ? tfidf_matrix(corpus.docs, v) : count_matrix(corpus.docs, v);
    return nmf_multiplicative(std::move(x), v, o, interrupts);
  });
  // The state starts with default names for the k topics. Moving the corpus is fine by now because
  // the matrix was built from it earlier and the solver has returned.
  return NmfState{std::move(fit), s, true, default_topic_names(k), std::move(corpus)};
}

// The fit a fitted record holds: its corpus and topic rows, each array in its shape (an
// absent document, H or W part is empty); nullopt for a record without a fit.
std::optional<NmfState> nmf_fit_of(NmfState&& st, const std::string& path) {
  if (!(st.fitted && st.held(st.topic_rows))) return std::nullopt;  // no fit restored; the stored arrays are dropped
  // An error rather than "no fit": the record claims a fit and has its topic rows, yet without the
  // corpus there is neither a vocabulary nor the D and V that the shape checks below compare with.
  if (!st.held(st.corpus)) inconsistent_file(path, "NMF", "the training corpus is missing");
  const std::size_t k = static_cast<std::size_t>(st.settings.num_topics);
  const std::size_t d = st.corpus.num_docs(), v = st.corpus.num_words();
  if (k > std::numeric_limits<std::size_t>::max() / 2) inconsistent_file(path, "NMF", "num_topics is too large");
  // Topic rows are known to be present here, so their shape is checked without condition. The
  // three arrays after them may be absent, which shows as zero rows, and are checked only when
  // they hold something.
  check_rows(path, "NMF", "topic rows", st.topic_rows, k, v);
  if (st.doc_rows.rows) check_rows(path, "NMF", "document rows", st.doc_rows, d, k);
  if (st.h.rows) check_rows(path, "NMF", "H rows", st.h, k, v);
  if (st.w.rows) check_rows(path, "NMF", "W rows", st.w, d, k);
  // The fit carries its own topic count beside the one in the settings; it is set from the
  // settings once the arrays are known to agree with them.
  st.num_topics = k;
  // `st` has a name, so the explicit move makes sure the arrays are handed over to the optional
  // instead of copied.
  return std::move(st);
}

// Both names are also accepted by nmf_settings, so a reported value can be passed back to the
// constructor and gives the same loss.
const char* loss_name(NmfLoss l) { return l == NmfLoss::Frobenius ? "frobenius" : "kullback-leibler"; }

// Points straight at the stored topic rows, which can be ranked as they are; LSA needs a computed
// matrix here. The pointers hold only while this fitted state does.
TopicView nmf_view(const PyNmf& s) {
  const NmfState& f = s.fitted();
  return TopicView{&f.topic_rows, &f.corpus.vocabulary, static_cast<std::size_t>(s.settings.num_topics), &f.corpus};
}

// ---------------------------------------------------------------------------------------- LSA

struct PyLsa : ModelObject<LsaSettings, LsaState> {};

// The constructor's keywords as converted, before the checks.
struct LsaGiven : LsaSettings {
  // Text until lsa_settings turns it into the tfidf flag, the only form the settings keep.
  std::string weighting;
};
using LsaKeys = KeywordTable<LsaGiven, LsaSettings>;
const LsaKeys kLsaInit{
    "LSA",
    1,
    {
        {"num_topics", nullptr, LsaKeys::set_count<&LsaGiven::num_topics>, LsaKeys::report<&LsaSettings::num_topics>},
        {"weighting", "\"tfidf\"", LsaKeys::set<&LsaGiven::weighting, to_string>,
         [](const LsaSettings& s) -> nb::object { return nb::str(s.tfidf ? "tfidf" : "count"); }},
        {"seed", "13", LsaKeys::set<&LsaGiven::seed, to_u64>, LsaKeys::report<&LsaSettings::seed>},
    }};
// Takes just the data and thread rows of the shared solver arguments: the SVD has no tolerance or
// sweep count to offer. With no check to wait for, the plain data row serves.
const SolverFitKeys kLsaFit{{"LSA.fit", 1,
                             "Fit on a Corpus or a list of token lists; returns self. `num_threads` only caps the "
                             "workers of the parallel products and never alters the result." MEROVA_DOC_RUNS_SILENTLY},
                            {kSolverData[0], kSolverThreads}};

// An unset `topic` means all topics, and it also changes the shape of the answer: one topic gives
// that topic's words alone, none gives a list with an entry per topic.
struct LsaTopWordsArgs {
  std::uint64_t n;
  std::optional<std::uint64_t> topic;
  bool weights;
};
using LsaTopWordsKeys = KeywordTable<LsaTopWordsArgs, LsaTopWordsArgs>;
// A table of LSA's own, because the ranking goes by magnitude while the weights returned keep
// their sign.
const LsaTopWordsKeys kLsaTop{
    {"LSA.top_words", 1,
     "The n words of largest |loading| of every topic (or of `topic`), optionally with their signed loadings.",
     kTopWordsType},
    {{"n", "10", LsaTopWordsKeys::set<&LsaTopWordsArgs::n, to_u64>, nullptr},
     {"topic", "None", LsaTopWordsKeys::set_opt<&LsaTopWordsArgs::topic, to_u64>, nullptr},
     {"weights", "False", LsaTopWordsKeys::set<&LsaTopWordsArgs::weights, to_bool>, nullptr}}};

// coherence's keywords, their defaults shown as "..." (n=10, coherence_type="u_mass").
const CoherenceKeys kLsaCoherence{
    {"LSA.coherence", 1,
     "Coherence of each topic's n words of largest |loading|: UMass over the training corpus, computed here; "
     "\"c_v\", \"c_uci\" and \"c_npmi\" (and any measure over given `texts`) come from merova's coherence "
     "measures (merova.coherence).",
     kNdF64},
    {{"n", "...", CoherenceKeys::set<&CoherenceArgs::n, to_coherence_n>, nullptr},
     {"coherence_type", "...", CoherenceKeys::set<&CoherenceArgs::coherence_type, to_string>, nullptr},
     kCoherenceKeywords[2]}};

// General checks come first, then the weighting text, the same order as for NMF.
LsaSettings lsa_settings(LsaGiven& g) {
  LsaSettings s = checked_lsa_settings(g);
  s.tfidf = parse_weighting(g.weighting);
  return s;
}

// Checks the rank and the planned memory, then runs the SVD without the lock. The corpus stays in
// the arguments, read by reference, until the final line moves it into the state.
LsaState fit_lsa_object(PyLsa& self, SolverFitArgs& a) {
  Corpus& corpus = a.corpus;
  const std::size_t d = corpus.num_docs(), v = corpus.num_words();
  const std::uint64_t k = self.settings.num_topics;
  // A truncated SVD has at most min(D, V) components, so 30 documents over 1000 words allow 30
  // topics at the most. Unlike NMF there is no other start that would lift this limit.
  if (k > std::min(d, v)) throw_value_error(fmt("num_topics ({}) must be <= min(num_docs, vocab) = {}", k, std::min(d, v)));
  // The SVD and the document rows (D x K); X at its entries with its column order and values.
  PyProgress interrupts;
  PollBudget polls(interrupts);  // counting the entries of a large corpus takes a while
  MemoryPlan plan;
  plan_randomized_svd(plan, "num_topics", d, v, k);
  plan.add("num_topics", {d, k}, sizeof(double));
  // Five values of 8 bytes for each nonzero entry: a corpus with a million entries is planned at
  // 40,000,000 bytes here. Counting them walks all the documents, hence the polling.
  plan.add("data", {count_matrix_entries(corpus.docs, v, &polls)}, 5 * sizeof(double));
  plan.add("data", {d + v}, 3 * sizeof(std::uint64_t));
  plan.check();
  // A copy, made while the lock is held, so the unlocked fit reads settings that no other Python
  // thread can change; the same copy is then stored with the result.
  const LsaSettings s = self.settings;
  const int threads = pool_size(a.num_threads);
  LsaFit fit = without_gil([&] { return fit_lsa(corpus.docs, v, k, s.tfidf, s.seed, interrupts, threads); });
  return LsaState{std::move(fit), s, true, default_topic_names(k), std::move(corpus)};
}

// The fit a fitted record holds: its corpus and topic_word, each array in its shape (an absent
// doc_topic or singular_values part is empty); nullopt for a record without a fit.
std::optional<LsaState> lsa_fit_of(LsaState&& st, const std::string& path) {
  if (!(st.fitted && st.held(st.topic_word))) return std::nullopt;
  // Without the corpus the shapes below could not be checked and there would be no words to show,
  // so a record with loadings but no corpus is refused rather than loaded without its fit.
  if (!st.held(st.corpus)) inconsistent_file(path, "LSA", "the training corpus is missing");
  // Tested on the stored 64-bit value before the next line converts it to size_t, so a count too
  // large for the platform is caught before it can be cut short.
  if (st.settings.num_topics > std::numeric_limits<std::size_t>::max() / 2)
    inconsistent_file(path, "LSA", "num_topics is too large");
  const std::size_t k = static_cast<std::size_t>(st.settings.num_topics);
  const std::size_t d = st.corpus.num_docs(), v = st.corpus.num_words();
  check_rows(path, "LSA", "topic_word", st.topic_word, k, v);
  // Zero rows stand for an absent part, which is allowed; a part that is present has to match the
  // corpus and the topic count.
  if (st.doc_topic.rows) check_rows(path, "LSA", "doc_topic", st.doc_topic, d, k);
  // These are a plain vector with no row count, so emptiness marks their absence and the length is
  // compared with k directly.
  if (!st.singular_values.empty() && st.singular_values.size() != k)
    inconsistent_file(path, "LSA", fmt("singular_values has {} values, expected {}", st.singular_values.size(), k));
  st.num_topics = k;
  return std::move(st);
}

// |topic_word|: LSA ranks words by the magnitude of their signed loadings.
Matrix absolute(const Matrix& m) {
  // Works on a copy, because the stored loadings must keep the signs that topic_word and the
  // returned weights show.
  Matrix a = m;
  for (double& x : a.data) x = std::fabs(x);
  return a;
}

// The view LSA ranks words by: |topic_word|, computed for the call.
TopicView lsa_view(const PyLsa& self) {
  const LsaState& f = self.fitted();
  auto m = std::make_shared<Matrix>(absolute(f.topic_word));
  // The trailing `m` makes the view share ownership of the computed matrix. The first pointer
  // refers to that matrix, so without the share it would dangle as soon as this function returned.
  // Vocabulary and corpus still point into the fitted state.
  return TopicView{m.get(), &f.corpus.vocabulary, static_cast<std::size_t>(self.settings.num_topics), &f.corpus, m};
}

// Ranks by magnitude in both branches but passes the signed matrix on for the weights. Loadings
// [0.2, -0.7, 0.5] with n = 2 give the words 1 and 2, with weights -0.7 and 0.5.
nb::object lsa_top_words(const PyLsa& self, const LsaTopWordsArgs& a) {
  const LsaState& f = self.fitted();
  const std::size_t k = static_cast<std::size_t>(self.settings.num_topics);
  const Matrix& tw = f.topic_word;
  if (a.topic) {
    if (*a.topic >= k) throw_value_error("topic out of range");
    // Sized for all k topics although one slot is filled, because top_words_of_topic is given the
    // topic's own index along with the lists.
    TopLists one(k);
    // Copies this one row and takes magnitudes there, which spares the full D-independent K x V
    // copy that the all-topics path makes.
    std::vector<double> row(tw.row(*a.topic).begin(), tw.row(*a.topic).end());
    for (double& x : row) x = std::fabs(x);
    one[*a.topic] = rank_words(row.data(), row.size(), a.n);
    return top_words_of_topic(*a.topic, k, a.weights, one, f.corpus.vocabulary, tw);
  }
  PyProgress interrupts;
  // The temporary view lives until the end of this statement, which keeps its matrix alive for the
  // whole ranking. Storing only the matrix pointer and using it on a later line would leave it
  // dangling.
  const TopLists lists = top_word_indices(*lsa_view(self).topic_word, k, a.n, &interrupts);
  nb::list all;
  for (std::size_t t = 0; t < k; ++t) all.append(top_words_of_topic(t, k, a.weights, lists, f.corpus.vocabulary, tw));
  return all;
}

nb::object lsa_coherence(const PyLsa& self, const CoherenceArgs& c) {
  // Kept in a named variable because both calls below use it: it owns the matrix of magnitudes and
  // leads to the corpus and the topic count.
  const TopicView v = lsa_view(self);
  PyProgress interrupts;
  const TopLists lists = top_word_indices(*v.topic_word, v.num_topics, c.n, &interrupts);
  // Receives the word lists already ranked by magnitude, so the coherence is computed for the same
  // words that top_words reports for this `n`.
  return model_coherence(*v.corpus, lists, v.num_topics, c.n, c.coherence_type, c.texts);
}

}  // namespace

// Attaches the constructor and fit first, then the shared members, which take topic words and
// coherence through nmf_view, and then NMF's own properties over the fitted state.
void add_class_nmf(nb::module_& m) {
  auto cls = model_class<PyNmf>(
      m, "NMF",
      kNmfInit.signature(),
      "Non-negative matrix factorisation of the TF-IDF (or raw-count) document-term matrix X ~ W H by "
      "multiplicative updates, under the Frobenius loss or the generalised Kullback-Leibler divergence, "
      "started from NNDSVD or from random factors. topic_word and doc_topic are the normalised factors."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words) and `doc_topic` (documents "
      "x topics), both normalised.");
  def_init<PyNmf>(cls, kNmfInit, nmf_settings);
  def_fit<PyNmf>(cls, kNmfFit, fit_nmf);
  def_common_members<PyNmf>(cls, kNmfInit, nmf_view,
                            {{"num_topics", [](const PyNmf& s) { return repr_value(s.settings.num_topics); }}});
  // Serves the normalised rows. The factors H and W, held separately in the state, are not exposed
  // as properties here.
  def_property<PyNmf>(cls, props::topic_word, [](const PyNmf& s) { return to_numpy(s.fitted().topic_rows); });
  def_property<PyNmf>(cls, props::doc_topic, [](const PyNmf& s) { return to_numpy(s.fitted().doc_rows); });
  def_property<PyNmf>(cls, props::reconstruction_error, [](const PyNmf& s) { return s.fitted().final_error; });
  def_property<PyNmf>(cls, props::error_history, [](const PyNmf& s) { return s.fitted().error_history; });
  // Built from the same stored errors as error_history, only in numbered form, so the two cannot
  // disagree.
  def_property<PyNmf>(cls, props::fit_history,
                      [](const PyNmf& s) { return numbered_history(s.fitted().error_history); });
  def_converged<PyNmf>(cls, [](const PyNmf& s) { return s.fitted().converged; });
  def_property<PyNmf>(cls, props::iters_run, [](const PyNmf& s) { return s.fitted().iterations_run; });
  def_property<PyNmf>(cls, props::vocabulary, [](const PyNmf& s) { return s.fitted().corpus.vocabulary; });
  def_property<PyNmf>(cls, props::doc_names, [](const PyNmf& s) { return s.fitted().corpus.doc_names; });
  def_save<PyNmf>(cls, ModelKind::Nmf);
  // nmf_fit_of decides whether a loaded record brings a fit: it returns the checked state, nothing
  // for settings alone, or raises for a record that contradicts itself.
  def_load_split<PyNmf, NmfState>(cls, ModelKind::Nmf, nmf_fit_of);
  register_class(m, cls, "NMF");
}

// Follows the same steps as NMF, except that the shared top_words and coherence are switched off
// and replaced further down by readers that rank by magnitude.
void add_class_lsa(nb::module_& m) {
  auto cls = model_class<PyLsa>(
      m, "LSA",
      kLsaInit.signature(),
      "Latent semantic analysis: the K-component truncated SVD X ~ U S V^T of the TF-IDF (or raw-count) "
      "document-term matrix by a randomized range finder. Outputs are signed: topic_word holds the right "
      "singular vectors (term loadings) and doc_topic the coordinates U S. Each component's sign is fixed "
      "so that its loading of largest magnitude (the lowest word id among ties) is non-negative."
      " `fit` takes a Corpus or token lists and yields the term loadings (`topic_word`, topics x words), the "
      "document coordinates (`doc_topic`, documents x topics) and `singular_values`.");
  def_init<PyLsa>(cls, kLsaInit, lsa_settings);
  def_fit<PyLsa>(cls, kLsaFit, fit_lsa_object);
  // top_words and coherence rank by |loading|: the class's own.
  def_common_members<PyLsa>(cls, kLsaInit, lsa_view,
                            {{"num_topics", [](const PyLsa& s) { return repr_value(s.settings.num_topics); }}},
                            {.top_words = false, .coherence = false});
  def_property<PyLsa>(cls, "topic_word", kNdF64,
                      "The word loadings of every component, topics x words (signed, not probabilities). Available "
                      "after fit.",
                      [](const PyLsa& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyLsa>(cls, "doc_topic", kNdF64,
                      "The scores of every training document on every component, documents x topics. Available "
                      "after fit.",
                      [](const PyLsa& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PyLsa>(cls, "singular_values", kNdF64,
                      "The singular values of the fitted truncated SVD, one per topic, largest first. Available "
                      "after fit.",
                      [](const PyLsa& s) { return to_numpy(s.fitted().singular_values); });
  def_property<PyLsa>(cls, props::reconstruction_error,
                      [](const PyLsa& s) { return s.fitted().reconstruction_error; });
  def_property<PyLsa>(cls, props::fit_history, [](const PyLsa& s) {
    // Called for its check alone: the history is always empty for LSA, but reading it should still
    // require a fit, like the other results.
    s.fitted();
    return nb::list();
  });
  // LSA has no early stop: converged and early_stopped are None after a fit.
  for (const SharedProperty& p : {props::converged, props::early_stopped})
    def_property<PyLsa>(cls, p.name, "None", p.doc, [](const PyLsa& s) {
      // Also only a check, so that None is the answer of a fitted model and not of one that was
      // never fitted.
      s.fitted();
      return nb::none();
    });
  def_property<PyLsa>(cls, props::vocabulary, [](const PyLsa& s) { return s.fitted().corpus.vocabulary; });
  def_property<PyLsa>(cls, props::doc_names, [](const PyLsa& s) { return s.fitted().corpus.doc_names; });
  // These two take the names left free by the switches passed to def_common_members; turning a
  // switch back on would define the same name twice.
  def_reader<PyLsa>(cls, kLsaTop, lsa_top_words);
  def_reader<PyLsa>(cls, kLsaCoherence, lsa_coherence);
  def_save<PyLsa>(cls, ModelKind::Lsa);
  def_load_split<PyLsa, LsaState>(cls, ModelKind::Lsa, lsa_fit_of);
  register_class(m, cls, "LSA");
}

}  // namespace factorisation_binding

// Both wrappers qualify the call to reach the inner namespace; without that, each would call
// itself.
void add_class_nmf(nb::module_& m) { factorisation_binding::add_class_nmf(m); }
void add_class_lsa(nb::module_& m) { factorisation_binding::add_class_lsa(m); }

}  // namespace merova::py
