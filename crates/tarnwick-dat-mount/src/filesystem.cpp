#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/mount/filesystem.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>

namespace tarnwick_dat::mount {

namespace {

constexpr std::uint8_t kRegionType = 0x13;
// A file size slot: -1 while unknown, kUnreadable once reading the size (of a Region: rendering
// it) has failed and been reported, else the size.
constexpr std::int64_t kUnreadable = -2;

// The type is the id's top byte, 0x06 for 0x0600000a, so sorting by id also groups the types.
std::uint8_t type_of(std::uint32_t id) noexcept { return static_cast<std::uint8_t>(id >> 24); }

ContentCache::Content text_content(const std::string& text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

// Lowercase hex digits only, exactly as many as `text` holds (at most 8).
std::optional<std::uint32_t> parse_hex(std::string_view text) {
  // Eight digits fill the 32 bits exactly, so the shift below loses nothing.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    std::uint32_t digit = 0;
    // Listings spell names in lowercase; taking uppercase as well would give one file several
    // names.
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
    // Each digit moves the earlier ones up by four bits: "0a" gives 0, then 0 * 16 + 10 = 10.
    value = value << 4 | digit;
  }
  return value;
}

// "0600000a.bin" -> 0x0600000a; anything but eight hex digits and the suffix fails.
std::optional<std::uint32_t> parse_file_name(std::string_view name, std::string_view suffix) {
  // With the length settled first, exactly eight characters remain for the digits: "600000a.bin"
  // is one short and is refused, not padded.
  if (name.size() != 8 + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return parse_hex(name.substr(0, 8));
}

std::string bin_name(std::uint32_t id) { return fmt::format("{:08x}.bin", id); }
std::string region_name(std::uint32_t id) { return fmt::format("{:08x}.json", id); }
std::string type_name(std::uint8_t type) { return fmt::format("{:02x}", type); }

// Two links are the convention for a directory without subdirectories: its name in the parent and
// its own ".".
Attributes directory(std::uint64_t inode, std::uint32_t links = 2) {
  return Attributes{.inode = inode, .directory = true, .size = 0, .links = links};
}

}  // namespace

// info_ is built from the members because the parameters have been moved from by then. Members are
// initialised in the order the class declares them, so database_ and options_ must stay declared
// ahead of info_ and cache_.
FileSystem::FileSystem(DatDatabase database, const std::string& archive_name, Options options)
    : database_(std::move(database)),
      options_(std::move(options)),
      info_(text_content(
          fe::dump(fe::info_document(archive_name, database_, options_.archive_source)) + "\n")),
      cache_(options_.cache_bytes) {
  entries_.reserve(database_.entries().size());
  for (const auto& [id, entry] : database_.entries()) entries_.push_back(entry);
  // The binary search in entry_index, the ranges per type and the resumable listings all rest on
  // this order.
  std::sort(entries_.begin(), entries_.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  // Each range is half open. The ids 06000001, 0600000a and 13000001 give type 06 the range 0 to 2
  // and type 13 the range 2 to 3.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::uint8_t type = type_of(entries_[i].id);
    if (types_.empty() || types_.back().type != type) types_.push_back({type, i, i});
    types_.back().last = i + 1;
  }
  if (const TypeDir* regions = type_dir(kRegionType)) {
    regions_first_ = regions->first;
    regions_last_ = regions->last;
  }
  file_sizes_ = std::make_unique<std::atomic<std::int64_t>[]>(entries_.size());
  region_sizes_ = std::make_unique<std::atomic<std::int64_t>[]>(entries_.size());
  // A slot must not start at 0, which would read as the known size of an empty file. It guards no
  // other data, so relaxed order is enough.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    file_sizes_[i].store(-1, std::memory_order_relaxed);
    region_sizes_[i].store(-1, std::memory_order_relaxed);
  }
}

std::optional<std::size_t> FileSystem::entry_index(std::uint32_t id) const {
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), id,
                       [](const DatFileEntry& entry, std::uint32_t key) { return entry.id < key; });
  // The search stops at the first id not below the wanted one, which may be a larger id or the
  // end.
  if (it == entries_.end() || it->id != id) return std::nullopt;
  return static_cast<std::size_t>(it - entries_.begin());
}

