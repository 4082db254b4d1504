// Joint-distribution checks of the polylingual sampler (support/joint_check.hpp): a chain that
// alternates a sweep given the words with a redraw of the words given the topics keeps the
// model's joint distribution exactly when the sweep leaves the posterior of the topics
// invariant. The sweep is the one a fit runs (pltm_sweep, language by language), on a sampler
// state built from the draw; the sampler is single-threaded. The prior is held fixed: its
// re-estimation between sweeps is a point estimate, not a move. Every check also runs with one
// weight off and must reject it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/multiview/pltm.hpp"
#include "multiview/multiview_joint.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/topic_joint.hpp"

namespace pltm_joint_test {

using namespace merova;
using namespace merova::test_support;
using merova::testing::corpus_of;

namespace {

// The model: tuples of one document per language with fixed lengths; every tuple has one topic
// mixture from Dirichlet(alpha) that all its documents share, every topic one word
// distribution per language from a symmetric Dirichlet(beta_l) over that language's words.
struct Design {
  std::vector<std::vector<std::size_t>> lengths;  // language, tuple
  std::vector<std::size_t> V;                     // per language
  std::vector<double> alpha;
  std::vector<double> beta;  // per language
  std::size_t K() const { return alpha.size(); }
  std::size_t L() const { return V.size(); }
  std::size_t D() const { return lengths[0].size(); }
  double alpha_sum() const {
    double s = 0.0;
    for (double a : alpha) s += a;
    return s;
  }
};

struct Draw {
  std::vector<std::vector<DocIds>> docs, z;  // language, tuple, token
};

// Per tuple one urn of topics that every language's tokens draw from; the words of each
// language from its topics' urns. Topic 0's tokens; pairs of tokens of one tuple in one topic
// (alpha), and such pairs across the first two languages (what ties the languages together);
// pairs of one word and topic in each language (beta_l); word 0 of the last language in topic 0.
JointModel<Draw> pltm_model(const Design& p) {
  JointModel<Draw> m;
  std::vector<PolyaUrns> words;
  for (std::size_t l = 0; l < p.L(); ++l) words.emplace_back(p.K(), std::vector<double>(p.V[l], p.beta[l]));
  auto redraw_words = [words](Draw& x, JointRng& rng) mutable {
    x.docs.resize(x.z.size());
    for (std::size_t l = 0; l < x.z.size(); ++l) draw_from_token_urns(x.z[l], words[l], rng, x.docs[l]);
  };
  m.forward = [p, mixtures = PolyaUrns(p.D(), p.alpha), redraw_words](Draw& x, JointRng& rng) mutable {
    mixtures.reset();
    x.z.assign(p.L(), std::vector<DocIds>(p.D()));
    for (std::size_t d = 0; d < p.D(); ++d)
      for (std::size_t l = 0; l < p.L(); ++l)
        for (std::size_t i = 0; i < p.lengths[l][d]; ++i)
          x.z[l][d].push_back(static_cast<std::uint32_t>(mixtures.draw(d, rng)));
    redraw_words(x, rng);
  };
  m.regenerate = redraw_words;
  const std::size_t K = p.K(), last = p.L() - 1;
  m.statistics = {
      {"tokens in topic 0", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         for (const auto& lang : x.z) n += tokens_in_topic(lang, 0);
         return n;
       }},
      {"pairs of one tuple and topic", Stat::Discrete,
       [p](const Draw& x) {
         std::vector<std::size_t> cells;
         for (std::size_t l = 0; l < p.L(); ++l)
           for (std::size_t d = 0; d < p.D(); ++d)
             for (std::uint32_t k : x.z[l][d]) cells.push_back(d * p.K() + k);
         return pairs_in_cells(cells, p.D() * p.K());
       }},
      {"pairs of one tuple and topic across languages 0 and 1", Stat::Discrete,
       [K](const Draw& x) {
         double pairs = 0.0;
         std::vector<double> n(K);
         for (std::size_t d = 0; d < x.z[0].size(); ++d) {
           std::fill(n.begin(), n.end(), 0.0);
           for (std::uint32_t k : x.z[0][d]) n[k] += 1.0;
           for (std::uint32_t k : x.z[1][d]) pairs += n[k];
         }
         return pairs;
       }},
  };
  for (std::size_t l = 0; l < p.L(); ++l)
    m.statistics.push_back({"pairs of one word and topic in language " + std::to_string(l), Stat::Discrete,
                            [K, l, V = p.V[l]](const Draw& x) { return pairs_of_word_and_topic(x.docs[l], x.z[l], K, V); }});
  m.statistics.push_back({"tokens of word 0 in topic 0, last language", Stat::Discrete,
                          [last](const Draw& x) { return tokens_of_word_in_topic(x.docs[last], x.z[last], 0, 0); }});
  return m;
}

// The fit's sweep on a sampler built from the draw with the model's priors, `skew` applied to
// the sampler's own copies of them first.
JointKernel<Draw> sweep_kernel(const Design& p, void (*skew)(PltmSampler&) = nullptr) {
  auto corpora = std::make_shared<std::vector<Corpus>>();
  for (std::size_t l = 0; l < p.L(); ++l) corpora->push_back(corpus_of({}, p.V[l]));
  return [=](Draw& x, JointRng& rng) {
    for (std::size_t l = 0; l < p.L(); ++l) (*corpora)[l].docs.swap(x.docs[l]);
    PltmSampler s = new_pltm_sampler(*corpora, p.alpha, p.alpha_sum(), p.beta[0]);
    for (std::size_t l = 0; l < p.L(); ++l) {
      s.beta[l] = p.beta[l];
      s.beta_sum[l] = p.beta[l] * static_cast<double>(p.V[l]);
    }
    if (skew) skew(s);
    pltm_assign(s, *corpora, std::move(x.z));
    ChaCha8 g = kernel_generator(rng);
    pltm_sweep(s, *corpora, g);
    x.z = std::move(s.topics);
    for (std::size_t l = 0; l < p.L(); ++l) (*corpora)[l].docs.swap(x.docs[l]);
  };
}

// Two languages of different vocabularies and priors, one tuple empty in one language; and
// three languages with sparse priors.
const Design kTwo{{{5, 4, 0, 3}, {5, 6, 4, 4}}, {4, 6}, {0.4, 0.7, 1.0}, {0.5, 0.3}};
const Design kThree{{{4, 3, 2}, {3, 4, 2}, {2, 2, 4}}, {5, 4, 5}, {0.3, 0.5}, {0.3, 0.4, 0.35}};

using Case = JointCase<Design, Draw>;

void expect_cases(const std::vector<Case>& cases) { expect_joint_cases<Design, Draw>(pltm_model, cases, 61); }

}  // namespace

TEST(PolylingualLdaJoint, SweepKeepsTheJoint) {
  // Faulty: language 1's beta_sum or its beta doubled, and topic 0's alpha times 1.5, in the sampler.
  const auto beta_sum1_x2 = [](PltmSampler& s) { s.beta_sum[1] *= 2.0; };
  const auto alpha0_x15 = [](PltmSampler& s) { s.alpha[0] *= 1.5; };
  const auto beta1_x2 = [](PltmSampler& s) { s.beta[1] *= 2.0; };
  expect_cases({
      {"two languages", &kTwo, sweep_kernel(kTwo), 30, false},
      {"three languages, sparse prior", &kThree, sweep_kernel(kThree), 50, false},
      {"two languages, beta_sum of language 1 x2", &kTwo, sweep_kernel(kTwo, beta_sum1_x2), 30, true},
      {"two languages, beta of language 1 x2", &kTwo, sweep_kernel(kTwo, beta1_x2), 30, true},
      {"three languages, alpha_0 x1.5", &kThree, sweep_kernel(kThree, alpha0_x15), 50, true},
  });
}

}  // namespace pltm_joint_test
