// The library's checked reads, in one place for the file system to call.
#pragma once

#include <cstdint>
#include <expected>
#include <tarnwick_dat/archive.hpp>

namespace tarnwick_dat::mount::detail {

// The file's content, failing on a chain that revisits a block or a stream that does not
// decompress to exactly its announced size.
std::expected<Bytes, DatError> read_checked(const DatDatabase& database, std::uint32_t id);
// The content's size without decompressing.
std::expected<std::uint32_t, DatError> content_size(const DatDatabase& database,
                                                    const DatFileEntry& entry);

}  // namespace tarnwick_dat::mount::detail