// The pointer leads into types_, which must not change after the constructor; node() subtracts the
// array's start from it to get an index.
const FileSystem::TypeDir* FileSystem::type_dir(std::uint8_t type) const {
  auto it = std::lower_bound(types_.begin(), types_.end(), type,
                             [](const TypeDir& dir, std::uint8_t key) { return dir.type < key; });
  if (it == types_.end() || it->type != type) return nullptr;
  return &*it;
}

std::optional<FileSystem::Node> FileSystem::node(std::uint64_t inode) const {
  if (inode == kRootInode) return Node{Kind::Root};
  if (inode == kInfoInode) return Node{Kind::Info};
  if (inode == kRegionsInode) return Node{Kind::Regions};
  // A type directory's inode is the first one plus the type, and only types that occur in the
  // archive have a node.
  if (inode >= type_dir_inode(0) && inode <= type_dir_inode(0xFF)) {
    const TypeDir* dir = type_dir(static_cast<std::uint8_t>(inode - type_dir_inode(0)));
    if (dir == nullptr) return std::nullopt;
    return Node{Kind::TypeDir, static_cast<std::size_t>(dir - types_.data())};
  }
  // For files the upper 32 bits choose the view and the lower 32 are the id: 0x10600000a is the
  // content of 0x0600000a, and 0x213000001 the document of Region 0x13000001. A Region therefore
  // has two inodes, and both lead to the same index.
  const std::uint64_t space = inode >> 32;
  const auto id = static_cast<std::uint32_t>(inode);
  if (space != 1 && space != 2) return std::nullopt;
  if (space == 2 && type_of(id) != kRegionType) return std::nullopt;
  const auto index = entry_index(id);
  if (!index) return std::nullopt;
  return Node{space == 1 ? Kind::File : Kind::Region, *index};
}

// Gives a text even for an inode that has no node, so that a report can always name something.
std::string FileSystem::path_of(std::uint64_t inode) const {
  const auto found = node(inode);
  std::string path = options_.root_name;
  if (!found) return path + fmt::format("/<inode {}>", inode);
  switch (found->kind) {
    case Kind::Root:
      return path.empty() ? "/" : path;
    case Kind::Info:
      return path + "/info.json";
    case Kind::Regions:
      return path + "/regions";
    case Kind::TypeDir:
      return path + "/" + type_name(types_[found->index].type);
    case Kind::File: {
      const std::uint32_t id = entries_[found->index].id;
      return path + "/" + type_name(type_of(id)) + "/" + bin_name(id);
    }
    case Kind::Region:
      return path + "/regions/" + region_name(entries_[found->index].id);
  }
  return path;
}

void FileSystem::log(const std::string& line) const {
  // The callback may be left unset, and calling an empty function would throw.
  if (options_.log) options_.log(line);
}

void FileSystem::report(std::uint64_t inode, const std::string& reason) const {
  log(path_of(inode) + ": " + reason);
}

// Runs as the cache's loader. The node must be a File or a Region, because its index is taken as
// one into entries_. A failure becomes text here, and the cache keeps that text like a content.
ContentCache::Result FileSystem::load(const Node& node) const {
  const DatFileEntry& entry = entries_[node.index];
  auto bytes = database_.get_file(entry.id, {.checked = true});
  if (!bytes) return std::unexpected(fe::plain_message(bytes.error()));
  if (node.kind == Kind::File) return std::make_shared<const Bytes>(std::move(*bytes));

  RecordCursor cursor(*bytes);
  auto region = file_type::region::Region::unpack(cursor);
  if (!region)
    return std::unexpected("Region does not decode: " + fe::plain_reason(region.error()));
  return text_content(fe::dump(fe::region_document(entry.id, *region)) + "\n");
}

