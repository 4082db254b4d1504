// The IdealPointSentenceTM class (experimental): settings checked behind the experimental
// gate, fit on caller-given embeddings with author and anchor labels, the MAP-EM run with the
// interpreter lock released, the read surface of the fit and its model file (kind 34).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "models/ideal_point/sentence_ideal.hpp"
#include "models/ideal_point/sentence_ideal_state.hpp"
#include "models/text_scaling/scaling_inputs.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/experimental.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/text_scaling/text_scaling.hpp"

namespace merova::py {

namespace sentence_ideal_binding {
namespace {

constexpr const char* kName = "IdealPointSentenceTM";

// Unlike a model over words, this one has a single state type for every fit, so one file kind is
// enough for it.
struct PySentence : ModelObject<SentenceIdealSettings, SentenceIdealState> {};

using SentenceKeys = KeywordTable<SentenceIdealSettings, SentenceIdealSettings>;
// Only num_topics lacks a default and must be given. The iteration cap is not a setting but a
// keyword of fit(). A new setting needs a row here and, if the core uses it, a line in fit() that
// copies it into SentenceIdealOptions.
const SentenceKeys kInit{
    kName,
    1,
    {
        {"num_topics", nullptr, SentenceKeys::set_count<&SentenceIdealSettings::num_topics>,
         SentenceKeys::report<&SentenceIdealSettings::num_topics>},
        {"num_dims", "1", SentenceKeys::set<&SentenceIdealSettings::num_dims, to_u64>,
         SentenceKeys::report<&SentenceIdealSettings::num_dims>},
        {"convergence_tol", "1e-4", SentenceKeys::set<&SentenceIdealSettings::convergence_tol, to_f64>,
         SentenceKeys::report<&SentenceIdealSettings::convergence_tol>},
        {"x_prior_variance", "1.0", SentenceKeys::set<&SentenceIdealSettings::x_prior_variance, to_f64>,
         SentenceKeys::report<&SentenceIdealSettings::x_prior_variance>},
        {"seed", "13", SentenceKeys::set<&SentenceIdealSettings::seed, to_u64>,
         SentenceKeys::report<&SentenceIdealSettings::seed>},
    }};

// The embeddings as read (their checks are the fit's), converted after the closing keywords.
MatrixRead to_embedding_read(std::string_view name, nb::handle value) {
  return read_matrix(value, name, MatrixInput::Embeddings);
}
// The closing 1 on the embeddings delays their conversion, so a badly typed `group` or `iters` is
// reported before a large array is read. Authors are not derived in this table, because without
// `group` their number is the number of rows, known only after that read.
constexpr ScalingFitKeys::Entry kFitHead[] = {
    {"embeddings", nullptr, ScalingFitKeys::set<&ScalingFitArgs::embeddings, to_embedding_read>, nullptr, 1},
    {"group", "None", ScalingFitKeys::set_opt<&ScalingFitArgs::group, to_string_list>, nullptr}};
// The default of 100 iterations quoted in the text is applied in fit(), so the two must be changed
// together.
const ScalingFitKeys kFit{{"IdealPointSentenceTM.fit", 1,
      "Fit the mixture and the authors' latent positions; returns self.\n\n"
      "`embeddings` is an (N, D) array of per-observation sentence or document embeddings. `group` is an "
      "optional list of N author labels: observations sharing a label share one latent position; without it "
      "each observation is its own author. `anchors` maps author labels to values and orients the sign of the "
      "first latent dimension. `iters` is the EM iteration cap (default 100); `convergence_tol` overrides the "
      "model's relative tolerance for this call." MEROVA_DOC_RUNS_SILENTLY},
                          {kFitHead, kAnchorsItersTol<>}};
// position_centroid unpacks this struct by declaration order. The length of `x` cannot be checked
// while parsing, as it depends on the model's num_dims.
struct CentroidArgs {
  std::uint64_t topic;
  std::vector<double> x;
};
using CentroidKeys = KeywordTable<CentroidArgs, CentroidArgs>;
// Neither keyword has a default, so both must be given; the neutral position has to be asked for
// with explicit zeros.
const CentroidKeys kCentroid{
    {"IdealPointSentenceTM.position_centroid", 2,
     "The displaced centroid mu_k + sum_j x_j V_{k,j} of `topic` at position `x` (length num_dims): where the "
     "topic's content sits at each end of an axis.",
     kNdF64},
    {{"topic", nullptr, CentroidKeys::set<&CentroidArgs::topic, to_u64>, nullptr},
     {"x", nullptr, CentroidKeys::set<&CentroidArgs::x, to_f64_list>, nullptr}}};

// The gate comes first, so a caller who has not opted in gets that error and not one about a
// value.
SentenceIdealSettings construct(SentenceIdealSettings& s) {
  require_experimental(kName);
  return checked_sentence_ideal_settings(s);
}

// Checks the matrix, gives every row an author index, resolves the anchors against the author
// names, runs the core without the interpreter lock and packs the result into a new state. Of
// `self` it only reads the settings, so an exception does not touch an earlier fit from here. The
// matrix is moved out of `given`.
SentenceIdealState fit(PySentence& self, ScalingFitArgs& given) {
  const SentenceIdealSettings& s = self.settings;
  const auto& group = given.group;
  std::vector<std::pair<std::string, double>>& anchors = given.anchors;
  const std::uint64_t iters = given.iters.value_or(100);
  // Applies to this call alone; the state still records the tolerance the model was constructed
  // with.
  const double tol = given.convergence_tol.value_or(s.convergence_tol);

  MatrixRead& read = given.embeddings;
  // An empty matrix is refused first, since it has no row from which a width or an author could be
  // taken.
  if (read.matrix.rows == 0) throw_value_error("embeddings is empty");
  PyProgress interrupts;  // a row per sentence
  check_finite_read("embeddings", read, &interrupts);
  const std::size_t N = read.matrix.rows, D = read.matrix.cols;
  // The width D describes the whole matrix only if every row has it, so this test comes before D
  // is put to use.
  if (read.ragged) throw_value_error("embeddings rows must all have the same length");
  require_columns("embeddings", D);

  LabelIndex authors;
  if (group) {
    // Labels pair with rows by position, so the lengths must agree: two labels for three rows give
    // "group must have length N (3), got 2".
    if (group->size() != N) throw_value_error(fmt("group must have length N ({}), got {}", N, group->size()));
    // Rows with equal labels get the same index. For ["a", "b", "a"] there are two names, and rows
    // 0 and 2 share one position.
    authors = index_labels(*group, &interrupts);
  } else {
    authors.names.reserve(N);
    authors.index.reserve(N);
    // Each row becomes its own author: three rows give the names obs_0, obs_1 and obs_2 with
    // indices 0, 1 and 2. Anchors can refer to these generated names when no `group` is passed.
    for (std::size_t i = 0; i < N; ++i) {
      authors.names.push_back(fmt("obs_{}", i));
      authors.index.push_back(i);
    }
  }
  // Positions are standardised to unit variance over the authors, which a single author cannot
  // have. The test counts authors and not rows, so 100 rows that all carry one label are refused
  // as well.
  if (authors.names.size() < 2) throw_value_error("IdealPointSentenceTM needs at least 2 authors/observations to scale");
  // Visited by label bytes (a dict's order is the caller's), summed by author index.
  std::sort(anchors.begin(), anchors.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

  SentenceIdealOptions o;
  o.num_topics = s.num_topics;
  o.num_dims = s.num_dims;
  // Labels become author indices here, so it must run after the sort and before the names are
  // moved into the state.
  o.anchors = sorted_anchors(anchors, authors.names, new_anchor_author_error);
  o.iters = iters;
  o.convergence_tol = tol;
  o.x_prior_variance = s.x_prior_variance;
  // The seed goes to the core as a plain number; no generator is made on this side.
  o.seed = s.seed;
  // Takes the matrix over without a copy, which matters for large arrays; `read` must not be used
  // for its values afterwards.
  Matrix embeddings = std::move(read.matrix);
  const std::size_t A = authors.names.size();
  // Only the index is moved into the run; the names stay behind for the state built below. The
  // lambda runs without the interpreter lock, so it may not touch Python objects.
  SentenceIdealFit out = without_gil(
      [&] { return fit_sentence_ideal(embeddings, std::move(authors.index), A, o, interrupts); });
  // Finite input does not guarantee a finite result: an entry of 1e200 squares to 1e400, beyond
  // the largest double of about 1.8e308. The test runs before a state exists, so such a fit ends
  // in an error and is never returned.
  check_fit_finite("embeddings", {out.doc_topic.data, out.author_positions.data, out.topic_centroids.data});
  // The values are matched to the state's members by position, so a member added or reordered
  // there has to be followed here.
  return SentenceIdealState{std::move(out), s, true, default_topic_names(s.num_topics), std::move(authors.names), true, {}};
}

nb::object position_centroid(const PySentence& self, const CentroidArgs& a) {
  const auto& [topic, x] = a;
  const SentenceIdealFit& f = self.fitted();
  if (topic >= f.num_topics) throw_value_error("topic out of range");
  // Both shorter and longer vectors are refused, as each entry weights one loading direction.
  if (x.size() != f.num_dims) throw_value_error("x must have length num_dims");
  // Sized to the embedding width beforehand, because displaced_centroid writes its result into
  // this buffer.
  std::vector<double> c(f.topic_centroids.cols);
  displaced_centroid(f.topic_centroids, f.loadings, topic, x, c);
  return to_numpy(std::move(c));
}

}  // namespace

void add_class_ideal_point_sentence_tm(nb::module_& m) {
  auto cls = model_class<PySentence>(
      m, kName, kInit.signature(),
      "Experimental: a spherical Gaussian mixture over sentence or document embeddings whose topic centroids "
      "move linearly with the latent position of each observation's author, fitted by MAP-EM."
      " `fit` takes an embeddings matrix (one row per sentence or document) with one author per row, and yields "
      "`topic_centroids`, `doc_topic` (rows x topics) and `author_positions` (authors x num_dims).");
  def_init<PySentence>(cls, kInit, construct);
  def_fit<PySentence>(cls, kFit, fit);
  def_reader<PySentence>(cls, kCentroid, position_centroid);
  // seed and settings say more here than the common members do; the rest come from the bundle.
  def_property<PySentence>(cls, "seed", "int", "The random seed the model was constructed with.",
                           [](const PySentence& s) { return s.settings.seed; });
  def_property<PySentence>(
      cls, "settings", "dict[str, typing.Any]",
      "The constructor configuration as a JSON-writable dict keyed like the constructor's keywords.",
      [](const PySentence& s) { return kInit.settings(s.settings); });
  // The null pointer stands where a model over words passes its topic view: this one has no
  // vocabulary or topic-word matrix to offer. seed and settings are switched off because they are
  // defined just above.
  def_common_members<PySentence>(
      cls, kInit, nullptr,
      {{"num_topics", [](const PySentence& s) { return repr_value(s.settings.num_topics); }},
       {"num_dims", [](const PySentence& s) { return repr_value(s.settings.num_dims); }}},
      {.seed = false, .settings = false});
  def_property<PySentence>(cls, props::num_dims, [](const PySentence& s) { return s.settings.num_dims; });
  def_property<PySentence>(cls, props::num_authors, [](const PySentence& s) { return s.fitted().num_authors; });
  def_property<PySentence>(
      cls, "author_positions", kNdF64,
      "The latent positions (num_authors, num_dims), standardised to mean 0 and unit variance per dimension; "
      "identified only up to sign per dimension and, for num_dims > 1, up to a rotation of the axes (`anchors` "
      "of fit() fixes the sign of dimension 0). Available after fit.",
      [](const PySentence& s) { return to_numpy(s.fitted().author_positions); });
  // Computed on each read from the fit and the prior variance in the settings, not stored with the
  // state.
  def_property<PySentence>(
      cls, "position_se", kNdF64,
      "The exact Laplace posterior standard error sqrt(diag(H_a^-1)) of the linear-Gaussian position solve "
      "given the responsibilities (num_authors, num_dims); it shrinks with the number of the author's "
      "observations and is aligned to author_positions. Available after fit.",
      [](const PySentence& s) { return to_numpy(sentence_position_se(s.fitted(), s.settings.x_prior_variance)); });
  def_property<PySentence>(
      cls, "author_names", "list[str]", "The author labels in the row order of author_positions. Available after fit.",
      [](const PySentence& s) { return str_list(s.fitted().author_names); });
  def_property<PySentence>(cls, "doc_topic", kNdF64,
                           "Soft topic assignments per observation (N, num_topics); each row a simplex. Available "
                           "after fit.",
                           [](const PySentence& s) { return to_numpy(s.fitted().doc_topic); });
  def_property<PySentence>(
      cls, "topic_centroids", kNdF64,
      "Topic centroids at the neutral position (num_topics, embedding_dim). Available after fit.",
      [](const PySentence& s) { return to_numpy(s.fitted().topic_centroids); });
  def_property<PySentence>(
      cls, "topic_discrimination", kNdF64,
      "Per-topic discrimination ||V_k||: how far the topic's centroid moves along the latent axes. Available after "
      "fit.",
      [](const PySentence& s) {
        const SentenceIdealFit& f = s.fitted();
        // `per` is the number of loading values that belong to one topic, with zero topics handled
        // apart to avoid dividing by zero. For K = 2 and 12 values it is 6, so topic 1 covers
        // entries 6 to 11.
        const std::size_t K = f.num_topics, per = K == 0 ? 0 : f.loadings.data.size() / K;
        std::vector<double> norms(K, 0.0);
        for (std::size_t k = 0; k < K; ++k) {
          double sum = 0.0;
          // Sums over every dimension and feature of the topic, so the norm measures movement
          // along all axes together; it relies on the loadings being stored topic by topic.
          for (std::size_t i = 0; i < per; ++i) sum += f.loadings.data[k * per + i] * f.loadings.data[k * per + i];
          norms[k] = std::sqrt(sum);
        }
        return to_numpy(std::move(norms));
      });
  def_property<PySentence>(
      cls, "log_likelihood", "float",
      "The data log-likelihood of the returned parameters: sum_i log sum_k pi_k N(e_i | mu_k + x_a(i) V_k, "
      "sigma^2 I), with the full Gaussian normalising constant. Available after fit.",
      [](const PySentence& s) { return s.fitted().log_likelihood; });
  def_property<PySentence>(
      cls, "fit_history", "list[tuple[int, float]]",
      "The per-iteration (iter, objective) trace of the penalised objective, data log-likelihood minus "
      "sum_a ||x_a||^2 / (2 x_prior_variance); non-decreasing apart from the small ridge of the inner solves. "
      "Available after fit.",
      [](const PySentence& s) { return numbered_history(s.fitted().fit_history); });
  def_property<PySentence>(
      cls, "converged", "bool",
      "True when the fit stopped early on convergence_tol (False when the full `iters` ran); available after fit.",
      [](const PySentence& s) { return nb::bool_(s.fitted().converged); });
  // Reads the same field as `converged`, so the two cannot differ.
  def_property<PySentence>(
      cls, "early_stopped", "bool",
      "Alias of converged: true only when the fit stopped early on convergence_tol (available after fit).",
      [](const PySentence& s) { return nb::bool_(s.fitted().converged); });
  def_property<PySentence>(cls, props::iters_run, [](const PySentence& s) { return s.fitted().iters_run; });
  // The file kind is the same with and without a fit, so the general save and load helpers serve
  // and no functions of its own are needed.
  def_save_any<PySentence>(cls, ModelKind::IdealPointSentence,
                           "Save the model, fitted or not, to `path` (a merova model file).");
  def_load_whole<PySentence, SentenceIdealState>(cls, ModelKind::IdealPointSentence, sentence_ideal_fit_of, kName);

  register_class(m, cls, kName);
}

}  // namespace sentence_ideal_binding

// Forwards to the nested namespace, where kName, kInit and fit can repeat the names used by the
// other ideal point class.
void add_class_ideal_point_sentence_tm(nb::module_& m) { sentence_ideal_binding::add_class_ideal_point_sentence_tm(m); }

}  // namespace merova::py
