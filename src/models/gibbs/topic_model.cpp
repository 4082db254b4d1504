/*
 * Keeps per-word topic counts as packed integers beside the topic totals and per-token
 * assignments, and computes estimates, a likelihood and consistency checks from them. With the
 * count in the high bits and the topic in the low bits, plain integer comparison orders entries by
 * count and then topic, so a single-token update shifts a few entries instead of sorting. Such
 * updates touch the word row alone and leave the totals to the caller, whereas a bulk count writes
 * rows and totals together. Estimates and likelihood divide by or sum over those totals, so rows
 * and totals must agree before either is computed.
 */
#include "models/gibbs/topic_model.hpp"

#include <algorithm>
#include <bit>
#include <functional>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

std::uint32_t topic_bits_for(std::uint64_t num_topics) {
  // Stops at the first power of two not below K: for K = 5 the values 1, 2 and 4 are too small and
  // 8 gives 3 bits. The bound of 64 keeps the shift defined for K above 2^63.
  std::uint32_t bits = 0;
  while (bits < 64 && (std::uint64_t{1} << bits) < num_topics) ++bits;
  return bits;
}

TopicModel new_topic_model(std::uint64_t num_topics, std::uint64_t num_words, double alpha_sum, double beta) {
  TopicModel m;
  m.num_topics = num_topics;
  m.num_words = num_words;
  m.topic_bits = topic_bits_for(num_topics);
  // Shifting a 32-bit one by 32 or more is undefined, so that case takes the full mask directly.
  m.topic_mask = m.topic_bits >= 32 ? UINT32_MAX : (std::uint32_t{1} << m.topic_bits) - 1;
  m.alpha.assign(num_topics, alpha_sum / static_cast<double>(num_topics));
  m.alpha_sum = alpha_sum;
  m.beta = beta;
  m.beta_sum = static_cast<double>(num_words) * beta;
  m.word_topics.resize(num_words);
  m.topic_totals.assign(num_topics, 0);
  return m;
}

void validate_record(const TopicModel& m) {
  const std::uint64_t k = m.num_topics;
  // A packed entry keeps at least one bit for its count.
  if (m.topic_bits > 31) invalid_model_file(fmt("topic model has {} topic bits (at most 31)", m.topic_bits));
  // Relies on the check above: with at most 31 bits this shift is defined.
  if (m.topic_mask != (std::uint32_t{1} << m.topic_bits) - 1)
    invalid_model_file(fmt("topic model mask {} does not match its {} topic bits", m.topic_mask, m.topic_bits));
  if (k > (std::uint64_t{1} << m.topic_bits))
    invalid_model_file(fmt("topic model has {} topics but {} topic bits", k, m.topic_bits));
  expect_length("topic model alpha", m.alpha.size(), k);
  expect_length("topic model word rows", m.word_topics.size(), m.num_words);
  expect_length("topic model topic totals", m.topic_totals.size(), k);

  // Summed in 64 bits, so that large counts from a file cannot wrap around and match a 32-bit
  // total by accident.
  std::vector<std::uint64_t> from_rows(k, 0);
  for (std::size_t w = 0; w < m.word_topics.size(); ++w) {
    for (std::uint32_t entry : m.word_topics[w]) {
      if (entry == 0) continue;
      const std::uint32_t topic = entry & m.topic_mask;
      // The mask alone does not bound the topic when K is not a power of two: K = 20 uses 5 bits,
      // which can name topics up to 31. This has to come before the sum is indexed.
      if (topic >= k)
        invalid_model_file(fmt("topic model row {} names topic {} (the model has {} topics)", w, topic, k));
      from_rows[topic] += entry >> m.topic_bits;
    }
  }
  for (std::uint64_t t = 0; t < k; ++t)
    if (from_rows[t] != m.topic_totals[t])
      invalid_model_file(fmt("topic model rows hold {} tokens of topic {} but its total is {}", from_rows[t], t,
                             m.topic_totals[t]));

  // A model without assignments is accepted on its rows and totals alone. Otherwise the
  // assignments are counted separately and must give the same totals as the rows did.
  if (m.assignments.empty()) return;
  std::vector<std::uint64_t> assigned(k, 0);
  for (std::size_t d = 0; d < m.assignments.size(); ++d)
    for (std::uint32_t z : m.assignments[d]) {
      if (z >= k) invalid_model_file(fmt("topic model document {} assigns topic {} (the model has {} topics)", d, z, k));
      ++assigned[z];
    }
  for (std::uint64_t t = 0; t < k; ++t)
    if (assigned[t] != m.topic_totals[t])
      invalid_model_file(fmt("topic model assigns {} tokens to topic {} but its total is {}", assigned[t], t,
                             m.topic_totals[t]));
}

}  // namespace merova

