#include "targets.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <directory_reference.hpp>
#include <lrs_reference.hpp>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/format.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>

namespace tarnwick_dat::fuzz {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

// An anonymous in-memory file holding the input, so the archive reader sees a real file.
class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) {
    fd_ = memfd_create("tarnwick-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) fail("memfd_create");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) fail("write to memfd");
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

int archive_target(const std::uint8_t* data, std::size_t size) {
  MemoryFile file(data, size);
  auto database = DatDatabase::open(file.path());

  // The checker reads the directory itself. An archive it finds clean must read: the directory
  // loads with as many ids, and every file reads with the checked reads and, for a Region,
  // decodes.
  if (auto unloaded = DatDatabase::open(file.path(), OpenOptions{.load_directory = false})) {
    // Loading reads the nodes through a window and builds the id map in bulk; a walk that reads
    // each node on its own and inserts entry by entry must load the same directory, or fail too.
    const auto walked = test::reference_directory(*unloaded);
    if (walked.has_value() != database.has_value()) {
      fail("the directory loads where the node-by-node walk fails, or fails where it loads");
    }
    if (walked && test::loaded_directory(*database) != *walked) {
      fail("the directory loaded other entries than the node-by-node walk");
    }
    const check::Report report = check::check_archive(*unloaded, check::CheckOptions{.threads = 1});
    if (!(check::check_archive(*unloaded, check::CheckOptions{.threads = 2}) == report)) {
      fail("two threads checked differently from one");
    }
    if (report.ok()) {
      if (!database) fail("checker passed an archive whose directory the reader refuses");
      if (database->entries().size() != report.entries) fail("checker counted other entries");
      for (const auto& [id, entry] : database->entries()) {
        auto bytes = database->get_file(id, {.checked = true});
        if (!bytes) fail("checker passed a file the checked reader refuses");
        if (!is_region_id(id)) continue;
        RecordCursor cursor(*bytes);
        if (!file_type::region::Region::unpack(cursor)) fail("checker passed a bad Region");
      }
    }
  }

  if (!database) return 0;
  for (const auto& [id, entry] : database->entries()) {
    // Into a buffer of the chain's size (which no archive can make larger than itself), each
    // read gives what the read onto a list gives, bytes or error.
    if (entry.size <= database->archive_size()) {
      for (const bool checked : {false, true}) {
        const auto listed =
            database->read_file_data(entry.offset, entry.size, {.checked = checked});
        Bytes buffer(entry.size);
        const auto into = database->read_file_data_into(entry.offset, buffer, {.checked = checked});
        if (listed ? !into || buffer != *listed : into || into.error() != listed.error()) {
          fail("a read into a buffer differs from the read onto a list");
        }
      }
    }
    auto bytes = database->get_file(id);
    if (!bytes) continue;
    if (!is_region_id(id)) continue;
    RecordCursor cursor(*bytes);
    (void)file_type::region::Region::unpack(cursor);
  }
  return 0;
}

int lrs_target(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const Bytes output = utils::decompress_lrs(input);
  // The decoder works a group at a time with wide copies; the byte-at-a-time model says what
  // every stream, malformed or not, decodes to.
  if (output != test::reference_decompress_lrs(input)) {
    fail("decompress_lrs differs from the byte-at-a-time model");
  }
  // The group loops this processor would not otherwise run must agree as well.
  for (const auto decoder :
       {utils::detail::LrsDecoder::avx512, utils::detail::LrsDecoder::avx2,
        utils::detail::LrsDecoder::ssse3, utils::detail::LrsDecoder::baseline}) {
    if (!utils::detail::use_lrs_decoder(decoder)) continue;
    const Bytes pinned = utils::decompress_lrs(input);
    utils::detail::use_lrs_decoder(utils::detail::LrsDecoder::fastest);
    if (pinned != output) fail("a pinned LRS group loop differs from the fastest one");
  }
  if (size >= 4) {
    const std::uint32_t expected =
        static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
        static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    if (output.size() > expected) fail("decompress_lrs produced more than its size word");
  } else if (output != Bytes(input.begin(), input.end())) {
    fail("short input not returned unchanged");
  }
  // The checker's size measure must agree with both decoders, and the checked decoder must
  // hand out the plain one's bytes whenever it takes a stream as whole.
  const utils::LrsMeasure measure = utils::measure_lrs(input);
  if (measure.produced != output.size()) fail("measure_lrs length differs");
  const auto checked = utils::decompress_lrs_checked(input);
  if (measure.whole() != checked.has_value()) {
    fail("measure_lrs verdict differs from decompress_lrs_checked");
  }
  if (checked && *checked != output) fail("decompress_lrs_checked bytes differ");
  // The compressor's output decodes to its input, and is whole by the checked decoder.
  const auto round_trip = utils::decompress_lrs_checked(utils::compress_lrs(input));
  if (!round_trip || *round_trip != Bytes(input.begin(), input.end())) {
    fail("compress_lrs round trip");
  }
  return 0;
}

int region_target(const std::uint8_t* data, std::size_t size) {
  RecordCursor cursor(ByteView(data, size));
  auto region = file_type::region::Region::unpack(cursor);
  if (!region) return 0;
  // Encoding what was decoded and decoding it again must be stable. Compared as bytes, so NaN
  // payloads count as equal when their bits are.
  const Bytes once = builder::encode_region(*region);
  RecordCursor again(once);
  auto reread = file_type::region::Region::unpack(again);
  if (!reread) fail("re-encoded Region does not decode");
  if (builder::encode_region(*reread) != once) fail("Region encode/decode is not stable");
  return 0;
}

int pstring_target(const std::uint8_t* data, std::size_t size) {
  RecordCursor cursor(ByteView(data, size));
  auto text = utils::read_pstring_char(cursor);
  if (text && !utils::text::is_valid_utf8(*text)) fail("read_pstring_char returned invalid UTF-8");
  if (text && cursor.position % 4 != 0) fail("string did not end aligned");
  return 0;
}

}  // namespace tarnwick_dat::fuzz
