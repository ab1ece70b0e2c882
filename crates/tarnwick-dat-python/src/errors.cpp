// The exception classes: `DatError`, and under it one class per variant of the library's
// `DatError`, named like the variant. `NotFound` is also a `KeyError`; `PathError` is also an
// `OSError`, and a path the system did not find, a directory or a path that may not be read
// raise the subclasses that are also `FileNotFoundError`, `IsADirectoryError` and
// `PermissionError`, as the built-in open() does.
#include <pybind11/eval.h>

#include <array>
#include <cstddef>
#include <variant>

#include "bindings.hpp"

namespace tarnwick_dat::python {

namespace {

// Written in Python so that the classes behave like any other exception (pickling, tracebacks,
// multiple inheritance). `str()` is the plain message: KeyError's quoting is overridden.
constexpr const char* kErrorSource = R"PY(
import errno as _errno
import os as _os


class DatError(Exception):
    """An archive operation failed.

    str() is a one-line message; .debug is the library's debug form of the error, exactly.
    Variant payloads are attributes (for example .id of NotFound, .path of PathError).
    """

    def __init__(self, message="", debug="", **fields):
        super().__init__(message)
        self.debug = debug
        for name, value in fields.items():
            setattr(self, name, value)

    def __str__(self):
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):
        # The payload is in the instance's dict, and for an OSError in its errno, strerror and
        # filename, which OSError's own pickling leaves out when there is one argument.
        state = dict(vars(self))
        if isinstance(self, OSError):
            state.update(errno=self.errno, strerror=self.strerror, filename=self.filename)
        return type(self), self.args, state


class Io(DatError):
    """Reading the archive failed (a short read, a block outside the file, an OS error)."""


class BinRead(DatError):
    """A record could not be read: the archive header, a directory node, or a Region."""


class NotFound(DatError, KeyError):
    """The file id is not in the archive. Also a KeyError."""


class DuplicateId(DatError):
    """Declared by the library; not raised by its own operations."""


class DuplicateNamespacedId(DatError):
    """Declared by the library; not raised by its own operations."""


class InvalidMagic(DatError):
    """Declared by the library; not raised by its own operations."""


class UnsupportedVersion(DatError):
    """Declared by the library; not raised by its own operations."""


class InvalidNamespace(DatError):
    """Declared by the library; not raised by its own operations."""


class Corruption(DatError):
    """The archive is damaged: a directory or a block chain that loops, and in checked reads a
    chain that runs past the end of the archive or a stream that stops before its announced size.
    """


class DecompressionFailed(DatError):
    """Declared by the library; not raised by its own operations."""


class PathError(DatError, OSError):
    """The archive file cannot be used: missing, unreadable, a directory, a pipe or a device.

    Also an OSError: .errno and .strerror are what the system said (None for a pipe or a device,
    which is refused before it is read), .filename is .path.
    """

    def __init__(self, message="", debug="", **fields):
        super().__init__(message, debug, **fields)
        self.filename = fields.get("path")
        if self.errno is not None:
            self.strerror = _os.strerror(self.errno)


class PathNotFound(PathError, FileNotFoundError):
    """There is no file at the path. Also a FileNotFoundError."""


class PathIsADirectory(PathError, IsADirectoryError):
    """The path names a directory. Also an IsADirectoryError."""


class PathPermissionDenied(PathError, PermissionError):
    """The file may not be read. Also a PermissionError."""


# The class of a PathError with this errno.
def _path_error_class(code):
    return {
        _errno.ENOENT: PathNotFound,
        _errno.EISDIR: PathIsADirectory,
        _errno.EACCES: PathPermissionDenied,
        _errno.EPERM: PathPermissionDenied,
    }.get(code, PathError)


class Other(DatError):
    """Declared by the library; not raised by its own operations."""
)PY";

// The subclasses of PathError chosen by errno.
constexpr std::array<const char*, 3> kPathClassNames = {
    "PathNotFound",
    "PathIsADirectory",
    "PathPermissionDenied",
};

