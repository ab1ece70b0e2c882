// Hand-laid record bytes for layout tests: each call appends one field, little-endian.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/coding.hpp>

namespace tarnwick_dat::testing {

class ByteLayout {
 public:
  ByteLayout& u16(std::uint16_t v) {
    coding::append_u16(bytes_, v);
    return *this;
  }
  ByteLayout& u32(std::uint32_t v) {
    coding::append_u32(bytes_, v);
    return *this;
  }
  ByteLayout& u64(std::uint64_t v) {
    coding::append_u64(bytes_, v);
    return *this;
  }
  // Consecutive words first, first + 1, ... (distinct values show fields out of order).
  ByteLayout& words(std::uint32_t first, int count) {
    for (int i = 0; i < count; ++i) u32(first + static_cast<std::uint32_t>(i));
    return *this;
  }
  ByteLayout& raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ByteLayout& append(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ByteLayout& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // `n` filler bytes; 0xEE so that a decoder that reads them shows it.
  ByteLayout& fill(std::size_t n, std::uint8_t byte = 0xEE) {
    bytes_.insert(bytes_.end(), n, byte);
    return *this;
  }
  // A short-form string: length, body, then `pad` filler bytes.
  ByteLayout& str(std::string_view body, std::size_t pad) {
    u16(static_cast<std::uint16_t>(body.size()));
    text(body);
    return fill(pad);
  }

  std::size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }
  // The bytes cut to their first `n`.
  Bytes first(std::size_t n) const { return Bytes(bytes_.begin(), bytes_.begin() + n); }

 private:
  Bytes bytes_;
};

}  // namespace tarnwick_dat::testing
