// The output size of an LRS stream, from its tokens alone: the same end conditions as the
// decoder's exact loop, with a fast path over whole flag groups.
#include <algorithm>
#include <tarnwick_dat/lrs.hpp>

#include "little_endian.hpp"

namespace tarnwick_dat::utils {

LrsMeasure measure_lrs(ByteView input) {
  LrsMeasure measure;
  if (input.size() < 4) return measure;
  measure.has_size_word = true;
  const std::uint32_t announced = detail::load_u32(input.data());
  measure.announced = announced;
  const std::uint8_t* ip = input.data() + 4;
  const std::uint8_t* const iend = input.data() + input.size();
  // Decoding is measured up to one byte past S: a stream that still produces data once S bytes
  // are out shows itself, while an end marker or unused flag bits after the last item do not.
  const std::uint64_t goal = std::uint64_t{announced} + 1;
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
    // Without a branch per item: a literal takes one byte and makes one; a reference takes two
    // and makes its length. An end marker, or a reference before any output, sends the group to
    // the exact loop below.
    const std::uint8_t* group = ip;
    std::uint64_t total = produced;
    unsigned stop = 0;
    for (int item = 0; item < 8; ++item, flags <<= 1) {
      const unsigned reference = (flags >> 7) & 1u;
      const unsigned b0 = ip[0];
      const unsigned b1 = ip[1];
      const unsigned ends = static_cast<unsigned>((b0 | (b1 & 0xF0u)) == 0 || total == 0);
      stop |= reference & ends;
      total += reference != 0 ? (b1 & 0x0Fu) + 2u : 1u;
      ip += 1 + reference;
    }
    if (stop != 0) {
      ip = group - 1;
      break;
    }
    produced = total;
  }
  // Item by item from a group boundary, with every end condition.
  unsigned flags = 0;
  unsigned bit = 0;
  while (ip != iend) {
    if (bit == 0) {
      flags = *ip++;
      bit = 0x80;
    }
    if ((flags & bit) == 0) {
      if (ip == iend) break;
      ++ip;
      if (++produced == goal) break;
    } else {
      if (iend - ip < 2) break;
      const unsigned offset = ip[0] | unsigned{ip[1]} >> 4 << 8;
      const unsigned length = (ip[1] & 0x0F) + 2u;
      ip += 2;
      if (offset == 0 || produced == 0) break;
      produced = std::min(goal, produced + length);
      if (produced == goal) break;
    }
    bit >>= 1;
  }
  measure.produced = std::min<std::uint64_t>(produced, announced);
  measure.trailing = produced > announced;
  return measure;
}

}  // namespace tarnwick_dat::utils
