// The GaussianLDA class: topics as Gaussians over the caller's word embeddings. Settings
// checked by the constructor, the fit's inputs aligned to the caller's vocabulary with the lock
// held, the sampler run without it, the read surface, transform and model files.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/random/seed.hpp"
#include "models/gaussian/gaussian_lda.hpp"
#include "models/gaussian/gaussian_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace gaussian_lda_binding {
namespace {

// The settings are there from construction. The fit is reached through fitted(), which needs one
// to exist, or through state, which can be tested first.
struct PyGaussian : ModelObject<GaussianSettings, GaussianLdaState> {};

using GaussianKeys = KeywordTable<GaussianSettings, GaussianSettings>;
// Each row pairs a keyword and its default, as text, with the converter that stores it and the
// getter that reports it. alpha and nu stay empty on None and are resolved later, alpha by
// effective_alpha and nu by fit_request, so the settings still report None.
const GaussianKeys kInit{
    "GaussianLDA",
    1,
    {
        {"num_topics", nullptr, GaussianKeys::set_count<&GaussianSettings::num_topics>,
         GaussianKeys::report<&GaussianSettings::num_topics>},
        {"alpha", "None", GaussianKeys::set_opt<&GaussianSettings::alpha, to_f64>,
         GaussianKeys::report<&GaussianSettings::alpha>},
        {"kappa", "0.1", GaussianKeys::set<&GaussianSettings::kappa, to_f64>,
         GaussianKeys::report<&GaussianSettings::kappa>},
        {"nu", "None", GaussianKeys::set_opt<&GaussianSettings::nu, to_f64>,
         GaussianKeys::report<&GaussianSettings::nu>},
        {"psi_scale", "3.0", GaussianKeys::set<&GaussianSettings::psi_scale, to_f64>,
         GaussianKeys::report<&GaussianSettings::psi_scale>},
        {"init", "\"kmeans\"", GaussianKeys::set<&GaussianSettings::init, to_string>,
         GaussianKeys::report<&GaussianSettings::init>},
        {"seed", "13", GaussianKeys::set<&GaussianSettings::seed, to_u64>,
         GaussianKeys::report<&GaussianSettings::seed>},
    }};

// Fixes the input kind, so that read_matrix fits the (name, handle) shape the keyword table
// expects of a converter.
MatrixRead embedding_read(std::string_view name, nb::handle h) { return read_matrix(h, name, MatrixInput::Embeddings); }

// The arguments of fit as converted: the vocabulary and iters, then the documents, then the
// embeddings, then the sampler's request (the rows checked against the vocabulary, the
// documents looked up, the memory plan checked), then the progress reporter.
struct GaussianFitArgs {
  TokenLists docs;
  // Kept with what the reader noticed, such as rows of unequal length; fit_request turns that into
  // errors once the vocabulary is known.
  MatrixRead embeddings;
  // Used for the lookup in fit_request, then moved into the fitted corpus by fit.
  std::vector<std::string> vocabulary;
  std::optional<std::uint64_t> iters;  // None: 100 sweeps
  // Filled by fit_request from the fields above; fit later moves its documents out.
  GaussianFitRequest request;
  PyProgress progress;
};
using FitKeys = KeywordTable<GaussianFitArgs, GaussianFitArgs, PyGaussian>;
// Declared ahead of its body because the table below takes it as a template argument.
GaussianFitRequest fit_request(const PyGaussian& self, GaussianFitArgs& a);
// The trailing numbers set the order of the steps: data is 1, the embeddings 2, the derived
// request 3 and progress 4, with unnumbered rows first. fit_request reads the earlier fields, so
// its number must stay above theirs.
const FitKeys kFit{
    {"GaussianLDA.fit", 3,
     "Fit on documents (a Corpus or token lists) looked up in `vocabulary`, whose i-th word has the embedding row "
     "i of `word_embeddings`; returns self."},
    {FitKeys::at<&GaussianFitArgs::docs, token_lists_of>("data", nullptr, 1),
     {"word_embeddings", nullptr, FitKeys::set<&GaussianFitArgs::embeddings, embedding_read>, nullptr, 2},
     {"vocabulary", nullptr, FitKeys::set<&GaussianFitArgs::vocabulary, to_string_list>, nullptr},
     {"iters", "None", FitKeys::set_opt<&GaussianFitArgs::iters, to_u64>, nullptr},
     FitKeys::progress<&GaussianFitArgs::progress>(4),
     FitKeys::derived<&GaussianFitArgs::request, fit_request>(3)}};

// transform's documents are read once the model is known to be fitted; `word_embeddings` is
// accepted and ignored.
struct GaussianTransformArgs {
  // Positions in the fitted vocabulary, the numbering the fit's own tables use, so the sampler
  // needs no strings.
  std::vector<std::vector<std::uint32_t>> ids;
  nb::object word_embeddings;
  std::uint64_t iters;
};
using TransformKeys = KeywordTable<GaussianTransformArgs, GaussianTransformArgs, PyGaussian>;
// Calling fitted() for the vocabulary is also the check that a fit exists, and it happens before
// any document is read.
std::vector<std::vector<std::uint32_t>> transform_ids(const PyGaussian& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, self.fitted().corpus.vocabulary, TokenLookup::Exact,
                           "transform() expects a Corpus or a list of token lists");
}
const TransformKeys kTransform{
    {"GaussianLDA.transform", 2,
     "Topic proportions of new documents over the fitted vocabulary, with the topics held fixed; "
     "`word_embeddings` is accepted for symmetry with fit and ignored.",
     kNdF64},
    {TransformKeys::at<&GaussianTransformArgs::ids, transform_ids>("data", nullptr, 1),
     {"word_embeddings", "None", TransformKeys::keep<&GaussianTransformArgs::word_embeddings>, nullptr},
     {"iters", "50", TransformKeys::set<&GaussianTransformArgs::iters, to_u64>, nullptr}}};

