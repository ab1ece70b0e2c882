// The directory loading rules written plainly: every node read on its own with the plain chain
// read, the tree walked in pre-order, a later entry for an id replacing an earlier one. The
// model that `DatDatabase::open`, with its window over the nodes and its staged, bulk-built id
// map, is held to by the unit tests and by the `archive` fuzz target. It says only whether the
// directory loads and what it loads, not which error ends a failed load.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/format.hpp>
#include <vector>

namespace tarnwick_dat::test {

// The entries of the directory of `archive` (opened without loading it), or nothing where
// loading must fail: a node that cannot be read, reached twice, more nodes than the archive's
// size can hold, or an entry count beyond a node.
inline std::optional<std::map<std::uint32_t, DatFileEntry>> reference_directory(
    const DatDatabase& archive) {
  std::map<std::uint32_t, DatFileEntry> entries;
  std::vector<std::uint32_t> pending;
  if (archive.header().root_offset != 0) pending.push_back(archive.header().root_offset);
  std::set<std::uint32_t> visited;
  while (!pending.empty()) {
    const std::uint32_t offset = pending.back();
    pending.pop_back();
    if (!visited.insert(offset).second) return std::nullopt;
    const auto node = archive.read_file_data(offset, kNodeSize);
    if (!node) return std::nullopt;
    if (visited.size() * std::uint64_t{kNodeSize} > archive.archive_size()) return std::nullopt;
    const std::uint32_t count = coding::load_u32(node->data() + kEntryCountOffset);
    if (count > kMaxEntries) return std::nullopt;
    for (std::uint32_t slot = 0; slot < count; ++slot) {
      const std::uint8_t* at = node->data() + kEntriesOffset + slot * kEntrySize;
      const DatFileEntry entry{coding::load_u32(at),      coding::load_u32(at + 4),
                               coding::load_u32(at + 8),  coding::load_u32(at + 12),
                               coding::load_u32(at + 16), coding::load_u32(at + 20)};
      entries.insert_or_assign(entry.id, entry);
    }
    if (coding::load_u32(node->data() + kBranchesOffset) == 0) continue;
    for (std::uint32_t branch = count + 1; branch-- > 0;) {
      const std::uint32_t child = coding::load_u32(node->data() + kBranchesOffset + 4 * branch);
      if (child != 0) pending.push_back(child);
    }
  }
  return entries;
}

// The id map as an ordered map, to compare with the reference.
inline std::map<std::uint32_t, DatFileEntry> loaded_directory(const DatDatabase& archive) {
  std::map<std::uint32_t, DatFileEntry> entries;
  for (const auto& [id, entry] : archive.entries()) entries.emplace(id, entry);
  return entries;
}

}  // namespace tarnwick_dat::test
