// Writing portal archives: new archives, and edits of an archive in place that no crash can break.
//
// New archives. `ArchiveCreator` streams files into a new archive, each chain's blocks one after
// another, and writes the directory (a B-tree in id order, as the game client searches it) and
// the header at the end. It writes through an `EditTarget`; the front ends give it a file under a
// temporary name and rename that into place once it is complete.
//
// Edits in place. `ArchiveEditor` opens an archive, takes its lock, stages changes (`put`,
// `remove`) and applies them in `commit`, all or nothing, whatever moment a kill or a power cut
// interrupts it: the file then reads as the old archive or as the new one, and both are clean
// to `verify`. An edit costs what it changes, not the size of the archive. How:
//
// - Copy on write. New file data and every directory node that changes (with the nodes on the
//   path from the root to it) go only into blocks no live chain uses: blocks of the free list
//   and blocks appended past the header's `file_size`. Nothing the old archive reads is written.
// - Free blocks are taken from the head of the free list (tarnwick_dat/format.hpp), in list
//   order, and a chain over them keeps the list's own links: only their payload bytes are
//   written, so the old list stays intact until the header says otherwise. Where the list runs
//   out, the chain goes on into appended blocks (and the old tail's next-block word, which is not
//   part of the old list, is then written).
// - Blocks the edit frees (replaced and removed files, replaced nodes) join the free list: the
//   last next-block word of each freed chain is written to link them. The reader never follows a
//   chain's last next-block word once the chain's size is gathered, so the old archive reads the
//   same. A chain whose last block is long (its last run goes on past its own block, as the
//   format allows for a last block) would read differently and is not freed: it stays as lost
//   space for `repack`.
// - The free list rule. Taking a free block needs the proof that no file's chain holds it (below),
//   a walk of every chain's next-block words that costs about a read of the archive. So an edit
//   takes free blocks only when that pays: the archive is at most kReuseFreeBlocksUpTo (16 MiB),
//   or the list holds more than a 32nd of the archive, or the edit would take more than a 64th
//   of the archive from it. It then takes them from the head and adds the freed chains after the
//   list's tail (the tail's next-block word is written). Otherwise (a small edit of a large
//   archive) every new block is appended past `file_size`, nothing needs the proof, and the freed
//   chains go before the list's head: the last freed block's next-block word leads to the old
//   head, no block of the old list is written, and `free_head` and `free_count` change in the
//   header write. The list grows by such edits until the next one that reuses it.
// - Commit: every new block and word is written, the data is flushed to stable storage, then the
//   80-byte header (root offset, free list words, file size) is written with one write at offset
//   320 (inside the file's first 512-byte sector, which disks write whole), and flushed again.
//   Only then is the file cut to its new length, if a tail left by an earlier interrupted edit
//   was not used up. Until the header write, the old header describes the old archive, whose
//   blocks are untouched; after it, the new header describes blocks that are all on disk.
// - A tail past `file_size` (an edit interrupted before its header write) holds nothing either
//   archive reads: the next edit writes its new blocks from `file_size` on, over it.
// - The free list is used only when it can be trusted. The format keeps `free_head`, `free_tail`
//   and `free_count` without reading them, and an archive made elsewhere may hold values that
//   follow other rules. So before it takes or adds a block, an edit makes sure the list walks
//   cleanly: exactly `free_count` blocks from `free_head` to `free_tail`, none twice, each inside
//   `file_size` past the header, none in a directory node; and before it takes one, that none is
//   held by a file's chain. Otherwise the edit works all the same, but appends every new block
//   past `file_size`, leaves the three words exactly as they were, and leaves the blocks it frees
//   as lost space (counted, for `repack`). An edit that only adds before the head writes no block
//   of the old list and none a chain holds, so it needs no more than the walk of the list: a list
//   that a file's chain crosses (damage `verify` names) stays as damaged as it was, and the next
//   edit that would take from it finds the crossing and leaves it alone. A list this writer made
//   always walks cleanly and is used whole.
//
// Sharing. An edit takes an exclusive lock on the archive file, and readers that the project runs
// take a shared one (`ArchiveLock`), so an edit never reuses blocks that an open reader may still
// read. The lock belongs to the open file, not to the process, so closing another descriptor of
// the archive keeps it. Within one process, an edit and a reader of the same archive refuse each
// other at once (the system's lock would make the second wait for ever).
//
// The guarantee holds for archives that `verify` finds clean. The editor does not read the whole
// archive to check it (that would cost what `verify` costs); it checks what it touches: the
// directory it loads, the free list (above) and the chains it frees, and refuses an archive whose
// directory fails (`Unusable`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/error.hpp>
#include <vector>