// Checks the settings as a whole once every keyword is converted; a failure leaves by exception,
// so no settings are returned.
GaussianSettings construct(GaussianSettings& s) {
  check_gaussian_settings(s);
  return s;
}

// The fit, transform and the effective_alpha property all take the prior from here, so they agree.
// With alpha unset, 20 topics give 0.05.
double effective_alpha(const GaussianSettings& s) {
  return s.alpha ? *s.alpha : 1.0 / static_cast<double>(s.num_topics);
}

// Needs nonempty <= k, since the subtraction is unsigned. With 7 and 10 the text reads "collapsed
// to 7 of 10 topics: 3 topic(s) are empty".
std::string collapse_warning(std::uint64_t nonempty, std::uint64_t k) {
  return fmt("GaussianLDA collapsed to {} of {} topics: {} topic(s) are empty and their top_words/coherence are "
             "prior-only duplicates. Gaussian LDA mode-collapses on dense/anisotropic embeddings (e.g. "
             "sentence-transformer vectors); try standardizing embeddings per dimension ((x - x.mean(0)) / "
             "x.std(0)) before fitting, reducing E, or a different K. Check `n_effective_topics` / `topic_counts`.",
             nonempty, k, k - nonempty);
}

// Turns the converted arguments into the sampler's request: shape and value checks first, then the
// token lookup, the copied rows and settings, and last the size checks. It runs with the
// interpreter lock held, and any failure ends the call before sampling starts.
GaussianFitRequest fit_request(const PyGaussian& self, GaussianFitArgs& a) {
  std::vector<std::string>& vocabulary = a.vocabulary;
  const std::uint64_t iters = a.iters.value_or(100);
  const TokenLists& docs = a.docs;
  const MatrixRead& read = a.embeddings;
  const Matrix& m = read.matrix;
  // Row w is the vector of vocabulary[w], so the counts must agree: 3 rows for 4 words would leave
  // the last word without a vector.
  if (m.rows != vocabulary.size())
    throw_value_error(fmt("word_embeddings has {} rows but vocabulary has {} words", m.rows, vocabulary.size()));
  PyProgress interrupts;  // the checks of a row per word and the lookup of a large corpus stay stoppable
  check_finite_read("word_embeddings", read, &interrupts);
  // The row count already matched, so an empty vocabulary here also means a matrix without rows.
  if (vocabulary.empty()) throw_value_error("vocabulary must be non-empty");
  // The sampler reads E values of every row.
  if (read.ragged)
    throw_value_error(fmt("word_embeddings row {} has {} values but row 0 has {}", read.other_row.first,
                          read.other_row.second, m.cols));
  require_columns("word_embeddings", m.cols);
  GaussianFitRequest req;
  // Each token becomes its index in the vocabulary, which is also the index of its embedding row.
  req.docs = docs_to_ids(docs, vocabulary, TokenLookup::Exact, &interrupts);
  require_in_vocabulary_tokens(req.docs);
  const GaussianSettings& st = self.settings;
  req.rows.reserve(m.rows);
  // Every row is copied into a vector of its own, so the request does not depend on the matrix
  // that was read.
  for (std::size_t w = 0; w < m.rows; ++w) req.rows.emplace_back(m.row(w).begin(), m.row(w).end());
  req.num_topics = st.num_topics;
  req.alpha = effective_alpha(st);
  req.kappa0 = st.kappa;
  // An unset nu travels as 0.0; the value the fit really worked with comes back in its result as
  // effective_nu.
  req.nu = st.nu.value_or(0.0);
  req.psi_scale = st.psi_scale;
  req.iters = iters;
  // Only the exact string "kmeans" sets the flag; any other init the constructor let through
  // leaves it false.
  req.kmeans = st.init == "kmeans";
  // One check covers both the topics x words and the documents x topics table by taking the longer
  // side: with 50 topics, 20,000 words and 100,000 documents it tests 50 x 100,000.
  checked_size("num_topics", {st.num_topics, std::max<std::size_t>(vocabulary.size(), req.docs.size())});
  // Every topic holds an E x E scale factor in the sampler and again in the result, and two
  // K x V tables: a K or E beyond memory is a MemoryError here, not a kill mid-fit.
  const std::uint64_t dim = req.rows.empty() ? 0 : req.rows[0].size();
  // With 50 topics, 100 dimensions and 20,000 words the first entry is 50 x 100 x 100 x 16 bytes,
  // or 8 MB, and the second 50 x 20,000 x 16 bytes, or 16 MB. The first grows with the square of
  // the dimension.
  MemoryPlan()
      .add("num_topics", {st.num_topics, dim, dim}, 2 * sizeof(double))
      .add("num_topics", {st.num_topics, vocabulary.size()}, 2 * sizeof(double))
      .check();
  return req;
}

