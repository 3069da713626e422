#include "frame/compat.h"

#include <frameobject.h>

#define NORMALIZE_STR2(x) #x
#define NORMALIZE_STR(x) NORMALIZE_STR2(x)

namespace normalize::frame::compat {

int64_t interpreter_id() noexcept {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

bool type_version(PyTypeObject* type, unsigned int& tag) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    tag = type->tp_version_tag;
    return true;
}

PyObject* new_frame(PyCodeObject* code, PyObject* globals, int lineno) noexcept {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (frame == nullptr) return nullptr;
    frame->f_lineno = lineno;
    return reinterpret_cast<PyObject*>(frame);
}

const char* built_version() noexcept {
    return NORMALIZE_STR(PY_MAJOR_VERSION) "." NORMALIZE_STR(PY_MINOR_VERSION);
}

}  // namespace normalize::frame::compat
