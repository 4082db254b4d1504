// The reduction module functions: `project` (randomized PCA, UMAP or t-SNE of a float matrix,
// the reduction run with the interpreter lock released) and `_hdbscan_labels_debug` (the
// density clusterer alone, with the lock held, so its labels can be compared with another
// HDBSCAN on the same rows).
#include <nanobind/nanobind.h>

#include <algorithm>
#include <string>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "models/reduce/hdbscan.hpp"
#include "models/reduce/pca.hpp"
#include "models/reduce/tsne.hpp"
#include "models/reduce/umap.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace reduce_binding {
namespace {

// The points taken from Python as one matrix, refused when any entry is NaN or infinite.
Matrix finite_data(nb::handle data) {
  // Conversion to a dense matrix comes first, so the finiteness check below runs on our own copy
  // of the numbers and one loop serves every accepted input type.
  Matrix m = to_matrix(data, "data", MatrixInput::Embeddings);
  PyProgress interrupts;  // a row per point
  // The strides describe row-major storage: `cols` entries from one row to the next and 1 from one
  // column to the next. With 3 columns, entry (2, 1) is read at 2 * 3 + 1 = 7.
  check_finite_strided("data", m.data.data(), m.rows, m.cols, static_cast<std::ptrdiff_t>(m.cols), 1, &interrupts);
  return m;
}

// Called for 'umap' and 'tsne'. The second placeholder adds the reproducibility clause for 'tsne'
// and stays empty for 'umap', whose layout follows the seed.
void warn_nonlinear_method(const std::string& method) {
  warn_user_checked(fmt("method='{}' preserves local neighborhoods but distorts global geometry (between-cluster "
                        "distances and cluster sizes are not meaningful){}. Use method='pca' for a distance-faithful "
                        "projection.",
                        method, method == "tsne" ? " and is not reproducible across runs" : ""));
}

// Gives finite_data the shape the keyword tables expect of a converter. The argument name is
// dropped because finite_data already reports under the fixed name "data".
Matrix finite_data_arg(std::string_view, nb::handle data) { return finite_data(data); }

// Every argument but `data` converts first, in signature order.
struct ProjectArgs {
  // The costly argument. Its row in the table carries a trailing 1, so a wrong type in a cheap
  // keyword is reported before the matrix is built and scanned.
  Matrix data;
  std::uint64_t n_components, n_neighbors, n_epochs, negative_sample_rate, seed;
  // Still free text after conversion: project compares `method` with the three known names, and
  // `metric` goes through check_umap_options.
  std::string method, metric;
  double perplexity, min_dist, spread, repulsion_strength;
};
using ProjectKeys = KeywordTable<ProjectArgs, ProjectArgs>;
// The converters only turn Python values into C++ ones. Limits such as n_components >= 1, the
// known method names and the perplexity range are applied in project. The reporters are null
// because no object keeps these values to show them later.
const ProjectKeys kProject{
    {"project", 2,
      "Project the rows of `data` (a 2-D float array, a DataFrame or a list of float lists; a 1-D array is one "
      "column) to `n_components` dimensions and return an (n_rows, n_components) float64 array.\n\n"
      "method='pca' (the default) is randomized PCA: deterministic and distance-faithful. method='umap' and "
      "method='tsne' preserve local neighbourhoods but distort global geometry (between-cluster distances and "
      "cluster sizes carry no meaning) and warn so. PCA and UMAP are reproducible for a fixed `seed`; t-SNE is "
      "not reproducible, because its optimiser starts from an unseeded random layout (fewer than 4 rows fall back "
      "to PCA).\n\n"
      "UMAP keywords: `n_neighbors` (neighbourhood size), `min_dist` and `spread` (how tightly points pack), "
      "`n_epochs` (0 = automatic: 500 up to 10000 rows, 200 above), `negative_sample_rate` (repulsive samples "
      "per edge), `repulsion_strength`, `metric` (\"cosine\" or \"euclidean\"; validated for every method). "
      "`perplexity` is t-SNE's effective neighbour count, clamped to [1, (n_rows - 1) / 3]."},
    {{"data", nullptr, ProjectKeys::set<&ProjectArgs::data, finite_data_arg>, nullptr, 1},
     {"n_components", "2", ProjectKeys::set<&ProjectArgs::n_components, to_u64>, nullptr},
     {"method", "'pca'", ProjectKeys::set<&ProjectArgs::method, to_string>, nullptr},
     {"n_neighbors", "15", ProjectKeys::set<&ProjectArgs::n_neighbors, to_u64>, nullptr},
     {"perplexity", "30.0", ProjectKeys::set<&ProjectArgs::perplexity, to_f64>, nullptr},
     {"min_dist", "0.0", ProjectKeys::set<&ProjectArgs::min_dist, to_f64>, nullptr},
     {"spread", "1.0", ProjectKeys::set<&ProjectArgs::spread, to_f64>, nullptr},
     {"n_epochs", "0", ProjectKeys::set<&ProjectArgs::n_epochs, to_u64>, nullptr},
     {"negative_sample_rate", "5", ProjectKeys::set<&ProjectArgs::negative_sample_rate, to_u64>, nullptr},
     {"repulsion_strength", "1.0", ProjectKeys::set<&ProjectArgs::repulsion_strength, to_f64>, nullptr},
     {"metric", "'cosine'", ProjectKeys::set<&ProjectArgs::metric, to_string>, nullptr},
     {"seed", "0", ProjectKeys::set<&ProjectArgs::seed, to_u64>, nullptr}}};

// Checks everything first, in a fixed order (UMAP options, method, n_components, perplexity,
// memory), then runs one reducer without the lock and brings its result to exactly n rows by
// n_components columns.
nb::object project(ProjectArgs& a) {
  const Matrix& data = a.data;
  const std::string& method = a.method;
  // Built for every method, so a misspelt `metric` or a bad `min_dist` is an error with
  // method='pca' too, although PCA does not use them.
  const UmapOptions umap = umap_options(
      check_umap_options(a.min_dist, a.spread, a.n_epochs, a.negative_sample_rate, a.repulsion_strength, a.metric),
      a.n_neighbors, a.seed);
  // Settles the method once and for all. Every other name throws here, which is why the last
  // branch of the reduction below can take 'tsne' for granted.
  if (method == "umap" || method == "tsne")
    warn_nonlinear_method(method);
  else if (method != "pca")
    throw_value_error(fmt("unknown method {}; expected 'pca', 'umap', or 'tsne'", quote_escaped(method)));
  if (a.n_components == 0) throw_value_error("n_components must be >= 1");
  // Perplexity is examined for t-SNE alone; with the other methods its value has no effect and is
  // not looked at.
  if (method == "tsne") check_tsne_perplexity(a.perplexity);
  const std::size_t n = data.rows;
  // Counts two doubles per output cell, because `reduced` and the reshaped `out` can exist side by
  // side. One million rows in 2 dimensions count as 1,000,000 * 2 * 16 = 32,000,000 bytes. The
  // check has to precede the reduction, where the memory is first needed.
  MemoryPlan plan;
  plan.add("n_components", {n, a.n_components}, 2 * sizeof(double));
  plan.check();

  PyProgress interrupts;
  // All arguments are C++ values by now, so the reducers work without Python objects and other
  // Python threads can run meanwhile.
  Matrix reduced = without_gil([&] {
    if (method == "pca") return pca_reduce(data, a.n_components, a.seed, interrupts);
    if (method == "umap") return umap_embed(data, a.n_components, umap, interrupts);
    return tsne_reduce(data, a.n_components, a.perplexity, a.seed, interrupts);
  });
  const auto k = static_cast<std::size_t>(a.n_components);
  // The usual case: the reducer returned the promised shape, and the matrix is handed over by
  // move.
  if (reduced.rows == n && reduced.cols == k) return to_numpy(std::move(reduced));
  // Otherwise the overlap is copied into a matrix of the promised shape, so the caller gets n x k
  // whatever the reducer could deliver. Cells beyond the overlap stay as the Matrix constructor
  // leaves them.
  Matrix out(n, k);
  // Row offsets use each matrix's own width. With 3 reduced columns and k = 5, row 2 is read from
  // index 6 and written from index 10, and 3 values are copied. The two min calls keep both reads
  // and writes inside their buffers.
  for (std::size_t i = 0; i < std::min(n, reduced.rows); ++i)
    std::copy_n(reduced.data.begin() + i * reduced.cols, std::min(k, reduced.cols), out.data.begin() + i * k);
  return to_numpy(std::move(out));
}

struct HdbscanArgs {
  // Goes through the same finite check as the data of project, so the clusterer's distances are
  // not built on NaN or infinite entries.
  Matrix data;
  std::uint64_t min_cluster_size, min_samples;
};
using HdbscanKeys = KeywordTable<HdbscanArgs, HdbscanArgs>;
// As in kProject, the trailing 1 makes `data` convert after the two counts.
const HdbscanKeys kHdbscan{
    {"_hdbscan_labels_debug", 3,
      "Debugging aid: cluster the rows of `data` directly with the module's own HDBSCAN and return one int "
      "label per row (-1 for noise, clusters numbered from 0). Every reducer and normalisation is bypassed, so "
      "the cluster selection can be compared one to one with another HDBSCAN implementation on an identical "
      "point set. `min_samples` 0 means `min_cluster_size` is used."},
    {{"data", nullptr, HdbscanKeys::set<&HdbscanArgs::data, finite_data_arg>, nullptr, 1},
     {"min_cluster_size", "15", HdbscanKeys::set<&HdbscanArgs::min_cluster_size, to_u64>, nullptr},
     {"min_samples", "0", HdbscanKeys::set<&HdbscanArgs::min_samples, to_u64>, nullptr}}};

nb::object hdbscan_labels_debug(HdbscanArgs& a) {
  nb::list out;
  // No rows means no labels: an empty list is returned and the clusterer is not called with an
  // empty matrix.
  if (a.data.rows == 0) return out;
  // The lock stays held: the poll checks for Ctrl-C between stages and Prim steps.
  PyProgress interrupts;
  // Zero stands for "same as min_cluster_size": with the defaults 15 and 0 the clusterer gets 15
  // and 15, while an explicit 5 is passed on unchanged.
  const std::uint64_t min_samples = a.min_samples != 0 ? a.min_samples : a.min_cluster_size;
  const auto labels = hdbscan_labels(a.data, a.min_cluster_size, min_samples, interrupts);
  // Labels are signed because noise is -1. They are appended in the order returned, so position i
  // in the list belongs to row i of `data`.
  for (std::int64_t l : labels) out.append(nb::int_(l));
  return out;
}

}  // namespace

// Table and function are template arguments here, so each pair is bound at compile time. A new
// module function needs its table, its function and a line here.
void add_reduce_functions(nb::module_& m) {
  add_function<kProject, project>(m);
  add_function<kHdbscan, hdbscan_labels_debug>(m);
}

}  // namespace reduce_binding

// Forwards from the outer namespace to the function of the same name; without the qualifier it
// would call itself.
void add_reduce_functions(nb::module_& m) { reduce_binding::add_reduce_functions(m); }

}  // namespace merova::py
