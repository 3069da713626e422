// numpy's fromiter fed so that it takes little more memory than its result:
// np.fromiter(values, dtype) for nd2_fromiter, the same array, dtype, flags,
// values and errors, in one of three ways chosen from what the input tells.
//
// np.fromiter without a count sizes its buffer by the iterable's length hint,
// grows it by half whenever it is full, and trims it to the values read at the
// end, each time by resizing the array.  Up to numpy 2.4 a resize reallocates
// the buffer, which never holds more than the larger of the old and the new
// size: at most 1.5 times the result at the peak.  From numpy 2.5 on, the old
// and the new buffer are both held (and traced) while it resizes, so growing
// to 1.5 times the result and trimming costs up to 2.5 times the result.
//
//  * A list or tuple of rows tells its length beforehand (of values, for the
//    flattening: the rows are lists or tuples too).  That length is announced
//    as the length hint, so numpy allocates the result once, at its size.
//    Code run while the rows are read (a value's __float__, a collector
//    callback) may shrink the input, so the announcement is bounded by what
//    the input itself holds in memory (see safe_length): rows repeated by
//    reference cannot make numpy allocate for values that never come.
//  * Where every value is an exact float or int and the records are float64
//    or int64 (the flattening into float64 or int64, or rows into a
//    structured dtype of such fields), numpy's conversion of each value is
//    known: the float itself, the int as float(x) or as the int64 of that
//    value.  The result is then numpy's own empty array of that length,
//    filled in one pass that runs no Python code; anything else (an int out
//    of range, another type, a row of another length, a row changed
//    meanwhile) leaves it to numpy.
//  * Any other iterator up to numpy 2.4 goes to numpy's own fromiter as it is.
//    From numpy 2.5 on it is fed in pieces of known length (see
//    fromiter_in_pieces), which bounds the peak to twice the result.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/compat.h"
#include "frame/fast.h"
#include "frame/guard.h"
#include "shaping/arrays.h"

