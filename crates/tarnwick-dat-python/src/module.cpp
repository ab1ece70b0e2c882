// The native part of `tarnwick_dat`: opening an archive, the database object, the module
// functions. Long reads, decompression and decodes run with the GIL released, short reads with
// it held (ReadTurns says which); a stored file is read straight into its bytes object, made
// before the read, and every other Python object is made once the GIL is held again.
//
// The archive is opened, read and worded through the front-end layer (tarnwick_dat/fe), so the
// module refuses what the tool refuses, reads checked as the tool reads, and says what went wrong
// in the tool's words. `checked=False` gives the exact reads of the library.
#include <dlfcn.h>
#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/fe/archive.hpp>
#include <tarnwick_dat/fe/edit.hpp>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/messages.hpp>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/fe/select.hpp>
#include <tarnwick_dat/fe/survey.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/survey.hpp>
#include <tarnwick_dat/writer.hpp>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace tarnwick_dat::python {

namespace {

namespace rg = file_type::region;

// Whether this module is the one in its build tree, which alone discovers the sample beside the
// sources (fe::runs_from_build_dir); an installed module looks only at TARNWICK_PORTAL_DAT.
bool runs_from_its_build_tree() {
#if defined(TARNWICK_DAT_PYTHON_BUILD_DIR)
  static const bool answer = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&runs_from_its_build_tree), &info) == 0 ||
        info.dli_fname == nullptr)
      return false;
    return fe::runs_from_build_dir(info.dli_fname, TARNWICK_DAT_PYTHON_BUILD_DIR);
  }();
  return answer;
#else
  return false;
#endif
}

py::bytes to_bytes(const Bytes& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Arguments as help() shows them.
using IntArg = Arg<"int">;
using BytesArg = Arg<"bytes | bytearray | memoryview">;
using PathArg = Arg<"str | bytes | os.PathLike">;

// An int-like object (`__index__`) and its value when that lies in 0..max.
struct IndexValue {
  py::object index;  // None when the object is not int-like
  std::optional<std::uint32_t> value;
};

IndexValue index_value(py::handle object, std::uint32_t max) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!index) {
    PyErr_Clear();
    return {py::none(), std::nullopt};
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < 0 || v > max) return {std::move(index), std::nullopt};
  return {std::move(index), static_cast<std::uint32_t>(v)};
}

// An unsigned argument up to `max`: any int-like object, else TypeError; outside 0..max,
// ValueError naming the limit.
std::uint32_t unsigned_argument(py::handle object, const char* what,
                                std::uint32_t max = 0xFFFFFFFF) {
  IndexValue value = index_value(object, max);
  if (value.index.is_none())
    throw py::type_error(
        fmt::format("{} must be an int, not {}", what,
                    py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>()));
  if (!value.value)
    throw py::value_error(fmt::format("{} {} is out of range (0 to {:#x})", what,
                                      py::repr(value.index).cast<std::string>(), max));
  return *value.value;
}

// The file id `key` stands for, if it is one: an int-like object from 0 to 0xffffffff. Anything
// else is no key of the archive (False for `in`, KeyError for `db[key]`), as a dict treats a key
// it does not hold.
std::optional<std::uint32_t> as_file_id(py::handle key) {
  return index_value(key, 0xFFFFFFFF).value;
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
  const std::string message = where + "Region does not decode: " + fe::plain_reason(error);
  raise_dat_error(DatError(DatError::BinRead{std::move(error)}), message);
}

// Whether a read runs with the GIL released, so that other threads run meanwhile.
//
// Releasing the GIL costs a read little when no other thread wants it. When one does, handing it
// over and taking it back costs both threads time: the waiting thread is woken, and the reader,
// done, waits to be woken in turn. Where every read of a thread pool releases it, that pays for
// reads of 2 to 3 us and more (a stored chain of 32 KiB, a compressed one of 2 KiB); a small file
// reads faster (64 bytes in 0.3 us, 16 KiB in 2 us), and threads that release the GIL around such
// reads take longer together than one thread that keeps it. Where other threads hold the GIL for
// reads of their own, a thread that released it waits for it after its read, and each hand-off
// costs tens of microseconds of processor time. So a read releases the GIL when it takes some
// 5 us or more: a stored chain of at least kLongStored bytes, or a compressed one of at least
// kLongCompressed stored bytes (decompression costs some eight times a copy per stored byte).
// Shorter reads keep it, as the standard library's hashes keep it for short inputs; threads that
// read small files take turns, about as fast as one thread. (docs/performance.md has the figures.)
//
// A short read from memory is short, but one that waits for the disk (an archive not in the page
// cache) is not: holding the GIL through it stops every other thread for the wait and sends a
// thread pool's reads to the disk one at a time. With the GIL held a read sleeps only when it
// waits for the disk (a fault on a fresh page of memory, or the thread being preempted, is no
// sleep), and the system counts a thread's sleeps. So some held reads are watched: the first one
// of each 64 KiB of the archive (where an archive not yet in memory is met) and one in
// kWatchedEvery of the others (where pages dropped since are). One that slept makes the next
// kReleasedReads short reads release the GIL as well; each of those is watched too, and one that
// sleeps starts the count again. The wait that is seen is held through, the next ones are not;
// once the pages are in memory, short reads keep the GIL again. (Where the system does not count
// a thread's sleeps, short reads always keep it.)
//
// Every member is used with the GIL held, which guards the counts.
class ReadTurns {
 public:
  static constexpr std::uint32_t kLongStored = 64u << 10;
  static constexpr std::uint32_t kLongCompressed = 8u << 10;
  static constexpr std::uint32_t kWatchedEvery = 64;
  static constexpr std::uint32_t kReleasedReads = 1024;

