// The archive checker: header, directory, ownership of every block, content.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <system_error>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/processors.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#include <thread>
#include <unordered_set>
#include <utility>

#include "contiguous_chain.hpp"
#include "huge_pages.hpp"

namespace tarnwick_dat::check {

namespace {

using coding::load_u32;

// The checker's per-entry arrays run to millions of elements in a large archive.
template <class T>
using LargeArray = std::vector<T, detail::HugePageAllocator<T>>;

// No chain may hold the header or the bytes before it.
constexpr std::uint64_t kReservedBytes = kHeaderEnd;
// Blocks of its own a chain remembers (as merged ranges) to tell a revisit from a cross-link at
// once; past that the second walk decides.
constexpr std::size_t kOwnRanges = 256;

std::string hex(std::uint64_t value) { return fmt::format("{:#010x}", value); }

// Running out of bytes, in words about the archive; the library's own text for anything else.
bool end_of_data(const IoError& error) {
  return !error.os_code() && error.kind() == IoErrorKind::UnexpectedEof;
}
std::string chain_reason(const DatError& error) {
  const auto* io = error.get_if<DatError::Io>();
  if (io != nullptr && end_of_data(io->error)) return "it lies past the end of the file";
  return error.one_line();
}
std::string decode_reason(const DecodeError& error) {
  if (end_of_data(error.io()))
    return "the file ends inside the record (a field runs past its last byte)";
  return error.one_line();
}

std::string describe(const Subject& subject) {
  switch (subject.kind) {
    case Subject::Kind::Header:
      return "the header";
    case Subject::Kind::Node:
      return "directory node " + hex(subject.offset);
    case Subject::Kind::File:
      return "file " + hex(subject.id);
    case Subject::Kind::FreeList:
      return "the free list";
  }
  return {};
}

// Stable sort of 64-bit keys by their upper 32 bits, in four passes of 8 bits, through
// `scratch`, which must be as long as `keys`.
void sort_by_upper_half(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch) {
  std::array<std::uint32_t, 256> counts;
  for (const int shift : {32, 40, 48, 56}) {
    const bool even = (shift / 8) % 2 == 0;
    const std::span<std::uint64_t> from = even ? keys : scratch;
    const std::span<std::uint64_t> to = even ? scratch : keys;
    counts.fill(0);
    for (const std::uint64_t key : from) ++counts[(key >> shift) & 0xFF];
    std::uint32_t total = 0;
    for (std::uint32_t& count : counts) total += std::exchange(count, total);
    for (const std::uint64_t key : from) to[counts[(key >> shift) & 0xFF]++] = key;
  }
}

// One chain as the checker walked it, in walking order, so that a second walk can replay the
// claims exactly.
struct ChainRecord {
  Subject owner;
  std::uint32_t offset;
  std::uint32_t size;
};

// How a chain's walk ended.
struct WalkEnd {
  enum class Kind { Complete, Conflict, Header, Failed } kind = Kind::Complete;
  std::uint64_t blocks = 0;       // blocks claimed
  std::uint32_t block = 0;        // the block where it stopped
  std::uint64_t conflict = 0;     // Conflict: the first byte already held
  bool revisit = false;           // Conflict: known to be one of the chain's own blocks
  std::optional<DatError> error;  // Failed
};

// Walks one chain with the reader's rules, claiming each block's extent in the ownership record
// and, when asked, gathering the payload bytes.
class ClaimingWalk final : public ChainVisitor {
 public:
  // Told of each claim's extent (the second walk that names owners).
  class Watcher {
   public:
    virtual void claimed(std::uint64_t begin, std::uint64_t end) = 0;

   protected:
    ~Watcher() = default;
  };

  // Through `window` where given, else through the mapping (or, unmapped, word by word).
  ClaimingWalk(const DatDatabase& database, BlockOwnership& ownership, Watcher* watcher = nullptr,
               ReadWindow* window = nullptr)
      : database_(database),
        ownership_(ownership),
        watcher_(watcher),
        window_(window),
        block_size_(database.header().block_size) {}

  // Walks the chain; `gather`, when given, receives the payload bytes.
  WalkEnd walk(std::uint32_t offset, std::uint32_t size, Bytes* gather) {
    end_ = WalkEnd{};
    own_.clear();
    gather_ = gather;
    next_ = offset;
    if (gather_) gather_->clear();
    if (window_ != nullptr && watcher_ == nullptr && take_whole(offset, size)) return end_;
    // Through a window, payloads are viewed only when gathered: a walk that checks ownership
    // reads next-block words alone, and a hostile archive's long last blocks cost no reads.
    auto walked = window_ != nullptr
                      ? database_.walk_chain(offset, size, *this, *window_, gather != nullptr)
                      : database_.walk_chain(offset, size, *this);
    if (!walked && end_.kind == WalkEnd::Kind::Complete) {
      end_.kind = WalkEnd::Kind::Failed;
      end_.block = next_;
      end_.error = std::move(walked.error());
    }
    viewed(end_.block);  // a block the walk viewed but did not hand on
    return std::move(end_);
  }