namespace normalize::shaping {
namespace {

using frame::Constant;
using frame::Fast;
using frame::From;
using frame::Name;
using frame::Rule;
using frame::Shape;

const Name kEmpty{"empty"}, kConcatenate{"concatenate"}, kDtype{"dtype"}, kOut{"out"}, kItemsize{"itemsize"};
const Name kF8{"f8"}, kI8{"i8"}, kNames{"names"}, kFields{"fields"}, kNumpy{"numpy"}, kVersion{"__version__"};
const Constant kOutKwnames{[] { return PyTuple_Pack(1, kOut.get()); }};

// numpy.fromiter, a builtin of numpy's array module (a C module:
// numpy._core._multiarray_umath, or numpy.core's before numpy 2), that module
// and its own `empty`, and numpy's version; itertools' chain and its
// from_iterable.  Python code cannot make such a builtin nor change the module
// it belongs to.
const Name kFromiter{"fromiter"};
const Name kItertools{"itertools"}, kChain{"chain"}, kFromIterable{"from_iterable"};
struct CoreStep {
    enum : int8_t {
        numpy_module,
        numpy_fromiter,
        core_module,
        core_empty,
        numpy_version,
        itertools_module,
        chain_type,
        from_iterable_descr,
    };
};
constexpr frame::Step kCoreSteps[] = {
    {CoreStep::numpy_module, From::modules, Shape::module, Rule::none, &kNumpy},  // sys.modules['numpy']
    {CoreStep::numpy_fromiter, From::attr, Shape::builtin, Rule::c_function, &kFromiter,
     CoreStep::numpy_module},  // numpy.fromiter
    {CoreStep::core_module, From::self_of, Shape::module, Rule::none, nullptr,
     CoreStep::numpy_fromiter},  // its module
    {CoreStep::core_empty, From::attr, Shape::builtin, Rule::c_function, &kEmpty,
     CoreStep::core_module},  // that module's empty
    {CoreStep::numpy_version, From::attr, Shape::any, Rule::same, &kVersion,
     CoreStep::numpy_module},  // numpy.__version__
    // The flattening's itertools.chain and its own from_iterable.
    {CoreStep::itertools_module, From::modules, Shape::module, Rule::none, &kItertools},
    {CoreStep::chain_type, From::attr, Shape::type, Rule::same, &kChain, CoreStep::itertools_module},
    {CoreStep::from_iterable_descr, From::attr, Shape::any, Rule::same, &kFromIterable, CoreStep::chain_type},
};
static_assert(frame::well_formed(kCoreSteps));

// Whether numpy holds the old and the new buffer together while it resizes an
// array: numpy 2.5 and later, or a release whose version does not say.
bool resizes_by_copying = true;

// Reads numpy's version once its guard holds.
bool read_version(const frame::GuardCore& core) {
    PyObject* version = core.value(CoreStep::numpy_version);
    const char* text = PyUnicode_CheckExact(version) ? PyUnicode_AsUTF8(version) : nullptr;
    resizes_by_copying = true;
    if (text == nullptr) return true;
    char* end = nullptr;
    const long major = std::strtol(text, &end, 10);
    if (end == text || *end != '.') return true;
    const long minor = std::strtol(end + 1, nullptr, 10);
    resizes_by_copying = major > 2 || (major == 2 && minor >= 5);
    return true;
}

frame::Guard<sizeof kCoreSteps / sizeof kCoreSteps[0]> core_guard{kCoreSteps, read_version};

// ---- pieces ----
//
// Fed in pieces of known length, numpy never grows a buffer past the piece:
// the first piece holds at most kFirstPiece values (or the announced length)
// and is grown by numpy as usual (so small inputs take one call); each
// further piece may hold as many values as all pieces before it together and
// announces that length as its hint.  The pieces are then copied into one new
// array of the same dtype.  With P values read before a piece and m in it, the
// peak is P + 2m (the piece and its trimmed copy, at most twice P) or
// 2(P + m) for the final copy: never more than twice the result, plus the
// first piece's own growth.

constexpr Py_ssize_t kFirstPiece = 1024;

// Yields at most `left` items of `source`, reports `hint` as its length hint.
struct Piece {
    PyObject_HEAD PyObject* source;  // an iterator: of the values or the row generator
    Py_ssize_t left;
    Py_ssize_t hint;
    bool ended;  // source found exhausted
};

Piece* as_piece(PyObject* self) { return reinterpret_cast<Piece*>(self); }

// The source's own next, called directly: the piece keeps its reference to
// the source until it is released, which cannot happen while numpy holds the
// piece to iterate it.  A StopIteration raised by the source is its end.
PyObject* piece_next(PyObject* self) {
    Piece* p = as_piece(self);
    if (p->left <= 0 || p->ended) return nullptr;
    PyObject* value = Py_TYPE(p->source)->tp_iternext(p->source);
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            p->ended = true;
        } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            p->ended = true;
        }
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

const Constant kPieceType{ready_type<piece_type>};

// fromiter(values, descr) in pieces (see above), `descr` being the dtype as
// fromiter converts it.  `expected` is the number of values to announce
// first (then the first piece is sized to it, and usually is the whole
// result), else -1.  New reference, or null with an exception set.
Ref fromiter_in_pieces(PyObject* core, PyObject* fromiter, PyObject* values, PyObject* descr,
                       Py_ssize_t expected) {
    // iter(values), taken once as fromiter takes it; `values` is whatever
    // from_iterable returned, which need not be an iterator itself.
    Ref source = Ref::steal(PyObject_GetIter(values));
    if (!source) return source;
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
        p->source = Py_NewRef(source.get());
        p->left = limit;
        p->hint = hint;
        p->ended = false;
        PyObject* const args[] = {piece.get(), descr};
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
    PyObject* const empty_args[] = {length.get(), descr};
    Ref out = Ref::steal(PyObject_Vectorcall(empty.get(), empty_args, 2, nullptr));
    if (!out) return out;
    Ref concatenate = Ref::steal(PyObject_GetAttr(core, kConcatenate.get()));
    if (!concatenate) return concatenate;
    PyObject* const concatenate_args[] = {pieces.get(), out.get()};
    Ref joined = Ref::steal(PyObject_Vectorcall(concatenate.get(), concatenate_args, 1, kOutKwnames.get()));
    if (!joined) return joined;
    return out;
}

// ---- what the input tells beforehand ----

bool is_list_or_tuple(PyObject* obj) { return PyList_CheckExact(obj) || PyTuple_CheckExact(obj); }

// The number of rows of `iterator` (wide: of values in all its rows) when it
// is an exact list or tuple (wide: of exact lists and tuples), else -1.  Reads
// sizes only, runs no Python code.  It is a first guess: the rows are read
// later and may have changed by then.
Py_ssize_t known_length(PyObject* iterator, bool wide) {
    if (!is_list_or_tuple(iterator)) return -1;
    const Py_ssize_t rows = PySequence_Fast_GET_SIZE(iterator);
    if (!wide) return rows;
    Py_ssize_t values = 0;
    PyObject** items = PySequence_Fast_ITEMS(iterator);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* row = items[i];
        if (!is_list_or_tuple(row)) return -1;
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
        if (size > PY_SSIZE_T_MAX - values) return -1;
        values += size;
    }
    return values;
}

