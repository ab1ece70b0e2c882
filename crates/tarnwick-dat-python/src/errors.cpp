// The exception classes: `DatError`, and under it one class per variant of the library's
// `DatError`, named like the variant. `NotFound` is also a `KeyError`.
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
    """The archive's structure cannot be followed (a directory that loops, a chain that loops)."""


class DecompressionFailed(DatError):
    """Declared by the library; not raised by its own operations."""


class PathError(DatError):
    """The archive file cannot be opened."""


class Other(DatError):
    """Declared by the library; not raised by its own operations."""
)PY";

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
}

void raise_dat_error(const DatError& error, const std::string& message) {
  const py::object& cls = classes()[static_cast<std::size_t>(error.kind())];
  py::object instance = cls(text(message), text(error.debug()), **payload(error));
  PyErr_SetObject(cls.ptr(), instance.ptr());
  throw py::error_already_set();
}

}  // namespace tarnwick_dat::python
