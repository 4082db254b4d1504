// The defaults of the settings and fit-option records the keyword tables convert into, under
// each table's name ("LDA", "LDA.fit") and keyword: a value-initialised record of each, read
// member by member, for the test that ties every signature's defaults to the model records.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "models/corex_s3/corex.hpp"
#include "models/corex_s3/s3.hpp"
#include "models/ctm/ctm_state.hpp"
#include "models/detm/detm_fit.hpp"
#include "models/detm/detm_state.hpp"
#include "models/dmr/dmr_fit.hpp"
#include "models/dmr/dmr_state.hpp"
#include "models/dtm/dtm_state.hpp"
#include "models/etm/etm_state.hpp"
#include "models/factorial/flda_fit.hpp"
#include "models/factorial/flda_state.hpp"
#include "models/factorisation/records.hpp"
#include "models/fastopic/fastopic_state.hpp"
#include "models/gaussian/gaussian_state.hpp"
#include "models/hierarchical/hdp.hpp"
#include "models/hierarchical/hlda.hpp"
#include "models/hierarchical/pa.hpp"
#include "models/hierarchical/pt.hpp"
#include "models/ideal_point/ideal_point_fit.hpp"
#include "models/ideal_point/sentence_ideal_state.hpp"
#include "models/infoctm/infoctm_fit.hpp"
#include "models/keyatm/keyatm_options.hpp"
#include "models/keyatm/keyatm_record.hpp"
#include "models/labeled_lda/labeled_fit.hpp"
#include "models/lda/lda_fit.hpp"
#include "models/lda/lda_state.hpp"
#include "models/multiview/author_topic.hpp"
#include "models/multiview/csatm_fit.hpp"
#include "models/multiview/mglda_sampler.hpp"
#include "models/multiview/pltm.hpp"
#include "models/neural/prodlda_fit.hpp"
#include "models/online_lda/online_fit.hpp"
#include "models/sage/sage_fit.hpp"
#include "models/sage/sage_state.hpp"
#include "models/scholar/scholar_fit.hpp"
#include "models/seeded_lda/seeded_fit.hpp"
#include "models/short_text/btm.hpp"
#include "models/short_text/gsdmm_fit.hpp"
#include "models/short_text/topical_ngrams_state.hpp"
#include "models/short_text/topics_over_time.hpp"
#include "models/sts/sts_state.hpp"
#include "models/supervised/disc_lda.hpp"
#include "models/supervised/rtm.hpp"
#include "models/supervised/slda_fit.hpp"
#include "models/supervised/slda_state.hpp"
#include "models/tensor_lda/tensor_fit.hpp"
#include "models/text_scaling/party_embeddings_state.hpp"
#include "models/text_scaling/scaling_state.hpp"
#include "models/text_scaling/tbip_state.hpp"

