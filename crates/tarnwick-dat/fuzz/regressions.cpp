// Every input that made a fuzz target fail, kept as a named case. Add new ones at the end of the
// target's list, named after what they broke.
#include "seeds.hpp"

namespace tarnwick_dat::fuzz {

std::vector<Seed> regression_cases(std::string_view target) {
  std::vector<Seed> cases;
  if (target == "lrs") {
    // A size word of 0xFFFFFFFF in front of a few tokens must not reserve gigabytes.
    cases.push_back({"huge_size_short_stream", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x61, 0x62}});
    // A back-reference before any output exists.
    cases.push_back({"reference_into_empty_output", {0x10, 0x00, 0x00, 0x00, 0x80, 0x01, 0x0F}});
  }
  if (target == "pstring") {
    // A long length of 0xFFFFFFFF over a few bytes.
    cases.push_back({"long_length_huge", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x41}});
  }
  return cases;
}

}  // namespace tarnwick_dat::fuzz
