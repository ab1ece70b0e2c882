// A chain written front to back, seen whole in a ReadWindow: the shape nearly every chain of an
// archive our writer made has, which callers that only need the chain's extent or its bytes can
// take in one piece instead of block by block.
#pragma once

#include <cstdint>
#include <optional>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/format.hpp>

namespace tarnwick_dat::detail {

struct ContiguousChain {
  const std::uint8_t* bytes;  // the chain's first block, inside the window
  std::uint64_t blocks;       // at least 1
  std::uint64_t payload;      // bytes each block but the last supplies
  std::uint64_t last;         // bytes the last block supplies
  std::uint64_t span;         // from the first next-block word to the last payload byte
};

// The chain at `offset` for `size` bytes when every block's next-block word names the block
// right after it until the block that completes `size` (whatever that one's word says), and the
// window can show it whole. Then the reader's walk visits exactly these blocks, once each, each
// but the last supplying a whole payload and the last the rest: nothing in it can loop, leave the
// file or meet itself. Nullopt otherwise (the caller walks the chain by the rules), and for chains
// that would pass 4 GiB, which the walk's 32-bit offsets wrap.
inline std::optional<ContiguousChain> view_contiguous_chain(std::uint32_t block_size,
                                                            std::uint32_t offset,
                                                            std::uint32_t size,
                                                            ReadWindow& window) {
  if (block_size <= kNextBlockWordSize || size == 0) return std::nullopt;
  const std::uint64_t step = block_size;
  const std::uint64_t payload = step - kNextBlockWordSize;
  const std::uint64_t blocks = (size + payload - 1) / payload;
  const std::uint64_t last = size - (blocks - 1) * payload;
  const std::uint64_t span = (blocks - 1) * step + kNextBlockWordSize + last;
  if (std::uint64_t{offset} + span > 0xFFFFFFFFu || span > window.capacity()) return std::nullopt;
  const std::uint8_t* bytes = window.view(offset, span);
  if (bytes == nullptr) return std::nullopt;
  std::uint64_t expected = std::uint64_t{offset} + step;
  for (const std::uint8_t* word = bytes; expected < std::uint64_t{offset} + blocks * step;
       word += step, expected += step) {
    if (coding::load_u32(word) != expected) return std::nullopt;
  }
  return ContiguousChain{bytes, blocks, payload, last, span};
}

}  // namespace tarnwick_dat::detail