// Builds the whole result in a local state and only reads self, so an error, an interrupt or a
// warning raised as an error leaves an earlier fit in place. The arguments are consumed: the
// vocabulary and the request's documents are moved out.
GaussianLdaState fit(PyGaussian& self, GaussianFitArgs& a) {
  std::vector<std::string>& vocabulary = a.vocabulary;
  GaussianFitRequest& req = a.request;
  const GaussianSettings& st = self.settings;
  // Seeded afresh on each call, so a refit starts from the same random state and does not continue
  // the last one.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  PyProgress& progress = a.progress;
  GaussianLdaState out;
  out.settings = st;
  out.fitted = true;
  out.fit = without_gil([&] { return fit_gaussian_lda(req, rng, progress); });
  // Finite embeddings can still overflow inside the fit, since 1e200 squared is beyond a double;
  // such a result is refused here and not stored.
  check_fit_finite("word_embeddings", {out.fit.topic_word.data, out.fit.doc_topic.data});
  // Has to follow the sampler, which reads req.docs; after this line neither the vocabulary nor
  // those documents may be used.
  out.corpus = corpus_of_ids(std::move(vocabulary), std::move(req.docs));
  out.topic_names = default_topic_names(st.num_topics);
  // Warn before the fit is stored: a warning turned into an error leaves the object as it was.
  std::uint64_t nonempty = 0;
  // Each comparison adds 0 or 1: counts of 5, 0 and 3 give 2, which for 3 topics triggers the
  // warning below.
  for (std::uint64_t n : out.fit.topic_counts) nonempty += n != 0;
  if (nonempty < st.num_topics) warn_user_checked(collapse_warning(nonempty, st.num_topics));
  return out;
}

// The view holds pointers into the stored fit and owns nothing, so it must not be kept beyond that
// fit.
TopicView topic_view(const PyGaussian& self) {
  const GaussianFitted& f = self.fitted();
  return TopicView{&f.fit.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(f.fit.num_topics), &f.corpus};
}

