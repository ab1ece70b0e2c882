// The text and JSON forms of the checker's report, on the tool's damaged test archive and on
// reports made by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/verify.hpp>

#include "fixtures.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits text whose last line ends in a line break, dropping the breaks and keeping blank lines:
// "a\n\nb\n" gives "a", "" and "b". The final break adds no empty element, so tests can match the
// whole list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Writes the image to disk and checks it through a database opened without loading the directory.
// It throws because the ASSERT macros need a function returning void; GoogleTest turns the
// exception into a failure of the calling test.
Report check_image(const testing::TempDir& dir, ByteView image) {
  const auto path = dir / "archive.dat";
  if (!builder::write_bytes(path, image)) throw std::runtime_error("cannot write");
  auto database = DatDatabase::open(path, OpenOptions{.load_directory = false});
  if (!database) throw std::runtime_error(database.error().debug());
  return verify_archive(*database);
}

TEST(VerifyTest, DamagedArchiveInTextAndJson) {
  testing::TempDir dir;
  const Report report = check_image(dir, testing::DamagedArchive::image());
  using D = testing::DamagedArchive;
  // ElementsAre fixes both the number and the order of the lines: one per problem, then the lost
  // space, then the totals, where a count of one takes the singular.
  EXPECT_THAT(
      lines(format_text(report)),
      ElementsAre(
          "0x06000002: unreadable_chain: block 1 of the chain (counting from 0) at 0x7fffff00 "
          "cannot be read: it lies past the end of the file",
          StartsWith("0x06000001: revisited_block: block 2 of the chain (counting from 0) at 0x"),
          ::testing::AllOf(StartsWith("0x06000003: short_decompression: decompressed to "),
                           HasSubstr(" of the 4000 bytes announced")),
          "0x13000002: region_decode_failure: the file ends inside the record (a field runs past "
          "its last byte)",
          HasSubstr("belong to no chain and are not free: lost space"),
          "6 entries (2 compressed), 1 directory node, 1 Region decoded, "
          "4 problems"));

  const Json json = to_json(report);
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["entries"], 6);
  EXPECT_EQ(json["nodes"], 1);
  // Only the sum of the two counts is fixed here, not how the bytes divide between them.
  EXPECT_EQ(json["owned_bytes"].get<std::uint64_t>() + json["unowned_bytes"].get<std::uint64_t>(),
            json["archive_size"].get<std::uint64_t>() - 400);
  // Stops the test on a wrong count, since the lines below index into the array.
  ASSERT_EQ(json["problems"].size(), 4u);
  // The second problem here is also the second line of the text, so both forms keep the report's
  // order.
  const Json& cycle = json["problems"][1];
  EXPECT_EQ(cycle["kind"], "revisited_block");
  EXPECT_EQ(cycle["subject"], "file");
  EXPECT_EQ(cycle["id"], D::kCycle);
  EXPECT_TRUE(cycle["offset"].is_number_unsigned());
  EXPECT_TRUE(cycle["block"].is_number_unsigned());
  // A problem with no second owner leaves the key out rather than setting it to null.
  EXPECT_FALSE(cycle.contains("other"));
}

// Builds the report by hand, so each kind of subject (header, node, file) can be checked without
// an archive that has such damage.
TEST(VerifyTest, SubjectsAndOtherOwnersInBothForms) {
  Report report;
  report.problems = {
      {ProblemKind::NoDirectory, check::Subject::header(), std::nullopt, std::nullopt,
       "root_offset is 0"},
      {ProblemKind::EntryCountOverflow, check::Subject::node(0x1400), std::nullopt, std::nullopt,
       "entry_count 70"},
      {ProblemKind::CrossLinkedBlock, check::Subject::file(0x06000002, 0x2100),
       check::Subject::node(0x2000), 0x2100, "block 0 at 0x2100 is also held by ..."},
  };
  // Nodes are named by their offset and files by their id, both as eight hex digits. The two
  // closing lines are printed even when all the totals are zero.
  EXPECT_THAT(lines(format_text(report)),
              ElementsAre("header: no_directory: root_offset is 0",
                          "node 0x00001400: entry_count_overflow: entry_count 70",
                          "0x06000002: cross_linked_block: block 0 at 0x2100 is also held by ...",
                          StartsWith("0 of 0 bytes"), StartsWith("0 entries (0 compressed)")));
  const Json json = to_json(report);
  // Comparing the whole object also proves that no id, offset, block or other key is written for
  // the header.
  EXPECT_EQ(
      json["problems"][0],
      Json({{"kind", "no_directory"}, {"subject", "header"}, {"message", "root_offset is 0"}}));
  EXPECT_EQ(json["problems"][1]["subject"], "node");
  EXPECT_EQ(json["problems"][1]["offset"], 0x1400);
  EXPECT_FALSE(json["problems"][1].contains("id"));
  // The second owner has the same shape as a subject, nested under its own key; in the text it
  // appears only if the message names it.
  EXPECT_EQ(json["problems"][2]["other"], Json({{"subject", "node"}, {"offset", 0x2000}}));
}

// The limit applies to each kind separately and to the text alone: 25 problems of one kind show 20
// lines and a count of the other 5, while the JSON keeps them all.
TEST(VerifyTest, TextShowsTwentyOfAKindAndCountsTheRest) {
  Report report;
  for (std::uint32_t i = 0; i < 25; ++i) {
    report.problems.push_back({ProblemKind::DuplicateId, check::Subject::file(i, 0), std::nullopt,
                               std::nullopt, "hidden"});
  }
  // A different kind, added after the first has passed its limit, must still get a line of its
  // own.
  report.problems.push_back(
      {ProblemKind::CrossLinkedBlock, check::Subject::file(99, 0), std::nullopt, 0, "shared"});
  const auto text = lines(format_text(report));
  // 20 lines shown, 1 for the rest of that kind, 1 for the cross-linked block and 2 closing lines
  // make 24.
  ASSERT_EQ(text.size(), 20u + 1 + 1 + 2);
  // The ids run from 0, so the twentieth and last line shown is id 19, or 0x13.
  EXPECT_EQ(text[19], "0x00000013: duplicate_id: hidden");
  EXPECT_EQ(text[20], "duplicate_id: 5 more (--json lists every problem)");
  EXPECT_EQ(text[21], "0x00000063: cross_linked_block: shared");
  EXPECT_EQ(text.back(),
            "0 entries (0 compressed), 0 directory nodes, 0 Regions decoded, "
            "26 problems");
  EXPECT_EQ(to_json(report)["problems"].size(), 26u);
}

TEST(VerifyTest, CleanArchiveHasNoProblems) {
  testing::TempDir dir;
  const Report report = check_image(dir, testing::GoodArchive().image());
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // the empty list of a good report.
  EXPECT_TRUE(report.ok()) << report.problems.front().message;
  EXPECT_EQ(report.entries, 6u);
  EXPECT_EQ(report.regions, 3u);
  // The leading comma and space matter: without them, "10 problems" would match too.
  EXPECT_THAT(format_text(report), HasSubstr(", 0 problems\n"));
}

}  // namespace
}  // namespace tarnwick_dat::fe
