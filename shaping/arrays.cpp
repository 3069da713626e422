// Two-dimensional arrays: pad_nd2 and nd2_fromiter, with nd2_fromiter's row
// generator.
#include <Python.h>

#include <cstring>
#include <utility>

#include "shaping/shaping.h"

namespace normalize::shaping {
namespace {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;
using frame::Name;

const Name kNp{"np"}, kItertools{"itertools"};
const Name kShape{"shape"}, kFull{"full"}, kNan{"nan"}, kFromiter{"fromiter"}, kChain{"chain"},
    kFromIterable{"from_iterable"}, kReshape{"reshape"};
const Name kGenexprName{"genexpr"}, kGenexprQualname{"nd2_fromiter.<locals>.genexpr"};

constexpr frame::SmallInt kMinusOne{-1};

// The row generator's traceback entry: its function name, and the line of the
// generator expression, the return statement of nd2_fromiter (four lines
// after its definition, its docstring taking the three lines between).
constexpr const char kGenexprEntry[] = NORMALIZE_MODULE_NAME ".nd2_fromiter.genexpr";
constexpr int kNd2FromiterReturn = 4;
int genexpr_line() {
    static const int line = frame::definition_line("nd2_fromiter") + kNd2FromiterReturn;
    return line;
}

// ---- the row generator ----
//
// (tuple(x) for x in iterator), lazily: iter(iterator) is taken at the first
// step, then each step yields the next row, unchanged when it is exactly a
// tuple and as tuple(row) otherwise.  It behaves as a generator does where a
// caller can tell: a StopIteration raised while taking the iterator or
// converting a row becomes RuntimeError "generator raised StopIteration"
// (it would otherwise end the iteration early and silently); once exhausted
// or failed it stays exhausted and drops its references; a step taken while
// one is running raises ValueError.  Every exception leaving a step gets the
// generator's own traceback entry.

struct RowGenerator {
    PyObject_HEAD PyObject* source;  // the iterable, until the generator finishes
    PyObject* it;                    // iter(source), from the first step until it finishes
    bool running;
};

RowGenerator* as_generator(PyObject* self) { return reinterpret_cast<RowGenerator*>(self); }

int generator_clear(PyObject* self);

// The next row as a new reference; null at the end (no error) or with the
// step's error set.
PyObject* step(RowGenerator* g) {
    if (g->it == nullptr) {
        Ref source = Ref::borrow(g->source);
        g->it = PyObject_GetIter(source.get());
        if (g->it == nullptr) return nullptr;
    }
    Ref it = Ref::borrow(g->it);
    Ref row = Ref::steal(PyIter_Next(it.get()));
    if (!row) return nullptr;
    if (PyTuple_CheckExact(row.get())) return row.release();
    return PySequence_Tuple(row.get());
}

// StopIteration raised by the step itself becomes RuntimeError, chained to it.
void replace_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    const SavedError cause(SavedError::normalized);
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    SavedError error(SavedError::normalized);
    if (error.value() != nullptr && cause.value() != nullptr) {
        PyException_SetContext(error.value(), Py_NewRef(cause.value()));
        PyException_SetCause(error.value(), Py_NewRef(cause.value()));  // also sets __suppress_context__
    }
    error.restore();
}

PyObject* generator_next(PyObject* self) {
    RowGenerator* g = as_generator(self);
    if (g->source == nullptr) return nullptr;  // finished
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    g->running = true;
    PyObject* row = step(g);
    g->running = false;
    if (row != nullptr) return row;
    if (PyErr_Occurred()) {
        replace_stop_iteration();
        frame::add_traceback(kGenexprEntry, genexpr_line());
    }
    // Finished: release what it holds (which may run arbitrary code, so the
    // pending exception is set aside meanwhile).
    SavedError pending;
    generator_clear(self);
    pending.restore();
    return nullptr;
}

int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    RowGenerator* g = as_generator(self);
    Py_VISIT(g->source);
    Py_VISIT(g->it);
    return 0;
}

