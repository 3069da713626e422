// The module's function objects and the binding of their arguments.
//
// One object type serves both conventions:
//   * a one-object function (`object_body` set) is called by vectorcall and
//     makes the two checks of a one-object call itself, with no traceback
//     entry for them;
//   * a function with named parameters (`named_body` set) has no vectorcall
//     entry, so every call arrives through tp_call with the positional tuple and
//     the keyword dictionary exactly as the caller built it; only that way does
//     the function itself see a `**` mapping with a non-string key.
// Any exception leaving a body, and a failed binding of a function with named
// parameters, gets one traceback entry naming the function.
#include <cassert>
#include <cstddef>

#include "frame/internal.h"

namespace normalize::frame {
namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;  // null for functions with named parameters
    const FunctionDef* def;
    PyObject* name;       // __name__ and __qualname__
    PyObject* full_name;  // "<module>.<name>", the traceback entry's function name
    PyObject* module;     // __module__
    PyObject* doc;        // __doc__ (None when the row has none)
    PyObject* defaults;   // __defaults__ (None when the row has none)
    PyObject* globals;    // the module namespace
    PyObject* params;     // tuple of the interned parameter names
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

const Name kInspect{"inspect"};
const Name kParameter{"Parameter"};
const Name kSignature{"Signature"};
const Name kPositionalOnly{"POSITIONAL_ONLY"};
const Name kPositionalOrKeyword{"POSITIONAL_OR_KEYWORD"};
const Name kDefault{"default"};

// Adds the traceback entry of `fn` at statement `statement` of its body.
void add_entry(FunctionObject* fn, int statement) {
    const char* full = PyUnicode_AsUTF8(fn->full_name);
    if (full == nullptr) return;  // that error replaces the pending one
    add_traceback(full, fn->def->def_line + statement);
}

PyObject* finish(FunctionObject* fn, PyObject* result, const Call& call) {
    assert((result != nullptr) != (PyErr_Occurred() != nullptr));
    if (result == nullptr) add_entry(fn, call.statement());
    return result;
}

// ---- one-object functions ----

PyObject* object_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* fn = as_function(self);
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", fn->def->name);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", fn->def->name,
                     nargs);
        return nullptr;
    }
    Call call;
    return finish(fn, fn->def->object_body(call, args[0]), call);
}

// ---- functions with named parameters ----

int count_error(const FunctionDef& def, Py_ssize_t given) {
    const char* how;
    Py_ssize_t expected;
    if (def.required == def.total) {
        how = "exactly";
        expected = def.total;
    } else if (given < def.required) {
        how = "at least";
        expected = def.required;
    } else {
        how = "at most";
        expected = def.total;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", def.name,
                 how, expected, expected == 1 ? "" : "s", given);
    return -1;
}

bool same_name(PyObject* key, PyObject* name) { return key == name || PyUnicode_Compare(key, name) == 0; }

// Binds `args` and `kwargs` to the parameters of `fn` into `bound` (strong
// references, so that a body that runs Python code cannot free them by
// mutating a caller's dictionary).  0, or -1 with the binding's TypeError set.
int bind(FunctionObject* fn, PyObject* args, PyObject* kwargs, Ref (&bound)[kMaxParams]) {
    const FunctionDef& def = *fn->def;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    const Py_ssize_t required = def.required, total = def.total;
    if (n > total) return count_error(def, n);
    const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (nkw == 0 && n < required) return count_error(def, n);

    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));

    if (nkw != 0) {
        Py_ssize_t used = 0;
        for (Py_ssize_t i = n; i < required; ++i) {
            PyObject* value = PyDict_GetItemWithError(kwargs, PyTuple_GET_ITEM(fn->params, i));
            if (value == nullptr) return PyErr_Occurred() ? -1 : count_error(def, i);
            bound[i] = Ref::borrow(value);
            ++used;
        }
        for (Py_ssize_t i = n > required ? n : required; i < total && used < nkw; ++i) {
            PyObject* value = PyDict_GetItemWithError(kwargs, PyTuple_GET_ITEM(fn->params, i));
            if (value != nullptr) {
                bound[i] = Ref::borrow(value);
                ++used;
            } else if (PyErr_Occurred()) {
                return -1;
            }
        }
        if (used < nkw) {
            // Some entries are not parameters: walk the dictionary in its own
            // order; the first offending key decides the message.
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
                    return -1;
                }
                Py_ssize_t j = 0;
                while (j < total && !same_name(key, PyTuple_GET_ITEM(fn->params, j))) ++j;
                if (j == total) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name,
                                 key);
                    return -1;
                }
                if (j < n) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                                 def.name, key);
                    return -1;
                }
                bound[j] = Ref::borrow(value);
            }
        }
    }
    for (Py_ssize_t i = required; i < total; ++i) {
        if (!bound[i]) bound[i] = Ref::borrow(PyTuple_GET_ITEM(fn->defaults, i - required));
    }
    return 0;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* fn = as_function(self);
    if (fn->def->object_body != nullptr) return PyVectorcall_Call(self, args, kwargs);
    Call call;
    Ref bound[kMaxParams];
    if (bind(fn, args, kwargs, bound) < 0) {
        add_entry(fn, 0);
        return nullptr;
    }
    PyObject* argv[kMaxParams] = {bound[0].get(), bound[1].get(), bound[2].get()};
    return finish(fn, fn->def->named_body(call, argv), call);
}

