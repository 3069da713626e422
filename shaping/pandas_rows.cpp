// For a frame whose type is exactly pandas' DataFrame and whose `itertuples`
// is pandas' own method, itertuples() is
//     zip(frame.index, frame.iloc[:, 0], ..., frame.iloc[:, n-1])
// mapped through the _make of a named tuple made with
// collections.namedtuple("Pandas", ["Index", *columns], rename=True), while
// itertuples(index=True, name=None) runs the same statements up to the same
// zip and returns the zip itself: the same values, in plain tuples of the
// same length.  Row(*item[1:]) of the one is therefore Row(*item[1:]) of the
// other, provided that what the shorter form leaves out can neither raise
// nor run code of anyone else:
//   * the renaming factory call: collections.namedtuple (as itertuples'
//     module reads it) is the captured function, and every column label is
//     an exact str, int or float, whose str() runs no code;
//   * map(itertuple._make, rows): `map`, `zip` and the builtins that count
//     the columns (`len`, `range`, `list`) are the interpreter's own (none
//     shadowed in itertuples' module nor rebound in its builtins), and
//     Index.__len__ is pandas' own, so the rows are exact tuples of 1 + n
//     values, which _make takes as they are.
// The labels are the ones iterating frame.columns gives: an exact Index over
// an exact ndarray (read by ndarray.item), or over pandas' string arrays (the
// python storage's values sit in an exact ndarray; the pyarrow storage's are
// str or the dtype's missing value).  What itertuples reads on the frame
// (`columns`) goes through DataFrame's own property, captured with the
// type's version tag.  The index is iterated by the zip itself, exactly as
// in itertuples(), but for an exact RangeIndex whose iteration is pandas' own
// (kRangeSteps): its labels, which no row keeps, are counted by its range.
// Where the zip's iterators can be told from the frame's arrays without the
// Series itertuples makes of its columns, they are, and itertuples is not
// called at all (rows_from_arrays).
#include "shaping/pandas_rows.h"

#include <optional>

#include "frame/compat.h"
#include "frame/fast.h"
#include "frame/frame.h"
#include "frame/guard.h"
#include "shaping/columns.h"