// Psi_k = L_k L_k^T, or its posterior-mean covariance Psi_k / (n_k + nu0 - E - 1) (NaN where
// that divisor is not positive).
nb::object topic_matrix_stack(const GaussianFitted& g, bool covariances) {
  const GaussianLdaFit& f = g.fit;
  const std::size_t k = f.num_topics, e = f.embedding_dim;
  Array3 out(k, e, e);
  for (std::size_t t = 0; t < k; ++t) {
    // For 10 tokens, effective_nu 7 and 5 dimensions the divisor is 10 + 7 - 5 - 1 = 11. An empty
    // topic with effective_nu 5 gets -1, hence NaN. For plain scale matrices 1.0 leaves the values
    // unchanged.
    const double div = covariances ? static_cast<double>(f.topic_counts[t]) + f.effective_nu - static_cast<double>(e) - 1.0
                                   : 1.0;
    // One row holds a whole factor, flattened by rows: entry (h, p) is at h * e + p.
    const auto l = f.topic_scale_cholesky.row(t);
    for (std::size_t h = 0; h < e; ++h)
      for (std::size_t i = 0; i < e; ++i) {
        double s = 0.0;
        // L is lower triangular, so terms past the smaller index are zero and the sum stops there.
        // Entry (2, 1) needs just p = 0 and p = 1.
        for (std::size_t p = 0; p <= std::min(h, i); ++p) s += l[h * e + p] * l[i * e + p];
        // The stack is laid out topic by topic, then row by row: with e = 3, topic 1, row 2,
        // column 0 lands at (1 * 3 + 2) * 3 + 0 = 15.
        out.data[(t * e + h) * e + i] = div > 0.0 ? s / div : NAN;
      }
  }
  return to_numpy(out);
}

}  // namespace

