// Rows of a zip over per-column iterators, with the columns that merely walk
// a numpy array read straight from the array.
//
// pandas' itertuples(index=True, name=None) returns zip(index, *columns)
// (from pandas 3 zip(..., strict=True)), where iterating a column (or an
// index) whose values sit in a plain 1-D numpy array of a basic type gives
// map(values.item, range(len(values))).  For such a column the value of row
// r is values.item(r): ColumnRows builds it from the array's memory as item()
// would (same type, same value) instead of three calls per value.  Every
// other iterator of the zip is advanced as zip would advance it, in order,
// so each row sees the same calls in the same order.  The zip's first
// iterator is the index: it bounds the rows as in the zip, but its values
// are not kept (for an index read from its array they are not even built).
#pragma once

#include <Python.h>

#include <memory>

#include "frame/ref.h"

namespace normalize::shaping {

class ColumnRows {
public:
    ColumnRows();
    ColumnRows(const ColumnRows&) = delete;
    ColumnRows& operator=(const ColumnRows&) = delete;
    ~ColumnRows();

    // Takes over reading `rows` when it is an exact zip (strict or not) of
    // exactly `width` + 1 iterators, the index and the columns of
    // itertuples(index=True, name=None); `rows` itself must then not be
    // iterated.  Returns 1 when it did, 0 when `rows` is anything else (no
    // error set; iterate `rows` itself), -1 with an error set when memory
    // ran out.
    int open(PyObject* rows, Py_ssize_t width);

    // The next row as the zip gives it, without its index value: 1 with
    // values[0..width) set to new references, 0 at the end (values
    // untouched), -1 with the error of an iterator or of item() set (values
    // untouched).  It ends at the first exhausted iterator, without
    // advancing the ones after it; a strict zip (pandas 3) then raises zip's
    // ValueError when they did not all end together.
    int next(Ref* values);

private:
    struct Column;
    static int unequal(const char* what, Py_ssize_t arg);
    Ref iterators_;  // the zip's own tuple of iterators; holds every column
    std::unique_ptr<Column[]> columns_;
    Py_ssize_t count_ = 0;  // the zip's iterators: the index and `width` columns
    Py_ssize_t row_ = 0;
    bool strict_ = false;
};

}  // namespace normalize::shaping