#include <algorithm>
#include <bit>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/special.hpp"

namespace merova {

// Example: 5 topic bits leave 27 count bits, so the limit is 134217727. With 32 or more topic bits
// there is no room for a count and the limit is 0, which rejects every positive count.
std::uint64_t packing_limit(std::uint32_t topic_bits) {
  return topic_bits >= 32 ? 0 : (std::uint64_t{1} << (32 - topic_bits)) - 1;
}

void check_packing_limit(std::uint64_t largest, std::uint64_t num_topics, std::uint32_t topic_bits) {
  const std::uint64_t limit = packing_limit(topic_bits);
  if (largest > limit)
    throw_value_error(fmt("merova: a word occurs {} times, but the packed (count, topic) table for num_topics={} "
                          "can represent at most {} occurrences of a single word in one topic (32-bit packing). "
                          "Reduce num_topics or split the corpus.",
                          largest, num_topics, limit));
}

// Lowering one count can only move its entry back, so the larger entries behind it slide forward
// one slot each until the new value fits. Example with 2 topic bits: removing topic 1 from {13,
// 12, 6} turns 13 (count 3) into 9 (count 2), 12 moves up, and the row becomes {12, 9, 6}. The row
// keeps its length.
void row_remove(std::vector<std::uint32_t>& row, std::uint32_t k, std::uint32_t mask, std::uint32_t bits) {
  const std::size_t len = row.size();
  std::uint32_t* r = row.data();
  std::size_t p = 0;
  while (p < len && r[p] != 0 && (r[p] & mask) != k) ++p;
  // A zero slot masks to topic 0, so the search result must also be non-zero before it counts as a
  // match.
  ensure(p < len && r[p] != 0, "topic model row holds the topic of the token removed");
  // A last token clears the whole cell. Subtracting alone would leave the topic bits behind: 5
  // (count 1, topic 1, 2 bits) would become 1, a non-zero entry with no count that readers would
  // not take for the end of the row.
  const std::uint32_t cell = (r[p] >> bits) == 1 ? 0 : r[p] - (std::uint32_t{1} << bits);
  while (p + 1 < len && r[p + 1] > cell) {
    r[p] = r[p + 1];
    ++p;
  }
  r[p] = cell;
}

std::uint32_t row_count(const std::vector<std::uint32_t>& row, std::uint32_t k, std::uint32_t mask,
                        std::uint32_t bits) {
  for (std::uint32_t e : row) {
    // No topic is stored behind the first zero slot, so the scan can end here.
    if (e == 0) break;
    if ((e & mask) == k) return e >> bits;
  }
  return 0;
}

void add_token_count(TopicModel& m, std::uint32_t w, std::uint32_t k) {
  // Checked here because the row update itself does not know K: a topic above the mask would spill
  // into the count bits.
  ensure(w < m.word_topics.size() && k < m.num_topics, "token count update within the model");
  row_add(m.word_topics[w], k, m.topic_mask, m.topic_bits);
}

void remove_token_count(TopicModel& m, std::uint32_t w, std::uint32_t k) {
  ensure(w < m.word_topics.size() && k < m.num_topics, "token count update within the model");
  row_remove(m.word_topics[w], k, m.topic_mask, m.topic_bits);
}

std::optional<std::string> rebuild_topic_model(TopicModel& m, std::span<const DocIds> docs,
                                               std::vector<DocIds>&& assignments) {
  // Lengths and topic ids are all checked before the first write to the model, so a returned
  // message leaves it as it was. Word ids are not looked at here; the counting step checks them.
  if (assignments.size() != docs.size())
    return fmt("doc_topics has {} documents but the corpus has {}", assignments.size(), docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    if (assignments[d].size() != docs[d].size())
      return fmt("document {} has {} tokens but {} topic assignments", d, docs[d].size(), assignments[d].size());
    for (std::uint32_t z : assignments[d])
      if (z >= m.num_topics) return fmt("document {} has topic id {} but the model has only {} topics", d, z, m.num_topics);
  }
  // Counting reads the assignments, so it must come before they are moved into the model.
  count_assignments(m, docs, assignments);
  m.assignments = std::move(assignments);
  return std::nullopt;
}

void count_assignments(TopicModel& m, std::span<const DocIds> docs, std::span<const DocIds> assignments) {
  const std::size_t k = m.num_topics, v = m.num_words;
  ensure(assignments.size() == docs.size(), "one assignment sequence per document");
  // Dense table with the K counts of word w starting at w * k. It costs V x K cells for the
  // duration of the call, whatever the number of tokens.
  std::vector<std::uint32_t> counts(checked_size("num_topics", {v, k}), 0);
  m.topic_totals.resize(k, 0);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const DocIds& words = docs[d];
    const DocIds& topics = assignments[d];
    ensure(topics.size() == words.size(), "assignments cover the document");
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint32_t w = words[i], z = topics[i];
      ensure(w < v && z < k, "word ids below V and topics below K");
      ++counts[static_cast<std::size_t>(w) * k + z];
      ++m.topic_totals[z];
    }
  }
  const std::uint64_t limit = packing_limit(m.topic_bits);
  std::vector<std::vector<std::uint32_t>> rows(v);
  for (std::size_t w = 0; w < v; ++w) {
    const std::uint32_t* c = counts.data() + w * k;
    std::uint64_t freq = 0;
    for (std::size_t t = 0; t < k; ++t) freq += c[t];
    std::vector<std::uint32_t>& row = rows[w];
    // A word with freq tokens can occur in at most freq topics, and never in more than K, so the
    // cells written below fit. Example: 3 tokens with K = 20 give 3 slots; if two of them share a
    // topic, the last slot stays zero.
    row.assign(static_cast<std::size_t>(std::min<std::uint64_t>(freq, k)), 0);
    std::size_t cells = 0;
    for (std::size_t t = 0; t < k; ++t)
      if (c[t] != 0) {
        // Must precede the shift, which would drop the high bits of a larger count without notice.
        ensure(c[t] <= limit, "counts fit a packed entry");
        row[cells++] = (c[t] << m.topic_bits) | static_cast<std::uint32_t>(t);
      }
    // Sorts just the filled cells; the slots after them are already zero and belong at the end.
    std::sort(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(cells), std::greater<>());
  }
  m.word_topics = std::move(rows);
}

