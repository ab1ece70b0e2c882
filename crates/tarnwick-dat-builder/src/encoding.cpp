// Little-endian encoding helpers shared by the writers.
#include <fstream>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/paths.hpp>

namespace tarnwick_dat::builder {

void put_u16(Bytes& out, std::uint16_t value) { coding::append_u16(out, value); }
void put_u32(Bytes& out, std::uint32_t value) { coding::append_u32(out, value); }
void put_f32(Bytes& out, float value) { coding::append_f32(out, value); }
void put_f64(Bytes& out, double value) { coding::append_f64(out, value); }

// Bytes added by growth are zero: storing at offset 8 in a 6-byte buffer makes it 12 long, with
// bytes 6 and 7 zero.
void store_u32(Bytes& buffer, std::size_t offset, std::uint32_t value) {
  if (buffer.size() < offset + 4) buffer.resize(offset + 4);
  coding::store_u32(buffer, offset, value);
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot create " + path_to_utf8(path));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a late write failure shows in the stream state
  // tested next; the destructor would drop it silently.
  out.close();
  if (!out) return std::unexpected("cannot write " + path_to_utf8(path));
  return {};
}

}  // namespace tarnwick_dat::builder
