// numpy's fromiter fed so that it takes little more memory than its result:
// np.fromiter(values, dtype) for nd2_fromiter, the same array, dtype, flags,
// values and errors, in one of four ways chosen from what the input tells.
//
// np.fromiter without a count sizes its buffer by the iterable's length hint,
// grows it by half whenever it is full, and trims it to the values read at the
// end, each time by resizing the array.  A resize reallocates the buffer,
// which holds no more than the larger of the old and the new size: at most
// 1.5 times the result at the peak.  (From numpy 2.5 on, tracemalloc counts
// the old and the new buffer together while numpy resizes, up to 2.27 times
// the result, where the process holds about 1.3 to 1.45 times.)
//
//  * A list or tuple of rows tells its length beforehand (of values, for the
//    flattening: the rows are lists or tuples too).  That length is announced
//    as the length hint, so numpy allocates the result once, at its size.
//    Code run while the rows are read (a value's __float__, a collector
//    callback) may shrink the input, so the announcement is bounded by what
//    the input itself holds in memory (see safe_length): rows repeated by
//    reference cannot make numpy allocate for values that never come.
//  * Where every value is an exact float, int or bool and the records are
//    float64, int64 or bool, in either byte order (the flattening into one
//    of those, or rows into a structured dtype of such fields), numpy's
//    conversion of each value is known: the float itself, the int as
//    float(x) or as the int64 of that value, the bool as 1 or 0, their
//    bytes swapped for the other byte order.  The result is then numpy's
//    own empty array, filled by the module with no Python code run for
//    the values it stores:
//      - for a list or tuple, of its length, in one pass that runs no Python
//        code at all; anything else (an int out of range, another type, a
//        row of another length, a row changed meanwhile) leaves it to numpy;
//      - for any other iterator, as it is pulled (which runs whatever code
//        the iterator runs), in a buffer that grows by an eighth at a time
//        in place, through the memory handler numpy made it with, as numpy's
//        own fromiter grows its result (see GrowingArray), at most 1.125
//        times the result.  The first value it cannot store as numpy would,
//        and everything after it, go to numpy's own fromiter in pieces,
//        after the records already stored.
//  * Any other iterator goes to numpy's own fromiter as it is.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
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
namespace compat = frame::compat;

const Name kEmpty{"empty"}, kConcatenate{"concatenate"}, kDtype{"dtype"}, kOut{"out"}, kItemsize{"itemsize"};
const Name kF8{"f8"}, kI8{"i8"}, kBool{"?"}, kF8Swapped{">f8"}, kI8Swapped{">i8"}, kVoid{"V8"};
const Name kNames{"names"}, kFields{"fields"}, kNumpy{"numpy"}, kVersion{"__version__"};
const Name kTraceDomain{"tracemalloc_domain"};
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

// What the release of numpy the guard found tells (read_version).
struct NumpyRelease {
    // Its arrays' buffers can be grown in place (GrowingArray): a release
    // whose layout frame/compat knows, and numpy's tracemalloc domain.
    bool grows_in_place = false;
    unsigned int trace_domain = 0;
};
NumpyRelease numpy_release;

