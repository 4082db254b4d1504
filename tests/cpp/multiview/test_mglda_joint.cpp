// Joint-distribution checks of the multi-grain sampler (support/joint_check.hpp): a chain that
// alternates a sweep given the words with a redraw of the words given the assignments keeps the
// model's joint distribution exactly when the sweep leaves the posterior of every token's
// (window, grain, topic) invariant. The sweep is the one a fit runs (mg_lda_sweep), on counts
// built from the draw (mg_lda_counts); the sampler is single-threaded and its priors are fixed.
// Every check also runs with one weight off and must reject it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "models/multiview/mglda_sampler.hpp"
#include "multiview/multiview_joint.hpp"
#include "support/topic_joint.hpp"

namespace mglda_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// The model: documents of sentences of fixed lengths. Every document has a global topic mixture
// from Dirichlet(alpha_global); every window (a document of S sentences has S + W - 1, sentence
// s lying in windows s ... s + W - 1) a local topic mixture from Dirichlet(alpha_local) and a
// grain mixture from Beta(alpha_mix_global, alpha_mix_local); every sentence a mixture of its W
// windows from Dirichlet(gamma). A token draws a window of its sentence, a grain of that window,
// a topic of the grain's mixture (the document's or the window's) and a word from that topic's
// distribution (symmetric Dirichlet(beta_global) or Dirichlet(beta_local) over V words).
struct Design {
  std::vector<std::vector<std::size_t>> sentences;  // per document, its sentence lengths
  std::size_t V;
  MgLdaSettings s;
};

struct Draw {
  std::vector<SentenceDoc> docs;
  std::vector<TokenAssignment> a;  // per token, in document, sentence and token order
};

// The urns of a design (each put back at its prior before use): per global and per local topic
// one over the words; per document one over the global topics; per window (counted over the
// corpus) one over the grains and one over the local topics; per sentence (likewise) one over
// its W windows.
struct Urns {
  PolyaUrns global_words, local_words, global_topics, grains, local_topics, windows;
};

Urns urns_of(const Design& p) {
  const MgLdaSettings& s = p.s;
  std::size_t num_sentences = 0, num_windows = 0;
  for (const auto& lengths : p.sentences) num_sentences += lengths.size(), num_windows += lengths.size() + s.window - 1;
  return {PolyaUrns(s.num_global_topics, std::vector<double>(p.V, s.beta_global)),
          PolyaUrns(s.num_local_topics, std::vector<double>(p.V, s.beta_local)),
          PolyaUrns(p.sentences.size(), std::vector<double>(s.num_global_topics, s.alpha_global)),
          PolyaUrns(num_windows, {s.alpha_mix_global, s.alpha_mix_local}),
          PolyaUrns(num_windows, std::vector<double>(s.num_local_topics, s.alpha_local)),
          PolyaUrns(num_sentences, std::vector<double>(s.window, s.gamma))};
}

// The words given the assignments, the topic-word distributions integrated out.
void redraw_words(const Design& p, Urns& u, Draw& x, JointRng& rng) {
  u.global_words.reset();
  u.local_words.reset();
  x.docs.resize(p.sentences.size());
  std::size_t token = 0;
  for (std::size_t d = 0; d < p.sentences.size(); ++d) {
    x.docs[d].resize(p.sentences[d].size());
    for (std::size_t s = 0; s < p.sentences[d].size(); ++s) {
      x.docs[d][s].resize(p.sentences[d][s]);
      for (std::uint32_t& w : x.docs[d][s]) {
        const TokenAssignment a = x.a[token++];
        w = static_cast<std::uint32_t>((a.grain == 0 ? u.global_words : u.local_words).draw(a.topic, rng));
      }
    }
  }
}

