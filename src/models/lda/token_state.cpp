/*
 * Turns a fitted LDA state into text with one row per token and builds a fitted state back from
 * such text. Saving checks the state, formats it, compresses it and then writes, so a state that
 * cannot be expressed fails before the path is touched. Loading unpacks the bytes, checks them as
 * UTF-8 and gathers rows per document; only then does it derive the corpus, the count model and
 * the two probability tables. Counts are not stored but recomputed from the token assignments.
 */
#include "models/lda/token_state.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/file_io.hpp"
#include "core/base/format.hpp"
#include "core/base/text.hpp"
#include "core/modelfile/body.hpp"

namespace merova {

namespace {

constexpr std::string_view kHeaderLine = "#doc source pos typeindex type topic";

bool has_white_space(std::string_view s) {
  // Only called on valid UTF-8 (strings of a decoded or fitted state).
  for (std::size_t i = 0; i < s.size();) {
    if (is_unicode_white_space(decode_utf8(s, i))) return true;
  }
  return false;
}

void append_u64(std::string& out, std::uint64_t v) {
  // A 64-bit value has at most 20 decimal digits, so the conversion cannot run out of room and its
  // error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Validates the whole corpus in a first pass and writes in a second, which can then index
// vocabulary and assignments without checks. A document without tokens yields no row and is
// therefore absent when the text is read back.
std::string lda_state_text(const LdaState& s) {
  if (!s.topic_model || !s.corpus) throw_runtime_error("no token-level state available; refit the model");
  const TopicModel& m = *s.topic_model;
  const Corpus& c = *s.corpus;
  const std::size_t v = c.vocabulary.size();
  if (m.assignments.size() < c.docs.size())
    throw_value_error(fmt("the count state covers {} documents but the corpus has {}; refit the model",
                          m.assignments.size(), c.docs.size()));
  // Each word is checked at its first use only, and unused words not at all. This lets a loaded
  // state be saved again although ids that no row named became empty words.
  std::vector<char> word_checked(v, 0);
  std::size_t rows = 0;
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    if (m.assignments[d].size() < c.docs[d].size())
      throw_value_error(fmt("the count state covers {} tokens of document {} but it has {}; refit the model",
                            m.assignments[d].size(), d, c.docs[d].size()));
    // The name appears only on token rows, so whitespace in the name of an empty document does not
    // matter.
    if (!c.docs[d].empty() && d < c.doc_names.size() && has_white_space(c.doc_names[d]))
      throw_value_error(fmt("document name {} contains whitespace and cannot be written to a token-state file",
                            quote_escaped(c.doc_names[d])));
    for (std::uint32_t w : c.docs[d]) {
      if (w >= v) throw_value_error(fmt("document {} holds word id {} but the vocabulary has {} words", d, w, v));
      if (word_checked[w]) continue;
      word_checked[w] = 1;
      const std::string& word = c.vocabulary[w];
      if (word.empty()) throw_value_error(fmt("word {} is empty and cannot be written to a token-state file", w));
      if (has_white_space(word))
        throw_value_error(fmt("word {} contains whitespace and cannot be written to a token-state file",
                              quote_escaped(word)));
    }
    rows += c.docs[d].size();
  }

  std::string out;
  out.reserve(64 + m.alpha.size() * 12 + rows * 32);
  out += kHeaderLine;
  out += "\n#alpha : ";
  for (std::size_t k = 0; k < m.alpha.size(); ++k) {
    if (k) out += ' ';
    out += format_number(m.alpha[k]);
  }
  out += "\n#beta : ";
  out += format_number(m.beta);
  out += '\n';
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    const std::string& name = d < c.doc_names.size() ? c.doc_names[d] : std::string();
    const std::string_view source = name.empty() ? std::string_view("NA") : std::string_view(name);
    const auto& doc = c.docs[d];
    for (std::size_t i = 0; i < doc.size(); ++i) {
      append_u64(out, d);
      out += ' ';
      out += source;
      out += ' ';
      append_u64(out, i);
      out += ' ';
      append_u64(out, doc[i]);
      out += ' ';
      out += c.vocabulary[doc[i]];
      out += ' ';
      append_u64(out, m.assignments[d][i]);
      out += '\n';
    }
  }
  return out;
}

// Writes the gzip frame by hand around a raw deflate stream: 10 header bytes, the compressed data,
// then 8 trailer bytes. The header is constant, so it holds nothing that varies between saves.
std::vector<std::uint8_t> gzip_compress(std::string_view text) {
  static constexpr std::uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
  z_stream z{};
  // Negative window bits ask zlib for raw deflate without a wrapper of its own, which would
  // duplicate the header and trailer written here.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error(ErrorKind::OSError, "cannot initialise the gzip compressor");
  std::vector<std::uint8_t> out(kHeader, kHeader + 10);
  // With at least deflateBound bytes of output space, one deflate call with Z_FINISH can complete
  // the stream, so no output loop is needed.
  const uLong bound = deflateBound(&z, static_cast<uLong>(text.size()));
  out.resize(10 + bound + 8);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data() + 10;
  z.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw Error(ErrorKind::OSError, "gzip compression failed");
  out.resize(10 + produced);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                          static_cast<uInt>(text.size()));
  const std::uint32_t size = static_cast<std::uint32_t>(text.size());
  // Gzip stores the CRC of the uncompressed text and then its length modulo 2^32, both lowest byte
  // first: a length of 258 is written as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return out;
}

