"""Mutants of SeededLDA's sparse sampler (src/models/seeded_lda/seeded_gibbs.cpp): the token
kernel a fit runs on one thread (sweep_seeded_serial runs the same sample_docs_seeded)."""

from mutant import Mutant

GIBBS = "src/models/seeded_lda/seeded_gibbs.cpp"
SUITES = "SeededLdaJoint.Sparse*"

MUTANTS = [
    Mutant(sampler="SeededLDA sparse", fault="own topic total kept in the denominator", file=GIBBS,
           find="denom[old] = static_cast<double>(totals[old]) + bbar[old];",
           replace="denom[old] = static_cast<double>(totals[old] + 1) + bbar[old];",
           suites=SUITES),
    Mutant(sampler="SeededLDA sparse", fault="own document count kept in the document factor", file=GIBBS,
           find="docf[old] = a[old] + static_cast<double>(ndk[old]);",
           replace="docf[old] = a[old] + static_cast<double>(ndk[old] + 1);",
           suites=SUITES),
    Mutant(sampler="SeededLDA sparse", fault="own word count kept in the word factor", file=GIBBS,
           find="--row[old], --totals[old], --ndk[old];",
           replace="--totals[old], --ndk[old];",
           suites=SUITES),
    Mutant(sampler="SeededLDA sparse", fault="seed pseudo-counts doubled in the word factor", file=GIBBS,
           find="for (std::size_t i = 0; i < r.mass.size(); ++i) r.prior[i] = r.mass[i] + beta;",
           replace="for (std::size_t i = 0; i < r.mass.size(); ++i) r.prior[i] = 2.0 * r.mass[i] + beta;",
           suites=SUITES),
    Mutant(sampler="SeededLDA sparse", fault="V beta left out of the topic prior mass", file=GIBBS,
           find="r.topic_mass[t] = r.topic_mass[t] + static_cast<double>(v) * beta;",
           replace="r.topic_mass[t] = r.topic_mass[t] + beta;",
           suites=SUITES),
    Mutant(sampler="SeededLDA sparse", fault="denominator cache not refreshed after the add", file=GIBBS,
           find="++row[now], ++totals[now], ++ndk[now];\n      denom[now] = static_cast<double>(totals[now]) + bbar[now];",
           replace="++row[now], ++totals[now], ++ndk[now];",
           suites=SUITES),
    Mutant(sampler="SeededLDA sparse", fault="document factor cache not refreshed after the add", file=GIBBS,
           find="denom[now] = static_cast<double>(totals[now]) + bbar[now];\n      docf[now] = a[now] + static_cast<double>(ndk[now]);",
           replace="denom[now] = static_cast<double>(totals[now]) + bbar[now];",
           suites=SUITES),
    Mutant(sampler="SeededLDA sparse", fault="per-document prior of the previous document", file=GIBBS,
           find="const double* a = alpha_row(*c.fit, c.symmetric, d);",
           replace="const double* a = alpha_row(*c.fit, c.symmetric, d == 0 ? 0 : d - 1);",
           suites=SUITES),
    Mutant(sampler="SeededLDA theta draws", fault="per-document prior rows' sums left out of the denominator", file=GIBBS,
           find="const double denom = static_cast<double>(n_d) + (f.doc_alpha ? row_sum(a, k) : k_alpha);",
           replace="const double denom = static_cast<double>(n_d) + k_alpha;",
           suites="SeededLdaJoint.ThetaDraws*"),
]
