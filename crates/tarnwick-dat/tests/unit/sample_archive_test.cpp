// The bundled sample archive: what a user exploring it (and the survey) can rely on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <archive_fixture.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/sample_archive.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/region.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tarnwick_dat;

using coding::load_u32;

// Depth of the directory subtree at `offset`, read node by node as the loader does.
int directory_depth(const DatDatabase& db, std::uint32_t offset) {
  // An offset of 0 means there is no child and adds no level. A root that cannot be read gives
  // -1000, far below the depth the test asks for.
  if (offset == 0) return 0;
  auto node = db.read_file_data(offset, kNodeSize);
  if (!node) return -1000;
  const std::uint32_t entry_count = load_u32(*node, kEntryCountOffset);
  // A first branch of 0 marks a leaf, which is one level deep whatever its entry count.
  if (load_u32(*node, kBranchesOffset) == 0) return 1;
  int deepest = 0;
  // A node with n entries has n + 1 branches, hence `<=`: 2 entries give branches 0, 1 and 2. The
  // std::min keeps the index inside the node's branch array even if the stored count is too large.
  for (std::uint32_t i = 0; i <= std::min(entry_count, kMaxBranches - 1); ++i)
    deepest = std::max(deepest, directory_depth(db, load_u32(*node, kBranchesOffset + i * 4)));
  return 1 + deepest;
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class SampleArchive : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one portal.dat and must leave it unchanged.
  static void SetUpTestSuite() {
    dir_ = new fs::path(test::unique_temp_dir("sample-archive"));
    auto written = builder::write_sample_archive(*dir_ / "portal.dat");
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  static void TearDownTestSuite() {
    // The error_code overload reports a failed removal without throwing, so cleanup cannot fail
    // the run.
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
  }
  static fs::path path() { return *dir_ / "portal.dat"; }

  static fs::path* dir_;
};

fs::path* SampleArchive::dir_ = nullptr;

TEST_F(SampleArchive, IsDeterministic) {
  const fs::path again = *dir_ / "again.dat";
  // Goes into the shared directory under another name, so it is removed with it and leaves
  // portal.dat alone.
  ASSERT_TRUE(builder::write_sample_archive(again).has_value());
  EXPECT_TRUE(read_all(path()) == read_all(again));
}

TEST_F(SampleArchive, ManyFilesOverSeveralRangesAllReadable) {
  auto db = DatDatabase::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->header().block_size, 1024u);
  EXPECT_GE(db->entries().size(), 2000u);
  EXPECT_GE(directory_depth(*db, db->header().root_offset), 3);

  std::set<std::uint32_t> record_types;
  std::size_t compressed = 0;
  std::size_t multi_block = 0;
  for (const auto& [id, entry] : db->entries()) {
    // Groups ids by their top byte: 0x12000003 >> 24 is 0x12.
    record_types.insert(id >> 24);
    if (entry.compressed()) ++compressed;
    // 1020 is the 1024-byte block size less 4, so an entry of 1021 bytes is counted and one of
    // 1020 is not.
    if (entry.size > 1020) ++multi_block;
    auto file = db->get_file(id);
    ASSERT_TRUE(file.has_value()) << std::hex << id << ": " << file.error().debug();
  }
  EXPECT_GE(record_types.size(), 6u);
  // Both kinds of entry must be well represented: with 2000 entries, from 401 to 999 compressed
  // ones pass.
  EXPECT_GT(compressed, db->entries().size() / 5);
  EXPECT_LT(compressed, db->entries().size() / 2);
  EXPECT_GT(multi_block, 100u);
}

TEST_F(SampleArchive, RegionsDecodeWithEverySubRecordAndVariedModulation) {
  auto db = DatDatabase::open(path());
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  // These counters measure how varied the sample is; they are checked after the loop, over all
  // regions together.
  int regions = 0;
  int compressed_regions = 0;
  int with_all_parts = 0;
  std::size_t entries = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> bright_ranges;
  int fixed_bright = 0;
  int inverted_bright = 0;
  for (const auto& [id, entry] : db->entries()) {
    if (!is_region_id(id)) continue;
    ++regions;
    if (entry.compressed()) ++compressed_regions;
    auto bytes = db->get_file(id);
    ASSERT_TRUE(bytes.has_value());
    RecordCursor cursor(*bytes);
    auto region = file_type::region::Region::unpack(cursor);
    ASSERT_TRUE(region.has_value()) << std::hex << id << ": " << region.error().text(false);
    // Accepts only printable ASCII, and an empty name passes too.
    EXPECT_TRUE(std::ranges::all_of(region->name, [](char c) { return c >= ' ' && c <= '~'; }));
    if (region->sky_desc && region->sound_desc && region->scene_desc && region->region_misc)
      ++with_all_parts;
    const auto& textures = region->terrain_desc.texture_set.terrain_textures;
    EXPECT_GE(textures.size(), 24u);
    entries += textures.size();
    for (const auto& t : textures) {
      const auto& tex = t.terrain_tex;
      bright_ranges.insert({tex.min_vertex_bright, tex.max_vertex_bright});
      // Equal limits leave no range, and a minimum above the maximum is an inverted one; the
      // sample must contain both.
      if (tex.min_vertex_bright == tex.max_vertex_bright) ++fixed_bright;
      if (tex.min_vertex_bright > tex.max_vertex_bright) ++inverted_bright;
    }
  }
  EXPECT_GE(regions, 5);
  EXPECT_GE(compressed_regions, 1);
  EXPECT_GE(with_all_parts, 2);
  // Stricter than the limits above taken together, as 5 regions of 24 textures would give only
  // 120.
  EXPECT_GE(entries, 150u);
  EXPECT_GT(bright_ranges.size(), 50u);
  EXPECT_GT(fixed_bright, 0);
  EXPECT_GT(inverted_bright, 0);
}

}  // namespace
