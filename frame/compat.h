// Everything that depends on the interpreter's version sits behind this
// interface; no other file tests PY_VERSION_HEX.
#pragma once

#include <Python.h>

#include <cstdint>

namespace normalize::frame::compat {

// The identifier of the running interpreter, or -1 with an exception set.
int64_t interpreter_id() noexcept;

// A tag that changes whenever `dict` (an exact dict) is modified.  Equal tags
// on the same dict mean unchanged content.
uint64_t dict_version(PyObject* dict) noexcept;

// The version tag of `type`, when the type has a valid one: it is then
// unchanged until an attribute of the type or of one of its bases is set or
// deleted.  False when the type has none at the moment.
bool type_version(PyTypeObject* type, unsigned int& tag) noexcept;

// A new frame object for `code` with `globals` and no locals, positioned at
// `lineno`; null with an exception set on failure.
PyObject* new_frame(PyCodeObject* code, PyObject* globals, int lineno) noexcept;

// "MAJOR.MINOR" of the interpreter the binary was built for.
const char* built_version() noexcept;

}  // namespace normalize::frame::compat
