"""Mutants of SAGE's token sampler (src/models/sage/sage_sampler.cpp): the sweep a fit runs,
with beta held between the deviation updates."""

from mutant import Mutant

SAMPLER = "src/models/sage/sage_sampler.cpp"
SUITES = "SageJoint.*"

MUTANTS = [
    Mutant(sampler="SAGE", fault="own document count kept in the document factor", file=SAMPLER,
           find="      --doc_counts[z[i]];\n      double total = 0.0;\n      for (std::size_t t = 0; t < k; ++t) {\n"
                "        p[t] = (doc_counts[t] + s.alpha[t]) * beta[(t * g + grp) * v + w];\n        total += p[t];\n      }\n",
           replace="      double total = 0.0;\n      for (std::size_t t = 0; t < k; ++t) {\n"
                   "        p[t] = (doc_counts[t] + s.alpha[t]) * beta[(t * g + grp) * v + w];\n        total += p[t];\n      }\n"
                   "      --doc_counts[z[i]];\n",
           suites=SUITES),
    Mutant(sampler="SAGE", fault="alpha doubled in the document factor", file=SAMPLER,
           find="p[t] = (doc_counts[t] + s.alpha[t]) * beta",
           replace="p[t] = (doc_counts[t] + 2.0 * s.alpha[t]) * beta",
           suites=SUITES),
    Mutant(sampler="SAGE", fault="cell index topic-major for group-major", file=SAMPLER,
           find="* beta[(t * g + grp) * v + w];",
           replace="* beta[(t + grp * k) * v + w];",
           suites=SUITES),
    Mutant(sampler="SAGE", fault="document counts not reset between documents", file=SAMPLER,
           find="    std::fill(doc_counts.begin(), doc_counts.end(), 0);\n    for (std::uint32_t t : z) ++doc_counts[t];\n",
           replace="    for (std::uint32_t t : z) ++doc_counts[t];\n",
           suites=SUITES),
    Mutant(sampler="SAGE", fault="new topic's document count not added back", file=SAMPLER,
           find="      ++s.cell_totals[r];\n      ++doc_counts[topic];\n",
           replace="      ++s.cell_totals[r];\n",
           suites=SUITES),
    Mutant(sampler="SAGE theta draws", fault="alpha sum left out of the denominator", file="src/models/sage/sage_fit.cpp",
           find="const double denom = static_cast<double>(docs[d].size()) + alpha_sum;",
           replace="const double denom = static_cast<double>(docs[d].size());",
           suites="SageJoint.ThetaDraws*"),
]
