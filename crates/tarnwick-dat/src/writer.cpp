// Writing archives: the format's writing rules, new archives, the lock, and edits in place (see
// writer.hpp for the design that keeps an edit whole through any crash).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/writer.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "directory_tree.hpp"
#include "platform.hpp"

namespace tarnwick_dat {

namespace {

std::string hex(std::uint32_t value) { return fmt::format("{:#010x}", value); }

std::unexpected<WriteError> failure(WriteError::Kind kind, std::string message,
                                    std::optional<DatError> cause = std::nullopt) {
  return std::unexpected(WriteError{kind, std::move(message), std::move(cause), {}});
}

std::unexpected<WriteError> io_failure(std::string what, const IoError& error) {
  return failure(WriteError::Kind::Io, what + ": " + error.text(), DatError(DatError::Io{error}));
}

// Payload bytes per block (the block size is above 4 wherever the writer works).
std::uint32_t payload_of(std::uint32_t block_size) { return block_size - kNextBlockWordSize; }

// Blocks of a chain of `size` bytes as the writer lays it out: none for nothing, else as many
// whole payloads as it takes (the last block's run never reaches past its own block).
std::uint64_t blocks_for(std::uint64_t size, std::uint32_t block_size) {
  const std::uint64_t payload = payload_of(block_size);
  return (size + payload - 1) / payload;
}

// ---- the directory's bulk layout ----------------------------------------------------------------

// Full capacity of a B-tree of `height` levels with `fan` children per node.
std::uint64_t capacity(std::uint64_t fan, int height) {
  std::uint64_t total = 1;
  for (int i = 0; i < height; ++i) {
    if (total > (std::uint64_t{1} << 40)) return ~std::uint64_t{0};
    total *= fan;
  }
  return total - 1;
}

// How `n` entries (more than a node holds) are shared out below a node: the number of children
// and the entries under each but the separators. The children each get an equal share, the first
// ones one more; a tree just high enough to hold them all.
struct Shares {
  std::size_t children;
  std::size_t below;  // entries under the children together
};
Shares shares_for(std::size_t n, std::uint32_t max_entries) {
  const std::uint64_t fan = std::uint64_t{max_entries} + 1;
  int height = 2;
  while (capacity(fan, height) < n) ++height;
  const std::uint64_t child_capacity = capacity(fan, height - 1);
  const auto children = static_cast<std::size_t>((n + 1 + child_capacity) / (child_capacity + 1));
  return {children, n - (children - 1)};
}
std::size_t share(const Shares& shares, std::size_t child) {
  return shares.below / shares.children + (child < shares.below % shares.children ? 1 : 0);
}

std::expected<std::uint32_t, WriteError> write_subtree(std::span<const DatFileEntry> entries,
                                                       std::uint32_t max_entries,
                                                       const NodeWriter& write_node) {
  if (entries.size() <= max_entries) return write_node({}, entries);
  const Shares shares = shares_for(entries.size(), max_entries);
  std::vector<std::uint32_t> branches(shares.children, 0);
  std::vector<DatFileEntry> separators;
  std::size_t position = 0;
  for (std::size_t c = 0; c < shares.children; ++c) {
    const std::size_t count = share(shares, c);
    // With two or more entries per node every child gets some; with one, a child may be absent.
    if (count > 0) {
      auto child = write_subtree(entries.subspan(position, count), max_entries, write_node);
      if (!child) return child;
      branches[c] = *child;
    }
    position += count;
    if (c + 1 < shares.children) separators.push_back(entries[position++]);
  }
  return write_node(branches, separators);
}

std::uint64_t count_nodes(std::size_t n, std::uint32_t max_entries) {
  if (n == 0) return 0;
  if (n <= max_entries) return 1;
  const Shares shares = shares_for(n, max_entries);
  std::uint64_t nodes = 1;
  for (std::size_t c = 0; c < shares.children; ++c) {
    nodes += count_nodes(share(shares, c), max_entries);
  }
  return nodes;
}

std::uint32_t clamp_entries(std::uint32_t max_entries) {
  return std::clamp<std::uint32_t>(max_entries, 1, kMaxEntries);
}

// ---- the in-process side of the lock ------------------------------------------------------------

// Locks this process holds, by file: the system lets one process's locks on two handles of a file
// block each other, so an edit and a reader within one process are refused here at once.
struct HeldLocks {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::size_t, bool>> files;
};
HeldLocks& held_locks() {
  static HeldLocks held;
  return held;
}

std::string in_use_message(const std::vector<std::string>& holders) {
  if (holders.empty()) return "the archive is in use by another process";
  std::string message = "the archive is in use by ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) message += "; ";
    message += holders[i];
  }
  return message;
}

}  // namespace

// ---- targets ------------------------------------------------------------------------------------

std::expected<void, IoError> EditTarget::reserve(std::uint64_t, std::uint64_t) { return {}; }
void EditTarget::start_writeback(std::uint64_t, std::uint64_t) noexcept {}

std::expected<void, IoError> FileTarget::write_at(std::uint64_t offset, ByteView bytes) {
  return platform::write_at(handle_, offset, bytes);
}
std::expected<void, IoError> FileTarget::sync() { return platform::sync_data(handle_); }
std::expected<void, IoError> FileTarget::truncate(std::uint64_t length) {
  return platform::truncate(handle_, length);
}
std::expected<void, IoError> FileTarget::reserve(std::uint64_t offset, std::uint64_t length) {
  return platform::reserve(handle_, offset, length);
}
void FileTarget::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
  platform::start_writeback(handle_, offset, length);
}

// ---- the lock -----------------------------------------------------------------------------------

std::expected<ArchiveLock, WriteError> ArchiveLock::acquire(NativeHandle handle, LockMode mode,
                                                            const LockOptions& options) {
  auto identity = platform::identity(handle);
  if (!identity) return io_failure("cannot lock the archive", identity.error());
  const std::pair key{identity->device, identity->inode};
  {
    HeldLocks& held = held_locks();
    std::lock_guard guard(held.mutex);
    auto& [shared, exclusive] = held.files[key];
    if (exclusive || (mode == LockMode::Exclusive && shared > 0)) {
      const bool editing = exclusive;
      if (shared == 0 && !exclusive) held.files.erase(key);
      return std::unexpected(
          WriteError{WriteError::Kind::Busy,
                     editing ? "the archive is being edited in this process"
                             : "the archive is open for reading in this process; close it first",
                     std::nullopt,
                     {"this process"}});
    }
    // Claimed before the system's lock is asked for, so that another thread of this process
    // asking meanwhile is refused rather than left waiting on us.
    if (mode == LockMode::Exclusive) {
      exclusive = true;
    } else {
      ++shared;
    }
  }
  auto unclaim = [&] {
    HeldLocks& held = held_locks();
    std::lock_guard guard(held.mutex);
    auto& [shared, exclusive] = held.files[key];
    if (mode == LockMode::Exclusive) {
      exclusive = false;
    } else {
      --shared;
    }
    if (shared == 0 && !exclusive) held.files.erase(key);
  };

  auto got = platform::lock(handle, mode, false);
  if (got && !*got) {
    std::vector<std::string> holders = platform::lock_holders(handle);
    if (!options.wait) {
      unclaim();
      return std::unexpected(WriteError{WriteError::Kind::Busy, in_use_message(holders),
                                        std::nullopt, std::move(holders)});
    }
    if (options.on_wait) options.on_wait(holders);
    got = platform::lock(handle, mode, true);
  }
  if (!got) {
    unclaim();
    return io_failure("cannot lock the archive", got.error());
  }
  return ArchiveLock(handle, mode, identity->device, identity->inode);
}

ArchiveLock::ArchiveLock(ArchiveLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoNativeHandle)),
      mode_(other.mode_),
      device_(other.device_),
      inode_(other.inode_) {}

ArchiveLock& ArchiveLock::operator=(ArchiveLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoNativeHandle);
    mode_ = other.mode_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

ArchiveLock::~ArchiveLock() { release(); }

void ArchiveLock::release() noexcept {
  if (handle_ == kNoNativeHandle) return;
  platform::unlock(std::exchange(handle_, kNoNativeHandle));
  HeldLocks& held = held_locks();
  std::lock_guard guard(held.mutex);
  auto found = held.files.find({device_, inode_});
  if (found == held.files.end()) return;
  auto& [shared, exclusive] = found->second;
  if (mode_ == LockMode::Exclusive) {
    exclusive = false;
  } else if (shared > 0) {
    --shared;
  }
  if (shared == 0 && !exclusive) held.files.erase(found);
}

