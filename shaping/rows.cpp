// Row tuples: pd_to_namedtuple and dict_to_nametuple.
//
// Both make a new named-tuple type per call with the module global
// `namedtuple`.  pd_to_namedtuple then builds one instance per row; that
// per-row work is where the time goes, so it has fast paths (see RowMaker and
// PandasRows below), each taken only when it provably gives what the generic
// steps give and left for the generic steps otherwise.
#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "frame/compat.h"
#include "shaping/columns.h"
#include "shaping/shaping.h"

namespace normalize::shaping {
namespace {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;
using frame::Name;

const Name kNamedtuple{"namedtuple"};
const Name kColumns{"columns"}, kItertuples{"itertuples"}, kKeys{"keys"};
const Name kCollections{"collections"}, kPandas{"pandas"}, kDataFrame{"DataFrame"};
const Name kPandasFrameModule{"pandas.core.frame"}, kItertuplesQualname{"DataFrame.itertuples"};
const Name kDunderNew{"__new__"}, kDunderModule{"__module__"}, kDunderQualname{"__qualname__"};
const Name kFields{"_fields"}, kTupleNewName{"_tuple_new"};
const Name kIndex{"index"}, kName{"name"};

// row[1:]: the slice with start 1 and no stop or step.
const Constant kFromSecond{[]() -> PyObject* {
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return nullptr;
    return PySlice_New(one.get(), nullptr, nullptr);
}};

// The keyword names of itertuples(index=False, name=None).
const Constant kPlainRowsKwnames{[] { return PyTuple_Pack(2, kIndex.get(), kName.get()); }};

// (collections.namedtuple, its __code__) as initialisation finds them, or None
// when collections offers no plain function of its own under that name (then
// the execution step fails at its own import of it, or a replacement was
// installed before: either way this process never builds rows directly).
const Constant kStdFactory{[]() -> PyObject* {
    Ref module = Ref::steal(PyImport_Import(kCollections.get()));
    if (!module) return nullptr;
    if (!PyModule_Check(module.get())) return Ref::borrow(Py_None).release();
    Ref factory = Ref::steal(PyObject_GetAttr(module.get(), kNamedtuple.get()));
    if (!factory) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return Ref::borrow(Py_None).release();
    }
    if (!PyFunction_Check(factory.get()) ||
        PyFunction_GET_GLOBALS(factory.get()) != PyModule_GetDict(module.get())) {
        return Ref::borrow(Py_None).release();
    }
    return PyTuple_Pack(2, factory.get(), PyFunction_GET_CODE(factory.get()));
}};

// True when `factory` is collections.namedtuple as captured, still with its
// own code.
bool is_std_factory(PyObject* factory) {
    PyObject* captured = kStdFactory.get();
    return captured != Py_None && factory == PyTuple_GET_ITEM(captured, 0) &&
           PyFunction_GET_CODE(factory) == PyTuple_GET_ITEM(captured, 1);
}

// Offset of the wrapped callable in a staticmethod object, read from the
// type's own member table (its `__func__`); -1 if it cannot be found.
Py_ssize_t staticmethod_func_offset() {
    static const Py_ssize_t offset = [] {
        for (const PyMemberDef* m = PyStaticMethod_Type.tp_members; m != nullptr && m->name != nullptr; ++m) {
            if (std::strcmp(m->name, "__func__") == 0 && m->type == T_OBJECT) return m->offset;
        }
        return Py_ssize_t{-1};
    }();
    return offset;
}

// ---- building Row instances directly ----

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
// has exactly that shape, and records what it relied on.  intact() re-checks
// it before each direct build, since Python code runs between rows and could
// reach Row (tuple.__subclasses__()) and rebind its `__new__` or `__init__`
// (the type's version tag changes), re-initialise the staticmethod, replace
// the function's code or defaults, or rebind `_tuple_new` in its namespace
// (the namespace's version tag changes).  Any other call goes to Row itself.
class RowMaker {
public:
    // Never fails: an error while looking (there should be none) is cleared
    // and leaves the maker unusable.
    RowMaker(PyObject* factory, PyObject* row_type) {
        if (!PyFunction_Check(factory) || !is_std_factory(factory)) return;
        if (!inspect(row_type)) {
            if (PyErr_Occurred()) PyErr_Clear();
            type_ = nullptr;
        }
    }

    // True when a Row of `n` values may be built directly.
    bool usable(Py_ssize_t n) const noexcept { return type_ != nullptr && n == nfields_ && intact(); }

