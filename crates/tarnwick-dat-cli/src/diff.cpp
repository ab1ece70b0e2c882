#include "diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <span>
#include <system_error>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/format.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/processors.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#include <thread>

namespace tarnwick_dat::cli {

namespace {

FileDifference file_difference(std::uint32_t id, FileChange change) {
  FileDifference file;
  file.id = id;
  file.change = change;
  return file;
}

// ---- reading ----------------------------------------------------------------------------------

// A file's stored bytes as pieces: its runs seen in a window (`base` shows the archive from file
// offset `begin`), or one owned copy.
struct StoredPieces {
  std::vector<StoredRun> runs;
  const std::uint8_t* base = nullptr;
  std::uint64_t begin = 0;
  Bytes owned;
  bool viewed = false;

  void clear() {
    runs.clear();
    owned.clear();
    viewed = false;
  }
  std::size_t count() const { return viewed ? runs.size() : 1; }
  ByteView piece(std::size_t i) const {
    if (!viewed) return owned;
    return ByteView(base + (runs[i].offset - begin), runs[i].size);
  }
};

// Below this payload per block, views would cost more than a copy of the file.
constexpr std::uint32_t kMinViewPayload = 64;
// A window: small enough to stay in the processor's cache between the copy and the comparison.
// A chain that spans more is read by the library.
constexpr std::size_t kWindowBytes = std::size_t{1} << 20;
// Stored bytes per run of files that a worker takes at a time.
constexpr std::uint64_t kRunBytes = std::uint64_t{8} << 20;

// Whether two piece lists hold the same bytes.
bool same_bytes(const StoredPieces& a, const StoredPieces& b) {
  std::size_t ai = 0, bi = 0, ao = 0, bo = 0;
  const std::size_t an = a.count(), bn = b.count();
  ByteView ap = an > 0 ? a.piece(0) : ByteView(), bp = bn > 0 ? b.piece(0) : ByteView();
  while (true) {
    while (ai < an && ao == ap.size()) {
      ao = 0;
      if (++ai < an) ap = a.piece(ai);
    }
    while (bi < bn && bo == bp.size()) {
      bo = 0;
      if (++bi < bn) bp = b.piece(bi);
    }
    if (ai == an || bi == bn) return ai == an && bi == bn;
    const std::size_t n = std::min(ap.size() - ao, bp.size() - bo);
    if (std::memcmp(ap.data() + ao, bp.data() + bo, n) != 0) return false;
    ao += n;
    bo += n;
  }
}

// ---- Region fields ----------------------------------------------------------------------------

bool same_scalar(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  }
  return a == b;
}

void diff_into(const Json& a, const Json& b, std::string& path, std::vector<FieldDifference>& out) {
  const std::size_t mark = path.size();
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.items()) {
      path += (mark == 0 ? "" : ".");
      path += key;
      if (const auto it = b.find(key); it != b.end())
        diff_into(value, *it, path, out);
      else
        out.push_back({path, value, std::nullopt});
      path.resize(mark);
    }
    for (const auto& [key, value] : b.items()) {
      if (a.contains(key)) continue;
      path += (mark == 0 ? "" : ".");
      path += key;
      out.push_back({path, std::nullopt, value});
      path.resize(mark);
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      path += fmt::format("[{}]", i);
      if (i < a.size() && i < b.size())
        diff_into(a[i], b[i], path, out);
      else if (i < a.size())
        out.push_back({path, a[i], std::nullopt});
      else
        out.push_back({path, std::nullopt, b[i]});
      path.resize(mark);
    }
    return;
  }
  if (a.type() == b.type() && !a.is_structured() && same_scalar(a, b)) return;
  out.push_back({path, a, b});
}

std::expected<Json, std::string> region_json(ByteView content) {
  utils::RecordCursor cursor(content);
  auto region = file_type::region::Region::unpack(cursor);
  if (!region) return std::unexpected(plain_reason(region.error()));
  return to_json(*region);
}

// ---- the comparison ---------------------------------------------------------------------------

class Comparison {
 public:
  Comparison(const DatDatabase& old_archive, const DatDatabase& new_archive,
             const DiffOptions& options)
      : old_(old_archive),
        new_(new_archive),
        options_(options),
        old_window_(old_archive, kWindowBytes),
        new_window_(new_archive, kWindowBytes) {}

  using Pair = std::pair<DatFileEntry, DatFileEntry>;