  bool block(const ChainBlock& block) override {
    end_.block = block.offset;
    viewed(block.offset);
    next_ = block.next;
    const std::uint64_t start = block.offset;
    const std::uint64_t payload = block.payload_size;
    if (start < kReservedBytes) return stop(WalkEnd::Kind::Header);
    if (block.payload_offset == start + 4) {
      // Next-block word and payload in one extent of at least a whole block.
      if (!claim(start, std::max<std::uint64_t>(block_size_, 4 + payload))) return false;
    } else {
      // The payload's offset wrapped past 4 GiB: two extents.
      if (block.payload_offset < kReservedBytes && payload != 0) return stop(WalkEnd::Kind::Header);
      if (!claim(start, 4) || !claim(block.payload_offset, payload)) return false;
    }
    ++end_.blocks;
    if (gather_ && payload != 0) {
      const std::size_t at = gather_->size();
      if (block.payload != nullptr) {
        gather_->insert(gather_->end(), block.payload, block.payload + payload);
      } else {
        gather_->resize(at + payload);
        auto read =
            database_.read_bytes(block.payload_offset, std::span(gather_->data() + at, payload));
        if (!read) {
          end_.kind = WalkEnd::Kind::Failed;
          end_.error = std::move(read.error());
          return false;
        }
      }
    }
    return true;
  }

 private:
  // A chain written front to back takes one claim of its whole extent and, when gathered, one
  // copy per block, instead of a visitor call and a claim per block: the walk would visit the
  // same blocks in the same order, and claims of consecutive whole blocks on the grid hold
  // exactly what one claim of their extent holds. Where that claim meets a held byte nothing is
  // claimed, and the walk block by block says which block met it. False when the chain is not
  // so (the walk takes it).
  //
  // Only a chain that starts ahead of every view this walker has made: the window then reads a
  // window from there at most, as the walk's first view would. Behind it, the view of the whole
  // chain would be a read of its own of up to a window, on every chain of a hostile directory
  // whose chains start just behind the window, where the walk reads a block.
  bool take_whole(std::uint32_t offset, std::uint32_t size) {
    if (offset < kReservedBytes || offset < viewed_ || !ownership_.on_grid(offset)) return false;
    viewed(offset);
    const auto chain = detail::view_contiguous_chain(block_size_, offset, size, *window_);
    if (!chain) return false;
    if (ownership_.claim(offset, chain->blocks * block_size_).conflict) return false;
    end_.blocks = chain->blocks;
    end_.block = static_cast<std::uint32_t>(offset + (chain->blocks - 1) * block_size_);
    if (gather_ != nullptr) {
      // Appended block by block: resizing first would zero every byte before it is copied.
      gather_->reserve(size);
      const std::uint8_t* block = chain->bytes + kNextBlockWordSize;
      for (std::uint64_t k = 0; k + 1 < chain->blocks; ++k, block += block_size_) {
        gather_->insert(gather_->end(), block, block + chain->payload);
      }
      gather_->insert(gather_->end(), block, block + chain->last);
    }
    return true;
  }

  bool stop(WalkEnd::Kind kind) {
    end_.kind = kind;
    return false;
  }

  bool claim(std::uint64_t start, std::uint64_t length) {
    const BlockOwnership::Claim claim = ownership_.claim(start, length);
    if (claim.conflict) {
      end_.kind = WalkEnd::Kind::Conflict;
      end_.conflict = *claim.conflict;
      end_.revisit = std::any_of(own_.begin(), own_.end(), [&](const auto& range) {
        return range.first <= *claim.conflict && *claim.conflict < range.second;
      });
      return false;
    }
    if (watcher_) watcher_->claimed(claim.begin, claim.end);
    if (!own_.empty() && own_.back().second == claim.begin) {
      own_.back().second = claim.end;
    } else if (own_.size() < kOwnRanges) {
      own_.emplace_back(claim.begin, claim.end);
    }
    return true;
  }

  const DatDatabase& database_;
  BlockOwnership& ownership_;
  Watcher* watcher_;
  ReadWindow* window_;
  std::uint32_t block_size_;
  WalkEnd end_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> own_;
  Bytes* gather_ = nullptr;
  std::uint32_t next_ = 0;
  // Past every place a view of this walker started: a block's word, or its payload 4 bytes on
  // (or, wrapped past 4 GiB, before it).
  std::uint64_t viewed_ = 0;
  void viewed(std::uint32_t block) {
    viewed_ = std::max<std::uint64_t>(viewed_, std::uint64_t{block} + kNextBlockWordSize + 1);
  }
};

// A conflict whose first owner the second walk looks for.
struct OpenConflict {
  std::size_t chain;     // index of the chain that met the held byte
  std::uint64_t where;   // the held byte
  std::size_t problem;   // index of its problem (or, for the free list, its note) in the report
  std::uint64_t blocks;  // blocks the chain had claimed before it
  std::optional<std::size_t> owner;
  bool note = false;  // the free list's: a note, not a problem
};

// What the checker keeps of a directory entry, with the node it was found in. Kept in the order
// the reader's walk meets them, one per entry: as small as it can be, as a large directory holds
// hundreds of thousands.
struct FoundEntry {
  std::uint32_t id;
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t bit_flags;
  std::uint32_t node;

