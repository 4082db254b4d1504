// Joint-distribution checks of DiscLDA's samplers (support/joint_check.hpp). The model is LDA in
// which a document of class c draws its topic proportions from a Dirichlet(alpha) over the
// allowed list of c only (its class block, then the shared block), and every topic draws its
// words from a Dirichlet(beta). The classes are the documents' fixed labels. A chain that
// alternates a sweep given the words with a redraw of the words given the topics keeps this
// joint distribution exactly when the sweep leaves the posterior of the topics invariant. Every
// check also runs with one weight off and must reject it.
//
// What is checked:
// - the sweep of a fit (disc_lda_sweep; the fit runs it on one thread), token by token, on
//   fixtures of two to four tokens per topic and a topic-word smoothing V beta of 1, so that one
//   token moves each factor of a weight by a third or more;
// - the sweep of classification's chain (disc_lda_fold_in_sweep), run per class on a new
//   document against fixed topics: its model is a document of that class whose topics come from
//   the Dirichlet over the class's list and whose words come from the fixed topic-word table,
//   so its stationary law is exact too. The class scores that follow the chain are arithmetic
//   on its end state, not part of a kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/supervised/disc_lda.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace disc_lda_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths and classes over V words; the topic layout; symmetric priors.
struct Prior {
  std::vector<std::size_t> lengths;
  std::vector<std::uint32_t> classes;
  DiscLdaLayout layout;
  std::size_t V;
  double alpha, beta;
  std::size_t K() const { return layout.num_topics(); }
  std::vector<std::vector<std::uint32_t>> allowed() const {
    std::vector<std::vector<std::uint32_t>> out;
    for (std::uint64_t c = 0; c < layout.num_classes; ++c) out.push_back(layout.allowed(c));
    return out;
  }
};

using Draw = TopicDraw;

// Each document's topics from an urn over its class's list (alpha each), mapped to topic ids.
void draw_listed_topics(const Prior& p, const std::vector<std::vector<std::uint32_t>>& allowed, PolyaUrns& topics,
                        JointRng& rng, std::vector<DocIds>& z) {
  draw_from_doc_urns(p.lengths, topics, rng, z);
  for (std::size_t d = 0; d < z.size(); ++d)
    for (std::uint32_t& k : z[d]) k = allowed[p.classes[d]][k];
}

PolyaUrns listed_topic_urns(const Prior& p, const std::vector<std::vector<std::uint32_t>>& allowed) {
  std::vector<std::vector<double>> rows;
  for (std::uint32_t c : p.classes) rows.emplace_back(allowed[c].size(), p.alpha);
  return PolyaUrns(std::move(rows));
}

// The topic statistics (topic 0 is class 0's first topic), the pairs of one topic, and the
// tokens of word 0 in the first shared topic and of word 1 in class 1's first topic.
JointModel<Draw> disc_model(const Prior& p) {
  const auto allowed = p.allowed();
  PolyaUrns topics = listed_topic_urns(p, allowed);
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  JointModel<Draw> m;
  m.forward = [p, allowed, topics, words](Draw& x, JointRng& rng) mutable {
    draw_listed_topics(p, allowed, topics, rng, x.z);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  const auto shared = static_cast<std::uint32_t>(p.layout.num_classes * p.layout.k_class);
  m.statistics =
      topic_statistics<Draw>(p.K(), p.V, {{0, shared}, {1, static_cast<std::uint32_t>(p.layout.k_class)}});
  m.statistics.push_back(
      {"pairs of one topic", Stat::Discrete, [k = p.K()](const Draw& x) { return pairs_of_one_topic(x.z, k); }});
  return m;
}

// The fit's sweep on the counts of the draw, with `alpha_scale` and `beta_scale` applied to
// its priors (1: the model's).
JointKernel<Draw> disc_kernel(const Prior& p, double alpha_scale = 1.0, double beta_scale = 1.0) {
  return [=, allowed = p.allowed()](Draw& x, JointRng& rng) {
    const std::size_t k = p.K();
    DiscLdaCounts c;
    c.nkw.assign(p.V * k, 0);
    c.nk.assign(k, 0);
    c.ndk.assign(x.docs.size() * k, 0);
    for (std::size_t d = 0; d < x.docs.size(); ++d)
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
        const std::uint32_t t = x.z[d][i];
        ++c.nkw[x.docs[d][i] * k + t], ++c.nk[t], ++c.ndk[d * k + t];
      }
    c.z = std::move(x.z);
    std::vector<double> scratch;
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    disc_lda_sweep(x.docs, p.classes, allowed, p.alpha * alpha_scale, p.beta * beta_scale, p.V, c, scratch, chacha);
    x.z = std::move(c.z);
  };
}

// Two classes with one topic each and one shared topic over four words, eleven tokens (about
// three per topic); two topics per block, fourteen tokens over six topics.
const Prior kSmall{{3, 3, 2, 3}, {0, 1, 0, 1}, {2, 1, 1}, 4, 0.5, 0.25};
const Prior kBlocks{{4, 3, 4, 3}, {0, 1, 1, 0}, {2, 2, 2}, 4, 0.4, 0.25};

// ---- classification's chain ----