    // A new Row holding items[0..n) (n == the number of fields, usable(n)).
    // The items must stay alive across the allocation (an exact tuple's).
    Ref make(PyObject* const* items) const noexcept {
        PyObject* obj = type_->tp_alloc(type_, nfields_);
        if (obj == nullptr) return Ref();
        for (Py_ssize_t i = 0; i < nfields_; ++i) {
            Py_INCREF(items[i]);
            PyTuple_SET_ITEM(obj, i, items[i]);
        }
        return Ref::steal(obj);
    }

    // A new Row taking over values[0..n) (n == the number of fields,
    // usable(n)); when the allocation fails they stay with the caller.
    Ref adopt(Ref* values) const noexcept {
        PyObject* obj = type_->tp_alloc(type_, nfields_);
        if (obj == nullptr) return Ref();
        for (Py_ssize_t i = 0; i < nfields_; ++i) PyTuple_SET_ITEM(obj, i, values[i].release());
        return Ref::steal(obj);
    }

    Py_ssize_t nfields() const noexcept { return type_ != nullptr ? nfields_ : -1; }

private:
    bool inspect(PyObject* row_type) {
        if (Py_TYPE(row_type) != &PyType_Type) return false;
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(row_type);
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || t->tp_base != &PyTuple_Type ||
            t->tp_bases == nullptr || PyTuple_GET_SIZE(t->tp_bases) != 1 ||
            t->tp_init != PyBaseObject_Type.tp_init || t->tp_alloc != PyType_GenericAlloc ||
            t->tp_basicsize != PyTuple_Type.tp_basicsize || t->tp_itemsize != PyTuple_Type.tp_itemsize ||
            t->tp_dictoffset != 0 || t->tp_weaklistoffset != 0 || t->tp_dict == nullptr) {
            return false;
        }
        const Py_ssize_t func_offset = staticmethod_func_offset();
        if (func_offset < 0) return false;

        // Own attributes, read from the type's dict.
        Ref sm = Ref::borrow(PyDict_GetItemWithError(t->tp_dict, kDunderNew.get()));
        if (!sm || Py_TYPE(sm.get()) != &PyStaticMethod_Type) return false;
        PyObject* fields = PyDict_GetItemWithError(t->tp_dict, kFields.get());
        if (fields == nullptr || !PyTuple_CheckExact(fields)) return false;
        const Py_ssize_t n = PyTuple_GET_SIZE(fields);

        // Looking `__new__` up through the type also gives it a valid version
        // tag, which any later change to the type's attributes invalidates.
        Ref fn = Ref::steal(PyObject_GetAttr(row_type, kDunderNew.get()));
        unsigned int version_tag = 0;
        if (!fn || !PyFunction_Check(fn.get()) || !frame::compat::type_version(t, version_tag)) return false;
        if (*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(sm.get()) + func_offset) != fn.get()) return false;
        PyObject* code_obj = PyFunction_GET_CODE(fn.get());
        if (!PyCode_Check(code_obj)) return false;
        const PyCodeObject* code = reinterpret_cast<const PyCodeObject*>(code_obj);
        if (code->co_argcount != n + 1 || code->co_posonlyargcount != 0 || code->co_kwonlyargcount != 0 ||
            (code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) != 0 ||
            PyFunction_GET_DEFAULTS(fn.get()) != nullptr || PyFunction_GET_KW_DEFAULTS(fn.get()) != nullptr) {
            return false;
        }
        PyObject* globals = PyFunction_GET_GLOBALS(fn.get());
        if (!PyDict_CheckExact(globals) || frame::compat::watch_dict(globals) < 0) return false;
        // The tag is taken before the look-up, which can run code (a key's
        // __eq__): a change made meanwhile then shows at the next check.
        const uint64_t globals_version = frame::compat::dict_version(globals);
        PyObject* tuple_new = PyDict_GetItemWithError(globals, kTupleNewName.get());
        Ref tuple_dict = Ref::steal(frame::compat::type_dict(&PyTuple_Type));
        if (!tuple_dict) return false;
        PyObject* real_tuple_new = PyDict_GetItemWithError(tuple_dict.get(), kDunderNew.get());
        if (tuple_new == nullptr || tuple_new != real_tuple_new) return false;

