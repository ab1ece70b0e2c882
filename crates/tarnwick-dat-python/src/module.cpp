// The native part of `tarnwick_dat`: opening an archive, the database object, the module
// functions. Every read, decompression and decode runs with the GIL released; Python objects are
// made only once it is held again.
#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/cli/json.hpp>
#include <tarnwick_dat/cli/messages.hpp>
#include <tarnwick_dat/cli/select.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/survey.hpp>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace tarnwick_dat::python {

namespace {

namespace rg = file_type::region;

py::bytes to_bytes(const Bytes& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An unsigned 32-bit argument: any int-like object (`__index__`), else TypeError; outside
// 0..0xffffffff, ValueError.
std::uint32_t u32_argument(py::handle value, const char* what) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    PyErr_Clear();
    throw py::type_error(
        fmt::format("{} must be an int, not {}", what,
                    py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL)
    throw py::value_error(fmt::format("{} {} is out of range (0 to 0xffffffff)", what,
                                      py::repr(index).cast<std::string>()));
  return static_cast<std::uint32_t>(v);
}

// The bytes of a bytes-like argument, readable without the GIL. `bytes` cannot change, so its
// buffer is used in place; other buffers (bytearray, memoryview, ...) could be written by another
// thread meanwhile and are copied.
class InputBytes {
 public:
  explicit InputBytes(py::handle object) {
    if (PyUnicode_Check(object.ptr()))
      throw py::type_error("a bytes-like object is required, not 'str'");
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
    const auto* data = static_cast<const std::uint8_t*>(view_.buf);
    const auto size = static_cast<std::size_t>(view_.len);
    if (PyBytes_CheckExact(object.ptr())) {
      bytes_ = ByteView(data, size);
    } else {
      copy_.assign(data, data + size);
      bytes_ = ByteView(copy_);
    }
  }
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes() {
    if (held_) PyBuffer_Release(&view_);
  }

  ByteView view() const { return bytes_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  Bytes copy_;
  ByteView bytes_;
};

// A Region decoded from `bytes`, or the decode error.
std::expected<rg::Region, DecodeError> decode_region(ByteView bytes) {
  RecordCursor cursor(bytes);
  return rg::Region::unpack(cursor);
}

[[noreturn]] void raise_decode_error(DecodeError error, const std::string& where) {
  const std::string message = where + "Region does not decode: " + cli::one_line(error);
  raise_dat_error(DatError(DatError::BinRead{std::move(error)}), message);
}

// An open archive. The loaded database is shared with the reads in flight, which hold their own
// reference while the GIL is released; `close` drops this object's reference, and the file is
// closed when the last read is done.
class Database {
 public:
  Database(std::shared_ptr<const DatDatabase> database, py::object path)
      : database_(std::move(database)), path_(std::move(path)) {}

  std::shared_ptr<const DatDatabase> get() const {
    if (!database_) throw py::value_error("I/O operation on a closed archive");
    return database_;
  }
  void close() { database_.reset(); }
  bool closed() const { return !database_; }
  const py::object& path() const { return path_; }

 private:
  std::shared_ptr<const DatDatabase> database_;
  py::object path_;  // str, as os.fsdecode gives it
};

std::string file_error_message(std::uint32_t id, const DatError& error) {
  if (error.kind() == DatError::Kind::NotFound) return cli::plain_message(error);
  return fmt::format("{}: {}", cli::hex_id(id), cli::plain_message(error));
}

py::bytes get_file(const Database& self, py::handle id_object) {
  const std::uint32_t id = u32_argument(id_object, "file id");
  const auto database = self.get();
  std::expected<Bytes, DatError> bytes = [&] {
    py::gil_scoped_release release;
    return database->get_file(id);
  }();
  if (!bytes) raise_dat_error(bytes.error(), file_error_message(id, bytes.error()));
  return to_bytes(*bytes);
}

py::bytes read_file_data(const Database& self, py::handle offset_object, py::handle size_object) {
  const std::uint32_t offset = u32_argument(offset_object, "offset");
  const std::uint32_t size = u32_argument(size_object, "size");
  const auto database = self.get();
  std::expected<Bytes, DatError> bytes = [&] {
    py::gil_scoped_release release;
    return database->read_file_data(offset, size);
  }();
  if (!bytes) raise_dat_error(bytes.error(), cli::plain_message(bytes.error()));
  return to_bytes(*bytes);
}

rg::Region region(const Database& self, py::handle id_object) {
  const std::uint32_t id = u32_argument(id_object, "file id");
  if (!survey::is_region_id(id))
    throw py::value_error(
        fmt::format("{} is not a Region id (0x13000000 to 0x13ffffff)", cli::hex_id(id)));
  const auto database = self.get();
  std::optional<DatError> read_error;
  std::expected<rg::Region, DecodeError> region = [&]() -> std::expected<rg::Region, DecodeError> {
    py::gil_scoped_release release;
    auto bytes = database->get_file(id);
    if (!bytes) {
      read_error = std::move(bytes.error());
      return rg::Region{};
    }
    return decode_region(*bytes);
  }();
  if (read_error) raise_dat_error(*read_error, file_error_message(id, *read_error));
  if (!region) raise_decode_error(std::move(region.error()), cli::hex_id(id) + ": ");
  return std::move(*region);
}

bool contains(const Database& self, py::handle id_object) {
  const auto database = self.get();
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(id_object.ptr()));
  if (!index) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) return false;
  return database->entries().contains(static_cast<std::uint32_t>(v));
}

py::iterator entries(const Database& self, py::handle type_object) {
  const auto database = self.get();
  cli::Selection filter;
  if (!type_object.is_none()) {
    const std::uint32_t type = u32_argument(type_object, "type");
    if (type > 0xFF)
      throw py::value_error(fmt::format("type {:#x} is out of range (0 to 0xff)", type));
    filter.types.push_back(static_cast<std::uint8_t>(type));
  }
  std::vector<DatFileEntry> selected;
  {
    py::gil_scoped_release release;
    selected = cli::select_entries(*database, filter);
  }
  return py::iter(py::cast(std::move(selected)));
}

Database open_database(py::object path_object, bool memory_map) {
  std::filesystem::path path;
  if (path_object.is_none()) {
    auto found = utils::get_portal_dat_path();
    if (!found) {
      PyErr_SetString(PyExc_FileNotFoundError,
                      "no archive: pass a path or set TARNWICK_PORTAL_DAT");
      throw py::error_already_set();
    }
    path = std::move(*found);
  } else {
    // str, bytes or os.PathLike; file-system encoding as os.fsencode gives it.
    py::object os = py::module_::import("os");
    const std::string raw = os.attr("fsencode")(path_object).cast<std::string>();
    if (raw.find('\0') != std::string::npos)
      throw py::value_error("embedded null byte in the archive path");
    path = raw;
  }
  std::expected<DatDatabase, DatError> database = [&] {
    py::gil_scoped_release release;
    return DatDatabase::open(path, OpenOptions{.memory_map = memory_map});
  }();
  if (!database)
    raise_dat_error(database.error(), fmt::format("cannot open archive {}: {}", path.string(),
                                                  cli::reason(database.error())));
  py::object shown = py::module_::import("os").attr("fsdecode")(py::bytes(path.native()));
  return Database(std::make_shared<const DatDatabase>(std::move(*database)), shown);
}

py::bytes decompress_lrs(py::handle data) {
  InputBytes input(data);
  Bytes output;
  {
    py::gil_scoped_release release;
    output = utils::decompress_lrs(input.view());
  }
  return to_bytes(output);
}

rg::Region unpack_region(py::handle data) {
  InputBytes input(data);
  std::expected<rg::Region, DecodeError> region = [&] {
    py::gil_scoped_release release;
    return decode_region(input.view());
  }();
  if (!region) raise_decode_error(std::move(region.error()), "");
  return std::move(*region);
}

survey::SurveyResult run_survey(const Database& self) {
  const auto database = self.get();
  py::gil_scoped_release release;
  return survey::survey_archive(*database);
}

}  // namespace

}  // namespace tarnwick_dat::python

