// LRS decompression.
//
// The decoder writes into a buffer sized up front, with room past the announced size for whole
// groups, through raw pointers. While a whole group and what its copies read past it are left in
// the input, a fast loop decodes a group at a time:
//
//  1. A table per flag byte says where each of the eight items lies in the group's input.
//  2. The group's items are spread to two bytes each in one 16-byte vector; the offsets, the
//     lengths (1 for a literal), the running sum of the lengths (where each item starts in the
//     output) and each item's source are worked out for all eight lanes at once.
//  3. Each item is then one 16-byte copy, from the input for a literal and from the output for a
//     reference, which may write past the item's end: the next item overwrites what is wrong, and
//     what lies past the group's last item is overwritten by the next group or cut off.
//
// A group whose references the plain copy cannot take (an end marker, a reference before the
// start of the output or before any output, or one that overlaps the bytes it produces) is decoded
// item by item with the exact rules instead; a group of eight literals is one 8-byte copy. Bytes
// past S that the fast loop produces are cut off at the end: they come after everything up to S,
// which is decided by earlier items only. Near the end of the input an exact loop that follows the
// token rules one byte at a time takes over, so the result is always that of decoding byte by
// byte.
//
// The group loop comes in three builds of the same code, the best the processor has chosen on
// first use: the baseline one, one that spreads a group's items with a byte shuffle (SSSE3)
// instead of masked steps, and one that also copies each item in one 32-byte step (AVX2), which
// takes every length, in stretches where 17-byte references are frequent. A fourth loop, for
// processors with AVX-512 (DQ, VBMI, VBMI2), does the same work with the flag byte's bits as mask
// registers: it spreads the items straight from them, without the table, works out every item's
// source address in one vector, and copies a reference that overlaps the bytes it makes through a
// byte permutation instead of item by item. Builds for other processors have the baseline one
// only.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <utility>

#include "huge_pages.hpp"

// x86 processors with a byte shuffle get a group loop of their own, chosen at run time, and
// 64-bit ones with AVX-512 another.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_LRS_SHUFFLE 1
#include <immintrin.h>
#if defined(__x86_64__)
#define TARNWICK_LRS_AVX512 1
#endif
#endif

