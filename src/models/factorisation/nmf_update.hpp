// The multiplicative update step shared by the NMF solvers.
#pragma once

#include <cstddef>

#include "models/factorisation/matrices.hpp"

namespace merova {

// Each entry of `a` becomes (num / (den + 1e-10)) * a.
inline void update_entries(Matrix& a, const Matrix& num, const Matrix& den) {
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = (num.data[i] / (den.data[i] + 1e-10)) * a.data[i];
}

}  // namespace merova
