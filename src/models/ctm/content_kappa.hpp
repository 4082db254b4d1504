// The content-model deviations of STM as stored in its model file. Data only.
#pragma once

#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/held.hpp"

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
  MatrixRows kappa_topic{&c.kappa_topic}, kappa_cov{&c.kappa_cov}, kappa_interaction{&c.kappa_interaction};
  a(c.m, kappa_topic, kappa_cov, kappa_interaction);
}

// Every matrix has V columns; the interaction has K*G rows.
void validate_record(const ContentKappa& c);

}  // namespace merova
