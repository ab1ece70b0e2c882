#include <algorithm>
#include <initializer_list>
#include <limits>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/record_cursor.hpp>

namespace tarnwick_dat::utils {

namespace {

// The next `n` bytes from `position`, or the end-of-data error with `position` untouched.
DecodeResult<const std::uint8_t*> take(RecordCursor& cursor, std::uint64_t n) {
  if (cursor.available() < n) return std::unexpected(DecodeError::unexpected_eof());
  // An empty read may stand past the end; the pointer must not.
  const std::uint8_t* p =
      cursor.data.data() + std::min<std::uint64_t>(cursor.position, cursor.data.size());
  cursor.position += n;
  return p;
}

bool starts_with(ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

ByteView trim_trailing_zero_bytes(ByteView bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return bytes.first(n);
}

// UTF-16 padding goes in whole code units, so a last character whose high (LE) or low (BE) byte
// is zero survives: an odd zero byte first, then every trailing 00 00 unit.
ByteView trim_utf16_padding(ByteView units) {
  std::size_t n = units.size();
  if (n % 2 == 1 && units[n - 1] == 0) --n;
  while (n >= 2 && n % 2 == 0 && units[n - 1] == 0 && units[n - 2] == 0) n -= 2;
  return units.first(n);
}

}  // namespace

DecodeResult<std::uint16_t> RecordCursor::read_u16() {
  auto p = take(*this, 2);
  if (!p) return std::unexpected(std::move(p.error()));
  return coding::load_u16(*p);
}

DecodeResult<std::uint32_t> RecordCursor::read_u32() {
  auto p = take(*this, 4);
  if (!p) return std::unexpected(std::move(p.error()));
  return coding::load_u32(*p);
}

DecodeResult<float> RecordCursor::read_f32() {
  auto p = take(*this, 4);
  if (!p) return std::unexpected(std::move(p.error()));
  return coding::load_f32(*p);
}

DecodeResult<double> RecordCursor::read_f64() {
  auto p = take(*this, 8);
  if (!p) return std::unexpected(std::move(p.error()));
  return coding::load_f64(*p);
}

DecodeResult<ByteView> RecordCursor::read_bytes(std::uint64_t n) {
  auto p = take(*this, n);
  if (!p) return std::unexpected(std::move(p.error()));
  return ByteView(*p, static_cast<std::size_t>(n));
}

DecodeResult<void> RecordCursor::align_cursor() {
  const std::uint64_t pad = (4 - position % 4) % 4;
  if (pad == 0) return {};
  if (position > std::numeric_limits<std::uint64_t>::max() - pad) {
    return std::unexpected(DecodeError::invalid_seek());
  }
  position += pad;
  return {};
}

DecodeResult<std::string> read_pstring_char(RecordCursor& cursor) {
  auto short_length = cursor.read_u16();
  if (!short_length) return std::unexpected(std::move(short_length.error()));
  std::uint64_t length = *short_length;
  if (*short_length == 0xFFFF) {
    auto long_length = cursor.read_u32();
    if (!long_length) return std::unexpected(std::move(long_length.error()));
    length = *long_length;
  }

  ByteView body;
  if (length > 0) {
    auto bytes = cursor.read_bytes(length);
    if (!bytes) {
      cursor.position = cursor.data.size();
      return std::unexpected(std::move(bytes.error()));
    }
    body = *bytes;
  }
  const ByteView trimmed = trim_trailing_zero_bytes(body);

  if (auto aligned = cursor.align_cursor(); !aligned) {
    return std::unexpected(std::move(aligned.error()));
  }

  // The mark is looked for in the trimmed body; UTF-16 then trims its own padding by code units.
  if (starts_with(trimmed, {0xEF, 0xBB, 0xBF})) return text::decode_utf8(trimmed.subspan(3));
  if (starts_with(trimmed, {0xFF, 0xFE})) {
    return text::decode_utf16le(trim_utf16_padding(body.subspan(2)));
  }
  if (starts_with(trimmed, {0xFE, 0xFF})) {
    return text::decode_utf16be(trim_utf16_padding(body.subspan(2)));
  }
  return text::decode_windows_1252(trimmed);
}

}  // namespace tarnwick_dat::utils
