// Rows of a zip over per-column iterators, with the columns that merely walk
// a numpy array read straight from the array.
//
// pandas' itertuples(index=False, name=None) returns zip(*columns), where
// iterating a column whose values sit in a plain 1-D numpy array of a basic
// type gives map(values.item, range(len(values))).  For such a column the
// value of row r is values.item(r): ColumnRows builds it from the array's
// memory as item() would (same type, same value) instead of three calls per
// value.  Every other iterator of the zip is advanced as zip would advance
// it, in column order, so each row sees the same calls in the same order.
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

    // Takes over reading `rows` when it is an exact zip (not strict) of
    // exactly `width` iterators; `rows` itself must then not be iterated.
    // Returns 1 when it did, 0 when `rows` is anything else (no error set;
    // iterate `rows` itself), -1 with an error set when memory ran out.
    int open(PyObject* rows, Py_ssize_t width);

    // The next row: 1 with values[0..width) set to new references, 0 at the
    // end (values untouched), -1 with the error of the iterator or of item()
    // set (values untouched).  As zip, it stops at the first exhausted column
    // without advancing the columns after it.
    int next(Ref* values);

private:
    struct Column;
    Ref iterators_;  // the zip's own tuple of iterators; holds every column
    std::unique_ptr<Column[]> columns_;
    Py_ssize_t width_ = 0;
    Py_ssize_t row_ = 0;
};

}  // namespace normalize::shaping
