// Fuzz target bodies, shared by the libFuzzer entry points (clang) and the corpus replay test
// (g++). Each takes arbitrary bytes and aborts when a property fails; crashes, leaks and
// undefined behaviour are the sanitizers' to catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick_dat::fuzz {

// Opens the bytes as an archive, reads every file and decodes every Region id.
int archive_target(const std::uint8_t* data, std::size_t size);
// decompress_lrs on the raw bytes, against the byte-at-a-time model; then the bytes through
// compress_lrs and back must be exact.
int lrs_target(const std::uint8_t* data, std::size_t size);
// Region::unpack on the raw bytes; a decoded Region must encode and decode to the same bytes.
int region_target(const std::uint8_t* data, std::size_t size);
// read_pstring_char on the raw bytes; the text must be valid UTF-8.
int pstring_target(const std::uint8_t* data, std::size_t size);

using TargetFn = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  std::string_view name;
  TargetFn run;
};

inline constexpr Target kTargets[] = {
    {"archive", archive_target},
    {"lrs", lrs_target},
    {"region", region_target},
    {"pstring", pstring_target},
};

}  // namespace tarnwick_dat::fuzz
