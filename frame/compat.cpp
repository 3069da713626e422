/*
 * Implements the version-dependent calls out of line, with branches chosen at compile time so that
 * callers see one contract whichever interpreter they are built for. Dict tracking is split:
 * watch_dict() registers the callback here, and the callback moves the count that dict_version()
 * reads. The readers of zip, map and range iterators go through struct copies of private layouts,
 * so each checks the exact type and then layouts_hold(), which probes real objects once and caches
 * the verdict. A failed probe makes those readers return false rather than read wrong fields.
 * fetch_error() and restore_error() form a pair that hands three owned references out and back.
 */
#include "frame/compat.h"

#include <frameobject.h>

#include "frame/ref.h"

// Two steps are needed because # stringizes its argument unexpanded: the outer macro first turns
// PY_MAJOR_VERSION into its number, and the inner one quotes that number.
#define NORMALIZE_STR2(x) #x
#define NORMALIZE_STR(x) NORMALIZE_STR2(x)

namespace normalize::frame::compat {

int64_t interpreter_id() noexcept { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

#if PY_VERSION_HEX >= 0x030C0000
// The dict version tag is deprecated from 3.12 on: a dict watcher counts the
// namespace's modifications instead.  The callback runs before each change
// takes effect, so a read that follows the change sees a new count.
namespace {
// Which dict changed, and how, is ignored: one event on any watched dict moves the shared count,
// so a guard on another dict may see a needless change but does not miss a real one. Returning 0
// reports success to the interpreter.
int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++watched_modifications;
    return 0;
}
}  // namespace

int watch_dict(PyObject* dict) noexcept {
    // The watcher id is kept for the whole process, so one callback registration serves all dicts.
    // It stays -1 after a failed registration, and the next call tries again.
    static int watcher = -1;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(on_dict_event);
        if (watcher < 0) return -1;
    }
    return PyDict_Watch(watcher, dict);
}
#else
// Nothing to register here: before 3.12 the interpreter itself updates the version tag that
// dict_version() reads.
int watch_dict(PyObject*) noexcept { return 0; }
#endif

PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    *out = PyObject_GetAttr(obj, name);
    if (*out != nullptr) return 1;
    // The look-up has already left `*out` null here, so both the missing and the failing case
    // return with no reference to release.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

PyObject* new_frame(PyCodeObject* code, PyObject* globals, int lineno) noexcept {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (frame == nullptr) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = lineno;
#else
    // A frame that has not started reports its code's first line, which is
    // `lineno`: the code object was made for exactly this entry.
    (void)lineno;
#endif
    return reinterpret_cast<PyObject*>(frame);
}

PyObject* type_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    // tp_dict is borrowed from the type, so a reference is added to match the new one
    // PyType_GetDict() returns. The X form lets a null dict through.
    return Py_XNewRef(type->tp_dict);
#endif
}

PyObject* unstarted_generator_local(PyObject* gen, PyObject* code, PyObject* name) noexcept {
    if (!PyGen_CheckExact(gen)) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    auto* g = reinterpret_cast<PyGenObject*>(gen);
    PyFrameObject* frame = g->gi_frame;
    // f_lasti is -1 until the first instruction has run. Until then the arguments still sit in
    // their original slots, and the body cannot have rebound them.
    if (g->gi_code != code || frame == nullptr || frame->f_lasti != -1) return nullptr;
    PyObject* names = reinterpret_cast<PyCodeObject*>(code)->co_varnames;
    // co_varnames lists the positional parameters first, in the same order as the frame's slots,
    // so index k serves both. Stopping at co_argcount leaves keyword-only parameters and plain
    // locals unfound.
    const Py_ssize_t count = reinterpret_cast<PyCodeObject*>(code)->co_argcount;
    for (Py_ssize_t k = 0; k < count && k < PyTuple_GET_SIZE(names); ++k) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(names, k), name) == 0)
            return Py_XNewRef(frame->f_localsplus[k]);
    }
    PyErr_Clear();
    return nullptr;
