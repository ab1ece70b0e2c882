// The archive checker: accounts for every block of an archive the way a file-system checker
// does, and reads what must be read to check content, in about the time it takes to read the
// file once.
//
// Passes, over one open archive (it may be opened with `load_directory = false`: the checker
// reads the directory itself, so that it can go on past damage the reader stops at):
//
// 1. Header. A block size of 4 or less (no payload per block), a `file_size` that is not the
//    file's length, and a `root_offset` of 0 (no directory: nothing else to check) are problems
//    of the header; none of them stops the archive from opening.
// 2. Directory. The tree is walked in the reader's order (a node's entries, then its children
//    from the lowest branch up). Each node's chain of 1716 bytes is walked once. A node reached a
//    second time is not read again; an entry count above 61 is a problem of that node, whose
//    slots and branches are then not trusted (the reader fails there). An id listed twice hides the
//    entry read first, as in the reader's id map: that entry is reported with both offsets.
// 3. Files. Every entry the id map keeps is walked once, in order of offset, with
//    `DatDatabase::walk_chain` (the reader's own chain rules). Compressed files are checked
//    against the size word in front of their stream by the checked reader's own rule (a stream
//    that stops short is the problem; bytes past the announced size, and a stored form too short
//    for a size word, are notes), and Regions are decoded.
// 4. The free list (tarnwick_dat/format.hpp): `free_count` blocks from `free_head`, each a whole
//    block claimed in the same record as the chains. The format keeps the three header words
//    without reading them, and archives from elsewhere may hold values that follow other rules,
//    so nothing here is damage: a list that comes back to a block of its own, leaves the archive
//    (or its `file_size`, or reaches into the header), meets a block a chain holds, ends (a
//    next-block word 0) before `free_count` blocks, or ends elsewhere than at `free_tail` is a
//    note, and the list is not followed further. The writer does not reuse such a list
//    (tarnwick_dat/writer.hpp).
// 5. The tail. A file longer than its header's `file_size` (an edit interrupted before it wrote
//    its header leaves one) is a note when no chain and no free block holds a byte past
//    `file_size`, else a problem; a `file_size` larger than the file is a problem.
//
// Ownership: every block a chain passes claims its extent in one record over the archive: a
// bitmap of block-size units for blocks on the block grid (set by the root node's offset), sorted
// ranges for blocks off it. A chain stops at the first block that another chain (or an earlier
// block of its own) already holds, and the problem names both owners; it also stops at a block in
// the first 400 bytes (the header and the bytes before it). A chain that stops or fails is not
// read further: its content checks are skipped. The free list's blocks count as held; what
// neither a chain nor the free list holds is lost space, reported as information, not as a
// problem. A free list with a note counts as held as far as it was followed.
//
// Cost: each chain is walked once, through ReadWindows, which copy the archive out of the page
// cache with positioned reads (cheaper than faulting every page into a mapping): each directory
// node with one small read, or a window at a time while nodes lie near each other, the files in
// order of offset a window at a time, viewing payloads only where content is checked. A chain
// whose blocks follow each other (as a writer that writes front to back leaves nearly all of
// them) is taken in one piece: one claim of its extent, its payloads copied out of one view, no
// call per block; any other chain, and one whose extent meets a held byte, block by block. On a
// large archive the files are cut into runs of consecutive files that threads take in turn, each
// claiming into an ownership record of its own; the records are then merged. On any chain problem,
// or records that meet, one thread walks the files again into the one record, which gives the exact
// report. Memory is the id map, the ownership records (one bit per block each; a hostile archive
// with many blocks off the grid falls back to one bit per archive byte, in one record), a window
// per thread and two for the directory. Naming the first owner of a contested block takes a second
// walk of the chains before it, on damaged archives only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <vector>

