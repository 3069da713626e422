// Rows of a zip over per-column iterators (see columns.h).
//
// Why reading a column from its array gives what its iterator gives: the
// iterator is an exact map over one exact range iterator giving 0, 1, ...,
// stop - 1 (as one over range(0, stop) does before it starts), and the map's
// function is numpy's own ndarray.item bound
// to an exact ndarray.  Row r of that map is therefore item(r) while r < stop,
// and the end of the map once r reaches stop.  For a 1-D array of one of the
// basic dtypes below, item(r) with 0 <= r < len is the element at
// data + r * strides[0], boxed by the dtype's getitem: a bool, an int, a
// float, or the stored object itself (None for an empty slot).  That is what
// box() builds.
//
// The array is looked at anew after anything that may have run Python code,
// so a change made to it while the rows are read (its data, shape or dtype)
// is seen just as item() would see it: when it is no longer a 1-D array of
// the dtype checked, or r is beyond its length, item(r) itself is called.
// Building a bool, an int or a float runs no Python code, nor does taking a
// reference to an object array's element, so where every column is read
// from its array the rows are made a block at a time: the Row instances of
// the block first (an allocation may run the collector, and through it
// Python code), then each column's values for the whole block, after one
// look at its array, and only then are the finished rows appended.  The map
// and range iterator are held only by the zip, which nobody else reaches, so
// leaving them unadvanced changes nothing anyone can see.
#include "shaping/columns.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "frame/compat.h"
#include "frame/frame.h"
#include "frame/guard.h"
#include "shaping/lines.h"
#include "shaping/pandas_rows.h"

