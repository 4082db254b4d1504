/*
 * Turns a text file into a pruned corpus in a single pass. A line goes from the buffered reader
 * through a UTF-8 check and trimming to a split into name, label and text, and the builder
 * tokenizes the text and numbers its words. The field views point into the line buffer that the
 * next read overwrites, so whatever outlives the line is copied first. Document-frequency bounds
 * are applied only after the last line, because they need the counts of the whole corpus. One poll
 * budget runs through reading and tokenizing, so a stop can end either.
 */
#include "core/corpus/text_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <sys/stat.h>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/text.hpp"
#include "core/corpus/builder.hpp"
#include "core/corpus/unicode.hpp"

namespace merova {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void os_fail(const std::string& message) { throw Error(ErrorKind::OSError, message); }

// Closes the stream when an exception leaves the read early. The normal path sets `f` to null
// before closing by hand, so the stream is not closed twice.
struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

// Position of the first White_Space code point of `s`, or npos.
std::size_t find_white_space(std::string_view s) {
  // `next` starts at the current byte and the decoder moves it past one code point, so the result
  // is a byte offset at the start of a code point, usable with substr.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (is_unicode_white_space(decode_utf8(s, next))) return i;
    i = next;
  }
  return std::string_view::npos;
}

class Builder {
 public:
  // The regex stays null until set_regex, which must come before the first add. A minimum length
  // of 0 switches the tokenizer's length filter off. The options and budget are held by reference
  // and must outlive the builder.
  Builder(const TextCorpusOptions& o, PollBudget& polls)
      : o_(o), settings_{nullptr, &o.stopwords, o.lowercase, 0}, polls_(polls) {}
  void set_regex(const Regex* r) { settings_.regex = r; }

  // The document of line `line` (counted from 0).
  void add(std::uint64_t line, std::string name, std::string label, std::string_view text) {
    tokens_.clear();
    try {
      // `tokens_` is a buffer reused from line to line; its strings are moved out below, and the
      // next call clears the husks.
      tokenize_text(settings_, text, tokens_, polls_);
    } catch (const RegexLimitError& e) {
      throw_token_limit(e, *settings_.regex, fmt("line {} (counted from 0)", line));
    }
    // A document without tokens is dropped whole, before its name and label are stored, which
    // keeps docs, doc_names and doc_labels parallel.
    if (tokens_.empty()) return;
    std::vector<std::uint32_t> ids;
    ids.reserve(tokens_.size());
    for (std::string& t : tokens_) ids.push_back(words_.add(std::move(t)));
    c_.docs.push_back(std::move(ids));
    c_.doc_names.push_back(std::move(name));
    c_.doc_labels.push_back(std::move(label));
  }

  // Ends the build by moving the corpus out, so the builder must not be used afterwards.
  Corpus finish() {
    const std::size_t V = c_.vocabulary.size(), D = c_.docs.size();
    if (D > kMaxU32) throw_value_error(fmt("a corpus holds at most {} documents (got {})", kMaxU32, D));
    count_doc_freqs(c_);
    const std::uint64_t max_df = max_doc_freq_bound(o_.max_doc_fraction, D);
    std::vector<char> keep(V, 0);
    std::size_t kept = 0;
    // Both bounds are inclusive: with a minimum of 2 and a bound of 5, words found in 2 to 5
    // documents stay.
    for (std::size_t w = 0; w < V; ++w)
      if (c_.doc_freqs[w] >= o_.min_doc_freq && c_.doc_freqs[w] <= max_df) {
        keep[w] = 1;
        ++kept;
      }
    // With nothing to prune the corpus is handed over as it is, which saves renumbering.
    if (kept == V) return std::move(c_);
    return compact_vocabulary(std::move(c_), keep, nullptr);
  }

 private:
  const TextCorpusOptions& o_;
  TokenizerSettings settings_;
  PollBudget& polls_;
  std::vector<std::string> tokens_;
  Corpus c_;
  // Bound to `c_`, so it must stay declared after it: members are initialised in declaration
  // order.
  WordNumbering words_{c_, "path"};  // a MemoryError names the file's argument
};

