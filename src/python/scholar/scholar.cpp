// Scholar: the ProdLDA network with document metadata in three roles (prevalence covariates,
// content covariates, labels). The constructor checks the settings and keeps the metadata it
// is given; fit resolves each role (argument, else the constructor's), trains with the lock
// released and stores the fit with the resolved names; transform, predict_proba and predict
// resolve the roles the fitted model uses; save/load use model file 41.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/validate.hpp"
#include "models/scholar/scholar_fit.hpp"
#include "models/scholar/scholar_infer.hpp"
#include "models/scholar/scholar_state.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/neural_results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"

namespace merova::py {

namespace scholar_binding {
namespace {

// The constructor's settings with the metadata matrices it was given (never saved).
struct ScholarConfig : ScholarSettings {
  // Both stay empty when the keyword is omitted or None, and also on a loaded object, because load
  // builds the config from the saved settings alone.
  std::optional<MatrixRead> covariates, content;  // as read: the fit refuses ragged rows
};

// `settings` exists from construction on, while `state` is empty until a fit or a load. Readers
// reach the state through fitted(); repr_covariates tests `state` itself, so that repr works on an
// unfitted object.
struct PyScholar : ModelObject<ScholarConfig, ScholarState> {};

// Used when `iters` is None. The doc text of fit spells the number out as well, so the two have to
// change together.
constexpr std::uint64_t kDefaultEpochs = 200;

// Declared here because the reporters in kInit call it before its definition among the read-outs.
nb::object names_or_none(const std::optional<std::vector<std::string>>& names);

// The constructor's keywords as converted, before the checks; the two matrices are converted
// once the scalars are checked.
struct ScholarGiven : ScholarSettings {
  // Borrowed references, good only while the constructor call holds its arguments. A handle that
  // was never assigned is null, which constructor_matrix treats like None.
  nb::handle covariates_arg, content_arg;
};
using ScholarKeys = KeywordTable<ScholarGiven, ScholarSettings>;
// The one table behind the signature, the conversion of the keywords and the settings dict. An
// entry holds the keyword, its default as text, the setter into ScholarGiven and the reporter from
// ScholarSettings. The two matrices have no reporter, which keeps them out of the dict.
const ScholarKeys kInit{
    "Scholar",
    1,
    {
        {"num_topics", nullptr, ScholarKeys::set_count<&ScholarGiven::num_topics>,
         ScholarKeys::report<&ScholarSettings::num_topics>},
        {"covariates", "None", [](ScholarGiven& g, std::string_view, nb::handle h) { g.covariates_arg = h; }, nullptr},
        {"covariate_names", "None", ScholarKeys::set_opt<&ScholarGiven::covariate_names, to_string_list>,
         [](const ScholarSettings& s) -> nb::object { return names_or_none(s.covariate_names); }},
        {"content", "None", [](ScholarGiven& g, std::string_view, nb::handle h) { g.content_arg = h; }, nullptr},
        {"content_names", "None", ScholarKeys::set_opt<&ScholarGiven::content_names, to_string_list>,
         [](const ScholarSettings& s) -> nb::object { return names_or_none(s.content_names); }},
        {"interactions", "False", ScholarKeys::set<&ScholarGiven::interactions, to_bool>,
         ScholarKeys::report<&ScholarSettings::interactions>},
        {"alpha", "1.0", ScholarKeys::set<&ScholarGiven::alpha, to_f64>, ScholarKeys::report<&ScholarSettings::alpha>},
        {"hidden_size", "100", ScholarKeys::set<&ScholarGiven::hidden_size, to_u64>,
         ScholarKeys::report<&ScholarSettings::hidden_size>},
        {"dropout", "0.2", ScholarKeys::set<&ScholarGiven::dropout, to_f64>,
         ScholarKeys::report<&ScholarSettings::dropout>},
        {"batch_size", "200", ScholarKeys::set<&ScholarGiven::batch_size, to_u64>,
         ScholarKeys::report<&ScholarSettings::batch_size>},
        {"lr", "0.002", ScholarKeys::set<&ScholarGiven::lr, to_f64>, ScholarKeys::report<&ScholarSettings::lr>},
        {"l2_prior_reg", "0.0", ScholarKeys::set<&ScholarGiven::l2_prior_reg, to_f64>,
         ScholarKeys::report<&ScholarSettings::l2_prior_reg>},
        {"l1_content_reg", "0.0", ScholarKeys::set<&ScholarGiven::l1_content_reg, to_f64>,
         ScholarKeys::report<&ScholarSettings::l1_content_reg>},
        {"convergence_tol", "0.0", ScholarKeys::set<&ScholarGiven::convergence_tol, to_f64>,
         ScholarKeys::report<&ScholarSettings::convergence_tol>},
        {"seed", "13", ScholarKeys::set<&ScholarGiven::seed, to_u64>, ScholarKeys::report<&ScholarSettings::seed>},
    }};
// The labels in the form the trainer takes: `classes` is sorted without duplicates, and `index`
// holds, per document, the position of its label in `classes`.
struct Labels {
  std::vector<std::string> classes;
  std::vector<std::uint32_t> index;
};

// Turns one label per document into classes and positions. For d = 3 and the labels b, a, b,
// `classes` becomes {a, b} and `index` becomes {1, 0, 1}.
Labels labels_arg(nb::handle value, std::size_t d) {
  std::vector<std::string> texts =
      parse_groups(value, "labels must be a sequence of class labels (str or int), one per document");
  // Checked before the distinct count, so a list of the wrong length is reported as such even when
  // it holds a single class.
  if (texts.size() != d) throw_value_error(fmt("labels has {} entries but there are {} documents", texts.size(), d));
  Labels out;
  out.classes = texts;
  std::sort(out.classes.begin(), out.classes.end());  // byte order of the UTF-8 text
  // std::unique drops only neighbouring duplicates, so it depends on the sort just above. The
  // order is that of text: "10" comes before "9".
  out.classes.erase(std::unique(out.classes.begin(), out.classes.end()), out.classes.end());
  // A classifier over one class has nothing to learn, so a corpus whose documents share one label
  // is refused here.
  if (out.classes.size() < 2) throw_value_error("need at least 2 distinct labels");
  out.index.reserve(d);
  // Each text is known to be in `classes`, so the lower bound is an exact hit and needs no test
  // for the end. The positions are therefore below classes.size().
  for (const auto& t : texts)
    out.index.push_back(static_cast<std::uint32_t>(
        std::lower_bound(out.classes.begin(), out.classes.end(), t) - out.classes.begin()));
  return out;
}

// The keywords fit converts (None: 200 epochs, the constructor's tolerance), then the
// documents, then the labels (one per document); after the roles' check the covariates and the
// content (each role against the constructor's), the vocabulary's check and the progress reporter.
struct ScholarFitGiven {
  // Filled first, because the label count and the row counts of both matrices are checked against
  // its number of documents.
  Corpus corpus;
  // Empty when `labels` is None, which trains the network without a classifier.
  std::optional<Labels> labels;
  // Whether the argument itself was given. check_roles needs this before the matrices are
  // converted, so it can't be read off the matrices.
  bool by_covariates = false, by_content = false;
  // A role that is not in use is a matrix with one row per document and zero columns, so the width
  // alone tells the two cases apart.
  Matrix covariates, content;
  PyProgress progress;
  std::optional<std::uint64_t> iters;
  // Empty means the constructor's tolerance. A given 0.0 is a value of its own and does override
  // it.
  std::optional<double> convergence_tol;
};
using FitKeys = KeywordTable<ScholarFitGiven, ScholarFitGiven, PyScholar>;
// The functions are template arguments of kFit, so they are declared before it; their bodies need
// the Role descriptions further down.
void check_roles(const PyScholar& self, const ScholarFitGiven& a);
Matrix fit_covariates_of(const PyScholar& self, const ScholarFitGiven& a, const CallSite&, nb::handle h);
Matrix fit_content_of(const PyScholar& self, const ScholarFitGiven& a, const CallSite&, nb::handle h);
void check_vocabulary(const PyScholar& self, const ScholarFitGiven& a);
void check_lr(const PyScholar& self, const ScholarFitGiven& a);
// The trailing numbers set the order of the steps, and the order matters: labels read the corpus,
// check_roles reads the labels, and the matrices are resolved only once at least one role is known
// to be present. The vocabulary and learning rate checks also finish before training begins.
const FitKeys kFit{
    {"Scholar.fit", 1,
     "Fit on `data` (a Corpus or a list of token lists) for `iters` epochs (default 200). `covariates` and "
     "`content` (one row per document; None: the constructor's) and `labels` (one str or int per document) "
     "give the metadata; at least one role is needed. `convergence_tol`, when given, overrides the constructor "
     "value for this run. Reports {\"ll\": bound} once per epoch. Returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS},
    {FitKeys::at<&ScholarFitGiven::corpus, nonempty_corpus_of>("data", nullptr, 1),
     FitKeys::noting<&ScholarFitGiven::by_covariates>(
         FitKeys::at<&ScholarFitGiven::covariates, fit_covariates_of>("covariates", "None", 3)),
     {"labels", "None",
      [](ScholarFitGiven& g, std::string_view, nb::handle h) {
        // The document count is available because `data` is converted in an earlier step.
        if (!h.is_none()) g.labels = labels_arg(h, g.corpus.docs.size());
      },
      nullptr, 2},
     FitKeys::noting<&ScholarFitGiven::by_content>(
         FitKeys::at<&ScholarFitGiven::content, fit_content_of>("content", "None", 3)),
     {"iters", "None", FitKeys::set_opt<&ScholarFitGiven::iters, to_u64>, nullptr},
     {"convergence_tol", "None", FitKeys::set_opt<&ScholarFitGiven::convergence_tol, to_f64>, nullptr},
     FitKeys::progress<&ScholarFitGiven::progress>(4),
     FitKeys::check<check_roles>(2),
     FitKeys::check<check_vocabulary>(3),
     FitKeys::check<check_lr>(4)}};
// The documents and the metadata the prediction methods read (None: the constructor's), each
// converted once the fit is checked: the documents in the fitted vocabulary, then a role's rows
// for each of them where the model was fit with the role.
struct PredictionArgs {
  // Token ids in the fitted vocabulary. The length of this list is the row count that both
  // matrices must have.
  std::vector<std::vector<std::uint32_t>> docs;
  // Zero columns wide where the model was fit without the role.
  Matrix covariates, content;
};
using PredictionKeys = KeywordTable<PredictionArgs, PredictionArgs, PyScholar>;
// Declared ahead for the same reason as the conversions of fit: the entries below take them as
// template arguments.
std::vector<std::vector<std::uint32_t>> prediction_docs_of(const PyScholar& self, const CallSite&, nb::handle h);
Matrix prediction_covariates_of(const PyScholar& self, const PredictionArgs& a, const CallSite&, nb::handle h);
Matrix prediction_content_of(const PyScholar& self, const PredictionArgs& a, const CallSite&, nb::handle h);
// `data` has to stay first, since the other two conversions read the number of documents from it.
constexpr PredictionKeys::Entry kPredictionInputs[] = {
    PredictionKeys::at<&PredictionArgs::docs, prediction_docs_of>("data", nullptr),
    PredictionKeys::at<&PredictionArgs::covariates, prediction_covariates_of>("covariates", "None"),
    PredictionKeys::at<&PredictionArgs::content, prediction_content_of>("content", "None")};
// The class probabilities need a fit with labels, checked before the inputs convert.
void check_labels_for_predict_proba(const PyScholar& self, const PredictionArgs&);
// There is one check function per method because a table entry takes just a function, while the
// error message has to name the method that was called.
void check_labels_for_predict(const PyScholar& self, const PredictionArgs&);
constexpr PredictionKeys::Entry kPredictProbaCheck[] = {PredictionKeys::check<check_labels_for_predict_proba>()};
constexpr PredictionKeys::Entry kPredictCheck[] = {PredictionKeys::check<check_labels_for_predict>()};
// Has no label check in its table, so it also serves models that were fit without labels.
const PredictionKeys kTransform{
    {"Scholar.transform", 3,
     "Held-out topic proportions by one deterministic encoder pass per document (running batch-norm "
     "statistics, no noise), shape (num_docs, num_topics). `data` is a Corpus or a list of token lists (tokens "
     "outside the vocabulary are dropped); `covariates` and `content` hold one row per document and are needed "
     "when the model was fit with them (None: the constructor's matrices).",
     kNdF64},
    {kPredictionInputs}};
const PredictionKeys kPredictProba{
    {"Scholar.predict_proba", 3,
     "Class probabilities of each document from the classifier on its held-out proportions, shape (num_docs, "
     "num_classes), columns in `classes` order.",
     kNdF64},
    {kPredictProbaCheck, kPredictionInputs}};
const PredictionKeys kPredict{
    {"Scholar.predict", 3,
     "The most probable class of each document, as a list of str (ties go to the later class).", "list[str]"},
    {kPredictCheck, kPredictionInputs}};

// ---- construction ----

// A constructor matrix and its names: the names must match the first row's width.
std::optional<MatrixRead> constructor_matrix(nb::handle value, const std::optional<std::vector<std::string>>& names,
                                             const char* names_key, const char* matrix_key) {
  // Both a null handle and None mean that no matrix was given. Names given without a matrix are
  // not compared with anything here; resolved_names settles them at fit.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  MatrixRead read = read_matrix(value, matrix_key);
  const Matrix& m = read.matrix;
  // Two names against a first row of three columns are refused here. A matrix without rows has no
  // width to compare and passes, as does a ragged one; resolve_role turns them down when they are
  // used.
  if (names && m.rows > 0 && names->size() != m.cols)
    throw_value_error(fmt("{} has length {} but {} has {} columns", names_key, names->size(), matrix_key, m.cols));
  return read;
}

// Copies the plain settings out of the converted keywords, then adds the matrices.
ScholarConfig construct(ScholarGiven& g) {
  ScholarConfig s{ScholarSettings(g)};
  const nb::handle covariates = g.covariates_arg;
  const nb::handle content = g.content_arg;
  // Runs before either matrix is read, so a bad scalar is reported without first converting what
  // may be a large array.
  check_scholar_settings(s);
  s.covariates = constructor_matrix(covariates, s.covariate_names, "covariate_names", "covariates");
  s.content = constructor_matrix(content, s.content_names, "content_names", "content");
  return s;
}

// ---- metadata resolution, shared by fit and prediction ----

struct Role {
  // Also the keyword that read_matrix and the error messages refer to.
  const char* name;  // "covariates" or "content"
  // The message when neither the call nor the constructor supplies the matrix. The next three
  // cover a matrix without rows, one without columns, and rows of unequal length.
  const char* required;
  const char* empty;
  const char* no_columns;
  const char* ragged;
  // Pointers to members let the same resolving code serve both roles: this one finds the
  // constructor's matrix, the next one the width stored in a fit.
  std::optional<MatrixRead> ScholarConfig::*held;
  // A stored width of 0 marks a model that was fit without the role.
  std::uint64_t ScholarFit::*fitted_width;
};

const Role kCovariates{"covariates",
                       "covariates are required: pass covariates= to Scholar(...) or to fit()",
                       "covariates matrix is empty",
                       "covariates must have at least one column",
                       "all covariate rows must have the same number of columns",
                       &ScholarConfig::covariates,
                       &ScholarFit::num_covariates};
// Differs from the covariates in using one text for both the missing rows and the missing columns.
const Role kContent{"content",
                    "content is required: pass content= to Scholar(...) or to fit()",
                    "content must have at least one column",
                    "content must have at least one column",
                    "all content rows must have the same number of columns",
                    &ScholarConfig::content,
                    &ScholarFit::num_content};

// The argument (else the constructor's matrix) as n rows of one width >= 1, all finite.
Matrix resolve_role(const Role& role, const ScholarConfig& s, nb::handle value, std::size_t n) {
  // Holds the values together with the flag for ragged rows, which has to survive until the shape
  // checks below.
  MatrixRead read;
  if (value.is_valid() && !value.is_none()) {
    read = read_matrix(value, role.name);
  } else {
    // For prediction this is reached only when the model uses the role, and for fit only when
    // role_given found a matrix, so an unused role never raises it.
    if (!(s.*role.held)) throw_value_error(role.required);
    // A copy, because the return below moves the matrix out while the constructor's must remain
    // for later calls.
    read = *(s.*role.held);
  }
  const Matrix& m = read.matrix;
  // Compared first: 9 rows for 10 documents is reported as a row mismatch whatever the columns
  // look like.
  if (m.rows != n) throw_value_error(fmt("{} has {} rows but there are {} documents", role.name, m.rows, n));
  // Since the row count equals n by now, this happens only for zero documents. fit demands a
  // nonempty corpus, so it concerns prediction with an empty batch on a model that uses the role.
  if (m.rows == 0) throw_value_error(role.empty);
  if (m.cols == 0) throw_value_error(role.no_columns);
  // The width was taken from the first row, so unequal rows have to be refused before the matrix
  // is used as a rectangle.
  if (read.ragged) throw_value_error(role.ragged);
  // Carries no reporter; it is there so that a long scan over the values can be interrupted.
  PyProgress interrupts;  // a row per document
  check_finite_read(role.name, read, &interrupts);
  // The matrix is a member of a local, not a local itself, so without the move it would be copied.
  return std::move(read.matrix);
}

// The rows a fitted model reads for n documents: none when it was fit without the role.
Matrix role_for_prediction(const Role& role, const PyScholar& self, nb::handle value, std::size_t n) {
  // Decides by what the fit stored, not by what the constructor holds, because fit may have been
  // given a matrix of its own.
  const std::uint64_t fitted = self.fitted().*role.fitted_width;
  // The argument is left unread here, so a matrix passed for a role the model lacks has no effect
  // on the result.
  if (fitted == 0) return Matrix(n, 0);
  Matrix rows = resolve_role(role, self.settings, value, n);
  // The learned weights have one row per column seen in training: a model fit with 3 columns can't
  // take rows of 2.
  if (rows.cols != fitted)
    throw_value_error(fmt("{} has {} columns but the model was fit with {}", role.name, rows.cols, fitted));
  return rows;
}

// ---- conversions of the method tables ----

bool role_given(bool given, const Role& role, const ScholarConfig& s) { return given || (s.*role.held).has_value(); }
// Any one of the three roles is enough, from the argument or, for the two matrices, from the
// constructor. Labels have no constructor counterpart.
void check_roles(const PyScholar& self, const ScholarFitGiven& a) {
  const ScholarConfig& s = self.settings;
  if (!role_given(a.by_covariates, kCovariates, s) && !a.labels && !role_given(a.by_content, kContent, s))
    throw_value_error("Scholar needs covariates, labels, and/or content: pass covariates=, labels=, and/or content=");
}
// When the argument is absent but the constructor holds a matrix, `h` is None and resolve_role
// falls back to that matrix. With neither, the role becomes d rows of zero columns instead of an
// error.
Matrix fit_role_of(const Role& role, bool given, const PyScholar& self, const ScholarFitGiven& a, nb::handle h) {
  const std::size_t d = a.corpus.docs.size();
  return role_given(given, role, self.settings) ? resolve_role(role, self.settings, h, d) : Matrix(d, 0);
}
Matrix fit_covariates_of(const PyScholar& self, const ScholarFitGiven& a, const CallSite&, nb::handle h) {
  return fit_role_of(kCovariates, a.by_covariates, self, a, h);
}
Matrix fit_content_of(const PyScholar& self, const ScholarFitGiven& a, const CallSite&, nb::handle h) {
  return fit_role_of(kContent, a.by_content, self, a, h);
}
// With 50 topics, a vocabulary of 49 words is refused and one of 50 passes.
void check_vocabulary(const PyScholar& self, const ScholarFitGiven& a) {
  if (a.corpus.vocabulary.size() < self.settings.num_topics)
    throw_value_error("vocabulary must have at least num_topics words");
}
// The rate comes from the constructor's settings, as fit has no keyword for it. Zero, negative and
// non-finite values stop the call before training.
void check_lr(const PyScholar& self, const ScholarFitGiven&) { check_finite_positive("lr", self.settings.lr); }

// Mapping through the vocabulary stored with the fit makes the ids line up with the word columns
// the network was trained on.
std::vector<std::vector<std::uint32_t>> prediction_docs_of(const PyScholar& self, const CallSite&, nb::handle h) {
  return docs_to_vocab_ids(h, neural_corpus(self.fitted()).vocabulary);
}
Matrix prediction_covariates_of(const PyScholar& self, const PredictionArgs& a, const CallSite&, nb::handle h) {
  return role_for_prediction(kCovariates, self, h, a.docs.size());
}
Matrix prediction_content_of(const PyScholar& self, const PredictionArgs& a, const CallSite&, nb::handle h) {
  return role_for_prediction(kContent, self, h, a.docs.size());
}
// num_classes is 0 exactly when fit was called without labels, because fewer than two classes are
// refused there.
void check_labels_of(const PyScholar& self, const char* method) {
  if (self.fitted().num_classes == 0)
    throw_value_error(fmt("model was fit without labels; {} is unavailable", method));
}
void check_labels_for_predict_proba(const PyScholar& self, const PredictionArgs&) {
  check_labels_of(self, "predict_proba");
}
void check_labels_for_predict(const PyScholar& self, const PredictionArgs&) { check_labels_of(self, "predict"); }

// The stored names when they are exactly `width` long, else "{prefix}{i}".
std::vector<std::string> resolved_names(const std::optional<std::vector<std::string>>& stored, std::size_t width,
                                        const char* prefix) {
  // A length mismatch is no error here. It arises when fit receives a matrix of another width than
  // the constructor's: two stored names for three columns give way to three generated ones. An
  // unused role without names gets an empty list.
  if (stored && stored->size() == width) return *stored;
  return default_names(prefix, width);
}

// ---- fit ----

ScholarState fit_scholar_object(PyScholar& self, ScholarFitGiven& a) {
  // A reference to the object's own settings, which stay unchanged until training has succeeded.
  const ScholarConfig& s = self.settings;
  NeuralFitOptions o;
  o.epochs = a.iters.value_or(kDefaultEpochs);
  // Applies to this run alone; the tolerance in the settings is not touched.
  o.convergence_tol = a.convergence_tol.value_or(s.convergence_tol);
  // Taken out of the arguments so that it can later move on into the state without copying the
  // documents.
  Corpus corpus = std::move(a.corpus);
  const std::size_t d = corpus.docs.size();
  std::optional<Labels>& labels = a.labels;
  const Matrix& covariates = a.covariates;
  const Matrix& content = a.content;
  // Resolved into locals, so the object keeps its old names if training fails or is interrupted.
  std::vector<std::string> covariate_names = resolved_names(s.covariate_names, covariates.cols, "covariate_");
  std::vector<std::string> content_names = resolved_names(s.content_names, content.cols, "content_");
  PyProgress& progress = a.progress;

  std::optional<std::vector<std::uint32_t>> label_index;
  // Only the positions move out here. The class texts stay in `labels`, where the count below and
  // the state further down still need them.
  if (labels) label_index = std::move(labels->index);
  const std::uint64_t classes = labels ? labels->classes.size() : 0;
  ScholarState t;
  // Assigns just the trained part of the state; corpus, classes, names and settings are filled in
  // afterwards. The lambda works on values already converted to C++ types, so it can run without
  // the interpreter lock.
  static_cast<ScholarFit&>(t) = without_gil([&] {
    return fit_scholar(corpus.docs, corpus.vocabulary.size(), covariates, label_index, classes, content, s, o,
                       progress);
  });
  // Must wait until training is over, since the lambda reads the documents by reference.
  t.corpus = std::move(corpus);
  if (labels) t.classes = std::move(labels->classes);
  t.topic_names = default_topic_names(s.num_topics);
  // Nothing fails from here on: the object takes the names with the new fit.
  self.settings.covariate_names = std::move(covariate_names);
  self.settings.content_names = std::move(content_names);
  // Taken after the names are assigned, so a saved model carries the resolved ones. The copy keeps
  // the plain settings and leaves the two matrices behind.
  t.settings = self.settings;
  return t;
}

// ---- prediction ----

Matrix class_probs(const PyScholar& self, const PredictionArgs& in) {
  PyProgress interrupts;
  // Shared by predict_proba and predict: one row per document, one column per class. It does not
  // test for labels itself and relies on the check in both tables having run.
  return scholar_class_probs(self.fitted(), in.docs, in.covariates, in.content, interrupts);
}

// Takes the same inputs as class_probs but returns the topic proportions themselves.
nb::object transform(const PyScholar& self, const PredictionArgs& in) {
  PyProgress interrupts;
  return rows_to_numpy(scholar_doc_topic(self.fitted(), in.docs, in.covariates, in.content, interrupts));
}

nb::object predict(const PyScholar& self, const PredictionArgs& a) {
  const Matrix probs = class_probs(self, a);
  const auto& classes = self.fitted().classes;
  nb::list out;
  for (std::size_t d = 0; d < probs.rows; ++d) {
    // Starting at 0 makes the first comparison one of class 0 with itself, which changes nothing.
    // For 0.4, 0.4, 0.2 the second class replaces the first because equality counts, and the third
    // does not, so the result is index 1.
    std::size_t best = 0;
    for (std::size_t c = 0; c < probs.cols; ++c)
      if (total_order_key(probs(d, c)) >= total_order_key(probs(d, best))) best = c;  // ties to the later class
    // Guards the lookup below against a class list shorter than the number of probability columns.
    if (best >= classes.size()) throw InternalError("predicted class outside the class list");
    out.append(py_str(classes[best]));
  }
  return out;
}

// ---- read-outs ----

nb::object names_or_none(const std::optional<std::vector<std::string>>& names) {
  // None says that no names were given, which is different from an empty list. After a fit both
  // entries are lists, possibly empty.
  if (!names) return nb::none();
  return str_list(*names);
}

nb::object settings_of_scholar(const ScholarSettings& s) { return kInit.settings(s); }

std::uint64_t repr_covariates(const PyScholar& s) {
  // A fit takes precedence, because it may have used covariates other than the constructor's.
  if (s.state) return s.state->num_covariates;
  if (s.settings.covariates) return s.settings.covariates->matrix.cols;  // the first row's width; none: 0
  return 0;
}

}  // namespace

void add_class_scholar(nb::module_& m) {
  auto cls = model_class<PyScholar>(
      m, "Scholar",
      kInit.signature(),
      "Scholar: a ProdLDA-style variational autoencoder that takes document metadata in three roles, which "
      "compose freely. Prevalence covariates (`covariates`) enter the encoder and shift each document's "
      "logistic-normal prior mean by a learned linear map; content covariates (`content`) enter the encoder and "
      "add learned per-column word deviations to the decoder (with `interactions`, also per topic and column), so "
      "a topic is worded differently across groups; labels (`labels=` in fit) train a softmax classifier on the "
      "topic proportions, used by `predict` and `predict_proba`."
      " `fit` takes a Corpus or token lists (with the covariates, content and labels set here or given to fit) "
      "and yields `topic_word` (topics x words), `doc_topic` (documents x topics) and the covariates' effects.");
  def_init<PyScholar>(cls, kInit, construct);
  // The function returns the new state instead of storing it, so the object's previous fit is not
  // overwritten by a run that throws.
  def_fit<PyScholar>(cls, kFit, fit_scholar_object);
  def_reader<PyScholar>(cls, kTransform, transform);
  def_reader<PyScholar>(cls, kPredictProba, [](const PyScholar& self, const PredictionArgs& a) {
    return rows_to_numpy(class_probs(self, a));
  });
  def_reader<PyScholar>(cls, kPredict, predict);
  def_repr<PyScholar>(cls, {{"num_topics", [](const PyScholar& s) { return repr_value(s.settings.num_topics); }},
                            {"n_covariates", [](const PyScholar& s) { return repr_value(repr_covariates(s)); }}});
  def_neural_read_side<PyScholar>(cls, settings_of_scholar,
                                  "The constructor settings as a dict (the metadata matrices are not in it); after a "
                                  "fit the name entries hold the names it resolved.",
                                  "``(epoch, bound)`` pairs, one per training epoch.");
  // What differs between the two roles in the read surface, so that one loop can define the
  // effects and the names of both.
  struct RoleMembers {
    const char* effects;
    const char* names;
    Matrix (*read)(const ScholarFit&);
    std::optional<std::vector<std::string>> ScholarSettings::*held_names;
    const char* effects_doc;
  };
  static const RoleMembers kRoleMembers[] = {
      {"covariate_effects", "covariate_names", scholar_covariate_effects, &ScholarSettings::covariate_names,
       "(num_covariates, num_topics): what one unit of each covariate adds to each topic's prior-mean logit."},
      {"content_effects", "content_names", scholar_content_effects, &ScholarSettings::content_names,
       "(num_content, vocab): what one unit of each content column adds to each word's decoder logit."},
  };
  // The getters capture the function and member pointers by value, so they do not depend on the
  // loop variable after registration.
  for (const RoleMembers& r : kRoleMembers) {
    def_property<PyScholar>(cls, r.effects, kNdF64, r.effects_doc,
                            [read = r.read](const PyScholar& s) { return rows_to_numpy(read(s.fitted())); });
    def_property<PyScholar>(cls, r.names, "list[str]", "The names of the columns (those the last fit resolved).",
                            [held = r.held_names](const PyScholar& s) {
                              // Called for its check alone: the names live in the settings and
                              // would be readable before a fit, when they are not yet resolved.
                              s.fitted();
                              return str_list((s.settings.*held).value_or(std::vector<std::string>()));
                            });
  }
  def_property<PyScholar>(cls, "classes", "list[str]",
                          "The sorted label classes (empty for a model fit without labels). Available after fit.",
                          [](const PyScholar& s) { return str_list(s.fitted().classes); });
  def_property<PyScholar>(cls, props::model_family, [](const PyScholar&) { return nb::str("none"); });
  def_save<PyScholar>(cls, ModelKind::Scholar, "Save the fitted model to `path`. Reload with `Scholar.load`.");
  def_load_split<PyScholar, ScholarState>(
      cls, ModelKind::Scholar,
      [](const ScholarState& r) {
        // Settings read from a file pass through the same rules as the constructor's keywords.
        stored_settings_check([&] { check_scholar_settings(r.settings); });
        // The matrices start out empty, so a loaded model that uses covariates or content needs
        // them passed to its prediction methods.
        return ScholarConfig{r.settings};
      },
      scholar_fit_of,
      KeepNothing{}, true);
  register_class(m, cls, "Scholar");
}

}  // namespace scholar_binding

// The function other files call; the work sits in a nested namespace, which keeps the short helper
// names local to this binding.
void add_class_scholar(nb::module_& m) { scholar_binding::add_class_scholar(m); }

}  // namespace merova::py