namespace tarnwick_dat::utils {
namespace {

constexpr std::size_t kMinLength = 2;
constexpr std::size_t kMaxLength = 17;
constexpr std::size_t kMaxOffset = 4095;
// Eight references of the longest length.
constexpr std::size_t kMaxGroupOutput = 8 * kMaxLength;
// The fast loop reads the flag byte and the 16 bytes after it, and a literal's copy reads 17 bytes
// from where it lies, at most 15 bytes into the group (32 where copies are 32 bytes wide).
constexpr std::size_t kFastInput = 1 + 15 + 17;
constexpr std::size_t kWideFastInput = 1 + 15 + 32;
// Output room past the announced size: a group starts before it and makes up to 136 bytes, and a
// copy writes up to 32 bytes from an item's start.
constexpr std::size_t kOutputSlack = kMaxGroupOutput + 32;
// A reference costs 2 stream bytes for at most 17 output bytes, so a stream of n bytes expands
// to at most 8.5 n bytes.
constexpr std::uint64_t kMaxExpansion = 9;
// The AVX2 loop copies 16 bytes per item, and 32 bytes (which take a 17-byte reference without
// leaving the loop) for the next kWideGroups groups once two groups with a 17-byte reference lie
// less than kDenseLong output bytes apart. Records, where references often read output made a
// few items before and 17-byte ones are rare, decode faster with the narrow copies (a load that
// spans fewer recent stores waits less); text, where one group in eleven has a 17-byte
// reference, with the wide ones, which spare it leaving the loop. Counting groups keeps the
// choice a branch that rarely changes: on text-like input 92% of groups take the wide copies and
// 0.7% leave for a 17-byte reference, on binary-like records 12% and 0.6%.
constexpr unsigned kWideGroups = 512;
constexpr std::size_t kDenseLong = 256;

// Sixteen bytes, or eight 16-bit lanes, in one vector register; the compiler picks the
// instructions (SSE2 on x86-64).
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using I16x8 = std::int16_t __attribute__((vector_size(16)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));

template <typename Vector, typename Element>
Vector load_vector(const Element* from) {
  Vector v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// The bytes moved N places towards the end; zeros come in.
template <int N>
U8x16 shift_up(U8x16 v) {
  const U8x16 zero{};
  if constexpr (N == 1) {
    return __builtin_shufflevector(zero, v, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                   29, 30);
  } else if constexpr (N == 2) {
    return __builtin_shufflevector(zero, v, 0, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                   28, 29);
  } else if constexpr (N == 4) {
    return __builtin_shufflevector(zero, v, 0, 0, 0, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                   27);
  } else {
    static_assert(N == 8);
    return __builtin_shufflevector(zero, v, 0, 0, 0, 0, 0, 0, 0, 0, 16, 17, 18, 19, 20, 21, 22, 23);
  }
}

template <int Lanes>
I16x8 lanes_up(I16x8 v) {
  return reinterpret_cast<I16x8>(shift_up<2 * Lanes>(reinterpret_cast<U8x16>(v)));
}

bool any_lane(I16x8 v) {
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// What a flag byte says about its group. What every path reads comes first, in one cache line.
struct alignas(64) GroupTable {
  std::int16_t references[8];  // -1 on the lanes of references, 0 on literals
  std::int16_t literal_at[8];  // literals: where the literal lies, from the group's first item
  // Byte k of the spread group comes from input byte spread[k] (0x80: none), for a byte
  // shuffle; the same spreading as the masked steps below.
  std::uint8_t spread[16];
  std::int8_t literal[8];  // -1 for a literal: its copy comes from the input
  std::uint8_t size;       // input bytes of the items
  // Spreads the group's input bytes so that item k takes bytes 2k and 2k + 1: every byte moves
  // towards the end by the number of literals before its item (0 to 7), in three steps of 4, 2
  // and 1 places. The moves never collide, since the distances only grow along the group. `keep4`
  // also drops the bytes past the group.
  alignas(16) std::uint8_t keep4[16];
  std::uint8_t move4[16];
  std::uint8_t move2[16];
  std::uint8_t move1[16];
};

constexpr std::array<GroupTable, 256> kGroupTables = [] {
  std::array<GroupTable, 256> tables{};
  for (unsigned flags = 0; flags < 256; ++flags) {
    GroupTable& t = tables[flags];
    unsigned at = 0;
    for (unsigned item = 0; item < 8; ++item) {
      const bool reference = ((flags >> (7 - item)) & 1u) != 0;
      t.references[item] = reference ? -1 : 0;
      t.literal_at[item] = reference ? 0 : static_cast<std::int16_t>(at);
      t.literal[item] = reference ? 0 : -1;
      t.spread[2 * item] = static_cast<std::uint8_t>(at);
      t.spread[2 * item + 1] = reference ? static_cast<std::uint8_t>(at + 1) : 0x80;
      const unsigned distance = 2 * item - at;
      for (unsigned byte = at; byte < at + (reference ? 2u : 1u); ++byte) {
        if ((distance & 4u) != 0) {
          t.move4[byte] = 0xFF;
        } else {
          t.keep4[byte] = 0xFF;
        }
        if ((distance & 2u) != 0) t.move2[byte + (distance & 4u)] = 0xFF;
        if ((distance & 1u) != 0) t.move1[byte + (distance & 6u)] = 0xFF;
      }
      at += reference ? 2 : 1;
    }
    t.size = static_cast<std::uint8_t>(at);
  }
  return tables;
}();

inline void copy16(std::uint8_t* dst, const std::uint8_t* src) {
  // Through a temporary, so that overlapping source and destination behave like a load then a
  // store.
  std::uint8_t chunk[16];
  std::memcpy(chunk, src, 16);
  std::memcpy(dst, chunk, 16);
}

// One 32-byte load, then one store (a single instruction each where the caller has AVX). The
// typedef form, which both compilers take as lowering the vector's alignment to one byte.
typedef std::uint8_t UnalignedU8x32 __attribute__((vector_size(32), aligned(1), may_alias));

inline void copy32(std::uint8_t* dst, const std::uint8_t* src) {
  *reinterpret_cast<UnalignedU8x32*>(dst) = *reinterpret_cast<const UnalignedU8x32*>(src);
}

inline void copy8(std::uint8_t* dst, const std::uint8_t* src) {
  std::uint8_t chunk[8];
  std::memcpy(chunk, src, 8);
  std::memcpy(dst, chunk, 8);
}

// Copies `length` bytes from `offset` bytes back, one at a time, with the source clamped to the
// first output byte while it would reach before it.
std::uint8_t* copy_clamped(std::uint8_t* base, std::uint8_t* op, std::size_t offset,
                           std::size_t length) {
  for (std::size_t i = 0; i < length; ++i, ++op) {
    const auto produced = static_cast<std::size_t>(op - base);
    *op = base[produced >= offset ? produced - offset : 0];
  }
  return op;
}

// A reference of 1..4095 back into a non-empty output, with room for 24 bytes of copying: exact
// whatever its offset, writing up to 24 bytes.
std::uint8_t* copy_reference(std::uint8_t* base, std::uint8_t* op, std::size_t offset,
                             std::size_t length) {
  // The offset is checked against the output before `op - offset` is formed: a pointer before
  // the buffer is undefined even if it is never read through.
  if (offset > static_cast<std::size_t>(op - base)) return copy_clamped(base, op, offset, length);
  const std::uint8_t* src = op - offset;
  if (offset >= 16) {
    copy16(op, src);
    copy16(op + 16, src + 16);
  } else if (offset >= 8) {
    // Each step reads only bytes written before it.
    copy8(op, src);
    copy8(op + 8, src + 8);
    copy8(op + 16, src + 16);
  } else {
    // The first 8 bytes one pattern at a time, then 8-byte steps from a source moved back to a
    // whole number of periods at least 8 bytes behind.
    static constexpr std::uint8_t kAhead[8] = {0, 1, 2, 1, 0, 4, 4, 4};
    static constexpr std::int8_t kBack[8] = {0, 0, 0, -1, -4, 1, 2, 3};
    op[0] = src[0];
    op[1] = src[1];
    op[2] = src[2];
    op[3] = src[3];
    src += kAhead[offset];
    std::memcpy(op + 4, src, 4);
    src -= kBack[offset];
    copy8(op + 8, src);
    copy8(op + 16, src + 8);
  }
  return op + length;
}

// Where decoding stands: the next group's flag byte, or null once decoding has ended, and the
// end of the output. Two words, so that it travels in registers.
struct Position {
  const std::uint8_t* ip;
  std::uint8_t* op;
};

// A whole group with one or more references that the plain copy cannot take (`unusual` lanes):
// those take the exact copy, and the first that ends decoding (an end marker, or a reference with
// nothing to copy from yet) ends it there. The others are copied as in decode_group.
[[gnu::noinline]] Position decode_unusual_group(Position at, std::uint8_t* base,
                                                const GroupTable& table, I16x8 start, I16x8 offset,
                                                I16x8 length, I16x8 unusual) {
  std::uint8_t* const op = at.op;
  const std::uint8_t* const group = at.ip + 1;
  for (int item = 0; item < 8; ++item) {
    std::uint8_t* const dst = op + static_cast<std::uint16_t>(start[item]);
    if (unusual[item] != 0) {
      const auto item_offset = static_cast<std::size_t>(offset[item]);
      if (item_offset == 0 || dst == base) return {nullptr, dst};
      copy_reference(base, dst, item_offset, static_cast<std::size_t>(length[item]));
      continue;
    }
    const std::uint8_t* const from =
        table.literal[item] != 0 ? group + table.literal_at[item] : dst - offset[item];
    copy16(dst, from);
    dst[16] = from[16];
  }
  return {group + table.size, op + static_cast<std::uint16_t>(start[7] + length[7])};
}

// Where the AVX2 loop stands in that choice.
struct WideCopies {
  unsigned groups_left = 0;  // groups still to copy 32 bytes per item
  // Output produced before the last group with a 17-byte reference that left the loop; at first
  // far enough back that no distance to it is short.
  std::size_t last_long = ~std::size_t{0} >> 1;
};

// One whole group, from its items spread to two bytes each (`items`), whose tokens take
// `input_size` bytes. `kAllReferences`: the flag byte is 0xFF, so no literal needs its copy from
// the input. `kWide`: each item is one 32-byte copy, which takes every length, while `wide` says
// so, and otherwise one 16-byte copy (see kWideGroups).
template <bool kAllReferences, bool kWide>
[[gnu::always_inline]] inline Position decode_group(Position at, std::uint8_t* base,
                                                    const GroupTable& table, U8x16 items,
                                                    std::size_t input_size, WideCopies& wide) {
  std::uint8_t* const op = at.op;
  const auto tokens = reinterpret_cast<U16x8>(items);
  const auto offset = reinterpret_cast<I16x8>((tokens & 0x00FF) | ((tokens >> 4) & 0x0F00));
  const auto length_code = reinterpret_cast<I16x8>((tokens >> 8) & 0x000F);
  I16x8 length = length_code + static_cast<std::int16_t>(kMinLength);
  I16x8 references = I16x8{} - 1;
  if constexpr (!kAllReferences) {
    references = load_vector<I16x8>(table.references);
    length = (length & references) | (~references & 1);
  }
  // Where each item ends and starts in the group's output.
  I16x8 end = length + lanes_up<1>(length);
  end += lanes_up<2>(end);
  end += lanes_up<4>(end);
  const I16x8 start = lanes_up<1>(end);

  // The plain copy takes a reference that reads only bytes made before it (offset at least its
  // length, which also rules out the end marker) and none before the start of the output (only
  // possible in the first 4095 bytes).
  I16x8 unusual = length > offset;
  const auto produced = static_cast<std::size_t>(op - base);
  if (produced < kMaxOffset) unusual |= offset > start + static_cast<std::int16_t>(produced);
  unusual &= references;
  // Between wide stretches a 17-byte reference leaves for the item-by-item copy as well (whose
  // plain copies take 17 bytes), and may start a wide stretch.
  I16x8 leave = unusual;
  if constexpr (kWide) {
    if (wide.groups_left == 0) leave |= (length_code == 15) & references;
  }
  if (any_lane(leave)) [[unlikely]] {
    if constexpr (kWide) {
      if (any_lane((length_code == 15) & references)) {
        if (produced - wide.last_long < kDenseLong) wide.groups_left = kWideGroups;
        wide.last_long = produced;
      }
    }
    return decode_unusual_group(at, base, table, start, offset, length, unusual);
  }

  // Each item's source, from the group's start in the output; for a literal, from the group's
  // first item in the input (the input's distance from the output is added per item below).
  I16x8 source = start - offset;
  if constexpr (!kAllReferences)
    source = (source & references) | load_vector<I16x8>(table.literal_at);
  alignas(16) std::uint16_t starts[8];
  alignas(16) std::int16_t sources[8];
  std::memcpy(starts, &start, sizeof starts);
  std::memcpy(sources, &source, sizeof sources);
  // Kept in memory and read back lane by lane with plain loads, which costs less than moving
  // each lane out of the vector register (what the compiler would otherwise do).
  asm("" : : "r"(starts), "r"(sources) : "memory");

  const std::uint8_t* const group = at.ip + 1;
  const std::uintptr_t to_input =
      reinterpret_cast<std::uintptr_t>(group) - reinterpret_cast<std::uintptr_t>(op);
  // A 17-byte reference needs one byte more than the 16-byte copy.
  auto copy_items = [&](auto longest) {
#pragma GCC unroll 8
    for (int item = 0; item < 8; ++item) {
      std::uint8_t* const dst = op + starts[item];
      std::uintptr_t src = reinterpret_cast<std::uintptr_t>(op) + sources[item];
      if constexpr (!kAllReferences) {
        src += to_input & static_cast<std::uintptr_t>(std::intptr_t{table.literal[item]});
      }
      const auto* from = reinterpret_cast<const std::uint8_t*>(src);
      copy16(dst, from);
      if constexpr (decltype(longest)::value) dst[16] = from[16];
    }
  };
  if constexpr (kWide) {
    if (wide.groups_left != 0) {
      --wide.groups_left;
#pragma GCC unroll 8
      for (int item = 0; item < 8; ++item) {
        std::uintptr_t src = reinterpret_cast<std::uintptr_t>(op) + sources[item];
        if constexpr (!kAllReferences) {
          src += to_input & static_cast<std::uintptr_t>(std::intptr_t{table.literal[item]});
        }
        copy32(op + starts[item], reinterpret_cast<const std::uint8_t*>(src));
      }
    } else {
      copy_items(std::false_type{});
    }
  } else if (!any_lane((length_code == 15) & references)) {
    copy_items(std::false_type{});
  } else {
    copy_items(std::true_type{});
  }
  return {group + input_size, op + static_cast<std::uint16_t>(end[7])};
}

// Spreads a group's input bytes so that item k takes bytes 2k and 2k + 1 (see GroupTable).
inline U8x16 spread_items(const GroupTable& table, U8x16 bytes) {
  const U8x16 move2 = load_vector<U8x16>(table.move2);
  const U8x16 move1 = load_vector<U8x16>(table.move1);
  U8x16 items = (bytes & load_vector<U8x16>(table.keep4)) |
                shift_up<4>(bytes & load_vector<U8x16>(table.move4));
  items = (items & ~move2) | shift_up<2>(items & move2);
  return (items & ~move1) | shift_up<1>(items & move1);
}

// Whole groups from `at` while the input holds a group and what its copies read and the output
// is short of `oend`. Returns where the exact loop carries on, or a null input position once
// decoding has ended. `Spread` spreads a group's items (see GroupTable); `kWide`: 32-byte copies.
template <bool kWide, bool kPopcount, typename Spread>
[[gnu::always_inline]] inline Position decode_groups(Position at, std::uint8_t* base,
                                                     const std::uint8_t* oend,
                                                     const std::uint8_t* iend, Spread spread) {
  const std::size_t needed = kWide ? kWideFastInput : kFastInput;
  if (static_cast<std::size_t>(iend - at.ip) < needed) return at;
  const std::uint8_t* const fast_end = iend - needed;
  WideCopies wide;
  while (at.ip <= fast_end && at.op < oend) {
    const unsigned flags = *at.ip;
    const GroupTable& table = kGroupTables[flags];
    if (flags == 0) {
      copy8(at.op, at.ip + 1);
      at = {at.ip + 9, at.op + 8};
      continue;
    }
    const U8x16 bytes = load_vector<U8x16>(at.ip + 1);
    // A group of eight references has a path of its own, except in the AVX2 loop: text mixes
    // such groups with others unpredictably, and one path for all costs less there than the
    // mispredicted branch.
    if (!kWide && flags == 0xFF) {
      at = decode_group<true, kWide>(at, base, table, bytes, 16, wide);
    } else {
      // The group's input size decides where the next group starts, so every group waits for
      // it: a count of the flag's bits is quicker than a second load from the table.
      const std::size_t size =
          kPopcount ? 8 + static_cast<std::size_t>(std::popcount(flags)) : table.size;
      at = decode_group<false, kWide>(at, base, table, spread(table, bytes), size, wide);
    }
    if (at.ip == nullptr) break;
  }
  return at;
}

using GroupLoop = Position(Position at, std::uint8_t* base, const std::uint8_t* oend,
                           const std::uint8_t* iend);

// The loop every build has: vector operations of the baseline instruction set.
Position decode_groups_baseline(Position at, std::uint8_t* base, const std::uint8_t* oend,
                                const std::uint8_t* iend) {
  return decode_groups<false, false>(
      at, base, oend, iend,
      [](const GroupTable& table, U8x16 bytes) { return spread_items(table, bytes); });
}

#if defined(TARNWICK_LRS_SHUFFLE)
// Where the processor has a byte shuffle (SSSE3), a group's items are spread in one instruction
// instead of three masked steps.
struct ShuffleSpread {
  [[gnu::target("ssse3")]] U8x16 operator()(const GroupTable& table, U8x16 bytes) const {
    return reinterpret_cast<U8x16>(
        _mm_shuffle_epi8(reinterpret_cast<__m128i>(bytes), load_vector<__m128i>(table.spread)));
  }
};

[[gnu::target("ssse3")]] Position decode_groups_ssse3(Position at, std::uint8_t* base,
                                                      const std::uint8_t* oend,
                                                      const std::uint8_t* iend) {
  return decode_groups<false, false>(at, base, oend, iend, ShuffleSpread{});
}

// With AVX2 as well, each item is one 32-byte copy whatever its length where 17-byte references
// are frequent (see kWideGroups), and the group's input size is a count of its flag's bits.
[[gnu::target("avx2,popcnt")]] Position decode_groups_avx2(Position at, std::uint8_t* base,
                                                           const std::uint8_t* oend,
                                                           const std::uint8_t* iend) {
  return decode_groups<true, true>(at, base, oend, iend, ShuffleSpread{});
}
#endif

#if defined(TARNWICK_LRS_AVX512)
// Row d (1 to 16): byte i of a copy comes from byte i mod d of its source; row 0: from byte i.
struct alignas(32) RepeatRow : std::array<std::uint8_t, 32> {};
constexpr std::array<RepeatRow, 17> kRepeats = [] {
  std::array<RepeatRow, 17> rows{};
  for (unsigned period = 0; period < rows.size(); ++period) {
    for (unsigned i = 0; i < 32; ++i)
      rows[period][i] = static_cast<std::uint8_t>(period == 0 ? i : i % period);
  }
  return rows;
}();

// The bytes of `bytes` spread to the places `spread` marks, zeros elsewhere (`vpexpandb` with
// zero-masking). Zen 5 makes the instruction wait for its destination register's old value even
// so: left to GCC, that register may be one the previous group's copies wrote last, which chains
// every group to the one before it (the loop then runs at 0.6x). Zeroing the register first is
// an idiom that waits for nothing.
[[gnu::always_inline]] inline __m128i expand_bytes(__mmask16 spread, __m128i bytes) {
  __m128i spread_bytes;
  asm("vpxord %0, %0, %0\n\tvpexpandb %2, %0%{%1%}%{z%}"
      : "=&v"(spread_bytes)
      : "Yk"(spread), "vm"(bytes));
  return spread_bytes;
}

// With AVX-512: the flag byte's bits, tested into mask registers, spread the group's items
// (`vpexpandb`, VBMI2) and pick between literal and reference in each lane, and a group with a
// reference that overlaps what it makes stays on the fast path (`vpermb`, VBMI); the item sources
// are eight 64-bit addresses in one register, stored once and read back one per copy, so a copy
// needs no choice of its own. The first two items take theirs straight from the register,
// which spares the copies that start the group the wait for that store. Copies and the
// stretches of 32-byte ones are those of the AVX2 loop.
//
// The work from one group's input to the next group's copies is a chain that the processor
// overlaps only a few groups deep, so its length sets the pace: the lengths are summed as eight
// bytes of one 64-bit lane by a multiply (`vpmullq`, DQ) instead of three shift-and-add steps,
// and the next group's input position is one count and one `lea` from the flag byte.
[[gnu::target("avx2,popcnt,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2")]] Position
decode_groups_avx512(Position at, std::uint8_t* base, const std::uint8_t* oend,
                     const std::uint8_t* iend) {
  if (static_cast<std::size_t>(iend - at.ip) < kWideFastInput) return at;
  const std::uint8_t* const fast_end = iend - kWideFastInput;
  WideCopies wide;
  // Byte 2k of the spread group is item k's first byte (always there), byte 2k + 1 its second
  // (a reference's); lane k of the flag byte tells a reference, as a 16-bit lane and as byte k.
  const __m128i spread_bits = _mm_setr_epi8(-1, static_cast<char>(0x80), -1, 0x40, -1, 0x20, -1,
                                            0x10, -1, 0x08, -1, 0x04, -1, 0x02, -1, 0x01);
  const __m128i reference_bits = _mm_setr_epi16(0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01);
  const __m128i reference_byte_bits = _mm_setr_epi8(static_cast<char>(0x80), 0x40, 0x20, 0x10, 0x08,
                                                    0x04, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i input_index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Each item's second byte, gathered into bytes 0-7.
  const __m128i second_bytes =
      _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  // The constants of the arithmetic below. Left to itself GCC makes each of them again in every
  // group, a move of the number into a general register and a broadcast from it, and such moves
  // into vector registers go one per cycle; behind the empty asm GCC no longer knows their values,
  // so it keeps them in registers.
  __m128i low_byte = _mm_set1_epi16(0x00FF);
  __m128i offset_high = _mm_set1_epi16(0x0F00);
  __m128i length_bits = _mm_set1_epi8(0x0F);
  __m128i ones = _mm_set1_epi8(1);
  __m128i min_length = _mm_set1_epi8(static_cast<char>(kMinLength));
  __m128i longest_code = _mm_set1_epi8(15);
  // Multiplied by these, eight bytes of a 64-bit lane become their running sums, up to and
  // including each byte or before it (a group makes at most 136 bytes, so no sum carries).
  __m128i sum_up_to = _mm_set1_epi64x(0x0101010101010101);
  __m128i sum_before = _mm_set1_epi64x(0x0101010101010100);
  asm(""
      : "+v"(low_byte), "+v"(offset_high), "+v"(length_bits), "+v"(ones), "+v"(min_length),
        "+v"(longest_code), "+v"(sum_up_to), "+v"(sum_before));
  while (at.ip <= fast_end && at.op < oend) {
    const unsigned flags = *at.ip;
    if (flags == 0) {
      copy8(at.op, at.ip + 1);
      at = {at.ip + 9, at.op + 8};
      continue;
    }
    std::uint8_t* const op = at.op;
    const std::uint8_t* const group = at.ip + 1;
    // The flag byte broadcast straight from the input, not through a general register.
    const __m128i flag_bytes =
        _mm_broadcastb_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at.ip)));
    const __mmask16 spread = _mm_test_epi8_mask(flag_bytes, spread_bits);
    const __mmask8 references = _mm_test_epi16_mask(flag_bytes, reference_bits);
    const __mmask16 reference_bytes = _mm_test_epi8_mask(flag_bytes, reference_byte_bits);
    const __m128i tokens =
        expand_bytes(spread, _mm_loadu_si128(reinterpret_cast<const __m128i*>(group)));
    // A literal's lane gets its place in the group's input, its second byte zero.
    const __m128i literal_at = expand_bytes(spread, input_index);
    const __m128i offset = _mm_or_si128(_mm_and_si128(tokens, low_byte),
                                        _mm_and_si128(_mm_srli_epi16(tokens, 4), offset_high));
    // Byte k: item k's length code (0 for a literal, whose second byte is zero), then its length.
    const __m128i length_code = _mm_and_si128(_mm_shuffle_epi8(tokens, second_bytes), length_bits);
    const __m128i length_bytes = _mm_mask_add_epi8(ones, reference_bytes, length_code, min_length);
    // Where each item ends and starts in the group's output, byte k for item k.
    const __m128i end_bytes = _mm_mullo_epi64(length_bytes, sum_up_to);
    const __m128i start_bytes = _mm_mullo_epi64(length_bytes, sum_before);
    const __m128i length = _mm_cvtepu8_epi16(length_bytes);
    const __m128i start = _mm_cvtepu8_epi16(start_bytes);

    // The same choices as decode_group's, but for a reference that overlaps the bytes it makes
    // (offset 1 to 16, under its length): that one is copied on this path too (see below).
    const __mmask8 overlap = _mm_mask_cmpgt_epi16_mask(references, length, offset);
    __mmask8 exact = _mm_mask_cmpeq_epi16_mask(references, offset, _mm_setzero_si128());
    const auto produced = static_cast<std::size_t>(op - base);
    if (produced < kMaxOffset) {
      exact |= _mm_mask_cmpgt_epi16_mask(
          references, offset, _mm_add_epi16(start, _mm_set1_epi16(static_cast<short>(produced))));
    }
    const auto longest =
        static_cast<__mmask8>(_mm_mask_cmpeq_epi8_mask(reference_bytes, length_code, longest_code));

    // Each item's source: back from the output for a reference, in the group's input for a
    // literal. The item's start, last to be known, is added last.
    const __m128i back = _mm_mask_sub_epi16(literal_at, references, _mm_setzero_si128(), offset);
    const __m512i from_base =
        _mm512_mask_blend_epi64(references, _mm512_set1_epi64(reinterpret_cast<long long>(group)),
                                _mm512_set1_epi64(reinterpret_cast<long long>(op)));
    const __m512i from_back = _mm512_add_epi64(_mm512_maskz_cvtepi16_epi64(0xFF, back), from_base);
    const __m512i from = _mm512_mask_add_epi64(from_back, references, from_back,
                                               _mm512_maskz_cvtepu8_epi64(0xFF, start_bytes));
    // Unaligned stores: GCC for 64-bit Windows does not align the stack past 16 bytes.
    const std::uint8_t* sources[8];
    alignas(16) std::uint8_t starts[16];
    _mm512_storeu_si512(sources, from);
    _mm_store_si128(reinterpret_cast<__m128i*>(starts), start_bytes);
    // Read back with plain loads, as in decode_group.
    asm("" : : "r"(starts), "r"(sources) : "memory");
    using I64x8 = long long __attribute__((vector_size(64)));
    const auto* const first_source =
        reinterpret_cast<const std::uint8_t*>(reinterpret_cast<I64x8>(from)[0]);
    const auto* const second_source =
        reinterpret_cast<const std::uint8_t*>(reinterpret_cast<I64x8>(from)[1]);
    std::uint8_t* const second = op + static_cast<std::uint8_t>(_mm_extract_epi8(length_bytes, 0));

    // One test on the common path: a group with an overlapping reference is copied inside the
    // unlikely branch, not behind a second test after it, which lets GCC lay out the wide and
    // the narrow copies each with its own test.
    __mmask8 leave = exact | overlap;
    if (wide.groups_left == 0) leave |= longest;
    if (leave != 0) [[unlikely]] {
      if (longest != 0) {
        if (produced - wide.last_long < kDenseLong) wide.groups_left = kWideGroups;
        wide.last_long = produced;
      }
      if (exact != 0 || overlap == 0) {
        at = decode_unusual_group(at, base, kGroupTables[flags], reinterpret_cast<I16x8>(start),
                                  reinterpret_cast<I16x8>(offset), reinterpret_cast<I16x8>(length),
                                  reinterpret_cast<I16x8>(_mm_movm_epi16(exact | overlap)));
        if (at.ip == nullptr) break;
        continue;
      }
      // A reference of offset d under its length repeats the d bytes before it: each item is
      // one 32-byte copy through a byte permutation, by i mod d for such a reference and by i
      // for the others (row 0), which reads only bytes already made.
      alignas(16) std::uint16_t periods[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(periods), _mm_maskz_mov_epi16(overlap, offset));
      asm("" : : "r"(periods) : "memory");
      for (int item = 0; item < 8; ++item) {
        const __m256i pattern = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sources[item]));
        const __m256i order =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kRepeats[periods[item]].data()));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(op + starts[item]),
                            _mm256_maskz_permutexvar_epi8(~__mmask32{0}, order, pattern));
      }
      at = {at.ip + (9 + static_cast<std::size_t>(std::popcount(std::uint64_t{flags}))),
            op + static_cast<std::uint8_t>(_mm_extract_epi8(end_bytes, 7))};
      continue;
    }

    auto copy_items = [&](auto copy) {
      copy(op, first_source);
      copy(second, second_source);
#pragma GCC unroll 6
      for (int item = 2; item < 8; ++item) copy(op + starts[item], sources[item]);
    };
    if (wide.groups_left != 0) {
      --wide.groups_left;
      copy_items([](std::uint8_t* dst, const std::uint8_t* src) { copy32(dst, src); });
    } else {
      copy_items([](std::uint8_t* dst, const std::uint8_t* src) { copy16(dst, src); });
    }
    // The next group's flag byte is one count and one `lea` from this one: a 64-bit count, so
    // that no sign extension or second add lies between them. (Worked out here rather than
    // before the branch above, where GCC's code for the same steps ran 0.97x.)
    at = {at.ip + (9 + static_cast<std::size_t>(std::popcount(std::uint64_t{flags}))),
          op + static_cast<std::uint8_t>(_mm_extract_epi8(end_bytes, 7))};
  }
  return at;
}
#endif

