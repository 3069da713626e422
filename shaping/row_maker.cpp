// Row instances made directly (see row_maker.h).
#include "shaping/row_maker.h"

#include <structmember.h>

#include <cstring>
#include <utility>

#include "frame/compat.h"
#include "frame/frame.h"
#include "frame/messages.h"

namespace normalize::shaping {
namespace {

using frame::From;
using frame::Match;
using frame::Name;

const Name kCollections{"collections"}, kNamedtuple{"namedtuple"};
const Name kDunderNew{"__new__"}, kFields{"_fields"}, kTupleNewName{"_tuple_new"};

// row[1:]: the slice with start 1 and no stop or step.
const frame::Constant kFromSecond{[] { return PySlice_New(frame::small_int(1), nullptr, nullptr); }};

// collections.namedtuple, the factory whose types RowMaker knows.
enum : int8_t { kCollectionsModule, kFactoryFn };
constexpr frame::Step kStdFactorySteps[] = {
    {kCollectionsModule, From::modules, Match::module, &kCollections},
    {kFactoryFn, From::attr, Match::function, &kNamedtuple, kCollectionsModule},
};
static_assert(frame::well_formed(kStdFactorySteps));
frame::Guard<2> std_factory{kStdFactorySteps};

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

PyObject* wrapped(PyObject* staticmethod, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(staticmethod) + offset);
}

// A value the collector may track: what CPython's own untracking of tuples
// tests (an exact tuple only while it is tracked itself).
bool may_be_tracked(PyObject* value) noexcept {
    return PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

// Row(*args) through the object protocol.
Ref call_row(PyObject* row_type, PyObject* args) {
    return Ref::steal(PyObject_Call(row_type, args, nullptr));
}

}  // namespace

bool is_std_factory(PyObject* factory) noexcept {
    return std_factory.holds() && factory == std_factory.value(kFactoryFn);
}

RowMaker::RowMaker(PyObject* factory, PyObject* row_type) noexcept {
    if (!is_std_factory(factory)) return;
    if (!inspect(row_type)) {
        if (PyErr_Occurred()) PyErr_Clear();
        type_ = nullptr;
    }
}

bool RowMaker::inspect(PyObject* row_type) {
    if (Py_TYPE(row_type) != &PyType_Type) return false;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(row_type);
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || t->tp_base != &PyTuple_Type || t->tp_bases == nullptr ||
        PyTuple_GET_SIZE(t->tp_bases) != 1 || t->tp_init != PyBaseObject_Type.tp_init ||
        t->tp_alloc != PyType_GenericAlloc || t->tp_basicsize != PyTuple_Type.tp_basicsize ||
        t->tp_itemsize != PyTuple_Type.tp_itemsize || t->tp_dictoffset != 0 || t->tp_weaklistoffset != 0 ||
        t->tp_dict == nullptr) {
        return false;
    }
    const Py_ssize_t func_offset = staticmethod_func_offset();
    if (func_offset < 0) return false;

    // Own attributes, read from the type's dict.
    Ref sm = Ref::borrow(PyDict_GetItemWithError(t->tp_dict, kDunderNew.get()));
    if (!sm || Py_TYPE(sm.get()) != &PyStaticMethod_Type) return false;
    Ref fields = Ref::borrow(PyDict_GetItemWithError(t->tp_dict, kFields.get()));
    if (!fields || !PyTuple_CheckExact(fields.get())) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(fields.get());