  bool compressed() const noexcept { return (bit_flags & kCompressedFlag) != 0; }
  bool has_content() const noexcept { return compressed() || is_region_id(id); }
  Subject subject() const noexcept { return Subject::file(id, offset); }
};

// The content checks of one file whose stored bytes are `stored`: a compressed stream against
// its size word, a Region's decoding. Findings go to `problems` and `notes`; true when a Region
// decoded.
bool check_content(const FoundEntry& entry, const Bytes& stored, std::vector<Problem>& problems,
                   std::vector<Note>& notes) {
  auto add = [&](ProblemKind kind, std::string message) {
    problems.push_back(
        Problem{kind, entry.subject(), std::nullopt, std::nullopt, std::move(message)});
    return false;
  };
  const bool region = is_region_id(entry.id);
  ByteView content = stored;
  Bytes decompressed;
  if (entry.compressed()) {
    // The checked reader's rule, measured without decompressing (tarnwick_dat/lrs.hpp).
    const utils::LrsMeasure measure = utils::measure_lrs(stored);
    if (!measure.whole()) {
      return add(ProblemKind::ShortDecompression,
                 fmt::format("decompressed to {} of the {} bytes announced", measure.produced,
                             measure.announced));
    }
    if (!measure.has_size_word) {
      notes.push_back(Note{
          NoteKind::UnsizedStream, entry.subject(),
          fmt::format("the {} stored bytes hold no size word: read as stored", stored.size())});
    } else if (measure.ignored != 0) {
      notes.push_back(Note{NoteKind::IgnoredStreamBytes, entry.subject(),
                           fmt::format("{} stream {} after the {} bytes announced {} ignored",
                                       measure.ignored, measure.ignored == 1 ? "byte" : "bytes",
                                       measure.announced, measure.ignored == 1 ? "is" : "are")});
    }
    if (!region) return false;
    decompressed = utils::decompress_lrs(stored);
    content = decompressed;
  }
  if (!region) return false;
  RecordCursor cursor(content);
  auto decoded = file_type::region::Region::unpack(cursor);
  if (!decoded) return add(ProblemKind::RegionDecodeFailure, decode_reason(decoded.error()));
  return true;
}

// Archives whose files hold less than this per thread are checked by one thread: starting
// threads and windows would cost more than they save.
// Directory entries reserved at most before the walk (20 bytes each).
constexpr std::uint64_t kMaxReservedEntries = std::uint64_t{1} << 22;

constexpr std::uint64_t kMinPartBytes = std::uint64_t{4} << 20;
// Each walker's window: small enough to stay in the cache while its blocks are walked, and to
// cost few page faults to set up.
constexpr std::size_t kWindowBytes = std::size_t{256} << 10;

// What one thread of the parallel walk found.
struct Part {
  std::optional<BlockOwnership> record;
  std::vector<Problem> problems;
  std::vector<Note> notes;
  std::uint64_t regions = 0;
};

class Checker {
 public:
  explicit Checker(const DatDatabase& database)
      : database_(database), header_(database.header()), ownership_(new_record()) {
    report_.archive_size = database.archive_size();
  }

  Report run(unsigned threads) {
    check_header();
    if (header_.root_offset != 0) {
      read_directory();
      check_files(threads);
    }
    check_free_list();
    name_first_owners();
    const std::uint64_t end = check_tail();
    report_.owned_bytes = ownership_.owned_bytes() - report_.free_bytes;
    const std::uint64_t usable = end > kReservedBytes ? end - kReservedBytes : 0;
    const std::uint64_t held = report_.owned_bytes + report_.free_bytes;
    report_.unowned_bytes = usable - std::min(usable, held);
    sort_problems();
    return std::move(report_);
  }

  // The entries the directory walk finds, for directory_entries().
  std::vector<DatFileEntry> list_directory() {
    std::vector<DatFileEntry> entries;
    full_entries_ = &entries;
    if (header_.root_offset != 0) read_directory();
    full_entries_ = nullptr;
    // The entry read last wins, as in the reader's id map: a stable sort keeps the walk's order
    // among equal ids.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
    std::vector<DatFileEntry> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
      kept.push_back(entries[i]);
    }
    return kept;
  }

  // The problems recorded so far (after list_directory: the directory walk's).
  std::vector<Problem> take_problems() { return std::move(report_.problems); }

