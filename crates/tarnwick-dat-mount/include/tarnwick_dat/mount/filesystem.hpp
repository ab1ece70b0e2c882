// The archive as a read-only file system, apart from the kernel interface: the layout, inode
// numbers, sizes, directory listings, opening and reading. The FUSE glue in this crate is a thin
// layer over it; the tests drive it directly as well.
//
// Layout (names as `extract` writes them):
//   /info.json                 what `info --json` prints
//   /<tt>/<iiiiiiii>.bin       each file's content, decompressed; tt = the id's top byte
//   /regions/<iiiiiiii>.json   each Region (ids 0x13xxxxxx) as `region --json` prints it
//
// Inode numbers depend on the file id alone, so they are the same on every mount. Sizes are exact
// without decompressing: the size word of a compressed stream, the entry size otherwise. A Region
// document's size is known once it has been rendered, which its first stat does. A Region that
// cannot be rendered (damaged, or it does not decode) stats as an empty file and fails to open
// with EIO, so that a listing shows it whole.
//
// Every read is checked: a file whose chain cannot be read, comes back to a block it passed, or
// decompresses to less than its announced size fails with EIO, and one line naming it goes to
// the log.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/mount/content_cache.hpp>
#include <vector>

namespace tarnwick_dat::mount {

inline constexpr std::uint64_t kRootInode = 1;
inline constexpr std::uint64_t kInfoInode = 2;
inline constexpr std::uint64_t kRegionsInode = 3;
constexpr std::uint64_t type_dir_inode(std::uint8_t type) noexcept { return 0x100u + type; }
constexpr std::uint64_t file_inode(std::uint32_t id) noexcept { return (1ull << 32) | id; }
constexpr std::uint64_t region_inode(std::uint32_t id) noexcept { return (2ull << 32) | id; }

inline constexpr std::uint64_t kDefaultCacheBytes = 256ull << 20;

struct Attributes {
  std::uint64_t inode = 0;
  bool directory = false;
  std::uint64_t size = 0;  // content bytes; 0 for directories
  std::uint32_t links = 1;
};

// An open file: pins its content for as long as it is open, so that it is read or decompressed
// once per open however the cache fares.
class OpenFile {
 public:
  explicit OpenFile(std::uint64_t inode) : inode_(inode) {}
  std::uint64_t inode() const noexcept { return inode_; }

 private:
  friend class FileSystem;
  const std::uint64_t inode_;
  std::mutex mutex_;
  std::optional<ContentCache::Result> content_;
};

class FileSystem {
 public:
  // One line per damaged file, without a line break.
  using Log = std::function<void(const std::string& line)>;

  struct Options {
    std::uint64_t cache_bytes = kDefaultCacheBytes;
    // Where messages say the files are, e.g. the mount point ("/mnt/portal/06/06000001.bin").
    std::string root_name;
    Log log;
    // How the archive was chosen ("option", ...), as info.json gives it; empty leaves it out.
    std::string archive_source;
  };

  // `archive_name` is the archive path as given; info.json carries it.
  FileSystem(DatDatabase database, const std::string& archive_name, Options options);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Errors are errno values: ENOENT, ENOTDIR, EIO, EROFS, EISDIR.
  std::expected<Attributes, int> lookup(std::uint64_t parent, std::string_view name) const;
  std::expected<Attributes, int> attributes(std::uint64_t inode) const;
  // The same attributes for a listing built before it is asked for, or nothing where finding
  // them would name a damaged file in the log or render a Region: that is left to attributes(),
  // so that the log names a file when it is listed, as ever, and only then.
  std::optional<Attributes> attributes_ahead(std::uint64_t inode) const;

  // Lists the directory from position `from` on: "." and ".." first, then the names in sorted
  // order. `add` receives each name, its attributes (inode and kind only; sizes are left 0) and
  // the position after it, and returns false when it can take no more.
  using DirSink =
      std::function<bool(std::string_view name, const Attributes& attributes, std::uint64_t next)>;
  std::expected<void, int> list(std::uint64_t inode, std::uint64_t from, const DirSink& add) const;

  // Opens a file for reading; `flags` as open(2) takes them. Any write access fails with EROFS;
  // a Region that cannot be rendered fails with EIO.
  std::expected<std::unique_ptr<OpenFile>, int> open(std::uint64_t inode, int flags) const;
  // Up to `size` bytes at `offset` (fewer at the end, none past it). The bytes stay valid while
  // `file` is open. The first read of an open file loads its content.
  std::expected<ByteView, int> read(OpenFile& file, std::uint64_t offset, std::size_t size) const;