namespace normalize::shaping {
namespace {

using frame::Name;

const Name kNumpy{"numpy"}, kNdarray{"ndarray"}, kDtype{"dtype"}, kItem{"item"}, kArange{"arange"};
const Name kArrayInterface{"__array_interface__"}, kData{"data"}, kStrides{"strides"},
    kDunderIter{"__iter__"};

// The fixed head of numpy's array object.  Its layout is confirmed once
// against the array's own attributes before any column is read through it
// (Numpy::layout_matches).
using ArrayHead = frame::compat::NumpyArrayHead;

enum class Kind {
    Bool,
    Byte,
    UByte,
    Short,
    UShort,
    Int,
    UInt,
    Long,
    ULong,
    LongLong,
    ULongLong,
    Float,
    Double,
    Object
};

// The builtin dtypes read directly, by their type character.
constexpr struct {
    const char* code;
    Kind kind;
} kKinds[] = {
    {"?", Kind::Bool},   {"b", Kind::Byte},     {"B", Kind::UByte},     {"h", Kind::Short},
    {"H", Kind::UShort}, {"i", Kind::Int},      {"I", Kind::UInt},      {"l", Kind::Long},
    {"L", Kind::ULong},  {"q", Kind::LongLong}, {"Q", Kind::ULongLong}, {"f", Kind::Float},
    {"d", Kind::Double}, {"O", Kind::Object},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// The T stored at `p`, which need not be aligned for T (T may be a pointer:
// an object array's element).
template <typename T>
T load(const char* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);  // NOLINT(bugprone-sizeof-expression)
    return value;
}

// The element at `p` boxed as the dtype's getitem boxes it; a new reference,
// or null with MemoryError set.  Runs no Python code.
template <Kind K>
PyObject* box(const char* p) noexcept {
    if constexpr (K == Kind::Bool) return Py_NewRef(load<unsigned char>(p) != 0 ? Py_True : Py_False);
    if constexpr (K == Kind::Byte) return PyLong_FromLong(load<signed char>(p));
    if constexpr (K == Kind::UByte) return PyLong_FromLong(load<unsigned char>(p));
    if constexpr (K == Kind::Short) return PyLong_FromLong(load<short>(p));
    if constexpr (K == Kind::UShort) return PyLong_FromLong(load<unsigned short>(p));
    if constexpr (K == Kind::Int) return PyLong_FromLong(load<int>(p));
    if constexpr (K == Kind::UInt) return PyLong_FromUnsignedLong(load<unsigned int>(p));
    if constexpr (K == Kind::Long) return PyLong_FromLong(load<long>(p));
    if constexpr (K == Kind::ULong) return PyLong_FromUnsignedLong(load<unsigned long>(p));
    if constexpr (K == Kind::LongLong) return PyLong_FromLongLong(load<long long>(p));
    if constexpr (K == Kind::ULongLong) return PyLong_FromUnsignedLongLong(load<unsigned long long>(p));
    if constexpr (K == Kind::Float) return PyFloat_FromDouble(load<float>(p));
    if constexpr (K == Kind::Double) return PyFloat_FromDouble(load<double>(p));
    if constexpr (K == Kind::Object) {
        PyObject* obj = load<PyObject*>(p);
        return Py_NewRef(obj != nullptr ? obj : Py_None);
    }
}

// box<kind>, for a kind known only at run time.
template <typename Fn>
decltype(auto) with_kind(Kind kind, Fn&& fn) {
    switch (kind) {
        case Kind::Bool:
            return fn.template operator()<Kind::Bool>();
        case Kind::Byte:
            return fn.template operator()<Kind::Byte>();
        case Kind::UByte:
            return fn.template operator()<Kind::UByte>();
        case Kind::Short:
            return fn.template operator()<Kind::Short>();
        case Kind::UShort:
            return fn.template operator()<Kind::UShort>();
        case Kind::Int:
            return fn.template operator()<Kind::Int>();
        case Kind::UInt:
            return fn.template operator()<Kind::UInt>();
        case Kind::Long:
            return fn.template operator()<Kind::Long>();
        case Kind::ULong:
            return fn.template operator()<Kind::ULong>();
        case Kind::LongLong:
            return fn.template operator()<Kind::LongLong>();
        case Kind::ULongLong:
            return fn.template operator()<Kind::ULongLong>();
        case Kind::Float:
            return fn.template operator()<Kind::Float>();
        case Kind::Double:
            return fn.template operator()<Kind::Double>();
        case Kind::Object:
            break;
    }
    return fn.template operator()<Kind::Object>();
}

PyObject* read_element(Kind kind, const char* p) {
    return with_kind(kind, [p]<Kind K>() { return box<K>(p); });
}

// numpy's array type, its `item` method and its dtype type, as the
// execution step's import left them, and what is read of them once they are
// found (the class below).
struct NumpyStep {
    enum : int8_t { numpy_module, ndarray_type, item_method, dtype_type };
};
constexpr frame::Step kNumpySteps[] = {
    {NumpyStep::numpy_module, frame::From::modules, frame::Shape::module, frame::Rule::none, &kNumpy},
    {NumpyStep::ndarray_type, frame::From::attr, frame::Shape::any, frame::Rule::same, &kNdarray,
     NumpyStep::numpy_module},
    {NumpyStep::item_method, frame::From::attr, frame::Shape::any, frame::Rule::same, &kItem,
     NumpyStep::ndarray_type},
    {NumpyStep::dtype_type, frame::From::attr, frame::Shape::any, frame::Rule::same, &kDtype,
     NumpyStep::numpy_module},
};
static_assert(frame::well_formed(kNumpySteps));
bool capture_numpy(const frame::GuardCore& guard);
frame::Guard<4> numpy_guard{kNumpySteps, capture_numpy};

// What is needed of numpy: its array type, ndarray.item's method definition
// and the builtin dtypes read directly, captured by the guard's hook from
// the numpy it found; unusable (the guard does not hold) when numpy does not
// look as expected.
class Numpy {
public:
    // The captured state while numpy's guard holds, else null; never sets an
    // error.
    static const Numpy* get() noexcept { return numpy_guard.holds() ? &instance() : nullptr; }

    bool is_array(PyObject* obj) const noexcept { return Py_TYPE(obj) == ndarray_; }

    // True when `fn` is ndarray.item bound to an exact ndarray.
    bool is_item_method(PyObject* fn) const noexcept {
        return PyCFunction_Check(fn) && frame::compat::cfunction_def(fn) == item_def_ &&
               frame::compat::cfunction_self(fn) != nullptr && is_array(frame::compat::cfunction_self(fn));
    }

