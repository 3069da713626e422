// Everything that depends on the interpreter's version sits behind this
// interface; no other file tests PY_VERSION_HEX.
#pragma once

#include <Python.h>

#include <cstdint>

namespace normalize::frame::compat {

// The identifier of the running interpreter, or -1 with an exception set.
int64_t interpreter_id() noexcept;

// Starts tracking changes of `dict` (the module namespace, or another dict
// whose dict_version a body compares); 0 or -1.  Watching a dict twice is
// watching it once.
int watch_dict(PyObject* dict) noexcept;

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on a dict watcher counts the modifications of every watched dict
// (the dict version tag is deprecated there); one count serves them all.
inline uint64_t watched_modifications = 1;
inline constexpr bool kSharedDictVersion = true;
#else
inline constexpr bool kSharedDictVersion = false;
#endif

// A tag that changes whenever the watched `dict` is modified.  Equal tags on
// the same dict mean unchanged content.  With kSharedDictVersion every
// watched dict has the same tag, which any change to any of them moves.
inline uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)dict;
    return watched_modifications;
#else
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// Where dict_version(dict) is kept, for a guard that re-reads the word in
// place (with kSharedDictVersion, the one count of every watched dict).
inline const void* dict_version_field(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)dict;
    return &watched_modifications;
#else
    return &reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// Whether a type's flags belong beside its version tag among the words that
// show the type unchanged: up to 3.12 a change clears the valid-tag flag and
// may leave the old tag in place (see type_version()).
inline constexpr bool kTypeVersionInFlags = PY_VERSION_HEX < 0x030D0000;

// The version tag of `type`, when the type has a valid one: it is then
// unchanged until an attribute of the type or of one of its bases is set or
// deleted.  False when the type has none at the moment.
inline bool type_version(PyTypeObject* type, unsigned int& tag) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    // Up to 3.12 a change clears the flag and may leave the old tag in place.
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    // From 3.13 on a tag is valid exactly when it is not 0 (a change sets it
    // to 0), and the flag is no longer kept up to date.
    tag = type->tp_version_tag;
    return tag != 0;  // never a valid tag: the interpreter skips it on wrap-around
}

// `name` looked up along the MRO of `type` as attribute access does it,
// without calling descriptors (borrowed; null, without an error, when no
// class has it).  Gives the type a valid version tag where it can.
PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept;

// obj.<name> where a missing attribute is no error: 1 with `out` set, 0 when
// the look-up raised AttributeError (cleared), -1 with any other error set.
int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept;

// dict[key] as PyDict_GetItemRef (3.13) gives it: 1 with a new reference in
// `*out`, 0 with `*out` null when the key is missing, -1 with `*out` null and
// the look-up's error set (a key's __hash__ or __eq__ raised).
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, out);
#else
    PyObject* value = PyDict_GetItemWithError(dict, key);
    *out = Py_XNewRef(value);
    return value != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// A new frame object for `code` (made by PyCode_NewEmpty with `lineno` as its
// first line) with `globals` and no locals, positioned at `lineno`; null with
// an exception set on failure.
PyObject* new_frame(PyCodeObject* code, PyObject* globals, int lineno) noexcept;

// The namespace dict of `type` (new reference; null without an exception when
// the type has none).  Static builtin types keep theirs per interpreter from
// 3.12 on, where `tp_dict` is null for them.
PyObject* type_dict(PyTypeObject* type) noexcept;

// Makes the character data of a str available (a no-op where every str is
// always ready); 0, or -1 with an exception set.  Inline: hot paths call it
// on every exact str they read.
inline int unicode_ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text);
#else
    (void)text;
    return 0;
#endif
}

// The value of `v`, an exact int, where the interpreter keeps it in a single
// digit (less than 2**30 in magnitude): true with `value` set, false
// otherwise.  Reads the object's fields only.
inline bool compact_int(PyObject* v, long& value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    const auto* number = reinterpret_cast<PyLongObject*>(v);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    value = static_cast<long>(PyUnstable_Long_CompactValue(number));
    return true;
#else
    const Py_ssize_t size = Py_SIZE(v);
    if (size < -1 || size > 1) return false;
    value = static_cast<long>(size) * static_cast<long>(reinterpret_cast<PyLongObject*>(v)->ob_digit[0]);
    return true;
#endif
}

// The builtins namespace the Python function `fn` runs with (borrowed).
inline PyObject* function_builtins(PyObject* fn) noexcept {
    return reinterpret_cast<PyFunctionObject*>(fn)->func_builtins;
}

// The local `name` (an argument) of `gen` when it is an exact generator of
// `code` that has not started yet (new reference); null otherwise, with no
// error set.  Reading it runs no Python code.
PyObject* unstarted_generator_local(PyObject* gen, PyObject* code, PyObject* name) noexcept;

// The pending exception taken out of the interpreter, as new references in
// `type`, `value` and `traceback` (all null when none is pending);
// `normalize` makes the value an exception instance carrying the traceback.
// From 3.12 on the interpreter keeps a raised exception as one instance
// (PyErr_Fetch is deprecated there): the value is that instance, the type
// and traceback are read from it, and it is always normalized.
void fetch_error(PyObject** type, PyObject** value, PyObject** traceback, bool normalize) noexcept;

