// Pieces the binding's translation units share.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/fe/json.hpp>

namespace tarnwick_dat::python {

namespace py = pybind11;

// The module every class claims as its home, so reprs and pickles name the package.
inline constexpr const char* kModuleName = "tarnwick_dat";

// A type's name as a template argument.
template <std::size_t N>
struct TypeName {
  char text[N];
  constexpr TypeName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// An argument the function checks itself (to say what is wrong in its own words, and to take
// anything int-like, `__index__`, where an id is wanted), shown as `Name` in the signatures that
// help() prints: `id: int`, not `id: handle`.
template <TypeName Name>
struct Arg {
  py::object object;
};

// A JSON form of the tool as Python data: objects become dicts (key order kept), arrays lists,
// numbers ints or floats, null None. Float fields that the JSON form writes as "NaN", "inf" or
// "-inf" become Python floats again.
py::object to_python(const fe::Json& value);

// Registers the record classes (Header, Entry, Region and its sub-records, the survey's data).
void bind_records(py::module_& module);

// Creates the exception classes (DatError and one subclass per variant).
void bind_errors(py::module_& module);

// Raises the exception class of `error`'s variant (or of `as`) with `message` as its str(), the
// debug form as `.debug` and the variant's payload as attributes. Needs the GIL.
[[noreturn]] void raise_dat_error(const DatError& error, const std::string& message,
                                  std::optional<DatError::Kind> as = std::nullopt);
// Raises the class of `kind` with a message and a debug form alone.
[[noreturn]] void raise_error(DatError::Kind kind, const std::string& message,
                              const std::string& debug);
// Raises PathError for an archive path refused before the library read it: `error` is what the
// system said (with its errno), when it said something.
[[noreturn]] void raise_path_error(const std::string& path, const std::string& message,
                                   const std::optional<DatError>& error);

}  // namespace tarnwick_dat::python

namespace pybind11::detail {

// Any object loads; the function checks it.
template <tarnwick_dat::python::TypeName Name>
struct type_caster<tarnwick_dat::python::Arg<Name>> {
  PYBIND11_TYPE_CASTER(tarnwick_dat::python::Arg<Name>, const_name(Name.text));

  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const tarnwick_dat::python::Arg<Name>& arg, return_value_policy, handle) {
    return arg.object.inc_ref();
  }
};

}  // namespace pybind11::detail