namespace normalize::shaping {
namespace {

using frame::From;
using frame::Name;
using frame::Rule;
using frame::Shape;
using frame::Step;

const Name kPandas{"pandas"}, kDataFrame{"DataFrame"}, kItertuples{"itertuples"}, kColumns{"columns"},
    kIndexAttr{"index"}, kCollections{"collections"}, kNamedtuple{"namedtuple"}, kIndexType{"Index"},
    kDunderIter{"__iter__"}, kValues{"_values"}, kData{"_data"}, kNumpy{"numpy"}, kNdarray{"ndarray"},
    kName{"name"}, kZip{"zip"}, kMap{"map"}, kPandasArrays{"pandas.arrays"}, kStringArray{"StringArray"},
    kArrowStringArray{"ArrowStringArray"}, kStringDtype{"StringDtype"}, kDunderGetitem{"__getitem__"},
    kDunderLen{"__len__"}, kBoxFunc{"_box_func"}, kNdim{"ndim"}, kNdarrayAttr{"_ndarray"},
    kDtypeAttr{"_dtype"}, kNaValue{"na_value"}, kLen{"len"}, kRange{"range"}, kList{"list"}, kSelf{"self"},
    kPyarrow{"pyarrow"}, kChunkedArray{"ChunkedArray"}, kToPylist{"to_pylist"}, kPaArray{"_pa_array"},
    kDunderDict{"__dict__"}, kRangeIndex{"RangeIndex"}, kRangeAttr{"_range"},
    kStringModule{"pandas.core.arrays.string_"}, kNanStringArray{"StringArrayNumpySemantics"},
    kStringArrowModule{"pandas.core.arrays.string_arrow"},
    kNanArrowStringArray{"ArrowStringArrayNumpySemantics"}, kSeries{"Series"}, kAttrs{"attrs"},
    kFlags{"flags"}, kAllowsDuplicateLabels{"allows_duplicate_labels"}, kColumnArray{"_get_column_array"},
    kItem{"item"}, kSize{"size"}, kDatetimeArray{"DatetimeArray"}, kTimedeltaArray{"TimedeltaArray"},
    kIntegerArray{"IntegerArray"}, kFloatingArray{"FloatingArray"}, kBooleanArray{"BooleanArray"};

PyObject* zip_type() { return reinterpret_cast<PyObject*>(&PyZip_Type); }
PyObject* map_type() { return reinterpret_cast<PyObject*>(&PyMap_Type); }
PyObject* range_type() { return reinterpret_cast<PyObject*>(&PyRange_Type); }
PyObject* list_type() { return reinterpret_cast<PyObject*>(&PyList_Type); }

struct PandasStep {
    enum : int8_t {
        pandas_module,
        frame_type,
        itertuples_fn,
        columns_property,
        collections_module,
        factory,
        index_class,
        index_iter,
        index_values,
        index_no_data,
        numpy_module,
        ndarray_type,
        index_len,
        no_global_zip,
        no_global_map,
        no_global_len,
        no_global_range,
        no_global_list,
        builtin_zip,
        builtin_map,
        builtin_len,
        builtin_range,
        builtin_list,
        series_type,
        series_iter,
    };
};
constexpr frame::Step kPandasSteps[] = {
    {PandasStep::pandas_module, From::modules, Shape::module, Rule::none, &kPandas},
    {PandasStep::frame_type, From::attr, Shape::any, Rule::same, &kDataFrame, PandasStep::pandas_module},
    {PandasStep::itertuples_fn, From::attr, Shape::function, Rule::code_and_defaults, &kItertuples,
     PandasStep::frame_type},
    {PandasStep::columns_property, From::attr, Shape::any, Rule::same, &kColumns, PandasStep::frame_type},
    {PandasStep::collections_module, From::globals_of, Shape::module, Rule::none, &kCollections,
     PandasStep::itertuples_fn},
    {PandasStep::factory, From::attr, Shape::function, Rule::code_and_defaults, &kNamedtuple,
     PandasStep::collections_module},
    // Iterating the labels, and len(frame.columns) agreeing with them.
    {PandasStep::index_class, From::attr, Shape::any, Rule::same, &kIndexType, PandasStep::pandas_module},
    {PandasStep::index_iter, From::attr, Shape::function, Rule::code_and_defaults, &kDunderIter,
     PandasStep::index_class},
    {PandasStep::index_values, From::attr, Shape::any, Rule::same, &kValues, PandasStep::index_class},
    Step{PandasStep::index_no_data, From::attr, Shape::any, Rule::none, &kData, PandasStep::index_class}
        .must_be_absent(),
    {PandasStep::numpy_module, From::modules, Shape::module, Rule::none, &kNumpy},
    {PandasStep::ndarray_type, From::attr, Shape::any, Rule::same, &kNdarray, PandasStep::numpy_module},
    {PandasStep::index_len, From::attr, Shape::function, Rule::code_and_defaults, &kDunderLen,
     PandasStep::index_class},
    // list(self.columns), range(len(self.columns)), zip(*arrays) and
    // map(itertuple._make, ...): the builtins, shadowed by no global.
    Step{PandasStep::no_global_zip, From::globals_of, Shape::any, Rule::none, &kZip,
         PandasStep::itertuples_fn}
        .must_be_absent(),
    Step{PandasStep::no_global_map, From::globals_of, Shape::any, Rule::none, &kMap,
         PandasStep::itertuples_fn}
        .must_be_absent(),
    Step{PandasStep::no_global_len, From::globals_of, Shape::any, Rule::none, &kLen,
         PandasStep::itertuples_fn}
        .must_be_absent(),
    Step{PandasStep::no_global_range, From::globals_of, Shape::any, Rule::none, &kRange,
         PandasStep::itertuples_fn}
        .must_be_absent(),
    Step{PandasStep::no_global_list, From::globals_of, Shape::any, Rule::none, &kList,
         PandasStep::itertuples_fn}
        .must_be_absent(),
    Step{PandasStep::builtin_zip, From::builtins_of, Shape::any, Rule::same, &kZip, PandasStep::itertuples_fn}
        .expecting(zip_type),
    Step{PandasStep::builtin_map, From::builtins_of, Shape::any, Rule::same, &kMap, PandasStep::itertuples_fn}
        .expecting(map_type),
    {PandasStep::builtin_len, From::builtins_of, Shape::builtin, Rule::c_function, &kLen,
     PandasStep::itertuples_fn},
    Step{PandasStep::builtin_range, From::builtins_of, Shape::any, Rule::same, &kRange,
         PandasStep::itertuples_fn}
        .expecting(range_type),
    Step{PandasStep::builtin_list, From::builtins_of, Shape::any, Rule::same, &kList,
         PandasStep::itertuples_fn}
        .expecting(list_type),
    // What iterating the frame's column Series gives: their arrays' values.
    {PandasStep::series_type, From::attr, Shape::any, Rule::same, &kSeries, PandasStep::pandas_module},
    {PandasStep::series_iter, From::attr, Shape::function, Rule::code_and_defaults, &kDunderIter,
     PandasStep::series_type},
};
static_assert(frame::well_formed(kPandasSteps));
frame::Guard<sizeof kPandasSteps / sizeof kPandasSteps[0]> pandas{kPandasSteps};

// Labels in pandas' string arrays (pandas 3's default for text labels):
// iterating the python storage is ExtensionArray.__iter__ over
// NDArrayBackedExtensionArray.__getitem__, which gives _box_func of the
// backing ndarray's element, and _box_func gives it unchanged; iterating
// the pyarrow storage gives each value's as_py() (a str) or the dtype's
// missing value.  A guard of its own: where it does not hold, such labels
// take the generic steps and every other frame keeps the shortcut.
struct StringStep {
    enum : int8_t {
        arrays_module,
        string_array_type,
        string_array_iter,
        string_array_getitem,
        string_array_box_func,
        string_array_len,
        arrow_string_array_type,
        arrow_string_array_iter,
        pandas_module,
        string_dtype_type,
        string_array_ndim,
    };
};
constexpr frame::Step kStringSteps[] = {
    {StringStep::arrays_module, From::modules, Shape::module, Rule::none, &kPandasArrays},
    {StringStep::string_array_type, From::attr, Shape::any, Rule::same, &kStringArray,
     StringStep::arrays_module},
    {StringStep::string_array_iter, From::attr, Shape::function, Rule::code_and_defaults, &kDunderIter,
     StringStep::string_array_type},
    {StringStep::string_array_getitem, From::attr, Shape::function, Rule::code_and_defaults, &kDunderGetitem,
     StringStep::string_array_type},
    {StringStep::string_array_box_func, From::attr, Shape::function, Rule::code_and_defaults, &kBoxFunc,
     StringStep::string_array_type},
    {StringStep::string_array_len, From::attr, Shape::any, Rule::same, &kDunderLen,
     StringStep::string_array_type},
    {StringStep::arrow_string_array_type, From::attr, Shape::any, Rule::same, &kArrowStringArray,
     StringStep::arrays_module},
    {StringStep::arrow_string_array_iter, From::attr, Shape::function, Rule::code_and_defaults, &kDunderIter,
     StringStep::arrow_string_array_type},
    {StringStep::pandas_module, From::modules, Shape::module, Rule::none, &kPandas},
    {StringStep::string_dtype_type, From::attr, Shape::any, Rule::same, &kStringDtype,
     StringStep::pandas_module},
    {StringStep::string_array_ndim, From::attr, Shape::any, Rule::same, &kNdim,
     StringStep::string_array_type},
};
static_assert(frame::well_formed(kStringSteps));
frame::Guard<sizeof kStringSteps / sizeof kStringSteps[0]> strings{kStringSteps};

// pandas 2.3's arrays of the "str" dtype (future.infer_string), whose
// missing value is NaN: subclasses of the two string arrays that iterate
// exactly as those do (the hook checks each binding against the string
// arrays' own), so that their labels and columns are read the same way.
// pandas 3 has no such classes: the guard holds on pandas 2.3 alone.
struct NanStringStep {
    enum : int8_t {
        string_module,
        string_array_type,
        string_array_iter,
        string_array_getitem,
        string_array_box_func,
        string_array_len,
        string_array_ndim,
        arrow_module,
        arrow_string_array_type,
        arrow_string_array_iter,
    };
};
constexpr frame::Step kNanStringSteps[] = {
    {NanStringStep::string_module, From::modules, Shape::module, Rule::none, &kStringModule},
    {NanStringStep::string_array_type, From::attr, Shape::any, Rule::same, &kNanStringArray,
     NanStringStep::string_module},
    {NanStringStep::string_array_iter, From::attr, Shape::function, Rule::code_and_defaults, &kDunderIter,
     NanStringStep::string_array_type},
    {NanStringStep::string_array_getitem, From::attr, Shape::function, Rule::code_and_defaults,
     &kDunderGetitem, NanStringStep::string_array_type},
    {NanStringStep::string_array_box_func, From::attr, Shape::function, Rule::code_and_defaults, &kBoxFunc,
     NanStringStep::string_array_type},
    {NanStringStep::string_array_len, From::attr, Shape::any, Rule::same, &kDunderLen,
     NanStringStep::string_array_type},
    {NanStringStep::string_array_ndim, From::attr, Shape::any, Rule::same, &kNdim,
     NanStringStep::string_array_type},
    {NanStringStep::arrow_module, From::modules, Shape::module, Rule::none, &kStringArrowModule},
    {NanStringStep::arrow_string_array_type, From::attr, Shape::any, Rule::same, &kNanArrowStringArray,
     NanStringStep::arrow_module},
    {NanStringStep::arrow_string_array_iter, From::attr, Shape::function, Rule::code_and_defaults,
     &kDunderIter, NanStringStep::arrow_string_array_type},
};
static_assert(frame::well_formed(kNanStringSteps));
bool iterate_as_string_arrays(const frame::GuardCore& guard);
frame::Guard<sizeof kNanStringSteps / sizeof kNanStringSteps[0]> nan_strings{kNanStringSteps,
                                                                             iterate_as_string_arrays};

bool iterate_as_string_arrays(const frame::GuardCore& guard) {
    if (!strings.holds()) return false;
    constexpr struct {
        int8_t nan, base;
    } kSame[] = {
        {NanStringStep::string_array_iter, StringStep::string_array_iter},
        {NanStringStep::string_array_getitem, StringStep::string_array_getitem},
        {NanStringStep::string_array_box_func, StringStep::string_array_box_func},
        {NanStringStep::string_array_len, StringStep::string_array_len},
        {NanStringStep::string_array_ndim, StringStep::string_array_ndim},
        {NanStringStep::arrow_string_array_iter, StringStep::arrow_string_array_iter},
    };
    for (const auto& same : kSame) {
        if (guard.value(same.nan) != strings.value(same.base)) return false;
    }
    return true;
}

// pyarrow's ChunkedArray.to_pylist, which gives the values iterating a
// string array's chunks and as_py() of each give, in one call.
struct ArrowStep {
    enum : int8_t { pyarrow_module, chunked_array_type, to_pylist_method };
};
constexpr frame::Step kArrowSteps[] = {
    {ArrowStep::pyarrow_module, From::modules, Shape::module, Rule::none, &kPyarrow},
    {ArrowStep::chunked_array_type, From::attr, Shape::any, Rule::same, &kChunkedArray,
     ArrowStep::pyarrow_module},
    {ArrowStep::to_pylist_method, From::attr, Shape::any, Rule::same, &kToPylist,
     ArrowStep::chunked_array_type},
};
static_assert(frame::well_formed(kArrowSteps));
frame::Guard<sizeof kArrowSteps / sizeof kArrowSteps[0]> arrow{kArrowSteps};

// The labels of a RangeIndex: RangeIndex.__iter__ is `yield from
// self._range`, which reads no global.  Its labels are never kept, so they
// are counted by the length of the range instead of being made.
struct RangeStep {
    enum : int8_t { pandas_module, range_index_type, range_index_iter };
};
constexpr frame::Step kRangeSteps[] = {
    {RangeStep::pandas_module, From::modules, Shape::module, Rule::none, &kPandas},
    {RangeStep::range_index_type, From::attr, Shape::any, Rule::same, &kRangeIndex, RangeStep::pandas_module},
    {RangeStep::range_index_iter, From::attr, Shape::function, Rule::code_and_defaults, &kDunderIter,
     RangeStep::range_index_type},
};
static_assert(frame::well_formed(kRangeSteps));
frame::Guard<sizeof kRangeSteps / sizeof kRangeSteps[0]> ranges{kRangeSteps};

// pandas' own arrays of timestamps, durations and masked numbers: columns
// of these are iterated by their own generators, whichever way the rows are
// read, and making a Series of one runs pandas' code alone.
struct ArrayStep {
    enum : int8_t {
        arrays_module,
        datetime_array,
        timedelta_array,
        integer_array,
        floating_array,
        boolean_array
    };
};
constexpr frame::Step kArraySteps[] = {
    {ArrayStep::arrays_module, From::modules, Shape::module, Rule::none, &kPandasArrays},
    {ArrayStep::datetime_array, From::attr, Shape::any, Rule::same, &kDatetimeArray,
     ArrayStep::arrays_module},
    {ArrayStep::timedelta_array, From::attr, Shape::any, Rule::same, &kTimedeltaArray,
     ArrayStep::arrays_module},
    {ArrayStep::integer_array, From::attr, Shape::any, Rule::same, &kIntegerArray, ArrayStep::arrays_module},
    {ArrayStep::floating_array, From::attr, Shape::any, Rule::same, &kFloatingArray,
     ArrayStep::arrays_module},
    {ArrayStep::boolean_array, From::attr, Shape::any, Rule::same, &kBooleanArray, ArrayStep::arrays_module},
};
static_assert(frame::well_formed(kArraySteps));
frame::Guard<sizeof kArraySteps / sizeof kArraySteps[0]> own_arrays{kArraySteps};

// Whether `values` is exactly one of those arrays.
bool own_array(PyObject* values) {
    if (!own_arrays.holds()) return false;
    for (int8_t step = ArrayStep::datetime_array; step <= ArrayStep::boolean_array; ++step) {
        if (Py_TYPE(values) == reinterpret_cast<PyTypeObject*>(own_arrays.value(step))) return true;
    }
    return false;
}

// The keyword names of itertuples(index=True, name=None).
const frame::Constant kUnnamedRowsKwnames{[] { return PyTuple_Pack(2, kIndexAttr.get(), kName.get()); }};

// The types the checks below compare with, held across the calls that read
// the frame (they run pandas code).
struct Types {
    Ref index, ndarray;
};

bool is_type(PyObject* obj, PyObject* type) noexcept {
    return type != nullptr && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(type);
}

// obj.<name> when it is exactly of `type` (new reference); else empty, no
// error set.
Ref attr_of_type(PyObject* obj, const Name& name, PyObject* type) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name.get()));
    if (!value || !is_type(value.get(), type)) {
        PyErr_Clear();
        return Ref();
    }
    return value;
}

