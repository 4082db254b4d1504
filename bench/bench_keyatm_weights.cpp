// How far the weighted KeyATM sweep is from a Gibbs sampler, on real text. With unequal token
// weights the sweep's draws are the conditionals of no joint distribution (test_keyatm_joint.cpp
// says why, and lists the sweep's exact law on small fixtures); the nearest model is the one in
// token units, whose counts and priors are the weighted ones times the token scale s (tokens
// per unit of weight). This runs the default fit's moves (information-theory weights, the
// sweep and the alpha slice step) on a corpus, then at its last state compares each token's
// draw, the kernel's bucket weights with the token taken out, with the Gibbs conditional of the
// model in token units: the product of the Dirichlet-multinomial ratios
// Gamma(s (n + c) + s prior) / Gamma(s n + s prior) of every count the token joins (document,
// word or keyword, topic total, switch), c its weight. Printed: the total variation between the
// two per token, its mean over all tokens and over the tokens of each tercile of weights, and
// the same for the unweighted fit (where the two agree: a check of the comparison).
//
// The corpus file holds one document a line, its tokens separated by spaces, e.g. the training
// documents of the Debian package descriptions as the Python benchmarks read them
// (real_corpus.read_documents), each joined by spaces:
//   python bench/real_corpus.py /tmp/debian.txt
//   python -c "import sys; sys.path.insert(0, 'bench'); import real_corpus as r; open('/tmp/debian_tokens.txt', 'w').writelines(' '.join(d) + '\n' for d in r.read_documents('/tmp/debian.txt')[0])"
//   cmake --build build/bench --target bench_keyatm_weights && build/bench/bench_keyatm_weights /tmp/debian_tokens.txt [sweeps]
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/random/seed.hpp"
#include "models/keyatm/alpha_slice.hpp"
#include "models/keyatm/keyatm_state.hpp"
#include "models/keyatm/keyatm_sweep.hpp"

using namespace merova;

namespace {

// Four sections of the package descriptions, as bench_quality_keyatm_pa.py seeds them.
const std::vector<std::vector<std::string>> kKeywords = {
    {"game", "games", "player", "players", "puzzle", "arcade"},
    {"python", "python3", "django", "pypi"},
    {"font", "fonts", "typeface", "glyphs", "truetype", "opentype"},
    {"documentation", "manual", "html", "reference", "guide"}};
constexpr std::size_t kFreeTopics = 16;

struct Text {
  std::vector<DocIds> docs;
  std::vector<std::vector<std::uint64_t>> keywords;
  std::size_t V = 0;
};

Text read_text(const char* path) {
  Text t;
  std::unordered_map<std::string, std::uint32_t> ids;
  std::ifstream in(path);
  std::string line, word;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    DocIds doc;
    while (words >> word) doc.push_back(ids.emplace(word, static_cast<std::uint32_t>(ids.size())).first->second);
    if (!doc.empty()) t.docs.push_back(std::move(doc));
  }
  t.V = ids.size();
  for (const auto& list : kKeywords) {
    t.keywords.emplace_back();
    for (const std::string& w : list)
      if (const auto it = ids.find(w); it != ids.end()) t.keywords.back().push_back(it->second);
  }
  t.keywords.resize(kKeywords.size() + kFreeTopics);
  return t;
}

// ln Gamma(s (n + c) + a) - ln Gamma(s n + a): the ratio of a count joined by weight c, in token
// units (a the prior times s).
double joins(double n, double c, double a, double s) { return std::lgamma(s * (n + c) + a) - std::lgamma(s * n + a); }

struct Measure {
  double mean = 0.0;
  double terciles[3] = {0.0, 0.0, 0.0};
};

