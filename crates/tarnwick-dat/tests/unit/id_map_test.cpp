// The id map on its own: lookups, replacement, growth, iteration, copies, the order that follows
// the hash key, and probes that run across the table's end or past slots whose tags agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <tarnwick_dat/archive.hpp>
#include <vector>

namespace tarnwick_dat {
namespace {

DatFileEntry entry(std::uint32_t id, std::uint32_t flags = 0) {
  return DatFileEntry{flags, id, id * 2, id % 1000, 5, 6};
}

std::vector<std::uint32_t> iteration_order(const IdMap& map) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, value] : map) {
    EXPECT_EQ(value.id, id);
    ids.push_back(id);
  }
  return ids;
}

TEST(IdMapTest, FindsEveryIdThroughGrowthAndVisitsEachOnce) {
  IdMap map(KeyedIdHash{0x9e3779b97f4a7c15ull});
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_EQ(map.find(0), map.end());
  // Sequential ids, ids that differ only in their high bits, and 0 and 0xFFFFFFFF.
  std::vector<std::uint32_t> ids = {0, 0xFFFFFFFFu};
  for (std::uint32_t i = 1; i < 20000; ++i) ids.push_back(0x06000000u + i);
  for (std::uint32_t i = 1; i < 256; ++i) ids.push_back(i << 24);
  for (const std::uint32_t id : ids) {
    const auto [where, added] = map.insert_or_assign(id, entry(id));
    EXPECT_TRUE(added);
    EXPECT_EQ(where->first, id);
  }
  ASSERT_EQ(map.size(), ids.size());
  for (const std::uint32_t id : ids) {
    const auto found = map.find(id);
    ASSERT_NE(found, map.end()) << id;
    EXPECT_EQ(found->second, entry(id));
    EXPECT_TRUE(map.contains(id));
    EXPECT_EQ(map.at(id), entry(id));
  }
  for (const std::uint32_t absent : {0x06FFFFFFu, 0x07000001u, 0x13000001u})
    EXPECT_FALSE(map.contains(absent));
  EXPECT_THROW((void)map.at(0x13000001u), std::out_of_range);

  std::vector<std::uint32_t> visited = iteration_order(map);
  EXPECT_EQ(visited.size(), ids.size());
  std::sort(visited.begin(), visited.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(visited, ids);
}

TEST(IdMapTest, TheLaterEntryReplacesTheEarlierOne) {
  IdMap map(KeyedIdHash{1});
  map.insert_or_assign(7, entry(7, 1));
  const auto [where, added] = map.insert_or_assign(7, entry(7, 2));
  EXPECT_FALSE(added);
  EXPECT_EQ(where->second.bit_flags, 2u);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(7).bit_flags, 2u);
  // emplace and insert, as for std::unordered_map, keep the entry already there.
  EXPECT_FALSE(map.emplace(7, entry(7, 3)).second);
  EXPECT_FALSE(map.insert({7, entry(7, 4)}).second);
  EXPECT_EQ(map.at(7).bit_flags, 2u);
  EXPECT_TRUE(map.emplace(8, entry(8, 5)).second);
  EXPECT_EQ(map.at(8).bit_flags, 5u);
  IdMap sized(1000, KeyedIdHash{2});
  EXPECT_TRUE(sized.empty());
  EXPECT_TRUE(sized.insert({1, entry(1)}).second);
}

// Many at once must give what a loop of single inserts gives: the later of two entries with
// one id wins, also when the earlier one was in the map before, and ids repeated further apart
// than the slots fetched ahead.
TEST(IdMapTest, InsertingManyAtOnceMatchesOneAtATime) {
  struct Case {
    const char* name;
    std::size_t already;  // entries in the map before
    std::vector<DatFileEntry> entries;
  };
  std::vector<DatFileEntry> repeats;
  for (std::uint32_t i = 0; i < 40000; ++i) repeats.push_back(entry(i % 25000, i));
  std::vector<DatFileEntry> near;
  for (std::uint32_t i = 0; i < 100; ++i) near.push_back(entry(i / 3, i));
  const std::vector<Case> cases = {
      {"none", 0, {}},
      {"none into a filled map", 50, {}},
      {"one", 0, {entry(9, 1)}},
      {"repeats close together", 0, near},
      {"repeats far apart, large table", 0, repeats},
      {"over entries already there", 30000, repeats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdMap bulk(KeyedIdHash{77});
    IdMap single(KeyedIdHash{77});
    for (std::uint32_t id = 0; id < c.already; ++id) {
      bulk.insert_or_assign(id * 3, entry(id * 3, 999));
      single.insert_or_assign(id * 3, entry(id * 3, 999));
    }
    bulk.insert_or_assign(std::span<const DatFileEntry>(c.entries));
    for (const DatFileEntry& e : c.entries) single.insert_or_assign(e.id, e);
    ASSERT_EQ(bulk.size(), single.size());
    for (const auto& [id, value] : single) {
      const auto found = bulk.find(id);
      ASSERT_NE(found, bulk.end()) << id;
      EXPECT_EQ(found->second, value) << id;
    }
  }
}

// Ids the map's hash sends to one of the slots [first, first + count) of a table of `capacity`
// slots, with `tag` as their metadata byte where `tag` is not 0.
std::vector<std::uint32_t> ids_homed_at(KeyedIdHash hash, std::size_t capacity, std::size_t first,
                                        std::size_t count, std::size_t wanted,
                                        std::uint8_t tag = 0) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; ids.size() < wanted; ++id) {
    const std::size_t h = hash(id);
    const std::size_t home = h & (capacity - 1);
    if (home < first || home >= first + count) continue;
    if (tag != 0 && static_cast<std::uint8_t>(0x80 | (h >> 57)) != tag) continue;
    ids.push_back(id);
  }
  return ids;
}