// Both fields are emptied before either reference is released: a release
// can run code that steps the generator again, which must find it finished
// rather than take a new iterator over the source.
int generator_clear(PyObject* self) {
    RowGenerator* g = as_generator(self);
    Ref it = Ref::steal(std::exchange(g->it, nullptr));
    Ref source = Ref::steal(std::exchange(g->source, nullptr));
    return 0;
}

void generator_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    generator_clear(self);
    PyObject_GC_Del(self);
}

PyObject* generator_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", kGenexprQualname.get(), self);
}

PyObject* get_name(PyObject*, void*) { return Py_NewRef(kGenexprName.get()); }
PyObject* get_qualname(PyObject*, void*) { return Py_NewRef(kGenexprQualname.get()); }

PyGetSetDef generator_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject generator_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = NORMALIZE_MODULE_NAME ".row_generator";
    t.tp_basicsize = sizeof(RowGenerator);
    t.tp_dealloc = generator_dealloc;
    t.tp_repr = generator_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = generator_traverse;
    t.tp_clear = generator_clear;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = generator_next;
    t.tp_getset = generator_getset;
    return t;
}();

// The type, readied once by initialisation.
const Constant kGeneratorType{[]() -> PyObject* {
    if (PyType_Ready(&generator_type) < 0) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(&generator_type));
}};

// A new row generator over `source` (borrowed), or null with an exception set.
Ref new_row_generator(PyObject* source) {
    RowGenerator* g = PyObject_GC_New(RowGenerator, reinterpret_cast<PyTypeObject*>(kGeneratorType.get()));
    if (g == nullptr) return Ref();
    g->source = Py_NewRef(source);
    g->it = nullptr;
    g->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

// ---- numpy's fromiter, fed in pieces ----
//
// np.fromiter without a count sizes its buffer by the iterable's length hint,
// grows it by half whenever it is full, and trims it to the values read at the
// end, each time by resizing the array.  numpy 2.5 resizes by allocating the
// new buffer and copying into it (earlier releases reallocate in place), so
// the old and the new buffer are alive together: trimming a buffer grown to
// 1.5 times the result costs 2.5 times the result at the peak.  Fed in pieces
// of known length, it never grows a buffer past the piece: the first piece
// holds at most kFirstPiece values and is grown by numpy as usual (so small
// inputs take one call); each further piece may hold as many values as all
// pieces before it together and announces that length as its hint.  The
// pieces are then copied into one new array of the same dtype.  With P values
// read before a piece and m in it, the peak is P + 2m (the piece and its
// trimmed copy, at most twice P) or 2(P + m) for the final copy: never more
// than twice the result, plus the first piece's own growth.

constexpr Py_ssize_t kFirstPiece = 1024;

// Yields at most `left` items of `source`, reports `hint` as its length hint.
struct Piece {
    PyObject_HEAD PyObject* source;  // the values or the row generator
    Py_ssize_t left;
    Py_ssize_t hint;
    bool ended;  // source found exhausted
};

Piece* as_piece(PyObject* self) { return reinterpret_cast<Piece*>(self); }

PyObject* piece_next(PyObject* self) {
    Piece* p = as_piece(self);
    if (p->left <= 0 || p->ended) return nullptr;
    Ref source = Ref::borrow(p->source);
    PyObject* value = PyIter_Next(source.get());
    if (value == nullptr) {
        if (!PyErr_Occurred()) p->ended = true;
        return nullptr;
    }
    --p->left;
    return value;
}

PyObject* piece_length_hint(PyObject* self, PyObject*) { return PyLong_FromSsize_t(as_piece(self)->hint); }

void piece_dealloc(PyObject* self) {
    Py_CLEAR(as_piece(self)->source);
    PyObject_Free(self);
}

PyMethodDef piece_methods[] = {
    {"__length_hint__", piece_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject piece_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = NORMALIZE_MODULE_NAME ".piece";
    t.tp_basicsize = sizeof(Piece);
    t.tp_dealloc = piece_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = piece_next;
    t.tp_methods = piece_methods;
    return t;
}();

const Constant kPieceType{[]() -> PyObject* {
    if (PyType_Ready(&piece_type) < 0) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(&piece_type));
}};

const Name kEmpty{"empty"}, kConcatenate{"concatenate"}, kDtype{"dtype"}, kOut{"out"};
const Constant kOutKwnames{[] { return PyTuple_Pack(1, kOut.get()); }};

// numpy's own fromiter (the builtin of numpy's array module, which Python
// code cannot stand in for) gives the module it belongs to; anything else
// gives an empty Ref.
Ref numpy_core_of(PyObject* fromiter) {
    if (!PyCFunction_Check(fromiter)) return Ref();
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fromiter)->m_ml;
    PyObject* module = PyCFunction_GET_SELF(fromiter);
    if (def == nullptr || std::strcmp(def->ml_name, "fromiter") != 0 || module == nullptr ||
        !PyModule_CheckExact(module)) {
        return Ref();
    }
    const char* name = PyModule_GetName(module);
    if (name == nullptr) {
        PyErr_Clear();
        return Ref();
    }
    if (std::strcmp(name, "numpy._core._multiarray_umath") != 0 &&
        std::strcmp(name, "numpy.core._multiarray_umath") != 0) {
        return Ref();
    }
    return Ref::borrow(module);
}

