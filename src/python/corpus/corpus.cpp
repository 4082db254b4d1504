// The Corpus class and the tokenizer functions `tokenize` and `tokenize_many`.
#include "python/corpus/corpus.hpp"

#include <nanobind/stl/string.h>

#include <limits>
#include <unordered_map>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "core/corpus/corpus_file.hpp"
#include "core/corpus/text_reader.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

namespace {

// Gives Python an integer-encoded document collection and two tokenizer functions. A corpus comes
// from token lists, a text file, a saved corpus file or new documents encoded over an existing
// vocabulary, and these paths end in corpus_into_py with the encoded corpus, the kept input
// positions, the metadata reference and the filtering settings. Keyword tables convert and check
// arguments into plain structs, from which the functions behind them work. The tokenizers share
// their keyword rows, and tokenize_many alternates between tokenizing a chunk without the
// interpreter lock and building its Python strings with it. Once a corpus exists, its metadata
// reference is the one part that changes, guarded by borrows.
constexpr const char* kCorpusDoc =
    "An integer-encoded document collection: a vocabulary (word id = position), the documents as "
    "word ids, and per-document names and labels.\n\n"
    "Facts about a corpus are read-only properties, read without parentheses (corpus.num_docs, "
    "corpus.vocabulary); operations that do work or build new objects are methods "
    "(corpus.documents(), corpus.transform(...), corpus.save(path)). Make one with "
    "Corpus.from_documents, Corpus.from_text_file or Corpus.load.";

// --- argument helpers ----------------------------------------------------------------------

std::uint32_t to_u32(std::string_view name, nb::handle h) {
  const std::uint64_t v = to_u64(name, h);
  // The test has to come before the cast, which would wrap silently: 4294967296 would become 0.
  if (v > std::numeric_limits<std::uint32_t>::max())
    throw Error(ErrorKind::OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

// "TypeName: message" of a Python exception.
std::string python_error_text(const nb::python_error& e) {
  nb::handle type = e.type();
  std::string name = "Exception";
  // The default given to getattr keeps a type without `__name__` from raising while an error
  // message is being built; the text then starts with "Exception".
  if (nb::object n = nb::getattr(type, "__name__", nb::none()); !n.is_none()) name = nb::cast<std::string>(nb::str(n));
  return name + ": " + nb::cast<std::string>(nb::str(e.value()));
}

// The length is passed along with the data, so a word with a NUL byte in it is kept whole.
nb::list string_list(const std::vector<std::string>& v) {
  nb::list out;
  for (const std::string& s : v) out.append(nb::str(s.data(), s.size()));
  return out;
}

// Summed afresh on each call, at a cost of one step per document and not per token.
std::size_t total_tokens(const Corpus& c) {
  std::size_t n = 0;
  for (const auto& d : c.docs) n += d.size();
  return n;
}

// Adds a read-only property computed from the corpus record, of Python type `type`.
template <class Getter>
void corpus_property(nb::handle cls, const char* name, const char* type, const char* doc, Getter getter) {
  // The getter is captured by value, because the property outlives this call. It sees the inner
  // record, and None in the setter's place makes the property read-only.
  const PropertyText text = property_text(name, type, doc);
  install_property(cls, name, property_getter<PyCorpus>(text, [getter](const PyCorpus& c) { return getter(c.obj); }),
                   nb::none(), text);
}

// --- from_documents / transform ------------------------------------------------------------

// What a documents argument of the wrong shape should have been.
constexpr const char* kDocumentsExpected = "documents must be a list of documents, each a list of token strings";

// The arguments of from_documents as converted, in signature order; the stop words are read once
// the pruning arguments are checked.
struct FromDocumentsArgs {
  // Optional just so that the struct can exist before the argument is converted. The keyword has
  // no default, so from_documents dereferences it without a test.
  std::optional<DocumentLists> documents;
  std::optional<std::vector<std::string>> doc_names, doc_labels, vocabulary;
  StopwordSet stopwords;
  // The table fills the pruning numbers; the `vocabulary` flag in it is set later by
  // from_documents.
  CorpusPreprocessing pre;
};
using FromDocumentsKeys = KeywordTable<FromDocumentsArgs, FromDocumentsArgs>;
// Fits resolve_stopwords to the converter form of the tables. The corpus builders and both
// tokenizers use it, so they accept the same kinds of stop words.
StopwordSet stopwords_of(const CallSite&, nb::handle h) { return resolve_stopwords(h); }
void check_pruning(const FromDocumentsArgs& a) {
  const CorpusPreprocessing& pre = a.pre;
  // None means no limit and leaves the optional empty, so 0 can be told apart from it and refused.
  if (pre.max_features && *pre.max_features == 0) throw_value_error("max_features must be a positive integer");
  // Looks at values, not at whether a keyword was given: defaults written out beside vocabulary=
  // pass, and so does a min_doc_freq of 0, which excludes no more than 1 does. rm_top=5 beside
  // vocabulary= is refused. Stop words are not part of the test and may be combined with a fixed
  // vocabulary.
  if (a.vocabulary && (pre.max_features || pre.min_cf != 0 || pre.min_doc_freq > 1 || !(pre.max_doc_fraction == 1.0) ||
                       pre.rm_top != 0))
    throw_value_error(
        "vocabulary= pins a fixed vocabulary and cannot be combined with frequency pruning (a non-default "
        "min_doc_freq, max_doc_fraction, min_cf, rm_top, or max_features); drop those arguments or prune first and "
        "pass the resulting corpus.vocabulary");
}
// The pruning check stands above the keywords it reads, and its number is what defers it until
// they are converted. The stop words carry the same number and are listed after it, so a
// contradictory call fails before a stop word list is looked up or iterated.
const FromDocumentsKeys kFromDocuments{
    {"from_documents", 1,
     "Build a corpus from token lists, numbering words by first appearance, with optional "
                 "stop words, frequency pruning or a pinned vocabulary. Tokens are used as given.\n\n"
                 "When the frequency pruning removes a word, or a vocabulary is pinned, every document left "
                 "without tokens (one empty on input too) is dropped, so the corpus can hold fewer documents "
                 "than `documents`. Inputs a model takes per document (covariate rows, labels, times, "
                 "embeddings) must then follow the kept documents: `kept_indices` gives the input position "
                 "of each (rows = [rows[i] for i in corpus.kept_indices]), and `doc_names` keeps the names "
                 "given here, so side inputs keyed by name can be matched against corpus.doc_names.",
     "Corpus"},
    {{"documents", nullptr,
      [](FromDocumentsArgs& g, std::string_view name, nb::handle h) { g.documents.emplace(name, h, kDocumentsExpected); },
      nullptr},
     {"doc_names", "None", FromDocumentsKeys::set_opt<&FromDocumentsArgs::doc_names, to_string_list>, nullptr},
     {"doc_labels", "None", FromDocumentsKeys::set_opt<&FromDocumentsArgs::doc_labels, to_string_list>, nullptr},
     FromDocumentsKeys::check<check_pruning>(1),
     FromDocumentsKeys::at<&FromDocumentsArgs::stopwords, stopwords_of>("stopwords", "None", 1),
     {"min_doc_freq", "1",
      [](FromDocumentsArgs& g, std::string_view name, nb::handle h) { g.pre.min_doc_freq = to_u32(name, h); }, nullptr},
     {"max_doc_fraction", "1.0",
      [](FromDocumentsArgs& g, std::string_view name, nb::handle h) { g.pre.max_doc_fraction = to_f64(name, h); },
      nullptr},
     {"min_cf", "0", [](FromDocumentsArgs& g, std::string_view name, nb::handle h) { g.pre.min_cf = to_u32(name, h); },
      nullptr},
     {"rm_top", "0", [](FromDocumentsArgs& g, std::string_view name, nb::handle h) { g.pre.rm_top = to_u64(name, h); },
      nullptr},
     {"max_features", "None",
      [](FromDocumentsArgs& g, std::string_view name, nb::handle h) {
        // None must not reach to_u64; skipping it leaves the optional empty, which stands for no
        // limit.
        if (!h.is_none()) g.pre.max_features = to_u64(name, h);
      },
      nullptr},
     {"vocabulary", "None", FromDocumentsKeys::set_opt<&FromDocumentsArgs::vocabulary, to_string_list>, nullptr}}};

// The build options point into `a` and do not copy from it, so `a` has to stay alive and unchanged
// until the build returns. `pre` is a separate copy that ends up in the corpus as the record of
// how it was filtered.
nb::object from_documents(FromDocumentsArgs& a) {
  const DocumentLists& docs = *a.documents;
  const auto& names = a.doc_names;
  const auto& labels = a.doc_labels;
  const auto& vocabulary = a.vocabulary;
  CorpusPreprocessing pre = a.pre;
  pre.vocabulary = vocabulary.has_value();
  const StopwordSet& stopwords = a.stopwords;

  BuildOptions o;
  // A null pointer stands for a keyword left at None. An empty list is a different case and is
  // passed on as a list of length zero.
  o.doc_names = names ? &*names : nullptr;
  o.doc_labels = labels ? &*labels : nullptr;
  o.stopwords = &stopwords;
  o.min_doc_freq = pre.min_doc_freq;
  o.max_doc_fraction = pre.max_doc_fraction;
  o.min_cf = pre.min_cf;
  o.rm_top = pre.rm_top;
  o.max_features = pre.max_features;
  o.vocabulary = vocabulary ? &*vocabulary : nullptr;
  PyProgress interrupts;
  o.progress = &interrupts;
  BuiltCorpus built = docs.build(o);
  // The metadata starts as an invalid object, which the property shows as None.
  return corpus_into_py(CorpusObject{std::move(built.corpus), std::move(built.kept_indices), nb::object(), pre});
}

struct TransformArgs {
  // Not optional and not const in use: transform moves the lists into the build, so they can be
  // used once.
  TokenLists documents;
  std::optional<std::vector<std::string>> doc_names, doc_labels;
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs>;
const TransformKeys kTransform{
    {"transform", 1,
     "Encode new token lists over this corpus's vocabulary; unknown tokens and emptied documents are dropped.",
     "Corpus"},
    {{"documents", nullptr,
      [](TransformArgs& g, std::string_view name, nb::handle h) {
        g.documents = to_token_lists(name, h, kDocumentsExpected);
      },
      nullptr},
     {"doc_names", "None", TransformKeys::set_opt<&TransformArgs::doc_names, to_string_list>, nullptr},
     {"doc_labels", "None", TransformKeys::set_opt<&TransformArgs::doc_labels, to_string_list>, nullptr}}};

// Pins this corpus's own word list, in id order, as the vocabulary of the build, which is how new
// documents come to be encoded in the same words. The source corpus is left unchanged.
nb::object transform(const PyCorpus& c, TransformArgs& a) {
  TokenLists& docs = a.documents;
  const auto& names = a.doc_names;
  const auto& labels = a.doc_labels;
  // The build reads the list through a pointer, so it has to outlive build_corpus. As a local copy
  // it does, without depending on `c`.
  const std::vector<std::string> vocabulary = c.obj.core.vocabulary;
  BuildOptions o;
  o.doc_names = names ? &*names : nullptr;
  o.doc_labels = labels ? &*labels : nullptr;
  o.vocabulary = &vocabulary;
  PyProgress interrupts;
  o.progress = &interrupts;
  BuiltCorpus built = build_corpus(std::move(docs), o);
  // Records how the new corpus was filtered, which is by vocabulary alone; the pruning settings of
  // the source corpus are not carried over.
  CorpusPreprocessing pre;
  pre.vocabulary = true;
  return corpus_into_py(CorpusObject{std::move(built.corpus), std::move(built.kept_indices), nb::object(), pre});
}

const MethodKeys kDocuments{{"Corpus.documents", 0, "The documents as lists of word strings.", "list[list[str]]"},
                            std::initializer_list<MethodKeys::Entry>{}};
nb::object documents(nb::handle self) {
  const PyCorpus& c = self_ref<PyCorpus>(self);
  // This method is registered with a bare handle, so it unpacks self and takes the shared borrow
  // itself. `hold` has to live to the end of the function, as `core` refers into the record
  // throughout.
  auto hold = c.flag.borrow();
  const Corpus& core = c.obj.core;
  // One str per word, shared by every occurrence (str objects are immutable).
  std::vector<nb::object> words;
  // Word id equals position, so doc entries index this list directly. A corpus of 1,000,000 tokens
  // over 20,000 words makes 20,000 str objects here and not a million.
  words.reserve(core.vocabulary.size());
  for (const std::string& w : core.vocabulary) words.push_back(nb::str(w.data(), w.size()));
  nb::list out;
  for (const auto& doc : core.docs) {
    // Created at full length with empty slots, each of which the loop below fills.
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(doc.size())));
    if (!list.is_valid()) throw nb::python_error();
    // PyList_SetItem takes over a reference, so each slot needs its own inc_ref; without it the
    // shared str would be freed while lists still pointed at it. Word ids must be below the
    // vocabulary size, as the lookup is unchecked.
    for (std::size_t t = 0; t < doc.size(); ++t) PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(t), words[doc[t]].inc_ref().ptr());
    out.append(list);
  }
  return out;
}

// --- files ----------------------------------------------------------------------------------

struct PathArgs {
  std::string path;
};
using PathKeys = KeywordTable<PathArgs, PathArgs>;
// One row serves both save and load, which take nothing but a path.
constexpr PathKeys::Entry kPath[] = {{"path", nullptr, PathKeys::set<&PathArgs::path, to_string>, nullptr}};
const PathKeys kSave{
    {"save", 1, "Write the corpus (and its picklable metadata) to a corpus file, replacing the file atomically.",
     "None"},
    {kPath}};
const PathKeys kLoad{{"load", 1, "Read a corpus file written by Corpus.save.", "Corpus"}, {kPath}};

nb::object save(const PyCorpus& c, PathArgs& a) {
  const std::string& path = a.path;
  // Stays empty when there is no metadata or pickling fails. The corpus is written in both cases,
  // so bad metadata costs a warning and not the file.
  std::optional<std::string> trailer;
  if (c.obj.metadata.is_valid() && !c.obj.metadata.is_none()) {
    try {
      nb::object pickled = nb::module_::import_("pickle").attr("dumps")(c.obj.metadata);
      // The reads below need a real bytes object. This refusal lands in the second handler, which
      // writes the TypeError name itself because that exception type is not a Python one.
      if (!PyBytes_Check(pickled.ptr())) throw_type_error("pickle.dumps did not return bytes");
      // Pickled data can contain NUL bytes, so the size is taken from the object and not from the
      // end of a C string.
      trailer.emplace(PyBytes_AsString(pickled.ptr()), static_cast<std::size_t>(PyBytes_Size(pickled.ptr())));
    } catch (nb::python_error& e) {
      warn_user("corpus.metadata could not be pickled, so it was not saved with the corpus and will be missing after "
                "load: " + python_error_text(e));
    } catch (Error& e) {
      warn_user("corpus.metadata could not be pickled, so it was not saved with the corpus and will be missing after "
                "load: TypeError: " + std::string(e.what()));
    }
  }
  write_corpus_file(path, c.obj.core, trailer ? &*trailer : nullptr);
  return nb::none();
}

nb::object load(PathArgs& a) {
  const std::string& path = a.path;
  CorpusFileContents contents = read_corpus_file(path);
  // Invalid until the trailer has been read successfully. Both failure paths warn and still return
  // the corpus, with metadata reading as None.
  nb::object metadata;
  // A read error is reported before the trailer is looked at. A file with neither an error nor a
  // trailer loads without a warning.
  if (!contents.trailer_error.empty()) {
    warn_user("corpus " + path + " has a metadata trailer that could not be read; corpus.metadata is None: " +
              contents.trailer_error);
  } else if (contents.trailer) {
    try {
      // Only plain data is admitted: loading a file never runs code from it.
      nb::object loads = nb::module_::import_("merova._safe_pickle").attr("loads");
      metadata = loads(nb::bytes(contents.trailer->data(), contents.trailer->size()));
    } catch (nb::python_error& e) {
      metadata = nb::object();
      warn_user("corpus " + path + " metadata trailer could not be unpickled and was skipped; corpus.metadata is None: " +
                python_error_text(e));
    }
  }
  const std::size_t d = contents.corpus.docs.size();
  // A loaded corpus counts as its own input, so the positions simply run from 0: three documents
  // give 0, 1, 2, whatever kept_indices held before saving.
  std::vector<std::uint64_t> kept(d);
  for (std::size_t i = 0; i < d; ++i) kept[i] = i;
  // The last field is nullopt and not a record of defaults, which would claim that the corpus had
  // been built without filtering.
  return corpus_into_py(CorpusObject{std::move(contents.corpus), std::move(kept), std::move(metadata), std::nullopt});
}

// The arguments of from_text_file as converted, in signature order (label_column None: no
// label column); the stop words are read once the format is checked.
struct FromTextFileArgs {
  std::string path, format;
  // Empty leaves the pattern that TextCorpusOptions starts with in place.
  std::optional<std::string> token_regex;
  StopwordSet stopwords;
  // The column and document frequency keywords write straight into it; from_text_file adds the
  // rest, which comes from `format`, `token_regex` and `stopwords`.
  TextCorpusOptions options;
};
using FromTextFileKeys = KeywordTable<FromTextFileArgs, FromTextFileArgs>;
void check_format(const FromTextFileArgs& a) {
  // The match is exact, so 'TSV' is refused. After this check from_text_file can reduce the format
  // to one bool, where false means 'plain'.
  if (a.format != "plain" && a.format != "tsv")
    throw_value_error("unknown format " + quote_escaped(a.format) + " (use 'plain' or 'tsv')");
}
const FromTextFileKeys kFromTextFile{
    {"from_text_file", 1,
     "Read a text file (one document per line, or tab-separated id/label/text columns), tokenize "
                 "and lower-case it, and prune the vocabulary by document frequency. `token_regex` works as in "
                 "tokenize() (DEFAULT_TOKEN_REGEX when None, which splits letters from digits). A line left "
                 "without tokens gives no document; `kept_indices` then count the kept documents only, while "
                 "`doc_names` keep each document's id or line (\"doc_{line index}\"), by which inputs given "
                 "per line can be lined up with the documents.",
     "Corpus"},
    {{"path", nullptr, FromTextFileKeys::set<&FromTextFileArgs::path, to_string>, nullptr},
     {"format", "'plain'", FromTextFileKeys::set<&FromTextFileArgs::format, to_string>, nullptr},
     {"id_field", "False",
      [](FromTextFileArgs& g, std::string_view name, nb::handle h) { g.options.format.id_field = to_bool(name, h); },
      nullptr},
     {"id_column", "0",
      [](FromTextFileArgs& g, std::string_view name, nb::handle h) { g.options.format.id_column = to_u64(name, h); },
      nullptr},
     {"label_column", "1",
      [](FromTextFileArgs& g, std::string_view name, nb::handle h) {
        // None has a meaning of its own here, so it is tested before to_u64 sees it. Leaving the
        // keyword out is not the same as None: it selects column 1.
        g.options.format.label_column = h.is_none() ? std::nullopt : std::optional(to_u64(name, h));
      },
      nullptr},
     {"text_column", "2",
      [](FromTextFileArgs& g, std::string_view name, nb::handle h) { g.options.format.text_column = to_u64(name, h); },
      nullptr},
     {"token_regex", "None", FromTextFileKeys::set_opt<&FromTextFileArgs::token_regex, to_string>, nullptr},
     FromTextFileKeys::check<check_format>(1),
     FromTextFileKeys::at<&FromTextFileArgs::stopwords, stopwords_of>("stopwords", "None", 1),
     {"min_doc_freq", "1",
      [](FromTextFileArgs& g, std::string_view name, nb::handle h) { g.options.min_doc_freq = to_u32(name, h); },
      nullptr},
     {"max_doc_fraction", "1.0",
      [](FromTextFileArgs& g, std::string_view name, nb::handle h) { g.options.max_doc_fraction = to_f64(name, h); },
      nullptr}}};

nb::object from_text_file(FromTextFileArgs& a) {
  const std::string& path = a.path;
  const std::string& format = a.format;
  const auto& token_regex = a.token_regex;
  TextCorpusOptions& o = a.options;
  o.format.tsv = format == "tsv";
  o.stopwords = std::move(a.stopwords);
  if (token_regex) o.token_regex = *token_regex;
  // Fixed for this route and not offered as a keyword, unlike in tokenize().
  o.lowercase = true;
  PyProgress interrupts;  // polled, with the lock held, while the file is read and tokenized
  PollBudget polls(interrupts);
  Corpus core = read_text_corpus(path, o, polls);
  // Copies the two pruning settings this route offers; the other fields keep the defaults of
  // CorpusPreprocessing.
  CorpusPreprocessing pre;
  pre.min_doc_freq = o.min_doc_freq;
  pre.max_doc_fraction = o.max_doc_fraction;
  const std::size_t d = core.docs.size();
  std::vector<std::uint64_t> kept(d);
  // Positions among the kept documents, not line numbers. If the second of three lines gives no
  // document, the two kept ones are numbered 0 and 1, and doc_names tells which lines they were.
  for (std::size_t i = 0; i < d; ++i) kept[i] = i;
  return corpus_into_py(CorpusObject{std::move(core), std::move(kept), nb::object(), pre});
}

// --- tokenizer functions --------------------------------------------------------------------

// The keywords of tokenize and tokenize_many after their texts, as converted. Neither
// lowercase nor min_length takes None for its default: None is refused like any other value of
// the wrong type.
// The pattern compiles, then the stop words convert, after the other keywords (tokenize_many:
// and its progress reporter).
struct TokenizeArgs {
  bool lowercase;
  StopwordSet stopwords;
  std::optional<std::string> token_regex;
  std::uint64_t min_length;
  // Derived from token_regex and not a keyword itself. The tokenizer settings take a plain pointer
  // to it, so this struct has to outlive the tokenizing.
  std::unique_ptr<Regex> regex;
};
// Null stands for None, which leaves the choice of the default pattern to compile_token_regex.
std::unique_ptr<Regex> regex_of(const TokenizeArgs& t) {
  return compile_token_regex(t.token_regex ? &*t.token_regex : nullptr);
}
template <class Given>
using TokenizeKeys = KeywordTable<Given, Given>;
// A template over the argument struct, because the setters are typed on the struct they fill; both
// tokenizers thus show the same keywords and defaults. The pattern and the stop words share the
// number 2, with the pattern listed first, so a bad pattern is reported before stop words are
// resolved.
template <class Given>
inline constexpr typename TokenizeKeys<Given>::Entry kTokenizeKeywords[] = {
    {"lowercase", "True", TokenizeKeys<Given>::template set<&Given::lowercase, to_bool>, nullptr},
    TokenizeKeys<Given>::template derived<&Given::regex, regex_of>(2),
    TokenizeKeys<Given>::template at<&Given::stopwords, stopwords_of>("stopwords", "None", 2),
    {"token_regex", "None", TokenizeKeys<Given>::template set_opt<&Given::token_regex, to_string>, nullptr},
    {"min_length", "1", TokenizeKeys<Given>::template set<&Given::min_length, to_u64>, nullptr}};

nb::object token_list(const std::vector<std::string>& tokens) {
  // The owning handle releases the list if a later string fails; a list with some slots still
  // empty can be freed normally.
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(tokens[i].data(), static_cast<Py_ssize_t>(tokens[i].size()));
    if (!s) throw nb::python_error();
    // Takes over the reference in `s`, so there is nothing to release afterwards.
    PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

struct TokenizeOneArgs : TokenizeArgs {
  std::string text;
};
using TokenizeOneKeys = TokenizeKeys<TokenizeOneArgs>;
const TokenizeOneKeys::Entry kTokenizeText[] = {
    {"text", nullptr, TokenizeOneKeys::set<&TokenizeOneArgs::text, to_string>, nullptr}};
const TokenizeOneKeys kTokenize{
    {"tokenize", 1,
     "Split a text into tokens: the matches of token_regex (DEFAULT_TOKEN_REGEX when None), lower-cased after "
     "matching, shorter than min_length code points and stop words dropped.\n\n"
     "The default pattern keeps words of two or more letters, with hyphens, apostrophes, full stops and middle "
     "dots inside them (\"rock-'n'-roll\", \"u.s.a\"); digits, underscores and other symbols end a token, so "
     "\"python3\" gives \"python\", \"amd64\" gives \"amd\" and \"CVE-2021-3156\" gives \"cve\". To keep "
     "letters and digits together, pass the default pattern with digits and \"_\" allowed after the first "
     "letter: token_regex=r\"\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}\\p{N}_]*[\\p{L}\\p{N}]\" keeps \"python3\", "
     "\"amd64\", \"x86_64\" and \"cve-2021-3156\" (bare numbers still give no token)."},
    {kTokenizeText, kTokenizeKeywords<TokenizeOneArgs>}};

nb::object tokenize_one(TokenizeOneArgs& t) {
  const std::unique_ptr<Regex>& regex = t.regex;
  const StopwordSet& stopwords = t.stopwords;
  // Holds plain pointers to the pattern and the stop words, which `t` owns and keeps alive for the
  // whole call.
  TokenizerSettings s{regex.get(), &stopwords, t.lowercase, t.min_length};
  PyProgress interrupts;  // polled, with the lock held, while the text is searched
  PollBudget polls(interrupts);
  try {
    std::vector<std::string> tokens;
    tokenize_text(s, t.text, tokens, polls);
    return token_list(tokens);
  } catch (const RegexLimitError& e) {
    // Names the failing text by index, and a single text counts as number 0. No return follows, so
    // this call has to leave by throwing.
    throw_token_limit(e, *regex, "text 0");
  }
}

// Python strings of the tokens of one tokenize_many call. Tokens repeat (a text collection has
// far fewer distinct words than tokens), so each distinct token becomes one str shared by all
// its occurrences: strings are immutable, and making a str is the costliest step of the
// call. The cache stops growing at kMaxEntries distinct tokens; later new tokens get their own.
class TokenStrings {
 public:
  // Drops the one reference the map holds per entry; lists that use a str hold their own. This
  // needs the interpreter lock, so the cache must not be destroyed inside an unlocked block.
  ~TokenStrings() {
    for (auto& [text, obj] : map_) Py_DECREF(obj);
  }
  // A new reference to the str of `token`.
  PyObject* get(const std::string& token) {
    auto it = map_.find(std::string_view(token));
    if (it != map_.end()) {
      // The map keeps its own reference, so the caller is given an additional one to hand on.
      Py_INCREF(it->second);
      return it->second;
    }
    PyObject* s = PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size()));
    if (!s) throw nb::python_error();
    // A new str starts with one reference, which goes to the caller; storing it in the map calls
    // for a second. Past the limit the str is returned unstored, and the next occurrence of the
    // same token makes another.
    if (map_.size() < kMaxEntries) {
      map_.emplace(token, s);
      Py_INCREF(s);
    }
    return s;
  }

