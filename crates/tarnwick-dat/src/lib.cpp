// Archive access: opening, the header, the directory tree and block chains.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

#include "huge_pages.hpp"
#include "mapped_copy.hpp"
#include "mapping_guard.hpp"
#include "platform.hpp"

namespace tarnwick_dat {

namespace {

using error::ContextEntry;

// Context entries name this file the way the rest of the project's diagnostics do.
constexpr std::string_view kSourceName = "crates/tarnwick-dat/src/lib";

// The header's fields in file order. `number` is null for the one byte-run field. The line of
// each descriptor is the line its context entry reports, so keep one field per line.
struct HeaderField {
  std::string_view name;
  std::uint32_t line;
  std::uint32_t DatHeader::*number;
};

constexpr std::array kHeaderFields = {
    HeaderField{"magic", __LINE__, &DatHeader::magic},
    HeaderField{"block_size", __LINE__, &DatHeader::block_size},
    HeaderField{"file_size", __LINE__, &DatHeader::file_size},
    HeaderField{"dataset", __LINE__, &DatHeader::dataset},
    HeaderField{"subset", __LINE__, &DatHeader::subset},
    HeaderField{"free_head", __LINE__, &DatHeader::free_head},
    HeaderField{"free_tail", __LINE__, &DatHeader::free_tail},
    HeaderField{"free_count", __LINE__, &DatHeader::free_count},
    HeaderField{"root_offset", __LINE__, &DatHeader::root_offset},
    HeaderField{"new_lru", __LINE__, &DatHeader::new_lru},
    HeaderField{"old_lru", __LINE__, &DatHeader::old_lru},
    HeaderField{"use_lru", __LINE__, &DatHeader::use_lru},
    HeaderField{"master_map_id", __LINE__, &DatHeader::master_map_id},
    HeaderField{"engine_version", __LINE__, &DatHeader::engine_version},
    HeaderField{"game_version", __LINE__, &DatHeader::game_version},
    HeaderField{"version_string", __LINE__, nullptr},
    HeaderField{"version_minor", __LINE__, &DatHeader::version_minor},
};

// A directory entry's fields, in file order, one per line for the same reason.
struct EntryField {
  std::string_view name;
  std::uint32_t line;
  std::uint32_t DatFileEntry::*number;
};

constexpr std::array kEntryFields = {
    EntryField{"bit_flags", __LINE__, &DatFileEntry::bit_flags},
    EntryField{"id", __LINE__, &DatFileEntry::id},
    EntryField{"offset", __LINE__, &DatFileEntry::offset},
    EntryField{"size", __LINE__, &DatFileEntry::size},
    EntryField{"timestamp", __LINE__, &DatFileEntry::timestamp},
    EntryField{"version", __LINE__, &DatFileEntry::version},
};

// Read one word each, in order: field i at 4 * i in the entry.
static_assert(kEntryFields.size() * 4 == kEntrySize && entry_field::kVersion == 5 * 4);

ContextEntry field_context(std::string_view field, std::string_view record, std::uint32_t line) {
  return ContextEntry::for_field(record, field, std::string(kSourceName), line);
}

using coding::load_u32;

// A read of the mapping that met a page the file no longer has.
std::unexpected<DatError> archive_changed() {
  return std::unexpected(DatError(DatError::Io{IoError::archive_changed()}));
}

using platform::Handle;

// Owns an open file until it is handed on.
class OwnedHandle {
 public:
  explicit OwnedHandle(Handle handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { platform::close(handle_); }
  Handle get() const { return handle_; }
  Handle release() { return std::exchange(handle_, platform::kNoHandle); }

 private:
  Handle handle_;
};

// Reads exactly `size` bytes at the current file position, continuing short reads. False at the
// end of the file; the error of a failed read.
std::expected<bool, IoError> read_exact(Handle file, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    auto n = platform::read(file, out, size);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return false;
    out += *n;
    size -= *n;
  }
  return true;
}

// Reads the header at the current position, field by field in file order. On failure the
// position is moved back to `start`.
std::expected<DatHeader, DecodeError> read_header(Handle file, std::uint64_t start) {
  DatHeader header;
  for (const HeaderField& field : kHeaderFields) {
    std::uint8_t buffer[kVersionStringSize];
    const std::size_t width = field.number ? 4 : kVersionStringSize;
    auto complete = read_exact(file, buffer, width);
    if (complete && *complete) {
      if (field.number) {
        header.*field.number = load_u32(buffer);
      } else {
        header.version_string.assign(buffer, buffer + width);
      }
      continue;
    }
    DecodeError error(!complete      ? std::move(complete.error())
                      : field.number ? IoError::unexpected_eof()
                                     : IoError::not_enough_bytes());
    error.add_context(field_context(field.name, "DatHeader", field.line));
    if (auto rewound = platform::seek(file, start); !rewound) {
      error.add_context(ContextEntry{"rewinding after a failure", std::string(kSourceName),
                                     __LINE__, std::move(rewound.error())});
    }
    return std::unexpected(std::move(error));
  }
  return header;
}

// Outcome of a positioned read that may stop short.
struct FillResult {
  std::uint64_t bytes = 0;       // bytes read before the end of the file or the error
  std::optional<IoError> error;  // the failed read's error; none at end of file or complete
};

// Positioned read that continues short reads until `size` bytes are in, the file ends, or a read
// fails.
FillResult fill_at(Handle file, std::uint8_t* out, std::uint64_t size, std::uint64_t offset) {
  FillResult result;
  while (result.bytes < size) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - result.bytes, 1u << 30));
    auto n = platform::read_at(file, out + result.bytes, chunk, offset + result.bytes);
    if (!n) {
      result.error = std::move(n.error());
      return result;
    }
    if (*n == 0) return result;
    result.bytes += *n;
  }
  return result;
}

