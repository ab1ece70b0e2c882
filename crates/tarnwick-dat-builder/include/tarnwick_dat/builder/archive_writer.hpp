// Writes portal archives: block chains, a directory tree and the header.
//
// `build_archive` makes a well-formed archive in memory; `ArchiveFileWriter` streams a large one
// to disk; `RawArchive` gives raw access for hostile layouts (arbitrary node words, cycles,
// truncation, patched words).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/bytes.hpp>
#include <vector>

namespace tarnwick_dat::builder {

// Little-endian appends and stores (tarnwick_dat/coding.hpp); store_u32 grows the buffer to hold
// the word.
void put_u16(Bytes& out, std::uint16_t value);
void put_u32(Bytes& out, std::uint32_t value);
void put_f32(Bytes& out, float value);
void put_f64(Bytes& out, double value);
void store_u32(Bytes& buffer, std::size_t offset, std::uint32_t value);

enum class Layout {
  Contiguous,  // each chain's blocks follow each other
  Scattered,   // each chain's blocks are placed in shuffled order
};

// One directory node as written: branch words, the entry count word and the entry slots.
// `entry_count` is written as given even when it disagrees with `entries` (hostile nodes).
struct NodeSpec {
  std::array<std::uint32_t, kMaxBranches> branches{};
  std::uint32_t entry_count = 0;
  std::vector<DatFileEntry> entries;  // at most 61 are written
};

// The 1716 bytes of a node.
Bytes encode_node(const NodeSpec& node);
// The 80 bytes of a header (version_string padded or cut to 16 bytes).
Bytes encode_header(const DatHeader& header);

// An archive image under construction. Blocks are appended at the end of the image; every
// offset it hands out is an absolute file offset.
class RawArchive {
 public:
  // The first block starts at `first_block_offset` (at least 400, after the header).
  explicit RawArchive(std::uint32_t block_size, std::uint32_t first_block_offset = 1024);

  DatHeader& header() { return header_; }
  std::uint32_t block_size() const { return block_size_; }
  std::uint64_t size() const { return image_.size(); }

  // Writes `data` as a block chain (at least one block, even for empty data) and returns the
  // offset of its first block. With Scattered, the chain's blocks are laid out in an order drawn
  // from `rng`.
  std::uint32_t write_chain(ByteView data, Layout layout = Layout::Contiguous,
                            std::mt19937_64* rng = nullptr);
  // Writes a node as a block chain and returns its offset.
  std::uint32_t write_node(const NodeSpec& node, Layout layout = Layout::Contiguous,
                           std::mt19937_64* rng = nullptr);
  // Appends raw bytes and returns their offset.
  std::uint32_t append_raw(ByteView bytes);
  // Overwrites a little-endian word anywhere in the image (the image grows if needed).
  void patch_u32(std::uint64_t offset, std::uint32_t value);
  // Writes a whole file's stored bytes and returns its entry (bit 0 set and data compressed when
  // `compress`).
  DatFileEntry write_file(std::uint32_t id, ByteView content, bool compress,
                          Layout layout = Layout::Contiguous, std::mt19937_64* rng = nullptr);

  // The finished image: the current bytes with the header encoded at offset 320.
  Bytes finish() const;

 private:
  std::uint32_t block_size_;
  DatHeader header_;
  Bytes image_;
};

// One file to store.
struct FileSpec {
  std::uint32_t id = 0;
  Bytes data;                     // content, uncompressed
  bool compress = false;          // store LRS-compressed (bit 0 of bit_flags)
  std::uint32_t extra_flags = 0;  // further bit_flags bits, carried along
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
};

struct ArchiveOptions {
  std::uint32_t block_size = 1024;
  // Entries per directory node (1..61); smaller values give deeper trees.
  std::uint32_t max_entries_per_node = kMaxEntries;
  Layout layout = Layout::Contiguous;
  std::uint64_t seed = 1;
  // Copied into the header; block_size, root_offset and file_size are set by the builder.
  DatHeader header_template{};
};

// Builds a B-tree shaped directory (ids sorted, pre-order readable) over `entries` and writes its
// nodes; returns the root node's offset (0 for no entries).
std::uint32_t write_directory(RawArchive& archive, std::vector<DatFileEntry> entries,
                              const ArchiveOptions& options, std::mt19937_64* rng = nullptr);

// A whole well-formed archive in memory. Ids must be distinct.
Bytes build_archive(const std::vector<FileSpec>& files, const ArchiveOptions& options = {});

// Streams an archive to disk: files are written as they are added, the directory and header at
// `finish`. Memory stays proportional to the number of entries, not to the archive's size.
class ArchiveFileWriter {
 public:
  static std::expected<ArchiveFileWriter, std::string> create(const std::filesystem::path& path,
                                                              const ArchiveOptions& options = {});
  ArchiveFileWriter(ArchiveFileWriter&&) noexcept;
  ArchiveFileWriter& operator=(ArchiveFileWriter&&) noexcept;
  ~ArchiveFileWriter();

  std::expected<void, std::string> add(const FileSpec& file);
  std::expected<void, std::string> finish();

 private:
  ArchiveFileWriter() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// Writes bytes to a file, replacing it.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, ByteView bytes);

}  // namespace tarnwick_dat::builder