// What may be announced whatever the input: a buffer this size is allocated
// for any result of at least a quarter of it anyway.
constexpr Py_ssize_t kAnnounceBytes = Py_ssize_t{256} << 20;

// How many of the `length` values (known_length) of `iterator` may be
// announced to numpy, for records of `itemsize` bytes: all of them when their
// buffer is small, or no larger than the memory the input itself holds for
// them, each row counted once (8 bytes a reference: the rows' references in
// the list, and for the flattening each distinct row's references to its
// values).  A row repeated by reference, [row] * n, holds its values once:
// announcing n times its length would have numpy allocate for values that
// need not come, when reading them changes the list.  Runs no Python code.
Py_ssize_t safe_length(PyObject* iterator, bool wide, Py_ssize_t length, Py_ssize_t itemsize) {
    if (itemsize <= 0 || length <= kAnnounceBytes / itemsize) return length;
    const Py_ssize_t rows = PySequence_Fast_GET_SIZE(iterator);
    size_t held = static_cast<size_t>(rows);
    if (wide) {
        // The distinct rows, by address, in an open-addressed table.
        size_t slots = 16;
        while (slots < 2 * static_cast<size_t>(rows)) slots *= 2;
        std::vector<const PyObject*> seen(slots, nullptr);
        PyObject** items = PySequence_Fast_ITEMS(iterator);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            const PyObject* row = items[i];
            size_t at = (reinterpret_cast<uintptr_t>(row) >> 4) * 0x9E3779B97F4A7C15ull & (slots - 1);
            while (seen[at] != nullptr && seen[at] != row) at = (at + 1) & (slots - 1);
            if (seen[at] == nullptr) {
                seen[at] = row;
                held += static_cast<size_t>(PySequence_Fast_GET_SIZE(row));
            }
        }
    }
    const size_t bytes = std::max(held * 8, static_cast<size_t>(kAnnounceBytes));
    const size_t fits = bytes / static_cast<size_t>(itemsize);
    return fits < static_cast<size_t>(length) ? static_cast<Py_ssize_t>(fits) : length;
}

// ---- filling float64 and int64 records directly ----

enum class Kind { f8, i8 };

// Where numpy's fromiter stores a value of a row: wide, one record of one
// float64 or int64 field per value; otherwise one record per row, its fields
// (float64 or int64 each, at their offsets) from the row's values in order.
struct Layout {
    struct Field {
        Py_ssize_t offset;
        Kind kind;
    };
    std::vector<Field> fields;
    Py_ssize_t itemsize = 0;
    bool wide = false;
};

// The value numpy's fromiter stores for `v` (an exact float or int) into
// float64 or int64: 1 with `out` written, 0 when v is of another type or
// out of range (numpy would raise; nothing is set), never -1.
int store(PyObject* v, Kind kind, char* out) {
    if (kind == Kind::f8) {
        double d;
        if (PyFloat_CheckExact(v)) {
            d = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_CheckExact(v)) {
            d = PyLong_AsDouble(v);  // float(v), correctly rounded
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
        } else {
            return 0;
        }
        std::memcpy(out, &d, sizeof d);
        return 1;
    }
    if (!PyLong_CheckExact(v)) return 0;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return 0;
    }
    const std::int64_t n64 = n;
    std::memcpy(out, &n64, sizeof n64);
    return 1;
}

