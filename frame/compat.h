// Everything that depends on the interpreter's version sits behind this
// interface; no other file tests PY_VERSION_HEX.
#pragma once

#include <Python.h>

#include <cstdint>

namespace normalize::frame::compat {

// The identifier of the running interpreter, or -1 with an exception set.
int64_t interpreter_id() noexcept;

// Starts tracking changes of `dict` (the module namespace, or another dict
// whose dict_version a body compares); 0 or -1.
int watch_dict(PyObject* dict) noexcept;

// A tag that changes whenever the watched `dict` is modified.  Equal tags on
// the same dict mean unchanged content.
uint64_t dict_version(PyObject* dict) noexcept;

// The version tag of `type`, when the type has a valid one: it is then
// unchanged until an attribute of the type or of one of its bases is set or
// deleted.  False when the type has none at the moment.
bool type_version(PyTypeObject* type, unsigned int& tag) noexcept;

// A new frame object for `code` (made by PyCode_NewEmpty with `lineno` as its
// first line) with `globals` and no locals, positioned at `lineno`; null with
// an exception set on failure.
PyObject* new_frame(PyCodeObject* code, PyObject* globals, int lineno) noexcept;

// The namespace dict of `type` (new reference; null without an exception when
// the type has none).  Static builtin types keep theirs per interpreter from
// 3.12 on, where `tp_dict` is null for them.
PyObject* type_dict(PyTypeObject* type) noexcept;

// Makes the character data of a str available (a no-op where every str is
// always ready); 0, or -1 with an exception set.
int unicode_ready(PyObject* text) noexcept;

// "MAJOR.MINOR" of the interpreter the binary was built for.
const char* built_version() noexcept;

}  // namespace normalize::frame::compat
