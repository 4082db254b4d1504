#include "core/corpus/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

namespace {

const char* const kBackrefMessage = "backreferences are not supported";
const char* const kLookaroundMessage = "look-around, including look-ahead and look-behind, is not supported";
// \C matches one byte, so a match could end inside a character and a token would not be UTF-8.
const char* const kSingleByteMessage = "\\C (one byte of a character) is not supported";

// The callout the counted form of a pattern (Regex::counted_code) has in place of each \G.
constexpr int kAnchorCalloutNumber = 254;
const char* const kAnchorCallout = "(?C254)";

const uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;

struct DialectError {
  std::size_t offset;  // byte offset in the original pattern
  std::string description;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Output of the translation, with the original byte offset of every output byte so that
// engine errors can point into the pattern the user wrote.
struct Translated {
  std::string text;
  std::vector<std::size_t> origin;
  bool search_anchor = false;  // \G outside brackets
  void put(char c, std::size_t from) {
    text.push_back(c);
    origin.push_back(from);
  }
  void put(std::string_view s, std::size_t from) {
    for (char c : s) put(c, from);
  }
};

// Where `anchors` is given, \G (outside brackets) becomes a callout that checks the search's
// start itself, and the pattern offset after each such callout is appended to `anchors`: a
// search re-run from a later position must not take that position for its start.
bool translate(std::string_view p, Translated& out, DialectError& err, std::vector<std::size_t>* anchors = nullptr) {
  const std::size_t n = p.size();
  bool in_class = false;
  std::size_t class_start = 0;
  for (std::size_t i = 0; i < n;) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) {  // a trailing backslash: the engine reports it
        out.put(c, i);
        ++i;
        continue;
      }
      const char e = p[i + 1];
      if (e == 'Q') {  // \Q...\E: literal text, copied as is
        const std::size_t close = p.find("\\E", i + 2);
        const std::size_t stop = close == std::string_view::npos ? n : close + 2;
        for (std::size_t k = i; k < stop; ++k) out.put(p[k], k);
        i = stop;
        continue;
      }
      if (e >= '1' && e <= '9') {
        err = {i, kBackrefMessage};
        return false;
      }
      if (e == 'k' || e == 'g') {
        err = {i, kBackrefMessage};
        return false;
      }
      if (e == 'C') {
        err = {i, kSingleByteMessage};
        return false;
      }
      if (e == 'G' && !in_class) out.search_anchor = true;
      if (e == 'G' && anchors && !in_class) {
        out.put(kAnchorCallout, i);
        anchors->push_back(out.text.size());
        i += 2;
        continue;
      }
      if (e == 'u' || e == 'U') {
        // \u{hex}, \uXXXX, \UXXXXXXXX -> \x{hex}
        if (i + 2 < n && p[i + 2] == '{') {
          std::size_t k = i + 3;
          while (k < n && is_hex(p[k])) ++k;
          if (k < n && p[k] == '}' && k > i + 3 && k - (i + 3) <= 8) {
            out.put("\\x{", i);
            for (std::size_t h = i + 3; h < k; ++h) out.put(p[h], h);
            out.put('}', k);
            i = k + 1;
            continue;
          }
          err = {i, "invalid Unicode escape (use \\u{hex} with 1 to 8 hex digits)"};
          return false;
        }
        const std::size_t want = e == 'u' ? 4 : 8;
        std::size_t k = i + 2;
        while (k < n && k < i + 2 + want && is_hex(p[k])) ++k;
        if (k == i + 2 + want) {
          out.put("\\x{", i);
          for (std::size_t h = i + 2; h < k; ++h) out.put(p[h], h);
          out.put('}', k - 1);
          i = k;
          continue;
        }
        err = {i, "invalid Unicode escape (use \\u{hex} with 1 to 8 hex digits)"};
        return false;
      }
      out.put(c, i);
      out.put(e, i + 1);
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {  // POSIX class [:alpha:] inside brackets
        const std::size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          for (std::size_t k = i; k < close + 2; ++k) out.put(p[k], k);
          i = close + 2;
          continue;
        }
      }
      if (c == ']' && i > class_start) in_class = false;
      out.put(c, i);
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.put(c, i);
      ++i;
      // A ']' right after '[' or '[^' is a literal member.
      if (i < n && p[i] == '^') out.put(p[i], i), ++i;
      class_start = i;
      continue;
    }
    if (c == '(' && i + 1 < n) {
      const std::string_view rest = p.substr(i + 1);
      if (rest.starts_with("?=") || rest.starts_with("?!") || rest.starts_with("?<=") || rest.starts_with("?<!")) {
        err = {i, kLookaroundMessage};
        return false;
      }
      if (rest.starts_with("?P=")) {
        err = {i, kBackrefMessage};
        return false;
      }
      if (rest.starts_with("*")) {
        static const char* const kLook[] = {"*pla:", "*plb:", "*nla:", "*nlb:", "*napla:", "*naplb:",
                                            "*positive_look", "*negative_look", "*non_atomic_positive_look"};
        for (const char* k : kLook)
          if (rest.starts_with(k)) {
            err = {i, kLookaroundMessage};
            return false;
          }
        err = {i, "engine verbs (*...) are not supported"};
        return false;
      }
    }
    out.put(c, i);
    ++i;
  }
  return true;
}