  // Compares files present on both sides, ...
  void compare(const Pair& pair) { both(pair.first, pair.second); }
  // ... and checks and sizes one that is on one side only.
  void removed(const DatFileEntry& entry) { one_side(entry, Side::Old); }
  void added(const DatFileEntry& entry) { one_side(entry, Side::New); }
  // What was found, not sorted.
  DiffResult take_result() { return std::move(result_); }

 private:
  const DatDatabase& archive(Side side) const { return side == Side::Old ? old_ : new_; }

  // The stored bytes of one side's file, failing as the checked read does. The library says
  // where they lie (reading the chain's next-block words through the side's window); where
  // those runs follow one another within a window's reach, as a chain written front to back
  // does, they are views into that window, else one copy read by the library.
  std::expected<void, DatError> stored(Side side, const DatFileEntry& entry, StoredPieces& out) {
    const DatDatabase& database = archive(side);
    ReadWindow& window = side == Side::Old ? old_window_ : new_window_;
    out.clear();
    if (database.header().block_size >= 4 + kMinViewPayload) {
      auto found =
          database.stored_runs(entry.offset, entry.size, out.runs, {.checked = true}, &window);
      if (!found) return found;
      const std::uint64_t begin = out.runs.empty() ? 0 : out.runs.front().offset;
      std::uint64_t end = begin;
      bool in_order = true;
      for (const StoredRun& run : out.runs) {
        in_order = in_order && run.offset >= end;
        end = std::uint64_t{run.offset} + run.size;
      }
      if (in_order && end - begin <= window.capacity()) {
        out.base = window.view(begin, end - begin);
        out.begin = begin;
        out.viewed = out.base != nullptr;
        if (out.viewed) return {};
      }
      out.runs.clear();
    }
    return database.read_file_data(entry.offset, entry.size, out.owned, {.checked = true});
  }
  DiffCounts& counts(std::uint32_t id) { return result_.per_type[type_of(id)]; }

  void problem(std::uint32_t id, Side side, const DatError& error) {
    // In the words `cat` gives the same damage.
    result_.problems.push_back({id, side, plain_message(error)});
  }