// Every element of the exact ndarray `data` is an exact str or float, or
// with `numbers` also an exact int.
bool exact_elements(PyObject* data, bool numbers) {
    if (const std::optional<bool> known = text_or_number_elements(data, numbers)) return *known;
    Ref it = Ref::steal(PyObject_GetIter(data));
    if (!it) {
        PyErr_Clear();
        return false;
    }
    while (Ref label = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_CheckExact(label.get()) && !PyFloat_CheckExact(label.get()) &&
            !(numbers && PyLong_CheckExact(label.get()))) {
            return false;
        }
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The two kinds of pandas string arrays read directly, each with pandas
// 2.3's NaN-missing subclass where it iterates as they do.
struct StringTypes {
    Ref string_array, nan_string_array, arrow_array, nan_arrow_array;

    // Read while the string arrays' guard holds.
    StringTypes()
        : string_array(Ref::borrow(strings.value(StringStep::string_array_type))),
          arrow_array(Ref::borrow(strings.value(StringStep::arrow_string_array_type))) {
        if (nan_strings.holds()) {
            nan_string_array = Ref::borrow(nan_strings.value(NanStringStep::string_array_type));
            nan_arrow_array = Ref::borrow(nan_strings.value(NanStringStep::arrow_string_array_type));
        }
    }
    bool python_storage(PyObject* obj) const noexcept {
        return is_type(obj, string_array.get()) || is_type(obj, nan_string_array.get());
    }
    bool pyarrow_storage(PyObject* obj) const noexcept {
        return is_type(obj, arrow_array.get()) || is_type(obj, nan_arrow_array.get());
    }
    // `obj` is a string array of either storage, read while the guard holds.
    static bool holding(PyObject* obj) {
        if (!strings.holds()) return false;
        const StringTypes types;
        return types.python_storage(obj) || types.pyarrow_storage(obj);
    }
};

// The labels of a pandas string array `data`, as iterating it gives them,
// are exact str or float (NaN, the "str" dtype's missing value).
bool exact_str_labels(PyObject* data, PyObject* ndarray) {
    if (!strings.holds()) return false;
    const Ref string_dtype = Ref::borrow(strings.value(StringStep::string_dtype_type));
    const StringTypes types;
    if (types.python_storage(data)) {
        Ref backing = attr_of_type(data, kNdarrayAttr, ndarray);
        return backing && exact_elements(backing.get(), false);
    }
    if (types.pyarrow_storage(data)) {
        Ref dtype = attr_of_type(data, kDtypeAttr, string_dtype.get());
        if (!dtype) return false;
        Ref missing = Ref::steal(PyObject_GetAttr(dtype.get(), kNaValue.get()));
        if (!missing) PyErr_Clear();
        return missing && PyFloat_CheckExact(missing.get());
    }
    return false;
}

// Every label of `columns` is an exact str, int or float.
bool exact_labels(PyObject* columns, const Types& types) {
    if (!is_type(columns, types.index.get())) return false;
    Ref data = Ref::steal(PyObject_GetAttr(columns, kData.get()));
    if (!data) {
        PyErr_Clear();
        return false;
    }
    if (is_type(data.get(), types.ndarray.get())) return exact_elements(data.get(), true);
    return exact_str_labels(data.get(), types.ndarray.get());
}

// The object a generator of the captured `iter_function` iterates, when it
// has not started.
Ref iterated_object(PyObject* iterator, PyObject* iter_function) {
    if (!PyFunction_Check(iter_function)) return Ref();
    Ref self = Ref::steal(frame::compat::unstarted_generator_local(
        iterator, frame::compat::function_code(iter_function), kSelf.get()));
    if (!self) return Ref();
    return self;
}

// `name` is not in the instance dict of `obj` (where it would stand before
// a method of its class).
bool no_own_attribute(PyObject* obj, const Name& name) {
    Ref dict = Ref::steal(PyObject_GetAttr(obj, kDunderDict.get()));
    if (!dict || !PyDict_CheckExact(dict.get())) {
        PyErr_Clear();
        return false;
    }
    const int has = PyDict_Contains(dict.get(), name.get());
    if (has < 0) PyErr_Clear();
    return has == 0;
}

bool still_standard(PyObject* frame, PyObject* method) {
    return pandas.holds() && is_type(frame, pandas.value(PandasStep::frame_type)) &&
           frame::compat::method_function(method) == pandas.value(PandasStep::itertuples_fn);
}

}  // namespace

