/*
 * Applies a compiled token pattern to one text or, in parallel, to a range of texts. The
 * single-text function does the work: each match is copied, lower-cased if asked, filtered and
 * appended, and the other overloads only supply an idle budget or a fresh vector. An engine limit
 * surfaces as RegexLimitError, which knows the offset but not which text it was in, so callers
 * catch it and let throw_token_limit build the final message.
 */
#include "core/corpus/tokenizer.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/corpus/unicode.hpp"

namespace merova {

std::unique_ptr<Regex> compile_token_regex(const std::string* pattern) {
  return std::make_unique<Regex>(pattern ? std::string_view(*pattern) : std::string_view(kDefaultTokenRegex));
}

void tokenize_text(const TokenizerSettings& settings, std::string_view text, std::vector<std::string>& out,
                   PollBudget& polls) {
  const bool filter = settings.stopwords && !settings.stopwords->empty();
  settings.regex->for_each_match(
      text,
      [&](std::size_t b, std::size_t e) {
        const std::string_view match = text.substr(b, e - b);
        std::string token;
        if (settings.lowercase) to_lower_full(match, token);
        else token.assign(match);
        // Length and stop words are tested on the token after lower-casing, so with `lowercase` on
        // a stop word written "The" matches nothing. A minimum of 0 skips the counting.
        if (settings.min_length > 0 && count_code_points(token) < settings.min_length) return;
        if (filter && settings.stopwords->find(std::string_view(token)) != settings.stopwords->end()) return;
        out.push_back(std::move(token));
      },
      polls);
}

void tokenize_text(const TokenizerSettings& settings, std::string_view text, std::vector<std::string>& out) {
  PollBudget idle = PollBudget::idle();
  tokenize_text(settings, text, out, idle);
}

std::vector<std::string> tokenize_text(const TokenizerSettings& settings, std::string_view text) {
  std::vector<std::string> out;
  tokenize_text(settings, text, out);
  return out;
}

// The explanation in brackets depends on which limit was hit: the step allowance shared by the
// searches of one text, or a limit of the engine itself.
void throw_token_limit(const RegexLimitError& e, const Regex& regex, const std::string& where) {
  const std::string why =
      e.of_text() ? fmt("the searches of a text may take {} steps and {} per byte; a pattern that backtracks over a "
                        "long run from each of its positions, such as (?:\\w|-)+\\d on a long word, needs steps "
                        "growing with the square of the run's length",
                        kRegexTextBaseSteps, kRegexTextStepsPerByte)
                  : std::string("a pattern whose repetitions nest, such as (a+)+, can need exponentially many steps");
  throw_value_error(fmt("token_regex {} exceeded the pattern engine's {} in {}, searching from byte {}; nothing was "
                        "tokenized ({})",
                        quote_escaped(regex.pattern()), e.limit(), where, e.offset(), why));
}

void tokenize_texts(const TokenizerSettings& settings, const std::vector<std::string_view>& texts, std::size_t begin,
                    std::size_t end, std::vector<std::vector<std::string>>& out, PollBudget& polls) {
  out.resize(end - begin);
  // The error named is that of the first failing text, whatever the order the team ran them
  // in: texts after a failure already seen are skipped, texts before it are still run.
  std::atomic<std::size_t> first_failure{end - begin};
  std::unique_ptr<RegexLimitError> failure;
  std::mutex failure_lock;
  parallel_for_polled(
      end - begin, polls,
      [&](std::size_t i, int, PollBudget& budget) {
        // The relaxed read is only a shortcut: a stale value is larger than the current one, so at
        // worst a text is run needlessly. A text before the earliest failure is not skipped.
        if (i > first_failure.load(std::memory_order_relaxed)) return;
        budget.spend(texts[begin + i].size() + 16);
        out[i].clear();
        try {
          tokenize_text(settings, texts[begin + i], out[i], budget);
        } catch (const RegexLimitError& e) {
          std::lock_guard<std::mutex> hold(failure_lock);
          // Compared again under the lock, which keeps the index and the stored error a matching
          // pair. If text 5 fails, then 3, then 7, the error of 3 replaces that of 5 and that of 7
          // is dropped.
          if (i < first_failure.load(std::memory_order_relaxed)) {
            failure = std::make_unique<RegexLimitError>(e);
            first_failure.store(i, std::memory_order_relaxed);
          }
        }
      },
      0, 64);
  // Thrown only after the loop is over, when the minimum is final. Indices inside are relative to
  // `begin`: with begin 100, a failure at 3 is reported as "text 103".
  if (failure) throw_token_limit(*failure, *settings.regex, fmt("text {}", begin + first_failure.load()));
}

}  // namespace merova
