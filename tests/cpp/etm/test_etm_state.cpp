// ETM's model-file record: a fitted object of either path survives the record unchanged, and a
// record whose parts disagree in size (topic matrices, prior, per-document rows, encoder) is
// refused before an object is built.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "etm/etm_fixtures.hpp"
#include "models/etm/etm_state.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace etm_state_test {

using namespace merova;
using namespace merova::etm_test;

namespace {

// Fits tiny models, passes them through the record's encoding and back, and checks what etm_fit_of
// rebuilds or refuses. fitted() makes a model for either path and fills the caller's settings to
// match, reread() does the round trip, and refusal() returns the error message that a state
// provokes. Each refusal case starts from a new valid state and applies one edit, so the error
// comes from that edit. The settings test needs no fit. The shared corpus has 3 topics, 12 words,
// 4 embedding coordinates and 9 documents.
const PlantedEtm& corpus() {
  static const PlantedEtm p = planted_etm(3, 12, 4, 9, 15, 1.5, 3);
  return p;
}

// A fitted object of the given path over the planted corpus, with words "w0".."w11".
EtmModel fitted(bool vae, EtmSettings& settings) {
  // The settings go back to the caller through the reference and must agree with the sizes used
  // for the fit below, since a record whose settings and matrices differ is refused.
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
  // The corpus is built against the given vocabulary so that word ids remain the row numbers of
  // rho, whatever order the words first appear in.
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

EtmState reread(const EtmState& state) { return decode_body<EtmState>(encode_body(state)); }

// The edited state goes through the encoding first, so the message may come from decoding or from
// rebuilding the object.
std::string refusal(const EtmState& state) {
  return test_support::value_error_of([&] { etm_fit_of(reread(state)); });
}

}  // namespace

TEST(EtmState, BothPathsSurviveTheRecord) {
  for (bool vae : {false, true}) {
    EtmSettings s;
    EtmModel m = fitted(vae, s);
    const std::optional<EtmState> back = etm_fit_of(reread(EtmState{m, s, true, {}}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->settings, s);
    // What the record does not keep: the histories and the iteration counts.
    if (vae) {
      // These fields are cleared in the original instead of being left out of the comparison, so
      // the equality below still covers the rest of the model.
      m.vae_result->fit_history.clear();
      m.vae_result->epochs_run = 0;
    } else {
      m.em_result->fit_history.clear();
      m.em_result->iterations_run = 0;
    }
    // The cast limits the comparison to the model part of the state; the settings were compared
    // above.
    EXPECT_EQ(static_cast<const EtmModel&>(*back), m);
  }
}

TEST(EtmState, PartsThatDisagreeAreRefused) {
  using Edit = std::function<void(EtmState&)>;
  const std::string bad = "not a valid merova model file: ";
  struct Case {
    bool vae;
    Edit edit;
  };
  // Valid sizes here are 3 x 12 for topic_word, 3 x 4 for topic_embeddings, 9 x 2 for eta_mean (K
  // - 1 columns), 9 x 3 for doc_topic, and an encoder of 12 words and 5 hidden units. Each edit
  // breaks one of these agreements, or leaves the values alone and marks a field as not held.
  const std::vector<Case> cases = {
      {false, [](EtmState& r) { r.topic_names.pop_back(); }},
      {false, [](EtmState& r) { r.settings.num_topics = 1; }},
      {false, [](EtmState& r) { r.vocabulary.pop_back(); }},
      {false, [](EtmState& r) { r.em_result->topic_word.rows -= 1, r.em_result->topic_word.data.resize(2 * 12); }},
      {false, [](EtmState& r) { r.em_result->topic_word = Matrix(3, 11); }},
      {false, [](EtmState& r) { r.em_result->topic_embeddings = Matrix(2, 4); }},
      {false, [](EtmState& r) { r.em_result->mu.push_back(0.0); }},
      {false, [](EtmState& r) { r.em_result->sigma.pop_back(); }},
      {false, [](EtmState& r) { r.held.set_in<&EtmEmFit::mu>(r.em_result, false); }},
      {false, [](EtmState& r) { r.em_result->eta_mean = Matrix(8, 2); }},
      {false, [](EtmState& r) { r.em_result->eta_mean = Matrix(9, 3); }},
      {true, [](EtmState& r) { r.vae_result->topic_word = Matrix(3, 13); }},
      {true, [](EtmState& r) { r.vae_result->doc_topic = Matrix(10, 3); }},
      {true, [](EtmState& r) { r.vae_result->doc_topic = Matrix(9, 2); }},
      {true, [](EtmState& r) { r.vae_result->encoder.vocab_size = 13; }},
      {true, [](EtmState& r) { r.vae_result->encoder.hidden = 6; }},
      {true, [](EtmState& r) { r.vae_result->encoder.w1.pop_back(); }},
      {true, [](EtmState& r) { r.vae_result->encoder.logvar_bias.push_back(1.0); }},
      {true,
       [](EtmState& r) { r.held.set_in<&EtmVaeFit::encoder, &TwoLayerEncoder::mean_weight>(r.vae_result, false); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EtmSettings s;
    // Braced initialisers are evaluated from left to right, so fitted() fills s before s is copied
    // into the state. With the two the other way round, the state would store default settings.
    EtmState state{fitted(cases[i].vae, s), s, true, {}};
    cases[i].edit(state);
    // rfind from position 0 can match only at the start, so this asks for the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(refusal(state).rfind(bad, 0), 0u) << "case " << i;
  }
  // Records without a result of the stored path build an object without one; unfitted ones none.
  EtmSettings s;
  EtmState other{fitted(false, s), s, true, {}};
  // The stored path now names a result that the record does not have. The EM result is not used in
  // its place, so the object comes back without either.
  other.settings.inference = "vae";
  const std::optional<EtmState> without = etm_fit_of(std::move(other));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->em_result || without->vae_result);
  EtmState unfitted{fitted(true, s), s, true, {}};
  // The flag decides alone: the state still carries a complete VAE result, yet no object is built.
  unfitted.fitted = false;
  EXPECT_FALSE(etm_fit_of(std::move(unfitted)).has_value());
}

// The constructor's checks keep their parse of the prior; load runs them on stored settings and
// names the file's fault; the amortised fit checks only what the constructor lets through.
TEST(EtmSettings, ChecksKeepTheParseAndRunOnLoad) {
  EtmSettings s;
  s.num_topics = 3;
  s.prior = "dirichlet";
  s.contrastive = true;
  s.contrastive_weight = 0.75;
  const EtmSettings checked = checked_etm_settings(s);
  // The parsed prior and the contrastive options land in loss, which the input left at its
  // defaults; the text fields stay as they were.
  EXPECT_EQ(checked.loss.prior, PriorKind::Dirichlet);
  EXPECT_TRUE(checked.loss.contrastive);
  EXPECT_EQ(checked.loss.contrastive_weight, 0.75);
  EXPECT_EQ(loaded_etm_settings(s), checked);
  // The first two edits each plant two faults, so their messages also fix the order of the checks:
  // the tolerance comes before the topic count, and the topic count before the prior. "VAE" and
  // "Laplace" show that names are matched with their case.
  const std::pair<void (*)(EtmSettings&), std::string> faults[] = {
      {[](EtmSettings& e) { e.convergence_tol = -1.0; e.num_topics = 1; }, "convergence_tol must be finite and >= 0 (got -1)"},
      {[](EtmSettings& e) { e.num_topics = 1; e.prior = "x"; }, "need at least 2 topics"},
      {[](EtmSettings& e) { e.inference = "VAE"; }, "inference must be \"em\" or \"vae\""},
      {[](EtmSettings& e) { e.prior = "Laplace"; },
       "prior must be \"laplace\", \"dirichlet\", or \"stick_breaking\", got \"Laplace\""},
      {[](EtmSettings& e) { e.contrastive_temp = 0.0; }, "contrastive_temp must be > 0 and finite"},
  };
  for (const auto& [edit, message] : faults) {
    EtmSettings bad = s;
    edit(bad);
    EXPECT_EQ(test_support::value_error_of([&] { checked_etm_settings(bad); }), message);
    EXPECT_EQ(test_support::value_error_of([&] { loaded_etm_settings(bad); }),
              "not a valid merova model file: " + message);
  }
  EtmSettings vae = checked;
  // This check does not read the prior's text again; it relies on the constructor's check having
  // parsed it into loss. An unknown name therefore passes here, while a hidden size of 0 does not.
  vae.prior = "not parsed again";
  EXPECT_NO_THROW(check_etm_vae_settings(vae));
  vae.hidden_size = 0;
  EXPECT_EQ(test_support::value_error_of([&] { check_etm_vae_settings(vae); }), "hidden_size must be >= 1");
}

}  // namespace etm_state_test