  explicit ReadTurns(std::uint64_t archive_size)
      : read_regions_(static_cast<std::size_t>((archive_size >> kRegionShift) / 64 + 1)) {}

  // Whether reading `stored` bytes of a chain (and decompressing them) is long enough to release
  // the GIL for, whatever the disk does.
  static bool long_read(std::uint64_t stored, bool compressed) {
    return stored >= (compressed ? kLongCompressed : kLongStored);
  }

  // `read()` of the `size` bytes of the chain at `offset` (a read that touches no Python object),
  // with the GIL released when `long_read` or when the archive is being read from the disk, else
  // held.
  template <class Read>
  auto run(bool long_read, std::uint32_t offset, std::uint32_t size, Read&& read) {
    if (long_read) {
      py::gil_scoped_release release;
      return std::forward<Read>(read)();
    }
    const bool released = released_left_ != 0;
    if (released) {
      --released_left_;
    } else if (!watches(offset, size)) {
      return std::forward<Read>(read)();
    }
    std::optional<py::gil_scoped_release> release;
    if (released) release.emplace();
    const long before = sleeps();
    auto result = std::forward<Read>(read)();
    const bool slept = sleeps() != before;
    release.reset();
    if (slept) released_left_ = kReleasedReads;
    return result;
  }

 private:
  static constexpr int kRegionShift = 16;

  // Whether to watch the held read of this chain: the first read of its first or last 64 KiB
  // (the regions are marked read), or the turn of one in kWatchedEvery.
  bool watches(std::uint32_t offset, std::uint32_t size) {
    if (!kCountsSleeps) return false;
    const std::uint64_t last = std::uint64_t{offset} + (size == 0 ? 0 : size - 1);
    const bool first = mark_read(offset >> kRegionShift) | mark_read(last >> kRegionShift);
    if (--until_watched_ == 0) until_watched_ = kWatchedEvery;
    return first || until_watched_ == kWatchedEvery;
  }
  // Marks a region read; true when it was not before. Regions past the archive's end (a chain
  // can claim any offset) count as read.
  bool mark_read(std::uint64_t region) {
    if (region / 64 >= read_regions_.size()) return false;
    std::uint64_t& word = read_regions_[region / 64];
    const std::uint64_t bit = std::uint64_t{1} << (region % 64);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

#if defined(RUSAGE_THREAD)
  static constexpr bool kCountsSleeps = true;
  // The calling thread's sleeps so far (voluntary context switches).
  static long sleeps() {
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
  }
#else
  static constexpr bool kCountsSleeps = false;
  static long sleeps() { return 0; }
#endif

  std::vector<std::uint64_t> read_regions_;  // one bit per 64 KiB of the archive
  std::uint32_t until_watched_ = kWatchedEvery;
  std::uint32_t released_left_ = 0;
};

// An open archive. The archive (its descriptor and loaded database) is shared with the reads in
// flight, which hold their own reference while the GIL is released; `close` drops this object's
// reference, and the file is closed when the last read is done.
class Database {
 public:
  Database(std::shared_ptr<const fe::OpenArchive> archive, py::object path)
      : archive_(std::move(archive)),
        path_(std::move(path)),
        turns_(archive_->database.archive_size()) {}

  std::shared_ptr<const fe::OpenArchive> get() const {
    if (!archive_) throw py::value_error("I/O operation on a closed archive");
    return archive_;
  }
  void close() { archive_.reset(); }
  bool closed() const { return !archive_; }
  const py::object& path() const { return path_; }
  // When this archive's reads release the GIL.
  ReadTurns& turns() const { return turns_; }