// In the order of DatError::Kind.
constexpr std::array<const char*, 12> kClassNames = {
    "Io",
    "BinRead",
    "NotFound",
    "DuplicateId",
    "DuplicateNamespacedId",
    "InvalidMagic",
    "UnsupportedVersion",
    "InvalidNamespace",
    "Corruption",
    "DecompressionFailed",
    "PathError",
    "Other",
};

std::array<py::object, kClassNames.size()>& classes() {
  // Leaked on purpose: the objects must outlive static destruction after the interpreter ends.
  static auto* table = new std::array<py::object, kClassNames.size()>();
  return *table;
}

py::object& path_error_class() {
  static auto* chooser = new py::object();  // leaked, as the classes are
  return *chooser;
}

py::object os_code(const IoError& error) {
  if (const auto code = error.os_code()) return py::int_(*code);
  return py::none();
}

py::dict payload(const DatError& error) {
  py::dict fields;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DatError::Io>) {
          fields["errno"] = os_code(v.error);
        } else if constexpr (std::is_same_v<V, DatError::NotFound> ||
                             std::is_same_v<V, DatError::DuplicateId>) {
          fields["id"] = v.id;
        } else if constexpr (std::is_same_v<V, DatError::DuplicateNamespacedId>) {
          fields["namespace"] = v.namespace_;
          fields["file_id"] = v.file_id;
        } else if constexpr (std::is_same_v<V, DatError::UnsupportedVersion>) {
          fields["version"] = v.version;
        } else if constexpr (std::is_same_v<V, DatError::DecompressionFailed>) {
          fields["value"] = v.value;
        } else if constexpr (std::is_same_v<V, DatError::PathError>) {
          fields["path"] = py::module_::import("os").attr("fsdecode")(py::bytes(v.path.native()));
          fields["errno"] = os_code(v.source);
        } else if constexpr (std::is_same_v<V, DatError::BinRead>) {
          // The decode error is in the debug text; nothing else to expose.
        } else {
          fields["text"] = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
              v.text.data(), static_cast<Py_ssize_t>(v.text.size()), "replace"));
        }
      },
      error.value());
  return fields;
}

py::str text(const std::string& s) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

void bind_errors(py::module_& module) {
  py::dict scope;
  scope["__name__"] = kModuleName;
  py::exec(kErrorSource, scope);
  module.attr("DatError") = scope["DatError"];
  for (std::size_t i = 0; i < kClassNames.size(); ++i) {
    classes()[i] = scope[kClassNames[i]];
    module.attr(kClassNames[i]) = classes()[i];
  }
  for (const char* name : kPathClassNames) module.attr(name) = scope[name];
  path_error_class() = scope["_path_error_class"];
}

namespace {

[[noreturn]] void raise_instance(DatError::Kind kind, const std::string& message,
                                 const std::string& debug, const py::dict& fields) {
  py::object cls = classes()[static_cast<std::size_t>(kind)];
  if (kind == DatError::Kind::PathError && fields.contains("errno"))
    cls = path_error_class()(fields["errno"]);
  py::object instance = cls(text(message), text(debug), **fields);
  PyErr_SetObject(cls.ptr(), instance.ptr());
  throw py::error_already_set();
}

}  // namespace

void raise_dat_error(const DatError& error, const std::string& message,
                     std::optional<DatError::Kind> as) {
  py::dict fields = payload(error);
  // Damage the library reports as another kind (a chain past the end of the archive is the end
  // of the data to it) still gives Corruption its `text`.
  if (as == DatError::Kind::Corruption && error.kind() != DatError::Kind::Corruption)
    fields["text"] = text(message);
  raise_instance(as.value_or(error.kind()), message, error.debug(), fields);
}

void raise_error(DatError::Kind kind, const std::string& message, const std::string& debug) {
  raise_instance(kind, message, debug, py::dict());
}

void raise_path_error(const std::string& path, const std::string& message,
                      const std::optional<DatError>& error) {
  if (error && error->kind() == DatError::Kind::PathError) raise_dat_error(*error, message);
  py::dict fields;
  fields["path"] = py::module_::import("os").attr("fsdecode")(py::bytes(path));
  fields["errno"] = py::none();
  raise_instance(DatError::Kind::PathError, message, error ? error->debug() : std::string(),
                 fields);
}

}  // namespace tarnwick_dat::python
