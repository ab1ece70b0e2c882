// Every counted list of a Region with a count of 0xFFFFFFFF: the decoder must fail with the
// end-of-data error once the data runs out, having reserved no more than the data can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <region_fixtures.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/region.hpp>

namespace {

// The largest single allocation while tracking is on.
bool g_tracking = false;
std::size_t g_largest_allocation = 0;

}  // namespace

// A replacement allocator pairs malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (g_tracking) g_largest_allocation = std::max(g_largest_allocation, size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarnwick_dat::file_type::region {
namespace {

struct ListCase {
  const char* name;
  std::function<void(Region&)> grow;  // appends one element to the list under test
};

const ListCase kLists[] = {
    {"game_time.times_of_day", [](Region& r) { r.game_time.times_of_day.emplace_back(); }},
    {"game_time.names", [](Region& r) { r.game_time.names.emplace_back(); }},
    {"game_time.seasons", [](Region& r) { r.game_time.seasons.emplace_back(); }},
    {"sky.day_groups", [](Region& r) { r.sky_desc->day_groups.emplace_back(); }},
    {"sky.day_groups[0].entries",
     [](Region& r) { r.sky_desc->day_groups[0].entries.emplace_back(); }},
    {"sky.day_groups[0].times_of_day",
     [](Region& r) { r.sky_desc->day_groups[0].times_of_day.emplace_back(); }},
    {"sky.day_groups[0].times_of_day[0].entries",
     [](Region& r) { r.sky_desc->day_groups[0].times_of_day[0].entries.emplace_back(); }},
    {"sound.ambient_descs", [](Region& r) { r.sound_desc->ambient_descs.emplace_back(); }},
    {"sound.ambient_descs[0].entries",
     [](Region& r) { r.sound_desc->ambient_descs[0].entries.emplace_back(); }},
    {"scene.scene_types", [](Region& r) { r.scene_desc->scene_types.emplace_back(); }},
    {"scene.scene_types[0].values",
     [](Region& r) { r.scene_desc->scene_types[0].values.emplace_back(); }},
    {"terrain.terrain_types", [](Region& r) { r.terrain_desc.terrain_types.emplace_back(); }},
    {"terrain.terrain_types[0].values",
     [](Region& r) { r.terrain_desc.terrain_types[0].values.emplace_back(); }},
    {"terrain.pair_list_1",
     [](Region& r) { r.terrain_desc.texture_set.pair_list_1.emplace_back(); }},
    {"terrain.pair_list_2",
     [](Region& r) { r.terrain_desc.texture_set.pair_list_2.emplace_back(); }},
    {"terrain.pair_list_3",
     [](Region& r) { r.terrain_desc.texture_set.pair_list_3.emplace_back(); }},
    {"terrain.terrain_textures",
     [](Region& r) { r.terrain_desc.texture_set.terrain_textures.emplace_back(); }},
};

utils::DecodeResult<Region> decode_tracked(const Bytes& bytes) {
  utils::RecordCursor cursor(bytes);
  g_largest_allocation = 0;
  g_tracking = true;
  auto region = Region::unpack(cursor);
  g_tracking = false;
  return region;
}

TEST(HostileCountTest, EveryListFailsFastWithBoundedMemory) {
  const Region base = testing::full_region();
  const Bytes bytes = builder::encode_region(base);
  for (const ListCase& list : kLists) {
    SCOPED_TRACE(list.name);
    // The list's count is the first byte that changes when the list grows by one.
    Region grown = base;
    list.grow(grown);
    const Bytes grown_bytes = builder::encode_region(grown);
    const auto mismatch = std::mismatch(bytes.begin(), bytes.end(), grown_bytes.begin());
    ASSERT_NE(mismatch.first, bytes.end());
    const std::size_t count_offset = static_cast<std::size_t>(mismatch.first - bytes.begin());
    ASSERT_EQ(grown_bytes[count_offset], bytes[count_offset] + 1);

    Bytes hostile = bytes;
    builder::store_u32(hostile, count_offset, 0xFFFFFFFF);
    // The rest of the record after the count, and only a few bytes after it.
    for (const std::size_t keep : {hostile.size() - count_offset - 4, std::size_t{6}}) {
      const Bytes data(hostile.begin(),
                       hostile.begin() + static_cast<std::ptrdiff_t>(count_offset + 4 + keep));
      const auto region = decode_tracked(data);
      ASSERT_FALSE(region.has_value());
      EXPECT_EQ(region.error(), DecodeError::unexpected_eof());
      // Reservations follow the bytes left, not the count.
      EXPECT_LE(g_largest_allocation, 64 * data.size()) << "keep " << keep;
    }
  }
}

// A count followed by a mebibyte of 0xFF bytes: what a count may reserve is bounded by the bytes
// left, in memory as well as in the file. An element is often much larger in memory than its
// smallest file form (an empty name: 2 bytes in the file, a 32-byte std::string in memory), so a
// bound in file bytes alone would let 1 MiB of input reserve 16 MiB.
TEST(HostileCountTest, ReservationsStayWithinTheInputSizeInMemory) {
  const Region base = testing::full_region();
  const Bytes bytes = builder::encode_region(base);
  for (const ListCase& list : kLists) {
    SCOPED_TRACE(list.name);
    Region grown = base;
    list.grow(grown);
    const Bytes grown_bytes = builder::encode_region(grown);
    const auto mismatch = std::mismatch(bytes.begin(), bytes.end(), grown_bytes.begin());
    const std::size_t count_offset = static_cast<std::size_t>(mismatch.first - bytes.begin());

    Bytes data(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count_offset));
    builder::put_u32(data, 0xFFFFFFFF);
    data.resize(data.size() + (1u << 20), 0xFF);
    const auto region = decode_tracked(data);
    ASSERT_FALSE(region.has_value());
    // Elements that decode from 0xFF bytes fill the reservation exactly; none may exceed it.
    EXPECT_LE(g_largest_allocation, data.size());
  }
}

}  // namespace
}  // namespace tarnwick_dat::file_type::region
