// The sample archive with about 1% of its bytes changed at random, many times over: opening it,
// reading every file and decoding every Region must never crash, hang or allocate without bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/sample_archive.hpp>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/format.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#ifdef TARNWICK_HAVE_SURVEY
#include <tarnwick_dat/survey.hpp>
#endif

#include "allocation_watch.hpp"

namespace tarnwick_dat {
namespace {

constexpr int kIterations = 60;
constexpr std::uint64_t kSeed = 0x7a3b1e;

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  bool opened = false;
  std::size_t files_read = 0;
  std::size_t regions_decoded = 0;
  bool checked_clean = false;
};

// The checker runs on every damaged archive whose header can be read. When it finds nothing
// wrong, the reader must agree: the directory loads with as many ids and every file reads with
// the checked reads.
void check_everything(const std::filesystem::path& path, Outcome& outcome) {
  auto unloaded = DatDatabase::open(path, OpenOptions{.load_directory = false});
  if (!unloaded) return;
  const check::Report report = check::check_archive(*unloaded, check::CheckOptions{.threads = 1});
  // Threads that split the files find exactly the same.
  EXPECT_TRUE(check::check_archive(*unloaded, check::CheckOptions{.threads = 2}) == report);
  for (const check::Problem& problem : report.problems) {
    EXPECT_EQ(problem.message.find('\n'), std::string::npos) << problem.message;
  }
  EXPECT_LE(report.owned_bytes + 400, std::max<std::uint64_t>(report.archive_size, 400));
  if (!report.ok()) return;
  outcome.checked_clean = true;
  auto database = DatDatabase::open(path);
  ASSERT_TRUE(database.has_value())
      << "the checker passed an archive the reader refuses: " << database.error().debug();
  EXPECT_EQ(database->entries().size(), report.entries);
  for (const auto& [id, entry] : database->entries()) {
    auto bytes = database->get_file(id, {.checked = true});
    EXPECT_TRUE(bytes.has_value()) << "the checker passed file " << id
                                   << " that the checked reader refuses: " << bytes.error().debug();
  }
}

Outcome read_everything(const std::filesystem::path& path) {
  Outcome outcome;
  check_everything(path, outcome);
  auto database = DatDatabase::open(path);
  if (!database) return outcome;
  outcome.opened = true;
  for (const auto& [id, entry] : database->entries()) {
    auto bytes = database->get_file(id);
    if (!bytes) continue;
    ++outcome.files_read;
    if (!is_region_id(id)) continue;
    RecordCursor cursor(*bytes);
    auto region = file_type::region::Region::unpack(cursor);
    if (!region) continue;
    ++outcome.regions_decoded;
#ifdef TARNWICK_HAVE_SURVEY
    survey::SurveyResult result;
    survey::add_region(result, *region);
    (void)survey::format_report(result);
#endif
  }
  return outcome;
}

TEST(DamagedSample, OnePercentOfBytesChangedNeverCrashes) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarnwick-damage-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto pristine_path = dir / "pristine.dat";
  ASSERT_TRUE(builder::write_sample_archive(pristine_path).has_value());
  const Bytes pristine = read_all(pristine_path);
  ASSERT_GT(pristine.size(), 400u);

  const Outcome clean = read_everything(pristine_path);
  ASSERT_TRUE(clean.opened);
  ASSERT_GT(clean.regions_decoded, 0u);

  std::mt19937_64 rng(kSeed);
  std::size_t opened = 0;
  std::size_t checked_clean = 0;
  const auto damaged_path = dir / "damaged.dat";
  testing_support::AllocationWatch watch;
  // 1% of the bytes as asked of the damage test; a lighter rate too, so that most archives still
  // open and the file and Region paths see damaged data rather than a broken directory.
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    Bytes damaged = pristine;
    const std::size_t changes = iteration % 2 == 0 ? damaged.size() / 100 : damaged.size() / 20000;
    for (std::size_t i = 0; i < changes; ++i) {
      damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    }
    ASSERT_TRUE(builder::write_bytes(damaged_path, damaged).has_value());
    const Outcome outcome = read_everything(damaged_path);
    opened += outcome.opened;
    checked_clean += outcome.checked_clean;
  }
  // Reads are bounded by the archive's size, decompression by the stream's expansion.
  EXPECT_LE(watch.largest(), 9 * pristine.size() + (1u << 20));
  RecordProperty("opened", static_cast<int>(opened));
  RecordProperty("checked_clean", static_cast<int>(checked_clean));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick_dat
