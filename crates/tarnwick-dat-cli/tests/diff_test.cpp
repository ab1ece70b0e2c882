// `tarnwick-dat diff` on pairs of builder-made archives. Each pair says what was done to the new
// side, and the expected differences follow from that, not from a run of the tool.
#include "diff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <tarnwick_dat/lrs.hpp>

#include "fixtures.hpp"
#include "tool_run.hpp"

namespace tarnwick_dat::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::run_tool;
using testing::TempDir;
using testing::ToolRun;

namespace rg = file_type::region;

// ---- archives ---------------------------------------------------------------------------------

enum class Form {
  Plain,        // stored as is
  Lrs,          // the builder's compressor
  LrsLiterals,  // a different, valid LRS stream of the same content: literals only
};

// The kinds act at different stages of build: LongStream edits the stream before it is written,
// Revisit and PastEnd patch block links in the written chain, and ShortStream changes nothing but
// the directory entry.
enum class Damage {
  None,
  Revisit,      // the second block leads back to the first (content of three blocks or more)
  PastEnd,      // the first block leads outside the file
  ShortStream,  // compressed; half of the stream is cut off
  LongStream,   // compressed; the size word announces less than the stream holds (read whole:
                // the content is the bytes announced, and the rest of the stream is ignored)
};

// The tables below fill this by position, as in {id, content, form}, so the order of the members
// matters.
struct TestFile {
  std::uint32_t id = 0;
  Bytes content;
  Form form = Form::Plain;
  Damage damage = Damage::None;
  std::uint32_t timestamp = 0;
  bool listed = true;  // false: stored, but not in the directory
};

// Each file's chain starts at its own fixed slot (after the lead blocks, in
// list order, slot_blocks each), so a file moves only when the block size or the lead changes.
struct ArchivePlan {
  // Stays the first member, so that ArchivePlan{base_files()} sets the files and leaves the rest
  // at their defaults.
  std::vector<TestFile> files;
  std::uint32_t block_size = 256;
  std::uint32_t lead_blocks = 0;
  // With the defaults a slot spans 64 * 256 = 16384 bytes. The space a file leaves free is
  // padding, so its content can grow or shrink without moving its neighbours.
  std::uint32_t slot_blocks = 64;
  std::function<void(DatHeader&)> header = {};  // changes the header last
};

// Writes a size word, then a zero flag byte before each group of up to eight content bytes.
// Nothing is saved: 10 bytes become 4 + 10 + 2 = 16. For the same content this gives stored bytes
// unlike the compressor's, which is what the "recompressed" cases need.
Bytes literal_lrs(ByteView content) {
  Bytes out;
  builder::put_u32(out, static_cast<std::uint32_t>(content.size()));
  for (std::size_t i = 0; i < content.size(); i += 8) {
    out.push_back(0x00);
    // The last group may hold fewer than eight bytes; it still has its own flag byte.
    for (std::size_t k = i; k < std::min(content.size(), i + 8); ++k) out.push_back(content[k]);
  }
  return out;
}

