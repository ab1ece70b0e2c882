// Archive writing: block chains, the directory tree and the header, in memory or streamed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/writer.hpp>
#include <utility>

#ifdef _WIN32
#include <io.h>

// Windows' C runtime has no positioned write, and its descriptors are not inherited by the
// programs a process starts unless asked: a seek and a write (the builder writes from one
// thread), and no O_CLOEXEC. Files are written as bytes.
#define O_CLOEXEC _O_BINARY
// Moves the descriptor's file position as a side effect, which callers must not rely on, as they
// pass an absolute offset each time.
static ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  // `_write` takes an unsigned count and returns an int, so a request above 1 GiB is cut to 1 GiB.
  // The short count goes back to write_all_at, which loops for the rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
// Paths are wide there.
static int open(const wchar_t* path, int flags, int mode) { return ::_wopen(path, flags, mode); }
#endif

namespace tarnwick_dat::builder {

namespace {

// The largest offset a u32 block pointer can hold. An image may therefore be exactly 4 GiB long,
// with its last byte at this offset.
constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFull;

// One chain laid out in a region of the image that starts at `base`: the region's bytes and the
// offset of the chain's first block.
struct ChainImage {
  // The next words in here are already absolute, so the bytes are valid only when stored at the
  // `base` they were laid out for.
  Bytes bytes;
  std::uint32_t first = 0;
};

// Lays `data` out as a chain of blocks. A payload that holds the whole data (block_size 4 has
// payload 0, a block_size below 4 wraps to a huge one: both included) gives a single last block,
// which supplies every byte after its next word however long the run.
ChainImage lay_out_chain(ByteView data, std::uint32_t block_size, std::uint64_t base, Layout layout,
                         std::mt19937_64* rng) {
  const std::uint32_t payload = block_size - 4;
  ChainImage chain;
  if (payload == 0 || payload >= data.size()) {
    // The next word stays zero, which ends the chain. With block_size 1024 and 10 bytes of data
    // this is one 1024-byte block: 4 zero bytes, the data, then zero fill. Empty data also gets a
    // block.
    chain.bytes.assign(std::max<std::size_t>(block_size, 4 + data.size()), 0);
    std::copy(data.begin(), data.end(), chain.bytes.begin() + 4);
  } else {
    // Rounds up. Block size 1024 leaves a payload of 1020, so 2500 bytes need (2500 + 1019) / 1020
    // = 3 blocks, the last one holding 460 bytes.
    const std::size_t blocks = (data.size() + payload - 1) / payload;
    // slot[j] is the physical place of the chain's j-th block; the data is always cut in chain
    // order and only the places are shuffled.
    std::vector<std::size_t> slot(blocks);
    std::iota(slot.begin(), slot.end(), std::size_t{0});
    if (layout == Layout::Scattered) {
      // Without a caller's generator the shuffle is seeded from the block count, so repeated runs
      // give the same order.
      std::mt19937_64 fallback(blocks);
      std::shuffle(slot.begin(), slot.end(), rng ? *rng : fallback);
    }
    chain.bytes.assign(blocks * block_size, 0);
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t at = slot[j] * block_size;
      // With base 1024, block size 1024 and slots {2, 0, 1}, the chain starts at 3072, goes on to
      // 1024 and then 2048, whose next word is 0. The narrowing below is harmless only in range,
      // so callers test fits_offsets before they store the result.
      const std::uint64_t next = j + 1 < blocks ? base + slot[j + 1] * block_size : 0;
      store_u32(chain.bytes, at, static_cast<std::uint32_t>(next));
      const std::size_t from = j * payload;
      const std::size_t count = std::min<std::size_t>(payload, data.size() - from);
      std::copy_n(data.begin() + from, count, chain.bytes.begin() + at + 4);
    }
    // The first block is wherever slot[0] landed, which after a shuffle need not be `base`.
    chain.first = static_cast<std::uint32_t>(base + slot[0] * block_size);
    return chain;
  }
  chain.first = static_cast<std::uint32_t>(base);
  return chain;
}

// `base` is tested first so that the subtraction cannot wrap. For base 1024 the longest accepted
// length is 4294966272 bytes, which ends exactly at 4 GiB.
bool fits_offsets(std::uint64_t base, std::uint64_t length) {
  return base <= kMaxOffset && length <= kMaxOffset + 1 - base;
}

using NodeSink = std::function<std::expected<std::uint32_t, std::string>(const NodeSpec&)>;

// The directory as the library's writer lays it out (a B-tree in id order), each node handed to
// `sink`.
std::expected<std::uint32_t, std::string> write_tree(std::vector<DatFileEntry> entries,
                                                     std::uint32_t max_entries_per_node,
                                                     const NodeSink& sink) {
  // Entries that share an id would come out in no fixed order, which is one reason ids must be
  // distinct.
  std::sort(entries.begin(), entries.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  auto root = write_directory_tree(
      entries, max_entries_per_node,
      [&sink](std::span<const std::uint32_t> branches, std::span<const DatFileEntry> node_entries)
          -> std::expected<std::uint32_t, WriteError> {
        // A fresh NodeSpec for each call, so branch words past those handed in stay zero. The copy
        // has no bound of its own: the span must not exceed kMaxBranches.
        NodeSpec node;
        std::copy(branches.begin(), branches.end(), node.branches.begin());
        node.entry_count = static_cast<std::uint32_t>(node_entries.size());
        node.entries.assign(node_entries.begin(), node_entries.end());
        // The sink reports plain strings while the library's writer expects a WriteError, so the
        // message is wrapped here and unwrapped again after the tree is done.
        auto offset = sink(node);
        if (!offset)
          return std::unexpected(
              WriteError{.kind = WriteError::Kind::Io, .message = offset.error()});
        return *offset;
      });
  if (!root) return std::unexpected(root.error().message);
  return *root;
}

// `stored_size` is the length of the bytes in the chain, so the compressed length for a compressed
// file, and never includes block padding.
DatFileEntry stored_entry(const FileSpec& file, std::uint32_t offset, std::size_t stored_size) {
  DatFileEntry entry;
  // Bit 0 follows `compress` alone: extra_flags 3 with compress false gives 2, and extra_flags 2
  // with compress true gives 3.
  entry.bit_flags = (file.extra_flags & ~1u) | (file.compress ? 1u : 0u);
  entry.id = file.id;
  entry.offset = offset;
  entry.size = static_cast<std::uint32_t>(stored_size);
  entry.timestamp = file.timestamp;
  entry.version = file.version;
  return entry;
}

// Reads errno, so call it straight after the failing system call.
std::string os_message(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path_to_utf8(path) + ": " + std::strerror(errno);
}

// A single pwrite may store fewer bytes than asked, so the view and the offset advance together
// until nothing is left. An interrupted call is retried at the same place. On false, errno still
// describes the failure for os_message.
bool write_all_at(int fd, ByteView bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// The count is passed apart from the entries, so a deliberate mismatch reaches the encoded bytes.
Bytes encode_node(const NodeSpec& node) {
  return tarnwick_dat::encode_node(node.branches, node.entry_count, node.entries);
}

Bytes encode_header(const DatHeader& header) {
  const auto bytes = tarnwick_dat::encode_header(header);
  return Bytes(bytes.begin(), bytes.end());
}

// The space before the first block is zeroed and never shorter than kHeaderEnd, so finish() can
// copy the header in without growing the image.
RawArchive::RawArchive(std::uint32_t block_size, std::uint32_t first_block_offset)
    : block_size_(block_size), image_(std::max<std::uint64_t>(first_block_offset, kHeaderEnd), 0) {
  header_.block_size = block_size;
}

// The current image size is the base, which makes the chain's pointers absolute. The range test
// comes before the insert, so a throw leaves the image unchanged, though `rng` may have advanced.
std::uint32_t RawArchive::write_chain(ByteView data, Layout layout, std::mt19937_64* rng) {
  ChainImage chain = lay_out_chain(data, block_size_, image_.size(), layout, rng);
  if (!fits_offsets(image_.size(), chain.bytes.size())) {
    throw std::length_error("archive image would pass 4 GiB");
  }
  image_.insert(image_.end(), chain.bytes.begin(), chain.bytes.end());
  return chain.first;
}

// A node is ordinary chain data: its 1716 bytes take two blocks at block size 1024.
std::uint32_t RawArchive::write_node(const NodeSpec& node, Layout layout, std::mt19937_64* rng) {
  return write_chain(encode_node(node), layout, rng);
}

// No next word and no padding are added, so the following chain starts right where these bytes
// end.
std::uint32_t RawArchive::append_raw(ByteView bytes) {
  if (!fits_offsets(image_.size(), bytes.size())) {
    throw std::length_error("archive image would pass 4 GiB");
  }
  const auto offset = static_cast<std::uint32_t>(image_.size());
  image_.insert(image_.end(), bytes.begin(), bytes.end());
  return offset;
}

// finish() encodes the header over its own range, so a patch made there is lost; change header()
// instead. Growing the image also moves the place of the next chain.
void RawArchive::patch_u32(std::uint64_t offset, std::uint32_t value) {
  store_u32(image_, static_cast<std::size_t>(offset), value);
}

// Only the id, flags, offset and size are filled; timestamp and version stay zero.
DatFileEntry RawArchive::write_file(std::uint32_t id, ByteView content, bool compress,
                                    Layout layout, std::mt19937_64* rng) {
  FileSpec file_spec;
  file_spec.id = id;
  file_spec.compress = compress;
  if (compress) {
    const Bytes stored = utils::compress_lrs(content);
    return stored_entry(file_spec, write_chain(stored, layout, rng), stored.size());
  }
  return stored_entry(file_spec, write_chain(content, layout, rng), content.size());
}

Bytes RawArchive::finish() const {
  // Works on a copy, so the archive can be extended and finished again.
  Bytes out = image_;
  const Bytes header = builder::encode_header(header_);
  std::copy(header.begin(), header.end(), out.begin() + kHeaderOffset);
  return out;
}

std::uint32_t write_directory(RawArchive& archive, std::vector<DatFileEntry> entries,
                              const ArchiveOptions& options, std::mt19937_64* rng) {
  auto root = write_tree(std::move(entries), options.max_entries_per_node,
                         [&](const NodeSpec& node) -> std::expected<std::uint32_t, std::string> {
                           return archive.write_node(node, options.layout, rng);
                         });
  return *root;  // writing into memory cannot fail short of throwing
}

// Files go first, then the directory that needs their offsets, then the header that needs the root
// offset and final size. One generator serves all chains, so a scattered layout depends on the
// seed and on the order of `files`.
Bytes build_archive(const std::vector<FileSpec>& files, const ArchiveOptions& options) {
  RawArchive archive(options.block_size);
  std::mt19937_64 rng(options.seed);
  std::vector<DatFileEntry> entries;
  entries.reserve(files.size());
  for (const FileSpec& file : files) {
    DatFileEntry entry =
        archive.write_file(file.id, file.data, file.compress, options.layout, &rng);
    // Rebuilt from the FileSpec to carry the extra flags, timestamp and version, keeping the
    // offset and stored size.
    entries.push_back(stored_entry(file, entry.offset, entry.size));
  }
  const std::uint32_t root = write_directory(archive, std::move(entries), options, &rng);
  DatHeader& header = archive.header();
  // The template replaces the whole header, so the computed fields must be set after it.
  header = options.header_template;
  header.block_size = options.block_size;
  header.root_offset = root;
  header.file_size = static_cast<std::uint32_t>(archive.size());
  return archive.finish();
}

struct ArchiveFileWriter::State {
  int fd = -1;
  std::filesystem::path path;
  ArchiveOptions options;
  std::mt19937_64 rng;
  // Where the next chain goes, and in the end the header's file_size.
  std::uint64_t size = 0;
  std::vector<DatFileEntry> entries;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Appends a chain at the end of the file and returns its first block's offset.
  std::expected<std::uint32_t, std::string> append_chain(ByteView data) {
    ChainImage chain = lay_out_chain(data, options.block_size, size, options.layout, &rng);
    if (!fits_offsets(size, chain.bytes.size())) {
      return std::unexpected(path_to_utf8(path) + ": archive would pass 4 GiB");
    }
    if (!write_all_at(fd, chain.bytes, size))
      return std::unexpected(os_message("cannot write", path));
    // Advances only once the whole chain is written, so a failed append does not move the end.
    size += chain.bytes.size();
    return chain.first;
  }
};

std::expected<ArchiveFileWriter, std::string> ArchiveFileWriter::create(
    const std::filesystem::path& path, const ArchiveOptions& options) {
  ArchiveFileWriter writer;
  writer.state_ = std::make_unique<State>();
  State& state = *writer.state_;
  state.path = path;
  state.options = options;
  state.rng.seed(options.seed);
  state.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state.fd < 0) return std::unexpected(os_message("cannot create", path));
  // The header's place and the bytes before the first block, filled in by finish().
  const Bytes lead(1024, 0);
  if (!write_all_at(state.fd, lead, 0)) return std::unexpected(os_message("cannot write", path));
  state.size = lead.size();
  return writer;
}

// Defaulted here because unique_ptr needs the complete State to destroy it. A moved-from writer
// has no state, and add() and finish() then return an error.
ArchiveFileWriter::ArchiveFileWriter(ArchiveFileWriter&&) noexcept = default;
ArchiveFileWriter& ArchiveFileWriter::operator=(ArchiveFileWriter&&) noexcept = default;
ArchiveFileWriter::~ArchiveFileWriter() = default;

std::expected<void, std::string> ArchiveFileWriter::add(const FileSpec& file) {
  if (!state_ || state_->fd < 0) return std::unexpected("archive writer is finished");
  const Bytes compressed = file.compress ? utils::compress_lrs(file.data) : Bytes{};
  // `stored` may point into `compressed`, which has to live until the chain is written.
  const ByteView stored = file.compress ? ByteView(compressed) : ByteView(file.data);
  auto offset = state_->append_chain(stored);
  if (!offset) return std::unexpected(offset.error());
  // Recorded after the write succeeds, so the directory never lists a file whose append failed.
  state_->entries.push_back(stored_entry(file, *offset, stored.size()));
  return {};
}

std::expected<void, std::string> ArchiveFileWriter::finish() {
  if (!state_ || state_->fd < 0) return std::unexpected("archive writer is finished");
  State& state = *state_;
  auto root =
      write_tree(std::move(state.entries), state.options.max_entries_per_node,
                 [&state](const NodeSpec& node) { return state.append_chain(encode_node(node)); });
  state.entries.clear();
  if (!root) return std::unexpected(root.error());
  DatHeader header = state.options.header_template;
  header.block_size = state.options.block_size;
  header.root_offset = *root;
  header.file_size = static_cast<std::uint32_t>(state.size);
  // The header goes in last; until then its place holds zeros.
  if (!write_all_at(state.fd, builder::encode_header(header), kHeaderOffset)) {
    return std::unexpected(os_message("cannot write", state.path));
  }
  // Cleared before closing, so the destructor does not close the descriptor again and later calls
  // see a finished writer.
  const int fd = std::exchange(state.fd, -1);
  if (::close(fd) != 0) return std::unexpected(os_message("cannot close", state.path));
  return {};
}

}  // namespace tarnwick_dat::builder