// One complete positioned read; end of file is the end-of-data error.
std::expected<void, DatError> read_at(Handle file, std::uint8_t* out, std::uint64_t size,
                                      std::uint64_t offset) {
  while (size > 0) {
    // Linux transfers at most about 2 GiB per call, Windows 4 GiB; the loop continues past that.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30));
    auto n = platform::read_at(file, out, chunk, offset);
    if (!n) return std::unexpected(DatError::Io{std::move(n.error())});
    if (*n == 0) return std::unexpected(DatError::Io{IoError::unexpected_eof()});
    out += *n;
    size -= *n;
    offset += *n;
  }
  return {};
}

std::expected<std::uint32_t, DatError> read_word_at(Handle file, std::uint64_t offset) {
  std::uint8_t word[4];
  if (auto read = read_at(file, word, 4, offset); !read) return std::unexpected(read.error());
  return load_u32(word);
}

std::uint64_t random_key() {
  std::random_device device;
  return std::uint64_t{device()} << 32 ^ device();
}

using detail::kMappedCopyLimit;
// How many blocks ahead of the one being copied the mapped path fetches.
constexpr std::uint32_t kPrefetchBlocks = 8;

// How a walk ended: every byte gathered, stopped by the visitor, at a block or payload outside
// the file, or at a read the source could not make.
enum class ChainWalk { Complete, Stopped, Outside, Unreadable };

// The archive's bytes in the mapping, which covers the whole file as it was opened. Only the
// library's own code loads from it, under the guard; payload pointers go to the library's own
// visitors alone (`view_payloads`).
struct MappedSource {
  const std::uint8_t* map;
  std::uint64_t size;
  bool view_payloads = true;

  const std::uint8_t* word(std::uint32_t at) const { return map + at; }
  bool payload(std::uint32_t start, std::uint32_t, const std::uint8_t*& out) const {
    out = view_payloads ? map + start : nullptr;
    return true;
  }
  void prefetch(std::uint64_t at) const {
    if (at < size) __builtin_prefetch(map + at);
  }
};

// The archive's bytes through a ReadWindow; a payload longer than the window, or any payload
// when none is wanted, is handed on as null, for the visitor to read if it needs it.
struct WindowSource {
  ReadWindow& window;
  bool view_payloads;

  const std::uint8_t* word(std::uint32_t at) const { return window.view(at, 4); }
  bool payload(std::uint32_t start, std::uint32_t n, const std::uint8_t*& out) const {
    if (!view_payloads || n > window.capacity()) {
      out = nullptr;
      return true;
    }
    out = window.view(start, n);
    return out != nullptr;
  }
  void prefetch(std::uint64_t) const {}
};

// The chain rules over bytes with no system call per block (the mapping, or a window): each
// block is handed to `on_block` until `size` bytes are gathered, `on_block` returns false, or a
// block lies outside the file's `file_size` bytes. `payload` is not 0, so every block gathers at
// least one byte and the walk ends within `size` blocks. read_mapped and walk_chain both follow
// chains with this, so reading and checking cannot disagree.
template <class Source, class OnBlock>
ChainWalk follow_chain(const Source& source, std::uint64_t file_size, std::uint32_t payload,
                       std::uint32_t offset, std::uint32_t size, OnBlock&& on_block) {
  auto inside = [file_size](std::uint64_t start, std::uint64_t n) {
    return start <= file_size && n <= file_size - start;
  };
  // In the mapping, each block's next word is a load that depends on the one before, and a miss
  // in the cache and the TLB each time. Chains mostly run on into the following blocks, so those
  // are fetched ahead: the first few before the walk starts, then one a fixed distance ahead of
  // each block.
  const std::uint64_t block_size = std::uint64_t{payload} + 4;
  const std::uint64_t ahead = kPrefetchBlocks * block_size;
  const std::uint64_t blocks = (std::uint64_t{size} + payload - 1) / payload;
  for (std::uint64_t i = 1; i < std::min<std::uint64_t>(blocks, kPrefetchBlocks); ++i) {
    source.prefetch(offset + i * block_size);
  }
  std::uint32_t position = offset;
  std::uint32_t remaining = size;
  for (;;) {
    if (!inside(position, 4)) return ChainWalk::Outside;
    if (remaining > payload) source.prefetch(position + ahead);
    const std::uint8_t* word = source.word(position);
    if (word == nullptr) return ChainWalk::Unreadable;
    const std::uint32_t next = load_u32(word);
    const std::uint32_t start = position + 4;  // u32: wraps for a block in the last 4 bytes
    const std::uint32_t n = next == 0 ? remaining : std::min(payload, remaining);
    if (!inside(start, n)) return ChainWalk::Outside;
    const std::uint8_t* bytes = nullptr;
    if (!source.payload(start, n, bytes)) return ChainWalk::Unreadable;
    if (!on_block(ChainBlock{position, next, start, n, bytes})) return ChainWalk::Stopped;
    remaining -= n;
    if (remaining == 0) return ChainWalk::Complete;
    position = next;
  }
}

// Brent's cycle detection in constant memory, for chains of blocks that gather nothing (block
// size 4), which would otherwise be followed forever: the walk reports each position it moves on
// to, and the first one it has been at before is seen within twice the loop's length.
class LoopWatch {
 public:
  explicit LoopWatch(std::uint32_t start) : saved_(start) {}
  // False when `position` is one the walk has been at before.
  bool moved_to(std::uint32_t position) {
    if (position == saved_) return false;
    if (++steps_ == power_) {
      saved_ = position;
      power_ <<= 1;
      steps_ = 0;
    }
    return true;
  }

 private:
  std::uint32_t saved_;
  std::uint64_t power_ = 1;
  std::uint64_t steps_ = 0;
};

std::unexpected<DatError> loops_without_data(std::uint32_t offset) {
  return std::unexpected<DatError>(DatError::Corruption{
      fmt::format("block chain at offset {:#010x} loops without gathering data", offset)});
}