  // The same read without an open file, for a kernel that opens files without asking (no OPEN,
  // no RELEASE: two round trips less per file). The content comes from the cache, and the few
  // contents read most recently are held as an open file would hold its own, so that a file
  // larger than the whole cache is still loaded once while it is read front to back, not once
  // per read. `bytes` stays valid while `content` is held.
  struct Held {
    ContentCache::Content content;
    ByteView bytes;
  };
  std::expected<Held, int> read(std::uint64_t inode, std::uint64_t offset, std::size_t size) const;

  // Read-ahead across a directory, for a reader that goes through it in listing order (`cp -r`,
  // `tar`): called after a read at offset 0 of `inode`. When the file read before it at offset 0
  // was the one listed just before it (or one the last read-ahead passed over), the contents of
  // the next files of the same directory go to `store`, one by one as they are read, to be
  // handed to the kernel before it asks for them, so that reading them costs no round trip. A
  // single read, `ls -l` or a reader that jumps about gets nothing, so it never makes the daemon
  // read more of the archive than it asks for. Only contents that read whole and agree with the
  // size their stat gave are stored (a damaged file is left for its own read, which fails with
  // EIO), only files of up to `kAheadLargest` bytes (a larger one is read in large pieces as it
  // comes). The first batch of a run holds at most `kAheadFiles` files and `kAheadBytes` bytes,
  // each next one twice as many, up to `kAheadGrowth` doublings. A batch being stored skips the
  // files the reader has read meanwhile and stops when the reader goes elsewhere. `store`
  // returns false to stop.
  using AheadSink = std::function<bool(std::uint64_t inode, const Bytes& content)>;
  static constexpr std::size_t kAheadFiles = 64;
  static constexpr std::uint64_t kAheadBytes = 1u << 20;
  static constexpr unsigned kAheadGrowth = 4;
  static constexpr std::uint64_t kAheadLargest = 1u << 20;
  void read_ahead(std::uint64_t inode, const AheadSink& store) const;

  // Writes one line to the log.
  void log(const std::string& line) const;
  // The full path of an inode as messages name it.
  std::string path_of(std::uint64_t inode) const;

  const DatDatabase& database() const noexcept { return database_; }
  ContentCache::Stats cache_stats() const { return cache_.stats(); }

 private:
  struct TypeDir {
    std::uint8_t type = 0;
    std::size_t first = 0;  // range of entries_
    std::size_t last = 0;
  };
  enum class Kind { Root, Info, Regions, TypeDir, File, Region };
  struct Node {
    Kind kind;
    std::size_t index = 0;  // TypeDir: into types_; File, Region: into entries_
  };

  std::optional<Node> node(std::uint64_t inode) const;
  std::optional<std::size_t> entry_index(std::uint32_t id) const;
  const TypeDir* type_dir(std::uint8_t type) const;
  // `ahead`: see attributes_ahead (EAGAIN where something would be reported or rendered).
  std::expected<Attributes, int> attributes(const Node& node, std::uint64_t inode,
                                            bool ahead = false) const;
  std::expected<std::uint64_t, int> file_size(const Node& node, std::uint64_t inode,
                                              bool ahead = false) const;
  std::uint64_t unreadable_size(const Node& node) const;
  ContentCache::Result content(const Node& node, std::uint64_t inode) const;
  ContentCache::Result load(const Node& node) const;
  void report(std::uint64_t inode, const std::string& reason) const;

  DatDatabase database_;
  Options options_;
  ContentCache::Content info_;
  std::vector<DatFileEntry> entries_;  // sorted by id
  std::vector<TypeDir> types_;         // sorted by type
  std::size_t regions_first_ = 0;      // the Region ids' range of entries_
  std::size_t regions_last_ = 0;
  // Sizes found so far, -1 until known: of each entry's content and of each Region document.
  std::unique_ptr<std::atomic<std::int64_t>[]> file_sizes_;
  std::unique_ptr<std::atomic<std::int64_t>[]> region_sizes_;
  mutable ContentCache cache_;
  // The contents read last without an open file (see read by inode), replaced in turn.
  static constexpr std::size_t kHeldContents = 4;
  mutable std::mutex held_mutex_;
  mutable std::array<std::pair<std::uint64_t, ContentCache::Content>, kHeldContents> held_{};
  mutable std::size_t held_next_ = 0;
  // Read-ahead (see read_ahead): the entry read last at offset 0, the end of the entries
  // handed out ahead so far, the doublings of the next batch, and the runs begun so far (a batch
  // being stored stops when another begins). Set under ahead_mutex_; the batch being stored
  // reads the atomics without it.
  static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
  mutable std::mutex ahead_mutex_;
  mutable std::atomic<std::size_t> ahead_last_{kNoEntry};
  mutable std::size_t ahead_end_ = 0;
  mutable unsigned ahead_growth_ = 0;
  mutable std::atomic<std::uint64_t> ahead_run_{0};
};

}  // namespace tarnwick_dat::mount
