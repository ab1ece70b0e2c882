// Archive access: the header, the directory tree and block chains of a portal archive.
//
// A portal archive is one file of fixed-size blocks. An 80-byte header at offset 320 names the
// block size and the root of a directory tree; each directory node (1716 bytes, stored in a block
// chain like any file) lists up to 61 entries and up to 62 children (the layout is in
// tarnwick_dat/format.hpp). `DatDatabase::open` reads the header and the whole directory into an
// id map; `get_file` then reads a file's block chain and decompresses it when its entry says so.
//
// Thread safety: after `open` returns, a `DatDatabase` is never modified (but for atomic marks of
// the long chains it has read, which only choose how the next read of one is made), and every
// read of the archive file is a positioned read (pread) or a copy out of a read-only mapping,
// neither of which touches a shared file position. All const member functions may therefore be
// called from several threads at once on one `DatDatabase`.
//
// Memory mapping: by default the archive is also mapped read-only, and file data is copied out of
// the mapping instead of being read with one system call per run of blocks (much faster for
// small files). Any read that would leave the mapped range falls back to positioned reads, so
// results and errors are the same either way. If another process truncates the archive while it
// is open, the read that meets a page that is gone fails with Io of kind ArchiveChanged ("the
// archive changed while it was being read"), never with a signal, and later reads go through
// positioned reads (past the new end: ArchiveChanged too, as for any read of a mapped archive
// that runs off an end the file has lost since it was opened). The library installs one SIGBUS
// handler for the process, which turns a fault in one of its mappings into zero pages and a mark
// the read then sees, and hands every other SIGBUS to the handler installed before it (or the
// default action). A program that installs a SIGBUS handler of its own after opening an archive
// must chain to the one it replaces; archives opened after such a replacement are read with
// positioned reads only. `OpenOptions{.memory_map = false}` reads with positioned reads from the
// start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/format.hpp>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick_dat {

namespace detail {
struct GuardedMapping;
class ChainsMet;
}  // namespace detail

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

  bool compressed() const noexcept { return (bit_flags & kCompressedFlag) != 0; }
  bool operator==(const DatFileEntry&) const = default;
};

// Hashes file ids with a key drawn at random for each map, so iteration order differs between
// runs and crafted ids cannot force collisions.
struct KeyedIdHash {
  std::uint64_t key = 0;
  std::size_t operator()(std::uint32_t id) const noexcept;
};

