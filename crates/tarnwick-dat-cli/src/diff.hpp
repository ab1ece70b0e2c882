// What changed between two archives: the comparison behind `tarnwick-dat diff`, as data, and its
// text and JSON forms.
//
// Files are compared by content, after decompression. Entries with the same size and compression
// flag are first compared by their stored bytes, in the order of the old archive's chains: the
// library says where a file's stored bytes lie (`DatDatabase::stored_runs`), and they are compared
// in large windows where they follow each other, else as a copy the library reads; only when
// those differ are both files read and decompressed. A file whose
// stored form changed but whose content did not (moved to other blocks, recompressed, other entry
// words) counts as unchanged and is listed as "stored differently". Changed Regions are decoded on
// both sides and compared field by field over their JSON forms.
//
// Every read is checked: a chain that runs off the file or comes back to a block it already
// passed, or a compressed stream that stops before its announced size, is a problem on
// that side of that id, and the comparison goes on. Damage inside the compressed stream of a file
// whose stored bytes are the same on both sides is not looked for (nothing is decompressed
// there; `verify` checks it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <utility>
#include <vector>

namespace tarnwick_dat::cli {

// The comparison speaks the front-end layer's words (JSON, selections); its to_json overloads
// join the layer's own.
using namespace tarnwick_dat::fe;
using fe::to_json;

enum class Side { Old, New };
// "old", "new".
std::string_view to_string(Side side) noexcept;

enum class FileChange {
  Added,              // only in NEW
  Removed,            // only in OLD
  Changed,            // in both, content differs
  StoredDifferently,  // in both, same content, stored form or entry words differ
};
// "added", "removed", "changed", "stored_differently".
std::string_view to_string(FileChange change) noexcept;

// Why a file with the same content counts as stored differently (bits; several may be set).
enum StoredReason : unsigned {
  kMoved = 1u << 0,         // its chain starts at another offset
  kRecompressed = 1u << 1,  // its stored bytes differ (compressed otherwise, or stored plainly)
  kEntryWords = 1u << 2,    // bit_flags above bit 0, timestamp or version differ
};
// "moved, recompressed".
std::string stored_reasons_text(unsigned reasons);

// One difference between two decoded Regions. `path` uses the record's field names
// ("terrain_desc.texture_set.terrain_textures[3].terrain_tex.max_vertex_hue"); values are in the
// Region's JSON form. A list element present on one side only has no value on the other.
struct FieldDifference {
  std::string path;
  std::optional<Json> old_value;
  std::optional<Json> new_value;
};

struct FileDifference {
  std::uint32_t id = 0;
  FileChange change = FileChange::Changed;
  // Content sizes (after decompression); absent on the side the file is missing from or where
  // it could not be read.
  std::optional<std::uint32_t> old_size;
  std::optional<std::uint32_t> new_size;
  unsigned stored_reasons = 0;  // StoredDifferently only
  // Changed Regions: the field differences, in record order. Empty when the bytes differ only
  // where no decoded field does (alignment padding, bytes after the record, NaN payloads).
  std::vector<FieldDifference> fields;
  bool fields_compared = false;  // both sides decoded and `fields` holds their differences
  // Changed Regions that do not decode on a side: why (one line). No fields are listed then.
  std::optional<std::string> old_decode_error;
  std::optional<std::string> new_decode_error;
};

// A file of one side that could not be read: its chain, or its compressed stream, is damaged.
struct ReadProblem {
  std::uint32_t id = 0;
  Side side = Side::Old;
  std::string message;  // one line
};

// A header field that differs. Layout fields (block size, file size, where the directory root,
// the free list and the LRU list lie) differ whenever the same files are written anew, so they
// count as stored differently; the others (magic, data set, versions, master map) are a change.
struct HeaderDifference {
  std::string field;  // the field's name, as in `info`
  Json old_value;     // its JSON form, as in `info --json`
  Json new_value;
  bool layout = false;
};

// The header fields that differ, in header order.
std::vector<HeaderDifference> diff_headers(const DatHeader& old_header,
                                           const DatHeader& new_header);

struct DiffCounts {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;           // same content, stored differently or not
  std::uint64_t stored_differently = 0;  // of the unchanged
  std::uint64_t problems = 0;            // ids with a problem on either side

  DiffCounts& operator+=(const DiffCounts& other);
  bool operator==(const DiffCounts&) const = default;
};

struct DiffResult {
  // Added, removed, changed and stored-differently files, in id order.
  std::vector<FileDifference> files;
  // In id order, old before new.
  std::vector<ReadProblem> problems;
  // Per type byte (the top byte of the id), for every type seen on either side.
  std::map<std::uint8_t, DiffCounts> per_type;
  // The header fields that differ (compared only when the whole archive is).
  std::vector<HeaderDifference> header;

  DiffCounts totals() const;
  // A header field other than a layout field differs.
  bool header_changed() const;
  // No file added, removed or changed, no header field changed, and nothing unreadable.
  bool same() const;
};

struct DiffOptions {
  EntryFilter filter;         // compare only the ids it matches
  bool region_fields = true;  // list field differences of changed Regions
  // Compare the headers too. A selection asks about files: the header is left out then.
  bool compare_header = true;
  // Threads that compare: 0 chooses one per hardware thread, up to 8, and fewer for a small
  // diff. The result is the same for any number.
  unsigned threads = 0;
};

// Compares the entries of `old_archive` and `new_archive` that pass the filter.
DiffResult diff_archives(const DatDatabase& old_archive, const DatDatabase& new_archive,
                         const DiffOptions& options = {});

// The field differences between two Regions' JSON forms (see FieldDifference). Scalars compare
// by value, floats by their bits: -0.0 differs from 0.0, and the non-finite values, which the
// JSON form holds as the strings "NaN", "inf" and "-inf", are equal to themselves (so two NaNs
// are equal whatever their payloads).
std::vector<FieldDifference> diff_json(const Json& old_value, const Json& new_value);

struct TextOptions {
  bool verbose = false;              // also list files stored differently
  std::size_t max_field_lines = 20;  // per Region; then a count of the rest
};

// The header's changed fields first ("header   game_version: 3 -> 4"; layout fields only with
// `verbose`, as "stored   header  root_offset: ..."), then one line per difference in id order
// ("changed  0x13000001  2048 -> 2050", field lines indented below it), then a summary line.
std::string render_text(const DiffResult& result, const TextOptions& options = {});
// The counts per type byte as a table, with a total line.
std::string render_stat(const DiffResult& result);

// {"schema_version", "same", "counts", "types", "header", "files", "problems"}; `stat_only`
// leaves out "files" and "problems".
Json to_json(const DiffResult& result, bool stat_only = false);

}  // namespace tarnwick_dat::cli