        type_ = t;
        nfields_ = n;
        version_tag_ = version_tag;
        staticmethod_ = std::move(sm);
        func_offset_ = func_offset;
        code_ = code_obj;
        globals_ = globals;
        globals_version_ = globals_version;
        tuple_new_ = tuple_new;
        fn_ = std::move(fn);
        return true;
    }

    // `_tuple_new` is still tuple.__new__ in fn's namespace.  The namespace's
    // version says so as long as it is unchanged; when it has moved (on 3.12
    // and later it counts changes to every watched dict, so another
    // namespace being collected moves it too) the binding itself is read
    // again, and a new version is recorded once it is found as before.
    bool tuple_new_intact() const noexcept {
        const uint64_t version = frame::compat::dict_version(globals_);
        if (version == globals_version_) return true;
        PyObject* tuple_new = PyDict_GetItemWithError(globals_, kTupleNewName.get());
        if (tuple_new == nullptr) {
            PyErr_Clear();  // Row itself is called instead, and meets it again
            return false;
        }
        if (tuple_new != tuple_new_) return false;
        globals_version_ = version;
        return true;
    }

    bool intact() const noexcept {
        if (!tuple_new_intact()) return false;
        unsigned int tag = 0;
        return frame::compat::type_version(type_, tag) && tag == version_tag_ &&
               *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(staticmethod_.get()) +
                                                   func_offset_) == fn_.get() &&
               PyFunction_GET_CODE(fn_.get()) == code_ && PyFunction_GET_DEFAULTS(fn_.get()) == nullptr &&
               PyFunction_GET_KW_DEFAULTS(fn_.get()) == nullptr;
    }

    PyTypeObject* type_ = nullptr;  // borrowed: the caller holds Row
    Py_ssize_t nfields_ = 0;
    unsigned int version_tag_ = 0;
    Ref staticmethod_;              // Row.__dict__['__new__']
    Py_ssize_t func_offset_ = -1;
    Ref fn_;                        // the function it wraps
    PyObject* code_ = nullptr;      // fn's code when inspected (identity only)
    PyObject* globals_ = nullptr;   // fn's namespace (held by fn)
    PyObject* tuple_new_ = nullptr;  // tuple.__new__ (identity only; tuple's own)
    mutable uint64_t globals_version_ = 0;
};

// Row(*args) through the object protocol.
Ref call_row(PyObject* row_type, PyObject* args) {
    return Ref::steal(PyObject_Call(row_type, args, nullptr));
}

// Row built from the values of the exact tuple `values`.
Ref row_from_values(const RowMaker& maker, PyObject* row_type, PyObject* values) {
    if (maker.usable(PyTuple_GET_SIZE(values))) return maker.make(&PyTuple_GET_ITEM(values, 0));
    return call_row(row_type, values);
}

// Row(*values) for the n values of one row, which it takes over (on a
// failure before Row is called they stay with the caller).
Ref row_from_owned(const RowMaker& maker, PyObject* row_type, Ref* values, Py_ssize_t n) {
    if (maker.usable(n)) return maker.adopt(values);
    Ref args = Ref::steal(PyTuple_New(n));
    if (!args) return args;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args.get(), i, values[i].release());
    return call_row(row_type, args.get());
}

// Row(*row[1:]) for one item of itertuples().
//
// The slice goes through the item's own subscript operation, as the generic
// steps say.  For a tuple whose type keeps tuple's subscript operation (an
// exact tuple, a standard named tuple, any tuple subclass without its own
// __getitem__) that operation returns a new exact tuple of the items after
// the first; they are used straight from the item instead.
Ref row_from_item(const RowMaker& maker, PyObject* row_type, PyObject* item) {
    PyTypeObject* type = Py_TYPE(item);
    PyMappingMethods* mapping = type->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", type->tp_name);
        return Ref();
    }
    if (PyTuple_Check(item) && mapping->mp_subscript == PyTuple_Type.tp_as_mapping->mp_subscript) {
        const Py_ssize_t size = PyTuple_GET_SIZE(item);
        const Py_ssize_t n = size > 1 ? size - 1 : 0;
        if (maker.usable(n)) return maker.make(&PyTuple_GET_ITEM(item, 1));
        Ref values = Ref::steal(PyTuple_GetSlice(item, 1, PY_SSIZE_T_MAX));
        if (!values) return values;
        return call_row(row_type, values.get());
    }
    Ref sliced = Ref::steal(mapping->mp_subscript(item, kFromSecond.get()));
    if (!sliced) return sliced;
    if (!PyTuple_CheckExact(sliced.get())) {
        sliced = Ref::steal(PySequence_Tuple(sliced.get()));
        if (!sliced) return sliced;
    }
    return row_from_values(maker, row_type, sliced.get());
}

// ---- plain rows from an exact pandas DataFrame ----