    // The kind of the builtin dtype `descr`, if it is one read directly.
    bool kind_of(PyObject* descr, Kind& kind) const noexcept {
        for (int k = 0; k < kKindCount; ++k) {
            if (descrs_[k].get() == descr) {
                kind = kKinds[k].kind;
                return true;
            }
        }
        return false;
    }

private:
    friend bool capture_numpy(const frame::GuardCore& guard);

    static Numpy& instance() {
        static Numpy& numpy = *new Numpy;  // never destroyed: outlives the interpreter
        return numpy;
    }

    // Reads what is needed from what the guard found (right after its walk).
    bool capture(const frame::GuardCore& guard) {
        Ref numpy = Ref::borrow(guard.value(NumpyStep::numpy_module));
        Ref ndarray = Ref::borrow(guard.value(NumpyStep::ndarray_type));
        Ref item = Ref::borrow(guard.value(NumpyStep::item_method));
        Ref dtype = Ref::borrow(guard.value(NumpyStep::dtype_type));
        if (!PyType_Check(ndarray.get()) || Py_TYPE(item.get()) != &PyMethodDescr_Type) return false;
        for (int k = 0; k < kKindCount; ++k) {
            Ref code = Ref::steal(PyUnicode_FromString(kKinds[k].code));
            if (!code) return false;
            descrs_[k] = Ref::steal(PyObject_CallOneArg(dtype.get(), code.get()));
            if (!descrs_[k]) return false;
        }
        ndarray_ = reinterpret_cast<PyTypeObject*>(ndarray.get());
        item_def_ = frame::compat::method_descriptor_def(item.get());
        ndarray_ref_ = std::move(ndarray);
        return layout_matches(numpy.get());
    }

    // Reads np.arange(3)[::-1] through ArrayHead and compares what it finds
    // with the array's own attributes and values.
    bool layout_matches(PyObject* numpy) const {
        Ref arange = Ref::steal(PyObject_GetAttr(numpy, kArange.get()));
        if (!arange) return false;
        Ref three = Ref::steal(PyLong_FromLong(3));
        if (!three) return false;
        Ref forward = Ref::steal(PyObject_CallOneArg(arange.get(), three.get()));
        if (!forward) return false;
        Ref minus_one = Ref::steal(PyLong_FromLong(-1));
        if (!minus_one) return false;
        Ref reverse = Ref::steal(PySlice_New(nullptr, nullptr, minus_one.get()));
        if (!reverse) return false;
        Ref array = Ref::steal(PyObject_GetItem(forward.get(), reverse.get()));
        if (!array || !is_array(array.get())) return false;
        const auto* head = reinterpret_cast<const ArrayHead*>(array.get());

        Kind kind;
        if (head->nd != 1 || head->dimensions[0] != 3 || !kind_of(head->descr, kind) ||
            (kind != Kind::Long && kind != Kind::LongLong)) {
            return false;
        }
        Ref dtype = Ref::steal(PyObject_GetAttr(array.get(), kDtype.get()));
        if (!dtype || dtype.get() != head->descr) return false;
        Ref strides = Ref::steal(PyObject_GetAttr(array.get(), kStrides.get()));
        if (!strides || !PyTuple_CheckExact(strides.get()) || PyTuple_GET_SIZE(strides.get()) != 1 ||
            PyLong_AsSsize_t(PyTuple_GET_ITEM(strides.get(), 0)) != head->strides[0] ||
            head->strides[0] != -8) {
            return false;
        }
        Ref interface = Ref::steal(PyObject_GetAttr(array.get(), kArrayInterface.get()));
        if (!interface || !PyDict_Check(interface.get())) return false;
        Ref data;
        if (dict_lookup(interface.get(), kData.get(), data) <= 0 || !PyTuple_Check(data.get()) ||
            PyTuple_GET_SIZE(data.get()) < 1) {
            return false;
        }
        void* address = PyLong_AsVoidPtr(PyTuple_GET_ITEM(data.get(), 0));
        if (address != head->data) return false;
        for (Py_ssize_t k = 0; k < 3; ++k) {
            if (load<long long>(head->data + k * head->strides[0]) != 2 - k) return false;
        }
        return !PyErr_Occurred();
    }