// Reads what numpy's release tells once its guard holds: its version, and
// the tracemalloc domain its array buffers are traced in.  Never fails: a
// release it cannot read is one whose buffers are not grown in place.
bool read_version(const frame::GuardCore& core) {
    numpy_release = NumpyRelease{};
    long major = 0, minor = 0;
    if (!compat::release_of(core.value(CoreStep::numpy_version), major, minor)) return true;
    if (!compat::numpy_fields_known(major, minor)) return true;
    Ref domain = Ref::steal(PyObject_GetAttr(core.value(CoreStep::core_module), kTraceDomain.get()));
    const long value = domain && PyLong_CheckExact(domain.get()) ? PyLong_AsLong(domain.get()) : -1;
    if (value < 0 || value > static_cast<long>(UINT32_MAX)) {
        PyErr_Clear();
        return true;
    }
    numpy_release.trace_domain = static_cast<unsigned int>(value);
    numpy_release.grows_in_place = true;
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

// Yields `pending` (when set), then items of `source`, at most `left` in all;
// reports `hint` as its length hint.
struct Piece {
    PyObject_HEAD PyObject* source;  // an iterator: of the values or the row generator
    PyObject* pending;               // a value already taken from it, or null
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
    if (p->pending != nullptr) {
        --p->left;
        return std::exchange(p->pending, nullptr);
    }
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
    Ref pending = Ref::steal(std::exchange(as_piece(self)->pending, nullptr));
    Ref source = Ref::steal(std::exchange(as_piece(self)->source, nullptr));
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

// The arrays of `pieces` (a list of arrays of `descr`, `total` records in
// all, at least two) joined into one array made as fromiter makes it: the
// converted dtype, `total` records (a subarray dtype adds its dimensions).
// New reference, or null with an exception set.
Ref join_pieces(PyObject* core, PyObject* empty, PyObject* pieces, Py_ssize_t total, PyObject* descr) {
    Ref length = Ref::steal(PyLong_FromSsize_t(total));
    if (!length) return length;
    PyObject* const empty_args[] = {length.get(), descr};
    Ref out = Ref::steal(PyObject_Vectorcall(empty, empty_args, 2, nullptr));
    if (!out) return out;
    Ref concatenate = Ref::steal(PyObject_GetAttr(core, kConcatenate.get()));
    if (!concatenate) return concatenate;
    PyObject* const concatenate_args[] = {pieces, out.get()};
    Ref joined = Ref::steal(PyObject_Vectorcall(concatenate.get(), concatenate_args, 1, kOutKwnames.get()));
    if (!joined) return joined;
    return out;
}

// What fromiter_in_pieces is handed when part of the input was read already:
// `pieces`, a list of the arrays of the converted dtype stored so far (or
// null), `length` records in all, and `pending`, the value read after them
// and not stored (or null).
struct ReadSoFar {
    Ref pieces;
    Py_ssize_t length = 0;
    Ref pending;
};

// fromiter(iter, descr) in pieces (see above), `source` being iter(values),
// `descr` the dtype as fromiter converts it and `empty` numpy's own empty;
// what was read already comes first.  `expected` is the number of values to
// announce first (then the first piece is sized to it, and usually is the
// whole result), else -1.  New reference, or null with an exception set.
Ref fromiter_in_pieces(PyObject* core, PyObject* empty, PyObject* fromiter, PyObject* source, PyObject* descr,
                       Py_ssize_t expected, ReadSoFar read) {
    Ref pieces = read.pieces ? std::move(read.pieces) : Ref::steal(PyList_New(0));
    if (!pieces) return pieces;
    Py_ssize_t total = read.length;
    // The next piece's length and hint: the expected length first; once that
    // is read, a small piece that finds whether anything follows.  After
    // records read already, a piece as long as they are.
    Py_ssize_t limit = expected > 0 ? expected : std::max(total, kFirstPiece);
    Py_ssize_t hint = expected > 0 ? expected : total;
    for (;;) {
        Piece* p = PyObject_New(Piece, reinterpret_cast<PyTypeObject*>(kPieceType.get()));
        if (p == nullptr) return Ref();
        Ref piece = Ref::steal(reinterpret_cast<PyObject*>(p));
        p->source = Py_NewRef(source);
        p->pending = read.pending.release();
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
    return join_pieces(core, empty, pieces.get(), total, descr);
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

// ---- storing exact numbers as numpy's fromiter stores them ----

enum class Kind { f8, i8, b1 };

constexpr Py_ssize_t size_of(Kind kind) { return kind == Kind::b1 ? 1 : 8; }

// Where numpy's fromiter stores a value of a row: wide, one record of one
// field per value; otherwise one record per row, its fields (at their
// offsets) from the row's values in order.  A field is float64, int64 or
// bool, native or (`swapped`) in the other byte order.
struct Layout {
    struct Field {
        Py_ssize_t offset;
        Kind kind;
        bool swapped;
    };
    std::vector<Field> fields;
    Py_ssize_t itemsize = 0;
    bool wide = false;
    bool swapped = false;  // a field is
};

// The value numpy's fromiter stores for `v` into a field of `kind`: 1 with
// `out` written, 0 when v is not an exact float, int or bool that numpy
// converts so (another type, an int out of range, where numpy would convert
// otherwise or raise; nothing is set), never -1.  Runs no Python code.
//
// What numpy does with each: into float64, float(v), which is the float
// itself or the int correctly rounded (an int too large raises there);
// into int64, the int's value when it fits (numpy raises otherwise); into
// bool, the truth of a bool.  Each the same from numpy 1.26 to 2.5, for a
// record of its own or a field of a structured one; the other byte order
// swaps the bytes stored.
// float(v) and the int64 value of v, an exact int: true with the value set,
// false when it is out of range (nothing set).  Out of line: inlined into the
// loops below, their calls kept more of the loops' values live, in the paths
// that call nothing too.
[[gnu::noinline]] bool double_of(PyObject* v, double& d) {
    d = PyLong_AsDouble(v);  // correctly rounded
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

[[gnu::noinline]] bool int64_of(PyObject* v, std::int64_t& n) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    n = value;
    return true;
}

template <bool MaySwap>
[[gnu::always_inline]] inline int store(PyObject* v, const Layout::Field& field, char* out) {
    // Eight bytes as they are, or swapped for the other byte order.
    auto put = [&](const auto& value) {
        static_assert(sizeof value == 8);
        if (MaySwap && field.swapped) {
            uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            bits = __builtin_bswap64(bits);
            std::memcpy(out, &bits, sizeof bits);
        } else {
            std::memcpy(out, &value, sizeof value);
        }
        return 1;
    };
    // A small int (a single digit) is read in place, exactly (float(v) of one
    // is exact); a larger one through the interpreter's conversions.
    long small = 0;
    if (field.kind == Kind::f8) {
        if (PyFloat_CheckExact(v)) return put(PyFloat_AS_DOUBLE(v));
        if (!PyLong_CheckExact(v)) return 0;
        if (compat::compact_int(v, small)) return put(static_cast<double>(small));
        double d;
        return double_of(v, d) ? put(d) : 0;
    }
    if (field.kind == Kind::i8) {
        if (!PyLong_CheckExact(v)) return 0;
        if (compat::compact_int(v, small)) return put(static_cast<std::int64_t>(small));
        std::int64_t n;
        return int64_of(v, n) ? put(n) : 0;
    }
    if (v != Py_True && v != Py_False) return 0;
    *out = v == Py_True ? 1 : 0;
    return 1;
}

// The `size` values of a row into `record`, one per field of `fields`
// (`width` of them): true when every value was stored as numpy stores it,
// false otherwise (then `record` may be partly written).  Runs no Python
// code.
template <bool MaySwap>
[[gnu::always_inline]] inline bool store_row(PyObject** values, Py_ssize_t size, const Layout::Field* fields,
                                             Py_ssize_t width, char* record) {
    if (size != width) return false;
    for (Py_ssize_t j = 0; j < size; ++j) {
        if (!store<MaySwap>(values[j], fields[j], record + fields[j].offset)) return false;
    }
    return true;
}

// A record from `item`, a value (wide) or a row (an exact tuple or list)
// into `record`, as store_row.
bool store_record(PyObject* item, const Layout& layout, char* record) {
    if (layout.wide) return store<true>(item, layout.fields[0], record) != 0;
    if (!is_list_or_tuple(item)) return false;
    return store_row<true>(PySequence_Fast_ITEMS(item), PySequence_Fast_GET_SIZE(item), layout.fields.data(),
                           static_cast<Py_ssize_t>(layout.fields.size()), record);
}

// Stores the rows of `rows` (exact lists or tuples of exact numbers) into
// `out`, `length` records of `layout`: true when all of it was stored,
// false as soon as something is not as that needs (then `out` is partly
// written).  Runs no Python code.
// Kept out of line: inlined into the fast function, its loop took more
// instructions a value.  Compiled apart for layouts with a field in the
// other byte order (`MaySwap`), which the others need not test for.  What
// it reads of `layout` is read once: a store through `out` could alias it.
template <bool MaySwap>
[[gnu::noinline]] bool fill_as(PyObject* rows, Py_ssize_t length, const Layout& layout, char* out) {
    if (!is_list_or_tuple(rows)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
    PyObject** items = PySequence_Fast_ITEMS(rows);
    const bool wide = layout.wide;
    const Py_ssize_t step = layout.itemsize;
    const Layout::Field* fields = layout.fields.data();
    const Py_ssize_t width = static_cast<Py_ssize_t>(layout.fields.size());
    const Layout::Field first = fields[0];
    Py_ssize_t at = 0;  // records stored
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = items[i];
        if (!is_list_or_tuple(row)) return false;
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
        PyObject** values = PySequence_Fast_ITEMS(row);
        if (wide) {
            if (size > length - at) return false;
            char* record = out + step * at;
            for (Py_ssize_t j = 0; j < size; ++j, record += step) {
                if (!store<MaySwap>(values[j], first, record)) return false;
            }
            at += size;
        } else {
            if (at >= length || !store_row<MaySwap>(values, size, fields, width, out + step * at))
                return false;
            ++at;
        }
    }
    return at == length;
}

bool fill(PyObject* rows, Py_ssize_t length, const Layout& layout, char* out) {
    return layout.swapped ? fill_as<true>(rows, length, layout, out)
                          : fill_as<false>(rows, length, layout, out);
}

// The kinds of dtype a record or field may have, made by numpy's
// `dtype_type` as fromiter converts them: the native float64, int64 and
// bool, which numpy keeps one of each, and float64 and int64 in the other
// byte order, which it makes anew each time and are told by equality; and
// the class of structured dtypes.
struct Kinds {
    Ref f8, i8, b1, f8_swapped, i8_swapped;
    Ref record;  // a void dtype: of the class structured dtypes are

    // 0, or -1 with an exception set.
    int make(PyObject* dtype_type) {
        const Name* names[] = {&kF8, &kI8, &kBool, &kF8Swapped, &kI8Swapped, &kVoid};
        Ref* refs[] = {&f8, &i8, &b1, &f8_swapped, &i8_swapped, &record};
        for (size_t k = 0; k < std::size(refs); ++k) {
            *refs[k] = Ref::steal(PyObject_CallOneArg(dtype_type, names[k]->get()));
            if (!*refs[k]) return -1;
        }
        return 0;
    }

    // The field that `d` (a dtype) describes: 1 with `field` set, 0 when it
    // is another dtype.  Runs no Python code: a dtype of numpy's own class
    // compares with another by numpy's own C code.
    int field_of(PyObject* d, Layout::Field& field) const {
        const std::pair<PyObject*, Layout::Field> native[] = {{f8.get(), {0, Kind::f8, false}},
                                                              {i8.get(), {0, Kind::i8, false}},
                                                              {b1.get(), {0, Kind::b1, false}}};
        for (const auto& [kind, as] : native) {
            if (d != kind) continue;
            field = as;
            return 1;
        }
        const std::pair<PyObject*, Layout::Field> swapped[] = {{f8_swapped.get(), {0, Kind::f8, true}},
                                                               {i8_swapped.get(), {0, Kind::i8, true}}};
        for (const auto& [kind, as] : swapped) {
            if (Py_TYPE(d) != Py_TYPE(kind)) continue;
            const int equal = PyObject_RichCompareBool(d, kind, Py_EQ);
            if (equal < 0) PyErr_Clear();
            if (equal <= 0) continue;
            field = as;
            return 1;
        }
        return 0;
    }
};

// The layout of `descr` (a dtype made by numpy's `dtype_type`) when it is
// one of Kinds (wide) or a structured dtype whose fields are each one of
// those (not wide): 1 with `layout` set, 0 when it is another dtype, -1 with
// an exception set.
int layout_of(PyObject* dtype_type, PyObject* descr, bool wide, Layout& layout) {
    Kinds kinds;
    if (kinds.make(dtype_type) < 0) return -1;
    layout.wide = wide;
    Layout::Field field{};
    if (wide) {
        if (!kinds.field_of(descr, field)) return 0;
        field.offset = 0;
        layout.swapped = field.swapped;
        layout.fields.push_back(field);
        layout.itemsize = size_of(field.kind);
        return 1;
    }
    Ref names = Ref::steal(PyObject_GetAttr(descr, kNames.get()));
    if (!names) return -1;
    if (!PyTuple_CheckExact(names.get()) || PyTuple_GET_SIZE(names.get()) == 0) return 0;
    // Fields over another type, ("i8", [("a", "i4"), ...]), are converted
    // as that type: such a dtype is not of the structured dtypes' class.
    if (Py_TYPE(descr) != Py_TYPE(kinds.record.get())) return 0;
    Ref fields = Ref::steal(PyObject_GetAttr(descr, kFields.get()));
    if (!fields) return -1;
    Ref itemsize = Ref::steal(PyObject_GetAttr(descr, kItemsize.get()));
    if (!itemsize) return -1;
    layout.itemsize = PyLong_AsSsize_t(itemsize.get());
    if (layout.itemsize == -1 && PyErr_Occurred()) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
        Ref entry = Ref::steal(PyObject_GetItem(fields.get(), PyTuple_GET_ITEM(names.get(), i)));
        if (!entry) return -1;
        if (!PyTuple_CheckExact(entry.get()) || PyTuple_GET_SIZE(entry.get()) < 2) return 0;
        if (!kinds.field_of(PyTuple_GET_ITEM(entry.get(), 0), field)) return 0;
        field.offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry.get(), 1));
        if (field.offset == -1 && PyErr_Occurred()) return -1;
        if (field.offset < 0 || field.offset > layout.itemsize - size_of(field.kind)) return 0;
        layout.swapped = layout.swapped || field.swapped;
        layout.fields.push_back(field);
    }
    return 1;
}

// ---- an array that grows in place ----
//
// numpy's own fromiter, up to numpy 2.4, grows its result by reallocating
// the array's buffer through the memory handler the array was made with,
// writing the new buffer and length into the array, and tracing the buffer
// anew in numpy's tracemalloc domain; so does this, on every release whose
// layout frame/compat knows.  The
// array is numpy's own empty array and nobody else's: nothing but the
// reference held here reaches it (an ndarray is not tracked by the
// collector), so what is read of it here stays true while Python code runs.
// Reallocation keeps the buffer's contents; realloc moves them only where
// it cannot extend the buffer in place.
class GrowingArray {
public:
    // numpy's empty array of `capacity` records of `descr` (`itemsize`
    // bytes each, more than 0): 1 when it is made and is as this needs (a
    // one-dimensional array owning its buffer, of a handler of version 1),
    // 0 when it is not (it is dropped: numpy made it, nothing else saw it),
    // -1 with numpy's error set.
    int start(PyObject* empty, PyObject* descr, Py_ssize_t itemsize, Py_ssize_t capacity) {
        Ref size = Ref::steal(PyLong_FromSsize_t(capacity));
        if (!size) return -1;
        PyObject* const args[] = {size.get(), descr};
        array_ = Ref::steal(PyObject_Vectorcall(empty, args, 2, nullptr));
        if (!array_) return -1;
        const compat::NumpyArrayFields* a = compat::numpy_fields(array_.get());
        PyObject* handler = a->mem_handler;
        const bool fits = a->nd == 1 && a->dimensions[0] == capacity && a->strides[0] == itemsize &&
                          a->base == nullptr && (a->flags & compat::kNumpyOwnData) != 0 &&
                          a->data != nullptr && handler != nullptr &&
                          PyCapsule_IsValid(handler, "mem_handler");
        handler_ = fits ? static_cast<compat::NumpyMemHandler*>(PyCapsule_GetPointer(handler, "mem_handler"))
                        : nullptr;
        if (handler_ == nullptr || handler_->version != 1) {
            array_.reset();
            return 0;
        }
        itemsize_ = itemsize;
        capacity_ = capacity;
        return 1;
    }

    Py_ssize_t capacity() const { return capacity_; }
    char* record(Py_ssize_t i) const { return compat::numpy_fields(array_.get())->data + itemsize_ * i; }

    // The buffer resized to `capacity` records (at least one record's bytes
    // are kept, as numpy keeps them for an empty result): true, or false
    // when the allocator refused (then nothing changed).  Runs no Python
    // code.
    bool resize(Py_ssize_t capacity) {
        if (capacity == capacity_) return true;
        if (capacity > PY_SSIZE_T_MAX / itemsize_) return false;
        const size_t bytes = bytes_for(capacity);
        compat::NumpyArrayFields* a = compat::numpy_fields(array_.get());
        char* old = a->data;
        // Untraced while the handler reallocates it, so that it is never
        // counted together with its new place, whatever the handler traces
        // itself (numpy 2.5's would count both).
        compat::untrace_block(numpy_release.trace_domain, old);
        void* moved = handler_->allocator.realloc(handler_->allocator.ctx, old, bytes);
        if (moved == nullptr) {
            compat::trace_block(numpy_release.trace_domain, old, bytes_for(capacity_));
            return false;
        }
        compat::trace_block(numpy_release.trace_domain, moved, bytes);
        a->data = static_cast<char*>(moved);
        a->dimensions[0] = capacity;
        capacity_ = capacity;
        return true;
    }

    // The bytes of a buffer of `capacity` records (at least one record's, as
    // numpy keeps them for an empty result).
    size_t bytes_for(Py_ssize_t capacity) const {
        return static_cast<size_t>(std::max<Py_ssize_t>(capacity, 1) * itemsize_);
    }

    // The next capacity: an eighth more, and at least kFirstPiece records.
    Py_ssize_t next_capacity() const {
        const Py_ssize_t step = std::max(capacity_ / 8, kFirstPiece);
        return capacity_ > PY_SSIZE_T_MAX - step ? PY_SSIZE_T_MAX : capacity_ + step;
    }

    // The array, trimmed to `length` records.  A trim the allocator refuses
    // keeps the larger buffer (numpy frees it as the smaller one's, which a
    // handler's free allows).
    // Null where start() made none.
    Ref take(Py_ssize_t length) {
        if (array_ && !resize(length)) compat::numpy_fields(array_.get())->dimensions[0] = length;
        return std::move(array_);
    }

private:
    Ref array_;
    compat::NumpyMemHandler* handler_ = nullptr;
    Py_ssize_t itemsize_ = 0;
    Py_ssize_t capacity_ = 0;
};

// ---- the fast paths ----

// The result as numpy's own empty array of `length` records of `descr`
// filled directly, when that gives what fromiter gives: `layout` is
// layout_of's for `descr` and every value of `iterator`'s rows is an exact
// number that numpy stores unchanged (the caller has seen that numpy's
// fromiter would read them unchanged).  Declined when it does not apply,
// failed when numpy fails.
Fast filled_directly(PyObject* empty, const Layout& layout, PyObject* descr, PyObject* iterator,
                     Py_ssize_t length) {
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
Fast in_pieces(PyObject* core, PyObject* empty, PyObject* fromiter, PyObject* values, PyObject* descr,
               Py_ssize_t expected) {
    // iter(values), taken once as fromiter takes it; `values` is whatever
    // from_iterable returned, which need not be an iterator itself.
    Ref source = Ref::steal(PyObject_GetIter(values));
    if (!source) return Fast::failed();
    Ref out = fromiter_in_pieces(core, empty, fromiter, source.get(), descr, expected, ReadSoFar{});
    if (!out) return Fast::failed();
    return Fast::done(std::move(out));
}

// fromiter(values, descr) as numpy's own makes it, once the dtype is
// converted.
Fast numpys_own(PyObject* fromiter, PyObject* values, PyObject* descr) {
    PyObject* const args[] = {values, descr};
    Ref out = Ref::steal(PyObject_Vectorcall(fromiter, args, 2, nullptr));
    if (!out) return Fast::failed();
    return Fast::done(std::move(out));
}

// The result from `values` (itertools' own chain over the rows, wide, or the
// row generator), pulled one item at a time as numpy's fromiter pulls them,
// each stored as numpy stores it (`layout` being layout_of's for `descr`),
// into an array that grows in place (GrowingArray).  The first item it
// cannot store so, and the rest after it, go to numpy's own fromiter in
// pieces, after the records stored.  Done, or failed with the error an item
// pulled or numpy raised.
//
// Nothing the module does between two pulls runs Python code: an item is
// stored (or handed on) before it is released, and it is released only when
// it is an exact number or a tuple of them, whose release runs none.
Fast filled_growing(PyObject* core, PyObject* empty, PyObject* fromiter, const Layout& layout,
                    PyObject* descr, PyObject* values) {
    // iter(values) is values itself, both for the chain and the generator;
    // their length hint, which numpy asks for, is 0.
    Ref source = Ref::steal(PyObject_GetIter(values));
    if (!source) return Fast::failed();
    GrowingArray out;
    const int started = out.start(empty, descr, layout.itemsize, kFirstPiece);
    if (started < 0) return Fast::failed();
    if (started == 0) return numpys_own(fromiter, source.get(), descr);
    ReadSoFar read;         // what was stored, where a value is left to numpy
    Py_ssize_t length = 0;  // records in `out`
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(source.get()));
        if (!item) {
            if (PyErr_Occurred()) return Fast::failed();
            break;
        }
        // Room for one more record: none where the allocator refused.
        const bool room = length < out.capacity() || out.resize(out.next_capacity());
        if (!room || !store_record(item.get(), layout, out.record(length))) {
            read.pending = std::move(item);
            break;
        }
        ++length;
    }
    Ref last = out.take(length);
    if (!read.pending) return Fast::done(std::move(last));
    // The records stored come first, then numpy's own for the rest.
    read.pieces = Ref::steal(PyList_New(0));
    if (!read.pieces || PyList_Append(read.pieces.get(), last.get()) < 0) return Fast::failed();
    read.length = length;
    last.reset();
    Ref joined = fromiter_in_pieces(core, empty, fromiter, source.get(), descr, -1, std::move(read));
    if (!joined) return Fast::failed();
    return Fast::done(std::move(joined));
}

