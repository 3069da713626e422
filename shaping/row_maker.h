// Row instances of a standard named-tuple type, made directly.
//
// collections.namedtuple(typename, field_names) (no defaults, no rename, no
// module) returns `type(typename, (tuple,), ns)` where ns holds
// `__slots__ = ()`, `_fields` and a `__new__` made by eval from
//     lambda _cls, f1, ..., fn: _tuple_new(_cls, (f1, ..., fn))
// with `_tuple_new` bound to tuple.__new__, and no `__init__`.  So, with
// exactly n positional values, Row(*values) is tuple.__new__(Row, values):
// Row's tp_alloc with n slots, filled with the values in order (CPython's
// tuple_subtype_new), followed by object.__init__, which does nothing.
//
// RowMaker checks once per call that Row came from the captured factory and
// has exactly that shape: a guard over Row (frame::LocalGuard) holds what it
// relied on, and its capture hook reads the number of fields from the code
// of `__new__` (one parameter per field after the class).  usable() asks the guard again before each direct
// build, since Python code runs between rows and could reach Row (tuple.__subclasses__()) and rebind its
// `__new__` or `__init__` (the type's version tag changes), re-initialise the staticmethod, replace the
// function's code or defaults, or rebind `_tuple_new` in its namespace.  Any other call goes to Row itself.
#pragma once

#include <Python.h>

#include "frame/compat.h"
#include "frame/frame.h"
#include "frame/guard.h"
#include "frame/ref.h"

namespace normalize::shaping {

// A value the collector may track: what CPython's own untracking of tuples
// tests (an exact tuple only while it is tracked itself).
inline bool may_be_tracked(PyObject* value) noexcept {
    return PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

// True when `factory` is collections.namedtuple as captured (frame/guard.h),
// still running its own code.
bool is_std_factory(PyObject* factory) noexcept;

class RowMaker {
public:
    // Never fails: an error while looking (there should be none) is cleared
    // and leaves the maker unusable.  `row_type` must outlive the maker.
    RowMaker(PyObject* factory, PyObject* row_type) noexcept;

    // True when a Row of `n` values may be built directly.
    bool usable(Py_ssize_t n) const noexcept { return type_ != nullptr && n == nfields_ && guard_.holds(); }

    // A new Row holding items[0..n) (n == the number of fields, usable(n)).
    // The items must stay alive across the allocation (an exact tuple's).
    Ref make(PyObject* const* items) const noexcept;

    // A new Row taking over values[0..n) (n == the number of fields,
    // usable(n)); when the allocation fails they stay with the caller.
    Ref adopt(Ref* values) const noexcept;

    // A new Row (usable(nfields())) whose slots are all empty, to be filled
    // with PyTuple_SET_ITEM before anyone else sees it, kept from the
    // collector as make() keeps its rows; when a value the collector may
    // track goes into it, say so with holds_tracked().  The allocation may
    // run Python code: ask usable() again before the next one.
    Ref allocate() const noexcept;
    void holds_tracked() const noexcept { pending_ = true; }

    Py_ssize_t nfields() const noexcept { return type_ != nullptr ? nfields_ : -1; }

    // The rows made() or adopt()ed are kept from the collector while the
    // list they go into is filled, so that building n rows does not make
    // every collection meanwhile look at all rows built so far.  A row
    // holding only values the collector never tracks (numbers, text, None)
    // stays untracked, as the collector itself would leave it; the others
    // are handed back by finish().  The list is a new, empty list of no one
    // else's, untracked too until finish() tracks it again: no Python code
    // running meanwhile can reach the rows.
    static Ref new_list() noexcept;
    PyObject* finish(Ref list) const noexcept;

private:
    Ref settle(PyObject* row, bool tracked) const noexcept;

    // Row, its `__new__` (a staticmethod), the function that wraps and its
    // `_tuple_new`, tuple.__new__; asked before every row.
    mutable frame::LocalGuard<4> guard_;
    PyTypeObject* type_ = nullptr;  // borrowed: the caller holds Row
    Py_ssize_t nfields_ = 0;
    mutable bool pending_ = false;  // an untracked row holds a value the collector tracks
};

// Row(*values) for the values of the exact tuple `values`.
Ref row_from_values(const RowMaker& maker, PyObject* row_type, PyObject* values);

// Row(*values) for the n values of one row, which it takes over (on a
// failure before Row is called they stay with the caller).
Ref row_from_owned(const RowMaker& maker, PyObject* row_type, Ref* values, Py_ssize_t n);

// Row(*item[1:]) for one item of itertuples(), the slice taken through the
// item's own subscript operation.
Ref row_from_item(const RowMaker& maker, PyObject* row_type, PyObject* item);

// Row(*item[1:]) appended to `list` for each item of the iterable `rows`:
// the list (taken from `list`), or null with an error set.
Ref rows_of_items(PyObject* rows, const RowMaker& maker, PyObject* row_type, Ref& list, frame::Call& call);

}  // namespace normalize::shaping
