// The rows of an exact pandas DataFrame without pandas' own named tuples.
#pragma once

#include <Python.h>

#include "frame/fast.h"
#include "frame/frame.h"
#include "frame/ref.h"
#include "shaping/row_maker.h"

namespace normalize::shaping {

// What the rows of pd_to_namedtuple are made from: `frame`, the
// frame.columns Row was made from (released before frame.itertuples is
// called, as the statement that made Row releases it), the frame.itertuples
// looked up, and the list they go into.
struct FrameRows {
    PyObject* frame;
    Ref& columns;
    PyObject* method;
    const RowMaker& maker;
    PyObject* row_type;
    Ref& list;
    frame::Call& call;
};

// Row(*row[1:]) appended to the list for each row of frame.itertuples(): the
// list, or null with an error set.  Where the items of frame.itertuples() are
// exactly those of frame.itertuples(index=True, name=None) as plain tuples,
// and neither can differ in what it raises or runs (see pandas_rows.cpp),
// the rows are read from the latter's zip (columns.h).
Ref frame_rows(FrameRows& rows);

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

// The same for `array`, one of pandas' string arrays whose iteration is as
// the guards found it, as iterating it would give its values.
bool string_column_of(PyObject* array, StringColumn& out);

// The RangeIndex a zip iterator iterates, when it is pandas' own iteration
// of an exact RangeIndex and has not started; else empty, no error set.
Ref range_labels(PyObject* iterator);

// The number of labels that iteration gives once it starts (the length of
// the index's range, read as the iteration reads it); false, with no error
// set, where it cannot be read so.
bool range_length(PyObject* index, Py_ssize_t& length);

}  // namespace normalize::shaping
