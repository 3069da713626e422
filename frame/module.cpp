// The module definition and its multi-phase initialisation.
//
// All state is process-wide (frame::state()): the module is loaded into one
// interpreter only, and a second import, under any name or after removal from
// sys.modules, hands out the one module object.
#include <cstring>

#include "frame/compat.h"
#include "frame/internal.h"
#include "frame/messages.h"

namespace normalize::frame {

const Name kQualifiedName{kModuleName};
const Name kRangeName{"range"};

namespace {

const Name kName{"name"};
const Name kLoader{"loader"}, kOrigin{"origin"}, kParent{"parent"},
    kSubmoduleSearchLocations{"submodule_search_locations"};
const Name kDunderLoader{"__loader__"}, kDunderFile{"__file__"}, kDunderPackage{"__package__"},
    kDunderPath{"__path__"}, kDunderBuiltins{"__builtins__"}, kDunderTest{"__test__"};
const Name kBuiltinsModule{"builtins"};

const char kInitEntry[] = "init " NORMALIZE_MODULE_NAME;

// The function table and the imports, from module_definition(); imported in
// their order, each global bound as soon as its import succeeded.
const FunctionDef* functions = nullptr;
int function_count = 0;
const Import* imports = nullptr;
int import_count = 0;
constexpr int kInitLine = 1;

// ---- creation step ----

// Copies `attr` of the import's module spec to `target` in the namespace; an attribute
// that module spec lacks is skipped.  `skip_none` skips a None value.
int copy_spec_attr(PyObject* spec, PyObject* module, const Name& attr, const Name& target, bool skip_none) {
    PyObject* found = nullptr;
    const int got = compat::get_optional_attr(spec, attr.get(), &found);
    if (got <= 0) return got;
    Ref value = Ref::steal(found);
    if (skip_none && value.get() == Py_None) return 0;
    return PyObject_SetAttr(module, target.get(), value.get());
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    State& st = state();
    const int64_t id = compat::interpreter_id();
    if (st.interpreter_id == -1) {
        if (id == -1) return nullptr;
        st.interpreter_id = id;
    } else if (id != st.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (st.module) return Py_NewRef(st.module.get());

    if (create_names() < 0) return nullptr;  // the attribute names read from the module spec
    Ref name = Ref::steal(PyObject_GetAttr(spec, kName.get()));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (copy_spec_attr(spec, module.get(), kLoader, kDunderLoader, false) < 0 ||
        copy_spec_attr(spec, module.get(), kOrigin, kDunderFile, false) < 0 ||
        copy_spec_attr(spec, module.get(), kParent, kDunderPackage, false) < 0 ||
        copy_spec_attr(spec, module.get(), kSubmoduleSearchLocations, kDunderPath, true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- execution step ----

// Issues the RuntimeWarning when the running interpreter is not the one the
// binary was built for; -1 when the warning machinery raised.
int check_version() {
    const char* built = compat::built_version();
    const char* running = Py_GetVersion();
    const size_t n = std::strlen(built);
    if (std::strncmp(running, built, n) == 0 && !(running[n] >= '0' && running[n] <= '9')) return 0;
    // The short form: at most four characters, digits and the first dot.
    char short_form[5] = {0};
    int len = 0;
    bool dot = false;
    for (const char* c = running; *c != '\0' && len < 4; ++c) {
        if (*c >= '0' && *c <= '9') {
            short_form[len++] = *c;
        } else if (*c == '.' && !dot) {
            dot = true;
            short_form[len++] = *c;
        } else {
            break;
        }
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", built,
                  kModuleName, short_form);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Imports one row of the import table and binds its global.
int import_one(const Import& row, PyObject* dict) {
    Ref module_name = Ref::steal(PyUnicode_FromString(row.module));
    if (!module_name) return -1;
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return -1;
    Ref from_name;
    if (row.from != nullptr) {
        from_name = Ref::steal(PyUnicode_InternFromString(row.from));
        if (!from_name || PyList_Append(fromlist.get(), from_name.get()) < 0) return -1;
    }
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name.get(), dict, locals.get(), fromlist.get(), 0));
    if (!module) return -1;
    Ref value;
    if (row.from == nullptr) {
        value = std::move(module);
    } else {
        PyObject* found = nullptr;
        const int got = compat::get_optional_attr(module.get(), from_name.get(), &found);
        if (got < 0) return -1;
        if (got == 0) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", from_name.get());
            return -1;
        }
        value = Ref::steal(found);
    }
    return PyDict_SetItemString(dict, row.global, value.get());
}

// The rest of the execution, once the module object and its namespace are kept:
// sys.modules, range, the constants, the imports, the functions, __test__.
// `inserted` reports whether this step put the module into sys.modules.
int populate(PyObject* module, PyObject* dict, bool& inserted) {
    State& st = state();
    if (create_names() < 0) return -1;

    PyObject* modules = PyImport_GetModuleDict();
    {
        Ref present;  // an entry already there is kept
        const int found = dict_lookup(modules, kQualifiedName.get(), present);
        if (found < 0) return -1;
        if (found == 0) {
            if (PyDict_SetItem(modules, kQualifiedName.get(), module) < 0) return -1;
            inserted = true;
        }
    }

    st.range = Ref::steal(PyObject_GetAttr(st.builtins.get(), kRangeName.get()));
    if (!st.range) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, kNotDefined, kRangeName.get());
        return -1;
    }

    if (create_constants() < 0) return -1;

    for (int i = 0; i < import_count; ++i) {
        if (import_one(imports[i], dict) < 0) return -1;
    }

    if (prepare_functions(functions, function_count) < 0) return -1;
    for (int i = 0; i < function_count; ++i) {
        Ref fn = new_function(functions[i], module);
        if (!fn || PyDict_SetItemString(dict, functions[i].name, fn.get()) < 0) return -1;
    }

    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(dict, kDunderTest.get(), test.get()) < 0) return -1;