// fromiter(values, dtype) for numpy's own fromiter, fed in pieces (see
// above): the same array, values and dtype.  `expected` is the number of
// values when the input tells it beforehand (then the first piece is sized
// to it, and usually is the whole result), else -1.  New reference, or null
// with an exception set.
Ref fromiter_in_pieces(PyObject* core, PyObject* fromiter, PyObject* values, PyObject* dtype,
                       Py_ssize_t expected) {
    // The dtype converted once, as fromiter converts it, before any value is read.
    Ref dtype_type = Ref::steal(PyObject_GetAttr(core, kDtype.get()));
    if (!dtype_type) return dtype_type;
    Ref descr = Ref::steal(PyObject_CallOneArg(dtype_type.get(), dtype));
    if (!descr) return descr;
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) return pieces;
    Py_ssize_t total = 0;
    // The next piece's length and hint: the expected length first; once that
    // is read, a small piece that finds whether anything follows.
    Py_ssize_t limit = expected > 0 ? expected : kFirstPiece;
    Py_ssize_t hint = expected > 0 ? expected : 0;
    for (;;) {
        Piece* p = PyObject_New(Piece, reinterpret_cast<PyTypeObject*>(kPieceType.get()));
        if (p == nullptr) return Ref();
        Ref piece = Ref::steal(reinterpret_cast<PyObject*>(p));
        p->source = Py_NewRef(values);
        p->left = limit;
        p->hint = hint;
        p->ended = false;
        PyObject* const args[] = {piece.get(), descr.get()};
        Ref part = Ref::steal(PyObject_Vectorcall(fromiter, args, 2, nullptr));
        if (!part) return part;
        const Py_ssize_t got = PyObject_Length(part.get());
        if (got < 0) return Ref();
        const bool last = p->ended || p->left > 0;
        if (got > 0 || total == 0) {
            if (PyList_Append(pieces.get(), part.get()) < 0) return Ref();
            total += got;
        }
        if (last) break;
        const bool probe = total == expected;
        limit = probe ? kFirstPiece : total;
        hint = probe ? 0 : total;
    }
    if (PyList_GET_SIZE(pieces.get()) == 1) return Ref::borrow(PyList_GET_ITEM(pieces.get(), 0));
    // All pieces into one array made as fromiter makes it: the converted
    // dtype, `total` records (a subarray dtype adds its dimensions).
    Ref empty = Ref::steal(PyObject_GetAttr(core, kEmpty.get()));
    if (!empty) return empty;
    Ref length = Ref::steal(PyLong_FromSsize_t(total));
    if (!length) return length;
    PyObject* const empty_args[] = {length.get(), descr.get()};
    Ref out = Ref::steal(PyObject_Vectorcall(empty.get(), empty_args, 2, nullptr));
    if (!out) return out;
    Ref concatenate = Ref::steal(PyObject_GetAttr(core, kConcatenate.get()));
    if (!concatenate) return concatenate;
    PyObject* const concatenate_args[] = {pieces.get(), out.get()};
    Ref joined = Ref::steal(PyObject_Vectorcall(concatenate.get(), concatenate_args, 1, kOutKwnames.get()));
    if (!joined) return joined;
    return out;
}