// Positioned reads of a chain go through a buffer of the thread's own: a run of blocks guessed
// adjacent is read raw into it with one call, small enough to stay in the core's cache, and only
// the payloads are copied on, so the result is written once and a list is never zero-filled
// first. One buffer per thread, kept for the thread's life.
constexpr std::size_t kStagingBytes = 256u << 10;

// Where a positioned read puts the payloads: a caller's buffer of the chain's size, or the end
// of a list (which then grows by exactly what is appended). `extend` hands out room for bytes
// read straight from the file.
struct IntoBuffer {
  std::uint8_t* at;
  void append(const std::uint8_t* bytes, std::uint64_t n) {
    std::memcpy(at, bytes, static_cast<std::size_t>(n));
    at += n;
  }
  std::uint8_t* extend(std::uint64_t n) { return std::exchange(at, at + n); }
};

struct OntoList {
  Bytes& list;
  void append(const std::uint8_t* bytes, std::uint64_t n) {
    list.insert(list.end(), bytes, bytes + n);
  }
  std::uint8_t* extend(std::uint64_t n) {
    list.resize(list.size() + static_cast<std::size_t>(n));
    return list.data() + list.size() - n;
  }
};

// The plain chain read of `size` bytes (1 to the file's length) at `offset` with positioned reads
// only, by the rules and with the errors of reading one block at a time. A chain written front to
// back is a run of adjacent blocks, so the reader guesses that the next blocks follow on and reads
// a run's raw bytes with one call (the first run as long as the buffer holds, after a jump one
// block, doubling while the blocks keep following on). It then walks the run as the chain is
// walked, and where a next word jumps elsewhere or the read came up short it goes on from that
// block exactly: a later block that came up short is read again alone, so its own error is the
// one reported, and a run that failed before anything arrived is retried as one block (the
// failing bytes may lie past a jump). A last block gives every missing byte from right after its
// word, out of the buffer as far as the run reached and read straight into the result past that.
// Blocks that cannot be staged (larger than the buffer, or with a block size of 4 or less) and a
// block past 0xFFFFFFFB (whose payload does not follow its word) are read as a word and a payload.
// Block size 4 gathers nothing per block: Brent's cycle detection then spots a chain that loops.
template <class Out>
std::expected<void, DatError> read_chain_at(Handle file, std::uint32_t block_size,
                                            std::uint32_t offset, std::uint32_t size, Out& out) {
  const std::uint32_t payload = block_size - 4;
  std::uint32_t position = offset;
  std::uint32_t remaining = size;

  // The last block at `block` gives every missing byte from right after its next word: those
  // after the `taken` already appended are read straight into the result.
  auto finish = [&](std::uint32_t block, std::uint64_t taken) -> std::expected<void, DatError> {
    const std::uint64_t rest = remaining - taken;
    if (rest == 0) return {};
    const std::uint64_t start = static_cast<std::uint32_t>(block + 4);
    return read_at(file, out.extend(rest), rest, start + taken);
  };

  if (payload == 0) {
    LoopWatch watch(position);
    for (;;) {
      auto next = read_word_at(file, position);
      if (!next) return std::unexpected(next.error());
      if (*next == 0) return finish(position, 0);
      position = *next;
      if (!watch.moved_to(position)) return loops_without_data(offset);
    }
  }

  const bool staged = block_size > 4 && block_size <= kStagingBytes;
  const std::uint32_t longest_run =
      staged ? static_cast<std::uint32_t>(kStagingBytes / block_size) : 1;
  std::uint8_t* staging = nullptr;
  if (staged) {
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < kStagingBytes) buffer.resize(kStagingBytes);
    staging = buffer.data();
  }
  std::uint32_t run_limit = longest_run;

  for (;;) {
    if (!staged || position > 0xFFFFFFFBu) {
      auto next = read_word_at(file, position);
      if (!next) return std::unexpected(next.error());
      if (*next == 0) return finish(position, 0);
      const std::uint32_t n = std::min(payload, remaining);
      const std::uint32_t start = position + 4;  // u32: wraps for a block in the last 4 bytes
      if (auto read = read_at(file, out.extend(n), n, start); !read) {
        return std::unexpected(read.error());
      }
      remaining -= n;
      if (remaining == 0) return {};
      position = *next;
      continue;
    }

    // A run of blocks assumed adjacent: block i at position + i * block_size, as far as block
    // positions stay at or below 0xFFFFFFFB (so position + 4 never wraps inside a run), the last
    // one read only as far as the chain can need it.
    std::uint32_t blocks = 1;
    if (remaining > payload) {
      const std::uint64_t needed = (std::uint64_t{remaining} + payload - 1) / payload;
      const std::uint64_t room = (0xFFFFFFFBull - position) / block_size + 1;
      blocks = static_cast<std::uint32_t>(std::min({needed, room, std::uint64_t{run_limit}}));
    }
    const std::uint64_t before_last = std::uint64_t{blocks - 1} * payload;
    const std::uint64_t span = std::uint64_t{blocks - 1} * block_size + 4 +
                               std::min<std::uint64_t>(payload, remaining - before_last);
    const FillResult got = fill_at(file, staging, span, position);
    if (got.error && got.bytes == 0) {
      if (blocks == 1) return std::unexpected(DatError::Io{*got.error});
      run_limit = 1;
      continue;
    }

    // Walk the run as the chain would be walked.
    bool adjacent = true;
    for (std::uint32_t i = 0; i < blocks; ++i) {
      const std::uint32_t block = position + i * block_size;
      const std::uint64_t at = std::uint64_t{i} * block_size;
      const std::uint64_t segment = std::min(payload, remaining);
      if (got.bytes < at + 4 + segment) {
        // Block 0 belongs to the chain, so its shortfall is the chain's error. A later block
        // is read again alone, which reports end of file or an error exactly.
        if (i == 0) {
          return std::unexpected(DatError::Io{got.error ? *got.error : IoError::unexpected_eof()});
        }
        position = block;
        run_limit = 1;
        adjacent = false;
        break;
      }
      const std::uint8_t* raw = staging + at;
      const std::uint32_t next = load_u32(raw);
      if (next == 0) {
        // Out of the buffer as far as the run reached.
        const std::uint64_t taken = std::min<std::uint64_t>(got.bytes - at - 4, remaining);
        out.append(raw + 4, taken);
        return finish(block, taken);
      }
      out.append(raw + 4, segment);
      remaining -= static_cast<std::uint32_t>(segment);
      if (remaining == 0) return {};
      if (i + 1 == blocks || std::uint64_t{next} != std::uint64_t{block} + block_size) {
        adjacent = adjacent && std::uint64_t{next} == std::uint64_t{block} + block_size;
        position = next;
        break;
      }
    }
    run_limit = adjacent ? std::min(run_limit * 2, longest_run) : 1;
  }
}

}  // namespace

