// The bundled sample archive. Every value is drawn from one fixed-seed mt19937_64 (whose output
// the standard fixes) and mapped with integer arithmetic and single, exactly rounded float
// divisions, so the bytes depend neither on the standard library's distributions nor on the
// compiler's floating-point evaluation.
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <tarnwick_dat/builder/sample_archive.hpp>
#include <utility>
#include <vector>

namespace tarnwick_dat::builder {

namespace {

namespace region = file_type::region;
namespace game_time = file_type::game_time;

// Used twice: it seeds the Draw in write_sample_archive and is passed to the writer as
// options.seed. Changing it changes the contents of the archive as a whole, not just one part.
constexpr std::uint64_t kSeed = 0x7461726E7769636Bu;  // "tarnwick"
// Each file adds 7919 seconds per position to this base, so the last of the 2686 files lies about
// 246 days after it, well inside 32 bits.
constexpr std::uint32_t kTimestampBase = 1262304000;  // files dated from 2010 onwards

// The one source of variation for the file contents. Each call advances the shared engine by one
// step, so the order and number of calls are part of the output: adding, dropping or moving a draw
// changes everything generated after it. C++ leaves the operand order of + and of function
// arguments open, so two draws belong in separate statements or in a braced list, which is
// evaluated left to right.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  // A value in [lo, hi]; the modulo bias is irrelevant here and keeps the mapping portable.
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) {
    // The span is computed in 64 bits so that the full range 0 to 0xFFFFFFFF gives 2^32 instead of
    // wrapping to a zero divisor. Callers must keep hi at or above lo; hi one below lo would
    // divide by zero. With lo 8 and hi 14 the remainder is 0 to 6 and the result 8 to 14.
    return lo + static_cast<std::uint32_t>(rng_() % (std::uint64_t{hi} - lo + 1));
  }
  // 0 is never true and 100 always is, but a value is drawn either way, so changing a percentage
  // does not by itself shift the stream at this call.
  bool chance(std::uint32_t percent) { return range(0, 99) < percent; }
  std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }
  // Takes the top eight bits of the 64-bit output, while word() keeps the low 32.
  std::uint8_t byte() { return static_cast<std::uint8_t>(rng_() >> 56); }
  // n / 16 as a float's bits.
  static std::uint32_t sixteenths(std::int32_t n) { return ratio(n, 16); }
  // n / d as a float's bits: one IEEE division of exactly representable operands.
  static std::uint32_t ratio(std::int32_t n, std::int32_t d) {
    // The float is returned as its bit pattern because the fields hold raw words. Sixteenths are
    // exact for the small integers used here: 7680 / 16 is 480.0, stored as 0x43F00000.
    return std::bit_cast<std::uint32_t>(static_cast<float>(n) / static_cast<float>(d));
  }

 private:
  std::mt19937_64 rng_;
};

// --- Invented names ----------------------------------------------------------------------------

constexpr std::string_view kRegionNames[] = {
    "Tarnwick Vale",    "Hollowmere Reach",  "Cindral Wastes",
    "Ashgrove Marches", "Frostvane Heights", "Saltmere Isles",
};

// The position in this list is the terrain type number. make_terrain_tex derives texture ids from
// it, so inserting a name in the middle renumbers the types behind it.
constexpr std::string_view kTerrainNames[] = {
    "Barren Rock",  "Meadow Grass", "Pine Needle",  "Wet Sand",     "Salt Flat",   "Peat Bog",
    "Loose Scree",  "Packed Snow",  "Blue Ice",     "Black Ash",    "Red Clay",    "Chalk Down",
    "Lichen Stone", "Moss Bank",    "Reed Marsh",   "Cobble Road",  "Flagstone",   "Dune Sand",
    "Heather",      "Bracken",      "Mud Flat",     "Shingle",      "Basalt",      "Cinder",
    "Glacier",      "Riverbed",     "Forest Floor", "Tilled Field", "Gravel Path", "Cliff Face",
    "Ember Crust",  "Frost Turf",
};

// Follows the list, now 32 names, so the texture set in make_terrain covers an added terrain
// without further edits.
constexpr auto kTerrainTypeCount = static_cast<std::uint32_t>(std::size(kTerrainNames));

