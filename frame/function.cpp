// The module's function objects and the binding of their arguments.
//
// The functions are objects of the interpreter's own builtin function type
// (the type of `len`), with the module object as `__self__` and the module's
// qualified name as `__module__`, so that the interpreter calls them as it
// calls its own builtins and the tools (help, inspect, pickle) treat them as
// builtin functions.  Each table row gets an entry point of its own:
//   * a one-object function uses METH_FASTCALL | METH_KEYWORDS and makes the
//     two checks of a one-object call itself, with no traceback entry for
//     them (METH_O would let the interpreter word the count message);
//   * a function with named parameters uses METH_VARARGS | METH_KEYWORDS, so
//     every call arrives with the positional tuple and the keyword dictionary
//     exactly as the caller built it; only that way does the binder see a
//     `**` mapping with a non-string key.
// Any exception leaving a body, and a failed binding of a function with named
// parameters, gets one traceback entry naming the function.
//
// The method table's doc of a row is "name(signature)\n--\n\n" followed by
// the docstring: the interpreter strips the signature from `__doc__` (None
// when nothing follows it) and offers it as `__text_signature__`, which
// inspect.signature reads.  Builtin functions have no `__defaults__`; the
// defaults show in the signature.
#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "frame/internal.h"
#include "frame/notes.h"

namespace normalize::frame {
namespace {

// What a row's entry point needs besides the table row, made once by
// prepare_functions() and kept for the life of the process.
// Plain data (no destructor runs at exit); the texts are allocated once and
// never freed, since the function objects point into them for good.
struct Row {
    const FunctionDef* def = nullptr;  // set last: the row is made
    ProcessRef params;                 // tuple of the interned parameter names
    ProcessRef defaults;               // tuple of the M - R defaults (the table's), or empty
    const char* full_name = nullptr;   // "<module>.<name>", the traceback entry's function name
};

Row rows[kMaxFunctions];
PyMethodDef method_defs[kMaxFunctions];

// A copy of `text` that lives for the life of the process.
const char* keep(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Adds the traceback entry of `row` at statement `statement` of its body.
[[gnu::noinline]] void add_entry(const Row& row, int statement) {
    add_traceback(row.full_name, row.def->def_line + statement);
}

// `args`: the arguments the body had (borrowed), for the note on a failure
// (frame/notes.h).
PyObject* finish(const Row& row, PyObject* result, const Call& call, PyObject* const* args) {
    assert((result != nullptr) != (PyErr_Occurred() != nullptr));
    if (result == nullptr) {
        add_entry(row, call.statement());
        note_failure(*row.def, args, call.statement());
    }
    return result;
}

// Calls the body of `def`, which takes P parameters, with args[0..P-1].
template <int P>
[[gnu::always_inline]] inline PyObject* run_body(const FunctionDef& def, Call& call, PyObject* const* args) {
    const Body::Impl& impl = def.body.impl;
    if constexpr (P == 0) return impl.p0(call);
    if constexpr (P == 1) return impl.p1(call, args[0]);
    if constexpr (P == 2) return impl.p2(call, args[0], args[1]);
    if constexpr (P == 3) return impl.p3(call, args[0], args[1], args[2]);
    static_assert(P <= kMaxParams && kMaxParams == 3, "one case above per parameter count of Body::Impl");
}

// ---- one-object functions ----

[[gnu::always_inline]] inline PyObject* object_call(const Row& row, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    const FunctionDef& def = *row.def;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name);
        return nullptr;
    }
    if (nargs != 1) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", def.name, nargs);
        return nullptr;
    }
    Call call;
    return finish(row, run_body<1>(def, call, args), call, args);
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

// Binds `args` and `kwargs` to the parameters of `row` into `bound` (strong
// references, so that a body that runs Python code cannot free them by
// mutating a caller's dictionary).  0, or -1 with the binding's TypeError set,
// or the error of a key's __hash__, __eq__ or __str__.
int bind(const Row& row, PyObject* args, PyObject* kwargs, Ref (&bound)[kMaxParams]) {
    const FunctionDef& def = *row.def;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    const Py_ssize_t required = def.required, total = def.total;
    if (n > total) return count_error(def, n);
    const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (nkw == 0 && n < required) return count_error(def, n);

    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));

    if (nkw != 0) {
        Py_ssize_t used = 0;
        for (Py_ssize_t i = n; i < required; ++i) {
            Ref value;
            const int found = dict_lookup(kwargs, PyTuple_GET_ITEM(row.params->get(), i), value);
            if (found <= 0) return found < 0 ? -1 : count_error(def, i);
            bound[i] = std::move(value);
            ++used;
        }
        for (Py_ssize_t i = n > required ? n : required; i < total && used < nkw; ++i) {
            Ref value;
            const int found = dict_lookup(kwargs, PyTuple_GET_ITEM(row.params->get(), i), value);
            if (found < 0) return -1;
            if (found > 0) {
                bound[i] = std::move(value);
                ++used;
            }
        }
        // The look-ups above may have run a key's __eq__, which may have
        // changed the dictionary: its size is read again.
        if (used < nkw || PyDict_GET_SIZE(kwargs) != nkw) {
            // Some entries are not parameters: walk the dictionary in its own
            // order; the first offending key decides the message.  Two entries
            // can name one parameter when the dictionary keeps apart keys of
            // the same characters (a str subclass with a __hash__ or __eq__ of
            // its own); the second is refused as a Python function refuses it.
            // The values a walked entry displaces are released after the walk,
            // so that no release runs Python code while it is under way.
            bool walked[kMaxParams] = {};
            Ref displaced[kMaxParams];
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
                    return -1;
                }
                Py_ssize_t j = 0;
                while (j < total && !same_name(key, PyTuple_GET_ITEM(row.params->get(), j))) ++j;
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
                if (walked[j]) {
                    // str() of the key, as a Python function words it, may run
                    // the key's own __str__: the key is held meanwhile.
                    const Ref repeated = Ref::borrow(key);
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", def.name,
                                 repeated.get());
                    return -1;
                }
                walked[j] = true;
                displaced[j] = std::exchange(bound[j], Ref::borrow(value));
            }
        }
    }
    for (Py_ssize_t i = required; i < total; ++i) {
        if (!bound[i]) bound[i] = Ref::borrow(PyTuple_GET_ITEM(row.defaults->get(), i - required));
    }
    return 0;
}

