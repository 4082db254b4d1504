"""Mutants of the collapsed-Gibbs kit (src/models/gibbs/): the sparse kernel (LDA's and DMR's
sparse sweeps), WarpLDA (LDA's, DMR's and SeededLDA's warp fits), the fold-in sampler of the
transforms, and the document-topic means the warp and lightlda fits keep as theta draws."""

from mutant import Mutant

SPARSE = "src/models/gibbs/gibbs_sparse.cpp"
WARP = "src/models/gibbs/warp.cpp"
FOLD_IN = "src/models/gibbs/fold_in.cpp"

# The sparse kernel: what LdaJoint's and DmrJoint's sparse cases must each see.
_OWN_TOTAL = dict(
    fault="own topic total kept in the denominator", file=SPARSE,
    find="--totals[t];\n    {\n      const double denom = static_cast<double>(totals[t]) + beta_sum;",
    replace="--totals[t];\n    {\n      const double denom = static_cast<double>(totals[t] + 1) + beta_sum;")
_OWN_DOC = dict(
    fault="own document count kept in the topic-word coefficient", file=SPARSE,
    find="      coef[t] = (alpha[t] + ndt) / denom;",
    replace="      coef[t] = (alpha[t] + ndt + 1.0) / denom;")
_DOC_TERM = dict(
    fault="own document count kept in the document bucket", file=SPARSE,
    find="      const double term = ndt * beta / denom;",
    replace="      const double term = (ndt + 1.0) * beta / denom;")
_SMOOTHING = dict(
    fault="smoothing bucket's prior doubled at the sweep's start", file=SPARSE,
    find="    s.smooth_term[t] = p.beta * p.alpha[t] / denom;",
    replace="    s.smooth_term[t] = 2.0 * p.beta * p.alpha[t] / denom;")
_NEW_COEF = dict(
    fault="new topic's coefficient not refreshed", file=SPARSE,
    find="      coef[k_new] = (alpha[k_new] + ndk) / denom;",
    replace="      coef[k_new] = coef[k_new] + 0.0 * ndk / denom;")

# WarpLDA's steps: each acceptance with the token's own count kept, a prior doubled, a proposal
# that does not match its acceptance, a count not refreshed.
_DOC_TOTAL = dict(
    fault="document-step acceptance with n_cur for n_cur - 1", file=WARP,
    find="(static_cast<double>(nk[cur] - 1) + beta_bar(cur))",
    replace="(static_cast<double>(nk[cur]) + beta_bar(cur))")
_DOC_OWN = dict(
    fault="document-step acceptance keeps the own document count", file=WARP,
    find="(static_cast<double>(hist[cur] - 1) + a[cur])",
    replace="(static_cast<double>(hist[cur]) + a[cur])")