 private:
  std::shared_ptr<const fe::OpenArchive> archive_;
  py::object path_;  // str, as os.fsdecode gives it
  mutable ReadTurns turns_;
};

// A read that failed, raised in the tool's words: the archive changed while it was open (Io),
// damage found by a checked read (Corruption, whatever the library's kind: a chain past the end
// of the archive is damage too), else the class of the library's error. `id` names the file when
// there is one.
[[noreturn]] void raise_read_error(const fe::OpenArchive& archive, const DatError& error,
                                   std::optional<std::uint32_t> id, bool checked) {
  const bool changed = error.archive_changed() || archive.changed();
  fe::Failure failure =
      id        ? fe::read_failure(archive, *id, error)
      : changed ? fe::Failure{fe::kArchiveChanged, std::string(fe::kArchiveChangedMessage)}
                : fe::Failure{fe::kDamaged, fe::plain_message(error)};
  if (failure.status == fe::kArchiveChanged)
    raise_dat_error(error, failure.message, DatError::Kind::Io);
  if (checked && fe::is_damage(error))
    raise_dat_error(error, failure.message, DatError::Kind::Corruption);
  raise_dat_error(error, failure.message);
}

// The `size` bytes of the chain at `offset`, read straight into a new bytes object; `id` names
// the file in a failure. Only for a size the archive could hold: a larger one fails before
// anything is read, and allocating it first would let an entry claim memory its archive could
// never fill.
py::bytes read_chain(const Database& self, const fe::OpenArchive& archive, std::uint32_t offset,
                     std::uint32_t size, std::optional<std::uint32_t> id, bool checked) {
  auto bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, size));
  if (!bytes) {
    // As when the library cannot allocate the list it reads into.
    PyErr_Clear();
    raise_read_error(archive, DatError(DatError::Io{IoError::out_of_memory()}), id, checked);
  }
  const std::span<std::uint8_t> into(
      reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())), size);
  const auto read = self.turns().run(ReadTurns::long_read(size, false), offset, size, [&] {
    return archive.database.read_file_data_into(offset, into, {.checked = checked});
  });
  if (!read) raise_read_error(archive, read.error(), id, checked);
  return bytes;
}

py::bytes read_file(const Database& self, std::uint32_t id, bool checked) {
  const auto archive = self.get();
  const IdMap& entries = archive->database.entries();
  const auto found = entries.find(id);
  // A stored file is its chain (get_file reads it so), read into the bytes object itself.
  if (found != entries.end() && !found->second.compressed() &&
      found->second.size <= archive->database.archive_size()) {
    return read_chain(self, *archive, found->second.offset, found->second.size, id, checked);
  }
  // Compressed, or not found (the read fails at once: nothing to release the GIL for).
  const DatFileEntry entry = found != entries.end() ? found->second : DatFileEntry{};
  std::expected<Bytes, DatError> bytes = self.turns().run(
      found != entries.end() && ReadTurns::long_read(entry.size, entry.compressed()), entry.offset,
      entry.size, [&] { return archive->database.get_file(id, {.checked = checked}); });
  if (!bytes) raise_read_error(*archive, bytes.error(), id, checked);
  return to_bytes(*bytes);
}

py::bytes get_file(const Database& self, const IntArg& id, bool checked) {
  return read_file(self, unsigned_argument(id.object, "file id"), checked);
}

py::bytes read_file_data(const Database& self, const IntArg& offset_object,
                         const IntArg& size_object, bool checked) {
  const std::uint32_t offset = unsigned_argument(offset_object.object, "offset");
  const std::uint32_t size = unsigned_argument(size_object.object, "size");
  const auto archive = self.get();
  if (size <= archive->database.archive_size())
    return read_chain(self, *archive, offset, size, std::nullopt, checked);
  // More than the archive holds: the library refuses it before reading anything.
  std::expected<Bytes, DatError> bytes =
      archive->database.read_file_data(offset, size, {.checked = checked});
  if (!bytes) raise_read_error(*archive, bytes.error(), std::nullopt, checked);
  return to_bytes(*bytes);
}

rg::Region region(const Database& self, const IntArg& id_object, bool checked) {
  const std::uint32_t id = unsigned_argument(id_object.object, "file id");
  if (!survey::is_region_id(id))
    throw py::value_error(
        fmt::format("{} is not a Region id (0x13000000 to 0x13ffffff)", fe::hex_id(id)));
  const auto archive = self.get();
  std::optional<DatError> read_error;
  std::expected<rg::Region, DecodeError> region = [&]() -> std::expected<rg::Region, DecodeError> {
    py::gil_scoped_release release;
    auto bytes = archive->database.get_file(id, {.checked = checked});
    if (!bytes) {
      read_error = std::move(bytes.error());
      return rg::Region{};
    }
    return decode_region(*bytes);
  }();
  if (read_error) raise_read_error(*archive, *read_error, id, checked);
  if (!region) raise_decode_error(std::move(region.error()), fe::hex_id(id) + ": ");
  return std::move(*region);
}

bool contains(const Database& self, const py::object& key) {
  const auto archive = self.get();
  const auto id = as_file_id(key);
  return id && archive->database.entries().contains(*id);
}

// db[id]: the file read checked, as get_file reads it; KeyError for what is not a key.
py::bytes get_item(const Database& self, const py::object& key) {
  const auto archive = self.get();
  const auto id = as_file_id(key);
  if (!id) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  return read_file(self, *id, true);
}

// db.get(id, default): the file, or `default` where db[id] raises KeyError.
py::object get_or(const Database& self, const py::object& key, const py::object& fallback) {
  const auto archive = self.get();
  const auto id = as_file_id(key);
  if (!id || !archive->database.entries().contains(*id)) return fallback;
  return read_file(self, *id, true);
}

