// The storage of a str, visited with its own code-unit type.
#pragma once

#include <Python.h>

#include <cstddef>

namespace normalize::frame {

// Calls f(data, length) with the code units of the ready str `text` (exact or
// subclass) as `const Py_UCS1*`, `const Py_UCS2*` or `const Py_UCS4*`, as the
// str stores them, and returns what f returns.  `text` is borrowed and must
// stay alive and unchanged while f runs.
template <class F>
decltype(auto) visit_chars(PyObject* text, F&& f) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<const Py_UCS2*>(data), n);
        default:
            return f(static_cast<const Py_UCS4*>(data), n);
    }
}

}  // namespace normalize::frame