// ---- the format's writing rules -----------------------------------------------------------------

std::array<std::uint8_t, kHeaderSize> encode_header(const DatHeader& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  auto put = [&](std::uint32_t at, std::uint32_t value) {
    coding::store_u32(out.data() + at, value);
  };
  put(header_field::kMagic, header.magic);
  put(header_field::kBlockSize, header.block_size);
  put(header_field::kFileSize, header.file_size);
  put(header_field::kDataset, header.dataset);
  put(header_field::kSubset, header.subset);
  put(header_field::kFreeHead, header.free_head);
  put(header_field::kFreeTail, header.free_tail);
  put(header_field::kFreeCount, header.free_count);
  put(header_field::kRootOffset, header.root_offset);
  put(header_field::kNewLru, header.new_lru);
  put(header_field::kOldLru, header.old_lru);
  put(header_field::kUseLru, header.use_lru);
  put(header_field::kMasterMapId, header.master_map_id);
  put(header_field::kEngineVersion, header.engine_version);
  put(header_field::kGameVersion, header.game_version);
  std::copy_n(header.version_string.begin(),
              std::min<std::size_t>(header.version_string.size(), kVersionStringSize),
              out.begin() + header_field::kVersionString);
  put(header_field::kVersionMinor, header.version_minor);
  return out;
}

Bytes encode_node(std::span<const std::uint32_t> branches, std::uint32_t entry_count,
                  std::span<const DatFileEntry> entries) {
  Bytes out(kNodeSize, 0);
  for (std::size_t i = 0; i < std::min<std::size_t>(branches.size(), kMaxBranches); ++i) {
    coding::store_u32(out, kBranchesOffset + 4 * i, branches[i]);
  }
  coding::store_u32(out, kEntryCountOffset, entry_count);
  for (std::size_t i = 0; i < std::min<std::size_t>(entries.size(), kMaxEntries); ++i) {
    const DatFileEntry& entry = entries[i];
    const std::size_t at = kEntriesOffset + i * kEntrySize;
    coding::store_u32(out, at + entry_field::kBitFlags, entry.bit_flags);
    coding::store_u32(out, at + entry_field::kId, entry.id);
    coding::store_u32(out, at + entry_field::kOffset, entry.offset);
    coding::store_u32(out, at + entry_field::kSize, entry.size);
    coding::store_u32(out, at + entry_field::kTimestamp, entry.timestamp);
    coding::store_u32(out, at + entry_field::kVersion, entry.version);
  }
  return out;
}

std::expected<std::uint32_t, WriteError> write_directory_tree(std::span<const DatFileEntry> entries,
                                                              std::uint32_t max_entries,
                                                              const NodeWriter& write_node) {
  if (entries.empty()) return 0;
  return write_subtree(entries, clamp_entries(max_entries), write_node);
}

std::optional<Bytes> smaller_compressed(ByteView content) {
  Bytes packed = utils::compress_lrs(content);
  if (packed.size() >= content.size()) return std::nullopt;
  return packed;
}

std::uint64_t archive_size_bound(std::uint32_t block_size, std::span<const std::uint64_t> sizes,
                                 std::uint32_t max_entries_per_node) {
  const std::uint64_t block = std::max<std::uint32_t>(block_size, kNextBlockWordSize + 1);
  std::uint64_t total = kFirstBlockOffset;
  for (const std::uint64_t size : sizes) total += blocks_for(size, block_size) * block;
  total += count_nodes(sizes.size(), clamp_entries(max_entries_per_node)) *
           blocks_for(kNodeSize, block_size) * block;
  return total;
}

// ---- new archives -------------------------------------------------------------------------------

struct ArchiveCreator::State {
  EditTarget* target = nullptr;
  CreateOptions options;
  std::uint32_t payload = 0;
  std::uint64_t size = 0;  // the archive's length so far, written or buffered
  // Bytes from `buffered_from` on, not written yet.
  std::uint64_t buffered_from = 0;
  Bytes buffer;
  std::vector<DatFileEntry> entries;
  std::unordered_set<std::uint32_t> ids;
  CreateSummary summary;
  bool broken = false;

  static constexpr std::size_t kFlushAt = std::size_t{8} << 20;

  std::expected<void, WriteError> flush() {
    if (buffer.empty()) return {};
    if (auto written = target->write_at(buffered_from, buffer); !written) {
      broken = true;
      return io_failure("cannot write the archive", written.error());
    }
    // An archive that is flushed at the end goes to the disk while the rest is made, so that
    // the flush waits for the last buffer only, not the whole archive.
    if (options.sync) target->start_writeback(buffered_from, buffer.size());
    buffered_from += buffer.size();
    buffer.clear();
    return {};
  }

  // Appends `data` as a chain of blocks one after another; returns its first block's offset.
  std::expected<std::uint32_t, WriteError> append_chain(ByteView data) {
    if (data.empty()) return 0;
    const std::uint64_t blocks = blocks_for(data.size(), options.block_size);
    const std::uint64_t bytes = blocks * options.block_size;
    if (size + bytes > kMaxArchiveSize) {
      broken = true;
      return failure(WriteError::Kind::TooLarge,
                     fmt::format("the archive would pass 4 GiB ({} bytes and {} more), the most "
                                 "32-bit offsets can reach",
                                 size, bytes));
    }
    const auto first = static_cast<std::uint32_t>(size);
    const std::size_t at = buffer.size();
    buffer.resize(at + static_cast<std::size_t>(bytes));
    std::uint8_t* out = buffer.data() + at;
    std::size_t from = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint64_t offset = size + b * options.block_size;
      const std::uint32_t next =
          b + 1 < blocks ? static_cast<std::uint32_t>(offset + options.block_size) : 0;
      coding::store_u32(out, next);
      const std::size_t n = std::min<std::size_t>(payload, data.size() - from);
      std::memcpy(out + kNextBlockWordSize, data.data() + from, n);
      // The rest of a last block stays zero (from resize).
      from += n;
      out += options.block_size;
    }
    size += bytes;
    if (buffer.size() >= kFlushAt) {
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    }
    return first;
  }
};

std::expected<ArchiveCreator, WriteError> ArchiveCreator::start(EditTarget& target,
                                                                const CreateOptions& options) {
  if (options.block_size < kMinBlockSize || options.block_size > kMaxBlockSize) {
    return failure(WriteError::Kind::Unusable,
                   fmt::format("block size {} is outside {}..{}", options.block_size, kMinBlockSize,
                               kMaxBlockSize));
  }
  ArchiveCreator creator;
  creator.state_ = std::make_unique<State>();
  State& state = *creator.state_;
  state.target = &target;
  state.options = options;
  state.options.max_entries_per_node = clamp_entries(options.max_entries_per_node);
  state.payload = payload_of(options.block_size);
  // The header's place and the bytes up to the first block; the header goes in at finish().
  state.buffer.assign(kFirstBlockOffset, 0);
  state.size = kFirstBlockOffset;
  state.buffer.reserve(State::kFlushAt + kMaxBlockSize);
  return creator;
}

ArchiveCreator::ArchiveCreator(ArchiveCreator&&) noexcept = default;
ArchiveCreator& ArchiveCreator::operator=(ArchiveCreator&&) noexcept = default;
ArchiveCreator::~ArchiveCreator() = default;

std::uint64_t ArchiveCreator::size() const noexcept { return state_ ? state_->size : 0; }

std::uint64_t ArchiveCreator::chain_bytes(std::uint64_t stored_size) const noexcept {
  return state_ ? blocks_for(stored_size, state_->options.block_size) * state_->options.block_size
                : 0;
}

std::expected<void, WriteError> ArchiveCreator::add(const DatFileEntry& words, ByteView stored) {
  if (!state_ || state_->broken) return failure(WriteError::Kind::Io, "the archive writer failed");
  State& state = *state_;
  if (stored.size() > UINT32_MAX) {
    return failure(WriteError::Kind::TooLarge,
                   fmt::format("file {} has {} bytes; a file holds at most 4 GiB", hex(words.id),
                               stored.size()));
  }
  if (!state.ids.insert(words.id).second) {
    return failure(WriteError::Kind::DuplicateId,
                   fmt::format("two files for id {}", hex(words.id)));
  }
  auto offset = state.append_chain(stored);
  if (!offset) return std::unexpected(offset.error());
  DatFileEntry entry = words;
  entry.offset = *offset;
  entry.size = static_cast<std::uint32_t>(stored.size());
  state.entries.push_back(entry);
  ++state.summary.files;
  if (entry.compressed()) ++state.summary.compressed;
  return {};
}

