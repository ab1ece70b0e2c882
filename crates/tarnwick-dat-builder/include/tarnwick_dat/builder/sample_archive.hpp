// The sample archive that ships with the project as dats/portal.dat: a realistic, deterministic
// portal archive for the survey and for anyone exploring the library without a client install.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <tarnwick_dat/builder/archive_writer.hpp>

namespace tarnwick_dat::builder {

// Block size 1024, a few thousand files over several id ranges (meshes, setups, textures,
// surface images, sounds, string tables) with varied sizes, about a third LRS-compressed, a
// directory four levels deep, and six Region records (two compressed) with every sub-record and
// dozens of terrain texture entries each. All names are invented for this project.
//
// Byte for byte the same on every run and every machine: the content comes from a fixed seed
// and integer arithmetic only.
std::expected<void, std::string> write_sample_archive(const std::filesystem::path& path);

// The options the sample is written with.
ArchiveOptions sample_archive_options();

}  // namespace tarnwick_dat::builder
