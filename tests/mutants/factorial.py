"""Mutants of FactorialLDA's token sweeps (src/models/factorial/flda_fit.cpp), the E-step of its
Monte Carlo EM: whole tuples (flda_block_sweep) and factor by factor (flda_factor_sweep)."""

from mutant import Mutant

FLDA = "src/models/factorial/flda_fit.cpp"

# The block sweep's weights of one token, after its removal.
BLOCK_WEIGHTS = """      remove_token(s, d, w, s.assignments[d][i]);
      double total = 0.0;
      for (std::uint64_t x = 0; x < t; ++x) {
        wts[x] = s.compatible(d, x) ? s.conditional(d, x, w) : 0.0;
        total += wts[x];
      }
"""


def block_weights_with(count):
    """The block sweep's weights with the token's own `count` entry put back while they are taken."""
    return BLOCK_WEIGHTS.replace("      double total = 0.0;\n", f"      ++{count};\n      double total = 0.0;\n").replace(
        "        total += wts[x];\n      }\n", f"        total += wts[x];\n      }}\n      --{count};\n")


# The factor sweep's draws of one token, from its removal to its return.
FACTOR_DRAWS = """      remove_token(s, d, w, old);
      std::uint64_t index = old;
      for (std::size_t k = 0; k < kf; ++k) comp[k] = s.layout.component(old, k);
      for (std::size_t k = 0; k < kf; ++k) {
        const std::uint64_t stride = s.layout.strides[k];
        const std::uint64_t base = index - comp[k] * stride;
        if (row && (*row)[k]) {
          comp[k] = *(*row)[k];
        } else {
          const std::uint64_t zk = s.layout.sizes[k];
          double total = 0.0;
          for (std::uint64_t e = 0; e < zk; ++e) {
            wts[e] = s.conditional(d, base + e * stride, w);
            total += wts[e];
          }
          comp[k] = flda_draw(std::span<const double>(wts.data(), zk), total, rng);
        }
        index = base + comp[k] * stride;
      }
      add_token(s, d, i, w, index);
"""


def factor_draws_with(count):
    """The factor sweep's draws with the token's own `count` entry put back while they are made."""
    return FACTOR_DRAWS.replace("      std::uint64_t index = old;\n", f"      ++{count};\n      std::uint64_t index = old;\n").replace(
        "      add_token(s, d, i, w, index);\n", f"      --{count};\n      add_token(s, d, i, w, index);\n")


MUTANTS = [
    Mutant(sampler="FactorialLDA block sweep", fault="own tuple total kept in the denominator",
           file=FLDA, find=BLOCK_WEIGHTS, replace=block_weights_with("s.tuple_counts[s.assignments[d][i]]"),
           suites="FactorialLdaJoint.*"),
    Mutant(sampler="FactorialLDA block sweep", fault="own document count kept",
           file=FLDA, find=BLOCK_WEIGHTS,
           replace=block_weights_with("s.doc_tuple_counts[d * t + s.assignments[d][i]]"),
           suites="FactorialLdaJoint.*"),
    Mutant(sampler="FactorialLDA block sweep", fault="own word count kept",
           file=FLDA, find=BLOCK_WEIGHTS,
           replace=block_weights_with("s.tuple_word_counts[s.assignments[d][i] * s.num_words + w]"),
           suites="FactorialLdaJoint.*"),
    Mutant(sampler="FactorialLDA factor sweep", fault="own tuple total kept in the denominator",
           file=FLDA, find=FACTOR_DRAWS, replace=factor_draws_with("s.tuple_counts[old]"),
           suites="FactorialLdaJoint.*"),
    Mutant(sampler="FactorialLDA factor sweep", fault="own document count kept",
           file=FLDA, find=FACTOR_DRAWS,
           replace=factor_draws_with("s.doc_tuple_counts[d * s.layout.num_tuples + old]"),
           suites="FactorialLdaJoint.*"),
    Mutant(sampler="FactorialLDA factor sweep", fault="each factor drawn given the others' old components",
           file=FLDA, find="""        index = base + comp[k] * stride;
      }
      add_token(s, d, i, w, index);
""",
           replace="""      }
      for (std::size_t k = 0; k < kf; ++k) index += (comp[k] - s.layout.component(index, k)) * s.layout.strides[k];
      add_token(s, d, i, w, index);
""",
           suites="FactorialLdaJoint.*"),
    Mutant(sampler="FactorialLDA sweeps", fault="tuple 0's word-prior sum in every denominator",
           file=FLDA, find="(static_cast<double>(tuple_counts[x]) + tuple_prior_sum[x]);",
           replace="(static_cast<double>(tuple_counts[x]) + tuple_prior_sum[0]);",
           suites="FactorialLdaJoint.*"),
    Mutant(sampler="FactorialLDA sweeps", fault="the document prior doubled",
           file=FLDA, find="(static_cast<double>(doc_tuple_counts[d * t + x]) + doc_tuple_prior(d, x)) /\n",
           replace="(static_cast<double>(doc_tuple_counts[d * t + x]) + 2.0 * doc_tuple_prior(d, x)) /\n",
           suites="FactorialLdaJoint.*"),
]