// The id map: file id to directory entry, a flat open-addressing table (linear probing over a
// byte of metadata per slot, entries stored in the slots themselves, load at most 13/16). It reads
// like a const std::unordered_map: iteration yields `std::pair<const std::uint32_t, DatFileEntry>`
// (so `for (const auto& [id, entry] : map)` works), `find` returns an iterator compared with
// `end()`, and `at` throws std::out_of_range for an absent id. Iteration follows the slots, whose
// order depends on the map's hash key: it differs between maps keyed differently.
//
// Entries are never removed, and iterators stay valid until the map is changed.
class IdMap {
 public:
  using key_type = std::uint32_t;
  using mapped_type = DatFileEntry;
  using value_type = std::pair<const std::uint32_t, DatFileEntry>;
  using size_type = std::size_t;
  using hasher = KeyedIdHash;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IdMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const noexcept { return map_->slots_[index_]; }
    pointer operator->() const noexcept { return &map_->slots_[index_]; }
    const_iterator& operator++() noexcept {
      index_ = map_->next_occupied(index_ + 1);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const noexcept { return index_ == other.index_; }

   private:
    friend class IdMap;
    const_iterator(const IdMap* map, std::size_t index) noexcept : map_(map), index_(index) {}
    const IdMap* map_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  IdMap() noexcept = default;
  explicit IdMap(KeyedIdHash hash) noexcept : hash_(hash) {}
  // Room for `count` entries up front, as std::unordered_map's bucket-count constructor.
  IdMap(std::size_t count, KeyedIdHash hash) : hash_(hash) { reserve(count); }
  IdMap(const IdMap& other);
  IdMap& operator=(const IdMap& other);
  IdMap(IdMap&& other) noexcept;
  IdMap& operator=(IdMap&& other) noexcept;
  ~IdMap();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return {this, next_occupied(0)}; }
  const_iterator end() const noexcept { return {this, capacity_}; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  const_iterator find(std::uint32_t id) const noexcept;
  bool contains(std::uint32_t id) const noexcept { return find(id) != end(); }
  std::size_t count(std::uint32_t id) const noexcept { return contains(id) ? 1 : 0; }
  // The entry for `id`; throws std::out_of_range when there is none.
  const DatFileEntry& at(std::uint32_t id) const;

  // Adds `entry` under `id`, or replaces the entry already there (the later one wins). Returns
  // where it stands and whether it was added. May throw std::bad_alloc when the table grows.
  std::pair<const_iterator, bool> insert_or_assign(std::uint32_t id, const DatFileEntry& entry);
  // Adds each entry under its own id, in order (a later one wins), as a loop of the above would,
  // growing the table at most once. Faster for many: each slot is asked for some entries ahead.
  void insert_or_assign(std::span<const DatFileEntry> entries);
  // Adds `entry` under `id` unless the id is there already (then nothing changes), as
  // std::unordered_map's emplace and insert do.
  std::pair<const_iterator, bool> emplace(std::uint32_t id, const DatFileEntry& entry) {
    return insert_entry(id, entry, false);
  }
  std::pair<const_iterator, bool> insert(const value_type& value) {
    return insert_entry(value.first, value.second, false);
  }
  // Makes room for `count` entries without growing again.
  void reserve(std::size_t count);
  // A hint that `id` is about to be looked up or inserted: starts loading its slot.
  void prefetch(std::uint32_t id) const noexcept;
  void clear() noexcept;

  KeyedIdHash hash_function() const noexcept { return hash_; }

 private:
  // A slot holds an entry only when its metadata byte says so; otherwise it is raw storage.
  static_assert(std::is_trivially_destructible_v<value_type> &&
                std::is_trivially_copy_constructible_v<value_type>);

  std::size_t next_occupied(std::size_t index) const noexcept {
    while (index < capacity_ && meta_[index] == 0) ++index;
    return index;
  }
  void rehash(std::size_t capacity);
  std::pair<const_iterator, bool> insert_entry(std::uint32_t id, const DatFileEntry& entry,
                                               bool assign);
  // Places an entry whose hash is known in a table with room for it.
  std::pair<const_iterator, bool> place(std::uint32_t id, const DatFileEntry& entry,
                                        std::size_t hash, bool assign);

  KeyedIdHash hash_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // 0 or a power of two
  // One block holds `capacity_` slots and then as many metadata bytes (0: empty; else
  // 0x80 | 7 bits of the hash). Large blocks are mapped with huge pages (see id_map.cpp).
  void* block_ = nullptr;
  value_type* slots_ = nullptr;
  std::uint8_t* meta_ = nullptr;
};

struct OpenOptions {
  // Map the archive read-only and copy file data out of the mapping (see above). Without the
  // library's SIGBUS handler in place the archive is not mapped.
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
  // Those bytes inside the ReadWindow of a windowed walk, or null (see walk_chain). A walk never
  // hands out pointers into the archive's mapping: a load from one could meet a page that another
  // process has cut off, where no read of the library would see it.
  const std::uint8_t* payload = nullptr;
};

// How a read treats damage that the format's own reading lets through.
//
// A plain read (the default) is the format's reading, exactly: it gathers whatever the chain and
// the stream give, and fails only where bytes cannot be had at all (a block outside the file, a
// read error, a chain that loops without gathering anything). The survey and callers of the exact
// API rely on it. A checked read refuses, in addition, what the plain read would hand out as if
// it were whole:
// - a chain that comes back to a block it already passed: Corruption ("block chain at offset N
//   comes back to block M"), even where the plain read would gather bytes;
// - a compressed file whose stream stops before the size its size word announces: Corruption
//   ("decompressed to N of the S bytes announced").
// Whatever the plain read reads as whole comes back with the same bytes (input past the announced
// size is ignored, a stored form under 4 bytes is the content), and every other error is the
// plain read's. Front ends and anyone handing file contents on should read checked.
struct ReadOptions {
  bool checked = false;
};

// One run of a file's stored bytes in the archive file: `size` bytes at file offset `offset`.
struct StoredRun {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool operator==(const StoredRun&) const = default;
};

// Receives the blocks of a chain in order; returning false ends the walk there.
class ChainVisitor {
 public:
  virtual bool block(const ChainBlock& block) = 0;

 protected:
  ~ChainVisitor() = default;
};

class ReadWindow;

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
  std::expected<Bytes, DatError> read_file_data(std::uint32_t offset, std::uint32_t size,
                                                const ReadOptions& options = {}) const;
  // Reads the file `id`, decompressed when its entry is marked compressed.
  std::expected<Bytes, DatError> get_file(std::uint32_t id, const ReadOptions& options = {}) const;

