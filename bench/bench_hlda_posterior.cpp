// Where the HLDA sampler's tree settles on a real corpus, from several starts: the sampler's own
// start (nested-CRP paths, uniform levels), every document on one path, every document on a
// chain of its own below the root, and a state read from a file (such as a peer's final tree).
// Every `every` sweeps it prints the node count per level and the log joint density
// ln p(paths) + ln p(levels) + ln p(words | paths, levels) of the state (the nested CRP, the
// per-document Dirichlet-multinomial of the levels, each node's Dirichlet-multinomial of its
// words). Chains that reach the same width and log joint from opposite starts sample the same
// region of the posterior; a start whose log joint stays far below is not where its mass lies.
//
// The corpus file: the vocabulary size on the first line, then one document a line as word ids.
// The state file: one line per document, its path as L node labels (any numbering that names a
// node by the same label in every path), "|", then the level of each token.
//
//   cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_hlda_posterior
//   build/bench/bench_hlda_posterior CORPUS START SWEEPS EVERY [STATE] [gamma alpha beta depth seed]
//   (START: model, one, own or file)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/seed.hpp"
#include "models/hierarchical/hlda.hpp"

using namespace merova;

namespace {

Corpus read_corpus(const std::string& path) {
  std::ifstream in(path);
  std::size_t V = 0;
  in >> V;
  std::string line;
  std::getline(in, line);
  Corpus c;
  for (std::size_t w = 0; w < V; ++w) c.vocabulary.push_back(std::string("w").append(std::to_string(w)));
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::uint32_t> doc;
    for (std::uint32_t w; words >> w;) doc.push_back(w);
    c.docs.push_back(std::move(doc));
    c.doc_names.push_back(std::string("doc_").append(std::to_string(c.docs.size() - 1)));
    c.doc_labels.emplace_back();
  }
  c.doc_freqs.assign(V, 0);
  c.word_counts.assign(V, 0);
  return c;
}

// Takes every document out (the tree falls back to its root), then puts each on the path that
// `path_of` names (labels per level; equal labels at a level are one node) with `levels_of`.
template <class PathOf, class LevelsOf>
void restart(HldaTree& t, const Corpus& c, PathOf path_of, LevelsOf levels_of) {
  for (std::size_t d = 0; d < c.num_docs(); ++d) remove_document(t, d, c.docs[d]);
  std::map<std::vector<std::string>, std::size_t> node_of;  // label prefix -> node id
  for (std::size_t d = 0; d < c.num_docs(); ++d) {
    const std::vector<std::string> labels = path_of(d);
    std::vector<std::size_t>& path = t.doc_paths[d];
    path.assign(1, 0);
    std::vector<std::string> prefix{labels[0]};
    for (std::size_t l = 1; l < t.depth; ++l) {
      prefix.push_back(labels[l]);
      auto it = node_of.find(prefix);
      if (it == node_of.end()) it = node_of.emplace(prefix, add_node(t, path.back(), l)).first;
      path.push_back(it->second);
    }
    t.doc_levels[d] = levels_of(d);
    place_document(t, d, c.docs[d]);
  }
}

struct Joint {
  double paths = 0.0, levels = 0.0, words = 0.0;
};

Joint log_joint(const HldaTree& t, const Corpus& c) {
  Joint j;
  const double g = t.gamma, b = t.beta, vb = static_cast<double>(t.num_words) * b;
  for (const HldaNode& a : t.nodes) {
    if (a.level + 1 < t.depth) {
      j.paths += static_cast<double>(a.children.size()) * std::log(g) + std::lgamma(g) - std::lgamma(a.num_docs + g);
      for (std::size_t ch : a.children) j.paths += std::lgamma(static_cast<double>(t.nodes[ch].num_docs));
    }
  }
  for (std::size_t k = 0; k < t.nodes.size(); ++k) {
    j.words += std::lgamma(vb) - std::lgamma(t.nodes[k].num_tokens + vb);
    for (std::uint32_t w = 0; w < t.num_words; ++w) {
      const std::uint32_t n = node_word_count(t, k, w);
      if (n > 0) j.words += std::lgamma(n + b) - std::lgamma(b);
    }
  }
  const std::vector<double>& alpha = t.level_prior.alpha;
  double total = 0.0;
  for (double a : alpha) total += a;
  for (std::size_t d = 0; d < c.num_docs(); ++d) {
    std::vector<double> n(t.depth, 0.0);
    for (std::uint32_t z : t.doc_levels[d]) n[z] += 1.0;
    j.levels += std::lgamma(total) - std::lgamma(static_cast<double>(c.docs[d].size()) + total);
    for (std::size_t l = 0; l < t.depth; ++l) j.levels += std::lgamma(n[l] + alpha[l]) - std::lgamma(alpha[l]);
  }
  return j;
}

