// Archive access: the header, the directory tree and block chains of a portal archive.
//
// A portal archive is one file of fixed-size blocks. An 80-byte header at offset 320 names the
// block size and the root of a directory tree; each directory node (1716 bytes, stored in a block
// chain like any file) lists up to 61 entries and up to 62 children. `DatDatabase::open` reads the
// header and the whole directory into an id map; `get_file` then reads a file's block chain and
// decompresses it when its entry says so.
//
// Thread safety: after `open` returns, a `DatDatabase` is never modified, and every read of the
// archive file is a positioned read (pread) or a copy out of a read-only mapping, neither of which
// touches a shared file position. All const member functions may therefore be called from several
// threads at once on one `DatDatabase`.
//
// Memory mapping: by default the archive is also mapped read-only, and file data is copied out of
// the mapping instead of being read with one system call per run of blocks (much faster for
// small files). Any read that would leave the mapped range falls back to positioned reads, so
// results and errors are the same either way. As with every mapped file, another process must
// not truncate the archive while it is open (the kernel would raise SIGBUS); open with
// `OpenOptions{.memory_map = false}` where that cannot be ruled out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/error.hpp>
#include <unordered_map>

namespace tarnwick_dat {

// File offset of the header and its size.
inline constexpr std::uint64_t kHeaderOffset = 320;
inline constexpr std::uint64_t kHeaderSize = 80;

// A directory node: 62 branch words, an entry count and 61 entry slots of 24 bytes.
inline constexpr std::uint32_t kNodeSize = 1716;
inline constexpr std::uint32_t kMaxBranches = 62;
inline constexpr std::uint32_t kMaxEntries = 61;
inline constexpr std::uint32_t kEntrySize = 24;
inline constexpr std::uint32_t kEntriesOffset = 252;

// The archive header, every field as read. Nothing in it is validated.
struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  Bytes version_string;  // 16 raw bytes, not text
  std::uint32_t version_minor = 0;

  bool operator==(const DatHeader&) const = default;
};

// One directory entry.
struct DatFileEntry {
  std::uint32_t bit_flags = 0;  // bit 0: stored LRS-compressed
  std::uint32_t id = 0;         // top byte: record type (0x13 for Regions)
  std::uint32_t offset = 0;     // first block of the file's chain
  std::uint32_t size = 0;       // bytes stored in the chain
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  bool compressed() const noexcept { return (bit_flags & 1u) != 0; }
  bool operator==(const DatFileEntry&) const = default;
};

// Hashes file ids with a key drawn at random for each map, so iteration order differs between
// runs and crafted ids cannot force collisions.
struct KeyedIdHash {
  std::uint64_t key = 0;
  std::size_t operator()(std::uint32_t id) const noexcept;
};

using IdMap = std::unordered_map<std::uint32_t, DatFileEntry, KeyedIdHash>;

struct OpenOptions {
  // Map the archive read-only and copy file data out of the mapping (see above).
  bool memory_map = true;
};

// An open, fully loaded archive. Move-only; owns the archive file, which it closes exactly once.
class DatDatabase {
 public:
  // Opens the archive read-only, reads the header and loads the whole directory.
  static std::expected<DatDatabase, DatError> open(const std::filesystem::path& path,
                                                   const OpenOptions& options = {});

  DatDatabase(DatDatabase&& other) noexcept;
  DatDatabase& operator=(DatDatabase&& other) noexcept;
  DatDatabase(const DatDatabase&) = delete;
  DatDatabase& operator=(const DatDatabase&) = delete;
  ~DatDatabase();

  const DatHeader& header() const noexcept { return header_; }
  // The id map: every entry of the directory, keyed by file id. Unspecified order.
  const IdMap& entries() const noexcept { return entries_; }
  // Length of the archive file when it was opened.
  std::uint64_t archive_size() const noexcept { return archive_size_; }

  // Gathers `size` bytes from the block chain that starts at `offset`.
  std::expected<Bytes, DatError> read_file_data(std::uint32_t offset, std::uint32_t size) const;
  // Reads the file `id`, decompressed when its entry is marked compressed.
  std::expected<Bytes, DatError> get_file(std::uint32_t id) const;

 private:
  DatDatabase(int fd, DatHeader header, std::uint64_t archive_size);

  // The chain read out of the mapping; nullopt when some range lies outside it (or the chain
  // gathers nothing per block), and the positioned-read path must decide.
  std::optional<Bytes> read_mapped(std::uint32_t offset, std::uint32_t size) const;
  // The chain read with positioned reads only.
  std::expected<Bytes, DatError> read_positioned(std::uint32_t offset, std::uint32_t size) const;

  std::expected<void, DatError> read_directory();
  std::expected<void, DatError> read_node(std::uint32_t offset);
  void close() noexcept;

  int fd_ = -1;
  const std::uint8_t* map_ = nullptr;  // the archive mapped read-only, or null
  std::uint64_t map_size_ = 0;
  DatHeader header_;
  std::uint64_t archive_size_ = 0;
  IdMap entries_;
};

namespace utils {

// The portal archive on this machine, if one can be found: the path in TARNWICK_PORTAL_DAT, else
// `dats/portal.dat` two levels above the library's source directory as recorded at build time.
// A returned path existed when it was tested. Never fails and never prints.
std::optional<std::filesystem::path> get_portal_dat_path();

// The same search over given candidates: `env_value` as the variable's value (absent when unset),
// `library_source_dir` as the recorded source directory.
std::optional<std::filesystem::path> find_portal_dat_path(
    const std::optional<std::string>& env_value, const std::filesystem::path& library_source_dir);

// The library's source directory recorded at build time.
const std::filesystem::path& library_source_dir();

}  // namespace utils

}  // namespace tarnwick_dat
