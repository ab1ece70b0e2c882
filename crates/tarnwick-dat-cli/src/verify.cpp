/*
 * Checks each file of an archive in stages and collects what goes wrong in a report, so that one
 * bad entry does not stop the rest. verify_archive first walks an entry's block chain over its own
 * descriptor with walk_chain, then has the database gather the same bytes, expands them when they
 * are compressed, and decodes those with a Region id. An unreadable chain or a refused read ends
 * work on that entry; otherwise the later stages run on whatever bytes there are, so one entry can
 * list several problems.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tarnwick_dat/cli/messages.hpp>
#include <tarnwick_dat/cli/output.hpp>
#include <tarnwick_dat/cli/select.hpp>
#include <tarnwick_dat/cli/verify.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/region.hpp>
#include <unordered_set>

namespace tarnwick_dat::cli {

namespace {

// The blocks a chain has passed through. A set of offsets while the chain is short; a bitmap over
// the archive once the set would need more memory than the bitmap, so a hostile chain of
// millions of distinct blocks costs at most one bit per archive byte.
class VisitedBlocks {
 public:
  explicit VisitedBlocks(std::uint64_t archive_size) : archive_size_(archive_size) {}

  // Adds `offset` (which lies inside the archive); false when it was already there.
  bool insert(std::uint32_t offset) {
    // A non-empty bitmap is the sign that the switch has happened. The extra word in its size
    // keeps it non-empty even for an archive under 64 bytes.
    if (!bitmap_.empty()) return set_bit(offset);
    if (!small_.insert(offset).second) return false;
    // Some 40 bytes per node against one bit per archive byte.
    if (small_.size() * 40 * 8 > archive_size_) {
      // For an archive of 1,048,576 bytes the switch comes at the 3,277th distinct block, as 3,277
      // * 320 = 1,048,640 is the first product above the size. The bitmap then has 16,385 words.
      bitmap_.assign(static_cast<std::size_t>(archive_size_ / 64 + 1), 0);
      // The blocks seen so far must be carried over before the set is emptied, or a loop back to
      // one of them would pass as new.
      for (const std::uint32_t seen : small_) set_bit(seen);
      small_ = {};
    }
    return true;
  }

 private:
  bool set_bit(std::uint32_t offset) {
    if (offset / 64 >= bitmap_.size()) bitmap_.resize(offset / 64 + 1, 0);
    // Offset 300 is bit 44 of word 4.
    std::uint64_t& word = bitmap_[offset / 64];
    const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

  std::uint64_t archive_size_;
  std::unordered_set<std::uint32_t> small_;
  std::vector<std::uint64_t> bitmap_;
};

bool fits(std::uint64_t archive_size, std::uint64_t offset, std::uint64_t length) {
  // The subtraction is reached only when offset does not exceed the size, so nothing wraps: with
  // size 100, offset 98 and length 4, 4 > 2 fails.
  return offset <= archive_size && length <= archive_size - offset;
}

// Reads a little-endian word, going on after a short or interrupted read. Empty when the word is
// not wholly inside the archive, or on a read error or end of file.
std::optional<std::uint32_t> pread_word(int fd, std::uint64_t archive_size, std::uint64_t offset) {
  if (!fits(archive_size, offset, 4)) return std::nullopt;
  std::uint8_t bytes[4];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n =
        ::pread(fd, bytes + done, sizeof bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The caller must pass at least 4 bytes; nothing is checked here.
std::uint32_t load_u32(ByteView bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool is_region_id(std::uint32_t id) { return (id & 0xFF000000u) == 0x13000000u; }

}  // namespace

std::string_view to_string(ProblemKind kind) noexcept {
  switch (kind) {
    case ProblemKind::UnreadableChain:
      return "unreadable_chain";
    case ProblemKind::RevisitedBlock:
      return "revisited_block";
    case ProblemKind::ShortDecompression:
      return "short_decompression";
    case ProblemKind::RegionDecodeFailure:
      return "region_decode_failure";
  }
  return "unknown";
}

// Returns the first problem, or nothing once entry.size bytes are accounted for. With 256-byte
// blocks a 600-byte file takes 252, 252 and 96 payload bytes.
std::optional<Problem> walk_chain(const WordReader& read_word, std::uint64_t archive_size,
                                  std::uint32_t block_size, const DatFileEntry& entry) {
  if (entry.size == 0) return std::nullopt;       // nothing is read for an empty file
  const std::uint32_t payload = block_size - 4u;  // wraps below 4, as the reader's does
  std::uint32_t position = entry.offset;
  std::uint32_t remaining = entry.size;
  VisitedBlocks visited(archive_size);
  auto problem = [&](ProblemKind kind, std::string message) {
    return Problem{entry.id, kind, std::move(message)};
  };
  for (std::uint64_t block = 0;; ++block) {
    const auto next = read_word(position);
    if (!next)
      return problem(
          ProblemKind::UnreadableChain,
          fmt::format("block {} at {:#x}: next-block word lies outside the file", block, position));
    // Comes after the word was read, which proves that position lies inside the archive, as insert
    // requires. It also bounds the loop: a payload of 0 never lowers remaining, but a chain has
    // finitely many distinct blocks.
    if (!visited.insert(position))
      return problem(
          ProblemKind::RevisitedBlock,
          fmt::format("block {} at {:#x} was already read earlier in the chain", block, position));
    const std::uint32_t data_at = position + 4u;  // u32 arithmetic, as the reader's
    // A zero next word marks the last block, which must hold all that remains even if that is more
    // than one payload.
    const std::uint32_t n = *next == 0 ? remaining : std::min(payload, remaining);
    if (n != 0 && !fits(archive_size, data_at, n))
      return problem(ProblemKind::UnreadableChain,
                     fmt::format("block {} at {:#x}: {} payload bytes run past the end of the file",
                                 block, position, n));
    remaining -= n;
    // The byte count ends the walk, so a next word left in the final block is not followed.
    if (remaining == 0) return std::nullopt;
    position = *next;
  }
}

std::expected<VerifyReport, std::string> verify_archive(const DatDatabase& database,
                                                        const std::filesystem::path& archive_path) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("cannot open " + archive_path.string() + ": " +
                           std::system_category().message(errno));
  const UniqueFd file(fd);
  const std::uint64_t archive_size = database.archive_size();
  const WordReader read_word = [&](std::uint64_t offset) {
    return pread_word(file.get(), archive_size, offset);
  };

  VerifyReport report;
  for (const DatFileEntry& entry : select_entries(database, {})) {
    ++report.entries;
    if (entry.compressed()) ++report.compressed;

    auto walked = walk_chain(read_word, archive_size, database.header().block_size, entry);
    // Must be taken before the problem is moved into the report.
    const bool unreadable = walked && walked->kind == ProblemKind::UnreadableChain;
    if (walked) report.problems.push_back(std::move(*walked));
    if (unreadable) continue;

    auto stored = database.read_file_data(entry.offset, entry.size);
    if (!stored) {
      // A revisiting chain may be refused by the reader; its problem is already listed.
      if (report.problems.empty() || report.problems.back().id != entry.id)
        report.problems.push_back(
            {entry.id, ProblemKind::UnreadableChain, one_line(stored.error())});
      continue;
    }

    Bytes content = std::move(*stored);
    if (entry.compressed()) {
      if (content.size() < 4) {
        report.problems.push_back(
            {entry.id, ProblemKind::ShortDecompression,
             fmt::format("{} stored bytes hold no 4-byte size word", content.size())});
      } else {
        const std::uint32_t expected = load_u32(content);
        Bytes output = utils::decompress_lrs(content);
        if (output.size() < expected)
          report.problems.push_back({entry.id, ProblemKind::ShortDecompression,
                                     fmt::format("decompressed to {} of the {} bytes announced",
                                                 output.size(), expected)});
        // Kept even when it came out short, so a damaged Region is still tried below and may add a
        // second problem.
        content = std::move(output);
      }
    }

    if (is_region_id(entry.id)) {
      RecordCursor cursor(content);
      auto region = file_type::region::Region::unpack(cursor);
      if (region) {
        ++report.regions;
      } else {
        report.problems.push_back(
            {entry.id, ProblemKind::RegionDecodeFailure, one_line(region.error())});
      }
    }
  }
  return report;
}

Json to_json(const VerifyReport& report) {
  Json problems = Json::array();
  for (const Problem& problem : report.problems)
    problems.push_back(
        {{"id", problem.id}, {"kind", to_string(problem.kind)}, {"message", problem.message}});
  return {
      {"schema_version", kSchemaVersion}, {"ok", report.ok()},
      {"entries", report.entries},        {"compressed", report.compressed},
      {"regions", report.regions},        {"problems", std::move(problems)},
  };
}

}  // namespace tarnwick_dat::cli