template <int P>
[[gnu::always_inline]] inline PyObject* named_call(const Row& row, PyObject* args, PyObject* kwargs) {
    Call call;
    const FunctionDef& def = *row.def;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && n >= def.required && n <= def.total)
        [[likely]] {
        // All by position: the caller's tuple keeps the arguments alive for
        // the call, and the defaults live as long as the module.
        PyObject* argv[kMaxParams] = {};
        for (Py_ssize_t i = 0; i < n; ++i) argv[i] = PyTuple_GET_ITEM(args, i);
        for (Py_ssize_t i = n; i < def.total; ++i)
            argv[i] = PyTuple_GET_ITEM(row.defaults->get(), i - def.required);
        return finish(row, run_body<P>(def, call, argv), call, argv);
    }
    Ref bound[kMaxParams];
    if (bind(row, args, kwargs, bound) < 0) {
        add_entry(row, 0);
        return nullptr;
    }
    PyObject* argv[kMaxParams] = {};
    for (int i = 0; i < def.total; ++i) argv[i] = bound[i].get();
    return finish(row, run_body<P>(def, call, argv), call, argv);
}

// ---- entry points, one per row index and parameter count ----

using ObjectEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NamedEntry = PyObject* (*)(PyObject*, PyObject*, PyObject*);

template <int I>
PyObject* object_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_call(rows[I], args, nargs, kwnames);
}

template <int I, int P>
PyObject* named_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return named_call<P>(rows[I], args, kwargs);
}

template <int... I>
constexpr std::array<ObjectEntry, sizeof...(I)> object_entries(std::integer_sequence<int, I...>) {
    return {object_entry<I>...};
}

// kNamedEntries[P][I]: the entry point of row I whose body takes P parameters.
template <int P, int... I>
constexpr std::array<NamedEntry, sizeof...(I)> named_entries(std::integer_sequence<int, I...>) {
    return {named_entry<I, P>...};
}