constexpr std::string_view kTimesOfDay[] = {
    "Deepnight", "Greydawn", "Morrowlight", "Forenoon", "Highsun", "Lowsun", "Gloaming", "Starrise",
};

constexpr std::string_view kDayNames[] = {
    "Hearthday", "Millday", "Stoneday", "Tideday", "Emberday", "Restday",
};

constexpr std::string_view kSeasons[] = {"Thaw", "Bloom", "Harvest", "Frost"};

constexpr std::string_view kSkyGroups[] = {"Fair", "Overcast", "Squall", "Haze", "Stormfront"};

constexpr std::string_view kTableWords[] = {
    "lantern", "quill",  "anvil",  "harrow", "kettle", "tallow", "bramble", "cairn",
    "fathom",  "gossip", "hearth", "ledger", "mortar", "pewter", "rampart", "sorrel",
    "thimble", "umber",  "vellum", "wicket", "yarrow", "zephyr", "bellows", "cistern",
};

// --- Regions -----------------------------------------------------------------------------------

game_time::GameTime make_game_time(Draw& draw) {
  game_time::GameTime time;
  // Whole multiples of 3600, from 28800 to 50400, which a double holds exactly.
  time.time_value = 3600.0 * draw.range(8, 14);
  time.word_1 = draw.range(300, 420);    // days in a year
  time.word_2 = Draw::sixteenths(7680);  // 480.0: seconds in an hour
  time.word_3 = draw.range(1, 12);
  time.label = "Tarnwick Reckoning";
  const std::size_t count = std::size(kTimesOfDay);
  for (std::size_t i = 0; i < count; ++i) {
    // The values divide the day evenly: with eight names they run 0, 0.125, 0.25 and so on up to
    // 0.875. The flag is set for indices 2 to 6, which is 0.25 to 0.75.
    time.times_of_day.push_back({
        .value = Draw::ratio(static_cast<std::int32_t>(i), static_cast<std::int32_t>(count)),
        .flag = i >= 2 && i <= 6,  // daylight
        .name = std::string(kTimesOfDay[i]),
    });
  }
  for (std::string_view day : kDayNames) time.names.emplace_back(day);
  for (std::size_t i = 0; i < std::size(kSeasons); ++i) {
    // Starts are 90 apart with at most 5 added, so they stay in rising order: 0 to 5, 90 to 95,
    // 180 to 185, 270 to 275. The last still falls inside the shortest year of 300 days.
    time.seasons.push_back({.value = static_cast<std::uint32_t>(i * 90 + draw.range(0, 5)),
                            .name = std::string(kSeasons[i])});
  }
  return time;
}