std::expected<CreateSummary, WriteError> ArchiveCreator::finish() {
  if (!state_ || state_->broken) return failure(WriteError::Kind::Io, "the archive writer failed");
  State& state = *state_;
  std::sort(state.entries.begin(), state.entries.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  auto root = write_directory_tree(
      state.entries, state.options.max_entries_per_node,
      [&state](std::span<const std::uint32_t> branches,
               std::span<const DatFileEntry> entries) -> std::expected<std::uint32_t, WriteError> {
        ++state.summary.nodes;
        const Bytes node =
            encode_node(branches, static_cast<std::uint32_t>(entries.size()), entries);
        return state.append_chain(node);
      });
  if (!root) return std::unexpected(root.error());
  if (state.entries.empty()) {
    // No files: the root is an empty leaf all the same (an archive whose root offset is 0 is one
    // whose directory is lost, to verify).
    ++state.summary.nodes;
    root = state.append_chain(encode_node({}, 0, {}));
    if (!root) return std::unexpected(root.error());
  }
  if (auto flushed = state.flush(); !flushed) return std::unexpected(flushed.error());

  DatHeader header = state.options.header;
  header.block_size = state.options.block_size;
  header.file_size = static_cast<std::uint32_t>(state.size);
  header.root_offset = *root;
  header.free_head = header.free_tail = header.free_count = 0;
  const auto bytes = encode_header(header);
  if (auto written = state.target->write_at(kHeaderOffset, bytes); !written) {
    state.broken = true;
    return io_failure("cannot write the archive", written.error());
  }
  if (state.options.sync) {
    if (auto synced = state.target->sync(); !synced) {
      state.broken = true;
      return io_failure("cannot flush the archive", synced.error());
    }
  }
  state.summary.file_size = state.size;
  state.broken = true;  // finished: nothing more may be added
  return state.summary;
}

// ---- edits in place -----------------------------------------------------------------------------

namespace {

// A block taken for new data: from the free list (with the next-block word it holds, where it was
// read) or appended past the old end.
struct TakenBlock {
  std::uint32_t offset = 0;
  bool appended = false;
  std::optional<std::uint32_t> list_next;
};

// The writes of one commit before any is made: pieces inside the old file (payloads of free
// blocks, next-block words) and the appended blocks, whole, from `append_start` on.
class WritePlan {
 public:
  WritePlan(std::uint32_t block_size, std::uint64_t append_start)
      : block_size_(block_size), payload_(payload_of(block_size)), append_start_(append_start) {}

  void add_chain(const std::vector<TakenBlock>& blocks, ByteView data) {
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      const TakenBlock& block = blocks[j];
      const std::size_t from = j * std::size_t{payload_};
      const ByteView payload =
          data.subspan(from, std::min<std::size_t>(payload_, data.size() - from));
      const std::uint32_t next = j + 1 < blocks.size() ? blocks[j + 1].offset : 0;
      if (block.appended) {
        const std::size_t at = static_cast<std::size_t>(block.offset - append_start_);
        if (appended_.size() < at + block_size_) appended_.resize(at + block_size_, 0);
        coding::store_u32(appended_.data() + at, next);
        std::copy(payload.begin(), payload.end(),
                  appended_.begin() + static_cast<std::ptrdiff_t>(at) + 4);
        continue;
      }
      // A free block: its payload, and its next-block word where the chain needs another link
      // than the list's (only at the list's end, into appended blocks) or where the word read
      // from it is written back unchanged, which joins neighbouring writes into one.
      std::optional<std::uint32_t> word;
      if (j + 1 < blocks.size()) {
        word = next;
      } else if (block.list_next) {
        word = *block.list_next;
      }
      Bytes piece;
      if (word) {
        piece.resize(kNextBlockWordSize);
        coding::store_u32(piece.data(), *word);
      }
      piece.insert(piece.end(), payload.begin(), payload.end());
      pieces_.emplace_back(word ? block.offset : block.offset + std::uint64_t{kNextBlockWordSize},
                           std::move(piece));
    }
  }

  void add_word(std::uint32_t offset, std::uint32_t value) {
    Bytes piece(kNextBlockWordSize);
    coding::store_u32(piece.data(), value);
    pieces_.emplace_back(offset, std::move(piece));
  }

  // The pieces in order of offset, neighbours joined.
  std::vector<std::pair<std::uint64_t, Bytes>> joined_pieces() {
    std::sort(pieces_.begin(), pieces_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint64_t, Bytes>> joined;
    for (auto& piece : pieces_) {
      if (!joined.empty() && joined.back().first + joined.back().second.size() == piece.first) {
        Bytes& last = joined.back().second;
        last.insert(last.end(), piece.second.begin(), piece.second.end());
      } else {
        joined.push_back(std::move(piece));
      }
    }
    pieces_.clear();
    return joined;
  }

  std::uint64_t append_start() const noexcept { return append_start_; }
  const Bytes& appended() const noexcept { return appended_; }

 private:
  std::uint32_t block_size_;
  std::uint32_t payload_;
  std::uint64_t append_start_;
  std::vector<std::pair<std::uint64_t, Bytes>> pieces_;
  Bytes appended_;
};

}  // namespace

struct ArchiveEditor::State {
  std::filesystem::path path;
  EditOptions options;
  platform::Handle handle = platform::kNoHandle;
  std::optional<ArchiveLock> lock;
  std::optional<FileTarget> own_target;
  EditTarget* target = nullptr;

  // The archive as committed.
  std::optional<DatDatabase> database;
  DatHeader header;
  std::uint64_t file_length = 0;  // the file's length, which may pass file_size (a tail)
  detail::DirectoryTree tree;
  bool rebuilt = false;  // the directory was not a B-tree in id order
  // Every block of every directory node, and the offset of every file with bytes, as loaded:
  // free blocks taken must be none of them.
  std::vector<std::uint32_t> node_blocks;  // sorted
  // What each node block covers: [begin, end), a long last block's run included.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> node_extents;
  // Every file with bytes as loaded (offset, size), for making sure of the free list; empty for
  // a directory read lazily (`lazy`), whose nodes are read again when they are wanted.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> file_chains;
  bool lazy = false;
  // Lazily read: each node that lists a file with bytes, with the lowest and highest offset of
  // those files, so that a search for the files at some offsets reads only the nodes that may
  // hold one (in an archive laid out in id order, a node or two).
  struct FileSpan {
    std::uint32_t node;
    std::uint32_t lowest;
    std::uint32_t highest;
  };
  std::vector<FileSpan> file_spans;

  // Staged: the stored bytes of each file put, and the committed entries replaced or removed.
  std::map<std::uint32_t, Bytes> staged;
  std::vector<DatFileEntry> superseded;
  bool broken = false;

  ~State() {
    lock.reset();
    database.reset();
    platform::close(handle);
  }

  std::uint32_t block_size() const { return header.block_size; }

  // Opens the archive again as committed and, unless `read_directory` is false (after a commit),
  // proves its directory (load_directory).
  std::expected<void, WriteError> load(bool read_directory = true);
  // After a commit the directory is proven again only when the editor is used again, so that a
  // command that commits and closes (the tool's add and rm) pays for the proof once. Each use of
  // the directory settles it first; a failure then ends the edit (broken), as the failure of a
  // lazily read node does, and is what settle() returns.
  bool directory_unread = false;
  std::expected<void, WriteError> settle();
  std::expected<void, WriteError> load_directory();
  std::expected<void, WriteError> load_whole_directory();
  // Through the mapping, unless the archive is not mapped or `windowed` asks for the window.
  std::expected<void, WriteError> read_node(std::uint32_t offset, Bytes& node,
                                            std::vector<ChainBlock>& blocks, ReadWindow& window,
                                            bool windowed = false);
  std::optional<detail::DirectoryTree::LoadedNode> lazy_node(std::uint32_t offset);
  // Calls visit(offset, size) for every file with bytes, as committed; with `near`, at least for
  // every one that starts at an offset in it.
  std::expected<void, WriteError> for_each_file(
      const std::function<void(std::uint32_t, std::uint32_t)>& visit,
      const std::unordered_map<std::uint32_t, std::size_t>* near = nullptr);
  std::expected<std::optional<std::vector<std::uint32_t>>, WriteError> free_list_walk();
  std::expected<bool, WriteError> no_chain_meets(const std::vector<std::uint32_t>& list);
  bool is_node_block(std::uint32_t offset) const {
    return std::binary_search(node_blocks.begin(), node_blocks.end(), offset);
  }
  std::unexpected<WriteError> unusable(std::string what) const {
    return failure(WriteError::Kind::Unusable, fmt::format("{}: {}", path_to_utf8(path), what));
  }
  std::unexpected<WriteError> read_failure(std::string what, const DatError& error) const {
    return failure(WriteError::Kind::Read,
                   fmt::format("{}: {}: {}", path_to_utf8(path), what, error.one_line()), error);
  }
};

namespace {

// Collects a chain's blocks as the reader walks it and, given a buffer, the payloads the walk
// hands out (a window's view lasts only until its next one); the others are left for the caller.
class BlockCollector final : public ChainVisitor {
 public:
  explicit BlockCollector(std::uint8_t* out = nullptr) : out_(out) {}
  bool block(const ChainBlock& block) override {
    blocks.push_back(block);
    if (out_ != nullptr) {
      if (block.payload != nullptr) std::memcpy(out_ + filled_, block.payload, block.payload_size);
      filled_ += block.payload_size;
    }
    return true;
  }
  std::vector<ChainBlock> blocks;

 private:
  std::uint8_t* out_;
  std::size_t filled_ = 0;
};

}  // namespace

std::expected<void, WriteError> ArchiveEditor::State::load(bool read_directory) {
  directory_unread = false;
  database.reset();
  tree = {};
  node_blocks.clear();
  node_extents.clear();
  file_chains.clear();
  file_spans.clear();
  lazy = false;
  staged.clear();
  superseded.clear();
  rebuilt = false;

  auto opened = DatDatabase::open(
      path, OpenOptions{.memory_map = options.memory_map, .load_directory = false});
  if (!opened) return read_failure("cannot read the header", opened.error());
  database.emplace(std::move(*opened));
  header = database->header();
  file_length = database->archive_size();
  if (header.block_size <= kNextBlockWordSize) {
    return unusable(fmt::format("block_size {} leaves no payload in a block", header.block_size));
  }
  if (file_length < header.file_size) {
    return unusable(fmt::format("the file has {} bytes but its header's file_size says {}",
                                file_length, header.file_size));
  }
  if (!read_directory) {
    directory_unread = true;
    return {};
  }
  return load_directory();
}

std::expected<void, WriteError> ArchiveEditor::State::settle() {
  if (!directory_unread) return {};
  directory_unread = false;
  std::expected<void, WriteError> proven;
  try {
    proven = load_directory();
  } catch (const std::bad_alloc&) {
    proven = failure(WriteError::Kind::Io,
                     path_to_utf8(path) + ": out of memory reading the directory again");
  }
  if (!proven) broken = true;
  return proven;
}

// Reads one node's bytes (kNodeSize) and the blocks of its chain.
std::expected<void, WriteError> ArchiveEditor::State::read_node(std::uint32_t offset, Bytes& node,
                                                                std::vector<ChainBlock>& blocks,
                                                                ReadWindow& window, bool windowed) {
  BlockCollector collector(node.data());
  collector.blocks = std::move(blocks);
  collector.blocks.clear();
  auto walked = options.memory_map && !windowed
                    ? database->walk_chain(offset, kNodeSize, collector)
                    : database->walk_chain(offset, kNodeSize, collector, window);
  blocks = std::move(collector.blocks);
  if (!walked) {
    return read_failure(fmt::format("cannot read directory node {}", hex(offset)), walked.error());
  }
  std::size_t filled = 0;
  for (const ChainBlock& block : blocks) {
    if (block.payload == nullptr) {
      if (auto read = database->read_bytes(block.payload_offset,
                                           std::span(node.data() + filled, block.payload_size));
          !read) {
        return read_failure(fmt::format("cannot read directory node {}", hex(offset)),
                            read.error());
      }
    }
    filled += block.payload_size;
  }
  return {};
}

namespace {

// The window through which the editor's open reads every directory node once: large enough that
// the nodes of a level of a large archive's directory, close together, take one read per 30 or
// so; small enough to come from the heap and be reused level after level (a window of 256 KiB
// was fresh pages every level, a fault each, and read 22 MB for the bench archive's 7 MB).
constexpr std::size_t kProofWindowBytes = std::size_t{64} << 10;
// What one read of a node takes where the nodes lie far apart: a node and the block after it.
constexpr std::size_t kSparseNodeReadBytes = 4096;

// A node's entry count, child offsets (the branches the reader visits: up to one past its
// entries, none for a leaf) and id of each entry, straight from its bytes.
std::uint32_t entry_count(const Bytes& node) {
  return coding::load_u32(node.data() + kEntryCountOffset);
}
const std::uint8_t* entry_fields(const Bytes& node, std::uint32_t slot) {
  return node.data() + kEntriesOffset + slot * kEntrySize;
}
DatFileEntry entry_at(const Bytes& node, std::uint32_t slot) {
  const std::uint8_t* fields = entry_fields(node, slot);
  DatFileEntry entry;
  entry.bit_flags = coding::load_u32(fields + entry_field::kBitFlags);
  entry.id = coding::load_u32(fields + entry_field::kId);
  entry.offset = coding::load_u32(fields + entry_field::kOffset);
  entry.size = coding::load_u32(fields + entry_field::kSize);
  entry.timestamp = coding::load_u32(fields + entry_field::kTimestamp);
  entry.version = coding::load_u32(fields + entry_field::kVersion);
  return entry;
}
void children_of(const Bytes& node, std::uint32_t count, std::vector<std::uint32_t>& children) {
  children.clear();
  if (coding::load_u32(node.data() + kBranchesOffset) == 0) return;  // a leaf
  const std::uint32_t last_child = std::min(count, kMaxBranches - 1);
  for (std::uint32_t index = 0; index <= last_child; ++index) {
    const std::uint32_t child = coding::load_u32(node.data() + kBranchesOffset + 4 * index);
    if (child != 0) children.push_back(child);
  }
}

}  // namespace

// Makes sure the directory is a B-tree in id order that the editor can change node by node, and
// reads only its root: each node's bytes are read once, checked (the same checks as
// load_whole_directory makes) and let go, and no entry is kept. A directory that is not such a
// tree is loaded whole, to be laid out anew. The tree then reads the nodes an edit reaches again,
// as it reaches them (lazy_node).
//
// The nodes are taken a level at a time, each level in order of offset, through one window of
// positioned reads: the directory of a large archive is megabytes of nodes, mostly close
// together, and a forward pass over them costs a few large reads, where the mapping costs a page
// fault (and TLB misses) for every few pages of it, most of an edit's time. A node's bounds come
// from its parent, a level above, so the order within a level changes no check; only which of
// two damages is named first.
std::expected<void, WriteError> ArchiveEditor::State::load_directory() {
  if (header.root_offset == 0) {
    tree.load({});
    return {};
  }
  struct Pending {
    std::uint32_t offset;
    std::optional<std::uint32_t> above;  // every id must be greater
    std::optional<std::uint32_t> below;  // and less
  };
  std::vector<Pending> level{{header.root_offset, std::nullopt, std::nullopt}};
  std::vector<Pending> next;
  std::vector<std::uint32_t> visited;  // sorted: every node of the levels above
  std::vector<std::uint32_t> here;
  Bytes node(kNodeSize);
  std::vector<ChainBlock> blocks;
  std::vector<std::uint32_t> children;
  std::size_t entries = 0;
  for (std::size_t depth = 1; !level.empty(); ++depth) {
    std::sort(level.begin(), level.end(),
              [](const Pending& a, const Pending& b) { return a.offset < b.offset; });
    // No node twice: within the level (neighbours once sorted), nor one of a level above (a
    // loop). Checked before any of the level is read, so a tree that reaches one node from
    // many parents stops here and does not multiply.
    here.clear();
    for (const Pending& at : level) {
      if ((!here.empty() && here.back() == at.offset) ||
          std::binary_search(visited.begin(), visited.end(), at.offset)) {
        return unusable(fmt::format("directory node {} is reached twice", hex(at.offset)));
      }
      here.push_back(at.offset);
    }
    const std::size_t middle = visited.size();
    visited.insert(visited.end(), here.begin(), here.end());
    std::inplace_merge(visited.begin(), visited.begin() + static_cast<std::ptrdiff_t>(middle),
                       visited.end());
    next.clear();
    // A window of its own for each level: one only moves forward, and a level starts again
    // from its lowest node (an edit writes the root, and the path to each change, at the end).
    // A level whose nodes lie far apart (the upper levels) reads each node alone.
    const std::uint64_t spread = level.back().offset - level.front().offset;
    const bool sparse = spread / level.size() >= kProofWindowBytes / 4;
    ReadWindow window(*database, sparse ? kSparseNodeReadBytes : kProofWindowBytes);
    for (const Pending& at : level) {
      if (auto read = read_node(at.offset, node, blocks, window, true); !read) return read;
      for (const ChainBlock& block : blocks) {
        node_blocks.push_back(block.offset);
        node_extents.emplace_back(
            block.offset,
            std::max<std::uint64_t>(std::uint64_t{block.offset} + block_size(),
                                    std::uint64_t{block.payload_offset} + block.payload_size));
        if (block.offset >= header.file_size) {
          return unusable(
              fmt::format("directory node {} has a block at {:#x}, past the header's file_size {}",
                          hex(at.offset), block.offset, header.file_size));
        }
      }
      const std::uint32_t count = entry_count(node);
      if (count > kMaxEntries) {
        return unusable(
            fmt::format("directory node {} lists {} entries, more than the {} a node holds",
                        hex(at.offset), count, kMaxEntries));
      }
      bool searchable = depth <= detail::DirectoryTree::kMaxDepth;
      FileSpan span{at.offset, UINT32_MAX, 0};
      for (std::uint32_t slot = 0; slot < count; ++slot) {
        const std::uint8_t* fields = entry_fields(node, slot);
        const std::uint32_t id = coding::load_u32(fields + entry_field::kId);
        const std::uint32_t offset = coding::load_u32(fields + entry_field::kOffset);
        if (coding::load_u32(fields + entry_field::kSize) != 0) {
          if (offset >= header.file_size) {
            return unusable(fmt::format("file {} starts at {:#x}, past the header's file_size {}",
                                        hex(id), offset, header.file_size));
          }
          span.lowest = std::min(span.lowest, offset);
          span.highest = std::max(span.highest, offset);
        }
        searchable =
            searchable && (!at.above || id > *at.above) && (!at.below || id < *at.below) &&
            (slot == 0 || id > coding::load_u32(entry_fields(node, slot - 1) + entry_field::kId));
      }
      entries += count;
      if (span.lowest <= span.highest) file_spans.push_back(span);
      children_of(node, count, children);
      const bool leaf = coding::load_u32(node.data() + kBranchesOffset) == 0;
      if (leaf) {
        searchable = searchable && (count > 0 || at.offset == header.root_offset);
      } else {
        searchable = searchable && count > 0 && children.size() == count + 1;
      }
      // Not a tree the editor changes node by node: the whole directory is loaded (and checked
      // again from the start, in the reader's order, which reports any damage the same way).
      if (!searchable) return load_whole_directory();
      for (std::size_t c = 0; c < children.size(); ++c) {
        const auto id_at = [&](std::size_t slot) {
          return coding::load_u32(entry_fields(node, static_cast<std::uint32_t>(slot)) +
                                  entry_field::kId);
        };
        next.push_back({children[c], c == 0 ? at.above : std::optional(id_at(c - 1)),
                        c == count ? at.below : std::optional(id_at(c))});
      }
    }
    level.swap(next);
  }
  std::sort(node_blocks.begin(), node_blocks.end());
  lazy = true;
  tree.start_lazy(header.root_offset, entries,
                  [this](std::uint32_t offset) { return lazy_node(offset); });
  return {};
}

// A node of a directory load_directory made sure of, read again as the tree reaches it.
std::optional<detail::DirectoryTree::LoadedNode> ArchiveEditor::State::lazy_node(
    std::uint32_t offset) {
  ReadWindow window(*database);
  Bytes node(kNodeSize);
  std::vector<ChainBlock> blocks;
  if (!read_node(offset, node, blocks, window)) {
    broken = true;  // the tree holds the node as empty: nothing may be written from it
    return std::nullopt;
  }
  detail::DirectoryTree::LoadedNode at;
  at.chain.offset = offset;
  for (const ChainBlock& block : blocks) at.chain.blocks.push_back(block.offset);
  const ChainBlock& last = blocks.back();
  at.chain.long_last_block = last.next == 0 && last.payload_size > payload_of(block_size());
  const std::uint32_t count = entry_count(node);
  for (std::uint32_t slot = 0; slot < count; ++slot) at.entries.push_back(entry_at(node, slot));
  children_of(node, count, at.children);
  at.leaf = at.children.empty();
  return at;
}

std::expected<void, WriteError> ArchiveEditor::State::for_each_file(
    const std::function<void(std::uint32_t, std::uint32_t)>& visit,
    const std::unordered_map<std::uint32_t, std::size_t>* near) {
  if (!lazy) {
    for (const auto& [offset, size] : file_chains) visit(offset, size);
    return {};
  }
  // Many offsets: every node is read anyway.
  if (near != nullptr && near->size() > 64) near = nullptr;
  ReadWindow window(*database);
  Bytes node(kNodeSize);
  std::vector<ChainBlock> blocks;
  for (const FileSpan& span : file_spans) {
    if (near != nullptr && std::none_of(near->begin(), near->end(), [&](const auto& wanted) {
          return span.lowest <= wanted.first && wanted.first <= span.highest;
        })) {
      continue;
    }
    if (auto read = read_node(span.node, node, blocks, window); !read) return read;
    const std::uint32_t count = entry_count(node);
    for (std::uint32_t slot = 0; slot < count; ++slot) {
      const std::uint8_t* fields = entry_fields(node, slot);
      const std::uint32_t size = coding::load_u32(fields + entry_field::kSize);
      if (size != 0) visit(coding::load_u32(fields + entry_field::kOffset), size);
    }
  }
  return {};
}

// Reads every node in the reader's order with the blocks of its chain and every entry.
std::expected<void, WriteError> ArchiveEditor::State::load_whole_directory() {
  node_blocks.clear();
  node_extents.clear();
  std::vector<detail::DirectoryTree::LoadedNode> loaded;
  if (header.root_offset == 0) {
    tree.load({});
    return {};
  }
  const std::size_t window_bytes =
      std::clamp<std::size_t>(2 * std::size_t{block_size()}, 2048, 8192);
  ReadWindow window(*database, window_bytes, window_bytes);
  std::vector<std::uint32_t> pending{header.root_offset};
  std::unordered_set<std::uint32_t> visited;
  Bytes node(kNodeSize);
  const std::uint32_t payload = payload_of(block_size());
  while (!pending.empty()) {
    const std::uint32_t offset = pending.back();
    pending.pop_back();
    if (!visited.insert(offset).second) {
      return unusable(fmt::format("directory node {} is reached twice", hex(offset)));
    }
    BlockCollector collector(node.data());
    // Through the mapping a node is a copy of its payloads; through the window, one or two
    // positioned reads, which cost more than the copy here (thousands of nodes in a large
    // archive, each a system call).
    auto walked = options.memory_map ? database->walk_chain(offset, kNodeSize, collector)
                                     : database->walk_chain(offset, kNodeSize, collector, window);
    if (!walked) {
      return read_failure(fmt::format("cannot read directory node {}", hex(offset)),
                          walked.error());
    }
    detail::DirectoryTree::LoadedNode& at = loaded.emplace_back();
    at.chain.offset = offset;
    std::size_t filled = 0;
    for (const ChainBlock& block : collector.blocks) {
      at.chain.blocks.push_back(block.offset);
      node_blocks.push_back(block.offset);
      node_extents.emplace_back(
          block.offset,
          std::max<std::uint64_t>(std::uint64_t{block.offset} + block_size(),
                                  std::uint64_t{block.payload_offset} + block.payload_size));
      if (block.payload != nullptr) {
        // Copied during the walk.
      } else if (auto read = database->read_bytes(
                     block.payload_offset, std::span(node.data() + filled, block.payload_size));
                 !read) {
        return read_failure(fmt::format("cannot read directory node {}", hex(offset)),
                            read.error());
      }
      filled += block.payload_size;
      if (block.offset >= header.file_size) {
        return unusable(
            fmt::format("directory node {} has a block at {:#x}, past the header's file_size {}",
                        hex(offset), block.offset, header.file_size));
      }
    }
    const ChainBlock& last = collector.blocks.back();
    at.chain.long_last_block = last.next == 0 && last.payload_size > payload;

    const std::uint32_t count = entry_count(node);
    if (count > kMaxEntries) {
      return unusable(
          fmt::format("directory node {} lists {} entries, more than the {} a node holds",
                      hex(offset), count, kMaxEntries));
    }
    for (std::uint32_t slot = 0; slot < count; ++slot) {
      const DatFileEntry entry = entry_at(node, slot);
      if (entry.size != 0) {
        if (entry.offset >= header.file_size) {
          return unusable(fmt::format("file {} starts at {:#x}, past the header's file_size {}",
                                      hex(entry.id), entry.offset, header.file_size));
        }
        file_chains.emplace_back(entry.offset, entry.size);
      }
      at.entries.push_back(entry);
    }
    at.leaf = coding::load_u32(node.data() + kBranchesOffset) == 0;
    if (!at.leaf) {
      const std::uint32_t last_child = std::min(count, kMaxBranches - 1);
      for (std::uint32_t index = 0; index <= last_child; ++index) {
        const std::uint32_t child = coding::load_u32(node.data() + kBranchesOffset + 4 * index);
        if (child != 0) at.children.push_back(child);
      }
      // Visited in the reader's order: the lowest branch first.
      for (auto child = at.children.rbegin(); child != at.children.rend(); ++child) {
        pending.push_back(*child);
      }
    }
  }
  std::sort(node_blocks.begin(), node_blocks.end());
  if (tree.load(std::move(loaded))) return {};

  // Not a B-tree in id order: every entry goes into a tree laid out anew, which the first commit
  // writes (the entry the reader's map keeps wins nothing here: an id listed twice is refused).
  std::vector<DatFileEntry> entries;
  for (const auto& node : tree.nodes()) {
    entries.insert(entries.end(), node.entries.begin(), node.entries.end());
  }
  std::sort(entries.begin(), entries.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].id == entries[i - 1].id) {
      return unusable(fmt::format("id {} is listed twice in the directory", hex(entries[i].id)));
    }
  }
  tree.rebuild(std::move(entries));
  rebuilt = true;
  return {};
}