 private:
  // 4,194,304 entries, which bounds what the cache can hold when nearly all tokens are distinct.
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 22;
  // The keys are copies, since the token vectors they come from are reused for the next chunk.
  // Each value is one counted reference, released by the destructor.
  std::unordered_map<std::string, PyObject*, StringHash, std::equal_to<>> map_;
};

nb::object cached_token_list(const std::vector<std::string>& tokens, TokenStrings& strings) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
#ifdef Py_LIMITED_API
    PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), strings.get(tokens[i]));
#else
    // The macro skips the bounds check and the release of an old item, which is right just because
    // the list is new and its slots are empty. The limited API does not offer it. Both forms take
    // over the reference that get returns.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), strings.get(tokens[i]));
#endif
  }
  return list;
}

// The texts of tokenize_many, read in place: each item's UTF-8 form lives as long as the item,
// and the references held here keep every item alive even if `texts` changes while the lock is
// released.
struct TextItems {
  std::vector<nb::object> items;
  // Entry i views the buffer of items[i]. Moving the struct is fine, since the views point into
  // the str objects and not into the vector that holds them.
  std::vector<std::string_view> texts;
};

TextItems to_text_items(std::string_view, nb::handle texts_arg) {
  // A str is itself a sequence and would pass the next test, after which each character would be
  // taken for a text; so it is refused first.
  if (PyUnicode_Check(texts_arg.ptr())) throw_type_error("argument 'texts': Can't extract `str` to `Vec`");
  if (!PySequence_Check(texts_arg.ptr()))
    throw_type_error("argument 'texts': " + cannot_convert(texts_arg, "PySequence"));
  const Py_ssize_t count = PySequence_Size(texts_arg.ptr());
  // A negative size means that Python has raised an exception, which python_error picks up and
  // passes on.
  if (count < 0) throw nb::python_error();
  TextItems out;
  out.items.reserve(static_cast<std::size_t>(count));
  out.texts.reserve(static_cast<std::size_t>(count));
  PyProgress interrupts;  // polled while the texts are read
  PollBudget polls(interrupts);
  for (Py_ssize_t i = 0; i < count; ++i) {
    polls.spend(64);
    // The count was read once, before the loop. If the sequence shrinks meanwhile, this call fails
    // and its error is passed on; items added later are not read.
    nb::object item = nb::steal(PySequence_GetItem(texts_arg.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (!PyUnicode_Check(item.ptr()))
      throw_type_error("argument 'texts': " + cannot_convert(item, "PyString"));
    Py_ssize_t size = 0;
    // The buffer is cached inside the str and freed with it, which is why the item itself is
    // stored below. Null comes back for a str that has no UTF-8 form, such as one with a lone
    // surrogate.
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (!data) throw nb::python_error();
    out.texts.emplace_back(data, static_cast<std::size_t>(size));
    out.items.push_back(std::move(item));
  }
  return out;
}

// The reporter of tokenize_many: None (or left out) reports nothing; any other value follows the
// fits' progress rule (a bool or a callable, else TypeError), checked before any text is
// tokenized.
nb::object chunk_reporter_of(const CallSite& site, nb::handle progress) {
  return progress.is_none() ? nb::object() : resolve_progress(progress, site.label);
}

struct TokenizeManyArgs : TokenizeArgs {
  TextItems texts;
  nb::object progress;  // invalid: no reporter
};
using TokenizeManyKeys = TokenizeKeys<TokenizeManyArgs>;
const TokenizeManyKeys::Entry kTokenizeTexts[] = {
    {"texts", nullptr, TokenizeManyKeys::set<&TokenizeManyArgs::texts, to_text_items>, nullptr}};
// Numbered 1, ahead of the 2 of the pattern and the stop words, so a bad reporter is refused
// before a pattern is compiled.
const TokenizeManyKeys::Entry kTokenizeProgress[] = {
    TokenizeManyKeys::at<&TokenizeManyArgs::progress, chunk_reporter_of>("progress", "None", 1)};
const TokenizeManyKeys kTokenizeMany{
    {"tokenize_many", 1,
     "tokenize() over a sequence of texts, in parallel; progress(done, total, {}) is called after each chunk. "
     "See tokenize() for what the default pattern keeps and for a pattern that keeps letters and digits "
     "together."},
    {kTokenizeTexts, kTokenizeKeywords<TokenizeManyArgs>, kTokenizeProgress}};

nb::object tokenize_many(TokenizeManyArgs& t) {
  const std::vector<std::string_view>& texts = t.texts.texts;
  PyProgress interrupts;  // polled while each chunk is tokenized
  PollBudget polls(interrupts);
  const nb::object& progress = t.progress;
  const std::unique_ptr<Regex>& regex = t.regex;
  const StopwordSet& stopwords = t.stopwords;
  const std::size_t n = texts.size();
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out.is_valid()) throw nb::python_error();
  // Leaves before the loop, so an empty input gives an empty list and no progress call.
  if (n == 0) return out;
  const TokenizerSettings s{regex.get(), &stopwords, t.lowercase, t.min_length};
  // Keeps the number of progress calls near 200 at most, with no chunk but the last below 4096
  // texts. 10,000 texts give chunks of 4096, 4096 and 1808; 2,000,000 give 200 chunks of 10,000.
  const std::size_t chunk = std::max<std::size_t>(4096, n / 200);
  // Lives across the chunks, so a token met in the first one shares its str with later ones. It
  // stands outside the unlocked block because its methods touch reference counts.
  TokenStrings strings;
  std::vector<std::vector<std::string>> results;  // one chunk's tokens, storage reused
  for (std::size_t begin = 0; begin < n; begin += chunk) {
    const std::size_t end = std::min(n, begin + chunk);
    {
      // Covers the tokenizing alone: the views stay readable because `t` holds the items, and the
      // lock is taken again at the end of the scope, before strings are made.
      nb::gil_scoped_release unlocked;
      tokenize_texts(s, texts, begin, end, results, polls);
    }
    // `results` is indexed from the start of the chunk and `out` from the start of the input: with
    // begin = 4096, text 4100 is results[4].
    for (std::size_t i = begin; i < end; ++i) {
      // The charge grows with the tokens to convert, and the constant part makes texts without
      // tokens count too, so a long run of them still leads to a poll.
      polls.spend(results[i - begin].size() * 16 + 16);
      // release() gives up the handle's ownership, because PyList_SetItem takes the reference
      // over; keeping both would release the list twice.
      PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(i), cached_token_list(results[i - begin], strings).release().ptr());
    }
    // Runs with the lock held and after the chunk's lists are in place. `end` counts the finished
    // texts, so the last call reports n of n. An exception from the callback ends the run and the
    // partial list is discarded.
    if (progress.is_valid() && !progress.is_none()) progress(end, n, nb::dict());
  }
  return out;
}