namespace merova::testkit {

namespace nb = nanobind;

// The Python value of a record member: None for an empty optional, a list for a vector.
template <class T>
nb::object record_value(const T& v);
// The value inside goes back through record_value, so an optional vector of doubles is unwrapped
// here, becomes a list in the overload below and ends as Python floats. Both overloads have to
// stay above the definition of record_value: argument-dependent lookup on a std type searches
// namespace std and not this one, so an overload declared later would not be found. The
// declaration of record_value above them is needed for the same reason.
template <class T>
nb::object record_value_of(const std::optional<T>& v) {
  // The test is on whether there is a value, not on the value itself, so an optional holding zero
  // gives 0 or 0.0 and only an empty one gives None.
  return v ? record_value(*v) : nb::none();
}
// Each element picks its own conversion, so nesting works without further code: {{1, 2}, {3}}
// gives [[1, 2], [3]], and a vector of optionals gives a list with None in the empty places.
template <class T>
nb::object record_value_of(const std::vector<T>& v) {
  // A vector without elements leaves this list as it is, so it reads as [] and not as None. A
  // keyword whose default is None needs an optional member behind it.
  nb::list out;
  // The order of the elements is kept. Binding to const T& also works for a vector<bool>, whose
  // const iterator yields plain bools: each is held as a temporary for one turn of the loop and
  // becomes a Python bool.
  for (const T& x : v) out.append(record_value(x));
  return out;
}
// The member's type alone picks the branch, at compile time, and the branches not taken are
// discarded, so nb::float_ is never asked to accept a string. A type with no branch here and no
// record_value_of overload, such as an enumeration, stops the build; a setting of that kind has to
// be turned into a name by hand, as record_defaults() in testkit.cpp does for the samplers.
template <class T>
nb::object record_value(const T& v) {
  // Has to come before the integral test. std::is_integral_v<bool> is true, so in the other order
  // a default of true would reach Python as 1, and since True == 1 holds in Python a comparison by
  // equality would not notice.
  if constexpr (std::is_same_v<T, bool>) {
    return nb::bool_(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Takes float and double alike. A Python float is a double, so a float member is widened: 0.1f
    // would read as 0.10000000149011612 and would not equal a default written as 0.1 in a
    // signature.
    return nb::float_(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Signed and unsigned members of different widths all end as the same Python int, so the test
    // sees the number and not the C++ type. A char would land here too and read as its code.
    return nb::int_(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The length is passed along with the pointer, so the text does not stop at an embedded null
    // character.
    return nb::str(v.c_str(), v.size());
  } else {
    // Optionals and vectors go out to the overloads above, which come back with a type one layer
    // thinner. The recursion therefore ends during compilation, once a scalar or a string is left.
    return record_value_of(v);
  }
}

// Returns a dict of dicts, table name first and keyword second, so a value is read as
// ["LDA.fit"]["iters"]. The keywords are string literals and the values come from C++ members:
// renaming a member stops the build, while a wrong keyword compiles and shows only when the dict
// is compared with the signatures. Python objects are created from start to end, so the caller
// must hold the interpreter lock.
inline nb::dict record_defaults_of_every_table() {
  // The blocks follow the byte order of the table names, in which capitals come before small
  // letters: CTM precedes CombinedTM because T is 84 and o is 111. The dict keeps this order of
  // insertion. No name occurs twice; a second block under the same name would replace the first
  // without a message.
  nb::dict out;
  {
    // The empty braces matter: a member with an initialiser takes it, and in a record without a
    // constructor of its own a scalar that has none reads as zero instead of an indeterminate
    // value. Each block is a scope of its own, so r and d start afresh and a line cannot read the
    // previous table's record by mistake.
    const AuthorTopicSettings r{};
    nb::dict d;
    // The keyword stands on the left and the member on the right. The two names agree throughout
    // this function except in three places: lambda_ of CSATM, num_topics of GSDMM and num_sub of
    // PA.
    d["num_topics"] = record_value(r.num_topics);
    d["beta"] = record_value(r.beta);
    d["seed"] = record_value(r.seed);
    // The outer dict takes a reference to d and not a copy, so the inner dict outlives this scope,
    // and a key written to d after this line would still appear in the result.
    out["AuthorTopic"] = d;
  }
  {
    const BtmOptions r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    // BTM keeps iters among its settings and has no "BTM.fit" entry in this dict. DiscLDA,
    // PolylingualLDA, SemanticSignalSeparation and TBIP are read in the same way.
    d["iters"] = record_value(r.iters);
    d["window"] = record_value(r.window);
    d["background"] = record_value(r.background);
    d["seed"] = record_value(r.seed);
    d["num_threads"] = record_value(r.num_threads);
    out["BTM"] = d;
  }
  {
    const CsatmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    // lambda is a reserved word in Python and cannot be written as a keyword argument, hence the
    // trailing underscore on the left. C++ has no such limit, so the member is plain lambda.
    d["lambda_"] = record_value(r.lambda);
    d["seed"] = record_value(r.seed);
    out["CSATM"] = d;
  }
  {
    // STM further down reads the same four members of the same record, so a default changed in
    // CtmSettings moves both tables at once.
    const CtmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["sigma_shrink"] = record_value(r.sigma_shrink);
    d["seed"] = record_value(r.seed);
    d["variational"] = record_value(r.variational);
    out["CTM"] = d;
  }
  {
    // CombinedTM, ProdLDA and ZeroShotTM are all read from ProdldaSettings, two members each.
    // record_defaults() in testkit.cpp then puts a fuller dict, with hidden_size, dropout and
    // others, in the place of all three, so Python callers of that function do not get these short
    // entries.
    const ProdldaSettings r{};
    nb::dict d;
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["CombinedTM"] = d;
  }
  {
    const CorExSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["anchor_strength"] = record_value(r.anchor_strength);
    d["count"] = record_value(r.count);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed_match"] = record_value(r.seed_match);
    d["case_insensitive"] = record_value(r.case_insensitive);
    d["seed"] = record_value(r.seed);
    out["CorEx"] = d;
  }
  {
    const DetmSettings r{};
    nb::dict d;
    // This key is in the result of this function but not in that of record_defaults(), which
    // replaces the whole DETM entry with one that leaves num_topics out. The same happens to
    // num_topics of ETM.
    d["num_topics"] = record_value(r.num_topics);
    d["delta"] = record_value(r.delta);
    d["hidden_size"] = record_value(r.hidden_size);
    d["eta_hidden_size"] = record_value(r.eta_hidden_size);
    d["eta_nlayers"] = record_value(r.eta_nlayers);
    d["batch_size"] = record_value(r.batch_size);
    d["lr"] = record_value(r.lr);
    d["wdecay"] = record_value(r.wdecay);
    // An optional member: it reads as None without a value and as the plain number with one.
    d["grad_clip"] = record_value(r.grad_clip);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["DETM"] = d;
  }
  {
    // Fit options get an entry of their own with the suffix ".fit", because a keyword can occur in
    // both signatures. DETM shows why: convergence_tol is in both of its records, and in one flat
    // dict the second value would overwrite the first.
    const DetmFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    // Optional here, while the member of the same name in DetmSettings is a plain number. The one
    // keyword can thus read None under "DETM.fit" and a number under "DETM".
    d["convergence_tol"] = record_value(r.convergence_tol);
    out["DETM.fit"] = d;
  }
  {
    const DmrSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["beta"] = record_value(r.beta);
    d["optimize_interval"] = record_value(r.optimize_interval);
    d["burn_in"] = record_value(r.burn_in);
    d["seed"] = record_value(r.seed);
    d["alpha"] = record_value(r.alpha);
    d["prior_variance"] = record_value(r.prior_variance);
    d["alpha_epsilon"] = record_value(r.alpha_epsilon);
    d["lbfgs_iters"] = record_value(r.lbfgs_iters);
    d["num_threads"] = record_value(r.num_threads);
    out["DMR"] = d;
  }
  {
    const DmrFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["num_samples"] = record_value(r.num_samples);
    d["sample_interval"] = record_value(r.sample_interval);
    d["keep_theta_draws"] = record_value(r.keep_theta_draws);
    d["num_theta_draws"] = record_value(r.num_theta_draws);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["check_every"] = record_value(r.check_every);
    out["DMR.fit"] = d;
  }
  {
    const DtmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["chain_variance"] = record_value(r.chain_variance);
    d["obs_variance"] = record_value(r.obs_variance);
    d["seed"] = record_value(r.seed);
    out["DTM"] = d;
  }
  {
    const DiscLdaSettings r{};
    nb::dict d;
    d["k_class"] = record_value(r.k_class);
    d["k_shared"] = record_value(r.k_shared);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["iters"] = record_value(r.iters);
    d["infer_sweeps"] = record_value(r.infer_sweeps);
    d["seed"] = record_value(r.seed);
    out["DiscLDA"] = d;
  }
  {
    const EtmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    // Held as text in the record, so the value goes to Python as it is and needs no function that
    // turns an enumeration into a name.
    d["inference"] = record_value(r.inference);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["sigma_shrink"] = record_value(r.sigma_shrink);
    d["prior_variance"] = record_value(r.prior_variance);
    d["max_inner"] = record_value(r.max_inner);
    d["hidden_size"] = record_value(r.hidden_size);
    d["batch_size"] = record_value(r.batch_size);
    d["lr"] = record_value(r.lr);
    d["wdecay"] = record_value(r.wdecay);
    d["seed"] = record_value(r.seed);
    out["ETM"] = d;
  }
  {
    const FastopicSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["lr"] = record_value(r.lr);
    d["dt_alpha"] = record_value(r.dt_alpha);
    d["tw_alpha"] = record_value(r.tw_alpha);
    d["theta_temp"] = record_value(r.theta_temp);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["sinkhorn_iters"] = record_value(r.sinkhorn_iters);
    d["sinkhorn_tol"] = record_value(r.sinkhorn_tol);
    d["seed"] = record_value(r.seed);
    out["FASTopic"] = d;
  }
  {
    const FldaSettings r{};
    nb::dict d;
    d["factor_sizes"] = record_value(r.factor_sizes);
    d["sigma_alpha"] = record_value(r.sigma_alpha);
    d["delta0"] = record_value(r.delta0);
    d["alpha_bias_init"] = record_value(r.alpha_bias_init);
    d["step_alpha_doc"] = record_value(r.step_alpha_doc);
    d["step_alpha_bias"] = record_value(r.step_alpha_bias);
    d["step_omega"] = record_value(r.step_omega);
    d["step_omega_bias"] = record_value(r.step_omega_bias);
    d["step_beta"] = record_value(r.step_beta);
    d["block_freq"] = record_value(r.block_freq);
    d["word_priors"] = record_value(r.word_priors);
    d["seed"] = record_value(r.seed);
    out["FactorialLDA"] = d;
  }
  {
    const FldaFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["samples"] = record_value(r.samples);
    d["eval_every"] = record_value(r.eval_every);
    out["FactorialLDA.fit"] = d;
  }
  {
    const GsdmmSettings r{};
    nb::dict d;
    // The record calls this member max_topics, while the Python keyword is num_topics. The left
    // side has to follow the signature, since values are looked up by keyword; with max_topics
    // there, num_topics would have no value to be compared with.
    d["num_topics"] = record_value(r.max_topics);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["seed"] = record_value(r.seed);
    out["GSDMM"] = d;
  }
  {
    const GsdmmFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["verbose"] = record_value(r.verbose);
    out["GSDMM.fit"] = d;
  }
  {
    const GaussianSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["kappa"] = record_value(r.kappa);
    d["nu"] = record_value(r.nu);
    d["psi_scale"] = record_value(r.psi_scale);
    d["init"] = record_value(r.init);
    d["seed"] = record_value(r.seed);
    out["GaussianLDA"] = d;
  }
  {
    const GuidedNmfSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["guidance"] = record_value(r.guidance);
    d["seed_weight"] = record_value(r.seed_weight);
    d["init"] = record_value(r.init);
    d["convergence_tol"] = record_value(r.convergence_tol);
    // seed_match and case_insensitive also occur under CorEx and SeededLDA, but each of the three
    // tables has a record of its own. Their defaults are therefore independent, and changing one
    // leaves the other two as they were.
    d["seed_match"] = record_value(r.seed_match);
    d["case_insensitive"] = record_value(r.case_insensitive);
    d["seed"] = record_value(r.seed);
    out["GuidedNMF"] = d;
  }
  {
    // record_defaults() writes HDP and "HDP.fit" again under the same keywords as here. Its dicts
    // replace these whole, so a setting added only here would be lost from what Python sees.
    const HdpSettings r{};
    nb::dict d;
    d["alpha"] = record_value(r.alpha);
    d["gamma"] = record_value(r.gamma);
    d["beta"] = record_value(r.beta);
    d["seed"] = record_value(r.seed);
    d["resample_conc"] = record_value(r.resample_conc);
    d["concentration_max"] = record_value(r.concentration_max);
    out["HDP"] = d;
  }
  {
    const HdpFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["progress_interval"] = record_value(r.progress_interval);
    d["keep_theta_draws"] = record_value(r.keep_theta_draws);
    d["num_theta_draws"] = record_value(r.num_theta_draws);
    out["HDP.fit"] = d;
  }
  {
    const HldaSettings r{};
    nb::dict d;
    d["depth"] = record_value(r.depth);
    d["gamma"] = record_value(r.gamma);
    d["beta"] = record_value(r.beta);
    d["level_prior"] = record_value(r.level_prior);
    d["gem_mean"] = record_value(r.gem_mean);
    d["gem_scale"] = record_value(r.gem_scale);
    d["seed"] = record_value(r.seed);
    out["HLDA"] = d;
  }
  {
    const SentenceIdealSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["num_dims"] = record_value(r.num_dims);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["x_prior_variance"] = record_value(r.x_prior_variance);
    d["seed"] = record_value(r.seed);
    out["IdealPointSentenceTM"] = d;
  }
  {
    const IdealPointSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["num_dims"] = record_value(r.num_dims);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["sigma_shrink"] = record_value(r.sigma_shrink);
    d["prior_variance"] = record_value(r.prior_variance);
    d["w_prior_variance"] = record_value(r.w_prior_variance);
    d["x_prior_variance"] = record_value(r.x_prior_variance);
    d["max_inner"] = record_value(r.max_inner);
    d["min_count"] = record_value(r.min_count);
    d["seed"] = record_value(r.seed);
    out["IdealPointTM"] = d;
  }
  {
    const InfoctmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["mi_weight"] = record_value(r.mi_weight);
    d["mi_temperature"] = record_value(r.mi_temperature);
    d["pos_threshold"] = record_value(r.pos_threshold);
    d["hidden_size"] = record_value(r.hidden_size);
    d["dropout"] = record_value(r.dropout);
    d["lr"] = record_value(r.lr);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["InfoCTM"] = d;
  }
  {
    const KeyAtmSettings r{};
    nb::dict d;
    d["beta"] = record_value(r.beta);
    d["beta_keyword"] = record_value(r.beta_keyword);
    d["gamma1"] = record_value(r.gamma1);
    d["gamma2"] = record_value(r.gamma2);
    d["seed"] = record_value(r.seed);
    d["estimate_alpha"] = record_value(r.estimate_alpha);
    d["num_threads"] = record_value(r.num_threads);
    out["KeyATM"] = d;
  }
  {
    const KeyAtmFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    // KeyATM has optimize_interval and burn_in among its fit options, whereas DMR, LDA and SAGE
    // have them among their settings. A keyword must therefore be looked up under the exact table
    // name, with or without ".fit".
    d["optimize_interval"] = record_value(r.optimize_interval);
    d["burn_in"] = record_value(r.burn_in);
    d["prior_variance"] = record_value(r.prior_variance);
    d["lbfgs_iters"] = record_value(r.lbfgs_iters);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["turbo_alpha_stride"] = record_value(r.turbo_alpha_stride);
    out["KeyATM.fit"] = d;
  }
  {
    const KeyNmfSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["top_n"] = record_value(r.top_n);
    d["metric"] = record_value(r.metric);
    d["seed"] = record_value(r.seed);
    out["KeyNMF"] = d;
  }
  {
    // Two keywords of LDA are absent because no plain member carries them: sampler needs its value
    // turned into a name, and init is kept as the flag use_spectral_init. record_defaults()
    // replaces this entry with one that has both.
    const LdaSettings r{};
    nb::dict d;
    // An optional member, so a record that sets no sum reads as None, which is a different default
    // from 0.0.
    d["alpha_sum"] = record_value(r.alpha_sum);
    d["beta"] = record_value(r.beta);
    d["optimize_interval"] = record_value(r.optimize_interval);
    d["burn_in"] = record_value(r.burn_in);
    d["seed"] = record_value(r.seed);
    d["num_threads"] = record_value(r.num_threads);
    d["mh_steps"] = record_value(r.mh_steps);
    d["use_symmetric_alpha"] = record_value(r.use_symmetric_alpha);
    out["LDA"] = d;
  }
  {
    const LdaFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["num_samples"] = record_value(r.num_samples);
    d["sample_interval"] = record_value(r.sample_interval);
    d["progress_interval"] = record_value(r.progress_interval);
    d["keep_theta_draws"] = record_value(r.keep_theta_draws);
    d["num_theta_draws"] = record_value(r.num_theta_draws);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["check_every"] = record_value(r.check_every);
    d["turbo_merge_every"] = record_value(r.turbo_merge_every);
    out["LDA.fit"] = d;
  }
  {
    const LsaSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["seed"] = record_value(r.seed);
    out["LSA"] = d;
  }
  {
    // The sampler of this record is not read here, since record_value has no branch for it;
    // record_defaults() adds it by name.
    const LabeledSettings r{};
    nb::dict d;
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["seed"] = record_value(r.seed);
    d["num_threads"] = record_value(r.num_threads);
    out["LabeledLDA"] = d;
  }
  {
    const LabeledFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["num_samples"] = record_value(r.num_samples);
    d["sample_interval"] = record_value(r.sample_interval);
    d["progress_interval"] = record_value(r.progress_interval);
    d["keep_theta_draws"] = record_value(r.keep_theta_draws);
    d["num_theta_draws"] = record_value(r.num_theta_draws);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["check_every"] = record_value(r.check_every);
    out["LabeledLDA.fit"] = d;
  }
  {
    const MgLdaSettings r{};
    nb::dict d;
    d["num_global_topics"] = record_value(r.num_global_topics);
    d["num_local_topics"] = record_value(r.num_local_topics);
    d["window"] = record_value(r.window);
    d["alpha_global"] = record_value(r.alpha_global);
    d["alpha_local"] = record_value(r.alpha_local);
    d["alpha_mix_global"] = record_value(r.alpha_mix_global);
    d["alpha_mix_local"] = record_value(r.alpha_mix_local);
    d["beta_global"] = record_value(r.beta_global);
    d["beta_local"] = record_value(r.beta_local);
    d["gamma"] = record_value(r.gamma);
    d["seed"] = record_value(r.seed);
    out["MGLDA"] = d;
  }
  {
    const NmfSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["NMF"] = d;
  }
  {
    const OnlineLdaSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha_sum"] = record_value(r.alpha_sum);
    d["total_docs"] = record_value(r.total_docs);
    d["seed"] = record_value(r.seed);
    out["OnlineLDA"] = d;
  }
  {
    const OnlineFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["convergence_tol"] = record_value(r.convergence_tol);
    out["OnlineLDA.fit"] = d;
  }
  {
    const PaSettings r{};
    nb::dict d;
    d["num_super"] = record_value(r.num_super);
    // The record has num_super beside a plain num_topics, and the second of these is what the
    // keyword num_sub sets. There is no member called num_sub to read.
    d["num_sub"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["seed"] = record_value(r.seed);
    d["num_threads"] = record_value(r.num_threads);
    out["PA"] = d;
  }
  {
    const PtSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["num_pseudo"] = record_value(r.num_pseudo);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["pseudo_doc_prior"] = record_value(r.pseudo_doc_prior);
    d["seed"] = record_value(r.seed);
    d["num_threads"] = record_value(r.num_threads);
    out["PT"] = d;
  }
  {
    const PartyEmbeddingsSettings r{};
    nb::dict d;
    d["num_dims"] = record_value(r.num_dims);
    d["vector_size"] = record_value(r.vector_size);
    d["window"] = record_value(r.window);
    d["min_count"] = record_value(r.min_count);
    d["negative"] = record_value(r.negative);
    d["sample"] = record_value(r.sample);
    d["learning_rate"] = record_value(r.learning_rate);
    d["seed"] = record_value(r.seed);
    out["PartyEmbeddings"] = d;
  }
  {
    const PltmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["iters"] = record_value(r.iters);
    d["optimize_alpha"] = record_value(r.optimize_alpha);
    d["optimize_interval"] = record_value(r.optimize_interval);
    d["optimize_burn_in"] = record_value(r.optimize_burn_in);
    d["seed"] = record_value(r.seed);
    out["PolylingualLDA"] = d;
  }
  {
    const ProdldaSettings r{};
    nb::dict d;
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["ProdLDA"] = d;
  }
  {
    const RtmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["inference"] = record_value(r.inference);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["rho"] = record_value(r.rho);
    d["negative_ratio"] = record_value(r.negative_ratio);
    d["ridge"] = record_value(r.ridge);
    d["seed"] = record_value(r.seed);
    out["RTM"] = d;
  }
  {
    // This type ends in Config where the other fit records end in Options, but it plays the same
    // part, and its entry carries the ".fit" suffix like theirs.
    const RtmFitConfig r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["e_sweeps"] = record_value(r.e_sweeps);
    d["e_inner"] = record_value(r.e_inner);
    out["RTM.fit"] = d;
  }
  {
    const SageSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["prior_variance"] = record_value(r.prior_variance);
    d["optimize_interval"] = record_value(r.optimize_interval);
    d["burn_in"] = record_value(r.burn_in);
    d["seed"] = record_value(r.seed);
    d["lbfgs_iters"] = record_value(r.lbfgs_iters);
    out["SAGE"] = d;
  }
  {
    const SageFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["num_samples"] = record_value(r.num_samples);
    d["sample_interval"] = record_value(r.sample_interval);
    d["progress_interval"] = record_value(r.progress_interval);
    d["keep_theta_draws"] = record_value(r.keep_theta_draws);
    d["num_theta_draws"] = record_value(r.num_theta_draws);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["check_every"] = record_value(r.check_every);
    out["SAGE.fit"] = d;
  }
  {
    // Same record and same members as CTM above. It is read again into a new dict instead of
    // storing the first one twice, so a change to one entry cannot show up in the other.
    const CtmSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["sigma_shrink"] = record_value(r.sigma_shrink);
    d["seed"] = record_value(r.seed);
    d["variational"] = record_value(r.variational);
    out["STM"] = d;
  }
  {
    const StsSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["seed"] = record_value(r.seed);
    out["STS"] = d;
  }
  {
    const ScholarSettings r{};
    nb::dict d;
    d["content_names"] = record_value(r.content_names);
    d["interactions"] = record_value(r.interactions);
    d["l2_prior_reg"] = record_value(r.l2_prior_reg);
    d["l1_content_reg"] = record_value(r.l1_content_reg);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["Scholar"] = d;
  }
  {
    // Everything but the sampler is read here. The complete entry, sampler name included, is the
    // one record_defaults() puts in its place.
    const SeededSettings r{};
    nb::dict d;
    d["residual"] = record_value(r.residual);
    d["alpha"] = record_value(r.alpha);
    d["beta"] = record_value(r.beta);
    d["weight"] = record_value(r.weight);
    d["seed"] = record_value(r.seed);
    d["seed_prior"] = record_value(r.seed_prior);
    d["seed_match"] = record_value(r.seed_match);
    d["case_insensitive"] = record_value(r.case_insensitive);
    d["num_threads"] = record_value(r.num_threads);
    out["SeededLDA"] = d;
  }
  {
    // The keyword doc_topic_prior is not among these, because its member goes by another name,
    // doc_alpha. record_defaults() adds it.
    const SeededFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["keep_theta_draws"] = record_value(r.keep_theta_draws);
    d["num_theta_draws"] = record_value(r.num_theta_draws);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["check_every"] = record_value(r.check_every);
    out["SeededLDA.fit"] = d;
  }
  {
    const S3Settings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["feature_importance"] = record_value(r.feature_importance);
    d["iters"] = record_value(r.iters);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["SemanticSignalSeparation"] = d;
  }
  {
    const SldaSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha"] = record_value(r.alpha);
    d["seed"] = record_value(r.seed);
    out["SupervisedLDA"] = d;
  }
  {
    const SldaFitOptions r{};
    nb::dict d;
    d["iters"] = record_value(r.iters);
    d["var_iters"] = record_value(r.var_iters);
    d["keep_theta_draws"] = record_value(r.keep_theta_draws);
    d["num_theta_draws"] = record_value(r.num_theta_draws);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["check_every"] = record_value(r.check_every);
    out["SupervisedLDA.fit"] = d;
  }
  {
    const TbipSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["a_gamma"] = record_value(r.a_gamma);
    d["b_gamma"] = record_value(r.b_gamma);
    d["iters"] = record_value(r.iters);
    d["batch_size"] = record_value(r.batch_size);
    d["learning_rate"] = record_value(r.learning_rate);
    d["min_count"] = record_value(r.min_count);
    d["seed"] = record_value(r.seed);
    out["TBIP"] = d;
  }
  {
    const TensorSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha_0"] = record_value(r.alpha_0);
    // TensorLDA has no plain iters: training and testing have a count each, and both belong to the
    // settings, so there is no ".fit" entry to look for.
    d["n_iter_train"] = record_value(r.n_iter_train);
    d["n_iter_test"] = record_value(r.n_iter_test);
    d["learning_rate"] = record_value(r.learning_rate);
    d["batch_size"] = record_value(r.batch_size);
    d["smoothing"] = record_value(r.smoothing);
    d["theta"] = record_value(r.theta);
    d["n_eigenvec"] = record_value(r.n_eigenvec);
    d["pca_batch_size"] = record_value(r.pca_batch_size);
    d["seed"] = record_value(r.seed);
    out["TensorLDA"] = d;
  }
  {
    const TopicalNGramsSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["alpha_sum"] = record_value(r.alpha_sum);
    d["beta"] = record_value(r.beta);
    d["gamma"] = record_value(r.gamma);
    d["delta1"] = record_value(r.delta1);
    d["delta2"] = record_value(r.delta2);
    d["seed"] = record_value(r.seed);
    out["TopicalNGrams"] = d;
  }
  {
    const TopicsOverTimeSettings r{};
    nb::dict d;
    d["num_topics"] = record_value(r.num_topics);
    d["beta"] = record_value(r.beta);
    d["seed"] = record_value(r.seed);
    out["TopicsOverTime"] = d;
  }
  {
    const WordfishSettings r{};
    nb::dict d;
    d["beta_prior_sd"] = record_value(r.beta_prior_sd);
    d["theta_prior_sd"] = record_value(r.theta_prior_sd);
    d["min_count"] = record_value(r.min_count);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["Wordfish"] = d;
  }
  {
    const WordshoalSettings r{};
    nb::dict d;
    d["theta_prior_sd"] = record_value(r.theta_prior_sd);
    d["loading_prior_sd"] = record_value(r.loading_prior_sd);
    d["intercept_prior_sd"] = record_value(r.intercept_prior_sd);
    d["tau_prior"] = record_value(r.tau_prior);
    d["min_count"] = record_value(r.min_count);
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["Wordshoal"] = d;
  }
  {
    // The last of the three tables on ProdldaSettings. Each of them builds its own record, so they
    // agree because the type is the same and not because they share an object.
    const ProdldaSettings r{};
    nb::dict d;
    d["convergence_tol"] = record_value(r.convergence_tol);
    d["seed"] = record_value(r.seed);
    out["ZeroShotTM"] = d;
  }
  // Besides the settings, thirteen of the tables have a ".fit" entry at this point. For a table
  // without one, no separate fit record is read here.
  return out;
}

}  // namespace merova::testkit
