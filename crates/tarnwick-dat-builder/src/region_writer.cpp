/*
 * Turns Region values into their binary record form and makes random values to feed that encoder.
 * Strings are decoded to code points, re-encoded in the chosen encoding, then stored with a length
 * prefix and zero padding. encode_region drives the sub-record writers in a fixed order over one
 * growing buffer, and since padding is measured from that buffer's start, it must begin at the
 * record's first byte. random_region draws its values from the caller's generator and picks the
 * optional parts from the mask it has drawn, so mask and contents agree when encoded.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <tarnwick_dat/builder/archive_writer.hpp>
#include <tarnwick_dat/builder/region_writer.hpp>
#include <vector>

namespace tarnwick_dat::builder {

namespace gt = file_type::game_time;
namespace rg = file_type::region;

namespace {

// The code points of UTF-8 text. The writer's input is its caller's own text; a byte that
// cannot start a sequence, or a sequence cut off by the end, stands for U+FFFD.
std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    // The number of continuation bytes that the lead byte announces.
    const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // Only one byte is skipped, so the bytes after a bad lead are looked at afresh: a text ending
    // in E6 97 gives U+FFFD twice, once for the cut-off lead and once for the stray continuation
    // byte.
    if ((lead >= 0x80 && lead < 0xC0) || extra >= utf8.size() - i) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = U+00E9.
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      cp = cp << 6 | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Code points of the bytes 0x80 to 0x9F in index-windows-1252.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  //
};

// ASCII and U+00A0 to U+00FF are their own bytes; the rest is looked up by position, so U+20AC at
// index 0 gives 0x80 and U+0152 at index 12 gives 0x8C. U+0080 is not in the table and has no
// byte, while U+0081 maps to itself.
std::optional<std::uint8_t> windows_1252_byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint8_t>(cp);
  for (std::size_t i = 0; i < kWindows1252High.size(); ++i) {
    if (kWindows1252High[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

// The Windows-1252 bytes of the text, or nothing when a code point has no byte.
std::optional<Bytes> encode_windows_1252(const std::vector<char32_t>& text) {
  Bytes out;
  for (const char32_t cp : text) {
    const auto byte = windows_1252_byte(cp);
    if (!byte) return std::nullopt;
    out.push_back(*byte);
  }
  return out;
}

// The lead byte marks the length and each later byte carries six bits. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, which is E2 82 AC.
void append_utf8(Bytes& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<std::uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | cp >> 6));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | cp >> 12));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xF0 | cp >> 18));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  }
}

void append_utf16_unit(Bytes& out, char16_t unit, bool big_endian) {
  const auto high = static_cast<std::uint8_t>(unit >> 8);
  const auto low = static_cast<std::uint8_t>(unit);
  out.push_back(big_endian ? high : low);
  out.push_back(big_endian ? low : high);
}

Bytes encode_utf16(const std::vector<char32_t>& text, bool big_endian) {
  Bytes out;
  // The mark passes through the same unit writer as the text, so it comes out as FF FE or FE FF to
  // match the byte order.
  append_utf16_unit(out, 0xFEFF, big_endian);
  for (const char32_t cp : text) {
    if (cp < 0x10000) {
      append_utf16_unit(out, static_cast<char16_t>(cp), big_endian);
    } else {
      // Code points above U+FFFF become a surrogate pair of ten bits each. U+1F600 less 0x10000 is
      // 0xF600, giving 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
      append_utf16_unit(out, static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)), big_endian);
      append_utf16_unit(out, static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), big_endian);
    }
  }
  return out;
}

Bytes encode_utf8_with_mark(const std::vector<char32_t>& text) {
  Bytes out = {0xEF, 0xBB, 0xBF};
  for (const char32_t cp : text) append_utf8(out, cp);
  return out;
}

// A Windows-1252 body that starts like a byte-order mark would be read as another encoding.
bool starts_like_a_mark(const Bytes& body) {
  const auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    return body.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), body.begin());
  };
  return starts({0xEF, 0xBB, 0xBF}) || starts({0xFF, 0xFE}) || starts({0xFE, 0xFF});
}

Bytes encode_body(std::string_view utf8, StringEncoding encoding) {
  const std::vector<char32_t> text = code_points(utf8);
  switch (encoding) {
    case StringEncoding::Auto:
      // Text such as U+00FF U+00FE fits Windows-1252 but would start with FF FE, so it goes to the
      // marked UTF-8 form instead.
      if (auto body = encode_windows_1252(text); body && !starts_like_a_mark(*body)) return *body;
      return encode_utf8_with_mark(text);
    case StringEncoding::Windows1252: {
      Bytes out;
      // A code point with no byte becomes '?', so such text does not read back the same.
      for (const char32_t cp : text) out.push_back(windows_1252_byte(cp).value_or('?'));
      return out;
    }
    case StringEncoding::Utf8:
      return encode_utf8_with_mark(text);
    case StringEncoding::Utf16LE:
      return encode_utf16(text, false);
    case StringEncoding::Utf16BE:
      return encode_utf16(text, true);
  }
  // Reached only for a value that is not one of the enumerators.
  return {};
}

// Counts from the start of `out`, not from the start of the current field.
void pad_to_4(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

void write_pstring(Bytes& out, std::string_view utf8, StringEncoding encoding, bool long_form) {
  const Bytes body = encode_body(utf8, encoding);
  // 0xFFFF in the short prefix announces the long form, so the largest body the short form can
  // hold is 65534 bytes.
  if (long_form || body.size() >= 0xFFFF) {
    put_u16(out, 0xFFFF);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
  } else {
    put_u16(out, static_cast<std::uint16_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  // The stored length leaves the padding out. Starting on a multiple of 4, "abc" takes 2 + 3 bytes
  // and then three zeros, ending at 8.
  pad_to_4(out);
}

// Each list is written as a u32 count followed by its items, so an empty list is a single zero
// word. Strings pad themselves, which keeps the words after them aligned.
void write_game_time(Bytes& out, const gt::GameTime& value, StringEncoding encoding) {
  put_f64(out, value.time_value);
  put_u32(out, value.word_1);
  put_u32(out, value.word_2);
  put_u32(out, value.word_3);
  write_pstring(out, value.label, encoding);
  put_u32(out, static_cast<std::uint32_t>(value.times_of_day.size()));
  for (const gt::TimeOfDay& time : value.times_of_day) {
    put_u32(out, time.value);
    // The flag takes a whole word, written as 0 or 1.
    put_u32(out, time.flag ? 1 : 0);
    write_pstring(out, time.name, encoding);
  }
  put_u32(out, static_cast<std::uint32_t>(value.names.size()));
  for (const std::string& name : value.names) write_pstring(out, name, encoding);
  put_u32(out, static_cast<std::uint32_t>(value.seasons.size()));
  for (const gt::Season& season : value.seasons) {
    put_u32(out, season.value);
    write_pstring(out, season.name, encoding);
  }
}

void write_sky_desc(Bytes& out, const rg::SkyDesc& value, StringEncoding encoding) {
  put_f64(out, value.real_1);
  put_f64(out, value.real_2);
  // Adds nothing when the record began on a multiple of 4, since two doubles are 16 bytes; the
  // same holds for the later pads that follow whole words.
  pad_to_4(out);
  put_u32(out, static_cast<std::uint32_t>(value.day_groups.size()));
  for (const rg::DayGroup& group : value.day_groups) {
    put_u32(out, group.group_value);
    write_pstring(out, group.name, encoding);
    put_u32(out, static_cast<std::uint32_t>(group.entries.size()));
    for (const rg::DayGroupEntry& e : group.entries) {
      // The order in the braces is the order in the file, so reordering the names changes the
      // format.
      for (const std::uint32_t w : {e.word_1, e.word_2, e.word_3, e.word_4, e.word_5, e.word_6,
                                    e.word_7, e.word_8, e.word_9}) {
        put_u32(out, w);
      }
      pad_to_4(out);
    }
    put_u32(out, static_cast<std::uint32_t>(group.times_of_day.size()));
    for (const rg::SkyTimeOfDay& t : group.times_of_day) {
      for (const std::uint32_t w : {t.word_1, t.word_2, t.word_3, t.word_4, t.word_5, t.word_6,
                                    t.word_7, t.word_8, t.word_9, t.word_10, t.word_11}) {
        put_u32(out, w);
      }
      pad_to_4(out);
      // The nested list comes after the fixed words and their padding, with its own count in
      // front.
      put_u32(out, static_cast<std::uint32_t>(t.entries.size()));
      for (const rg::SkyTimeOfDayEntry& e : t.entries) {
        for (const std::uint32_t w : {e.word_1, e.word_2, e.word_3, e.word_4, e.word_5, e.word_6}) {
          put_u32(out, w);
        }
        pad_to_4(out);
      }
    }
  }
}

// Made of u32 words throughout, so it keeps whatever alignment `out` had and needs no padding.
void write_sound_desc(Bytes& out, const rg::SoundDesc& value) {
  put_u32(out, static_cast<std::uint32_t>(value.ambient_descs.size()));
  for (const rg::AmbientSTBDesc& desc : value.ambient_descs) {
    put_u32(out, desc.stb_value);
    put_u32(out, static_cast<std::uint32_t>(desc.entries.size()));
    for (const rg::AmbientSTBEntry& e : desc.entries) {
      for (const std::uint32_t w : {e.word_1, e.word_2, e.word_3, e.word_4, e.word_5}) {
        put_u32(out, w);
      }
    }
  }
}

void write_scene_desc(Bytes& out, const rg::SceneDesc& value) {
  put_u32(out, static_cast<std::uint32_t>(value.scene_types.size()));
  for (const rg::SceneType& type : value.scene_types) {
    put_u32(out, type.type_value);
    put_u32(out, static_cast<std::uint32_t>(type.values.size()));
    for (const std::uint32_t w : type.values) put_u32(out, w);
  }
}

void write_terrain_desc(Bytes& out, const rg::TerrainDesc& value, StringEncoding encoding) {
  put_u32(out, static_cast<std::uint32_t>(value.terrain_types.size()));
  for (const rg::TerrainType& type : value.terrain_types) {
    // Here the name precedes the value, the reverse of a day group in write_sky_desc.
    write_pstring(out, type.name, encoding);
    put_u32(out, type.value);
    put_u32(out, static_cast<std::uint32_t>(type.values.size()));
    for (const std::uint32_t w : type.values) put_u32(out, w);
  }
  put_u32(out, value.desc_value);
  const rg::TerrainTextureSet& set = value.texture_set;
  put_u32(out, set.set_value);
  // Looping over pointers avoids copying the three lists into the initializer list. Each list gets
  // its own count, even when empty.
  for (const auto* pairs : {&set.pair_list_1, &set.pair_list_2, &set.pair_list_3}) {
    put_u32(out, static_cast<std::uint32_t>(pairs->size()));
    for (const rg::WordPair& pair : *pairs) {
      put_u32(out, pair.first);
      put_u32(out, pair.second);
    }
  }
  put_u32(out, static_cast<std::uint32_t>(set.terrain_textures.size()));
  for (const rg::TerrainTexEntry& entry : set.terrain_textures) {
    const rg::TerrainTex& t = entry.terrain_tex;
    // The entry's terrain_type leads, followed by the ten words of its texture, so an entry always
    // takes 44 bytes.
    for (const std::uint32_t w :
         {entry.terrain_type, t.texture_id, t.texture_tiling, t.max_vertex_bright,
          t.min_vertex_bright, t.max_vertex_saturate, t.min_vertex_saturate, t.max_vertex_hue,
          t.min_vertex_hue, t.detail_texture_tiling, t.detail_texture_id}) {
      put_u32(out, w);
    }
  }
}

// Six words with no count: always 24 bytes.
void write_region_misc(Bytes& out, const rg::RegionMisc& value) {
  for (const std::uint32_t w :
       {value.value_1, value.value_2, value.value_3, value.value_4, value.value_5, value.value_6}) {
    put_u32(out, w);
  }
}

Bytes encode_region(const rg::Region& region, StringEncoding encoding) {
  // Starting empty makes `out.size()` the offset in the record, which the string padding depends
  // on.
  Bytes out;
  put_u32(out, region.head_value_1);
  put_u32(out, region.head_value_2);
  put_u32(out, region.head_value_3);
  write_pstring(out, region.name, encoding);
  const rg::RegionParameters& p = region.parameters;
  put_u32(out, p.param_1);
  put_u32(out, p.param_2);
  put_f32(out, p.param_3);
  put_u32(out, p.param_4);
  put_u32(out, p.param_5);
  put_f32(out, p.param_6);
  put_u32(out, p.param_7);
  put_u32(out, p.param_8);
  for (const std::uint32_t w : p.param_table) put_u32(out, w);
  write_game_time(out, region.game_time, encoding);
  // The mask is written as given, while the optionals below decide what follows. The terrain part
  // has no such test and sits between the scene and misc parts.
  put_u32(out, region.parts_mask);
  if (region.sky_desc) write_sky_desc(out, *region.sky_desc, encoding);
  if (region.sound_desc) write_sound_desc(out, *region.sound_desc);
  if (region.scene_desc) write_scene_desc(out, *region.scene_desc);
  write_terrain_desc(out, region.terrain_desc, encoding);
  if (region.region_misc) write_region_misc(out, *region.region_misc);
  return out;
}

namespace {

// Builds a Region from one stream of draws. Adding, removing or reordering a draw changes all the
// values after it for a given seed. Braced initializers are used for the records because they
// evaluate their word() calls from left to right.
class RandomRegionMaker {
 public:
  RandomRegionMaker(std::mt19937_64& rng, const RandomRegionOptions& options)
      : rng_(rng), options_(options) {}

  rg::Region region() {
    rg::Region r;
    r.head_value_1 = word();
    r.head_value_2 = word();
    r.head_value_3 = word();
    r.name = text();
    r.parameters = parameters();
    r.game_time = game_time();
    // Drawn before the parts, which are then made exactly where their bit is set.
    r.parts_mask = parts_mask();
    if (r.parts_mask & rg::kPartSky) r.sky_desc = sky();
    if (r.parts_mask & rg::kPartSound) r.sound_desc = sound();
    if (r.parts_mask & rg::kPartScene) r.scene_desc = scene();
    r.terrain_desc = terrain();
    if (r.parts_mask & rg::kPartMisc) {
      r.region_misc = rg::RegionMisc{word(), word(), word(), word(), word(), word()};
    }
    return r;
  }

 private:
  // Keeps the low 32 bits of a 64-bit draw.
  std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }

  // The bound is included: below(7) gives 0 to 7. Widening before the + 1 keeps a bound of
  // 0xFFFFFFFF from wrapping to a division by zero.
  std::uint32_t below(std::uint32_t bound) {
    return static_cast<std::uint32_t>(rng_() % (static_cast<std::uint64_t>(bound) + 1));
  }

  // Can be zero, so empty lists are covered too.
  std::uint32_t count() { return below(options_.max_list); }

  // Any finite value, subnormals and negative zero included, from random bit patterns.
  float finite_f32() {
    // Redraws infinities and NaNs, about one pattern in 256; a NaN would never compare equal after
    // a round trip. The number of draws used therefore varies.
    for (;;) {
      const float f = std::bit_cast<float>(word());
      if (std::isfinite(f)) return f;
    }
  }

  double finite_f64() {
    for (;;) {
      const double d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_()));
      if (std::isfinite(d)) return d;
    }
  }

  // Text from a mix of ASCII, Windows-1252's own characters, Latin-1, and characters outside
  // Windows-1252 (Cyrillic, CJK, astral); U+0000 only inside, since trailing zeros are padding.
  std::string text() {
    static constexpr char32_t kAlphabet[] = {
        U'a',   U'Z',   U'0',    U' ',     U'_',   U'~',   0x0001, 0x007F, 0x0081, 0x008D, 0x009D,
        0x00A0, 0x00E9, 0x00FF,  0x00FE,   0x00EF, 0x20AC, 0x0152, 0x2122, 0x0178, 0x0416, 0x65E5,
        0x672C, 0xFFFD, 0x1F600, 0x10FFFF, 0xFEFF, 0x0100, 0xE000, 0x00BB, 0x00BF, 0x0041,
    };
    const std::uint32_t length = below(12);
    std::vector<char32_t> cps;
    // Mostly short mixed text; one string in eight uses only Windows-1252 characters.
    const bool windows_1252_only = below(7) == 0;
    for (std::uint32_t i = 0; i < length; ++i) {
      // The - 1 is needed because below() includes its bound.
      char32_t cp = kAlphabet[below(std::size(kAlphabet) - 1)];
      if (windows_1252_only && !windows_1252_byte(cp)) cp = U'x';
      // About one position in sixteen becomes U+0000, but never the last. Zero is also a
      // Windows-1252 byte, so this does not undo the restriction applied above.
      if (below(15) == 0 && i + 1 < length) cp = 0;
      cps.push_back(cp);
    }
    Bytes utf8;
    for (const char32_t cp : cps) append_utf8(utf8, cp);
    // Built from a range, since a C-string constructor would stop at an inner zero.
    return std::string(utf8.begin(), utf8.end());
  }

  rg::RegionParameters parameters() {
    rg::RegionParameters p;
    p.param_1 = word();
    p.param_2 = word();
    p.param_3 = finite_f32();
    p.param_4 = word();
    p.param_5 = word();
    p.param_6 = finite_f32();
    p.param_7 = word();
    p.param_8 = word();
    for (std::uint32_t& w : p.param_table) w = word();
    return p;
  }

  gt::GameTime game_time() {
    gt::GameTime t;
    t.time_value = finite_f64();
    t.word_1 = word();
    t.word_2 = word();
    t.word_3 = word();
    t.label = text();
    // The count is drawn once, in the initializer; calling count() in the condition would draw a
    // new limit on each pass.
    for (std::uint32_t n = count(); n > 0; --n) {
      t.times_of_day.push_back(gt::TimeOfDay{word(), below(1) == 1, text()});
    }
    for (std::uint32_t n = count(); n > 0; --n) t.names.push_back(text());
    for (std::uint32_t n = count(); n > 0; --n) t.seasons.push_back(gt::Season{word(), text()});
    return t;
  }

  // The selecting bits (all of them, or a random choice) plus random bits that select nothing.
  std::uint32_t parts_mask() {
    constexpr std::uint32_t kSelecting =
        rg::kPartSky | rg::kPartSound | rg::kPartScene | rg::kPartMisc;
    // Without all_parts each selecting bit is set about half the time. With it no word is drawn
    // here, so the same seed gives different values from this point on.
    const std::uint32_t selected = options_.all_parts ? kSelecting : word() & kSelecting;
    // Half the time unrelated bits are added; masking out the selecting ones keeps them from
    // claiming a part that was not made.
    const std::uint32_t extra = below(1) == 1 ? word() & ~kSelecting : 0;
    return selected | extra;
  }

  rg::SkyDesc sky() {
    rg::SkyDesc s;
    s.real_1 = finite_f64();
    s.real_2 = finite_f64();
    for (std::uint32_t g = count(); g > 0; --g) {
      rg::DayGroup group;
      group.group_value = word();
      group.name = text();
      for (std::uint32_t n = count(); n > 0; --n) {
        group.entries.push_back(rg::DayGroupEntry{word(), word(), word(), word(), word(), word(),
                                                  word(), word(), word()});
      }
      for (std::uint32_t n = count(); n > 0; --n) {
        // The trailing {} leaves the nested list empty, to be filled by the loop below.
        rg::SkyTimeOfDay t{word(), word(), word(), word(), word(), word(),
                           word(), word(), word(), word(), word(), {}};
        for (std::uint32_t k = count(); k > 0; --k) {
          t.entries.push_back(
              rg::SkyTimeOfDayEntry{word(), word(), word(), word(), word(), word()});
        }
        group.times_of_day.push_back(std::move(t));
      }
      s.day_groups.push_back(std::move(group));
    }
    return s;
  }

  rg::SoundDesc sound() {
    rg::SoundDesc s;
    for (std::uint32_t a = count(); a > 0; --a) {
      rg::AmbientSTBDesc desc{word(), {}};
      for (std::uint32_t n = count(); n > 0; --n) {
        desc.entries.push_back(rg::AmbientSTBEntry{word(), word(), word(), word(), word()});
      }
      s.ambient_descs.push_back(std::move(desc));
    }
    return s;
  }

  rg::SceneDesc scene() {
    rg::SceneDesc s;
    for (std::uint32_t a = count(); a > 0; --a) {
      rg::SceneType type{word(), {}};
      for (std::uint32_t n = count(); n > 0; --n) type.values.push_back(word());
      s.scene_types.push_back(std::move(type));
    }
    return s;
  }

  // Made whatever the mask says, to match encode_region, which always writes it.
  rg::TerrainDesc terrain() {
    rg::TerrainDesc d;
    for (std::uint32_t n = count(); n > 0; --n) {
      rg::TerrainType type{text(), word(), {}};
      for (std::uint32_t m = count(); m > 0; --m) type.values.push_back(word());
      d.terrain_types.push_back(std::move(type));
    }
    d.desc_value = word();
    rg::TerrainTextureSet& set = d.texture_set;
    set.set_value = word();
    // Pointers let push_back reach the set's own lists rather than copies.
    for (auto* pairs : {&set.pair_list_1, &set.pair_list_2, &set.pair_list_3}) {
      for (std::uint32_t n = count(); n > 0; --n) pairs->push_back(rg::WordPair{word(), word()});
    }
    // Texture entries have their own limit, apart from max_list, and may also number zero.
    for (std::uint32_t n = below(options_.max_texture_entries); n > 0; --n) {
      set.terrain_textures.push_back(
          rg::TerrainTexEntry{word(), rg::TerrainTex{word(), word(), word(), word(), word(), word(),
                                                     word(), word(), word(), word()}});
    }
    return d;
  }

  // Both members are references, so the generator and the options must outlive the maker.
  std::mt19937_64& rng_;
  const RandomRegionOptions& options_;
};

}  // namespace

// Advances the caller's generator, so repeated calls with it go on to new values, while an equally
// seeded generator and equal options give the same Region.
rg::Region random_region(std::mt19937_64& rng, const RandomRegionOptions& options) {
  return RandomRegionMaker(rng, options).region();
}

}  // namespace tarnwick_dat::builder
