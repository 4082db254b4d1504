/*
 * Turns the raw arguments of a Python fit call into checked, index-based inputs for the thread
 * topic model. An argument table fills a ThreadFitArgs, and prepare_thread_fit then runs one stage
 * after another over a shared ThreadFitInputs. Later stages read what earlier ones wrote: the
 * document count sizes the labels, the group labels resolve prevalence anchors, and the corpus
 * word counts weight the seed words, so the stages can't be reordered freely. Unusable input ends
 * in a value error, while input that is usable but doubtful gives a warning and the preparation
 * goes on.
 */
#include "python/thread_tm/thread_tm_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "models/thread_tm/forest.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/group_labels.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/warnings.hpp"
#include "python/frame/errors.hpp"

namespace merova::py {

namespace {

// A null handle and None both become an empty object, so the stages below test is_valid() alone to
// learn whether an argument was given.
nb::object held(nb::handle h) { return h.is_valid() && !h.is_none() ? nb::borrow(h) : nb::object(); }

// Labels for `n` levels: the caller's names, else the parser's labels, else the defaults; a
// count other than n is the ValueError `mismatch` (filled with the count and n).
std::vector<std::string> choose_level_names(const std::optional<std::vector<std::string>>& names,
                                            const std::optional<std::vector<std::string>>& automatic,
                                            std::vector<std::string> defaults, std::uint64_t n,
                                            const char* what_names, const char* what_levels) {
  // The caller's names win even when the parser found labels of its own. The size check below runs
  // on whichever list was chosen, so a returned list has exactly n entries.
  std::vector<std::string> labels = names ? *names : automatic ? *automatic : std::move(defaults);
  if (labels.size() != n)
    throw_value_error(fmt("{} has {} names but the {} has {} {}", what_names, labels.size(),
                          std::string_view(what_levels) == "groups" ? "covariate" : "content covariate", n,
                          what_levels));
  return labels;
}

// Per-document ids of a label argument (covariates or content): the parser's ids, the count
// against D, then every id below D (a larger id is never a dense coding and would size the
// groups from a raw number).
EncodedLabels document_labels(nb::handle obj, std::size_t num_docs, const char* name) {
  EncodedLabels e = parse_group_labels(obj);
  if (e.ids.size() != num_docs)
    throw_value_error(fmt("{} has {} entries but there are {} documents", name, e.ids.size(), num_docs));
  // With 3 documents, the ids 0, 5, 1 fail at entry 1. The bound also means that callers can
  // compute a level count as id + 1 without wrapping, and that the count is at most num_docs.
  for (std::size_t d = 0; d < num_docs; ++d)
    if (e.ids[d] >= num_docs)
      throw_value_error(fmt("{}[{}] = {} is not below the number of documents ({}); pass dense ids 0..n-1 or "
                            "string/categorical labels",
                            name, d, e.ids[d], num_docs));
  return e;
}

// True when s is wholly decimal digits, after one optional '+', and its value is less than
// `below`. "+07" with below 10 gives 7, while "-1", "1.0" and "" are refused. *value is left
// untouched if a non-digit is met or there are no digits, and is the exact number whenever the
// result is true.
bool is_unsigned_decimal(std::string_view s, std::uint64_t below, std::uint64_t* value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // A value that has reached `below` can't become valid again, so the remaining characters are
    // merely checked to be digits. With below 10, "1234" stops at 12 and is refused, and a very
    // long digit string can't wrap round to a small number.
    if (v < below) v = v * 10 + static_cast<std::uint64_t>(c - '0');  // stops growing once >= below
  }
  *value = v;
  return v < below;
}

// Runs a conversion and reports failure as false, so that the caller can raise its own message
// naming the argument in place of the converter's. Exceptions of other types, such as
// std::bad_alloc, pass through.
template <class F>
bool converts(F&& f) {
  try {
    f();
    return true;
  } catch (nb::python_error& e) {
    // A conversion can run Python code, so the error caught here need not be about the value.
    // pass_interrupts sees it before it is dropped.
    pass_interrupts(e);
  } catch (Error&) {
  }
  return false;
}

// Target of a prevalence mix in eta coordinates, against its last entry floored at 1e-9.
std::vector<double> anchor_target(const std::vector<double>& p) {
  // The mix {0.5, 0.25, 0.25} becomes {log 2, 0}, and {2, 1, 1} gives the same, because a common
  // scale cancels in the ratios; this is why a mix need not sum to 1. The floor keeps the
  // logarithm and the division finite for zero entries: {0, 1} gives log(1e-9), about -20.7. The
  // mix must not be empty, since back() is read and size() - 1 would wrap.
  const double r = p.back() > 1e-9 ? p.back() : 1e-9;
  std::vector<double> t(p.size() - 1);
  for (std::size_t k = 0; k + 1 < p.size(); ++k) t[k] = std::log(std::max(p[k], 1e-9) / r);
  return t;
}

// Works in three passes: count the tokens, give ids to the words that are kept, then rewrite the
// documents as ids. For [["b", "a"], ["b"]] with min_count 2, "b" gets id 0, "a" is dropped and
// the documents become [[0], [0]]. Documents are never removed, even when they end up empty,
// because parents, covariates and content refer to them by position.
void documents_and_vocabulary(const ThreadFitArgs& a, ThreadFitInputs& out) {
  // The maps below hold string_view keys into these strings, so the token lists must stay alive
  // and unchanged until the last pass is done.
  const TokenLists tokens = token_lists_or(a.data, "expected a Corpus or a list of token lists (list[list[str]])");
  if (tokens.empty()) throw_value_error("docs is empty");
  // Each pass hashes every token, seconds on a large corpus: the lock stays held, the polls
  // still see Ctrl-C.
  PyProgress interrupts;
  PollBudget polls(interrupts);
  constexpr std::uint64_t kTokenPollUnits = 16;  // a hash look-up of a string
  // Counts occurrences, not documents: a word used twice in one document passes min_count=2. A
  // min_count of 0 acts like 1, since a counted token has a count of at least 1.
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (const auto& doc : tokens) {
    // The extra unit makes a long run of empty documents spend budget too.
    polls.spend(kTokenPollUnits * doc.size() + 1);
    for (const std::string& t : doc) ++counts[t];
  }
  std::unordered_map<std::string_view, std::uint32_t> ids;
  for (const auto& doc : tokens) {
    polls.spend(kTokenPollUnits * doc.size() + 1);
    // Ids follow first appearance. The size is read before push_back, so a new id equals the index
    // of the slot that the word is about to take; a word already in the map leaves both the map
    // and the vocabulary as they are.
    for (const std::string& t : doc)
      if (counts[t] >= a.min_count && ids.emplace(t, static_cast<std::uint32_t>(out.vocabulary.size())).second)
        out.vocabulary.push_back(t);
  }
  if (out.vocabulary.empty()) throw_value_error("no words survive min_count; lower min_count");
  std::size_t emptied = 0;
  out.docs.resize(tokens.size());
  for (std::size_t d = 0; d < tokens.size(); ++d) {
    polls.spend(kTokenPollUnits * tokens[d].size() + 1);
    for (const std::string& t : tokens[d])
      if (auto it = ids.find(t); it != ids.end()) out.docs[d].push_back(it->second);
    // Documents that arrived without tokens are left out of this count, as min_count did not empty
    // them.
    if (!tokens[d].empty() && out.docs[d].empty()) ++emptied;
  }
  if (emptied > 0)
    warn_user_checked(fmt("min_count={} emptied {} document(s) of all tokens; they remain as reply-tree nodes but "
                          "contribute no words (their topic proportions are prior-only). Lower min_count to keep "
                          "them.",
                          a.min_count, emptied));
}

// Returns the parent index of each document, with -1 for a thread root. The given parents are
// validated before the depth and root helpers of the later stages use them as a forest.
std::vector<std::int64_t> reply_forest(const ThreadFitArgs& a, std::size_t num_docs) {
  if (!a.parents) {
    warn_user_checked(
        "ThreadTM.fit called with parents=None: no reply tree, so the model reduces to a plain logistic-normal "
        "topic model and kappa/sigma2 are undefined (NaN). Pass parents to use the reply structure.");
    // Each document becomes the root of its own one-node thread, so the later stages need no
    // separate case for absent parents.
    return std::vector<std::int64_t>(num_docs, -1);
  }
  validate_reply_forest(*a.parents, num_docs, RootMarker::MinusOneOnly);
  return *a.parents;
}

// Sets the group of each document, the number of groups and their labels together. Without
// covariates there is one group, "all", so code after this can count on at least one group.
void covariate_groups(const ThreadFitArgs& a, ThreadFitInputs& out) {
  const std::size_t n = out.docs.size();
  if (!a.covariates.is_valid()) {
    out.groups.assign(n, 0);
    out.num_groups = 1;
    out.group_labels = {"all"};
    return;
  }
  EncodedLabels e = document_labels(a.covariates, n, "covariates");
  std::uint64_t g = 0;
  // The number of groups is the largest id plus one, not the number of distinct ids: {0, 2, 2}
  // gives 3 groups.
  for (std::uint64_t id : e.ids) g = std::max(g, id + 1);
  // Gaps are looked for when the parser returned no labels, which leaves the ids as the caller's
  // own numbers. For {0, 2, 2}, seen[1] stays false and the warning is raised; the fit still goes
  // on with the empty group.
  if (!e.labels) {
    std::vector<bool> seen(g, false);
    for (std::uint64_t id : e.ids) seen[id] = true;
    if (std::find(seen.begin(), seen.end(), false) != seen.end())
      warn_user_checked(
          "covariates has a gap: group ids are not dense 0..num_groups, so an empty phantom group will appear in "
          "group_prevalence. Re-code the covariate to consecutive ids.");
  }
  out.group_labels = choose_level_names(a.covariate_names, e.labels, default_group_names(g), g, "covariate_names",
                                        "groups");
  out.groups = std::move(e.ids);
  out.num_groups = g;
}

// Builds a corpus from the filtered documents, with word statistics counted afresh from them. The
// vocabulary and documents are copied and not moved, because later stages still read both from the
// inputs.
Corpus retained_corpus(const ThreadFitInputs& in) {
  Corpus c;
  c.vocabulary = in.vocabulary;
  c.docs = in.docs;
  c.doc_names = default_names("doc", in.docs.size());
  c.doc_labels.assign(in.docs.size(), "");
  std::vector<std::uint64_t> freqs(in.vocabulary.size(), 0), totals(in.vocabulary.size(), 0);
  // Holds the last document in which each word was met, so that repeats within one document raise
  // its document frequency once. For the documents {0, 0} and {0}, word 0 gets a total of 3 and a
  // frequency of 2. SIZE_MAX stands for "not met yet", as no document has that index.
  std::vector<std::size_t> last(in.vocabulary.size(), SIZE_MAX);
  for (std::size_t d = 0; d < in.docs.size(); ++d)
    for (const std::uint32_t w : in.docs[d]) {
      ++totals[w];
      if (last[w] != d) ++freqs[w], last[w] = d;
    }
  // Counts too large for 32 bits stay at the maximum; a plain cast would wrap them to small
  // numbers.
  const auto u32 = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  for (std::size_t w = 0; w < in.vocabulary.size(); ++w) {
    c.doc_freqs.push_back(u32(freqs[w]));
    c.word_counts.push_back(u32(totals[w]));
  }
  return c;
}

// Chooses the parent array that the model couples along. "root" replaces parents by the result of
// compute_root_parents, "blend" keeps the parents and adds the thread roots and weights, and
// another value keeps the parents alone.
void coupling_input(const ThreadTmSettings& settings, const std::vector<std::int64_t>& forest, ThreadFitInputs& out) {
  if (settings.coupling == "root") {
    out.effective_parents = compute_root_parents(forest);
    return;
  }
  out.effective_parents = forest;
  if (settings.coupling != "blend") return;
  BlendSpec b;
  b.blend_alpha = settings.blend_alpha;
  b.blend_beta = settings.blend_beta;
  b.thread_roots = compute_thread_roots(forest);
  // Pinning either weight is enough to silence this warning. The roots must be computed first,
  // because the count of deep replies reads them.
  if (!settings.blend_alpha && !settings.blend_beta && count_deep_replies(forest, b.thread_roots) <= 1)
    warn_user_checked(
        "coupling=\"blend\": the reply tree has almost no depth-3+ structure (a node's parent is its thread root), "
        "so the parent weight \u03b1 and root weight \u03b2 are not separately identified and the split is "
        "arbitrary. Pin blend_alpha/blend_beta, or use coupling=\"parent\"/\"root\".");
  out.blend = std::move(b);
}

// Checks the content prior settings and, if content was given, builds its levels and labels. The
// settings are checked before the early return, so a bad value is an error even when content is
// absent.
void content_covariate(const ThreadFitArgs& a, const std::vector<std::int64_t>& forest, ThreadFitInputs& out) {
  if (a.content_prior != "l2" && a.content_prior != "l1")
    throw_value_error(fmt("content_prior must be \"l2\" or \"l1\", got {}", quote_escaped(a.content_prior)));
  if (!(std::isfinite(a.content_prior_var) && a.content_prior_var > 0.0))
    throw_value_error("content_prior_var must be finite and > 0");
  if (!(std::isfinite(a.content_smooth) && a.content_smooth >= 0.0))
    throw_value_error("content_smooth must be finite and >= 0 (0 disables adjacent-level smoothing)");
  if (!a.content.is_valid()) return;
  ContentSpec spec;
  spec.content_prior_var = a.content_prior_var;
  // The l1 penalty is the inverse of the variance: 0.5 gives 2.0, and a smaller variance penalises
  // more. With "l2" it is 0.
  spec.content_l1_penalty = a.content_prior == "l1" ? 1.0 / a.content_prior_var : 0.0;
  spec.content_smooth = a.content_smooth;
  const std::size_t n = out.docs.size();
  // A string can mean nothing but "depth", so it is tested before the value is parsed as a label
  // sequence.
  if (nb::isinstance<nb::str>(a.content)) {
    const std::string text = nb::cast<std::string>(a.content);
    if (text != "depth")
      throw_value_error(
          fmt("content must be \"depth\" or a per-document label sequence, got {}", quote_escaped(text)));
    std::vector<std::uint64_t> bins = a.depth_bins ? *a.depth_bins : default_depth_bins();
    // A first edge of 0 gives thread roots a level to fall in. Emptiness is tested before bins[0]
    // is read, and the loop below stops at the first pair that does not rise, so [0, 1, 1] is
    // refused.
    bool ok = !bins.empty() && bins[0] == 0;
    for (std::size_t b = 1; ok && b < bins.size(); ++b) ok = bins[b] > bins[b - 1];
    if (!ok)
      throw_value_error(
          "depth_bins must be strictly ascending lower edges starting at 0, e.g. [0, 1, 3] for root/shallow/deep");
    DepthLevels levels = depth_content_levels(forest, bins);
    if (a.content_names) {
      if (a.content_names->size() != levels.num_levels)
        throw_value_error(fmt("content_names has {} names but depth_bins define {} levels", a.content_names->size(),
                              levels.num_levels));
      levels.labels = *a.content_names;
    }
    spec.content_levels = std::move(levels.levels);
    spec.num_content_levels = levels.num_levels;
    out.content_labels = std::move(levels.labels);
    out.depth_bins = std::move(bins);
  } else {
    EncodedLabels e = document_labels(a.content, n, "content");
    std::uint64_t l = 0;
    for (std::uint64_t id : e.ids) l = std::max(l, id + 1);
    out.content_labels = choose_level_names(a.content_names, e.labels, default_content_names(l), l, "content_names",
                                            "levels");
    spec.content_levels = std::move(e.ids);
    spec.num_content_levels = l;
  }
  out.content = std::move(spec);
}

// Turns the seed dictionary into one pseudocount per matched topic and word. Integer keys pick
// their topic slot, while string keys name topics and fill the slots 0, 1, 2 and so on in
// dictionary order. It needs the vocabulary, the corpus word counts and a topic_names list already
// holding num_topics entries.
void seed_words(const ThreadTmSettings& settings, const ThreadFitArgs& a, ThreadFitInputs& out, SeedSpec& spec) {
  const std::uint64_t k = settings.num_topics;
  if (a.seed_prior != "frequency" && a.seed_prior != "uniform")
    throw_value_error("seed_prior must be \"frequency\" or \"uniform\"");
  if (!(std::isfinite(a.weight) && a.weight >= 0.0 && a.weight <= 1.0))
    throw_value_error("weight must be finite and in [0, 1]");
  if (a.seed_strength && !(std::isfinite(*a.seed_strength) && *a.seed_strength >= 0.0))
    throw_value_error("seed_strength must be finite and >= 0");
  const SeedMatch mode = parse_seed_match(a.seed_match);
  if (!nb::isinstance<nb::dict>(a.seed_words)) throw_value_error(kSeedWordsNotDict);
  std::vector<std::vector<std::string>> slots(k);
  std::size_t string_keys = 0, int_keys = 0;
  for (auto [key, value] : nb::borrow<nb::dict>(a.seed_words)) {
    std::vector<std::string> patterns;
    if (!converts([&] { patterns = to_string_list("seed_words", value); })) throw_value_error(kSeedWordsValues);
    // A Python bool is a kind of int, so True has to be refused here before the integer conversion
    // below could take it as topic 1.
    if (PyBool_Check(key.ptr()))
      throw_value_error("seed_words keys must be an int topic index or a string topic name, not a bool");
    if (nb::isinstance<nb::str>(key)) {
      const std::string name = nb::cast<std::string>(key);
      // The slot is the number of string keys met before this one, so the bound check must come
      // before slots[j] and topic_names[j] are written.
      const std::size_t j = string_keys++;
      if (j >= k)
        throw_value_error(fmt("seed_words names {} topics but num_topics={}; pass at most K names", j + 1, k));
      std::uint64_t v = 0;
      // With 5 topics, the key "3" as the first entry names slot 0 and gives the warning, while
      // "7" is not a possible index and is taken as a plain name.
      if (is_unsigned_decimal(name, k, &v))
        warn_user_checked(fmt("seed_words key {} is a string, so it NAMES a topic and takes the next leading slot "
                              "(slot {}), not index {}; pass the int {} for a positional slot.",
                              quote_escaped(name), j, v, v));
      slots[j] = std::move(patterns);
      out.topic_names[j] = name;
      continue;
    }
    std::uint64_t index = 0;
    if (!converts([&] { index = to_u64("seed_words", key); }))
      throw_value_error("seed_words keys must be an int topic index or a string topic name");
    if (index >= k) throw_value_error(fmt("seed_words topic index {} is out of range for num_topics={}", index, k));
    ++int_keys;
    slots[index] = std::move(patterns);
  }
  // Tested after the loop, once both counts are complete, so a mix is found whichever kind of key
  // comes first.
  if (string_keys > 0 && int_keys > 0)
    throw_value_error("seed_words keys must be all int topic indices or all string topic names, not a mix");
  const std::vector<std::vector<std::uint64_t>> matched =
      match_seed_patterns(slots, out.vocabulary, k, mode, a.case_insensitive);
  out.seed_matches.assign(k, {});
  for (std::size_t t = 0; t < k; ++t)
    for (const std::uint64_t w : matched[t]) {
      out.seed_matches[t].push_back(out.vocabulary[w]);
      const double c = static_cast<double>(out.corpus.word_counts[w]);
      // An explicit seed_strength wins, even when it is 0. Otherwise a word seen 50 times with
      // weight 0.01 gets 50 * 0.01 * 100 = 50 under "frequency", which is its own count, and 100 *
      // 0.01 = 1 under "uniform".
      const double pseudo = a.seed_strength ? *a.seed_strength
                            : a.seed_prior == "uniform" ? 100.0 * a.weight
                                                         : (c * a.weight) * 100.0;
      spec.seed_pseudocounts.push_back({t, w, pseudo});
    }
  // When nothing matched, one warning covers the whole dictionary; the separate messages about
  // unmatched seeds are given when at least one word was found.
  if (spec.seed_pseudocounts.empty())
    warn_user_checked(
        "no seed words matched the fitted vocabulary (all dropped by min_count or absent); the fit is unseeded.");
  else
    for (const std::string& message : unmatched_seed_warnings("ThreadTM", out.topic_names, slots, matched))
      warn_user_checked(message);
}

// Adds one anchor for each dictionary entry, keyed by group label or group index. covariate_groups
// must have run, since its labels and group count resolve and bound the keys.
void prevalence_anchors(const ThreadTmSettings& settings, const ThreadFitArgs& a, const ThreadFitInputs& in,
                        SeedSpec& spec) {
  const std::uint64_t k = settings.num_topics, g = in.num_groups;
  if (!(std::isfinite(a.prevalence_strength) && a.prevalence_strength >= 0.0 && a.prevalence_strength <= 1.0))
    throw_value_error("prevalence_strength must be finite and in [0, 1]");
  if (!nb::isinstance<nb::dict>(a.prevalence_anchor)) throw_value_error(kPrevalenceAnchorNotDict);
  std::unordered_map<std::string, std::uint64_t> by_label;
  for (std::size_t i = 0; i < in.group_labels.size(); ++i) by_label[in.group_labels[i]] = i;  // later wins
  for (auto [key, value] : nb::borrow<nb::dict>(a.prevalence_anchor)) {
    std::uint64_t group = 0;
    if (nb::isinstance<nb::str>(key)) {
      const std::string label = nb::cast<std::string>(key);
      const auto it = by_label.find(label);
      if (it == by_label.end()) throw_value_error(prevalence_anchor_label_message(label, in.group_labels));
      group = it->second;
    } else if (!converts([&] { group = to_u64("prevalence_anchor", key); })) {
      throw_value_error("prevalence_anchor keys must be an int group index or a string group label");
    }
    if (group >= g)
      throw_value_error(fmt("prevalence_anchor group index {} is out of range for {} group(s)", group, g));
    std::vector<double> mix;
    if (!converts([&] { mix = to_f64_list("prevalence_anchor", value); })) throw_value_error(kPrevalenceAnchorValues);
    // Besides catching a wrong length, this makes sure that anchor_target gets num_topics entries,
    // so its result has num_topics - 1.
    if (mix.size() != k)
      throw_value_error(
          fmt("prevalence_anchor[{}] has length {}, expected num_topics={}", group, mix.size(), k));
    // The negated test also refuses NaN, for which a plain p < 0 would be false.
    for (double p : mix)
      if (!(std::isfinite(p) && p >= 0.0))
        throw_value_error(fmt("prevalence_anchor[{}] must be a non-negative topic mix (got a negative or non-finite "
                              "entry); it need not sum to 1",
                              group));
    spec.prevalence_anchors.push_back({anchor_target(mix), group, a.prevalence_strength});
  }
}

// Combines word seeds and prevalence anchors into one SeedSpec. It tests out.content to refuse
// seeds with a content covariate, so content_covariate has to run before it.
void supervision(const ThreadTmSettings& settings, const ThreadFitArgs& a, ThreadFitInputs& out) {
  if (out.content && a.seed_words.is_valid())
    throw_value_error(
        "seed_words is not supported together with a content covariate; fit the seeds without content, or drop "
        "seed_words (prevalence_anchor works with content).");
  // The default names come first because seed_words overwrites the leading ones by index; topics
  // without a string key keep their default.
  out.topic_names = default_topic_names(settings.num_topics);
  // The arguments don't record whether a knob was passed, so a value away from its default is
  // taken as the sign. Passing weight=0.01 explicitly gives no warning.
  if (!a.seed_words.is_valid() && (a.seed_strength || std::fabs(a.weight - 0.01) > 1e-12))
    warn_user_checked(
        "weight/seed_strength was set but seed_words is None; the word-seeding knobs are ignored (pass seed_words "
        "to seed topics).");
  if (!a.prevalence_anchor.is_valid() && std::fabs(a.prevalence_strength - 0.5) > 1e-12)
    warn_user_checked(
        "prevalence_strength was set but prevalence_anchor is None; prevalence anchoring is ignored (pass "
        "prevalence_anchor to steer prevalence).");
  SeedSpec spec;
  if (a.seed_words.is_valid()) seed_words(settings, a, out, spec);
  if (a.prevalence_anchor.is_valid()) prevalence_anchors(settings, a, out, spec);
  // Seeding stays unset when no seed word matched and there are no anchors, although topic names
  // taken from string keys are kept.
  if (!spec.seed_pseudocounts.empty() || !spec.prevalence_anchors.empty()) out.seeding = std::move(spec);
}

}  // namespace