// The node must not be a directory, and callers filter those out first: a TypeDir's index counts
// types_, not entries_.
ContentCache::Result FileSystem::content(const Node& node, std::uint64_t inode) const {
  if (node.kind == Kind::Info) return info_;
  bool loaded = false;
  // loaded is set only in the call whose loader ran, so damage is logged once however many readers
  // wait for the slot or find the failure cached. After an eviction the next load reports it
  // again.
  auto result = cache_.get(inode, [&] {
    loaded = true;
    return load(node);
  });
  if (loaded && !result) report(inode, result.error());
  if (!result) return result;

  // Remember the size; a file's content must agree with the size its stat gave.
  auto& known = (node.kind == Kind::File ? file_sizes_ : region_sizes_)[node.index];
  const auto size = static_cast<std::int64_t>((*result)->size());
  // The exchange succeeds only on an unknown slot; otherwise expected receives what the slot
  // holds. With 120 there and 100 bytes loaded, the content is refused. A slot marked kUnreadable
  // is negative and does not count as a disagreement.
  std::int64_t expected = -1;
  if (!known.compare_exchange_strong(expected, size) && expected >= 0 && expected != size) {
    const std::string reason =
        fmt::format("the content is {} bytes, not the {} its size says", size, expected);
    if (loaded) report(inode, reason);
    return std::unexpected(reason);
  }
  return result;
}

// The size a file whose size cannot be read, or a Region that cannot be rendered, stats with: its
// stored size, and never 0. It stats rather than failing, so that `ls -l` shows it like its
// neighbours instead of a row of question marks. The kernel does not ask to read past a file's
// size, and where it opens files without asking us (see fuse_session.cpp) an empty file would
// read as whole and empty; with bytes to ask for, every read reaches the daemon and fails with EIO.
std::uint64_t FileSystem::unreadable_size(const Node& node) const {
  return std::max<std::uint64_t>(entries_[node.index].size, 1);
}

std::expected<std::uint64_t, int> FileSystem::file_size(const Node& node, std::uint64_t inode,
                                                        bool ahead) const {
  if (node.kind == Kind::Info) return (*info_).size();
  auto& known = (node.kind == Kind::File ? file_sizes_ : region_sizes_)[node.index];
  if (const std::int64_t size = known.load(std::memory_order_relaxed); size >= 0)
    return static_cast<std::uint64_t>(size);
  else if (size == kUnreadable)
    return unreadable_size(node);  // see above

  // Ahead of a listing, nothing is rendered or reported: that is left to the listing itself.
  if (node.kind == Kind::Region) {
    if (ahead) return std::unexpected(EAGAIN);
    auto rendered = content(node, inode);
    if (rendered) return (*rendered)->size();
    // A Region that cannot be rendered (its chain is damaged or it does not decode) has no
    // document, so it has no size either; opening or reading it fails with EIO, and the log named
    // it once above.
    std::int64_t unknown = -1;
    if (known.compare_exchange_strong(unknown, kUnreadable) || unknown == kUnreadable)
      return unreadable_size(node);
    return std::unexpected(EIO);  // a document that disagrees with the size it had
  }
  auto size = database_.content_size(entries_[node.index]);
  if (!size) {
    if (ahead) return std::unexpected(EAGAIN);
    // Damage in the chain where the content's size is kept: named once in the log; its reads
    // fail with EIO.
    std::int64_t unknown = -1;
    if (known.compare_exchange_strong(unknown, kUnreadable)) {
      report(inode, fe::plain_message(size.error()));
      return unreadable_size(node);
    }
    if (unknown == kUnreadable) return unreadable_size(node);
    return static_cast<std::uint64_t>(unknown);
  }
  std::int64_t expected = -1;
  known.compare_exchange_strong(expected, *size);
  return expected >= 0 ? static_cast<std::uint64_t>(expected) : *size;
}