// The ids in ascending order, as they are when iteration starts.
py::iterator iterate_ids(const Database& self) {
  const auto archive = self.get();
  std::vector<std::uint32_t> ids;
  ids.reserve(archive->database.entries().size());
  for (const auto& [id, entry] : archive->database.entries()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return py::iter(py::cast(std::move(ids)));
}

// keys(), values(), items(): the views of collections.abc, over this mapping.
py::object view(const char* kind, py::object self) {
  self.cast<const Database&>().get();
  return py::module_::import("collections.abc").attr(kind)(std::move(self));
}

py::iterator entries(const Database& self, const std::optional<IntArg>& type_object) {
  const auto archive = self.get();
  fe::Selection filter;
  if (type_object) {
    const std::uint32_t type = unsigned_argument(type_object->object, "type", 0xFF);
    filter.types.push_back(static_cast<std::uint8_t>(type));
  }
  std::vector<DatFileEntry> selected;
  {
    py::gil_scoped_release release;
    selected = fe::select_entries(archive->database, filter);
  }
  return py::iter(py::cast(std::move(selected)));
}

// A writer's refusal as the DatError subclass Python users catch: another holder of the lock is
// a PathError with errno EWOULDBLOCK (a BlockingIOError's errno), an archive the writer will not
// change is Corruption, a system error a PathError with its errno, 4 GiB passed an OverflowError.
[[noreturn]] void raise_write_error(const WriteError& error, const std::string& path) {
  switch (error.kind) {
    case WriteError::Kind::Busy:
      raise_path_error(path, error.message,
                       DatError(DatError::PathError{path, IoError::from_os(EWOULDBLOCK)}));
    case WriteError::Kind::Unusable:
      raise_dat_error(DatError(DatError::Corruption{error.message}), error.message);
    case WriteError::Kind::TooLarge:
      PyErr_SetString(PyExc_OverflowError, error.message.c_str());
      throw py::error_already_set();
    case WriteError::Kind::DuplicateId:
      throw py::value_error(error.message);
    case WriteError::Kind::Read:
    case WriteError::Kind::Io:
      break;
  }
  if (error.cause && error.cause->kind() == DatError::Kind::PathError)
    raise_path_error(path, error.message, error.cause);
  if (error.cause) raise_dat_error(*error.cause, error.message);
  raise_error(DatError::Kind::Io, error.message, "");
}

// An archive open for writing: a mutable mapping of id to bytes whose changes are staged and
// applied as one edit by commit() (or at the end of a with-block that does not raise).
//
// An editor is for one thread at a time (it reads the directory's nodes as searches reach them),
// and Python threads share objects: every use runs through run(), with the GIL released and the
// editor's own lock held, so that threads take turns and close() waits for the use under way.
// Nothing run there touches Python objects, so a holder of the lock never waits for the GIL.
class Editor {
 public:
  Editor(ArchiveEditor editor, py::object path)
      : editor_(std::make_shared<ArchiveEditor>(std::move(editor))),
        mutex_(std::make_shared<std::mutex>()),
        path_(std::move(path)) {}

  template <class Work>
  decltype(auto) run(Work&& work) const {
    py::gil_scoped_release release;
    std::lock_guard lock(*mutex_);
    if (!editor_) throw py::value_error("I/O operation on a closed archive");
    return std::forward<Work>(work)(*editor_);
  }
  const py::object& path() const { return path_; }
  bool closed() const {
    py::gil_scoped_release release;
    std::lock_guard lock(*mutex_);
    return !editor_;
  }
  void close() {
    py::gil_scoped_release release;
    std::lock_guard lock(*mutex_);
    editor_.reset();
  }
  std::string shown() const {
    return run([](ArchiveEditor& editor) { return path_to_utf8(editor.path()); });
  }

 private:
  std::shared_ptr<ArchiveEditor> editor_;
  std::shared_ptr<std::mutex> mutex_;
  py::object path_;
};

py::bytes editor_get(const Editor& self, const py::object& key) {
  const auto id = as_file_id(key);
  std::optional<std::expected<Bytes, DatError>> bytes;
  if (id) {
    self.run([&](ArchiveEditor& editor) {
      if (editor.contains(*id)) bytes = editor.get_file(*id);
    });
  }
  if (!bytes)
    raise_dat_error(DatError(DatError::NotFound{id.value_or(0)}),
                    fmt::format("no file {} in the archive",
                                id ? fe::hex_id(*id) : py::repr(key).cast<std::string>()));
  if (!*bytes)
    raise_dat_error(bytes->error(),
                    fmt::format("{}: {}", fe::hex_id(*id), fe::plain_message(bytes->error())));
  return to_bytes(**bytes);
}

void editor_put(const Editor& self, const py::object& key, const BytesArg& data, bool compress) {
  const std::uint32_t id = unsigned_argument(key, "id");
  InputBytes input(data.object);
  const auto put = self.run(
      [&](ArchiveEditor& editor) { return editor.put(id, input.view(), {.compress = compress}); });
  if (!put) raise_write_error(put.error(), self.shown());
}

void editor_delete(const Editor& self, const py::object& key) {
  const auto id = as_file_id(key);
  if (!id || !self.run([&](ArchiveEditor& editor) { return editor.remove(*id); }))
    raise_dat_error(DatError(DatError::NotFound{id.value_or(0)}),
                    fmt::format("no file {} in the archive",
                                id ? fe::hex_id(*id) : py::repr(key).cast<std::string>()));
}

void editor_commit(const Editor& self) {
  const auto done = self.run([](ArchiveEditor& editor) { return editor.commit(); });
  if (!done) raise_write_error(done.error(), self.shown());
}

bool editor_contains(const Editor& self, const py::object& key) {
  const auto id = as_file_id(key);
  return id && self.run([&](ArchiveEditor& editor) { return editor.contains(*id); });
}

std::optional<ArchiveEditor> open_editor(const std::string& path, bool memory_map) {
  EditOptions options;
  options.memory_map = memory_map;
  std::expected<ArchiveEditor, WriteError> editor = [&] {
    py::gil_scoped_release release;
    return ArchiveEditor::open(path, options);
  }();
  if (!editor) raise_write_error(editor.error(), path);
  return std::move(*editor);
}

// A path argument (str, bytes or os.PathLike) in the file system's encoding, as os.fsencode
// gives it; `what` names the argument when it holds a null byte, which no path may.
std::string encoded_path(const py::handle& object, const char* what) {
  std::string raw = py::module_::import("os").attr("fsencode")(object).cast<std::string>();
  if (raw.find('\0') != std::string::npos)
    throw py::value_error(fmt::format("embedded null byte in the {}", what));
  return raw;
}

// The archive a request names, opened with the GIL released, or its refusal raised: damage the
// open found as its DatError, anything else as a PathError naming the path. Where no path was
// given (open() with none), finding no archive is a FileNotFoundError, as a missing file is.
fe::OpenArchive open_or_raise(const fe::ArchiveRequest& request) {
  std::expected<fe::OpenArchive, fe::ArchiveError> archive = [&] {
    py::gil_scoped_release release;
    return fe::open_archive(request);
  }();
  if (archive) return std::move(*archive);
  const fe::ArchiveError& error = archive.error();
  if (error.kind == fe::ArchiveError::Kind::OpenFailed && error.error)
    raise_dat_error(*error.error, error.message);
  if (!request.path) {
    PyErr_SetString(PyExc_FileNotFoundError, error.message.c_str());
    throw py::error_already_set();
  }
  raise_path_error(*request.path, error.message, error.error);
}

// The archive `like=` names, opened by the rules of the tool's --like (used or refused, never
// looked for; its shared lock held while the new archive is made).
fe::OpenArchive open_model(const PathArg& path_arg, bool memory_map) {
  fe::ArchiveRequest request;
  request.path = encoded_path(path_arg.object, "like= path");
  request.use_environment = false;
  request.discover = false;
  request.memory_map = memory_map;
  request.option_name = "like";
  request.how_to_give = "like=PATH";
  return open_or_raise(request);
}

// create(path, files): a new archive written under a temporary name beside `path` and renamed
// into place; with like=, made like that archive (fe::CreateLike, as the tool's --like).
void create_archive(const PathArg& path_arg, const py::object& files,
                    std::optional<std::uint32_t> block_size, bool compress,
                    const std::optional<PathArg>& like_arg) {
  const std::string raw = encoded_path(path_arg.object, "archive path");
  if (block_size && (*block_size < kMinBlockSize || *block_size > kMaxBlockSize))
    throw py::value_error(fmt::format("block_size {} is outside {} to {}", *block_size,
                                      kMinBlockSize, kMaxBlockSize));
  std::optional<fe::OpenArchive> like;
  if (like_arg) like = open_model(*like_arg, true);
  const fe::CreateLike model{like ? &like->database : nullptr};
  const CreateOptions options = model.options(block_size);
  // The files, in the order given; a mapping gives its items.
  py::object pairs = py::hasattr(files, "items") ? files.attr("items")()
                                                 : py::reinterpret_borrow<py::object>(files);
  std::vector<std::pair<std::uint32_t, Bytes>> contents;
  for (py::handle item : pairs) {
    py::tuple pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
    if (pair.size() != 2) throw py::value_error("files must give (id, bytes) pairs");
    const std::uint32_t id = unsigned_argument(pair[0], "id");
    InputBytes input(pair[1]);
    contents.emplace_back(id, Bytes(input.view().begin(), input.view().end()));
  }
  const std::filesystem::path out(raw);
  std::string failure;
  std::optional<WriteError> write_error;
  {
    py::gil_scoped_release release;
    std::vector<std::uint64_t> sizes;
    for (const auto& [id, bytes] : contents) sizes.push_back(bytes.size());
    [&] {
      if (archive_size_bound(options.block_size, sizes) > kMaxArchiveSize) {
        write_error = WriteError{WriteError::Kind::TooLarge,
                                 "the archive would pass 4 GiB, the most 32-bit offsets reach"};
        return;
      }
      auto dir = fe::open_output_dir(out.parent_path().empty() ? "." : out.parent_path());
      if (!dir) return void(failure = dir.error().message);
      auto file = fe::AtomicFile::create(dir->get(), out.filename().string(), out.string());
      if (!file) return void(failure = file.error().message);
      FileTarget target(file->fd());
      auto creator = ArchiveCreator::start(target, options);
      if (!creator) return void(write_error = creator.error());
      for (const auto& [id, bytes] : contents) {
        bool compressed = compress;
        DatFileEntry words = model.words(id, compressed);
        std::optional<Bytes> packed = compressed ? smaller_compressed(bytes) : std::nullopt;
        if (packed) words.bit_flags |= kCompressedFlag;
        if (auto added = creator->add(words, packed ? ByteView(*packed) : ByteView(bytes)); !added)
          return void(write_error = added.error());
      }
      if (auto finished = creator->finish(); !finished) return void(write_error = finished.error());
      if (auto committed = file->commit(); !committed) failure = committed.error().message;
    }();
  }
  if (write_error) raise_write_error(*write_error, raw);
  if (!failure.empty()) raise_path_error(raw, failure, std::nullopt);
}

py::object open_database(const std::optional<PathArg>& path_arg, bool memory_map, bool writable) {
  const py::object path_object = path_arg ? path_arg->object : py::none();
  fe::ArchiveRequest request;
  request.memory_map = memory_map;
  request.option_name = "path";
  request.how_to_give = "a path";
  request.discover = runs_from_its_build_tree();
  if (writable) {
    // The shared rules choose and refuse the archive; the edit takes its own lock.
    request.lock = false;
    request.load_directory = false;
  }
  if (!path_object.is_none()) request.path = encoded_path(path_object, "archive path");
  std::optional<fe::OpenArchive> archive = open_or_raise(request);
  py::object shown = py::module_::import("os").attr("fsdecode")(py::bytes(archive->path.native()));
  if (writable) {
    const std::string path = archive->path.string();
    archive.reset();  // closed before the edit opens it
    return py::cast(Editor(std::move(*open_editor(path, memory_map)), shown));
  }
  return py::cast(Database(std::make_shared<const fe::OpenArchive>(std::move(*archive)), shown));
}

py::bytes decompress_lrs(const BytesArg& data) {
  InputBytes input(data.object);
  Bytes output;
  if (ReadTurns::long_read(input.view().size(), true)) {
    py::gil_scoped_release release;
    output = utils::decompress_lrs(input.view());
  } else {
    output = utils::decompress_lrs(input.view());
  }
  return to_bytes(output);
}

rg::Region unpack_region(const BytesArg& data) {
  InputBytes input(data.object);
  std::expected<rg::Region, DecodeError> region = [&] {
    py::gil_scoped_release release;
    return decode_region(input.view());
  }();
  if (!region) raise_decode_error(std::move(region.error()), "");
  return std::move(*region);
}

fe::SurveyWalk run_survey(const Database& self) {
  const auto archive = self.get();
  fe::SurveyWalk walk;
  {
    py::gil_scoped_release release;
    walk = fe::walk_survey(*archive);
  }
  // The archive shrank while it was walked: as for a read, Io in the tool's words.
  if (walk.stopped) raise_error(DatError::Kind::Io, walk.stopped->message, walk.stopped->debug);
  return walk;
}

// (id, message) of each Region left out.
py::list left_out(const std::vector<fe::LeftOut>& regions) {
  py::list list;
  for (const fe::LeftOut& region : regions)
    list.append(py::make_tuple(region.id, region.failure.message));
  return list;
}

// The report as `tarnwick-dat survey` prints it, then, when Regions were damaged, the line it
// ends with ("2 damaged Region files left out of the survey (first: ...)").
std::string survey_report(const fe::SurveyWalk& walk) {
  std::string report = survey::format_report(walk.result);
  if (!walk.damaged.empty())
    if (const auto verdict = fe::survey_verdict(walk)) report += "\n" + verdict->message + "\n";
  return report;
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

  py::class_<fe::SurveyWalk> survey_class(
      m, "Survey",
      "What the vertex-modulation survey counts, and the Region files it left out: damaged ones "
      "(their reads fail a check) and ones that do not decode.");
  survey_class.attr("__module__") = kModuleName;
  survey_class
      .def_property_readonly(
          "counters", [](const fe::SurveyWalk& s) { return s.result.counters; },
          "The counters of the report.")
      .def_property_readonly(
          "samples", [](const fe::SurveyWalk& s) { return s.result.samples; },
          "One sample per terrain texture entry, Regions in id order.")
      .def_property_readonly(
          "damaged", [](const fe::SurveyWalk& s) { return left_out(s.damaged); },
          "(id, message) of each damaged Region file, left out of the counts.")
      .def_property_readonly(
          "undecodable", [](const fe::SurveyWalk& s) { return left_out(s.undecodable); },
          "(id, message) of each Region file that read whole but does not decode, left out.")
      .def("report", &survey_report,
           "The report as `tarnwick-dat survey` writes it, ending with the line on damaged "
           "Region files when there are any.")
      .def("__repr__", [](const fe::SurveyWalk& s) {
        return fmt::format("Survey(region_records={}, samples={}, damaged={})",
                           s.result.counters.region_records, s.result.samples.size(),
                           s.damaged.size());
      });

  // The Region class is bound with the records; its decoder is added here.
  py::object region_class = py::type::of<file_type::region::Region>();
  region_class.attr("unpack") = py::staticmethod(
      py::cpp_function(&unpack_region, py::name("unpack"), py::scope(region_class), py::arg("data"),
                       "Decodes a Region from the bytes of a Region file. Raises BinRead when "
                       "the bytes do not decode."));

  py::class_<Database> database(
      m, "Database",
      "An open archive: the header and the whole directory are loaded. Use tarnwick_dat.open() "
      "to make one.\n\nA read-only mapping from file id to the file's bytes, as "
      "collections.abc.Mapping: iterating gives the ids in ascending order, db[id] the file read "
      "checked (KeyError when there is none), and keys(), values(), items(), get(), len() and "
      "`in` follow.");
  database.attr("__module__") = kModuleName;
  database
      .def_property_readonly(
          "header", [](const Database& self) { return self.get()->database.header(); },
          "The archive header.")
      .def_property_readonly("path", &Database::path, "The path the archive was opened from.")
      .def_property_readonly(
          "archive_size", [](const Database& self) { return self.get()->database.archive_size(); },
          "Length of the archive file when it was opened.")
      .def_property_readonly("closed", &Database::closed)
      .def("__len__", [](const Database& self) { return self.get()->database.entries().size(); })
      .def("__contains__", &contains, py::arg("id"))
      .def("__getitem__", &get_item, py::arg("id"),
           "The file's bytes, read checked as get_file reads them. KeyError (NotFound) when the "
           "archive has no such file.")
      .def("__iter__", &iterate_ids, "The file ids in ascending order.")
      .def(
          "keys", [](py::object self) { return view("KeysView", std::move(self)); },
          "A set-like view of the file ids.")
      .def(
          "values", [](py::object self) { return view("ValuesView", std::move(self)); },
          "A view of the files' bytes, each read when it is reached.")
      .def(
          "items", [](py::object self) { return view("ItemsView", std::move(self)); },
          "A view of (id, bytes) pairs, each file read when it is reached.")
      .def("get", &get_or, py::arg("id"), py::arg("default") = py::none(),
           "The file's bytes, or `default` when the archive has no such file.")
      .def("entries", &entries, py::arg("type") = py::none(),
           "The directory entries in id order, those whose id's top byte is `type` (0 to 0xff) "
           "when given.")
      .def("get_file", &get_file, py::arg("id"), py::kw_only(), py::arg("checked") = true,
           "The file's bytes, decompressed when its entry says it is stored compressed. Read "
           "checked, as the tool reads: a chain that comes back to a block it passed or runs "
           "past the end of the archive, or a stream that stops before its announced size, "
           "raises Corruption. checked=False gives what the reader gathers, exactly.")
      .def("read_file_data", &read_file_data, py::arg("offset"), py::arg("size"), py::kw_only(),
           py::arg("checked") = true,
           "`size` bytes gathered from the block chain that starts at `offset`, checked as "
           "get_file is (checked=False: exactly as gathered).")
      .def("region", &region, py::arg("id"), py::kw_only(), py::arg("checked") = true,
           "The Region record with this id, decoded from its checked read (checked=False: "
           "from what the reader gathers).")
      .def("close", &Database::close, "Releases the archive (reads in progress finish first).")
      .def("__enter__",
           [](py::object self) {
             self.cast<const Database&>().get();  // ValueError when closed, as files do
             return self;
           })
      .def(
          "__exit__",
          [](Database& self, const py::object&, const py::object&, const py::object&) {
            self.close();
            return false;
          },
          py::arg("exc_type"), py::arg("exc"), py::arg("traceback"))
      .def("__repr__", [](const Database& self) {
        if (self.closed())
          return fmt::format("<tarnwick_dat.Database {} closed>",
                             py::repr(self.path()).cast<std::string>());
        return fmt::format("<tarnwick_dat.Database {} entries={}>",
                           py::repr(self.path()).cast<std::string>(),
                           self.get()->database.entries().size());
      });

  py::class_<Editor> editor(
      m, "WritableDatabase",
      "An archive open for writing: tarnwick_dat.open(path, writable=True). A mutable mapping "
      "from file id to the file's bytes, as collections.abc.MutableMapping: db[id] = data adds "
      "or replaces a file, del db[id] removes one, and reads see the staged changes. Nothing is "
      "written until commit(), which applies every staged change as one edit, whole or not at "
      "all (a crash at any moment leaves the old archive or the new one). As a with-block it "
      "commits at the end, or discards the changes when the block raises. The archive's lock is "
      "held while it is open: another edit, or a reader that the project runs, waits or fails.");
  editor.attr("__module__") = kModuleName;
  editor.def_property_readonly("path", &Editor::path, "The path the archive was opened from.")
      .def_property_readonly("closed", &Editor::closed)
      .def_property_readonly(
          "header",
          [](const Editor& self) {
            return self.run([](ArchiveEditor& editor) { return editor.header(); });
          },
          "The archive header as last committed.")
      .def("__len__",
           [](const Editor& self) {
             return self.run([](ArchiveEditor& editor) { return editor.size(); });
           })
      .def("__contains__", &editor_contains, py::arg("id"))
      .def("__getitem__", &editor_get, py::arg("id"))
      .def(
          "__setitem__",
          [](const Editor& self, const py::object& key, const BytesArg& data) {
            editor_put(self, key, data, false);
          },
          py::arg("id"), py::arg("data"))
      .def("__delitem__", &editor_delete, py::arg("id"))
      .def(
          "__iter__",
          [](const Editor& self) {
            return py::iter(py::cast(self.run([](ArchiveEditor& editor) { return editor.ids(); })));
          })
      .def("keys",
           [](py::object self) {
             return py::module_::import("collections.abc").attr("KeysView")(std::move(self));
           })
      .def("values",
           [](py::object self) {
             return py::module_::import("collections.abc").attr("ValuesView")(std::move(self));
           })
      .def("items",
           [](py::object self) {
             return py::module_::import("collections.abc").attr("ItemsView")(std::move(self));
           })
      .def(
          "get",
          [](const Editor& self, const py::object& key, py::object fallback) -> py::object {
            if (!editor_contains(self, key)) return fallback;
            return editor_get(self, key);
          },
          py::arg("id"), py::arg("default") = py::none())
      .def("put", &editor_put, py::arg("id"), py::arg("data"), py::kw_only(),
           py::arg("compress") = false,
           "Stages the file: db.put(id, data, compress=True) stores it LRS-compressed where "
           "that is smaller.")
      .def("commit", &editor_commit,
           "Applies the staged changes as one edit. On failure the archive is as it was and this "
           "object is closed.")
      .def(
          "discard",
          [](const Editor& self) {
            self.run([](ArchiveEditor& editor) { editor.discard_changes(); });
          },
          "Drops the staged changes.")
      .def("close", &Editor::close,
           "Drops the staged changes and releases the archive and its lock.")
      .def("__enter__",
           [](py::object self) {
             self.cast<const Editor&>().run([](ArchiveEditor&) {});
             return self;
           })
      .def(
          "__exit__",
          [](Editor& self, const py::object& type, const py::object&, const py::object&) {
            if (!self.closed() && type.is_none()) {
              try {
                editor_commit(self);
              } catch (...) {
                self.close();
                throw;
              }
            }
            self.close();
            return false;
          },
          py::arg("exc_type"), py::arg("exc"), py::arg("traceback"))
      .def("__repr__", [](const Editor& self) {
        return fmt::format("<tarnwick_dat.WritableDatabase {}{}>",
                           py::repr(self.path()).cast<std::string>(),
                           self.closed() ? " closed" : "");
      });
  py::module_::import("collections.abc").attr("MutableMapping").attr("register")(editor);

  m.def("create", &create_archive, py::arg("path"), py::arg("files"), py::kw_only(),
        py::arg("block_size") = py::none(), py::arg("compress") = false,
        py::arg("like") = py::none(),
        "Writes a new archive of `files`, a mapping of id to bytes or an iterable of (id, bytes) "
        "pairs, under a temporary name beside `path`, renamed into place once it is complete. "
        "block_size defaults to 1024. compress=True stores each file LRS-compressed where that "
        "is smaller. like=PATH makes it like that archive, as the tool's create --like does: its "
        "header words, its block size unless block_size is given, and for each id it holds, the "
        "entry's timestamp, version and flag words, and compression where it stores the file "
        "compressed (an id it does not hold gets 0 words); opening it fails as open() does. Two "
        "files for one id raise ValueError, an archive past 4 GiB OverflowError.");
  m.def("open", &open_database, py::arg("path") = py::none(), py::kw_only(),
        py::arg("memory_map") = true, py::arg("writable") = false,
        "Opens an archive and loads its directory, refusing what the tool refuses (an empty "
        "path, a missing file, a directory, a pipe or device) with a PathError, an OSError: "
        "PathNotFound is also a FileNotFoundError, PathIsADirectory an IsADirectoryError. "
        "With no path, the archive is TARNWICK_PORTAL_DAT, which is used or refused, else "
        "(for the module in its build tree only) dats/portal.dat beside the library's sources. "
        "memory_map=False reads with positioned "
        "reads only. writable=True opens it for an edit (WritableDatabase), with the archive's "
        "lock held: another holder raises PathError with errno EWOULDBLOCK.");
  m.def(
      "find_portal_dat", [] { return utils::get_portal_dat_path(runs_from_its_build_tree()); },
      "The archive path found on this machine (TARNWICK_PORTAL_DAT, then, for the module in its "
      "build tree only, dats/portal.dat beside the library's sources), or None.");
  m.def("decompress_lrs", &decompress_lrs, py::arg("data"),
        "Decompresses LRS-compressed bytes. Malformed input gives shorter output, never an "
        "error.");
  m.def("survey", &run_survey, py::arg("db"),
        "Runs the vertex-modulation survey over every Region record of the archive, in id "
        "order and read checked, as `tarnwick-dat survey` does: damaged Region files are left "
        "out and listed apart (Survey.damaged).");
}