std::size_t code_points_before(std::string_view s, std::size_t offset) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < offset && i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  return count;
}

std::string parse_error_text(std::string_view pattern, std::size_t offset, const std::string& description) {
  std::string text = "regex parse error:\n    ";
  text.append(pattern);
  text += "\n    ";
  text.append(code_points_before(pattern, offset), ' ');
  text += "^\nerror: ";
  text += description;
  return text;
}

// The engine's description, with a few rephrased in the dialect's own words.
std::string engine_description(int code) {
  switch (code) {
    case 114: return "unclosed group";
    case 122: return "unopened group";
    case 106: return "unclosed character class";
    case 109: return "repetition operator missing expression";
    case 119: return fmt("exceed the nesting limit of {}", kRegexNestLimit);
    default: break;
  }
  PCRE2_UCHAR buffer[256];
  const int len = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (len < 0) return "invalid pattern";
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(len));
}

// Offset of the first '(' left unclosed (escapes, \\Q..\\E and classes skipped), for pointing
// the marker at the group an "unclosed group" error is about.
std::size_t unclosed_group_offset(std::string_view p, std::size_t fallback) {
  std::vector<std::size_t> open;
  bool in_class = false;
  std::size_t class_first = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        const std::size_t close = p.find("\\E", i + 2);
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == ']' && i > class_first) in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_first = (i + 1 < p.size() && p[i + 1] == '^') ? i + 2 : i + 1;
    } else if (c == '(') {
      open.push_back(i);
    } else if (c == ')' && !open.empty()) {
      open.pop_back();
    }
  }
  return open.empty() ? fallback : open.back();
}

std::string size_limit_text() { return fmt("Compiled regex exceeds size limit of {} bytes.", kRegexSizeLimit); }

// Per-thread matching scratch: match data for the whole-match offsets, a match context with the
// memory limit of the interpreter (used where the JIT is missing) and a small JIT stack that
// serves nearly every search.
struct Scratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  Scratch() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (context && jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    if (!data || !context) {
      release();
      throw std::bad_alloc();
    }
    pcre2_set_heap_limit(context, static_cast<uint32_t>(kRegexBacktrackBytes / 1024));
  }
  ~Scratch() { release(); }
  void release() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The step limit of a search from `start` over `size` bytes, within the engine's 32-bit range.
uint32_t step_limit(std::size_t size, std::size_t start) {
  const std::uint64_t bytes = size - std::min(start, size);
  const std::uint64_t steps = kRegexBaseSteps + kRegexStepsPerByte * std::min<std::uint64_t>(bytes, UINT32_MAX);
  return static_cast<uint32_t>(std::min<std::uint64_t>(steps, UINT32_MAX));
}

// How the work of a text is counted. The engine counts the backtracking steps of each position
// it tries against its step limit, but neither its forward scanning (a possessive repetition
// reads a long run without a step) nor the positions it tries, and it reports neither. So:
// - A search first runs windows: the text up to a window end E (a character boundary) about
//   kFirstWindowBytes on (the whole of a short text), from `from`, with kFirstTrySteps per
//   position, stopping as soon as it
//   needs a byte beyond E (partial matching); a match or a failure found within the window
//   holds for the whole text. A position p that such a run tries reads at most E - p bytes and
//   takes at most kFirstTrySteps, and a run that ends at position q (its match, the position
//   that outgrew the window, or E) tried at most the positions from `from` to q: it is charged
//   the sum of E - p + kFirstTrySteps over them.
// - A search whose window run outgrows the window or the steps goes on, from there to its end,
//   in the counted form of the pattern: a callout before every item of the pattern, charged
//   one step plus the bytes between its position and the previous callout's. That counts
//   every item the engine runs and every byte it moves over, forward or back. (A pattern
//   whose counted form would outgrow the engine's compiled size goes on in windows that
//   double instead, each charged its whole bound.)
// Ordinary text costs a few dozen steps per byte at most, counted from positions and limits
// alone, never from time: a text is refused on every run or on none.
constexpr std::size_t kFirstWindowBytes = 32;
constexpr std::uint64_t kFirstTrySteps = 16;
// A text this short is its own window (no partial runs): its searches cannot be charged more
// than a small share of kRegexTextBaseSteps.
constexpr std::size_t kWholeTextBytes = 2048;
static_assert(2 * (kWholeTextBytes + 1) * (kWholeTextBytes + kFirstTrySteps) < kRegexTextBaseSteps / 4);