    PyTypeObject* ndarray_ = nullptr;  // held by ndarray_ref_
    Ref ndarray_ref_;
    const PyMethodDef* item_def_ = nullptr;  // ndarray.item's, static in numpy
    Ref descrs_[kKindCount];                 // np.dtype(code) for each of kKinds
};

bool capture_numpy(const frame::GuardCore& guard) { return Numpy::instance().capture(guard); }

// Where a column's values come from.
enum class Source : uint8_t {
    iterator,  // the zip's iterator itself
    item,      // an array, through `fallback` (array.item, as the map holds it) where it no longer fits
    strings,   // a pandas string array's backing array, through `fallback` (the string array: self[r])
    values,    // a list read at once, None standing for `missing`
    labels,    // a RangeIndex's labels, never built: `fallback` is the index, `stop` its length once read
};

// An empty slot of a Row made by allocate() filled with None, so that the
// Row can be released whatever its type's deallocation does.
void discard(Ref* rows, Py_ssize_t count) noexcept {
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* row = rows[j].get();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(row); ++i) {
            if (PyTuple_GET_ITEM(row, i) == nullptr) PyTuple_SET_ITEM(row, i, Py_NewRef(Py_None));
        }
    }
    for (Py_ssize_t j = 0; j < count; ++j) rows[j].reset();
}

// Whether iter(obj) only makes a generator: its class's __iter__ is a
// Python generator function, whose call runs none of its code.
bool iterated_by_a_generator(PyObject* obj) noexcept {
    PyObject* iter = frame::compat::type_lookup(Py_TYPE(obj), kDunderIter.get());
    if (iter == nullptr || Py_TYPE(iter) != &PyFunction_Type) return false;
    PyObject* code = frame::compat::function_code(iter);
    return PyCode_Check(code) && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_GENERATOR) != 0;
}

struct Column {
    PyObject* iterator = nullptr;  // borrowed from the zip's tuple, or own_iterator
    Source source = Source::iterator;
    Ref fallback;
    Ref array;                  // item, strings: the ndarray read
    PyObject* descr = nullptr;  // the dtype checked (identity only)
    Kind kind = Kind::Object;
    Py_ssize_t stop = -1;  // the rows it gives; for labels, -1 until their range is read
    Ref values, missing;
    Ref own_iterator;  // the generator made for a column of arrays not read directly

    // Sets up reading from the array when `iterator` allows it (see the top
    // of this file); never sets an error.
    void inspect(const Numpy& numpy, bool index) {
        if (Py_TYPE(iterator) == &PyGen_Type) {
            if (index) {
                if (Ref labels = range_labels(iterator)) {
                    fallback = std::move(labels);
                    source = Source::labels;
                    return;
                }
            }
            inspect_strings(numpy);
            return;
        }
        PyObject *fn = nullptr, *ranges = nullptr;
        if (!frame::compat::map_parts(iterator, fn, ranges) || PyTuple_GET_SIZE(ranges) != 1) return;
        if (!numpy.is_item_method(fn)) return;
        PyObject* backing = frame::compat::cfunction_self(fn);
        const auto* head = reinterpret_cast<const ArrayHead*>(backing);
        if (head->nd != 1 || !numpy.kind_of(head->descr, kind)) return;
        descr = head->descr;
        if (!frame::compat::counting_range_stop(PyTuple_GET_ITEM(ranges, 0), stop)) return;
        fallback = Ref::borrow(fn);
        array = Ref::borrow(backing);
        source = Source::item;
    }

    // pandas' iteration of a string array: its backing object ndarray's
    // elements (python storage) or the values read at once (pyarrow's).
    void inspect_strings(const Numpy& numpy) {
        StringColumn column;
        if (string_column(iterator, column)) take_strings(numpy, column);
    }