std::expected<Attributes, int> FileSystem::attributes(const Node& node, std::uint64_t inode,
                                                      bool ahead) const {
  switch (node.kind) {
    case Kind::Root:
      return directory(inode, static_cast<std::uint32_t>(3 + types_.size()));
    case Kind::Regions:
    case Kind::TypeDir:
      return directory(inode);
    case Kind::Info:
    case Kind::File:
    case Kind::Region: {
      auto size = file_size(node, inode, ahead);
      if (!size) return std::unexpected(size.error());
      return Attributes{.inode = inode, .directory = false, .size = *size, .links = 1};
    }
  }
  return std::unexpected(ENOENT);
}

std::expected<Attributes, int> FileSystem::attributes(std::uint64_t inode) const {
  const auto found = node(inode);
  if (!found) return std::unexpected(ENOENT);
  return attributes(*found, inode);
}

std::optional<Attributes> FileSystem::attributes_ahead(std::uint64_t inode) const {
  const auto found = node(inode);
  if (!found) return std::nullopt;
  auto attributes = this->attributes(*found, inode, true);
  if (!attributes) return std::nullopt;
  return *attributes;
}

// Decodes the name instead of searching a listing, so its cost hardly depends on the directory's
// length. It ends in attributes(), so looking up a Region renders it if its size is not known yet.
std::expected<Attributes, int> FileSystem::lookup(std::uint64_t parent,
                                                  std::string_view name) const {
  const auto dir = node(parent);
  if (!dir) return std::unexpected(ENOENT);
  std::optional<std::uint64_t> inode;
  switch (dir->kind) {
    case Kind::Root:
      if (name == "info.json") {
        inode = kInfoInode;
      } else if (name == "regions") {
        inode = kRegionsInode;
      } else if (name.size() == 2) {
        // Two hex digits cannot exceed 0xFF, so the casts keep the value.
        if (auto type = parse_hex(name); type && type_dir(static_cast<std::uint8_t>(*type)))
          inode = type_dir_inode(static_cast<std::uint8_t>(*type));
      }
      break;
    // Comparing the type keeps a file in its own directory: 0600000a.bin is found under 06 but not
    // under 13, although its id exists.
    case Kind::TypeDir:
      if (auto id = parse_file_name(name, ".bin");
          id && type_of(*id) == types_[dir->index].type && entry_index(*id))
        inode = file_inode(*id);
      break;
    case Kind::Regions:
      if (auto id = parse_file_name(name, ".json");
          id && type_of(*id) == kRegionType && entry_index(*id))
        inode = region_inode(*id);
      break;
    default:
      return std::unexpected(ENOTDIR);
  }
  if (!inode) return std::unexpected(ENOENT);
  return attributes(*inode);
}

std::expected<void, int> FileSystem::list(std::uint64_t inode, std::uint64_t from,
                                          const DirSink& add) const {
  const auto dir = node(inode);
  if (!dir) return std::unexpected(ENOENT);
  // Positions: 0 ".", 1 "..", then the directory's own names.
  auto emit = [&](std::uint64_t position, std::string_view name, const Attributes& attributes) {
    return position < from || add(name, attributes, position + 1);
  };
  if (dir->kind != Kind::Root && dir->kind != Kind::Regions && dir->kind != Kind::TypeDir)
    return std::unexpected(ENOTDIR);
  if (!emit(0, ".", directory(inode))) return {};
  if (!emit(1, "..", directory(kRootInode))) return {};

  // The size stays 0 here, since finding it could mean rendering every Region. A listing that
  // needs it asks attributes() per inode, as op_readdirplus does.
  const auto file = [](std::uint64_t file_inode) {
    return Attributes{.inode = file_inode, .directory = false, .size = 0, .links = 1};
  };
  std::uint64_t position = 2;
  switch (dir->kind) {
    case Kind::Root:
      for (const TypeDir& type : types_)
        if (!emit(position++, type_name(type.type), directory(type_dir_inode(type.type))))
          return {};
      if (!emit(position++, "info.json", file(kInfoInode))) return {};
      if (!emit(position++, "regions", directory(kRegionsInode))) return {};
      return {};
    case Kind::TypeDir: {
      const TypeDir& type = types_[dir->index];
      // Jumps to where the last call stopped: from 5 with position 2 skips three names. The
      // minimum keeps a from beyond the end within the range, and the loop then adds nothing.
      // Without the jump, every resumed call would format all earlier names again.
      const std::uint64_t skip =
          from > position ? std::min<std::uint64_t>(from - position, type.last - type.first) : 0;
      position += skip;
      for (std::size_t i = type.first + skip; i < type.last; ++i)
        if (!emit(position++, bin_name(entries_[i].id), file(file_inode(entries_[i].id))))
          return {};
      return {};
    }
    // The same walk over the Regions' range, with the names and inodes of the documents.
    case Kind::Regions: {
      const std::uint64_t skip =
          from > position ? std::min<std::uint64_t>(from - position, regions_last_ - regions_first_)
                          : 0;
      position += skip;
      for (std::size_t i = regions_first_ + skip; i < regions_last_; ++i)
        if (!emit(position++, region_name(entries_[i].id), file(region_inode(entries_[i].id))))
          return {};
      return {};
    }
    default:
      return {};
  }
}