// The state a run of the counted form shares with its callouts.
struct CountedRun {
  const std::vector<std::size_t>* anchors;  // pattern offsets of the \G callouts, ascending
  std::size_t search_start;                 // where \G matches
  RegexTextWork* work;
  std::size_t last;  // the position of the previous callout
  enum class Stop { None, OutOfWork, Interrupted } stop = Stop::None;
  std::exception_ptr interrupt;
};

int on_callout(pcre2_callout_block* block, void* data) {
  CountedRun& run = *static_cast<CountedRun*>(data);
  const std::size_t at = block->current_position;
  const std::uint64_t steps = 1 + (at > run.last ? at - run.last : run.last - at);
  run.last = at;
  if (run.work->remaining < steps) {
    run.stop = CountedRun::Stop::OutOfWork;
    return PCRE2_ERROR_CALLOUT;
  }
  run.work->remaining -= steps;
  try {
    run.work->polls.spend(steps);
  } catch (...) {  // never through the engine's frames
    run.interrupt = std::current_exception();
    run.stop = CountedRun::Stop::Interrupted;
    return PCRE2_ERROR_CALLOUT;
  }
  if (block->callout_number == kAnchorCalloutNumber &&
      std::binary_search(run.anchors->begin(), run.anchors->end(), block->pattern_position))
    return at == run.search_start ? 0 : 1;
  return 0;  // an item, or a callout of the user's own pattern (which does nothing)
}

// The end of a window of `bytes` from `from`: the first character boundary at or after
// from + bytes, or the end of the text.
std::size_t window_end(std::string_view text, std::size_t from, std::size_t bytes) {
  if (bytes >= text.size() - std::min(from, text.size())) return text.size();
  std::size_t end = from + bytes;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end;
}

// One run of the engine over text[0, end) from `from` with `steps` per position, partial when
// the window stops short of the text (a counted run when `run` is given). A run whose
// backtracking outgrows the small stack runs again on one of the full memory limit, reserved
// for it; on the interpreter, bounded by the same memory, where that stack cannot be had.
int match_once(const pcre2_code* code, std::string_view text, std::size_t end, std::size_t from,
               std::uint64_t steps, Scratch& s, CountedRun* run) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const auto limit = static_cast<uint32_t>(std::min<std::uint64_t>(steps, UINT32_MAX));
  const uint32_t options = end < text.size() ? PCRE2_PARTIAL_HARD : 0;
  pcre2_set_match_limit(s.context, limit);
  pcre2_set_depth_limit(s.context, limit);
  pcre2_set_callout(s.context, run ? on_callout : nullptr, run);
  int rc = pcre2_match(code, subject, end, from, options, s.data, s.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    pcre2_jit_stack* large = pcre2_jit_stack_create(1024 * 1024, kRegexBacktrackBytes, nullptr);
    if (large) {
      pcre2_jit_stack_assign(s.context, nullptr, large);
      rc = pcre2_match(code, subject, end, from, options, s.data, s.context);
      pcre2_jit_stack_assign(s.context, nullptr, s.jit_stack);
      pcre2_jit_stack_free(large);
    } else {
      rc = pcre2_match(code, subject, end, from, options | PCRE2_NO_JIT, s.data, s.context);
    }
  }
  return rc;
}

bool over_steps(int rc) { return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT; }

// The failures that end a search whatever its limits (all but a match, no match, a partial
// match and a step limit).
void check_engine_failure(int rc, const std::string& pattern, std::size_t start) {
  switch (rc) {
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
      throw RegexLimitError(pattern, fmt("backtracking memory limit of {} bytes", kRegexBacktrackBytes), start);
    case PCRE2_ERROR_NOMEMORY:
      throw_memory_error(fmt("out of memory while matching pattern {}", quote_escaped(pattern)));
    default:
      break;
  }
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_PARTIAL && !over_steps(rc))
    throw InternalError(fmt("pattern engine error {} while matching", rc));
}