// Makes the exception of fetch_error() pending again, taking over the three
// references (replacing any exception set meanwhile).
void restore_error(PyObject* type, PyObject* value, PyObject* traceback) noexcept;

// ---- function objects ----
// The fields of a Python function that a guard compares: read through the
// interpreter's accessors (borrowed, null when unset).
inline PyObject* function_code(PyObject* fn) noexcept { return PyFunction_GET_CODE(fn); }
inline PyObject* function_globals(PyObject* fn) noexcept { return PyFunction_GET_GLOBALS(fn); }
inline PyObject* function_defaults(PyObject* fn) noexcept { return PyFunction_GET_DEFAULTS(fn); }
inline PyObject* function_kwdefaults(PyObject* fn) noexcept { return PyFunction_GET_KW_DEFAULTS(fn); }

// The addresses of a function's `__code__`, `__defaults__` and
// `__kwdefaults__` fields, for a guard that re-reads them in place.
inline PyObject* const* function_code_field(PyObject* fn) noexcept {
    return &reinterpret_cast<PyFunctionObject*>(fn)->func_code;
}
inline PyObject* const* function_defaults_field(PyObject* fn) noexcept {
    return &reinterpret_cast<PyFunctionObject*>(fn)->func_defaults;
}
inline PyObject* const* function_kwdefaults_field(PyObject* fn) noexcept {
    return &reinterpret_cast<PyFunctionObject*>(fn)->func_kwdefaults;
}

// The address of an object's class field (`ob_type`), for a guard that
// re-reads it in place.
inline PyObject* const* type_field(PyObject* obj) noexcept {
    return reinterpret_cast<PyObject* const*>(&obj->ob_type);
}

// The name of a code object (borrowed; a str for any code the interpreter
// made).
inline PyObject* code_name(PyObject* code) noexcept { return reinterpret_cast<PyCodeObject*>(code)->co_name; }

// The number of parameters of the code object `code` when each is taken by
// position or by name (no positional-only or keyword-only ones, no *args or
// **kwargs); -1 otherwise.
inline Py_ssize_t code_positional_or_keyword_count(PyObject* code) noexcept {
    const auto* c = reinterpret_cast<const PyCodeObject*>(code);
    const bool plain = c->co_posonlyargcount == 0 && c->co_kwonlyargcount == 0 &&
                       (c->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) == 0;
    return plain ? c->co_argcount : -1;
}

// The C function behind a builtin function object.
inline PyCFunction cfunction_impl(PyObject* fn) noexcept { return PyCFunction_GET_FUNCTION(fn); }

// The method table entry and the `__self__` of a builtin function object
// (borrowed; either may be null).
inline const PyMethodDef* cfunction_def(PyObject* fn) noexcept {
    return reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
}
inline PyObject* cfunction_self(PyObject* fn) noexcept { return PyCFunction_GET_SELF(fn); }

// The method table entry of a method descriptor (a builtin type's method).
inline const PyMethodDef* method_descriptor_def(PyObject* descr) noexcept {
    return reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
}

// The function and the `__self__` of a bound method object (borrowed).
inline PyObject* method_function(PyObject* method) noexcept { return PyMethod_GET_FUNCTION(method); }
inline PyObject* method_self(PyObject* method) noexcept { return PyMethod_GET_SELF(method); }

// ---- tuples ----

// A new instance of the tuple subclass `type` with `size` slots, all empty,
// from the type's own tp_alloc (new reference; null with an exception set),
// ready to be filled with PyTuple_SET_ITEM as tuple.__new__ fills one.
// From 3.14 on a tuple caches its hash in the object, and tp_alloc's zeroed
// memory would read as a cached hash of 0: the cache is marked empty, as
// tuple.__new__ marks it after allocating a subclass instance.  Before 3.14
// there is no cache and this is tp_alloc alone.
inline PyObject* new_tuple_instance(PyTypeObject* type, Py_ssize_t size) noexcept {
    PyObject* tuple = type->tp_alloc(type, size);
#if PY_VERSION_HEX >= 0x030E0000
    if (tuple != nullptr) reinterpret_cast<PyTupleObject*>(tuple)->ob_hash = -1;
#endif
    return tuple;
}

// ---- lists ----