// Stores the rows of `rows` (exact lists or tuples of exact floats and ints)
// into `out`, `length` records of `layout`: true when all of it was stored,
// false as soon as something is not as that needs (then `out` is partly
// written).  Runs no Python code.
// Kept out of line: inlined into the fast function, its loop took more
// instructions a value.
[[gnu::noinline]] bool fill(PyObject* rows, Py_ssize_t length, const Layout& layout, char* out) {
    if (!is_list_or_tuple(rows)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
    PyObject** items = PySequence_Fast_ITEMS(rows);
    const Py_ssize_t width = static_cast<Py_ssize_t>(layout.fields.size());
    Py_ssize_t at = 0;  // records stored
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = items[i];
        if (!is_list_or_tuple(row)) return false;
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
        PyObject** values = PySequence_Fast_ITEMS(row);
        if (layout.wide) {
            if (size > length - at) return false;
            const Kind kind = layout.fields[0].kind;
            for (Py_ssize_t j = 0; j < size; ++j) {
                if (!store(values[j], kind, out + 8 * (at + j))) return false;
            }
            at += size;
        } else {
            if (size != width || at >= length) return false;
            char* record = out + layout.itemsize * at;
            for (Py_ssize_t j = 0; j < size; ++j) {
                if (!store(values[j], layout.fields[j].kind, record + layout.fields[j].offset)) return false;
            }
            ++at;
        }
    }
    return at == length;
}

// The layout of `descr` (a dtype made by numpy's `dtype_type`) when it is
// numpy's native float64 or int64 (wide) or a structured dtype whose fields
// are each of those (not wide): 1 with `layout` set, 0 when it is another
// dtype, -1 with an exception set.
int layout_of(PyObject* dtype_type, PyObject* descr, bool wide, Layout& layout) {
    Ref f8 = Ref::steal(PyObject_CallOneArg(dtype_type, kF8.get()));
    if (!f8) return -1;
    Ref i8 = Ref::steal(PyObject_CallOneArg(dtype_type, kI8.get()));
    if (!i8) return -1;
    auto kind_of = [&](PyObject* d, Kind& kind) {
        if (d == f8.get()) kind = Kind::f8;
        return d == f8.get() || d == i8.get();
    };
    layout.wide = wide;
    Kind kind = Kind::f8;
    if (wide) {
        if (!kind_of(descr, kind)) return 0;
        if (descr == i8.get()) kind = Kind::i8;
        layout.fields.push_back({0, kind});
        layout.itemsize = 8;
        return 1;
    }
    Ref names = Ref::steal(PyObject_GetAttr(descr, kNames.get()));
    if (!names) return -1;
    if (!PyTuple_CheckExact(names.get()) || PyTuple_GET_SIZE(names.get()) == 0) return 0;
    Ref fields = Ref::steal(PyObject_GetAttr(descr, kFields.get()));
    if (!fields) return -1;
    Ref itemsize = Ref::steal(PyObject_GetAttr(descr, kItemsize.get()));
    if (!itemsize) return -1;
    layout.itemsize = PyLong_AsSsize_t(itemsize.get());
    if (layout.itemsize == -1 && PyErr_Occurred()) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
        Ref field = Ref::steal(PyObject_GetItem(fields.get(), PyTuple_GET_ITEM(names.get(), i)));
        if (!field) return -1;
        if (!PyTuple_CheckExact(field.get()) || PyTuple_GET_SIZE(field.get()) < 2) return 0;
        PyObject* field_descr = PyTuple_GET_ITEM(field.get(), 0);
        if (!kind_of(field_descr, kind)) return 0;
        if (field_descr == i8.get()) kind = Kind::i8;
        const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(field.get(), 1));
        if (offset == -1 && PyErr_Occurred()) return -1;
        if (offset < 0 || offset > layout.itemsize - 8) return 0;
        layout.fields.push_back({offset, kind});
    }
    return 1;
}

