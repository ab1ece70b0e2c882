// Reads that refuse damaged data (chains that come back to a block; streams that stop before the
// size they announce, in get_file), and the runs of a chain's stored bytes.
#include <fmt/format.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/coding.hpp>
#include <unordered_set>
#include <vector>

#include "contiguous_chain.hpp"
#include "mapping_guard.hpp"

namespace tarnwick_dat {

namespace {

// The blocks one chain has passed through: a hash set while the chain is short, a bitmap over
// the archive's bytes once the set would take more memory than that, so a hostile chain of
// millions of distinct blocks costs at most one bit per archive byte.
class BlockSet {
 public:
  explicit BlockSet(std::uint64_t archive_size) : archive_size_(archive_size) {}

  // Adds `offset`, which lies inside the archive; false when it was there already.
  bool insert(std::uint32_t offset) {
    if (!bitmap_.empty()) return set_bit(offset);
    if (!small_.insert(offset).second) return false;
    // Some 40 bytes per set node against one bit per archive byte.
    if (small_.size() * 40 * 8 > archive_size_) {
      bitmap_.assign(static_cast<std::size_t>(archive_size_ / 64 + 1), 0);
      for (const std::uint32_t seen : small_) set_bit(seen);
      small_ = {};
    }
    return true;
  }

 private:
  bool set_bit(std::uint32_t offset) {
    if (offset / 64 >= bitmap_.size()) bitmap_.resize(offset / 64 + 1, 0);
    std::uint64_t& word = bitmap_[offset / 64];
    const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

  std::uint64_t archive_size_;
  std::unordered_set<std::uint32_t> small_;
  std::vector<std::uint64_t> bitmap_;
};

// Where the blocks a walk hands out go: their payload bytes (copied while the walk runs, from
// the mapping or a window) onto a list or into a caller's buffer of the chain's size, their runs
// in the file, or nowhere.
struct BlockSink {
  Bytes* bytes = nullptr;
  std::uint8_t* into = nullptr;  // the buffer; the walk hands out exactly its size in all
  std::vector<StoredRun>* runs = nullptr;
  bool copied_all = true;  // every payload came with the block and was copied
  std::size_t filled = 0;  // bytes copied into `into`

  void clear() {
    if (bytes != nullptr) bytes->clear();
    if (runs != nullptr) runs->clear();
    copied_all = true;
    filled = 0;
  }
  void add(const ChainBlock& block) {
    if (block.payload_size == 0) return;
    if (bytes != nullptr || into != nullptr) {
      if (block.payload == nullptr) {
        copied_all = false;
      } else if (copied_all && bytes != nullptr) {
        bytes->insert(bytes->end(), block.payload, block.payload + block.payload_size);
      } else if (copied_all) {
        std::memcpy(into + filled, block.payload, block.payload_size);
        filled += block.payload_size;
      }
    }
    if (runs != nullptr) {
      // Payloads that follow each other in the file make one run.
      if (!runs->empty() &&
          std::uint64_t{runs->back().offset} + runs->back().size == block.payload_offset) {
        runs->back().size += block.payload_size;
      } else {
        runs->push_back(StoredRun{block.payload_offset, block.payload_size});
      }
    }
  }
};

// Hands each block to the sink and, when checking, watches for a revisited block.
//
// Almost every chain runs forward, and a chain whose blocks only ever move forward cannot come
// back to one. So the first pass keeps no set at all; only a chain that jumps backward (and is
// not finished by then) is walked again with a set of the blocks it passed.
class CheckingVisitor final : public ChainVisitor {
 public:
  CheckingVisitor(std::uint32_t size, bool checked, BlockSink& sink, BlockSet* seen)
      : remaining_(size), checked_(checked), sink_(sink), seen_(seen) {}

  bool block(const ChainBlock& block) override {
    if (seen_ != nullptr && !seen_->insert(block.offset)) {
      revisited_ = block.offset;
      return false;
    }
    sink_.add(block);
    remaining_ -= block.payload_size;
    // The chain goes on from `next` only while bytes are missing.
    if (checked_ && seen_ == nullptr && remaining_ != 0 && block.next <= block.offset) {
      backward_ = true;
      return false;
    }
    return true;
  }

  bool backward() const { return backward_; }
  const std::optional<std::uint32_t>& revisited() const { return revisited_; }

