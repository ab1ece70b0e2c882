// Reads that refuse damaged data: chains that come back to a block, streams that do not produce
// exactly the size they announce.
#include <optional>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <unordered_set>
#include <vector>

#include "little_endian.hpp"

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

// Copies payloads out of the mapping (when `out` is set) and watches for a revisited block.
//
// Almost every chain runs forward, and a chain whose blocks only ever move forward cannot come
// back to one. So the first pass keeps no set at all; only a chain that jumps backward (and is
// not finished by then) is walked again with a set of the blocks it passed.
class CheckingVisitor final : public ChainVisitor {
 public:
  CheckingVisitor(std::uint32_t size, Bytes* out, BlockSet* seen)
      : remaining_(size), out_(out), seen_(seen) {}

  bool block(const ChainBlock& block) override {
    if (seen_ != nullptr && !seen_->insert(block.offset)) {
      revisited_ = block.offset;
      return false;
    }
    if (out_ != nullptr && block.payload_size != 0) {
      out_->insert(out_->end(), block.payload, block.payload + block.payload_size);
    }
    remaining_ -= block.payload_size;
    // The chain goes on from `next` only while bytes are missing.
    if (seen_ == nullptr && remaining_ != 0 && block.next <= block.offset) {
      backward_ = true;
      return false;
    }
    return true;
  }

  bool backward() const { return backward_; }
  const std::optional<std::uint32_t>& revisited() const { return revisited_; }

 private:
  std::uint32_t remaining_;
  Bytes* out_;
  BlockSet* seen_;
  bool backward_ = false;
  std::optional<std::uint32_t> revisited_;
};

}  // namespace

std::expected<Bytes, DatError> DatDatabase::read_file_data_checked(std::uint32_t offset,
                                                                   std::uint32_t size) const {
  const bool mapped = map_ != nullptr;
  Bytes result;
  if (mapped && size <= archive_size_) result.reserve(size);

  CheckingVisitor forward(size, mapped ? &result : nullptr, nullptr);
  if (auto walked = walk_chain(offset, size, forward); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  if (forward.backward()) {
    result.clear();
    BlockSet seen(archive_size_);
    CheckingVisitor full(size, mapped ? &result : nullptr, &seen);
    if (auto walked = walk_chain(offset, size, full); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
    if (full.revisited()) {
      return std::unexpected(DatError::Corruption{"block chain at offset " +
                                                  std::to_string(offset) + " comes back to block " +
                                                  std::to_string(*full.revisited())});
    }
  }
  if (mapped) return result;
  // Unmapped, the walk read only next-block words; the positioned reader gathers the bytes.
  return read_file_data(offset, size);
}

std::expected<Bytes, DatError> DatDatabase::get_file_checked(std::uint32_t id) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return std::unexpected(DatError::NotFound{id});
  const DatFileEntry& entry = found->second;
  auto stored = read_file_data_checked(entry.offset, entry.size);
  if (!stored || !entry.compressed()) return stored;
  return utils::decompress_lrs_checked(*stored);
}

std::expected<std::uint32_t, DatError> DatDatabase::content_size(const DatFileEntry& entry) const {
  if (!entry.compressed()) return entry.size;
  if (entry.size < 4) {
    return std::unexpected(DatError::Corruption{"the " + std::to_string(entry.size) +
                                                " stored bytes hold no 4-byte size word"});
  }
  // A chain's first bytes are the same whatever length is asked of it.
  auto head = read_file_data(entry.offset, 4);
  if (!head) return std::unexpected(std::move(head.error()));
  return detail::load_u32(head->data());
}

}  // namespace tarnwick_dat