namespace {

// Whether an edit that needs `needed` new blocks takes them from a free list of `listed` blocks
// (that walks cleanly), which first costs the proof that no file's chain holds one of them: a
// walk of every chain, about a read of the archive. It pays when the archive is small (the walk
// is cheap), when the list holds more than a 32nd of the archive (space worth having back), or
// when the edit would take more than a 64th of the archive from it. Otherwise the edit appends.
bool reuse_pays(const EditOptions& options, std::uint64_t file_size, std::uint32_t block_size,
                std::uint64_t listed, std::uint64_t needed) {
  if (file_size <= options.reuse_free_blocks_up_to) return true;
  const std::uint64_t list_bytes = listed * block_size;
  const std::uint64_t taken_bytes = std::min(listed, needed) * block_size;
  return list_bytes > file_size / kFreeListShare || taken_bytes > file_size / kTakenShare;
}

// Whether [begin, end) meets a block of `sorted` (block starts, each `block_size` long).
bool meets_block(const std::vector<std::uint32_t>& sorted, std::uint32_t block_size,
                 std::uint64_t begin, std::uint64_t end) {
  // The first block that ends after `begin`.
  const std::uint64_t from = begin >= block_size ? begin - block_size + 1 : 0;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), from,
                             [](std::uint32_t block, std::uint64_t at) { return block < at; });
  return it != sorted.end() && *it < end;
}