// The default fit's moves for `sweeps` sweeps, then the comparison at the last state.
Measure measure(const Text& t, KeyAtmWeighting weighting, std::uint64_t sweeps) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  const std::size_t K = t.keywords.size();
  KeyAtmBuild b = build_key_atm_state(t.docs, t.V, K, t.keywords, 1.0, 0.01, 0.01, 1.0, 1.0, weighting, rng);
  KeyAtmSampler& s = b.sampler;
  std::vector<double> alpha(K, 50.0 / static_cast<double>(K));
  const std::vector<const double*> rows = key_atm_shared_rows(t.docs.size(), alpha.data());
  KeyAtmSweeper sweeper = make_key_atm_sweeper(s, t.docs.size(), 1);
  const double scale = key_atm_token_scale(s, t.docs);
  for (std::uint64_t i = 0; i < sweeps; ++i) {
    sweep_key_atm(sweeper, s, t.docs, b.token_assignments, b.word_keyword_slots, rows, rng);
    const KeyAtmAlphaData data = key_atm_alpha_data(b.token_assignments, K, {0, t.docs.size()}, 1, scale);
    slice_sample_alpha(alpha, s.num_keyword_topics, data, KeyAtmSliceSettings{}, rng);
  }

  // The weights' terciles over the tokens.
  std::vector<double> token_weights;
  for (const DocIds& doc : t.docs)
    for (std::uint32_t w : doc) token_weights.push_back(s.token_weights[w]);
  std::vector<double> sorted = token_weights;
  std::sort(sorted.begin(), sorted.end());
  const double cut1 = sorted[sorted.size() / 3], cut2 = sorted[2 * sorted.size() / 3];

  KeyAtmKernelScratch scratch;
  KeyAtmTokenKernel kernel(s, b.word_keyword_slots, key_atm_counts(s), scratch);
  std::vector<double> p(2 * K), q(2 * K);
  double total = 0.0, in[3] = {0, 0, 0}, count[3] = {0, 0, 0};
  const double vb = static_cast<double>(s.num_types) * s.beta;
  for (std::size_t d = 0, at = 0; d < t.docs.size(); ++d) {
    kernel.start_document(s.doc_topic_counts.row(d), alpha.data());
    for (std::size_t i = 0; i < t.docs[d].size(); ++i, ++at) {
      const std::uint32_t w = t.docs[d][i], bucket = b.token_assignments.buckets[at];
      const double c = s.token_weights[w];
      kernel.remove(w, bucket);
      kernel.bucket_weights(w, p);
      // The Gibbs conditional of the model in token units, in logs over the admissible buckets.
      double top = -INFINITY;
      for (std::size_t k = 0; k < K; ++k) {
        const double n_k = s.topic_totals[k], m_k = s.keyword_totals[k];
        const double doc = joins(s.doc_topic_counts(d, k), c, scale * alpha[k], scale);
        const bool keyword_topic = k < s.num_keyword_topics;
        const double g = scale * (s.gamma1 + s.gamma2);
        q[2 * k] = doc + joins(s.word_topic_counts(w, k), c, scale * s.beta, scale) - joins(n_k, c, scale * vb, scale) +
                   (keyword_topic ? joins(n_k, c, scale * s.gamma2, scale) - joins(n_k + m_k, c, g, scale) : 0.0);
        q[2 * k + 1] = -INFINITY;
        top = std::max(top, q[2 * k]);
      }
      for (std::size_t j = b.word_keyword_slots.begin(w); j < b.word_keyword_slots.end(w); ++j) {
        const std::uint32_t k = b.word_keyword_slots.topic[j];
        const double n_k = s.topic_totals[k], m_k = s.keyword_totals[k];
        const double lb = static_cast<double>(s.keyword_list_sizes[k]) * s.beta_keyword;
        q[2 * k + 1] = joins(s.doc_topic_counts(d, k), c, scale * alpha[k], scale) +
                       joins(s.keyword_word_counts[b.word_keyword_slots.cell[j]], c, scale * s.beta_keyword, scale) -
                       joins(m_k, c, scale * lb, scale) + joins(m_k, c, scale * s.gamma1, scale) -
                       joins(n_k + m_k, c, scale * (s.gamma1 + s.gamma2), scale);
        top = std::max(top, q[2 * k + 1]);
      }
      double p_sum = 0.0, q_sum = 0.0;
      for (std::size_t x = 0; x < 2 * K; ++x) {
        p_sum += p[x];
        q_sum += (q[x] = std::exp(q[x] - top));
      }
      double tv = 0.0;
      for (std::size_t x = 0; x < 2 * K; ++x) tv += std::fabs(p[x] / p_sum - q[x] / q_sum);
      tv /= 2.0;
      kernel.add(w, bucket);
      total += tv;
      const int third = c < cut1 ? 0 : c < cut2 ? 1 : 2;
      in[third] += tv;
      count[third] += 1.0;
    }
  }
  Measure m;
  m.mean = total / static_cast<double>(token_weights.size());
  for (int i = 0; i < 3; ++i) m.terciles[i] = count[i] > 0 ? in[i] / count[i] : 0.0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_keyatm_weights TOKENS_FILE [sweeps]\n");
    return 2;
  }
  const std::uint64_t sweeps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  omp_set_num_threads(1);
  const Text t = read_text(argv[1]);
  std::size_t tokens = 0;
  for (const DocIds& d : t.docs) tokens += d.size();
  std::printf("%zu documents, %zu tokens, V = %zu, K = %zu, %llu sweeps\n", t.docs.size(), tokens, t.V,
              t.keywords.size(), static_cast<unsigned long long>(sweeps));
  std::printf("%-12s %10s %14s %14s %14s\n", "weights", "mean TV", "light third", "middle third", "heavy third");
  for (const KeyAtmWeighting weighting : {KeyAtmWeighting::InformationTheory, KeyAtmWeighting::Unweighted}) {
    const Measure m = measure(t, weighting, sweeps);
    std::printf("%-12s %10.4f %14.4f %14.4f %14.4f\n", weighting == KeyAtmWeighting::Unweighted ? "none" : "information",
                m.mean, m.terciles[0], m.terciles[1], m.terciles[2]);
    std::fflush(stdout);
  }
  return 0;
}
