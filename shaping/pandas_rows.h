// The rows of an exact pandas DataFrame without pandas' own named tuples.
#pragma once

#include <Python.h>

#include "frame/fast.h"
#include "frame/ref.h"
#include "shaping/row_maker.h"

namespace normalize::shaping {

// frame.itertuples(index=True, name=None) when its items are exactly those of
// frame.itertuples() as plain tuples, and neither can differ in what it
// raises or runs (see pandas_rows.cpp); declined otherwise.  `columns` is the
// frame.columns Row was made from, `method` the frame.itertuples looked up.
frame::Fast plain_rows(PyObject* frame, PyObject* columns, PyObject* method, const RowMaker& maker);

// The values a column of pandas' string arrays gives, for a zip iterator
// that is pandas' own iteration of such an array and has not started.
struct StringColumn {
    // Python storage: the array (for self[r] where its backing array no longer
    // is what was read) and its backing object ndarray, element r being
    // value r.
    Ref owner, backing;
    // pyarrow storage: the values as a list of str and None, None standing
    // for `missing`, the dtype's missing value.
    Ref values, missing;
};

// Fills `out` and returns true when `iterator` is such an iteration; false,
// with no error set, otherwise.
bool string_column(PyObject* iterator, StringColumn& out);

}  // namespace normalize::shaping