// Metadata is probed eight slots at a time, and one at a time where a group would run past the
// table's end: a run of full slots that wraps round to the start, and ids whose tags agree with
// the one looked for, before and after the first empty slot, must all be told apart.
TEST(IdMapTest, ProbesAcrossTheEndAndPastAgreeingTags) {
  const KeyedIdHash hash{0x5eed5eed12345678ull};
  struct Case {
    const char* name;
    std::size_t capacity;  // the table the map ends with
    std::size_t first;     // the chosen ids are homed in slots [first, first + count)
    std::size_t count;
    std::uint8_t tag;  // and carry this metadata byte, where it is not 0
    std::size_t chosen;
    std::size_t filler;  // further ids anywhere
    bool again;          // the chosen ids once more at the end, whose entries must win
  };
  const std::vector<Case> cases = {
      // 13 of the smallest table's 16 slots, all homed in its last three: the run wraps.
      {"wrapping run, small table", 16, 13, 3, 0, 13, 0, false},
      {"wrapping run, large table", 65536, 65528, 8, 0, 40, 40000, true},
      // One tag and nearly one home: probes meet agreeing bytes before their own.
      {"agreeing tags", 1024, 500, 2, 0x80 | 0x55, 20, 700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted up from 1, so that the chosen, the absent and the filler ids (from 0x40000000)
    // are distinct.
    const std::vector<std::uint32_t> homed =
        ids_homed_at(hash, c.capacity, c.first, c.count, c.chosen + 30, c.tag);
    const std::vector<std::uint32_t> chosen(homed.begin(), homed.begin() + c.chosen);
    const std::vector<std::uint32_t> absent(homed.begin() + c.chosen, homed.end());
    std::vector<DatFileEntry> entries;
    for (const std::uint32_t id : chosen) entries.push_back(entry(id, 1));
    for (std::uint32_t i = 0; i < c.filler; ++i) entries.push_back(entry(0x40000000u + i, 2));
    if (c.again) {
      for (const std::uint32_t id : chosen) entries.push_back(entry(id, 3));
    }
    IdMap single(hash);
    for (const DatFileEntry& e : entries) single.insert_or_assign(e.id, e);
    IdMap bulk(hash);
    bulk.insert_or_assign(std::span<const DatFileEntry>(entries));
    for (const IdMap* map : {&single, &bulk}) {
      ASSERT_EQ(map->size(), c.chosen + c.filler);
      for (const std::uint32_t id : chosen) {
        const auto found = map->find(id);
        ASSERT_NE(found, map->end()) << id;
        EXPECT_EQ(found->second, entry(id, c.again ? 3 : 1)) << id;
      }
      for (const std::uint32_t id : absent) EXPECT_FALSE(map->contains(id)) << id;
      EXPECT_EQ(iteration_order(*map).size(), map->size());
    }
  }
}

TEST(IdMapTest, IterationOrderFollowsTheKey) {
  IdMap a(KeyedIdHash{0x0123456789abcdefull});
  IdMap b(KeyedIdHash{0x0123456789abcdeeull});
  for (std::uint32_t id = 0x13000000; id < 0x13000000 + 1000; ++id) {
    a.insert_or_assign(id, entry(id));
    b.insert_or_assign(id, entry(id));
  }
  const auto order_a = iteration_order(a);
  EXPECT_NE(order_a, iteration_order(b));
  EXPECT_FALSE(std::is_sorted(order_a.begin(), order_a.end()));
  // The same key gives the same order.
  IdMap c(KeyedIdHash{0x0123456789abcdefull});
  for (std::uint32_t id = 0x13000000; id < 0x13000000 + 1000; ++id)
    c.insert_or_assign(id, entry(id));
  EXPECT_EQ(iteration_order(c), order_a);
}

TEST(IdMapTest, CopiesAndMovesKeepTheEntries) {
  IdMap map(KeyedIdHash{3});
  for (std::uint32_t id = 1; id <= 100; ++id) map.insert_or_assign(id, entry(id));
  IdMap copy = map;
  copy.insert_or_assign(500, entry(500));
  EXPECT_EQ(map.size(), 100u);
  EXPECT_EQ(copy.size(), 101u);
  EXPECT_EQ(iteration_order(map).size(), 100u);
  IdMap moved = std::move(copy);
  EXPECT_EQ(moved.size(), 101u);
  EXPECT_EQ(moved.at(500), entry(500));
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from map is empty and usable
  EXPECT_EQ(copy.begin(), copy.end());
  copy = moved;
  EXPECT_EQ(copy.size(), 101u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.contains(1));
  moved.insert_or_assign(1, entry(1));
  EXPECT_EQ(moved.size(), 1u);
}

}  // namespace
}  // namespace tarnwick_dat