 private:
  std::uint32_t remaining_;
  bool checked_;
  BlockSink& sink_;
  BlockSet* seen_;
  bool backward_ = false;
  std::optional<std::uint32_t> revisited_;
};

// Walks the chain once with `walk_once(visitor)`, and, for a checked walk of a chain that jumps
// backward, a second time with a set of the blocks passed: Corruption at a revisited block. On
// success the sink holds the whole chain's blocks.
template <class WalkOnce>
std::expected<void, DatError> walk_checked(std::uint32_t offset, std::uint32_t size, bool checked,
                                           std::uint64_t archive_size, BlockSink& sink,
                                           WalkOnce&& walk_once) {
  sink.clear();
  CheckingVisitor forward(size, checked, sink, nullptr);
  if (auto walked = walk_once(forward); !walked) return walked;
  if (!forward.backward()) return {};
  sink.clear();
  BlockSet seen(archive_size);
  CheckingVisitor full(size, checked, sink, &seen);
  if (auto walked = walk_once(full); !walked) return walked;
  if (full.revisited()) {
    return std::unexpected(DatError::Corruption{
        fmt::format("block chain at offset {:#010x} comes back to block {:#010x}, which it "
                    "already passed",
                    offset, *full.revisited())});
  }
  return {};
}

}  // namespace

std::expected<void, DatError> DatDatabase::read_checked(std::uint32_t offset, std::uint32_t size,
                                                        Bytes& out) const {
  try {
    // A mapped chain is copied out of the mapping as it is walked: the walk loads every block's
    // next word from it, which pays for the mapping's pages (a fault at each first touch, a TLB
    // miss at each later one) whatever the chain's length, so reading the payloads again with
    // positioned reads would only add system calls and the kernel's copies. Unmapped, the chain
    // is walked for the checks only and then read by the plain read.
    const bool copy_while_walking = detail::intact(map_, guard_) != nullptr;
    if (copy_while_walking && size <= archive_size_) out.reserve(size);
    BlockSink sink{.bytes = copy_while_walking ? &out : nullptr};
    auto walked = walk_checked(offset, size, true, archive_size_, sink, [&](ChainVisitor& visitor) {
      return walk(offset, size, visitor, copy_while_walking);
    });
    if (!walked) {
      out.clear();
      return walked;
    }
    // Block size 4 hands out no payloads: the plain read gathers them.
    if (copy_while_walking && sink.copied_all) return {};
    return read_plain(offset, size, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

std::expected<void, DatError> DatDatabase::read_checked_into(std::uint32_t offset,
                                                             std::span<std::uint8_t> out) const {
  try {
    // As read_checked: copied out of the mapping while the walk checks it, else (unmapped, or
    // block size 4) walked for the checks alone and read by the plain read.
    if (out.size() > archive_size_ || out.size() > UINT32_MAX) {
      return std::unexpected(DatError::Io{IoError::unexpected_eof()});
    }
    const auto size = static_cast<std::uint32_t>(out.size());
    const bool copy_while_walking = detail::intact(map_, guard_) != nullptr;
    BlockSink sink{.into = copy_while_walking ? out.data() : nullptr};
    auto walked = walk_checked(offset, size, true, archive_size_, sink, [&](ChainVisitor& visitor) {
      return walk(offset, size, visitor, copy_while_walking);
    });
    if (!walked) return walked;
    if (copy_while_walking && sink.copied_all) return {};
    return read_into(offset, out);
  } catch (const std::bad_alloc&) {  // the set of blocks a backward chain has passed
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

// A chain written front to back (contiguous_chain.hpp) is viewed in one piece: the window then
// holds every run for the caller, and no block is visited twice, so there is nothing to check.
bool DatDatabase::contiguous_runs(std::uint32_t offset, std::uint32_t size,
                                  std::vector<StoredRun>& runs, ReadWindow& window) const {
  const auto chain = detail::view_contiguous_chain(header_.block_size, offset, size, window);
  if (!chain) return false;
  runs.resize(static_cast<std::size_t>(chain->blocks));
  const std::uint32_t step = header_.block_size;
  std::uint32_t position = offset;  // no wrap: the span ends below 4 GiB
  for (std::size_t k = 0; k + 1 < chain->blocks; ++k, position += step) {
    runs[k] = StoredRun{position + kNextBlockWordSize, static_cast<std::uint32_t>(chain->payload)};
  }
  runs.back() = StoredRun{position + kNextBlockWordSize, static_cast<std::uint32_t>(chain->last)};
  return true;
}

std::expected<void, DatError> DatDatabase::stored_runs(std::uint32_t offset, std::uint32_t size,
                                                       std::vector<StoredRun>& runs,
                                                       const ReadOptions& options,
                                                       ReadWindow* window) const {
  try {
    if (window != nullptr && contiguous_runs(offset, size, runs, *window)) return {};
    BlockSink sink{.runs = &runs};
    auto walked = walk_checked(
        offset, size, options.checked, archive_size_, sink, [&](ChainVisitor& visitor) {
          return window != nullptr ? walk_chain(offset, size, visitor, *window, false)
                                   : walk_chain(offset, size, visitor);
        });
    if (!walked) runs.clear();
    return walked;
  } catch (const std::bad_alloc&) {
    runs.clear();
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

std::expected<std::uint32_t, DatError> DatDatabase::content_size(const DatFileEntry& entry) const {
  // A stored form under 4 bytes holds no size word: it is the content as it stands.
  if (!entry.compressed() || entry.size < kLrsSizeWordSize) return entry.size;
  // A chain's first bytes are the same whatever length is asked of it.
  auto head = read_file_data(entry.offset, kLrsSizeWordSize);
  if (!head) return std::unexpected(std::move(head.error()));
  return coding::load_u32(head->data());
}

}  // namespace tarnwick_dat