std::expected<std::unique_ptr<OpenFile>, int> FileSystem::open(std::uint64_t inode,
                                                               int flags) const {
  const auto found = node(inode);
  if (!found) return std::unexpected(ENOENT);
  if (found->kind == Kind::Root || found->kind == Kind::Regions || found->kind == Kind::TypeDir)
    return std::unexpected(EISDIR);
  // The access mode is a field to be masked, not a single flag. O_TRUNC is refused even with
  // O_RDONLY, as it asks for a change.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return std::unexpected(EROFS);
  // For an unreadable file file_size() still gives a size, so the slot is checked as well;
  // otherwise the open would succeed and only the reads fail.
  if (found->kind == Kind::Region || found->kind == Kind::File) {
    // file_size renders a Region's document the first time, reads a file's size, and remembers
    // either that cannot be.
    if (!file_size(*found, inode) ||
        (found->kind == Kind::File ? file_sizes_ : region_sizes_)[found->index].load(
            std::memory_order_relaxed) == kUnreadable)
      return std::unexpected(EIO);
  }
  return std::make_unique<OpenFile>(inode);
}

// The first read settles the handle's result, a failure included, and later reads use it even
// after the cache has dropped it. The view points into that content, so it is good only while file
// lives.
std::expected<ByteView, int> FileSystem::read(OpenFile& file, std::uint64_t offset,
                                              std::size_t size) const {
  const ContentCache::Result* content = nullptr;
  {
    // Held during the load, so that reads racing on one handle wait for one result. The pointer
    // taken here stays good after the unlock because content_, once set, is not replaced.
    std::lock_guard lock(file.mutex_);
    if (!file.content_) {
      const auto found = node(file.inode_);
      if (!found) return std::unexpected(ENOENT);
      file.content_ = this->content(*found, file.inode_);
    }
    content = &*file.content_;
  }
  if (!*content) return std::unexpected(EIO);
  const Bytes& bytes = ***content;
  // At or past the end the answer is empty, which also keeps the subtraction from wrapping.
  // Reading 4096 bytes at 90 of 100 gives the smaller of 4096 and 10.
  if (offset >= bytes.size()) return ByteView{};
  const std::size_t count = std::min<std::uint64_t>(size, bytes.size() - offset);
  return ByteView(bytes.data() + offset, count);
}

// Serves reads that come without a handle. held_ does what OpenFile does elsewhere: it keeps
// recent contents alive between the reads of one file, even when the cache drops them. The result
// shares ownership, so its view survives the replacement of the entry in held_.
std::expected<FileSystem::Held, int> FileSystem::read(std::uint64_t inode, std::uint64_t offset,
                                                      std::size_t size) const {
  ContentCache::Content content;
  {
    std::lock_guard lock(held_mutex_);
    for (const auto& [held_inode, held] : held_)
      if (held && held_inode == inode) content = held;
  }
  // Loading happens outside held_mutex_, so one slow file does not block reads of the others. Two
  // threads that miss together may both enter the content, which only uses up a second place.
  if (!content) {
    const auto found = node(inode);
    if (!found) return std::unexpected(ENOENT);
    if (found->kind == Kind::Root || found->kind == Kind::Regions || found->kind == Kind::TypeDir)
      return std::unexpected(EISDIR);
    auto result = this->content(*found, inode);
    if (!result) return std::unexpected(EIO);
    content = std::move(*result);
    std::lock_guard lock(held_mutex_);
    // Places are overwritten in turn, starting again at 0 after the last.
    held_[held_next_] = {inode, content};
    held_next_ = (held_next_ + 1) % held_.size();
  }
  const Bytes& bytes = *content;
  if (offset >= bytes.size()) return Held{std::move(content), {}};
  const std::size_t count = std::min<std::uint64_t>(size, bytes.size() - offset);
  const ByteView view(bytes.data() + offset, count);
  return Held{std::move(content), view};
}