// Ties the tables and functions above to the Python class. Getters that go through fitted() need a
// fit, while those that read only the settings answer on a new object.
void add_class_gaussian_lda(nb::module_& m) {
  auto cls = model_class<PyGaussian>(
      m, "GaussianLDA",
      kInit.signature(),
      "Gaussian LDA: every topic is a multivariate Gaussian over word embeddings supplied at fit time, under a "
      "Normal-Inverse-Wishart prior, fitted by collapsed Gibbs sampling. It suits low-dimensional, well-separated "
      "embeddings; on dense, anisotropic embeddings it collapses onto few topics, which standardising every "
      "embedding dimension or reducing E avoids. `fit` warns when topics end empty. The cost per token grows as "
      "K times E squared, so E of about 100 or less is advised."
      " `fit` takes a Corpus or token lists with word embeddings for a `vocabulary`, and yields every topic's "
      "Gaussian (`topic_means`, `topic_covariances`), `topic_word` and `doc_topic`.");
  def_init<PyGaussian>(cls, kInit, construct);
  def_fit<PyGaussian>(cls, kFit, fit);

  // topic_names keeps its own length message.
  def_common_members<PyGaussian>(
      cls, kInit, topic_view, {{"num_topics", [](const PyGaussian& s) { return repr_value(s.settings.num_topics); }}},
      {.topic_names = false});
  def_property<PyGaussian>(
      cls, "effective_alpha", "float",
      "The document-topic prior in use: alpha when given, else 1 / num_topics; available from construction.",
      [](const PyGaussian& s) { return effective_alpha(s.settings); });
  def_property<PyGaussian>(cls, props::topic_word,
                           [](const PyGaussian& s) { return to_numpy(s.fitted().fit.topic_word); });
  def_property<PyGaussian>(cls, props::doc_topic,
                           [](const PyGaussian& s) { return to_numpy(s.fitted().fit.doc_topic); });
  def_property<PyGaussian>(cls, "topic_means", kNdF64,
                           "The mean word embedding of every topic, topics x embedding dimensions. Available after fit.",
                           [](const PyGaussian& s) { return to_numpy(s.fitted().fit.topic_means); });
  // Multiplied out from the stored factors on every access, as topic_covariances is, at a cost
  // that grows with the cube of the dimension; callers in a loop should keep the array.
  def_property<PyGaussian>(
      cls, "topic_scale_matrices", kNdF64,
      "The posterior scale matrix of every topic, topics x dimensions x dimensions. Available after fit.",
      [](const PyGaussian& s) { return topic_matrix_stack(s.fitted(), false); });
  def_property<PyGaussian>(
      cls, "topic_covariances", kNdF64,
      "The covariance of every topic's Gaussian, topics x dimensions x dimensions. Available after fit.",
      [](const PyGaussian& s) { return topic_matrix_stack(s.fitted(), true); });
  def_property<PyGaussian>(cls, "topic_counts", "list[int]",
                           "The number of tokens assigned to every topic, in topic order. Available after fit.",
                           [](const PyGaussian& s) { return s.fitted().fit.topic_counts; });
  def_property<PyGaussian>(cls, "n_effective_topics", "int",
                           "The number of topics holding at least one token. Available after fit.",
                           [](const PyGaussian& s) {
                             std::uint64_t n = 0;
                             // Uses the same non-zero test as the collapse check in fit, so the
                             // number agrees with the one in that warning.
                             for (std::uint64_t c : s.fitted().fit.topic_counts) n += c != 0;
                             return n;
                           });
  def_property<PyGaussian>(cls, "effective_nu", "float",
                           "The degrees of freedom of the topic prior the fit used. Available after fit.",
                           [](const PyGaussian& s) { return s.fitted().fit.effective_nu; });
  def_property<PyGaussian>(cls, props::fit_history,
                           [](const PyGaussian& s) { return history_list(s.fitted().fit.fit_history); });
  def_property<PyGaussian>(cls, "log_likelihood_history", "list[float]",
                           "The log-likelihood after every recorded sweep, in order. Available after fit.",
                           [](const PyGaussian& s) {
                             std::vector<double> out;
                             // Drops the sweep number and keeps the order, so entry i here belongs
                             // to entry i of fit_history: (10, -5.2), (20, -4.9) becomes -5.2,
                             // -4.9.
                             for (const auto& [it, ll] : s.fitted().fit.fit_history) out.push_back(ll);
                             return out;
                           });
  def_converged<PyGaussian>(cls, [](const PyGaussian& s) { return s.fitted().fit.converged; });
  def_property<PyGaussian>(cls, props::vocabulary,
                           [](const PyGaussian& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_property<PyGaussian>(cls, props::doc_names,
                           [](const PyGaussian& s) { return str_list(s.fitted().corpus.doc_names); });
  def_property_rw<PyGaussian>(
      cls, props::topic_names, [](const PyGaussian& s) { return str_list(s.fitted().topic_names); },
      [](PyGaussian& s, nb::handle value) {
        // Converts the full list before anything is assigned, so a bad item leaves the old names
        // untouched.
        std::vector<std::string> names = to_string_list("names", value);
        // Compares with the constructor's count, which is known even before a fit.
        if (names.size() != s.settings.num_topics)
          throw_value_error(fmt("expected {} topic names, got {}", s.settings.num_topics, names.size()));
        // Without a fit, a list of the right length passes the checks and is then dropped; reading
        // the names still needs a fit.
        if (s.state) s.state->topic_names = std::move(names);  // the next fit names the topics anyway
      });

  // The table has already turned the documents into ids, so the sampling itself works on plain
  // numbers with the lock released.
  def_reader<PyGaussian>(cls, kTransform, [](const PyGaussian& self, const GaussianTransformArgs& a) -> nb::object {
    const GaussianFitted& f = self.fitted();
    const auto& ids = a.ids;
    // Starts from the model's seed on every call, so transforming does not advance any state kept
    // in the object.
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(self.settings.seed);
    const double alpha = effective_alpha(self.settings);
    PyProgress interrupts;
    // The fit's word_log_density already covers every vocabulary word, which is why the embeddings
    // are not needed again. The fit is read through a const reference and stays unchanged.
    Matrix out = without_gil(
        [&] { return gaussian_lda_transform(ids, f.fit.word_log_density, alpha, a.iters, rng, interrupts); });
    // Creates a Python object, so it stays outside the lambda, where the lock is held again.
    return to_numpy(std::move(out));
  });

  // Saving and loading must name the same model kind, or a file written here would not match what
  // the loader expects.
  def_save<PyGaussian>(cls, ModelKind::GaussianLda);
  def_load_split<PyGaussian, GaussianLdaState>(cls, ModelKind::GaussianLda, gaussian_fit_of);
  register_class(m, cls, "GaussianLDA");
}

}  // namespace gaussian_lda_binding

// The qualified name matters: a plain add_class_gaussian_lda(m) would call this function itself
// without end.
void add_class_gaussian_lda(nb::module_& m) { gaussian_lda_binding::add_class_gaussian_lda(m); }

}  // namespace merova::py