    // The same set up from `values`, the array iterating a column's Series
    // iterates (map(values.item, range(values.size)) for an exact ndarray,
    // iter(values) for anything else), with no iterator made.
    void inspect_values(const Numpy& numpy, PyObject* values) {
        if (numpy.is_array(values)) {
            const auto* head = reinterpret_cast<const ArrayHead*>(values);
            if (head->nd != 1 || !numpy.kind_of(head->descr, kind)) return;
            Ref item = Ref::steal(PyObject_GetAttr(values, kItem.get()));
            if (!item) {
                PyErr_Clear();
                return;
            }
            descr = head->descr;
            stop = head->dimensions[0];
            fallback = std::move(item);
            array = Ref::borrow(values);
            source = Source::item;
            return;
        }
        StringColumn column;
        if (string_column_of(values, column)) take_strings(numpy, column);
    }

    // The labels of `index`, an exact RangeIndex whose iteration is pandas'
    // own, counted by its range; left to no source where they cannot be.
    void inspect_range(PyObject* index) {
        fallback = Ref::borrow(index);
        source = Source::labels;
        count_labels();
    }

    void take_strings(const Numpy& numpy, StringColumn& column) {
        if (column.values) {
            stop = PyList_GET_SIZE(column.values.get());
            values = std::move(column.values);
            missing = std::move(column.missing);
            source = Source::values;
            return;
        }
        if (!numpy.is_array(column.backing.get())) return;
        const auto* head = reinterpret_cast<const ArrayHead*>(column.backing.get());
        if (head->nd != 1 || !numpy.kind_of(head->descr, kind) || kind != Kind::Object) return;
        descr = head->descr;
        stop = head->dimensions[0];
        fallback = std::move(column.owner);
        array = std::move(column.backing);
        source = Source::strings;
    }

    // Labels: their number, read where the index's iteration would read it
    // when it starts; where it cannot be read so, the iteration itself runs.
    void count_labels() {
        if (source != Source::labels || stop >= 0) return;
        if (!range_length(fallback.get(), stop)) {
            stop = -1;
            source = Source::iterator;
        }
    }

    // Rows [r, r + count) can be read with fill(): no Python code has to run.
    bool fits(Py_ssize_t r, Py_ssize_t count) const noexcept {
        const Py_ssize_t end = r + count;
        switch (source) {
            case Source::iterator:
                return false;
            case Source::values:
            case Source::labels:
                return end <= stop;
            case Source::item:
            case Source::strings:
                break;
        }
        const auto* head = reinterpret_cast<const ArrayHead*>(array.get());
        return end <= stop && head->descr == descr && head->nd == 1 && end <= head->dimensions[0];
    }

    // Value r + j into slot `slot` of rows[j] for each j < count (fits());
    // false with MemoryError set when a value could not be made.
    bool fill(Py_ssize_t r, Py_ssize_t count, Ref* rows, Py_ssize_t slot,
              const RowMaker& maker) const noexcept {
        if (source == Source::values) {
            PyObject* const* items = &PyList_GET_ITEM(values.get(), r);
            bool tracked = false;
            for (Py_ssize_t j = 0; j < count; ++j) {
                PyObject* v = items[j] == Py_None ? missing.get() : items[j];
                tracked = tracked || may_be_tracked(v);
                PyTuple_SET_ITEM(rows[j].get(), slot, Py_NewRef(v));
            }
            if (tracked) maker.holds_tracked();
            return true;
        }
        const auto* head = reinterpret_cast<const ArrayHead*>(array.get());
        const char* p = head->data + r * head->strides[0];
        const Py_ssize_t stride = head->strides[0];
        return with_kind(kind, [&]<Kind K>() {
            bool tracked = false;
            for (Py_ssize_t j = 0; j < count; ++j, p += stride) {
                PyObject* v = box<K>(p);
                if (v == nullptr) return false;
                if constexpr (K == Kind::Object) tracked = tracked || may_be_tracked(v);
                PyTuple_SET_ITEM(rows[j].get(), slot, v);
            }
            if (tracked) maker.holds_tracked();
            return true;
        });
    }

