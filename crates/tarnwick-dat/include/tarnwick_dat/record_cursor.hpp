// Record stream primitives: a read position over one file's bytes, bounds-checked little-endian
// scalar reads, the 4-byte alignment step, counted lists and the length-prefixed string reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/error.hpp>
#include <vector>

namespace tarnwick_dat::utils {

template <typename T>
using DecodeResult = std::expected<T, DecodeError>;

// A read position over a borrowed byte view. `position` may run past the end of `data` (an
// alignment step near the end can put it there); reads then fail with the end-of-data error.
//
// A failed scalar read leaves `position` where the read began.
struct RecordCursor {
  ByteView data;
  std::uint64_t position = 0;

  explicit RecordCursor(ByteView bytes, std::uint64_t start = 0) : data(bytes), position(start) {}

  // Bytes left from `position` to the end; 0 at or past the end.
  std::uint64_t available() const noexcept {
    return data.size() - std::min<std::uint64_t>(position, data.size());
  }

  DecodeResult<std::uint16_t> read_u16();
  DecodeResult<std::uint32_t> read_u32();
  DecodeResult<float> read_f32();
  DecodeResult<double> read_f64();
  // A view of the next `n` bytes (borrowed from `data`). On failure `position` is unchanged.
  DecodeResult<ByteView> read_bytes(std::uint64_t n);
  // Rounds `position` up to a multiple of 4 (absolute, from the start of `data`). Fails with the
  // invalid-seek error only when that would overflow 64 bits.
  DecodeResult<void> align_cursor();
};

// How many elements of a list can be reserved up front for an untrusted `count`: no more than
// the remaining bytes can hold at `min_element_size` bytes each in the file, and no more than
// fit in as many bytes of memory as remain in the data at `memory_element_size` bytes each. An
// element can be much larger in memory than in the file (a 2-byte empty string is a 32-byte
// std::string), so the second bound keeps what a count reserves within the size of the input;
// a list that really is longer grows as it is read.
inline std::size_t reserve_bound(const RecordCursor& cursor, std::uint32_t count,
                                 std::size_t min_element_size,
                                 std::size_t memory_element_size = 1) noexcept {
  const std::uint64_t available = cursor.available();
  return static_cast<std::size_t>(
      std::min({std::uint64_t{count}, available / std::max<std::size_t>(min_element_size, 1),
                available / std::max<std::size_t>(memory_element_size, 1)}));
}

// Reads a counted list: a u32 count, then `count` elements read by `read_element(cursor)`, which
// returns DecodeResult<T>. `min_element_size` is the smallest file size of one element.
template <typename T, typename ReadElement>
DecodeResult<std::vector<T>> read_counted_list(RecordCursor& cursor, std::size_t min_element_size,
                                               ReadElement&& read_element) {
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<T> list;
  list.reserve(reserve_bound(cursor, *count, min_element_size, sizeof(T)));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto element = read_element(cursor);
    if (!element) return std::unexpected(std::move(element.error()));
    list.push_back(std::move(*element));
  }
  return list;
}

// Reads a length-prefixed string: u16 length (0xFFFF: a u32 length follows), the body, then
// alignment to a multiple of 4. Trailing zero bytes of the body are padding. The encoding is
// chosen by a byte-order mark (EF BB BF: UTF-8, FF FE: UTF-16LE, FE FF: UTF-16BE), else
// Windows-1252; malformed input decodes to U+FFFD. Returns UTF-8.
//
// A failed length read leaves `position` at the start of that length field; a body longer than
// the data sets `position` to the end of the data.
DecodeResult<std::string> read_pstring_char(RecordCursor& cursor);

// Text decoders in replacement mode, each producing UTF-8. None adds or strips a byte-order mark.
namespace text {
std::string decode_windows_1252(ByteView bytes);
std::string decode_utf8(ByteView bytes);
std::string decode_utf16le(ByteView bytes);
std::string decode_utf16be(ByteView bytes);

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF. Every decoder above produces such text.
bool is_valid_utf8(std::string_view text) noexcept;

// The length of the well-formed UTF-8 sequence that starts at byte `at` of `text` (1 for an
// ASCII byte), or 0 when the bytes there do not form one (or `at` is past the end).
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) noexcept;
}  // namespace text

}  // namespace tarnwick_dat::utils

namespace tarnwick_dat {
using utils::RecordCursor;
}  // namespace tarnwick_dat
