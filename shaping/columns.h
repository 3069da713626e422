// Rows of a zip over per-column iterators, with the columns that merely walk
// a numpy array read straight from the array.
//
// pandas' itertuples(index=False, name=None) returns zip(*columns) (from
// pandas 3 zip(*columns, strict=True)), where iterating a column whose values
// sit in a plain 1-D numpy array of a basic type gives
// map(values.item, range(len(values))).  For such a column the value of row
// r is values.item(r): ColumnRows builds it from the array's memory as item()
// would (same type, same value) instead of three calls per value.  Every
// other iterator of the zip is advanced as zip would advance it, in column
// order, so each row sees the same calls in the same order.  The rows stand
// for those of itertuples(), whose zip has the frame's index before the
// columns: the index's length bounds them, and the index is counted as the
// zip's first argument where a strict zip names an argument.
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
    // exactly `width` iterators, the columns of itertuples(index=False,
    // name=None) of a frame whose index has `index_length` values; `rows`
    // itself must then not be iterated.  Returns 1 when it did, 0 when `rows`
    // is anything else (no error set; iterate `rows` itself), -1 with an
    // error set when memory ran out.
    int open(PyObject* rows, Py_ssize_t width, Py_ssize_t index_length);

    // The next row, as itertuples()' own zip(index, *columns) would give it
    // without its index value: 1 with values[0..width) set to new
    // references, 0 at the end (values untouched), -1 with the error of an
    // iterator or of item() set (values untouched).  It ends when the index
    // (the zip's argument 1) has given all its values, or at the first
    // exhausted column, without advancing the columns after it; a strict
    // zip (pandas 3) then raises zip's ValueError when the columns and the
    // index did not end together.
    int next(Ref* values);

private:
    struct Column;
    static int unequal(const char* what, Py_ssize_t arg);
    Ref iterators_;  // the zip's own tuple of iterators; holds every column
    std::unique_ptr<Column[]> columns_;
    Py_ssize_t width_ = 0;
    Py_ssize_t row_ = 0;
    Py_ssize_t index_length_ = 0;
    bool strict_ = false;
};

}  // namespace normalize::shaping
