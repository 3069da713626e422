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
