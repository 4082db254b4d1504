// Stages of the embedding road: exact kNN, smooth kNN with the fuzzy union, the spectral
// start, the SGD epochs and HDBSCAN on the 5-d layout (plus randomized PCA to 5 dimensions
// and HDBSCAN on the unreduced rows for reference), in seconds and peak resident memory per
// stage, for n points in 384 dimensions drawn around 20 Gaussian centres. Each (n, threads)
// configuration runs in its own child process; the kernel's peak-RSS counter is reset before
// every stage, so each figure is that stage's own high-water mark (input rows included).
// `planted` runs the recovery check instead: 20 clusters of 1000 points in 384 dimensions,
// UMAP to 5 dimensions, HDBSCAN (min_cluster_size 15), adjusted Rand index against the truth.
//
//   cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_reduce
//   build/bench/bench_reduce stages [n,n,... [threads,threads,...]]   (default 1000,5000,20000,50000 / 1,8)
//   build/bench/bench_reduce planted [threads [centre spread, default 1]]
//   build/bench/bench_reduce cluster FILE N D CLUSTERER K THREADS LABELS [GRAPH]
//   build/bench/bench_reduce umap FILE N D [THREADS [N_EPOCHS [OUT]]]
// `umap` reads N x D float64 rows (raw, row-major) from FILE and times the stages of a 2-d
// cosine UMAP (15 neighbours, min_dist 0, seed 13), counting the layout's samples; OUT gets the
// layout (float64, row-major).
// `cluster` reads N x D float64 rows (raw, row-major) from FILE, runs one clusterer of
// cluster_points (num_clusters K, knn_neighbors 15, resolution 1, seed 13, min_cluster_size and
// min_samples 15), writes the int64 labels to LABELS and prints one JSON line with the seconds
// and the peak RSS; "louvain" and "leiden" also time the neighbour graph apart and write its
// edges (uint32 pairs) to GRAPH. bench/bench_embed_cluster.py drives it against its peers.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/reduce/clusterers.hpp"
#include "models/reduce/graph_cluster.hpp"
#include "models/reduce/hdbscan.hpp"
#include "models/reduce/knn_graph.hpp"
#include "models/reduce/pca.hpp"
#include "models/reduce/umap.hpp"
#include "reduce/reduce_fixtures.hpp"

using namespace merova;
using namespace merova::test_support;

namespace {

constexpr std::size_t kDim = 384;

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

struct Stage {
  const char* name;
  double seconds;
  double mb;
};

template <class F>
Stage run_stage(const char* name, F&& f) {
  reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {name, s, peak_mb()};
}

void stages(std::size_t n, int threads) {
  const Planted p = planted_clusters(20, n / 20, kDim, 1.0, 42);
  NoProgress progress;
  UmapOptions o;
  o.seed = 13;
  const std::uint64_t epochs = umap_epoch_count(0, n);
  const std::size_t k_nn = std::min<std::size_t>(15, n);
  std::vector<Stage> out;
  NeighbourLists lists;
  std::vector<FuzzyEdge> edges;
  Matrix y, pcs;
  out.push_back(run_stage("kNN", [&] {
    const KnnSearch search = prepare_knn_search(p.rows, umap_metric(o.metric));
    lists = knn_exact(search, k_nn, progress, threads);
  }));
  out.push_back(run_stage("smooth kNN", [&] {
    const SmoothKnn s = smooth_knn_distances(lists, std::log2(double(k_nn)), mean_neighbour_distance(lists), threads);
    edges = fuzzy_union_edges(lists, s, epochs);
  }));
  lists = NeighbourLists();
  out.push_back(run_stage("spectral", [&] { y = umap_initial_layout(edges, n, 5, o.seed, progress, threads); }));
  out.push_back(run_stage("SGD", [&] {
    umap_optimize_layout(y, edges, fit_umap_curve(o.min_dist, o.spread), epochs, o.negative_sample_rate,
                         o.repulsion_strength, o.seed, progress);
  }));
  std::vector<std::int64_t> labels;
  out.push_back(run_stage("HDBSCAN 5-d", [&] { labels = hdbscan_labels(y, 15, 15, progress, threads); }));
  const double ari = adjusted_rand_index(labels, p.truth);
  out.push_back(run_stage("PCA 5", [&] { pcs = pca_reduce(p.rows, 5, 13, progress, threads); }));
  if (n <= 20000)
    out.push_back(run_stage("HDBSCAN 384-d", [&] { hdbscan_labels(p.rows, 15, 15, progress, threads); }));
  std::printf("| %6zu | %2d |", n, threads);
  for (const Stage& s : out) std::printf(" %8.2f s %6.0f MB |", s.seconds, s.mb);
  std::printf(" %.3f |\n", ari);
  std::fflush(stdout);
}

std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::stoul(item));
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int cluster_file(char** argv) {
  const std::string file = argv[2], clusterer = argv[5], labels_out = argv[8];
  const std::size_t n = std::stoul(argv[3]), d = std::stoul(argv[4]);
  const int threads = std::atoi(argv[7]);
  Matrix x(n, d);
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(x.data.data()), std::streamsize(n * d * 8));
  ClusterSettings s;
  s.clusterer = clusterer;
  s.num_clusters = std::stoull(argv[6]);
  s.seed = 13;
  NoProgress progress;
  std::vector<std::int64_t> labels;
  double graph_seconds = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  if (clusterer == "louvain" || clusterer == "leiden") {
    const CommunityGraph g = knn_unit_graph(x, s.knn_neighbors, progress, threads);
    graph_seconds = seconds_since(t0);
    labels = cluster_communities(g, s.resolution, s.seed, clusterer == "leiden", progress);
    std::ofstream edges(argv[9], std::ios::binary);
    for (std::size_t i = 0; i < g.n; ++i)
      for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t)
        if (g.nbr[t] > i) {
          const std::uint32_t pair[2] = {static_cast<std::uint32_t>(i), g.nbr[t]};
          edges.write(reinterpret_cast<const char*>(pair), sizeof pair);
        }
  } else {
    labels = cluster_points(x, s, progress, threads);
  }
  const double total = seconds_since(t0);
  std::ofstream(labels_out, std::ios::binary)
      .write(reinterpret_cast<const char*>(labels.data()), std::streamsize(labels.size() * 8));
  std::printf("{\"seconds\": %.4f, \"graph_seconds\": %.4f, \"peak_mb\": %.1f}\n", total, graph_seconds, peak_mb());
  return 0;
}