// Stops a chain walk at the first block that meets a free block.
class FreeBlockWatch final : public ChainVisitor {
 public:
  FreeBlockWatch(const std::vector<std::uint32_t>& free_sorted, std::uint32_t block_size)
      : free_(free_sorted), block_size_(block_size) {}
  bool block(const ChainBlock& block) override {
    const std::uint64_t end =
        std::max<std::uint64_t>(std::uint64_t{block.offset} + block_size_,
                                std::uint64_t{block.payload_offset} + block.payload_size);
    met = met || meets_block(free_, block_size_, block.offset, end);
    return !met;
  }
  bool met = false;

 private:
  const std::vector<std::uint32_t>& free_;
  std::uint32_t block_size_;
};

}  // namespace

// The free list's blocks in list order, when the list walks cleanly by itself: exactly
// free_count blocks from free_head to free_tail, none twice, each whole inside file_size past the
// header, and none meeting a directory node's block. The header keeps these words without the
// format reading them, and an archive from elsewhere may follow other rules for them: any other
// list is nullopt, left exactly as it is. Costs a walk of the list's next-block words.
std::expected<std::optional<std::vector<std::uint32_t>>, WriteError>
ArchiveEditor::State::free_list_walk() {
  using List = std::optional<std::vector<std::uint32_t>>;
  const std::uint32_t count = header.free_count;
  if (count == 0) {
    if (header.free_head == 0 && header.free_tail == 0) return List(std::vector<std::uint32_t>{});
    return List();
  }
  const std::uint32_t size = block_size();
  if (header.free_head == 0 || count > header.file_size / size) return List();
  std::vector<std::uint32_t> blocks;
  blocks.reserve(count);
  std::uint32_t at = header.free_head;
  for (std::uint32_t index = 0; index < count; ++index) {
    if (at < kHeaderEnd || std::uint64_t{at} + size > header.file_size) return List();
    blocks.push_back(at);
    if (index + 1 == count) break;
    std::uint8_t word[4];
    if (auto read = database->read_bytes(at, word); !read) {
      return read_failure("cannot read the free list", read.error());
    }
    at = coding::load_u32(word);
    if (at == 0) return List();
  }
  if (at != header.free_tail) return List();
  std::vector<std::uint32_t> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] - sorted[i - 1] < size) return List();  // a loop, or blocks that overlap
  }
  for (const auto& [begin, end] : node_extents) {
    if (meets_block(sorted, size, begin, end)) return List();
  }
  return List(std::move(blocks));
}

