// Module state and the lookup of module globals at the moment of use.
#include <utility>

#include "frame/compat.h"
#include "frame/internal.h"

namespace normalize::frame {

State& state() noexcept {
    static State& s = *new State;  // never destroyed: outlives the interpreter
    return s;
}

PyObject* builtin_range() noexcept { return state().range.get(); }

PyObject* module_dict() noexcept { return state().dict.get(); }

// The cache holds the value last found in the namespace together with the
// namespace's version tag.  Any change to the namespace (a rebinding, a
// deletion, an unrelated assignment) gives it a new tag, so a stale value is
// never used.  A value found only in the builtins is not cached: the builtins
// can change without the namespace noticing.
Ref GlobalSite::read() {
    PyObject* dict = state().dict.get();
    const uint64_t version = compat::dict_version(dict);
    if (*value_ && version_ == version) return Ref::borrow(value_->get());

    PyObject* found = PyDict_GetItemWithError(dict, name_.get());
    if (found != nullptr) {
        // The reference to return is taken before the cache changes: the
        // release of the old cached value can run any code (a __del__, a
        // weakref callback), which may rebind the global and read it here
        // again, replacing the cache and dropping `found` from it.
        Ref value = Ref::borrow(found);
        Ref old = std::exchange(*value_, Ref::borrow(found));
        version_ = version;
        old.reset();
        return value;
    }
    if (PyErr_Occurred()) return Ref();
    value_->reset();

    Ref value = Ref::steal(PyObject_GetAttr(state().builtins.get(), name_.get()));
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_.get());
    }
    return value;
}

}  // namespace normalize::frame
