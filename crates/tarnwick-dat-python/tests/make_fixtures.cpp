// Writes the archives the Python tests read: well-formed ones with every kind of Region the
// bindings must convert exactly, and hostile ones for each error the library reports.
//
//   tarnwick_dat_py_fixtures DIR
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <vector>

namespace {

using namespace tarnwick_dat;
using builder::FileSpec;
using builder::NodeSpec;
using builder::RawArchive;
namespace rg = file_type::region;

Bytes patterned(std::size_t size, std::uint32_t seed, bool text_like) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& byte : out)
    byte = static_cast<std::uint8_t>(text_like ? 'a' + rng() % 6 : rng() & 0xFF);
  return out;
}

// A full Region whose floats are NaN and infinities and whose strings read like them, so a
// converter that guessed floats from strings would go wrong.
rg::Region non_finite_region(std::mt19937_64& rng) {
  rg::Region region = builder::random_region(rng, {.max_list = 3, .all_parts = true});
  const double inf = std::numeric_limits<double>::infinity();
  region.name = "NaN";
  region.parameters.param_3 = std::numeric_limits<float>::quiet_NaN();
  region.parameters.param_6 = -std::numeric_limits<float>::infinity();
  region.game_time.time_value = inf;
  region.game_time.label = "inf";
  region.game_time.names = {"-inf", "NaN", "1.5"};
  region.sky_desc->real_1 = std::numeric_limits<double>::quiet_NaN();
  region.sky_desc->real_2 = -inf;
  if (!region.terrain_desc.terrain_types.empty()) region.terrain_desc.terrain_types[0].name = "inf";
  return region;
}

// A Region whose name claims four billion bytes.
Bytes huge_string_region() {
  Bytes out;
  for (int i = 0; i < 3; ++i) builder::put_u32(out, 0x01020304);
  builder::put_u16(out, 0xFFFF);
  builder::put_u32(out, 0xFFFFFFFF);
  out.insert(out.end(), 64, 0x41);
  return out;
}

DatFileEntry entry(std::uint32_t id, std::uint32_t offset, std::uint32_t size,
                   std::uint32_t flags = 0) {
  return DatFileEntry{flags, id, offset, size, 0, 0};
}

Bytes with_leaf(RawArchive& archive, std::vector<DatFileEntry> entries) {
  NodeSpec root;
  root.entry_count = static_cast<std::uint32_t>(entries.size());
  root.entries = std::move(entries);
  archive.header().root_offset = archive.write_node(root);
  return archive.finish();
}

