/*
 * Refuses an InfoCTM model record when either of its two networks has another topic count than the
 * model, naming all three counts.
 */
#include "models/neural_meta/infoctm_model.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"

namespace merova {

void validate_record(const InfoctmModel& m) {
  if (m.net_a.num_topics != m.num_topics || m.net_b.num_topics != m.num_topics)
    invalid_model_file(fmt("InfoCTM networks have {} and {} topics but the model has {}", m.net_a.num_topics,
                           m.net_b.num_topics, m.num_topics));
}

}  // namespace merova
