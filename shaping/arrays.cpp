// Two-dimensional arrays: pad_nd2 and nd2_fromiter, with nd2_fromiter's row
// generator.
#include <Python.h>

#include <utility>

#include "shaping/shaping.h"

namespace normalize::shaping {
namespace {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;
using frame::Name;

const Name kNp{"np"}, kItertools{"itertools"};
const Name kShape{"shape"}, kFull{"full"}, kNan{"nan"}, kFromiter{"fromiter"}, kChain{"chain"},
    kFromIterable{"from_iterable"}, kReshape{"reshape"};
const Name kGenexprName{"genexpr"}, kGenexprQualname{"nd2_fromiter.<locals>.genexpr"};

constexpr frame::SmallInt kMinusOne{-1};

// The row generator's traceback entry: its function name, and the line of the
// generator expression, the return statement of nd2_fromiter (four lines
// after its definition, its docstring taking the three lines between).
constexpr const char kGenexprEntry[] = NORMALIZE_MODULE_NAME ".nd2_fromiter.genexpr";
constexpr int kNd2FromiterReturn = 4;
int genexpr_line() {
    static const int line = frame::definition_line("nd2_fromiter") + kNd2FromiterReturn;
    return line;
}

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
        frame::add_traceback(kGenexprEntry, genexpr_line());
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
const Constant kGeneratorType{[]() -> PyObject* {
    if (PyType_Ready(&generator_type) < 0) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(&generator_type));
}};

// A new row generator over `source` (borrowed), or null with an exception set.
Ref new_row_generator(PyObject* source) {
    RowGenerator* g = PyObject_GC_New(RowGenerator, reinterpret_cast<PyTypeObject*>(kGeneratorType.get()));
    if (g == nullptr) return Ref();
    g->source = Py_NewRef(source);
    g->it = nullptr;
    g->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

// ---- pad_nd2 ----

int need_more_values(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    return -1;
}

int too_many_values() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return -1;
}

// The next value of `it` into `out`: 1, 0 at the end (a StopIteration raised
// by the iterator counts as the end), -1 with the iteration's error set.
int next_value(PyObject* it, Ref& out) {
    out = Ref::steal(Py_TYPE(it)->tp_iternext(it));
    if (out) return 1;
    if (!PyErr_Occurred()) return 0;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyErr_Clear();
    return 0;
}

// x, y = shape.  0, or -1 with an exception set.
int unpack_two(PyObject* shape, Ref& x, Ref& y) {
    if (PyTuple_CheckExact(shape) || PyList_CheckExact(shape)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(shape);
        if (size != 2) return size > 2 ? too_many_values() : need_more_values(size);
        x = Ref::borrow(PySequence_Fast_GET_ITEM(shape, 0));
        y = Ref::borrow(PySequence_Fast_GET_ITEM(shape, 1));
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(shape));
    if (!it) return -1;
    Ref* targets[] = {&x, &y};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        const int got = next_value(it.get(), *targets[i]);
        if (got < 0) return -1;
        if (got == 0) return need_more_values(i);
    }
    Ref extra;
    const int got = next_value(it.get(), extra);
    if (got < 0) return -1;
    return got > 0 ? too_many_values() : 0;
}

GlobalSite np_site{kNp};
GlobalSite itertools_site{kItertools};

}  // namespace

// x, y = a.shape
// pad = np.full((x, count), np.nan)
// pad[:x, :y] = a
// return pad
//
// One allocation (np.full) and one copy (the assignment), both numpy's.
PyObject* pad_nd2(Call& call, PyObject* const* args) {
    PyObject* const a = args[0];
    PyObject* const count = args[1];

    call.at(1);
    Ref shape = Ref::steal(PyObject_GetAttr(a, kShape.get()));
    if (!shape) return nullptr;
    Ref x, y;
    if (unpack_two(shape.get(), x, y) < 0) return nullptr;
    shape.reset();

    call.at(2);
    Ref np = np_site.read();
    if (!np) return nullptr;
    Ref full = Ref::steal(PyObject_GetAttr(np.get(), kFull.get()));
    if (!full) return nullptr;
    Ref dims = Ref::steal(PyTuple_Pack(2, x.get(), count));
    if (!dims) return nullptr;
    np = np_site.read();
    if (!np) return nullptr;
    Ref nan = Ref::steal(PyObject_GetAttr(np.get(), kNan.get()));
    if (!nan) return nullptr;
    PyObject* const full_args[] = {dims.get(), nan.get()};
    Ref pad = Ref::steal(PyObject_Vectorcall(full.get(), full_args, 2, nullptr));
    if (!pad) return nullptr;

    call.at(3);
    Ref rows = Ref::steal(PySlice_New(nullptr, x.get(), nullptr));
    if (!rows) return nullptr;
    Ref cols = Ref::steal(PySlice_New(nullptr, y.get(), nullptr));
    if (!cols) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(2, rows.get(), cols.get()));
    if (!key || PyObject_SetItem(pad.get(), key.get(), a) < 0) return nullptr;

    call.at(4);
    return pad.release();
}

// return (np.fromiter(itertools.chain.from_iterable(iterator), dtype).reshape(-1, width) if width
//         else np.fromiter((tuple(x) for x in iterator), dtype))
//
// numpy pulls the values straight from the flattening iterator or the row
// generator; no list of rows or values is ever built.
PyObject* nd2_fromiter(Call& call, PyObject* const* args) {
    PyObject* const iterator = args[0];
    PyObject* const dtype = args[1];
    PyObject* const width = args[2];

    call.at(kNd2FromiterReturn);
    const int wide = PyObject_IsTrue(width);
    if (wide < 0) return nullptr;
    Ref np = np_site.read();
    if (!np) return nullptr;
    Ref fromiter = Ref::steal(PyObject_GetAttr(np.get(), kFromiter.get()));
    if (!fromiter) return nullptr;
    np.reset();

    if (wide) {
        Ref itertools = itertools_site.read();
        if (!itertools) return nullptr;
        Ref chain = Ref::steal(PyObject_GetAttr(itertools.get(), kChain.get()));
        if (!chain) return nullptr;
        Ref from_iterable = Ref::steal(PyObject_GetAttr(chain.get(), kFromIterable.get()));
        if (!from_iterable) return nullptr;
        Ref values = Ref::steal(PyObject_CallOneArg(from_iterable.get(), iterator));
        if (!values) return nullptr;
        PyObject* const fromiter_args[] = {values.get(), dtype};
        Ref flat = Ref::steal(PyObject_Vectorcall(fromiter.get(), fromiter_args, 2, nullptr));
        if (!flat) return nullptr;
        values.reset();
        Ref reshape = Ref::steal(PyObject_GetAttr(flat.get(), kReshape.get()));
        if (!reshape) return nullptr;
        PyObject* const reshape_args[] = {kMinusOne.get(), width};
        return PyObject_Vectorcall(reshape.get(), reshape_args, 2, nullptr);
    }

    Ref rows = new_row_generator(iterator);
    if (!rows) return nullptr;
    PyObject* const fromiter_args[] = {rows.get(), dtype};
    return PyObject_Vectorcall(fromiter.get(), fromiter_args, 2, nullptr);
}

}  // namespace normalize::shaping
