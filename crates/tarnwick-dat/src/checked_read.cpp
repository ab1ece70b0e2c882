// Reads that refuse damaged data: chains that come back to a block, streams that stop before the
// size they announce.
#include <new>
#include <optional>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <unordered_set>
#include <vector>

#include "little_endian.hpp"
#include "mapped_copy.hpp"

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
  Bytes result;
  if (auto read = read_file_data_checked(offset, size, result); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

std::expected<void, DatError> DatDatabase::read_file_data_checked(std::uint32_t offset,
                                                                  std::uint32_t size,
                                                                  Bytes& out) const {
  try {
    // A short chain is copied out of the mapping as it is walked; a long one, or any chain when
    // unmapped, is walked for the checks only and then read by read_file_data.
    const bool copy_while_walking = map_ != nullptr && size < detail::kMappedCopyLimit;
    out.clear();
    if (copy_while_walking && size <= archive_size_) out.reserve(size);

    CheckingVisitor forward(size, copy_while_walking ? &out : nullptr, nullptr);
    if (auto walked = walk_chain(offset, size, forward); !walked) {
      out.clear();
      return walked;
    }
    if (forward.backward()) {
      out.clear();
      BlockSet seen(archive_size_);
      CheckingVisitor full(size, copy_while_walking ? &out : nullptr, &seen);
      if (auto walked = walk_chain(offset, size, full); !walked) {
        out.clear();
        return walked;
      }
      if (full.revisited()) {
        out.clear();
        return std::unexpected(
            DatError::Corruption{"block chain at offset " + std::to_string(offset) +
                                 " comes back to block " + std::to_string(*full.revisited())});
      }
    }
    if (copy_while_walking) return {};
    return read_file_data(offset, size, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

std::expected<Bytes, DatError> DatDatabase::get_file_checked(std::uint32_t id) const {
  Bytes result;
  if (auto read = get_file_checked(id, result); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

std::expected<void, DatError> DatDatabase::get_file_checked(std::uint32_t id, Bytes& out) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    out.clear();
    return std::unexpected(DatError::NotFound{id});
  }
  const DatFileEntry& entry = found->second;
  if (!entry.compressed()) return read_file_data_checked(entry.offset, entry.size, out);
  Bytes stored;
  if (auto read = read_file_data_checked(entry.offset, entry.size, stored); !read) {
    out.clear();
    return read;
  }
  auto decompressed = utils::decompress_lrs_checked(stored);
  if (!decompressed) {
    out.clear();
    return std::unexpected(std::move(decompressed.error()));
  }
  out = std::move(*decompressed);
  return {};
}

std::expected<std::uint32_t, DatError> DatDatabase::content_size(const DatFileEntry& entry) const {
  // A stored form under 4 bytes holds no size word: it is the content as it stands.
  if (!entry.compressed() || entry.size < 4) return entry.size;
  // A chain's first bytes are the same whatever length is asked of it.
  auto head = read_file_data(entry.offset, 4);
  if (!head) return std::unexpected(std::move(head.error()));
  return detail::load_u32(head->data());
}

}  // namespace tarnwick_dat
