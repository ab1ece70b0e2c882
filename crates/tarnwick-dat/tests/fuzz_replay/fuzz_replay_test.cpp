// Runs the fuzz target bodies over their seeds, the kept regression cases and, when present, the
// corpus that local fuzzing left in build/fuzz/corpus/<target> (or TARNWICK_FUZZ_CORPUS).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "seeds.hpp"
#include "targets.hpp"

namespace tarnwick_dat::fuzz {

// Test names and messages show a target by its name.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

namespace {

class FuzzReplay : public testing::TestWithParam<Target> {};

void run_all(const Target& target, const std::vector<Seed>& inputs) {
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    EXPECT_EQ(target.run(input.bytes.data(), input.bytes.size()), 0);
  }
}

TEST_P(FuzzReplay, Seeds) {
  const auto seeds = make_seeds(GetParam().name);
  EXPECT_FALSE(seeds.empty());
  run_all(GetParam(), seeds);
}

TEST_P(FuzzReplay, Regressions) { run_all(GetParam(), regression_cases(GetParam().name)); }

// Every seed cut at every length and with single bytes flipped: cheap, and it walks the error
// paths of each decoder.
TEST_P(FuzzReplay, MutatedSeeds) {
  for (const auto& seed : make_seeds(GetParam().name)) {
    SCOPED_TRACE(seed.name);
    const std::size_t step = seed.bytes.size() > 4096 ? seed.bytes.size() / 512 : 1;
    for (std::size_t cut = 0; cut < seed.bytes.size(); cut += step) {
      GetParam().run(seed.bytes.data(), cut);
    }
    Bytes flipped = seed.bytes;
    for (std::size_t i = 0; i < flipped.size(); i += step * 7 + 1) {
      flipped[i] ^= 0xFF;
      GetParam().run(flipped.data(), flipped.size());
      flipped[i] ^= 0xFF;
    }
  }
}

TEST_P(FuzzReplay, LocalCorpus) {
  const char* env = std::getenv("TARNWICK_FUZZ_CORPUS");
  const std::filesystem::path root = env ? env : TARNWICK_FUZZ_CORPUS_DIR;
  const auto dir = root / std::string(GetParam().name);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
  std::size_t count = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().string());
    EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), 0);
    ++count;
  }
  RecordProperty("inputs", static_cast<int>(count));
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick_dat::fuzz