region::SkyDesc make_sky(Draw& draw) {
  region::SkyDesc sky;
  sky.real_1 = 0.25 * draw.range(1, 40);
  sky.real_2 = 0.5 * draw.range(1, 20);
  const std::uint32_t groups = draw.range(2, 4);
  for (std::uint32_t g = 0; g < groups; ++g) {
    region::DayGroup group;
    group.group_value = Draw::sixteenths(static_cast<std::int32_t>(draw.range(1, 16)));
    // At most four groups are drawn against five names, so the names within one sky are distinct.
    group.name = std::string(kSkyGroups[g % std::size(kSkyGroups)]);
    const std::uint32_t entries = draw.range(2, 5);
    for (std::uint32_t e = 0; e < entries; ++e) {
      // The fields are drawn in the order written here, which the braced list guarantees. In
      // sixteenths, 5760 is 360.0 and 1440 is 90.0.
      group.entries.push_back({
          .word_1 = 0x01000000u + draw.range(0x100, 0x2FF),  // a sky mesh
          .word_2 = 0x06000000u + draw.range(0x100, 0x2FF),  // its texture
          .word_3 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 5760))),
          .word_4 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 5760))),
          .word_5 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 1440))),
          .word_6 = draw.range(0, 1),
          .word_7 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 16))),
          .word_8 = draw.range(0, 3),
          .word_9 = 0,
      });
    }
    const std::uint32_t times = draw.range(4, 8);
    for (std::uint32_t t = 0; t < times; ++t) {
      region::SkyTimeOfDay time;
      // Evenly spaced fractions that start at 0 and stay below 1: five times give 0, 0.2, 0.4, 0.6
      // and 0.8. The entries are therefore already in rising order.
      time.word_1 = Draw::ratio(static_cast<std::int32_t>(t), static_cast<std::int32_t>(times));
      time.word_2 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 32)));
      time.word_3 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 1440)));
      time.word_4 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 5760)));
      // The top byte is forced to 0xFF and only the low 24 bits are drawn.
      time.word_5 = 0xFF000000u | draw.range(0, 0xFFFFFF);  // colours
      time.word_6 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 32)));
      time.word_7 = 0xFF000000u | draw.range(0, 0xFFFFFF);
      time.word_8 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 32)));
      // This runs from 100.0 to 4000.0 and word_10 from 200.0 to 8000.0. The two are drawn
      // separately, so neither bounds the other.
      time.word_9 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(1600, 64000)));
      time.word_10 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(3200, 128000)));
      time.word_11 = 0xFF000000u | draw.range(0, 0xFFFFFF);
      const std::uint32_t entries = draw.range(1, 4);
      for (std::uint32_t e = 0; e < entries; ++e) {
        time.entries.push_back({
            .word_1 = e,
            .word_2 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 16))),
            .word_3 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 5760))),
            .word_4 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 5760))),
            .word_5 = 0x06000000u + draw.range(0x100, 0x2FF),
            .word_6 = draw.range(0, 1),
        });
      }
      group.times_of_day.push_back(std::move(time));
    }
    sky.day_groups.push_back(std::move(group));
  }
  return sky;
}

region::SoundDesc make_sound(Draw& draw) {
  region::SoundDesc sound;
  const std::uint32_t descs = draw.range(3, 6);
  for (std::uint32_t d = 0; d < descs; ++d) {
    region::AmbientSTBDesc desc;
    // The id is drawn, not looked up. Nothing in kRanges or kRegions writes ids starting with
    // 0x20, so do not expect to find it in the archive.
    desc.stb_value = 0x20000000u + draw.range(0x10, 0x7F);
    const std::uint32_t entries = draw.range(2, 6);
    for (std::uint32_t e = 0; e < entries; ++e) {
      desc.entries.push_back({
          .word_1 = draw.range(0, 1),
          .word_2 = 0x0A000000u + draw.range(0x100, 0x3FF),  // a sound file
          .word_3 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(1, 16))),
          .word_4 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(16, 960))),
          .word_5 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 16))),
      });
    }
    sound.ambient_descs.push_back(std::move(desc));
  }
  return sound;
}

region::SceneDesc make_scene(Draw& draw) {
  region::SceneDesc scene;
  const std::uint32_t types = draw.range(4, 10);
  for (std::uint32_t t = 0; t < types; ++t) {
    // Types are numbered by position from 0. Their values are drawn independently, so one type can
    // list the same id twice.
    region::SceneType type{.type_value = t, .values = {}};
    const std::uint32_t values = draw.range(3, 12);
    for (std::uint32_t v = 0; v < values; ++v)
      type.values.push_back(0x12000000u + draw.range(1, 900));
    scene.scene_types.push_back(std::move(type));
  }
  return scene;
}

