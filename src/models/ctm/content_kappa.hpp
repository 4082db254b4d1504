// The content-model deviations of STM as stored in its model file. Data only.
#pragma once

#include <vector>

#include "core/base/array.hpp"

namespace merova {

struct ContentKappa {
  std::vector<double> m;     // background log-frequency (V)
  Matrix kappa_topic;        // K x V topic deviations
  Matrix kappa_cov;          // G x V content-group deviations
  Matrix kappa_interaction;  // K*G x V topic-by-group deviations, row k * G + g
  bool operator==(const ContentKappa&) const = default;
};

template <class Archive>
void fields(Archive& a, ContentKappa& c) {
  a(c.m, c.kappa_topic, c.kappa_cov, c.kappa_interaction);
}

// Every matrix has V columns; the interaction has K*G rows.
void validate_record(const ContentKappa& c);

}  // namespace merova
