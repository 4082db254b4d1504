// The Wordshoal class: speakers on one scale across debate domains (a Wordfish scaling inside
// each domain, then one cross-domain speaker scale). Settings checked by the constructor, fit
// from documents with speaker and domain labels (the interpreter lock released around both
// stages, Ctrl-C seen every iteration), the read surface of the fit, and model files that also
// keep unfitted objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/base/format.hpp"
#include "core/inspect/top_words.hpp"
#include "core/modelfile/archive.hpp"
#include "models/text_scaling/scaling_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/warnings.hpp"
#include "python/text_scaling/text_scaling.hpp"

namespace merova::py {

namespace wordshoal_binding {
namespace {

// Checks and integer-codes documents labelled by speaker and domain, runs a two-stage scaling on
// them and exposes the stored result to Python. The fit codes both label lists, counts words over
// one vocabulary common to all domains and keeps one count row per document; the estimator
// receives those rows with a speaker and a domain index each. Afterwards the names are moved into
// the state, where the readers use the same indices to label positions, domain scales and word
// scores. A graph with several components leads to a warning, not to an error.
struct PyWordshoal : ModelObject<WordshoalSettings, WordshoalState> {};

using WordshoalKeys = KeywordTable<WordshoalSettings, WordshoalSettings>;
// Shared by the signature, the constructor and the common members. Its convergence_tol default of
// 1e-3 is a thousand times looser than the 1e-6 of the Wordfish class, so the two defaults are not
// interchangeable.
const WordshoalKeys kInit{
    "Wordshoal",
    0,
    {
        {"theta_prior_sd", "1.0", WordshoalKeys::set<&WordshoalSettings::theta_prior_sd, to_f64>, WordshoalKeys::report<&WordshoalSettings::theta_prior_sd>},
        {"loading_prior_sd", "0.5", WordshoalKeys::set<&WordshoalSettings::loading_prior_sd, to_f64>, WordshoalKeys::report<&WordshoalSettings::loading_prior_sd>},
        {"intercept_prior_sd", "0.5", WordshoalKeys::set<&WordshoalSettings::intercept_prior_sd, to_f64>, WordshoalKeys::report<&WordshoalSettings::intercept_prior_sd>},
        {"tau_prior", "1.0", WordshoalKeys::set<&WordshoalSettings::tau_prior, to_f64>, WordshoalKeys::report<&WordshoalSettings::tau_prior>},
        {"min_count", "1", WordshoalKeys::set<&WordshoalSettings::min_count, to_u64>, WordshoalKeys::report<&WordshoalSettings::min_count>},
        {"convergence_tol", "1e-3", WordshoalKeys::set<&WordshoalSettings::convergence_tol, to_f64>, WordshoalKeys::report<&WordshoalSettings::convergence_tol>},
        {"seed", "13", WordshoalKeys::set<&WordshoalSettings::seed, to_u64>, WordshoalKeys::report<&WordshoalSettings::seed>},
    }};
// Speakers and domains are converted after the closing keywords, the documents last.
constexpr ScalingFitKeys::Entry kFitHead[] = {
    kScalingData<>,
    {"speakers", nullptr, ScalingFitKeys::set<&ScalingFitArgs::speakers, to_label_sequence>, nullptr, 1},
    {"domains", nullptr, ScalingFitKeys::set<&ScalingFitArgs::domains, to_label_sequence>, nullptr, 1}};
// The closing keywords come from the list shared with Wordfish.fit; no progress entry is added
// here, which is why the fit below makes its own reporter.
const ScalingFitKeys kFit{{"Wordshoal.fit", 1,
                           "Scale each debate domain's documents with Wordfish, then place the speakers on one scale "
                           "across the domains; returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
                          {kFitHead, kAnchorsItersTol<>}};
struct WordScoresArgs {
  std::string domain;
  // Empty means all words of the domain, which differs from 0, which gives an empty list.
  std::optional<std::uint64_t> n;
};
using WordScoresKeys = KeywordTable<WordScoresArgs, WordScoresArgs>;
const WordScoresKeys kWordScoresMethod{
    {"Wordshoal.word_scores", 2,
     "The stage-1 word discriminations of one domain, largest first: a list of (word, beta).", kWordScores},
    {{"domain", nullptr, WordScoresKeys::set<&WordScoresArgs::domain, to_string>, nullptr},
     {"n", "None", WordScoresKeys::set_opt<&WordScoresArgs::n, to_u64>, nullptr}}};

WordshoalSettings construct(WordshoalSettings& s) { return checked_wordshoal_settings(s);
}

// Validates from cheap to costly: label lengths, then speaker and domain counts, then the
// vocabulary. The names stay in locals until the estimate has succeeded.
WordshoalState fit(PyWordshoal& self, ScalingFitArgs& given) {
  const std::vector<std::string>& speakers = given.speakers;
  const std::vector<std::string>& domains = given.domains;
  // Taken by mutable reference because the token lists are released further down.
  NamedDocuments& data = given.documents;
  // Copied out now, since data.docs is emptied before the fit and its size would then read 0.
  const std::size_t m = data.docs.size();
  // The two label lists are parallel to the documents; the length checks let entry d of each be
  // matched with document d from here on.
  if (speakers.size() != m) throw_value_error(fmt("speakers must have length num_docs ({}), got {}", m, speakers.size()));
  if (domains.size() != m) throw_value_error(fmt("domains must have length num_docs ({}), got {}", m, domains.size()));
  PyProgress interrupts;  // the labels and counts of a large corpus, then the fit
  LabelIndex speaker = index_labels(speakers, &interrupts), domain = index_labels(domains, &interrupts);
  // Distinct labels are counted, so two documents by one speaker do not pass.
  if (speaker.names.size() < 2) throw_value_error("Wordshoal needs at least 2 distinct speakers to scale");
  std::vector<std::uint64_t> per_domain(domain.names.size(), 0);
  // Tallies documents per domain index. Labels a, a, b give tallies 2 and 1, so the loop below
  // raises for b. It counts documents, not different speakers.
  for (std::uint64_t j : domain.index) ++per_domain[j];
  for (std::size_t j = 0; j < per_domain.size(); ++j)
    if (per_domain[j] < 2)
      throw_value_error(fmt("domain {} has fewer than 2 documents; every domain needs >= 2 to scale",
                            quote_escaped(domain.names[j])));
  // One vocabulary over all domains gives a word the same id in each, and min_count applies to the
  // whole collection rather than to one domain.
  ScalingVocabulary vocab = count_vocabulary(data.docs, self.settings.min_count, &interrupts);
  if (vocab.words.size() < 2) throw_value_error("vocabulary has fewer than 2 words after min_count pruning");

  WordshoalInput in;
  std::vector<std::uint64_t> identity(m);
  // Each document is its own row, so the pooling function here counts words without merging
  // documents: three documents give 0, 1, 2. Speakers are joined later through doc_speaker.
  for (std::size_t d = 0; d < m; ++d) identity[d] = d;
  in.docs = pooled_word_counts(data.docs, identity, m, vocab, &interrupts);
  // Swapping with an empty temporary gives the token memory back before the long fit, where
  // clear() would keep the outer buffer. It must follow the counting above, the last reader of the
  // tokens.
  std::vector<std::vector<std::string>>().swap(data.docs);
  in.num_words = vocab.words.size();
  // Anchors become speaker indices here, while speaker.names is still filled.
  in.anchors = sorted_anchors(given.anchors, speaker.names, new_anchor_speaker_error);
  // Moves out the index alone; speaker.names is still needed for the count below and for the final
  // state.
  in.doc_speaker = std::move(speaker.index);
  in.num_speakers = speaker.names.size();
  in.doc_domain = std::move(domain.index);
  in.num_domains = domain.names.size();
  in.iters = given.iters.value_or(100);
  // The call's tolerance wins over the constructor's for this fit and is not written back to the
  // settings.
  in.convergence_tol = given.convergence_tol.value_or(self.settings.convergence_tol);
  in.theta_prior_sd = self.settings.theta_prior_sd;
  in.loading_prior_sd = self.settings.loading_prior_sd;
  in.intercept_prior_sd = self.settings.intercept_prior_sd;
  in.tau_prior = self.settings.tau_prior;
  // The reporter that covered the counting also serves the estimator, and the lock is back when
  // the lambda returns, as the Python warning below requires.
  WordshoalFit result = without_gil([&] { return estimate_wordshoal(in, interrupts); });
  // Read before result is moved into the state. A single component means that all speakers are
  // linked through shared domains and the positions form one scale.
  if (result.num_components >= 2)
    warn_user_checked(fmt("the speaker-domain graph has {} disconnected components; actor positions are NOT "
                          "comparable across components (the scale is only identified within a connected component)",
                          result.num_components));
  return WordshoalState{std::move(result), self.settings, true, std::move(speaker.names), std::move(domain.names),
                        std::move(vocab.words), true, {}};
}

// Finds the domain by its label, ranks that domain's own words by beta and maps them back to the
// common vocabulary.
nb::object word_scores(const PyWordshoal& self, const WordScoresArgs& a) {
  const auto& [domain, n] = a;
  const WordshoalState& f = self.fitted();
  const auto at = std::find(f.domain_names.begin(), f.domain_names.end(), domain);
  if (at == f.domain_names.end()) throw_value_error(fmt("domain {} is not a domain label", quote_escaped(domain)));
  // The position of the label is the domain index, which selects the matching word lists.
  const std::size_t j = static_cast<std::size_t>(at - f.domain_names.begin());
  // ids and betas are parallel: betas[k] belongs to vocabulary word ids[k], and the list covers
  // this domain's words rather than the whole vocabulary.
  const auto& ids = f.domain_word_ids.at(j);
  const auto& betas = f.domain_word_betas.at(j);
  // The shorter length bounds the ranking, so unequal lists cannot lead to a read past the end.
  const std::size_t count = std::min(ids.size(), betas.size());
  // The order holds positions within the domain, not vocabulary ids. With ids 4, 9, 7 and betas
  // 0.2, -1, 0.8 it is 2, 0, 1, which stands for words 7, 4, 9.
  std::vector<std::uint32_t> order = rank_words(betas.data(), count, count);
  // Compared in 64 bits before the cast; an n above the word count leaves the list whole.
  if (n && *n < order.size()) order.resize(static_cast<std::size_t>(*n));
  nb::list out;
  for (std::uint32_t k : order) out.append(nb::make_tuple(py_str(f.vocabulary.at(ids[k])), betas[k]));
  return out;
}

}  // namespace

void add_class_wordshoal(nb::module_& m) {
  auto cls = model_class<PyWordshoal>(
      m, "Wordshoal",
      kInit.signature(),
      "Wordshoal: scales every debate (domain) separately with Wordfish, then places the speakers on one "
      "scale across the domains, with a precision per speaker, by coordinate ascent. `fit` takes a Corpus or "
      "token lists with one speaker and one domain label per document (`speakers=`, `domains=`) and optional "
      "`anchors`, and yields the speakers' overall positions (`author_positions`, with standard errors and "
      "precisions) and every domain's scale (`domain_scales`).");
  def_init<PyWordshoal>(cls, kInit, construct);
  def_fit<PyWordshoal>(cls, kFit, fit);

  using S = const PyWordshoal&;
  // As for Wordfish, num_topics is left out because there is one scale and no topics.
  def_common_members<PyWordshoal>(cls, kInit, nullptr, {}, {.num_topics = false});
  def_property<PyWordshoal>(cls, props::num_authors, [](S s) { return s.fitted().num_authors; });
  def_property<PyWordshoal>(cls, "num_domains", "int",
                            "The number of debates (domains) of the fit. Available after fit.",
                            [](S s) { return s.fitted().num_domains; });
  def_property<PyWordshoal>(cls, "author_positions", kNdF64,
                            "The fitted overall position of every speaker, speakers x 1. Available after fit.",
                            [](S s) { return column_array(s.fitted().theta); });
  // Read from the state, where the estimator put it, unlike the Wordfish property of the same
  // name, which is derived on each read.
  def_property<PyWordshoal>(cls, "position_se", kNdF64,
                            "Standard error of every speaker's position, one value per speaker. Available after fit.",
                            [](S s) { return to_numpy(s.fitted().position_se); });
  def_property<PyWordshoal>(cls, props::author_names, [](S s) { return str_list(s.fitted().author_names); });
  def_property<PyWordshoal>(cls, "domain_names", "list[str]",
                            "The debate (domain) labels, in the row order of domain_scales. Available after fit.",
                            [](S s) { return str_list(s.fitted().domain_names); });
  def_property<PyWordshoal>(cls, "domain_scales", kNdF64,
                            "The intercept and slope linking every domain's positions to the overall positions, "
                            "domains x 2. Available after fit.",
                            [](S s) {
                              const WordshoalState& f = s.fitted();
                              std::vector<std::vector<double>> rows(f.alpha.size());
                              // Pairs the two vectors by domain: alpha 0.1, -0.3 and beta 1.2, 0.7
                              // give rows (0.1, 1.2) and (-0.3, 0.7). The checked at() raises if
                              // beta is the shorter one.
                              for (std::size_t j = 0; j < rows.size(); ++j) rows[j] = {f.alpha[j], f.beta.at(j)};
                              return rows_array(rows);
                            });
  def_property<PyWordshoal>(cls, "author_precision", kNdF64,
                            "The fitted precision of every speaker's domain positions, one value per speaker. "
                            "Available after fit.",
                            [](S s) { return to_numpy(s.fitted().tau); });
  def_property<PyWordshoal>(cls, props::vocabulary, [](S s) { return str_list(s.fitted().vocabulary); });
  def_property<PyWordshoal>(cls, props::log_likelihood, [](S s) { return s.fitted().log_likelihood; });
  // Numbered from 0: the first value is the start's.
  def_property<PyWordshoal>(cls, props::fit_history, [](S s) {
    nb::list out;
    const auto& h = s.fitted().fit_history;
    // History values h0, h1 come out as (0, h0), (1, h1).
    for (std::size_t k = 0; k < h.size(); ++k) out.append(nb::make_tuple(nb::int_(k), nb::float_(h[k])));
    return out;
  });
  def_converged<PyWordshoal>(cls, [](S s) { return nb::bool_(s.fitted().converged); });
  def_property<PyWordshoal>(cls, props::iters_run, [](S s) { return s.fitted().iters_run; });
  def_property<PyWordshoal>(cls, "num_components", "int",
                            "The number of connected components among the speakers. Available after fit.",
                            [](S s) { return s.fitted().num_components; });
  // Use these labels before comparing positions: two speakers share a scale when their component
  // numbers are equal.
  def_property<PyWordshoal>(cls, "author_components", kNdI64,
                            "The connected component of every speaker (0 upwards), one value per speaker. Available "
                            "after fit.",
                            [](S s) { return to_numpy(s.fitted().author_components); });
  def_reader<PyWordshoal>(cls, kWordScoresMethod, word_scores);

  def_save_any<PyWordshoal>(cls, ModelKind::Wordshoal);
  def_load_whole<PyWordshoal, WordshoalState>(cls, ModelKind::Wordshoal, wordshoal_fit_of);

  register_class(m, cls, "Wordshoal");
}

}  // namespace wordshoal_binding

// Entry point for the module; it forwards into the nested namespace, which has its own fit,
// construct and kInit.
void add_class_wordshoal(nb::module_& m) { wordshoal_binding::add_class_wordshoal(m); }

}  // namespace merova::py