  // The same reads into a caller's byte list, which ends up holding exactly the result (empty on
  // failure). Its capacity is reused, so a loop over many files with one list allocates only
  // when a file is larger than any before it, and the mapped path never zero-fills it.
  std::expected<void, DatError> read_file_data(std::uint32_t offset, std::uint32_t size, Bytes& out,
                                               const ReadOptions& options = {}) const;
  std::expected<void, DatError> get_file(std::uint32_t id, Bytes& out,
                                         const ReadOptions& options = {}) const;
  // Gathers exactly `out.size()` bytes of the chain at `offset` into `out`, by the rules and with
  // the errors of read_file_data(offset, out.size(), options), zeroing nothing first (on failure
  // `out` holds unspecified bytes). The plain read allocates nothing; the checked one only the
  // set of blocks passed by a chain that jumps backward. For callers that own a buffer of the
  // entry's size already, such as a Python bytes object a stored file is read straight into.
  std::expected<void, DatError> read_file_data_into(std::uint32_t offset,
                                                    std::span<std::uint8_t> out,
                                                    const ReadOptions& options = {}) const;

  // Sizes come from the archive, so every read above reports a failed allocation as
  // DatError::Io of kind OutOfMemory ("out of memory"); none of them throws.

  // Where the `size` stored bytes of the chain at `offset` lie in the archive file, by the
  // reader's chain rules and in the order it gathers them (a block's payload each, adjacent ones
  // joined): read_file_data(offset, size) is these runs one after another. Reads next-block words
  // only: through `window` when one is given (where a caller can then view the runs), else the
  // mapping or positioned reads. Fails where read_file_data(offset, size, options) fails on the
  // chain (a checked read's stream check is about content, not runs). For callers that compare or
  // copy stored bytes where they lie, so that they need no chain rules of their own.
  std::expected<void, DatError> stored_runs(std::uint32_t offset, std::uint32_t size,
                                            std::vector<StoredRun>& runs,
                                            const ReadOptions& options = {},
                                            ReadWindow* window = nullptr) const;

  // Follows the chain at `offset` for `size` bytes by exactly the rules of read_file_data and
  // hands each block to `visitor`, copying nothing; `payload` is null (only next-block words are
  // read). Fails where read_file_data would (a block or its payload outside the file; block
  // size 4 looping). A chain that comes back to a block it already passed is not an error here:
  // the visitor sees every block as it comes.
  std::expected<void, DatError> walk_chain(std::uint32_t offset, std::uint32_t size,
                                           ChainVisitor& visitor) const;
  // The same walk with the bytes taken from `window` instead (see ReadWindow): `payload` then
  // points into the window, or is null for a payload longer than the window, or for every block
  // when `view_payloads` is false (only next-block words are read then, as a caller that needs no
  // payload bytes wants). A failed read of the window is that read's error.
  std::expected<void, DatError> walk_chain(std::uint32_t offset, std::uint32_t size,
                                           ChainVisitor& visitor, ReadWindow& window,
                                           bool view_payloads = true) const;

  // The length of a file's content without decompressing it: the stream's 4-byte size word
  // for a compressed entry, the entry's size otherwise (and for a compressed entry of fewer
  // than 4 stored bytes, which are its content). Reads at most the chain's first 4 bytes.
  std::expected<std::uint32_t, DatError> content_size(const DatFileEntry& entry) const;

