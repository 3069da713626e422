// nd2_fromiter's row generator: (tuple(x) for x in iterator) as a type of
// the module's own.
#include <Python.h>

#include <utility>

#include "shaping/arrays.h"
#include "shaping/lines.h"

namespace normalize::shaping {
namespace {

using frame::Constant;
using frame::Name;

const Name kGenexprName{"genexpr"}, kGenexprQualname{"nd2_fromiter.<locals>.genexpr"};

// The row generator's traceback entry: its function name, and the line of the
// generator expression, the return statement of nd2_fromiter.
constexpr const char kGenexprEntry[] = NORMALIZE_MODULE_NAME ".nd2_fromiter.genexpr";
constexpr int kGenexprLine = Nd2FromiterLine::definition + Nd2FromiterLine::result;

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
        frame::add_traceback(kGenexprEntry, kGenexprLine);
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
const Constant kGeneratorType{ready_type<generator_type>};

}  // namespace

Ref new_row_generator(PyObject* source) {
    RowGenerator* g = PyObject_GC_New(RowGenerator, reinterpret_cast<PyTypeObject*>(kGeneratorType.get()));
    if (g == nullptr) return Ref();
    g->source = Py_NewRef(source);
    g->it = nullptr;
    g->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace normalize::shaping
