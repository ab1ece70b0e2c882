// Content checksums: the digest itself, the list read back, and an archive checked against it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tarnwick_dat/fe/sums.hpp>

#include "fixtures.hpp"

namespace tarnwick_dat::fe {
namespace {

using ::testing::HasSubstr;

// Checks digests as hex text, then the line built from an id and a digest: eight hex digits of the
// id name the file, after two spaces.
TEST(SumsTest, Sha256OfKnownInputs) {
  // FIPS 180-2's examples, and the empty input.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [input, hex] : cases) EXPECT_EQ(to_hex(sha256(testing::text_bytes(input))), hex);
  EXPECT_EQ(sum_line(0x13000000, sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  13000000.bin\n");
}

TEST(SumsTest, ParsesWhatSha256sumWritesAndRefusesTheRest) {
  // Each pair of digits reads as the byte 0xAA in either case, so one check on the first byte
  // serves the lower-case and upper-case rows alike.
  const std::string digest(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::vector<std::uint32_t> ids = {};
  };
  const Case cases[] = {
      {digest + "  13000000.bin\n" + digest + " *0e000002.bin\r\n\n", "", {0x0E000002, 0x13000000}},
      {upper + "  out/dir/06000001.bin", "", {0x06000001}},
      {"", "", {}},
      {digest + "  13000000.bin\n" + digest + "  0x13000000\n",
       "line 2: 0x13000000 is listed a second time"},
      {digest.substr(1) + "  13000000.bin\n", "line 1: not a line of sha256sum's form"},
      {std::string(63, 'a') + "g  13000000.bin\n", "line 1: not a line of sha256sum's form"},
      {digest + "\t13000000.bin\n", "line 1: not a line of sha256sum's form"},
      {"\n" + digest + "  readme.txt\n", "line 2: 'readme.txt' is not a file's name"},
      {digest + "  \n", "line 1: not a line of sha256sum's form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sums = parse_sums(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(sums.has_value());
      EXPECT_THAT(sums.error(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(sums.has_value()) << sums.error();
    std::vector<std::uint32_t> ids;
    for (const auto& [id, value] : *sums) {
      ids.push_back(id);
      EXPECT_EQ(value[0], 0xAA);
    }
    // Sorting makes the comparison independent of the order in which the parsed sums are iterated,
    // so each case must list its ids in ascending order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(SumsTest, ChangedMissingExtraAndUnreadableFiles) {
  testing::TempDir dir;
  const testing::GoodArchive good;
  const auto path = dir / "good.dat";
  ASSERT_TRUE(builder::write_bytes(path, good.image()).has_value());
  auto database = DatDatabase::open(path);
  ASSERT_TRUE(database.has_value());

  std::map<std::uint32_t, Sha256> listed;
  // The digests come from the fixture's own bytes, not from what the reader returns, so a wrong
  // read would show up as a problem.
  for (const auto& file : good.files) listed[file.id] = sha256(file.data);
  const SumCheck whole = check_sums(*database, listed);
  EXPECT_EQ(whole.checked, good.files.size());
  EXPECT_TRUE(whole.problems.empty());

  // Three edits give one problem each: a flipped bit in a digest is a mismatch, a file no longer
  // listed is extra, and a listed id the archive does not hold is missing.
  listed[testing::GoodArchive::kPlain][5] ^= 1;
  listed.erase(testing::GoodArchive::kText);
  listed[0x0E0000FF] = Sha256{};
  const SumCheck found = check_sums(*database, listed);
  std::vector<std::pair<std::uint32_t, SumProblem::Kind>> got;
  for (const SumProblem& problem : found.problems) got.emplace_back(problem.id, problem.kind);
  EXPECT_THAT(got, ::testing::ElementsAre(
                       std::pair{testing::GoodArchive::kText, SumProblem::Kind::Extra},
                       std::pair{testing::GoodArchive::kPlain, SumProblem::Kind::Mismatch},
                       std::pair{0x0E0000FFu, SumProblem::Kind::Missing}));
  // One row was dropped and one added, yet the count falls by one: the id that is not in the
  // archive does not make up for the file no longer listed.
  EXPECT_EQ(found.checked, good.files.size() - 1);

  // A file the reader refuses cannot be summed: in the words `cat` gives it.
  const auto damaged_path = dir / "damaged.dat";
  ASSERT_TRUE(builder::write_bytes(damaged_path, testing::DamagedArchive::image()).has_value());
  auto damaged = DatDatabase::open(damaged_path);
  ASSERT_TRUE(damaged.has_value());
  std::map<std::uint32_t, Sha256> all;
  // Listing every entry keeps the damaged files from being reported as merely unlisted. The digest
  // given for the cyclic file does not matter, since it cannot be summed.
  for (const auto& [id, entry] : damaged->entries()) all[id] = Sha256{};
  // Without this flag the test would pass when no problem at all is reported for the cyclic file,
  // because the checks inside the loop would never run.
  bool unreadable = false;
  for (const SumProblem& problem : check_sums(*damaged, all).problems)
    if (problem.id == testing::DamagedArchive::kCycle) {
      EXPECT_EQ(problem.kind, SumProblem::Kind::Unreadable);
      EXPECT_THAT(problem.message, ::testing::StartsWith("damaged: "));
      unreadable = true;
    }
  EXPECT_TRUE(unreadable);
}

}  // namespace
}  // namespace tarnwick_dat::fe