// For a frame whose type is exactly pandas' DataFrame and whose `itertuples`
// is pandas' own method, itertuples() is
//     zip(frame.index, frame.iloc[:, 0], ..., frame.iloc[:, n-1])
// mapped through the _make of a named tuple made with
// collections.namedtuple("Pandas", ["Index", *columns], rename=True), while
// itertuples(index=False, name=None) is the same zip without the index: the
// same values, in plain tuples.  Row(*item[1:]) of the former is therefore
// Row(*item) of the latter.  This holds when
//   * there is at least one column: without columns the zip without the
//     index would yield no rows at all;
//   * Row came from the standard factory (RowMaker usable): it has just
//     turned every column label into a valid, distinct identifier with str(),
//     so the renaming factory call inside pandas cannot fail either (column
//     labels are taken to have a str() without side effects);
//   * collections.namedtuple is still the standard factory, which pandas'
//     own call uses.
// Iterating the index, which the variant without it skips, yields pandas'
// own index values and has no effect of its own.
class PandasRows {
public:
    // The result of itertuples(index=False, name=None) when the above holds
    // for `frame` and its looked-up `method`; otherwise an empty Ref with no
    // error set.  On a failed call, the empty Ref has that call's error set.
    static Ref plain_rows(PyObject* frame, PyObject* method, const RowMaker& maker, bool& failed) {
        failed = false;
        if (maker.nfields() < 1 || !PyMethod_Check(method) || PyMethod_GET_SELF(method) != frame) return Ref();
        Captured& c = captured();
        if (!c.ready && !capture(c)) return Ref();
        // Looking collections.namedtuple up can run code (a key's __eq__),
        // which could change the frame's class: the frame is tested after.
        if (!collections_factory_is_std() ||
            Py_TYPE(frame) != reinterpret_cast<PyTypeObject*>(c.frame_type.get()) ||
            PyMethod_GET_FUNCTION(method) != c.itertuples.get()) {
            return Ref();
        }
        PyObject* const argv[] = {Py_False, Py_None};
        Ref rows = Ref::steal(PyObject_Vectorcall(method, argv, 0, kPlainRowsKwnames.get()));
        failed = !rows;
        return rows;
    }

private:
    struct Captured {
        bool ready = false;
        Ref frame_type;   // pandas.DataFrame
        Ref itertuples;   // the function in its namespace
    };

    static Captured& captured() {
        static Captured& c = *new Captured;  // never destroyed: outlives the interpreter
        return c;
    }

    // Captures pandas' DataFrame and its itertuples from the pandas that
    // initialisation imported.  False, with no error set, when pandas is not
    // in sys.modules or does not look as expected; it is tried again later.
    static bool capture(Captured& c) {
        Ref pandas = Ref::steal(PyImport_GetModule(kPandas.get()));
        if (!pandas) {
            PyErr_Clear();
            return false;
        }
        Ref frame_type = Ref::steal(PyObject_GetAttr(pandas.get(), kDataFrame.get()));
        if (!frame_type || !PyType_Check(frame_type.get())) {
            PyErr_Clear();
            return false;
        }
        Ref dict = Ref::steal(frame::compat::type_dict(reinterpret_cast<PyTypeObject*>(frame_type.get())));
        Ref fn = Ref::borrow(dict ? PyDict_GetItemWithError(dict.get(), kItertuples.get()) : nullptr);
        if (!fn || !PyFunction_Check(fn.get()) || !has_str_attr(fn.get(), kDunderModule, kPandasFrameModule) ||
            !has_str_attr(fn.get(), kDunderQualname, kItertuplesQualname)) {
            PyErr_Clear();
            return false;
        }
        c.frame_type = std::move(frame_type);
        c.itertuples = std::move(fn);
        c.ready = true;
        return true;
    }

    // obj.<attr> == expected, for exact str values; never sets an error.
    static bool has_str_attr(PyObject* obj, const Name& attr, const Name& expected) {
        Ref value = Ref::steal(PyObject_GetAttr(obj, attr.get()));
        if (!value) {
            PyErr_Clear();
            return false;
        }
        return PyUnicode_CheckExact(value.get()) && PyUnicode_Compare(value.get(), expected.get()) == 0;
    }

    // collections.namedtuple, as pandas will read it, is the standard factory.
    static bool collections_factory_is_std() {
        Ref module = Ref::steal(PyImport_GetModule(kCollections.get()));
        if (!module) {
            PyErr_Clear();
            return false;
        }
        Ref factory = Ref::steal(PyObject_GetAttr(module.get(), kNamedtuple.get()));
        if (!factory) {
            PyErr_Clear();
            return false;
        }
        return PyFunction_Check(factory.get()) && is_std_factory(factory.get());
    }
};

