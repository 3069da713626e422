// Row instances made directly (see row_maker.h).
#include "shaping/row_maker.h"

#include <structmember.h>

#include <cstring>
#include <utility>

#include "frame/compat.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "shaping/lines.h"

namespace normalize::shaping {
namespace {

using frame::From;
using frame::Name;
using frame::Rule;
using frame::Shape;
using frame::Step;

const Name kCollections{"collections"}, kNamedtuple{"namedtuple"};
const Name kDunderNew{"__new__"}, kTupleNewName{"_tuple_new"};

// row[1:]: the slice with start 1 and no stop or step.
const frame::Constant kFromSecond{[] { return PySlice_New(frame::small_int(1), nullptr, nullptr); }};

// collections.namedtuple, the factory whose types RowMaker knows.
struct StdFactoryStep {
    enum : int8_t { collections_module, factory_fn };
};
constexpr frame::Step kStdFactorySteps[] = {
    {StdFactoryStep::collections_module, From::modules, Shape::module, Rule::none, &kCollections},
    {StdFactoryStep::factory_fn, From::attr, Shape::function, Rule::code_and_defaults, &kNamedtuple,
     StdFactoryStep::collections_module},
};
static_assert(frame::well_formed(kStdFactorySteps));
frame::Guard<2> std_factory{kStdFactorySteps};

// tuple.__new__ (borrowed; tuple is immutable, and the reference is held for
// the process).
PyObject* tuple_new() noexcept {
    static ProcessRef held;
    if (!*held) {
        Ref dict = Ref::steal(frame::compat::type_dict(&PyTuple_Type));
        Ref found;
        if (!dict || dict_lookup(dict.get(), kDunderNew.get(), found) <= 0) {
            PyErr_Clear();
            return nullptr;
        }
        *held = std::move(found);
    }
    return held->get();
}

// A standard named-tuple type: laid out as tuple, its own `__new__` a
// staticmethod of the Python function made by eval, whose namespace (made
// for it) binds `_tuple_new` to tuple.__new__.  A row is built directly only
// from exactly one value per parameter, so the function's defaults play no
// part (Rule::code).
struct RowStep {
    enum : int8_t { row_type, row_new, row_new_fn, tuple_new };
};
constexpr frame::Step kRowSteps[] = {
    {RowStep::row_type, From::given, Shape::tuple_type, Rule::none, nullptr},
    {RowStep::row_new, From::attr, Shape::staticmethod, Rule::none, &kDunderNew, RowStep::row_type},
    {RowStep::row_new_fn, From::wrapped, Shape::function, Rule::code, nullptr, RowStep::row_new},
    Step{RowStep::tuple_new, From::globals_of, Shape::any, Rule::same, &kTupleNewName, RowStep::row_new_fn}
        .expecting(tuple_new),
};
static_assert(frame::well_formed(kRowSteps));

// What the guard's steps leave to the code of Row's `__new__` (fixed while
// the guard holds): one parameter per field after the class, each by
// position or by name, and a namespace of its own that is an exact dict.
bool row_shape(const frame::GuardCore& guard) {
    PyObject* fn = guard.value(RowStep::row_new_fn);
    PyObject* code = frame::compat::function_code(fn);
    return PyCode_Check(code) && frame::compat::code_positional_or_keyword_count(code) >= 1 &&
           PyDict_CheckExact(frame::compat::function_globals(fn));
}

// Row(*args) through the object protocol.
Ref call_row(PyObject* row_type, PyObject* args) {
    return Ref::steal(PyObject_Call(row_type, args, nullptr));
}

}  // namespace

bool is_std_factory(PyObject* factory) noexcept {
    return std_factory.holds() && factory == std_factory.value(StdFactoryStep::factory_fn);
}

RowMaker::RowMaker(PyObject* factory, PyObject* row_type) noexcept : guard_(kRowSteps, row_type, row_shape) {
    if (!is_std_factory(factory) || !guard_.holds()) {
        if (PyErr_Occurred()) PyErr_Clear();
        return;
    }
    type_ = reinterpret_cast<PyTypeObject*>(row_type);
    nfields_ = frame::compat::code_positional_or_keyword_count(
                   frame::compat::function_code(guard_.value(RowStep::row_new_fn))) -
               1;
}

// The values are looked at as they are stored: whether any of them is one
// the collector may track (see finish()).
Ref RowMaker::make(PyObject* const* items) const noexcept {
    PyObject* obj = frame::compat::new_tuple_instance(type_, nfields_);
    if (obj == nullptr) return Ref();
    bool tracked = false;
    for (Py_ssize_t i = 0; i < nfields_; ++i) {
        tracked = tracked || may_be_tracked(items[i]);
        PyTuple_SET_ITEM(obj, i, Py_NewRef(items[i]));
    }
    return settle(obj, tracked);
}

Ref RowMaker::adopt(Ref* values) const noexcept {
    PyObject* obj = frame::compat::new_tuple_instance(type_, nfields_);
    if (obj == nullptr) return Ref();
    bool tracked = false;
    for (Py_ssize_t i = 0; i < nfields_; ++i) {
        PyObject* value = values[i].release();
        tracked = tracked || may_be_tracked(value);
        PyTuple_SET_ITEM(obj, i, value);
    }
    return settle(obj, tracked);
}

Ref RowMaker::allocate() const noexcept {
    PyObject* obj = frame::compat::new_tuple_instance(type_, nfields_);
    if (obj != nullptr) PyObject_GC_UnTrack(obj);
    return Ref::steal(obj);
}

Ref RowMaker::settle(PyObject* row, bool tracked) const noexcept {
    PyObject_GC_UnTrack(row);
    if (tracked) pending_ = true;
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

Ref rows_of_items(PyObject* rows, const RowMaker& maker, PyObject* row_type, Ref& list, frame::Call& call) {
    using Line = PdToNamedtupleLine;
    Ref iter = Ref::steal(PyObject_GetIter(rows));
    if (!iter) return iter;
    for (;;) {
        call.at(Line::loop);
        Ref row = Ref::steal(PyIter_Next(iter.get()));
        if (!row) {
            if (PyErr_Occurred()) return row;
            break;
        }
        call.at(Line::append);
        Ref instance = row_from_item(maker, row_type, row.get());
        if (!instance || PyList_Append(list.get(), instance.get()) < 0) return Ref();
    }
    return std::move(list);
}

}  // namespace normalize::shaping