namespace tarnwick_dat::check {

enum class ProblemKind {
  // The header.
  NoBlockPayload,    // block_size of 4 or less: no block carries payload
  FileSizeMismatch,  // file_size is larger than the file, or chains hold bytes past it
  NoDirectory,       // root_offset 0: the archive has no directory
  // The directory.
  RevisitedNode,       // a node offset reached a second time (a cycle or a shared subtree)
  EntryCountOverflow,  // a node's entry_count above 61
  DuplicateId,         // an id listed twice: the entry read first is hidden
  // Chains (of nodes and of files).
  UnreadableChain,   // a block or its payload outside the file, or a failed read
  RevisitedBlock,    // the chain comes back to one of its own blocks
  CrossLinkedBlock,  // a block that another chain holds too
  HeaderOverlap,     // a block in the first 400 bytes of the archive
  // Content.
  ShortDecompression,   // the LRS stream ends before the size announced in front of it
  RegionDecodeFailure,  // a Region id whose bytes do not decode
};

// "no_block_payload", "file_size_mismatch", "no_directory", "revisited_node",
// "entry_count_overflow", "duplicate_id", "unreadable_chain", "revisited_block",
// "cross_linked_block", "header_overlap", "short_decompression", "region_decode_failure".
std::string_view to_string(ProblemKind kind) noexcept;

// What the checker mentions without calling it a problem: forms that reading takes as whole,
// which a curious user may still want to see.
enum class NoteKind {
  IgnoredStreamBytes,  // stream bytes after the announced size is reached, which reading ignores
  UnsizedStream,       // a compressed file of fewer than 4 stored bytes: its content as stored
  TailPastFileSize,    // bytes past file_size that nothing holds, left by an interrupted edit
  // The free list, whose header words reading never uses (pass 4): a list the writer will not
  // reuse.
  FreeListCount,        // free_count disagrees with the list: it ends early, or the words
                        // free_head, free_tail and free_count do not agree on an empty list
  FreeListTail,         // after free_count blocks the list is not at free_tail
  FreeListLoop,         // the list comes back to one of its own blocks
  FreeListCrossLinked,  // a free block that a chain holds (named in `other`)
  FreeListOutside,      // a free block past file_size or the file's end, or in the header area
};

// "ignored_stream_bytes", "unsized_stream", "tail_past_file_size", "free_list_count",
// "free_list_tail", "free_list_loop", "free_list_cross_linked", "free_list_outside".
std::string_view to_string(NoteKind kind) noexcept;

// What a problem is about, or who holds a block.
struct Subject {
  enum class Kind { Header, Node, File, FreeList };
  Kind kind = Kind::Header;
  std::uint32_t id = 0;      // File: the file id
  std::uint32_t offset = 0;  // Node: the node's offset; File: the entry's offset

  static Subject header() { return {}; }
  static Subject node(std::uint32_t offset) { return {Kind::Node, 0, offset}; }
  static Subject file(std::uint32_t id, std::uint32_t offset) { return {Kind::File, id, offset}; }
  static Subject free_list() { return {Kind::FreeList, 0, 0}; }
  bool operator==(const Subject&) const = default;
};

struct Problem {
  ProblemKind kind = ProblemKind::UnreadableChain;
  Subject subject;
  // cross_linked_block: the block's first owner (the chain itself for revisited_block is not
  // listed); duplicate_id: the entry that wins.
  std::optional<Subject> other;
  // Chain problems: the offset of the block concerned.
  std::optional<std::uint32_t> block;
  std::string message;  // one line, without the subject

  bool operator==(const Problem&) const = default;
};

struct Note {
  NoteKind kind = NoteKind::IgnoredStreamBytes;
  Subject subject;
  std::string message;  // one line, without the subject
  // Free list notes: the block concerned, and for free_list_cross_linked the chain holding it.
  std::optional<std::uint32_t> block = std::nullopt;
  std::optional<Subject> other = std::nullopt;

  bool operator==(const Note&) const = default;
};

struct Report {
  std::uint64_t archive_size = 0;
  std::uint64_t nodes = 0;        // directory nodes read
  std::uint64_t entries = 0;      // distinct ids (as the reader's id map would hold)
  std::uint64_t compressed = 0;   // of which compressed
  std::uint64_t regions = 0;      // Region records that decoded
  std::uint64_t owned_bytes = 0;  // bytes that chains hold, whole blocks counted
  std::uint64_t free_blocks = 0;  // blocks of the free list, as far as it was followed
  std::uint64_t free_bytes = 0;   // the bytes they hold
  // Bytes past the first 400 (and before a tail) that neither a chain nor the free list holds:
  // space lost to damage or to chains the writer could not free.
  std::uint64_t unowned_bytes = 0;
  // Bytes past file_size that nothing holds (a note): an interrupted edit's, for the next to reuse.
  std::uint64_t tail_bytes = 0;
  // Ordered by kind (declaration order), then subject (header, nodes by offset, files by id).
  std::vector<Problem> problems;
  // Counted apart and never a reason to fail: ordered by kind, then subject, as problems are.
  std::vector<Note> notes;

