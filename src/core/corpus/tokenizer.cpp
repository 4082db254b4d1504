#include "core/corpus/tokenizer.hpp"

#include "core/base/parallel.hpp"
#include "core/corpus/unicode.hpp"

namespace merova {

std::unique_ptr<Regex> compile_token_regex(const std::string* pattern) {
  return std::make_unique<Regex>(pattern ? std::string_view(*pattern) : std::string_view(kDefaultTokenRegex));
}

void tokenize_text(const TokenizerSettings& settings, std::string_view text, std::vector<std::string>& out) {
  const bool filter = settings.stopwords && !settings.stopwords->empty();
  settings.regex->for_each_match(text, [&](std::size_t b, std::size_t e) {
    const std::string_view match = text.substr(b, e - b);
    std::string token;
    if (settings.lowercase) to_lower_full(match, token);
    else token.assign(match);
    if (settings.min_length > 0 && count_code_points(token) < settings.min_length) return;
    if (filter && settings.stopwords->find(std::string_view(token)) != settings.stopwords->end()) return;
    out.push_back(std::move(token));
  });
}

std::vector<std::string> tokenize_text(const TokenizerSettings& settings, std::string_view text) {
  std::vector<std::string> out;
  tokenize_text(settings, text, out);
  return out;
}

void tokenize_texts(const TokenizerSettings& settings, const std::vector<std::string_view>& texts, std::size_t begin,
                    std::size_t end, std::vector<std::vector<std::string>>& out, PollBudget& polls) {
  out.resize(end - begin);
  parallel_for_polled(
      end - begin, polls,
      [&](std::size_t i, int, PollBudget& budget) {
        budget.spend(texts[begin + i].size() + 16);
        out[i].clear();
        tokenize_text(settings, texts[begin + i], out[i]);
      },
      0, 64);
}

}  // namespace merova
