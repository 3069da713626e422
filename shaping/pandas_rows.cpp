// For a frame whose type is exactly pandas' DataFrame and whose `itertuples`
// is pandas' own method, itertuples() is
//     zip(frame.index, frame.iloc[:, 0], ..., frame.iloc[:, n-1])
// mapped through the _make of a named tuple made with
// collections.namedtuple("Pandas", ["Index", *columns], rename=True), while
// itertuples(index=False, name=None) is the same zip without the index: the
// same values, in plain tuples.  Row(*item[1:]) of the former is therefore
// Row(*item) of the latter, provided that what the shorter form leaves out
// can neither raise nor run code of anyone else:
//   * the renaming factory call: collections.namedtuple (as itertuples'
//     module reads it) is the captured function, and every column label is
//     an exact str, int or float, whose str() runs no code; Row, made by the
//     standard factory from the same labels, has at least one field (without
//     columns the zip without the index would yield no rows at all);
//   * iterating the index: it is exactly a RangeIndex (a range's integers) or
//     exactly an Index over an exact ndarray (its values read by
//     ndarray.item), their __iter__ the captured ones.
// What the index still does in itertuples()' zip, bounding the rows by its
// length and, in pandas 3's strict zip, being argument 1 of its ValueError
// when the columns end apart, ColumnRows does from the length given here.
// What itertuples reads on the frame (`columns`, `index`) goes through
// DataFrame's own properties, captured with the type's version tag; the
// columns themselves are read alike by both forms.
#include "shaping/pandas_rows.h"

#include "frame/frame.h"
#include "frame/guard.h"