    // Row r of the column: 1 with `*value` set, 0 at its end, -1 on error.
    // With `value` null the row's value is not kept: one read directly is
    // then not built at all (reading a row in range has no effect).
    int read(Py_ssize_t r, Ref* value) {
        Ref discarded;
        if (value == nullptr) value = &discarded;
        if (source == Source::labels) count_labels();
        switch (source) {
            case Source::iterator:
                *value = Ref::steal(PyIter_Next(iterator));
                return *value ? 1 : (PyErr_Occurred() ? -1 : 0);
            case Source::labels:
                return r < stop ? 1 : 0;
            case Source::values: {
                if (r >= stop) return 0;
                // The list is this column's own: nobody else can change it.
                PyObject* v = PyList_GET_ITEM(values.get(), r);
                if (value != &discarded) *value = Ref::borrow(v == Py_None ? missing.get() : v);
                return 1;
            }
            case Source::item:
            case Source::strings:
                break;
        }
        if (r >= stop) return 0;
        if (fits(r, 1)) {
            if (value == &discarded) return 1;
            const auto* head = reinterpret_cast<const ArrayHead*>(array.get());
            *value = Ref::steal(read_element(kind, head->data + r * head->strides[0]));
        } else {
            Ref index = Ref::steal(PyLong_FromSsize_t(r));
            if (!index) return -1;
            *value = Ref::steal(source == Source::strings ? PyObject_GetItem(fallback.get(), index.get())
                                                          : PyObject_CallOneArg(fallback.get(), index.get()));
        }
        return *value ? 1 : -1;
    }
};

// The zip's iterators, the index first, read as the zip reads them.
class Columns {
public:
    // 1 when `rows` is an exact zip (strict or not) of `width` + 1 iterators,
    // taken over (`rows` itself must then not be iterated); 0 when it is
    // anything else (no error set); -1 with an error set when memory ran out.
    int open(PyObject* rows, Py_ssize_t width) {
        // pandas 3 makes zip(..., strict=True).
        PyObject* iterators = nullptr;
        bool strict = false;
        const Py_ssize_t count = width + 1;
        if (width < 1 || !frame::compat::zip_parts(rows, iterators, strict) ||
            PyTuple_GET_SIZE(iterators) != count) {
            return 0;
        }

        std::unique_ptr<Column[]> columns(new (std::nothrow) Column[count]);
        if (!columns) {
            PyErr_NoMemory();
            return -1;
        }
        iterators_ = Ref::borrow(iterators);
        const Numpy* numpy = Numpy::get();
        for (Py_ssize_t k = 0; k < count; ++k) {
            columns[k].iterator = PyTuple_GET_ITEM(iterators, k);
            if (numpy != nullptr) columns[k].inspect(*numpy, k == 0);
        }
        columns_ = std::move(columns);
        count_ = count;
        strict_ = strict;
        return 1;
    }

    // The number of rows, when every column is read directly (none is left
    // to its iterator); -1 otherwise.
    Py_ssize_t known_rows() {
        columns_[0].count_labels();
        Py_ssize_t rows = PY_SSIZE_T_MAX;
        for (Py_ssize_t k = 0; k < count_; ++k) {
            if (columns_[k].source == Source::iterator) return -1;
            rows = std::min(rows, columns_[k].stop);
        }
        return rows;
    }