  // A file's content from its stored bytes (just gathered into `pieces` by `stored`):
  // decompressed, held to the size its stream announces, when the entry says so.
  static std::expected<Bytes, DatError> content(const DatFileEntry& entry,
                                                const StoredPieces& pieces) {
    Bytes joined;
    joined.reserve(entry.size);
    for (std::size_t i = 0; i < pieces.count(); ++i) {
      const ByteView piece = pieces.piece(i);
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    if (!entry.compressed()) return joined;
    return utils::decompress_lrs_checked(joined);
  }

  // A file present on one side only: added or removed, read through to check it and size it.
  void one_side(const DatFileEntry& entry, Side side) {
    FileDifference file =
        file_difference(entry.id, side == Side::Old ? FileChange::Removed : FileChange::Added);
    auto content = [&]() -> std::expected<Bytes, DatError> {
      if (auto got = stored(side, entry, stored_a_); !got)
        return std::unexpected(std::move(got.error()));
      return Comparison::content(entry, stored_a_);
    }();
    if (content) {
      (side == Side::Old ? file.old_size : file.new_size) =
          static_cast<std::uint32_t>(content->size());
    } else {
      problem(entry.id, side, content.error());
      ++counts(entry.id).problems;
    }
    ++(side == Side::Old ? counts(entry.id).removed : counts(entry.id).added);
    result_.files.push_back(std::move(file));
  }

  void both(const DatFileEntry& a, const DatFileEntry& b) {
    DiffCounts& count = counts(a.id);
    unsigned reasons = 0;
    if (a.offset != b.offset) reasons |= kMoved;
    if ((a.bit_flags & ~1u) != (b.bit_flags & ~1u) || a.timestamp != b.timestamp ||
        a.version != b.version)
      reasons |= kEntryWords;

    auto got_a = stored(Side::Old, a, stored_a_);
    auto got_b = stored(Side::New, b, stored_b_);
    if (!got_a || !got_b) {
      if (!got_a) problem(a.id, Side::Old, got_a.error());
      if (!got_b) problem(b.id, Side::New, got_b.error());
      ++count.problems;
      return;
    }
    // Same stored form on both sides: the same content, whatever it decompresses to.
    if (a.size == b.size && a.compressed() == b.compressed()) {
      if (same_bytes(stored_a_, stored_b_)) {
        ++count.unchanged;
        if (reasons != 0) {
          ++count.stored_differently;
          FileDifference file = file_difference(a.id, FileChange::StoredDifferently);
          file.stored_reasons = reasons;
          size_from_stored(file, a, b);
          result_.files.push_back(std::move(file));
        }
        return;
      }
    }

    auto content_a = content(a, stored_a_);
    auto content_b = content(b, stored_b_);
    if (!content_a || !content_b) {
      if (!content_a) problem(a.id, Side::Old, content_a.error());
      if (!content_b) problem(b.id, Side::New, content_b.error());
      ++count.problems;
      return;
    }
    FileDifference file = file_difference(a.id, FileChange::Changed);
    file.old_size = static_cast<std::uint32_t>(content_a->size());
    file.new_size = static_cast<std::uint32_t>(content_b->size());
    if (*content_a == *content_b) {
      ++count.unchanged;
      ++count.stored_differently;
      file.change = FileChange::StoredDifferently;
      file.stored_reasons = reasons | kRecompressed;
      result_.files.push_back(std::move(file));
      return;
    }
    ++count.changed;
    if (is_region_id(a.id) && options_.region_fields) {
      auto old_region = region_json(*content_a);
      auto new_region = region_json(*content_b);
      if (!old_region) file.old_decode_error = old_region.error();
      if (!new_region) file.new_decode_error = new_region.error();
      if (old_region && new_region) {
        file.fields = diff_json(*old_region, *new_region);
        file.fields_compared = true;
      }
    }
    result_.files.push_back(std::move(file));
  }

  // The content size of a file stored alike on both sides: its stored size, or the size word in
  // front of its compressed stream.
  void size_from_stored(FileDifference& file, const DatFileEntry& a, const DatFileEntry& b) {
    if (!a.compressed()) {
      file.old_size = a.size;
      file.new_size = b.size;
      return;
    }
    std::uint8_t word[4] = {};
    std::size_t got = 0;
    for (std::size_t i = 0; i < stored_a_.count(); ++i) {
      const ByteView piece = stored_a_.piece(i);
      const std::size_t n = std::min<std::size_t>(piece.size(), 4 - got);
      std::memcpy(word + got, piece.data(), n);
      got += n;
      if (got == 4) break;
    }
    if (got < 4) return;  // no size word: such a stream is left to verify
    const std::uint32_t size = coding::load_u32(word);
    file.old_size = size;
    file.new_size = size;
  }

  const DatDatabase& old_;
  const DatDatabase& new_;
  const DiffOptions& options_;
  DiffResult result_;
  // Copies of the archives' bytes, which visiting chains in the order of their offsets moves
  // through mostly forward: far cheaper than first touches of the mappings.
  ReadWindow old_window_, new_window_;
  StoredPieces stored_a_, stored_b_;  // kept across files for their capacity
};

// ---- the header ---------------------------------------------------------------------------------

// The header fields that say where things lie rather than what the archive holds.
constexpr std::string_view kLayoutFields[] = {"block_size", "file_size",  "free_head",
                                              "free_tail",  "free_count", "root_offset",
                                              "new_lru",    "old_lru",    "use_lru"};
// The fields `info` prints in hex: offsets and tags.
constexpr std::string_view kHexFields[] = {"magic", "free_head", "free_tail", "root_offset",
                                           "master_map_id"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- text -------------------------------------------------------------------------------------

std::string size_text(const std::optional<std::uint32_t>& size) {
  return size ? std::to_string(*size) : "-";
}

// A value on one line: JSON text, null as "absent", a missing list element as "(none)", long
// sub-records cut short.
std::string value_text(const std::optional<Json>& value) {
  if (!value) return "(none)";
  if (value->is_null()) return "absent";
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  constexpr std::size_t kMax = 72;
  if (text.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A header field's value as `info` prints it: offsets and tags in hex.
std::string header_value_text(std::string_view field, const Json& value) {
  if (listed(kHexFields, field) && value.is_number_unsigned())
    return fmt::format("{:#010x}", value.get<std::uint32_t>());
  return value_text(value);
}

Json counts_json(const DiffCounts& counts) {
  return {
      {"added", counts.added},
      {"removed", counts.removed},
      {"changed", counts.changed},
      {"unchanged", counts.unchanged},
      {"stored_differently", counts.stored_differently},
      {"problems", counts.problems},
  };
}

Json size_json(const std::optional<std::uint32_t>& size) {
  return size ? Json(*size) : Json(nullptr);
}

}  // namespace

std::string_view to_string(Side side) noexcept { return side == Side::Old ? "old" : "new"; }

std::string_view to_string(FileChange change) noexcept {
  switch (change) {
    case FileChange::Added:
      return "added";
    case FileChange::Removed:
      return "removed";
    case FileChange::Changed:
      return "changed";
    case FileChange::StoredDifferently:
      return "stored_differently";
  }
  return "changed";
}

std::string stored_reasons_text(unsigned reasons) {
  std::string text;
  auto add = [&](unsigned bit, std::string_view word) {
    if ((reasons & bit) == 0) return;
    if (!text.empty()) text += ", ";
    text += word;
  };
  add(kMoved, "moved");
  add(kRecompressed, "recompressed");
  add(kEntryWords, "entry words");
  return text;
}

DiffCounts& DiffCounts::operator+=(const DiffCounts& other) {
  added += other.added;
  removed += other.removed;
  changed += other.changed;
  unchanged += other.unchanged;
  stored_differently += other.stored_differently;
  problems += other.problems;
  return *this;
}

DiffCounts DiffResult::totals() const {
  DiffCounts total;
  for (const auto& [type, counts] : per_type) total += counts;
  return total;
}

bool DiffResult::header_changed() const {
  return std::any_of(header.begin(), header.end(),
                     [](const HeaderDifference& field) { return !field.layout; });
}

bool DiffResult::same() const {
  const DiffCounts total = totals();
  return total.added == 0 && total.removed == 0 && total.changed == 0 && total.problems == 0 &&
         !header_changed();
}

std::vector<HeaderDifference> diff_headers(const DatHeader& old_header,
                                           const DatHeader& new_header) {
  std::vector<HeaderDifference> out;
  const Json old_json = to_json(old_header);
  const Json new_json = to_json(new_header);
  for (const auto& [field, old_value] : old_json.items()) {
    const Json& new_value = new_json.at(field);
    if (old_value != new_value)
      out.push_back({field, old_value, new_value, listed(kLayoutFields, field)});
  }
  return out;
}

DiffResult diff_archives(const DatDatabase& old_archive, const DatDatabase& new_archive,
                         const DiffOptions& options) {
  const IdMap& olds = old_archive.entries();
  const IdMap& news = new_archive.entries();
  std::vector<Comparison::Pair> pairs;
  pairs.reserve(std::min(olds.size(), news.size()));
  std::vector<DatFileEntry> removed, added;
  for (const auto& [id, entry] : olds) {
    if (!options.filter.matches(id)) continue;
    if (const auto it = news.find(id); it != news.end())
      pairs.emplace_back(entry, it->second);
    else
      removed.push_back(entry);
  }
  for (const auto& [id, entry] : news)
    if (options.filter.matches(id) && !olds.contains(id)) added.push_back(entry);
  // Visit chains in the order of their offsets, so that the windows mostly move forward: pairs
  // in the order of the old chains (a new archive made from an old one keeps most files in the
  // same order), removed and added files in the order of their own.
  auto by_offset = [](const DatFileEntry& x, const DatFileEntry& y) {
    return x.offset != y.offset ? x.offset < y.offset : x.id < y.id;
  };
  std::sort(pairs.begin(), pairs.end(),
            [&](const auto& x, const auto& y) { return by_offset(x.first, y.first); });
  std::sort(removed.begin(), removed.end(), by_offset);
  std::sort(added.begin(), added.end(), by_offset);

  // Runs of consecutive pairs of about kRunBytes stored, then the removed files, then the added
  // ones, taken in order by whichever worker is free: each worker's windows move forward, and a
  // worker that is held up delays the end by one run at most. One worker for a small diff.
  struct Run {
    std::size_t begin, end;
    enum class Kind { Pairs, Removed, Added } kind;
  };
  std::vector<Run> runs;
  std::uint64_t total = 0;
  for (const auto& [a, b] : pairs) total += std::uint64_t{a.size} + b.size;
  for (const DatFileEntry& entry : removed) total += entry.size;
  for (const DatFileEntry& entry : added) total += entry.size;
  // Threads asked for by number get a few runs each, however small the diff.
  const std::uint64_t run_bytes =
      options.threads == 0 ? kRunBytes : std::max<std::uint64_t>(1, total / options.threads / 4);
  auto cut = [&](std::size_t count, auto&& size_of, Run::Kind kind) {
    std::uint64_t seen = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < count; ++i) {
      seen += size_of(i);
      if (seen >= run_bytes || i + 1 == count) {
        runs.push_back({begin, i + 1, kind});
        begin = i + 1;
        seen = 0;
      }
    }
  };
  cut(
      pairs.size(),
      [&](std::size_t i) { return std::uint64_t{pairs[i].first.size} + pairs[i].second.size; },
      Run::Kind::Pairs);
  cut(
      removed.size(), [&](std::size_t i) { return std::uint64_t{removed[i].size}; },
      Run::Kind::Removed);
  cut(
      added.size(), [&](std::size_t i) { return std::uint64_t{added[i].size}; }, Run::Kind::Added);
  const unsigned threads =
      options.threads != 0 ? options.threads : std::min(usable_processors(), 8u);
  const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), runs.size());

