// Seed inputs for every fuzz target, made by the archive builder.
#pragma once

#include <string>
#include <string_view>
#include <tarnwick_dat/bytes.hpp>
#include <utility>
#include <vector>

namespace tarnwick_dat::fuzz {

struct Seed {
  std::string name;
  Bytes bytes;
};

// Small, varied, well-formed inputs for the named target ("archive", "lrs", "region",
// "pstring"); empty for an unknown name. Deterministic.
std::vector<Seed> make_seeds(std::string_view target);

}  // namespace tarnwick_dat::fuzz

namespace tarnwick_dat::fuzz {

// Inputs that once broke a target, kept by name so the replay test runs each of them forever.
std::vector<Seed> regression_cases(std::string_view target);

}  // namespace tarnwick_dat::fuzz
