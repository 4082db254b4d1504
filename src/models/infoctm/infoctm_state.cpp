/*
 * Cross-checks the parts of a stored InfoCTM record: settings against the joint model, then each
 * network against its own corpus, so that vocabulary and document indices fit the network's
 * arrays. Finiteness is examined last, and only if the recorded histories call for it.
 */
#include "models/infoctm/infoctm_state.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/infoctm/infoctm_fit.hpp"

namespace merova {

namespace {

void check_language(const TrainedNetwork& m, const Corpus& c, const char* which) {
  if (m.weights.vocab_size != c.vocabulary.size())
    invalid_model_file(fmt("InfoCTM network {} covers {} words but its corpus has {}", which, m.weights.vocab_size,
                           c.vocabulary.size()));
  if (m.doc_topic.rows != c.docs.size())
    invalid_model_file(fmt("InfoCTM network {} has {} document-topic rows but its corpus has {} documents", which,
                           m.doc_topic.rows, c.docs.size()));
}

}  // namespace

void validate_record(const InfoctmState& s) {
  stored_settings_check([&] { check_infoctm_settings(s.settings.values); });
  if (s.settings.values.num_topics != s.model.num_topics)
    invalid_model_file(fmt("InfoCTM settings hold {} topics but its networks have {}", s.settings.values.num_topics,
                           s.model.num_topics));
  check_language(s.model.net_a, s.corpus_a, "a");
  check_language(s.model.net_b, s.corpus_b, "b");
  const double lr = s.settings.values.lr;
  // Non-finite weights are refused only where settled_training accepts both the joint history and
  // the network's own; otherwise the record loads without that check.
  if (settled_training(s.model.bound_history, lr))
    for (const TrainedNetwork* m : {&s.model.net_a, &s.model.net_b})
      if (settled_training(m->bound_history, lr)) expect_finite_network(*m);
}

}  // namespace merova
