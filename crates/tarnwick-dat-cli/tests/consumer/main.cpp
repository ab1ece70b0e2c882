// Uses the installed library: writes the smallest archive there is (a header whose root offset
// is 0), opens it, and looks up a file that is not there.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <tarnwick_dat/tarnwick_dat.hpp>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: consumer SCRATCH_FILE\n");
    return 2;
  }
  std::vector<char> image(400, 0);
  image[324] = 0x00;  // block_size 1024 at offset 324
  image[325] = 0x04;
  std::ofstream(argv[1], std::ios::binary).write(image.data(), static_cast<long>(image.size()));

  auto database = tarnwick_dat::DatDatabase::open(argv[1]);
  if (!database) {
    fmt::print(stderr, "open failed: {}\n", database.error());
    return 1;
  }
  auto missing = database->get_file(0x13000000);
  if (missing) return 1;
  fmt::print("entries={} block_size={} {}\n", database->entries().size(),
             database->header().block_size, missing.error());
  return database->entries().empty() && database->header().block_size == 1024 ? 0 : 1;
}