 private:
  void add(ProblemKind kind, Subject subject, std::string message,
           std::optional<std::uint32_t> block = std::nullopt,
           std::optional<Subject> other = std::nullopt) {
    report_.problems.push_back(Problem{kind, subject, other, block, std::move(message)});
  }

  void check_header() {
    if (header_.block_size <= 4) {
      add(ProblemKind::NoBlockPayload, Subject::header(),
          fmt::format("block_size {} leaves no payload in a block", header_.block_size));
    }
    // A file_size short of the file's length is a tail (check_tail) unless it cuts the header.
    if (header_.file_size > report_.archive_size ||
        (header_.file_size < report_.archive_size && header_.file_size < kReservedBytes)) {
      add(ProblemKind::FileSizeMismatch, Subject::header(),
          fmt::format("file_size {} but the file is {} bytes", header_.file_size,
                      report_.archive_size));
    }
    if (header_.root_offset == 0) {
      add(ProblemKind::NoDirectory, Subject::header(),
          "root_offset is 0: the archive has no directory");
    }
  }

  // An empty ownership record on the archive's block grid, which the root node sets.
  BlockOwnership new_record() const {
    return BlockOwnership(database_.archive_size(), header_.block_size,
                          header_.root_offset != 0 ? header_.root_offset : kReservedBytes);
  }

  // Walks one chain with `walker`, records it for the second walk, and reports how it ended.
  // True when the chain was read whole.
  bool walk(ClaimingWalk& walker, const Subject& owner, std::uint32_t offset, std::uint32_t size,
            Bytes* gather) {
    const std::size_t index = chains_.size();
    chains_.push_back(ChainRecord{owner, offset, size});
    WalkEnd end = walker.walk(offset, size, gather);
    switch (end.kind) {
      case WalkEnd::Kind::Complete:
        return true;
      case WalkEnd::Kind::Failed:
        add(ProblemKind::UnreadableChain, owner,
            fmt::format("block {} of the chain (counting from 0) at {} cannot be read: {}",
                        end.blocks, hex(end.block), chain_reason(*end.error)),
            end.block);
        return false;
      case WalkEnd::Kind::Header:
        add(ProblemKind::HeaderOverlap, owner,
            fmt::format(
                "block {} of the chain (counting from 0) at {} lies in the header area (the "
                "first {} bytes)",
                end.blocks, hex(end.block), kReservedBytes),
            end.block);
        return false;
      case WalkEnd::Kind::Conflict:
        if (end.revisit) {
          add_revisit(owner, end.blocks, end.block, end.conflict);
        } else {
          // A cross-link unless the second walk finds the chain itself holding the byte.
          add(ProblemKind::CrossLinkedBlock, owner, {}, end.block);
          conflicts_.push_back(OpenConflict{index, end.conflict, report_.problems.size() - 1,
                                            end.blocks, std::nullopt});
        }
        return false;
    }
    return false;
  }

  void add_revisit(const Subject& owner, std::uint64_t index, std::uint32_t block,
                   std::uint64_t held) {
    add(ProblemKind::RevisitedBlock, owner, revisit_message(index, block, held), block);
  }

  static std::string revisit_message(std::uint64_t index, std::uint32_t block, std::uint64_t held) {
    return fmt::format(
        "block {} of the chain (counting from 0) at {} comes back to {}, which the "
        "chain already passed",
        index, hex(block), hex(held));
  }