// Whether no file's chain meets a block of `list` (a list that walks cleanly): the proof an edit
// needs before it takes a free block. Costs a walk of every chain's next-block words (no payload
// is read), which touches about every page of the archive.
std::expected<bool, WriteError> ArchiveEditor::State::no_chain_meets(
    const std::vector<std::uint32_t>& list) {
  std::vector<std::uint32_t> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chains;
  if (auto listed = for_each_file(
          [&](std::uint32_t offset, std::uint32_t size) { chains.emplace_back(offset, size); });
      !listed) {
    return std::unexpected(listed.error());
  }
  std::sort(chains.begin(), chains.end());
  chains.erase(std::unique(chains.begin(), chains.end()), chains.end());
  ReadWindow window(*database);
  for (const auto& [offset, bytes] : chains) {
    FreeBlockWatch watch(sorted, block_size());
    // A chain that cannot be walked is damage for verify to name; its blocks up to there count.
    (void)database->walk_chain(offset, bytes, watch, window, false);
    if (watch.met) return false;
  }
  return true;
}

std::expected<ArchiveEditor, WriteError> ArchiveEditor::open(const std::filesystem::path& path,
                                                             const EditOptions& options) {
  return open_with(path, nullptr, options);
}

std::expected<ArchiveEditor, WriteError> ArchiveEditor::open(const std::filesystem::path& path,
                                                             EditTarget& target,
                                                             const EditOptions& options) {
  return open_with(path, &target, options);
}

std::expected<ArchiveEditor, WriteError> ArchiveEditor::open_with(const std::filesystem::path& path,
                                                                  EditTarget* target,
                                                                  const EditOptions& options) {
  ArchiveEditor editor;
  editor.state_ = std::make_unique<State>();
  State& state = *editor.state_;
  state.path = path;
  state.options = options;
  // An archive renamed over while we waited for its lock (a repack) is opened again: the lock
  // must be on the file the name stands for.
  for (int attempt = 0;; ++attempt) {
    auto handle = platform::open_for_edit(path);
    if (!handle) {
      const IoError& error = handle.error();
      std::string why = error.text();
      if (error.os_code() == ELOOP) why = "it is a symbolic link (not followed)";
      if (error.os_code() == EINVAL) why = "it is not a regular file";
      return failure(WriteError::Kind::Io,
                     fmt::format("cannot open {} for writing: {}", path_to_utf8(path), why),
                     DatError(DatError::PathError{path, error}));
    }
    state.handle = *handle;
    auto locked = ArchiveLock::acquire(state.handle, LockMode::Exclusive, options.lock);
    if (!locked) {
      WriteError error = std::move(locked.error());
      error.message = path_to_utf8(path) + ": " + error.message;
      return std::unexpected(std::move(error));
    }
    state.lock.emplace(std::move(*locked));
    auto named = platform::identity(path);
    auto held = platform::identity(state.handle);
    if (named && held && *named == *held) break;
    state.lock.reset();
    platform::close(std::exchange(state.handle, platform::kNoHandle));
    if (attempt == 5) {
      return failure(
          WriteError::Kind::Io,
          fmt::format("{}: the file keeps being replaced while it is opened", path_to_utf8(path)));
    }
  }
  if (target != nullptr) {
    state.target = target;
  } else {
    state.own_target.emplace(state.handle);
    state.target = &*state.own_target;
  }
  if (auto loaded = state.load(); !loaded) return std::unexpected(loaded.error());
  return editor;
}