// The UMAP road on rows read from a file, stage by stage (the layout's epochs apart), with the
// graph's size and the layout's sampling counts; writes the layout when OUT is given.
int umap_file(int argc, char** argv) {
  const std::string file = argv[2];
  const std::size_t n = std::stoul(argv[3]), d = std::stoul(argv[4]);
  const int threads = argc > 5 ? std::atoi(argv[5]) : 1;
  Matrix x(n, d);
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(x.data.data()), std::streamsize(n * d * 8));
  NoProgress progress;
  UmapOptions o;
  o.seed = 13;
  o.n_epochs = argc > 6 ? std::stoull(argv[6]) : 0;
  const std::uint64_t epochs = umap_epoch_count(o.n_epochs, n);
  const std::size_t k_nn = std::min<std::size_t>(o.n_neighbors, n);
  NeighbourLists lists;
  std::vector<FuzzyEdge> edges;
  Matrix y;
  auto t0 = std::chrono::steady_clock::now();
  const KnnSearch search = prepare_knn_search(x, umap_metric(o.metric));
  lists = knn_exact(search, k_nn, progress, threads);
  const double knn_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  const SmoothKnn sk = smooth_knn_distances(lists, std::log2(double(k_nn)), mean_neighbour_distance(lists), threads);
  edges = fuzzy_union_edges(lists, sk, epochs);
  const double union_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  y = umap_initial_layout(edges, n, 2, o.seed, progress, threads);
  const double init_s = seconds_since(t0);
  // Samples the layout takes: per edge, the epochs t with next <= t, and their negative draws.
  double max_w = 0.0;
  for (const auto& e : edges) max_w = std::max(max_w, e.weight);
  std::uint64_t samples = 0, negatives = 0;
  for (const auto& e : edges) {
    const double eps = max_w / e.weight, eps_neg = eps / double(o.negative_sample_rate);
    double next = eps, next_neg = eps_neg;
    for (std::uint64_t t = 0; t < epochs; ++t)
      if (next <= double(t)) {
        ++samples;
        next += eps;
        const double m = std::floor((double(t) - next_neg) / eps_neg);
        if (m > 0) negatives += std::uint64_t(m), next_neg += m * eps_neg;
      }
  }
  t0 = std::chrono::steady_clock::now();
  umap_optimize_layout(y, edges, fit_umap_curve(o.min_dist, o.spread), epochs, o.negative_sample_rate,
                       o.repulsion_strength, o.seed, progress);
  const double sgd_s = seconds_since(t0);
  std::printf("n %zu, %d threads: kNN %.2f s, smooth + union %.2f s, initial layout %.2f s, %llu epochs %.2f s; "
              "%zu edges, %llu samples, %llu negative samples\n", n, threads, knn_s, union_s, init_s,
              static_cast<unsigned long long>(epochs), sgd_s, edges.size(), static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(negatives));
  if (argc > 7)
    std::ofstream(argv[7], std::ios::binary)
        .write(reinterpret_cast<const char*>(y.data.data()), std::streamsize(y.data.size() * 8));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "stages";
  if (mode == "cluster" && argc >= 9) return cluster_file(argv);
  if (mode == "umap" && argc >= 5) return umap_file(argc, argv);
  if (mode == "planted") {
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const double spread = argc > 3 ? std::atof(argv[3]) : 1.0;
    const Planted p = planted_clusters(20, 1000, kDim, spread, 7);
    NoProgress progress;
    UmapOptions o;
    o.seed = 13;
    const auto t0 = std::chrono::steady_clock::now();
    const Matrix y = umap_embed(p.rows, 5, o, progress, threads);
    const auto labels = hdbscan_labels(y, 15, 15, progress, threads);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::int64_t clusters = 0, noise = 0;
    for (auto l : labels) clusters = std::max(clusters, l + 1), noise += l < 0;
    std::printf("planted 20 x 1000 in %zu-d (centre spread %g), %d threads: %.1f s, %lld clusters, %lld noise, "
                "ARI %.4f\n", kDim, spread, threads, s, static_cast<long long>(clusters), static_cast<long long>(noise),
                adjusted_rand_index(labels, p.truth));
    return 0;
  }
  const auto sizes = parse_list(argc > 2 ? argv[2] : "1000,5000,20000,50000");
  const auto teams = parse_list(argc > 3 ? argv[3] : "1,8");
  std::printf("| n | threads | kNN | smooth kNN + union | spectral start | SGD | HDBSCAN 5-d | PCA to 5 | HDBSCAN 384-d | ARI |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (std::size_t n : sizes)
    for (std::size_t t : teams) {
      const pid_t pid = fork();
      if (pid == 0) {
        stages(n, static_cast<int>(t));
        std::_Exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
    }
  return 0;
}