DatDatabase::DatDatabase(OsHandle fd, DatHeader header, std::uint64_t archive_size)
    : fd_(fd),
      header_(std::move(header)),
      archive_size_(archive_size),
      entries_(KeyedIdHash{random_key()}) {}

DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : fd_(std::exchange(other.fd_, platform::kNoHandle)),
      map_(std::exchange(other.map_, nullptr)),
      guard_(std::exchange(other.guard_, nullptr)),
      chains_met_(std::exchange(other.chains_met_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      header_(std::move(other.header_)),
      archive_size_(other.archive_size_),
      entries_(std::move(other.entries_)) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, platform::kNoHandle);
    map_ = std::exchange(other.map_, nullptr);
    guard_ = std::exchange(other.guard_, nullptr);
    chains_met_ = std::exchange(other.chains_met_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    header_ = std::move(other.header_);
    archive_size_ = other.archive_size_;
    entries_ = std::move(other.entries_);
  }
  return *this;
}

DatDatabase::~DatDatabase() { close(); }

void DatDatabase::close() noexcept {
  if (map_ != nullptr) {
    detail::unguard_mapping(std::exchange(guard_, nullptr));
    delete std::exchange(chains_met_, nullptr);
    platform::unmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
  }
  // The descriptor is released even when close reports an error; retrying could close a
  // descriptor another thread has been given since.
  if (fd_ != platform::kNoHandle) platform::close(std::exchange(fd_, platform::kNoHandle));
}