  std::atomic<std::size_t> next_run{0};
  std::vector<DiffResult> found(std::max<std::size_t>(workers, 1));
  std::vector<std::exception_ptr> failures(found.size());
  auto work = [&](std::size_t worker) {
    try {
      Comparison comparison(old_archive, new_archive, options);
      for (std::size_t r = next_run++; r < runs.size(); r = next_run++) {
        const Run& run = runs[r];
        for (std::size_t i = run.begin; i < run.end; ++i) {
          switch (run.kind) {
            case Run::Kind::Pairs:
              comparison.compare(pairs[i]);
              break;
            case Run::Kind::Removed:
              comparison.removed(removed[i]);
              break;
            case Run::Kind::Added:
              comparison.added(added[i]);
              break;
          }
        }
      }
      found[worker] = comparison.take_result();
    } catch (...) {
      failures[worker] = std::current_exception();
      next_run = runs.size();  // the others stop at their next run
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work, w);
  } catch (const std::system_error&) {
    // Fewer threads: the runs are shared among those there are.
  }
  work(0);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  DiffResult result = std::move(found[0]);
  for (std::size_t w = 1; w < found.size(); ++w) {
    result.files.insert(result.files.end(), std::make_move_iterator(found[w].files.begin()),
                        std::make_move_iterator(found[w].files.end()));
    result.problems.insert(result.problems.end(),
                           std::make_move_iterator(found[w].problems.begin()),
                           std::make_move_iterator(found[w].problems.end()));
    for (const auto& [type, counts] : found[w].per_type) result.per_type[type] += counts;
  }
  std::sort(result.files.begin(), result.files.end(),
            [](const FileDifference& x, const FileDifference& y) { return x.id < y.id; });
  if (options.compare_header)
    result.header = diff_headers(old_archive.header(), new_archive.header());
  // Within one id the old side's problem comes first, as it was found first.
  std::sort(result.problems.begin(), result.problems.end(),
            [](const ReadProblem& x, const ReadProblem& y) {
              return x.id != y.id ? x.id < y.id : x.side == Side::Old && y.side == Side::New;
            });
  return result;
}