// Lays out the file chains first, then the directory, then the header, since each step needs
// offsets from the one before. Damage is applied on the way, so a damaged archive has the same
// layout as a sound one built from the same plan.
Bytes build(const ArchivePlan& plan) {
  builder::RawArchive raw(plan.block_size);
  // Widened to 64 bits before multiplying. Three lead blocks of 512 bytes move the first slot by
  // 1536 bytes.
  const std::uint64_t first = raw.size() + std::uint64_t{plan.lead_blocks} * plan.block_size;
  // The first four bytes of a block hold the link to the next one, so a 256-byte block carries 252
  // bytes of content.
  const std::uint32_t payload = plan.block_size - 4;
  std::vector<DatFileEntry> entries;
  for (std::size_t slot = 0; slot < plan.files.size(); ++slot) {
    const TestFile& file = plan.files[slot];
    const std::uint64_t start = first + slot * plan.slot_blocks * plan.block_size;
    // Does not stop the build: a file that is too long for its slot fails the test, and the next
    // chain then starts late, directly after it.
    EXPECT_LE(raw.size(), start) << "file " << slot << " overflows its slot";
    // Zeros fill the gap up to the slot, so that the chain written next starts exactly there.
    if (raw.size() < start) raw.append_raw(Bytes(start - raw.size(), 0));
    Bytes stored = file.content;
    if (file.form == Form::Lrs) stored = utils::compress_lrs(file.content);
    if (file.form == Form::LrsLiterals) stored = literal_lrs(file.content);
    DatFileEntry entry;
    entry.id = file.id;
    // Flag 1 marks a compressed file, whichever of the two LRS forms it has.
    entry.bit_flags = file.form == Form::Plain ? 0 : 1;
    entry.timestamp = file.timestamp;
    // The stored length, so for a compressed file it counts the stream with its size word, not the
    // content.
    entry.size = static_cast<std::uint32_t>(stored.size());
    // Has to come before write_chain, which takes the bytes as they are now. A stream of 4000
    // stored bytes announces 1000 bytes of content, while entry.size still covers the whole
    // stream.
    if (file.damage == Damage::LongStream) builder::store_u32(stored, 0, entry.size / 4);
    entry.offset = raw.write_chain(stored);
    switch (file.damage) {
      case Damage::None:
      case Damage::LongStream:
        break;
      case Damage::Revisit:
        // The patched link is the second block's, and a reader follows it only when a third block
        // is due. At 256 bytes per block that takes more than 2 * 252 = 504 stored bytes.
        EXPECT_GT(stored.size(), 2 * payload);
        // The second block lies directly behind the first, so its link word is one block size
        // further on.
        raw.patch_u32(entry.offset + plan.block_size, entry.offset);
        break;
      case Damage::PastEnd:
        // Overwrites the first block's link. The file has to need a second block for the link to
        // matter; kPlain does, with 300 bytes against a payload of 252.
        raw.patch_u32(entry.offset, 0x7FFFFF00);
        break;
      case Damage::ShortStream:
        // The chain stays whole and the entry announces half of it. On a plain file this would
        // merely be shorter content, hence the compressed form.
        entry.size /= 2;
        break;
    }
    // An unlisted file has already taken its slot, so leaving it out does not move the files after
    // it.
    if (file.listed) entries.push_back(entry);
  }
  builder::ArchiveOptions options;
  options.block_size = plan.block_size;
  // Kept small so that even the six base files do not fit into one node and the directory has to
  // branch.
  options.max_entries_per_node = 3;
  const std::uint32_t root = builder::write_directory(raw, entries, options);
  raw.header().block_size = plan.block_size;
  raw.header().root_offset = root;
  // Taken after the directory is written, because that adds to the archive too.
  raw.header().file_size = static_cast<std::uint32_t>(raw.size());
  // Runs after the fields above are set, so a plan can override any of them.
  if (plan.header) plan.header(raw.header());
  return raw.finish();
}

// ---- contents ---------------------------------------------------------------------------------

Bytes pattern(std::size_t size, std::uint32_t seed) {
  // Depends on nothing but size and seed, so both sides get equal bytes from equal arguments. The
  // sum is cut to its low byte: at i = 8 with seed 1, (1048 ^ 1) + 7 = 1056 gives 32.
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(((i * 131) ^ (i >> 3)) + seed * 7);
  return out;
}

// Line numbers repeat after 13 lines, which gives the compressor something to find. A longer text
// starts with the shorter one: text(41, w) is text(40, w) plus one more line, numbered 1.
Bytes text(std::size_t lines, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i)
    out += std::string(word) + " line " + std::to_string(i % 13) + "\n";
  return testing::text_bytes(out);
}

// The generator has a fixed seed, so every call returns the same Region. The tests depend on this:
// they encode the two sides separately and take expected values from yet another call.
rg::Region base_region() {
  std::mt19937_64 rng(21);
  builder::RandomRegionOptions options;
  options.all_parts = true;
  options.max_texture_entries = 6;
  rg::Region region = builder::random_region(rng, options);
  region.name = "Old Moor";
  // Four entries, whatever the generator made, so that indexes 0 to 3 exist for the tests that
  // change or name them.
  region.terrain_desc.texture_set.terrain_textures.resize(4);
  // One float and one double NaN sit on both sides of each pair. A comparison by value would
  // report them every time, because NaN is not equal to itself.
  region.parameters.param_3 = std::numeric_limits<float>::quiet_NaN();
  region.sky_desc->real_1 = std::numeric_limits<double>::quiet_NaN();
  // Positive zero, so that a case can set -0.0 and differ in the sign bit alone.
  region.parameters.param_6 = 0.0f;
  return region;
}

// Starts from a fresh base Region on each call, so changes do not add up between calls. Without a
// change it gives the content of kRegion and kRegionLrs.
Bytes region_bytes(const std::function<void(rg::Region&)>& change = {}) {
  rg::Region region = base_region();
  if (change) change(region);
  return builder::encode_region(region);
}

// The old side of most pairs: several types, plain and compressed, a Region of each form.
constexpr std::uint32_t kPlain = 0x06000001;
// The top byte of an id is the file type that --type and the per-type counts go by; this one is of
// type 0x06.
constexpr std::uint32_t kCompressed = 0x06000002;
constexpr std::uint32_t kLarge = 0x0A000001;  // several blocks
// Has no content but still has a place in the archive, so it too can be reported as moved.
constexpr std::uint32_t kEmpty = 0x0E000001;
constexpr std::uint32_t kRegion = 0x13000001;
constexpr std::uint32_t kRegionLrs = 0x13000002;

