#include "models/infoctm/infoctm_model.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"

namespace merova {

void validate_record(const InfoctmModel& m) {
  const std::uint64_t ka = m.net_a.weights.num_topics, kb = m.net_b.weights.num_topics;
  if (ka != m.num_topics || kb != m.num_topics)
    invalid_model_file(fmt("InfoCTM networks have {} and {} topics but the model has {}", ka, kb, m.num_topics));
  // Both networks read the bag of words alone (each network and its Weights are checked on
  // their own as they are read).
  for (const TrainedNetwork* net : {&m.net_a, &m.net_b})
    if (net->weights.encoder_kind != EncoderKind::Bow)
      invalid_model_file(fmt("InfoCTM network stored with encoder kind {}",
                             static_cast<std::uint32_t>(net->weights.encoder_kind)));
}

}  // namespace merova
