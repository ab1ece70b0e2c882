// The portal archive's layout: where the header lies and what each of its words holds, the block,
// the directory node and its entries, and what a file id says. Every number is a little-endian
// word (tarnwick_dat/coding.hpp). The rules for following a chain of blocks live in the reader
// (DatDatabase), not here; the rules for writing them in the writer (tarnwick_dat/writer.hpp).
#pragma once

#include <cstdint>

namespace tarnwick_dat {

// ---- the header ---------------------------------------------------------------------------------

// File offset of the 80-byte header; the bytes before it are not read.
inline constexpr std::uint64_t kHeaderOffset = 320;
inline constexpr std::uint64_t kHeaderSize = 80;
// The first byte after the header. No block of a sound archive starts before it.
inline constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;

// Offsets of the header's fields within the header, in file order. Each is a 32-bit word except
// `version_string`, 16 raw bytes.
namespace header_field {
inline constexpr std::uint32_t kMagic = 0;
inline constexpr std::uint32_t kBlockSize = 4;
inline constexpr std::uint32_t kFileSize = 8;
inline constexpr std::uint32_t kDataset = 12;
inline constexpr std::uint32_t kSubset = 16;
inline constexpr std::uint32_t kFreeHead = 20;
inline constexpr std::uint32_t kFreeTail = 24;
inline constexpr std::uint32_t kFreeCount = 28;
inline constexpr std::uint32_t kRootOffset = 32;
inline constexpr std::uint32_t kNewLru = 36;
inline constexpr std::uint32_t kOldLru = 40;
inline constexpr std::uint32_t kUseLru = 44;
inline constexpr std::uint32_t kMasterMapId = 48;
inline constexpr std::uint32_t kEngineVersion = 52;
inline constexpr std::uint32_t kGameVersion = 56;
inline constexpr std::uint32_t kVersionString = 60;
inline constexpr std::uint32_t kVersionMinor = 76;
}  // namespace header_field
inline constexpr std::uint32_t kVersionStringSize = 16;
static_assert(header_field::kVersionMinor + 4 == kHeaderSize);

// ---- blocks -------------------------------------------------------------------------------------

// A block starts with the file offset of the next block of its chain (0: the last block); its
// payload follows. A block of `block_size` bytes carries `block_size - kNextBlockWordSize`
// payload bytes (unsigned 32-bit arithmetic: a block size under 4 wraps).
inline constexpr std::uint32_t kNextBlockWordSize = 4;

// ---- the free list ------------------------------------------------------------------------------

// Blocks that no chain holds, kept for reuse: `free_count` whole blocks, starting at `free_head`,
// each leading to the next through its next-block word; `free_tail` is the last. The tail's own
// next-block word is not part of the list: it is not followed (the writer leaves 0 there when it
// writes the block, but anything may stand there). An empty list is free_head = free_tail =
// free_count = 0. A free block lies inside the header's `file_size`, in no chain, and once in the
// list; the writer takes blocks from the head and adds freed chains after the tail
// (tarnwick_dat/writer.hpp). Reading never uses these words: they are kept, not interpreted, and
// an archive from elsewhere may hold a list by other rules, which is no damage (verify notes it;
// the writer then leaves it as it is).

// ---- directory nodes ----------------------------------------------------------------------------

// A directory node: 62 branch words (file offsets of child nodes, 0 for none), an entry count and
// 61 entry slots of 24 bytes, 1716 bytes in all, stored in a block chain like any file.
inline constexpr std::uint32_t kNodeSize = 1716;
inline constexpr std::uint32_t kMaxBranches = 62;
inline constexpr std::uint32_t kMaxEntries = 61;
inline constexpr std::uint32_t kBranchesOffset = 0;
inline constexpr std::uint32_t kEntryCountOffset = kBranchesOffset + kMaxBranches * 4;
inline constexpr std::uint32_t kEntriesOffset = kEntryCountOffset + 4;
inline constexpr std::uint32_t kEntrySize = 24;
static_assert(kEntryCountOffset == 248 && kEntriesOffset == 252);
static_assert(kEntriesOffset + kMaxEntries * kEntrySize == kNodeSize);

// Offsets of a directory entry's six words within its slot, in file order.
namespace entry_field {
inline constexpr std::uint32_t kBitFlags = 0;
inline constexpr std::uint32_t kId = 4;
inline constexpr std::uint32_t kOffset = 8;
inline constexpr std::uint32_t kSize = 12;
inline constexpr std::uint32_t kTimestamp = 16;
inline constexpr std::uint32_t kVersion = 20;
}  // namespace entry_field
static_assert(entry_field::kVersion + 4 == kEntrySize);

// Bit 0 of an entry's `bit_flags`: its stored bytes are LRS-compressed. The other bits are
// carried along and not interpreted.
inline constexpr std::uint32_t kCompressedFlag = 1;

// A compressed file's stored bytes begin with the size of its content, one word.
inline constexpr std::uint32_t kLrsSizeWordSize = 4;

// ---- file ids -----------------------------------------------------------------------------------

// The top byte of a file id is the type of record the file holds.
constexpr std::uint8_t type_of(std::uint32_t id) noexcept {
  return static_cast<std::uint8_t>(id >> 24);
}

// Region records: the file ids 0x13000000 to 0x13FFFFFF.
inline constexpr std::uint8_t kRegionType = 0x13;
inline constexpr std::uint32_t kFirstRegionId = std::uint32_t{kRegionType} << 24;
inline constexpr std::uint32_t kLastRegionId = kFirstRegionId | 0x00FFFFFFu;
constexpr bool is_region_id(std::uint32_t id) noexcept { return type_of(id) == kRegionType; }

}  // namespace tarnwick_dat
