// Owning reference to a Python object.
//
// `Ref` is the only way the C++ code holds a Python object beyond a single
// expression.  It is move-only; copying is deleted and moving leaves the source
// empty.  It is built only through named constructors that say what happens to
// the reference count:
//
//   Ref::steal(p)   takes over a new reference (p may be null: an error is set)
//   Ref::borrow(p)  adds a reference of its own to a borrowed pointer
//
// It never converts to PyObject* implicitly: get() hands out a borrowed
// pointer, release() hands the reference itself out (for return values and
// reference-stealing APIs).
#pragma once

#include <Python.h>

#include <utility>

#include "frame/compat.h"

namespace normalize {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// dict[key], owned by `out` (empty on entry) before any other code can run:
// 1 when found, 0 when the key is missing (`out` stays empty, no exception
// set), -1 with the look-up's error set (a key's __hash__ or __eq__ raised).
inline int dict_lookup(PyObject* dict, PyObject* key, Ref& out) noexcept {
    PyObject* value = nullptr;
    const int found = frame::compat::dict_get_item_ref(dict, key, &value);
    out = Ref::steal(value);
    return found;
}

// The pending exception, taken out of the interpreter (compat::fetch_error)
// and held until restore() puts it back; one that was never restored is
// released with the owner.  `normalized` makes the value an exception
// instance with its traceback attached.  For code that must run with no
// exception set (a release that may run __del__, a look-up that may clear
// errors).
class SavedError {
public:
    enum Form { as_fetched, normalized };
    explicit SavedError(Form form = as_fetched) noexcept {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        frame::compat::fetch_error(&type, &value, &tb, form == normalized);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        tb_ = Ref::steal(tb);
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(type_); }
    PyObject* value() const noexcept { return value_.get(); }  // borrowed

    // Sets the held exception again (replacing any set meanwhile).
    void restore() noexcept {
        frame::compat::restore_error(type_.release(), value_.release(), tb_.release());
    }

private:
    Ref type_, value_, tb_;
};

// A Ref held for the life of the process.  It is never released, not even by
// the static destructors that run at exit, when the interpreter is gone.
class ProcessRef {
public:
    constexpr ProcessRef() noexcept : ref_() {}
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;
    ~ProcessRef() {}  // deliberately leaves ref_ alone

    Ref& operator*() noexcept { return ref_; }
    Ref* operator->() noexcept { return &ref_; }
    const Ref& operator*() const noexcept { return ref_; }
    const Ref* operator->() const noexcept { return &ref_; }

private:
    union {
        Ref ref_;
    };
};

}  // namespace normalize