// The order here decides the slots. Tests append new files at the end, which leaves the offsets of
// these six as they are.
std::vector<TestFile> base_files() {
  return {
      {kPlain, pattern(300, 1)},  {kCompressed, text(40, "moor"), Form::Lrs},
      {kLarge, pattern(2000, 2)}, {kEmpty, {}},
      {kRegion, region_bytes()},  {kRegionLrs, region_bytes(), Form::Lrs},
  };
}

// The reference points into the vector and is invalid after a push_back, so tests look the file up
// again for each edit. An unknown id throws, which keeps a mistyped one from going unnoticed.
TestFile& find(std::vector<TestFile>& files, std::uint32_t id) {
  for (TestFile& file : files)
    if (file.id == id) return file;
  throw std::out_of_range("no such test file");
}

// The in-process result with `threads` threads, as JSON.
Json diff_with_threads(const std::string& old_path, const std::string& new_path, unsigned threads) {
  auto old_db = DatDatabase::open(old_path);
  auto new_db = DatDatabase::open(new_path);
  // The result is a JSON value in this case too, so the caller's comparison fails with a readable
  // text.
  if (!old_db || !new_db) return Json("cannot open");
  DiffOptions options;
  options.threads = threads;
  return to_json(diff_archives(*old_db, *new_db, options));
}

struct Pair {
  // Declared before the paths, because members are initialised in order and both paths are made
  // from it.
  TempDir dir;
  std::string old_path = (dir / "old.dat").string();
  std::string new_path = (dir / "new.dat").string();

  Pair(const ArchivePlan& old_plan, const ArchivePlan& new_plan) {
    EXPECT_TRUE(builder::write_bytes(old_path, build(old_plan)));
    EXPECT_TRUE(builder::write_bytes(new_path, build(new_plan)));
  }
  // Runs the tool itself, with the extra options after the two archives. Tests that need typed
  // results open the paths and call diff_archives instead.
  ToolRun diff(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"diff", old_path, new_path};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
  }
  // Threads that split the files among them find exactly what one thread finds.
  void expect_same_with_threads() const {
    const Json one = diff_with_threads(old_path, new_path, 1);
    for (const unsigned threads : {2u, 3u})
      EXPECT_EQ(diff_with_threads(old_path, new_path, threads), one) << threads << " threads";
  }
};

// ---- the table --------------------------------------------------------------------------------

struct Expected {
  std::uint32_t id;
  std::string change;
  // Filled in for "stored_differently" alone. The test reads a missing key in the JSON as an empty
  // list, so the other changes can leave this out.
  std::vector<std::string> stored_reasons = {};
};

struct Case {
  std::string name;
  // Gets two equal plans and edits them; what it does not touch must not show up in the report.
  std::function<void(ArchivePlan& old_side, ArchivePlan& new_side)> make;
  // The tool's exit status: 0 for the same content, 1 for differences, 6 when a file could not be
  // read, even if there are differences as well.
  int status;
  // In ascending id order, as the tool reports them, not in the order the files were added.
  std::vector<Expected> files;
  std::vector<std::pair<std::uint32_t, std::string>> problems = {};
  // Changed Regions: id -> the field paths expected to differ, in record order.
  std::map<std::uint32_t, std::vector<std::string>> fields = {};
};