std::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path,
                                                       const OpenOptions& options) {
  // The id map grows with the directory, which the archive sizes: running out of memory while
  // opening is an error like the others (the file is closed on the way out).
  auto open_archive = [&]() -> std::expected<DatDatabase, DatError> {
    auto opened = platform::open_read_only(path);
    if (!opened) return std::unexpected(DatError::PathError{path, std::move(opened.error())});
    OwnedHandle file(*opened);

    auto size = platform::size(file.get());
    if (!size) return std::unexpected(DatError::Io{std::move(size.error())});
    const std::uint64_t archive_size = *size;

    if (auto moved = platform::seek(file.get(), kHeaderOffset); !moved)
      return std::unexpected(DatError::Io{std::move(moved.error())});
    auto start = platform::position(file.get());
    if (!start) return std::unexpected(DatError::BinRead{DecodeError(std::move(start.error()))});

    auto header = read_header(file.get(), *start);
    if (!header) return std::unexpected(DatError::BinRead{std::move(header.error())});

    DatDatabase database(file.release(), std::move(*header), archive_size);
    if (options.memory_map && archive_size > 0 && archive_size <= SIZE_MAX) {
      // Only an accelerator: when mapping fails, every read goes through positioned reads. Kept
      // only where the library's fault guard covers it (see mapping_guard.hpp).
      if (const std::uint8_t* mapped = platform::map_read_only(database.fd_, archive_size)) {
        database.guard_ = detail::guard_mapping(mapped, archive_size);
        if (database.guard_ != nullptr) {
          database.map_ = mapped;
          database.map_size_ = archive_size;
          database.chains_met_ = new detail::ChainsMet(archive_size);
        } else {
          platform::unmap(mapped, archive_size);
        }
      }
    }
    if (!options.load_directory) return database;
    if (auto loaded = database.read_directory(); !loaded) return std::unexpected(loaded.error());
    return database;
  };
  try {
    return open_archive();
  } catch (const std::bad_alloc&) {
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

std::expected<void, DatError> DatDatabase::read_directory() {
  return read_node(header_.root_offset);
}

// Loads the subtree below `offset` in pre-order (a node's entries, then its children from the
// lowest branch index up) without recursion: a stack holds the offsets still to visit, children
// pushed in reverse so the lowest index comes off first. That is the same visiting order, and
// so the same winner among duplicate ids and the same first error, as the recursive walk.
//
// Two guards keep a hostile directory finite:
// - a node offset reached a second time (a cycle, or a subtree shared by several parents) fails
//   with Corruption instead of being read again;
// - every node of a real archive occupies its own 1716 payload bytes, so more nodes than the
//   archive's size can hold means chains that overlap: Corruption.
// Memory therefore stays proportional to the archive's size.
namespace {

// The directory's entries in load order, gathered before any goes into the id map so that the
// map is sized once for all of them: growing it step by step moved every entry again at each
// doubling and faulted in a fresh table each time. Chunks of a huge page each (the first one
// small, for small archives), filled in place, so nothing is copied as the list grows.
class StagedEntries {
 public:
  DatFileEntry* append(std::size_t count) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < count) {
      const std::size_t room =
          chunks_.empty() ? kFirstChunk : detail::kHugePage / sizeof(DatFileEntry);
      chunks_.emplace_back().reserve(std::max(room, count));
    }
    Chunk& chunk = chunks_.back();
    const std::size_t at = chunk.size();
    chunk.resize(at + count);
    total_ += count;
    return chunk.data() + at;
  }
  std::size_t size() const noexcept { return total_; }

  // Each chunk in load order.
  template <class Visit>
  void for_each_chunk(Visit&& visit) const {
    for (const Chunk& chunk : chunks_) visit(std::span<const DatFileEntry>(chunk));
  }

 private:
  static constexpr std::size_t kFirstChunk = 4096;
  using Chunk = std::vector<DatFileEntry, detail::HugePageAllocator<DatFileEntry>>;
  std::vector<Chunk> chunks_;
  std::size_t total_ = 0;
};

// Where a chain read stands: the block it goes on from, and the bytes still missing.
struct ChainProgress {
  std::uint32_t position;
  std::uint32_t remaining;
};

// Bytes of the file held in memory, for follow_chain: a word or payload outside them is
// unreadable here, not missing from the file.
struct HeldBytes {
  const std::uint8_t* bytes;
  std::uint64_t begin;
  std::uint64_t end;

  bool holds(std::uint64_t start, std::uint64_t n) const {
    return start >= begin && start <= end && n <= end - start;
  }
  const std::uint8_t* word(std::uint32_t at) const {
    return holds(at, 4) ? bytes + (at - begin) : nullptr;
  }
  bool payload(std::uint32_t start, std::uint32_t n, const std::uint8_t*& out) const {
    if (!holds(start, n)) return false;
    out = bytes + (start - begin);
    return true;
  }
  void prefetch(std::uint64_t) const {}
};

// The directory's nodes through a window of the file. A writer that lays the directory out in
// one place (as this project's does) puts dozens of nodes in a few tens of KiB, and one read
// then serves them all, where a read per node paid a system call and the kernel's page-cache
// lookups each time. The walk knows where it goes next (the nodes on its stack), so a read
// covers the node and those of the next nodes that lie within kWindowBytes of it, on whichever
// side holds more of them, as far as at least half of the bytes read belong to nodes; a node
// with none of them close by is read alone.
//
// Only an accelerator: the node's chain is followed through the bytes held by the reader's own
// rules for as far as they hold it, and the exact positioned read goes on from the first block
// they do not hold or that lies outside the file, so results and errors are its own. A read that
// fails or comes up short only leaves fewer bytes held.
class NodeWindow {
 public:
  NodeWindow(Handle file, std::uint64_t file_size, std::uint32_t block_size)
      : file_(file), file_size_(file_size), block_size_(block_size) {
    // Block sizes of 4 and less gather nothing per block or wrap the payload size round; blocks
    // larger than the window hold one node each, which a read of its own serves as well.
    if (block_size <= 4 || block_size > kWindowBytes) return;
    const std::uint32_t payload = block_size - 4;
    const std::uint64_t blocks = (std::uint64_t{kNodeSize} + payload - 1) / payload;
    const std::uint64_t span = (blocks - 1) * block_size + 4 + (kNodeSize - (blocks - 1) * payload);
    // A node larger than the file is the end-of-data error before any read, as in the exact read
    // (a chain that loops within a smaller file would otherwise gather it whole).
    if (span > kWindowBytes || kNodeSize > file_size) return;
    node_span_ = span;
    capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, file_size));
  }

  // Copies into `out` (kNodeSize bytes) as much of the node at `offset` as the bytes held give,
  // in chain order; the chain goes on from the block and with the bytes it returns. `upcoming`
  // are the nodes to be read after it, the next one last.
  ChainProgress read(std::uint32_t offset, std::span<const std::uint32_t> upcoming,
                     std::uint8_t* out) {
    if (node_span_ == 0) return ChainProgress{offset, kNodeSize};
    if (!held_.holds(offset, node_span_)) fill(offset, upcoming);
    std::uint32_t filled = 0;
    ChainProgress at{offset, kNodeSize};
    follow_chain(held_, file_size_, block_size_ - 4, offset, kNodeSize,
                 [&](const ChainBlock& block) {
                   std::memcpy(out + filled, block.payload, block.payload_size);
                   filled += block.payload_size;
                   at = ChainProgress{block.next, kNodeSize - filled};
                   return true;
                 });
    return at;
  }

 private:
  static constexpr std::size_t kWindowBytes = 64u << 10;
  // How many of the next nodes a read looks at.
  static constexpr std::size_t kLookAhead = 64;

  // Reads the node at `offset` with the next nodes close by on one side of it.
  void fill(std::uint32_t offset, std::span<const std::uint32_t> upcoming) {
    const std::size_t looked = std::min(upcoming.size(), kLookAhead);
    // The length of a read from the node on (above) or ending with its blocks (below) that
    // holds each of them.
    std::array<std::uint64_t, kLookAhead> above;
    std::array<std::uint64_t, kLookAhead> below;
    std::size_t n_above = 0;
    std::size_t n_below = 0;
    for (const std::uint32_t next : upcoming.last(looked)) {
      if (next > offset && next - offset <= capacity_ - node_span_) {
        above[n_above++] = next - offset + node_span_;
      } else if (next < offset && offset - next <= capacity_ - node_span_) {
        below[n_below++] = offset - next + node_span_;
      }
    }
    const auto [up_length, up_nodes] = reach(above.data(), n_above);
    const auto [down_length, down_nodes] = reach(below.data(), n_below);
    const bool down = down_nodes > up_nodes;
    const std::uint64_t length = down ? down_length : up_length;
    const std::uint64_t start = down ? std::uint64_t{offset} + node_span_ - length : offset;
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    const std::uint64_t n = std::min(length, file_size_ - std::min(start, file_size_));
    held_ = HeldBytes{buffer_.get(), start, start};
    auto got = platform::read_at(file_, buffer_.get(), static_cast<std::size_t>(n), start);
    if (got) held_.end = start + *got;
  }

  // The longest of the reads of `reaches[i]` bytes, each holding the node and the next nodes
  // that need no more, in which at least half of the bytes belong to nodes (the node's own read
  // when there is none); and how many nodes it holds.
  std::pair<std::uint64_t, std::size_t> reach(std::uint64_t* reaches, std::size_t count) const {
    std::sort(reaches, reaches + count);
    std::uint64_t length = node_span_;
    std::size_t nodes = 1;
    for (std::size_t i = 0; i < count; ++i) {
      if ((i + 2) * node_span_ * 2 >= reaches[i]) {
        length = std::max(length, reaches[i]);
        nodes = i + 2;
      }
    }
    return {length, nodes};
  }

  Handle file_;
  std::uint64_t file_size_;
  std::uint32_t block_size_;
  std::uint64_t node_span_ = 0;  // a node's bytes when its blocks are adjacent; 0: no window
  std::size_t capacity_ = 0;     // kWindowBytes, or the whole of a smaller file
  std::unique_ptr<std::uint8_t[]> buffer_;
  HeldBytes held_{nullptr, 0, 0};  // the file bytes in the buffer
};

}  // namespace

