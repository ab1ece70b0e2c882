// TEMPORARY: stands in for DatDatabase::get_file_checked and content_size until they are on main.
#include "checked_read.hpp"

namespace tarnwick_dat::mount::detail {

// Fetches a file's content by id, and finds a content's length from the entry or at most its first
// four stored bytes.
std::expected<Bytes, DatError> read_checked(const DatDatabase& database, std::uint32_t id) {
  return database.get_file(id);
}

std::expected<std::uint32_t, DatError> content_size(const DatDatabase& database,
                                                    const DatFileEntry& entry) {
  if (!entry.compressed()) return entry.size;
  auto head = database.read_file_data(entry.offset, entry.size < 4 ? entry.size : 4);
  if (!head) return std::unexpected(head.error());
  if (head->size() < 4) return static_cast<std::uint32_t>(head->size());
  // Little-endian: 10 01 00 00 gives 0x110, or 272. The cast keeps a top byte of 0x80 or more out
  // of the sign bit.
  return static_cast<std::uint32_t>((*head)[0] | ((*head)[1] << 8) | ((*head)[2] << 16) |
                                    (static_cast<std::uint32_t>((*head)[3]) << 24));
}

}  // namespace tarnwick_dat::mount::detail
