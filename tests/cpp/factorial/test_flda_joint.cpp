// Joint-distribution checks of FactorialLDA's collapsed Gibbs sweeps (support/joint_check.hpp).
// The model is LDA over the tuples of the factors: document d draws its tuple proportions from a
// Dirichlet(alpha(d, .)) over the tuples compatible with its observed labels, and tuple x draws
// its words from a Dirichlet(beta(x, .)), both built from the log-linear weights. A chain that
// alternates a sweep given the words with a redraw of the words given the tuples keeps this
// joint distribution exactly when the sweep leaves the posterior of the tuples invariant. Every
// check also runs with one weight off and must reject it.
//
// The fit is Monte Carlo EM. Each iteration is one sweep (its E-step: a draw of the tuples
// given the words and the current priors), then its M-step: a gradient step on the word weights
// (omega, after weight_burnin iterations), one on the document weights (alpha's bias, corpus and
// document terms, and the sparsity logits after weight_burnin), and both Dirichlet parameter
// matrices recomputed from the new weights. The M-step is a point estimate that moves the
// model, not a move of the latent state under a fixed model, so it has no stationary law to
// check; to a sweep the two parameter matrices are constants, and what is tested exactly is the
// sweep given them.
//
// What is checked: both sweeps a fit runs (flda_block_sweep, whole tuples; flda_factor_sweep,
// one factor at a time given the others), with and without observed labels and over two and
// three factors, on fixtures of two to four tokens per tuple and word-prior sums about 1, so
// that one token moves each factor of a weight by a third or more. The fit is single-threaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "models/factorial/flda_fit.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace flda_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths over V words, the factors and the documents' observed labels, and
// the weights the two parameter matrices are built from (alpha_doc of component c and document
// d is 0.4 sin(c + 2 d + 1), the rest as given).
struct Prior {
  std::vector<std::size_t> lengths;
  std::vector<std::uint64_t> sizes;
  std::size_t V;
  ObservedFactors observed;
  double alpha_bias, omega_background;
  std::vector<double> alpha_corpus;      // components
  std::vector<double> activity_logits;   // T
  std::vector<double> omega_components;  // components x V
};

// The fit's state over `corpus` with the weights of `p` and both parameter matrices built from
// them; counts empty.
FldaWork work_of(const Prior& p, const Corpus& corpus) {
  FldaSettings st;
  st.factor_sizes = p.sizes;
  st.num_tuples = factor_sizes_product(p.sizes);
  FldaWork s = flda_setup(corpus, st, OmegaPriors{}, p.observed);
  const std::size_t nc = s.layout.num_components, dn = s.num_docs;
  s.alpha_bias = p.alpha_bias;
  s.alpha_corpus = p.alpha_corpus;
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t d = 0; d < dn; ++d)
      s.alpha_doc[c * dn + d] = 0.4 * std::sin(static_cast<double>(c + 2 * d + 1));
  s.beta = p.activity_logits;
  s.omega_background = p.omega_background;
  s.omega_components = p.omega_components;
  compute_tuple_word_prior(s);
  compute_doc_tuple_prior(s);
  return s;
}

Corpus corpus_of(const Prior& p, std::vector<DocIds> docs) {
  Corpus c;
  for (std::size_t w = 0; w < p.V; ++w) c.vocabulary.push_back("w" + std::to_string(w));
  c.docs = std::move(docs);
  return c;
}

using Draw = TopicDraw;