std::expected<void, DatError> DatDatabase::read_node(std::uint32_t offset) {
  std::vector<std::uint32_t> pending;
  if (offset != 0) pending.push_back(offset);
  std::unordered_set<std::uint32_t> visited;
  // One buffer serves every node: a node is done with before the next is read.
  std::array<std::uint8_t, kNodeSize> node;
  NodeWindow window(fd_, archive_size_, header_.block_size);
  StagedEntries staged;

  while (!pending.empty()) {
    const std::uint32_t node_offset = pending.back();
    pending.pop_back();
    if (!visited.insert(node_offset).second) {
      return std::unexpected(DatError::Corruption{
          fmt::format("directory node at offset {:#010x} is reached twice", node_offset)});
    }
    // Positioned reads here, through the window: first touches of a fresh mapping would cost a
    // page fault each, and a great many where the nodes lie apart.
    const ChainProgress held = window.read(node_offset, pending, node.data());
    if (held.remaining != 0) {
      if (auto read = read_positioned(held.position, held.remaining,
                                      node.data() + (kNodeSize - held.remaining));
          !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    if (visited.size() * std::uint64_t{kNodeSize} > archive_size_) {
      return std::unexpected(DatError::Corruption{"directory has more nodes than an archive of " +
                                                  std::to_string(archive_size_) +
                                                  " bytes can hold"});
    }
    const std::uint8_t* data = node.data();

    // Entries are staged in load order and go into the map once the walk is done, so the entry
    // read last wins for a repeated id. A load that fails discards them.
    const std::uint32_t entry_count = load_u32(data + kEntryCountOffset);
    const std::uint32_t whole_entries = std::min(entry_count, kMaxEntries);
    DatFileEntry* entry = staged.append(whole_entries);
    for (std::uint32_t slot = 0; slot < whole_entries; ++slot, ++entry) {
      const std::uint8_t* fields = data + kEntriesOffset + std::size_t{slot} * kEntrySize;
      for (std::size_t field = 0; field < kEntryFields.size(); ++field) {
        (*entry).*kEntryFields[field].number = load_u32(fields + 4 * field);
      }
    }
    if (entry_count > kMaxEntries) {
      // The 62nd entry would start at the node's very end: its first field cannot be read.
      static_assert(kEntriesOffset + kMaxEntries * kEntrySize == kNodeSize);
      DecodeError error = DecodeError::unexpected_eof();
      error.add_context(field_context(kEntryFields[0].name, "DatFileEntry", kEntryFields[0].line));
      return std::unexpected(DatError::BinRead{std::move(error)});
    }

    if (load_u32(data + kBranchesOffset) == 0) continue;  // a leaf: no branch word is followed
    const std::uint32_t last_child = std::min(entry_count, kMaxBranches - 1);
    for (std::uint32_t index = last_child + 1; index-- > 0;) {
      const std::uint32_t child = load_u32(data + kBranchesOffset + 4 * index);
      if (child != 0) pending.push_back(child);
    }
  }
  // One table of the final size.
  if (staged.size() > 0) entries_.reserve(entries_.size() + staged.size());
  staged.for_each_chunk(
      [&](std::span<const DatFileEntry> chunk) { entries_.insert_or_assign(chunk); });
  return {};
}

// Gathers `size` bytes of the block chain at `offset`. Each block is a next-block word and
// block_size - 4 payload bytes (u32 arithmetic: a block_size below 4 wraps to a huge payload);
// the last block (next word 0) supplies every byte still missing in one run; the chain is left as
// soon as `size` bytes are complete.
//
// Decisions where the format gives no bound:
// - A `size` beyond the archive's length is refused with the end-of-data error before anything
//   is allocated, so an entry cannot demand memory the file could not fill.
// - With block_size 4 the payload is 0: only a last block contributes, and a chain that loops
//   back on itself would be followed forever. Brent's cycle detection (constant memory) spots the
//   first revisited block and fails with Corruption naming the chain's start. Every other chain
//   gathers at least one byte per block and so ends within `size` blocks.
//
// Speed: when the archive is mapped, a chain of less than 64 KiB is copied out of the mapping
// block by block with no system call (read_mapped), and so is a longer one that a plain read has
// met before (the first read of it goes to the positioned reads: see kMappedCopyLimit); a chain
// that leaves the mapped range, or gathers nothing per block, is left to the positioned reads,
// which decide its result and error exactly.
// Positioned reads (read_chain_at) read a run of blocks guessed adjacent with one call into a
// buffer of the thread's own and copy the payloads on, carrying on block by block exactly where
// the chain leaves the run, so results and errors are the same as reading one block at a time.
//
// Safe to call from several threads at once: every read is positioned (the file position is never
// used) and nothing of the DatDatabase is modified but the atomic marks of the long chains met.
std::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size,
                                                           const ReadOptions& options) const {
  Bytes result;
  if (auto read = read_file_data(offset, size, result, options); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

std::expected<void, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size,
                                                          Bytes& out,
                                                          const ReadOptions& options) const {
  auto read = options.checked ? read_checked(offset, size, out) : read_plain(offset, size, out);
  if (!read) settle(read);
  return read;
}

// A mapped archive that shrank says so on every read that meets the change, as the read that
// met the fault did: once a page of the mapping has faulted, and also when a positioned read (a
// long file is read so even while mapped) runs off an end that the file has lost since it was
// opened, before any page faulted. That is the archive changing, not damage. Only on the error
// path: one look at the file's length.
void DatDatabase::settle(std::expected<void, DatError>& failed) const {
  if (map_ == nullptr || failed.error() != DatError(DatError::Io{IoError::unexpected_eof()})) {
    return;
  }
  auto length = platform::size(fd_);
  const bool shrank = length && *length < archive_size_;
  if (guard_->is_torn() || shrank) failed = archive_changed();
}

std::expected<void, DatError> DatDatabase::read_plain(std::uint32_t offset, std::uint32_t size,
                                                      Bytes& out) const {
  // Allocation failure is an error like any other: the list is sized by the entry.
  try {
    if (size != 0 && size <= archive_size_ && copy_from_mapping(offset, size)) {
      switch (read_mapped(offset, size, out)) {
        case MappedRead::Complete:
          return {};
        case MappedRead::Changed:
          return archive_changed();
        case MappedRead::Elsewhere:
          break;
      }
    }
    return read_positioned(offset, size, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

bool DatDatabase::copy_from_mapping(std::uint32_t offset, std::uint32_t size) const noexcept {
  if (detail::intact(map_, guard_) == nullptr) return false;
  return size < kMappedCopyLimit || chains_met_->meet(offset);
}

std::expected<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset,
                                                               std::span<std::uint8_t> out,
                                                               const ReadOptions& options) const {
  auto read = options.checked ? read_checked_into(offset, out) : read_into(offset, out);
  if (!read) settle(read);
  return read;
}

std::expected<void, DatError> DatDatabase::read_into(std::uint32_t offset,
                                                     std::span<std::uint8_t> out) const {
  try {
    if (out.empty()) return {};
    if (out.size() > archive_size_ || out.size() > UINT32_MAX) {
      return std::unexpected(DatError::Io{IoError::unexpected_eof()});
    }
    const auto size = static_cast<std::uint32_t>(out.size());
    const std::uint32_t payload = header_.block_size - 4;
    if (payload != 0 && copy_from_mapping(offset, size)) {
      std::size_t filled = 0;
      const ChainWalk walked =
          follow_chain(MappedSource{map_, map_size_}, map_size_, payload, offset, size,
                       [&out, &filled](const ChainBlock& block) {
                         std::memcpy(out.data() + filled, block.payload, block.payload_size);
                         filled += block.payload_size;
                         return true;
                       });
      if (guard_->is_torn()) return archive_changed();
      if (walked == ChainWalk::Complete) return {};
    }
    return read_positioned(offset, size, out.data());
  } catch (const std::bad_alloc&) {  // only an error's own text can need memory here
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

std::expected<void, DatError> DatDatabase::read_positioned(std::uint32_t offset, std::uint32_t size,
                                                           Bytes& out) const {
  out.clear();
  if (size == 0) return {};
  if (size > archive_size_) return std::unexpected(DatError::Io{IoError::unexpected_eof()});
  out.reserve(size);
  OntoList onto{out};
  auto read = read_chain_at(fd_, header_.block_size, offset, size, onto);
  if (!read) out.clear();
  return read;
}

std::expected<void, DatError> DatDatabase::read_positioned(std::uint32_t offset, std::uint32_t size,
                                                           std::uint8_t* out) const {
  if (size == 0) return {};
  if (size > archive_size_) return std::unexpected(DatError::Io{IoError::unexpected_eof()});
  IntoBuffer into{out};
  return read_chain_at(fd_, header_.block_size, offset, size, into);
}

// The same chain rules over the mapped archive: one copy per block, no system call. The bytes
// are appended to `out` (emptied first, its capacity kept) rather than zero-filled first.
// Elsewhere when some range lies outside the mapping (or the chain gathers nothing per block):
// the positioned reads then decide the result and the error. Changed when a page faulted while
// the chain was copied (see mapping_guard.hpp): what was copied may be zeros.
DatDatabase::MappedRead DatDatabase::read_mapped(std::uint32_t offset, std::uint32_t size,
                                                 Bytes& out) const {
  out.clear();
  const std::uint32_t payload = header_.block_size - 4;
  if (payload == 0) return MappedRead::Elsewhere;  // the loop guard lives in the positioned path
  out.reserve(size);
  const ChainWalk walked =
      follow_chain(MappedSource{map_, map_size_}, map_size_, payload, offset, size,
                   [&out](const ChainBlock& block) {
                     out.insert(out.end(), block.payload, block.payload + block.payload_size);
                     return true;
                   });
  if (guard_->is_torn()) {
    out.clear();
    return MappedRead::Changed;
  }
  return walked == ChainWalk::Complete ? MappedRead::Complete : MappedRead::Elsewhere;
}

std::expected<void, DatError> DatDatabase::walk_chain(std::uint32_t offset, std::uint32_t size,
                                                      ChainVisitor& visitor) const {
  auto walked = walk(offset, size, visitor, false);
  if (!walked) settle(walked);
  return walked;
}

std::expected<void, DatError> DatDatabase::walk(std::uint32_t offset, std::uint32_t size,
                                                ChainVisitor& visitor, bool mapped_payloads) const {
  if (size == 0) return {};
  if (size > archive_size_) return std::unexpected(DatError::Io{IoError::unexpected_eof()});
  const std::uint32_t payload = header_.block_size - 4;
  if (detail::intact(map_, guard_) != nullptr && payload != 0) {
    // Only the walk's own loads, and a library visitor's copies of the payloads it is handed,
    // touch the mapping; a fault in any of them leaves the mark.
    const ChainWalk walked =
        follow_chain(MappedSource{map_, map_size_, mapped_payloads}, map_size_, payload, offset,
                     size, [&visitor](const ChainBlock& block) { return visitor.block(block); });
    if (guard_->is_torn()) return archive_changed();
    if (walked == ChainWalk::Outside) {
      // The mapping covers the whole file as it was opened: outside it is past the end.
      return std::unexpected(DatError::Io{IoError::unexpected_eof()});
    }
    return {};
  }

  // Unmapped, or block size 4: next-block words are read one at a time, with the same Brent
  // guard as the positioned reader where blocks gather nothing. No payload is handed out.
  auto inside = [this](std::uint64_t start, std::uint64_t n) {
    return start <= archive_size_ && n <= archive_size_ - start;
  };
  std::uint32_t position = offset;
  std::uint32_t remaining = size;
  LoopWatch watch(position);
  for (;;) {
    auto next = read_word_at(fd_, position);
    if (!next) return std::unexpected(next.error());
    const std::uint32_t start = position + 4;
    const std::uint32_t n = *next == 0 ? remaining : std::min(payload, remaining);
    if (!inside(start, n)) return std::unexpected(DatError::Io{IoError::unexpected_eof()});
    if (!visitor.block(ChainBlock{position, *next, start, n, nullptr})) return {};
    remaining -= n;
    if (remaining == 0) return {};
    position = *next;
    if (payload == 0 && !watch.moved_to(position)) return loops_without_data(offset);
  }
}

std::expected<void, DatError> DatDatabase::walk_chain(std::uint32_t offset, std::uint32_t size,
                                                      ChainVisitor& visitor, ReadWindow& window,
                                                      bool view_payloads) const {
  const std::uint32_t payload = header_.block_size - 4;
  // Block size 4 needs the loop guard of the walk above.
  if (size == 0 || size > archive_size_ || payload == 0) return walk_chain(offset, size, visitor);
  switch (follow_chain(WindowSource{window, view_payloads}, archive_size_, payload, offset, size,
                       [&visitor](const ChainBlock& block) { return visitor.block(block); })) {
    case ChainWalk::Complete:
    case ChainWalk::Stopped:
      return {};
    case ChainWalk::Outside:
      return std::unexpected(DatError::Io{IoError::unexpected_eof()});
    case ChainWalk::Unreadable:
      break;
  }
  std::expected<void, DatError> failed =
      std::unexpected(window.error() ? *window.error() : DatError::Io{IoError::unexpected_eof()});
  settle(failed);
  return failed;
}

ReadWindow::ReadWindow(const DatDatabase& database, std::size_t capacity, std::size_t behind)
    : fd_(database.fd_),
      file_size_(database.archive_size()),
      capacity_(std::max<std::size_t>(capacity, 4)),
      small_read_(std::min<std::uint64_t>(
          behind != 0 ? behind : std::max<std::uint32_t>(database.header().block_size, 4),
          capacity_)) {}

const std::uint8_t* ReadWindow::view(std::uint64_t start, std::uint64_t length) {
  error_.reset();
  if (start > file_size_ || length > file_size_ - start) {
    error_ = DatError::Io{IoError::unexpected_eof()};
    return nullptr;
  }
  if (length > capacity_) return nullptr;
  if (length == 0) {
    static constexpr std::uint8_t kNothing = 0;
    return &kNothing;
  }
  if (window_.holds(start, length)) return window_.bytes.data() + (start - window_.begin);
  if (behind_.holds(start, length)) return behind_.bytes.data() + (start - behind_.begin);
  // At or past the window's start (it cannot hold the view there): move on to it. Behind the
  // window: a small read of its own, which leaves the window where it is.
  const bool forward = window_.end == 0 || start >= window_.begin;
  Buffer& buffer = forward ? window_ : behind_;
  if (!fill(buffer, start, std::max<std::uint64_t>(length, forward ? capacity_ : small_read_)))
    return nullptr;
  return buffer.bytes.data();
}

bool ReadWindow::fill(Buffer& buffer, std::uint64_t start, std::uint64_t length) {
  length = std::min(length, file_size_ - start);
  buffer.begin = buffer.end = 0;
  try {
    if (buffer.bytes.size() < length) buffer.bytes.resize(length);
  } catch (const std::bad_alloc&) {
    error_ = DatError::Io{IoError::out_of_memory()};
    return false;
  }
  // A file that got shorter since it was opened ends early: the end-of-data error.
  if (auto read = read_at(fd_, buffer.bytes.data(), length, start); !read) {
    error_ = std::move(read.error());
    return false;
  }
  bytes_read_ += length;
  buffer.begin = start;
  buffer.end = start + length;
  return true;
}

std::expected<void, DatError> DatDatabase::read_bytes(std::uint64_t offset,
                                                      std::span<std::uint8_t> out) const {
  if (offset > archive_size_ || out.size() > archive_size_ - offset) {
    return std::unexpected(DatError::Io{IoError::unexpected_eof()});
  }
  // The mapping, when there is one, covers the whole file as it was opened.
  if (detail::intact(map_, guard_) != nullptr) {
    std::memcpy(out.data(), map_ + offset, out.size());
    if (guard_->is_torn()) return archive_changed();
    return {};
  }
  auto read = read_at(fd_, out.data(), out.size(), offset);
  if (!read) settle(read);
  return read;
}

std::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id,
                                                     const ReadOptions& options) const {
  Bytes result;
  if (auto read = get_file(id, result, options); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return result;
}

std::expected<void, DatError> DatDatabase::get_file(std::uint32_t id, Bytes& out,
                                                    const ReadOptions& options) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    out.clear();
    return std::unexpected(DatError::NotFound{id});
  }
  const DatFileEntry& entry = found->second;
  if (!entry.compressed()) return read_file_data(entry.offset, entry.size, out, options);
  try {
    Bytes stored;
    if (auto read = read_file_data(entry.offset, entry.size, stored, options); !read) {
      out.clear();
      return read;
    }
    // Checked: the stream must make the size it announces.
    return options.checked ? utils::decompress_lrs_checked(stored, out)
                           : utils::decompress_lrs_into(stored, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return std::unexpected(DatError::Io{IoError::out_of_memory()});
  }
}

}  // namespace tarnwick_dat
