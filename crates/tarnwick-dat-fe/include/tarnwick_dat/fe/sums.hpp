// Content checksums of our own. The format keeps no checksum of a file's content, so a byte
// flipped inside a stored file reads as whole; a list of SHA-256 digests taken while the archive
// is known to be good catches it later.
//
// The list is in the form sha256sum writes and reads ("<64 hex digits>  13000000.bin"), the names
// those `extract` gives the files, so `sha256sum -c` checks an extracted tree against it as well.
// Digests are of a file's content (decompressed), as `extract` writes it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <vector>

namespace tarnwick_dat::fe {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes` (nettle's).
Sha256 sha256(ByteView bytes);
// 64 lowercase hex digits.
std::string to_hex(const Sha256& digest);

// "<64 hex digits>  13000000.bin\n": one line of the list.
std::string sum_line(std::uint32_t id, const Sha256& digest);

// The list read back: a digest per file id. A line is 64 hex digits (either case), a blank, a
// blank or '*' (sha256sum's binary mark), and a name that `parse_id` reads once any directory in
// front is dropped ("out/13000000.bin"); empty lines are skipped. A malformed line or an id
// listed twice is refused with the line's number.
std::expected<std::map<std::uint32_t, Sha256>, std::string> parse_sums(std::string_view text);

struct SumProblem {
  enum class Kind {
    Mismatch,    // the content's digest is not the one listed
    Missing,     // listed, not in the archive
    Extra,       // in the archive, not listed
    Unreadable,  // the file cannot be read (its damage is worded as for `cat`)
  };
  Kind kind = Kind::Mismatch;
  std::uint32_t id = 0;
  std::string message;
};
// "sum_mismatch", "sum_missing", "sum_extra", "sum_unreadable".
std::string_view to_string(SumProblem::Kind kind) noexcept;

struct SumCheck {
  std::uint64_t checked = 0;         // files read and compared
  std::vector<SumProblem> problems;  // in id order
};

// Every file of the archive against the list.
SumCheck check_sums(const DatDatabase& database, const std::map<std::uint32_t, Sha256>& listed);

}  // namespace tarnwick_dat::fe
