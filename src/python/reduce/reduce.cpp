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
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace reduce_binding {
namespace {

// Rows of one width taken from Python, refused when any entry is NaN or infinite.
Rows finite_data(nb::handle data) {
  Rows rows = to_rectangular_float_matrix(data, "data", MatrixInput::Embeddings);
  check_finite_rows("data", rows);
  return rows;
}

void warn_nonlinear_method(const std::string& method) {
  warn_user_checked(fmt("method='{}' preserves local neighborhoods but distorts global geometry (between-cluster "
                        "distances and cluster sizes are not meaningful){}. Use method='pca' for a distance-faithful "
                        "projection.",
                        method, method == "tsne" ? " and is not reproducible across runs" : ""));
}

nb::object project_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"project",
                                    {"data", "n_components", "method", "n_neighbors", "perplexity", "min_dist",
                                     "spread", "n_epochs", "negative_sample_rate", "repulsion_strength", "metric",
                                     "seed"},
                                    1,
                                    2};
  auto a = bind_args(params, args, kwargs);
  // Every argument but `data` converts first, in signature order.
  const std::uint64_t n_components = a.given_or("n_components", to_u64, std::uint64_t{2});
  const std::string method = a.given_or("method", to_string, std::string("pca"));
  const std::uint64_t n_neighbors = a.given_or("n_neighbors", to_u64, std::uint64_t{15});
  const double perplexity = a.given_or("perplexity", to_f64, 30.0);
  const double min_dist = a.given_or("min_dist", to_f64, 0.0);
  const double spread = a.given_or("spread", to_f64, 1.0);
  const std::uint64_t n_epochs = a.given_or("n_epochs", to_u64, std::uint64_t{0});
  const std::uint64_t negative_sample_rate = a.given_or("negative_sample_rate", to_u64, std::uint64_t{5});
  const double repulsion_strength = a.given_or("repulsion_strength", to_f64, 1.0);
  const std::string metric = a.given_or("metric", to_string, std::string("cosine"));
  const std::uint64_t seed = a.given_or("seed", to_u64, std::uint64_t{0});
  const Rows data = finite_data(a["data"]);

  const UmapOptions umap = umap_options(
      check_umap_options(min_dist, spread, n_epochs, negative_sample_rate, repulsion_strength, metric), n_neighbors,
      seed);
  if (method == "umap" || method == "tsne")
    warn_nonlinear_method(method);
  else if (method != "pca")
    throw_value_error(fmt("unknown method {}; expected 'pca', 'umap', or 'tsne'", quote_escaped(method)));
  if (n_components == 0) throw_value_error("n_components must be >= 1");
  if (method == "tsne") check_tsne_perplexity(perplexity);
  const std::size_t n = data.size();
  MemoryPlan plan;
  plan.add("n_components", {n, n_components}, 2 * sizeof(double));
  plan.check();

  PyProgress interrupts;
  Matrix reduced = without_gil([&] {
    if (method == "pca") return pca_reduce(data, n_components, seed, interrupts);
    if (method == "umap") return umap_embed(data, n_components, umap, interrupts);
    return tsne_reduce(data, n_components, perplexity, seed, interrupts);
  });
  const auto k = static_cast<std::size_t>(n_components);
  if (reduced.rows == n && reduced.cols == k) return to_numpy(std::move(reduced));
  Matrix out(n, k);
  for (std::size_t i = 0; i < std::min(n, reduced.rows); ++i)
    std::copy_n(reduced.data.begin() + i * reduced.cols, std::min(k, reduced.cols), out.data.begin() + i * k);
  return to_numpy(std::move(out));
}

nb::object hdbscan_labels_debug_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"_hdbscan_labels_debug", {"data", "min_cluster_size", "min_samples"}, 1};
  auto a = bind_args(params, args, kwargs);
  const std::uint64_t min_cluster_size = a.given_or("min_cluster_size", to_u64, std::uint64_t{15});
  const std::uint64_t min_samples = a.given_or("min_samples", to_u64, std::uint64_t{0});
  const Rows data = finite_data(a["data"]);
  nb::list out;
  if (data.empty()) return out;
  // The lock stays held: the poll checks for Ctrl-C between stages and Prim steps.
  PyProgress interrupts;
  const auto labels = hdbscan_labels(data, min_cluster_size, min_samples != 0 ? min_samples : min_cluster_size,
                                     interrupts);
  for (std::int64_t l : labels) out.append(nb::int_(l));
  return out;
}

}  // namespace

void add_reduce_functions(nb::module_& m) {
  add_function<project_impl>(
      m, "project",
      "project(data, n_components=2, *, method='pca', n_neighbors=15, perplexity=30.0, min_dist=0.0, spread=1.0, "
      "n_epochs=0, negative_sample_rate=5, repulsion_strength=1.0, metric='cosine', seed=0)",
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
      "`perplexity` is t-SNE's effective neighbour count, clamped to [1, (n_rows - 1) / 3].");
  add_function<hdbscan_labels_debug_impl>(
      m, "_hdbscan_labels_debug", "_hdbscan_labels_debug(data, min_cluster_size=15, min_samples=0)",
      "Debugging aid: cluster the rows of `data` directly with the module's own HDBSCAN and return one int "
      "label per row (-1 for noise, clusters numbered from 0). Every reducer and normalisation is bypassed, so "
      "the cluster selection can be compared one to one with another HDBSCAN implementation on an identical "
      "point set. `min_samples` 0 means `min_cluster_size` is used.");
}

}  // namespace reduce_binding

void add_reduce_functions(nb::module_& m) { reduce_binding::add_reduce_functions(m); }

}  // namespace merova::py
