// The pieces of the two array functions (shaping/arrays.cpp) that have a job
// of their own: nd2_fromiter's row generator (shaping/row_generator.cpp) and
// the feeding of numpy's fromiter (shaping/fromiter.cpp).  Internal to
// shaping/.
#pragma once

#include "frame/fast.h"
#include "frame/frame.h"

namespace normalize::shaping {

// The builder of a frame::Constant holding the static type `type`, readied
// by initialisation: `const frame::Constant kPieceType{ready_type<piece_type>};`.
template <PyTypeObject& type>
PyObject* ready_type() {
    if (PyType_Ready(&type) < 0) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(&type));
}

// A new row generator, (tuple(x) for x in source), over `source` (borrowed),
// or null with an exception set.  It takes iter(source) at its first step.
Ref new_row_generator(PyObject* source);

// np.fromiter(values, dtype), `fromiter` being the function read from np.
// When it is numpy's own fromiter the same array is made with less memory
// (see shaping/fromiter.cpp), using what `iterator` (the function's input,
// borrowed) tells beforehand: `wide` when `values` is the flattening of
// `iterator` made by `from_iterable`, else `values` is the row generator over
// it.  New reference, or null with an exception set.
Ref call_fromiter(PyObject* fromiter, PyObject* from_iterable, PyObject* values, PyObject* dtype,
                  PyObject* iterator, bool wide);

}  // namespace normalize::shaping