  // Copies `out.size()` bytes of the archive file at `offset`: out of the mapping when there is
  // one (ArchiveChanged when the archive shrank under the copy), else with positioned reads. Io
  // with the end-of-data error when the range runs past the end of the file as it was opened.
  // (For a chain walker that needs some payloads: a walk hands out none from the mapping.)
  std::expected<void, DatError> read_bytes(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  // The open archive as the system knows it: a descriptor on POSIX, a HANDLE on Windows. Only
  // the library's platform calls use it.
#ifdef _WIN32
  using OsHandle = void*;
#else
  using OsHandle = int;
#endif

  DatDatabase(OsHandle fd, DatHeader header, std::uint64_t archive_size);

  // How a read out of the mapping ended: every byte copied; some range outside the mapping (or a
  // chain that gathers nothing per block, or a mapping that is torn), for the positioned reads to
  // decide; or a page that was gone (the archive shrank).
  enum class MappedRead { Complete, Elsewhere, Changed };
  MappedRead read_mapped(std::uint32_t offset, std::uint32_t size, Bytes& out) const;
  // The plain chain read with positioned reads only: into `out` (resized to `size`), or into
  // `size` bytes at `out`.
  std::expected<void, DatError> read_positioned(std::uint32_t offset, std::uint32_t size,
                                                Bytes& out) const;
  std::expected<void, DatError> read_positioned(std::uint32_t offset, std::uint32_t size,
                                                std::uint8_t* out) const;
  std::expected<void, DatError> read_plain(std::uint32_t offset, std::uint32_t size,
                                           Bytes& out) const;
  std::expected<void, DatError> read_into(std::uint32_t offset, std::span<std::uint8_t> out) const;
  // Whether a plain read of the chain copies it out of the mapping (see mapped_copy.hpp).
  bool copy_from_mapping(std::uint32_t offset, std::uint32_t size) const noexcept;
  // A failed read's end-of-data error becomes ArchiveChanged once the mapping has torn.
  void settle(std::expected<void, DatError>& failed) const;
  std::expected<void, DatError> read_checked(std::uint32_t offset, std::uint32_t size,
                                             Bytes& out) const;
  std::expected<void, DatError> read_checked_into(std::uint32_t offset,
                                                  std::span<std::uint8_t> out) const;
  // stored_runs of a chain written front to back, seen whole in `window`; false when the chain
  // is not laid out so or the window cannot hold it.
  bool contiguous_runs(std::uint32_t offset, std::uint32_t size, std::vector<StoredRun>& runs,
                       ReadWindow& window) const;
  // walk_chain through the mapping or word by word; `mapped_payloads` hands the visitor pointers
  // into the mapping, for the library's own visitors, which copy them before the walk returns.
  std::expected<void, DatError> walk(std::uint32_t offset, std::uint32_t size,
                                     ChainVisitor& visitor, bool mapped_payloads) const;

  std::expected<void, DatError> read_directory();
  std::expected<void, DatError> read_node(std::uint32_t offset);
  void close() noexcept;

  friend class ReadWindow;

  OsHandle fd_ = OsHandle(-1);               // none
  const std::uint8_t* map_ = nullptr;        // the archive mapped read-only, or null
  detail::GuardedMapping* guard_ = nullptr;  // its registration with the SIGBUS handler
  detail::ChainsMet* chains_met_ = nullptr;  // long chains plain reads have met, while mapped
  std::uint64_t map_size_ = 0;
  DatHeader header_;
  std::uint64_t archive_size_ = 0;
  IdMap entries_;
};

// The archive read with positioned reads into a window of consecutive bytes, for walks that
// mostly move forward through the file, such as every chain in order of offset. Such a walk
// touches every page of the archive; copying pages out of the page cache costs far less than
// faulting them into a mapping and missing the TLB on each, so this beats the mapping there.
//
// The window only moves forward: a view at or past its end reads a whole window from there, so
// a pass reads each byte once. A view behind it is read on its own into a second, small buffer
// (at least `behind` bytes, by default a block), so a chain that jumps back costs one small read
// per block rather than a window. Each window has its own buffers: threads may walk one archive
// with a window each.
class ReadWindow {
 public:
  // Reads from `database`'s file, which must outlive the window. `capacity` bytes at most per
  // view; `behind` (at most the capacity) is what a view behind the window reads at least, 0 for
  // the archive's block size.
  explicit ReadWindow(const DatDatabase& database, std::size_t capacity = std::size_t{1} << 20,
                      std::size_t behind = 0);

  // Bytes [start, start + length) of the file, good until the next call. Null when the range
  // runs past the end of the file as it was opened (the end-of-data error), is longer than the
  // capacity (no error), or cannot be read: error() then says why.
  const std::uint8_t* view(std::uint64_t start, std::uint64_t length);

  std::size_t capacity() const noexcept { return capacity_; }
  // Why the last view failed.
  const std::optional<DatError>& error() const noexcept { return error_; }
  // Bytes read so far, by both buffers.
  std::uint64_t bytes_read() const noexcept { return bytes_read_; }

 private:
  struct Buffer {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    Bytes bytes;
    bool holds(std::uint64_t start, std::uint64_t length) const {
      return start >= begin && start <= end && length <= end - start;
    }
  };
  bool fill(Buffer& buffer, std::uint64_t start, std::uint64_t length);

  DatDatabase::OsHandle fd_;
  std::uint64_t file_size_;
  std::size_t capacity_;
  std::uint64_t small_read_;  // bytes a view behind the window reads at least
  Buffer window_;
  Buffer behind_;
  std::optional<DatError> error_;
  std::uint64_t bytes_read_ = 0;
};

namespace utils {

// The portal archive on this machine, if one can be found: the path in TARNWICK_PORTAL_DAT, else
// (unless `beside_sources` is false) `dats/portal.dat` two levels above the library's source
// directory as recorded at build time. A copy installed away from its build tree passes false:
// the source tree may be gone, or be someone else's by now. A returned path existed when it was
// tested. Never fails and never prints.
std::optional<std::filesystem::path> get_portal_dat_path(bool beside_sources = true);

// The same search over given candidates: `env_value` as the variable's value (absent when unset),
// `library_source_dir` as the recorded source directory (absent: not searched).
std::optional<std::filesystem::path> find_portal_dat_path(
    const std::optional<std::string>& env_value,
    const std::optional<std::filesystem::path>& library_source_dir);

// The library's source directory recorded at build time.
const std::filesystem::path& library_source_dir();

}  // namespace utils

}  // namespace tarnwick_dat