    // The same for `arrays`, an exact tuple of `width` + 1 arrays standing for
    // the zip's iterators, their Series' values (Column::inspect_values), the
    // first the index's (or, `ranged`, an exact RangeIndex itself), and the
    // zip's strictness where it is known: 1 when every one of them is read
    // directly and all give the same number of rows (the strictness then
    // plays no part), or when the strictness is known and every other one is
    // iterated by a generator, then made here in order, as the zip makes its
    // iterators; 0 otherwise (no error set; nothing was made that would
    // iterate them), -1 with an error set when memory ran out.
    int open_arrays(PyObject* arrays, bool ranged, std::optional<bool> strict, Py_ssize_t width) {
        const Py_ssize_t count = width + 1;
        const Numpy* numpy = Numpy::get();
        if (width < 1 || PyTuple_GET_SIZE(arrays) != count || numpy == nullptr) return 0;
        std::unique_ptr<Column[]> columns(new (std::nothrow) Column[count]);
        if (!columns) {
            PyErr_NoMemory();
            return -1;
        }
        iterators_ = Ref::borrow(arrays);
        for (Py_ssize_t k = 0; k < count; ++k) {
            if (k == 0 && ranged) {
                columns[k].inspect_range(PyTuple_GET_ITEM(arrays, k));
            } else {
                columns[k].inspect_values(*numpy, PyTuple_GET_ITEM(arrays, k));
            }
        }
        columns_ = std::move(columns);
        count_ = count;
        if (uniform()) return 1;
        if (!strict) return 0;
        for (Py_ssize_t k = 0; k < count; ++k) {
            if (columns_[k].source == Source::iterator &&
                !iterated_by_a_generator(PyTuple_GET_ITEM(arrays, k)))
                return 0;
        }
        // From here on the call is answered: the iterators are made as the
        // zip makes them, in order (a collection while one is made may
        // change what iter() of the next runs, as it would for the zip).
        strict_ = *strict;
        for (Py_ssize_t k = 0; k < count; ++k) {
            Column& column = columns_[k];
            if (column.source != Source::iterator) continue;
            column.own_iterator = Ref::steal(PyObject_GetIter(PyTuple_GET_ITEM(arrays, k)));
            if (!column.own_iterator) return -1;
            column.iterator = column.own_iterator.get();
        }
        return 1;
    }

    // True when every column is read directly and each gives the same
    // number of rows: then no column can end before another, and the zip's
    // strictness plays no part.
    bool uniform() {
        const Py_ssize_t rows = known_rows();
        if (rows < 0) return false;
        for (Py_ssize_t k = 0; k < count_; ++k) {
            if (columns_[k].stop != rows) return false;
        }
        return true;
    }

    Py_ssize_t row() const noexcept { return row_; }

    // The next `count` rows into rows[0..count), all of whose slots are empty:
    // true when every column fits, and then when every value was made (false
    // with MemoryError set otherwise); false with no error when a column
    // does not fit (nothing read).
    bool fill(Py_ssize_t count, Ref* rows, const RowMaker& maker) noexcept {
        for (Py_ssize_t k = 0; k < count_; ++k) {
            if (!columns_[k].fits(row_, count)) return false;
        }
        for (Py_ssize_t k = 1; k < count_; ++k) {
            if (!columns_[k].fill(row_, count, rows, k - 1, maker)) return false;
        }
        row_ += count;
        return true;
    }

    // The next row as the zip gives it, without its index value: 1 with
    // values[0..width) set to new references, 0 at the end (values
    // untouched), -1 with the error of an iterator or of item() set (values
    // untouched).  As the zip steps (CPython's zip_next): its iterators in
    // order, the first exhausted one ending the rows, without advancing the
    // ones after it.  Strict (pandas 3), an iterator that ends after the
    // first one did not is "shorter"; when the first one ends, the others are
    // each advanced once more and one that still gives a value is "longer".
    // Iterator k (the index is 0) is the zip's argument k + 1.
    int next(Ref* values) {
        Py_ssize_t k = 0;
        for (; k < count_; ++k) {
            const int got = columns_[k].read(row_, k == 0 ? nullptr : &values[k - 1]);
            if (got <= 0) {
                for (Py_ssize_t j = 1; j < k; ++j) values[j - 1].reset();
                if (got < 0 || !strict_) return got;
                break;
            }
        }
        if (k == count_) {
            ++row_;
            return 1;
        }
        if (k > 0) return unequal("shorter", k + 1);
        for (Py_ssize_t j = 1; j < count_; ++j) {
            const int got = columns_[j].read(row_, nullptr);
            if (got < 0) return -1;
            if (got > 0) return unequal("longer", j + 1);
        }
        return 0;
    }

private:
    // zip's ValueError for argument `arg` (counted from 1) that ended before
    // or after the ones before it.
    static int unequal(const char* what, Py_ssize_t arg) {
        const Py_ssize_t before = arg - 1;
        PyErr_Format(PyExc_ValueError, "zip() argument %zd is %s than argument%s%zd", arg, what,
                     before == 1 ? " " : "s 1-", before);
        return -1;
    }