GlobalSite namedtuple_site{kNamedtuple};

}  // namespace

// return_list = []
// Row = namedtuple(tuple_name, frame.columns)
// for row in frame.itertuples():
//     return_list.append(Row(*row[1:]))
// return return_list
PyObject* pd_to_namedtuple(Call& call, PyObject* const* args) {
    PyObject* const frame = args[0];
    PyObject* const tuple_name = args[1];

    call.at(1);
    Ref return_list = Ref::steal(PyList_New(0));
    if (!return_list) return nullptr;

    call.at(2);
    Ref factory = namedtuple_site.read();
    if (!factory) return nullptr;
    Ref columns = Ref::steal(PyObject_GetAttr(frame, kColumns.get()));
    if (!columns) return nullptr;
    PyObject* const type_args[] = {tuple_name, columns.get()};
    Ref row_type = Ref::steal(PyObject_Vectorcall(factory.get(), type_args, 2, nullptr));
    if (!row_type) return nullptr;
    columns.reset();
    const RowMaker maker(factory.get(), row_type.get());

    call.at(3);
    Ref method = Ref::steal(PyObject_GetAttr(frame, kItertuples.get()));
    if (!method) return nullptr;
    bool failed = false;
    Ref rows = PandasRows::plain_rows(frame, method.get(), maker, failed);
    if (failed) return nullptr;
    const bool plain = static_cast<bool>(rows);
    if (!plain) {
        rows = Ref::steal(PyObject_CallNoArgs(method.get()));
        if (!rows) return nullptr;
    }
    method.reset();

    // Plain rows from pandas: values read column by column where a column
    // allows it (see ColumnRows), into Row instances made directly.
    ColumnRows by_columns;
    const int by_column = plain ? by_columns.open(rows.get(), maker.nfields()) : 0;
    if (by_column < 0) return nullptr;
    if (by_column) {
        const Py_ssize_t n = maker.nfields();
        std::unique_ptr<Ref[]> values(new (std::nothrow) Ref[n]);
        if (!values) return PyErr_NoMemory();
        for (;;) {
            call.at(3);
            const int got = by_columns.next(values.get());
            if (got < 0) return nullptr;
            if (got == 0) break;
            call.at(4);
            Ref instance = row_from_owned(maker, row_type.get(), values.get(), n);
            if (!instance || PyList_Append(return_list.get(), instance.get()) < 0) return nullptr;
        }
        return return_list.release();
    }

    Ref iter = Ref::steal(PyObject_GetIter(rows.get()));
    if (!iter) return nullptr;
    rows.reset();

    for (;;) {
        call.at(3);
        Ref row = Ref::steal(PyIter_Next(iter.get()));
        if (!row) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        call.at(4);
        Ref instance;
        if (plain) {
            // pandas' zip yields exact tuples; anything else is made one.
            if (!PyTuple_CheckExact(row.get())) row = Ref::steal(PySequence_Tuple(row.get()));
            if (row) instance = row_from_values(maker, row_type.get(), row.get());
        } else {
            instance = row_from_item(maker, row_type.get(), row.get());
        }
        if (!instance || PyList_Append(return_list.get(), instance.get()) < 0) return nullptr;
    }
    return return_list.release();
}

// return namedtuple(tuple_name, dic.keys())(**dic)
//
// No fast path: creating the type costs far more than the call that fills it.
PyObject* dict_to_nametuple(Call& call, PyObject* const* args) {
    PyObject* const dic = args[0];
    PyObject* const tuple_name = args[1];

    call.at(1);
    Ref factory = namedtuple_site.read();
    if (!factory) return nullptr;
    Ref keys = Ref::steal(PyObject_CallMethodNoArgs(dic, kKeys.get()));
    if (!keys) return nullptr;
    PyObject* const type_args[] = {tuple_name, keys.get()};
    Ref type = Ref::steal(PyObject_Vectorcall(factory.get(), type_args, 2, nullptr));
    if (!type) return nullptr;
    keys.reset();
    Ref kwargs = Ref::steal(PyDict_CheckExact(dic) ? PyDict_Copy(dic)
                                                   : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), dic));
    if (!kwargs) return nullptr;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    return PyObject_Call(type.get(), no_args.get(), kwargs.get());
}

}  // namespace normalize::shaping
