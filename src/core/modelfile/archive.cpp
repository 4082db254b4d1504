#include "core/modelfile/archive.hpp"

#include <algorithm>

#include "core/base/checks.hpp"

namespace merova::archive_detail {

void read_matrix(BodyReader& r, Matrix& m) {
  // Every row carries its own count; rows of unequal length are not a matrix.
  const std::uint64_t rows = r.read_count_fitting(8);
  m = Matrix();
  if (rows == 0) return;
  const std::uint64_t cols = r.read_count_fitting(8);
  // Bytes still needed: row 0's values plus (rows - 1) full rows; all must be present.
  const std::uint64_t row_bytes = saturating_mul(cols, 8) + 8;
  const std::uint64_t need = saturating_mul(rows - 1, row_bytes);
  if (need > r.remaining() || cols * 8 > r.remaining() - need) BodyReader::fail_end();
  m.rows = static_cast<std::size_t>(rows);
  m.cols = static_cast<std::size_t>(cols);
  m.data.resize(m.rows * m.cols);
  r.read_array(m.data.data(), m.cols);
  for (std::size_t i = 1; i < m.rows; ++i) {
    const std::uint64_t c = r.read_u64();
    if (c != cols) invalid_model_file(fmt("matrix row {} has {} values but row 0 has {}", i, c, cols));
    r.read_array(m.data.data() + i * m.cols, m.cols);
  }
}

void read_array3(BodyReader& r, Array3& a) {
  // Every block is a matrix of its own; blocks of unequal shape are not a 3-D array.
  const std::uint64_t blocks = r.read_count_fitting(8);
  a = Array3();
  if (blocks == 0) return;
  Matrix first;
  read_matrix(r, first);
  // The later blocks must all be present before the array is sized for them.
  const std::uint64_t block_bytes = saturating_mul(first.rows, saturating_mul(first.cols, 8) + 8) + 8;
  if (saturating_mul(blocks - 1, block_bytes) > r.remaining()) BodyReader::fail_end();
  a.d0 = static_cast<std::size_t>(blocks);
  a.d1 = first.rows;
  a.d2 = first.cols;
  const std::size_t block = a.d1 * a.d2;
  a.data = std::move(first.data);
  a.data.resize(a.d0 * block);
  Matrix m;
  for (std::size_t i = 1; i < a.d0; ++i) {
    read_matrix(r, m);
    if (m.rows != a.d1 || m.cols != a.d2)
      invalid_model_file(fmt("3-D array block {} is {} x {} but block 0 is {} x {}", i, m.rows, m.cols, a.d1, a.d2));
    std::copy(m.data.begin(), m.data.end(), a.data.begin() + static_cast<std::ptrdiff_t>(i * block));
  }
}

// In blocks through a small buffer, so no 64-bit copy of the values exists at any time.
void write_widened(BodyWriter& w, const std::vector<float>& values) {
  w.write_u64(values.size());
  double block[512];
  for (std::size_t at = 0; at < values.size(); at += 512) {
    const std::size_t n = std::min<std::size_t>(512, values.size() - at);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<double>(values[at + i]);
    w.write_array(block, n);
  }
}

void read_widened(BodyReader& r, std::vector<float>& values) {
  const std::uint64_t n = r.read_count_fitting(8);
  values.resize(static_cast<std::size_t>(n));
  double block[512];
  for (std::size_t at = 0; at < values.size(); at += 512) {
    const std::size_t m = std::min<std::size_t>(512, values.size() - at);
    r.read_array(block, m);
    for (std::size_t i = 0; i < m; ++i) values[at + i] = static_cast<float>(block[i]);
  }
}

std::optional<std::span<const std::uint8_t>> find_extension(BodyReader& r, std::string_view tag) {
  const std::span<const std::uint8_t> tag_bytes(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size());
  if (!r.next_bytes_are(tag_bytes)) return std::nullopt;
  (void)r.read_bytes(tag_bytes.size());
  try {
    const std::uint64_t length = r.read_u64();
    if (length > r.remaining()) BodyReader::fail_end();
    return r.read_bytes(static_cast<std::size_t>(length));
  } catch (const DecodeError& e) {
    fail_extension(tag, e);
  }
}

void fail_extension(std::string_view tag, const DecodeError& e) {
  invalid_model_file(fmt("extension {}: {}", tag, e.detail()));
}

void field_after_extension() { throw InternalError("a model-file record has a field after its extension"); }

}  // namespace merova::archive_detail
