// The storage of a str: its code units read or written through these helpers
// alone, so that the layout of a str object is spelled in this one header.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "frame/ref.h"

namespace normalize::frame {

namespace detail {

template <bool kWritable, class F>
[[gnu::always_inline]] inline decltype(auto) visit_storage(PyObject* text, F&& f) {
    using U1 = std::conditional_t<kWritable, Py_UCS1, const Py_UCS1>;
    using U2 = std::conditional_t<kWritable, Py_UCS2, const Py_UCS2>;
    using U4 = std::conditional_t<kWritable, Py_UCS4, const Py_UCS4>;
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<U1*>(data), n);
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<U2*>(data), n);
        default:
            return f(static_cast<U4*>(data), n);
    }
}

}  // namespace detail

// Calls f(data, length) with the code units of the ready str `text` (exact or
// subclass) as `const Py_UCS1*`, `const Py_UCS2*` or `const Py_UCS4*`, as the
// str stores them, and returns what f returns.  `text` is borrowed and must
// stay alive and unchanged while f runs.
template <class F>
decltype(auto) visit_chars(PyObject* text, F&& f) {
    return detail::visit_storage<false>(text, static_cast<F&&>(f));
}

// The same for a new str that f fills (made by PyUnicode_New and seen by
// nothing else yet): f gets `Py_UCS1*`, `Py_UCS2*` or `Py_UCS4*`.
template <class F>
decltype(auto) visit_new_chars(PyObject* text, F&& f) {
    return detail::visit_storage<true>(text, static_cast<F&&>(f));
}

// The code units of the ready str `text` when the caller knows their width
// (`Char` is Py_UCS1, Py_UCS2 or Py_UCS4, as PyUnicode_KIND says).
template <class Char>
Char* chars_as(PyObject* text) noexcept {
    assert(static_cast<size_t>(PyUnicode_KIND(text)) == sizeof(Char));
    return static_cast<Char*>(PyUnicode_DATA(text));
}

// Whether `text` is an exact str stored compact ASCII, so that ascii_chars()
// applies (such a str is always ready).
inline bool is_exact_compact_ascii(PyObject* text) noexcept {
    return PyUnicode_CheckExact(text) && PyUnicode_IS_COMPACT_ASCII(text);
}

// The characters of a compact ASCII str (PyUnicode_IS_COMPACT_ASCII: among
// others every str made by PyUnicode_New with maximum 0x7F): they follow the
// object header.  Writable only while the str is new and seen by nothing
// else.  Inline: the hot paths of the symbol and calendar bodies use it.
inline Py_UCS1* ascii_chars(PyObject* text) noexcept {
    assert(PyUnicode_IS_COMPACT_ASCII(text));
    return reinterpret_cast<Py_UCS1*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
}

// A new exact str of `length` ASCII characters, compact, not yet written:
// fill its ascii_chars() before anything else sees it.  Null with
// MemoryError set.
inline Ref new_ascii(Py_ssize_t length) noexcept {
    Ref text = Ref::steal(PyUnicode_New(length, 0x7F));
    assert(!text || PyUnicode_IS_COMPACT_ASCII(text.get()));
    return text;
}

// A new exact str of `length` code units stored as the ready str `model`
// stores its own (the same width, ASCII when it is), not yet written: fill it
// through chars_as() with characters of `model` and ASCII before anything
// else sees it.  Null with MemoryError set.
inline Ref new_str_like(PyObject* model, Py_ssize_t length) noexcept {
    return Ref::steal(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(model)));
}

// The characters of a ready str that is all ASCII (PyUnicode_IS_ASCII), as
// text; valid while `text` lives.
inline std::string_view ascii_view(PyObject* text) noexcept {
    assert(PyUnicode_IS_ASCII(text));
    return {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(PyUnicode_GET_LENGTH(text))};
}

// The character at `index` of the ready str `text`, 0 <= index < its length.
inline Py_UCS4 char_at(PyObject* text, Py_ssize_t index) noexcept {
    assert(index >= 0 && index < PyUnicode_GET_LENGTH(text));
    return PyUnicode_READ_CHAR(text, index);
}

// A new exact str with the characters of the ready str `text` (exact or
// subclass), in the same storage width.  Null with an exception set.
inline Ref exact_copy(PyObject* text) noexcept {
    return Ref::steal(
        PyUnicode_FromKindAndData(PyUnicode_KIND(text), PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text)));
}

}  // namespace normalize::frame
