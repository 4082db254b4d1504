// The exponential of a run of values, for the weights of softmax-like loops (topic
// distributions of one token or one word), where one libm call per value dominates the cost.
//
// exp_batch is written in plain IEEE operations (Cody-Waite reduction by ln 2, a degree-13
// Taylor polynomial, the power of two put into the exponent bits), so it gives the same bits
// on every CPU, and runs four values at a time where the CPU has AVX2 (the two builds of the
// loop compute the same operations lane by lane). Its error is within 2 ulp of exp; arguments
// below -708 give 0 (exp would give a subnormal or 0 there), above 709 give +inf; NaN stays NaN.
#pragma once

#include <span>

namespace merova {

// x[i] = exp(x[i]) for every i.
void exp_batch(std::span<double> x);

}  // namespace merova