bool read_match(Scratch& s, RegexMatch& out) {
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  out.begin = ov[0];
  out.end = ov[1];
  return out.end >= out.begin;
}

}  // namespace

RegexLimitError::RegexLimitError(const std::string& pattern, std::string limit, std::size_t offset, bool of_text)
    : Error(ErrorKind::ValueError, fmt("pattern {} exceeded the pattern engine's {}, searching from byte {}",
                                       quote_escaped(pattern), limit, offset)),
      limit_(std::move(limit)),
      offset_(offset),
      of_text_(of_text) {}

RegexTextWork::RegexTextWork(std::size_t text_size, PollBudget& polls_)
    : limit(kRegexTextBaseSteps + kRegexTextStepsPerByte * static_cast<std::uint64_t>(text_size)),
      remaining(limit),
      polls(polls_) {}

std::string translate_regex_dialect(std::string_view pattern) {
  Translated out;
  DialectError err;
  if (!translate(pattern, out, err)) throw_value_error(parse_error_text(pattern, err.offset, err.description));
  return out.text;
}

bool Regex::compile(std::string_view pattern, std::string& error, std::string* description) {
  pattern_ = std::string(pattern);
  Translated out;
  DialectError err;
  if (!translate(pattern, out, err)) {
    error = parse_error_text(pattern, err.offset, err.description);
    if (description) *description = err.description;
    return false;
  }
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  if (!ctx) throw std::bad_alloc();
  pcre2_set_parens_nest_limit(ctx, kRegexNestLimit);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(out.text.data()), out.text.size(),
                                       kCompileOptions, &code, &offset, ctx);
  pcre2_compile_context_free(ctx);
  if (!compiled) {
    if (code == 120) {  // regular expression is too large
      error = size_limit_text();
      if (description) *description = error;
      return false;
    }
    std::size_t origin = offset < out.origin.size() ? out.origin[offset] : pattern.size();
    if (code == 114) origin = unclosed_group_offset(pattern, origin);
    const std::string what = engine_description(code);
    error = parse_error_text(pattern, origin, what);
    if (description) *description = what;
    return false;
  }
  std::size_t size = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_SIZE, &size);
  if (size > kRegexSizeLimit) {
    pcre2_code_free(compiled);
    error = size_limit_text();
    if (description) *description = error;
    return false;
  }
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is missing
  code_ = compiled;
  has_search_anchor_ = out.search_anchor;
  return true;
}

const void* Regex::windowed_code() const {
  std::call_once(windowed_once_, [&] {
    pcre2_code* copy = pcre2_code_copy(static_cast<const pcre2_code*>(code_));
    if (!copy) throw std::bad_alloc();
    pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD);
    windowed_ = copy;
  });
  return windowed_;
}

const void* Regex::counted_code() const {
  std::call_once(counted_once_, [&] {
    Translated out;
    DialectError err;
    std::vector<std::size_t> anchors;
    if (!translate(pattern_, out, err, &anchors)) return;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    if (!ctx) throw std::bad_alloc();
    pcre2_set_parens_nest_limit(ctx, kRegexNestLimit);
    int code = 0;
    PCRE2_SIZE offset = 0;
    // The engine takes a callout for nothing to match, so it would make a repetition before a
    // \G callout possessive: that callout fails where \G would, and must be backtracked over.
    const uint32_t options =
        kCompileOptions | PCRE2_AUTO_CALLOUT | (anchors.empty() ? 0 : PCRE2_NO_AUTO_POSSESS);
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(out.text.data()), out.text.size(), options,
                                         &code, &offset, ctx);
    pcre2_compile_context_free(ctx);
    if (!compiled) return;  // too large with its callouts (the engine's compiled size)
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    anchor_callouts_ = std::move(anchors);
    counted_ = compiled;
  });
  return counted_;
}

Regex::Regex(std::string_view pattern) {
  std::string error;
  if (!compile(pattern, error)) throw_value_error(error);
}

std::unique_ptr<Regex> Regex::try_compile(std::string_view pattern, std::string& error, std::string* description) {
  std::unique_ptr<Regex> r(new Regex());
  if (!r->compile(pattern, error, description)) return nullptr;
  return r;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  pcre2_code_free(static_cast<pcre2_code*>(windowed_));
  pcre2_code_free(static_cast<pcre2_code*>(counted_));
}

