// Two-dimensional arrays: pad_nd2 and nd2_fromiter.
#include "shaping/arrays.h"

#include <Python.h>

#include <cstring>

#include "frame/compat.h"
#include "frame/fast.h"
#include "frame/guard.h"
#include "shaping/lines.h"
#include "shaping/shaping.h"

namespace normalize::shaping {
namespace {

using frame::Call;
using frame::Fast;
using frame::From;
using frame::GlobalSite;
using frame::Name;
using frame::Rule;
using frame::Shape;

const Name kShape{"shape"}, kFull{"full"}, kNan{"nan"}, kFromiter{"fromiter"}, kChain{"chain"},
    kFromIterable{"from_iterable"}, kReshape{"reshape"};
const Name kEmpty{"empty"}, kNumpy{"numpy"};

constexpr frame::SmallInt kMinusOne{-1};

// ---- pad_nd2 ----

int need_more_values(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    return -1;
}

int too_many_values() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return -1;
}

// The next value of `it` into `out`: 1, 0 at the end (a StopIteration raised
// by the iterator counts as the end), -1 with the iteration's error set.
int next_value(PyObject* it, Ref& out) {
    out = Ref::steal(Py_TYPE(it)->tp_iternext(it));
    if (out) return 1;
    if (!PyErr_Occurred()) return 0;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyErr_Clear();
    return 0;
}

// x, y = shape.  0, or -1 with an exception set.
int unpack_two(PyObject* shape, Ref& x, Ref& y) {
    if (PyTuple_CheckExact(shape) || PyList_CheckExact(shape)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(shape);
        if (size != 2) return size > 2 ? too_many_values() : need_more_values(size);
        x = Ref::borrow(PySequence_Fast_GET_ITEM(shape, 0));
        y = Ref::borrow(PySequence_Fast_GET_ITEM(shape, 1));
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(shape));
    if (!it) return -1;
    Ref* targets[] = {&x, &y};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        const int got = next_value(it.get(), *targets[i]);
        if (got < 0) return -1;
        if (got == 0) return need_more_values(i);
    }
    Ref extra;
    const int got = next_value(it.get(), extra);
    if (got < 0) return -1;
    return got > 0 ? too_many_values() : 0;
}

// ---- np.full's cells written once ----
//
// np.full(shape, fill_value) with no dtype is, in numpy's own code,
// `a = empty(shape, asarray(fill_value).dtype, 'C'); copyto(a, fill_value,
// casting='unsafe')`: for a float fill value, a C-ordered float64 array with
// that float's bits in every cell.  pad_nd2 then overwrites the block
// pad[:x, :y] through numpy's item assignment, which writes every cell of the
// block or fails (and then pad is dropped unseen).  So where `full` is
// numpy's own and the fill value an exact float, the array comes from numpy's
// own `empty` and only the cells right of column y get the fill value; the
// assignment still goes through numpy, with its casting, warnings and errors.

// numpy's own np.full as numpy binds it, its code and defaults (dtype=None,
// order='C', keyword defaults None) as shipped, and the `empty` it calls, the
// C function of numpy's array module.
struct FullStep {
    enum : int8_t { numpy_module, numpy_full, full_empty };
};
constexpr frame::Step kFullSteps[] = {
    {FullStep::numpy_module, From::modules, Shape::module, Rule::none, &kNumpy},  // sys.modules['numpy']
    {FullStep::numpy_full, From::attr, Shape::function, Rule::code_and_defaults, &kFull,
     FullStep::numpy_module},  // numpy.full
    {FullStep::full_empty, From::globals_of, Shape::builtin, Rule::c_function, &kEmpty,
     FullStep::numpy_full},  // its empty
};
static_assert(frame::well_formed(kFullSteps));
frame::Guard<sizeof kFullSteps / sizeof kFullSteps[0]> full_guard{kFullSteps};

// A non-negative exact int's value, or -1.
Py_ssize_t exact_size(PyObject* v) {
    if (!PyLong_CheckExact(v)) return -1;
    const Py_ssize_t n = PyLong_AsSsize_t(v);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n;
}

