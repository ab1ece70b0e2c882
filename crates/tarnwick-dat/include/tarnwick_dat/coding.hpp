// Little-endian loads and stores of fixed-width numbers, the one encoding of every number in a
// portal archive and its records.
//
// Written with shifts, so they hold on any host byte order and at any alignment; compilers turn
// them into single moves on little-endian machines. Pointer forms read or write exactly the
// width named, which the caller must have; span forms take an offset into bytes the caller has
// checked to be long enough. `append_*` grow a byte list.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tarnwick_dat/bytes.hpp>

namespace tarnwick_dat::coding {

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(std::uint16_t{p[0]} | std::uint16_t{p[1]} << 8);
}

inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  return std::uint64_t{load_u32(p)} | std::uint64_t{load_u32(p + 4)} << 32;
}

inline float load_f32(const std::uint8_t* p) noexcept { return std::bit_cast<float>(load_u32(p)); }
inline double load_f64(const std::uint8_t* p) noexcept {
  return std::bit_cast<double>(load_u64(p));
}

inline std::uint16_t load_u16(ByteView bytes, std::size_t at) noexcept {
  return load_u16(bytes.data() + at);
}
inline std::uint32_t load_u32(ByteView bytes, std::size_t at) noexcept {
  return load_u32(bytes.data() + at);
}
inline std::uint64_t load_u64(ByteView bytes, std::size_t at) noexcept {
  return load_u64(bytes.data() + at);
}

inline void store_u16(std::uint8_t* p, std::uint16_t value) noexcept {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store_u32(std::uint8_t* p, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void store_u64(std::uint8_t* p, std::uint64_t value) noexcept {
  store_u32(p, static_cast<std::uint32_t>(value));
  store_u32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

inline void store_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) noexcept {
  store_u16(bytes.data() + at, value);
}
inline void store_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept {
  store_u32(bytes.data() + at, value);
}
inline void store_u64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) noexcept {
  store_u64(bytes.data() + at, value);
}

inline void append_u16(Bytes& out, std::uint16_t value) {
  std::uint8_t bytes[2];
  store_u16(bytes, value);
  out.insert(out.end(), bytes, bytes + 2);
}

inline void append_u32(Bytes& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  store_u32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

inline void append_u64(Bytes& out, std::uint64_t value) {
  std::uint8_t bytes[8];
  store_u64(bytes, value);
  out.insert(out.end(), bytes, bytes + 8);
}

inline void append_f32(Bytes& out, float value) {
  append_u32(out, std::bit_cast<std::uint32_t>(value));
}
inline void append_f64(Bytes& out, double value) {
  append_u64(out, std::bit_cast<std::uint64_t>(value));
}

}  // namespace tarnwick_dat::coding