PYBIND11_MODULE(_native, m) {
  using namespace tarnwick_dat;
  using namespace tarnwick_dat::python;
  m.doc() = "Reads portal data archives (portal.dat) and decodes their Region records.";
  m.attr("__version__") = TARNWICK_DAT_VERSION;

  bind_errors(m);
  bind_records(m);

  py::class_<survey::SurveyResult> survey_class(m, "Survey",
                                                "What the vertex-modulation survey counts.");
  survey_class.attr("__module__") = kModuleName;
  survey_class
      .def_readonly("counters", &survey::SurveyResult::counters, "The counters of the report.")
      .def_readonly("samples", &survey::SurveyResult::samples,
                    "One sample per terrain texture entry, in the order the files were visited.")
      .def(
          "report", [](const survey::SurveyResult& s) { return survey::format_report(s); },
          "The report as the survey writes it.")
      .def("__repr__", [](const survey::SurveyResult& s) {
        return fmt::format("Survey(region_records={}, samples={})", s.counters.region_records,
                           s.samples.size());
      });

  // The Region class is bound with the records; its decoder is added here.
  py::object region_class = py::type::of<file_type::region::Region>();
  region_class.attr("unpack") = py::staticmethod(
      py::cpp_function(&unpack_region, py::name("unpack"), py::scope(region_class), py::arg("data"),
                       "Decodes a Region from the bytes of a Region file. Raises BinRead when "
                       "the bytes do not decode."));

  py::class_<Database> database(m, "Database",
                                "An open archive: the header and the whole directory are loaded. "
                                "Use tarnwick_dat.open() to make one.");
  database.attr("__module__") = kModuleName;
  database
      .def_property_readonly(
          "header", [](const Database& self) { return self.get()->header(); },
          "The archive header.")
      .def_property_readonly("path", &Database::path, "The path the archive was opened from.")
      .def_property_readonly(
          "archive_size", [](const Database& self) { return self.get()->archive_size(); },
          "Length of the archive file when it was opened.")
      .def_property_readonly("closed", &Database::closed)
      .def("__len__", [](const Database& self) { return self.get()->entries().size(); })
      .def("__contains__", &contains, py::arg("id"))
      .def("entries", &entries, py::arg("type") = py::none(),
           "The directory entries in id order, those whose id's top byte is `type` when given.")
      .def("get_file", &get_file, py::arg("id"),
           "The file's bytes, decompressed when its entry says it is stored compressed.")
      .def("read_file_data", &read_file_data, py::arg("offset"), py::arg("size"),
           "`size` bytes gathered from the block chain that starts at `offset`.")
      .def("region", &region, py::arg("id"), "The Region record with this id, decoded.")
      .def("close", &Database::close, "Releases the archive (reads in progress finish first).")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](Database& self, py::handle, py::handle, py::handle) {
             self.close();
             return false;
           })
      .def("__repr__", [](const Database& self) {
        if (self.closed())
          return fmt::format("<tarnwick_dat.Database {} closed>",
                             py::repr(self.path()).cast<std::string>());
        return fmt::format("<tarnwick_dat.Database {} entries={}>",
                           py::repr(self.path()).cast<std::string>(), self.get()->entries().size());
      });

  m.def("open", &open_database, py::arg("path") = py::none(), py::kw_only(),
        py::arg("memory_map") = true,
        "Opens an archive and loads its directory. With no path, the archive is looked for "
        "as find_portal_dat() does. memory_map=False reads with positioned reads only (for "
        "files another process may truncate).");
  m.def(
      "find_portal_dat", [] { return utils::get_portal_dat_path(); },
      "The archive path found on this machine (TARNWICK_PORTAL_DAT, then dats/portal.dat beside "
      "the library's sources), or None.");
  m.def("decompress_lrs", &decompress_lrs, py::arg("data"),
        "Decompresses LRS-compressed bytes. Malformed input gives shorter output, never an "
        "error.");
  m.def("survey", &run_survey, py::arg("db"),
        "Runs the vertex-modulation survey over every Region record of the archive.");
}