bool Regex::search(std::string_view text, std::size_t start, RegexMatch& out, RegexTextWork& work) const {
  if (!work.scratch) work.scratch = &thread_scratch();
  Scratch& s = *static_cast<Scratch*>(work.scratch);
  auto out_of_work = [&] {
    return RegexLimitError(pattern_, fmt("work limit of {} steps for a text of {} bytes", work.limit, text.size()),
                           start, true);
  };
  const uint32_t search_limit = step_limit(text.size(), start);
  auto over_search_limit = [&](int rc) {
    return RegexLimitError(pattern_,
                           rc == PCRE2_ERROR_MATCHLIMIT ? fmt("match limit of {} steps", search_limit)
                                                        : fmt("depth limit of {}", search_limit),
                           start);
  };
  // A plain run over text[0, end) from `from` with `steps` per position, charged its bound;
  // returns the engine's result and sets `stop` to the last position it can have tried.
  std::size_t stop = 0;
  auto run_window = [&](std::size_t from, std::size_t end, std::uint64_t steps) {
    if (end < text.size() && !work.windowed) work.windowed = windowed_code();
    const void* code = end < text.size() ? work.windowed : code_;
    const int rc = match_once(static_cast<const pcre2_code*>(code), text, end, from, steps, s, nullptr);
    check_engine_failure(rc, pattern_, start);
    stop = rc >= 0 || rc == PCRE2_ERROR_PARTIAL ? pcre2_get_startchar(s.data) : end;
    const std::uint64_t tried = stop - from + 1, reach = end - from + steps;
    const std::uint64_t charge = tried * reach - tried * (tried - 1) / 2;  // position from + k reads end - from - k
    if (work.remaining < charge) throw out_of_work();
    work.remaining -= charge;
    work.polls.spend(charge);
    return rc;
  };

  std::size_t from = start;
  int rc = PCRE2_ERROR_PARTIAL;
  // Windows; \G would take a window's start for the search's, so its patterns run counted.
  const std::size_t window = text.size() <= kWholeTextBytes ? text.size() : kFirstWindowBytes;
  while (!has_search_anchor_) {
    const std::size_t end = window_end(text, from, window);
    rc = run_window(from, end, kFirstTrySteps);
    if (rc >= 0) return read_match(s, out);
    if (rc == PCRE2_ERROR_NOMATCH && end == text.size()) return false;
    if (rc != PCRE2_ERROR_NOMATCH) {
      // Outgrew the window at `stop`, or the steps somewhere in it: counted from there.
      if (rc == PCRE2_ERROR_PARTIAL) from = stop;
      break;
    }
    from = end;
  }

  if (const void* counted = counted_code()) {
    CountedRun run{&anchor_callouts_, start, &work, from, CountedRun::Stop::None, nullptr};
    rc = match_once(static_cast<const pcre2_code*>(counted), text, text.size(), from, search_limit, s, &run);
    if (run.stop == CountedRun::Stop::Interrupted) std::rethrow_exception(run.interrupt);
    if (run.stop == CountedRun::Stop::OutOfWork) throw out_of_work();
    if (over_steps(rc)) throw over_search_limit(rc);
    check_engine_failure(rc, pattern_, start);
    return rc >= 0 && read_match(s, out);
  }

  // A pattern too large for its counted form: windows that double until they hold the search's
  // outcome, each charged its whole bound (from the search's start where \G needs it).
  if (has_search_anchor_) from = start;
  std::size_t bytes = 2 * kFirstWindowBytes;
  std::uint64_t steps = kFirstTrySteps;
  while (true) {
    const std::size_t end = window_end(text, from, bytes);
    rc = run_window(from, end, steps);
    if (rc >= 0) return read_match(s, out);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (end == text.size()) return false;
      if (has_search_anchor_) bytes *= 2;
      else from = end;
    } else if (rc == PCRE2_ERROR_PARTIAL) {
      if (!has_search_anchor_) from = stop;
      bytes *= 2;
    } else {
      if (steps >= search_limit) throw over_search_limit(rc);
      steps = std::min<std::uint64_t>(2 * steps, search_limit);
    }
  }
}

std::size_t Regex::next_code_point(std::string_view text, std::size_t i) {
  if (i >= text.size()) return text.size() + 1;
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  std::size_t k = 1;
  while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
  return i + k;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> matches;
  for_each_match(text, [&](std::size_t b, std::size_t e) { matches.push_back({b, e}); });
  return matches;
}

bool Regex::is_match(std::string_view text) const {
  PollBudget idle = PollBudget::idle();
  RegexTextWork work(text.size(), idle);
  RegexMatch m;
  return search(text, 0, m, work);
}

}  // namespace merova