// New documents of fixed lengths and classes against a fixed V x K topic-word table (columns
// sum to 1), the layout and alpha.
struct FoldPrior {
  std::vector<std::size_t> lengths;
  std::vector<std::uint32_t> classes;
  DiscLdaLayout layout;
  Matrix word_topic;  // V x K
  double alpha;
  std::size_t K() const { return layout.num_topics(); }
  std::size_t V() const { return word_topic.rows; }
  Prior topics() const { return Prior{lengths, classes, layout, V(), alpha, 1.0}; }
};

// The word of a token of topic t from the fixed table.
std::uint32_t word_of_topic(const Matrix& word_topic, std::uint32_t t, JointRng& rng) {
  double u = uniform01(rng);
  std::size_t w = 0;
  while (w + 1 < word_topic.rows && (u -= word_topic(w, t)) > 0.0) ++w;
  return static_cast<std::uint32_t>(w);
}

void draw_fixed_words(const Matrix& word_topic, Draw& x, JointRng& rng) {
  x.docs.resize(x.z.size());
  for (std::size_t d = 0; d < x.z.size(); ++d) {
    x.docs[d].resize(x.z[d].size());
    for (std::size_t i = 0; i < x.z[d].size(); ++i) x.docs[d][i] = word_of_topic(word_topic, x.z[d][i], rng);
  }
}

// The topics of the documents' classes and their words from the table; the statistics of the
// topics within documents and of two (word, topic) cells.
JointModel<Draw> fold_model(const FoldPrior& f) {
  const Prior p = f.topics();
  const auto allowed = p.allowed();
  PolyaUrns topics = listed_topic_urns(p, allowed);
  JointModel<Draw> m;
  m.forward = [p, f, allowed, topics](Draw& x, JointRng& rng) mutable {
    draw_listed_topics(p, allowed, topics, rng, x.z);
    draw_fixed_words(f.word_topic, x, rng);
  };
  m.regenerate = [f](Draw& x, JointRng& rng) { draw_fixed_words(f.word_topic, x, rng); };
  const auto shared = static_cast<std::uint32_t>(f.layout.num_classes * f.layout.k_class);
  m.statistics = {
      {"tokens in topic 0", Stat::Discrete, [](const Draw& x) { return tokens_in_topic(x.z, 0); }},
      {"tokens in the first shared topic", Stat::Discrete,
       [shared](const Draw& x) { return tokens_in_topic(x.z, shared); }},
      {"pairs of one document and topic", Stat::Discrete,
       [k = f.K()](const Draw& x) { return pairs_of_doc_and_topic(x.z, k); }},
      {"tokens of word 0 in the first shared topic", Stat::Discrete,
       [shared](const Draw& x) { return tokens_of_word_in_topic(x.docs, x.z, 0, shared); }},
      {"tokens of word 1 in class 1's first topic", Stat::Discrete,
       [t = static_cast<std::uint32_t>(f.layout.k_class)](const Draw& x) {
         return tokens_of_word_in_topic(x.docs, x.z, 1, t);
       }},
  };
  return m;
}

// Classification's sweep on every document as its class, alpha `alpha_scale` times the
// model's.
JointKernel<Draw> fold_kernel(const FoldPrior& f, double alpha_scale = 1.0) {
  return [=, allowed = f.topics().allowed()](Draw& x, JointRng& rng) {
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    std::vector<std::int64_t> counts(f.K());
    std::vector<double> p(f.layout.allowed_size());
    for (std::size_t d = 0; d < x.docs.size(); ++d) {
      std::fill(counts.begin(), counts.end(), 0);
      for (std::uint32_t t : x.z[d]) ++counts[t];
      disc_lda_fold_in_sweep(x.docs[d], allowed[f.classes[d]], f.word_topic, f.alpha * alpha_scale, counts, x.z[d],
                             p, chacha);
    }
  };
}

// Two classes with one topic each and one shared topic, four words (each topic favours its
// own), documents of both classes of three and four tokens.
const FoldPrior kFold{{3, 4, 3, 4, 3, 4},
                      {0, 1, 1, 0, 0, 1},
                      {2, 1, 1},
                      matrix_of(4, 3, {0.40, 0.15, 0.20,  //
                                       0.20, 0.40, 0.20,  //
                                       0.25, 0.30, 0.20,  //
                                       0.15, 0.15, 0.40}),
                      0.3};

}  // namespace

TEST(DiscLdaJoint, SweepKeepsTheJoint) {
  expect_joint_cases<Prior, Draw>(
      disc_model,
      {
          {"disc, one topic per block", &kSmall, disc_kernel(kSmall), 10, false},
          {"disc, two topics per block", &kBlocks, disc_kernel(kBlocks), 10, false},
          {"disc, alpha x2 in the sweep", &kSmall, disc_kernel(kSmall, 2.0), 10, true},
          {"disc, beta x2 in the sweep", &kBlocks, disc_kernel(kBlocks, 1.0, 2.0), 10, true},
      },
      51, 20000);
}

TEST(DiscLdaJoint, ClassificationSweepKeepsTheJoint) {
  expect_joint_cases<FoldPrior, Draw>(
      fold_model,
      {
          {"disc classification, both classes", &kFold, fold_kernel(kFold), 12, false},
          {"disc classification, alpha x2 in the sweep", &kFold, fold_kernel(kFold, 2.0), 12, true},
      },
      53, 30000);
}

}  // namespace disc_lda_joint_test