    // The library objects the fast paths stand in for, as the imports left them.
    GuardCore::capture_all();
    return 0;
}

int exec(PyObject* module) {
    State& st = state();
    if (st.module) {
        if (st.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'normalize' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_version() < 0) return -1;

    if (create_names() < 0) return -1;
    PyObject* dict = PyModule_GetDict(module);  // borrowed, never fails for a module
    st.module = Ref::borrow(module);
    st.dict = Ref::borrow(dict);
    st.builtins = Ref::steal(PyImport_Import(kBuiltinsModule.get()));
    bool inserted = false;
    if (st.builtins && compat::watch_dict(dict) == 0 &&
        PyObject_SetAttr(module, kDunderBuiltins.get(), st.builtins.get()) == 0 &&
        populate(module, dict, inserted) == 0) {
        return 0;
    }

    // Roll back: the import fails with the pending exception and leaves nothing
    // behind, so that a later import starts over.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kInitEntry);
    add_traceback(kInitEntry, kInitLine);
    if (inserted) {
        SavedError pending;
        PyObject* modules = PyImport_GetModuleDict();
        Ref present;
        if (dict_lookup(modules, kQualifiedName.get(), present) > 0 && present.get() == module) {
            if (PyDict_DelItem(modules, kQualifiedName.get()) < 0) PyErr_Clear();
        }
        PyErr_Clear();
        pending.restore();
    }
    st.range.reset();
    st.builtins.reset();
    st.dict.reset();
    st.module.reset();
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    compat::kSingleInterpreterSlot,
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "normalize",  // m_name
    nullptr,      // m_doc
    0,            // m_size: all state is process-wide
    nullptr,      // m_methods: the function objects are made by the execution step
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* module_definition(const FunctionDef* table, int count, const Import* import_table,
                            int import_table_count) noexcept {
    functions = table;
    function_count = count;
    imports = import_table;
    import_count = import_table_count;
    return PyModuleDef_Init(&module_def);
}

}  // namespace normalize::frame