Matrix topic_word_from_model(const TopicModel& m) {
  const std::size_t k = m.num_topics, v = m.num_words;
  checked_size("num_topics", {k, v});
  Matrix phi(k, v);
  for (std::size_t t = 0; t < k; ++t) {
    // Value of a word with no tokens in topic t. The whole row gets it first, so the loop over the
    // packed entries below has to overwrite only the non-zero counts.
    const double fill = m.beta / (static_cast<double>(m.topic_totals[t]) + m.beta_sum);
    std::fill(phi.row(t).begin(), phi.row(t).end(), fill);
  }
  for (std::size_t w = 0; w < v && w < m.word_topics.size(); ++w)
    for (std::uint32_t e : m.word_topics[w]) {
      if (e == 0) break;
      const std::uint32_t t = e & m.topic_mask;
      phi(t, w) = (static_cast<double>(e >> m.topic_bits) + m.beta) / (static_cast<double>(m.topic_totals[t]) + m.beta_sum);
    }
  return phi;
}

void accumulate_phi_sample(const TopicModel& m, Matrix& acc, PhiLayout layout) {
  const std::size_t k = m.num_topics, v = m.word_topics.size();
  const bool topic_major = layout == PhiLayout::TopicMajor;
  // The word count here is the number of rows in the model. A wider accumulator is allowed, and
  // its extra words are left untouched.
  ensure(topic_major ? acc.rows == k && acc.cols >= v : acc.cols == k && acc.rows >= v,
         "phi accumulator has V rows of K, or K rows of V");
  std::vector<double> denom(k);
  for (std::size_t t = 0; t < k; ++t) denom[t] = static_cast<double>(m.topic_totals[t]) + m.beta_sum;
  // One scratch row of K counts serves all words. It must be all zero when a word starts, or
  // counts of the previous word would leak into this one.
  std::vector<std::uint32_t> counts(k, 0);
  for (std::size_t w = 0; w < v; ++w) {
    const auto& row = m.word_topics[w];
    for (std::uint32_t e : row) {
      if (e == 0) break;
      counts[e & m.topic_mask] = e >> m.topic_bits;
    }
    if (topic_major) {
      // Column w of K rows: consecutive words write neighbouring entries of the same K lines.
      double* out = acc.data.data() + w;
      for (std::size_t t = 0; t < k; ++t) out[t * acc.cols] += (static_cast<double>(counts[t]) + m.beta) / denom[t];
    } else {
      double* out = acc.row(w).data();
      for (std::size_t t = 0; t < k; ++t) out[t] += (static_cast<double>(counts[t]) + m.beta) / denom[t];
    }
    // Resets only the topics this word set, which costs its number of entries rather than K.
    for (std::uint32_t e : row) {
      if (e == 0) break;
      counts[e & m.topic_mask] = 0;
    }
  }
}

