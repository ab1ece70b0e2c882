// The output size of an LRS stream, from its tokens alone: the same end conditions as the
// decoder's exact loop, with a fast path over whole flag groups.
#include <algorithm>
#include <array>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/lrs.hpp>

namespace tarnwick_dat::utils {

namespace {

// For one flag byte, over the 16 bytes after it (two little-endian words): 0x0F on the second
// byte of each reference (its length nibble), 0xFF on its first byte and 0xF0 on its second (its
// offset's bits), and 0x80 on its first byte.
struct GroupMasks {
  std::uint64_t length[2];
  std::uint64_t offset[2];
  std::uint64_t first[2];
  unsigned references;  // set bits in the flag byte (a table beats a call where the processor
                        // has no population count instruction)
};

constexpr auto kGroupMasks = [] {
  std::array<GroupMasks, 256> table{};
  for (unsigned flags = 0; flags < 256; ++flags) {
    unsigned at = 0;
    for (unsigned item = 0; item < 8; ++item) {
      if (((flags >> (7 - item)) & 1u) == 0) {
        ++at;
        continue;
      }
      auto set = [&](std::uint64_t(&words)[2], unsigned byte, std::uint64_t value) {
        words[byte / 8] |= value << (byte % 8 * 8);
      };
      set(table[flags].length, at + 1, 0x0F);
      set(table[flags].offset, at, 0xFF);
      set(table[flags].offset, at + 1, 0xF0);
      set(table[flags].first, at, 0x80);
      ++table[flags].references;
      at += 2;
    }
  }
  return table;
}();

std::uint64_t load_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The sum of the eight bytes, each at most 31.
std::uint64_t byte_sum(std::uint64_t bytes) { return bytes * 0x0101010101010101ull >> 56; }

// 0x80 in each byte that is zero, 0 in the others.
std::uint64_t zero_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((bytes & kLow7) + kLow7) | bytes) & ~kLow7;
}

}  // namespace

LrsMeasure measure_lrs(ByteView input) {
  LrsMeasure measure;
  if (input.size() < 4) {
    measure.produced = input.size();  // handed back as stored
    return measure;
  }
  measure.has_size_word = true;
  const std::uint32_t announced = coding::load_u32(input.data());
  measure.announced = announced;
  const std::uint8_t* ip = input.data() + 4;
  const std::uint8_t* const iend = input.data() + input.size();
  const std::uint64_t goal = announced;
  std::uint64_t produced = 0;

  // Whole groups while neither the input nor S can end inside one: a group is at most 17 bytes
  // and makes at most 8 * 17 bytes.
  constexpr std::size_t kMaxGroupInput = 17;
  constexpr std::uint64_t kMaxGroupOutput = 8 * 17;
  while (static_cast<std::size_t>(iend - ip) >= kMaxGroupInput &&
         goal - produced >= kMaxGroupOutput) {
    unsigned flags = *ip++;
    if (flags == 0) {
      ip += 8;
      produced += 8;
      continue;
    }
    // A group at a time, eight bytes at a time, without a branch per item: a literal takes one
    // byte and makes one; a reference takes two and makes 2 + the low nibble of its second byte.
    // An end marker (a reference whose 12-bit offset is 0), or a reference before any output,
    // sends the group to the exact loop below.
    const GroupMasks& masks = kGroupMasks[flags];
    const std::uint64_t lo = load_u64(ip);
    const std::uint64_t hi = load_u64(ip + 8);
    const unsigned references = masks.references;
    const std::uint64_t made =
        8 + references + byte_sum(lo & masks.length[0]) + byte_sum(hi & masks.length[1]);
    const unsigned __int128 zero = static_cast<unsigned __int128>(zero_bytes(hi & masks.offset[1]))
                                       << 64 |
                                   zero_bytes(lo & masks.offset[0]);
    const unsigned __int128 first =
        static_cast<unsigned __int128>(masks.first[1]) << 64 | masks.first[0];
    const bool end_marker = (zero & (zero >> 8) & first) != 0;
    if (end_marker || (produced == 0 && (flags & 0x80u) != 0)) {
      --ip;
      break;
    }
    produced += made;
    ip += 8 + references;
  }
  // Item by item from a group boundary, with every end condition. `bit` is the flag bit of the
  // next item; 0 when the next item starts a group.
  unsigned flags = 0;
  unsigned bit = 0;
  while (produced < goal && ip != iend) {
    if (bit == 0) {
      flags = *ip++;
      bit = 0x80;
    }
    if ((flags & bit) == 0) {
      if (ip == iend) break;
      ++ip;
      ++produced;
    } else {
      if (iend - ip < 2) break;
      const unsigned offset = ip[0] | unsigned{ip[1]} >> 4 << 8;
      const unsigned length = (ip[1] & 0x0F) + 2u;
      ip += 2;
      if (offset == 0 || produced == 0) break;
      produced = std::min(goal, produced + length);
    }
    bit >>= 1;
  }
  measure.produced = produced;
  if (produced == goal) {
    // Decoding stops here. One end marker as the next item closes the stream; whatever else
    // follows is ignored input.
    const std::uint8_t* rest = ip;
    const bool reference_next = bit != 0 ? (flags & bit) != 0 : rest != iend && (*rest & 0x80) != 0;
    const std::uint8_t* marker = bit != 0 ? rest : rest + (rest != iend ? 1 : 0);
    if (reference_next && iend - marker >= 2 && marker[0] == 0 && (marker[1] & 0xF0) == 0) {
      rest = marker + 2;
    }
    measure.ignored = static_cast<std::uint64_t>(iend - rest);
  }
  return measure;
}

}  // namespace tarnwick_dat::utils