// The number of rows of `iterator` (wide: of values in all its rows) when it
// is an exact list or tuple (wide: of exact lists and tuples), else -1.  Reads
// sizes only, runs no Python code.  It is a first guess: the rows are read
// later and may have changed by then.
Py_ssize_t known_length(PyObject* iterator, bool wide) {
    if (!PyList_CheckExact(iterator) && !PyTuple_CheckExact(iterator)) return -1;
    const Py_ssize_t rows = PySequence_Fast_GET_SIZE(iterator);
    if (!wide) return rows;
    Py_ssize_t values = 0;
    PyObject** items = PySequence_Fast_ITEMS(iterator);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* row = items[i];
        if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return -1;
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
        if (size > PY_SSIZE_T_MAX - values) return -1;
        values += size;
    }
    return values;
}

// fromiter(values, dtype): in pieces when fromiter is numpy's own, else the
// one call.
Ref call_fromiter(PyObject* fromiter, PyObject* values, PyObject* dtype, Py_ssize_t expected) {
    if (Ref core = numpy_core_of(fromiter)) {
        return fromiter_in_pieces(core.get(), fromiter, values, dtype, expected);
    }
    PyObject* const args[] = {values, dtype};
    return Ref::steal(PyObject_Vectorcall(fromiter, args, 2, nullptr));
}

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

GlobalSite np_site{kNp};
GlobalSite itertools_site{kItertools};

}  // namespace

// x, y = a.shape
// pad = np.full((x, count), np.nan)
// pad[:x, :y] = a
// return pad
//
// One allocation (np.full) and one copy (the assignment), both numpy's.
PyObject* pad_nd2(Call& call, PyObject* const* args) {
    PyObject* const a = args[0];
    PyObject* const count = args[1];

    call.at(1);
    Ref shape = Ref::steal(PyObject_GetAttr(a, kShape.get()));
    if (!shape) return nullptr;
    Ref x, y;
    if (unpack_two(shape.get(), x, y) < 0) return nullptr;
    shape.reset();

    call.at(2);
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
    PyObject* const full_args[] = {dims.get(), nan.get()};
    Ref pad = Ref::steal(PyObject_Vectorcall(full.get(), full_args, 2, nullptr));
    if (!pad) return nullptr;

    call.at(3);
    Ref rows = Ref::steal(PySlice_New(nullptr, x.get(), nullptr));
    if (!rows) return nullptr;
    Ref cols = Ref::steal(PySlice_New(nullptr, y.get(), nullptr));
    if (!cols) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(2, rows.get(), cols.get()));
    if (!key || PyObject_SetItem(pad.get(), key.get(), a) < 0) return nullptr;

    call.at(4);
    return pad.release();
}

// return (np.fromiter(itertools.chain.from_iterable(iterator), dtype).reshape(-1, width) if width
//         else np.fromiter((tuple(x) for x in iterator), dtype))
//
// numpy pulls the values straight from the flattening iterator or the row
// generator; no list of rows or values is ever built.  numpy's own fromiter
// is fed in pieces, which bounds the memory it takes (see above).
PyObject* nd2_fromiter(Call& call, PyObject* const* args) {
    PyObject* const iterator = args[0];
    PyObject* const dtype = args[1];
    PyObject* const width = args[2];

    call.at(kNd2FromiterReturn);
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
        Ref flat = call_fromiter(fromiter.get(), values.get(), dtype, known_length(iterator, true));
        if (!flat) return nullptr;
        values.reset();
        Ref reshape = Ref::steal(PyObject_GetAttr(flat.get(), kReshape.get()));
        if (!reshape) return nullptr;
        PyObject* const reshape_args[] = {kMinusOne.get(), width};
        return PyObject_Vectorcall(reshape.get(), reshape_args, 2, nullptr);
    }

    Ref rows = new_row_generator(iterator);
    if (!rows) return nullptr;
    return call_fromiter(fromiter.get(), rows.get(), dtype, known_length(iterator, false)).release();
}

}  // namespace normalize::shaping
