// What the writer's tests share: an archive compared with a map of id to content, the directory
// checked to be a B-tree in id order, the checker's verdict, and a target that records an edit's
// writes so that they can be replayed in part onto a copy of the old image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <archive_fixture.hpp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/writer.hpp>
#include <vector>

namespace tarnwick_dat::test {

// The archive's files: id to content.
using Model = std::map<std::uint32_t, Bytes>;

inline Bytes read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool no_mmap() { return std::getenv("TARNWICK_TEST_NO_MMAP") != nullptr; }

inline EditOptions edit_options() {
  EditOptions options;
  options.memory_map = !no_mmap();
  return options;
}

// The archive at `path` holds exactly `model`, each file read checked. Empty when it does, else
// what differs first.
inline std::string differences(const std::filesystem::path& path, const Model& model) {
  auto db = DatDatabase::open(path, OpenOptions{.memory_map = !no_mmap()});
  if (!db) return "does not open: " + db.error().debug();
  if (db->entries().size() != model.size()) {
    return "holds " + std::to_string(db->entries().size()) + " files, not " +
           std::to_string(model.size());
  }
  for (const auto& [id, content] : model) {
    auto read = db->get_file(id, ReadOptions{.checked = true});
    if (!read) return "file " + std::to_string(id) + ": " + read.error().debug();
    if (*read != content) return "file " + std::to_string(id) + " differs";
  }
  return {};
}

// The directory is a B-tree in id order as the writer keeps it (writer.hpp): entries ascending,
// at most 61 a node, inner nodes with a child on each side of each entry, every subtree between
// its separators. Returns the ids in order, or the first fault.
inline std::expected<std::vector<std::uint32_t>, std::string> tree_ids(const DatDatabase& db) {
  std::vector<std::uint32_t> ids;
  std::string fault;
  auto walk = [&](auto& self, std::uint32_t offset, std::optional<std::uint32_t> above,
                  std::optional<std::uint32_t> below, int depth) -> void {
    if (!fault.empty()) return;
    if (depth > 32) {
      fault = "deeper than 32";
      return;
    }
    auto node = db.read_file_data(offset, kNodeSize);
    if (!node) {
      fault = "node unreadable: " + node.error().debug();
      return;
    }
    const std::uint32_t count = coding::load_u32(node->data() + kEntryCountOffset);
    if (count > kMaxEntries) {
      fault = "entry count " + std::to_string(count);
      return;
    }
    const bool leaf = coding::load_u32(node->data() + kBranchesOffset) == 0;
    if (!leaf && count == 0) fault = "inner node without entries";
    for (std::uint32_t i = 0; i <= count && fault.empty(); ++i) {
      std::optional<std::uint32_t> id;
      if (i < count) {
        id = coding::load_u32(node->data() + kEntriesOffset + i * kEntrySize + entry_field::kId);
        if ((above && *id <= *above) || (below && *id >= *below)) fault = "ids out of order";
      }
      if (!leaf) {
        const std::uint32_t child = coding::load_u32(node->data() + kBranchesOffset + 4 * i);
        if (child == 0) {
          fault = "a missing child";
          return;
        }
        self(self, child, above, id ? id : below, depth + 1);
      }
      if (id) {
        ids.push_back(*id);
        above = id;
      }
    }
  };
  if (db.header().root_offset != 0) walk(walk, db.header().root_offset, {}, {}, 1);
  if (!fault.empty()) return std::unexpected(fault);
  return ids;
}

inline check::Report verify(const std::filesystem::path& path) {
  auto db = DatDatabase::open(path, OpenOptions{.memory_map = !no_mmap(), .load_directory = false});
  EXPECT_TRUE(db) << db.error().debug();
  if (!db) return {};
  return check::check_archive(*db);
}

inline std::string problems(const check::Report& report) {
  std::string text;
  for (const auto& problem : report.problems) {
    text += std::string(check::to_string(problem.kind)) + ": " + problem.message + "\n";
  }
  return text;
}

// Space before the first block that no block can take: what a fresh archive leaves unowned.
inline constexpr std::uint64_t kLeadIn = kFirstBlockOffset - kHeaderEnd;

// One operation of an edit, as the target saw it.
struct Recorded {
  enum class Kind { Write, Sync, Truncate, Reserve } kind;
  std::uint64_t offset = 0;  // Write, Reserve: where; Truncate: the length
  Bytes bytes = {};
  std::uint64_t length = 0;  // Reserve
};

// Records an edit's operations and writes nothing.
class RecordingTarget final : public EditTarget {
 public:
  std::expected<void, IoError> write_at(std::uint64_t offset, ByteView bytes) override {
    ops.push_back({Recorded::Kind::Write, offset, Bytes(bytes.begin(), bytes.end())});
    return {};
  }
  std::expected<void, IoError> sync() override {
    ops.push_back({Recorded::Kind::Sync});
    return {};
  }
  std::expected<void, IoError> truncate(std::uint64_t length) override {
    ops.push_back({Recorded::Kind::Truncate, length});
    return {};
  }
  std::expected<void, IoError> reserve(std::uint64_t offset, std::uint64_t length) override {
    ops.push_back({Recorded::Kind::Reserve, offset, {}, length});
    return {};
  }
  std::vector<Recorded> ops;
};

// Applies one recorded operation to an image in memory, as the file would take it.
inline void apply(Bytes& image, const Recorded& op) {
  switch (op.kind) {
    case Recorded::Kind::Write:
      if (image.size() < op.offset + op.bytes.size()) image.resize(op.offset + op.bytes.size(), 0);
      std::copy(op.bytes.begin(), op.bytes.end(),
                image.begin() + static_cast<std::ptrdiff_t>(op.offset));
      break;
    case Recorded::Kind::Truncate:
      image.resize(op.offset, 0);
      break;
    case Recorded::Kind::Reserve:
      if (image.size() < op.offset + op.length) image.resize(op.offset + op.length, 0);
      break;
    case Recorded::Kind::Sync:
      break;
  }
}

}  // namespace tarnwick_dat::test