void print_state(std::size_t sweep, double seconds, const HldaTree& t, const Corpus& c) {
  std::vector<std::size_t> per_level(t.depth, 0);
  for (const HldaNode& n : t.nodes) ++per_level[n.level];
  std::string levels;
  for (std::size_t l = 0; l < t.depth; ++l) {
    if (l > 0) levels += '+';
    levels += std::to_string(per_level[l]);
  }
  const Joint j = log_joint(t, c);
  std::printf("%6zu %8.1f %6zu %-14s %14.1f %12.1f %12.1f %14.1f\n", sweep, seconds, t.nodes.size(), levels.c_str(),
              j.paths + j.levels + j.words, j.paths, j.levels, j.words);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s CORPUS START SWEEPS EVERY [STATE] [gamma alpha beta depth seed]\n", argv[0]);
    return 2;
  }
  const Corpus c = read_corpus(argv[1]);
  const std::string start = argv[2];
  const std::size_t sweeps = std::strtoull(argv[3], nullptr, 10), every = std::strtoull(argv[4], nullptr, 10);
  const std::string state = argc > 5 ? argv[5] : "";
  HldaSettings st;
  st.gamma = argc > 6 ? std::atof(argv[6]) : 1.0;
  const double alpha = argc > 7 ? std::atof(argv[7]) : 0.1;
  st.beta = argc > 8 ? std::atof(argv[8]) : 0.01;
  st.depth = argc > 9 ? std::strtoull(argv[9], nullptr, 10) : 3;
  st.seed = argc > 10 ? std::strtoull(argv[10], nullptr, 10) : 1;
  st.alpha.assign(st.depth, alpha);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  HldaTree t = init_hlda_tree(c, st, rng);
  const std::size_t L = t.depth;
  const std::vector<std::vector<std::uint32_t>> start_levels = t.doc_levels;
  auto same_levels = [&](std::size_t d) { return start_levels[d]; };
  if (start == "one") {
    restart(t, c, [&](std::size_t) { return std::vector<std::string>(L, "0"); }, same_levels);
  } else if (start == "own") {
    restart(t, c, [&](std::size_t d) { return std::vector<std::string>(L, std::to_string(d)); }, same_levels);
  } else if (start == "file") {
    std::ifstream in(state);
    std::vector<std::vector<std::string>> paths;
    std::vector<std::vector<std::uint32_t>> levels;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> path(L);
      for (auto& label : path) fields >> label;
      std::string bar;
      fields >> bar;
      std::vector<std::uint32_t> z;
      for (std::uint32_t x; fields >> x;) z.push_back(x);
      paths.push_back(path);
      levels.push_back(z);
    }
    if (paths.size() != c.num_docs()) {
      std::fprintf(stderr, "the state has %zu documents, the corpus %zu\n", paths.size(), c.num_docs());
      return 2;
    }
    restart(t, c, [&](std::size_t d) { return paths[d]; }, [&](std::size_t d) { return levels[d]; });
  } else if (start != "model") {
    std::fprintf(stderr, "unknown start %s\n", start.c_str());
    return 2;
  }
  std::printf("%zu documents, V %zu, depth %zu, gamma %g, alpha %g, beta %g, start %s\n", c.num_docs(), c.num_words(), L,
              st.gamma, alpha, st.beta, start.c_str());
  std::printf("%6s %8s %6s %-14s %14s %12s %12s %14s\n", "sweep", "seconds", "nodes", "per level", "ln joint",
              "ln p(paths)", "ln p(levels)", "ln p(words)");
  print_state(0, 0.0, t, c);
  NoProgress none;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t s = 1; s <= sweeps; ++s) {
    fit_hlda(c.docs, t, rng, 1, 1, none);
    if (s % every == 0 || s == sweeps)
      print_state(s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), t, c);
  }
  return 0;
}
