// ETM's model-file record: a fitted object of either path survives the record unchanged, and a
// record whose parts disagree in size (topic matrices, prior, per-document rows, encoder) is
// refused before an object is built.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/corpus/builder.hpp"
#include "core/random/seed.hpp"
#include "etm/etm_fixtures.hpp"
#include "models/etm/etm_state.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace etm_state_test {

using namespace merova;
using namespace merova::etm_test;

namespace {

const PlantedEtm& corpus() {
  static const PlantedEtm p = planted_etm(3, 12, 4, 9, 15, 1.5, 3);
  return p;
}

// A fitted object of the given path over the planted corpus, with words "w0".."w11".
EtmModel fitted(bool vae, EtmSettings& settings) {
  settings.num_topics = 3;
  settings.inference = vae ? "vae" : "em";
  settings.hidden_size = 5;
  EtmModel m;
  for (std::size_t v = 0; v < corpus().rho.rows; ++v) m.vocabulary.push_back("w" + std::to_string(v));
  std::vector<std::vector<std::string>> tokens;
  for (const auto& doc : corpus().docs) {
    tokens.emplace_back();
    for (std::uint32_t id : doc) tokens.back().push_back(m.vocabulary[id]);
  }
  m.corpus = corpus_with_vocabulary(tokens, m.vocabulary);
  m.topic_names = {"a", "b", "c"};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  test_support::PollCounter none;
  if (vae) {
    EtmVaeOptions o;
    o.num_topics = 3;
    o.hidden_size = 5;
    o.iters = 2;
    o.batch_size = 4;
    m.vae_result = fit_etm_vae(corpus().docs, corpus().rho, o, rng, none);
  } else {
    EtmEmOptions o;
    o.num_topics = 3;
    o.iters = 2;
    m.em_result = fit_etm_em(corpus().docs, corpus().rho, o, rng, none);
  }
  return m;
}

std::string refusal(EtmState state) {
  return test_support::value_error_of([&] { etm_from_state(std::move(state)); });
}

}  // namespace

TEST(EtmState, BothPathsSurviveTheRecord) {
  for (bool vae : {false, true}) {
    EtmSettings s;
    EtmModel m = fitted(vae, s);
    LoadedEtm back = etm_from_state(etm_state_of(s, m));
    ASSERT_TRUE(back.model.has_value());
    EXPECT_EQ(back.settings, s);
    // What the record does not keep: the histories and the iteration counts.
    if (vae) {
      m.vae_result->fit_history.clear();
      m.vae_result->epochs_run = 0;
    } else {
      m.em_result->fit_history.clear();
      m.em_result->iterations_run = 0;
    }
    EXPECT_EQ(*back.model, m);
  }
}

TEST(EtmState, PartsThatDisagreeAreRefused) {
  using Edit = std::function<void(EtmState&)>;
  const std::string bad = "not a valid merova model file: ";
  struct Case {
    bool vae;
    Edit edit;
  };
  const std::vector<Case> cases = {
      {false, [](EtmState& r) { r.topic_names.pop_back(); }},
      {false, [](EtmState& r) { r.settings.num_topics = 1; }},
      {false, [](EtmState& r) { r.vocabulary.pop_back(); }},
      {false, [](EtmState& r) { r.em.topic_word->rows -= 1, r.em.topic_word->data.resize(2 * 12); }},
      {false, [](EtmState& r) { *r.em.topic_word = Matrix(3, 11); }},
      {false, [](EtmState& r) { *r.em.topic_embeddings = Matrix(2, 4); }},
      {false, [](EtmState& r) { r.em.mu->push_back(0.0); }},
      {false, [](EtmState& r) { r.em.sigma->pop_back(); }},
      {false, [](EtmState& r) { r.em.mu.reset(); }},
      {false, [](EtmState& r) { *r.em.eta_mean = Matrix(8, 2); }},
      {false, [](EtmState& r) { *r.em.eta_mean = Matrix(9, 3); }},
      {true, [](EtmState& r) { *r.vae.topic_word = Matrix(3, 13); }},
      {true, [](EtmState& r) { *r.vae.doc_topic = Matrix(10, 3); }},
      {true, [](EtmState& r) { *r.vae.doc_topic = Matrix(9, 2); }},
      {true, [](EtmState& r) { *r.vae.vocab_size = 13; }},
      {true, [](EtmState& r) { *r.vae.hidden = 6; }},
      {true, [](EtmState& r) { r.vae.w1->pop_back(); }},
      {true, [](EtmState& r) { r.vae.logvar_bias->push_back(1.0); }},
      {true, [](EtmState& r) { r.vae.mu_weight.reset(); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EtmSettings s;
    EtmState state = etm_state_of(s, fitted(cases[i].vae, s));
    cases[i].edit(state);
    EXPECT_EQ(refusal(std::move(state)).rfind(bad, 0), 0u) << "case " << i;
  }
  // Records without a result of the stored path build an object without one; unfitted ones none.
  EtmSettings s;
  EtmState other = etm_state_of(s, fitted(false, s));
  other.settings.inference = "vae";
  const LoadedEtm without = etm_from_state(std::move(other));
  ASSERT_TRUE(without.model.has_value());
  EXPECT_FALSE(without.model->em_result || without.model->vae_result);
  EtmState unfitted = etm_state_of(s, fitted(true, s));
  unfitted.fitted = false;
  EXPECT_FALSE(etm_from_state(std::move(unfitted)).model.has_value());
}

}  // namespace etm_state_test