  void read_directory() {
    // A file takes at least one block, so an intact directory lists fewer entries than the
    // archive has blocks. Reserving that many (within reason) spares the copies and the fresh
    // pages of a list that doubles as it grows; pages never written cost nothing.
    try {
      const std::uint64_t blocks =
          report_.archive_size / std::max<std::uint32_t>(header_.block_size, 64);
      found_.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(blocks, kMaxReservedEntries)));
    } catch (const std::bad_alloc&) {
    }
    std::vector<std::uint32_t> pending{header_.root_offset};
    std::vector<std::uint32_t> parents{0};
    std::unordered_set<std::uint32_t> visited;
    Bytes node;
    while (!pending.empty()) {
      const std::uint32_t offset = pending.back();
      const std::uint32_t parent = parents.back();
      pending.pop_back();
      parents.pop_back();
      if (!visited.insert(offset).second) {
        add(ProblemKind::RevisitedNode, Subject::node(offset),
            fmt::format("reached a second time, from directory node {}", hex(parent)));
        continue;
      }
      if (!walk(node_walker(offset), Subject::node(offset), offset, kNodeSize, &node)) continue;
      ++report_.nodes;
      const std::uint8_t* data = node.data();
      const std::uint32_t count = load_u32(data + kEntryCountOffset);
      if (count > kMaxEntries) {
        // The reader fails here. What the node's slots and branches hold is not trusted.
        add(ProblemKind::EntryCountOverflow, Subject::node(offset),
            fmt::format("entry_count {} is more than the {} entries a node holds; its entries "
                        "and children are not read",
                        count, kMaxEntries));
        continue;
      }
      for (std::uint32_t slot = 0; slot < count; ++slot) {
        const std::uint8_t* at = data + kEntriesOffset + slot * kEntrySize;
        found_.push_back(FoundEntry{
            load_u32(at + entry_field::kId), load_u32(at + entry_field::kOffset),
            load_u32(at + entry_field::kSize), load_u32(at + entry_field::kBitFlags), offset});
        if (full_entries_ != nullptr) {
          full_entries_->push_back(DatFileEntry{
              load_u32(at + entry_field::kBitFlags), load_u32(at + entry_field::kId),
              load_u32(at + entry_field::kOffset), load_u32(at + entry_field::kSize),
              load_u32(at + entry_field::kTimestamp), load_u32(at + entry_field::kVersion)});
        }
      }
      if (load_u32(data + kBranchesOffset) == 0) continue;  // a leaf
      for (std::uint32_t index = std::min(count, kMaxBranches - 1) + 1; index-- > 0;) {
        const std::uint32_t child = load_u32(data + kBranchesOffset + 4 * index);
        if (child == 0) continue;
        pending.push_back(child);
        parents.push_back(offset);
      }
    }
  }

  void check_files(unsigned threads) {
    // The id map: for each id the entry read last wins; every earlier one is hidden. The keys
    // (id, index) sorted by id become, in place, the winners' (offset, index) sorted by offset.
    LargeArray<std::uint64_t> keys(found_.size());
    LargeArray<std::uint64_t> scratch(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
      keys[i] = std::uint64_t{found_[i].id} << 32 | i;
    }
    sort_by_upper_half(keys, scratch);
    std::size_t winners = 0;
    std::size_t last = 0;  // the last key with the id of key i: the entry that finally wins
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto index = static_cast<std::uint32_t>(keys[i]);
      const FoundEntry& found = found_[index];
      if (i > last || i == 0) {
        last = i;
        while (last + 1 < keys.size() && keys[last + 1] >> 32 == keys[i] >> 32) ++last;
      }
      if (i < last) {
        const FoundEntry& winner = found_[static_cast<std::uint32_t>(keys[last])];
        add(ProblemKind::DuplicateId, found.subject(),
            fmt::format("listed twice: the entry at offset {:#010x} (node {}) is hidden by the one "
                        "at offset {:#010x} (node {}), read later",
                        found.offset, hex(found.node), winner.offset, hex(winner.node)),
            std::nullopt, winner.subject());
        continue;
      }
      keys[winners++] = std::uint64_t{found.offset} << 32 | index;
    }
    keys.resize(winners);
    scratch.resize(winners);
    sort_by_upper_half(keys, scratch);
    scratch = {};
    files_ = std::move(keys);
    for (std::size_t i = 0; i < files_.size(); ++i) report_.compressed += file(i).compressed();
    report_.entries = winners;
    if (!check_in_parts(threads)) check_in_order();
  }

  const FoundEntry& file(std::size_t position) const {
    return found_[static_cast<std::uint32_t>(files_[position])];
  }

  // One walk over the files in order of offset, into the one record: the exact report.
  void check_in_order() {
    ReadWindow window(database_, kWindowBytes);
    ClaimingWalk walker(database_, ownership_, nullptr, &window);
    Bytes stored;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const FoundEntry& entry = file(i);
      const bool content = entry.has_content();
      if (!walk(walker, entry.subject(), entry.offset, entry.size, content ? &stored : nullptr))
        continue;
      if (content && check_content(entry, stored, report_.problems, report_.notes)) {
        ++report_.regions;
      }
    }
  }

  // The same walk by several threads, each over consecutive files into a record of its own.
  // It stands only when no chain has a problem and the records share no byte: then the one walk
  // would have found exactly the same. False otherwise (or when a single thread is chosen), and
  // nothing of it is kept.
  bool check_in_parts(unsigned threads) {
    if (ownership_.off_grid()) return false;
    std::uint64_t stored = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) stored += file(i).size;
    if (threads == 0) {
      const unsigned hardware = usable_processors();
      threads =
          static_cast<unsigned>(std::min<std::uint64_t>({hardware, 8, stored / kMinPartBytes}));
    }
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, files_.size()));
    if (threads < 2) return false;

    // Runs of consecutive files, about a sixteenth of a thread's share each (or kMinPartBytes),
    // taken in order by whichever thread is free: a thread that is held up delays the end by
    // one run at most. Each thread's runs move forward through the archive, as its window does.
    std::vector<std::size_t> runs{0};  // run r: files [runs[r], runs[r + 1])
    const std::uint64_t run_bytes = std::max(kMinPartBytes, stored / threads / 16);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      seen += file(i).size;
      if (seen >= run_bytes || i + 1 == files_.size()) {
        runs.push_back(i + 1);
        seen = 0;
      }
    }
    std::atomic<std::size_t> next_run{0};
    std::atomic<bool> abandon{false};
    std::vector<Part> parts(threads);
    auto work = [&](Part& part) {
      try {
        part.record.emplace(new_record());
        ReadWindow window(database_, kWindowBytes);
        ClaimingWalk walker(database_, *part.record, nullptr, &window);
        Bytes stored_bytes;
        for (std::size_t run = next_run++; run + 1 < runs.size(); run = next_run++) {
          for (std::size_t i = runs[run]; i < runs[run + 1]; ++i) {
            if (abandon.load(std::memory_order_relaxed)) return;
            const FoundEntry& entry = file(i);
            const bool content = entry.has_content();
            const WalkEnd end =
                walker.walk(entry.offset, entry.size, content ? &stored_bytes : nullptr);
            if (end.kind != WalkEnd::Kind::Complete || part.record->off_grid()) {
              abandon.store(true);
              return;
            }
            if (content && check_content(entry, stored_bytes, part.problems, part.notes)) {
              ++part.regions;
            }
          }
        }
      } catch (...) {
        // Out of memory, say: the walk in order meets it again and reports it as it would alone.
        abandon.store(true);
      }
    };
    std::vector<std::thread> helpers;
    try {
      for (unsigned p = 1; p < threads; ++p) helpers.emplace_back(work, std::ref(parts[p]));
    } catch (const std::system_error&) {
      abandon.store(true);
    }
    work(parts[0]);
    for (std::thread& helper : helpers) helper.join();
    if (abandon.load()) return false;

    BlockOwnership merged = ownership_;
    for (const Part& part : parts) {
      if (!merged.absorb(*part.record)) return false;
    }
    ownership_ = std::move(merged);
    checked_in_parts_ = true;
    // In whatever order the runs were taken: the report is sorted at the end, and a file has
    // at most one content problem, so the order comes out the same.
    for (Part& part : parts) {
      report_.problems.insert(report_.problems.end(), part.problems.begin(), part.problems.end());
      report_.notes.insert(report_.notes.end(), part.notes.begin(), part.notes.end());
      report_.regions += part.regions;
    }
    return true;
  }

  // Follows the free list through the ownership record (pass 4). The format never reads the
  // list, so whatever is odd about it is a note (see check.hpp).
  void check_free_list() {
    const std::uint32_t count = header_.free_count;
    auto add_list = [&](NoteKind kind, std::string message,
                        std::optional<std::uint32_t> block = std::nullopt) {
      report_.notes.push_back(
          Note{kind, Subject::free_list(), std::move(message), block, std::nullopt});
    };
    if (count == 0) {
      if (header_.free_head != 0 || header_.free_tail != 0) {
        add_list(NoteKind::FreeListCount,
                 fmt::format("free_count is 0 but free_head is {:#x} and free_tail {:#x}",
                             header_.free_head, header_.free_tail));
      }
      return;
    }
    if (header_.free_head == 0) {
      add_list(NoteKind::FreeListCount, fmt::format("free_count is {} but free_head is 0", count));
      return;
    }
    if (header_.block_size <= 4) return;  // no blocks to speak of (no_block_payload)
    const std::uint64_t block_size = header_.block_size;
    const std::uint64_t end = std::min<std::uint64_t>(header_.file_size, report_.archive_size);
    // The list's own blocks, apart, to tell a loop from a block a chain holds.
    BlockOwnership own(report_.archive_size, header_.block_size,
                       header_.root_offset != 0 ? header_.root_offset : header_.free_head);
    std::uint32_t at = header_.free_head;
    for (std::uint64_t index = 0;; ++index) {
      if (at < kReservedBytes || at + block_size > end) {
        add_list(NoteKind::FreeListOutside,
                 at < kReservedBytes
                     ? fmt::format("block {} at {:#x} lies in the header area (the first {} bytes)",
                                   index, at, kReservedBytes)
                     : fmt::format("block {} at {:#x} lies past the end of the archive ({} bytes)",
                                   index, at, end),
                 at);
        return;
      }
      if (const auto self = own.claim(at, block_size); self.conflict) {
        add_list(NoteKind::FreeListLoop,
                 fmt::format("block {} at {:#x} comes back to {:#x}, which the list already passed",
                             index, at, *self.conflict),
                 at);
        return;
      }
      const BlockOwnership::Claim claim = ownership_.claim(at, block_size);
      if (claim.conflict) {
        add_list(NoteKind::FreeListCrossLinked, {}, at);
        replay_files_if_parted();
        conflicts_.push_back(OpenConflict{chains_.size(), *claim.conflict, report_.notes.size() - 1,
                                          index, std::nullopt, true});
        return;
      }
      ++report_.free_blocks;
      report_.free_bytes += claim.end - claim.begin;
      if (index + 1 == count) {
        if (at != header_.free_tail) {
          add_list(NoteKind::FreeListTail,
                   fmt::format("after free_count ({}) blocks the list is at {:#x}, not at "
                               "free_tail {:#x}",
                               count, at, header_.free_tail),
                   at);
        }
        return;
      }
      std::uint8_t word[4];
      if (auto read = database_.read_bytes(at, word); !read) {
        add_list(
            NoteKind::FreeListOutside,
            fmt::format("block {} at {:#x} cannot be read: {}", index, at, read.error().one_line()),
            at);
        return;
      }
      const std::uint32_t next = load_u32(word);
      if (next == 0) {
        add_list(NoteKind::FreeListCount,
                 fmt::format("the list ends after {} blocks (a next-block word 0 at {:#x}), but "
                             "free_count is {}",
                             index + 1, at, count),
                 at);
        return;
      }
      at = next;
    }
  }

  // Naming a free block's other owner replays every chain; files checked in parts were not
  // recorded one by one.
  void replay_files_if_parted() {
    if (!checked_in_parts_) return;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const FoundEntry& entry = file(i);
      chains_.push_back(ChainRecord{entry.subject(), entry.offset, entry.size});
    }
    checked_in_parts_ = false;
  }

  // Pass 5: bytes past file_size. Returns where the usable archive ends (before a tail).
  std::uint64_t check_tail() {
    const std::uint64_t size = report_.archive_size;
    const std::uint64_t file_size = header_.file_size;
    if (file_size >= size || file_size < kReservedBytes) return size;
    if (const auto held = ownership_.first_held(file_size, size)) {
      add(ProblemKind::FileSizeMismatch, Subject::header(),
          fmt::format("file_size {} but the file is {} bytes, and blocks in use reach past "
                      "file_size (to {:#x})",
                      file_size, size, *held));
      return size;
    }
    report_.tail_bytes = size - file_size;
    report_.notes.push_back(
        Note{NoteKind::TailPastFileSize, Subject::header(),
             fmt::format("{} bytes past file_size {} that no chain holds (an edit that did not "
                         "finish left them; the next edit reuses them)",
                         size - file_size, file_size)});
    return file_size;
  }

  // Names the first owner of every contested byte by walking the chains again, in the same
  // order and with the same claims, in a fresh record, until each has been claimed.
  class OwnerWatch final : public ClaimingWalk::Watcher {
   public:
    explicit OwnerWatch(std::vector<OpenConflict>& conflicts) : conflicts_(conflicts) {
      for (std::size_t i = 0; i < conflicts_.size(); ++i) by_place_.push_back(i);
      std::sort(by_place_.begin(), by_place_.end(), [&](std::size_t a, std::size_t b) {
        return conflicts_[a].where < conflicts_[b].where;
      });
    }
    void set_chain(std::size_t chain) { chain_ = chain; }
    void claimed(std::uint64_t begin, std::uint64_t end) override {
      auto it = std::lower_bound(
          by_place_.begin(), by_place_.end(), begin,
          [&](std::size_t i, std::uint64_t at) { return conflicts_[i].where < at; });
      for (; it != by_place_.end() && conflicts_[*it].where < end; ++it) {
        OpenConflict& conflict = conflicts_[*it];
        if (!conflict.owner && chain_ <= conflict.chain) conflict.owner = chain_;
      }
    }

   private:
    std::vector<OpenConflict>& conflicts_;
    std::vector<std::size_t> by_place_;
    std::size_t chain_ = 0;
  };

  void name_first_owners() {
    if (conflicts_.empty() || chains_.empty()) return;
    BlockOwnership replay = new_record();
    OwnerWatch watch(conflicts_);
    ClaimingWalk walk(database_, replay, &watch);
    std::size_t last = 0;
    for (const OpenConflict& conflict : conflicts_) last = std::max(last, conflict.chain);
    // A free block's conflict stands after every chain.
    last = std::min(last, chains_.size() - 1);
    for (std::size_t chain = 0; chain <= last && chain < chains_.size(); ++chain) {
      watch.set_chain(chain);
      (void)walk.walk(chains_[chain].offset, chains_[chain].size, nullptr);
    }
    for (std::size_t i = 0; i < conflicts_.size(); ++i) {
      const OpenConflict& conflict = conflicts_[i];
      const std::uint64_t index = conflict.blocks;
      if (conflict.note) {
        Note& note = report_.notes[conflict.problem];
        if (conflict.owner) note.other = chains_[*conflict.owner].owner;
        note.message = fmt::format("block {} at {:#x} is also held by {}", index, *note.block,
                                   note.other ? describe(*note.other) : "another chain");
        continue;
      }
      Problem& problem = report_.problems[conflict.problem];
      const std::uint32_t block = *problem.block;
      if (conflict.owner && *conflict.owner == conflict.chain) {
        problem.kind = ProblemKind::RevisitedBlock;
        problem.message = revisit_message(index, block, conflict.where);
        continue;
      }
      if (conflict.owner) problem.other = chains_[*conflict.owner].owner;
      problem.message =
          fmt::format("block {} of the chain (counting from 0) at {} is also held by {}", index,
                      hex(block), problem.other ? describe(*problem.other) : "another chain");
    }
  }

  // Problems and notes each by kind, then subject.
  void sort_problems() {
    auto rank = [](const auto& p) {
      return std::tuple(static_cast<int>(p.kind), static_cast<int>(p.subject.kind),
                        p.subject.kind == Subject::Kind::File ? p.subject.id : p.subject.offset,
                        p.subject.offset);
    };
    auto by_rank = [&](const auto& a, const auto& b) { return rank(a) < rank(b); };
    std::stable_sort(report_.problems.begin(), report_.problems.end(), by_rank);
    std::stable_sort(report_.notes.begin(), report_.notes.end(), by_rank);
  }

  const DatDatabase& database_;
  const DatHeader& header_;
  BlockOwnership ownership_;
  // Nodes lie scattered (a writer may well put children before their parent): each is read on
  // its own, usually with one read of the node's blocks, wherever it lies from the last.
  const std::size_t node_reads_ = std::clamp<std::size_t>(2 * header_.block_size, 2048, 8192);
  ReadWindow node_window_{database_, node_reads_, node_reads_};
  ClaimingWalk node_walk_{database_, ownership_, nullptr, &node_window_};
  // But a writer that puts the directory in one place (ours does) has the next node a few
  // blocks from the last: such nodes come a larger window at a time (behind the window as well
  // as ahead of it), thousands of small reads fewer. What that window reads is capped at the
  // archive's size, so nodes that keep lying just out of its reach cost at most one more read
  // of the file.
  ReadWindow node_near_window_{database_, kWindowBytes, kWindowBytes};
  ClaimingWalk node_near_walk_{database_, ownership_, nullptr, &node_near_window_};
  std::uint32_t last_node_ = 0;

  ClaimingWalk& node_walker(std::uint32_t offset) {
    const std::uint32_t distance = offset > last_node_ ? offset - last_node_ : last_node_ - offset;
    const bool near =
        distance <= kWindowBytes && node_near_window_.bytes_read() < report_.archive_size;
    last_node_ = offset;
    return near ? node_near_walk_ : node_walk_;
  }
  Report report_;
  LargeArray<FoundEntry> found_;
  // The files to walk, in order of offset: (offset, place in found_).
  LargeArray<std::uint64_t> files_;
  std::vector<ChainRecord> chains_;
  std::vector<OpenConflict> conflicts_;
  bool checked_in_parts_ = false;
  std::vector<DatFileEntry>* full_entries_ = nullptr;
};

}  // namespace