// np.fromiter(values, dtype) made with less memory, where `fromiter` is
// numpy's own and what `iterator` tells beforehand allows it (see the top of
// this file); declined where it is not numpy's own, or where the iterator's
// length is unknown, its values cannot be stored by the module, and numpy
// resizes in place.
Fast fed_fromiter(PyObject* fromiter, PyObject* from_iterable, PyObject* values, PyObject* dtype,
                  PyObject* iterator, bool wide) {
    if (fromiter != core_guard.value(CoreStep::numpy_fromiter)) return Fast::declined();
    const Ref core = Ref::borrow(core_guard.value(CoreStep::core_module));
    const Ref empty = Ref::borrow(core_guard.value(CoreStep::core_empty));
    // For the flattening, `values` is itertools' own chain over the rows,
    // unstarted, made by its own from_iterable.
    PyObject* chain = core_guard.value(CoreStep::chain_type);
    const bool chained =
        !wide || (PyCFunction_Check(from_iterable) && compat::cfunction_self(from_iterable) == chain &&
                  compat::cfunction_def(from_iterable) ==
                      compat::method_descriptor_def(core_guard.value(CoreStep::from_iterable_descr)) &&
                  Py_TYPE(values) == reinterpret_cast<PyTypeObject*>(chain));
    const Py_ssize_t length = known_length(iterator, wide);
    const bool growable = length < 0 && chained && numpy_release.grows_in_place;
    if (length < 0 && !growable) return Fast::declined();
    // The dtype converted once, as fromiter converts it, before any value is
    // read; from here on the call is answered, never declined.
    Ref dtype_type = Ref::steal(PyObject_GetAttr(core.get(), kDtype.get()));
    if (!dtype_type) return Fast::failed();
    Ref descr = Ref::steal(PyObject_CallOneArg(dtype_type.get(), dtype));
    if (!descr) return Fast::failed();
    Layout layout;
    const int found = chained ? layout_of(dtype_type.get(), descr.get(), wide, layout) : 0;
    if (found < 0) return Fast::failed();
    if (length < 0) {
        if (growable && found > 0)
            return filled_growing(core.get(), empty.get(), fromiter, layout, descr.get(), values);
        return numpys_own(fromiter, values, descr.get());
    }

    Ref itemsize_obj = Ref::steal(PyObject_GetAttr(descr.get(), kItemsize.get()));
    if (!itemsize_obj) return Fast::failed();
    const Py_ssize_t itemsize = PyLong_AsSsize_t(itemsize_obj.get());
    if (itemsize == -1 && PyErr_Occurred()) return Fast::failed();
    // The rows are looked at again: reading the itemsize may have run code.
    const Py_ssize_t again = known_length(iterator, wide);
    const Py_ssize_t safe = again < 0 ? -1 : safe_length(iterator, wide, again, itemsize);
    if (found > 0 && safe == again && safe > 0) {
        Fast direct = filled_directly(empty.get(), layout, descr.get(), iterator, safe);
        if (!direct.is_declined()) return direct;
    }
    return in_pieces(core.get(), empty.get(), fromiter, values, descr.get(), safe);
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
