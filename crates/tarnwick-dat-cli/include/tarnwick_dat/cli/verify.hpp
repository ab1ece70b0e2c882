// The archive check behind `tarnwick-dat verify`: reads every entry, decompresses what is
// compressed, decodes every Region, and lists each problem with its file id.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/cli/json.hpp>
#include <vector>

namespace tarnwick_dat::cli {

enum class ProblemKind {
  UnreadableChain,      // a block or its payload lies outside the file, or a read failed
  RevisitedBlock,       // the chain reaches a block it has already passed through
  ShortDecompression,   // LRS output shorter than the size word in front of the data
  RegionDecodeFailure,  // a Region id whose bytes do not decode
};

// "unreadable_chain", "revisited_block", "short_decompression", "region_decode_failure".
std::string_view to_string(ProblemKind kind) noexcept;

struct Problem {
  std::uint32_t id = 0;
  ProblemKind kind = ProblemKind::UnreadableChain;
  std::string message;  // one line
};

struct VerifyReport {
  std::uint64_t entries = 0;     // entries checked
  std::uint64_t compressed = 0;  // of which compressed
  std::uint64_t regions = 0;     // Region records that decoded
  std::vector<Problem> problems;

  bool ok() const noexcept { return problems.empty(); }
};

// Reads the 4-byte word at a file offset; nullopt when it cannot be read.
using WordReader = std::function<std::optional<std::uint32_t>(std::uint64_t offset)>;

// Walks the chain of `size` bytes at `offset` the way the reader gathers it (payload
// block_size - 4 in u32 arithmetic, the last block supplying everything still missing, no block
// followed once the size is complete), reading only the next-block words and checking every
// payload against `archive_size`. Returns the first problem: a revisited block or a block outside
// the file. Needs memory for one offset per block walked.
std::optional<Problem> walk_chain(const WordReader& read_word, std::uint64_t archive_size,
                                  std::uint32_t block_size, const DatFileEntry& entry);

// Checks every entry of `database` in id order; `archive_path` is opened a second time to read
// the chains' next-block words. Fails only when that file cannot be opened.
std::expected<VerifyReport, std::string> verify_archive(const DatDatabase& database,
                                                        const std::filesystem::path& archive_path);

// The JSON form: schema_version, the counts, ok, and the problems as {id, kind, message}.
Json to_json(const VerifyReport& report);

}  // namespace tarnwick_dat::cli
