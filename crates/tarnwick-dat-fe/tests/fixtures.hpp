// Archives and Regions shared by the tool's tests, all made by the project's builder.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/region.hpp>
#include <vector>

namespace tarnwick_dat::fe::testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tarnwick-fe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(path_to_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// A Region with every optional part, a name outside ASCII and non-finite floats in every float
// field that can hold one.
inline file_type::region::Region nonfinite_region() {
  std::mt19937_64 rng(7);
  builder::RandomRegionOptions options;
  options.all_parts = true;
  file_type::region::Region region = builder::random_region(rng, options);
  region.name = "Caf\u00e9 \u6c34";
  region.parameters.param_3 = std::numeric_limits<float>::quiet_NaN();
  region.parameters.param_6 = std::numeric_limits<float>::infinity();
  region.game_time.time_value = -std::numeric_limits<double>::infinity();
  region.sky_desc->real_1 = std::numeric_limits<double>::quiet_NaN();
  region.sky_desc->real_2 = 0.5;
  return region;
}

// A Region without any optional part: its sky, sound, scene and misc are absent.
inline file_type::region::Region bare_region() {
  std::mt19937_64 rng(11);
  file_type::region::Region region = builder::random_region(rng);
  region.parts_mask = 0x100;  // selects nothing
  region.sky_desc.reset();
  region.sound_desc.reset();
  region.scene_desc.reset();
  region.region_misc.reset();
  return region;
}

// The files of the well-formed test archive.
struct GoodArchive {
  static constexpr std::uint32_t kNonfinite = 0x13000000;
  static constexpr std::uint32_t kRandom = 0x13000010;  // compressed
  static constexpr std::uint32_t kBare = 0x13FFFFFF;
  static constexpr std::uint32_t kText = 0x06000001;  // compressed
  static constexpr std::uint32_t kPlain = 0x0E000002;
  static constexpr std::uint32_t kEmpty = 0x01000003;

  std::vector<builder::FileSpec> files;

  GoodArchive() {
    std::mt19937_64 rng(3);
    builder::RandomRegionOptions options;
    options.all_parts = true;
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i % 17) + " of the text\n";
    Bytes plain(3000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    files = {
        {kNonfinite, builder::encode_region(nonfinite_region())},
        {kRandom, builder::encode_region(builder::random_region(rng, options)), true},
        {kBare, builder::encode_region(bare_region())},
        {kText, text_bytes(text), true},
        {kPlain, plain},
        {kEmpty, {}},
    };
  }

  const builder::FileSpec& file(std::uint32_t id) const {
    for (const auto& f : files)
      if (f.id == id) return f;
    throw std::out_of_range("no such test file");
  }

  Bytes image() const {
    builder::ArchiveOptions options;
    options.block_size = 256;
    options.max_entries_per_node = 2;  // a directory of several nodes
    options.layout = builder::Layout::Scattered;
    return builder::build_archive(files, options);
  }
};

// The image of `raw` with `entries` (in id order) written after its files as its directory.
inline Bytes finish_with_directory(builder::RawArchive& raw,
                                   const std::vector<DatFileEntry>& entries) {
  builder::ArchiveOptions options;
  options.block_size = raw.block_size();
  const std::uint32_t root = builder::write_directory(raw, entries, options);
  raw.header().block_size = raw.block_size();
  raw.header().root_offset = root;
  raw.header().file_size = static_cast<std::uint32_t>(raw.size());
  return raw.finish();
}

// An archive with one file for each kind of damage the checker reports, and two sound files.
struct DamagedArchive {
  static constexpr std::uint32_t kGoodRegion = 0x13000001;
  static constexpr std::uint32_t kBadRegion = 0x13000002;  // region_decode_failure
  static constexpr std::uint32_t kCycle = 0x06000001;      // revisited_block
  static constexpr std::uint32_t kPastEnd = 0x06000002;    // unreadable_chain
  static constexpr std::uint32_t kTruncated = 0x06000003;  // short_decompression
  static constexpr std::uint32_t kGoodPlain = 0x06000004;
  static constexpr std::uint32_t kBlockSize = 256;
  static constexpr std::uint32_t kPayload = kBlockSize - 4;

  static Bytes image() {
    builder::RawArchive raw(kBlockSize);
    std::vector<DatFileEntry> entries;
    std::mt19937_64 rng(5);

    entries.push_back(
        raw.write_file(kGoodRegion, builder::encode_region(builder::random_region(rng)), true));
    entries.push_back(raw.write_file(kBadRegion, Bytes(10, 0xAB), false));

    // Three blocks; the second one's next-block word leads back to the first.
    const Bytes three_blocks(kPayload * 2 + 100, 0x5A);
    DatFileEntry cycle = raw.write_file(kCycle, three_blocks, false);
    raw.patch_u32(cycle.offset + kBlockSize, cycle.offset);
    entries.push_back(cycle);

    DatFileEntry past_end = raw.write_file(kPastEnd, three_blocks, false);
    raw.patch_u32(past_end.offset, 0x7FFFFF00);
    entries.push_back(past_end);

    // Half of the compressed stream: the size word promises more than the rest expands to.
    Bytes pattern(4000);
    for (std::size_t i = 0; i < pattern.size(); ++i)
      pattern[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 3));
    DatFileEntry truncated = raw.write_file(kTruncated, pattern, true);
    truncated.size /= 2;
    entries.push_back(truncated);

    entries.push_back(raw.write_file(kGoodPlain, text_bytes("plain and whole"), false));

    return finish_with_directory(raw, entries);
  }
};

// A directory of small files (every third compressed) in which the files at the indices asked
// for are compressed and lie past the archive's end, so that their size words cannot be read: a
// listing with sizes names them. And one sound Region.
struct UnreadableSizeArchive {
  static constexpr std::uint32_t kFirst = 0x06000000;
  static constexpr std::uint32_t kRegion = 0x13000001;
  static constexpr std::uint32_t kBlockSize = 256;

  // What file `index` holds where it can be read.
  static Bytes content(std::uint32_t index) {
    return text_bytes(std::string(index * 7 % 300, 'q') + std::to_string(index));
  }

  static Bytes image(std::uint32_t count, const std::vector<std::uint32_t>& unreadable) {
    builder::RawArchive raw(kBlockSize);
    std::vector<DatFileEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
      const bool lost = std::find(unreadable.begin(), unreadable.end(), i) != unreadable.end();
      DatFileEntry entry = raw.write_file(kFirst + i, content(i), lost || i % 3 == 0);
      if (lost) entry.offset = 0x7FFFFF00;
      entries.push_back(entry);
    }
    std::mt19937_64 rng(11);
    entries.push_back(
        raw.write_file(kRegion, builder::encode_region(builder::random_region(rng)), true));
    return finish_with_directory(raw, entries);
  }
};

}  // namespace tarnwick_dat::fe::testing