void FileSystem::read_ahead(std::uint64_t inode, const AheadSink& store) const {
  const auto found = node(inode);
  if (!found || (found->kind != Kind::File && found->kind != Kind::Region)) return;
  const std::size_t index = found->index;
  // The directory's entries: a contiguous range of entries_ in listing order.
  std::size_t last = regions_last_;
  if (found->kind == Kind::File) last = type_dir(type_of(entries_[index].id))->last;
  auto& sizes = found->kind == Kind::File ? file_sizes_ : region_sizes_;
  auto small_enough = [](std::int64_t size) {
    return size >= 0 && static_cast<std::uint64_t>(size) <= kAheadLargest;
  };

  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t run = 0;
  {
    std::lock_guard lock(ahead_mutex_);
    // In order: the next file, one the last read-ahead passed over (or has not stored yet), or
    // the first one after it.
    const std::size_t previous = ahead_last_.load(std::memory_order_relaxed);
    const bool in_order =
        previous != kNoEntry && index > previous && (index == previous + 1 || index <= ahead_end_);
    ahead_last_.store(index, std::memory_order_relaxed);
    if (!in_order) {
      ahead_end_ = index + 1;  // a new run starts here
      ahead_growth_ = 0;
      ahead_run_.fetch_add(1, std::memory_order_relaxed);  // what the last run stores is moot
      return;
    }
    // Nothing new while the last read-ahead still covers the next file.
    if (ahead_end_ > index + 1) return;
    // Each batch of a run twice the one before, up to a bound: every batch ends in one READ
    // that the reader waits for, and a reader that has gone this far in order likely goes on,
    // while one that stops early was handed little it did not read.
    const std::size_t most_files = kAheadFiles << ahead_growth_;
    const std::uint64_t most_bytes = kAheadBytes << ahead_growth_;
    if (ahead_growth_ < kAheadGrowth) ++ahead_growth_;
    first = index + 1;
    std::uint64_t bytes = 0;
    for (end = first; end < last && end - first < most_files && bytes < most_bytes; ++end)
      if (const std::int64_t size = sizes[end].load(std::memory_order_relaxed); small_enough(size))
        bytes += static_cast<std::uint64_t>(size);
    ahead_end_ = end;
    run = ahead_run_.load(std::memory_order_relaxed);
  }

  for (std::size_t i = first; i < end; ++i) {
    // The reader has gone elsewhere: the rest of this batch would be read for nothing.
    if (ahead_run_.load(std::memory_order_relaxed) != run) return;
    // The reader has overtaken this loop (its reads came first): go on after the file it read.
    if (const std::size_t read = ahead_last_.load(std::memory_order_relaxed); read >= i) {
      i = read;
      continue;
    }
    // Only files whose size the kernel has been told (listed or looked up), small enough.
    const std::int64_t size = sizes[i].load(std::memory_order_relaxed);
    if (!small_enough(size)) continue;
    const std::uint64_t next =
        found->kind == Kind::File ? file_inode(entries_[i].id) : region_inode(entries_[i].id);
    auto content = this->content(Node{found->kind, i}, next);
    if (!content || static_cast<std::int64_t>((*content)->size()) != size) continue;
    if (!store(next, **content)) return;
  }
}

}  // namespace tarnwick_dat::mount
