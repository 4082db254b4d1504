// ThreadTM.fit's inputs: the nineteen arguments converted in table order, then checked and
// turned into the core's plain inputs (documents and vocabulary, the validated reply forest,
// covariate groups, the retained corpus, the coupling input, the content covariate, seed words
// and prevalence anchors), each step with its fixed messages and warnings.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "models/thread_tm/model.hpp"
#include "models/thread_tm/state.hpp"
#include "python/frame/args.hpp"
#include "python/frame/params.hpp"

namespace merova::py {

namespace nb = nanobind;

// The converted arguments; the four dynamic ones are held as objects (invalid: not given).
struct ThreadFitArgs {
  nb::object data, covariates, content, seed_words, prevalence_anchor;
  std::optional<std::vector<std::int64_t>> parents;
  std::optional<std::vector<std::string>> covariate_names, content_names;
  std::uint64_t min_count = 1;
  std::string content_prior = "l2";
  double content_prior_var = 0.5, content_smooth = 0.0;
  std::optional<std::vector<std::uint64_t>> depth_bins;
  std::string seed_prior = "frequency";
  double weight = 0.01;
  std::optional<double> seed_strength;
  std::string seed_match = "fixed";
  bool case_insensitive = false;
  double prevalence_strength = 0.5;
};

// The nineteen keywords of ThreadTM.fit, converted in this order (the dynamic ones kept as given).
using ThreadFitKeys = KeywordTable<ThreadFitArgs, ThreadFitArgs>;
extern const ThreadFitKeys kThreadFit;

// The fit's largest tables, sized before anything is allocated: a ValueError or MemoryError
// naming the count that makes them too large.
void check_fit_sizes(std::size_t n_docs, std::uint64_t num_topics, std::uint64_t num_types, std::uint64_t n_groups);

// Everything the core and the stored state need, built with the lock held.
struct ThreadFitInputs {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::string> vocabulary;
  std::vector<std::int64_t> effective_parents;
  std::vector<std::uint64_t> groups;
  std::uint64_t num_groups = 1;
  std::vector<std::string> group_labels;
  Corpus corpus;
  std::optional<BlendSpec> blend;
  std::optional<ContentSpec> content;
  std::vector<std::string> content_labels;
  std::vector<std::uint64_t> depth_bins;
  std::vector<std::string> topic_names;
  std::vector<std::vector<std::string>> seed_matches;
  std::optional<SeedSpec> seeding;
};

// Steps 3 to 9 of fit, in order; the first failing check (or a warning raised as an error)
// ends the call.
ThreadFitInputs prepare_thread_fit(const ThreadTmSettings& settings, const ThreadFitArgs& a);

}  // namespace merova::py