// ExtensionArray.__iter__ is `for i in range(len(self)): yield self[i]`, and
// for an exact StringArray self[i] with an int is _box_func (the identity)
// of its backing ndarray's element i.  ArrowExtensionArray.__iter__ yields
// value.as_py() for each value of self._pa_array, and the dtype's
// na_value, read when it starts, for a missing one.
bool string_column(PyObject* iterator, StringColumn& out) {
    if (!PyGen_CheckExact(iterator) || !strings.holds()) return false;
    const Ref string_iter = Ref::borrow(strings.value(StringStep::string_array_iter));
    const Ref arrow_iter = Ref::borrow(strings.value(StringStep::arrow_string_array_iter));
    const StringTypes types;
    Ref array = iterated_object(iterator, string_iter.get());
    if (array && types.python_storage(array.get())) return string_column_of(array.get(), out);
    if (!array) array = iterated_object(iterator, arrow_iter.get());
    return array && types.pyarrow_storage(array.get()) && string_column_of(array.get(), out);
}

// Iterating an exact string array of either storage is its class's
// __iter__, which the guards pin.
bool string_column_of(PyObject* array, StringColumn& out) {
    if (!strings.holds()) return false;
    const Ref string_dtype = Ref::borrow(strings.value(StringStep::string_dtype_type));
    const StringTypes types;
    if (types.python_storage(array)) {
        if (!pandas.holds()) return false;
        const Ref ndarray = Ref::borrow(pandas.value(PandasStep::ndarray_type));
        if (!no_own_attribute(array, kBoxFunc)) return false;
        Ref backing = attr_of_type(array, kNdarrayAttr, ndarray.get());
        if (!backing) return false;
        out.owner = Ref::borrow(array);
        out.backing = std::move(backing);
        return true;
    }
    if (!types.pyarrow_storage(array) || !arrow.holds()) return false;
    const Ref chunked_type = Ref::borrow(arrow.value(ArrowStep::chunked_array_type));
    const Ref to_pylist = Ref::borrow(arrow.value(ArrowStep::to_pylist_method));
    Ref dtype = attr_of_type(array, kDtypeAttr, string_dtype.get());
    Ref chunks = dtype ? attr_of_type(array, kPaArray, chunked_type.get()) : Ref();
    if (!chunks) return false;
    Ref missing = Ref::steal(PyObject_GetAttr(dtype.get(), kNaValue.get()));
    Ref values = missing ? Ref::steal(PyObject_CallOneArg(to_pylist.get(), chunks.get())) : Ref();
    if (!values || !PyList_CheckExact(values.get())) {
        PyErr_Clear();
        return false;
    }
    out.values = std::move(values);
    out.missing = std::move(missing);
    return true;
}

