// Tab-separated exports of a fitted LDA's averaged estimates: the document-topic table of the
// training documents and the topic-word table (every word under every topic). Values are
// written with exactly 8 decimals. Names that a TSV field cannot carry (a tab, a line feed or
// a carriage return inside) are refused with a ValueError naming them before anything is written.
#pragma once

#include <string>

#include "models/lda/lda_state.hpp"

namespace merova {

std::string doc_topic_table(const LdaState& s);
std::string topic_word_table(const LdaState& s);

void save_doc_topic_file(const std::string& path, const LdaState& s);
void save_topic_word_file(const std::string& path, const LdaState& s);

}  // namespace merova
