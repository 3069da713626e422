// The rows of an exact pandas DataFrame without pandas' own named tuples.
#pragma once

#include <Python.h>

#include "frame/ref.h"
#include "shaping/row_maker.h"

namespace normalize::shaping {

// frame.itertuples(index=True, name=None) when its items are exactly those of
// frame.itertuples() as plain tuples, and neither can differ in what it
// raises or runs (see pandas_rows.cpp); otherwise an empty Ref with no error
// set.  `columns` is the frame.columns Row was made from, `method` the
// frame.itertuples looked up.  On a failed call the empty Ref has that
// call's error set and `failed` is true.
Ref plain_rows(PyObject* frame, PyObject* columns, PyObject* method, const RowMaker& maker, bool& failed);

}  // namespace normalize::shaping