// The loop for this processor, chosen on first use; the tests and the fuzz target pin each of
// the others in turn (detail::use_lrs_decoder).
std::atomic<GroupLoop*> g_group_loop{nullptr};

#if defined(TARNWICK_LRS_SHUFFLE)
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
#endif

#if defined(TARNWICK_LRS_AVX512)
// The compiler's check also asks the system whether it saves the AVX-512 registers.
bool has_avx512() {
  return has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
}
#endif

GroupLoop* fastest_group_loop() {
#if defined(TARNWICK_LRS_AVX512)
  if (has_avx512()) return decode_groups_avx512;
#endif
#if defined(TARNWICK_LRS_SHUFFLE)
  if (has_avx2()) return decode_groups_avx2;
  if (__builtin_cpu_supports("ssse3")) return decode_groups_ssse3;
#endif
  return decode_groups_baseline;
}

GroupLoop* chosen_group_loop() {
  GroupLoop* loop = g_group_loop.load(std::memory_order_relaxed);
  if (loop == nullptr) [[unlikely]] {
    loop = fastest_group_loop();
    g_group_loop.store(loop, std::memory_order_relaxed);
  }
  return loop;
}

// Decodes the stream after the size word into `out` (contents replaced, capacity reused),
// producing at most `expected` bytes. `input` holds at least the 4-byte size word. Throws
// std::bad_alloc when the output cannot be allocated.
void decode(ByteView input, std::uint64_t expected, Bytes& out) {
  const std::size_t stream = input.size() - 4;
  if (expected == 0 || stream == 0) {
    out.clear();
    return;
  }
  // S is untrusted and may be far larger than the stream can produce.
  const std::uint64_t limit = std::min(expected, std::uint64_t{stream} * kMaxExpansion);
  const std::size_t room = static_cast<std::size_t>(limit) + kOutputSlack;
  if (out.capacity() < room) {
    out.clear();  // nothing to carry over into the larger buffer
    out.reserve(room);
    tarnwick_dat::detail::advise_huge_pages(out.data(), out.capacity());
  }
  // Only the part beyond the list's current size is zeroed; the decoder overwrites what it uses.
  out.resize(room);

  std::uint8_t* const base = out.data();
  std::uint8_t* const oend = base + limit;
  std::uint8_t* op = base;
  const std::uint8_t* ip = input.data() + 4;
  const std::uint8_t* const iend = input.data() + input.size();

  // Whole groups while a group and what its copies read are in the input and S is not reached.
  bool more = true;
  if (stream >= kFastInput) {
    const Position at = chosen_group_loop()({ip, op}, base, oend, iend);
    more = at.ip != nullptr;
    ip = at.ip;
    op = at.op;
  }

  // Exact loop, from a group boundary: every end condition checked item by item.
  if (more && op < oend) {
    unsigned flags = 0;
    unsigned bit = 0;
    while (ip != iend) {
      if (bit == 0) {
        flags = *ip++;
        bit = 0x80;
      }
      if ((flags & bit) == 0) {
        if (ip == iend) break;
        *op++ = *ip++;
        if (op == oend) break;
      } else {
        if (iend - ip < 2) break;  // a lone first byte of a reference is ignored
        const std::size_t offset = ip[0] | std::size_t{ip[1]} >> 4 << 8;
        const std::size_t length = (ip[1] & 0x0Fu) + kMinLength;
        ip += 2;
        if (offset == 0 || op == base) break;
        op = copy_clamped(base, op, offset, std::min(length, static_cast<std::size_t>(oend - op)));
        if (op == oend) break;
      }
      bit >>= 1;
    }
  }

  out.resize(std::min(static_cast<std::size_t>(op - base), static_cast<std::size_t>(limit)));
}