std::string_view to_string(ProblemKind kind) noexcept {
  switch (kind) {
    case ProblemKind::NoBlockPayload:
      return "no_block_payload";
    case ProblemKind::FileSizeMismatch:
      return "file_size_mismatch";
    case ProblemKind::NoDirectory:
      return "no_directory";
    case ProblemKind::RevisitedNode:
      return "revisited_node";
    case ProblemKind::EntryCountOverflow:
      return "entry_count_overflow";
    case ProblemKind::DuplicateId:
      return "duplicate_id";
    case ProblemKind::UnreadableChain:
      return "unreadable_chain";
    case ProblemKind::RevisitedBlock:
      return "revisited_block";
    case ProblemKind::CrossLinkedBlock:
      return "cross_linked_block";
    case ProblemKind::HeaderOverlap:
      return "header_overlap";
    case ProblemKind::ShortDecompression:
      return "short_decompression";
    case ProblemKind::RegionDecodeFailure:
      return "region_decode_failure";
  }
  return "unknown";
}

std::string_view to_string(NoteKind kind) noexcept {
  switch (kind) {
    case NoteKind::IgnoredStreamBytes:
      return "ignored_stream_bytes";
    case NoteKind::UnsizedStream:
      return "unsized_stream";
    case NoteKind::TailPastFileSize:
      return "tail_past_file_size";
    case NoteKind::FreeListCount:
      return "free_list_count";
    case NoteKind::FreeListTail:
      return "free_list_tail";
    case NoteKind::FreeListLoop:
      return "free_list_loop";
    case NoteKind::FreeListCrossLinked:
      return "free_list_cross_linked";
    case NoteKind::FreeListOutside:
      return "free_list_outside";
  }
  return "unknown";
}

Report check_archive(const DatDatabase& database, const CheckOptions& options) {
  return Checker(database).run(options.threads);
}

std::vector<DatFileEntry> directory_entries(const DatDatabase& database) {
  return Checker(database).list_directory();
}

DirectoryWalk walk_directory(const DatDatabase& database) {
  Checker checker(database);
  DirectoryWalk walk;
  walk.entries = checker.list_directory();
  walk.problems = checker.take_problems();
  return walk;
}

}  // namespace tarnwick_dat::check
