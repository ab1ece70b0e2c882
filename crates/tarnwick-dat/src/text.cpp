// The Windows-1252, UTF-8 and UTF-16 decoders of the WHATWG Encoding Standard, in replacement
// mode: each error the standard's decoder returns becomes one U+FFFD. Output is always UTF-8.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/record_cursor.hpp>

namespace tarnwick_dat::utils::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// index-windows-1252 for pointers 0 to 31 (bytes 0x80 to 0x9F). Every other byte maps to the
// code point of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

std::string decode_utf16(ByteView bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::optional<std::uint8_t> leading_byte;
  std::optional<char16_t> leading_surrogate;
  // The standard puts the two bytes of a code unit that does not complete a surrogate pair back
  // in front of the input; they are read again as the next code unit, so it is re-examined here
  // without its bytes being split.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!leading_byte) {
      leading_byte = bytes[i];
      continue;
    }
    const char16_t code_unit = big_endian ? static_cast<char16_t>(*leading_byte << 8 | bytes[i])
                                          : static_cast<char16_t>(bytes[i] << 8 | *leading_byte);
    leading_byte.reset();
    if (leading_surrogate) {
      const char16_t lead = *leading_surrogate;
      leading_surrogate.reset();
      if (code_unit >= 0xDC00 && code_unit <= 0xDFFF) {
        append_utf8(
            out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (code_unit - 0xDC00));
        continue;
      }
      append_utf8(out, kReplacement);
      // Fall through: the unit is processed afresh, as if its bytes had been read again.
    }
    if (code_unit >= 0xD800 && code_unit <= 0xDBFF) {
      leading_surrogate = code_unit;
      continue;
    }
    if (code_unit >= 0xDC00 && code_unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
      continue;
    }
    append_utf8(out, code_unit);
  }
  // End of input with a byte or a lead surrogate pending: one error.
  if (leading_byte || leading_surrogate) append_utf8(out, kReplacement);
  return out;
}

}  // namespace

std::string decode_windows_1252(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t byte : bytes) {
    append_utf8(out, byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : byte);
  }
  return out;
}

std::string decode_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int bytes_seen = 0;
  int bytes_needed = 0;
  std::uint8_t lower_boundary = 0x80;
  std::uint8_t upper_boundary = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t byte = bytes[i];
    if (bytes_needed == 0) {
      ++i;
      if (byte <= 0x7F) {
        append_utf8(out, byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        bytes_needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower_boundary = 0xA0;
        if (byte == 0xED) upper_boundary = 0x9F;
        bytes_needed = 2;
        code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower_boundary = 0x90;
        if (byte == 0xF4) upper_boundary = 0x8F;
        bytes_needed = 3;
        code_point = byte & 0x07;
      } else {
        append_utf8(out, kReplacement);
      }
      continue;
    }
    if (byte < lower_boundary || byte > upper_boundary) {
      // The byte is not consumed: it starts the next sequence.
      code_point = 0;
      bytes_needed = 0;
      bytes_seen = 0;
      lower_boundary = 0x80;
      upper_boundary = 0xBF;
      append_utf8(out, kReplacement);
      continue;
    }
    ++i;
    lower_boundary = 0x80;
    upper_boundary = 0xBF;
    code_point = code_point << 6 | (byte & 0x3F);
    ++bytes_seen;
    if (bytes_seen != bytes_needed) continue;
    append_utf8(out, code_point);
    code_point = 0;
    bytes_needed = 0;
    bytes_seen = 0;
  }
  // A sequence cut off by the end of input is one error.
  if (bytes_needed != 0) append_utf8(out, kReplacement);
  return out;
}

std::string decode_utf16le(ByteView bytes) { return decode_utf16(bytes, false); }

std::string decode_utf16be(ByteView bytes) { return decode_utf16(bytes, true); }

std::size_t utf8_sequence_at(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (length - 1 > text.size() - at - 1) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_at(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace tarnwick_dat::utils::text
