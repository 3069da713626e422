// Module state and the lookup of module globals at the moment of use.
#include "frame/compat.h"
#include "frame/internal.h"
#include "frame/messages.h"

namespace normalize::frame {

State& state() noexcept {
    static State& s = *new State;  // never destroyed: outlives the interpreter
    return s;
}

PyObject* builtin_range() noexcept { return state().range.get(); }

PyObject* module_dict() noexcept { return state().dict.get(); }

// While the guard holds, the value it found in the namespace is current.
// Otherwise the namespace is read step by step; a value found only in the
// builtins is never kept (the builtins can change without the namespace
// noticing).
Ref GlobalSite::read() {
    if (guard_.holds()) return Ref::borrow(guard_.value(0));

    Ref found;
    if (dict_lookup(state().dict.get(), name_.get(), found) != 0) return found;

    Ref value = Ref::steal(PyObject_GetAttr(state().builtins.get(), name_.get()));
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, kNotDefined, name_.get());
    }
    return value;
}

}  // namespace normalize::frame
