// Pieces the binding's translation units share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <tarnwick_dat/cli/json.hpp>
#include <tarnwick_dat/error.hpp>

namespace tarnwick_dat::python {

namespace py = pybind11;

// The module every class claims as its home, so reprs and pickles name the package.
inline constexpr const char* kModuleName = "tarnwick_dat";

// A JSON form of the tool as Python data: objects become dicts (key order kept), arrays lists,
// numbers ints or floats, null None. Float fields that the JSON form writes as "NaN", "inf" or
// "-inf" become Python floats again.
py::object to_python(const cli::Json& value);

// Registers the record classes (Header, Entry, Region and its sub-records, the survey's data).
void bind_records(py::module_& module);

// Creates the exception classes (DatError and one subclass per variant).
void bind_errors(py::module_& module);

// Raises the exception class of `error`'s variant with `message` as its str() and the debug form
// as `.debug`. Needs the GIL.
[[noreturn]] void raise_dat_error(const DatError& error, const std::string& message);

}  // namespace tarnwick_dat::python