// Vertex-modulation bounds as a region designer might set them: mostly sensible ranges, some
// fixed values (minimum equal to maximum), an occasional minimum above its maximum, and hues
// that span the circle.
region::TerrainTex make_terrain_tex(Draw& draw, std::uint32_t terrain_type) {
  region::TerrainTex tex;
  // Each terrain type owns a block of four ids, so two types never share a texture here: type 5
  // picks from 0x05001014 to 0x05001017. The detail textures below start at 0x05001800, clear of
  // the last block.
  tex.texture_id = 0x05000000u + 0x1000u + terrain_type * 4 + draw.range(0, 3);
  // A power of two from 1 to 8; the detail tiling further down runs from 4 to 32.
  tex.texture_tiling = 1u << draw.range(0, 3);

  // The minimum is capped at 160 so that the span left below 255 is never empty, and the maximum
  // cannot pass 255.
  std::uint32_t min_b = draw.range(0, 160);
  std::uint32_t max_b = min_b + draw.range(0, 255 - min_b);
  // Both chances are drawn every time. When both hit, the swap exchanges equal values and the
  // brightness stays fixed.
  if (draw.chance(15)) max_b = min_b;           // fixed brightness
  if (draw.chance(5)) std::swap(min_b, max_b);  // inverted as authored
  std::uint32_t min_s = draw.range(0, 120);
  // Outside the fixed case the maximum is at least one above the minimum. With a minimum of 120
  // the added amount is 1 to 135, so the result stays within 255.
  std::uint32_t max_s = draw.chance(30) ? min_s : min_s + draw.range(1, 255 - min_s);
  // Half of the hues start at 0, which makes the full span 0 to 360 possible. The cap of 300
  // leaves at least 60 above any other start.
  std::uint32_t min_h = draw.chance(50) ? 0 : draw.range(0, 300);
  std::uint32_t max_h = draw.chance(40) ? min_h : min_h + draw.range(1, 360 - min_h);

  tex.max_vertex_bright = max_b;
  tex.min_vertex_bright = min_b;
  tex.max_vertex_saturate = max_s;
  tex.min_vertex_saturate = min_s;
  tex.max_vertex_hue = max_h;
  tex.min_vertex_hue = min_h;
  tex.detail_texture_tiling = 1u << draw.range(2, 5);
  tex.detail_texture_id = 0x05000000u + 0x1800u + draw.range(0, 15);
  return tex;
}

region::TerrainDesc make_terrain(Draw& draw) {
  region::TerrainDesc terrain;
  for (std::size_t t = 0; t < std::size(kTerrainNames); ++t) {
    region::TerrainType type{.name = std::string(kTerrainNames[t]),
                             .value = 0xFF000000u | draw.range(0, 0xFFFFFF),
                             .values = {}};
    const std::uint32_t values = draw.range(0, 6);
    for (std::uint32_t v = 0; v < values; ++v)
      type.values.push_back(0x01000000u + draw.range(0x400, 0x7FF));
    terrain.terrain_types.push_back(std::move(type));
  }
  terrain.desc_value = Draw::sixteenths(static_cast<std::int32_t>(draw.range(16, 256)));

  region::TerrainTextureSet& set = terrain.texture_set;
  set.set_value = draw.range(1, 4);
  for (auto* list : {&set.pair_list_1, &set.pair_list_2, &set.pair_list_3}) {
    const std::uint32_t pairs = draw.range(2, 8);
    for (std::uint32_t p = 0; p < pairs; ++p)
      list->push_back(
          {.first = draw.range(0, 31), .second = 0x05000000u + draw.range(0x1000, 0x10FF)});
  }
  // Every terrain type once, then a few types a second time with other settings.
  const std::uint32_t extra = draw.range(0, 12);
  // Between 32 and 44 entries. The complete set comes first, so an entry that repeats a type
  // always follows that type's first one.
  const std::uint32_t count = kTerrainTypeCount + extra;
  for (std::uint32_t e = 0; e < count; ++e) {
    // The first pass takes the index itself and draws nothing for it. The extras are picked with
    // replacement, so one type may come up several times among them.
    const std::uint32_t terrain_type =
        e < kTerrainTypeCount ? e : draw.range(0, kTerrainTypeCount - 1);
    set.terrain_textures.push_back(
        {.terrain_type = terrain_type, .terrain_tex = make_terrain_tex(draw, terrain_type)});
  }
  return terrain;
}

