"""Mutants of LabeledLDA's label-restricted sampler (src/models/labeled_lda/labeled_gibbs.cpp):
the serial sweep a fit runs on one thread (its blocks run the same kernel)."""

from mutant import Mutant

GIBBS = "src/models/labeled_lda/labeled_gibbs.cpp"
SUITES = "LabeledLdaJoint.*"

MUTANTS = [
    Mutant(sampler="LabeledLDA", fault="own topic total kept in the denominator", file=GIBBS,
           find="(static_cast<double>(totals[t]) + beta_sum);",
           replace="(static_cast<double>(totals[t] + (t == old ? 1u : 0u)) + beta_sum);",
           suites=SUITES),
    Mutant(sampler="LabeledLDA", fault="own document count kept in the document factor", file=GIBBS,
           find="(static_cast<double>(nd[t]) + alpha[t])",
           replace="(static_cast<double>(nd[t] + (t == old ? 1u : 0u)) + alpha[t])",
           suites=SUITES),
    Mutant(sampler="LabeledLDA", fault="own word count kept (row scattered before the removal)", file=GIBBS,
           find="    row_remove(row, old, mask, bits);\n    --totals[old];\n    --nd[old];\n\n"
                "    for (std::uint32_t e : row) {\n      if (e == 0) break;\n      cw[e & mask] = e >> bits;\n    }\n",
           replace="    for (std::uint32_t e : row) {\n      if (e == 0) break;\n      cw[e & mask] = e >> bits;\n    }\n"
                   "    row_remove(row, old, mask, bits);\n    --totals[old];\n    --nd[old];\n\n",
           suites=SUITES),
    Mutant(sampler="LabeledLDA", fault="beta doubled in the word factor", file=GIBBS,
           find="((static_cast<double>(cw[t]) + beta)",
           replace="((static_cast<double>(cw[t]) + 2.0 * beta)",
           suites=SUITES),
    Mutant(sampler="LabeledLDA", fault="scattered word counts not cleared after a token", file=GIBBS,
           find="    for (std::uint32_t e : row) {\n      if (e == 0) break;\n      cw[e & mask] = 0;\n    }\n",
           replace="",
           suites=SUITES),
    Mutant(sampler="LabeledLDA", fault="document counts not cleared between documents", file=GIBBS,
           find="  for (std::uint32_t t : z) nd[t] = 0;\n",
           replace="",
           suites=SUITES),
    Mutant(sampler="LabeledLDA theta draws", fault="alpha sum over every topic, not the document's", file="src/models/labeled_lda/labeled_fit.cpp",
           find="for (std::uint64_t t : allowed) a_sum += m.alpha[t];",
           replace="for (double a : m.alpha) a_sum += a;",
           suites="LabeledLdaJoint.ThetaDraws*"),
]