#else
    // Created, as inspect.getgeneratorstate() tells it: neither running nor
    // suspended, and with its frame.
    // Interned names: the interpreter's attribute cache keeps the name it
    // was asked with.
    static PyObject* const names[] = {
        PyUnicode_InternFromString("gi_code"), PyUnicode_InternFromString("gi_running"),
        PyUnicode_InternFromString("gi_suspended"), PyUnicode_InternFromString("gi_frame")};
    for (PyObject* n : names) {
        // The array is filled once, so a name that failed to intern stays null and makes this and
        // later calls answer null.
        if (n == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
    }
    auto attr = [gen](PyObject* which) { return Ref::steal(PyObject_GetAttr(gen, which)); };
    Ref frame;
    // The chain stops at the first mismatch, and a failed attribute read yields null, which
    // matches none of the expected objects. The frame is fetched last, once the generator is known
    // to be neither running nor suspended.
    const bool created = attr(names[0]).get() == code && attr(names[1]).get() == Py_False &&
                         attr(names[2]).get() == Py_False && (frame = attr(names[3])) &&
                         frame.get() != Py_None;
    Ref found;
    if (created) {
        // The locals come back as a dict or, from 3.13 on, as a proxy for the frame, so the item
        // is read through the generic mapping call, which handles both.
        Ref locals = Ref::steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.get())));
        if (locals) found = Ref::steal(PyObject_GetItem(locals.get(), name));
    }
    // A missing name or a failed read has set an error, which is dropped because the contract is
    // null without one.
    if (!found) PyErr_Clear();
    return found.release();
#endif
}

void fetch_error(PyObject** type, PyObject** value, PyObject** traceback, bool normalize) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)normalize;
    // Taking the exception gives one owned reference. The type gets its own added reference and
    // PyException_GetTraceback() returns a new one, so the three can be released or restored
    // independently.
    PyObject* raised = PyErr_GetRaisedException();
    *value = raised;
    *type = raised != nullptr ? Py_NewRef(Py_TYPE(raised)) : nullptr;
    *traceback = raised != nullptr ? PyException_GetTraceback(raised) : nullptr;
#else
    PyErr_Fetch(type, value, traceback);
    if (normalize && *type != nullptr) {
        PyErr_NormalizeException(type, value, traceback);
        // Normalizing does not store the traceback on the instance, so it is attached explicitly
        // for code that reads `__traceback__` from the value.
        if (*traceback != nullptr && *value != nullptr) PyException_SetTraceback(*value, *traceback);
    }
#endif
}

void restore_error(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    PyErr_Restore(type, value, traceback);
}