// np.full(dims, nan) for pad_nd2 with the cells of pad[:x, :y] left to the
// assignment (see above), when that gives the same array: `full` (np.full as
// the global gave it) is numpy's own and the fill an exact float.  Declined
// when it does not apply, failed with numpy's error when its `empty` fails
// (other than for memory, which is left to np.full itself), else done.
Fast full_but_block(PyObject* full, PyObject* dims, PyObject* nan, PyObject* x, PyObject* y,
                    PyObject* count) {
    if (full != full_guard.value(FullStep::numpy_full) || !PyFloat_CheckExact(nan)) return Fast::declined();
    Ref empty = Ref::borrow(full_guard.value(FullStep::full_empty));
    const Py_ssize_t rows = exact_size(x), cols = exact_size(y), width = exact_size(count);
    if (rows < 0 || cols < 0 || width < 0) return Fast::declined();
    if (rows != 0 && width > PY_SSIZE_T_MAX / 8 / rows) return Fast::declined();  // numpy's own error
    Ref pad = Ref::steal(PyObject_CallOneArg(empty.get(), dims));
    if (!pad) {
        // Left to np.full itself, so that its error is its own.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return Fast::failed();
        PyErr_Clear();
        return Fast::declined();
    }
    if (cols >= width) return Fast::done(std::move(pad));
    Py_buffer view;
    if (PyObject_GetBuffer(pad.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return Fast::failed();
    if (view.len != rows * width * 8) {
        PyBuffer_Release(&view);
        return Fast::declined();
    }
    const double fill = PyFloat_AS_DOUBLE(nan);
    char* row = static_cast<char*>(view.buf);
    for (Py_ssize_t i = 0; i < rows; ++i, row += width * 8) {
        for (Py_ssize_t j = cols; j < width; ++j) std::memcpy(row + 8 * j, &fill, sizeof fill);
    }
    PyBuffer_Release(&view);
    return Fast::done(std::move(pad));
}

// pad = np.full((x, count), np.nan), as the statement calls it.
Ref full_call(PyObject* full, PyObject* dims, PyObject* nan, PyObject*, PyObject*, PyObject*) {
    PyObject* const args[] = {dims, nan};
    return Ref::steal(PyObject_Vectorcall(full, args, 2, nullptr));
}

const frame::FastPath<full_but_block, full_call> padded{full_guard};

GlobalSite np_site{kImportNp};
GlobalSite itertools_site{kImportItertools};

}  // namespace

// x, y = a.shape
// pad = np.full((x, count), np.nan)
// pad[:x, :y] = a
// return pad
//
// One allocation (np.full) and one copy (the assignment), both numpy's; the
// cells the assignment writes are not filled first where np.full is numpy's
// own (see full_but_block).
PyObject* pad_nd2(Call& call, PyObject* a, PyObject* count) {
    call.at(PadNd2Line::shape);
    Ref shape = Ref::steal(PyObject_GetAttr(a, kShape.get()));
    if (!shape) return nullptr;
    Ref x, y;
    if (unpack_two(shape.get(), x, y) < 0) return nullptr;
    shape.reset();

    call.at(PadNd2Line::full);
    Ref np = np_site.read();
    if (!np) return nullptr;
    Ref full = Ref::steal(PyObject_GetAttr(np.get(), kFull.get()));
    if (!full) return nullptr;
    Ref dims = Ref::steal(PyTuple_Pack(2, x.get(), count));
    if (!dims) return nullptr;
    np = np_site.read();
    if (!np) return nullptr;
    Ref nan = Ref::steal(PyObject_GetAttr(np.get(), kNan.get()));
    if (!nan) return nullptr;
    Ref pad = padded(full.get(), dims.get(), nan.get(), x.get(), y.get(), count);
    if (!pad) return nullptr;

    call.at(PadNd2Line::assign);
    Ref rows = Ref::steal(PySlice_New(nullptr, x.get(), nullptr));
    if (!rows) return nullptr;
    Ref cols = Ref::steal(PySlice_New(nullptr, y.get(), nullptr));
    if (!cols) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(2, rows.get(), cols.get()));
    if (!key || PyObject_SetItem(pad.get(), key.get(), a) < 0) return nullptr;

    call.at(PadNd2Line::result);
    return pad.release();
}

// return (np.fromiter(itertools.chain.from_iterable(iterator), dtype).reshape(-1, width) if width
//         else np.fromiter((tuple(x) for x in iterator), dtype))
//
// numpy pulls the values straight from the flattening iterator or the row
// generator; no list of rows or values is ever built.  numpy's own fromiter
// is fed so that it takes little more memory than the result (see
// shaping/fromiter.cpp).
PyObject* nd2_fromiter(Call& call, PyObject* iterator, PyObject* dtype, PyObject* width) {
    call.at(Nd2FromiterLine::result);
    const int wide = PyObject_IsTrue(width);
    if (wide < 0) return nullptr;
    Ref np = np_site.read();
    if (!np) return nullptr;
    Ref fromiter = Ref::steal(PyObject_GetAttr(np.get(), kFromiter.get()));
    if (!fromiter) return nullptr;
    np.reset();

    if (wide) {
        Ref itertools = itertools_site.read();
        if (!itertools) return nullptr;
        Ref chain = Ref::steal(PyObject_GetAttr(itertools.get(), kChain.get()));
        if (!chain) return nullptr;
        Ref from_iterable = Ref::steal(PyObject_GetAttr(chain.get(), kFromIterable.get()));
        if (!from_iterable) return nullptr;
        Ref values = Ref::steal(PyObject_CallOneArg(from_iterable.get(), iterator));
        if (!values) return nullptr;
        Ref flat = call_fromiter(fromiter.get(), from_iterable.get(), values.get(), dtype, iterator, true);
        if (!flat) return nullptr;
        values.reset();
        Ref reshape = Ref::steal(PyObject_GetAttr(flat.get(), kReshape.get()));
        if (!reshape) return nullptr;
        PyObject* const reshape_args[] = {kMinusOne.get(), width};
        return PyObject_Vectorcall(reshape.get(), reshape_args, 2, nullptr);
    }

    Ref rows = new_row_generator(iterator);
    if (!rows) return nullptr;
    return call_fromiter(fromiter.get(), nullptr, rows.get(), dtype, iterator, false).release();
}

}  // namespace normalize::shaping
