// Fixtures of the LDA record tests, beside the count-state fixtures they build on.
#pragma once

#include <memory>
#include <utility>

#include "core/corpus/corpus.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/lda/lda_state.hpp"

namespace merova::testing {

// The state's training corpus made its own (a copy in place of the shared record), for a test
// that changes it.
inline Corpus& own_corpus(LdaState& s) {
  auto copy = std::make_shared<Corpus>(*s.corpus);
  Corpus& c = *copy;
  s.corpus = std::move(copy);
  return c;
}

}  // namespace merova::testing
