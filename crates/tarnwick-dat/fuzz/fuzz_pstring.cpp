// libFuzzer entry point for the pstring target.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick_dat::fuzz::pstring_target(data, size);
}