// Builds one region in a fixed order of draws. Parts absent from parts_mask are skipped without
// drawing, so changing one region's mask also changes the later parts, the regions after it and
// all the other files. Game time and terrain are made whatever the mask says.
region::Region make_region(Draw& draw, std::uint32_t id, std::string_view name,
                           std::uint32_t parts_mask) {
  region::Region r;
  // The same id under which write_sample_archive files the region.
  r.head_value_1 = id;
  r.head_value_2 = 1;
  r.head_value_3 = draw.range(1, 9);
  r.name = std::string(name);
  r.parameters.param_1 = 255;
  r.parameters.param_2 = 8;
  r.parameters.param_3 = 24.0f;
  r.parameters.param_4 = 2;
  r.parameters.param_5 = 4;
  r.parameters.param_6 = 10.0f;
  r.parameters.param_7 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 160)));
  r.parameters.param_8 = draw.range(0, 1);
  // The land height table: rising steeply towards the peaks.
  std::int32_t height = 0;
  // Each entry is stored before the step is added, so the table starts at 0.0. The step is at
  // least 8 sixteenths and its upper limit grows with the height: below 64 it is exactly 8, giving
  // 0.0, 0.5, 1.0 and so on, while at 640 it is 8 to 18. The table therefore always rises
  // strictly.
  for (std::uint32_t& entry : r.parameters.param_table) {
    entry = Draw::sixteenths(height);
    height += static_cast<std::int32_t>(draw.range(8, 8 + height / 64));
  }
  r.game_time = make_game_time(draw);
  // The mask is stored as given and must agree with the optional parts filled in below, which is
  // why the same variable drives both.
  r.parts_mask = parts_mask;
  if (parts_mask & region::kPartSky) r.sky_desc = make_sky(draw);
  if (parts_mask & region::kPartSound) r.sound_desc = make_sound(draw);
  if (parts_mask & region::kPartScene) r.scene_desc = make_scene(draw);
  r.terrain_desc = make_terrain(draw);
  if (parts_mask & region::kPartMisc) {
    r.region_misc = region::RegionMisc{
        .value_1 = 0x01000000u + draw.range(0x800, 0x8FF),
        .value_2 = 0x06000000u + draw.range(0x800, 0x8FF),
        .value_3 = draw.range(1, 8),
        .value_4 = draw.range(1, 8),
        .value_5 = Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 64))),
        .value_6 = 0,
    };
  }
  return r;
}

// --- Other files -------------------------------------------------------------------------------

// A mesh: a short header, then vertices on a smooth surface with a little noise, then faces.
Bytes make_mesh(Draw& draw, std::uint32_t id) {
  Bytes out;
  // At least 8, so the modulo in the face loop never divides by zero, and at most 220, so every
  // index fits in 16 bits.
  const std::uint32_t vertices = draw.range(8, 220);
  const std::uint32_t faces = vertices * draw.range(1, 2);
  put_u32(out, id);
  put_u32(out, draw.range(0, 3));
  put_u32(out, vertices);
  const std::int32_t scale = static_cast<std::int32_t>(draw.range(4, 64));
  for (std::uint32_t v = 0; v < vertices; ++v) {
    // The vertices form a grid 16 wide: vertex 20 is column 4, row 1. Coordinates stay integers
    // until sixteenths() converts them.
    const auto x = static_cast<std::int32_t>(v % 16) * scale;
    const auto y = static_cast<std::int32_t>(v / 16) * scale;
    put_u32(out, Draw::sixteenths(x));
    put_u32(out, Draw::sixteenths(y));
    put_u32(out, Draw::sixteenths((x * y) / 64 + static_cast<std::int32_t>(draw.range(0, 3))));
    put_u32(out, Draw::sixteenths(0));
    put_u32(out, Draw::sixteenths(0));
    put_u32(out, Draw::sixteenths(16));
  }
  put_u32(out, faces);
  // Each face joins a vertex, the next one and the one a grid row further on, wrapping at the end
  // of the list. When faces is twice vertices, the second half repeats the first.
  for (std::uint32_t f = 0; f < faces; ++f) {
    put_u16(out, static_cast<std::uint16_t>(f % vertices));
    put_u16(out, static_cast<std::uint16_t>((f + 1) % vertices));
    put_u16(out, static_cast<std::uint16_t>((f + 16) % vertices));
    put_u16(out, 0);
  }
  return out;
}

