// Special functions shared by the models. Each log-gamma variant keeps its own constants and
// evaluation order, because the models that use it depend on its exact values.
#pragma once

#include <cstddef>

namespace merova {

// Lanczos (g = 7, nine coefficients), reflection ln pi - ln sin(pi x) - lnG(1 - x) below 0.5.
double ln_gamma_lanczos(double x);
// The same series with the reflection ln(pi / sin(x pi)) and the constant 0.9189385332046727.
double ln_gamma_lanczos_neural(double x);
// Shifted Stirling series: shift to >= 2 (resp. 10) by repeated +1, four series terms, undo.
// Negative arguments give NaN (the logarithm of a negative number), -0 and 0 give +inf.
double ln_gamma_stirling2(double x);
double ln_gamma_stirling10(double x);

// Digamma by upward recurrence to x >= 6 and the asymptotic series
// ((s + ln x) - 1/(2x)) - w^2 (1/12 - w^2 (1/120 - w^2/252)), w = 1/x.
// NaN and -inf give NaN; +inf gives +inf; non-positive integers (poles) give NaN; other
// negative arguments use the reflection psi(1 - x) - pi / tan(pi x), so the recurrence
// never runs more than six steps.
double digamma(double x);
// digamma(x[i]) into out[i] for i < n, with the same bits, the recurrence and the series four
// arguments at a time where none of the four is negative or NaN (the logarithm stays one call
// per argument).
void digamma_many(const double* x, double* out, std::size_t n);
// The neural family's digamma: the same recurrence to x >= 6, then the series written as
// ((acc + ln x) - 0.5/x) - (1/12 - (1/120 - 1/(252 x^2))/x^2)/x^2, which differs from
// digamma() in the last bits. Meant for positive arguments (the Weibull shapes' 1 + 1/k).
double digamma_neural(double x);

// erf by the rational approximation 7.1.26 of Abramowitz and Stegun (absolute error below
// 1.5e-7): t = 1/(1 + p|x|), s (1 - t (a1 + t (a2 + t (a3 + t (a4 + t a5)))) exp(-x^2)) with
// s the sign of x (+1 for 0). Its value at 0 is about 1e-9, not 0.
double erf_abramowitz_stegun(double x);

}  // namespace merova