    // Looking `__new__` up through the type also gives it a valid version
    // tag, which any later change to the type's attributes invalidates.
    Ref fn = Ref::steal(PyObject_GetAttr(row_type, kDunderNew.get()));
    unsigned int version_tag = 0;
    if (!fn || !PyFunction_Check(fn.get()) || !frame::compat::type_version(t, version_tag)) return false;
    if (wrapped(sm.get(), func_offset) != fn.get()) return false;
    PyObject* code_obj = PyFunction_GET_CODE(fn.get());
    if (!PyCode_Check(code_obj)) return false;
    const auto* code = reinterpret_cast<const PyCodeObject*>(code_obj);
    if (code->co_argcount != n + 1 || code->co_posonlyargcount != 0 || code->co_kwonlyargcount != 0 ||
        (code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) != 0 ||
        PyFunction_GET_DEFAULTS(fn.get()) != nullptr || PyFunction_GET_KW_DEFAULTS(fn.get()) != nullptr) {
        return false;
    }
    PyObject* globals = PyFunction_GET_GLOBALS(fn.get());
    if (!PyDict_CheckExact(globals)) return false;
    Ref tuple_dict = Ref::steal(frame::compat::type_dict(&PyTuple_Type));
    if (!tuple_dict) return false;
    Ref real_tuple_new = Ref::borrow(PyDict_GetItemWithError(tuple_dict.get(), kDunderNew.get()));
    if (!real_tuple_new || !tuple_new_.watch(globals, kTupleNewName.get(), real_tuple_new.get()))
        return false;

    type_ = t;
    nfields_ = n;
    version_tag_ = version_tag;
    staticmethod_ = std::move(sm);
    func_offset_ = func_offset;
    code_ = code_obj;
    fn_ = std::move(fn);
    return true;
}

Ref RowMaker::make(PyObject* const* items) const noexcept {
    PyObject* obj = frame::compat::new_tuple_instance(type_, nfields_);
    if (obj == nullptr) return Ref();
    for (Py_ssize_t i = 0; i < nfields_; ++i) PyTuple_SET_ITEM(obj, i, Py_NewRef(items[i]));
    return settle(obj);
}

Ref RowMaker::adopt(Ref* values) const noexcept {
    PyObject* obj = frame::compat::new_tuple_instance(type_, nfields_);
    if (obj == nullptr) return Ref();
    for (Py_ssize_t i = 0; i < nfields_; ++i) PyTuple_SET_ITEM(obj, i, values[i].release());
    return settle(obj);
}

Ref RowMaker::settle(PyObject* row) const noexcept {
    PyObject_GC_UnTrack(row);
    for (Py_ssize_t i = 0; i < nfields_ && !pending_; ++i) {
        if (may_be_tracked(PyTuple_GET_ITEM(row, i))) pending_ = true;
    }
    return Ref::steal(row);
}

Ref RowMaker::new_list() noexcept {
    Ref list = Ref::steal(PyList_New(0));
    if (list) PyObject_GC_UnTrack(list.get());
    return list;
}

PyObject* RowMaker::finish(Ref list) const noexcept {
    if (pending_) {
        const Py_ssize_t n = PyList_GET_SIZE(list.get());
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* row = PyList_GET_ITEM(list.get(), k);
            if (Py_TYPE(row) != type_ || PyObject_GC_IsTracked(row)) continue;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(row); ++i) {
                if (may_be_tracked(PyTuple_GET_ITEM(row, i))) {
                    PyObject_GC_Track(row);
                    break;
                }
            }
        }
    }
    PyObject_GC_Track(list.get());
    return list.release();
}

Ref row_from_values(const RowMaker& maker, PyObject* row_type, PyObject* values) {
    if (maker.usable(PyTuple_GET_SIZE(values))) return maker.make(&PyTuple_GET_ITEM(values, 0));
    return call_row(row_type, values);
}

Ref row_from_owned(const RowMaker& maker, PyObject* row_type, Ref* values, Py_ssize_t n) {
    if (maker.usable(n)) return maker.adopt(values);
    Ref args = Ref::steal(PyTuple_New(n));
    if (!args) return args;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args.get(), i, values[i].release());
    return call_row(row_type, args.get());
}

// For a tuple whose type keeps tuple's subscript operation (an exact tuple,
// a standard named tuple, any tuple subclass without its own __getitem__)
// that operation returns a new exact tuple of the items after the first;
// they are used straight from the item instead.
Ref row_from_item(const RowMaker& maker, PyObject* row_type, PyObject* item) {
    PyTypeObject* type = Py_TYPE(item);
    PyMappingMethods* mapping = type->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, frame::kUnsliceable, type->tp_name);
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

}  // namespace normalize::shaping
