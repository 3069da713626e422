// Everything that depends on the interpreter's version sits behind this
// interface; no other file tests PY_VERSION_HEX.
#pragma once

#include <Python.h>

#include <cstdint>

namespace normalize::frame::compat {

// The identifier of the running interpreter, or -1 with an exception set.
int64_t interpreter_id() noexcept;

// Starts tracking changes of `dict` (the module namespace, or another dict
// whose dict_version a body compares); 0 or -1.  Watching a dict twice is
// watching it once.
int watch_dict(PyObject* dict) noexcept;

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on a dict watcher counts the modifications of every watched dict
// (the dict version tag is deprecated there); one count serves them all.
inline uint64_t watched_modifications = 1;
inline constexpr bool kSharedDictVersion = true;
#else
inline constexpr bool kSharedDictVersion = false;
#endif

// A tag that changes whenever the watched `dict` is modified.  Equal tags on
// the same dict mean unchanged content.  With kSharedDictVersion every
// watched dict has the same tag, which any change to any of them moves.
inline uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)dict;
    return watched_modifications;
#else
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// The version tag of `type`, when the type has a valid one: it is then
// unchanged until an attribute of the type or of one of its bases is set or
// deleted.  False when the type has none at the moment.
inline bool type_version(PyTypeObject* type, unsigned int& tag) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    // Up to 3.12 a change clears the flag and may leave the old tag in place.
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    // From 3.13 on a tag is valid exactly when it is not 0 (a change sets it
    // to 0), and the flag is no longer kept up to date.
    tag = type->tp_version_tag;
    return tag != 0;  // never a valid tag: the interpreter skips it on wrap-around
}

// `name` looked up along the MRO of `type` as attribute access does it,
// without calling descriptors (borrowed; null, without an error, when no
// class has it).  Gives the type a valid version tag where it can.
PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept;

// obj.<name> where a missing attribute is no error: 1 with `out` set, 0 when
// the look-up raised AttributeError (cleared), -1 with any other error set.
int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept;

// A new frame object for `code` (made by PyCode_NewEmpty with `lineno` as its
// first line) with `globals` and no locals, positioned at `lineno`; null with
// an exception set on failure.
PyObject* new_frame(PyCodeObject* code, PyObject* globals, int lineno) noexcept;

// The namespace dict of `type` (new reference; null without an exception when
// the type has none).  Static builtin types keep theirs per interpreter from
// 3.12 on, where `tp_dict` is null for them.
PyObject* type_dict(PyTypeObject* type) noexcept;

// Makes the character data of a str available (a no-op where every str is
// always ready); 0, or -1 with an exception set.  Inline: hot paths call it
// on every exact str they read.
inline int unicode_ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text);
#else
    (void)text;
    return 0;
#endif
}

// Whether exceptions carry notes (PEP 678: BaseException.add_note and
// `__notes__`, from 3.11 on).
inline constexpr bool kExceptionNotes = PY_VERSION_HEX >= 0x030B0000;

// "MAJOR.MINOR" of the interpreter the binary was built for.
const char* built_version() noexcept;

}  // namespace normalize::frame::compat
