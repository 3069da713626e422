// Rows of a zip over per-column iterators, with the columns that merely walk
// an array read straight from the array.
//
// pandas' itertuples(index=True, name=None) returns zip(index, *columns)
// (from pandas 3 zip(..., strict=True)), where iterating a column (or an
// index) whose values sit in a plain 1-D numpy array of a basic type gives
// map(values.item, range(len(values))).  For such a column the value of row
// r is values.item(r): it is built from the array's memory as item() would
// build it (same type, same value) instead of three calls per value.  The
// iteration of pandas' string arrays and of a RangeIndex is read the same
// way (see pandas_rows.h).  Every other iterator of the zip is advanced as
// zip would advance it, in order, so each row sees the same calls in the
// same order.  The zip's first iterator is the index: it bounds the rows as
// in the zip, but its values are not kept (for an index read from its array
// or range they are not even built).  The same columns may also be given as
// the arrays those iterators would walk (rows_of_arrays), with no zip made.
#pragma once

#include <Python.h>

#include <optional>

#include "frame/fast.h"
#include "frame/frame.h"
#include "frame/ref.h"
#include "shaping/row_maker.h"

namespace normalize::shaping {

// Row(*item[1:]) appended to `list` for each item of `rows`, an exact zip
// (strict or not) of exactly maker.nfields() + 1 iterators, the index and the
// columns of itertuples(index=True, name=None), as iterating it would give
// them: done with `list`, or failed with the error set.  Declined, with
// `rows` not read, when it is anything else.
frame::Fast rows_by_column(PyObject* rows, const RowMaker& maker, PyObject* row_type, Ref& list,
                           frame::Call& call);

// The same rows from `arrays`, an exact tuple of maker.nfields() + 1 arrays
// standing for such a zip's iterators (the index first): the values of the
// Series whose iteration each iterator would be (or, `ranged`, the exact
// RangeIndex itself, whose iteration is pandas' own), with the zip's
// strictness where it is known.  Done or failed as above when every one of
// them is read directly (an array of a basic dtype or a pandas string
// array) and all give the same number of rows, or, the strictness known,
// when every other one is iterated by a generator; declined, with nothing
// made that would iterate them, otherwise.
frame::Fast rows_of_arrays(PyObject* arrays, bool ranged, std::optional<bool> strict, const RowMaker& maker,
                           PyObject* row_type, Ref& list, frame::Call& call);

// For an exact 1-D numpy array of objects: whether every element, as
// iterating the array gives it, is an exact str or float (with `numbers`, or
// int); nothing for any other object.  Runs no Python code.
std::optional<bool> text_or_number_elements(PyObject* array, bool numbers) noexcept;

}  // namespace normalize::shaping
