"""Mutants of KeyATM's samplers: the token kernel (src/models/keyatm/keyatm_sweep.cpp) the base,
covariate and dynamic fits sweep with, the alpha slice sampler (alpha_slice.cpp), the dynamic
form's regime moves (keyatm_dynamic.cpp) and the token weights they run on (keyatm_state.cpp)."""

from mutant import Mutant

SWEEP = "src/models/keyatm/keyatm_sweep.cpp"
SLICE = "src/models/keyatm/alpha_slice.cpp"
DYNAMIC = "src/models/keyatm/keyatm_dynamic.cpp"
SUITES = "KeyAtmJoint.*"

MUTANTS = [
    # The token kernel.
    Mutant(sampler="KeyATM sweep", fault="own topic total kept in the cached denominators", file=SWEEP,
           find="    counts_.topic_totals[k] -= c;\n  }\n  refresh_topic(k);\n}",
           replace="    counts_.topic_totals[k] -= c;\n  }\n}",
           suites=SUITES),
    Mutant(sampler="KeyATM sweep", fault="own document count kept in the document factor", file=SWEEP,
           find="  doc_counts_[k] -= c;\n  scratch_.docf[k] = doc_counts_[k] + alpha_row_[k];",
           replace="  scratch_.docf[k] = doc_counts_[k] + alpha_row_[k];\n  doc_counts_[k] -= c;",
           suites=SUITES),
    Mutant(sampler="KeyATM sweep", fault="own word count kept in the word factor", file=SWEEP,
           find="    counts_.word_topic[static_cast<std::size_t>(w) * num_topics_ + k] -= c;\n    counts_.topic_totals[k] -= c;",
           replace="    counts_.topic_totals[k] -= c;",
           suites=SUITES),
    Mutant(sampler="KeyATM sweep", fault="own keyword count kept in the keyword factor", file=SWEEP,
           find="    counts_.keyword_counts[slot_cell(w, k, \"old s=1 but w not a keyword\")] -= c;\n",
           replace="    (void)slot_cell(w, k, \"old s=1 but w not a keyword\");\n",
           suites=SUITES),
    Mutant(sampler="KeyATM sweep", fault="keyword list one longer in the keyword prior mass", file=SWEEP,
           find="scratch_.keyword_prior[k] = static_cast<double>(s.keyword_list_sizes[k]) * beta_keyword_;",
           replace="scratch_.keyword_prior[k] = static_cast<double>(s.keyword_list_sizes[k] + 1) * beta_keyword_;",
           suites=SUITES),
    Mutant(sampler="KeyATM sweep", fault="gamma2 doubled in the switch-0 factor", file=SWEEP,
           find="scratch_.switch0[k] = (gamma2_ + n_k) /",
           replace="scratch_.switch0[k] = (2.0 * gamma2_ + n_k) /",
           suites=SUITES),
    Mutant(sampler="KeyATM sweep", fault="switch-1 factor without the keyword total in its numerator", file=SWEEP,
           find="scratch_.odd[i] = ((m_k + gamma1_) / (m_k + (n_k + gamma_sum_))) *",
           replace="scratch_.odd[i] = ((gamma1_) / (m_k + (n_k + gamma_sum_))) *",
           suites=SUITES),
    Mutant(sampler="KeyATM sweep", fault="token added back with weight 1", file=SWEEP,
           find="void KeyAtmTokenKernel::add(std::uint32_t w, std::uint32_t bucket) {\n"
                "  const std::uint32_t k = KeyAtmAssignments::topic_of(bucket);\n  const double c = weights_[w];",
           replace="void KeyAtmTokenKernel::add(std::uint32_t w, std::uint32_t bucket) {\n"
                   "  const std::uint32_t k = KeyAtmAssignments::topic_of(bucket);\n  const double c = 1.0;",
           suites=SUITES),
    # The alpha slice sampler.
    Mutant(sampler="KeyATM alpha slice", fault="Jacobian of y = x / (1 + x) taken once", file=SLICE,
           find="      if (f - 2.0 * std::log(1.0 - y) > level) {",
           replace="      if (f - std::log(1.0 - y) > level) {",
           suites=SUITES),
    Mutant(sampler="KeyATM alpha slice", fault="Gamma prior's shape one higher", file=SLICE,
           find="+ (a - 1.0) * std::log(x)) - x / b;",
           replace="+ a * std::log(x)) - x / b;",
           suites=SUITES),
    Mutant(sampler="KeyATM alpha slice", fault="document lengths' alpha sum without the token scale", file=SLICE,
           find="const double docs = rising_log_sum(data.lengths, a_sum * s);",
           replace="const double docs = rising_log_sum(data.lengths, a_sum);",
           suites=SUITES),
    Mutant(sampler="KeyATM alpha slice", fault="shrinking keeps the bound on the wrong side", file=SLICE,
           find="      if (y > y0) {\n        hi = y;\n      } else if (y < y0) {\n        lo = y;",
           replace="      if (y > y0) {\n        lo = y0;\n      } else if (y < y0) {\n        lo = y;",
           suites=SUITES),
    # The dynamic form's regime moves.
    Mutant(sampler="KeyATM dynamic", fault="stay probability from Beta(n_s + 1, 2)", file=DYNAMIC,
           find="const double g1 = sample_gamma_pcg(static_cast<double>(r.state_segments[st]), rng);",
           replace="const double g1 = sample_gamma_pcg(static_cast<double>(r.state_segments[st] + 1), rng);",
           suites=SUITES),
    Mutant(sampler="KeyATM dynamic", fault="forward filter weighs the previous segment", file=DYNAMIC,
           find="g[s] = v > 0.0 ? std::log(v) + segment_ll(t, s) : kNegInf;",
           replace="g[s] = v > 0.0 ? std::log(v) + segment_ll(t - 1, s) : kNegInf;",
           suites=SUITES),
    Mutant(sampler="KeyATM dynamic", fault="backward draw without the transition into the successor", file=DYNAMIC,
           find="for (std::size_t r = 0; r < S; ++r) total += (w[r] = f.forward(t, r) * transition(r, next));",
           replace="for (std::size_t r = 0; r < S; ++r) total += (w[r] = f.forward(t, r) * (transition(r, next) > 0.0));",
           suites=SUITES),
    Mutant(sampler="KeyATM dynamic", fault="path weighs the weighted counts against alpha (the fault this suite found)",
           file=DYNAMIC,
           find="      token_lengths[d] = static_cast<double>(doc.size());\n"
                "      for (std::uint32_t bucket : doc) token_counts(d, KeyAtmAssignments::topic_of(bucket)) += 1.0;\n"
                "    }\n    for (std::size_t st = 0; st < S; ++st)\n"
                "      for (std::size_t k = 0; k < K; ++k) token_alpha(st, k) = r.state_alpha(st, k) * token_scale;",
           replace="      token_lengths[d] = static_cast<double>(doc.size()) / token_scale;\n"
                   "      for (std::uint32_t bucket : doc) token_counts(d, KeyAtmAssignments::topic_of(bucket)) += 1.0 / token_scale;\n"
                   "    }\n    for (std::size_t st = 0; st < S; ++st)\n"
                   "      for (std::size_t k = 0; k < K; ++k) token_alpha(st, k) = r.state_alpha(st, k);",
           suites=SUITES),
    # The theta draws.
    Mutant(sampler="KeyATM theta draws", fault="alpha sum of a symmetric prior (K a_0)", file="src/models/keyatm/keyatm_measures.cpp",
           find="    const double denom = n_sum + a_sum;",
           replace="    const double denom = n_sum + static_cast<double>(K) * a[0];",
           suites="KeyAtmJoint.ThetaDraws*"),
]
