// Joint-distribution checks of the author-topic sampler (support/joint_check.hpp): a chain that
// alternates a sweep given the words with a redraw of the words given the (author, topic) pairs
// keeps the model's joint distribution exactly when the sweep leaves the posterior of the pairs
// invariant. The sweep is the one a fit runs (author_topic_sweep), on a sampler state built from
// the draw; the sampler is single-threaded. The prior is fixed (the fit has no re-estimation).
// Every check also runs with one weight off and must reject it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/multiview/author_topic.hpp"
#include "multiview/multiview_joint.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/topic_joint.hpp"

namespace author_topic_joint_test {

using namespace merova;
using namespace merova::test_support;
using merova::testing::corpus_of;

namespace {

// The model: documents of fixed lengths and fixed author sets; every author has a topic
// mixture from Dirichlet(alpha), every token an author drawn uniformly from its document's set
// and a topic from that author's mixture, every topic a word distribution from a symmetric
// Dirichlet(beta).
struct Design {
  std::vector<std::size_t> lengths;
  std::vector<std::vector<std::uint32_t>> authors;  // per document, ascending
  std::size_t A, V;
  std::vector<double> alpha;
  double beta;
  std::size_t K() const { return alpha.size(); }
};

struct Draw {
  std::vector<DocIds> docs, z, x;  // words, topics, authors
};

// Each token's (author, topic) cell.
std::vector<std::size_t> author_topic_cells(const Design& p, const Draw& x) {
  std::vector<std::size_t> cells;
  for (std::size_t d = 0; d < x.z.size(); ++d)
    for (std::size_t i = 0; i < x.z[d].size(); ++i) cells.push_back(x.x[d][i] * p.K() + x.z[d][i]);
  return cells;
}

// Per token an author of its document, uniformly, then a topic from the author's urn; the words
// from the topics' urns. LDA's statistics of the topics (topic_joint.hpp) with word 0's tokens
// in topic 0; author 0's tokens and the pairs of tokens of one author (the author choice within
// shared documents); pairs of tokens of one author in one topic (alpha).
JointModel<Draw> author_topic_model(const Design& p) {
  JointModel<Draw> m;
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  m.forward = [p, mixtures = PolyaUrns(p.A, p.alpha), words](Draw& x, JointRng& rng) mutable {
    mixtures.reset();
    x.z.assign(p.lengths.size(), {});
    x.x.assign(p.lengths.size(), {});
    for (std::size_t d = 0; d < p.lengths.size(); ++d) {
      const auto& set = p.authors[d];
      for (std::size_t i = 0; i < p.lengths[d]; ++i) {
        const std::uint32_t a = set[uniform_below(rng, set.size())];
        x.x[d].push_back(a);
        x.z[d].push_back(static_cast<std::uint32_t>(mixtures.draw(a, rng)));
      }
    }
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 0}});
  // Author 0's tokens: the authors are counted as topics are.
  m.statistics.push_back({"tokens of author 0", Stat::Discrete, [](const Draw& x) { return tokens_in_topic(x.x, 0); }});
  m.statistics.push_back({"pairs of tokens of one author", Stat::Discrete, [p](const Draw& x) {
                            std::vector<std::size_t> cells;
                            for (const DocIds& a : x.x) cells.insert(cells.end(), a.begin(), a.end());
                            return pairs_in_cells(cells, p.A);
                          }});
  m.statistics.push_back({"pairs of one author and topic", Stat::Discrete, [p](const Draw& x) {
                            return pairs_in_cells(author_topic_cells(p, x), p.A * p.K());
                          }});
  return m;
}

// The fit's sweep on a sampler built from the draw, with the sampler's prior `alpha` (the
// model's, or a faulty one) and its alpha_sum times `alpha_sum_scale` (where only the author
// choice reads it).
JointKernel<Draw> sweep_kernel(const Design& p, std::vector<double> alpha, double alpha_sum_scale = 1.0) {
  AuthorSets sets;
  for (std::size_t a = 0; a < p.A; ++a) sets.authors.push_back("author_" + std::to_string(a));
  sets.doc_authors = p.authors;
  std::size_t widest = 1;
  for (const auto& set : p.authors) widest = std::max(widest, set.size());
  return [=, corpus = std::make_shared<Corpus>(corpus_of({}, p.V))](Draw& x, JointRng& rng) {
    corpus->docs.swap(x.docs);
    AuthorTopicSampler s = new_author_topic_sampler(*corpus, p.A, widest, alpha, p.beta);
    s.alpha_sum *= alpha_sum_scale;
    author_topic_assign(s, *corpus, std::move(x.z), std::move(x.x));
    ChaCha8 g = kernel_generator(rng);
    author_topic_sweep(s, *corpus, sets, g);
    x.z = std::move(s.model.assignments);
    x.x = std::move(s.token_authors);
    corpus->docs.swap(x.docs);
  };
}

// Three authors over four documents: author 0 alone in a long one and with each of the others
// and with both in the rest (so the authors' token counts differ, which the author choice
// reads), and an asymmetric alpha (the sampler reads one value per topic) large beside those
// counts, as the default 50 / K is.
const Design kShared{{14, 6, 5, 5}, {{0}, {0, 1}, {0, 2}, {0, 1, 2}}, 3, 5, {0.8, 1.5, 2.5}, 0.4};
// Two authors, most documents shared, two topics with sparse priors.
const Design kSparse{{7, 6, 5, 3}, {{0, 1}, {0, 1}, {1}, {0}}, 2, 6, {0.2, 0.4}, 0.2};

using Case = JointCase<Design, Draw>;

void expect_cases(const std::vector<Case>& cases) { expect_joint_cases<Design, Draw>(author_topic_model, cases, 41); }

}  // namespace

TEST(AuthorTopicJoint, SweepKeepsTheJoint) {
  // Faulty: topic 0's alpha times 1.5 in the sampler, and the author denominator's alpha_sum
  // doubled (which tilts the author choice toward authors with many tokens).
  std::vector<double> alpha0_x15 = kShared.alpha;
  alpha0_x15[0] *= 1.5;
  expect_cases({
      {"shared authors", &kShared, sweep_kernel(kShared, kShared.alpha), 40, false},
      {"sparse prior", &kSparse, sweep_kernel(kSparse, kSparse.alpha), 80, false},
      {"shared authors, alpha_0 x1.5 in the sweep", &kShared, sweep_kernel(kShared, alpha0_x15), 40, true},
      {"shared authors, alpha_sum x2 in the author choice", &kShared, sweep_kernel(kShared, kShared.alpha, 2.0), 40,
       true},
  });
}

}  // namespace author_topic_joint_test
