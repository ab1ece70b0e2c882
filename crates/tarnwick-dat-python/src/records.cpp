// The record classes: read-only objects with the C++ records' own field names as attributes,
// `to_dict()` in the form the tool prints as JSON, equality, a short repr, and pickling and
// copying (the state is the record's stored fields, in record order).
#include <fmt/format.h>
#include <pybind11/stl.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/survey.hpp>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace tarnwick_dat::python {

namespace {

namespace gt = file_type::game_time;
namespace rg = file_type::region;

// The fields whose JSON form is a float: the only places where "NaN", "inf" and "-inf" stand for
// numbers rather than text. (The tests walk every record's attributes against its dict, so a
// float field missing here shows up as a str where the attribute is a float.)
bool is_float_field(std::string_view key) {
  // Matching goes by key alone, whichever record the key sits in, so a text field that took one of
  // these names would be parsed as a number too.
  return key == "time_value" || key == "real_1" || key == "real_2" || key == "param_3" ||
         key == "param_6";
}

// Turns the text form of a float back into a number. `convert` calls it only for strings under the
// keys `is_float_field` accepts, so a region named "NaN" keeps its name as text.
py::object float_from_json_text(const std::string& text) {
  if (text == "NaN") return py::float_(std::numeric_limits<double>::quiet_NaN());
  if (text == "inf") return py::float_(std::numeric_limits<double>::infinity());
  if (text == "-inf") return py::float_(-std::numeric_limits<double>::infinity());
  // What is left goes through Python's own float parsing: "1.5" gives 1.5, and text that is not a
  // number raises ValueError instead of passing through as a str.
  return py::float_(py::str(text));
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a damaged name cannot stop a
// whole record from converting. The decode call returns a new reference, which `reinterpret_steal`
// takes over without a further increment.
py::str utf8(const std::string& s) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Walks the JSON tree recursively and builds the matching Python objects. `float_field` tells
// whether the key that holds this value is a float field, and it matters only when the value is a
// string; the other kinds carry their type themselves.
py::object convert(const fe::Json& value, bool float_field) {
  using T = fe::Json::value_t;
  switch (value.type()) {
    case T::null:
      return py::none();
    case T::boolean:
      return py::bool_(value.get<bool>());
    case T::number_integer:
      return py::int_(value.get<std::int64_t>());
    // Signed and unsigned integers are read through their own 64-bit types, so a value above the
    // signed range, such as 2^63, does not turn negative.
    case T::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case T::number_float:
      return py::float_(value.get<double>());
    case T::string: {
      const auto& s = value.get_ref<const std::string&>();
      // Both arms have to be `py::object` for the conditional to compile, hence the explicit wrap
      // of the str.
      return float_field ? float_from_json_text(s) : py::object(utf8(s));
    }
    case T::array: {
      // The list is created at its final length with empty slots, so the loop has to fill each
      // index exactly once.
      py::list list(value.size());
      std::size_t i = 0;
      // Strings directly in an array are text whatever the array's key: names of "-inf", "NaN" and
      // "1.5" stay three strs. Objects inside the array decide again, key by key.
      for (const auto& element : value) list[i++] = convert(element, false);
      return list;
    }
    case T::object: {
      py::dict dict;
      // This is the one place where the float rule is applied, since only here is the key known.
      for (const auto& [key, element] : value.items())
        dict[utf8(key)] = convert(element, is_float_field(key));
      return dict;
    }
    // Kinds with no plain counterpart here, such as binary, come out as None.
    default:
      return py::none();
  }
}

// True when `fe::to_json` can be called with a `const T&`. `Record::finish` uses it to choose
// between the two forms of `to_dict`.
template <typename T>
concept HasJsonForm = requires(const T& value) {
  fe::to_json(value);
};

// "Name(a=1, b='x', c=[12 items])": lists longer than a few items are only counted.
std::string record_repr(py::handle self, const std::vector<std::string>& names) {
  // The name comes from the object's actual type, so an instance of a Python subclass shows the
  // subclass's name.
  std::string out = py::str(py::type::handle_of(self).attr("__name__"));
  out += "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    // Values are read as Python attributes, so getters and derived properties show in the form a
    // caller sees.
    py::object value = self.attr(names[i].c_str());
    out += names[i] + "=";
    // A list of four is printed in full and one of five becomes "[5 items]". Nested records go
    // through their own `__repr__`, which applies the same limit to their lists.
    if (py::isinstance<py::list>(value) && py::len(value) > 4)
      out += "[" + std::to_string(py::len(value)) + " items]";
    else
      out += py::repr(value).cast<std::string>();
  }
  return out + ")";
}

// The Python object that holds `value` (methods take the record as `const T&`, so that help()
// shows the class rather than `handle`).
template <typename T>
py::object self_of(const T& value) {
  // pybind11 looks the address up among its live instances, by type as well, and returns the
  // object already wrapping it. This relies on `value` being the record inside a Python object, as
  // it is in a bound method; for any other address the result would be a wrapper that does not own
  // the record.
  return py::cast(&value, py::return_value_policy::reference);
}

// One record class: its fields in record order, then `finish` adds the shared methods.
template <typename T>
class Record {
 public:
  // Creates the Python class in the module at once. The name is kept as well, for the error
  // message raised when a pickle does not fit.
  Record(py::module_& module, const char* name, const char* doc)
      : cls_(module, name, doc), name_(name) {}