ArchiveEditor::ArchiveEditor(ArchiveEditor&&) noexcept = default;
ArchiveEditor& ArchiveEditor::operator=(ArchiveEditor&&) noexcept = default;
ArchiveEditor::~ArchiveEditor() = default;

const std::filesystem::path& ArchiveEditor::path() const noexcept { return state_->path; }
const DatHeader& ArchiveEditor::header() const noexcept { return state_->header; }
const DatDatabase& ArchiveEditor::database() const noexcept { return *state_->database; }
std::size_t ArchiveEditor::size() const noexcept {
  (void)state_->settle();
  return state_->tree.size();
}
bool ArchiveEditor::contains(std::uint32_t id) const {
  (void)state_->settle();
  return state_->tree.find(id) != nullptr;
}

std::optional<DatFileEntry> ArchiveEditor::find(std::uint32_t id) const {
  (void)state_->settle();
  const DatFileEntry* entry = state_->tree.find(id);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

std::vector<std::uint32_t> ArchiveEditor::ids() const {
  (void)state_->settle();
  std::vector<std::uint32_t> ids;
  ids.reserve(state_->tree.size());
  state_->tree.for_each([&ids](const DatFileEntry& entry) { ids.push_back(entry.id); });
  return ids;
}

std::expected<Bytes, DatError> ArchiveEditor::get_file(std::uint32_t id,
                                                       const ReadOptions& options) const {
  (void)state_->settle();
  const DatFileEntry* entry = state_->tree.find(id);
  if (entry == nullptr) return std::unexpected(DatError::NotFound{id});
  Bytes stored;
  if (auto staged = state_->staged.find(id); staged != state_->staged.end()) {
    stored = staged->second;
  } else {
    auto read = state_->database->read_file_data(entry->offset, entry->size, options);
    if (!read) return std::unexpected(std::move(read.error()));
    stored = std::move(*read);
  }
  if (!entry->compressed()) return stored;
  return options.checked ? utils::decompress_lrs_checked(stored) : utils::decompress_lrs(stored);
}

std::expected<void, WriteError> ArchiveEditor::put(std::uint32_t id, ByteView content,
                                                   const PutOptions& options) {
  if (content.size() > UINT32_MAX) {
    return failure(
        WriteError::Kind::TooLarge,
        fmt::format("file {} has {} bytes; a file holds at most 4 GiB", hex(id), content.size()));
  }
  if (auto settled = state_->settle(); !settled) return settled;
  const DatFileEntry* existing = state_->tree.find(id);
  DatFileEntry entry;
  entry.id = id;
  entry.bit_flags = options.flags.value_or(existing ? existing->bit_flags : 0) & ~kCompressedFlag;
  entry.timestamp = options.timestamp.value_or(existing ? existing->timestamp : 0);
  entry.version = options.version.value_or(existing ? existing->version : 0);
  if (options.compress) {
    if (auto packed = smaller_compressed(content)) {
      entry.bit_flags |= kCompressedFlag;
      return put_stored(entry, std::move(*packed));
    }
  }
  return put_stored(entry, Bytes(content.begin(), content.end()));
}

std::expected<void, WriteError> ArchiveEditor::put_stored(const DatFileEntry& words, Bytes stored) {
  if (stored.size() > UINT32_MAX) {
    return failure(WriteError::Kind::TooLarge,
                   fmt::format("file {} has {} bytes; a file holds at most 4 GiB", hex(words.id),
                               stored.size()));
  }
  State& state = *state_;
  if (auto settled = state.settle(); !settled) return settled;
  DatFileEntry entry = words;
  entry.offset = 0;
  entry.size = static_cast<std::uint32_t>(stored.size());
  const auto replaced = state.tree.put(entry);
  if (replaced && !state.staged.contains(entry.id)) state.superseded.push_back(*replaced);
  state.staged[entry.id] = std::move(stored);
  return {};
}

bool ArchiveEditor::remove(std::uint32_t id) {
  State& state = *state_;
  (void)state.settle();
  const auto removed = state.tree.remove(id);
  if (!removed) return false;
  if (state.staged.erase(id) == 0) state.superseded.push_back(*removed);
  return true;
}

bool ArchiveEditor::has_changes() const noexcept {
  return !state_->staged.empty() || !state_->superseded.empty();
}

void ArchiveEditor::discard_changes() {
  if (!has_changes()) return;
  if (!state_->load()) state_->broken = true;
}

std::expected<EditSummary, WriteError> ArchiveEditor::commit() {
  State& state = *state_;
  if (state.broken) {
    return failure(WriteError::Kind::Io, path_to_utf8(state.path) +
                                             ": an earlier failure ended this edit; open it again");
  }
  EditSummary summary;
  summary.file_size = state.header.file_size;
  if (!has_changes()) return summary;
  // (Changes were staged through the directory, which settled it.)
  auto done = commit_changes(summary);
  if (!done) {
    state.broken = true;
    return std::unexpected(done.error());
  }
  return summary;
}

std::expected<void, WriteError> ArchiveEditor::commit_changes(EditSummary& summary) {
  State& state = *state_;
  const DatHeader& old = state.header;
  const std::uint32_t block_size = old.block_size;
  const std::uint64_t file_size = old.file_size;
  const std::string shown = path_to_utf8(state.path);

  // New blocks past the end go on the block grid (set by the root, else the free list, else the
  // usual first block), from file_size on: a tail an interrupted edit left past it is reused.
  const std::uint32_t grid_at = old.root_offset != 0 ? old.root_offset
                                : old.free_head != 0 ? old.free_head
                                                     : kFirstBlockOffset;
  const std::uint64_t grid = grid_at % block_size;
  std::uint64_t append_start = std::max<std::uint64_t>(file_size, kHeaderEnd);
  append_start += (grid + block_size - append_start % block_size) % block_size;
  WritePlan plan(block_size, append_start);

  // The directory nodes that change (only marked here; written below, after the files).
  state.tree.ensure_root();
  const std::vector<std::size_t> dirty = state.tree.dirty_nodes();
  std::uint64_t needed = dirty.size() * blocks_for(kNodeSize, block_size);
  for (const auto& [id, stored] : state.staged) needed += blocks_for(stored.size(), block_size);

  // ---- the free list: used when it walks cleanly, else left exactly as it is. Its blocks are
  // taken (reuse) only when that pays for the proof that no file's chain holds one (see
  // writer.hpp); otherwise every new block is appended and the freed ones go before its head.
  auto list = state.free_list_walk();
  if (!list) return std::unexpected(list.error());
  bool list_trusted = list->has_value();
  std::vector<std::uint32_t> old_list =
      list_trusted ? std::move(**list) : std::vector<std::uint32_t>{};
  bool reuse = list_trusted && !old_list.empty() &&
               reuse_pays(state.options, file_size, block_size, old_list.size(), needed);
  if (reuse) {
    auto proved = state.no_chain_meets(old_list);
    if (!proved) return std::unexpected(proved.error());
    if (!*proved) {
      reuse = list_trusted = false;
      old_list.clear();
    }
  }
  summary.free_list_kept = !list_trusted;
  // The blocks taken from, in list order: the whole list when reusing, else none.
  std::vector<std::uint32_t> free_blocks;
  if (reuse) free_blocks = old_list;
  std::uint64_t appended_end = append_start;
  std::size_t free_taken = 0;              // blocks of free_blocks taken, from the head
  std::unordered_set<std::uint32_t> used;  // blocks taken or freed by this edit, and the list's
  used.insert(old_list.begin(), old_list.end());
  auto take = [&](std::uint64_t count) -> std::vector<TakenBlock> {
    std::vector<TakenBlock> blocks;
    blocks.reserve(static_cast<std::size_t>(count));
    while (blocks.size() < count && free_taken < free_blocks.size()) {
      TakenBlock block{free_blocks[free_taken], false, std::nullopt};
      // The link the list holds, which the chain keeps (the tail's own word is not the list's).
      if (++free_taken < free_blocks.size()) block.list_next = free_blocks[free_taken];
      blocks.push_back(block);
      ++summary.blocks_reused;
    }
    while (blocks.size() < count) {
      blocks.push_back(
          TakenBlock{static_cast<std::uint32_t>(std::min<std::uint64_t>(appended_end, UINT32_MAX)),
                     true, std::nullopt});
      appended_end += block_size;
      ++summary.blocks_appended;
    }
    return blocks;
  };
  auto check_size = [&]() -> std::expected<void, WriteError> {
    if (appended_end > kMaxArchiveSize) {
      return failure(WriteError::Kind::TooLarge,
                     fmt::format("{}: the edit would make the archive pass 4 GiB ({} bytes), the "
                                 "most 32-bit offsets can reach",
                                 shown, appended_end));
    }
    return {};
  };

  // ---- the files put, in id order
  for (const auto& [id, stored] : state.staged) {
    DatFileEntry* entry = state.tree.find(id);
    const std::vector<TakenBlock> blocks = take(blocks_for(stored.size(), block_size));
    if (auto fits = check_size(); !fits) return fits;
    entry->offset = blocks.empty() ? 0 : blocks.front().offset;
    plan.add_chain(blocks, stored);
  }
  // A file put whose id was there before replaced it; one that is not put any more was removed.
  for (const DatFileEntry& gone : state.superseded) {
    ++(state.staged.contains(gone.id) ? summary.replaced : summary.removed);
  }
  summary.added = state.staged.size() - summary.replaced;

  // ---- the directory nodes that change, children first
  auto& nodes = state.tree.nodes();
  std::vector<std::vector<TakenBlock>> node_blocks;
  for (std::size_t n : dirty) {
    std::vector<TakenBlock> blocks = take(blocks_for(kNodeSize, block_size));
    nodes[n].new_offset = blocks.front().offset;
    node_blocks.push_back(std::move(blocks));
  }
  if (auto fits = check_size(); !fits) return fits;
  for (std::size_t i = 0; i < dirty.size(); ++i) {
    const detail::DirectoryTree::Node& node = nodes[dirty[i]];
    std::vector<std::uint32_t> branches;
    for (std::size_t child : node.children) {
      branches.push_back(nodes[child].dirty ? nodes[child].new_offset : nodes[child].old.offset);
    }
    const Bytes bytes =
        encode_node(branches, static_cast<std::uint32_t>(node.entries.size()), node.entries);
    plan.add_chain(node_blocks[i], bytes);
  }
  summary.nodes_written = dirty.size();
  summary.directory_rewritten = state.rebuilt;

  // ---- the chains freed: replaced and removed files, replaced and dropped nodes
  std::vector<std::vector<std::uint32_t>> freed;
  const std::uint32_t payload = payload_of(block_size);
  // A chain joins the free list only when the old archive reads it the same with its last
  // next-block word changed, and when every block is its own.
  auto free_chain = [&](std::vector<std::uint32_t> blocks, bool long_last) {
    const std::uint64_t bytes = blocks.size() * std::uint64_t{block_size};
    // A list that is not ours to change gets nothing added: what is freed is lost space.
    bool whole = list_trusted && !long_last && !blocks.empty();
    for (std::uint32_t block : blocks) {
      whole = whole && block >= kHeaderEnd && std::uint64_t{block} + block_size <= file_size;
    }
    if (whole) {
      for (std::size_t i = 0; i < blocks.size() && whole; ++i) {
        if (!used.insert(blocks[i]).second) {
          // Held twice: leave the chain (and undo what it claimed).
          for (std::size_t j = 0; j < i; ++j) used.erase(blocks[j]);
          whole = false;
        }
      }
    }
    if (!whole) {
      summary.lost_bytes += bytes;
      return;
    }
    summary.blocks_freed += blocks.size();
    freed.push_back(std::move(blocks));
  };
  // How many files of the old archive start where each replaced or removed one does: a chain
  // another entry starts at too is still in use.
  std::unordered_map<std::uint32_t, std::size_t> starting_at;
  for (const DatFileEntry& gone : state.superseded) {
    if (gone.size != 0) starting_at[gone.offset] = 0;
  }
  if (!starting_at.empty()) {
    if (auto counted = state.for_each_file(
            [&](std::uint32_t offset, std::uint32_t) {
              if (auto found = starting_at.find(offset); found != starting_at.end())
                ++found->second;
            },
            &starting_at);
        !counted) {
      return std::unexpected(counted.error());
    }
  }
  for (const DatFileEntry& gone : state.superseded) {
    if (gone.size == 0) continue;
    if (starting_at[gone.offset] > 1) continue;
    BlockCollector collector;
    // A chain that cannot be walked is damage for verify to name; it is left as it is.
    if (!state.database->walk_chain(gone.offset, gone.size, collector)) continue;
    std::vector<std::uint32_t> blocks;
    for (const ChainBlock& block : collector.blocks) {
      blocks.push_back(block.offset);
      if (state.is_node_block(block.offset)) blocks.clear();
    }
    const ChainBlock& last = collector.blocks.back();
    free_chain(std::move(blocks), last.next == 0 && last.payload_size > payload);
  }
  for (const detail::OldChain* chain : state.tree.retired_chains()) {
    free_chain(chain->blocks, chain->long_last_block);
  }

  // ---- the new free list (an untrusted list keeps its three words exactly as they were)
  DatHeader updated = old;
  if (list_trusted && !reuse && !old_list.empty()) {
    // The freed chains, then the old list whole: the last freed block leads to the old head, and
    // no block of the old list is written.
    for (std::size_t i = 0; i < freed.size(); ++i) {
      const std::uint32_t next = i + 1 < freed.size() ? freed[i + 1].front() : old.free_head;
      plan.add_word(freed[i].back(), next);
      updated.free_count += static_cast<std::uint32_t>(freed[i].size());
    }
    if (!freed.empty()) updated.free_head = freed.front().front();
  } else if (list_trusted) {
    // What is left of the old list, then the freed chains after it.
    const bool old_left = free_taken < free_blocks.size();
    updated.free_head = old_left ? free_blocks[free_taken] : 0;
    updated.free_tail = old_left ? old.free_tail : 0;
    updated.free_count = static_cast<std::uint32_t>(free_blocks.size() - free_taken);
    for (std::vector<std::uint32_t>& chain : freed) {
      if (updated.free_count == 0) {
        updated.free_head = chain.front();
      } else {
        plan.add_word(updated.free_tail, chain.front());
      }
      updated.free_tail = chain.back();
      updated.free_count += static_cast<std::uint32_t>(chain.size());
    }
  }
  const detail::DirectoryTree::Node& root = nodes[state.tree.root()];
  updated.root_offset = root.dirty ? root.new_offset : root.old.offset;
  const std::uint64_t new_size = summary.blocks_appended > 0 ? appended_end : file_size;
  updated.file_size = static_cast<std::uint32_t>(new_size);
  summary.file_size = new_size;

  // ---- the writes: data, flush, header, flush, cut
  EditTarget& target = *state.target;
  const std::uint64_t length = state.file_length;
  auto undo = [&](std::string what, const IoError& error) -> std::expected<void, WriteError> {
    // Nothing the old header names was touched; a grown file goes back to its length.
    if (new_size > length) (void)target.truncate(length);
    return io_failure(fmt::format("cannot write {} ({}; the archive is unchanged)", shown, what),
                      error);
  };
  if (new_size > length) {
    if (auto reserved = target.reserve(length, new_size - length); !reserved)
      return undo("reserving space", reserved.error());
  }
  for (const auto& [offset, bytes] : plan.joined_pieces()) {
    if (auto written = target.write_at(offset, bytes); !written)
      return undo("writing blocks", written.error());
  }
  if (!plan.appended().empty()) {
    if (auto written = target.write_at(plan.append_start(), plan.appended()); !written)
      return undo("writing blocks", written.error());
  }
  if (auto synced = target.sync(); !synced) return undo("flushing", synced.error());
  // From here the disk may hold either header; both describe a whole archive.
  const auto header_bytes = encode_header(updated);
  if (auto written = target.write_at(kHeaderOffset, header_bytes); !written) {
    return io_failure(fmt::format("cannot write {}'s header (it reads as before the edit, or "
                                  "after it: both whole)",
                                  shown),
                      written.error());
  }
  if (auto synced = target.sync(); !synced) {
    return io_failure(fmt::format("cannot flush {} (it reads as before the edit, or after it: both "
                                  "whole)",
                                  shown),
                      synced.error());
  }
  state.database.reset();
  if (length > new_size) {
    // A tail left: only space. If it cannot be cut, the next edit reuses it.
    (void)target.truncate(new_size);
  }
  if (auto reloaded = state.load(false); !reloaded) return reloaded;
  return {};
}

}  // namespace tarnwick_dat