std::vector<Case> cases() {
  const rg::Region base = base_region();
  // Used to name the index one past the last entry, where a case appends a texture.
  const std::size_t textures = base.terrain_desc.texture_set.terrain_textures.size();
  const std::string tex = "terrain_desc.texture_set.terrain_textures";
  return {
      {"identical", [](ArchivePlan&, ArchivePlan&) {}, 0, {}},
      {"block size and placement differ, content the same",
       [](ArchivePlan&, ArchivePlan& n) {
         // Either change alone would move files. Even the first slot shifts, by 3 * 512 = 1536
         // bytes, so all six files are listed, yet the status stays 0.
         n.block_size = 512;
         n.lead_blocks = 3;
       },
       0,
       {{kPlain, "stored_differently", {"moved"}},
        {kCompressed, "stored_differently", {"moved"}},
        {kLarge, "stored_differently", {"moved"}},
        {kEmpty, "stored_differently", {"moved"}},
        {kRegion, "stored_differently", {"moved"}},
        {kRegionLrs, "stored_differently", {"moved"}}}},
      {"recompressed, stored plainly, compressed anew, entry words changed",
       [](ArchivePlan&, ArchivePlan& n) {
         // None of these edits touches the decoded content or the slots, so "moved" is not among
         // the reasons. Going from plain to compressed, or back, counts as "recompressed" just
         // like a different stream does.
         find(n.files, kCompressed).form = Form::LrsLiterals;
         find(n.files, kRegionLrs).form = Form::Plain;
         find(n.files, kLarge).form = Form::Lrs;
         find(n.files, kPlain).timestamp = 99;
       },
       0,
       {{kPlain, "stored_differently", {"entry_words"}},
        {kCompressed, "stored_differently", {"recompressed"}},
        {kLarge, "stored_differently", {"recompressed"}},
        {kRegionLrs, "stored_differently", {"recompressed"}}}},
      {"added, removed and changed files of several types",
       [](ArchivePlan&, ArchivePlan& n) {
         // Keeps its slot and loses its directory entry, so it is removed without moving the files
         // behind it.
         find(n.files, kEmpty).listed = false;
         // Inverts one byte, so the sizes agree and only a look at the content can find the
         // change.
         find(n.files, kPlain).content[17] ^= 0xFF;              // same size
         find(n.files, kCompressed).content = text(41, "moor");  // compressed, grows
         find(n.files, kLarge).content.resize(1500);             // shrinks
         n.files.push_back({0x01000005, pattern(10, 3)});
         n.files.push_back({0x0D000001, text(3, "tarn"), Form::Lrs});
         // Has the same content as kRegion under a new id. Files are matched by id, so it counts
         // as added.
         n.files.push_back({0x13000003, region_bytes()});
       },
       1,
       {{0x01000005, "added"},
        {kPlain, "changed"},
        {kCompressed, "changed"},
        {kLarge, "changed"},
        {0x0D000001, "added"},
        {kEmpty, "removed"},
        {0x13000003, "added"}}},
      {"Regions: name, parameters and texture entries; NaN on both sides",
       [](ArchivePlan&, ArchivePlan& n) {
         find(n.files, kRegion).content = region_bytes([](rg::Region& r) {
           r.name = "New Moor";
           r.parameters.param_1 += 1;
           r.parameters.param_6 = -0.0f;  // differs from 0.0 in its bits
           r.terrain_desc.texture_set.terrain_textures[2].terrain_tex.max_vertex_hue += 5;
         });
         find(n.files, kRegionLrs).content = region_bytes([](rg::Region& r) {
           auto& list = r.terrain_desc.texture_set.terrain_textures;
           // Copied before the first entry is changed below. The extra entry is reported as one
           // difference at index 4, not field by field.
           list.push_back(list.front());
           list[0].terrain_type += 1;
         });
       },
       1,
       {{kRegion, "changed"}, {kRegionLrs, "changed"}},
       {},
       {{kRegion,
         {"name", "parameters.param_1", "parameters.param_6",
          tex + "[2].terrain_tex.max_vertex_hue"}},
        {kRegionLrs, {tex + "[0].terrain_type", tex + "[" + std::to_string(textures) + "]"}}}},
      {"Region whose only change is a NaN payload",
       [](ArchivePlan&, ArchivePlan& n) {
         // The bytes differ, so the file is changed, but both values are written as the same NaN
         // in JSON. The list of fields is therefore expected to be there and to be empty.
         find(n.files, kRegion).content = region_bytes(
             [](rg::Region& r) { r.parameters.param_3 = std::bit_cast<float>(0x7FC00123u); });
       },
       1,
       {{kRegion, "changed"}},
       {},
       {{kRegion, {}}}},
      {"new side damaged; the rest is still compared",
       [](ArchivePlan&, ArchivePlan& n) {
         // The three files that cannot be read are reported as problems and not as changes, while
         // the added file and both Regions are still listed. The problems take precedence in the
         // status: 6, not 1.
         find(n.files, kLarge).damage = Damage::Revisit;
         find(n.files, kPlain).damage = Damage::PastEnd;
         find(n.files, kCompressed).damage = Damage::ShortStream;
         find(n.files, kRegionLrs).damage = Damage::LongStream;
         find(n.files, kRegion).content = region_bytes([](rg::Region& r) { r.name = "Fen"; });
         n.files.push_back({0x01000009, pattern(10, 4)});
       },
       6,
       {{0x01000009, "added"}, {kRegion, "changed"}, {kRegionLrs, "changed"}},
       {{kPlain, "new"}, {kCompressed, "new"}, {kLarge, "new"}},
       // The shortened Region reads whole and no longer decodes: no fields, a decode error.
       {{kRegion, {"name"}}, {kRegionLrs, {}}}},
      {"old side damaged where the stored bytes are the same",
       [](ArchivePlan& o, ArchivePlan& n) {
         // Equal stored bytes must not pass for equal content: kLarge is broken in the same way on
         // both sides and is reported twice, old side first. kPlain is sound on the new side, so
         // it has one problem and no change.
         find(o.files, kLarge).damage = Damage::Revisit;
         find(n.files, kLarge).damage = Damage::Revisit;
         find(o.files, kPlain).damage = Damage::PastEnd;
       },
       6,
       {},
       {{kPlain, "old"}, {kLarge, "old"}, {kLarge, "new"}}},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DiffPairs : public ::testing::TestWithParam<Case> {};

// Checks one run with --json against the case, then holds the same pair against three other views:
// the in-process result with several threads, the message `cat` gives for each problem, and the
// text form.
TEST_P(DiffPairs, ReportsWhatTheNewSideWasMadeWith) {
  const Case& c = GetParam();
  ArchivePlan old_plan{base_files()};
  ArchivePlan new_plan{base_files()};
  c.make(old_plan, new_plan);
  Pair pair(old_plan, new_plan);

  const ToolRun run = pair.diff({"--json"});
  // Stops here on a wrong status, since the output may then not be JSON at all. Both streams are
  // shown to tell why.
  ASSERT_EQ(run.status, c.status) << run.err << run.out;
  pair.expect_same_with_threads();
  const Json document = Json::parse(run.out);
  EXPECT_EQ(document["schema_version"], kSchemaVersion);
  // A pair with unreadable files is not called the same, even when no difference was found.
  EXPECT_EQ(document["same"], c.status == 0);

  std::vector<std::tuple<std::uint32_t, std::string, std::vector<std::string>>> got, want;
  for (const Json& file : document["files"])
    got.emplace_back(file["id"].get<std::uint32_t>(), file["change"].get<std::string>(),
                     file.value("stored_reasons", std::vector<std::string>{}));
  for (const Expected& e : c.files) want.emplace_back(e.id, e.change, e.stored_reasons);
  // Compares whole lists, so a file too many or in the wrong order fails as well.
  EXPECT_EQ(got, want);

  std::vector<std::pair<std::uint32_t, std::string>> problems;
  for (const Json& problem : document["problems"]) {
    const auto id = problem["id"].get<std::uint32_t>();
    const auto side = problem["side"].get<std::string>();
    problems.emplace_back(id, side);
    // Damage in the words `cat` gives it.
    const ToolRun cat =
        run_tool({"-a", side == "old" ? pair.old_path : pair.new_path, "cat", hex_id(id)});
    EXPECT_EQ(cat.status, 6);
    EXPECT_EQ(cat.err,
              "tarnwick-dat: " + hex_id(id) + ": " + problem["message"].get<std::string>() + "\n");
  }
  EXPECT_EQ(problems, c.problems);

  for (const Json& file : document["files"]) {
    const auto expected = c.fields.find(file["id"].get<std::uint32_t>());
    // A file the case does not name under fields must lack the key altogether, which is not the
    // same as having an empty list.
    if (expected == c.fields.end()) {
      EXPECT_FALSE(file.contains("fields")) << file.dump();
      continue;
    }
    std::vector<std::string> paths;
    for (const Json& field : file["fields"]) paths.push_back(field["path"].get<std::string>());
    EXPECT_EQ(paths, expected->second) << file.dump();
  }

  // The text form agrees on the status and carries one line per listed file.
  const ToolRun text = pair.diff();
  EXPECT_EQ(text.status, c.status);
  for (const Expected& e : c.files) {
    // The text form leaves these out unless -v is given. The skip also protects the padding below:
    // 9 minus the 18 letters of this word would wrap around to a huge count. For "added" it gives
    // four spaces, for "changed" two.
    if (e.change == "stored_differently") continue;
    EXPECT_THAT(text.out,
                HasSubstr(e.change + std::string(9 - e.change.size(), ' ') + hex_id(e.id)));
  }
  if (c.status == 6) {
    EXPECT_THAT(text.err, HasSubstr("could not be read"));
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, DiffPairs, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest does not accept spaces or punctuation in a test name, so
                           // they are dropped. Case names must stay distinct without them.
                           std::string name;
                           // std::isalnum is undefined for negative values, hence the cast to
                           // unsigned char.
                           for (char ch : info.param.name)
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// ---- values, text, options --------------------------------------------------------------------

TEST(DiffTest, RegionFieldValuesAndSizes) {
  ArchivePlan old_plan{base_files()};
  ArchivePlan new_plan{base_files()};
  const rg::Region base = base_region();
  // Four edits, one per expected field. Removing the part and clearing its bit in the mask are
  // separate differences, sky_desc and parts_mask.
  find(new_plan.files, kRegion).content = region_bytes([](rg::Region& r) {
    r.name = "New Moor";
    r.terrain_desc.texture_set.terrain_textures[3].terrain_tex.max_vertex_hue = 360;
    r.sky_desc.reset();
    r.parts_mask &= ~0x10u;
  });
  Pair pair(old_plan, new_plan);
  auto old_db = DatDatabase::open(pair.old_path);
  auto new_db = DatDatabase::open(pair.new_path);
  // Both results are dereferenced next, so the test cannot go on without them.
  ASSERT_TRUE(old_db && new_db);
  const DiffResult result = diff_archives(*old_db, *new_db);
  ASSERT_EQ(result.files.size(), 1u);
  const FileDifference& file = result.files[0];
  EXPECT_EQ(file.old_size, find(old_plan.files, kRegion).content.size());
  EXPECT_EQ(file.new_size, find(new_plan.files, kRegion).content.size());
  ASSERT_EQ(file.fields.size(), 4u);
  EXPECT_EQ(file.fields[0].path, "name");
  EXPECT_EQ(file.fields[0].old_value, Json("Old Moor"));
  EXPECT_EQ(file.fields[0].new_value, Json("New Moor"));
  EXPECT_EQ(file.fields[1].path, "parts_mask");
  EXPECT_EQ(file.fields[2].path, "sky_desc");
  // A part that is gone is null in the JSON value and "absent" in the text below.
  EXPECT_EQ(file.fields[2].new_value, Json(nullptr));
  EXPECT_EQ(file.fields[3].path,
            "terrain_desc.texture_set.terrain_textures[3].terrain_tex.max_vertex_hue");
  EXPECT_EQ(file.fields[3].old_value,
            Json(base.terrain_desc.texture_set.terrain_textures[3].terrain_tex.max_vertex_hue));
  EXPECT_EQ(file.fields[3].new_value, Json(360));

  const DiffCounts totals = result.totals();
  // The third number counts changed files and the fourth unchanged ones: one Region out of six
  // files differs. For type 0x13 the other Region is the one unchanged.
  EXPECT_EQ(totals, (DiffCounts{0, 0, 1, 5, 0, 0}));
  EXPECT_EQ(result.per_type.at(0x13), (DiffCounts{0, 0, 1, 1, 0, 0}));

  const std::string text = render_text(result);
  EXPECT_THAT(text, HasSubstr("  name: \"Old Moor\" -> \"New Moor\"\n"));
  EXPECT_THAT(text, HasSubstr("  sky_desc: {"));
  EXPECT_THAT(text, HasSubstr("... -> absent\n"));
}

// The limit belongs to the text form: 20 lines, then one that counts the remaining 256 - 20 = 236.
// The JSON lists all 256.
TEST(DiffTest, TextShowsTwentyFieldLinesPerRegionThenACount) {
  ArchivePlan old_plan{base_files()};
  ArchivePlan new_plan{base_files()};
  find(new_plan.files, kRegion).content = region_bytes([](rg::Region& r) {
    for (auto& word : r.parameters.param_table) word ^= 1;  // 256 differences
  });
  Pair pair(old_plan, new_plan);
  const ToolRun run = pair.diff();
  EXPECT_EQ(run.status, 1);
  std::istringstream lines(run.out);
  // Field lines are indented by two spaces and file lines are not, which is how they are told
  // apart here.
  std::vector<std::string> field_lines;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("  ")) field_lines.push_back(line);
  ASSERT_EQ(field_lines.size(), 21u) << run.out;
  EXPECT_THAT(field_lines[0], ::testing::StartsWith("  parameters.param_table[0]: "));
  EXPECT_EQ(field_lines[20], "  ... 236 more field differences");

  const Json document = Json::parse(pair.diff({"--json"}).out);
  EXPECT_EQ(document["files"][0]["fields"].size(), 256u);
}

TEST(DiffTest, StatQuietVerboseAndFilters) {
  ArchivePlan old_plan{base_files()};
  ArchivePlan new_plan{base_files()};
  find(new_plan.files, kPlain).content[0] ^= 1;
  // Same content in another stream: this counts as unchanged in the table and shows up as a
  // "stored" line with -v.
  find(new_plan.files, kCompressed).form = Form::LrsLiterals;
  new_plan.files.push_back({0x13000007, region_bytes()});
  Pair pair(old_plan, new_plan);

  const ToolRun stat = pair.diff({"--stat"});
  EXPECT_EQ(stat.status, 1);
  EXPECT_EQ(stat.out,
            "type       added   removed   changed  unchanged  problems\n"
            "0x06           0         0         1          1         0\n"
            "0x0a           0         0         0          1         0\n"
            "0x0e           0         0         0          1         0\n"
            "0x13           1         0         0          2         0\n"
            "total          1         0         1          5         0\n");

  const ToolRun quiet = pair.diff({"-q"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");

  const ToolRun plain = pair.diff();
  EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("stored   ")));
  const ToolRun verbose = pair.diff({"-v"});
  EXPECT_THAT(verbose.out, HasSubstr("stored   " + hex_id(kCompressed) + "  "));
  EXPECT_THAT(verbose.out, HasSubstr("same content: recompressed"));

  // Only the Regions: the added one is the one difference.
  const ToolRun regions = pair.diff({"--type", "0x13", "--json"});
  EXPECT_EQ(regions.status, 1);
  const Json document = Json::parse(regions.out);
  ASSERT_EQ(document["files"].size(), 1u);
  EXPECT_EQ(document["files"][0]["id"], 0x13000007u);
  EXPECT_EQ(document["files"][0]["new_size"], find(new_plan.files, 0x13000007).content.size());
  // An added file has no old side, and its size there is null rather than 0.
  EXPECT_TRUE(document["files"][0]["old_size"].is_null());

  // A range that leaves out the changed and added files: the same.
  EXPECT_EQ(pair.diff({"--range", "0x0A000000-0x0EFFFFFF"}).status, 0);
}

// Enough files for the comparison to split the work; differences in both halves, and one file
// whose chain was moved backward, out of the order the windows read in.
TEST(DiffTest, ManyFilesSplitAcrossWorkers) {
  ArchivePlan old_plan, new_plan;
  // Two 256-byte blocks hold 504 bytes of content, enough for the longest file here, 399 bytes.
  // Small slots keep the archive of 1200 files small.
  old_plan.slot_blocks = new_plan.slot_blocks = 2;
  for (std::uint32_t i = 0; i < 1200; ++i)
    old_plan.files.push_back({0x06000000 + i, pattern(100 + i % 300, i)});
  new_plan.files = old_plan.files;
  find(new_plan.files, 0x06000010).content[5] ^= 1;
  find(new_plan.files, 0x06000400).content.push_back(7);
  find(new_plan.files, 0x06000003).listed = false;
  // Has the lowest id but the last slot: first in the report, without moving any other file.
  new_plan.files.push_back({0x05000001, pattern(40, 9)});
  // Position i holds id 0x06000000 + i, so these are 0x06000014 and 0x060003E8. Each keeps its
  // content and changes its offset.
  std::swap(new_plan.files[20], new_plan.files[1000]);  // both move; 0x06000014 goes back
  Pair pair(old_plan, new_plan);

  const Json document = Json::parse(pair.diff({"--json"}).out);
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const Json& file : document["files"])
    got.emplace_back(file["id"].get<std::uint32_t>(), file["change"].get<std::string>());
  EXPECT_THAT(got, ElementsAre(std::pair{0x05000001u, std::string("added")},
                               std::pair{0x06000003u, std::string("removed")},
                               std::pair{0x06000010u, std::string("changed")},
                               std::pair{0x06000014u, std::string("stored_differently")},
                               std::pair{0x060003E8u, std::string("stored_differently")},
                               std::pair{0x06000400u, std::string("changed")}));
  // One of the 1200 files was removed, which leaves 1199 in both. The two swapped files count as
  // unchanged, so 1197 remain.
  EXPECT_EQ(document["counts"]["unchanged"], 1199 - 2);  // in both, less the changed
  pair.expect_same_with_threads();
}

// A selection restricts the comparison to files (the header is compared only without one), and
// one that matches no file of either side is status 5, as in `ls`.
TEST(DiffTest, HeaderChangesAndSelectionsDecideTheStatus) {
  struct HeaderCase {
    std::string name;
    std::function<void(ArchivePlan&)> make;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> header_fields;  // in the JSON, in header order
    std::string text_line;                   // a line of the text form, when given
  };
  // Changes to fields such as the magic or the game version make the status 1. Fields that follow
  // from the layout are listed but leave it at 0.
  const HeaderCase cases[] = {
      {"game version",
       [](ArchivePlan& n) { n.header = [](DatHeader& h) { h.game_version = 7; }; },
       {},
       1,
       {"game_version"},
       "header   game_version: 0 -> 7"},
      {"magic and version string",
       [](ArchivePlan& n) {
         n.header = [](DatHeader& h) {
           h.magic = 0x5442;
           h.version_string.assign(16, 0);
           h.version_string[3] = 'x';
         };
       },
       {},
       1,
       {"magic", "version_string"},
       "header   magic: 0x00000000 -> 0x00005442"},
      // Written anew with another block size: only layout fields differ, listed with -v.
      {"layout only",
       [](ArchivePlan& n) { n.block_size = 512; },
       {"-v"},
       0,
       {"block_size", "file_size", "root_offset"},
       "stored   header  block_size: 256 -> 512"},
      {"header left out with a selection",
       [](ArchivePlan& n) { n.header = [](DatHeader& h) { h.game_version = 7; }; },
       {"--type", "13"},
       0,
       {},
       ""},
      {"type that matches nothing", [](ArchivePlan&) {}, {"--type", "77"}, 5, {}, ""},
      {"range that matches nothing", [](ArchivePlan&) {}, {"--range", "0x20000000-"}, 5, {}, ""},
      {"type on the new side only",
       [](ArchivePlan& n) {
         // A selection needs a match on one side only, so this is an added file with status 1 and
         // not status 5. The missing old size is shown as a dash.
         n.files.push_back({0x01000005, pattern(10, 3)});
       },
       {"--type", "01"},
       1,
       {},
       "added    0x01000005  - -> 10"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArchivePlan old_plan{base_files()};
    ArchivePlan new_plan{base_files()};
    c.make(new_plan);
    Pair pair(old_plan, new_plan);
    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    const ToolRun json = pair.diff(json_args);
    ASSERT_EQ(json.status, c.status) << json.err;
    // Nothing was compared, so there is no JSON to parse; the message goes to the error stream.
    if (c.status == 5) {
      EXPECT_THAT(json.err, HasSubstr("no file matches"));
      EXPECT_EQ(json.out, "");
      continue;
    }
    const Json document = Json::parse(json.out);
    EXPECT_EQ(document["same"], c.status == 0);
    std::vector<std::string> fields;
    for (const Json& field : document["header"]) fields.push_back(field["field"]);
    EXPECT_EQ(fields, c.header_fields);
    const ToolRun text = pair.diff(c.args);
    EXPECT_EQ(text.status, c.status);
    if (!c.text_line.empty()) {
      EXPECT_THAT(text.out, HasSubstr(c.text_line + "\n"));
    }
    // The summary mentions the header when a field that counts has changed. Layout fields with
    // status 0 do not qualify, nor does a status of 1 that comes from a file.
    EXPECT_EQ(text.out.find("header changed") != std::string::npos,
              c.status == 1 && !c.header_fields.empty());
  }
}

// -q prints nothing at all, whatever else is asked for: the status tells.
TEST(DiffTest, QuietPrintsNothing) {
  ArchivePlan old_plan{base_files()};
  ArchivePlan new_plan{base_files()};
  // A problem and a difference together, so that there would be something to print on both
  // streams. The status is 6, as it is without -q.
  find(new_plan.files, kPlain).damage = Damage::PastEnd;
  find(new_plan.files, kLarge).content[3] ^= 1;
  Pair pair(old_plan, new_plan);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q"},
                                               {"-q", "--json"},
                                               {"-q", "--stat"},
                                               {"--json", "--stat", "-q", "-v"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun run = pair.diff(args);
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(DiffTest, ArchiveThatCannotBeOpenedIsAnError) {
  ArchivePlan plan{base_files()};
  // Both sides are equal, so a status other than 0 can only come from the arguments.
  Pair pair(plan, plan);
  const ToolRun missing = run_tool({"diff", pair.old_path, (pair.dir / "nope").string()});
  EXPECT_EQ(missing.status, 3);  // a named archive that is missing
  EXPECT_THAT(missing.err, HasSubstr("nope"));
  EXPECT_EQ(run_tool({"diff", pair.old_path}).status, 2);
}

// 0.0 and -0.0 are equal by value and still reported. Lists are compared position by position:
// index 1 changed from 2 to 5 and index 2 is gone. Where null meets an object, the difference is
// reported at "sub" itself, without descending to "x".
TEST(DiffJsonTest, ComparesScalarsByBitsAndListsByIndex) {
  const Json old_value = {{"f", 0.0},          {"nan", "NaN"},   {"inf", "inf"},
                          {"list", {1, 2, 3}}, {"sub", nullptr}, {"s", "a"}};
  const Json new_value = {{"f", -0.0},      {"nan", "NaN"},      {"inf", "-inf"},
                          {"list", {1, 5}}, {"sub", {{"x", 1}}}, {"s", "a"}};
  const auto fields = diff_json(old_value, new_value);
  std::vector<std::string> paths;
  for (const auto& f : fields) paths.push_back(f.path);
  EXPECT_THAT(paths, ElementsAre("f", "inf", "list[1]", "list[2]", "sub"));
  EXPECT_EQ(fields[3].old_value, Json(3));
  // An entry missing on one side has no value at all, which keeps it apart from one that is null.
  EXPECT_FALSE(fields[3].new_value.has_value());
  EXPECT_THAT(diff_json(old_value, old_value), IsEmpty());
}

}  // namespace
}  // namespace tarnwick_dat::cli
