// The fitted chain of InfoCTM as stored in its model file: the shared topic count, one
// network per language and the joint training record. Data only.
#pragma once

#include <cstdint>
#include <vector>

#include "models/neural/network_records.hpp"

namespace merova {

struct InfoctmModel {
  std::uint64_t num_topics = 0;  // K, shared by both languages
  TrainedNetwork net_a;          // the first language (data_a)
  TrainedNetwork net_b;          // the second language (data_b)
  std::vector<double> bound_history;  // joint bound per epoch
  bool converged = false;              // stopped early on the convergence tolerance
  std::uint64_t epochs = 0;
  bool operator==(const InfoctmModel&) const = default;
};

template <class Archive>
void fields(Archive& a, InfoctmModel& m) {
  StoredNetwork net_a{&m.net_a}, net_b{&m.net_b};
  a(m.num_topics, net_a, net_b, m.bound_history, m.converged, m.epochs);
}

// Both networks have the model's K topics and read the bag of words alone.
void validate_record(const InfoctmModel& m);

}  // namespace merova