std::uint64_t announced_size(ByteView input) { return coding::load_u32(input.data()); }

}  // namespace

namespace detail {

bool use_lrs_decoder(LrsDecoder decoder) {
  GroupLoop* loop = nullptr;
  switch (decoder) {
    case LrsDecoder::fastest:
      loop = fastest_group_loop();
      break;
    case LrsDecoder::avx512:
#if defined(TARNWICK_LRS_AVX512)
      if (has_avx512()) loop = decode_groups_avx512;
#endif
      break;
    case LrsDecoder::avx2:
#if defined(TARNWICK_LRS_SHUFFLE)
      if (has_avx2()) loop = decode_groups_avx2;
#endif
      break;
    case LrsDecoder::ssse3:
#if defined(TARNWICK_LRS_SHUFFLE)
      __builtin_cpu_init();
      if (__builtin_cpu_supports("ssse3")) loop = decode_groups_ssse3;
#endif
      break;
    case LrsDecoder::baseline:
      loop = decode_groups_baseline;
      break;
  }
  if (loop == nullptr) return false;
  g_group_loop.store(loop, std::memory_order_relaxed);
  return true;
}

}  // namespace detail

Bytes decompress_lrs(ByteView input) {
  Bytes out;
  // The one failure is an allocation; the list is then empty, as documented.
  if (!decompress_lrs_into(input, out)) return Bytes{};
  return out;
}

std::expected<void, DatError> decompress_lrs_into(ByteView input, Bytes& out) {
  try {
    // Too short to hold a size: handed back as stored.
    if (input.size() < 4) {
      out.assign(input.begin(), input.end());
    } else {
      decode(input, announced_size(input), out);
    }
    return {};
  } catch (const std::bad_alloc&) {
    out.clear();
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

std::expected<Bytes, DatError> decompress_lrs_checked(ByteView input) {
  Bytes out;
  if (auto decoded = decompress_lrs_checked(input, out); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return out;
}

std::expected<void, DatError> decompress_lrs_checked(ByteView input, Bytes& out) {
  if (auto decoded = decompress_lrs_into(input, out); !decoded) return decoded;
  // Nothing past S is ever produced, so only a stream that stops short can disagree with its
  // size word. A stored form under 4 bytes has none and is handed back as it stands.
  if (input.size() >= 4 && out.size() < announced_size(input)) {
    const std::size_t produced = out.size();
    out.clear();
    return std::unexpected(DatError::Corruption{"decompressed to " + std::to_string(produced) +
                                                " of the " + std::to_string(announced_size(input)) +
                                                " bytes announced"});
  }
  return {};
}

}  // namespace tarnwick_dat::utils
