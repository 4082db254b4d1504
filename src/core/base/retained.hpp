// The parts of a fitted state that a loaded file may lack, and the errors that name them.
#pragma once

#include <optional>

#include "core/base/error.hpp"

namespace merova {

inline constexpr const char* kNoTokenState = "no token-level state available; refit the model";
inline constexpr const char* kNoCorpus = "no training corpus retained; refit the model";
inline constexpr const char* kNoTopicWord = "no topic_word estimate retained; refit the model";
inline constexpr const char* kNoDocTopic = "no doc_topic estimate retained; refit the model";

// A part of a fitted state that a loaded file may lack, or the RuntimeError `missing`.
template <class T>
const T& retained(const std::optional<T>& part, const char* missing) {
  if (!part) throw_runtime_error(missing);
  return *part;
}

}  // namespace merova