Ref range_labels(PyObject* iterator) {
    if (!PyGen_CheckExact(iterator) || !ranges.holds()) return Ref();
    const Ref range_index = Ref::borrow(ranges.value(RangeStep::range_index_type));
    const Ref range_iter = Ref::borrow(ranges.value(RangeStep::range_index_iter));
    Ref index = iterated_object(iterator, range_iter.get());
    return index && is_type(index.get(), range_index.get()) ? std::move(index) : Ref();
}

bool range_length(PyObject* index, Py_ssize_t& length) {
    Ref range = Ref::steal(PyObject_GetAttr(index, kRangeAttr.get()));
    if (range && Py_TYPE(range.get()) == &PyRange_Type) length = PyObject_Size(range.get());
    if (!range || Py_TYPE(range.get()) != &PyRange_Type || length < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

namespace {

// Whether the Series frame.iloc[:, k] of itertuples run no code of anyone
// else as they are made: the frame has no attrs for them to deep-copy, and
// allows duplicate labels, so that none checks its index for them.
bool plain_series(PyObject* frame) {
    Ref attrs = Ref::steal(PyObject_GetAttr(frame, kAttrs.get()));
    Ref flags = attrs ? Ref::steal(PyObject_GetAttr(frame, kFlags.get())) : Ref();
    Ref allows = flags ? Ref::steal(PyObject_GetAttr(flags.get(), kAllowsDuplicateLabels.get())) : Ref();
    if (!allows) {
        PyErr_Clear();
        return false;
    }
    return PyDict_CheckExact(attrs.get()) && PyDict_GET_SIZE(attrs.get()) == 0 && allows.get() == Py_True;
}

// Whether the zip itertuples makes is strict (from pandas 3 on), as seen in
// the last one it made, and the code that made it: a property of that code.
struct ZipStrictness {
    Ref code;
    bool strict = false;
};

ZipStrictness& zip_strictness() {
    static ZipStrictness& known = *new ZipStrictness;  // never destroyed: outlives the interpreter
    return known;
}

PyObject* itertuples_code() { return frame::compat::function_code(pandas.value(PandasStep::itertuples_fn)); }

// Notes the strictness of `rows`, the zip that itertuples running `code`
// made (taken before the call, which may run anyone's code).
void note_strictness(PyObject* rows, Ref code) {
    PyObject* iterators = nullptr;
    bool strict = false;
    if (!frame::compat::zip_parts(rows, iterators, strict)) return;
    ZipStrictness& known = zip_strictness();
    known.strict = strict;
    known.code = std::move(code);
}

std::optional<bool> known_strictness() {
    const ZipStrictness& known = zip_strictness();
    if (!known.code || known.code.get() != itertuples_code()) return std::nullopt;
    return known.strict;
}

// The rows of itertuples(index=True, name=None) made from the frame's
// arrays, without its column Series.  Those rows are zip(frame.index,
// frame.iloc[:, 0], ...); iterating frame.iloc[:, k] (Series.__iter__,
// pandas' own) iterates its values, the array frame._get_column_array(k)
// gives, and iterating an exact Index (the same __iter__) iterates its
// _values: what the zip's iterators would give is read from those arrays,
// and no iterator is made.  Where the Series would run anyone's code as
// they are made (plain_series), where the index is not an exact Index or
// RangeIndex, or where a column is not read directly (columns.h), it
// declines, and itertuples itself makes them.
frame::Fast rows_from_arrays(FrameRows& rows, const Types& types) {
    using frame::Fast;
    PyObject* const frame = rows.frame;
    const Py_ssize_t width = rows.maker.nfields();
    if (!plain_series(frame)) return Fast::declined();
    Ref index = Ref::steal(PyObject_GetAttr(frame, kIndexAttr.get()));
    Ref labels = index ? Ref::steal(PyObject_GetAttr(frame, kColumns.get())) : Ref();
    if (!labels) {
        PyErr_Clear();
        return Fast::declined();
    }
    const bool ranged = ranges.holds() && is_type(index.get(), ranges.value(RangeStep::range_index_type));
    const bool indexed = is_type(index.get(), types.index.get()) &&
                         pandas.value(PandasStep::index_iter) == pandas.value(PandasStep::series_iter);
    if ((!ranged && !indexed) || !is_type(labels.get(), types.index.get()) ||
        PyObject_Size(labels.get()) != width) {
        PyErr_Clear();
        return Fast::declined();
    }
    labels.reset();
    Ref arrays = Ref::steal(PyTuple_New(width + 1));
    if (!arrays) return Fast::failed();
    Ref first = ranged ? Ref::borrow(index.get()) : Ref::steal(PyObject_GetAttr(index.get(), kValues.get()));
    index.reset();
    if (!first) {
        PyErr_Clear();
        return Fast::declined();
    }
    PyTuple_SET_ITEM(arrays.get(), 0, first.release());
    for (Py_ssize_t k = 0; k < width; ++k) {
        Ref position = Ref::steal(PyLong_FromSsize_t(k));
        if (!position) return Fast::failed();
        Ref values = Ref::steal(PyObject_CallMethodOneArg(frame, kColumnArray.get(), position.get()));
        if (!values) {
            PyErr_Clear();
            return Fast::declined();
        }
        // A Series of anything else may run someone's code as it is made.
        if (!is_type(values.get(), types.ndarray.get()) && !StringTypes::holding(values.get()) &&
            !own_array(values.get())) {
            return Fast::declined();
        }
        PyTuple_SET_ITEM(arrays.get(), k + 1, values.release());
    }
    // Taking them ran pandas' code: the bindings are asked once more.
    if (!still_standard(frame, rows.method) || (ranged && !ranges.holds())) return Fast::declined();
    return rows_of_arrays(arrays.get(), ranged, known_strictness(), rows.maker, rows.row_type, rows.list,
                          rows.call);
}

// The generic steps: Row(*row[1:]) for each row of frame.itertuples().
Ref generic_rows(FrameRows& rows) {
    rows.columns.reset();
    Ref items = Ref::steal(PyObject_CallNoArgs(rows.method));
    if (!items) return items;
    return rows_of_items(items.get(), rows.maker, rows.row_type, rows.list, rows.call);
}

// The same rows from frame.itertuples(index=True, name=None), read by column
// where its zip allows (columns.h) and from its items otherwise.
frame::Fast fast_rows(FrameRows& rows) {
    using frame::Fast;
    PyObject* const frame = rows.frame;
    PyObject* const method = rows.method;
    if (rows.maker.nfields() < 1 || !PyMethod_Check(method) || frame::compat::method_self(method) != frame) {
        return Fast::declined();
    }
    // The bindings, the frame's class and the factory, asked again after
    // anything that runs pandas' code.
    const auto standard = [frame, method] {
        return still_standard(frame, method) && is_std_factory(pandas.value(PandasStep::factory));
    };
    if (!still_standard(frame, method)) return Fast::declined();
    const Types types{Ref::borrow(pandas.value(PandasStep::index_class)),
                      Ref::borrow(pandas.value(PandasStep::ndarray_type))};
    if (!exact_labels(rows.columns.get(), types)) return Fast::declined();
    rows.columns.reset();
    // The reads above ran pandas' code, and so may the release.
    if (!standard()) return Fast::declined();
    Fast direct = rows_from_arrays(rows, types);
    if (!direct.is_declined()) return direct;
    if (!standard()) return Fast::declined();  // declined after running pandas' code
    PyObject* const argv[] = {Py_True, Py_None};
    Ref code = Ref::borrow(itertuples_code());
    Ref zip = Ref::steal(PyObject_Vectorcall(method, argv, 0, kUnnamedRowsKwnames.get()));
    if (!zip) return Fast::failed();
    note_strictness(zip.get(), std::move(code));
    Fast by_column = rows_by_column(zip.get(), rows.maker, rows.row_type, rows.list, rows.call);
    if (!by_column.is_declined()) return by_column;
    Ref list = rows_of_items(zip.get(), rows.maker, rows.row_type, rows.list, rows.call);
    return list ? Fast::done(std::move(list)) : Fast::failed();
}

const frame::FastPath<fast_rows, generic_rows> frame_rows_path{pandas};

}  // namespace

Ref frame_rows(FrameRows& rows) { return frame_rows_path(rows); }

}  // namespace normalize::shaping