// ---- the object type ----

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->defaults);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->defaults);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* fn = as_function(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->full_name);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->params);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U>", as_function(self)->full_name);
}

PyObject* get_field(PyObject* field) { return Py_NewRef(field); }

PyObject* get_name(PyObject* self, void*) { return get_field(as_function(self)->name); }
PyObject* get_module(PyObject* self, void*) { return get_field(as_function(self)->module); }
PyObject* get_doc(PyObject* self, void*) { return get_field(as_function(self)->doc); }
PyObject* get_defaults(PyObject* self, void*) { return get_field(as_function(self)->defaults); }

// "(a, b, c=None)" or "(symbol, /)", from the table row.
PyObject* get_text_signature(PyObject* self, void*) {
    FunctionObject* fn = as_function(self);
    const FunctionDef& def = *fn->def;
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (int i = 0; i < def.total; ++i) {
        Ref part;
        if (i < def.required) {
            part = Ref::borrow(PyTuple_GET_ITEM(fn->params, i));
        } else {
            part = Ref::steal(PyUnicode_FromFormat("%U=%R", PyTuple_GET_ITEM(fn->params, i),
                                                   PyTuple_GET_ITEM(fn->defaults, i - def.required)));
        }
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    if (def.object_body != nullptr) {
        Ref slash = Ref::steal(PyUnicode_FromString("/"));
        if (!slash || PyList_Append(parts.get(), slash.get()) < 0) return nullptr;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("(%U)", joined.get());
}

// An inspect.Signature built from the table row, for inspect.signature().
PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* fn = as_function(self);
    const FunctionDef& def = *fn->def;
    Ref inspect = Ref::steal(PyImport_Import(kInspect.get()));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttr(inspect.get(), kParameter.get()));
    if (!parameter) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttr(
        parameter.get(), def.object_body != nullptr ? kPositionalOnly.get() : kPositionalOrKeyword.get()));
    if (!kind) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (int i = 0; i < def.total; ++i) {
        Ref args = Ref::steal(PyTuple_Pack(2, PyTuple_GET_ITEM(fn->params, i), kind.get()));
        if (!args) return nullptr;
        Ref kwargs;
        if (i >= def.required) {
            kwargs = Ref::steal(PyDict_New());
            if (!kwargs || PyDict_SetItem(kwargs.get(), kDefault.get(),
                                          PyTuple_GET_ITEM(fn->defaults, i - def.required)) < 0) {
                return nullptr;
            }
        }
        Ref param = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!param || PyList_Append(list.get(), param.get()) < 0) return nullptr;
    }
    Ref signature = Ref::steal(PyObject_GetAttr(inspect.get(), kSignature.get()));
    if (!signature) return nullptr;
    return PyObject_CallOneArg(signature.get(), list.get());
}

// Pickled by reference, as module-level functions are.
PyObject* function_reduce(PyObject* self, PyObject*) { return get_field(as_function(self)->name); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = NORMALIZE_MODULE_NAME ".native_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    return t;
}();

}  // namespace

int ready_function_type() { return PyType_Ready(&function_type); }

Ref new_function(const FunctionDef& def, PyObject* globals) {
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    if (!name) return name;
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%s.%s", kModuleName, def.name));
    if (!full_name) return full_name;
    Ref doc = def.doc != nullptr ? Ref::steal(PyUnicode_FromString(def.doc)) : Ref::borrow(Py_None);
    if (!doc) return doc;
    Ref params = Ref::steal(PyTuple_New(def.total));
    if (!params) return params;
    for (int i = 0; i < def.total; ++i) {
        PyObject* param = PyUnicode_InternFromString(def.params[i]);
        if (param == nullptr) return Ref();
        PyTuple_SET_ITEM(params.get(), i, param);
    }
    FunctionObject* fn = PyObject_GC_New(FunctionObject, &function_type);
    if (fn == nullptr) return Ref();
    fn->vectorcall = def.object_body != nullptr ? object_vectorcall : nullptr;
    fn->def = &def;
    fn->name = name.release();
    fn->full_name = full_name.release();
    fn->module = Py_NewRef(kQualifiedName.get());
    fn->doc = doc.release();
    fn->defaults = Py_NewRef(def.defaults != nullptr ? def.defaults->get() : Py_None);
    fn->globals = Py_NewRef(globals);
    fn->params = params.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

}  // namespace normalize::frame