std::vector<FieldDifference> diff_json(const Json& old_value, const Json& new_value) {
  std::vector<FieldDifference> out;
  std::string path;
  diff_into(old_value, new_value, path, out);
  return out;
}

std::string render_text(const DiffResult& result, const TextOptions& options) {
  std::string text;
  for (const HeaderDifference& field : result.header) {
    if (field.layout && !options.verbose) continue;
    text += fmt::format("{}{}: {} -> {}\n", field.layout ? "stored   header  " : "header   ",
                        field.field, header_value_text(field.field, field.old_value),
                        header_value_text(field.field, field.new_value));
  }
  std::size_t p = 0;  // next problem to print
  auto problems_before = [&](std::uint64_t id) {
    for (; p < result.problems.size() && result.problems[p].id < id; ++p)
      text += fmt::format("problem  {}  {}: {}\n", hex_id(result.problems[p].id),
                          to_string(result.problems[p].side), result.problems[p].message);
  };
  for (const FileDifference& file : result.files) {
    problems_before(file.id);
    if (file.change == FileChange::StoredDifferently) {
      if (options.verbose)
        text += fmt::format("stored   {}  {} -> {}  same content: {}\n", hex_id(file.id),
                            size_text(file.old_size), size_text(file.new_size),
                            stored_reasons_text(file.stored_reasons));
      continue;
    }
    text += fmt::format("{:<8} {}  {} -> {}\n", to_string(file.change), hex_id(file.id),
                        size_text(file.old_size), size_text(file.new_size));
    if (file.old_decode_error)
      text += "  old Region does not decode: " + *file.old_decode_error + "\n";
    if (file.new_decode_error)
      text += "  new Region does not decode: " + *file.new_decode_error + "\n";
    const std::size_t shown = std::min(file.fields.size(), options.max_field_lines);
    for (std::size_t i = 0; i < shown; ++i)
      text +=
          fmt::format("  {}: {} -> {}\n", file.fields[i].path, value_text(file.fields[i].old_value),
                      value_text(file.fields[i].new_value));
    if (file.fields.size() > shown)
      text += fmt::format("  ... {}\n", plural(file.fields.size() - shown, "more field difference",
                                               "more field differences"));
    if (file.fields_compared && file.fields.empty())
      text += "  no decoded field differs (padding, bytes after the record or NaN payloads do)\n";
  }
  problems_before(std::uint64_t{1} << 32);
  const DiffCounts total = result.totals();
  text +=
      fmt::format("{} added, {} removed, {} changed, {} unchanged ({} stored differently), {}\n",
                  total.added, total.removed, total.changed, total.unchanged,
                  total.stored_differently, plural(total.problems, "problem", "problems"));
  if (result.header_changed()) text.insert(text.size() - 1, "; the header changed");
  return text;
}