// Tests the largest tables against size and memory limits before they are allocated. For 10,000
// documents and 50 topics, the first one takes 10,000 * 49 * 49 doubles, about 192 MB. num_topics
// must be at least 1, or the subtraction below wraps.
void check_fit_sizes(std::size_t n_docs, std::uint64_t num_topics, std::uint64_t num_types, std::uint64_t n_groups) {
  const std::size_t k1 = num_topics - 1;
  checked_size("num_topics", {n_docs, k1, k1});
  checked_size("num_types", {num_topics, num_types});
  checked_size("num_groups", {n_groups, k1});
  // The tables are added to one plan and checked together, so several that would fit singly are
  // judged by their sum.
  MemoryPlan plan;
  plan.add("num_topics", {n_docs, k1, k1}, sizeof(double));
  plan.add("num_types", {num_topics, num_types}, 3 * sizeof(double));
  plan.add("num_groups", {n_groups, k1}, 2 * sizeof(double));
  plan.check();
}

namespace {

// An argument kept as the object given (None and a left-out one alike: not given).
template <nb::object ThreadFitArgs::*Member>
void keep(ThreadFitArgs& g, std::string_view, nb::handle h) {
  g.*Member = held(h);
}

}  // namespace

// Ties each argument name to its default, written as text, and to a setter that stores the value
// in ThreadFitArgs. The arguments stored by keep stay Python objects, because their reading
// depends on their type and on the documents, which the stages handle later. The defaults of
// weight and prevalence_strength are repeated as numbers in supervision, so they must be changed
// in both places.
const ThreadFitKeys kThreadFit{
    {"fit", 4,
     "Fit on documents (a Corpus or token lists) in reply-tree index order: `parents[d]` is the index of the "
     "document d answers (-1 for a thread root), `covariates` the prevalence group of each document, `content` "
     "an optional content covariate (\"depth\" or per-document levels), `seed_words` and `prevalence_anchor` "
     "optional supervision. Returns self; a failed call leaves the object as it was."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
    {{"data", nullptr, [](ThreadFitArgs& g, std::string_view, nb::handle h) { g.data = nb::borrow(h); },
      nullptr},  // required: None reaches the documents' own error
     {"parents", "None", ThreadFitKeys::set_opt<&ThreadFitArgs::parents, to_i64_list>, nullptr},
     {"covariates", "None", keep<&ThreadFitArgs::covariates>, nullptr},
     {"covariate_names", "None", ThreadFitKeys::set_opt<&ThreadFitArgs::covariate_names, to_string_list>, nullptr},
     {"min_count", "1", ThreadFitKeys::set<&ThreadFitArgs::min_count, to_u64>, nullptr},
     {"content", "None", keep<&ThreadFitArgs::content>, nullptr},
     {"content_names", "None", ThreadFitKeys::set_opt<&ThreadFitArgs::content_names, to_string_list>, nullptr},
     {"content_prior", "'l2'", ThreadFitKeys::set<&ThreadFitArgs::content_prior, to_string>, nullptr},
     {"content_prior_var", "0.5", ThreadFitKeys::set<&ThreadFitArgs::content_prior_var, to_f64>, nullptr},
     {"content_smooth", "0.0", ThreadFitKeys::set<&ThreadFitArgs::content_smooth, to_f64>, nullptr},
     {"depth_bins", "None", ThreadFitKeys::set_opt<&ThreadFitArgs::depth_bins, to_u64_list>, nullptr},
     {"seed_words", "None", keep<&ThreadFitArgs::seed_words>, nullptr},
     {"seed_prior", "'frequency'", ThreadFitKeys::set<&ThreadFitArgs::seed_prior, to_string>, nullptr},
     {"weight", "0.01", ThreadFitKeys::set<&ThreadFitArgs::weight, to_f64>, nullptr},
     {"seed_strength", "None", ThreadFitKeys::set_opt<&ThreadFitArgs::seed_strength, to_f64>, nullptr},
     {"seed_match", "'fixed'", ThreadFitKeys::set<&ThreadFitArgs::seed_match, to_string>, nullptr},
     {"case_insensitive", "False", ThreadFitKeys::set<&ThreadFitArgs::case_insensitive, to_bool>, nullptr},
     {"prevalence_anchor", "None", keep<&ThreadFitArgs::prevalence_anchor>, nullptr},
     {"prevalence_strength", "0.5", ThreadFitKeys::set<&ThreadFitArgs::prevalence_strength, to_f64>, nullptr}}};

// Runs the stages in the order their data requires. The inputs are built in a local object, so a
// stage that throws leaves the caller with no half-filled result.
ThreadFitInputs prepare_thread_fit(const ThreadTmSettings& settings, const ThreadFitArgs& a) {
  ThreadFitInputs out;
  documents_and_vocabulary(a, out);
  const std::vector<std::int64_t> forest = reply_forest(a, out.docs.size());
  covariate_groups(a, out);
  // Before the topic names, the content tables or the seeds take num_topics entries.
  check_fit_sizes(out.docs.size(), settings.num_topics, out.vocabulary.size(), out.num_groups);
  // Built ahead of supervision, which takes the seed words' counts from it.
  out.corpus = retained_corpus(out);
  coupling_input(settings, forest, out);
  content_covariate(a, forest, out);
  supervision(settings, a, out);
  return out;
}

}  // namespace merova::py
