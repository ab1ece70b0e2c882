// Writes the seed corpus of every fuzz target: OUTDIR/<target>/<seed name>.
#include <cstdio>
#include <filesystem>
#include <tarnwick_dat/builder/archive_writer.hpp>

#include "seeds.hpp"
#include "targets.hpp"

// Exits with 2 on wrong arguments and 1 at the first seed that cannot be written, leaving the
// files written before it in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  for (const auto& target : tarnwick_dat::fuzz::kTargets) {
    const auto dir = out_dir / std::string(target.name);
    // An existing directory is no error here; any other failure throws and ends the program
    // uncaught.
    std::filesystem::create_directories(dir);
    for (const auto& seed : tarnwick_dat::fuzz::make_seeds(target.name)) {
      if (auto written = tarnwick_dat::builder::write_bytes(dir / seed.name, seed.bytes);
          !written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
      }
    }
  }
  return 0;
}