std::string gzip_decompress(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its CRC and length.
  if (inflateInit2(&z, 16 + 15) != Z_OK) throw Error(ErrorKind::OSError, "cannot initialise the gzip decompressor");
  std::string out;
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  char buffer[1 << 15];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appended before rc is examined because the call that reports Z_STREAM_END can also deliver
    // the last bytes.
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // The output buffer is fresh on every pass, so a lack of progress with no input left means the
    // stream was cut short.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      throw Error(ErrorKind::OSError, "corrupt deflate stream: unexpected end of file");
    }
    const std::string message = z.msg ? z.msg : "corrupt gzip stream";
    inflateEnd(&z);
    throw Error(ErrorKind::OSError, message);
  }
  inflateEnd(&z);
  return out;
}

void save_lda_state_file(const std::string& path, const LdaState& s) {
  const std::string text = lda_state_text(s);
  const std::vector<std::uint8_t> bytes = gzip_compress(text);
  write_file_atomically(path, bytes);
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

// Pieces of a line split at runs of Unicode White_Space.
void split_white(std::string_view line, std::vector<std::string_view>& pieces) {
  pieces.clear();
  std::size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < line.size()) {
    // Keeps the offset of the character's first byte, since decoding moves i beyond it and pieces
    // must start and end on such offsets.
    const std::size_t at = i;
    const char32_t cp = static_cast<unsigned char>(line[i]) < 0x80 ? static_cast<unsigned char>(line[i++])
                                                                   : decode_utf8(line, i);
    // In "a  b" the first space closes the piece and the second finds none open, so runs of
    // whitespace give no empty pieces.
    if (is_unicode_white_space(cp)) {
      if (in_piece) pieces.push_back(line.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = at;
    }
  }
  if (in_piece) pieces.push_back(line.substr(start));
}

// Folds only a, and only ASCII letters, so b has to be given in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A float in the grammar [+-](digits[.digits]|.digits|digits.)[(e|E)[+-]digits], or
// inf / infinity / nan in any case (with an optional sign).
bool parse_float(std::string_view s, double& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    out = negative ? -INFINITY : INFINITY;
    return true;
  }
  if (equals_ignore_case(body, "nan")) {
    out = negative ? -NAN : NAN;
    return true;
  }
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but not a lone ".", which has no digit on either side.
  if (int_digits + frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  // The grammar is checked; strtod (C locale digits only here) gives the correctly rounded value,
  // overflow to infinity and underflow to zero included.
  const std::string copy(body);
  const double value = std::strtod(copy.c_str(), nullptr);
  out = negative ? -value : value;
  return true;
}

// ASCII digits with an optional leading '+', within `limit`.
bool parse_unsigned(std::string_view s, std::uint64_t limit, std::uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With a limit of 4294967295 and v = 429496729, the
    // digit 5 passes because (limit - 5) / 10 is 429496729, while 6 gives 429496728 and is
    // refused. The limit must be at least 9, or limit - digit could wrap.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

struct RowToken {
  std::uint64_t pos;
  std::uint32_t word;
  std::uint32_t topic;
};

// Rows of one document in file order. The source is taken from the first row; names on later rows
// are ignored.
struct DocRows {
  std::string source;
  bool has_source = false;
  std::vector<RowToken> tokens;
};

[[noreturn]] void malformed_row_error(std::string_view line, std::size_t line_number) {
  throw_value_error(fmt("malformed state row: {} (line {})", line, line_number));
}

}  // namespace

LdaState read_lda_state(std::span<const std::uint8_t> bytes) {
  std::string text;
  // The byte 0x8b is a UTF-8 continuation byte that cannot follow 0x1f in valid text, so a valid
  // plain file is not mistaken for gzip.
  if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
    text = gzip_decompress(bytes);
    if (!is_valid_utf8(text)) throw Error(ErrorKind::OSError, "stream did not contain valid UTF-8");
  } else {
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string problem = utf8_error_text(text);
    if (!problem.empty()) throw_value_error(problem);
  }
  // Every table below is bounded by the text: no id, topic or count read from one row can make
  // the reader allocate more than a small multiple of the file's own size.
  const std::uint64_t bound = std::max<std::uint64_t>(text.size(), 65536);

  std::vector<double> alpha;
  std::size_t alpha_line = 0;
  double beta = 0.01;
  std::size_t beta_line = 0;
  std::vector<std::string> vocabulary;
  // Ordered by document number, so documents may be interleaved in the file and numbers may have
  // gaps; the number is a key, not an index, and needs no bound.
  std::map<std::uint64_t, DocRows> docs;
  std::uint64_t largest_topic = 0;
  bool any_row = false;
  std::vector<std::string_view> pieces;

  std::string_view rest(text);
  std::size_t line_number = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.size() >= 6 && line.substr(0, 6) == "#alpha") {
      split_white(line.substr(6), pieces);
      // A later alpha line replaces an earlier one. Pieces that are not numbers, such as the colon
      // in "#alpha : 0.1 0.2", are skipped.
      alpha.clear();
      for (std::string_view p : pieces) {
        double value;
        if (parse_float(p, value)) alpha.push_back(value);
      }
      alpha_line = line_number;
      continue;
    }
    if (line.size() >= 5 && line.substr(0, 5) == "#beta") {
      split_white(line.substr(5), pieces);
      for (std::string_view p : pieces) {
        double value;
        if (parse_float(p, value)) {
          beta = value;
          beta_line = line_number;
          break;
        }
      }
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    split_white(line, pieces);
    if (pieces.empty()) continue;
    if (pieces.size() < 6) malformed_row_error(line, line_number);
    std::uint64_t doc = 0, pos = 0, typeindex = 0, topic = 0;
    if (!parse_unsigned(pieces[0], UINT64_MAX, doc) || !parse_unsigned(pieces[2], UINT64_MAX, pos) ||
        !parse_unsigned(pieces[3], UINT64_MAX, typeindex) || !parse_unsigned(pieces[5], UINT32_MAX, topic))
      malformed_row_error(line, line_number);
    if (typeindex >= bound || typeindex > UINT32_MAX)
      throw_value_error(fmt("state file line {}: typeindex {} is larger than the file can describe (at most {})",
                            line_number, typeindex, std::min<std::uint64_t>(bound, std::uint64_t{1} << 32) - 1));
    // A topic below 2^31 needs at most 31 bits, leaving a packed entry at least one bit for its
    // count.
    if (topic >= bound || topic >= (std::uint64_t{1} << 31))
      throw_value_error(fmt("state file line {}: topic {} is larger than the file can describe (at most {})",
                            line_number, topic, std::min<std::uint64_t>(bound, std::uint64_t{1} << 31) - 1));
    // Ids that no row names remain as empty words: rows with ids 0 and 5 alone give V = 6. A
    // repeated id keeps the spelling of its last row.
    if (vocabulary.size() <= typeindex) vocabulary.resize(typeindex + 1);
    vocabulary[typeindex] = std::string(pieces[4]);
    largest_topic = std::max(largest_topic, topic);
    DocRows& rows = docs[doc];
    rows.tokens.push_back(RowToken{pos, static_cast<std::uint32_t>(typeindex), static_cast<std::uint32_t>(topic)});
    if (!rows.has_source) {
      rows.source = std::string(pieces[1]);
      rows.has_source = true;
    }
    any_row = true;
  }
  if (!any_row) throw_value_error("state file contains no token rows");
  // Checked after the loop, so values replaced by a later line are not judged.
  for (double a : alpha)
    if (!(std::isfinite(a) && a > 0.0))
      throw_value_error(fmt("state file line {}: alpha values must be finite and > 0, got {}", alpha_line, a));
  if (!(std::isfinite(beta) && beta > 0.0))
    throw_value_error(fmt("state file line {}: beta must be finite and > 0, got {}", beta_line, beta));

  // The alpha line decides K when it holds numbers; otherwise K is one more than the highest topic
  // seen, so topics 0 and 3 give K = 4.
  const std::uint64_t k = alpha.empty() ? largest_topic + 1 : alpha.size();
  const std::uint64_t v = vocabulary.size();

  Corpus corpus;
  corpus.vocabulary = std::move(vocabulary);
  std::vector<DocIds> assignments;
  corpus.docs.reserve(docs.size());
  assignments.reserve(docs.size());
  for (auto& [number, rows] : docs) {
    // Rows may come in any order within a document; stable sorting keeps file order for equal
    // positions. The positions are then dropped, so gaps close up.
    std::stable_sort(rows.tokens.begin(), rows.tokens.end(),
                     [](const RowToken& a, const RowToken& b) { return a.pos < b.pos; });
    DocIds ids, topics;
    ids.reserve(rows.tokens.size());
    topics.reserve(rows.tokens.size());
    for (const RowToken& t : rows.tokens) {
      ids.push_back(t.word);
      topics.push_back(t.topic);
    }
    corpus.docs.push_back(std::move(ids));
    assignments.push_back(std::move(topics));
    // The writer puts NA for an unnamed document; here it is named after its number in the file,
    // which can differ from its new index.
    corpus.doc_names.push_back(rows.source == "NA" ? fmt("doc_{}", number) : rows.source);
    rows.tokens = std::vector<RowToken>();
  }
  const std::size_t d = corpus.docs.size();
  corpus.doc_labels.assign(d, std::string());
  corpus.doc_freqs.assign(v, 0);
  corpus.word_counts.assign(v, 0);
  {
    // Remembers the latest document that held each word, so doc_freqs grows once per document: a
    // word twice in one document adds 2 to word_counts and 1 to doc_freqs. SIZE_MAX stands for no
    // document yet.
    std::vector<std::size_t> last_doc(v, SIZE_MAX);
    for (std::size_t j = 0; j < d; ++j)
      for (std::uint32_t w : corpus.docs[j]) {
        ++corpus.word_counts[w];
        if (last_doc[w] != j) {
          last_doc[w] = j;
          ++corpus.doc_freqs[w];
        }
      }
  }

  // Without an alpha line the sum K makes new_topic_model give each topic an alpha of 1.
  double alpha_sum = static_cast<double>(k);
  if (!alpha.empty()) {
    alpha_sum = -0.0;
    for (double a : alpha) alpha_sum += a;
  }
  TopicModel m = new_topic_model(k, v, alpha_sum, beta);
  // Has to run before the next line moves the assignments away.
  check_assignment_packing(corpus.docs, assignments, k, v, m.topic_bits);
  if (auto problem = rebuild_topic_model(m, corpus.docs, std::move(assignments))) throw_value_error(*problem);
  if (!alpha.empty()) {
    m.alpha = alpha;
    m.alpha_sum = alpha_sum;
  }

  LdaState s;
  s.settings.num_topics = k;
  s.settings.alpha_sum = m.alpha_sum;
  s.settings.beta = beta;
  s.fitted = true;
  s.topic_names = default_topic_names(k);
  // topic_word from the rows, doc_topic from the assignments.
  checked_size("topic-word table", {k, v});
  Matrix tw(k, v);
  for (std::size_t w = 0; w < v; ++w)
    for (std::uint32_t entry : m.word_topics[w]) {
      if (entry == 0) break;
      // Unpacks topic and count: with 2 topic bits, entry 13 is topic 1 with count 3. Matrix rows
      // are topics, whereas the model's rows are words.
      tw.data[(entry & m.topic_mask) * v + w] = static_cast<double>(entry >> m.topic_bits);
    }
  const double vbeta = static_cast<double>(v) * beta;
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w)
      tw.data[t * v + w] = (tw.data[t * v + w] + beta) / (static_cast<double>(m.topic_totals[t]) + vbeta);
  checked_size("document-topic table", {d, k});
  Matrix dt(d, k);
  for (std::size_t j = 0; j < d; ++j) {
    double* row = dt.data.data() + j * k;
    for (std::uint32_t z : m.assignments[j]) row[z] += 1.0;
    // The denominator equals the sum of the numerators below, so each document's row sums to 1 up
    // to rounding.
    const double denom = static_cast<double>(corpus.docs[j].size()) + m.alpha_sum;
    for (std::size_t t = 0; t < k; ++t) row[t] = (row[t] + m.alpha[t]) / denom;
  }
  s.topic_word = std::move(tw);
  s.doc_topic = std::move(dt);
  s.topic_model = std::move(m);
  s.corpus = std::make_shared<const Corpus>(std::move(corpus));
  return s;
}

LdaState load_lda_state_file(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_whole_file(path);
  return read_lda_state(bytes);
}

}  // namespace merova