// Lines through an 8192-byte read buffer; a line ends at "\n" (kept out of the line), the last
// line needs none. NUL bytes are ordinary bytes.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}
  // Returns false only when the stream ends before this call has read a byte. "a\nb" gives "a",
  // "b", then false; "a\n" gives "a", then false, with no extra empty line.
  bool next(std::string& line) {
    line.clear();
    bool any = false;
    while (true) {
      if (pos_ == len_) {
        len_ = std::fread(buf_, 1, sizeof buf_, f_);
        pos_ = 0;
        if (len_ == 0) {
          // fread returns 0 both at the end and on an error, so ferror must tell them apart or a
          // failed read would pass for a short file.
          if (std::ferror(f_)) throw_os_error(errno);
          return any;
        }
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        const std::size_t n = static_cast<const char*>(nl) - start;
        line.append(start, n);
        pos_ += n + 1;
        return true;
      }
      // No newline in the rest of the buffer: keep this piece and refill, so a line may be longer
      // than the buffer.
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  std::FILE* f_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

Corpus read_lines(const std::string& path, const TextCorpusOptions& o, PollBudget& polls) {
  std::string regex_error;
  std::unique_ptr<Regex> regex = Regex::try_compile(o.token_regex, regex_error);
  if (!regex) os_fail(regex_error);

  std::FILE* f = std::fopen(system_path(path), "rb");
  if (!f) throw_os_error(errno);
  FileCloser closer{f};
  struct stat st;
  // On some platforms opening a directory for reading succeeds, so it is turned down here, before
  // the first read.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) throw_os_error(EISDIR);

  Builder builder(o, polls);
  builder.set_regex(regex.get());
  const TextFormat& fm = o.format;
  std::uint64_t max_column = std::max(fm.id_column, fm.text_column);
  if (fm.label_column) max_column = std::max(max_column, *fm.label_column);
  std::uint64_t skipped = 0;

  std::string line;
  std::vector<std::string_view> fields;
  LineReader reader(f);
  std::uint64_t index = 0;
  while (reader.next(line)) {
    // The number is taken before any line is skipped, so blank and short lines use one up: with a
    // blank second line, the generated names run doc_0, doc_2.
    const std::uint64_t i = index++;
    // The constant 16 makes empty lines cost something too, so a long run of them still reaches a
    // poll.
    polls.spend(line.size() + 16);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) os_fail("stream did not contain valid UTF-8");
    // Trimming comes before the tab split, and a tab is itself white space, so tabs at either end
    // of the line delimit no column.
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty()) continue;
    if (!fm.tsv) {
      if (!fm.id_field) {
        builder.add(i, "doc_" + std::to_string(i), std::string(), trimmed);
        continue;
      }
      const std::size_t ws = find_white_space(trimmed);
      // A lone token is taken as the text, not as an id, and the document gets a generated name.
      // With a second token, "a7 red fox" becomes name "a7" and text "red fox".
      if (ws == std::string_view::npos) {
        builder.add(i, "doc_" + std::to_string(i), std::string(), trimmed);
      } else {
        builder.add(i, std::string(trimmed.substr(0, ws)), std::string(), trim_unicode_white_space(trimmed.substr(ws)));
      }
      continue;
    }
    fields.clear();
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = trimmed.find('\t', start);
      if (tab == std::string_view::npos) {
        fields.push_back(trimmed.substr(start));
        break;
      }
      fields.push_back(trimmed.substr(start, tab - start));
      start = tab + 1;
    }
    // Columns count from 0, so a largest column of 2 needs at least 3 fields; further fields are
    // ignored.
    if (fields.size() <= max_column) {
      ++skipped;
      continue;
    }
    std::string name(trim_unicode_white_space(fields[fm.id_column]));
    std::string label = fm.label_column ? std::string(trim_unicode_white_space(fields[*fm.label_column])) : std::string();
    builder.add(i, std::move(name), std::move(label), fields[fm.text_column]);
  }
  closer.f = nullptr;
  std::fclose(f);
  if (skipped > 0) {
    const std::string msg = "Warning: skipped " + std::to_string(skipped) + " lines with too few columns\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);  // a failure to write the warning is ignored
    std::fflush(stderr);
  }
  return builder.finish();
}

}  // namespace

Corpus read_text_corpus(const std::string& path, const TextCorpusOptions& o, PollBudget& polls) {
  return translating_out_of_memory("path", "reading its corpus", [&] { return read_lines(path, o, polls); });
}

Corpus read_text_corpus(const std::string& path, const TextCorpusOptions& o) {
  PollBudget idle = PollBudget::idle();
  return read_text_corpus(path, o, idle);
}

}  // namespace merova
