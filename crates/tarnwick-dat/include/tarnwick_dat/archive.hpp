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
  // Load the directory into the id map. A checker that walks the directory itself opens with
  // false: the header is read and the id map stays empty.
  bool load_directory = true;
};

// One block of a chain, as the reader follows it.
struct ChainBlock {
  std::uint32_t offset = 0;          // the block, where its next-block word stands
  std::uint32_t next = 0;            // the next-block word; 0 for the last block
  std::uint32_t payload_offset = 0;  // where its payload starts in the file (offset + 4, u32)
  std::uint32_t payload_size = 0;    // bytes of the file this block supplies
  // Those bytes inside the read-only mapping, or null when the archive is not mapped.
  const std::uint8_t* payload = nullptr;
};

// Receives the blocks of a chain in order; returning false ends the walk there.
class ChainVisitor {
 public:
  virtual bool block(const ChainBlock& block) = 0;

 protected:
  ~ChainVisitor() = default;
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

  // Follows the chain at `offset` for `size` bytes by exactly the rules of read_file_data and
  // hands each block to `visitor`, copying nothing: when mapped, `payload` points into the
  // mapping; otherwise only next-block words are read. Fails where read_file_data would (a
  // block or its payload outside the file; block size 4 looping). A chain that comes back to a
  // block it already passed is not an error here: the visitor sees every block as it comes.
  std::expected<void, DatError> walk_chain(std::uint32_t offset, std::uint32_t size,
                                           ChainVisitor& visitor) const;

  // read_file_data and get_file with the integrity checks a plain read does not make, for
  // callers that must not hand out damaged data as good:
  // - a chain that comes back to a block it already passed fails with Corruption ("block chain
  //   at offset N comes back to block M"), even where the plain read would gather bytes;
  // - a compressed file must decompress to exactly the size its stream announces
  //   (decompress_lrs_checked).
  std::expected<Bytes, DatError> read_file_data_checked(std::uint32_t offset,
                                                        std::uint32_t size) const;
  std::expected<Bytes, DatError> get_file_checked(std::uint32_t id) const;

  // The length of a file's content without decompressing it: the stream's 4-byte size word
  // for a compressed entry (Corruption when fewer than 4 bytes are stored), the entry's size
  // otherwise. Reads at most the chain's first 4 bytes.
  std::expected<std::uint32_t, DatError> content_size(const DatFileEntry& entry) const;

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