namespace tarnwick_dat {

// An open file as the operating system names it.
#ifdef _WIN32
using NativeHandle = void*;
inline const NativeHandle kNoNativeHandle = reinterpret_cast<void*>(-1);
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoNativeHandle = -1;
#endif

// Why a write did not happen. `message` is one line for people; `cause` holds the library's or
// the system's own error where there is one.
struct WriteError {
  enum class Kind {
    Io,           // the system refused to open, write, flush or cut the file (no space, no
                  // permission, a read-only file system, ...)
    Busy,         // another process (or this one) holds the archive open: `holders` names them
    TooLarge,     // the archive would pass 4 GiB (32-bit offsets), or a file is over 4 GiB
    DuplicateId,  // two files for one id in a new archive
    Unusable,     // the archive is not one the writer changes: a damaged directory, a
                  // file_size that does not describe the file, no payload per block
    Read,         // reading the archive failed (the library's read error is the cause)
  };
  Kind kind = Kind::Io;
  std::string message;
  std::optional<DatError> cause = std::nullopt;
  std::vector<std::string> holders = {};  // Busy: "pid 4711 (tarnwick-dat mount /mnt/portal)", ...
};

// ---- where writes go ----------------------------------------------------------------------------

// The file the writer writes, as the few operations it uses. The editor and the creator write
// through this and nothing else, so a test can record an edit's writes and replay them.
class EditTarget {
 public:
  virtual ~EditTarget() = default;
  // Writes all of `bytes` at `offset` (the file grows as needed).
  virtual std::expected<void, IoError> write_at(std::uint64_t offset, ByteView bytes) = 0;
  // Flushes every write so far to stable storage.
  virtual std::expected<void, IoError> sync() = 0;
  // Cuts (or extends) the file to `length` bytes.
  virtual std::expected<void, IoError> truncate(std::uint64_t length) = 0;
  // Allocates [offset, offset + length) ahead of writing it, so that a full disk shows before
  // anything is written there. May do nothing.
  virtual std::expected<void, IoError> reserve(std::uint64_t offset, std::uint64_t length);
  // Starts writing [offset, offset + length) to stable storage without waiting, ahead of a
  // sync() (a hint; may do nothing). Only sync() makes the bytes durable.
  virtual void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept;
};

// An open file as an EditTarget, through the platform's calls. The handle stays the caller's.
class FileTarget final : public EditTarget {
 public:
  explicit FileTarget(NativeHandle handle) noexcept : handle_(handle) {}
  std::expected<void, IoError> write_at(std::uint64_t offset, ByteView bytes) override;
  std::expected<void, IoError> sync() override;
  std::expected<void, IoError> truncate(std::uint64_t length) override;
  std::expected<void, IoError> reserve(std::uint64_t offset, std::uint64_t length) override;
  void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept override;

 private:
  NativeHandle handle_;
};

// ---- sharing ------------------------------------------------------------------------------------

enum class LockMode {
  Shared,     // readers: any number at once, never with an edit
  Exclusive,  // an edit: alone
};

struct LockOptions {
  // Wait until the lock can be had instead of failing with Busy.
  bool wait = false;
  // Called once, before waiting, with the holders in words (empty when they cannot be found).
  std::function<void(const std::vector<std::string>& holders)> on_wait = {};
};

// A lock on an open archive file, released when destroyed. Readers take it Shared on the handle
// they opened the archive with, an edit Exclusive on the handle it writes through.
class ArchiveLock {
 public:
  // Busy (with the holders) when another holder's lock is in the way and not `wait`, or at once
  // when this process holds a lock on the same file that the new one cannot share; Io when the
  // system cannot lock the file.
  static std::expected<ArchiveLock, WriteError> acquire(NativeHandle handle, LockMode mode,
                                                        const LockOptions& options = {});

  ArchiveLock(ArchiveLock&& other) noexcept;
  ArchiveLock& operator=(ArchiveLock&& other) noexcept;
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;
  ~ArchiveLock();

  LockMode mode() const noexcept { return mode_; }
  void release() noexcept;