MUTANTS = [
    Mutant(sampler="LDA sparse", suites="LdaJoint.Sparse*", **_OWN_TOTAL),
    Mutant(sampler="DMR sparse", suites="DmrJoint.Sparse*", **_OWN_TOTAL),
    Mutant(sampler="LDA sparse", suites="LdaJoint.Sparse*", **_OWN_DOC),
    Mutant(sampler="DMR sparse", suites="DmrJoint.Sparse*", **_OWN_DOC),
    Mutant(sampler="LDA sparse", suites="LdaJoint.Sparse*", **_DOC_TERM),
    Mutant(sampler="LDA sparse", suites="LdaJoint.Sparse*", **_SMOOTHING),
    Mutant(sampler="LDA sparse", suites="LdaJoint.Sparse*", **_NEW_COEF),
    Mutant(sampler="DMR sparse", suites="DmrJoint.Sparse*", **_NEW_COEF),

    Mutant(sampler="LDA warp", suites="LdaJoint.Warp*", **_DOC_TOTAL),
    Mutant(sampler="DMR warp", suites="DmrJoint.Warp*", **_DOC_TOTAL),
    Mutant(sampler="SeededLDA warp", suites="SeededLdaJoint.Warp*", **_DOC_TOTAL),
    Mutant(sampler="LDA warp", suites="LdaJoint.Warp*", **_DOC_OWN),
    Mutant(sampler="DMR warp", suites="DmrJoint.Warp*", **_DOC_OWN),
    Mutant(sampler="LDA warp", fault="word-step acceptance keeps the own word count", file=WARP,
           find="(static_cast<double>(hist[cur] - 1) + s.beta)",
           replace="(static_cast<double>(hist[cur]) + s.beta)",
           suites="LdaJoint.Warp*"),
    Mutant(sampler="LDA warp", fault="word-step acceptance keeps the own topic total", file=WARP,
           find="(static_cast<double>(nk[cur] - 1) + s.beta_sum)",
           replace="(static_cast<double>(nk[cur]) + s.beta_sum)",
           suites="LdaJoint.Warp*"),
    Mutant(sampler="LDA warp", fault="document-step acceptance with the prior doubled", file=WARP,
           find="(static_cast<double>(hist[t]) + a[t])",
           replace="(static_cast<double>(hist[t]) + 2.0 * a[t])",
           suites="LdaJoint.Warp*"),
    Mutant(sampler="LDA warp", fault="word proposal mixes in V beta for K beta", file=WARP,
           find="    if (tw > u * (kbeta + tw))",
           replace="    if (tw > u * (s.beta_sum + tw))",
           suites="LdaJoint.Warp*"),
    Mutant(sampler="LDA warp", fault="topic totals not recounted between the phases", file=WARP,
           find="  warp_recount(s);\n\n  // Word phase.",
           replace="\n  // Word phase.",
           suites="LdaJoint.Warp*"),
    Mutant(sampler="LDA warp", fault="topic totals not recounted after the word phase", file=WARP,
           find="    for (std::size_t j = begin; j < end; ++j) warp_word_step(s, w, j, hist.data(), extra, rng);\n  }\n  warp_recount(s);",
           replace="    for (std::size_t j = begin; j < end; ++j) warp_word_step(s, w, j, hist.data(), extra, rng);\n  }",
           suites="LdaJoint.Warp*"),
    Mutant(sampler="LDA warp", fault="document histogram not reset between documents", file=WARP,
           find="    std::fill(hist.begin(), hist.end(), 0);\n    for (std::size_t i = begin; i < end; ++i) ++hist[z[i]];",
           replace="    for (std::size_t i = begin; i < end; ++i) ++hist[z[i]];",
           suites="LdaJoint.Warp*"),
    Mutant(sampler="DMR warp", fault="document's prior alias table not rebuilt per document", file=WARP,
           find="      build_alias_into(row, doc_prob.data(), doc_alias.data(), scratch);",
           replace="      if (d == 0) build_alias_into(row, doc_prob.data(), doc_alias.data(), scratch);",
           suites="DmrJoint.Warp*"),
    Mutant(sampler="DMR warp", fault="document proposal mixes with the shared prior's sum", file=WARP,
           find="      for (double x : row) prior.alpha_sum += x;",
           replace="      prior.alpha_sum = s.alpha_sum;",
           suites="DmrJoint.Warp*"),
    Mutant(sampler="SeededLDA warp", fault="seeded word-step acceptance keeps the own word count", file=WARP,
           find="(static_cast<double>(hist[cur] - 1) + seeded_beta(sp, wid, cur, s.beta))",
           replace="(static_cast<double>(hist[cur]) + seeded_beta(sp, wid, cur, s.beta))",
           suites="SeededLdaJoint.Warp*"),
    Mutant(sampler="SeededLDA warp", fault="seeded word-step acceptance keeps the own topic total", file=WARP,
           find="(static_cast<double>(nk[cur] - 1) + sp.topic_beta_sum[cur])",
           replace="(static_cast<double>(nk[cur]) + sp.topic_beta_sum[cur])",
           suites="SeededLdaJoint.Warp*"),
    Mutant(sampler="SeededLDA warp", fault="seeded word proposal never draws a seeded topic", file=WARP,
           find="  else if (kbeta > x - tw || listed.empty())",
           replace="  else if (kbeta + extra > x - tw || listed.empty())",
           suites="SeededLdaJoint.Warp*"),
    Mutant(sampler="SeededLDA warp", fault="seed pseudo-count doubled in the acceptance", file=WARP,
           find="return beta + sp.word_extra[w][static_cast<std::size_t>(it - topics.begin())];",
           replace="return beta + 2.0 * sp.word_extra[w][static_cast<std::size_t>(it - topics.begin())];",
           suites="SeededLdaJoint.Warp*"),

    Mutant(sampler="fold-in", fault="own topic count kept in the weight", file=FOLD_IN,
           find="      p[k] = (counts[k] + alpha[k]) * phi[k];",
           replace="      p[k] = (counts[k] + (k == z[i] ? 1 : 0) + alpha[k]) * phi[k];",
           suites="FoldInJoint.*"),
    Mutant(sampler="fold-in", fault="prior doubled", file=FOLD_IN,
           find="      p[k] = (counts[k] + alpha[k]) * phi[k];",
           replace="      p[k] = (counts[k] + 2.0 * alpha[k]) * phi[k];",
           suites="FoldInJoint.*"),
    Mutant(sampler="fold-in", fault="word's factor dropped", file=FOLD_IN,
           find="      p[k] = (counts[k] + alpha[k]) * phi[k];",
           replace="      p[k] = (counts[k] + alpha[k]) * (phi[k] > 0.0 ? 1.0 : 0.0);",
           suites="FoldInJoint.*"),
    Mutant(sampler="fold-in", fault="token's topic not written back", file=FOLD_IN,
           find="    z[i] = static_cast<std::uint32_t>(chosen);\n    ++counts[chosen];",
           replace="    ++counts[chosen];",
           suites="FoldInJoint.*"),

    Mutant(sampler="LDA theta draws", fault="warp and lightlda fits' draw with the prior doubled",
           file="src/models/gibbs/mh_priors.hpp",
           find="out[t] += (static_cast<double>(hist[t]) + s.alpha[t]) / denom;",
           replace="out[t] += (static_cast<double>(hist[t]) + 2.0 * s.alpha[t]) / denom;",
           suites="LdaJoint.Theta*"),
]