// Sums, per document, lnG(count + alpha) - lnG(alpha) over its topics minus lnG(length +
// alpha_sum), and the matching terms with beta for words within topics. A zero count would add
// lnG(x) - lnG(x) = 0, so only topics and cells that hold tokens are visited; the constant terms
// are multiplied in at the end.
double model_log_likelihood(const TopicModel& m, std::span<const DocIds> docs, std::int64_t num_threads) {
  const std::size_t k = m.num_topics;
  std::vector<double> ln_alpha(k);
  for (std::size_t t = 0; t < k; ++t) ln_alpha[t] = ln_gamma_stirling2(m.alpha[t]);
  // Tables of the same terms for the small counts and lengths that dominate: lnG(count + alpha)
  // when every topic has the same alpha, lnG(length + alpha_sum).
  constexpr std::size_t kTable = 256;
  const bool same_alpha =
      k > 0 && std::all_of(m.alpha.begin(), m.alpha.end(), [&](double a) {
        // Compares bit patterns, so a table value is used only where the direct call would get the
        // identical argument.
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(m.alpha[0]);
      });
  double count_table[kTable], length_table[kTable];
  for (std::size_t c = 0; c < kTable; ++c) {
    count_table[c] = same_alpha ? ln_gamma_stirling2(static_cast<double>(c) + m.alpha[0]) : 0.0;
    length_table[c] = ln_gamma_stirling2(static_cast<double>(c) + m.alpha_sum);
  }
  // Every document's term on its own (in parallel), then summed in document order, so the value
  // does not depend on the team.
  const std::size_t nd = std::min(docs.size(), m.assignments.size());
  std::vector<double> doc_terms(nd);
  for_each_doc_topic_counts(m, nd, num_threads, 1.0,
                            [&](std::size_t d, std::span<const std::uint32_t> n, std::vector<std::uint32_t>& seen) {
                              // The topics arrive in order of first token. Sorting fixes the order
                              // of the floating-point additions, so the sum depends on the counts
                              // and not on the token order.
                              std::sort(seen.begin(), seen.end());
                              double inner = 0.0;
                              for (std::uint32_t t : seen) {
                                const std::uint32_t cnt = n[t];
                                inner += (same_alpha && cnt < kTable
                                              ? count_table[cnt]
                                              : ln_gamma_stirling2(static_cast<double>(cnt) + m.alpha[t])) -
                                         ln_alpha[t];
                              }
                              const std::size_t len = docs[d].size();
                              doc_terms[d] = inner - (len < kTable ? length_table[len]
                                                                   : ln_gamma_stirling2(static_cast<double>(len) + m.alpha_sum));
                            });
  double doc_part = 0.0;
  for (double x : doc_terms) doc_part += x;
  // lnG(count + beta) for the small counts that dominate the rows.
  double table[kTable];
  // Starts at 1 because a stored entry has a count of at least 1; table[0] stays unset and must
  // not be read.
  for (std::size_t c = 1; c < kTable; ++c) table[c] = ln_gamma_stirling2(static_cast<double>(c) + m.beta);
  double word_part = 0.0;
  std::uint64_t cells = 0;
  for (const auto& row : m.word_topics)
    for (std::uint32_t e : row) {
      if (e == 0) break;
      const std::uint32_t c = e >> m.topic_bits;
      word_part += c < kTable ? table[c] : ln_gamma_stirling2(static_cast<double>(c) + m.beta);
      ++cells;
    }
  double topic_part = 0.0;
  for (std::size_t t = 0; t < k; ++t) topic_part += ln_gamma_stirling2(static_cast<double>(m.topic_totals[t]) + m.beta_sum);
  // cells counts the non-zero entries, so lnG(beta) is subtracted once for each term added to
  // word_part.
  return doc_part + static_cast<double>(docs.size()) * ln_gamma_stirling2(m.alpha_sum) + word_part -
         static_cast<double>(cells) * ln_gamma_stirling2(m.beta) - topic_part +
         static_cast<double>(k) * ln_gamma_stirling2(m.beta_sum);
}