 private:
  ArchiveLock(NativeHandle handle, LockMode mode, std::uint64_t device, std::uint64_t inode)
      : handle_(handle), mode_(mode), device_(device), inode_(inode) {}
  NativeHandle handle_ = kNoNativeHandle;
  LockMode mode_ = LockMode::Shared;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// ---- the format's writing rules -----------------------------------------------------------------

// Block sizes the writer makes archives with: a next-block word and at least a few payload bytes,
// and no more than 16 MiB (larger blocks only waste space). Existing archives with any block size
// above 4 can be edited.
inline constexpr std::uint32_t kMinBlockSize = 8;
inline constexpr std::uint32_t kMaxBlockSize = std::uint32_t{1} << 24;
inline constexpr std::uint32_t kDefaultBlockSize = 1024;
// Where a new archive's first block starts: the header and the bytes before it, then room up to
// the first kibibyte, as archives are usually laid out.
inline constexpr std::uint32_t kFirstBlockOffset = 1024;
// The largest archive: every offset and `file_size` are 32-bit.
inline constexpr std::uint64_t kMaxArchiveSize = 0xFFFFFFFFull;
// The free list rule (see the top of this header): an edit of an archive larger than
// kReuseFreeBlocksUpTo takes free blocks only when the list holds more than 1/kFreeListShare of
// the archive or the edit would take more than 1/kTakenShare of it from the list.
inline constexpr std::uint64_t kReuseFreeBlocksUpTo = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kFreeListShare = 32;
inline constexpr std::uint64_t kTakenShare = 64;

// The 80 header bytes in file order (version_string padded or cut to 16 bytes).
std::array<std::uint8_t, kHeaderSize> encode_header(const DatHeader& header);
// A directory node's 1716 bytes: `branches` (up to 62, the rest 0), `entry_count` as given, and
// the first 61 of `entries`.
Bytes encode_node(std::span<const std::uint32_t> branches, std::uint32_t entry_count,
                  std::span<const DatFileEntry> entries);

// Writes one directory node, given its branch words (its children's offsets, or none for a leaf)
// and its entries, and returns the node's offset.
using NodeWriter = std::function<std::expected<std::uint32_t, WriteError>(
    std::span<const std::uint32_t> branches, std::span<const DatFileEntry> entries)>;
// Lays the directory over `entries` (sorted by id, distinct) out as a B-tree in id order with at
// most `max_entries` (1..61) entries per node: an inner node with k entries has k + 1 children,
// every one present, and its entries and subtrees read in order give the ids in ascending order.
// Nodes are written children first. Returns the root's offset, 0 for no entries.
std::expected<std::uint32_t, WriteError> write_directory_tree(std::span<const DatFileEntry> entries,
                                                              std::uint32_t max_entries,
                                                              const NodeWriter& write_node);

// The stored form of `content` when it is to be compressed: the LRS stream, if it is smaller than
// the content; nullopt when storing the content as it is costs no more.
std::optional<Bytes> smaller_compressed(ByteView content);

// ---- new archives -------------------------------------------------------------------------------

struct CreateOptions {
  std::uint32_t block_size = kDefaultBlockSize;  // kMinBlockSize..kMaxBlockSize
  // Entries per directory node, 1..61 (fewer make deeper trees, for tests).
  std::uint32_t max_entries_per_node = kMaxEntries;
  // The header's other words (magic, dataset, versions, ...), written as given; the creator sets
  // block_size, file_size, root_offset and the free list (empty).
  DatHeader header = {};
  // Flush the archive to stable storage in finish() (for one that replaces another).
  bool sync = false;
};

// What an archive holds once written.
struct CreateSummary {
  std::uint64_t files = 0;
  std::uint64_t compressed = 0;
  std::uint64_t nodes = 0;
  std::uint64_t file_size = 0;
};

// Streams a new archive into a target that starts empty: each file's chain is written as it is
// added, one block after another; the directory and the header at finish(). Memory: the entries
// (24 bytes each) and a write buffer. Any failure leaves the creator unusable; the caller
// discards the target.
class ArchiveCreator {
 public:
  static std::expected<ArchiveCreator, WriteError> start(EditTarget& target,
                                                         const CreateOptions& options = {});
  ArchiveCreator(ArchiveCreator&&) noexcept;
  ArchiveCreator& operator=(ArchiveCreator&&) noexcept;
  ~ArchiveCreator();

  // Adds a file: `stored` are the bytes to store (the LRS stream when `words.bit_flags` has the
  // compressed bit), `words` its entry's other words (id, bit_flags, timestamp, version; offset and
  // size are set here). DuplicateId for an id added before; TooLarge when the archive would pass
  // 4 GiB with it.
  std::expected<void, WriteError> add(const DatFileEntry& words, ByteView stored);
  // The length of the archive so far, and what the chain of `stored_size` bytes will add.
  std::uint64_t size() const noexcept;
  std::uint64_t chain_bytes(std::uint64_t stored_size) const noexcept;
  // Writes the directory and the header (and flushes, with `sync`).
  std::expected<CreateSummary, WriteError> finish();