  // Binds a member as a read-only attribute and adds it to the state. The order of these calls is
  // the order of `_fields` and of the pickled tuple, so moving one changes what an existing pickle
  // means.
  template <typename M>
  Record& field(const char* name, M T::*member) {
    cls_.def_readonly(name, member);
    names_.emplace_back(name);
    keep(member);
    return *this;
  }

  // An attribute derived from the other fields (not part of the state).
  template <typename Getter>
  Record& property(const char* name, Getter&& getter) {
    // Adds the name but no state, so `names_` can be longer than `save_` and `load_`.
    cls_.def_property_readonly(name, std::forward<Getter>(getter));
    names_.emplace_back(name);
    return *this;
  }

  // A member shown otherwise than as itself (`getter`); the state keeps the member.
  template <typename Getter, typename M>
  Record& property(const char* name, Getter&& getter, M T::*stored) {
    // The two-argument overload registers the attribute and its name; `keep` then adds the member
    // itself, so a pickle holds the member's own conversion and not what the getter returns.
    property(name, std::forward<Getter>(getter));
    keep(stored);
    return *this;
  }

  // A repr of the class's own instead of the generic one.
  template <typename F>
  Record& repr(F&& function) {
    // pybind11 tries overloads in the order they were defined. This one is defined before the
    // generic one in `finish`, so it answers first; it has to be called before `finish` for that
    // to hold.
    cls_.def("__repr__", std::forward<F>(function));
    custom_repr_ = true;
    return *this;
  }

  // `repr_names`: the fields the repr shows (all when empty).
  py::class_<T>& finish(std::vector<std::string> repr_names = {}) {
    if (repr_names.empty()) repr_names = names_;
    // Derived attributes are listed here too, so `_fields` can be longer than the pickled state.
    cls_.attr("_fields") = py::tuple(py::cast(names_));
    // pickle finds a class through its `__module__` and name, so the class has to be importable
    // from the module named here for its records to load again.
    cls_.attr("__module__") = kModuleName;
    cls_.def("__repr__",
             [repr_names](const T& value) { return record_repr(self_of(value), repr_names); });
    // With `is_operator`, comparing against another type yields NotImplemented, so Python falls
    // back to its own handling instead of raising TypeError. Defining `__eq__` without `__hash__`
    // also makes pybind11 set `__hash__` to None, which leaves the record unhashable unless a hash
    // is added after `finish`.
    cls_.def(
        "__eq__", [](const T& a, const T& b) { return a == b; }, py::is_operator(),
        py::arg("other"));
    // Pickling: the stored fields as a tuple, nested records pickled as themselves. A copy is a
    // copy of the C++ record, deep as the record is a value all the way down.
    cls_.def(py::pickle(
                 [save = save_](const T& value) {
                   // One slot per stored member, filled in `save_` order; the loader reads the
                   // slots back by the same index.
                   py::tuple state(save.size());
                   for (std::size_t i = 0; i < save.size(); ++i) state[i] = save[i](value);
                   return state;
                 },
                 [load = load_, name = name_](const py::tuple& state) {
                   // Checked before anything is indexed. It catches a changed number of fields but
                   // not a changed order: two swapped members of the same type would load without
                   // complaint, with their values exchanged.
                   if (state.size() != load.size())
                     throw py::value_error(fmt::format("a pickled {} holds {} fields, not {}", name,
                                                       state.size(), load.size()));
                   // Starts from a value-initialised record, so a member that was not registered
                   // as state has its default after loading. An item that cannot convert to its
                   // member's type throws, and no record is returned.
                   T value{};
                   for (std::size_t i = 0; i < load.size(); ++i) load[i](value, state[i]);
                   return value;
                 }),
             py::arg("state"));
    cls_.def("__copy__", [](const T& value) { return T(value); });
    // `copy.deepcopy` passes its memo dict, so the parameter has to exist although the copy makes
    // no use of it.
    cls_.def(
        "__deepcopy__", [](const T& value, const py::dict&) { return T(value); }, py::arg("memo"));
    if constexpr (HasJsonForm<T>) {
      cls_.def(
          "to_dict", [](const T& value) { return to_python(fe::to_json(value)); },
          "The record as plain data, in the form the tool writes as JSON.");
    } else {
      // Copied because the lambda lives as long as the Python class, while the `Record` that owns
      // `names_` is gone at the end of the registering statement.
      const std::vector<std::string> names = names_;
      cls_.def(
          "to_dict",
          [names](const T& value) {
            // Values are the attributes themselves, so in this form a nested record stays a record
            // object instead of becoming a dict, and derived attributes are included.
            py::object self = self_of(value);
            py::dict dict;
            for (const auto& name : names) dict[name.c_str()] = self.attr(name.c_str());
            return dict;
          },
          "The record as a dict of its fields.");
    }
    // The reference points into this `Record`. With a temporary it is good only until the end of
    // the full expression, which is enough to chain a further `.def`.
    return cls_;
  }

