// The rows of an exact pandas DataFrame without pandas' own named tuples.
#pragma once

#include <Python.h>

#include "frame/ref.h"
#include "shaping/row_maker.h"

namespace normalize::shaping {

// frame.itertuples(index=False, name=None) when that gives exactly the rows of
// frame.itertuples() without their first element, and neither can differ in
// what it raises or runs (see pandas_rows.cpp); otherwise an empty Ref with
// no error set.  `columns` is the frame.columns Row was made from, `method`
// the frame.itertuples looked up.  On a failed call the empty Ref has that
// call's error set and `failed` is true.  With the rows, `index_length` is
// the number of values of the index that itertuples() would zip with them.
Ref plain_rows(PyObject* frame, PyObject* columns, PyObject* method, const RowMaker& maker, bool& failed,
               Py_ssize_t& index_length);

}  // namespace normalize::shaping