 private:
  ArchiveCreator() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// How many bytes an archive of these files takes at most, directory and header included: for
// refusing one that would pass 4 GiB before anything is written.
std::uint64_t archive_size_bound(std::uint32_t block_size,
                                 std::span<const std::uint64_t> stored_sizes,
                                 std::uint32_t max_entries_per_node = kMaxEntries);

// ---- edits in place -----------------------------------------------------------------------------

struct EditOptions {
  // Waiting for the lock (see ArchiveLock).
  LockOptions lock = {};
  // Read the archive through a memory mapping (else with positioned reads).
  bool memory_map = true;
  // Archives up to this size always take free blocks when their list can be used (the proof it
  // needs is cheap there); larger ones only as the free list rule says (see the top of this
  // header). 0 leaves every archive to the rule (for tests).
  std::uint64_t reuse_free_blocks_up_to = kReuseFreeBlocksUpTo;
};

// A file to store with put().
struct PutOptions {
  bool compress = false;  // stored LRS-compressed when that is smaller
  // The entry's other words. A replaced file keeps its own unless given; a new file gets 0.
  std::optional<std::uint32_t> timestamp = std::nullopt;
  std::optional<std::uint32_t> version = std::nullopt;
  std::optional<std::uint32_t> flags =
      std::nullopt;  // bit_flags bits other than the compressed bit
};

// What a commit did.
struct EditSummary {
  std::uint64_t added = 0;
  std::uint64_t replaced = 0;
  std::uint64_t removed = 0;
  std::uint64_t blocks_reused = 0;    // free blocks that new chains took
  std::uint64_t blocks_appended = 0;  // blocks written past the old end
  std::uint64_t blocks_freed = 0;     // blocks that joined the free list
  // Bytes of replaced or removed chains that could not join the free list (a long last block,
  // a chain shared with another entry or outside the archive): lost until `repack`.
  std::uint64_t lost_bytes = 0;
  std::uint64_t nodes_written = 0;
  bool directory_rewritten = false;  // the directory was not a B-tree in id order: written anew
  // The archive's free list was not one to use (see ArchiveEditor): its header words were kept as
  // they were, new blocks were all appended, and freed blocks are counted in lost_bytes.
  bool free_list_kept = false;
  std::uint64_t file_size = 0;  // the archive's length afterwards
};

class ArchiveEditor {
 public:
  // Opens the archive at `path` for editing: takes its lock, reads the header and loads the
  // directory with its structure. Io when it cannot be opened for writing (no permission, a
  // read-only file system, not a regular file or a symbolic link), Busy, Read when the header or
  // directory cannot be read, Unusable (see WriteError).
  static std::expected<ArchiveEditor, WriteError> open(const std::filesystem::path& path,
                                                       const EditOptions& options = {});
  // The same, with every write going to `target` instead of the archive file (which is opened
  // and locked all the same): tests record an edit's writes this way. `target` must outlive the
  // editor.
  static std::expected<ArchiveEditor, WriteError> open(const std::filesystem::path& path,
                                                       EditTarget& target,
                                                       const EditOptions& options = {});

  ArchiveEditor(ArchiveEditor&&) noexcept;
  ArchiveEditor& operator=(ArchiveEditor&&) noexcept;
  ~ArchiveEditor();  // drops staged changes and releases the lock

  const std::filesystem::path& path() const noexcept;
  // The archive as last committed.
  const DatHeader& header() const noexcept;
  const DatDatabase& database() const noexcept;  // its id map is not loaded: use find()

  // The archive with the staged changes applied. The directory's nodes are read as a search
  // first reaches them (ids() reads them all), so an editor is for one thread at a time.
  std::size_t size() const noexcept;
  bool contains(std::uint32_t id) const;
  // A staged file's entry has offset 0 and the size it will be stored with.
  std::optional<DatFileEntry> find(std::uint32_t id) const;
  std::vector<std::uint32_t> ids() const;  // ascending
  // The file's content (decompressed where stored compressed), checked by default: NotFound for
  // an id not there.
  std::expected<Bytes, DatError> get_file(std::uint32_t id,
                                          const ReadOptions& options = {.checked = true}) const;

  // Stages storing `content` as the file `id`, added or replacing the one there. TooLarge for
  // content over 4 GiB.
  std::expected<void, WriteError> put(std::uint32_t id, ByteView content,
                                      const PutOptions& options = {});
  // Stages stored bytes as they are, with every word of `entry` but offset and size (for copies).
  std::expected<void, WriteError> put_stored(const DatFileEntry& entry, Bytes stored);
  // Stages removing `id`; false (and nothing staged) when it is not there.
  bool remove(std::uint32_t id);
  bool has_changes() const noexcept;
  // Drops the staged changes (reading the archive's directory again).
  void discard_changes();

  // Applies the staged changes as one edit (see the top of this header). On success the editor
  // holds the new archive with nothing staged. On failure the archive is the old one (or, for a
  // failure to flush after the header was written, whichever the disk kept; both read whole) and
  // the editor can no longer be used.
  std::expected<EditSummary, WriteError> commit();

 private:
  ArchiveEditor() = default;
  static std::expected<ArchiveEditor, WriteError> open_with(const std::filesystem::path& path,
                                                            EditTarget* target,
                                                            const EditOptions& options);
  std::expected<void, WriteError> commit_changes(EditSummary& summary);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick_dat
