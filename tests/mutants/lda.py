"""Mutants of LDA's own sampler, LightLDA (src/models/lda/light.cpp): its token cycles
(LdaJoint.LightToken*) and its sweep with the cached word tables (LdaJoint.LightSweep*); and of
the theta draws LDA's sparse fit keeps (LdaJoint.ThetaDraws*)."""

from mutant import Mutant

LIGHT = "src/models/lda/light.cpp"

MUTANTS = [
    Mutant(sampler="LightLDA", fault="own share not taken out of a cached word table", file=LIGHT,
           find="  if (!built_now) {\n    const double c",
           replace="  if (false) {\n    const double c",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="cached counts not refreshed with the word table", file=LIGHT,
           find="    std::copy(nw, nw + k, fcount);\n",
           replace="",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="word tables of the last sweep kept (sweep number not advanced)", file=LIGHT,
           find="  ++s.sweep_number;\n",
           replace="  s.sweep_number += s.sweep_number == 0 ? 1 : 0;\n",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="own word count kept in the word table", file=LIGHT,
           find="fw[t] = (static_cast<double>(nw[t]) + beta)",
           replace="fw[t] = (static_cast<double>(nw[t] + (t == o ? 1 : 0)) + beta)",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="own document count kept", file=LIGHT,
           find="return static_cast<double>(nd[t] - (t == o ? 1 : 0));",
           replace="return static_cast<double>(nd[t]);",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="own topic total kept in the target", file=LIGHT,
           find="(ndp(t) + alpha[t]) / (static_cast<double>(nk[t]) + bbar);",
           replace="(ndp(t) + alpha[t]) / (static_cast<double>(nk[t] + (t == o ? 1 : 0)) + bbar);",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="word proposal's ratio dropped from the acceptance", file=LIGHT,
           find="      pi *= table_weight(st) / table_weight(t);",
           replace="      pi *= 1.0;",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="document proposal's ratio dropped from the acceptance", file=LIGHT,
           find="      pi *= (ndp(st) + alpha[st]) / (ndp(t) + alpha[t]);",
           replace="      pi *= 1.0;",
           suites="LdaJoint.Light*"),
    Mutant(sampler="LightLDA", fault="document proposal's prior doubled", file=LIGHT,
           find="      if (len_d > u * (s.alpha_sum + len_d))",
           replace="      if (len_d > u * (2.0 * s.alpha_sum + len_d))",
           suites="LdaJoint.Light*"),

    Mutant(sampler="LDA theta draws", fault="sparse fit's draw with one token more in the denominator",
           file="src/models/lda/fit_sparse.cpp",
           find="const double denom = static_cast<double>(docs[d].size()) + m.alpha_sum;",
           replace="const double denom = static_cast<double>(docs[d].size() + 1) + m.alpha_sum;",
           suites="LdaJoint.Theta*"),
]