// Room for `capacity` items in `list` (a list of the caller's, which no one
// else reaches), so that appending that many stores each in place; false with
// MemoryError set when there is no memory for it.
inline bool list_reserve(PyObject* list, Py_ssize_t capacity) noexcept {
    auto* l = reinterpret_cast<PyListObject*>(list);
    if (l->allocated >= capacity) return true;
    if (static_cast<size_t>(capacity) > PY_SSIZE_T_MAX / sizeof(PyObject*)) {
        PyErr_NoMemory();
        return false;
    }
    void* items = PyMem_Realloc(l->ob_item, static_cast<size_t>(capacity) * sizeof(PyObject*));
    if (items == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    l->ob_item = static_cast<PyObject**>(items);
    l->allocated = capacity;
    return true;
}

// Appends `item` (a reference it takes over) to `list`, which has room for
// it (list_reserve).
inline void list_append_reserved(PyObject* list, PyObject* item) noexcept {
    auto* l = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t size = Py_SIZE(l);
    l->ob_item[size] = item;
    Py_SET_SIZE(l, size + 1);
}

// ---- the builtin iterators ----

// What an exact zip holds: its own tuple of iterators (borrowed) and whether
// it is strict.  False when `zip` is no exact zip, or where the interpreter's
// zip, map and range iterator are not laid out as read here (checked once,
// against what their __reduce__ gives).
bool zip_parts(PyObject* zip, PyObject*& iterators, bool& strict) noexcept;

// What an exact map holds: its function and its tuple of iterators (both
// borrowed).  False as for zip_parts().
bool map_parts(PyObject* map, PyObject*& function, PyObject*& iterators) noexcept;

// The stop of `it` when it is an exact range iterator that will give 0, 1,
// ..., stop - 1 (as an unstarted iterator of range(0, stop) does).  False
// otherwise, and as for zip_parts().
bool counting_range_stop(PyObject* it, Py_ssize_t& stop) noexcept;

// ---- modules ----

// The slot that tells the import system the module cannot be loaded into a
// second interpreter, where the import system has it (3.12 on): there it
// refuses an interpreter that checks its extensions with its own ImportError,
// and the module's creation step refuses the others.  Before 3.12 the entry
// ends the slot list early (the slots after it are the end of the list).
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr PyModuleDef_Slot kSingleInterpreterSlot = {Py_mod_multiple_interpreters,
                                                            Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#else
inline constexpr PyModuleDef_Slot kSingleInterpreterSlot = {0, nullptr};
#endif

// Whether exceptions carry notes (PEP 678: BaseException.add_note and
// `__notes__`, from 3.11 on).
inline constexpr bool kExceptionNotes = PY_VERSION_HEX >= 0x030B0000;

// "MAJOR.MINOR" of the interpreter the binary was built for.
const char* built_version() noexcept;

// ---- tracemalloc ----

// The block of `size` bytes at `ptr` traced in tracemalloc's `domain` (the
// trace of a block at that address replaced), and the trace of the block at
// `ptr` dropped; nothing where tracemalloc is not tracing.  Runs no Python
// code.  The interpreter's headers declare these without C linkage.
void trace_block(unsigned int domain, const void* ptr, size_t size) noexcept;
void untrace_block(unsigned int domain, const void* ptr) noexcept;

// ---- libraries' releases ----
//
// What depends on the release of a library the module calls into sits here
// too, read from the facts a fast path's guard captured (its capture hook),
// never by a test elsewhere.

// The release a library's `__version__` names: true with `major` and `minor`
// set when `version` is an exact str that starts "MAJOR.MINOR" (what follows,
// ".PATCH", "rc1", "+local", is not read); false otherwise.  Runs no Python
// code.
bool release_of(PyObject* version, long& major, long& minor) noexcept;

// The fixed head of numpy's array object (the start of PyArrayObject_fields,
// part of numpy's ABI since 1.7 and unchanged in numpy 2).
struct NumpyArrayHead {
    PyObject_HEAD char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
};

// numpy's array object as numpy 1.22 to 2.5 lay it out (their
// PyArrayObject_fields, which numpy's own C code reads and writes: its
// fromiter resizes its result by writing `data` and the length), and the
// memory handler an array's buffer belongs to (their PyDataMem_Handler,
// version 1, held in a capsule named "mem_handler").  Only for the releases
// numpy_fields_known() names: a later release may lay them out otherwise.
struct NumpyArrayFields : NumpyArrayHead {
    int flags;
    PyObject* weakreflist;
    void* buffer_info;
    PyObject* mem_handler;
};

struct NumpyMemHandler {
    char name[127];
    uint8_t version;  // 1: the allocator below
    struct {
        void* ctx;
        void* (*malloc)(void* ctx, size_t size);
        void* (*calloc)(void* ctx, size_t nelem, size_t elsize);
        void* (*realloc)(void* ctx, void* ptr, size_t new_size);
        void (*free)(void* ctx, void* ptr, size_t size);
    } allocator;
};

// The flag of an array that owns its buffer (numpy's NPY_ARRAY_OWNDATA).
inline constexpr int kNumpyOwnData = 0x0004;

// Whether numpy `major`.`minor` lays its arrays and memory handlers out as
// above.
inline constexpr bool numpy_fields_known(long major, long minor) noexcept {
    return (major == 1 && minor >= 22) || (major == 2 && minor <= 5);
}

// The fields of `array`, an exact numpy array of a release that
// numpy_fields_known() names.
inline NumpyArrayFields* numpy_fields(PyObject* array) noexcept {
    return reinterpret_cast<NumpyArrayFields*>(array);
}

}  // namespace normalize::frame::compat
