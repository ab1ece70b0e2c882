/*
 * Checks archive verification at two levels. The chain tests hand walk_chain a sparse in-memory
 * image through a reader callback, so block links can be set word by word; the archive tests write
 * a whole fixture to a temporary directory, open it and run verify_archive over its entries. A
 * chain test expects either no problem or one of a given kind, while the archive tests compare the
 * whole report, its counts and, for the damaged fixture, its JSON form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tarnwick_dat/cli/verify.hpp>

#include "fixtures.hpp"

namespace tarnwick_dat::cli {
namespace {

// An archive image of `size` bytes in which only the listed next-block words are set.
struct Image {
  std::uint64_t size = 0;
  std::map<std::uint64_t, std::uint32_t> words;
  mutable std::uint64_t reads = 0;

  WordReader reader() const {
    // The lambda keeps a pointer to this image, so the image must outlive the reader.
    return [this](std::uint64_t offset) -> std::optional<std::uint32_t> {
      ++reads;
      // Testing offset > size first keeps the unsigned subtraction from wrapping; a word needs
      // four whole bytes before the end.
      if (offset > size || size - offset < 4) return std::nullopt;
      const auto it = words.find(offset);
      // A word not listed reads as 0, which marks the last block of a chain.
      return it == words.end() ? 0u : it->second;
    };
  }
};

TEST(WalkChainTest, FollowsTheReadersChainRules) {
  struct Case {
    const char* name;
    Image image;
    std::uint32_t block_size;
    DatFileEntry entry;
    std::optional<ProblemKind> expected;
  };
  // Entries give the id second, then the first block's offset and the file's length. A block of
  // 256 carries 252 bytes after its next word, but a last block supplies all that remains, so 300
  // bytes fit in one. A next word matters only while bytes are missing: in the loop of two blocks,
  // 504 bytes are complete after both, while 600 leave 96 and lead back to 1024. Block size 4
  // carries nothing, so only a last block can end that chain; block size 3 wraps to 0xFFFFFFFF, so
  // the first block already covers 900 bytes.
  const Case cases[] = {
      {"one last block", {2000, {}}, 256, {0, 1, 1024, 300}, std::nullopt},
      {"last block runs past the end",
       {1200, {}},
       256,
       {0, 1, 1024, 300},
       ProblemKind::UnreadableChain},
      {"two blocks", {2000, {{1024, 1536}}}, 256, {0, 1, 1024, 300}, std::nullopt},
      {"next word outside the file",
       {2000, {{1024, 5000}}},
       256,
       {0, 1, 1024, 300},
       ProblemKind::UnreadableChain},
      {"complete before the bad next word",
       {2000, {{1024, 5000}}},
       256,
       {0, 1, 1024, 252},
       std::nullopt},
      {"loop back to the first block",
       {3000, {{1024, 1280}, {1280, 1024}}},
       256,
       {0, 1, 1024, 600},
       ProblemKind::RevisitedBlock},
      {"block pointing at itself",
       {3000, {{1024, 1024}}},
       256,
       {0, 1, 1024, 600},
       ProblemKind::RevisitedBlock},
      {"loop that completes first",
       {3000, {{1024, 1280}, {1280, 1024}}},
       256,
       {0, 1, 1024, 504},
       std::nullopt},
      {"payload 0 loop",
       {3000, {{1024, 1280}, {1280, 1024}}},
       4,
       {0, 1, 1024, 8},
       ProblemKind::RevisitedBlock},
      {"payload 0 chain ending", {3000, {{1024, 1280}}}, 4, {0, 1, 1024, 8}, std::nullopt},
      {"block size 3 wraps to a huge payload",
       {2000, {{1024, 1024}}},
       3,
       {0, 1, 1024, 900},
       std::nullopt},
      {"empty file anywhere", {10, {}}, 256, {0, 1, 0xFFFFFFF0u, 0}, std::nullopt},
      {"first block outside the file",
       {2000, {}},
       256,
       {0, 1, 0xFFFFFFFEu, 10},
       ProblemKind::UnreadableChain},
  };
  for (const Case& c : cases) {
    const auto problem = walk_chain(c.image.reader(), c.image.size, c.block_size, c.entry);
    if (c.expected) {
      // ASSERT leaves the test here, because the next lines dereference problem.
      ASSERT_TRUE(problem.has_value()) << c.name;
      EXPECT_EQ(problem->kind, *c.expected) << c.name << ": " << problem->message;
      EXPECT_EQ(problem->id, 1u);
    } else {
      EXPECT_FALSE(problem.has_value()) << c.name << ": " << problem->message;
    }
  }
}

TEST(WalkChainTest, LongChainsStayExactAfterTheBitmapTakesOver) {
  // Payload 1: a chain of 3000 distinct overlapping blocks, then a jump back to block 1500.
  Image image{16384, {}};
  for (std::uint32_t i = 0; i < 3000; ++i) image.words[4 * i] = 4 * (i + 1);
  // This replaces the link out of the last block, which the loop had pointed at 12000.
  image.words[4 * 2999] = 4 * 1500;
  // With one byte per block, 3000 bytes end exactly at the last block and the jump back is not
  // followed. One byte more follows it to offset 4 * 1500 = 6000, or 0x1770, as block 3000 counted
  // from 0.
  EXPECT_FALSE(walk_chain(image.reader(), image.size, 5, {0, 9, 0, 3000}).has_value());
  const auto problem = walk_chain(image.reader(), image.size, 5, {0, 9, 0, 3001});
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->kind, ProblemKind::RevisitedBlock);
  EXPECT_THAT(problem->message, ::testing::HasSubstr("block 3000 at 0x1770"));
}

TEST(VerifyArchiveTest, ReportsEachDamagedFileOnceWithItsKind) {
  testing::TempDir dir;
  const auto path = dir / "damaged.dat";
  ASSERT_TRUE(builder::write_bytes(path, testing::DamagedArchive::image()).has_value());
  auto database = DatDatabase::open(path);
  ASSERT_TRUE(database.has_value()) << database.error().debug();

  const auto report = verify_archive(*database, path);
  // Damage in the files does not make the call itself fail; it is listed in the report.
  ASSERT_TRUE(report.has_value()) << report.error();
  using D = testing::DamagedArchive;
  // Kinds are collected in a vector, so a file reported twice would show up as two kinds and break
  // the comparison.
  std::map<std::uint32_t, std::vector<ProblemKind>> found;
  for (const Problem& p : report->problems) {
    found[p.id].push_back(p.kind);
    EXPECT_EQ(p.message.find('\n'), std::string::npos) << p.message;
  }
  const std::map<std::uint32_t, std::vector<ProblemKind>> expected = {
      {D::kBadRegion, {ProblemKind::RegionDecodeFailure}},
      {D::kCycle, {ProblemKind::RevisitedBlock}},
      {D::kPastEnd, {ProblemKind::UnreadableChain}},
      {D::kTruncated, {ProblemKind::ShortDecompression}},
  };
  EXPECT_EQ(found, expected);
  EXPECT_EQ(report->entries, 6u);
  EXPECT_EQ(report->compressed, 2u);
  EXPECT_EQ(report->regions, 1u);
  EXPECT_FALSE(report->ok());

  const Json json = to_json(*report);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["ok"], false);
  ASSERT_EQ(json["problems"].size(), 4u);
  // The map above sorts by itself, so the order of the problems is checked only here.
  EXPECT_EQ(json["problems"][0]["id"], D::kCycle);  // id order
  EXPECT_EQ(json["problems"][0]["kind"], "revisited_block");
}

TEST(VerifyArchiveTest, CleanArchiveHasNoProblems) {
  testing::TempDir dir;
  const auto path = dir / "good.dat";
  ASSERT_TRUE(builder::write_bytes(path, testing::GoodArchive().image()).has_value());
  auto database = DatDatabase::open(path);
  ASSERT_TRUE(database.has_value()) << database.error().debug();
  const auto report = verify_archive(*database, path);
  ASSERT_TRUE(report.has_value());
  // The streamed message is evaluated only when the check fails, so front() is not called on the
  // empty list of a good archive.
  EXPECT_TRUE(report->ok()) << report->problems.front().message;
  EXPECT_EQ(report->entries, 6u);
  EXPECT_EQ(report->regions, 3u);
}

}  // namespace
}  // namespace tarnwick_dat::cli