// A setup: a list of part ids with placements; some are tiny or empty.
Bytes make_setup(Draw& draw, std::uint32_t id) {
  Bytes out;
  // About three in a hundred setups have no bytes at all, not even an id. write_sample_archive
  // checks for this before it decides on compression.
  if (draw.chance(3)) return out;
  put_u32(out, id);
  // Zero parts is a valid result and leaves just the id and the count.
  const std::uint32_t parts = draw.range(0, 60);
  put_u32(out, parts);
  for (std::uint32_t p = 0; p < parts; ++p) {
    put_u32(out, 0x01000000u + draw.range(0, 0xFFF));
    // Subtracting 160 after the cast to signed gives -160 to 160 sixteenths, or -10.0 to 10.0.
    for (int k = 0; k < 3; ++k)
      put_u32(out, Draw::sixteenths(static_cast<std::int32_t>(draw.range(0, 320)) - 160));
    put_u32(out, Draw::sixteenths(16));
  }
  return out;
}

// A texture: dimensions, then rows of a gradient with a repeating pattern.
Bytes make_texture(Draw& draw, std::uint32_t id, std::uint32_t min_side, std::uint32_t max_side) {
  Bytes out;
  // The side arguments are exponents, not pixels: 3 to 6 means 8 to 64. Width and height are drawn
  // apart, so textures need not be square.
  const std::uint32_t width = 1u << draw.range(min_side, max_side);
  const std::uint32_t height = 1u << draw.range(min_side, max_side);
  put_u32(out, id);
  put_u32(out, width);
  put_u32(out, height);
  put_u32(out, 0x14);  // pixel format word
  const std::uint32_t bytes_per_pixel = 3;
  // The length stored here must match what the loops append, three bytes per pixel: 192 for an 8
  // by 8 image, 12288 for 64 by 64.
  put_u32(out, width * height * bytes_per_pixel);
  // The only draw for the pixels. All else follows from the coordinates, which keeps the image
  // regular enough to compress.
  const std::uint8_t base = draw.byte();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool mortar = (x % 8 == 0) || (y % 8 == 0);
      // The sum is an int and the cast keeps its low byte, so the gradient wraps: base 250 at x 10
      // gives 4.
      out.push_back(static_cast<std::uint8_t>(mortar ? 40 : base + x));
      out.push_back(static_cast<std::uint8_t>(mortar ? 40 : base + y));
      out.push_back(static_cast<std::uint8_t>(mortar ? 40 : (x ^ y)));
    }
  }
  return out;
}

// A sound: a small header and noise-like samples that do not compress.
Bytes make_sound_file(Draw& draw, std::uint32_t id) {
  Bytes out;
  put_u32(out, id);
  put_u32(out, 22050);
  put_u16(out, 1);
  put_u16(out, 16);
  const std::uint32_t samples = draw.range(512, 8192);
  // The length in bytes, two for each 16-bit sample, and so 1024 to 16384.
  put_u32(out, samples * 2);
  for (std::uint32_t s = 0; s < samples; ++s) put_u16(out, static_cast<std::uint16_t>(draw.word()));
  return out;
}

// A string table in plain text: numbered lines of invented words.
Bytes make_string_table(Draw& draw, std::uint32_t id) {
  // The title shows the id without its top byte, in decimal: 0x0E000010 becomes 16.
  std::string text = "# string table " + std::to_string(id & 0xFFFFFF) + "\n";
  const std::uint32_t lines = draw.range(10, 200);
  for (std::uint32_t line = 0; line < lines; ++line) {
    text += std::to_string(line) + "\t";
    const std::uint32_t words = draw.range(1, 8);
    for (std::uint32_t w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kTableWords[draw.range(0, static_cast<std::uint32_t>(std::size(kTableWords)) - 1)];
    }
    text += '\n';
  }
  return Bytes(text.begin(), text.end());
}

// A run of generated files of one kind. compress_percent is the chance for each non-empty file,
// and make is a plain function pointer that receives the shared Draw and the file's own id.
struct IdRange {
  std::uint32_t base;
  std::uint32_t count;
  std::uint32_t compress_percent;
  Bytes (*make)(Draw&, std::uint32_t);
};

// These two wrappers fix the side limits so that make_texture fits the two-argument signature of
// IdRange::make.
Bytes make_texture_file(Draw& draw, std::uint32_t id) { return make_texture(draw, id, 3, 6); }
Bytes make_surface_image(Draw& draw, std::uint32_t id) { return make_texture(draw, id, 4, 6); }

