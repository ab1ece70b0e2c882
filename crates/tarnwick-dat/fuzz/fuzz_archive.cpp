// libFuzzer entry point for the archive target.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick_dat::fuzz::archive_target(data, size);
}