// The topic statistics of the tuples with the tokens of word 0 in tuple 1 and of word 2 in
// tuple 2, the pairs of one tuple, and the tokens whose first factor is 1 and whose last is 1.
JointModel<Draw> flda_model(const Prior& p) {
  const Corpus shape = corpus_of(p, std::vector<DocIds>(p.lengths.size()));
  const FldaWork s = work_of(p, shape);
  const std::size_t t = s.layout.num_tuples;
  // Each document's urn over its compatible tuples (`allowed`) at alpha(d, x); each tuple's urn
  // over the words at beta(x, w).
  std::vector<std::vector<std::uint32_t>> allowed(s.num_docs);
  std::vector<std::vector<double>> doc_rows(s.num_docs), word_rows(t);
  for (std::size_t d = 0; d < s.num_docs; ++d)
    for (std::uint64_t x = 0; x < t; ++x)
      if (s.compatible(d, x)) {
        allowed[d].push_back(static_cast<std::uint32_t>(x));
        doc_rows[d].push_back(s.doc_tuple_prior(d, x));
      }
  for (std::uint64_t x = 0; x < t; ++x)
    for (std::size_t w = 0; w < p.V; ++w) word_rows[x].push_back(s.tuple_word_prior(x, w));
  PolyaUrns topics(std::move(doc_rows)), words(std::move(word_rows));
  JointModel<Draw> m;
  m.forward = [lengths = p.lengths, allowed, topics, words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    for (std::size_t d = 0; d < x.z.size(); ++d)
      for (std::uint32_t& k : x.z[d]) k = allowed[d][k];
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(t, p.V, {{0, 1}, {2, 2}});
  m.statistics.push_back(
      {"pairs of one tuple", Stat::Discrete, [t](const Draw& x) { return pairs_of_one_topic(x.z, t); }});
  const std::uint64_t first_stride = s.layout.strides[0], last_size = s.layout.sizes.back();
  m.statistics.push_back({"tokens with factor 0 at 1", Stat::Discrete, [first_stride](const Draw& x) {
                            double n = 0.0;
                            for (const DocIds& row : x.z)
                              for (std::uint32_t k : row) n += k / first_stride == 1;
                            return n;
                          }});
  m.statistics.push_back({"tokens with the last factor at 1", Stat::Discrete, [last_size](const Draw& x) {
                            double n = 0.0;
                            for (const DocIds& row : x.z)
                              for (std::uint32_t k : row) n += k % last_size == 1;
                            return n;
                          }});
  return m;
}

enum class Sweep { Block, Factor };

// A fault put on a sweep's state: tuple 0's document prior doubled, or tuple 1's prior weight
// of word 0 doubled where it is added to the word's count (its row's sum left as it was).
enum class Fault { None, DocPriorOfTuple0, WordPriorOfTuple1 };

// The sweep on the counts of the draw, with the weights held at the model's (or `fault`). The
// fit's state is built once, over a corpus of the draw's shape that takes each draw's words;
// each call fills its counts afresh.
JointKernel<Draw> flda_kernel(const Prior& p, Sweep sweep, Fault fault = Fault::None) {
  std::vector<DocIds> shape;
  for (std::size_t n : p.lengths) shape.emplace_back(n, 0u);
  auto corpus = std::make_shared<Corpus>(corpus_of(p, std::move(shape)));
  auto work = std::make_shared<FldaWork>(work_of(p, *corpus));
  if (fault == Fault::DocPriorOfTuple0)
    for (std::size_t d = 0; d < work->num_docs; ++d) work->doc_tuple_prior(d, 0) *= 2.0;
  if (fault == Fault::WordPriorOfTuple1) work->tuple_word_prior(1, 0) *= 2.0;
  return [=](Draw& x, JointRng& rng) {
    FldaWork& s = *work;
    corpus->docs = x.docs;
    const std::size_t t = s.layout.num_tuples;
    std::fill(s.tuple_word_counts.begin(), s.tuple_word_counts.end(), 0u);
    std::fill(s.tuple_counts.begin(), s.tuple_counts.end(), 0u);
    std::fill(s.doc_tuple_counts.begin(), s.doc_tuple_counts.end(), 0u);
    for (std::size_t d = 0; d < x.docs.size(); ++d)
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
        const std::uint32_t w = x.docs[d][i], k = x.z[d][i];
        ++s.tuple_word_counts[k * s.num_words + w], ++s.tuple_counts[k], ++s.doc_tuple_counts[d * t + k];
        s.assignments[d][i] = k;
      }
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    if (sweep == Sweep::Block)
      flda_block_sweep(s, chacha);
    else
      flda_factor_sweep(s, chacha);
    for (std::size_t d = 0; d < x.docs.size(); ++d)
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) x.z[d][i] = static_cast<std::uint32_t>(s.assignments[d][i]);
  };
}