    Ref iterators_;  // the zip's own tuple of iterators; holds every column
    std::unique_ptr<Column[]> columns_;
    Py_ssize_t count_ = 0;  // the zip's iterators: the index and `width` columns
    Py_ssize_t row_ = 0;
    bool strict_ = false;
};

// Rows made a block at a time (see the top of this file).
constexpr Py_ssize_t kBlock = 32;

// Row(*item[1:]) appended to `list` for each item the opened `columns` give.
frame::Fast fill_rows(Columns& columns, const RowMaker& maker, PyObject* row_type, Ref& list,
                      frame::Call& call) {
    using frame::Fast;
    using Line = PdToNamedtupleLine;
    const Py_ssize_t width = maker.nfields();
    const Py_ssize_t known = columns.known_rows();
    if (known > 0) {
        if (!frame::compat::list_reserve(list.get(), PyList_GET_SIZE(list.get()) + known))
            return Fast::failed();
        Ref block[kBlock];
        while (columns.row() < known) {
            const Py_ssize_t wanted = std::min(kBlock, known - columns.row());
            Py_ssize_t made = 0;
            call.at(Line::append);
            for (; made < wanted && maker.usable(width); ++made) {
                block[made] = maker.allocate();
                if (!block[made]) {
                    discard(block, made);
                    return Fast::failed();
                }
            }
            call.at(Line::loop);
            if (made == 0 || !columns.fill(made, block, maker)) {
                discard(block, made);
                if (PyErr_Occurred()) return Fast::failed();
                break;  // row by row from here
            }
            for (Py_ssize_t j = 0; j < made; ++j)
                frame::compat::list_append_reserved(list.get(), block[j].release());
            if (made < wanted) break;
        }
    }

    std::unique_ptr<Ref[]> values(new (std::nothrow) Ref[width]);
    if (!values) {
        PyErr_NoMemory();
        return Fast::failed();
    }
    for (;;) {
        call.at(Line::loop);
        const int got = columns.next(values.get());
        if (got < 0) return Fast::failed();
        if (got == 0) break;
        call.at(Line::append);
        Ref instance = row_from_owned(maker, row_type, values.get(), width);
        if (!instance || PyList_Append(list.get(), instance.get()) < 0) return Fast::failed();
    }
    return Fast::done(std::move(list));
}

}  // namespace

frame::Fast rows_by_column(PyObject* rows, const RowMaker& maker, PyObject* row_type, Ref& list,
                           frame::Call& call) {
    Columns columns;
    const int opened = columns.open(rows, maker.nfields());
    if (opened == 0) return frame::Fast::declined();
    if (opened < 0) return frame::Fast::failed();
    return fill_rows(columns, maker, row_type, list, call);
}

frame::Fast rows_of_arrays(PyObject* arrays, bool ranged, std::optional<bool> strict, const RowMaker& maker,
                           PyObject* row_type, Ref& list, frame::Call& call) {
    Columns columns;
    const int opened = columns.open_arrays(arrays, ranged, strict, maker.nfields());
    if (opened == 0) return frame::Fast::declined();
    if (opened < 0) return frame::Fast::failed();
    return fill_rows(columns, maker, row_type, list, call);
}

std::optional<bool> text_or_number_elements(PyObject* array, bool numbers) noexcept {
    const Numpy* numpy = Numpy::get();
    Kind kind;
    if (numpy == nullptr || !numpy->is_array(array)) return std::nullopt;
    const auto* head = reinterpret_cast<const ArrayHead*>(array);
    if (head->nd != 1 || !numpy->kind_of(head->descr, kind) || kind != Kind::Object) return std::nullopt;
    for (Py_ssize_t r = 0; r < head->dimensions[0]; ++r) {
        PyObject* v = load<PyObject*>(head->data + r * head->strides[0]);
        if (v == nullptr ||
            !(PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || (numbers && PyLong_CheckExact(v)))) {
            return false;
        }
    }
    return true;
}

}  // namespace normalize::shaping