int write(const std::filesystem::path& path, const Bytes& bytes) {
  if (auto written = builder::write_bytes(path, bytes); !written) {
    fmt::print(stderr, "cannot write {}: {}\n", path.string(), written.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  std::mt19937_64 rng(14);
  std::vector<FileSpec> files;
  files.push_back({.id = 0x06000001, .data = patterned(3000, 1, false)});
  files.push_back({.id = 0x06000002, .data = patterned(5000, 2, true), .compress = true});
  files.push_back({.id = 0x0E000003, .data = {}, .timestamp = 7, .version = 3});
  files.push_back({.id = 0x0A000004,
                   .data = patterned(70000, 3, true),
                   .compress = true,
                   .extra_flags = 0x10000});
  files.push_back({.id = 0x13000000,
                   .data = builder::encode_region(builder::random_region(
                       rng, {.max_list = 4, .max_texture_entries = 12, .all_parts = true}))});
  files.push_back(
      {.id = 0x13000001, .data = builder::encode_region(non_finite_region(rng)), .compress = true});
  files.push_back({.id = 0x13000002,
                   .data = builder::encode_region(builder::random_region(rng)),
                   .compress = true});
  Bytes truncated = builder::encode_region(builder::random_region(rng, {.all_parts = true}));
  truncated.resize(truncated.size() - 5);
  files.push_back({.id = 0x13000003, .data = truncated});
  files.push_back({.id = 0x13000004, .data = huge_string_region()});
  const Bytes regions = builder::build_archive(files, {.max_entries_per_node = 3});
  int status = write(dir / "regions.dat", regions);

  // Every identity word of the header and the LRU words set, block size 200, and entries with
  // timestamps, versions and flag bits of their own, some stored compressed: a model for
  // create(like=).
  {
    builder::ArchiveOptions options;
    options.block_size = 200;
    const std::string version = "tarnwick v2 16b!";
    options.header_template = {.magic = 0x5450u,
                               .dataset = 1,
                               .subset = 2,
                               .new_lru = 0x1000,
                               .old_lru = 0x2000,
                               .use_lru = 1,
                               .master_map_id = 0x30000004,
                               .engine_version = 55,
                               .game_version = 66,
                               .version_string = Bytes(version.begin(), version.end()),
                               .version_minor = 7};
    std::vector<FileSpec> stamped;
    for (std::uint32_t i = 0; i < 12; ++i) {
      stamped.push_back({.id = 0x0A000000u + i * 7,
                         .data = patterned(400 + i * 300, i, true),
                         .compress = i % 3 == 0,
                         .extra_flags = i % 2 == 0 ? 0x20000u : 0,
                         .timestamp = 0x5F000000u + i,
                         .version = i % 4 + 1});
    }
    status |= write(dir / "stamped.dat", builder::build_archive(stamped, options));
  }

  // Cut short: the directory, written last, runs off the end; and a header that is cut.
  status |= write(dir / "truncated.dat", Bytes(regions.begin(), regions.end() - 3000));
  status |= write(dir / "short_header.dat", Bytes(regions.begin(), regions.begin() + 330));

  // Chains that leave the file, and a size of four billion.
  {
    RawArchive archive(1024);
    const auto gone = archive.write_chain(Bytes(1500, 0x33));
    archive.patch_u32(gone, 0x7FFFFF00);
    const auto plain = archive.write_chain(Bytes(10, 0x22));
    const auto region = archive.write_chain(Bytes(2000, 0x44));
    archive.patch_u32(region, 0x7FFFFF00);
    status |= write(
        dir / "bad_chains.dat",
        with_leaf(archive, {entry(0x06000001, gone, 1500), entry(0x06000002, plain, 0xFFFFFFFF),
                            entry(0x13000000, region, 2000)}));
  }
  // Block size 4 gathers nothing per block: a chain that loops onto itself is stopped.
  {
    RawArchive archive(1024);
    Bytes looping(4 + 200, 0x55);
    const auto chain = archive.append_raw(looping);
    archive.patch_u32(chain, chain);
    Bytes root_block(4);
    NodeSpec root;
    root.entry_count = 2;
    root.entries = {entry(0x06000001, chain, 100), entry(0x13000000, chain, 100)};
    const Bytes node = builder::encode_node(root);
    root_block.insert(root_block.end(), node.begin(), node.end());
    archive.header().root_offset = archive.append_raw(root_block);
    archive.header().block_size = 4;
    status |= write(dir / "loop_chain.dat", archive.finish());
  }
  // One Region file for each kind of damage a checked read finds, one that reads whole but does
  // not decode, and a whole one; block size 256, so that chains are several blocks long.
  {
    RawArchive archive(256);
    std::vector<DatFileEntry> entries;
    builder::RandomRegionOptions all_parts;
    all_parts.all_parts = true;
    auto region_bytes = [&] {
      return builder::encode_region(builder::random_region(rng, all_parts));
    };
    // Its second block leads back to the first: the reader gathers the first blocks again.
    DatFileEntry looping = archive.write_file(0x13000001, region_bytes(), false);
    archive.patch_u32(looping.offset + 256, looping.offset);
    entries.push_back(looping);
    // Its first block leads far past the end of the file.
    DatFileEntry past_end = archive.write_file(0x13000002, region_bytes(), false);
    archive.patch_u32(past_end.offset, 0x7FFFFF00);
    entries.push_back(past_end);
    // Half of a compressed stream: it stops before the size its size word announces.
    DatFileEntry short_stream = archive.write_file(0x13000003, region_bytes(), true);
    short_stream.size /= 2;
    entries.push_back(short_stream);
    // Whole, but not a Region.
    entries.push_back(archive.write_file(0x13000004, Bytes(10, 0xAB), false));
    entries.push_back(archive.write_file(0x13000005, region_bytes(), true));
    builder::ArchiveOptions options;
    options.block_size = 256;
    const std::uint32_t root = builder::write_directory(archive, entries, options);
    archive.header().block_size = 256;
    archive.header().root_offset = root;
    archive.header().file_size = static_cast<std::uint32_t>(archive.size());
    status |= write(dir / "damage.dat", archive.finish());
  }
  // Files whole and damaged on both sides of the sizes from which a read releases the GIL (64 KiB
  // stored, 8 KiB of a compressed stream): for each, a short file and a long one. Block size
  // 1024, chains laid out front to back.
  {
    RawArchive archive(1024);
    std::vector<DatFileEntry> entries;
    auto add = [&](std::uint32_t id, std::size_t size, bool compress) {
      entries.push_back(archive.write_file(id, patterned(size, id, compress), compress));
      return entries.back();
    };
    // The block `index` of a chain: 1020 bytes of payload each.
    auto block = [](const DatFileEntry& file, std::uint32_t index) {
      return file.offset + index * 1024;
    };
    add(0x06000001, 700, false);
    add(0x06000002, 300 << 10, false);
    // Their second block, or their 101st, leads back to a block they passed.
    const DatFileEntry short_loop = add(0x06000003, 3000, false);
    archive.patch_u32(block(short_loop, 1), short_loop.offset);
    const DatFileEntry long_loop = add(0x06000004, 200 << 10, false);
    archive.patch_u32(block(long_loop, 100), block(long_loop, 10));
    // A block that leads far past the end of the file.
    archive.patch_u32(block(add(0x06000005, 2500, false), 1), 0x7FFFFF00);
    archive.patch_u32(block(add(0x06000006, 200 << 10, false), 150), 0x7FFFFF00);
    // Half of a compressed stream: it stops before the size its size word announces.
    add(0x06000007, 3000, true);
    entries.back().size /= 2;
    add(0x06000008, 200 << 10, true);
    entries.back().size /= 2;
    add(0x06000009, 3000, true);
    add(0x0600000A, 200 << 10, true);
    const DatFileEntry compressed_loop = add(0x0600000B, 200 << 10, true);
    archive.patch_u32(block(compressed_loop, 20), compressed_loop.offset);
    builder::ArchiveOptions options;
    options.block_size = 1024;
    archive.header().block_size = 1024;
    archive.header().root_offset = builder::write_directory(archive, entries, options);
    archive.header().file_size = static_cast<std::uint32_t>(archive.size());
    status |= write(dir / "sizes.dat", archive.finish());
  }
  // A directory node that names itself as its child.
  {
    RawArchive archive(1024);
    NodeSpec root;
    root.entry_count = 1;
    root.entries = {entry(0x06000001, archive.write_chain(Bytes(8, 1)), 8)};
    const auto offset = archive.write_node(root);
    archive.patch_u32(offset + 4, offset);
    archive.header().root_offset = offset;
    status |= write(dir / "loop_directory.dat", archive.finish());
  }
  return status;
}