 private:
  // Appends the matching save and load functions together, which keeps `save_` and `load_` equal
  // in length and order. Saving copies the member into a Python object; loading casts the item
  // back to the member's exact type `M`.
  template <typename M>
  void keep(M T::*member) {
    save_.emplace_back([member](const T& value) { return py::cast(value.*member); });
    load_.emplace_back([member](T& value, py::handle item) { value.*member = item.cast<M>(); });
  }

  py::class_<T> cls_;
  std::string name_;
  // Attribute names in registration order, derived ones included.
  std::vector<std::string> names_;
  // Runs parallel to `load_`: index i in both belongs to the same stored member and to slot i of
  // the pickled tuple.
  std::vector<std::function<py::object(const T&)>> save_;
  std::vector<std::function<void(T&, py::handle)>> load_;
  bool custom_repr_ = false;
};

}  // namespace

// A bare string at the top has no key, so it stays text even when it reads "NaN".
py::object to_python(const fe::Json& value) { return convert(value, false); }

// Registers the record classes one statement at a time. Each `Record` is a temporary that
// configures its class and then goes away; the Python class stays in the module.
void bind_records(py::module_& m) {
  Record<DatHeader>(m, "Header", "The archive header, every field as read.")
      .field("magic", &DatHeader::magic)
      .field("block_size", &DatHeader::block_size)
      .field("file_size", &DatHeader::file_size)
      .field("dataset", &DatHeader::dataset)
      .field("subset", &DatHeader::subset)
      .field("free_head", &DatHeader::free_head)
      .field("free_tail", &DatHeader::free_tail)
      .field("free_count", &DatHeader::free_count)
      .field("root_offset", &DatHeader::root_offset)
      .field("new_lru", &DatHeader::new_lru)
      .field("old_lru", &DatHeader::old_lru)
      .field("use_lru", &DatHeader::use_lru)
      .field("master_map_id", &DatHeader::master_map_id)
      .field("engine_version", &DatHeader::engine_version)
      .field("game_version", &DatHeader::game_version)
      .property(
          "version_string",
          [](const DatHeader& h) {
            // Handed out as bytes with an explicit length, so zero bytes are kept and nothing is
            // decoded as text.
            return py::bytes(reinterpret_cast<const char*>(h.version_string.data()),
                             h.version_string.size());
          },
          &DatHeader::version_string)
      .field("version_minor", &DatHeader::version_minor)
      .finish();

  // Seven names but six stored fields: `compressed` comes from a method, so it appears in
  // `_fields` and is left out of pickles.
  Record<DatFileEntry>(m, "Entry", "One directory entry.")
      .field("bit_flags", &DatFileEntry::bit_flags)
      .field("id", &DatFileEntry::id)
      .field("offset", &DatFileEntry::offset)
      .field("size", &DatFileEntry::size)
      .field("timestamp", &DatFileEntry::timestamp)
      .field("version", &DatFileEntry::version)
      .property("compressed", &DatFileEntry::compressed)
      .repr([](const DatFileEntry& e) {
        // The width of 10 counts the "0x", so an id of 1 prints as 0x00000001, while an offset of
        // 1024 prints unpadded as 0x400. The flag is spelled the way Python writes a bool.
        return fmt::format("Entry(id={:#010x}, size={}, compressed={}, offset={:#x})", e.id, e.size,
                           e.compressed() ? "True" : "False", e.offset);
      })
      .finish()
      .def("__hash__", [](const DatFileEntry& e) {
        return py::hash(
            py::make_tuple(e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version));
      });

  Record<gt::TimeOfDay>(m, "TimeOfDay", "A time of day of the game calendar.")
      .field("value", &gt::TimeOfDay::value)
      .field("flag", &gt::TimeOfDay::flag)
      .field("name", &gt::TimeOfDay::name)
      .finish();
  Record<gt::Season>(m, "Season", "A season of the game calendar.")
      .field("value", &gt::Season::value)
      .field("name", &gt::Season::name)
      .finish();
  // `time_value` is one of the float keys, so an infinite time converts to a float, while a
  // `label` of "inf" stays a str.
  Record<gt::GameTime>(m, "GameTime", "The game calendar.")
      .field("time_value", &gt::GameTime::time_value)
      .field("word_1", &gt::GameTime::word_1)
      .field("word_2", &gt::GameTime::word_2)
      .field("word_3", &gt::GameTime::word_3)
      .field("label", &gt::GameTime::label)
      .field("times_of_day", &gt::GameTime::times_of_day)
      .field("names", &gt::GameTime::names)
      .field("seasons", &gt::GameTime::seasons)
      .finish();

  // The names differ only by number, and a pickle stores positions without names, so an accidental
  // swap of two lines here would pass the size check on loading.
  Record<rg::DayGroupEntry>(m, "DayGroupEntry", "Nine words of a day group.")
      .field("word_1", &rg::DayGroupEntry::word_1)
      .field("word_2", &rg::DayGroupEntry::word_2)
      .field("word_3", &rg::DayGroupEntry::word_3)
      .field("word_4", &rg::DayGroupEntry::word_4)
      .field("word_5", &rg::DayGroupEntry::word_5)
      .field("word_6", &rg::DayGroupEntry::word_6)
      .field("word_7", &rg::DayGroupEntry::word_7)
      .field("word_8", &rg::DayGroupEntry::word_8)
      .field("word_9", &rg::DayGroupEntry::word_9)
      .finish();
  Record<rg::SkyTimeOfDayEntry>(m, "SkyTimeOfDayEntry", "Six words of a sky time of day.")
      .field("word_1", &rg::SkyTimeOfDayEntry::word_1)
      .field("word_2", &rg::SkyTimeOfDayEntry::word_2)
      .field("word_3", &rg::SkyTimeOfDayEntry::word_3)
      .field("word_4", &rg::SkyTimeOfDayEntry::word_4)
      .field("word_5", &rg::SkyTimeOfDayEntry::word_5)
      .field("word_6", &rg::SkyTimeOfDayEntry::word_6)
      .finish();
  // Eleven words and then the list, so the pickled tuple has twelve slots with `entries` last.
  Record<rg::SkyTimeOfDay>(m, "SkyTimeOfDay", "The sky at one time of day.")
      .field("word_1", &rg::SkyTimeOfDay::word_1)
      .field("word_2", &rg::SkyTimeOfDay::word_2)
      .field("word_3", &rg::SkyTimeOfDay::word_3)
      .field("word_4", &rg::SkyTimeOfDay::word_4)
      .field("word_5", &rg::SkyTimeOfDay::word_5)
      .field("word_6", &rg::SkyTimeOfDay::word_6)
      .field("word_7", &rg::SkyTimeOfDay::word_7)
      .field("word_8", &rg::SkyTimeOfDay::word_8)
      .field("word_9", &rg::SkyTimeOfDay::word_9)
      .field("word_10", &rg::SkyTimeOfDay::word_10)
      .field("word_11", &rg::SkyTimeOfDay::word_11)
      .field("entries", &rg::SkyTimeOfDay::entries)
      .finish();
  Record<rg::DayGroup>(m, "DayGroup", "A day group of the sky description.")
      .field("group_value", &rg::DayGroup::group_value)
      .field("name", &rg::DayGroup::name)
      .field("entries", &rg::DayGroup::entries)
      .field("times_of_day", &rg::DayGroup::times_of_day)
      .finish();
  // Both reals are listed in `is_float_field`; renaming either one means changing it there as
  // well, or its text form would reach `to_dict` as a str.
  Record<rg::SkyDesc>(m, "SkyDesc", "The sky description.")
      .field("real_1", &rg::SkyDesc::real_1)
      .field("real_2", &rg::SkyDesc::real_2)
      .field("day_groups", &rg::SkyDesc::day_groups)
      .finish();

  Record<rg::AmbientSTBEntry>(m, "AmbientSTBEntry", "Five words of an ambient sound table.")
      .field("word_1", &rg::AmbientSTBEntry::word_1)
      .field("word_2", &rg::AmbientSTBEntry::word_2)
      .field("word_3", &rg::AmbientSTBEntry::word_3)
      .field("word_4", &rg::AmbientSTBEntry::word_4)
      .field("word_5", &rg::AmbientSTBEntry::word_5)
      .finish();
  Record<rg::AmbientSTBDesc>(m, "AmbientSTBDesc", "An ambient sound table.")
      .field("stb_value", &rg::AmbientSTBDesc::stb_value)
      .field("entries", &rg::AmbientSTBDesc::entries)
      .finish();
  Record<rg::SoundDesc>(m, "SoundDesc", "The sound description.")
      .field("ambient_descs", &rg::SoundDesc::ambient_descs)
      .finish();
  Record<rg::SceneType>(m, "SceneType", "A scene type.")
      .field("type_value", &rg::SceneType::type_value)
      .field("values", &rg::SceneType::values)
      .finish();
  Record<rg::SceneDesc>(m, "SceneDesc", "The scene description.")
      .field("scene_types", &rg::SceneDesc::scene_types)
      .finish();

  Record<rg::TerrainType>(m, "TerrainType", "A terrain type of the terrain table.")
      .field("name", &rg::TerrainType::name)
      .field("value", &rg::TerrainType::value)
      .field("values", &rg::TerrainType::values)
      .finish();
  Record<rg::WordPair>(m, "WordPair", "Two words.")
      .field("first", &rg::WordPair::first)
      .field("second", &rg::WordPair::second)
      .finish();
  // Each maximum comes before its minimum, the reverse of `ModulationSample` below, so the two
  // records' state tuples cannot be matched up by position.
  Record<rg::TerrainTex>(m, "TerrainTex", "A terrain texture's settings.")
      .field("texture_id", &rg::TerrainTex::texture_id)
      .field("texture_tiling", &rg::TerrainTex::texture_tiling)
      .field("max_vertex_bright", &rg::TerrainTex::max_vertex_bright)
      .field("min_vertex_bright", &rg::TerrainTex::min_vertex_bright)
      .field("max_vertex_saturate", &rg::TerrainTex::max_vertex_saturate)
      .field("min_vertex_saturate", &rg::TerrainTex::min_vertex_saturate)
      .field("max_vertex_hue", &rg::TerrainTex::max_vertex_hue)
      .field("min_vertex_hue", &rg::TerrainTex::min_vertex_hue)
      .field("detail_texture_tiling", &rg::TerrainTex::detail_texture_tiling)
      .field("detail_texture_id", &rg::TerrainTex::detail_texture_id)
      .finish();
  Record<rg::TerrainTexEntry>(m, "TerrainTexEntry", "Texture settings for a terrain type.")
      .field("terrain_type", &rg::TerrainTexEntry::terrain_type)
      .field("terrain_tex", &rg::TerrainTexEntry::terrain_tex)
      .finish();
  Record<rg::TerrainTextureSet>(m, "TerrainTextureSet", "The terrain texture set.")
      .field("set_value", &rg::TerrainTextureSet::set_value)
      .field("pair_list_1", &rg::TerrainTextureSet::pair_list_1)
      .field("pair_list_2", &rg::TerrainTextureSet::pair_list_2)
      .field("pair_list_3", &rg::TerrainTextureSet::pair_list_3)
      .field("terrain_textures", &rg::TerrainTextureSet::terrain_textures)
      .finish();
  // `terrain_types` holds records, and pickling this one pickles them in turn through the support
  // their own `finish` added.
  Record<rg::TerrainDesc>(m, "TerrainDesc", "The terrain description.")
      .field("terrain_types", &rg::TerrainDesc::terrain_types)
      .field("desc_value", &rg::TerrainDesc::desc_value)
      .field("texture_set", &rg::TerrainDesc::texture_set)
      .finish();
  Record<rg::RegionMisc>(m, "RegionMisc", "Six words that close a Region.")
      .field("value_1", &rg::RegionMisc::value_1)
      .field("value_2", &rg::RegionMisc::value_2)
      .field("value_3", &rg::RegionMisc::value_3)
      .field("value_4", &rg::RegionMisc::value_4)
      .field("value_5", &rg::RegionMisc::value_5)
      .field("value_6", &rg::RegionMisc::value_6)
      .finish();
  // Of the eight parameters only `param_3` and `param_6` are float keys. In the repr, the table is
  // cut to its item count when it arrives as a list of more than four.
  Record<rg::RegionParameters>(m, "RegionParameters", "Eight parameters and a 256-word table.")
      .field("param_1", &rg::RegionParameters::param_1)
      .field("param_2", &rg::RegionParameters::param_2)
      .field("param_3", &rg::RegionParameters::param_3)
      .field("param_4", &rg::RegionParameters::param_4)
      .field("param_5", &rg::RegionParameters::param_5)
      .field("param_6", &rg::RegionParameters::param_6)
      .field("param_7", &rg::RegionParameters::param_7)
      .field("param_8", &rg::RegionParameters::param_8)
      .field("param_table", &rg::RegionParameters::param_table)
      .finish();
  // The repr is limited to two names because a full one would print the nested descriptions as
  // well. `_fields`, `to_dict` and pickling still cover the twelve fields.
  Record<rg::Region>(m, "Region", "A decoded Region record (file ids 0x13000000 to 0x13ffffff).")
      .field("head_value_1", &rg::Region::head_value_1)
      .field("head_value_2", &rg::Region::head_value_2)
      .field("head_value_3", &rg::Region::head_value_3)
      .field("name", &rg::Region::name)
      .field("parameters", &rg::Region::parameters)
      .field("game_time", &rg::Region::game_time)
      .field("parts_mask", &rg::Region::parts_mask)
      .field("sky_desc", &rg::Region::sky_desc)
      .field("sound_desc", &rg::Region::sound_desc)
      .field("scene_desc", &rg::Region::scene_desc)
      .field("terrain_desc", &rg::Region::terrain_desc)
      .field("region_misc", &rg::Region::region_misc)
      .finish({"name", "parts_mask"});

  // None of these names is a float key, so a bound that JSON carried as text would come out of
  // `to_dict` as a str; a field of that kind needs its name in `is_float_field`.
  Record<survey::ModulationSample>(m, "ModulationSample",
                                   "One terrain texture entry's vertex-modulation bounds.")
      .field("terrain_type", &survey::ModulationSample::terrain_type)
      .field("min_b", &survey::ModulationSample::min_b)
      .field("max_b", &survey::ModulationSample::max_b)
      .field("min_s", &survey::ModulationSample::min_s)
      .field("max_s", &survey::ModulationSample::max_s)
      .field("min_h", &survey::ModulationSample::min_h)
      .field("max_h", &survey::ModulationSample::max_h)
      .finish();
  // Nothing here selects the form of `to_dict`: `finish` takes the JSON one if an `fe::to_json`
  // accepts the type, and otherwise reads the attributes one by one.
  Record<survey::SurveyCounters>(m, "SurveyCounters", "The survey's counters.")
      .field("region_records", &survey::SurveyCounters::region_records)
      .field("terrain_types", &survey::SurveyCounters::terrain_types)
      .field("nonzero_bright", &survey::SurveyCounters::nonzero_bright)
      .field("nonzero_saturate", &survey::SurveyCounters::nonzero_saturate)
      .field("nonzero_hue", &survey::SurveyCounters::nonzero_hue)
      .field("max_bright", &survey::SurveyCounters::max_bright)
      .field("max_saturate", &survey::SurveyCounters::max_saturate)
      .field("max_hue", &survey::SurveyCounters::max_hue)
      .finish();
}

}  // namespace tarnwick_dat::python