// Per token a window of its sentence, a grain of that window and a topic of the grain's mixture
// (the document's or the window's); then the words.
void forward_draw(const Design& p, Urns& u, Draw& x, JointRng& rng) {
  u.global_topics.reset();
  u.grains.reset();
  u.local_topics.reset();
  u.windows.reset();
  x.a.clear();
  std::size_t sentences = 0, windows = 0;
  for (std::size_t d = 0; d < p.sentences.size(); ++d) {
    const auto& lengths = p.sentences[d];
    for (std::size_t sen = 0; sen < lengths.size(); ++sen)
      for (std::size_t i = 0; i < lengths[sen]; ++i) {
        TokenAssignment a;
        a.window_offset = static_cast<std::uint8_t>(u.windows.draw(sentences + sen, rng));
        const std::size_t v = windows + sen + a.window_offset;
        a.grain = static_cast<std::uint8_t>(u.grains.draw(v, rng));
        a.topic = static_cast<std::uint32_t>(a.grain == 0 ? u.global_topics.draw(d, rng) : u.local_topics.draw(v, rng));
        x.a.push_back(a);
      }
    sentences += lengths.size();
    windows += lengths.size() + p.s.window - 1;
  }
  redraw_words(p, u, x, rng);
}

// Per token, its document, its sentence (counted over the corpus) and its window (likewise).
struct Places {
  std::vector<std::size_t> doc, sentence, window;
};

Places places_of(const Design& p, const Draw& x) {
  Places out;
  std::size_t sentences = 0, windows = 0, token = 0;
  for (std::size_t d = 0; d < p.sentences.size(); ++d) {
    for (std::size_t s = 0; s < p.sentences[d].size(); ++s)
      for (std::size_t i = 0; i < p.sentences[d][s]; ++i) {
        out.doc.push_back(d);
        out.sentence.push_back(sentences + s);
        out.window.push_back(windows + s + x.a[token++].window_offset);
      }
    sentences += p.sentences[d].size();
    windows += p.sentences[d].size() + p.s.window - 1;
  }
  return out;
}

// Tokens of the global grain (alpha_mix) and at window offset 0; pairs of tokens of one
// sentence at one offset (gamma); pairs of global tokens of one document in one topic
// (alpha_global), of local tokens of one window in one topic (alpha_local), and of tokens of
// one word in one topic of one grain (beta); word 0's tokens in local topic 0.
JointModel<Draw> mglda_model(const Design& p) {
  JointModel<Draw> m;
  m.forward = [p, u = urns_of(p)](Draw& x, JointRng& rng) mutable { forward_draw(p, u, x, rng); };
  m.regenerate = [p, u = urns_of(p)](Draw& x, JointRng& rng) mutable { redraw_words(p, u, x, rng); };
  const std::size_t kg = p.s.num_global_topics, kl = p.s.num_local_topics, W = p.s.window, V = p.V;
  std::size_t num_sentences = 0, num_windows = 0;
  for (const auto& lengths : p.sentences) num_sentences += lengths.size(), num_windows += lengths.size() + W - 1;
  m.statistics = {
      {"tokens of the global grain", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         for (const TokenAssignment& a : x.a) n += a.grain == 0;
         return n;
       }},
      {"tokens at window offset 0", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         for (const TokenAssignment& a : x.a) n += a.window_offset == 0;
         return n;
       }},
      {"pairs of one sentence and window offset", Stat::Discrete,
       [p, W, num_sentences](const Draw& x) {
         const Places at = places_of(p, x);
         std::vector<std::size_t> cells;
         for (std::size_t t = 0; t < x.a.size(); ++t) cells.push_back(at.sentence[t] * W + x.a[t].window_offset);
         return pairs_in_cells(cells, num_sentences * W);
       }},
      {"pairs of one document and global topic", Stat::Discrete,
       [p, kg](const Draw& x) {
         const Places at = places_of(p, x);
         std::vector<std::size_t> cells;
         for (std::size_t t = 0; t < x.a.size(); ++t)
           if (x.a[t].grain == 0) cells.push_back(at.doc[t] * kg + x.a[t].topic);
         return pairs_in_cells(cells, p.sentences.size() * kg);
       }},
      {"pairs of one window and local topic", Stat::Discrete,
       [p, kl, num_windows](const Draw& x) {
         const Places at = places_of(p, x);
         std::vector<std::size_t> cells;
         for (std::size_t t = 0; t < x.a.size(); ++t)
           if (x.a[t].grain == 1) cells.push_back(at.window[t] * kl + x.a[t].topic);
         return pairs_in_cells(cells, num_windows * kl);
       }},
      {"pairs of one word and topic", Stat::Discrete,
       [kg, kl, V](const Draw& x) {
         std::vector<std::size_t> cells;
         std::size_t t = 0;
         for (const SentenceDoc& doc : x.docs)
           for (const auto& sentence : doc)
             for (std::uint32_t w : sentence) {
               const TokenAssignment a = x.a[t++];
               cells.push_back((a.grain == 0 ? a.topic : kg + a.topic) * V + w);
             }
         return pairs_in_cells(cells, (kg + kl) * V);
       }},
      {"tokens of word 0 in local topic 0", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         std::size_t t = 0;
         for (const SentenceDoc& doc : x.docs)
           for (const auto& sentence : doc)
             for (std::uint32_t w : sentence) {
               const TokenAssignment a = x.a[t++];
               n += w == 0 && a.grain == 1 && a.topic == 0;
             }
         return n;
       }},
  };
  return m;
}