// The metadata reference can close a cycle back to the corpus (an object that refers to it),
// so the type takes part in cyclic garbage collection.
int corpus_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which the collector has to see as
  // well.
  Py_VISIT(Py_TYPE(self));
  // The collector can meet an object that is allocated but whose C++ part is not constructed yet;
  // there is no metadata to read then.
  if (!nb::inst_ready(self)) return 0;
  PyObject* metadata = nb::inst_ptr<PyCorpus>(self)->obj.metadata.ptr();
  // Py_VISIT skips a null pointer, which covers a corpus without metadata.
  Py_VISIT(metadata);
  return 0;
}

int corpus_clear(PyObject* self) {
  // Dropping this reference breaks a cycle that runs through the corpus. The object stays usable
  // afterwards and shows None as its metadata.
  if (nb::inst_ready(self)) nb::inst_ptr<PyCorpus>(self)->obj.metadata.reset();
  return 0;
}

// The two functions belong together: a reference that traverse reports but clear does not drop
// could keep a cycle alive. The zero entry ends the array.
PyType_Slot kCorpusSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&corpus_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&corpus_clear)},
    {0, nullptr},
};

// A static method whose keywords a table lists: "def {name}({keywords}) -> {result}".
template <auto& Table, auto Body>
void def_static_function(nb::class_<PyCorpus>& cls) {
  const std::string signature =
      std::string("def ") + Table.method() + "(" + Table.signature() + ") -> " + Table.result();
  // Table and Body are template arguments, so each instantiation is a plain function whose address
  // can be registered without captured state.
  cls.def_static(Table.method(), &table_function<Table, Body>, nb::sig(signature.c_str()), Table.doc());
}

}  // namespace