// Two factors of two components, nothing observed, eleven tokens over four words, and the same
// with word 0 weighing heavily in the word prior of tuple 1 = (0, 1) (its weight about 0.8, the
// others' about 0.2); two factors of two and three components, one document observing its
// first factor, one its second and one both; three factors of two components, nothing observed.
const Prior kLatent{{3, 3, 2, 3},
                    {2, 2},
                    4,
                    {},
                    std::log(0.6),
                    std::log(0.25),
                    {0.3, -0.2, 0.0, 0.4},
                    {0.5, -0.4, 1.0, 0.0},
                    {0.6,  -0.3, 0.0,  0.2,   //
                     -0.4, 0.5,  0.3,  0.0,   //
                     0.2,  0.0,  -0.6, 0.4,   //
                     -0.2, 0.1,  0.5,  -0.3}};
const Prior kFavoured{{3, 3, 3, 2},
                      {2, 2},
                      4,
                      {},
                      std::log(0.5),
                      std::log(0.25),
                      {0.3, -0.2, 0.0, 0.4},
                      {0.5, -0.4, 1.0, 0.0},
                      {1.2,  -0.3, 0.0,  0.2,   //
                       -0.4, 0.5,  0.3,  0.0,   //
                       0.2,  0.0,  -0.6, 0.4,   //
                       0.8,  0.1,  0.5,  -0.3}};
const Prior kObserved{{3, 4, 3, 3, 2},
                      {2, 3},
                      4,
                      {{1, std::nullopt}, {}, {std::nullopt, 0}, {0, 2}, {}},
                      std::log(0.6),
                      std::log(0.25),
                      {0.2, -0.3, 0.4, 0.0, -0.2},
                      {0.3, -0.5, 0.8, 0.0, 0.4, -0.2},
                      {0.5,  -0.4, 0.0,  0.3,   //
                       -0.3, 0.6,  0.2,  -0.1,  //
                       0.4,  0.0,  -0.5, 0.2,   //
                       -0.2, 0.3,  0.0,  0.5,   //
                       0.0,  -0.3, 0.4,  -0.2}};
const Prior kThreeFactors{{3, 4, 3, 3, 3},
                          {2, 2, 2},
                          4,
                          {},
                          std::log(0.6),
                          std::log(0.25),
                          {0.3, -0.2, 0.0, 0.4, -0.3, 0.2},
                          {0.5, -0.4, 1.0, 0.0, -0.3, 0.6, 0.2, -0.8},
                          {0.6,  -0.3, 0.0,  0.2,   //
                           -0.4, 0.5,  0.3,  0.0,   //
                           0.2,  0.0,  -0.6, 0.4,   //
                           -0.2, 0.1,  0.5,  -0.3,  //
                           0.4,  -0.5, 0.1,  0.0,   //
                           -0.1, 0.3,  -0.2, 0.5}};

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(FactorialLdaJoint, BlockAndFactorSweepsKeepTheJoint) {
  expect_joint_cases<Prior, Draw>(
      flda_model,
      {
          {"factorial, block sweep", &kLatent, flda_kernel(kLatent, Sweep::Block), 10, false},
          {"factorial, factor-wise sweep", &kLatent, flda_kernel(kLatent, Sweep::Factor), 10, false},
          {"factorial, block sweep, observed labels", &kObserved, flda_kernel(kObserved, Sweep::Block), 10, false},
          {"factorial, factor-wise sweep, observed labels", &kObserved, flda_kernel(kObserved, Sweep::Factor), 10,
           false},
          {"factorial, block sweep, three factors", &kThreeFactors, flda_kernel(kThreeFactors, Sweep::Block), 10,
           false},
          {"factorial, factor-wise sweep, three factors", &kThreeFactors, flda_kernel(kThreeFactors, Sweep::Factor),
           10, false},
          {"factorial, block sweep, tuple 0's document prior x2", &kLatent,
           flda_kernel(kLatent, Sweep::Block, Fault::DocPriorOfTuple0), 10, true},
          {"factorial, factor-wise sweep, a favoured word", &kFavoured, flda_kernel(kFavoured, Sweep::Factor), 10,
           false},
          {"factorial, factor-wise sweep, tuple 1's prior of word 0 x2", &kFavoured,
           flda_kernel(kFavoured, Sweep::Factor, Fault::WordPriorOfTuple1), 10, true},
      },
      81, 20000);
}

}  // namespace flda_joint_test