// The fit's sweep on counts built from the draw, with the sampler's settings `s` (the model's,
// or a faulty copy).
JointKernel<Draw> sweep_kernel(const Design& p, const MgLdaSettings& s) {
  return [=, scratch = std::make_shared<MgLdaScratch>(s)](Draw& x, JointRng& rng) {
    MgLdaCounts counts = mg_lda_counts(x.docs, p.V, s, x.a);
    ChaCha8 g = kernel_generator(rng);
    mg_lda_sweep(x.docs, s, counts, x.a, *scratch, g);
  };
}

MgLdaSettings settings(std::uint64_t kg, std::uint64_t kl, std::uint64_t window, double alpha_global,
                       double alpha_local, double mix_global, double mix_local, double beta_global,
                       double beta_local, double gamma) {
  MgLdaSettings s;
  s.num_global_topics = kg;
  s.num_local_topics = kl;
  s.window = window;
  s.alpha_global = alpha_global;
  s.alpha_local = alpha_local;
  s.alpha_mix_global = mix_global;
  s.alpha_mix_local = mix_local;
  s.beta_global = beta_global;
  s.beta_local = beta_local;
  s.gamma = gamma;
  return s;
}

// Two documents of two and three sentences with windows of two; and windows of three over a
// document of one sentence (three windows, all over it), one with an empty sentence, and a
// longer one, with priors that differ between the grains.
const Design kPairs{{{3, 2}, {2, 3, 2}}, 4, settings(2, 2, 2, 0.5, 0.5, 1.0, 1.0, 0.5, 0.5, 0.5)};
const Design kTriples{{{4}, {2, 0, 3}, {2, 2, 1, 2}}, 5, settings(2, 3, 3, 0.3, 0.6, 0.7, 1.2, 0.3, 0.6, 0.4)};

MgLdaSettings with(MgLdaSettings s, double MgLdaSettings::*prior, double factor) {
  s.*prior *= factor;
  return s;
}

using Case = JointCase<Design, Draw>;

void expect_cases(const std::vector<Case>& cases) { expect_joint_cases<Design, Draw>(mglda_model, cases, 81); }

}  // namespace

TEST(MgldaJoint, SweepKeepsTheJoint) {
  // Faulty: the global grain's alpha_mix times 1.5, and gamma doubled, in the sweep.
  expect_cases({
      {"windows of two", &kPairs, sweep_kernel(kPairs, kPairs.s), 10, false},
      {"windows of three", &kTriples, sweep_kernel(kTriples, kTriples.s), 10, false},
      {"windows of two, alpha_mix_global x1.5", &kPairs,
       sweep_kernel(kPairs, with(kPairs.s, &MgLdaSettings::alpha_mix_global, 1.5)), 10, true},
      {"windows of three, gamma x2", &kTriples, sweep_kernel(kTriples, with(kTriples.s, &MgLdaSettings::gamma, 2.0)),
       10, true},
  });
}

}  // namespace mglda_joint_test