// The order of the rows is the order of generation, so moving one changes the contents of the
// rest. An id rises by at most 24 per file, so even 900 files end less than 0x6000 above their
// base and the ranges cannot meet.
constexpr IdRange kRanges[] = {
    {0x01000000u, 900, 50, &make_mesh},         {0x02000000u, 320, 20, &make_setup},
    {0x05000000u, 560, 60, &make_texture_file}, {0x06000000u, 480, 40, &make_surface_image},
    {0x0A000000u, 300, 0, &make_sound_file},    {0x0E000000u, 120, 100, &make_string_table},
};

struct RegionPlan {
  std::uint32_t id;
  std::uint32_t parts_mask;
  bool compress;
};

// Matched by position with kRegionNames, so an added region needs a name there too. The ids are
// not sorted: 0x130000FF comes after 0x13000100, and all regions are added before the lower ids of
// kRanges.
constexpr RegionPlan kRegions[] = {
    {0x13000000u, 0x213, false}, {0x13000001u, 0x213, true}, {0x13000002u, 0x013, false},
    {0x13000010u, 0x211, false}, {0x13000100u, 0x212, true}, {0x130000FFu, 0x203, false},
};

}  // namespace

ArchiveOptions sample_archive_options() {
  ArchiveOptions options;
  options.block_size = 1024;
  // Fewer entries per node than the format allows, so the directory of a few thousand files
  // is four levels deep rather than two.
  options.max_entries_per_node = 12;
  options.layout = Layout::Scattered;
  options.seed = kSeed;
  DatHeader& header = options.header_template;
  header.magic = 0x00005442;
  header.dataset = 1;
  header.subset = 1;
  header.engine_version = 0x2A;
  header.game_version = 7;
  // All 16 bytes at once, the text then a zero: growing a shorter copy to 16 trips GCC 12's
  // -Warray-bounds in a release build.
  constexpr char kVersion[16] = "tarnwick-sample";
  header.version_string.assign(std::begin(kVersion), std::end(kVersion));
  header.version_minor = 1;
  return options;
}

// Creates the writer, adds the six regions, then the files of each range, and finishes. One Draw
// serves the whole run. The first error ends it and is returned as it is, in which case finish()
// is not called.
std::expected<void, std::string> write_sample_archive(const std::filesystem::path& path) {
  auto writer = ArchiveFileWriter::create(path, sample_archive_options());
  if (!writer) return std::unexpected(std::move(writer.error()));
  Draw draw(kSeed);

  std::uint32_t file_number = 0;
  auto add = [&](std::uint32_t id, Bytes data, bool compress) {
    // Counted before use, so the first file is dated 7919 seconds after the base and every later
    // one 7919 after its predecessor.
    ++file_number;
    // The version is drawn here, after the contents and the compression choice. That draw
    // separates one file's contents from the next in the stream.
    return writer->add(FileSpec{
        .id = id,
        .data = std::move(data),
        .compress = compress,
        .extra_flags = 0,
        .timestamp = kTimestampBase + file_number * 7919,
        .version = draw.range(1, 4),
    });
  };

  for (std::size_t i = 0; i < std::size(kRegions); ++i) {
    const RegionPlan& plan = kRegions[i];
    const region::Region r = make_region(draw, plan.id, kRegionNames[i], plan.parts_mask);
    if (auto added = add(plan.id, encode_region(r), plan.compress); !added) return added;
  }
  for (const IdRange& range : kRanges) {
    // Ids rise with gaps, as in an archive that grew over many releases.
    std::uint32_t id = range.base + draw.range(0, 0x40);
    for (std::uint32_t n = 0; n < range.count; ++n) {
      Bytes data = range.make(draw, id);
      // An empty file is never compressed, and the short circuit also skips its draw.
      const bool compress = !data.empty() && draw.chance(range.compress_percent);
      if (auto added = add(id, std::move(data), compress); !added) return added;
      // The step is at least 1, so ids within a range are unique and rising.
      id += draw.range(1, 24);
    }
  }
  return writer->finish();
}

}  // namespace tarnwick_dat::builder