  bool ok() const noexcept { return problems.empty(); }
  bool operator==(const Report&) const = default;
};

struct CheckOptions {
  // Threads that walk the files. 0 chooses: one per processor the process may run on
  // (usable_processors), up to 8, where each gets at least a few MiB of the archive, else one.
  // The report is the same for any number.
  unsigned threads = 0;
};

// Checks the archive. Never fails: whatever cannot be read is a problem in the report.
Report check_archive(const DatDatabase& database, const CheckOptions& options = {});

// The directory's entries as the checker's walk finds them (pass 2): it goes on past damage the
// reader stops at (a node reached twice is read once; a node whose chain cannot be read, meets
// another chain, or lists more than 61 entries is skipped with its subtree). Per id, the entry
// the reader's id map would keep (the one read last), in id order.
std::vector<DatFileEntry> directory_entries(const DatDatabase& database);

// The same walk with what it had to skip: the directory problems of pass 2 (nodes not read, ids
// listed twice). A skipped node hides its entries and subtree, so a salvage that finds any of
// these cannot claim to have kept everything.
struct DirectoryWalk {
  std::vector<DatFileEntry> entries;
  std::vector<Problem> problems;
};
DirectoryWalk walk_directory(const DatDatabase& database);

// The ownership record. Claims are byte ranges of the archive; a claim that meets a byte already
// held claims nothing and reports where. Ranges that start on the block grid (offset congruent to
// `grid` modulo `block_size`) are held in a bitmap of whole blocks; other ranges in a sorted map,
// which gives way to a bitmap of single bytes once it would take more memory than that bitmap.
// Block sizes under 64 use the byte bitmap from the start.
class BlockOwnership {
 public:
  BlockOwnership(std::uint64_t archive_size, std::uint32_t block_size, std::uint32_t grid);

  struct Claim {
    std::optional<std::uint64_t> conflict;  // first byte of the range already held
    // What the claim holds (or would have held): the range widened to whole blocks on the grid,
    // cut at the end of the archive. Empty for a range entirely past the end.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };
  Claim claim(std::uint64_t start, std::uint64_t length) {
    // The common case inline: a block on a power-of-two grid, within one unit, nothing off it.
    if (shift_ > 0 && ranges_.empty() && start >= grid_ && length <= unit_ &&
        start + unit_ <= size_) {
      const std::uint64_t from = start - grid_;
      if ((from & (unit_ - 1)) == 0) {
        const std::uint64_t unit = from >> shift_;
        std::uint64_t& word = bits_[unit / 64];
        const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
        if ((word & bit) != 0) return Claim{start, start, start + unit_};
        word |= bit;
        owned_ += unit_;
        return Claim{std::nullopt, start, start + unit_};
      }
    }
    return claim_range(start, length);
  }

  // The first byte of [begin, end) that a claim holds (rounded to whole units on the grid).
  std::optional<std::uint64_t> first_held(std::uint64_t begin, std::uint64_t end) const;

  // Takes over every byte `other` holds. Only records over the same archive and grid that hold
  // whole blocks on the grid alone, and share no byte, can be merged: false otherwise, with this
  // record unchanged.
  bool absorb(const BlockOwnership& other);

  // Whether a claim at `start` is recorded as whole units (on the grid, or byte by byte): then
  // claims of consecutive blocks from there hold exactly what one claim of their extent holds.
  bool on_grid(std::uint64_t start) const { return aligned(start); }

  std::uint64_t owned_bytes() const noexcept { return owned_; }
  // Whether some range off the grid is held (in the range map, or as bytes).
  bool off_grid() const noexcept { return !ranges_.empty() || unit_ == 1; }
  bool bytewise() const noexcept { return unit_ == 1; }
  // Bytes of memory the record uses (the bitmap and the range map's nodes, roughly).
  std::uint64_t memory_bytes() const noexcept;

 private:
  Claim claim_range(std::uint64_t start, std::uint64_t length);
  struct Footprint {
    std::uint64_t begin, end;
  };
  Footprint footprint(std::uint64_t start, std::uint64_t length) const;
  bool aligned(std::uint64_t start) const;
  // Whole units in `bytes` (a shift for the usual power-of-two block sizes).
  std::uint64_t units_in(std::uint64_t bytes) const {
    return shift_ >= 0 ? bytes >> shift_ : bytes / unit_;
  }
  std::optional<std::uint64_t> first_held_unit(std::uint64_t begin, std::uint64_t end) const;
  std::optional<std::uint64_t> first_held_range(std::uint64_t begin, std::uint64_t end) const;
  void set_units(std::uint64_t begin, std::uint64_t end);
  void switch_to_bytes();

  std::uint64_t size_;
  std::uint64_t unit_;  // bytes per bit: the block size, or 1
  int shift_;           // log2 of unit_ when it is a power of two, else -1
  std::uint64_t grid_;  // offset of unit 0
  std::vector<std::uint64_t> bits_;
  std::map<std::uint64_t, std::uint64_t> ranges_;  // begin -> end, off the grid
  std::uint64_t max_ranges_;
  std::uint64_t owned_ = 0;
};

}  // namespace tarnwick_dat::check