// The record is moved into the new Python instance and not copied, so the caller's object is used
// up.
nb::object corpus_into_py(CorpusObject&& o) { return nb::cast(PyCorpus(std::move(o)), nb::rv_policy::move); }

StopwordSet resolve_stopwords(nb::handle stopwords) {
  StopwordSet set;
  // Left out, invalid or None all give an empty set, so no word is stopped.
  if (!stopwords.is_valid() || stopwords.is_none()) return set;
  nb::object source = nb::borrow(stopwords);
  // A str can be iterated too, character by character, so it has to be caught before the loop. It
  // is handed to merova's `stopwords` function, and what that returns is read like a caller's own
  // collection.
  if (PyUnicode_Check(stopwords.ptr())) source = nb::module_::import_("merova").attr("stopwords")(stopwords);
  for (nb::handle item : source) {
    if (!PyUnicode_Check(item.ptr()))
      throw_type_error("argument 'stopwords': " + cannot_convert(item, "PyString"));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (!data) throw nb::python_error();
    set.emplace(data, static_cast<std::size_t>(size));
  }
  return set;
}

void add_class_corpus(nb::module_& m) {
  auto cls = nb::class_<PyCorpus>(m, "Corpus", nb::is_final(), nb::type_slots(kCorpusSlots), kCorpusDoc);
  // Accepts whatever arguments are passed so that the refusal is the same for each call; instances
  // come from the static methods and transform. A self of the wrong type is reported first.
  cls.def("__init__", [](nb::handle self, nb::args, nb::kwargs) {
    if (!nb::isinstance<PyCorpus>(self)) throw_bad_self(self, nb::type<PyCorpus>(), false, false);
    throw_type_error("No constructor defined for Corpus");
  });
  def_static_function<kFromDocuments, from_documents>(cls);
  def_static_function<kFromTextFile, from_text_file>(cls);
  def_static_function<kLoad, load>(cls);
  def_reader<PyCorpus>(cls, kTransform, transform);
  // No keywords at all: a surplus argument is nanobind's own refusal.
  cls.def("documents", &documents, nb::sig(kDocuments.member_signature().c_str()), kDocuments.doc());
  def_reader<PyCorpus>(cls, kSave, save);
  def_self<PyCorpus>(cls, "__repr__", [](const PyCorpus& c) {
    return fmt("Corpus(num_docs={}, num_words={}, total_tokens={})", c.obj.core.num_docs(), c.obj.core.num_words(),
               total_tokens(c.obj.core));
  });
  // Python also takes the length for the truth value of an object without `__bool__`.
  def_self<PyCorpus>(cls, "__len__", [](const PyCorpus& c) { return c.obj.core.num_docs(); });

  using O = const CorpusObject&;
  corpus_property(cls, "num_docs", "int", "Number of documents.", [](O o) { return nb::int_(o.core.num_docs()); });
  corpus_property(cls, "num_words", "int", "Vocabulary size.", [](O o) { return nb::int_(o.core.num_words()); });
  corpus_property(cls, "total_tokens", "int", "Sum of all document lengths.",
                  [](O o) { return nb::int_(total_tokens(o.core)); });
  corpus_property(cls, "doc_lengths", kNdI64, "Length of each document (int64 array).", [](O o) {
    std::vector<std::int64_t> v(o.core.docs.size());
    for (std::size_t d = 0; d < v.size(); ++d) v[d] = static_cast<std::int64_t>(o.core.docs[d].size());
    return to_numpy(std::move(v));
  });
  corpus_property(cls, "vocabulary", "list[str]", "The words in word-id order (a new list).",
                  [](O o) -> nb::object { return string_list(o.core.vocabulary); });
  corpus_property(cls, "word_counts", kNdI64, "Total occurrences of each word (int64 array).", [](O o) {
    // The range constructor converts each count to int64 into a separate vector, so the array
    // handed out does not share storage with the corpus.
    std::vector<std::int64_t> v(o.core.word_counts.begin(), o.core.word_counts.end());
    return to_numpy(std::move(v));
  });
  corpus_property(cls, "kept_indices", "list[int]", "Input position of each kept document.", [](O o) -> nb::object {
    nb::list out;
    for (std::uint64_t i : o.kept_indices) out.append(nb::int_(i));
    return out;
  });
  corpus_property(cls, "preprocessing", "dict[str, typing.Any] | None",
                  "The vocabulary-filtering settings the corpus was built with, or None for a loaded corpus.",
                  [](O o) -> nb::object {
                    // A corpus read by load carries no settings; None keeps that apart from a
                    // corpus built with the defaults.
                    if (!o.preprocessing) return nb::none();
                    const CorpusPreprocessing& p = *o.preprocessing;
                    nb::dict d;
                    // The keys repeat the keywords of from_documents, but `vocabulary` holds a
                    // bool that tells whether one was pinned, not the word list.
                    d["min_doc_freq"] = nb::int_(p.min_doc_freq);
                    d["max_doc_fraction"] = nb::float_(p.max_doc_fraction);
                    d["min_cf"] = nb::int_(p.min_cf);
                    d["rm_top"] = nb::int_(p.rm_top);
                    // The int is wrapped as nb::object so that both arms of the conditional have
                    // one type.
                    d["max_features"] = p.max_features ? nb::object(nb::int_(*p.max_features)) : nb::none();
                    d["vocabulary"] = nb::bool_(p.vocabulary);
                    return d;
                  });
  corpus_property(cls, "doc_names", "list[str]", "One name per document.",
                  [](O o) -> nb::object { return string_list(o.core.doc_names); });
  corpus_property(cls, "doc_labels", "list[str]", "One label per document (\"\" when none was given).",
                  [](O o) -> nb::object { return string_list(o.core.doc_labels); });
  {
    // Installed by hand, since corpus_property makes read-only properties and this one needs a
    // setter.
    const PropertyText text =
        property_text("metadata", "typing.Any", "Any object kept with the corpus (None when absent).");
    nb::object fget = property_getter<PyCorpus>(text, [](const PyCorpus& c) -> nb::object {
      // An invalid object is how the absence of metadata is stored, and it must become a real None
      // before it is handed to Python.
      return c.obj.metadata.is_valid() ? c.obj.metadata : nb::none();
    });
    // Assigning None stores an invalid object, so that state is the same as never having set
    // metadata, for the getter and for save alike. none() on the argument is what lets None
    // through nanobind's own check.
    nb::object fset = nb::cpp_function(
        [](nb::handle self, nb::handle value) {
          PyCorpus& c = self_ref<PyCorpus>(self);
          auto hold = c.flag.borrow_mut();
          // The record is immutable apart from this reference, which the exclusive borrow guards.
          c.obj.metadata = value.is_none() ? nb::object() : nb::borrow(value);
        },
        nb::is_method(), nb::arg("value").none());
    install_property(cls, "metadata", fget, fset, text);
  }
  register_class(m, cls, "Corpus");
}

void add_tokenize_functions(nb::module_& m) {
  add_function<kTokenize, tokenize_one>(m);
  add_function<kTokenizeMany, tokenize_many>(m);
}

}  // namespace merova::py