std::string render_stat(const DiffResult& result) {
  std::string text = fmt::format("{:<6}{:>10}{:>10}{:>10}{:>11}{:>10}\n", "type", "added",
                                 "removed", "changed", "unchanged", "problems");
  auto row = [&](const std::string& label, const DiffCounts& c) {
    text += fmt::format("{:<6}{:>10}{:>10}{:>10}{:>11}{:>10}\n", label, c.added, c.removed,
                        c.changed, c.unchanged, c.problems);
  };
  for (const auto& [type, counts] : result.per_type) row(fmt::format("{:#04x}", type), counts);
  row("total", result.totals());
  if (result.header_changed()) text += "the header changed\n";
  return text;
}

Json to_json(const DiffResult& result, bool stat_only) {
  Json types = Json::object();
  for (const auto& [type, counts] : result.per_type)
    types[fmt::format("{:#04x}", type)] = counts_json(counts);
  Json document = {
      {"schema_version", kSchemaVersion},
      {"same", result.same()},
      {"counts", counts_json(result.totals())},
      {"types", std::move(types)},
  };
  Json header = Json::array();
  for (const HeaderDifference& field : result.header)
    header.push_back({{"field", field.field},
                      {"old", field.old_value},
                      {"new", field.new_value},
                      {"layout", field.layout}});
  document["header"] = std::move(header);
  if (stat_only) return document;

  Json files = Json::array();
  for (const FileDifference& file : result.files) {
    Json item = {
        {"id", file.id},
        {"change", to_string(file.change)},
        {"old_size", size_json(file.old_size)},
        {"new_size", size_json(file.new_size)},
    };
    if (file.change == FileChange::StoredDifferently) {
      Json reasons = Json::array();
      if (file.stored_reasons & kMoved) reasons.push_back("moved");
      if (file.stored_reasons & kRecompressed) reasons.push_back("recompressed");
      if (file.stored_reasons & kEntryWords) reasons.push_back("entry_words");
      item["stored_reasons"] = std::move(reasons);
    }
    if (file.fields_compared || file.old_decode_error || file.new_decode_error) {
      Json fields = Json::array();
      for (const FieldDifference& field : file.fields) {
        Json f = {{"path", field.path}};
        if (field.old_value) f["old"] = *field.old_value;
        if (field.new_value) f["new"] = *field.new_value;
        fields.push_back(std::move(f));
      }
      item["fields"] = std::move(fields);
      item["old_decode_error"] = file.old_decode_error ? Json(*file.old_decode_error) : Json();
      item["new_decode_error"] = file.new_decode_error ? Json(*file.new_decode_error) : Json();
    }
    files.push_back(std::move(item));
  }
  Json problems = Json::array();
  for (const ReadProblem& problem : result.problems)
    problems.push_back(
        {{"id", problem.id}, {"side", to_string(problem.side)}, {"message", problem.message}});
  document["files"] = std::move(files);
  document["problems"] = std::move(problems);
  return document;
}

}  // namespace tarnwick_dat::cli