Matrix doc_topic_counts(std::span<const DocIds> assignments, std::uint64_t num_topics) {
  checked_size("num_topics", {assignments.size(), num_topics});
  Matrix out(assignments.size(), num_topics);
  for (std::size_t d = 0; d < assignments.size(); ++d)
    for (std::uint32_t z : assignments[d]) {
      ensure(z < num_topics, "assignments name topics below K");
      out(d, z) += 1.0;
    }
  return out;
}

// alpha_sum is passed along with alpha because the likelihood reads the stored sum instead of
// adding up alpha again; the two have to stay in step.
void optimize_alpha(TopicModel& m, std::span<const DocIds> docs) {
  optimize_alpha(m.alpha, m.alpha_sum, m.assignments, docs);
}

void optimize_symmetric_alpha(TopicModel& m, std::span<const DocIds> docs) {
  optimize_symmetric_alpha(m.alpha, m.alpha_sum, m.assignments, docs);
}

void optimize_beta(TopicModel& m) {
  optimize_beta(m.beta, m.beta_sum, m.word_topics, m.topic_bits, m.topic_totals, m.num_words);
}

}  // namespace merova

namespace merova {

// Works in two passes. A word's total frequency bounds its count in any one topic, so if no word
// exceeds the limit the check ends there without looking at topics.
void check_assignment_packing(std::span<const DocIds> docs, std::span<const DocIds> assignments,
                              std::uint64_t num_topics, std::uint64_t num_words, std::uint32_t topic_bits) {
  const std::uint64_t limit = packing_limit(topic_bits);
  std::vector<std::uint64_t> freq(num_words, 0);
  std::uint64_t largest = 0;
  for (const auto& doc : docs)
    for (std::uint32_t w : doc)
      if (w < num_words) largest = std::max(largest, ++freq[w]);
  if (largest <= limit) return;
  // Only words frequent enough to overflow need their per-topic counts.
  std::vector<std::uint64_t> keys;
  for (std::size_t d = 0; d < docs.size() && d < assignments.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size() && i < assignments[d].size(); ++i)
      if (docs[d][i] < num_words && freq[docs[d][i]] > limit)
        keys.push_back((static_cast<std::uint64_t>(docs[d][i]) << 32) | assignments[d][i]);
  // Each key holds the word in the upper 32 bits and the topic in the lower 32, so sorting puts
  // equal (word, topic) pairs side by side and the length of a run is that pair's count.
  std::sort(keys.begin(), keys.end());
  std::uint64_t worst = 0;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    worst = std::max<std::uint64_t>(worst, j - i);
    i = j;
  }
  check_packing_limit(worst, num_topics, topic_bits);
}

// Takes one more offset than there are documents: {0, 3, 5} gives document 0 tokens 0 to 2 and
// document 1 tokens 3 and 4. The offsets must not decrease or pass the end of topics, as nothing
// here checks them.
void set_assignments_from_flat(TopicModel& m, std::span<const std::uint32_t> topics,
                               std::span<const std::size_t> doc_offsets) {
  // Without the empty case, size() - 1 would wrap to a huge document count.
  const std::size_t nd = doc_offsets.empty() ? 0 : doc_offsets.size() - 1;
  m.assignments.resize(nd);
  for (std::size_t d = 0; d < nd; ++d)
    m.assignments[d].assign(topics.begin() + static_cast<std::ptrdiff_t>(doc_offsets[d]),
                            topics.begin() + static_cast<std::ptrdiff_t>(doc_offsets[d + 1]));
}

}  // namespace merova