namespace normalize::shaping {
namespace {

using frame::From;
using frame::Match;
using frame::Name;

const Name kPandas{"pandas"}, kDataFrame{"DataFrame"}, kItertuples{"itertuples"}, kColumns{"columns"},
    kIndexAttr{"index"}, kCollections{"collections"}, kNamedtuple{"namedtuple"}, kRangeIndex{"RangeIndex"},
    kIndexType{"Index"}, kDunderIter{"__iter__"}, kValues{"_values"}, kData{"_data"}, kRange{"_range"},
    kNumpy{"numpy"}, kNdarray{"ndarray"}, kName{"name"}, kDunderLen{"__len__"};

enum : int8_t {
    kPandasModule,
    kFrameType,
    kItertuplesFn,
    kColumnsProperty,
    kIndexProperty,
    kCollectionsModule,
    kFactory,
    kRangeIndexType,
    kRangeIter,
    kRangeField,
    kIndexClass,
    kIndexIter,
    kIndexValues,
    kIndexData,
    kNumpyModule,
    kNdarrayType,
    kRangeLen,
    kIndexLen,
};
const frame::Step kPandasSteps[] = {
    {From::modules, 0, Match::module, &kPandas},
    {From::attr, kPandasModule, Match::same, &kDataFrame},
    {From::attr, kFrameType, Match::function, &kItertuples},
    {From::attr, kFrameType, Match::same, &kColumns},
    {From::attr, kFrameType, Match::same, &kIndexAttr},
    {From::globals_of, kItertuplesFn, Match::module, &kCollections},
    {From::attr, kCollectionsModule, Match::function, &kNamedtuple},
    {From::attr, kPandasModule, Match::same, &kRangeIndex},
    {From::attr, kRangeIndexType, Match::function, &kDunderIter},
    {From::attr, kRangeIndexType, Match::absent, &kRange},
    {From::attr, kPandasModule, Match::same, &kIndexType},
    {From::attr, kIndexClass, Match::function, &kDunderIter},
    {From::attr, kIndexClass, Match::same, &kValues},
    {From::attr, kIndexClass, Match::absent, &kData},
    {From::modules, 0, Match::module, &kNumpy},
    {From::attr, kNumpyModule, Match::same, &kNdarray},
    // len(index), which bounds the rows read by columns.
    {From::attr, kRangeIndexType, Match::function, &kDunderLen},
    {From::attr, kIndexClass, Match::function, &kDunderLen},
};
frame::Guard<sizeof kPandasSteps / sizeof kPandasSteps[0]> pandas{kPandasSteps};

// The keyword names of itertuples(index=False, name=None).
const frame::Constant kPlainRowsKwnames{[] { return PyTuple_Pack(2, kIndexAttr.get(), kName.get()); }};

// The types the checks below compare with, held across the calls that read
// the frame (they run pandas code).
struct Types {
    Ref index, range_index, ndarray;
};

// obj._data is an exact ndarray (new reference), for an exact Index; else
// empty, no error set.
Ref index_data(PyObject* obj, const Types& types) {
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(types.index.get())) return Ref();
    Ref data = Ref::steal(PyObject_GetAttr(obj, kData.get()));
    if (!data || Py_TYPE(data.get()) != reinterpret_cast<PyTypeObject*>(types.ndarray.get())) {
        PyErr_Clear();
        return Ref();
    }
    return data;
}

// Every label of `columns` is an exact str, int or float.
bool plain_labels(PyObject* columns, const Types& types) {
    Ref data = index_data(columns, types);
    if (!data) return false;
    Ref it = Ref::steal(PyObject_GetIter(data.get()));
    if (!it) {
        PyErr_Clear();
        return false;
    }
    while (Ref label = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_CheckExact(label.get()) && !PyLong_CheckExact(label.get()) &&
            !PyFloat_CheckExact(label.get())) {
            return false;
        }
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Iterating `index` runs pandas' and numpy's code alone and cannot fail.
bool plain_index(PyObject* index, const Types& types) {
    if (Py_TYPE(index) == reinterpret_cast<PyTypeObject*>(types.range_index.get())) return true;
    return static_cast<bool>(index_data(index, types));
}

}  // namespace

Ref plain_rows(PyObject* frame, PyObject* columns, PyObject* method, const RowMaker& maker, bool& failed,
               Py_ssize_t& index_length) {
    failed = false;
    index_length = -1;
    if (maker.nfields() < 1 || !PyMethod_Check(method) || PyMethod_GET_SELF(method) != frame) return Ref();
    if (!pandas.holds() || Py_TYPE(frame) != reinterpret_cast<PyTypeObject*>(pandas.value(kFrameType)) ||
        PyMethod_GET_FUNCTION(method) != pandas.value(kItertuplesFn)) {
        return Ref();
    }
    const Types types{Ref::borrow(pandas.value(kIndexClass)), Ref::borrow(pandas.value(kRangeIndexType)),
                      Ref::borrow(pandas.value(kNdarrayType))};
    if (!plain_labels(columns, types)) return Ref();
    Ref index = Ref::steal(PyObject_GetAttr(frame, kIndexAttr.get()));
    if (!index) {
        PyErr_Clear();  // itertuples() meets it again
        return Ref();
    }
    if (!plain_index(index.get(), types)) return Ref();
    const Py_ssize_t length = PyObject_Length(index.get());
    if (length < 0) {
        PyErr_Clear();
        return Ref();
    }
    // The reads above ran pandas' code: the bindings and the frame's class are
    // checked once more.
    if (!pandas.holds() || Py_TYPE(frame) != reinterpret_cast<PyTypeObject*>(pandas.value(kFrameType)) ||
        PyMethod_GET_FUNCTION(method) != pandas.value(kItertuplesFn) ||
        !is_std_factory(pandas.value(kFactory))) {
        return Ref();
    }
    PyObject* const argv[] = {Py_False, Py_None};
    Ref rows = Ref::steal(PyObject_Vectorcall(method, argv, 0, kPlainRowsKwnames.get()));
    failed = !rows;
    if (rows) index_length = length;
    return rows;
}

}  // namespace normalize::shaping
