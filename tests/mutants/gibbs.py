"""Mutants of the collapsed-Gibbs kit (src/models/gibbs/) and of LDA's own samplers."""

from mutant import Mutant

MUTANTS = [
    Mutant(sampler="LDA sparse", fault="own topic total kept in the denominator",
           file="src/models/gibbs/gibbs_sparse.cpp",
           find="--totals[t];\n    {\n      const double denom = static_cast<double>(totals[t]) + beta_sum;",
           replace="--totals[t];\n    {\n      const double denom = static_cast<double>(totals[t] + 1) + beta_sum;",
           suites="LdaJoint.*:DmrJoint.*"),
]
