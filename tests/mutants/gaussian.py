"""Mutants of GaussianLDA's samplers (src/models/gaussian/gaussian_lda.cpp): the fit's sweep with
its Student-t weights and the topics' Cholesky factors kept across tokens by rank-1 updates and
downdates, and the transform's chain."""

from mutant import Mutant

GAUSSIAN = "src/models/gaussian/gaussian_lda.cpp"

MUTANTS = [
    # ---- the fit's sweep ----
    Mutant(sampler="GaussianLDA fit", fault="own document count kept",
           file=GAUSSIAN,
           find="score[t] = std::log(static_cast<double>(ndk[d * k + t]) + alpha) +\n                 student_t_log_density",
           replace="score[t] = std::log(static_cast<double>(ndk[d * k + t] + (t == old)) + alpha) +\n                 student_t_log_density",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA fit", fault="the leaving token's downdate skipped (the factor keeps its scatter)",
           file=GAUSSIAN,
           find="const bool ok = cholesky_rank1_downdate(t.scale_cholesky, scratch.a, e);",
           replace="const bool ok = true;",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA fit", fault="the joining token's update scaled by the inverse factor",
           file=GAUSSIAN,
           find="const double f = std::sqrt(kn / ko);",
           replace="const double f = std::sqrt(ko / kn);",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA fit", fault="the joining token's update taken about the old mean",
           file=GAUSSIAN,
           find="  for (std::size_t i = 0; i < e; ++i) t.mean[i] = (t.mean[i] * ko + x[i]) / kn;\n"
                "  const double f = std::sqrt(kn / ko);\n"
                "  for (std::size_t i = 0; i < e; ++i) scratch.a[i] = (x[i] - t.mean[i]) * f;\n",
           replace="  const double f = std::sqrt(kn / ko);\n"
                   "  for (std::size_t i = 0; i < e; ++i) scratch.a[i] = (x[i] - t.mean[i]) * f;\n"
                   "  for (std::size_t i = 0; i < e; ++i) t.mean[i] = (t.mean[i] * ko + x[i]) / kn;\n",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA fit", fault="the rank-1 update's column written scaled by c, not divided",
           file=GAUSSIAN,
           find="l[i * n + k] = (l[i * n + k] + s * v[i]) / c;",
           replace="l[i * n + k] = (l[i * n + k] + s * v[i]) * c;",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA fit", fault="the log-determinant not refreshed after a removal",
           file=GAUSSIAN,
           find="    t.scale_cholesky = cholesky_floored(psi, e);\n  }\n  update_log_det_half(t, prior);\n",
           replace="    t.scale_cholesky = cholesky_floored(psi, e);\n  }\n",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA fit", fault="the log-determinant not refreshed after an addition",
           file=GAUSSIAN,
           find="  cholesky_rank1_update(t.scale_cholesky, scratch.a, e);\n  update_log_det_half(t, prior);\n",
           replace="  cholesky_rank1_update(t.scale_cholesky, scratch.a, e);\n",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA fit", fault="the Student-t degrees of freedom one short",
           file=GAUSSIAN,
           find="  const double c = nun - ed + 1.0;\n  for (std::size_t i = 0; i < e; ++i) scratch.a[i] = x[i] - t.mean[i];",
           replace="  const double c = nun - ed;\n  for (std::size_t i = 0; i < e; ++i) scratch.a[i] = x[i] - t.mean[i];",
           suites="GaussianLdaJoint.*"),
    # ---- the transform's chain ----
    Mutant(sampler="GaussianLDA transform", fault="own document count kept",
           file=GAUSSIAN,
           find="score[t] = std::log(static_cast<double>(ndk[d * k + t]) + alpha) + table[j * k + t];",
           replace="score[t] = std::log(static_cast<double>(ndk[d * k + t] + (t == z[j])) + alpha) + table[j * k + t];",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA transform", fault="alpha doubled",
           file=GAUSSIAN,
           find="score[t] = std::log(static_cast<double>(ndk[d * k + t]) + alpha) + table[j * k + t];",
           replace="score[t] = std::log(static_cast<double>(ndk[d * k + t]) + 2.0 * alpha) + table[j * k + t];",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA transform", fault="the count put back to the old topic (counts not moved)",
           file=GAUSSIAN,
           find="    z[j] = draw_from_log_scores(score, m, rng);\n    ++ndk[d * k + z[j]];\n  }\n}",
           replace="    ++ndk[d * k + z[j]];\n    z[j] = draw_from_log_scores(score, m, rng);\n  }\n}",
           suites="GaussianLdaJoint.*"),
    Mutant(sampler="GaussianLDA transform", fault="the densities of the token before",
           file=GAUSSIAN,
           find="+ table[j * k + t];",
           replace="+ table[(j > 0 ? j - 1 : j) * k + t];",
           suites="GaussianLdaJoint.*"),
]