// The result as numpy's own empty array of `length` records of `descr`
// filled directly, when that gives what fromiter gives: `descr` is one of
// layout_of's and every value of `iterator`'s rows is an exact float or int
// that fits (the caller has seen that numpy's fromiter would read them
// unchanged).  Declined when it does not apply, failed when numpy fails.
Fast filled_directly(PyObject* empty, PyObject* dtype_type, PyObject* descr, PyObject* iterator,
                     Py_ssize_t length, bool wide) {
    Layout layout;
    const int found = layout_of(dtype_type, descr, wide, layout);
    if (found < 0) return Fast::failed();
    if (found == 0) return Fast::declined();
    Ref size = Ref::steal(PyLong_FromSsize_t(length));
    if (!size) return Fast::failed();
    PyObject* const empty_args[] = {size.get(), descr};
    Ref out = Ref::steal(PyObject_Vectorcall(empty, empty_args, 2, nullptr));
    if (!out) return Fast::failed();
    // The rows are read after the allocation (which may have run code, a
    // collector callback, that changed them), in one pass that runs none.
    Py_buffer view;
    if (PyObject_GetBuffer(out.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return Fast::failed();
    const bool done =
        view.len == length * layout.itemsize && fill(iterator, length, layout, static_cast<char*>(view.buf));
    PyBuffer_Release(&view);
    if (!done) return Fast::declined();
    return Fast::done(std::move(out));
}

// fromiter(values, descr) in pieces, as a fast path's answer.
Fast in_pieces(PyObject* core, PyObject* fromiter, PyObject* values, PyObject* descr, Py_ssize_t expected) {
    Ref out = fromiter_in_pieces(core, fromiter, values, descr, expected);
    if (!out) return Fast::failed();
    return Fast::done(std::move(out));
}

// np.fromiter(values, dtype) made with less memory, where `fromiter` is
// numpy's own and what `iterator` tells beforehand allows it (see the top of
// this file); declined where it is not numpy's own, or where the iterator's
// length is unknown and numpy resizes in place.
Fast fed_fromiter(PyObject* fromiter, PyObject* from_iterable, PyObject* values, PyObject* dtype,
                  PyObject* iterator, bool wide) {
    if (fromiter != core_guard.value(CoreStep::numpy_fromiter)) return Fast::declined();
    const Ref core = Ref::borrow(core_guard.value(CoreStep::core_module));
    const Ref empty = Ref::borrow(core_guard.value(CoreStep::core_empty));
    // For the flattening, `values` is itertools' own chain over the rows,
    // unstarted, made by its own from_iterable.
    PyObject* chain = core_guard.value(CoreStep::chain_type);
    const bool chained =
        !wide || (PyCFunction_Check(from_iterable) && frame::compat::cfunction_self(from_iterable) == chain &&
                  frame::compat::cfunction_def(from_iterable) ==
                      frame::compat::method_descriptor_def(core_guard.value(CoreStep::from_iterable_descr)) &&
                  Py_TYPE(values) == reinterpret_cast<PyTypeObject*>(chain));
    const Py_ssize_t length = known_length(iterator, wide);
    if (length < 0 && !resizes_by_copying) return Fast::declined();
    // The dtype converted once, as fromiter converts it, before any value is read.
    Ref dtype_type = Ref::steal(PyObject_GetAttr(core.get(), kDtype.get()));
    if (!dtype_type) return Fast::failed();
    Ref descr = Ref::steal(PyObject_CallOneArg(dtype_type.get(), dtype));
    if (!descr) return Fast::failed();
    if (length < 0) return in_pieces(core.get(), fromiter, values, descr.get(), -1);

    Ref itemsize_obj = Ref::steal(PyObject_GetAttr(descr.get(), kItemsize.get()));
    if (!itemsize_obj) return Fast::failed();
    const Py_ssize_t itemsize = PyLong_AsSsize_t(itemsize_obj.get());
    if (itemsize == -1 && PyErr_Occurred()) return Fast::failed();
    // The rows are looked at again: reading the itemsize may have run code.
    const Py_ssize_t again = known_length(iterator, wide);
    const Py_ssize_t safe = again < 0 ? -1 : safe_length(iterator, wide, again, itemsize);
    if (chained && safe == again && safe > 0) {
        Fast direct = filled_directly(empty.get(), dtype_type.get(), descr.get(), iterator, safe, wide);
        if (!direct.is_declined()) return direct;
    }
    return in_pieces(core.get(), fromiter, values, descr.get(), safe);
}

// np.fromiter(values, dtype), as the statement calls it.
Ref plain_fromiter(PyObject* fromiter, PyObject*, PyObject* values, PyObject* dtype, PyObject*, bool) {
    PyObject* const args[] = {values, dtype};
    return Ref::steal(PyObject_Vectorcall(fromiter, args, 2, nullptr));
}

const frame::FastPath<fed_fromiter, plain_fromiter> fromiter_path{core_guard};

}  // namespace

Ref call_fromiter(PyObject* fromiter, PyObject* from_iterable, PyObject* values, PyObject* dtype,
                  PyObject* iterator, bool wide) {
    return fromiter_path(fromiter, from_iterable, values, dtype, iterator, wide);
}

}  // namespace normalize::shaping