template <int... P>
constexpr auto named_entries_by_count(std::integer_sequence<int, P...>) {
    return std::array<std::array<NamedEntry, kMaxFunctions>, sizeof...(P)>{
        named_entries<P>(std::make_integer_sequence<int, kMaxFunctions>{})...};
}

constexpr auto kObjectEntries = object_entries(std::make_integer_sequence<int, kMaxFunctions>{});
constexpr auto kNamedEntries = named_entries_by_count(std::make_integer_sequence<int, kMaxParams + 1>{});

// "name(a, b, c=None)\n--\n\n" or "name(symbol, /)\n--\n\n", then the
// docstring; 0, or -1 with an exception set.
int make_doc(const FunctionDef& def, PyObject* defaults, std::string& doc) {
    // The defaults, when there are any, are a tuple of one value per optional
    // parameter (as read here and by the binder).
    if (defaults != nullptr &&
        (!PyTuple_Check(defaults) || PyTuple_GET_SIZE(defaults) != def.total - def.required)) {
        PyErr_Format(PyExc_SystemError, "%s: defaults that are not one per optional parameter", def.name);
        return -1;
    }
    doc = def.name;
    doc += '(';
    for (int i = 0; i < def.total; ++i) {
        if (i != 0) doc += ", ";
        doc += def.params[i];
        if (i >= def.required) {
            if (defaults == nullptr) {
                PyErr_Format(PyExc_SystemError, "%s: parameters with defaults but no defaults", def.name);
                return -1;
            }
            Ref text = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(defaults, i - def.required)));
            if (!text) return -1;
            const char* utf8 = PyUnicode_AsUTF8(text.get());
            if (utf8 == nullptr) return -1;
            doc += '=';
            doc += utf8;
        }
    }
    if (def.convention == Convention::one_object) doc += ", /";
    doc += ")\n--\n\n";
    if (def.doc != nullptr) doc += def.doc;
    return 0;
}

}  // namespace

int prepare_functions(const FunctionDef* table, int count) {
    if (count > kMaxFunctions) {
        PyErr_SetString(PyExc_SystemError, "function table larger than its entry points");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (rows[i].def != nullptr) continue;  // made by an earlier, failed initialisation
        const FunctionDef& def = table[i];
        if (def.body.params != def.total || def.total < 0 || def.total > kMaxParams ||
            (def.convention == Convention::one_object && def.total != 1)) {
            PyErr_Format(PyExc_SystemError, "%s: a row that table() has not checked", def.name);
            return -1;
        }
        Ref params = Ref::steal(PyTuple_New(def.total));
        if (!params) return -1;
        for (int j = 0; j < def.total; ++j) {
            PyObject* param = PyUnicode_InternFromString(def.params[j]);
            if (param == nullptr) return -1;
            PyTuple_SET_ITEM(params.get(), j, param);
        }
        Ref defaults = def.defaults != nullptr ? Ref::borrow(def.defaults->get()) : Ref();
        std::string doc;
        if (make_doc(def, defaults.get(), doc) < 0) return -1;
        // Kept by the row for the life of the process.
        Row& row = rows[i];
        *row.params = std::move(params);
        *row.defaults = std::move(defaults);
        row.full_name = keep(std::string(kModuleName) + "." + def.name);
        row.def = &def;

        PyMethodDef& method = method_defs[i];
        method.ml_name = def.name;
        method.ml_doc = keep(doc);
        if (def.convention == Convention::one_object) {
            method.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kObjectEntries[i]));
            method.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        } else {
            method.ml_meth = reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(kNamedEntries[def.body.params][i]));
            method.ml_flags = METH_VARARGS | METH_KEYWORDS;
        }
    }
    return 0;
}

Ref new_function(const FunctionDef& def, PyObject* module) {
    int i = 0;
    while (i < kMaxFunctions && rows[i].def != &def) ++i;
    assert(i < kMaxFunctions);
    if (i == kMaxFunctions) {
        PyErr_SetString(PyExc_SystemError, "a function row that prepare_functions() has not seen");
        return Ref();
    }
    return Ref::steal(PyCFunction_NewEx(&method_defs[i], module, kQualifiedName.get()));
}

}  // namespace normalize::frame