namespace {

// CPython's own layouts (Python/bltinmodule.c, Objects/rangeobject.c).
struct ZipObject {
    PyObject_HEAD Py_ssize_t tuplesize;
    PyObject* ittuple;
    PyObject* result;
    int strict;
};
struct MapObject {
    PyObject_HEAD PyObject* iters;
    PyObject* func;
};
#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 `start` and `len` stay fixed while `index` counts the steps. After one step of
// range(2, 7, 1) the next value is 2 + 1 * 1 = 3, with 5 - 1 = 4 remaining.
struct RangeIterObject {
    PyObject_HEAD long index;
    long start;
    long step;
    long len;
};
// The next value and how many remain.
long range_next(const RangeIterObject* r) { return r->start + r->index * r->step; }
long range_left(const RangeIterObject* r) { return r->len - r->index; }
#else
// From 3.12 on there is no index: a step moves `start` and shrinks `len`. After one step of
// range(2, 7, 1) they hold 3 and 4 directly.
struct RangeIterObject {
    PyObject_HEAD long start;
    long step;
    long len;
};
long range_next(const RangeIterObject* r) { return r->start; }
long range_left(const RangeIterObject* r) { return r->len; }
#endif

// zip((1,), (2,), strict=True), map(int, (1,)) and iter(range(2, 7, 1))
// advanced once, read through the layouts above and compared with what
// their __reduce__ gives.
bool check_layouts() {
    Ref pair = Ref::steal(Py_BuildValue("((i)(i))", 1, 2));
    if (!pair) return false;
    Ref strict_kw = Ref::steal(Py_BuildValue("{s:O}", "strict", Py_True));
    if (!strict_kw) return false;
    Ref zip =
        Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyZip_Type), pair.get(), strict_kw.get()));
    if (!zip || Py_TYPE(zip.get()) != &PyZip_Type) return false;
    Ref zip_reduced = Ref::steal(PyObject_CallMethod(zip.get(), "__reduce__", nullptr));
    const auto* z = reinterpret_cast<const ZipObject*>(zip.get());
    // A strict zip reduces to three items, the last being its strict state, and a non-strict one
    // to two. Item 1 must be the very tuple the struct shows, which an identity test proves.
    if (!zip_reduced || !PyTuple_Check(zip_reduced.get()) || PyTuple_GET_SIZE(zip_reduced.get()) != 3 ||
        PyTuple_GET_ITEM(zip_reduced.get(), 1) != z->ittuple || z->tuplesize != 2 || z->strict != 1) {
        return false;
    }
    PyObject* const function = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref map = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyMap_Type), function,
                                                      PyTuple_GET_ITEM(pair.get(), 0), nullptr));
    if (!map || Py_TYPE(map.get()) != &PyMap_Type) return false;
    Ref map_reduced = Ref::steal(PyObject_CallMethod(map.get(), "__reduce__", nullptr));
    const auto* m = reinterpret_cast<const MapObject*>(map.get());
    if (!map_reduced || !PyTuple_Check(map_reduced.get()) || PyTuple_GET_SIZE(map_reduced.get()) != 2)
        return false;
    // map reduces to its type and one tuple of the function followed by the iterators, so entry 0
    // is matched with `func` and entry 1 with the sole item of `iters`.
    PyObject* map_args = PyTuple_GET_ITEM(map_reduced.get(), 1);
    if (!PyTuple_Check(map_args) || PyTuple_GET_SIZE(map_args) != 2 ||
        PyTuple_GET_ITEM(map_args, 0) != m->func || m->func != function || !PyTuple_Check(m->iters) ||
        PyTuple_GET_SIZE(m->iters) != 1 || PyTuple_GET_ITEM(m->iters, 0) != PyTuple_GET_ITEM(map_args, 1)) {
        return false;
    }
    Ref range = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "iii", 2, 7, 1));
    Ref it = range ? Ref::steal(PyObject_GetIter(range.get())) : Ref();
    if (!it || Py_TYPE(it.get()) != &PyRangeIter_Type) return false;
    const auto* r = reinterpret_cast<const RangeIterObject*>(it.get());
    // The start, step and length (2, 1 and 5) all differ, so fields read in the wrong order would
    // not pass.
    if (range_next(r) != 2 || range_left(r) != 5 || r->step != 1) return false;
    Ref first = Ref::steal(PyIter_Next(it.get()));
    // Stepping once proves that the right fields move: the value given is 2, then 3 comes next
    // with 4 left.
    return first && PyLong_AsLong(first.get()) == 2 && range_next(r) == 3 && range_left(r) == 4;
}

bool layouts_hold() noexcept {
    // Runs on the first call only, and a failure is cached as well. Errors raised by the probe are
    // cleared, since the callers report a mismatch by false alone.
    static const bool hold = [] {
        const bool ok = check_layouts();
        PyErr_Clear();
        return ok;
    }();
    return hold;
}

}  // namespace

bool zip_parts(PyObject* zip, PyObject*& iterators, bool& strict) noexcept {
    if (Py_TYPE(zip) != &PyZip_Type || !layouts_hold()) return false;
    const auto* z = reinterpret_cast<const ZipObject*>(zip);
    iterators = z->ittuple;
    strict = z->strict != 0;
    return true;
}

bool map_parts(PyObject* map, PyObject*& function, PyObject*& iterators) noexcept {
    if (Py_TYPE(map) != &PyMap_Type || !layouts_hold()) return false;
    const auto* m = reinterpret_cast<const MapObject*>(map);
    function = m->func;
    iterators = m->iters;
    return true;
}

bool counting_range_stop(PyObject* it, Py_ssize_t& stop) noexcept {
    if (Py_TYPE(it) != &PyRangeIter_Type || !layouts_hold()) return false;
    const auto* r = reinterpret_cast<const RangeIterObject*>(it);
    // The test looks at what is still to come, not at how the range began: range(-2, 5) advanced
    // twice has next value 0 and 5 left, so it passes with stop 5. An exhausted iterator whose
    // next value would be 0 gives stop 0.
    if (range_next(r) != 0 || r->step != 1 || range_left(r) < 0) return false;
    stop = range_left(r);
    return true;
}

const char* built_version() noexcept {
    return NORMALIZE_STR(PY_MAJOR_VERSION) "." NORMALIZE_STR(PY_MINOR_VERSION);
}

}  // namespace normalize::frame::compat
